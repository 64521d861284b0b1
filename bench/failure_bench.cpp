// fail on the path that bans nothing: an address already counting, far from
// the limit. All threads share one registry, so they meet on fail_lock.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "bench_support.hpp"

namespace vekdor::bench {
namespace {

// Coprime with every counter count used below, so a thread visits the
// counters in a scattered order instead of walking neighbouring tree nodes.
constexpr std::size_t scatter_step = 40'503;

// The addresses counted in counting_registry(count). Built on the first
// (single-threaded) call; later calls only look the list up.
const std::vector<std::string>& counted_addresses(std::size_t count) {
  static std::map<std::size_t, std::vector<std::string>> lists;
  const auto found = lists.find(count);
  if (found != lists.end()) {
    return found->second;
  }
  return lists.emplace(count, numbered_addresses(count)).first->second;
}

// Builds the shared registry and address list before the threads start.
void prepare_counters(const benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  counting_registry(count);
  counted_addresses(count);
}

void fail_without_ban(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  sentrel& registry = counting_registry(count);
  const std::vector<std::string>& counted = counted_addresses(count);
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * (count / 16) % count;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.fail(counted[next]));
    next = (next + scatter_step) % count;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(fail_without_ban)
    ->ArgName("counters")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Setup(prepare_counters)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

}  // namespace
}  // namespace vekdor::bench
