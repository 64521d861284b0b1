// Times the fleet between two hosts, A (this process) and B (a child forked
// before any thread starts), both on one nats-server:
//   propagation  ban() called on A until B's registry holds the ban, which it
//                records only once its firewall rule is in force; one ban at a
//                time, p50/p99 over --count bans
//   throughput   --burst bans made on A by eight threads, until B holds all
//   local cost   ban() on A alone, without and with the fleet joined
// Usage: sentrel_bench_fleet --url URL --dir DIR [--firewall ufw|nftables]
//                            [--count N] [--burst N]
// With nftables each host owns its own table (sentrel_a, sentrel_b); run it
// inside a private network namespace (bench/fleet.sh does). With ufw the
// `sudo` and `ufw` first on PATH are used; each host gets its own stand-in
// state directory under DIR.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "numbered_address.hpp"
#include "run_program.hpp"
#include "vekdor/fleet.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
  std::string url;
  std::string dir;
  bool nftables = false;
  std::size_t count = 500;
  std::size_t burst = 5000;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
      .count();
}

vekdor::options registry_options(const settings& s, const std::string& host) {
  vekdor::options o;
  o.db_path = s.dir + "/" + host + ".db";
  o.cut_connections = false;
  if (s.nftables) {
    o.firewall = vekdor::firewall_kind::nftables;
    o.nft_table = "sentrel_" + host;
  }
  return o;
}

vekdor::fleet_options fleet_options(const settings& s, const std::string& host) {
  vekdor::fleet_options f;
  f.servers = {s.url};
  f.bucket = "bench";
  f.host_name = host;
  f.longest_ban_minutes = 60;
  return f;
}

