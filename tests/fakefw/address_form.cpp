/*
 * Turns a written address into the text a rule is stored under, or into nothing where it is
 * refused. read_address lower-cases the text, then tries it as IPv6 and after that as IPv4. Either
 * try checks length and characters, splits at the slash, passes the host through inet_pton and
 * inet_ntop, and last applies the prefix. The changed flag comes from comparing with the
 * lower-cased text, so upper case alone does not set it.
 */
#include "address_form.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace vekdor::testing::fakefw {
namespace {

bool only_chars_from(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// A prefix length as ufw accepts it: decimal digits, at most `bits`.
std::optional<int> prefix_length(const std::string& text, int bits) {
  // Digits only rules out a sign, a blank and an empty prefix, and at most three of them keep
  // std::stoi within range.
  if (!only_chars_from(text, "0123456789") || text.size() > 3) {
    return std::nullopt;
  }
  const int length = std::stoi(text);
  if (length > bits) {
    return std::nullopt;
  }
  return length;
}

struct split_address {
  std::string host;
  std::optional<std::string> prefix;
};

std::optional<split_address> split(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    return split_address{text, std::nullopt};
  }
  if (text.find('/', slash + 1) != std::string::npos) {
    return std::nullopt;
  }
  return split_address{text.substr(0, slash), text.substr(slash + 1)};
}

// ufw's own pre-checks: a length limit and a character set per family.
bool passes_family_check(const std::string& text, bool v6) {
  if (v6) {
    return text.size() <= 43 && only_chars_from(text, "0123456789abcdef:./");
  }
  return text.size() <= 31 && only_chars_from(text, "0123456789./");
}

std::optional<std::string> canonical_host(const std::string& host, bool v6) {
  unsigned char packed[16];
  const int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, host.c_str(), packed) != 1) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, packed, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

std::string ipv4_network(const std::string& host, int length) {
  in_addr address{};
  inet_pton(AF_INET, host.c_str(), &address);
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  address.s_addr = htonl(ntohl(address.s_addr) & mask);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::optional<address_form> read_family(const std::string& text, bool v6) {
  if (!passes_family_check(text, v6)) {
    return std::nullopt;
  }
  const auto parts = split(text);
  if (!parts) {
    return std::nullopt;
  }
  const auto host = canonical_host(parts->host, v6);
  if (!host) {
    return std::nullopt;
  }
  address_form form{*host, v6, *host != parts->host};
  if (!parts->prefix) {
    return form;
  }
  const auto length = prefix_length(*parts->prefix, v6 ? 128 : 32);
  if (!length) {
    return std::nullopt;
  }
  // The host has passed inet_pton already, and only the exact text "32" or "128" counts as a host
  // prefix.
  if (*parts->prefix == (v6 ? "128" : "32")) {
    return form;  // a host prefix is dropped without a warning
  }
  if (!v6) {
    const std::string network = ipv4_network(*host, *length);
    form.changed = form.changed || network != *host;
    form.text = network;
  }
  form.text += "/" + *parts->prefix;
  return form;
}

}  // namespace

std::optional<address_form> read_address(const std::string& written) {
  std::string text = written;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Plain IPv4 text also passes the IPv6 character check, but inet_pton refuses it for AF_INET6,
  // so trying IPv6 first is harmless.
  if (auto v6 = read_family(text, true)) {
    return v6;
  }
  return read_family(text, false);
}

}  // namespace vekdor::testing::fakefw
