#include "address.hpp"

#include "common/network.hpp"

namespace vekdor::sshd_watch {

namespace {

// Longest text that can be an address with a scope: an IPv6 address (45),
// '%' and an interface name (IFNAMSIZ 16).
constexpr std::size_t longest_address = 62;

// What an interface name in a scope may hold.
constexpr std::string_view scope_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";

}  // namespace

std::optional<std::string> host_address(std::string_view text) {
  if (text.empty() || text.size() > longest_address) {
    return std::nullopt;
  }
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view scope = text.substr(percent + 1);
    if (scope.empty() || scope.size() > 15 ||
        scope.find_first_not_of(scope_chars) != std::string_view::npos ||
        text.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, percent);
  }
  std::string address = canonical_address(text);
  if (address.empty()) {
    return std::nullopt;
  }
  return address;
}

// An address, or a prefix by the registry's own rules (parse_network), in
// canonical form.
std::optional<std::string> whitelist_entry(const std::string& text) {
  if (text.find('/') == std::string::npos) {
    return host_address(text);
  }
  if (text.size() > longest_address) {
    return std::nullopt;
  }
  const std::optional<network> entry = parse_network(text);
  if (!entry) {
    return std::nullopt;
  }
  return entry->text();
}

}  // namespace vekdor::sshd_watch
