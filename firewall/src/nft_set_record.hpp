// The record the kernel-set backend leaves beside the store when its registry
// ends cleanly: which bans its sets held then, and the kernel's state at that
// moment, so that the next start can know the sets intact without reading
// them back (a million elements take the kernel over 20 s to dump). The file
// and every check made of it: docs/store-format.md, "The kernel set's record".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/backend.hpp"
#include "firewall/nft_netlink.hpp"

namespace vekdor::firewall {

// An order-free digest of a list of bans, each by its address and expiry:
// the same bans in any order give the same digest; another list (a ban more
// or fewer, another expiry) gives another but by a chance of the order of
// 2^-64.
struct bans_digest {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
inline bool operator==(const bans_digest& left, const bans_digest& right) {
  return left.count == right.count && left.first == right.first && left.second == right.second;
}

// The digest of `rules` (their address text as given, and expires_at).
bans_digest digest_of(const std::vector<rule>& rules);

struct set_record {
  std::string boot;              // the boot's id (/proc/sys/kernel/random/boot_id)
  std::uint64_t netns = 0;       // the network namespace's cookie (nft_netlink::namespace_cookie)
  std::string table;             // the table's name
  table_handles handles;         // its handles and its sets'
  std::uint32_t generation = 0;  // the nf_tables generation the backend left the namespace at
  // The wall clock less CLOCK_BOOTTIME, in milliseconds, when the newest of
  // the elements' timeouts was given (nftables_backend::timeouts_behind).
  std::int64_t clock_offset_ms = 0;
  bans_digest bans;  // the bans the sets held
};

// The record as its file holds it, and back. parse_record refuses (nullopt)
// anything but exactly the text record_text writes: another version, a
// missing, extra or reordered line, a number out of range.
std::string record_text(const set_record& record);
std::optional<set_record> parse_record(std::string_view text);

// Reads the record at `path` and deletes it at once, so that a registry that
// crashes after this start can never find it again. nullopt when there is
// none, and when it cannot be read, is malformed or cannot be deleted; in
// those cases but the first `problem` says why.
std::optional<set_record> take_record(const std::string& path, std::string& problem);

// Writes `record` to `path` through durable_file::replace. False (errno set)
// when it did not get there.
bool write_record(const std::string& path, const set_record& record);

// This boot's id, "" when the kernel does not tell it.
std::string boot_id();

}  // namespace vekdor::firewall
