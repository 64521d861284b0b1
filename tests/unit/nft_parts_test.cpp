// Where a large reconcile is cut into transactions: each part ends where the
// set it fills reaches the growth mark of the hash table the kernel has by
// then, so that no insertion runs past a full table inside one transaction.
#include "firewall/nft_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(NftGrowthParts, EachPartEndsAtTheInsertionThatAsksForGrowthOrAtItsMostSteps) {
  struct case_ {
    std::string name;
    std::size_t ipv4_present;
    std::size_t ipv6_present;
    std::vector<run> runs;
    std::vector<std::size_t> ends;
  };
  // A first table holds 131,072 buckets and asks to grow past 98,304
  // elements; doubled, past 196,608. A part holds at most 65,536 steps.
  const std::vector<case_> cases = {
      {"nothing to do", 0, 0, {}, {0}},
      {"a small change is one part", 0, 0, {{add, false, 1000}}, {1000}},
      {"up to the mark, the most steps cut", 0, 0, {{add, false, 98304}}, {65536, 98304}},
      {"one past the mark ends there", 0, 0, {{add, false, 98306}}, {65536, 98305, 98306}},
      {"a set's elements count from what it holds",
       190000,
       0,
       {{add, false, 10000}},
       {6609, 10000}},
      {"removals first make room",
       190000,
       0,
       {{remove, false, 10000}, {add, false, 15000}},
       {25000}},
      {"each set has its own table",
       0,
       98304,
       {{add, false, 1}, {add, true, 1}, {add, false, 1}},
       {2, 3}},
      {"removals count toward the most steps", 0, 0, {{remove, true, 65537}}, {65536, 65537}},
  };
  for (const case_& each : cases) {
    EXPECT_EQ(
        vekdor::firewall::growth_parts(steps_of(each.runs), each.ipv4_present, each.ipv6_present),
        each.ends)
        << each.name;
  }
}

// A million into empty sets: a part ends at each growth mark the set
// passes, none is longer than the most, and the last ends with the steps.
TEST(NftGrowthParts, AMillionIntoEmptySetsEndsAPartAtEveryGrowth) {
  const std::vector<std::size_t> ends =
      vekdor::firewall::growth_parts(steps_of({{add, false, 1000000}}), 0, 0);
  for (const std::size_t growth : {98305U, 196609U, 393217U, 786433U}) {
    EXPECT_NE(std::find(ends.begin(), ends.end(), growth), ends.end()) << growth;
  }
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    EXPECT_GT(end, from);
    EXPECT_LE(end - from, 65536U);
    from = end;
  }
  EXPECT_EQ(from, 1000000U);
}

}  // namespace
