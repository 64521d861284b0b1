// is_banned and is_in_white_list for an address that is not on the list, the
// common case: both look the address up in hash sets, whatever the list's
// length.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

namespace vekdor::bench {
namespace {

void is_banned_absent(benchmark::State& state) {
  sentrel& registry = loaded_registry(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.is_banned(absent_address));
  }
}

// Also reports, as fill_s, how long add_white_list took to fill the list
// (one hash insertion per address).
void is_in_white_list_absent(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  sentrel& registry = white_listed_registry(entries);
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.is_in_white_list(absent_address));
  }
  state.counters["fill_s"] = white_list_fill_seconds(entries);
}

BENCHMARK(is_banned_absent)->ArgName("entries")->Arg(10)->Arg(1'000)->Arg(100'000);
BENCHMARK(is_in_white_list_absent)->ArgName("entries")->Arg(10)->Arg(1'000)->Arg(100'000);

}  // namespace
}  // namespace vekdor::bench
