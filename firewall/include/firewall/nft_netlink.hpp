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

// One element of the backend's sets: an address of the IPv4 or the IPv6
// set, or a prefix of the family's interval set, in network byte order (an
// IPv4 address in the first four bytes, the rest zero).
//
// The kernel holds a prefix as two elements of its interval set: a start
// (the prefix's first address, carrying the timeout) and an end flagged
// NFT_SET_ELEM_INTERVAL_END at the first address past the prefix, or the
// start alone for a prefix that reaches the top of its family's space
// (255.255.255.0/24, ffff::/16, 0.0.0.0/0). An interval read back that is no
// prefix (a range added by hand) comes back as its pieces, a start and an
// end element of its own, which only a removal names.
struct kernel_element {
  enum class form : std::uint8_t {
    address,  // an element of the address set
    prefix,   // an interval of `length` bits from `key`
    start,    // read back only: a start element that begins no prefix
    end,      // read back only: the end element of such an interval
  };
  std::array<std::uint8_t, 16> key{};
  // Added: the kernel timeout to give it. Read back: the time the kernel has
  // left on it. Milliseconds; 0 is none (the element stays until deleted).
  // An end element has none of its own.
  std::uint64_t timeout_ms = 0;
  bool ipv6 = false;
  form kind = form::address;
  std::uint8_t length = 0;  // a prefix's length in bits (0 to 32, or to 128)

  // Whether it lives in the family's interval set.
  bool interval() const { return kind != form::address; }
};

// Orders elements by set (family, then addresses before intervals), then
// key, form and length; the timeout plays no part.
inline bool operator<(const kernel_element& left, const kernel_element& right) {
  if (left.ipv6 != right.ipv6) {
    return right.ipv6;
  }
  if (left.interval() != right.interval()) {
    return right.interval();
  }
  if (left.key != right.key) {
    return left.key < right.key;
  }
  return left.kind != right.kind ? left.kind < right.kind : left.length < right.length;
}
inline bool same_element(const kernel_element& left, const kernel_element& right) {
  return left.ipv6 == right.ipv6 && left.kind == right.kind && left.key == right.key &&
         left.length == right.length;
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
  // effect or none. An add of an address already there is no error (its
  // timeout is not changed on every kernel: remove and add it for that); an
  // add of a prefix is refused when any element of it is there already or
  // it overlaps an interval of the set (the kernel's check, with
  // NLM_F_EXCL: without it an end element shared with another interval
  // passes as a duplicate and leaves the set's intervals crossed); a remove
  // of an element that is not there fails the transaction. The kernel does
  // not check that a prefix reaching the top of the space (a start alone) is
  // the set's last interval: the caller must. Returns false with the
  // kernel's reason in `error` when it failed.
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

  // Which sets list() reads.
  enum class sets { all, prefixes };

  // Replaces `elements` with every element of the sets named by `which`
  // (the address sets and the interval sets, or the interval sets alone),
  // each with the time the kernel has left on it, the intervals paired
  // into prefixes (read_intervals). False with the reason in `error` when
  // the sets cannot be read (no such table, say). The kernel sends a large
  // set in parts, each walking its table again past what was sent; while a
  // hash table is being resized (just after a large transaction) an address
  // can be missed or repeated. A reconcile then adds a missed element that
  // is wanted again (no change) and leaves a missed unwanted one to the
  // next reconcile.
  virtual bool list(std::vector<kernel_element>& elements, std::string& error,
                    sets which = sets::all) = 0;
};

// A netlink channel to the sets of table inet `table`, or null when the
// library was built without libnftnl and libmnl, or the socket cannot be
// opened. REQUIRES: is_safe_table_name(table).
std::unique_ptr<nft_netlink> make_netlink(const std::string& table);

}  // namespace vekdor::firewall
