// Blocklists: a downloaded list's lines read into entries, and imports of it
// against the stand-in firewall: the first import, a re-import by
// difference, the whitelist, malformed lines, conflicts with other bans and
// the store across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "block_list.hpp"
#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

// One line of a list and what it yields: an entry's canonical text, nothing
// (a comment or blank), or a malformed line whose reason holds `why`.
struct list_line_case {
  const char* line;
  const char* entry;  // nullptr: no entry
  const char* why;    // nullptr: not malformed
};

TEST(BlockListLines, EachLineYieldsItsEntryOrIsSkippedOrMalformed) {
  const list_line_case cases[] = {
      {"192.0.2.1", "192.0.2.1", nullptr},
      {"  192.0.2.1\t", "192.0.2.1", nullptr},
      {"192.0.2.1\r", "192.0.2.1", nullptr},
      {"203.0.113.0/24 ; SBL123456", "203.0.113.0/24", nullptr},
      {"203.0.113.0/24;SBL123456", "203.0.113.0/24", nullptr},
      {"198.51.100.7 # seen 2026-12-01", "198.51.100.7", nullptr},
      {"198.51.100.7#comment", "198.51.100.7", nullptr},
      {"198.51.100.7\tscanner \xc3\xa9", "198.51.100.7", nullptr},
      {"2001:0DB8:0:0::1", "2001:db8::1", nullptr},
      {"2001:db8:1:2::/64 some text", "2001:db8:1:2::/64", nullptr},
      {"::ffff:192.0.2.9", "192.0.2.9", nullptr},
      {"192.0.2.5/32", "192.0.2.5", nullptr},
      {"", nullptr, nullptr},
      {"   \t", nullptr, nullptr},
      {"# 192.0.2.1", nullptr, nullptr},
      {"; Spamhaus DROP List", nullptr, nullptr},
      {"  ;192.0.2.1", nullptr, nullptr},
      {"192.0.2", nullptr, "no address"},
      {"192.0.2.1-192.0.2.9", nullptr, "no address"},
      {"192.0.2.300", nullptr, "no address"},
      {"203.0.113.1/24", nullptr, "no prefix"},
      {"203.0.113.0/33", nullptr, "no prefix"},
      {"203.0.113.0/024", nullptr, "no prefix"},
      {"fe80::1%eth0", nullptr, "no address"},
      {"192.0.2.1\x1b[2J", nullptr, "control byte"},
  };
  for (const list_line_case& c : cases) {
    SCOPED_TRACE(c.line);
    const parsed_list list = parse_block_list(c.line);
    if (c.entry == nullptr) {
      EXPECT_TRUE(list.entries.empty());
    } else {
      ASSERT_EQ(list.entries.size(), 1U);
      EXPECT_EQ(list.entries[0].name, c.entry);
    }
    if (c.why == nullptr) {
      EXPECT_TRUE(list.malformed.empty());
    } else {
      ASSERT_EQ(list.malformed.size(), 1U);
      EXPECT_NE(list.malformed[0].why.find(c.why), std::string::npos) << list.malformed[0].why;
    }
  }
}

TEST(BlockListLines, NumbersLinesAndQuotesMalformedOnesSafely) {
  const std::string text = "# list\n192.0.2.1\nbad\x7f\n\n203.0.113.1/24\n2001:db8::1";
  const parsed_list list = parse_block_list(text);
  ASSERT_EQ(list.entries.size(), 2U);
  EXPECT_EQ(list.entries[0].line, 2U);
  EXPECT_EQ(list.entries[1].line, 6U) << "a last line needs no line feed";
  ASSERT_EQ(list.malformed.size(), 2U);
  EXPECT_EQ(list.malformed[0].line, 3U);
  EXPECT_EQ(list.malformed[0].entry, "bad?");
  EXPECT_EQ(list.malformed[1].line, 5U);
  EXPECT_EQ(list.malformed[1].entry, "203.0.113.1/24");
  EXPECT_EQ(parse_block_list(std::string(1000, 'x')).malformed[0].entry.size(), 64U);
  EXPECT_EQ(parse_block_list(std::string_view("192.0.2.1\0 x", 12)).malformed[0].why,
            "holds a control byte");
}

