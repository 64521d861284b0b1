// The sweeper's passes, run directly through the test peer instead of waiting
// for the sweeper's minute.
//   lift_pass_none_expired   the ban pass over bans of which none has expired
//   lift_pass_all_expired    the ban pass that lifts every ban, against the
//                            instant stand-in: one command and one store
//                            rewrite per ban, each rewrite of the list left
//   drop_pass_none_expired   the failure pass over counters none of which
//                            has expired
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::bench {
namespace {

constexpr std::time_t ten_days = std::time_t{10} * 24 * 3600;

void lift_pass_none_expired(benchmark::State& state) {
  sentrel& registry = loaded_registry(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    sentrel_test_peer::lift_expired_bans(registry);
  }
}

void lift_pass_all_expired(benchmark::State& state) {
  const auto bans = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<sentrel>> swept;
  for (auto _ : state) {
    // A ban lasts one minute; every stored ban is ten days old.
    swept.push_back(std::make_unique<sentrel>(1, never_expires_minutes, unreachable_limit,
                                              write_store(bans, std::time(nullptr) - ten_days)));
    const auto start = std::chrono::steady_clock::now();
    sentrel_test_peer::lift_expired_bans(*swept.back());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (!sentrel_test_peer::banned(*swept.back()).empty()) {
      state.SkipWithError("the pass left bans behind");
      break;
    }
  }
  destroy_together(swept);
}

void drop_pass_none_expired(benchmark::State& state) {
  sentrel& registry = counting_registry(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    sentrel_test_peer::drop_expired_failures(registry);
  }
}

BENCHMARK(lift_pass_none_expired)->ArgName("bans")->Arg(100'000);
// One pass each: it already averages over every ban it lifts.
BENCHMARK(lift_pass_all_expired)
    ->ArgName("bans")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(drop_pass_none_expired)->ArgName("counters")->Arg(100'000);

}  // namespace
}  // namespace vekdor::bench
