// Bans under load, against the instant stand-in:
//   bans_from_threads   1,000 bans of new addresses made by 32 threads at
//                       once, from the first call to the last return; the
//                       bans that arrive while a batch runs go into the next
//   fail_beside_a_ban   the latency of fail for counted addresses under 16
//                       threads while another thread keeps a ban in flight
//                       all the time; p50 and p99 in microseconds
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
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
    bool all_banned = false;
    state.SetIterationTime(ban_from_threads(registry, total, threads, all_banned));
    if (!all_banned || registry.bans().size() != total) {
      state.SkipWithError("a ban failed");
      break;
    }
  }
  destroy_together(used);
}

void fail_beside_a_ban(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<sentrel>> used;
  for (auto _ : state) {
    used.push_back(std::make_unique<sentrel>(never_expires_minutes, never_expires_minutes,
                                             unreachable_limit, store_path("fail.db")));
    const fail_latencies measured = fail_beside_ban_latencies(*used.back(), threads);
    state.counters["p50_us"] = measured.p50_us;
    state.counters["p99_us"] = measured.p99_us;
    state.counters["max_us"] = measured.max_us;
    state.counters["bans_meanwhile"] = static_cast<double>(measured.bans_meanwhile);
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
