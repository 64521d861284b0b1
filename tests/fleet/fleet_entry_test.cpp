// The fleet's key and value format: what a host writes reads back, and
// nothing else reads at all.
#include "fleet_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "import_ledger.hpp"
#include "temp_dir.hpp"

namespace vekdor::fleet_detail {
namespace {

TEST(FleetEntryTest, KeysAndValuesReadBackAsWritten) {
  for (const char* address : {"192.0.2.7", "2001:db8::7", "::1", "::"}) {
    SCOPED_TRACE(address);
    const std::string key = key_of("web-1", address);
    // A colon is not allowed in a NATS key-value key, so IPv6 addresses must be written without
    // it.
    EXPECT_EQ(key.find(':'), std::string::npos);
    const auto parts = read_key(key);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->origin, "web-1");
    EXPECT_EQ(parts->address, address);
    const entry e{address, 1700000000, 1700003600, "web-1"};
    std::string why;
    const auto back = read_value(value_of(e), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->address, e.address);
    EXPECT_EQ(back->banned_at, e.banned_at);
    EXPECT_EQ(back->expires_at, e.expires_at);
    EXPECT_EQ(back->origin, e.origin);
  }
  // Each colon becomes one underscore, so "::" becomes two. No address contains an underscore
  // itself, which lets read_key undo the change without loss.
  EXPECT_EQ(key_of("A", "2001:db8::7"), "A.2001_db8__7");
  EXPECT_EQ(key_of("A", "2001:db8:1::/48"), "A.2001_db8_1__/48");
  for (const char* prefix : {"192.0.2.0/24", "2001:db8:1::/48"}) {  // fleet entries carry prefixes
    const auto parts = read_key(key_of("A", prefix));
    ASSERT_TRUE(parts) << prefix;
    EXPECT_EQ(parts->address, prefix);
  }
}

TEST(FleetEntryTest, RefusesEveryOtherKey) {
  for (const char* key :
       {"", "A", "A.", ".192.0.2.7", "A.192.0.2", "A.192.0.2.07", "A.2001:db8::7", "A.2001_DB8__7",
        "A.b.192.0.2.7", "A*.192.0.2.7", "A>.192.0.2.7", "A.192.0.2.1/24", "A.192.0.2.0/024",
        "A.::ffff_192.0.2.7", "A.::ffff_192.0.2.0/120"}) {
    EXPECT_FALSE(read_key(key)) << key;
  }
}

// Each value departs from a valid one in a way a lenient parser might let pass: a doubled or
// trailing blank, a line feed, a hexadecimal or negative time, an expiry before the ban. The
// 19-digit expiry still fits a signed 64-bit integer, so an overflow check alone would not refuse
// it.
TEST(FleetEntryTest, RefusesEveryOtherValue) {
  const std::string times = " 1700000000 1700003600 ";
  for (const std::string& value : std::vector<std::string>{
           "", "v1", "v2 192.0.2.7" + times + "A", "v1 192.0.2.7" + times + "A ",
           "v1  192.0.2.7" + times + "A", "v1 192.0.2.7" + times + "A\n",
           "v1 192.0.2.07" + times + "A", "v1 ::FFFF:192.0.2.7" + times + "A",
           "v1 $(reboot)" + times + "A", "v1 192.0.2.7" + times + "A;rm",
           "v1 192.0.2.7 -1 1700003600 A", "v1 192.0.2.7 1700003600 1700000000 A",
           "v1 192.0.2.7 1700000000 1234567890123456789 A", "v1 192.0.2.7 0x10 20 A",
           "v1 192.0.2.7" + times + std::string(130, 'A')}) {
    std::string why;
    EXPECT_FALSE(read_value(value, why)) << value;
    // A refusal must also give its reason, since the caller has nothing else to report.
    EXPECT_FALSE(why.empty()) << value;
  }
}

TEST(FleetEntryTest, HostNames) {
  EXPECT_TRUE(is_valid_name("web-1_eu"));
  // 64 characters is the longest name accepted; the loop below tries 65.
  EXPECT_TRUE(is_valid_name(std::string(64, 'a')));
  for (const std::string& name : {std::string(), std::string(65, 'a'), std::string("a.b"),
                                  std::string("a*"), std::string("a>"), std::string("a b")}) {
    EXPECT_FALSE(is_valid_name(name)) << name;
  }
}

TEST(ImportLedgerTest, ReplaysChangesAndCompacts) {
  const vekdor::testing::temp_dir dir;
  const std::string path = dir.file("imported");
  {
    // The inner scope ends this ledger before the next one opens the path, so the second can know
    // only what the file says. Replay starts from .1, adds .2 and .3 and then drops .1, leaving
    // two addresses.
    import_ledger ledger(path);
    EXPECT_TRUE(ledger.load().empty());
    ledger.compact({"192.0.2.1"});
    ledger.add("192.0.2.2");
    ledger.add("192.0.2.3");
    ledger.remove("192.0.2.1");
  }
  import_ledger again(path);
  EXPECT_EQ(again.load(), (std::set<std::string>{"192.0.2.2", "192.0.2.3"}));
  again.compact({"192.0.2.3"});
  // After compaction the file holds one "+" line per address kept, with no trace of earlier
  // additions and removals.
  EXPECT_EQ(vekdor::testing::read_file(path), "+192.0.2.3\n");
}

// Imported bans that come and go while the fleet runs keep the file near
// twice the bans it names, and what it says replays to what is true.
TEST(ImportLedgerTest, StaysBoundedWhileRunning) {
  const vekdor::testing::temp_dir dir;
  const std::string path = dir.file("imported");
  import_ledger ledger(path);
  ledger.compact({});
  std::set<std::string> expected;
  std::size_t longest = 0;
  for (int round = 0; round < 50; ++round) {
    for (int host = 1; host <= 100; ++host) {
      const std::string address = "192.0.2." + std::to_string(host);
      ledger.add(address);
      expected.insert(address);
      // The length is taken after every single change, so a peak just before a compaction counts
      // too. With at most 100 addresses held, the limit is 2 * 100 + 64 = 264 lines.
      longest = std::max(longest, vekdor::testing::read_lines(path).size());
    }
    // Even rounds remove all 100 addresses, odd rounds only hosts 1, 3, 5 and so on, leaving 50.
    // The following round adds those 50 again while they are still held, so repeated additions are
    // covered as well. The last round is odd, so the final set is not empty.
    for (int host = 1; host <= 100; host += round % 2 == 0 ? 1 : 2) {  // some stay
      const std::string address = "192.0.2." + std::to_string(host);
      ledger.remove(address);
      expected.erase(address);
      longest = std::max(longest, vekdor::testing::read_lines(path).size());
    }
  }
  // 10,000 changes, never more than 2 n + 64 lines for n of at most 100.
  EXPECT_LE(longest, 2 * 100U + 64);
  // The ledger's own line count must match the file, or it would compact at the wrong moment.
  EXPECT_EQ(vekdor::testing::read_lines(path).size(), ledger.lines());
  EXPECT_EQ(import_ledger(path).load(), expected);
}

// The ledger's folder may hold planted links: its compaction never writes
// through one, and a ledger that is itself a link is refused.
TEST(ImportLedgerTest, CompactionNeverWritesThroughPlantedLinks) {
  const vekdor::testing::temp_dir dir;
  // The victim lives in another directory, so only a followed link can reach it.
  const vekdor::testing::temp_dir elsewhere;
  const std::string victim = elsewhere.file("victim");
  vekdor::testing::write_file(victim, "not the fleet's\n");
  const std::string path = dir.file("imported");
  // These are names a compaction might use for its temporary file, the last being an unfilled
  // mkstemp template. Opening one of them without care would follow the link and overwrite the
  // victim.
  for (const char* suffix : {".new", ".tmp", ".XXXXXX"}) {
    std::filesystem::create_symlink(victim, path + suffix);
  }
  import_ledger ledger(path);
  ledger.compact({"192.0.2.1"});
  ledger.add("192.0.2.2");
  EXPECT_EQ(vekdor::testing::read_file(victim), "not the fleet's\n");
  EXPECT_EQ(vekdor::testing::read_file(path), "+192.0.2.1\n+192.0.2.2\n");

  const std::string linked = dir.file("linked");
  std::filesystem::create_symlink(victim, linked);
  import_ledger refused(linked);
  // Here the ledger's path is itself the link, so compact must throw. The checks below make sure
  // that it neither wrote to the target nor replaced the link with a regular file.
  EXPECT_THROW(refused.compact({"192.0.2.1"}), std::runtime_error);
  EXPECT_EQ(vekdor::testing::read_file(victim), "not the fleet's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

}  // namespace
}  // namespace vekdor::fleet_detail
