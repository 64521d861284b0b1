// The kernel set's record: its text reads back as written and nothing else
// reads at all; its digest of the bans ignores their order and nothing else.
#include "nft_set_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace vekdor::firewall {
namespace {

// The values sit at edges the tests rely on: the generation is the largest 32-bit number, so
// adding one overflows it, and the clock offset is negative, so its sign has to survive the text.
// Two bans give the "bans 2 " that a row below searches for.
set_record sample() {
  set_record record;
  record.boot = "0f4e8c52-6b1d-4c3a-9e2f-7a1b2c3d4e5f";
  record.netns = 4096;
  record.table = "sentrel";
  record.handles = {7, {1, 2, 3, 4}};
  record.generation = 4294967295U;
  record.clock_offset_ms = -1766400000123;
  record.bans = digest_of({{"192.0.2.1", 1766424759}, {"2001:db8::1", 1766424759}});
  return record;
}

TEST(SetRecord, ReadsBackAsWritten) {
  const set_record written = sample();
  const std::string text = record_text(written);
  const std::optional<set_record> read = parse_record(text);
  // ASSERT ends the test here, since the lines below dereference the optional.
  ASSERT_TRUE(read.has_value()) << text;
  EXPECT_EQ(read->boot, written.boot);
  EXPECT_EQ(read->netns, written.netns);
  EXPECT_EQ(read->table, written.table);
  EXPECT_TRUE(read->handles == written.handles);
  EXPECT_EQ(read->generation, written.generation);
  EXPECT_EQ(read->clock_offset_ms, written.clock_offset_ms);
  EXPECT_TRUE(read->bans == written.bans);
}

// Each row changes the written text; none of the results is a record.
TEST(SetRecord, AnythingButItsOwnTextIsRefused) {
  const std::string text = record_text(sample());
  // Works on a copy and changes the first match. If the text sought is absent, the expectation
  // names it before replace throws std::out_of_range, so a row cannot pass with an unchanged
  // record. The lambda returns a std::string by value, not a reference to its local.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    const std::size_t at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return changed.replace(at, from.size(), to);
  };
  // The rows show that a record has exactly one spelling: the lines are fixed in number and order,
  // blanks are single, and a number has no plus sign or leading zero. Each row departs from the
  // valid text in one respect, so a refusal can be put down to that alone.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"another version", replaced("nft-state 1", "nft-state 2")},
      {"no last line feed", text.substr(0, text.size() - 1)},
      {"a blank line added", text + "\n"},
      {"a line added", text + "more 1\n"},
      {"a line missing", replaced("generation 4294967295\n", "")},
      {"two lines swapped",
       replaced("netns 4096\ntable sentrel 7 1 2 3 4", "table sentrel 7 1 2 3 4\nnetns 4096")},
      {"a handle missing", replaced(" 3 4\n", " 3\n")},
      {"a generation past 32 bits", replaced("4294967295", "4294967296")},
      {"a number with a sign", replaced("netns 4096", "netns +4096")},
      {"a number with a leading zero", replaced("netns 4096", "netns 04096")},
      {"a double blank", replaced("table sentrel", "table  sentrel")},
      {"a trailing blank", replaced("generation 4294967295", "generation 4294967295 ")},
      {"a digest in capitals",
       [&] {
         std::string upper = text;
         // "bans 2 " is 7 characters long, so this points at the first character of the digest and
         // the words before it keep their case. The row needs at least one letter in the sample's
         // digest; with digits alone the text would stay valid.
         const auto digits = upper.begin() + static_cast<std::ptrdiff_t>(upper.find("bans 2 ") + 7);
         std::transform(digits, upper.end(), digits,
                        [](char c) { return static_cast<char>(std::toupper(c)); });
         return upper;
       }()},
      {"no boot id", replaced("boot 0f4e8c52-6b1d-4c3a-9e2f-7a1b2c3d4e5f", "boot ")},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(parse_record(row.text).has_value()) << row.name << ":\n" << row.text;
  }
}

TEST(SetRecord, DigestIsOfTheBansInAnyOrderAndOfNothingElse) {
  // The first two bans share an expiry and the others differ, so the rows below can change an
  // address or an expiry on its own.
  const std::vector<rule> bans = {
      {"192.0.2.1", 100}, {"192.0.2.2", 100}, {"2001:db8::1", 200}, {"203.0.113.0/24", 300}};
  const bans_digest digest = digest_of(bans);
  EXPECT_EQ(digest.count, 4U);
  std::vector<rule> reordered = bans;
  std::reverse(reordered.begin(), reordered.end());
  EXPECT_TRUE(digest_of(reordered) == digest);

  // The last row is the strictest: the count, the addresses and the expiries taken as a group
  // (100, 100, 200, 300) all stay the same. Only a digest that ties each address to its own expiry
  // tells it from the original.
  const struct {
    const char* name;
    std::vector<rule> bans;
  } others[] = {
      {"none", {}},
      {"one fewer", {bans[0], bans[1], bans[2]}},
      {"one more", {bans[0], bans[1], bans[2], bans[3], {"198.51.100.1", 100}}},
      {"another expiry", {bans[0], bans[1], {"2001:db8::1", 201}, bans[3]}},
      {"another address", {bans[0], {"192.0.2.3", 100}, bans[2], bans[3]}},
      {"two expiries swapped", {{"192.0.2.1", 200}, bans[1], {"2001:db8::1", 100}, bans[3]}},
  };
  for (const auto& other : others) {
    EXPECT_FALSE(digest_of(other.bans) == digest) << other.name;
  }
}

}  // namespace
}  // namespace vekdor::firewall
