// Where a large reconcile is cut into transactions: each part ends where the
// set it fills reaches the growth mark of the hash table the kernel has by
// then, so that no insertion runs past a full table inside one transaction.
#include "nft_difference.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using vekdor::firewall::nft_netlink;

struct run {
  nft_netlink::verb what;
  bool ipv6;
  std::size_t count;
};

std::vector<nft_netlink::step> steps_of(const std::vector<run>& runs) {
  std::vector<nft_netlink::step> steps;
  for (const run& each : runs) {
    nft_netlink::step step{each.what, {}};
    step.element.ipv6 = each.ipv6;
    steps.insert(steps.end(), each.count, step);
  }
  return steps;
}

constexpr auto add = nft_netlink::verb::add;
constexpr auto remove = nft_netlink::verb::remove;

TEST(NftGrowthParts, EachPartEndsAtTheInsertionThatAsksForGrowth) {
  struct case_ {
    std::string name;
    std::size_t ipv4_present;
    std::size_t ipv6_present;
    std::vector<run> runs;
    std::vector<std::size_t> ends;
  };
  // A first table holds 131,072 buckets and asks to grow past 98,304
  // elements; doubled, past 196,608, then 393,216 and 786,432.
  const std::vector<case_> cases = {
      {"nothing to do", 0, 0, {}, {0}},
      {"a small change is one part", 0, 0, {{add, false, 1000}}, {1000}},
      {"up to the mark is one part", 0, 0, {{add, false, 98304}}, {98304}},
      {"one past the mark ends there", 0, 0, {{add, false, 98306}}, {98305, 98306}},
      {"a million into empty sets",
       0,
       0,
       {{add, false, 1000000}},
       {98305, 196609, 393217, 786433, 1000000}},
      {"a set's elements count from what it holds",
       100000,
       0,
       {{add, false, 100000}},
       {96609, 100000}},
      {"removals first make room",
       100000,
       0,
       {{remove, false, 50000}, {add, false, 100000}},
       {150000}},
      {"each set has its own table",
       98304,
       0,
       {{add, true, 98305}, {add, false, 1}},
       {98305, 98306}},
  };
  for (const case_& each : cases) {
    EXPECT_EQ(
        vekdor::firewall::growth_parts(steps_of(each.runs), each.ipv4_present, each.ipv6_present),
        each.ends)
        << each.name;
  }
}

}  // namespace
