// sentrel_bench_nft_registry MODE ...   (bench/nftables.sh runs it inside a
// private namespace; it changes that namespace's nftables table inet sentrel)
//
// The registry's batched paths with the kernel-set firewall, one registry
// per mode:
//   threads-ban BANS THREADS on|off
//       BANS bans of new addresses from THREADS threads at once, connection
//       cutting on or off; prints "threads_ban BANS threads T cut on|off
//       seconds S", from the first call to the last return.
//   restart N empty|full|read-back
//       A registry constructed over a store of N bans: the load, the index
//       and the reconcile with the live set, which is empty (a reboot) or
//       already holds the N bans (a process restart: a first registry over
//       the same store filled it and was destroyed, leaving the record of
//       the sets that the start trusts; read-back: the same with that record
//       deleted, so the start reads the sets back); prints "restart N
//       empty|full|read-back seconds S own_mb O peak_above_own_mb P": O is
//       the resident memory the constructed registry holds (freed memory
//       given back), P how far the peak during construction rose above it.
//   sweep N
//       A registry over a store of N bans that all expired; one sweeper pass
//       lifts them all (run through the test peer, not after the sweeper's
//       minute); prints "sweep N seconds S".
//   cut ENTRIES ADDRESSES in-process|command
//       ENTRIES tracking entries made without traffic (conntrack -R, one
//       UDP entry per address, 10.0.0.0/8 numbered), then one cut of the
//       first ADDRESSES of them through the named path; prints "cut
//       ADDRESSES entries ENTRIES PATH seconds S" and checks that the cut
//       entries are gone and the others stay.
//   fail-beside-ban THREADS
//       fail for counted addresses from THREADS threads while another thread
//       keeps a ban in flight all the time; prints "fail_beside_ban THREADS
//       p50_us A p99_us B max_us C bans_meanwhile D".
// Each mode checks the live set afterwards (an address it banned is an
// element; after the sweep, none of the lifted ones is). Exit status 0, 1
// when a step failed, 2 on usage.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "firewall/connection_cutter.hpp"
#include "sentrel_test_peer.hpp"
#include "vekdor/exec.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using steady = std::chrono::steady_clock;
using vekdor::bench::numbered_address;

constexpr const char* table = "sentrel";
constexpr std::time_t ten_days = std::time_t{10} * 24 * 3600;

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

vekdor::options kernel_set_options(const std::string& store, bool cut) {
  vekdor::options settings;
  settings.ban_minutes = vekdor::bench::never_expires_minutes;
  settings.fail_minutes = vekdor::bench::never_expires_minutes;
  settings.fail_limit = vekdor::bench::unreachable_limit;
  settings.db_path = store;
  settings.firewall = vekdor::firewall_kind::nftables;
  settings.nft_table = table;
  settings.cut_connections = cut;
  return settings;
}

std::string empty_store() { return vekdor::bench::scratch_dir() + "/empty.db"; }

bool expect_element(const std::string& address, bool wanted) {
  if (vekdor::bench::is_ipv4_set_element(table, address) == wanted) {
    return true;
  }
  std::fprintf(stderr, "sentrel_bench_nft_registry: %s is %san element of the live set\n",
               address.c_str(), wanted ? "not " : "");
  return false;
}

int threads_ban(std::size_t total, std::size_t threads, bool cut) {
  vekdor::sentrel registry(kernel_set_options(empty_store(), cut));
  bool all_banned = false;
  const double took = vekdor::bench::ban_from_threads(registry, total, threads, all_banned);
  std::printf("threads_ban %zu threads %zu cut %s seconds %.3f\n", total, threads,
              cut ? "on" : "off", took);
  if (!all_banned || registry.bans().size() != total) {
    std::fprintf(stderr, "sentrel_bench_nft_registry: a ban failed\n");
    return 1;
  }
  return expect_element(numbered_address(0), true) &&
                 expect_element(numbered_address(total - 1), true)
             ? 0
             : 1;
}

// A field of /proc/self/status ("VmRSS", "VmHWM"), in megabytes.
double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::stod(line.substr(prefix.size())) / 1024;  // kB
    }
  }
  return 0;
}

// Starts the peak resident memory anew from the current one.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

int restart(std::size_t count, const std::string& mode) {
  const std::string store = vekdor::bench::write_store(count, std::time(nullptr));
  if (mode != "empty") {
    const vekdor::sentrel filler(kernel_set_options(store, false));
  }
  if (mode == "read-back") {
    std::remove((store + ".nft-state").c_str());
  }
  reset_peak();
  const double before_mb = status_mb("VmRSS");
  const steady::time_point start = steady::now();
  const vekdor::sentrel registry(kernel_set_options(store, false));
  const double took = seconds_since(start);
  const double peak_mb = status_mb("VmHWM");
  malloc_trim(0);
  const double own_mb = status_mb("VmRSS") - before_mb;
  std::printf("restart %zu %s seconds %.3f own_mb %.0f peak_above_own_mb %.0f\n", count,
              mode.c_str(), took, own_mb, peak_mb - before_mb - own_mb);
  return expect_element(numbered_address(count - 1), true) ? 0 : 1;
}

