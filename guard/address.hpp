// The remote address of a log line, as the daemon counts and bans it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vekdor::sshd_watch {

// Returns `text` as the address to count and ban, or nothing when it is not
// one IPv4 or IPv6 address. The result is canonical_ip's text: one spelling
// per address, an IPv4-mapped IPv6 address as the IPv4 address it carries.
// A link-local scope ("fe80::1%eth0") is dropped: the firewall rule names
// the address alone. Thread-safe.
std::optional<std::string> host_address(std::string_view text);

// Returns `text` as a whitelist entry in canonical form: an address as
// host_address gives it, or a prefix "ADDR/LEN" as the registry reads one
// (canonical_network: LEN in decimal without leading zero, at most 32 for
// IPv4, 128 for IPv6, no address bit set past it); nothing for any other
// text.
std::optional<std::string> whitelist_entry(const std::string& text);

}  // namespace vekdor::sshd_watch
