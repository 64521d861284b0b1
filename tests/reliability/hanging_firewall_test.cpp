// A firewall command that hangs holds up only the callers that need the
// firewall: while one ban (or the fail that led to it) waits for its command,
// lookups, the whitelist and the failure counters keep answering, and other
// bans and lifts wait in the next batch until the command ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firewall/ufw_backend.hpp"
#include "never_expires.hpp"
#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

constexpr auto watchdog = std::chrono::seconds(120);  // fails instead of hanging

const std::string held_address = "192.0.2.99";

// Replaces the one `placeholder` in `text` by `value`.
void fill_in(std::string& text, const std::string& placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

// One operation made while the held command hangs, and what it must return.
struct operation {
  const char* name;
  std::function<bool(sentrel&)> call;
  bool needs_firewall;  // goes into the batch after the held one
};

const std::vector<operation>& operations() {
  static const std::vector<operation> list = {
      {"is_banned of the held address", [](sentrel& r) { return !r.is_banned(held_address); },
       false},
      {"is_banned of an earlier ban", [](sentrel& r) { return r.is_banned("192.0.2.1"); }, false},
      {"add_white_list, then is_in_white_list",
       [](sentrel& r) {
         r.add_white_list("203.0.113.7");
         return r.is_in_white_list("203.0.113.7");
       },
       false},
      {"fail and unfail of another address",
       [](sentrel& r) { return r.fail("192.0.2.30") && r.unfail("192.0.2.30"); }, false},
      {"ban of another address", [](sentrel& r) { return r.ban("192.0.2.20"); }, true},
      {"lift of the earlier ban", [](sentrel& r) { return r.lift("192.0.2.1"); }, true},
  };
  return list;
}

// Where the command hangs: in a plain ban, or in the ban of a fail that
// reached the limit.
struct slow_call {
  const char* name;
  std::function<void(sentrel&)> call;
};

class HangingFirewallTest : public registry_fixture {
 protected:
  // A `ufw` first on PATH that holds any command for held_address until the
  // test releases it (or ten minutes have passed), then runs the stand-in.
  void SetUp() override {
    hold("*\" from @ADDRESS@ \"*");
    const std::string path = latch.path() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);  // the fixture's stand-in restores PATH
  }

  // From now on holds the ufw commands whose arguments match the shell
  // pattern `pattern` (with @ADDRESS@ standing for held_address).
  void hold(const std::string& pattern) {
    std::string script = R"(#!/bin/sh
case " $* " in
  @PATTERN@)
    : > "@HOLDING@"
    n=0
    while [ ! -e "@RELEASE@" ] && [ $n -lt 12000 ]; do sleep 0.05; n=$((n + 1)); done ;;
esac
exec "@UFW@" "$@"
)";
    fill_in(script, "@PATTERN@", pattern);
    fill_in(script, "@ADDRESS@", held_address);
    fill_in(script, "@HOLDING@", holding);
    fill_in(script, "@RELEASE@", release);
    fill_in(script, "@UFW@", firewall.bin_dir() + "/ufw");
    write_file(latch.file("ufw"), script);
    ASSERT_EQ(::chmod(latch.file("ufw").c_str(), 0755), 0);
  }

  // Waits until the held command has started; false when it did not within
  // the watchdog's time.
  bool wait_until_held() const {
    const auto give_up = std::chrono::steady_clock::now() + watchdog;
    while (!file_exists(holding)) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void release_held() const { write_file(release, ""); }

  temp_dir latch;
  const std::string holding = latch.file("holding");
  const std::string release = latch.file("release");
};

TEST_F(HangingFirewallTest, OtherOperationsAnswerWhileACommandHangs) {
  const slow_call slow_calls[] = {
      {"ban", [](sentrel& r) { r.ban(held_address); }},
      {"fail at the limit",
       [](sentrel& r) {
         r.fail(held_address);
         r.fail(held_address);
       }},
  };
  for (const slow_call& slow : slow_calls) {
    SCOPED_TRACE(std::string("hanging inside ") + slow.name);
    std::remove(holding.c_str());
    std::remove(release.c_str());
    std::remove(store.c_str());
    firewall.set_empty();
    auto registry = make_registry(never_expires_minutes, 30, 2);
    ASSERT_TRUE(registry->ban("192.0.2.1"));

    std::atomic<bool> slow_returned{false};
    std::thread slow_caller([&] {
      slow.call(*registry);
      slow_returned = true;
    });
    if (!wait_until_held()) {
      release_held();
      slow_caller.join();
      FAIL() << "the held command never started";
    }

    // Run on a thread of their own so that a caller stuck behind the held
    // command fails the test instead of hanging it.
    std::atomic<int> answered{0};
    auto quick = std::async(std::launch::async, [&] {
      std::vector<std::string> wrong;
      for (const operation& op : operations()) {
        if (!op.needs_firewall) {
          if (!op.call(*registry)) {
            wrong.emplace_back(op.name);
          }
          ++answered;
        }
      }
      return wrong;
    });
    std::vector<std::pair<const char*, std::future<bool>>> queued;
    for (const operation& op : operations()) {
      if (op.needs_firewall) {
        queued.emplace_back(op.name, std::async(std::launch::async, op.call, std::ref(*registry)));
      }
    }
    const bool all_answered = quick.wait_for(watchdog) == std::future_status::ready;
    std::vector<std::string> returned_early;
    for (auto& [name, result] : queued) {
      if (result.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
        returned_early.emplace_back(name);
      }
    }
    // Read before the release: every answer came while the command hung.
    const bool still_held = !slow_returned;
    release_held();
    slow_caller.join();
    std::vector<std::string> wrong = quick.get();
    for (auto& [name, result] : queued) {
      if (!result.get()) {
        wrong.emplace_back(name);
      }
    }

    ASSERT_TRUE(all_answered) << "stuck after " << answered << " operations";
    EXPECT_TRUE(still_held);
    EXPECT_EQ(returned_early, std::vector<std::string>{});
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_TRUE(registry->is_banned(held_address));
    EXPECT_TRUE(registry->is_banned("192.0.2.20"));
    EXPECT_FALSE(registry->is_banned("192.0.2.1"));
    EXPECT_EQ(firewall.deny_rules_for(held_address), 1);
  }
}