TEST(BlockListLines, DuplicatesAndEntriesInsideWiderOnesCountOnce) {
  parsed_list list = parse_block_list(
      "192.0.2.7\n192.0.2.0/24\n192.0.2.0/25\n192.0.3.1\n192.0.3.1\n::ffff:192.0.3.1\n"
      "2001:db8::/32\n2001:db8:1::/48\n2001:db9::1\n10.0.0.0/8\n");
  drop_covered_entries(list.entries);
  strings names;
  for (const list_entry& entry : list.entries) {
    names.push_back(entry.name);
  }
  EXPECT_EQ(names,
            (strings{"10.0.0.0/8", "192.0.2.0/24", "192.0.3.1", "2001:db8::/32", "2001:db9::1"}));
}

TEST(ListName, LettersDigitsDotsDashesUnderscores) {
  for (const char* good : {"spamhaus-drop", "firehol_level1", "a", "list.v4", "0day"}) {
    EXPECT_TRUE(is_valid_list_name(good)) << good;
  }
  for (const std::string& bad :
       strings{"", "../etc/shadow", "a/b", "-rf", ".hidden", "_x", "a b", "a,b", "a\nb",
               "n\xc3\xa9", std::string(65, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_list_name(bad)) << bad;
  }
}

class BlockListImport : public registry_fixture {
 protected:
  // The ban list as "ADDRESS SOURCE" lines ("-" for no list), in list order.
  static strings listed(sentrel& registry) {
    strings lines;
    for (const ban_entry& ban : registry.bans()) {
      lines.push_back(ban.address + ' ' + (ban.source.empty() ? "-" : ban.source));
    }
    return lines;
  }
};

TEST_F(BlockListImport, ImportBansEachEntryUnderItsListAndTheStoreKeepsIt) {
  auto registry = make_registry();
  const import_report report = registry->import_list(
      "drop", "; a list\n192.0.2.1\n203.0.113.0/24 ; SBL1\n2001:db8:1:2::/64\n192.0.2.1\n");
  EXPECT_EQ(report.entries, 3U);
  EXPECT_EQ(report.added, 3U);
  EXPECT_TRUE(report.firewall_ok && report.store_ok);
  EXPECT_TRUE(registry->is_banned("203.0.113.77"));
  EXPECT_TRUE(registry->is_banned("2001:db8:1:2::9"));
  std::vector<ban_entry> bans = registry->bans();
  ASSERT_EQ(bans.size(), 3U);
  EXPECT_EQ(bans[0].expires_at, std::numeric_limits<std::time_t>::max())
      << "a list's ban holds until its list drops it";
  strings expected_calls = {"prepend deny from 192.0.2.1 to any",
                            "prepend deny from 2001:db8:1:2::/64 to any",
                            "prepend deny from 203.0.113.0/24 to any"};
  strings calls = firewall.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, expected_calls);

  registry.reset();
  registry = make_registry();
  strings restarted = listed(*registry);
  std::sort(restarted.begin(), restarted.end());
  EXPECT_EQ(restarted,
            (strings{"192.0.2.1 drop", "2001:db8:1:2::/64 drop", "203.0.113.0/24 drop"}));
}

