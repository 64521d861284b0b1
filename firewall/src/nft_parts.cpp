#include "firewall/nft_parts.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vekdor::firewall {

namespace {

// The kernel's first hash table for a set: room for 65,536 elements, at four
// thirds of that rounded up to a power of two.
constexpr std::size_t first_table_size = 131072;

// The most steps in one part: its netlink batch is then about 3 MB, built
// and sent while the next part's memory is not yet needed.
constexpr std::size_t most_steps_in_a_part = 65536;

// The element count past which a table of `size` buckets asks to be doubled.
constexpr std::size_t growth_mark(std::size_t size) { return size / 4 * 3; }

// The smallest table the kernel can have grown to for `elements` (it only
// shrinks below three tenths full, which leaves a larger one).
std::size_t table_size_for(std::size_t elements) {
  std::size_t size = first_table_size;
  while (elements > growth_mark(size)) {
    size *= 2;
  }
  return size;
}

}  // namespace

std::vector<std::size_t> growth_parts(const std::vector<nft_netlink::step>& steps,
                                      std::size_t ipv4_present, std::size_t ipv6_present) {
  std::array<std::size_t, 2> count{ipv4_present, ipv6_present};
  std::array<std::size_t, 2> mark{growth_mark(table_size_for(ipv4_present)),
                                  growth_mark(table_size_for(ipv6_present))};
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const std::size_t set = steps[at].element.ipv6 ? 1 : 0;
    const std::size_t started = ends.empty() ? 0 : ends.back();
    if (steps[at].element.interval()) {
      // The interval sets are trees, not hash tables: nothing to grow.
    } else if (steps[at].what == nft_netlink::verb::remove) {
      count[set] -= std::min<std::size_t>(count[set], 1);
    } else if (++count[set] > mark[set]) {
      // This insertion asks for the growth: the next part starts after it,
      // on the table doubled meanwhile.
      ends.push_back(at + 1);
      mark[set] = growth_mark(table_size_for(count[set]));
      continue;
    }
    if (at + 1 - started == most_steps_in_a_part) {
      ends.push_back(at + 1);
    }
  }
  if (ends.empty() || ends.back() != steps.size()) {
    ends.push_back(steps.size());
  }
  return ends;
}

}  // namespace vekdor::firewall
