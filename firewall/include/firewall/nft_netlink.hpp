// The kernel sets' elements over netlink, in this process: binary elements in
// one nf_tables batch per call, and the sets' elements read back, with no
// text and no parser on the way (libnftnl and libmnl; needs CAP_NET_ADMIN).
// Only the elements go this way; the table, its sets and its chain are set
// up through nft batches (nft_runner.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vekdor::firewall {

// One element of the IPv4 or the IPv6 set, in network byte order (an IPv4
// address in the first four bytes, the rest zero).
struct kernel_element {
  std::array<std::uint8_t, 16> key{};
  bool ipv6 = false;
  // Added: the kernel timeout to give it. Read back: the time the kernel has
  // left on it. Milliseconds; 0 is none (the element stays until deleted).
  std::uint64_t timeout_ms = 0;
};

// Orders elements by set, then key; the timeout plays no part.
inline bool operator<(const kernel_element& left, const kernel_element& right) {
  return left.ipv6 != right.ipv6 ? right.ipv6 : left.key < right.key;
}
inline bool same_key(const kernel_element& left, const kernel_element& right) {
  return left.ipv6 == right.ipv6 && left.key == right.key;
}

// The handles the kernel gave the table and its four sets when it made them:
// a table or a set deleted and made again under its name gets a new one.
struct table_handles {
  std::uint64_t table = 0;
  // banned_ipv4, banned_ipv6, banned_ipv4_nets, banned_ipv6_nets
  std::array<std::uint64_t, 4> sets{};
};
inline bool operator==(const table_handles& left, const table_handles& right) {
  return left.table == right.table && left.sets == right.sets;
}

// The generation after `generation`: the kernel counts transactions in 32
// bits and skips 0, which no generation ever is.
inline std::uint32_t next_generation(std::uint32_t generation) {
  return generation + 1 == 0 ? 1 : generation + 1;
}

class nft_netlink {
 public:
  enum class verb { add, remove };
  struct step {
    verb what;
    kernel_element element;
  };

  virtual ~nft_netlink() = default;

  // Runs `steps` in order as one transaction of the table: all of it takes
  // effect or none. An add of an element already there is no error (its
  // timeout is not changed on every kernel: remove and add it for that); a
  // remove of an element that is not there fails the transaction. Returns
  // false with the kernel's reason in `error` when it failed.
  bool apply(const std::vector<step>& steps, std::string& error) {
    return apply(steps.data(), steps.size(), error, 0);
  }
  // The same for the `count` steps from `steps`, and, unless `only_at` is 0,
  // only while the namespace's nf_tables generation is `only_at`: when it is
  // not (another transaction came in between), the kernel runs nothing and
  // the call returns false.
  virtual bool apply(const step* steps, std::size_t count, std::string& error,
                     std::uint32_t only_at) = 0;

  // The nf_tables generation of the socket's network namespace: every
  // transaction committed in it, by any program, advances it by one (one that
  // fails, or that changes nothing, does not; an element's timeout running out
  // does not either). False with the reason in `error`.
  virtual bool generation(std::uint32_t& generation, std::string& error) = 0;

  // The handles of the table and its four sets. False with the reason in
  // `error` when one of them is missing.
  virtual bool handles(table_handles& handles, std::string& error) = 0;

  // The cookie of the socket's network namespace: the kernel numbers its
  // namespaces once per boot and never gives a number twice (an inode number
  // comes back once its namespace is gone). 0 where the kernel has none
  // (before Linux 5.14).
  virtual std::uint64_t namespace_cookie() const = 0;

  // Replaces `elements` with every element of both sets, each with the time
  // the kernel has left on it. False with the reason in `error` when the
  // sets cannot be read (no such table, say). The kernel sends a large set
  // in parts, each walking its hash table again past what was sent; while
  // the table is being resized (just after a large transaction) an element
  // can be missed or repeated. A reconcile then adds a missed element that
  // is wanted again (no change) and leaves a missed unwanted one to the
  // next reconcile.
  virtual bool list(std::vector<kernel_element>& elements, std::string& error) = 0;
};

// A netlink channel to the sets of table inet `table`, or null when the
// library was built without libnftnl and libmnl, or the socket cannot be
// opened. REQUIRES: is_safe_table_name(table).
std::unique_ptr<nft_netlink> make_netlink(const std::string& table);

}  // namespace vekdor::firewall