TEST_F(BlockListImport, ReimportLiftsWhatTheListDroppedAndAddsWhatIsNew) {
  auto registry = make_registry();
  registry->import_list("drop", "192.0.2.1\n192.0.2.2\n198.51.100.0/25\n");
  const std::size_t before = firewall.calls().size();
  // 198.51.100.0/24 takes the place of the narrower /25 it holds.
  const import_report report =
      registry->import_list("drop", "192.0.2.2\n192.0.2.3\n198.51.100.0/24\n");
  EXPECT_EQ(report.added, 2U);
  EXPECT_EQ(report.lifted, 2U);
  EXPECT_EQ(report.kept, 1U);
  EXPECT_TRUE(report.skipped.empty());
  strings calls = firewall.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(
      calls,
      (strings{"delete deny from 192.0.2.1 to any", "delete deny from 198.51.100.0/25 to any",
               "prepend deny from 192.0.2.3 to any", "prepend deny from 198.51.100.0/24 to any"}))
      << "the kept entry runs nothing";
  EXPECT_FALSE(registry->is_banned("192.0.2.1"));
  EXPECT_TRUE(registry->is_banned("198.51.100.200"));

  // Another list's name is another list; an empty list lifts all of its own.
  registry->import_list("other", "192.0.2.50\n");
  const import_report emptied = registry->import_list("drop", "# nothing left\n");
  EXPECT_EQ(emptied.lifted, 3U);
  EXPECT_EQ(listed(*registry), strings{"192.0.2.50 other"});
}

TEST_F(BlockListImport, WhitelistAndMalformedLinesAreReportedAndNeverApplied) {
  auto registry = make_registry();
  registry->add_white_list("10.1.2.3");
  registry->add_white_list("172.16.5.5");
  registry->add_white_list("2001:db8:ff::/48");
  const import_report report = registry->import_list(
      "drop",
      "10.1.2.3\n172.16.0.0/12\n192.0.2.1\n192.0.2.300\n2001:db8:ff:1::/64\n203.0.113.9/24\n"
      "198.51.100.1 trailing words\n");
  EXPECT_EQ(listed(*registry), (strings{"192.0.2.1 drop", "198.51.100.1 drop"}));
  ASSERT_EQ(report.malformed.size(), 2U);
  EXPECT_EQ(report.malformed[0].line, 4U);
  EXPECT_EQ(report.malformed[1].line, 6U);
  ASSERT_EQ(report.skipped.size(), 3U);
  EXPECT_EQ(report.skipped[0].line, 1U);
  EXPECT_EQ(report.skipped[0].why, "is whitelisted");
  EXPECT_EQ(report.skipped[1].line, 2U);
  EXPECT_EQ(report.skipped[1].why, "holds a whitelisted address");
  EXPECT_EQ(report.skipped[2].entry, "2001:db8:ff:1::/64");
  for (const std::string& call : firewall.calls()) {
    EXPECT_EQ(call.find("10."), std::string::npos) << call;
    EXPECT_EQ(call.find("172.16"), std::string::npos) << call;
    EXPECT_EQ(call.find("203.0.113"), std::string::npos) << call;
  }
}

TEST_F(BlockListImport, ListTakesOverOwnBansAndLeavesOtherListsAndWiderBans) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.0.2.1"));
  ASSERT_TRUE(registry->ban("198.51.100.0/24"));
  registry->import_list("first", "203.0.113.5\n");
  const import_report report =
      registry->import_list("second", "192.0.2.1\n198.51.100.9\n203.0.113.5\n198.51.100.128/25\n");
  EXPECT_EQ(report.added, 1U);
  ASSERT_EQ(report.skipped.size(), 3U);
  EXPECT_EQ(report.skipped[0].why, "is inside the ban of 198.51.100.0/24");
  EXPECT_EQ(report.skipped[1].why, "is held by list first");
  EXPECT_EQ(report.skipped[2].why, "is inside the ban of 198.51.100.0/24");
  strings lines = listed(*registry);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (strings{"192.0.2.1 second", "198.51.100.0/24 -", "203.0.113.5 first"}));
  // The own ban taken over is the list's now: its re-import lifts it.
  registry->import_list("second", "");
  EXPECT_FALSE(registry->is_banned("192.0.2.1"));
  // A prefix over a narrower own ban is refused, as ban refuses it.
  const import_report wide = registry->import_list("third", "198.0.0.0/8\n");
  ASSERT_EQ(wide.skipped.size(), 1U);
  EXPECT_NE(wide.skipped[0].why.find("narrower ban of 198.51.100.0/24"), std::string::npos);
}

