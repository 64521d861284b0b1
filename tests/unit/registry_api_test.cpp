// The settings constructor, the firewall's address text, lifting by address,
// the ban list snapshot, bans with a given expiry and the ban observer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "wait_until.hpp"

namespace vekdor {
namespace {

using testing::read_file;
using testing::write_file;

class RegistryApiTest : public testing::registry_fixture {
 protected:
  options settings() const {
    options chosen;
    chosen.ban_minutes = 1;
    chosen.fail_minutes = 30;
    chosen.fail_limit = 3;
    chosen.db_path = store;
    chosen.cut_connections = false;
    return chosen;
  }
};

TEST(CanonicalIpTest, NamesTheAddressAsTheFirewallDoes) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"192.0.2.5", "192.0.2.5"},
      {"192.0.2.05", ""},  // a leading zero: refused, never read as octal
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:192.0.2.5", "192.0.2.5"},
      {"::FFFF:c000:0205", "192.0.2.5"},
      {"2001:0db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"0000:0000:0000:0000:0000:ffff:192.000.002.005", ""},  // inet_pton refuses leading zeros
      {"1111:2222:3333:4444:5555:6666:123.123.123.123", "1111:2222:3333:4444:5555:6666:7b7b:7b7b"},
      {"::1", "::1"},
      {"", ""},
      {"192.0.2.0/24", ""},
      {" 192.0.2.5", ""},
      {"fe80::1%eth0", ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(canonical_ip(row.text), row.canonical) << row.text;
  }
  EXPECT_EQ(canonical_ip(std::string("192.0.2.5\0x", 11)), "");
}

TEST_F(RegistryApiTest, SettingsConstructorBansAndStoresAsTheLegacyOne) {
  sentrel registry(settings());
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(registry.ban("192.0.2.1"));
  const std::vector<ban_entry> list = registry.bans();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].address, "192.0.2.1");
  EXPECT_GE(list[0].banned_at, before);
  EXPECT_EQ(list[0].expires_at, list[0].banned_at + 60);
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.1"), 1);
}

// The cuts run on the cutter's own thread, after the ban has returned: the
// test waits (bounded) for them, and the registry's destructor finishes the
// queued ones, so the failure's one line is out once the registry is gone.
TEST_F(RegistryApiTest, CutsOpenConnectionsOnlyWhenAskedAndKeepsTheBanWhenItCannot) {
  options cutting = settings();
  cutting.cut_connections = true;
  const std::vector<std::string> first_cut{"-D -s 192.0.2.1", "-D -d 192.0.2.1"};
  {
    auto registry = std::make_unique<sentrel>(cutting);
    ASSERT_TRUE(registry->ban("::ffff:192.0.2.1"));  // cut under the name the rule has
    EXPECT_TRUE(testing::within(30, [&] { return firewall.conntrack_deletions() == first_cut; }))
        << ::testing::PrintToString(firewall.conntrack_deletions());
    firewall.set_conntrack_error("conntrack: not here");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(registry->ban("192.0.2.2"));  // the ban stands without the cut
    EXPECT_TRUE(registry->ban("192.0.2.3"));
    EXPECT_TRUE(registry->is_banned("192.0.2.2"));
    EXPECT_EQ(firewall.deny_rules_for("192.0.2.2"), 1);
    registry.reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(firewall.conntrack_deletions(), first_cut);
    firewall.clear_conntrack_error();
  }
  sentrel plain(settings());  // cut_connections off
  ASSERT_TRUE(plain.ban("192.0.2.4"));
  EXPECT_EQ(firewall.conntrack_deletions(), first_cut);
}

