// What one ban costs against the instant stand-in firewall, taken apart. The
// parts of each benchmark are timed in turn within every iteration, so that
// the disk and the machine are in the same state for each part of a pair.
//
// ban_instant_firewall/entries:N (time: the ban at a list of N entries; the
// list is put back to N, untimed, after each ban), with counters
//   exec   the ban's command alone: popen of /bin/sh, which runs the stand-in
//   spawn  the stand-in started straight, without a shell, its output read:
//          what a bare `sudo ufw ...` from an administrator's shell costs
//          besides ufw itself
//
// store_rewrite/entries:N (time: the registry's store rewrite for N + 1
// entries, its two halves added), with counters
//   serialise  the first half: the lines built
//   replace    the second half: the built bytes durably replaced
//   raw        the same bytes through the bare system calls: open of a new
//              file, one write, fsync, close, rename, fsync of the directory
//
// store_append/entries:N (time: what a ban costs the store, ban_store's
// append of one line to a store of N entries: open, one write, fdatasync,
// close), with counter
//   raw        the same line through the bare system calls
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ban_store.hpp"
#include "bench_support.hpp"
#include "common/durable_file.hpp"
#include "firewall_command.hpp"
#include "repeat_policy.hpp"
#include "store_format.hpp"
#include "vekdor/exec.hpp"

namespace vekdor::bench {
namespace {

constexpr unsigned store_mode = 0644;

// Runs `step` and returns the seconds it took.
template <typename Step>
double seconds_of(Step step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

benchmark::Counter per_iteration(double total_seconds) {
  return benchmark::Counter(total_seconds, benchmark::Counter::kAvgIterations);
}

// Runs `arguments` (argv[0] included, looked up on PATH) straight through
// posix_spawnp, reads its standard output to the end and waits for it.
// Returns false when it could not be started or did not exit 0.
bool spawn_and_read(const std::vector<std::string>& arguments) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  char buffer[256];
  while (started == 0 && ::read(output[0], buffer, sizeof buffer) > 0) {
  }
  ::close(output[0]);
  int status = 0;
  return started == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void ban_instant_firewall(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  sentrel& registry = loaded_registry(entries);
  const std::string command = firewall::ban_command(absent_address);
  const std::vector<std::string> bare = {"sudo", "ufw",          "prepend", "deny",
                                         "from", absent_address, "to",      "any"};
  double exec_total = 0;
  double spawn_total = 0;
  for (auto _ : state) {
    bool banned = false;
    state.SetIterationTime(seconds_of([&] { banned = registry.ban(absent_address); }));
    registry.unban(entries);  // the newest entry, just appended
    exec_total += seconds_of([&] { benchmark::DoNotOptimize(exec(command)); });
    bool spawned = false;
    spawn_total += seconds_of([&] { spawned = spawn_and_read(bare); });
    if (!banned || !spawned) {
      state.SkipWithError(banned ? "the stand-in did not run" : "ban failed");
      break;
    }
  }
  state.counters["exec"] = per_iteration(exec_total);
  state.counters["spawn"] = per_iteration(spawn_total);
}

bool raw_write(const std::string& path, const std::string& directory, std::string_view bytes) {
  const std::string temporary = path + ".new";
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, store_mode);
  if (file < 0) {
    return false;
  }
  const bool written =
      ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::fsync(file) == 0;
  if (::close(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    return false;
  }
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  return dir >= 0 && ::close(dir) == 0 && synced;
}

void store_rewrite(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0)) + 1;
  const std::vector<_ban> list = bans(entries, std::time(nullptr));
  const std::string store = write_store(entries, std::time(nullptr));
  const std::string raw_store = write_store(entries, std::time(nullptr));
  double serialise_total = 0;
  double replace_total = 0;
  double raw_total = 0;
  std::string buffer;  // kept between rewrites, as the registry keeps its own
  for (auto _ : state) {
    std::string_view bytes;
    const double serialise =
        seconds_of([&] { bytes = store::write_contents(list, never_expires_seconds, buffer); });
    bool replaced = false;
    const double replace = seconds_of([&] {
      replaced = durable_file::replace(store, bytes, store_mode) == durable_file::replaced::durably;
    });
    bool written = false;
    raw_total += seconds_of([&] { written = raw_write(raw_store, scratch_dir(), bytes); });
    serialise_total += serialise;
    replace_total += replace;
    state.SetIterationTime(serialise + replace);
    if (!replaced || !written) {
      state.SkipWithError(replaced ? "raw write failed" : "replace failed");
      break;
    }
  }
  state.counters["serialise"] = per_iteration(serialise_total);
  state.counters["replace"] = per_iteration(replace_total);
  state.counters["raw"] = per_iteration(raw_total);
}

bool raw_append(const std::string& path, std::string_view bytes) {
  const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0) {
    return false;
  }
  const bool written =
      ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::fdatasync(file) == 0;
  return ::close(file) == 0 && written;
}

void store_append(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  std::vector<_ban> list = bans(entries, std::time(nullptr));
  ban_store store(write_store(entries, std::time(nullptr)),
                  repeat_policy{never_expires_minutes, 1, 0, 10080});
  const std::string raw_store = write_store(entries, std::time(nullptr));
  const _ban banned = list.empty() ? bans(1, std::time(nullptr)).front() : list.front();
  std::string line;
  const std::string_view bytes = store::write_contents({banned}, never_expires_seconds, line);
  double raw_total = 0;
  for (auto _ : state) {
    list.push_back(banned);
    bool appended = false;
    state.SetIterationTime(seconds_of([&] { appended = store.append(list, entries); }));
    list.pop_back();
    bool written = false;
    raw_total += seconds_of([&] { written = raw_append(raw_store, bytes); });
    if (!appended || !written) {
      state.SkipWithError(appended ? "raw append failed" : "append failed");
      break;
    }
  }
  state.counters["raw"] = per_iteration(raw_total);
}

void store_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("entries")->Arg(10)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(100'000);
  benchmark->MinTime(0.5)->UseManualTime();
}

BENCHMARK(ban_instant_firewall)->Apply(store_sizes);
BENCHMARK(store_rewrite)->Apply(store_sizes);
BENCHMARK(store_append)->Apply(store_sizes);

}  // namespace
}  // namespace vekdor::bench