// How many tracking entries there are.
std::size_t tracked_entries() {
  const vekdor::command_result counted = vekdor::run_command(
      {"conntrack", "-C"}, "", vekdor::standard_error::in_output, std::chrono::minutes(1));
  return static_cast<std::size_t>(std::strtoull(counted.output.c_str(), nullptr, 10));
}

int cut(std::size_t entries, std::size_t count, const std::string& path) {
  std::string lines;
  for (std::size_t at = 0; at < entries; ++at) {
    lines += "-I -p udp -s " + numbered_address(at) +
             " -d 198.51.100.1 --sport 1000 --dport 53 -t 600\n";
  }
  vekdor::run_command({"conntrack", "-R", "-"}, lines, vekdor::standard_error::in_output,
                      std::chrono::minutes(10));
  if (tracked_entries() < entries) {
    std::fprintf(stderr, "sentrel_bench_nft_registry: only %zu tracking entries were made\n",
                 tracked_entries());
    return 1;
  }
  std::vector<std::string> addresses;
  for (std::size_t at = 0; at < count; ++at) {
    addresses.push_back(numbered_address(at));
  }
  vekdor::firewall::connection_cutter cutter(
      std::chrono::minutes(30), path == "command" ? vekdor::firewall::cut_path::command
                                                  : vekdor::firewall::cut_path::automatic);
  const steady::time_point start = steady::now();
  const bool done = cutter.cut(addresses);
  std::printf("cut %zu entries %zu %s seconds %.3f\n", count, entries, path.c_str(),
              seconds_since(start));
  const std::size_t left = tracked_entries();
  if (!done || left != entries - count) {
    std::fprintf(stderr, "sentrel_bench_nft_registry: %zu entries left, %zu wanted\n", left,
                 entries - count);
    return 1;
  }
  return 0;
}

int sweep(std::size_t count) {
  // A ban lasts one minute; every stored ban is ten days old. The restart's
  // reconcile puts each into the set with the backend's grace timeout, so the
  // pass finds them live.
  vekdor::options settings =
      kernel_set_options(vekdor::bench::write_store(count, std::time(nullptr) - ten_days), false);
  settings.ban_minutes = 1;
  vekdor::sentrel registry(settings);
  if (!expect_element(numbered_address(count - 1), true)) {
    return 1;
  }
  const steady::time_point start = steady::now();
  vekdor::sentrel_test_peer::lift_expired_bans(registry);
  std::printf("sweep %zu seconds %.3f\n", count, seconds_since(start));
  if (!vekdor::sentrel_test_peer::banned(registry).empty()) {
    std::fprintf(stderr, "sentrel_bench_nft_registry: the pass left bans behind\n");
    return 1;
  }
  return expect_element(numbered_address(0), false) &&
                 expect_element(numbered_address(count - 1), false)
             ? 0
             : 1;
}

int fail_beside_ban(std::size_t threads) {
  vekdor::sentrel registry(kernel_set_options(empty_store(), false));
  const vekdor::bench::fail_latencies measured =
      vekdor::bench::fail_beside_ban_latencies(registry, threads);
  std::printf("fail_beside_ban %zu p50_us %.2f p99_us %.2f max_us %.1f bans_meanwhile %zu\n",
              threads, measured.p50_us, measured.p99_us, measured.max_us, measured.bans_meanwhile);
  if (measured.bans_failed || measured.bans_meanwhile == 0) {
    std::fprintf(stderr, "sentrel_bench_nft_registry: no ban was in flight or a ban failed\n");
    return 1;
  }
  return expect_element(numbered_address(1'000'000), true) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto number = [&](std::size_t at) { return vekdor::bench::count_argument(args, at); };
  try {
    if (args.size() == 4 && args[0] == "threads-ban" && number(1) > 0 && number(2) > 0 &&
        (args[3] == "on" || args[3] == "off")) {
      return threads_ban(number(1), number(2), args[3] == "on");
    }
    if (args.size() == 3 && args[0] == "restart" && number(1) > 0 &&
        (args[2] == "empty" || args[2] == "full" || args[2] == "read-back")) {
      return restart(number(1), args[2]);
    }
    if (args.size() == 4 && args[0] == "cut" && number(2) > 0 && number(2) <= number(1) &&
        (args[3] == "in-process" || args[3] == "command")) {
      return cut(number(1), number(2), args[3]);
    }
    if (args.size() == 2 && args[0] == "sweep" && number(1) > 0) {
      return sweep(number(1));
    }
    if (args.size() == 2 && args[0] == "fail-beside-ban" && number(1) > 0) {
      return fail_beside_ban(number(1));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sentrel_bench_nft_registry: %s\n", error.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: sentrel_bench_nft_registry threads-ban BANS THREADS on|off | restart N empty|full | "
      "sweep N | cut ENTRIES ADDRESSES in-process|command | fail-beside-ban THREADS\n");
  return 2;
}
