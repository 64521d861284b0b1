// Reading and writing one line of the ban store.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion_error.hpp"
#include "store_line.hpp"

namespace {

using vekdor::_ban;

struct good_line {
  std::string line;
  std::string ip;
  std::int64_t banned_at;
};

// The number is read as strtoll reads one: leading blanks and one sign are accepted, and reading
// stops at the first character that is no digit, so "42-43" gives 42. The last two rows hold the
// ends of the 64-bit range.
TEST(StoreLine, ReadsAddressAndTime) {
  const good_line cases[] = {
      {"192.168.2.74-1766400000", "192.168.2.74", 1766400000},
      {"2001:db8::1-5", "2001:db8::1", 5},
      {"1.2.3.4--17", "1.2.3.4", -17},
      {"1.2.3.4-+17", "1.2.3.4", 17},
      {"1.2.3.4-  42", "1.2.3.4", 42},
      {"1.2.3.4-\t42", "1.2.3.4", 42},
      {"1.2.3.4-42trailing text", "1.2.3.4", 42},
      {"1.2.3.4-42-43", "1.2.3.4", 42},
      {"1.2.3.4-0", "1.2.3.4", 0},
      {"1.2.3.4-0007", "1.2.3.4", 7},
      {"-99", "", 99},
      {"1.2.3.4-9223372036854775807", "1.2.3.4", std::numeric_limits<std::int64_t>::max()},
      {"1.2.3.4--9223372036854775808", "1.2.3.4", std::numeric_limits<std::int64_t>::min()},
  };
  for (const good_line& c : cases) {
    const _ban ban = vekdor::store::parse_line(c.line);
    EXPECT_EQ(ban.ip, c.ip) << c.line;
    EXPECT_EQ(ban.banned_at, c.banned_at) << c.line;
  }
}

struct bad_line {
  std::string line;
  // True when the digits are there but the value leaves 64 bits, by one or by far. A line without
  // "-" is an invalid argument even when it is all digits, as "1766400000" is.
  bool out_of_range;  // otherwise invalid argument
};

TEST(StoreLine, MalformedLinesThrowTheConversionError) {
  const bad_line cases[] = {
      {"1.2.3.4-", false},
      {"1.2.3.4", false},
      {"", false},
      {"1766400000", false},
      {"1.2.3.4-abc", false},
      {"1.2.3.4- ", false},
      {"1.2.3.4-+", false},
      {"1.2.3.4-+-5", false},
      {"1.2.3.4-9223372036854775808", true},
      {"1.2.3.4--9223372036854775809", true},
      {"1.2.3.4-99999999999999999999999", true},
  };
  for (const bad_line& c : cases) {
    vekdor::testing::expect_conversion_error([&] { vekdor::store::parse_line(c.line); },
                                             c.out_of_range, c.line);
  }
}

TEST(StoreLine, WrittenLinesReadBack) {
  const _ban bans[] = {{"192.168.2.74", 1766400000},
                       {"::ffff:192.0.2.5", -1},
                       {"2001:db8::1", std::numeric_limits<std::int64_t>::min()}};
  for (const _ban& ban : bans) {
    std::string line;
    vekdor::store::append_line(line, ban);
    // Fatal, because the next step cuts the last character off: without a line feed there,
    // 1766400000 would lose its final digit.
    ASSERT_EQ(line.back(), '\n');
    const _ban back = vekdor::store::parse_line(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_EQ(back.ip, ban.ip);
    EXPECT_EQ(back.banned_at, ban.banned_at);
  }
  std::string line;
  vekdor::store::append_line(line, {"192.168.2.74", 1766400000});
  // The exact bytes are checked too, since a round trip alone would still pass if writer and
  // reader changed their format together.
  EXPECT_EQ(line, "192.168.2.74-1766400000\n");
}

TEST(StoreLine, WholeContentsOfLongAndShortLines) {
  // Lines far longer than usual make the writer grow its buffer mid-list.
  std::vector<_ban> bans;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    // Every third address has 300 characters, so long and short lines alternate, while the times
    // run from -250 to 249 and cover both signs.
    const std::size_t length = i % 3 == 0 ? 300 : 7;
    bans.push_back({std::string(length, static_cast<char>('a' + i % 26)), i - 250});
    expected += bans.back().ip + "-" + std::to_string(i - 250) + "\n";
  }
  EXPECT_EQ(vekdor::store::contents(bans), expected);
  std::string buffer(3, 'x');  // a kept buffer: reused, grown, never shrunk
  EXPECT_EQ(vekdor::store::write_contents(bans, buffer), expected);
  // A 13-byte result from a buffer that has just held the whole list: no tail of the earlier
  // contents may show, nor in the empty list's result below.
  EXPECT_EQ(vekdor::store::write_contents({bans[1]}, buffer), bans[1].ip + "-" + "-249\n");
  EXPECT_EQ(vekdor::store::write_contents({}, buffer), "");
}

}  // namespace