// A conntrack that does not return holds up no ban or lift: they all return
// while it still runs (a watchdog bounds the wait, far inside the command
// deadline, so the old behaviour of cutting on the commit path fails here
// rather than hanging), and the registry's destructor waits for the run
// once conntrack is let go.
TEST_F(RegistryApiTest, BansAndLiftsDoNotWaitForAHangingCut) {
  const std::string bin = dir.file("hanging-bin");
  const std::string started = dir.file("conntrack-started");
  const std::string release = dir.file("conntrack-release");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  write_file(bin + "/conntrack", "#!/bin/sh\n: > '" + started + "'\nwhile [ ! -e '" + release +
                                     "' ]; do sleep 0.05; done\ncat > /dev/null\n");
  ASSERT_EQ(::chmod((bin + "/conntrack").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  const auto let_go = [&] { write_file(release, ""); };

  options cutting = settings();
  cutting.cut_connections = true;
  cutting.command_deadline_seconds = 600;
  auto registry = std::make_unique<sentrel>(cutting);
  std::future<bool> changes = std::async(std::launch::async, [&] {
    return registry->ban("192.0.2.1") &&
           testing::within(30, [&] { return ::access(started.c_str(), F_OK) == 0; }) &&
           registry->ban("192.0.2.2") && registry->lift("192.0.2.1") && registry->ban("192.0.2.3");
  });
  const bool returned = changes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool cut_still_running = ::access(release.c_str(), F_OK) != 0;
  let_go();
  EXPECT_TRUE(returned) << "a ban or lift waited for the hanging conntrack";
  EXPECT_TRUE(changes.get());
  EXPECT_TRUE(cut_still_running);
  EXPECT_TRUE(registry->is_banned("192.0.2.3"));
  EXPECT_FALSE(registry->is_banned("192.0.2.1"));
  registry.reset();  // returns once the released run and the queued one end
  ::setenv("PATH", path.c_str(), 1);
}

// Repeat offenders: each ban of a series lasts repeat_factor times the one
// before, up to the cap; a series whose last ban ended more than the window
// ago starts again; a ban that would last past the end of time saturates.
TEST_F(RegistryApiTest, RepeatOffendersGetLongerBans) {
  const struct {
    const char* name;
    std::uint32_t factor;
    std::uint32_t cap_minutes;
    const char* history;                // a history to start from, or ""
    std::vector<std::int64_t> seconds;  // the lengths of successive bans
  } cases[] = {
      {"doubling", 2, 0, "", {60, 120, 240, 480}},
      {"capped", 3, 5, "", {60, 180, 300, 300}},
      {"one earlier ban in the window", 2, 0, "192.0.2.1 1 @RECENT@\n", {120, 240}},
      {"window run out", 2, 0, "192.0.2.1 3 1000\n", {60, 120}},
      {"saturating", 4294967295U, 0, "192.0.2.1 9 @RECENT@\n", {-1}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::temp_dir own;
    options repeating = settings();
    repeating.db_path = own.file("sentrel.db");
    repeating.repeat_factor = row.factor;
    repeating.max_ban_minutes = row.cap_minutes;
    repeating.repeat_window_minutes = 60;
    std::string history = row.history;
    const std::size_t recent = history.find("@RECENT@");
    if (recent != std::string::npos) {
      history.replace(recent, 8, std::to_string(std::time(nullptr) - 600));
    }
    if (!history.empty()) {
      write_file(own.file("sentrel.db.history"), history);
    }
    sentrel registry(repeating);
    for (const std::int64_t expected : row.seconds) {
      ASSERT_TRUE(registry.ban("192.0.2.1"));
      const ban_entry entry = registry.bans().at(0);
      if (expected < 0) {
        EXPECT_EQ(entry.expires_at, std::numeric_limits<std::time_t>::max());
      } else {
        EXPECT_EQ(entry.expires_at - entry.banned_at, expected);
      }
      ASSERT_TRUE(registry.lift("192.0.2.1"));
    }
  }
}

TEST_F(RegistryApiTest, LoadedLinesLastOneBan) {
  write_file(store, "192.0.2.1-1000\n2001:db8::1-2000\n");
  auto registry = make_registry(5);
  const std::vector<ban_entry> list = registry->bans();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].expires_at, 1000 + 300);
  EXPECT_EQ(list[1].address, "2001:db8::1");
  EXPECT_EQ(list[1].expires_at, 2000 + 300);
}

TEST_F(RegistryApiTest, LiftRemovesRuleRecordAndStoreLine) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.0.2.1"));
  ASSERT_TRUE(registry->ban("2001:db8::1"));
  EXPECT_TRUE(registry->lift("2001:0db8::1"));  // any spelling of the banned address
  EXPECT_FALSE(registry->is_banned("2001:db8::1"));
  EXPECT_EQ(firewall.deny_rules_for("2001:db8::1"), 0);
  EXPECT_EQ(read_file(store).find("2001:db8::1"), std::string::npos);
  const std::size_t calls = firewall.calls().size();
  EXPECT_FALSE(registry->lift("2001:db8::1"));  // no longer banned: runs nothing
  EXPECT_FALSE(registry->lift("192.0.2.0/24"));
  EXPECT_EQ(firewall.calls().size(), calls);
  EXPECT_TRUE(registry->is_banned("192.0.2.1"));
}

