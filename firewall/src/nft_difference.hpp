// The netlink steps of the kernel-set backend: a batch's elements in binary,
// and the changes that make the sets' elements read back match the bans.
#pragma once

#include <ctime>
#include <vector>

#include "firewall/backend.hpp"
#include "firewall/nft_netlink.hpp"

namespace vekdor::firewall {

// The elements of `rules` (those element_for accepts: addresses, and
// prefixes for the interval sets), sorted and each once, with the timeout
// deny_batch would give at `now` (of two spellings of one address, the
// longer). A prefix inside another of `rules` is left out, the wider one
// taking the longer timeout. Sets `accepted[i]` to whether rules[i] is in
// force through an element.
std::vector<kernel_element> wanted_elements(const std::vector<rule>& rules, std::time_t now,
                                            std::vector<bool>& accepted);

// Whether `present` (read back, with the time it has left) must get the
// timeout of `wanted` anew: it would end more than half of
// timeout_grace_seconds before the ban, or it has a timeout and the ban
// needs none. An element without a timeout stays as it is (the sweeper lifts
// it).
bool needs_new_timeout(const kernel_element& present, const kernel_element& wanted);

// The steps that take the sets from `present` (any order; sorted here) to
// exactly `wanted` (as wanted_elements gives it): deletions of what is not
// wanted and of what needs_new_timeout, then additions of what is missing
// and of those. No step for an element that is right already.
std::vector<nft_netlink::step> difference_steps(const std::vector<kernel_element>& wanted,
                                                std::vector<kernel_element> present);

}  // namespace vekdor::firewall
