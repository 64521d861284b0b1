// What every real-firewall test starts from: the private namespace's ufw in
// the state netns_run.sh promised, and store_fixture's directory, store path
// and make_registry. The registry under test runs the real `sudo` and `ufw`
// on PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "live_firewall.hpp"
#include "registry_fixture.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::testing {

class real_firewall_fixture : public store_fixture {
 protected:
  static constexpr const char* allow_ssh_ipv4 =
      "-A ufw-user-input -p tcp -m tcp --dport 22 -j ACCEPT";
  static constexpr const char* allow_ssh_ipv6 =
      "-A ufw6-user-input -p tcp -m tcp --dport 22 -j ACCEPT";

  // Checks that the firewall is in the starting state netns_run.sh names:
  // "typical" (enabled, allow 22/tcp in both families), "empty" (enabled, no
  // rules) or "disabled" (inactive, allow 22/tcp stored). Each case needs a
  // namespace of its own, since it leaves the firewall changed; CTest runs
  // one case per netns_run.sh call.
  void SetUp() override {
    static int cases_started = 0;
    ASSERT_EQ(++cases_started, 1)
        << "one case per namespace: pick it with --gtest_filter=Suite.Case";
    const char* named = std::getenv("NETNS_RUN_START");
    start = named != nullptr ? named : "";
    if (start == "typical" || start == "empty") {
      using rules = std::vector<std::string>;
      const bool typical = start == "typical";
      ASSERT_EQ(user_chain(ip_family::ipv4), typical ? rules{allow_ssh_ipv4} : rules{});
      ASSERT_EQ(user_chain(ip_family::ipv6), typical ? rules{allow_ssh_ipv6} : rules{});
    } else if (start == "disabled") {
      ASSERT_EQ(shell_output("ufw status"), "Status: inactive\n");
    } else {
      FAIL() << "unknown starting state \"" << start << "\" in NETNS_RUN_START";
    }
  }

  std::string start;
};

}  // namespace vekdor::testing
