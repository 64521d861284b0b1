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
// load_store times the constructor alone (manual time): the lock, the load,
// plus the fixed cost of starting the sweeper that lines:0 shows. Each
// iteration loads its own copy of the store (one registry holds a store at a
// time), written untimed; the registries are destroyed after the timed
// loop, together, since each takes about a second. load_store_own_expiry is
// the same over lines of the second form (ADDRESS-@BANNED_AT,EXPIRES_AT),
// which escalated and imported bans are stored in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "store_format.hpp"
#include "temp_dir.hpp"

namespace vekdor::bench {
namespace {

// Loads copies of the store at `path` with a registry whose bans last
// `ban_minutes`.
void load_copies(benchmark::State& state, const std::string& path, std::uint32_t ban_minutes) {
  const std::string text = testing::read_file(path);
  std::vector<std::unique_ptr<sentrel>> loaded;
  for (auto _ : state) {
    const std::string copy = path + "." + std::to_string(loaded.size()) + ".copy";
    testing::write_file(copy, text);
    const auto start = std::chrono::steady_clock::now();
    loaded.push_back(
        std::make_unique<sentrel>(ban_minutes, never_expires_minutes, unreachable_limit, copy));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
  destroy_together(loaded);
}

void load_store(benchmark::State& state) {
  load_copies(state, write_store(static_cast<std::size_t>(state.range(0)), std::time(nullptr)),
              never_expires_minutes);
}

void load_store_own_expiry(benchmark::State& state) {
  // Written as if the default length were 0, so every line carries its own
  // expiry.
  const std::string path = write_store(0, std::time(nullptr));
  std::string text;
  testing::write_file(
      path, std::string(store::write_contents(
                bans(static_cast<std::size_t>(state.range(0)), std::time(nullptr)), 0, text)));
  load_copies(state, path, never_expires_minutes);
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
BENCHMARK(load_store_own_expiry)->ArgName("lines")->Arg(100'000)->Iterations(10)->UseManualTime();
BENCHMARK(read_lines_plain)->ArgName("lines")->Arg(1'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(construct_and_destroy)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(construct_live_destroy)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vekdor::bench
