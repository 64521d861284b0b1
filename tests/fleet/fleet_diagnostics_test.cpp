// fleet_options::diagnostics: the fleet's lines go to its own sink when the
// host sets one, else to the registry's (options::diagnostics), and never to
// standard error then. The server (JetStream on loopback) is one, and the
// fleet asks for a bucket of three replicas, so it says that it cannot make
// the bucket.
#include <gtest/gtest.h>

#include <string>

#include "collected_lines.hpp"
#include "fleet_processes.hpp"
#include "temp_dir.hpp"
#include "vekdor/fleet.hpp"
#include "vekdor/sentrel.hpp"
#include "wait_until.hpp"

namespace vekdor {
namespace {

TEST(FleetDiagnosticsTest, LinesGoToTheFleetsSinkElseTheRegistrys) {
  for (const bool own_sink : {false, true}) {
    SCOPED_TRACE(own_sink ? "the fleet's own sink" : "the registry's sink");
    testing::temp_dir dir;
    testing::nats_server server(dir.file("nats"), testing::free_loopback_port());
    testing::collected_lines registry_said;
    testing::collected_lines fleet_said;
    options settings;
    settings.db_path = dir.file("sentrel.db");
    settings.cut_connections = false;
    settings.diagnostics = registry_said.sink();
    fleet_options shared;
    shared.servers = {server.url()};
    shared.host_name = "a";
    shared.replicas = 3;
    if (own_sink) {
      shared.diagnostics = fleet_said.sink();
    }
    ::testing::internal::CaptureStderr();
    {
      sentrel registry(settings);
      fleet hosts(registry, shared);
      const testing::collected_lines& expected = own_sink ? fleet_said : registry_said;
      EXPECT_TRUE(
          testing::within(30, [&] { return expected.has_line_starting("sentrel fleet: "); }));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(own_sink ? registry_said.lines().empty() : fleet_said.lines().empty(), true);
  }
}

}  // namespace
}  // namespace vekdor
