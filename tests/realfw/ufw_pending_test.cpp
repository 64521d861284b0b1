// The ufw backend's pending file (STORE.ufw-pending) against the real ufw: a
// registry that dies after ufw made a ban's rule but before the store
// recorded the ban leaves the rule named there, and the next start deletes
// that rule and empties the file, leaving the rules of stored bans alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_function.hpp"
#include "live_firewall.hpp"
#include "never_expires.hpp"
#include "real_firewall_fixture.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

class RealUfwPending : public real_firewall_fixture {
 protected:
  // A `sudo` that runs the real one, then, after a ufw deny, kills the
  // process named by SENTREL_KILL_AFTER_DENY: the registry there dies with
  // the rule made and its ban not yet stored.
  void SetUp() override {
    real_firewall_fixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const std::string real_sudo = shell_output("command -v sudo");
    ASSERT_FALSE(real_sudo.empty()) << "no sudo on PATH";
    killing_bin = dir.file("killing-bin");
    ASSERT_EQ(::mkdir(killing_bin.c_str(), 0700), 0);
    const std::string wrapper = killing_bin + "/sudo";
    const std::string real = real_sudo.substr(0, real_sudo.find('\n'));
    const std::string script =
        "#!/bin/sh\n" + real +
        " \"$@\"\n"
        "status=$?\n"
        "case \"$*\" in\n"
        "  '-n ufw prepend deny from '*) kill -KILL \"$SENTREL_KILL_AFTER_DENY\" ;;\n"
        "esac\n"
        "exit $status\n";
    write_file(wrapper, script);
    ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);
  }

  // Bans `address` in a child registry over the store that the wrapper kills
  // after ufw's command; the child's signal, or 0 when it was not killed.
  int ban_and_die(const std::string& address) {
    const program_result died = run_in_child([&] {
      const std::string path = killing_bin + ":" + std::getenv("PATH");
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("SENTREL_KILL_AFTER_DENY", std::to_string(::getpid()).c_str(), 1);
      auto registry = make_registry(never_expires_minutes);
      registry->ban(address);
      return 3;  // lived on after the command
    });
    EXPECT_EQ(died.signal, SIGKILL) << "exit " << died.exit_status << ": " << died.err;
    return died.signal;
  }

  std::string pending() const { return store + ".ufw-pending"; }

  std::string killing_bin;
};

// A stored ban (192.0.2.10, still named in the file after its registry
// stopped cleanly) keeps its rule through every start; a ban whose registry
// died before storing it loses its rule at the next start, in each family.
TEST_F(RealUfwPending, StartDeletesTheRuleOfABanNeverStoredAndKeepsTheStoredOnes) {
  const std::string stored = "192.0.2.10";
  {
    auto registry = make_registry(never_expires_minutes);
    ASSERT_TRUE(registry->ban(stored));
  }
  ASSERT_EQ(read_lines(pending()), strings{stored}) << "the last batch's ban is named";

  for (const std::string never_stored : {"198.51.100.20", "2001:db8::20"}) {
    SCOPED_TRACE(never_stored);
    const ip_family family = family_of(never_stored);
    ASSERT_EQ(ban_and_die(never_stored), SIGKILL);
    ASSERT_EQ(occurrences(user_chain(family), drop_rule(never_stored)), 1U)
        << "the killed registry's command made no rule";
    ASSERT_EQ(read_lines(pending()), strings{never_stored});
    for (const std::string& line : read_lines(store)) {
      ASSERT_EQ(line.find(never_stored), std::string::npos) << "the ban was stored: " << line;
    }

    auto restarted = make_registry(never_expires_minutes);
    EXPECT_EQ(occurrences(user_chain(family), drop_rule(never_stored)), 0U)
        << "the rule of the ban never stored is still there";
    EXPECT_EQ(occurrences(numbered_rules(), deny_rule(never_stored)), 0U);
    EXPECT_FALSE(restarted->is_banned(never_stored));
    EXPECT_EQ(read_lines(pending()), strings{}) << "the start did not empty the file";

    EXPECT_TRUE(restarted->is_banned(stored));
    EXPECT_EQ(occurrences(user_chain(ip_family::ipv4), drop_rule(stored)), 1U)
        << "the stored ban lost its rule";
  }
}

}  // namespace
}  // namespace vekdor::testing
