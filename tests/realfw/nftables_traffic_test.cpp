// Real traffic between the test's namespace and a peer's under the
// kernel-set firewall: a ban stops the peer's new connections and its open
// ones at once, since the set's chain runs ahead of every "established"
// accept; lifting the ban lets new ones in again.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "live_firewall.hpp"
#include "nft_runner.hpp"
#include "nftables_backend.hpp"
#include "peer_host.hpp"
#include "real_firewall_fixture.hpp"

namespace vekdor::testing {
namespace {

using namespace std::chrono_literals;

class RealNftablesTraffic : public real_firewall_fixture {};

TEST_F(RealNftablesTraffic, BanStopsNewAndOpenConnectionsAndLiftLetsNewOnesIn) {
  peer_host peer;
  firewall::nftables_backend backend("sentrel", firewall::make_nft_runner());
  for (const ip_family family : {ip_family::ipv4, ip_family::ipv6}) {
    const std::string address = peer_host::peer_address(family);
    SCOPED_TRACE(address);
    const std::unique_ptr<peer_connection> open = peer.connect(family);
    ASSERT_NE(open, nullptr) << "no connection from the peer before the ban";

    const firewall::rule ban{address, std::time(nullptr) + 3600};
    ASSERT_EQ(backend.deny({ban}), std::vector<bool>{true});
    EXPECT_FALSE(peer.can_connect(family, 1s)) << "a new connection got through the ban";
    EXPECT_FALSE(open->passes_data(1s)) << "the open connection still passes data";

    ASSERT_EQ(backend.allow({ban}), std::vector<bool>{true});
    EXPECT_TRUE(peer.can_connect(family)) << "no new connection after the lift";
  }
}

}  // namespace
}  // namespace vekdor::testing
