// Times the SSH guard following a log file, by reading its standard output
// through a pipe (no polling on this side):
//   lag    the time from appending the line that reaches the limit to the
//          guard's "ban ADDR", over ROUNDS bans, one at a time;
//   flood  ATTACKERS distinct addresses, LIMIT failures each, appended in one
//          write, and the time until the guard has said "ban" for each.
// Run by bench/guard_flood.sh inside a private network namespace.
//
// Usage: sentrel_bench_guard_flood GUARD WORKDIR ROUNDS ATTACKERS LIMIT [GUARD OPTION]...
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::string address_of(std::size_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

std::string failure(const std::string& address, std::size_t port) {
  return "Dec 22 13:32:39 web-1 sshd[7]: Failed password for root from " + address + " port " +
         std::to_string(port) + " ssh2\n";
}

void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Reads the guard's output line by line.
class output_reader {
 public:
  explicit output_reader(int fd) : fd_(fd) {}
  // The next line, or "" at the end.
  std::string next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', at_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(at_, end - at_);
        at_ = end + 1;
        if (at_ > 65536) {
          buffer_.erase(0, at_);
          at_ = 0;
        }
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) {
        std::fprintf(stderr, "the guard said nothing for 10 s\n");
        return "";
      }
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) {
        return "";
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Reads until a line "ban ADDRESS"; false at the end of the output.
  bool until_ban_of(const std::string& address) {
    const std::string wanted = "ban " + address;
    for (std::string line = next(); !line.empty(); line = next()) {
      if (line == wanted) {
        return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t at_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s GUARD WORKDIR ROUNDS ATTACKERS LIMIT [GUARD OPTION]...\n",
                 argv[0]);
    return 2;
  }
  const std::string guard = argv[1];
  const std::string work = argv[2];
  const std::size_t rounds = std::strtoul(argv[3], nullptr, 10);
  const std::size_t attackers = std::strtoul(argv[4], nullptr, 10);
  const std::size_t limit = std::max<std::size_t>(2, std::strtoul(argv[5], nullptr, 10));
  const std::string log = work + "/auth.log";
  append(log, "");
  ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return 1;
  }
  const std::string limit_text = std::to_string(limit);
  const std::string store = work + "/bans.db";
  std::vector<std::string> args = {guard,     "--config", "/dev/null", "--log-file", log,
                                   "--limit", limit_text, "--store",   store};
  for (int i = 6; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  vekdor::testing::program_launch launch;
  launch.argv = args;
  launch.output = output[1];
  vekdor::testing::child_program guard_process(launch);
  ::close(output[1]);
  output_reader said(output[0]);

  // The follower is at the file's end once it has counted a probe; probes
  // written before it opened the file are not read.
  bool following = false;
  for (int probe = 0; probe < 100 && !following; ++probe) {
    append(log, failure("203.0.113." + std::to_string(probe + 1), 1));
    pollfd ready{output[0], POLLIN, 0};
    following = ::poll(&ready, 1, 100) > 0;
  }
  if (!following) {
    std::fprintf(stderr, "the guard did not start following\n");
    return 1;
  }

  std::vector<double> lags;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string address = "198.51.100." + std::to_string(round + 1);
    for (std::size_t port = 1; port < limit; ++port) {
      append(log, failure(address, port));
    }
    ::usleep(50000);  // those are counted; the follower waits again
    const auto start = clock_type::now();
    append(log, failure(address, limit));
    if (!said.until_ban_of(address)) {
      std::fprintf(stderr, "no ban of %s\n", address.c_str());
      return 1;
    }
    lags.push_back(ms_since(start));
  }
  if (!lags.empty()) {
    std::sort(lags.begin(), lags.end());
    std::printf(
        "first ban after its line, followed file: median %.2f ms, min %.2f, max %.2f over "
        "%zu bans\n",
        lags[lags.size() / 2], lags.front(), lags.back(), lags.size());
  }

  if (attackers > 0) {
    std::string flood;
    flood.reserve(attackers * limit * 90);
    for (std::size_t port = 1; port <= limit; ++port) {
      for (std::size_t i = 0; i < attackers; ++i) {
        flood += failure(address_of(i), port);
      }
    }
    const auto start = clock_type::now();
    append(log, flood);
    const double written = ms_since(start);
    std::size_t bans = 0;
    double first = 0;
    while (bans < attackers) {
      const std::string line = said.next();
      if (line.empty()) {
        break;
      }
      if (line.rfind("ban ", 0) == 0 && ++bans == 1) {
        first = ms_since(start);
      }
    }
    std::printf(
        "flood: %zu attackers x %zu lines written in %.0f ms; first ban at %.0f ms, all "
        "%zu banned after %.3f s\n",
        attackers, limit, written, first, bans, ms_since(start) / 1000);
  }
  const auto stop = clock_type::now();
  const int exit_status = guard_process.stop(SIGTERM);
  std::printf("stop: exit %d after %.0f ms\n", exit_status, ms_since(stop));
  return 0;
}
