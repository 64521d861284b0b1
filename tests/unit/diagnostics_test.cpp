// options::diagnostics: a host program that sets a sink receives every line
// the registry says, whole and without its line feed, from whichever thread
// says it, and standard error receives none. Without a sink the lines go to
// standard error, as the tests that read them there show
// (registry_api_test.cpp, sweeper_error_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collected_lines.hpp"
#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "wait_until.hpp"

namespace vekdor {
namespace {

using testing::write_file;

class DiagnosticsTest : public testing::registry_fixture {};

// One line from each road: the store's torn last line at construction (the
// constructing thread), the observer's errors (a caller's thread and a
// sweeper pass) and the failed cut (the cutter's thread).
TEST_F(DiagnosticsTest, HostSinkReceivesEveryLineAndStandardErrorNone) {
  write_file(store, "192.0.2.8-1000\n192.0.2.9-");  // long expired, then a torn line
  firewall.set_conntrack_error("conntrack: not here");
  testing::collected_lines said;
  options settings;
  settings.ban_minutes = 1;
  settings.db_path = store;
  settings.cut_connections = true;
  settings.diagnostics = said.sink();

  ::testing::internal::CaptureStderr();
  {
    auto registry = std::make_unique<sentrel>(settings);
    registry->set_ban_observer(
        [](const ban_change&) { throw std::runtime_error("observer down"); });
    EXPECT_TRUE(registry->ban("192.0.2.1"));
    sentrel_test_peer::lift_expired_bans(*registry);
    EXPECT_TRUE(testing::within(
        30, [&] { return said.has_line_starting("sentrel: open connections are not cut: "); }));
  }
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(standard_error, "");

  const std::vector<std::string> lines = said.lines();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("sentrel: ", 0), 0U) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  for (const std::string& start : {
           "sentrel: dropped the torn last line of " + store + " (10 bytes without a line feed",
           std::string("sentrel: the ban observer threw on the ban of 192.0.2.1 (the change "
                       "stands): observer down"),
           std::string("sentrel: the ban observer threw on the lift of 192.0.2.8 (the change "
                       "stands): observer down"),
           std::string("sentrel: open connections are not cut: "),
       }) {
    EXPECT_TRUE(said.has_line_starting(start)) << start << "\n" << ::testing::PrintToString(lines);
  }
}

// A sink that throws changes nothing the registry does.
TEST_F(DiagnosticsTest, SinkThatThrowsIsIgnored) {
  options settings;
  settings.db_path = store;
  settings.cut_connections = false;
  settings.diagnostics = [](std::string_view) { throw std::runtime_error("sink down"); };
  sentrel registry(settings);
  registry.set_ban_observer([](const ban_change&) { throw std::runtime_error("observer down"); });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(registry.ban("192.0.2.1"));
  EXPECT_TRUE(registry.lift("192.0.2.1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(registry.bans().empty());
}

}  // namespace
}  // namespace vekdor
