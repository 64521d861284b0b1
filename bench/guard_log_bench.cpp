// How fast the SSH guard reads its log: lines a second, single-threaded, for
// parsing alone and for the whole path up to the failure counts (line
// splitting, parsing, one count per attempt), without the registry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "attempt_counter.hpp"
#include "line_splitter.hpp"
#include "log_line.hpp"

namespace {

using vekdor::sshd_watch::parse_log_line;

// A day of a busy host's auth.log in miniature: other programs' lines, an
// attack's failures, scanners and a few logins, each framed as rsyslog writes
// them, with many distinct addresses.
std::vector<std::string> sample_lines(std::size_t count) {
  const char* const forms[] = {
      "Failed password for root from %s port 50022 ssh2",
      "Failed password for invalid user admin from %s port 4242 ssh2",
      "Invalid user oracle from %s port 51000",
      "Connection closed by authenticating user root %s port 50022 [preauth]",
      "Disconnecting invalid user test %s port 50022: Too many authentication failures "
      "[preauth]",
      "error: PAM: Authentication failure for bob from %s",
      "Accepted publickey for alice from %s port 50022 ssh2: ED25519 "
      "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
      "Received disconnect from %s port 50022:11: Bye Bye [preauth]",
      "pam_unix(sshd:session): session opened for user alice(uid=1000) by (uid=0)",
      "Server listening on 0.0.0.0 port 22.",
  };
  std::vector<std::string> lines;
  lines.reserve(count);
  char address[32];
  char message[512];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(address, sizeof address, "10.%zu.%zu.%zu", (i >> 16) & 255, (i >> 8) & 255,
                  i & 255);
    if (i % 3 == 0) {
      lines.emplace_back("Dec 22 13:32:39 web-1 CRON[4242]: (root) CMD (command -v debian-sa1)");
      continue;
    }
    std::snprintf(message, sizeof message, forms[i % std::size(forms)], address);
    lines.push_back(std::string("Dec 22 13:32:39 web-1 sshd[1234]: ") + message);
  }
  return lines;
}

void parse_lines(benchmark::State& state) {
  const std::vector<std::string> lines = sample_lines(100000);
  const vekdor::sshd_watch::detection aggressive{vekdor::sshd_watch::detection_mode::aggressive,
                                                 false};
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_log_line(lines[next], aggressive));
    next = next + 1 == lines.size() ? 0 : next + 1;
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// From a block of log text to the number of failures to count.
void read_log(benchmark::State& state) {
  std::string text;
  for (const std::string& line : sample_lines(100000)) {
    text += line;
    text += '\n';
  }
  vekdor::sshd_watch::attempt_counter counter(5);
  std::uint64_t failures = 0;
  vekdor::sshd_watch::line_splitter splitter(
      8192,
      [&](std::string_view line) {
        if (const auto event = parse_log_line(line)) {
          failures += counter.failures(*event);
        }
      },
      [] {});
  for (auto _ : state) {
    splitter.feed(text);
  }
  benchmark::DoNotOptimize(failures);
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 100000, benchmark::Counter::kIsRate);
}

// One megabyte line of candidates: linear, bounded work.
void long_line(benchmark::State& state) {
  std::string line = "Failed publickey for invalid user x from 192.0.2.5 port 22 ssh2: ";
  while (line.size() < 1000000) {
    line += " from 10.0.0.1 port 1 ssh2: a";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_log_line(line));
  }
}

BENCHMARK(parse_lines);
BENCHMARK(read_log)->Unit(benchmark::kMillisecond);
BENCHMARK(long_line)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
