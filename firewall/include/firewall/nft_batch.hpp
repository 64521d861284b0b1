// The nft batch texts of the kernel-set firewall: its table, its two address
// sets and input chain, and the element changes of bans and lifts. Every
// address in a batch is text formatted from the parsed binary address, never
// the caller's text; the table name passes is_safe_table_name first.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/network.hpp"
#include "firewall/backend.hpp"

namespace vekdor::firewall {

// The names inside the table.
inline constexpr const char* ipv4_set_name = "banned_ipv4";
inline constexpr const char* ipv6_set_name = "banned_ipv6";
// Prefixes, as intervals: sets of their own, so that the address sets keep
// their hash and a prefix never overlaps an address element.
inline constexpr const char* ipv4_prefix_set_name = "banned_ipv4_nets";
inline constexpr const char* ipv6_prefix_set_name = "banned_ipv6_nets";
inline constexpr const char* input_chain_name = "input";

// Added to a ban's remaining time for its element's kernel timeout, so that
// the kernel never lifts a ban before the sweeper would: the timeout is a
// safety net for a host program that stopped for good, not the expiry.
inline constexpr std::time_t timeout_grace_seconds = 600;

// The longest kernel timeout given (about 49 days); a ban that lasts longer
// gets an element without a timeout, which the sweeper lifts.
inline constexpr std::time_t longest_timeout_seconds = 4294967;

// Whether `name` may name the table: an ASCII letter, then up to 31 ASCII
// letters, digits or underscores. Nothing else ever reaches a batch.
bool is_safe_table_name(const std::string& name);

// One address or prefix as its set holds it.
struct set_element {
  bool ipv6 = false;    // false: an IPv4 set (IPv4-mapped addresses too)
  bool prefix = false;  // a prefix: the family's interval set
  std::string text;     // inet_ntop text of the parsed address, "/" length for a prefix
  std::array<std::uint8_t, 16> key{};  // an address in network byte order (IPv4: 4 bytes)
};

// The name of the set that holds `element`.
const char* set_name(const set_element& element);

// The element for `address`: IPv4 text, or IPv6 text, or for an IPv4-mapped
// IPv6 address the IPv4 text of the address it carries; for a prefix
// (canonical_network's text with a "/"), that text in its family's interval
// set. False for any other text.
bool element_for(const std::string& address, set_element& element);

// The network `address` names as an element: parse_network's, except that a
// prefix of full length ("192.0.2.5/32") is none (its element is named as
// the address). Nothing for any other text.
std::optional<network> element_network(const std::string& address);

// element_for without the text, for an address only (not a prefix): the set
// (`ipv6`) and the key.
bool element_key_for(const std::string& address, bool& ipv6, std::array<std::uint8_t, 16>& key);

// The kernel timeout of `ban`'s element at `now`, in seconds: its remaining
// time plus timeout_grace_seconds, or 0 (none) past longest_timeout_seconds.
std::time_t timeout_for(const rule& ban, std::time_t now);

// Creates what is missing of table `table`, its sets and its input chain, and
// sets the chain's two drop rules anew; running it on a table that is
// already complete leaves it as it was. The chain hooks input at priority
// filter - 10, ahead of the host's filter chains (ufw's among them), so a
// banned peer's packets are dropped before any "established" accept sees
// them. REQUIRES: is_safe_table_name(table).
std::string setup_batch(const std::string& table);

// Adds the elements of `rules` (those element_for accepts) to their sets,
// each with a timeout of its remaining time at `now` plus
// timeout_grace_seconds, or none past longest_timeout_seconds. A rule that
// renews has its element deleted first, in the same transaction, so that
// the element comes out with the new timeout even when it was there. Sets
// `accepted[i]` to whether rules[i] has an element in the batch.
std::string deny_batch(const std::string& table, const std::vector<rule>& rules, std::time_t now,
                       std::vector<bool>& accepted);

// Removes the elements of `rules` from their sets; an element that is not
// there is no error (each is added, then deleted, in the one transaction).
std::string allow_batch(const std::string& table, const std::vector<rule>& rules,
                        std::vector<bool>& accepted);

// Gives the elements of `rules` fresh timeouts, as deny_batch would: each is
// added, deleted and added again with its timeout, since adding an element
// that is there leaves its timeout as it was on older kernels.
std::string refresh_batch(const std::string& table, const std::vector<rule>& rules, std::time_t now,
                          std::vector<bool>& accepted);

// setup_batch, then both sets emptied and filled with exactly the elements
// of `rules`, with fresh timeouts: one transaction, so the sets never stand
// half-filled.
std::string reconcile_batch(const std::string& table, const std::vector<rule>& rules,
                            std::time_t now, std::vector<bool>& accepted);

}  // namespace vekdor::firewall
