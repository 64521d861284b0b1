// The daemon's command line: defaults, every option, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace {

using vekdor::sshd_watch::parsed_options;

// Runs parse_options over `args` as if they followed the program's name.
parsed_options parse(const std::vector<std::string>& args) {
  // Stands where main's argv[0] does, so the arguments under test start at index 1.
  std::vector<std::string> words{"sentrel_sshd_watch"};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of words, so words must not change once they are taken.
  // They end with this function, so what parse_options returns must hold copies.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  // Ends the array as main's argv does; the count passed below leaves it out.
  argv.push_back(nullptr);
  return vekdor::sshd_watch::parse_options(static_cast<int>(words.size()), argv.data());
}

TEST(Options, DefaultsWithoutArguments) {
  const parsed_options parsed = parse({});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->ban_minutes, 60u);
  EXPECT_EQ(parsed.options->window_minutes, 10u);
  EXPECT_EQ(parsed.options->limit, 5u);
  EXPECT_EQ(parsed.options->store, "sentrel.db");
  EXPECT_TRUE(parsed.options->whitelist.empty());
  EXPECT_FALSE(parsed.options->help);
}

TEST(Options, ReadsEveryOption) {
  // 4294967295 is the largest 32-bit value and 0 is allowed for the window. Values come both as
  // the next argument and after "=", a repeated --whitelist adds to the list in order, and --help
  // does not drop the other options.
  const parsed_options parsed =
      parse({"--ban-minutes", "4294967295", "--window-minutes=0", "--limit", "4294967295",
             "--store", "bans.db", "--whitelist", "192.0.2.1", "--whitelist=::ffff:192.0.2.2",
             "--whitelist", "2001:db8::1", "--help"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->ban_minutes, 4294967295u);
  EXPECT_EQ(parsed.options->window_minutes, 0u);
  EXPECT_EQ(parsed.options->limit, 4294967295u);
  EXPECT_EQ(parsed.options->store, "bans.db");
  // A mapped address is whitelisted as the IPv4 address the parser reports.
  EXPECT_EQ(parsed.options->whitelist,
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  EXPECT_TRUE(parsed.options->help);
}

TEST(Options, RefusesWrongArgumentsSayingWhich) {
  struct refused {
    std::vector<std::string> args;
    // Text the message must contain: the bad value, or the option's name, as when the value is
    // empty or missing.
    const char* error_mentions;
  };
  // 4294967296 is one more than 32 bits hold and would wrap to 0; the row of twenty nines does not
  // fit 64 bits either. Signs and leading blanks are refused, though strtoul would take them.
  const refused cases[] = {
      {{"--limit", "-1"}, "-1"},
      {{"--limit", "abc"}, "abc"},
      {{"--limit", ""}, "--limit"},
      {{"--limit", "5x"}, "5x"},
      {{"--limit", " 5"}, "--limit"},
      {{"--limit", "+5"}, "+5"},
      {{"--limit", "4294967296"}, "4294967296"},
      {{"--limit", "99999999999999999999"}, "99999999999999999999"},
      // More minutes than 32 bits can count.
      {{"--ban-minutes", "4294967296"}, "4294967296"},
      {{"--window-minutes", "4294967296"}, "--window-minutes"},
      {{"--limit"}, "--limit"},
      {{"--store", ""}, "--store"},
      {{"--whitelist", "300.1.1.1"}, "300.1.1.1"},
      {{"--whitelist", "192.0.2.0/24"}, "192.0.2.0/24"},
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"extra"}, "extra"},
  };
  for (const refused& c : cases) {
    const parsed_options parsed = parse(c.args);
    // Each row has at least one argument, so begin() can be read.
    EXPECT_FALSE(parsed.options) << *c.args.begin();
    EXPECT_NE(parsed.error.find(c.error_mentions), std::string::npos)
        << *c.args.begin() << ": " << parsed.error;
  }
}

}  // namespace