TEST_F(RegistryApiTest, LiftAnswersForEachStateOfTheAddress) {
  const struct {
    const char* name;
    const char* banned;  // banned first, if not null
    const char* lifted;
    bool whitelist_meanwhile;
    bool result;
  } cases[] = {
      {"banned", "192.0.2.1", "192.0.2.1", false, true},
      {"not banned", nullptr, "192.0.2.2", false, false},
      {"another address banned", "192.0.2.3", "192.0.2.4", false, false},
      {"whitelisted meanwhile", "192.0.2.5", "192.0.2.5", true, true},
      {"mapped spelling of a plain ban", "192.0.2.6", "::ffff:192.0.2.6", false, true},
      {"plain spelling of a mapped ban", "::ffff:192.0.2.7", "192.0.2.7", false, true},
      {"a prefix", "192.0.2.8", "192.0.2.0/24", false, false},
      {"not an address", nullptr, "lift; reboot", false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    firewall.set_empty();
    testing::temp_dir own;
    sentrel registry(1, 30, 3, own.file("sentrel.db"));
    if (row.banned != nullptr) {
      ASSERT_TRUE(registry.ban(row.banned));
    }
    if (row.whitelist_meanwhile) {
      registry.add_white_list(row.banned);
    }
    const std::size_t calls = firewall.calls().size();
    EXPECT_EQ(registry.lift(row.lifted), row.result);
    EXPECT_EQ(firewall.calls().size(), calls + (row.result ? 1 : 0));
    if (row.banned != nullptr) {
      EXPECT_EQ(registry.is_banned(row.banned), !row.result);
      EXPECT_EQ(firewall.deny_rules_for(row.banned), row.result ? 0 : 1);
      EXPECT_EQ(read_file(own.file("sentrel.db")).empty(), row.result);
    }
  }
}

TEST_F(RegistryApiTest, BanUntilKeepsTheGivenTimesWithinTheLongestBan) {
  auto registry = make_registry(10);
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(registry->ban_until("192.0.2.1", now - 30, now + 60));
  EXPECT_TRUE(registry->ban_until("192.0.2.2", now - 30, now + 86400));
  EXPECT_FALSE(registry->ban_until("192.0.2.3", now - 120, now - 60));  // expired already
  registry->add_white_list("192.0.2.4");
  EXPECT_FALSE(registry->ban_until("192.0.2.4", now, now + 60));
  EXPECT_FALSE(registry->ban_until("not an address", now, now + 60));
  EXPECT_TRUE(registry->ban_until("192.0.2.1", now, now + 600));  // already banned: kept

  const std::vector<ban_entry> list = registry->bans();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].banned_at, now - 30);
  EXPECT_EQ(list[0].expires_at, now + 60);
  EXPECT_LE(list[1].expires_at, std::time(nullptr) + 600);  // capped at one local ban
  EXPECT_GE(list[1].expires_at, now + 600);
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.3"), 0);
}

TEST_F(RegistryApiTest, ObserverHearsBansAndLiftsWithoutALockHeld) {
  auto registry = make_registry();
  std::vector<std::string> heard;
  registry->set_ban_observer([&](const ban_change& change) {
    // The registry answers from inside: no lock of its own is held.
    const bool banned = registry->is_banned(change.entry.address);
    heard.push_back(std::string(change.what == ban_change::kind::banned ? "banned " : "lifted ") +
                    change.entry.address + (change.imported ? " imported" : "") +
                    (banned ? " in list" : ""));
  });
  const std::time_t now = std::time(nullptr);
  ASSERT_TRUE(registry->ban("192.0.2.1"));
  ASSERT_TRUE(registry->ban_until("192.0.2.2", now, now + 30));
  ASSERT_TRUE(registry->lift("192.0.2.1"));
  ASSERT_TRUE(registry->unban(0));
  registry->set_ban_observer(nullptr);
  ASSERT_TRUE(registry->ban("192.0.2.3"));
  EXPECT_EQ(heard, (std::vector<std::string>{"banned 192.0.2.1 in list",
                                             "banned 192.0.2.2 imported in list",
                                             "lifted 192.0.2.1", "lifted 192.0.2.2"}));
}

// An observer that throws never makes a ban or lift throw, whoever made the
// change and whichever thread delivers it: the change stands, the error is
// told on standard error, later changes are still heard, and a sweeper pass
// goes on lifting.
TEST_F(RegistryApiTest, ThrowingObserverFailsNoCallAndStopsNoSweep) {
  write_file(store, "192.0.2.8-1000\n192.0.2.9-1000\n");  // both long expired
  auto registry = make_registry();
  std::vector<std::string> heard;
  registry->set_ban_observer([&](const ban_change& change) {
    heard.push_back(change.entry.address);
    throw std::runtime_error("observer down");
  });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(registry->ban("192.0.2.1"));
  EXPECT_TRUE(registry->lift("192.0.2.1"));
  EXPECT_NO_THROW(sentrel_test_peer::lift_expired_bans(*registry));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(registry->bans().empty()) << "the sweep stopped at the observer's error";
  EXPECT_EQ(heard, (std::vector<std::string>{"192.0.2.1", "192.0.2.1", "192.0.2.8", "192.0.2.9"}));
  EXPECT_NE(said.find("sentrel: the ban observer threw on the ban of 192.0.2.1 (the change "
                      "stands): observer down\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("on the lift of 192.0.2.9"), std::string::npos) << said;
}

}  // namespace
}  // namespace vekdor
