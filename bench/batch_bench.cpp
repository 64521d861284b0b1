// Bans under load, against the instant stand-in:
//   bans_from_threads   1,000 bans of new addresses made by 32 threads at
//                       once, from the first call to the last return; the
//                       bans that arrive while a batch runs go into the next
//   fail_beside_a_ban   the latency of fail for counted addresses under 16
//                       threads while another thread keeps a ban in flight
//                       all the time; p50 and p99 in microseconds
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace vekdor::bench {
namespace {

std::string store_path(const char* name) { return scratch_dir() + "/" + name; }

void bans_from_threads(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto total = static_cast<std::size_t>(state.range(1));
  std::size_t round = 0;
  std::vector<std::unique_ptr<sentrel>> used;
  for (auto _ : state) {
    used.push_back(std::make_unique<sentrel>(
        never_expires_minutes, never_expires_minutes, unreachable_limit,
        store_path(("threads" + std::to_string(round++) + ".db").c_str())));
    sentrel& registry = *used.back();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        for (std::size_t at = next++; at < total; at = next++) {
          if (!registry.ban(numbered_address(at))) {
            failed = true;
          }
        }
      });
    }
    for (std::thread& caller : callers) {
      caller.join();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (failed || registry.bans().size() != total) {
      state.SkipWithError("a ban failed");
      break;
    }
  }
  destroy_together(used);
}

void fail_beside_a_ban(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t calls_per_thread = 20'000;
  std::vector<std::unique_ptr<sentrel>> used;
  for (auto _ : state) {
    used.push_back(std::make_unique<sentrel>(never_expires_minutes, never_expires_minutes,
                                             unreachable_limit, store_path("fail.db")));
    sentrel& registry = *used.back();
    std::atomic<bool> banning{true};
    std::thread banner([&] {
      for (std::size_t at = 1'000'000; banning; ++at) {
        registry.ban(numbered_address(at));
      }
    });
    std::vector<std::vector<double>> latencies(threads);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        latencies[t].reserve(calls_per_thread);
        for (std::size_t call = 0; call < calls_per_thread; ++call) {
          const std::string address = numbered_address(t * calls_per_thread + call % 1000);
          const auto start = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(registry.fail(address));
          const std::chrono::duration<double, std::micro> took =
              std::chrono::steady_clock::now() - start;
          latencies[t].push_back(took.count());
        }
      });
    }
    for (std::thread& caller : callers) {
      caller.join();
    }
    banning = false;
    banner.join();
    std::vector<double> all;
    for (const std::vector<double>& one : latencies) {
      all.insert(all.end(), one.begin(), one.end());
    }
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["max_us"] = all.back();
    state.counters["bans_meanwhile"] = static_cast<double>(registry.bans().size());
  }
  destroy_together(used);
}

BENCHMARK(bans_from_threads)
    ->ArgNames({"threads", "bans"})
    ->Args({32, 1'000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(fail_beside_a_ban)
    ->ArgName("threads")
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vekdor::bench
