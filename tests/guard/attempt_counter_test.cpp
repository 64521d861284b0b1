// One attempt counts once, however many lines sshd writes for it: sequences
// of lines as sshd writes them for one connection, against the failures
// counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "attempt_counter.hpp"
#include "log_line.hpp"
#include "process_table.hpp"

namespace {

using vekdor::sshd_watch::attempt_counter;
using vekdor::sshd_watch::parse_log_line;

struct sequence_case {
  const char* name;
  std::vector<std::string> lines;
  std::uint32_t failures;
};

std::uint32_t counted(attempt_counter& counter, const std::vector<std::string>& lines) {
  std::uint32_t total = 0;
  for (const std::string& line : lines) {
    if (const auto event = parse_log_line(line)) {
      total += counter.failures(*event);
    }
  }
  return total;
}

TEST(AttemptCounter, CountsEachAttemptOnce) {
  const std::string a = "192.0.2.5";
  const std::vector<sequence_case> cases{
      {"unknown user, one password",
       {"Invalid user x from 192.0.2.5 port 7",
        "Failed none for invalid user x from 192.0.2.5 "
        "port 7 ssh2",
        "Failed password for invalid user x from 192.0.2.5 port 7 ssh2",
        "Connection closed by invalid user x 192.0.2.5 port 7 [preauth]"},
       1},
      {"unknown user, three passwords",
       {"Invalid user x from 192.0.2.5 port 7",
        "Failed password for invalid user x from 192.0.2.5 port 7 ssh2",
        "Failed password for invalid user x from 192.0.2.5 port 7 ssh2",
        "Failed password for invalid user x from 192.0.2.5 port 7 ssh2"},
       3},
      {"unknown user who tries nothing",
       {"Invalid user x from 192.0.2.5 port 7",
        "Connection closed by invalid user x 192.0.2.5 port 7 [preauth]"},
       1},
      {"too many failures: two lines, one event",
       {"error: maximum authentication attempts exceeded for root from 192.0.2.5 port 7 ssh2 "
        "[preauth]",
        "Disconnecting authenticating user root 192.0.2.5 port 7: Too many authentication "
        "failures [preauth]"},
       1},
      {"passwords then too many failures",
       {"Failed password for root from 192.0.2.5 port 7 ssh2",
        "Failed password for root from 192.0.2.5 port 7 ssh2",
        "error: maximum authentication attempts exceeded for root from 192.0.2.5 port 7 ssh2",
        "Disconnecting authenticating user root 192.0.2.5 port 7: Too many authentication "
        "failures [preauth]"},
       2},
      {"two connections, one attempt each",
       {"Failed password for root from 192.0.2.5 port 7 ssh2",
        "Connection closed by authenticating user root 192.0.2.5 port 7 [preauth]",
        "Failed password for root from 192.0.2.5 port 8 ssh2",
        "Connection closed by authenticating user root 192.0.2.5 port 8 [preauth]"},
       2},
      {"PAM through keyboard-interactive: the later Failed line is the same attempt",
       {"error: PAM: Authentication failure for bob from 192.0.2.5",
        "error: PAM: Authentication failure for bob from 192.0.2.5",
        "error: PAM: Authentication failure for bob from 192.0.2.5",
        "Failed keyboard-interactive/pam for bob from 192.0.2.5 port 7 ssh2",
        "error: PAM: Authentication failure for bob from 192.0.2.5",
        "Failed keyboard-interactive/pam for bob from 192.0.2.5 port 7 ssh2"},
       4},
      {"PAM, then the client gives up",
       {"error: PAM: Authentication failure for bob from 192.0.2.5",
        "Connection closed by authenticating user bob 192.0.2.5 port 7 [preauth]"},
       1},
      {"refused by DenyUsers, then sshd's Failed lines for the same request",
       {"User bob from 192.0.2.5 not allowed because listed in DenyUsers",
        "Failed none for invalid user bob from 192.0.2.5 port 7 ssh2",
        "Failed password for invalid user bob from 192.0.2.5 port 7 ssh2"},
       1},
      {"folded repeats of one connection's attempts",
       {"message repeated 3 times: [ Failed password for root from 192.0.2.5 port 7 ssh2]"},
       3},
      {"folded repeats capped at the limit",
       {"message repeated 4294967295 times: [ Failed password for root from 192.0.2.5 port 7 "
        "ssh2]"},
       5},
      {"folded repeats of a closing line: one",
       {"message repeated 9 times: [ Connection closed by authenticating user root 192.0.2.5 "
        "port 7 [preauth]]"},
       1},
      {"a login forgets unclaimed PAM lines",
       {"error: PAM: Authentication failure for bob from 192.0.2.5",
        "Accepted keyboard-interactive/pam for bob from 192.0.2.5 port 7 ssh2",
        "Failed password for root from 192.0.2.5 port 8 ssh2"},
       2},
  };
  for (const sequence_case& c : cases) {
    attempt_counter counter(5);
    EXPECT_EQ(counted(counter, c.lines), c.failures) << c.name;
  }
}

// Lines Debian's sshd 9.2 wrote (sshd -e, in a private namespace) for three
// failed logins from one peer and logins from another, in its two usual
// configurations.
TEST(AttemptCounter, RealSshdLogsCountEachFailedLoginOnce) {
  const std::vector<std::string> password_auth{
      "Server listening on 0.0.0.0 port 22.\r",
      "kex_exchange_identification: client sent invalid protocol identifier \"\"\r",
      "banner exchange: Connection from 127.0.0.1 port 45162: invalid format\r",
      "Accepted password for probeuser from 203.0.113.2 port 44352 ssh2\r",
      "Received disconnect from 203.0.113.2 port 44352:11: disconnected by user\r",
      "Disconnected from user probeuser 203.0.113.2 port 44352\r",
      "Failed password for probeuser from 198.51.100.2 port 53498 ssh2\r",
      "Connection closed by authenticating user probeuser 198.51.100.2 port 53498 [preauth]\r",
      "Failed password for probeuser from 198.51.100.2 port 38142 ssh2\r",
      "Connection closed by authenticating user probeuser 198.51.100.2 port 38142 [preauth]\r",
      "Failed password for probeuser from 198.51.100.2 port 38150 ssh2\r",
      "Connection closed by authenticating user probeuser 198.51.100.2 port 38150 [preauth]\r",
  };
  const std::vector<std::string> keyboard_interactive_pam{
      "Accepted keyboard-interactive/pam for probeuser from 203.0.113.2 port 33852 ssh2\r",
      "Disconnected from user probeuser 203.0.113.2 port 33852\r",
      "PAM: Authentication failure for probeuser from 198.51.100.2\r",
      "Connection closed by authenticating user probeuser 198.51.100.2 port 33740 [preauth]\r",
      "PAM: Authentication failure for probeuser from 198.51.100.2\r",
      "Connection closed by authenticating user probeuser 198.51.100.2 port 33756 [preauth]\r",
      "PAM: Authentication failure for probeuser from 198.51.100.2\r",
      "Connection closed by authenticating user probeuser 198.51.100.2 port 33758 [preauth]\r",
  };
  for (const auto* lines : {&password_auth, &keyboard_interactive_pam}) {
    attempt_counter counter(5);
    std::uint32_t attacker = 0;
    for (const std::string& line : *lines) {
      if (const auto event = parse_log_line(line)) {
        if (event->address == "203.0.113.2") {
          EXPECT_EQ(event->kind, vekdor::sshd_watch::outcome::success) << line;
        }
        if (event->address == "198.51.100.2") {
          attacker += counter.failures(*event);
        }
      }
    }
    EXPECT_EQ(attacker, 3u);
  }
}

TEST(AttemptCounter, StaysBoundedUnderManyConnections) {
  attempt_counter counter(5, 100);
  std::uint32_t total = 0;
  for (int port = 1; port <= 1000; ++port) {
    const auto event = parse_log_line("Invalid user x from 192.0.2.5 port " + std::to_string(port));
    total += counter.failures(*event);
  }
  EXPECT_EQ(total, 1000u);
}

// The flat table of processes against a plain map doing the same steps:
// keys from a space small enough that runs of collided slots form and break
// as keys come and go, through growth, erases and clears.
TEST(ProcessTable, HoldsWhatAPlainMapHolds) {
  vekdor::sshd_watch::process_table<std::uint32_t> table;
  std::map<std::uint64_t, std::uint32_t> expected;
  std::mt19937_64 random(11);
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = random() % 3000 + 1;
    switch (random() % 8) {
      case 0:
      case 1:
        EXPECT_EQ(table.erase(key), expected.erase(key) == 1) << step;
        break;
      case 2:
        if (step % 50000 == 0) {
          table.clear();
          expected.clear();
        }
        break;
      default:
        table[key] += 1;
        expected[key] += 1;
    }
    ASSERT_EQ(table.size(), expected.size()) << step;
    if (step % 1000 == 0) {
      for (std::uint64_t probe = 1; probe <= 3000; ++probe) {
        const auto found = expected.find(probe);
        const std::uint32_t* value = table.find(probe);
        ASSERT_EQ(value != nullptr, found != expected.end()) << step << ' ' << probe;
        if (value != nullptr) {
          ASSERT_EQ(*value, found->second) << step << ' ' << probe;
        }
      }
    }
  }
}

}  // namespace
