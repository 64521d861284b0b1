// Cutting banned peers' connections through the stand-in conntrack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_firewall.hpp"
#include "firewall/connection_cutter.hpp"
#include "temp_dir.hpp"

namespace {

using vekdor::firewall::connection_cutter;
using strings = std::vector<std::string>;

class ConnectionCutterTest : public ::testing::Test {
 protected:
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
};

TEST_F(ConnectionCutterTest, DeletesBothDirectionsOfEveryAddressInOneRun) {
  connection_cutter cutter(vekdor::default_command_deadline, vekdor::firewall::cut_path::command);
  EXPECT_TRUE(cutter.cut({"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(firewall.conntrack_deletions(), (strings{"-D -s 192.0.2.1", "-D -d 192.0.2.1",
                                                     "-D -s 2001:db8::1", "-D -d 2001:db8::1"}));
  EXPECT_TRUE(firewall.calls().empty());  // no ufw command
}

// A batch larger than one run's share arrives whole and in order.
TEST_F(ConnectionCutterTest, LargeBatchIsCutWholeAcrossRuns) {
  std::vector<std::string> addresses;
  strings expected;
  for (int i = 0; i < 600; ++i) {
    addresses.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    expected.push_back("-D -s " + addresses.back());
    expected.push_back("-D -d " + addresses.back());
  }
  connection_cutter cutter(vekdor::default_command_deadline, vekdor::firewall::cut_path::command);
  EXPECT_TRUE(cutter.cut(addresses));
  EXPECT_EQ(firewall.conntrack_deletions(), expected);
}

TEST_F(ConnectionCutterTest, RunsNothingForAnEmptyBatchOrAnInvalidAddress) {
  connection_cutter cutter(vekdor::default_command_deadline, vekdor::firewall::cut_path::command);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cutter.cut({}));
  // A line break would give conntrack a second command.
  EXPECT_FALSE(cutter.cut({"192.0.2.1", "192.0.2.2\n-D -s 0.0.0.0/0"}));
  EXPECT_FALSE(cutter.cut({""}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(firewall.conntrack_deletions().empty());
}

// However conntrack fails, the cut reports false each time and says why on
// standard error once, on one line.
TEST_F(ConnectionCutterTest, SaysOnceThatConnectionsAreNotCut) {
  const std::string sudo_only = dir.file("sudo-only");
  const std::string hanging = dir.file("hanging");
  ASSERT_EQ(::mkdir(sudo_only.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(hanging.c_str(), 0755), 0);
  ASSERT_EQ(::symlink((firewall.bin_dir() + "/sudo").c_str(), (sudo_only + "/sudo").c_str()), 0);
  vekdor::testing::write_file(hanging + "/conntrack", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(::chmod((hanging + "/conntrack").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");

  struct failure {
    const char* name;
    std::string path;  // PATH while it runs
    bool refuses;      // the stand-in's error hook is set
    std::string report;
    // Long where the command ends by itself, so that a slow machine does not
    // turn its failure into a stop at the deadline; short where it hangs.
    std::chrono::milliseconds deadline;
  };
  const std::string prefix = "sentrel: open connections are not cut: `sudo -n conntrack -R -` ";
  const failure failures[] = {
      {"no right to change the table", path, true,
       prefix + "failed (exit status 1): conntrack v1.4.7 (conntrack-tools): Operation failed: "
                "Operation not permitted\n",
       std::chrono::seconds(60)},
      {"conntrack not installed", sudo_only, false,
       prefix + "failed (exit status 1): sudo: conntrack: command not found\n",
       std::chrono::seconds(60)},
      {"conntrack hangs", hanging + ":" + path, false, prefix + "stopped at its deadline\n",
       std::chrono::milliseconds(200)},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.name);
    if (f.refuses) {
      firewall.set_conntrack_error(
          "conntrack v1.4.7 (conntrack-tools): Operation failed: Operation not permitted\n");
    } else {
      firewall.clear_conntrack_error();
    }
    ::setenv("PATH", f.path.c_str(), 1);
    connection_cutter cutter(f.deadline, vekdor::firewall::cut_path::command);
    ::testing::internal::CaptureStderr();
    const bool first = cutter.cut({"192.0.2.1"});
    const bool second = cutter.cut({"192.0.2.2"});
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(said, f.report);
  }
  EXPECT_TRUE(firewall.conntrack_deletions().empty());
}

}  // namespace
