// sentrel_bench_nft MODE ...   (bench/nftables.sh runs it inside a private
// namespace; it changes that namespace's nftables table inet sentrel)
//
//   fill N
//       Loads N numbered addresses into the sets in one reconcile, the way a
//       registry would (netlink where this process may), and prints
//       "reconcile N seconds S".
//   batch N netlink|library|sudo
//       N numbered addresses added to the empty sets in one deny call
//       through the named path; prints "batch N PATH seconds S".
//   backend-ban N ROUNDS netlink|library|sudo
//       Fills the sets with N addresses, then times ROUNDS single-address
//       bans straight through the backend and the named path (binary
//       elements over netlink, libnftables in-process, or sudo -n nft -f -).
//   registry-ban N ROUNDS
//       Writes a store of N bans, constructs a registry with the kernel-set
//       firewall over it (timed: the restart with its reconcile), then times
//       ROUNDS calls of ban() for new addresses: the element, the store
//       append and its sync.
// Both ban modes print "ban N median_ms M p90_ms P max_ms X" and check
// afterwards that the last address banned is an element of the live set.
// Exit status 0, 1 when a step failed, 2 on usage.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "firewall/nft_netlink.hpp"
#include "firewall/nft_runner.hpp"
#include "firewall/nftables_backend.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using steady = std::chrono::steady_clock;
using vekdor::firewall::rule;

constexpr const char* table = "sentrel";

// Addresses no fill uses: 172.16.0.0/12, numbered.
std::string fresh_address(std::size_t index) {
  return "172." + std::to_string(16 + (index >> 16U & 0xFU)) + "." +
         std::to_string(index >> 8U & 0xFFU) + "." + std::to_string(index & 0xFFU);
}

std::vector<rule> numbered_rules(std::size_t count) {
  std::vector<rule> rules;
  rules.reserve(count);
  const std::time_t until = std::time(nullptr) + 86400;
  for (std::size_t index = 0; index < count; ++index) {
    rules.push_back({vekdor::bench::numbered_address(index), until});
  }
  return rules;
}

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

void print_latencies(std::size_t count, std::vector<double> milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  // The value below which `percent` of the samples lie.
  const auto at = [&](std::size_t percent) {
    return milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * percent / 100)];
  };
  std::printf("ban %zu median_ms %.3f p90_ms %.3f max_ms %.3f\n", count, at(50), at(90),
              milliseconds.back());
}

bool is_element(const std::string& address) {
  const bool found = vekdor::bench::is_ipv4_set_element(table, address);
  if (!found) {
    std::fprintf(stderr, "sentrel_bench_nft: %s is not an element of the live set\n",
                 address.c_str());
  }
  return found;
}

// The backend over the named path, or null for an unknown name.
std::unique_ptr<vekdor::firewall::nftables_backend> backend_named(const std::string& name) {
  using vekdor::firewall::nftables_backend;
  if (name == "netlink") {
    auto channel = vekdor::firewall::make_netlink(table);
    if (channel == nullptr) {
      throw std::runtime_error("no netlink channel (built without libnftnl, or no socket)");
    }
    return std::make_unique<nftables_backend>(table, vekdor::firewall::make_library_runner(),
                                              vekdor::firewall::table_claim::exclusive,
                                              std::move(channel));
  }
  if (name == "library") {
    return std::make_unique<nftables_backend>(table, vekdor::firewall::make_library_runner());
  }
  if (name == "sudo") {
    return std::make_unique<nftables_backend>(
        table, vekdor::firewall::make_command_runner({"sudo", "-n", "nft", "-f", "-"}));
  }
  return nullptr;
}

int fill(std::size_t count) {
  auto backend = backend_named(vekdor::firewall::holds_net_admin() ? "netlink" : "sudo");
  const std::vector<rule> rules = numbered_rules(count);
  const steady::time_point start = steady::now();
  backend->reconcile(rules);
  std::printf("reconcile %zu seconds %.3f\n", count, seconds_since(start));
  return 0;
}

int batch(std::size_t count, const std::string& path) {
  auto backend = backend_named(path);
  if (backend == nullptr) {
    std::fprintf(stderr, "sentrel_bench_nft: no path \"%s\"\n", path.c_str());
    return 2;
  }
  const std::vector<rule> rules = numbered_rules(count);
  const steady::time_point start = steady::now();
  const std::vector<bool> done = backend->deny(rules);
  std::printf("batch %zu %s seconds %.3f\n", count, path.c_str(), seconds_since(start));
  if (std::find(done.begin(), done.end(), false) != done.end()) {
    std::fprintf(stderr, "sentrel_bench_nft: the batch failed\n");
    return 1;
  }
  return is_element(vekdor::bench::numbered_address(count - 1)) ? 0 : 1;
}

int backend_ban(std::size_t count, std::size_t rounds, const std::string& path) {
  auto backend = backend_named(path);
  if (backend == nullptr) {
    std::fprintf(stderr, "sentrel_bench_nft: no path \"%s\"\n", path.c_str());
    return 2;
  }
  backend->reconcile(numbered_rules(count));
  std::vector<double> milliseconds;
  const std::time_t until = std::time(nullptr) + 86400;
  for (std::size_t round = 0; round < rounds; ++round) {
    const steady::time_point start = steady::now();
    const std::vector<bool> done = backend->deny({{fresh_address(round), until}});
    milliseconds.push_back(seconds_since(start) * 1000);
    if (!done.front()) {
      std::fprintf(stderr, "sentrel_bench_nft: a ban failed\n");
      return 1;
    }
  }
  print_latencies(count, milliseconds);
  return is_element(fresh_address(rounds - 1)) ? 0 : 1;
}

int registry_ban(std::size_t count, std::size_t rounds) {
  vekdor::options settings;
  settings.ban_minutes = vekdor::bench::never_expires_minutes;
  settings.fail_limit = vekdor::bench::unreachable_limit;
  settings.db_path = vekdor::bench::write_store(count, std::time(nullptr));
  settings.firewall = vekdor::firewall_kind::nftables;
  settings.nft_table = table;
  settings.cut_connections = false;
  const steady::time_point start = steady::now();
  vekdor::sentrel registry(settings);
  std::printf("restart %zu seconds %.3f\n", count, seconds_since(start));
  std::vector<double> milliseconds;
  for (std::size_t round = 0; round < rounds; ++round) {
    const steady::time_point ban_start = steady::now();
    const bool done = registry.ban(fresh_address(round));
    milliseconds.push_back(seconds_since(ban_start) * 1000);
    if (!done) {
      std::fprintf(stderr, "sentrel_bench_nft: a ban failed\n");
      return 1;
    }
  }
  print_latencies(count, milliseconds);
  return is_element(fresh_address(rounds - 1)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto number = [&](std::size_t at) { return vekdor::bench::count_argument(args, at); };
  try {
    if (args.size() == 2 && args[0] == "fill") {
      return fill(number(1));
    }
    if (args.size() == 3 && args[0] == "batch" && number(1) > 0) {
      return batch(number(1), args[2]);
    }
    if (args.size() == 4 && args[0] == "backend-ban" && number(2) > 0) {
      return backend_ban(number(1), number(2), args[3]);
    }
    if (args.size() == 3 && args[0] == "registry-ban" && number(2) > 0) {
      return registry_ban(number(1), number(2));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sentrel_bench_nft: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: sentrel_bench_nft fill N | batch N netlink|library|sudo | "
               "backend-ban N ROUNDS netlink|library|sudo | "
               "registry-ban N ROUNDS\n");
  return 2;
}
