// Two hosts of a fleet on the kernel set, each in a network namespace of its
// own: a ban made on one stops a peer's traffic to the other. Runs inside
// the private namespace that netns_run.sh makes (host B), with host A in a
// namespace the test makes and joins to B by a veth pair, and the peer in a
// third (peer_host). Traffic goes only between these namespaces.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet_processes.hpp"
#include "hosts_agree.hpp"
#include "machine_needs.hpp"
#include "peer_host.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* b_side = "198.51.101.1";
constexpr const char* a_side = "198.51.101.2";

// A network namespace held by a child process, joined to this one by the
// veth pair fleet-b (here, b_side) and fleet-a (there, a_side).
class host_namespace {
 public:
  host_namespace() : holder_(holder_launch()) {
    const std::string pid = std::to_string(holder_.pid());
    // unshare makes the namespace before it runs sleep: wait until the
    // child's namespace differs from ours (bounded).
    for (int i = 0;
         i < 100 && namespace_of("/proc/" + pid + "/ns/net") == namespace_of("/proc/self/ns/net");
         ++i) {
      ::usleep(20000);
    }
    const std::string in_a = "nsenter --net=/proc/" + pid + "/ns/net ";
    const std::string script =
        "set -e; ip link add fleet-b type veth peer name fleet-a netns " + pid + "; ip addr add " +
        b_side + "/24 dev fleet-b; ip link set fleet-b up; " + in_a + "ip addr add " + a_side +
        "/24 dev fleet-a; " + in_a + "ip link set fleet-a up; " + in_a + "ip link set lo up";
    if (std::system(script.c_str()) != 0) {
      throw std::runtime_error("cannot join host A's namespace to this one");
    }
  }
  host_namespace(const host_namespace&) = delete;
  host_namespace& operator=(const host_namespace&) = delete;

  std::vector<std::string> launcher() const {
    return {"nsenter", "--net=/proc/" + std::to_string(holder_.pid()) + "/ns/net", "--"};
  }

 private:
  // A process that only holds a network namespace of its own.
  static program_launch holder_launch() {
    program_launch how;
    how.argv = {"unshare", "--net", "sleep", "600"};
    return how;
  }

  static std::string namespace_of(const std::string& link) {
    char target[128] = {};
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
  }

  child_program holder_;  // killed and reaped with the namespace
};

long long records_on(fleet_host& host, const std::string& address) {
  std::istringstream answer(host.command("show " + address));
  std::string ok;
  long long records = -1;
  answer >> ok >> records;
  return records;
}

TEST(RealFleet, BanOnOneHostDropsThePeerOnTheOther) {
  SENTREL_SKIP_WITHOUT_PROGRAMS("ip", "nats-server", "conntrack", "nft");
  peer_host peer;
  ASSERT_TRUE(peer.can_connect(ip_family::ipv4)) << "the peer cannot reach host B before any ban";
  const host_namespace a_namespace;
  // Host A reaches the server on B's end of its veth; ufw here lets it in.
  ASSERT_EQ(std::system((std::string("ufw allow from ") + a_side + " >/dev/null").c_str()), 0);
  temp_dir dir;
  const int port = free_loopback_port();
  nats_server server(dir.file("nats"), port, {"-a", b_side});
  const std::string url = "nats://" + std::string(b_side) + ":" + std::to_string(port);
  const std::vector<std::string> flags = {"--bucket", "bans",       "--url",
                                          url,        "--firewall", "nftables"};
  auto with_host = [&](const char* name) {
    std::vector<std::string> all = {"--host", name};
    all.insert(all.end(), flags.begin(), flags.end());
    return all;
  };
  fleet_host a(dir.file("host-A"), with_host("A"), a_namespace.launcher());
  fleet_host b(dir.file("host-B"), with_host("B"));

  const std::string attacker = peer_host::peer_address(ip_family::ipv4);
  ASSERT_EQ(a.command("ban " + attacker), "ok 1");
  const auto records = [&attacker](fleet_host& host) {
    return std::to_string(records_on(host, attacker));
  };
  ASSERT_TRUE(hosts_agree(std::vector<fleet_host*>{&b}, records, "1", 20))
      << "the ban did not reach host B; its stderr:\n"
      << b.errors();
  EXPECT_FALSE(peer.can_connect(ip_family::ipv4, 1s))
      << "host B let the peer in after host A banned it";

  ASSERT_EQ(a.command("lift " + attacker), "ok 1");
  ASSERT_TRUE(hosts_agree(std::vector<fleet_host*>{&b}, records, "0", 20))
      << "the lift did not reach host B";
  EXPECT_TRUE(peer.can_connect(ip_family::ipv4)) << "the peer stays dropped after the lift";
}

}  // namespace
}  // namespace vekdor::testing
