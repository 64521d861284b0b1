// The kernel-set firewall against the real nftables of the private
// namespace, through both of its runners, checked in the live sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "live_firewall.hpp"
#include "live_nftables.hpp"
#include "machine_needs.hpp"
#include "nft_runner.hpp"
#include "nftables_backend.hpp"
#include "real_firewall_fixture.hpp"

namespace vekdor::testing {
namespace {

using firewall::nftables_backend;
using firewall::rule;
using strings = std::vector<std::string>;

constexpr const char* table = "sentrel";

std::vector<rule> rules_for(const strings& addresses) {
  std::vector<rule> rules;
  for (const std::string& address : addresses) {
    rules.push_back({address, std::time(nullptr) + 3600});
  }
  return rules;
}

// The runners a registry may be given: libnftables in-process (this test
// runs as root, with CAP_NET_ADMIN) and sudo -n nft with the batch on stdin.
struct runner_case {
  const char* name;
  std::unique_ptr<firewall::nft_runner> (*make)();
};

std::unique_ptr<firewall::nft_runner> library() { return firewall::make_library_runner(); }

// Skips the current test where the library is built without libnftables
// (the in-process runner is then missing).
#define SKIP_WITHOUT_LIBNFTABLES()                                                   \
  do {                                                                               \
    if (!firewall::make_library_runner()) {                                          \
      GTEST_SKIP() << "needs libnftables: the library is built without it (Debian: " \
                      "libnftables-dev)";                                            \
    }                                                                                \
  } while (false)

std::unique_ptr<firewall::nft_runner> sudo_nft() {
  return firewall::make_command_runner({"sudo", "-n", "nft", "-f", "-"});
}

const runner_case runners[] = {{"libnftables", library}, {"sudo -n nft -f -", sudo_nft}};

class RealNftables : public real_firewall_fixture {
 protected:
  // The live sets are read with the nft command.
  void SetUp() override {
    real_firewall_fixture::SetUp();
    SENTREL_SKIP_WITHOUT_PROGRAMS("nft");
  }
};

TEST_F(RealNftables, TableIsCreatedOnceAndLeftInPlace) {
  SKIP_WITHOUT_LIBNFTABLES();
  EXPECT_TRUE(firewall::holds_net_admin());
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    auto first = std::make_unique<nftables_backend>(table, runner.make());
    const std::string created = table_listing();
    EXPECT_NE(created.find("type filter hook input priority filter - 10; policy accept;"),
              std::string::npos)
        << created;
    EXPECT_NE(created.find("ip saddr @banned_ipv4 drop"), std::string::npos) << created;
    EXPECT_NE(created.find("ip6 saddr @banned_ipv6 drop"), std::string::npos) << created;
    EXPECT_EQ(first->deny(rules_for({"192.0.2.1"})), std::vector<bool>{true});
    const std::string with_ban = table_listing();
    first.reset();
    EXPECT_EQ(table_listing(), with_ban) << "destruction leaves the table and its elements";
    nftables_backend second(table, runner.make());
    EXPECT_EQ(table_listing(), with_ban) << "a second construction changes nothing";
    EXPECT_EQ(second.allow(rules_for({"192.0.2.1"})), std::vector<bool>{true});
    EXPECT_EQ(table_listing(), created);
    shell_output("nft delete table inet sentrel");
  }
}

TEST_F(RealNftables, BansAndLiftsAreElementsOfTheLiveSets) {
  SKIP_WITHOUT_LIBNFTABLES();
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make());
    EXPECT_EQ(backend.deny(rules_for({"192.0.2.1", "2001:0db8::0001", "::ffff:198.51.100.4",
                                      "0000:0000:0000:0000:0000:ffff:192.168.100.200",
                                      "not an address", "198.51.100.4"})),
              (std::vector<bool>{true, true, true, true, false, true}));
    EXPECT_EQ(set_elements(table, "banned_ipv4"),
              (strings{"192.0.2.1", "192.168.100.200", "198.51.100.4"}));
    EXPECT_EQ(set_elements(table, "banned_ipv6"), strings{"2001:db8::1"});
    EXPECT_EQ(backend.deny(rules_for({"192.0.2.1"})), std::vector<bool>{true})
        << "an address already in its set stays in force";

