// Where a large change of the kernel sets' elements is cut into
// transactions, so that the kernel can grow each set's hash table between
// them.
#pragma once

#include <cstddef>
#include <vector>

#include "firewall/nft_netlink.hpp"

namespace vekdor::firewall {

// Where to cut `steps` (as difference_steps gives them) into transactions so
// that the kernel's hash table of each set can grow between them, for sets
// that hold `ipv4_present` and `ipv6_present` elements before the first: the
// ends of the parts, the last one steps.size(). A set's table starts with
// room for 65,536 elements and is doubled by a deferred worker once it is
// three quarters full; that worker cannot run while one transaction holds
// its processor, so past that mark every insertion of the same transaction
// takes the kernel's slow path (and raises an interrupt to ask for the
// worker again). Each part ends at the insertion that reaches the mark of
// the table size its set is known to have by then, or after 65,536 steps,
// which keeps a part's netlink batch small. Steps of the interval sets
// (trees, which do not grow that way) count only towards the 65,536.
std::vector<std::size_t> growth_parts(const std::vector<nft_netlink::step>& steps,
                                      std::size_t ipv4_present, std::size_t ipv6_present);

}  // namespace vekdor::firewall
