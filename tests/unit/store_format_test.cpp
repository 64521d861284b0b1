// Reading and writing the lines of the ban store and of the repeat history.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion_error.hpp"
#include "store_format.hpp"

namespace vekdor::testing {
namespace {

constexpr std::int64_t an_hour = 3600;  // the default ban length these lines are read with

struct good_line {
  std::string line;
  std::string ip;
  std::int64_t banned_at;
  std::int64_t expires_at;
};

TEST(StoreLine, ReadsAddressAndTime) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  const good_line cases[] = {
      {"192.168.2.74-1766400000", "192.168.2.74", 1766400000, 1766400000 + an_hour},
      {"2001:db8::1-5", "2001:db8::1", 5, 5 + an_hour},
      {"1.2.3.4--17", "1.2.3.4", -17, -17 + an_hour},
      {"1.2.3.4-+17", "1.2.3.4", 17, 17 + an_hour},
      {"1.2.3.4-  42", "1.2.3.4", 42, 42 + an_hour},
      {"1.2.3.4-\t42", "1.2.3.4", 42, 42 + an_hour},
      {"1.2.3.4-42trailing text", "1.2.3.4", 42, 42 + an_hour},
      {"1.2.3.4-42-43", "1.2.3.4", 42, 42 + an_hour},
      {"1.2.3.4-0", "1.2.3.4", 0, an_hour},
      {"1.2.3.4-0007", "1.2.3.4", 7, 7 + an_hour},
      {"-99", "", 99, 99 + an_hour},
      {"1.2.3.4-9223372036854775807", "1.2.3.4", most, most},  // the expiry is held
      {"1.2.3.4--9223372036854775808", "1.2.3.4", least, least + an_hour},
      // A ban with its own expiry.
      {"1.2.3.4-@100,86500", "1.2.3.4", 100, 86500},
      {"2001:db8::1-@-5,-1", "2001:db8::1", -5, -1},
      {"1.2.3.4-@100,9223372036854775807", "1.2.3.4", 100, most},
  };
  for (const good_line& c : cases) {
    const _ban ban = store::parse_line(c.line, an_hour);
    EXPECT_EQ(ban.ip, c.ip) << c.line;
    EXPECT_EQ(ban.banned_at, c.banned_at) << c.line;
    EXPECT_EQ(ban.expires_at, c.expires_at) << c.line;
  }
}

struct bad_line {
  std::string line;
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
      // The second form takes exactly two numbers and nothing else.
      {"1.2.3.4-@", false},
      {"1.2.3.4-@100", false},
      {"1.2.3.4-@100,", false},
      {"1.2.3.4-@,100", false},
      {"1.2.3.4-@100,200 ", false},
      {"1.2.3.4-@ 100,200", false},
      {"1.2.3.4-@+100,200", false},
      {"1.2.3.4-@100,200,300", false},
      {"1.2.3.4-@100,99999999999999999999", true},
      // A blocklist's line: an exact time and a valid list name.
      {"1.2.3.4-=", false},
      {"1.2.3.4-=100", false},
      {"1.2.3.4-=100,", false},
      {"1.2.3.4-=,drop", false},
      {"1.2.3.4-= 100,drop", false},
      {"1.2.3.4-=100,../etc", false},
      {"1.2.3.4-=100,drop list", false},
      {"1.2.3.4-=99999999999999999999,drop", true},
  };
  for (const bad_line& c : cases) {
    expect_conversion_error([&] { store::parse_line(c.line, an_hour); }, c.out_of_range, c.line);
  }
}

TEST(StoreLine, WrittenLinesReadBack) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  struct written_line {
    _ban ban;
    std::string line;
  };
  const written_line cases[] = {
      // A ban of the default length keeps the first form.
      {{"192.168.2.74", 1766400000, 1766400000 + an_hour}, "192.168.2.74-1766400000\n"},
      {{"::ffff:192.0.2.5", -1, -1 + an_hour}, "::ffff:192.0.2.5--1\n"},
      {{"1.2.3.4", most - 5, most}, "1.2.3.4-9223372036854775802\n"},  // held expiry
      // Any other length gets its own expiry.
      {{"192.0.2.1", 100, 100 + 4 * an_hour}, "192.0.2.1-@100,14500\n"},
      {{"192.0.2.1", 100, 200}, "192.0.2.1-@100,200\n"},
      {{"2001:db8::1", std::numeric_limits<std::int64_t>::min(), 0},
       "2001:db8::1-@-9223372036854775808,0\n"},
      // A blocklist's ban keeps its list's name and never expires.
      {{"203.0.113.0/24", 100, most, "spamhaus-drop"}, "203.0.113.0/24-=100,spamhaus-drop\n"},
  };
  for (const written_line& c : cases) {
    std::string buffer;
    const std::string line(store::write_contents({c.ban}, an_hour, buffer));
    EXPECT_EQ(line, c.line);
    const _ban back = store::parse_line(std::string_view(line).substr(0, line.size() - 1), an_hour);
    EXPECT_EQ(back.ip, c.ban.ip);
    EXPECT_EQ(back.banned_at, c.ban.banned_at);
    EXPECT_EQ(back.expires_at, c.ban.expires_at);
    EXPECT_EQ(back.source, c.ban.source);
  }
}

TEST(StoreLine, WholeContentsOfLongAndShortLines) {
  // Lines far longer than usual make the writer grow its buffer mid-list.
  std::vector<_ban> bans;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    const std::size_t length = i % 3 == 0 ? 300 : 7;
    bans.push_back(
        {std::string(length, static_cast<char>('a' + i % 26)), i - 250, i - 250 + an_hour});
    expected += bans.back().ip + "-" + std::to_string(i - 250) + "\n";
  }
  std::string buffer(3, 'x');  // a kept buffer: reused, grown, never shrunk
  EXPECT_EQ(store::write_contents(bans, an_hour, buffer), expected);
  EXPECT_EQ(store::write_contents({bans[1]}, an_hour, buffer), bans[1].ip + "-" + "-249\n");
  EXPECT_EQ(store::write_contents(bans, an_hour, buffer, 499),
            bans[499].ip + "-" + "249\n");  // the tail from a position on, as an append writes
  EXPECT_EQ(store::write_contents({}, an_hour, buffer), "");
}

TEST(HistoryLine, ReadsBackWhatIsWrittenAndRefusesTheRest) {
  const store::history_line entry{"2001:db8::1", 3, 1766414400};
  std::string line;
  store::append_history_line(line, entry);
  EXPECT_EQ(line, "2001:db8::1 3 1766414400\n");
  line.pop_back();
  const store::history_line back = store::parse_history_line(line);
  EXPECT_EQ(back.address, entry.address);
  EXPECT_EQ(back.count, entry.count);
  EXPECT_EQ(back.expires_at, entry.expires_at);
  EXPECT_EQ(store::parse_history_line("192.0.2.1 1 -5").expires_at, -5);

  for (const char* bad : {"", "192.0.2.1", "192.0.2.1 3", " 3 100", "192.0.2.1 0 100",
                          "192.0.2.1 -1 100", "192.0.2.1 x 100", "192.0.2.1 3 100x", "192.0.2.1 3 ",
                          "192.0.2.1 3 99999999999999999999"}) {
    EXPECT_THROW(store::parse_history_line(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace vekdor::testing