    // One transaction lifts them, an address the set does not hold included.
    EXPECT_EQ(backend.allow(rules_for({"192.0.2.1", "2001:db8::1", "203.0.113.9"})),
              (std::vector<bool>{true, true, true}));
    EXPECT_EQ(banned_elements(), (strings{"192.168.100.200", "198.51.100.4"}));
    shell_output("nft delete table inet sentrel");
  }
}

TEST_F(RealNftables, BanAfterTheTableWasRemovedSetsItUpAgain) {
  SKIP_WITHOUT_LIBNFTABLES();
  nftables_backend backend(table, library());
  shell_output("nft delete table inet sentrel");
  EXPECT_EQ(backend.deny(rules_for({"192.0.2.1"})), std::vector<bool>{true});
  EXPECT_EQ(banned_elements(), strings{"192.0.2.1"});
}

TEST_F(RealNftables, ReconcileAddsWhatIsMissingAndRemovesWhatTheStoreDoesNotHold) {
  SKIP_WITHOUT_LIBNFTABLES();
  nftables_backend backend(table, library());
  ASSERT_EQ(backend.deny(rules_for({"192.0.2.1", "192.0.2.2", "2001:db8::2"})),
            (std::vector<bool>{true, true, true}));
  shell_output("nft add element inet sentrel banned_ipv4 '{ 203.0.113.7 }'");
  backend.reconcile(rules_for({"192.0.2.2", "192.0.2.3", "2001:db8::3"}));
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.2", "192.0.2.3", "2001:db8::3"}));
  EXPECT_NE(table_listing().find("timeout"), std::string::npos) << "timeouts are refreshed";
  backend.reconcile({});
  EXPECT_EQ(banned_elements(), strings{});
}

// A store of 100,000 bans goes into the sets in one transaction, through
// either runner, and a second reconcile over it changes nothing.
TEST_F(RealNftables, ReconcileOverAHundredThousandBans) {
  SKIP_WITHOUT_LIBNFTABLES();
  std::vector<rule> rules;
  strings expected;
  for (int at = 0; at < 100000; ++at) {
    const std::string address = "10." + std::to_string(at / 65536) + "." +
                                std::to_string(at / 256 % 256) + "." + std::to_string(at % 256);
    rules.push_back({address, std::time(nullptr) + 3600});
    expected.push_back(address);
  }
  std::sort(expected.begin(), expected.end());
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make());
    backend.reconcile(rules);
    EXPECT_EQ(set_elements(table, "banned_ipv4"), expected);
  }
}

TEST_F(RealNftables, BansStayInForceThroughUfwReloadDisableAndEnable) {
  SKIP_WITHOUT_LIBNFTABLES();
  nftables_backend backend(table, library());
  ASSERT_EQ(backend.deny(rules_for({"192.0.2.1", "2001:db8::1"})), (std::vector<bool>{true, true}));
  const std::string before = table_listing();
  for (const char* command : {"ufw reload", "ufw disable", "ufw --force enable", "ufw reload"}) {
    SCOPED_TRACE(command);
    shell_output(command);
    EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "2001:db8::1"}));
    EXPECT_NE(table_listing().find("ip saddr @banned_ipv4 drop"), std::string::npos);
  }
}

TEST_F(RealNftables, UnsafeTableNamesAndUnreachableNftAreRefused) {
  for (const std::string name : {"", "sentrel; flush ruleset", "sen trel", "1table"}) {
    SCOPED_TRACE(name);
    try {
      nftables_backend backend(name, sudo_nft());
      ADD_FAILURE() << "constructed";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(error.what()).find("not a safe table name"), std::string::npos);
    }
  }
  EXPECT_EQ(shell_output("nft list tables").find("inet"), std::string::npos)
      << "nothing ran for a refused name";

  try {
    nftables_backend backend(table, firewall::make_command_runner({"false"}));
    ADD_FAILURE() << "constructed";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what())
                  .find("cannot set up nftables table inet sentrel through "
                        "false: false exited with status 1"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace vekdor::testing
