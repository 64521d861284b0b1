// Runs every benchmark against the instant stand-in firewall, then prints the
// comparisons the numbers are for: each cost beside its baseline, as a ratio,
// and the goals they are held against.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace vekdor::bench {
namespace {

// Prints as the console reporter does and keeps each run's real time per
// iteration ("time") and its counters, by run name, for the summary.
class recording_reporter : public benchmark::ConsoleReporter {
 public:
  // Coloured only on a terminal, so that a saved run reads as plain text.
  recording_reporter()
      : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  // The library hands over finished runs here while others are still to come, so the summary can
  // only be printed once RunSpecifiedBenchmarks has returned. A later run with the same name
  // overwrites the earlier one's values.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as a mean, and runs that ended in SkipWithError, are left out and show
      // as missing in the summary. The iteration test guards the division below.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        std::map<std::string, double>& values = values_[run.benchmark_name()];
        // The accumulated time is in seconds whatever unit the console shows, and for a manually
        // timed run it is the sum of what SetIterationTime was given: 0.5 s over 250 iterations is
        // kept as 0.002.
        values["time"] = run.real_accumulated_time / static_cast<double>(run.iterations);
        for (const auto& [name, counter] : run.counters) {
          // The library has already applied the counter's flags, so a kAvgIterations total arrives
          // divided by the iterations and must not be divided again.
          values[name] = counter.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The value `what` ("time" or a counter) of the run whose name starts with
  // `family` + "/" + `argument` (and then "/" or the end); negative when that
  // did not run.
  double value(const std::string& family, const std::string& argument,
               const std::string& what = "time") const {
    const std::string prefix = argument.empty() ? family : family + "/" + argument;
    for (const auto& [name, values] : values_) {
      // The name must end after the prefix or go on with a slash, or a size would also match a
      // longer one with the same first digits: "store_rewrite/entries:10" has to find its own run
      // and not the one for entries:100.
      if (name.compare(0, prefix.size(), prefix) == 0 &&
          (name.size() == prefix.size() || name[prefix.size()] == '/')) {
        // The first matching name in map order decides, even when it lacks `what`, so an argument
        // that fits several runs has to be spelled out further to pick one.
        const auto found = values.find(what);
        return found == values.end() ? -1 : found->second;
      }
    }
    return -1;
  }

 private:
  std::map<std::string, std::map<std::string, double>> values_;
};

// Milliseconds, microseconds or nanoseconds with the unit, or "-" when missing.
std::string duration(double seconds) {
  char text[32];
  if (seconds < 0) {
    return "-";
  }
  // Each branch scales to the unit its threshold begins, so 0.002 s prints as "2.000 ms" and
  // 0.00025 s as "250.00 us".
  if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
  }
  return text;
}

// Formats a quotient, such as 0.003 over 0.002 as "1.50x". A missing value on either side gives
// "-", and so does a denominator of zero.
std::string ratio(double numerator, double denominator) {
  char text[32];
  if (numerator < 0 || denominator <= 0) {
    return "-";
  }
  std::snprintf(text, sizeof text, "%.2fx", numerator / denominator);
  return text;
}

// Passes a missing operand on as -1. Subtracting the marker itself would add a second: 0.002 -
// (-1) is 1.002, which would print as if it had been measured.
double minus(double minuend, double subtrahend) {
  return minuend < 0 || subtrahend < 0 ? -1 : minuend - subtrahend;
}

// These have to match the sizes registered for the three store benchmarks, written without digit
// separators as they appear in run names. A size that was not run prints as a row of "-".
constexpr const char* store_sizes[] = {"10", "100", "1000", "10000", "100000"};

void print_ban_table(const recording_reporter& results) {
  std::printf(
      "\nBan against the instant stand-in, per ban. exec: its command through popen and\n"
      "the shell; spawn: the stand-in started straight, as a bare command is. ban - spawn\n"
      "is the registry's own cost over a bare firewall command.\n");
  std::printf("%8s %11s %11s %11s %12s %12s\n", "entries", "ban", "exec", "spawn", "ban - spawn",
              "ban - exec");
  for (const char* entries : store_sizes) {
    const std::string argument = std::string("entries:") + entries;
    const double ban = results.value("ban_instant_firewall", argument);
    const double exec = results.value("ban_instant_firewall", argument, "exec");
    const double spawn = results.value("ban_instant_firewall", argument, "spawn");
    // The strings that duration returns live until the end of the full expression, so the c_str
    // pointers stay valid while printf reads them.
    std::printf("%8s %11s %11s %11s %12s %12s\n", entries, duration(ban).c_str(),
                duration(exec).c_str(), duration(spawn).c_str(),
                duration(minus(ban, spawn)).c_str(), duration(minus(ban, exec)).c_str());
  }

  std::printf("\nStore rewrite for entries + 1 lines beside the bare system calls for its bytes\n");
  std::printf("%8s %11s %11s %11s %11s %12s %12s\n", "entries", "rewrite", "serialise", "replace",
              "raw calls", "rewrite/raw", "replace/raw");
  for (const char* entries : store_sizes) {
    const std::string argument = std::string("entries:") + entries;
    const double rewrite = results.value("store_rewrite", argument);
    const double serialise = results.value("store_rewrite", argument, "serialise");
    const double replace = results.value("store_rewrite", argument, "replace");
    const double raw = results.value("store_rewrite", argument, "raw");
    // The raw calls write bytes that are already built, so replace/raw compares like with like,
    // while rewrite/raw also charges the building of the lines.
    std::printf("%8s %11s %11s %11s %11s %12s %12s\n", entries, duration(rewrite).c_str(),
                duration(serialise).c_str(), duration(replace).c_str(), duration(raw).c_str(),
                ratio(rewrite, raw).c_str(), ratio(replace, raw).c_str());
  }

  std::printf(
      "\nStore append of one ban's line (what a ban costs the store) beside the bare"
      " calls\n");
  std::printf("%8s %11s %11s %12s\n", "entries", "append", "raw calls", "append/raw");
  for (const char* entries : store_sizes) {
    const std::string argument = std::string("entries:") + entries;
    const double append = results.value("store_append", argument);
    const double raw = results.value("store_append", argument, "raw");
    std::printf("%8s %11s %11s %12s\n", entries, duration(append).c_str(), duration(raw).c_str(),
                ratio(append, raw).c_str());
  }
}

void print_load_table(const recording_reporter& results) {
  // The time over no lines stands for the constructor's fixed cost and is taken off each load
  // before the comparison: 3 ms less an empty 1 ms leaves 2 ms to set against getline. Without
  // that run both derived columns show "-".
  const double empty = results.value("load_store", "lines:0");
  std::printf("\nStore load (constructor; over an empty store: %s) beside a plain getline loop\n",
              duration(empty).c_str());
  std::printf("%9s %12s %12s %12s %13s\n", "lines", "construct", "less empty", "getline",
              "load/getline");
  for (const char* lines : {"1000", "100000", "1000000"}) {
    const std::string argument = std::string("lines:") + lines;
    const double load = minus(results.value("load_store", argument), empty);
    const double plain = results.value("read_lines_plain", argument);
    std::printf("%9s %12s %12s %12s %13s\n", lines,
                duration(results.value("load_store", argument)).c_str(), duration(load).c_str(),
                duration(plain).c_str(), ratio(load, plain).c_str());
  }
  std::printf("  100000 lines that carry their own expiry: %s\n",
              duration(results.value("load_store_own_expiry", "lines:100000")).c_str());
}

// Only prints each figure beside its goal. Nothing is checked here, and a missed goal does not
// change the exit status.
void print_goals(const recording_reporter& results) {
  std::printf("\nGoals\n");
  // The thread count is part of the argument because the same counters also run with 4 and 16
  // threads.
  const double fail = results.value("fail_without_ban", "counters:100000/real_time/threads:1");
  std::printf("  fail without a ban, 1 thread, 100000 counters: %s (goal < 250 ns)\n",
              duration(fail).c_str());
  for (const char* entries : {"entries:10000", "entries:100000"}) {
    std::printf("  store rewrite / raw system calls, %s: %s (goal <= 1.50x)\n", entries,
                ratio(results.value("store_rewrite", entries),
                      results.value("store_rewrite", entries, "raw"))
                    .c_str());
  }
  const double empty = results.value("load_store", "lines:0");
  for (const char* lines : {"lines:100000", "lines:1000000"}) {
    std::printf("  store load / getline loop, %s: %s (goal <= 1.50x)\n", lines,
                ratio(minus(results.value("load_store", lines), empty),
                      results.value("read_lines_plain", lines))
                    .c_str());
  }
  std::printf("  whitelist lookup, absent address, 10000 prefixes: %s (a scan of them: %s)\n",
              duration(results.value("white_list_absent", "prefixes:10000")).c_str(),
              duration(results.value("prefix_scan_absent", "prefixes:10000")).c_str());
  for (const char* entries : {"entries:10", "entries:10000", "entries:100000"}) {
    const double own = minus(results.value("ban_instant_firewall", entries),
                             results.value("ban_instant_firewall", entries, "spawn"));
    std::printf(
        "  registry's own cost per ban, %s: %s (real ufw ban: see real_firewall.sh; "
        "goal < 1%% of it)\n",
        entries, duration(own).c_str());
  }
}

}  // namespace
}  // namespace vekdor::bench

int main(int argc, char** argv) {
  vekdor::bench::use_instant_firewall();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left over is a mistake in the
  // call and ends the program before the long run starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  vekdor::bench::recording_reporter results;
  benchmark::RunSpecifiedBenchmarks(&results);
  vekdor::bench::print_ban_table(results);
  vekdor::bench::print_load_table(results);
  vekdor::bench::print_goals(results);
  // Flushed first because releasing the registries can take a while, and the finished tables would
  // otherwise sit in the buffer when the output goes to a file or pipe.
  std::fflush(stdout);
  vekdor::bench::release_kept_registries();
  benchmark::Shutdown();
  return 0;
}
