#include "nft_difference.hpp"

#include <algorithm>

#include "common/network.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/nft_intervals.hpp"

namespace vekdor::firewall {

namespace {

constexpr std::uint64_t milliseconds = 1000;

// The longer of two timeouts, where 0 (none) is the longest.
std::uint64_t longer(std::uint64_t left, std::uint64_t right) {
  return left == 0 || right == 0 ? 0 : std::max(left, right);
}

// The element of `address` (element_network's), or false.
bool element_of(const std::string& address, kernel_element& element) {
  const std::optional<network> parsed = element_network(address);
  if (!parsed) {
    return false;
  }
  element.ipv6 = parsed->ipv6;
  element.key = parsed->bytes();
  if (!parsed->is_address()) {
    element.kind = kernel_element::form::prefix;
    element.length = static_cast<std::uint8_t>(parsed->length);
  }
  return true;
}

// Whether `inner` lies inside `outer`, a prefix of the same set before it
// in order.
bool covers(const kernel_element& outer, const kernel_element& inner) {
  return outer.kind == kernel_element::form::prefix && inner.kind == kernel_element::form::prefix &&
         outer.ipv6 == inner.ipv6 && last_address(outer) >= inner.key;
}

}  // namespace

std::vector<kernel_element> wanted_elements(const std::vector<rule>& rules, std::time_t now,
                                            std::vector<bool>& accepted) {
  std::vector<kernel_element> elements;
  elements.reserve(rules.size());
  accepted.assign(rules.size(), false);
  for (std::size_t at = 0; at < rules.size(); ++at) {
    kernel_element element;
    if (element_of(rules[at].address, element)) {
      accepted[at] = true;
      element.timeout_ms = static_cast<std::uint64_t>(timeout_for(rules[at], now)) * milliseconds;
      elements.push_back(element);
    }
  }
  std::sort(elements.begin(), elements.end());
  std::size_t kept = 0;
  for (std::size_t at = 0; at < elements.size(); ++at) {
    // A prefix inside one before it (never from the registry, which bans no
    // prefix beside a narrower one) is in force through it: the kernel
    // refuses overlapping intervals.
    if (kept > 0 && (same_element(elements[kept - 1], elements[at]) ||
                     covers(elements[kept - 1], elements[at]))) {
      elements[kept - 1].timeout_ms =
          longer(elements[kept - 1].timeout_ms, elements[at].timeout_ms);
    } else {
      elements[kept++] = elements[at];
    }
  }
  elements.resize(kept);
  return elements;
}

bool needs_new_timeout(const kernel_element& present, const kernel_element& wanted) {
  if (present.timeout_ms == 0) {
    return false;
  }
  if (wanted.timeout_ms == 0) {
    return true;
  }
  const std::uint64_t slack = static_cast<std::uint64_t>(timeout_grace_seconds) * milliseconds / 2;
  return present.timeout_ms + slack < wanted.timeout_ms;
}

std::vector<nft_netlink::step> difference_steps(const std::vector<kernel_element>& wanted,
                                                std::vector<kernel_element> present) {
  std::sort(present.begin(), present.end());
  std::vector<nft_netlink::step> removals;
  std::vector<nft_netlink::step> additions;
  // Reserved once: a vector that doubles holds its old and new copy at once,
  // a third of the peak memory of a restart at a million.
  additions.reserve(wanted.size());
  std::size_t have = 0;
  for (const kernel_element& element : wanted) {
    while (have < present.size() && present[have] < element) {
      removals.push_back({nft_netlink::verb::remove, present[have++]});
    }
    if (have < present.size() && same_element(present[have], element)) {
      if (needs_new_timeout(present[have], element)) {
        removals.push_back({nft_netlink::verb::remove, present[have]});
        additions.push_back({nft_netlink::verb::add, element});
      }
      // A key read back twice (never from the kernel) is removed once only.
      while (have < present.size() && same_element(present[have], element)) {
        ++have;
      }
    } else {
      additions.push_back({nft_netlink::verb::add, element});
    }
  }
  for (; have < present.size(); ++have) {
    if (have == 0 || !same_element(present[have - 1], present[have])) {
      removals.push_back({nft_netlink::verb::remove, present[have]});
    }
  }
  if (removals.empty()) {
    return additions;  // a restart into empty sets: no second copy of a million steps
  }
  removals.reserve(removals.size() + additions.size());
  removals.insert(removals.end(), additions.begin(), additions.end());
  return removals;
}

}  // namespace vekdor::firewall