void wait_synced(const vekdor::fleet& f) {
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  while (!f.synced()) {
    if (clock_type::now() > deadline) {
      std::cerr << "fleet bench: no sync with "
                << "the bucket within 30 s\n";
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Host B: reports on `out` the time at which each awaited address is held.
// Reads from `in` one line per awaited batch: "FIRST COUNT".
int run_b(const settings& s, FILE* in, FILE* out) {
  if (!s.nftables) {
    ::setenv("SENTREL_FAKEFW_DIR", (s.dir + "/fakefw_b").c_str(), 1);
  }
  vekdor::sentrel registry(registry_options(s, "b"));
  vekdor::fleet f(registry, fleet_options(s, "b"));
  wait_synced(f);
  std::fprintf(out, "ready\n");
  std::fflush(out);
  std::size_t first = 0;
  std::size_t count = 0;
  while (std::fscanf(in, "%zu %zu", &first, &count) == 2) {
    for (std::size_t i = first; i < first + count; ++i) {
      const std::string address = vekdor::testing::numbered_address(i);
      while (!registry.is_banned(address)) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    std::fprintf(out, "%lld\n", static_cast<long long>(now_ns()));
    std::fflush(out);
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Mean ban() time in microseconds over `count` new addresses from `first`.
double mean_ban_us(vekdor::sentrel& registry, std::size_t first, std::size_t count) {
  const auto start = clock_type::now();
  for (std::size_t i = first; i < first + count; ++i) {
    registry.ban(vekdor::testing::numbered_address(i));
  }
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count() /
         static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--url") {
      s.url = value;
    } else if (flag == "--dir") {
      s.dir = value;
    } else if (flag == "--firewall") {
      s.nftables = value == "nftables";
    } else if (flag == "--count") {
      s.count = std::stoul(value);
    } else if (flag == "--burst") {
      s.burst = std::stoul(value);
    }
  }
  if (s.url.empty() || s.dir.empty()) {
    std::cerr << "usage: sentrel_bench_fleet --url URL --dir DIR [--firewall ufw|nftables] "
                 "[--count N] [--burst N]\n";
    return 2;
  }
  int to_b[2];
  int from_b[2];
  if (::pipe(to_b) != 0 || ::pipe(from_b) != 0) {
    std::perror("pipe");
    return 1;
  }
  vekdor::testing::child_program host_b([&] {
    ::close(to_b[1]);
    ::close(from_b[0]);
    return run_b(s, ::fdopen(to_b[0], "r"), ::fdopen(from_b[1], "w"));
  });
  ::close(to_b[0]);
  ::close(from_b[1]);
  FILE* to = ::fdopen(to_b[1], "w");
  FILE* from = ::fdopen(from_b[0], "r");
  if (!s.nftables) {
    ::setenv("SENTREL_FAKEFW_DIR", (s.dir + "/fakefw_a").c_str(), 1);
  }
  char line[64];
  if (std::fgets(line, sizeof line, from) == nullptr) {
    std::cerr << "fleet bench: host B did not start\n";
    return 1;
  }
  auto registry = std::make_unique<vekdor::sentrel>(registry_options(s, "a"));
  // The local cost first, before the fleet is joined, then with it.
  std::size_t next = 0;
  const std::size_t cost_bans = std::min<std::size_t>(s.count, 200);
  const double alone_us = mean_ban_us(*registry, next, cost_bans);
  next += cost_bans;
  auto f = std::make_unique<vekdor::fleet>(*registry, fleet_options(s, "a"));
  wait_synced(*f);
  // B catches up with the bans made before the fleet was joined.
  std::fprintf(to, "0 %zu\n", next);
  std::fflush(to);
  if (std::fgets(line, sizeof line, from) == nullptr) {
    return 1;
  }
  const double joined_us = mean_ban_us(*registry, next, cost_bans);
  std::fprintf(to, "%zu %zu\n", next, cost_bans);
  std::fflush(to);
  if (std::fgets(line, sizeof line, from) == nullptr) {
    return 1;
  }
  next += cost_bans;

  std::vector<double> propagation_ms;
  for (std::size_t i = 0; i < s.count; ++i, ++next) {
    std::fprintf(to, "%zu 1\n", next);
    std::fflush(to);
    const std::int64_t start = now_ns();
    registry->ban(vekdor::testing::numbered_address(next));
    if (std::fgets(line, sizeof line, from) == nullptr) {
      return 1;
    }
    propagation_ms.push_back(static_cast<double>(std::atoll(line) - start) / 1e6);
  }

  std::fprintf(to, "%zu %zu\n", next, s.burst);
  std::fflush(to);
  // Eight callers at once, as a busy host's threads would ban.
  constexpr std::size_t callers = 8;
  const std::int64_t burst_start = now_ns();
  std::vector<std::thread> banning;
  for (std::size_t t = 0; t < callers; ++t) {
    banning.emplace_back([&, t] {
      for (std::size_t i = t; i < s.burst; i += callers) {
        registry->ban(vekdor::testing::numbered_address(next + i));
      }
    });
  }
  for (auto& t : banning) {
    t.join();
  }
  const std::int64_t burst_made = now_ns();
  if (std::fgets(line, sizeof line, from) == nullptr) {
    return 1;
  }
  const double burst_s = static_cast<double>(std::atoll(line) - burst_start) / 1e9;

  std::printf("firewall: %s\n", s.nftables ? "nftables (kernel set)" : "ufw (stand-in on PATH)");
  std::printf(
      "propagation ban() on A -> held on B, %zu bans one at a time: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      s.count, percentile(propagation_ms, 0.5), percentile(propagation_ms, 0.99),
      percentile(propagation_ms, 1.0));
  std::printf(
      "throughput: %zu bans made on A by 8 threads in %.2f s, all held on B after %.2f s: %.0f "
      "bans/s\n",
      s.burst, static_cast<double>(burst_made - burst_start) / 1e9, burst_s,
      static_cast<double>(s.burst) / burst_s);
  std::printf("local ban() on A: %.1f us alone, %.1f us with the fleet joined\n", alone_us,
              joined_us);
  std::fclose(to);
  f.reset();
  registry.reset();
  host_b.wait();
  return 0;
}
