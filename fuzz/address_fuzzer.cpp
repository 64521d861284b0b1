// Feeds arbitrary bytes to the address check as an address text, and builds
// the firewall commands from every text it accepts. Properties, each aborting
// when broken, for every accepted text:
//  - it holds no zero byte and is at most 45 bytes long, the longest an IPv6
//    text can be ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
//  - ban_command and unban_command are their fixed prefix, the address and
//    " to any", and everything between prefix and suffix is hexadecimal
//    digits, "." and ":", which the shell takes as one plain word;
//  - the address in the command is the text as given, except that an
//    IPv4-mapped IPv6 address is named by its IPv4 address;
//  - the kernel set's element for it exists, is hexadecimal digits, "." and
//    ":" only, and parses back to the same address (a mapped address to the
//    IPv4 address it carries).
// For every text the address check refuses: it has an element only when it
// is a prefix, and then the element is the prefix's canonical text, an
// address of its family, "/" and a length no longer than the family's, made
// of hexadecimal digits, ".", ":" and "/" only.
// And for any bytes as a table name: a name the kernel-set firewall accepts
// is ASCII letters, digits and "_" only.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "firewall/nft_batch.hpp"
#include "firewall_command.hpp"
#include "property.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using vekdor::fuzz::require;

constexpr std::size_t longest_address = 45;
constexpr std::string_view ban_prefix = "sudo -n ufw prepend deny from ";
constexpr std::string_view unban_prefix = "sudo -n ufw delete deny from ";
constexpr std::string_view suffix = " to any";

bool is_address_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
         c == ':';
}

// The text a rule names `original` by: the address itself, or the IPv4
// address that an IPv4-mapped IPv6 address carries.
std::string expected_rule_address(const std::string& original) {
  const std::string named = vekdor::firewall::rule_address(original);
  if (named != original) {
    in6_addr ipv6{};
    in_addr ipv4{};
    require(inet_pton(AF_INET6, original.c_str(), &ipv6) == 1 && IN6_IS_ADDR_V4MAPPED(&ipv6),
            "only an IPv4-mapped IPv6 address is renamed");
    require(inet_pton(AF_INET, named.c_str(), &ipv4) == 1 &&
                std::memcmp(&ipv4, &ipv6.s6_addr[12], sizeof ipv4) == 0,
            "a mapped address is renamed to the IPv4 address it carries");
  }
  return named;
}

void check_command(std::string_view command, std::string_view prefix, const std::string& original) {
  const std::string address = expected_rule_address(original);
  require(command.size() == prefix.size() + address.size() + suffix.size(),
          "a command is prefix, address and suffix, nothing more");
  require(command.substr(0, prefix.size()) == prefix, "a command starts with its fixed prefix");
  require(command.substr(command.size() - suffix.size()) == suffix,
          "a command ends with the fixed suffix");
  const std::string_view inserted = command.substr(prefix.size(), address.size());
  require(inserted == address, "a command holds the address as the rule names it");
  for (const char c : inserted) {
    require(is_address_character(c),
            "a command holds only hexadecimal digits, \".\" and \":\" outside its fixed texts");
  }
}

}  // namespace

void check_element(const std::string& address) {
  vekdor::firewall::set_element element;
  require(vekdor::firewall::element_for(address, element), "an accepted address has an element");
  for (const char c : element.text) {
    require(is_address_character(c), "an element holds only hexadecimal digits, \".\" and \":\"");
  }
  const std::string expected = expected_rule_address(address);
  in6_addr given{};
  in6_addr parsed{};
  const int family = element.ipv6 ? AF_INET6 : AF_INET;
  require(inet_pton(family, expected.c_str(), &given) == 1 &&
              inet_pton(family, element.text.c_str(), &parsed) == 1 &&
              std::memcmp(&given, &parsed, element.ipv6 ? sizeof(in6_addr) : sizeof(in_addr)) == 0,
          "an element is the address the rule names");
}

void check_prefix_element(const std::string& text, const vekdor::firewall::set_element& element) {
  require(element.prefix, "a refused text with an element is a prefix");
  require(element.text == vekdor::canonical_network(text),
          "a prefix's element is its canonical text");
  const std::size_t slash = element.text.find('/');
  require(slash != std::string::npos && slash + 1 < element.text.size(),
          "a prefix's element names its length");
  for (const char c : element.text) {
    require(is_address_character(c) || c == '/',
            "a prefix's element holds only hexadecimal digits, \".\", \":\" and \"/\"");
  }
  const std::string address = element.text.substr(0, slash);
  const std::string length = element.text.substr(slash + 1);
  require(length.size() <= 3 && length.find_first_not_of("0123456789") == std::string::npos,
          "a prefix's length is a small whole number");
  in6_addr parsed{};
  require(inet_pton(element.ipv6 ? AF_INET6 : AF_INET, address.c_str(), &parsed) == 1,
          "a prefix's element starts with an address of its family");
  require(std::stoi(length) < (element.ipv6 ? 128 : 32),
          "a prefix is shorter than its family's full length");
}

void check_table_name(const std::string& name) {
  if (!vekdor::firewall::is_safe_table_name(name)) {
    return;
  }
  for (const char c : name) {
    require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_',
            "an accepted table name holds only ASCII letters, digits and \"_\"");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string address(reinterpret_cast<const char*>(data), size);
  check_table_name(address);
  if (!vekdor::is_valid_ip(address)) {
    vekdor::firewall::set_element element;
    if (vekdor::firewall::element_for(address, element)) {
      check_prefix_element(address, element);
    }
    return 0;
  }
  require(address.find('\0') == std::string::npos, "an accepted address holds no zero byte");
  require(address.size() <= longest_address, "an accepted address is at most 45 bytes long");
  check_command(vekdor::firewall::ban_command(address), ban_prefix, address);
  check_command(vekdor::firewall::unban_command(address), unban_prefix, address);
  check_element(address);
  return 0;
}