// An entry a list's import skipped because another list held it passes to
// that list when the holder lets it go (its re-import drops it, or a lift):
// it stays banned, now under the waiting list's name, and is never lifted in
// between. With several lists waiting, the first by name takes it.
TEST_F(BlockListImport, EntryHeldByAnotherListPassesToTheListWaitingForIt) {
  auto registry = make_registry();
  registry->import_list("first", "192.0.2.1\n192.0.2.2\n192.0.2.3\n");
  const import_report waiting = registry->import_list("second", "192.0.2.1\n192.0.2.2\n");
  ASSERT_EQ(waiting.skipped.size(), 2U);
  EXPECT_EQ(waiting.skipped[0].why, "is held by list first");
  registry->import_list("third", "192.0.2.2\n");
  const std::size_t before = firewall.calls().size();

  const import_report dropped = registry->import_list("first", "192.0.2.3\n");
  EXPECT_EQ(dropped.lifted, 2U) << "first no longer bans them";
  EXPECT_TRUE(dropped.firewall_ok && dropped.store_ok);
  strings lines = listed(*registry);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (strings{"192.0.2.1 second", "192.0.2.2 second", "192.0.2.3 first"}));
  for (std::size_t at = before; at < firewall.calls().size(); ++at) {
    EXPECT_EQ(firewall.calls()[at].find("delete"), std::string::npos)
        << "never unbanned on the way: " << firewall.calls()[at];
  }
  EXPECT_EQ(registry->import_list("second", "192.0.2.1\n192.0.2.2\n").kept, 2U)
      << "the waiting list's next import finds them its own";

  // A lift passes the entry on as well, to a list still waiting for it;
  // with none left waiting, a lift lifts.
  EXPECT_TRUE(registry->lift("192.0.2.2"));
  EXPECT_TRUE(registry->is_banned("192.0.2.2"));
  lines = listed(*registry);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "192.0.2.2 third"), lines.end());
  EXPECT_TRUE(registry->lift("192.0.2.2"));
  EXPECT_FALSE(registry->is_banned("192.0.2.2"));

  // A list waits only for what its last import named.
  registry->import_list("first", "192.0.2.9\n");
  registry->import_list("second", "192.0.2.1\n192.0.2.9\n");
  registry->import_list("second", "192.0.2.1\n");
  registry->import_list("first", "");
  EXPECT_FALSE(registry->is_banned("192.0.2.9"));

  // The store holds a passed ban under its new list.
  registry.reset();
  registry = make_registry();
  EXPECT_EQ(listed(*registry), strings{"192.0.2.1 second"});
}

// An entry inside another ban waits for it: when that ban goes (a lift, an
// unban, its list's re-import, its expiry), the entry is banned under its
// list in that same batch, unless the whitelist holds it by then or
// another ban still stops it. A prefix that holds a narrower ban waits for
// it the same way.
TEST_F(BlockListImport, EntryInsideAWiderBanIsBannedWhenTheWiderBanGoes) {
  auto registry = make_registry();
  const std::time_t now = std::time(nullptr);
  ASSERT_TRUE(registry->ban("192.0.2.0/24"));
  ASSERT_TRUE(registry->ban("198.51.100.0/24"));
  ASSERT_TRUE(registry->ban_until("203.0.113.0/24", now - 100, now + 2));
  registry->import_list("wide", "10.0.0.0/8\n");
  ASSERT_TRUE(registry->ban("2001:db8:1::/64"));
  const import_report waiting = registry->import_list(
      "inner", "192.0.2.1\n198.51.100.7\n203.0.113.0/25\n10.1.0.0/16\n2001:db8:1::/48\n");
  ASSERT_EQ(waiting.skipped.size(), 5U);
  EXPECT_EQ(waiting.skipped[0].why, "is inside the ban of 192.0.2.0/24");
  EXPECT_EQ(waiting.skipped[3].why, "is inside the ban of 10.0.0.0/8");
  EXPECT_EQ(waiting.skipped[4].why, "holds the narrower ban of 2001:db8:1::/64: lift it first");
  registry->add_white_list("198.51.100.7");
  const auto source_of = [&registry](const std::string& address) {
    for (const ban_entry& ban : registry->bans()) {
      if (ban.address == address) {
        return ban.source.empty() ? std::string("-") : ban.source;
      }
    }
    return std::string();
  };
  EXPECT_TRUE(registry->lift("192.0.2.0/24"));
  EXPECT_EQ(source_of("192.0.2.1"), "inner") << "a lift lets the waiting entry in";
  EXPECT_EQ(source_of("192.0.2.0/24"), "");
  EXPECT_EQ(registry->import_list("wide", "").lifted, 1U);
  EXPECT_EQ(source_of("10.1.0.0/16"), "inner") << "so does the wider list's re-import";
  EXPECT_TRUE(registry->lift("198.51.100.0/24"));
  EXPECT_FALSE(registry->is_banned("198.51.100.7")) << "the whitelist still wins";
  EXPECT_TRUE(registry->lift("2001:db8:1::/64"));
  EXPECT_EQ(source_of("2001:db8:1::/48"), "inner") << "the narrower ban gone, the prefix goes in";

  // Across a restart, and by the sweeper's lift of the expired ban.
  registry.reset();
  registry = make_registry();
  while (std::time(nullptr) < now + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until the ban has expired
  }
  sentrel_test_peer::lift_expired_bans(*registry);
  EXPECT_EQ(source_of("203.0.113.0/24"), "");
  EXPECT_EQ(source_of("203.0.113.0/25"), "inner");
  EXPECT_EQ(
      registry
          ->import_list("inner",
                        "192.0.2.1\n198.51.100.7\n203.0.113.0/25\n10.1.0.0/16\n2001:db8:1::/48\n")
          .kept,
      4U)
      << "the list finds them its own";
}

