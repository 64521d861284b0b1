// The demonstration program end to end against the stand-in firewall.
#include <gtest/gtest.h>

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
  EXPECT_EQ(read_file(store), "");
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 0);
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
  write_file(store, "192.168.2.74-\n");
  const auto result = run_program({SENTREL_DEMO_PATH}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("sentrel.db"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("stol"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(store), "192.168.2.74-\n");
  EXPECT_TRUE(firewall.calls().empty());
}

}  // namespace
}  // namespace vekdor::testing
