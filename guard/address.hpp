// The remote address of a log line, as the daemon counts and bans it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vekdor::sshd_watch {

// Returns `text` as the address to count and ban, or nothing when it is not
// one address that vekdor::is_valid_ip accepts. An IPv4-mapped IPv6 address
// ("::ffff:192.0.2.5") becomes the IPv4 address it carries ("192.0.2.5"):
// the firewall sees such a peer's packets as IPv4, and one host keeps one
// counter however its address was written. Other addresses stay as written.
// Thread-safe.
std::optional<std::string> host_address(std::string_view text);

}  // namespace vekdor::sshd_watch