// Past its deadline a hung command counts as failed and the batch goes on:
// the rule after it is put in force, long before the hang would have ended.
TEST_F(HangingFirewallTest, UfwCommandsStopAtTheirDeadline) {
  auto batch = std::async(std::launch::async, [&] {
    // Long enough for the stand-in's quick command on a loaded machine
    // (ASan on two cores took it past 300 ms); the hung one never ends.
    vekdor::firewall::ufw_backend commands(std::chrono::seconds(5));
    return commands.deny({{held_address, 0}, {"192.0.2.20", 0}});
  });
  if (batch.wait_for(watchdog) != std::future_status::ready) {
    release_held();
    FAIL() << "the batch waited for the hung command";
  }
  EXPECT_EQ(batch.get(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(file_exists(holding));
  EXPECT_EQ(firewall.deny_rules_for(held_address), 0);
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.20"), 1);
}

// A firewall command that never ends holds nothing up past its deadline:
// while the ban that a fail at the limit started hangs, the sweeper's passes
// drop counters and lift an expired ban, unfail of another address returns,
// the fail itself returns, and so does the destructor; all long before the
// held command would have ended on its own.
TEST_F(HangingFirewallTest, DeadlineKeepsTheRegistryGoing) {
  write_file(store, "192.0.2.1-" + std::to_string(std::time(nullptr) - 7200) + "\n");
  options settings;
  settings.ban_minutes = 60;
  settings.fail_limit = 2;
  settings.db_path = store;
  settings.cut_connections = false;
  settings.command_deadline_seconds = 5;  // the stand-in's own lift fits on a loaded machine
  auto registry = std::make_unique<sentrel>(settings);
  ASSERT_TRUE(registry->is_banned("192.0.2.1"));

  struct outcome {
    bool held = false;
    bool lifted = false;
    bool unfailed = false;
  };
  auto run = std::async(std::launch::async, [&] {
    outcome seen;
    std::thread failing([&] {
      registry->fail(held_address);
      registry->fail(held_address);  // the limit: its ban hangs
    });
    seen.held = wait_until_held();
    sentrel_test_peer::drop_expired_failures(*registry);
    sentrel_test_peer::lift_expired_bans(*registry);
    seen.lifted = !registry->is_banned("192.0.2.1");
    seen.unfailed = registry->fail("192.0.2.30") && registry->unfail("192.0.2.30");
    failing.join();
    registry.reset();
    return seen;
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The registry's threads are stuck: end the program, failing this test.
    release_held();
    std::fprintf(stderr, "FAILED: the registry was still stuck after a minute\n");
    std::_Exit(1);
  }
  const outcome seen = run.get();
  release_held();
  EXPECT_TRUE(seen.held);
  EXPECT_TRUE(seen.lifted);
  EXPECT_TRUE(seen.unfailed);
  EXPECT_EQ(firewall.deny_rules_for(held_address), 0);
}

// A ban of an address whose lift is under way, and a second lift of it,
// whichever path the first lift took. The ban waits for the lift and bans
// again; the second lift runs nothing. The address ends banned, with one
// rule, one record and one store line.
TEST_F(HangingFirewallTest, BanDuringALiftEndsBannedWithOneRuleAndOneRecord) {
  const slow_call lifts[] = {
      {"the sweeper", [](sentrel& r) { sentrel_test_peer::lift_expired_bans(r); }},
      {"lift", [](sentrel& r) { r.lift(held_address); }},
      {"unban", [](sentrel& r) { r.unban(0); }},
  };
  hold("*\" delete deny from @ADDRESS@ \"*");
  for (const slow_call& first : lifts) {
    SCOPED_TRACE(std::string("lifted by ") + first.name);
    std::remove(holding.c_str());
    std::remove(release.c_str());
    std::remove(store.c_str());
    firewall.set_empty();
    auto registry = make_registry(0);  // every ban has expired at once
    ASSERT_TRUE(registry->ban(held_address));

    std::thread lifter([&] { first.call(*registry); });
    if (!wait_until_held()) {
      release_held();
      lifter.join();
      FAIL() << "the held deletion never started";
    }
    auto again = std::async(std::launch::async, [&] { return registry->ban(held_address); });
    const std::size_t calls = firewall.calls().size();
    EXPECT_FALSE(registry->lift(held_address));  // already being lifted
    EXPECT_FALSE(registry->unban(0));
    EXPECT_EQ(firewall.calls().size(), calls);
    const bool waited = again.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
    release_held();
    lifter.join();

    EXPECT_TRUE(waited);
    EXPECT_TRUE(again.get());
    EXPECT_TRUE(registry->is_banned(held_address));
    EXPECT_EQ(firewall.deny_rules_for(held_address), 1);
    EXPECT_EQ(sentrel_test_peer::banned(*registry).size(), 1U);
    EXPECT_EQ(read_lines(store).size(), 1U);
  }
}

}  // namespace
}  // namespace vekdor::testing
