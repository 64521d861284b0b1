// What the real-firewall tests of the kernel-set backend share: the
// namespace's nft, a registry on the backend over the fixture's store, and
// the elements of the backend's sets as the kernel holds them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "live_nftables.hpp"
#include "machine_needs.hpp"
#include "real_firewall_fixture.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::testing {

class real_nftables_fixture : public real_firewall_fixture {
 protected:
  // The live sets are read with the nft command.
  void SetUp() override {
    real_firewall_fixture::SetUp();
    SENTREL_SKIP_WITHOUT_PROGRAMS("nft");
  }

  // A registry on the kernel sets of `table`, over `db_path` (the fixture's
  // store when empty), that cuts no connections: the set alone must stop a
  // peer.
  std::unique_ptr<sentrel> make_nft_registry(const std::string& db_path = {},
                                             const std::string& table = "sentrel") {
    options settings;
    settings.db_path = db_path.empty() ? store : db_path;
    settings.nft_table = table;
    settings.firewall = firewall_kind::nftables;
    settings.cut_connections = false;
    return std::make_unique<sentrel>(settings);
  }

  // Every element of the table's four sets: addresses, then prefixes, IPv4
  // before IPv6, each set's sorted.
  static std::vector<std::string> all_set_elements(const std::string& table = "sentrel") {
    std::vector<std::string> all = banned_elements(table);
    for (const char* set : {"banned_ipv4_nets", "banned_ipv6_nets"}) {
      const std::vector<std::string> nets = set_elements(table, set);
      all.insert(all.end(), nets.begin(), nets.end());
    }
    return all;
  }
};

}  // namespace vekdor::testing
