// Loading the store, which is all a restart does for its bans (no firewall
// command is run for them), beside a plain line-reading loop over the same
// file; and a registry's whole life over an empty store.
//
// Destruction waits for the sweeper: a registry destroyed before its
// sweeper thread has looked at the run flag stops at once
// (construct_and_destroy); one whose sweeper is already in its wait stops
// when the current one-second step of that wait ends
// (construct_live_destroy, which lets the sweeper start first, untimed).
//
// load_store times the constructor alone (manual time): the load, plus the
// fixed cost of starting the sweeper that lines:0 shows. The registries are
// destroyed after the timed loop, together, since each takes about a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace vekdor::bench {
namespace {

void load_store(benchmark::State& state) {
  const std::string path =
      write_store(static_cast<std::size_t>(state.range(0)), std::time(nullptr));
  std::vector<std::unique_ptr<sentrel>> loaded;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    loaded.push_back(std::make_unique<sentrel>(never_expires_minutes, never_expires_minutes,
                                               unreachable_limit, path));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
  destroy_together(loaded);
}

void read_lines_plain(benchmark::State& state) {
  const std::string path =
      write_store(static_cast<std::size_t>(state.range(0)), std::time(nullptr));
  for (auto _ : state) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
}

void construct_and_destroy(benchmark::State& state) {
  const std::string path = write_store(0, std::time(nullptr));
  for (auto _ : state) {
    sentrel registry(never_expires_minutes, never_expires_minutes, unreachable_limit, path);
    benchmark::DoNotOptimize(&registry);
  }
}

void construct_live_destroy(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string path = write_store(0, std::time(nullptr));
  for (auto _ : state) {
    auto start = clock::now();
    auto registry = std::make_unique<sentrel>(never_expires_minutes, never_expires_minutes,
                                              unreachable_limit, path);
    std::chrono::duration<double> took = clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = clock::now();
    registry.reset();
    took += clock::now() - start;
    state.SetIterationTime(took.count());
  }
}

BENCHMARK(load_store)->ArgName("lines")->Arg(0)->Arg(1'000)->Iterations(20)->UseManualTime();
BENCHMARK(load_store)->ArgName("lines")->Arg(100'000)->Iterations(10)->UseManualTime();
BENCHMARK(load_store)->ArgName("lines")->Arg(1'000'000)->Iterations(3)->UseManualTime();
BENCHMARK(read_lines_plain)->ArgName("lines")->Arg(1'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(construct_and_destroy)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(construct_live_destroy)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vekdor::bench
