// The demonstration program end to end against the stand-in firewall.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fake_firewall.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

class DemoTest : public ::testing::Test {
 protected:
  fake_firewall firewall;
  temp_dir dir;
  const std::string store = dir.file("sentrel.db");
};

TEST_F(DemoTest, BansPrintsOneAndLiftsTheBanBeforeItEnds) {
  const auto result = run_program({SENTREL_DEMO_PATH}, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(file_exists(store));
  // The store must exist but be empty: lifting the ban takes its line out and leaves the file
  // itself in place.
  EXPECT_EQ(read_file(store), "");
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 0);
  // The whole call list is compared, so an extra, repeated or reordered ufw call fails the test
  // even when the rules end up right.
  EXPECT_EQ(firewall.calls(), (std::vector<std::string>{"prepend deny from 192.168.2.74 to any",
                                                        "delete deny from 192.168.2.74 to any"}));
}

TEST_F(DemoTest, RunAfterAKilledRunLiftsTheLoadedBan) {
  write_file(store, "192.168.2.74-" + std::to_string(std::time(nullptr) - 30) + "\n");
  const auto result = run_program({SENTREL_DEMO_PATH}, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(read_file(store), "");
  EXPECT_EQ(firewall.calls(), std::vector<std::string>{"delete deny from 192.168.2.74 to any"});
}

TEST_F(DemoTest, MalformedStoreStopsItWithAReason) {
  // Nothing follows the dash, so there is no number to convert. The message must name both the
  // store and the failed conversion, "stol".
  write_file(store, "192.168.2.74-\n");
  const auto result = run_program({SENTREL_DEMO_PATH}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("sentrel.db"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("stol"), std::string::npos) << result.err;
  // The refused store keeps its bytes, and no ufw call may have been made by then.
  EXPECT_EQ(read_file(store), "192.168.2.74-\n");
  EXPECT_TRUE(firewall.calls().empty());
}

// Where it cannot ban, it prints 0, says on standard error what is missing
// and what to do, and fails at once: no rule, no 100 s wait.
TEST_F(DemoTest, FailedBanSaysWhatIsMissingAndFails) {
  // One case: the PATH that produces the fault, and the pieces of text that standard error must
  // then contain.
  struct missing {
    const char* name;
    std::string path;  // PATH for the demo
    bool enabled;      // whether the stand-in ufw is enabled
    std::vector<const char*> said;
  };
  const temp_dir bins;
  const std::string stand_in = firewall.bin_dir();
  for (const char* folder : {"empty", "sudo_only", "no_rights"}) {
    ASSERT_EQ(::mkdir(bins.file(folder).c_str(), 0755), 0);
  }
  // This folder offers sudo but no ufw. Neither it nor "empty" is joined with the system folders,
  // so a real sudo or ufw on the machine cannot be found and hide the fault.
  ASSERT_EQ(::symlink((stand_in + "/sudo").c_str(), bins.file("sudo_only/sudo").c_str()), 0);
  write_file(bins.file("no_rights/sudo"),
             "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
  ASSERT_EQ(::chmod(bins.file("no_rights/sudo").c_str(), 0755), 0);
  const missing cases[] = {
      {"no sudo", bins.file("empty"), true, {"sudo is not installed", "apt-get install sudo"}},
      {"no ufw", bins.file("sudo_only"), true, {"ufw is not installed", "apt-get install ufw"}},
      {"no rights",
       bins.file("no_rights") + ":" + stand_in,
       true,
       {"may not run `sudo -n ufw` without a password", "a password is required",
        " ALL=(root) NOPASSWD: "}},
      {"ufw not enabled", stand_in + ":/usr/bin:/bin", false, {"ufw is not enabled", "ufw enable"}},
  };
  // Copied into a string because the setenv calls below may invalidate the pointer getenv returns.
  // It is not null here: the fixture's `firewall` has set PATH.
  const std::string saved_path = std::getenv("PATH");
  for (const missing& c : cases) {
    SCOPED_TRACE(c.name);
    firewall.set_enabled(c.enabled);
    const temp_dir run_in;  // a store of its own
    ::setenv("PATH", c.path.c_str(), 1);
    // The child gets its environment when it is launched, so PATH is swapped just around this call
    // and is back before the checks run.
    const auto result = run_program({SENTREL_DEMO_PATH}, run_in.path());
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "0\n");
    EXPECT_NE(result.err.find("sentrel_demo: could not ban 192.168.2.74 through sudo -n ufw: "),
              std::string::npos)
        << result.err;
    for (const char* words : c.said) {
      EXPECT_NE(result.err.find(words), std::string::npos) << words << "\n" << result.err;
    }
    if (c.enabled) {  // a disabled ufw keeps the rule it was given, unenforced
      EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 0);
    }
  }
}

}  // namespace
}  // namespace vekdor::testing