// What each list waits for outlives a restart, in a file beside the store
// whose lines an older reader never sees; a file that does not read waits
// for nothing and stops no start.
TEST_F(BlockListImport, ListsWaitAcrossARestartAndABrokenWaitingFileStopsNothing) {
  const std::string waiting = store + ".waiting";
  auto registry = make_registry();
  registry->import_list("first", "192.0.2.7\n2001:db8::/64\n");
  registry->import_list("second", "192.0.2.7\n2001:db8::/64\n198.51.100.1\n");
  EXPECT_EQ(read_file(waiting), "second 192.0.2.7\nsecond 2001:db8::/64\n");
  registry.reset();
  registry = make_registry();
  EXPECT_EQ(registry->import_list("first", "").lifted, 2U);
  strings lines = listed(*registry);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (strings{"192.0.2.7 second", "198.51.100.1 second", "2001:db8::/64 second"}));
  EXPECT_EQ(read_file(waiting), "");

  registry->import_list("third", "192.0.2.7\n");
  registry.reset();
  {
    std::ofstream broken(waiting);
    broken << "third\n../x 192.0.2.7\nthird 192.0.2.007\nthird 10.0.0.1/8\n";
  }
  registry = make_registry();
  EXPECT_TRUE(registry->import_list("second", "").firewall_ok);
  EXPECT_TRUE(registry->bans().empty()) << "nothing waits: the lines did not read";
}

TEST_F(BlockListImport, InvalidNameIsRefusedAndChangesNothing) {
  auto registry = make_registry();
  for (const char* name : {"", "../x", "a b", "x\ny"}) {
    EXPECT_THROW(registry->import_list(name, "192.0.2.1\n"), std::invalid_argument) << name;
  }
  EXPECT_TRUE(registry->bans().empty());
  EXPECT_TRUE(firewall.calls().empty());
}

TEST_F(BlockListImport, OldStoreLoadsAndAListLineRefusesAnOlderReaderOnly) {
  {
    std::ofstream old_store(store);
    old_store << "192.0.2.1-1766400000\n192.0.2.2-@1766400000,9999999999\n";
  }
  auto registry = make_registry();
  EXPECT_EQ(listed(*registry), (strings{"192.0.2.1 -", "192.0.2.2 -"}));
  registry->import_list("drop", "198.51.100.1\n");
  registry.reset();
  std::ifstream written(store);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_NE(text.str().find("\n198.51.100.1-="), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(",drop\n"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vekdor::testing
