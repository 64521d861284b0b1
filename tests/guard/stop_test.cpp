// The guard's stop and its answers while the firewall hangs: a stop signal
// ends it although a ufw command never returns, losing no ban it reported,
// and sentrelctl waits for the guard's own answer however long the command
// takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_firewall.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vekdor::testing::file_exists;
using vekdor::testing::read_file;
using vekdor::testing::write_file;

// A guard started with a pipe as its standard input and its output in files.
class guard_process {
 public:
  guard_process(const std::vector<std::string>& args, const std::string& dir)
      : out_path(dir + "/out"), err_path(dir + "/err") {
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    vekdor::testing::program_launch how;
    how.argv = {SSHD_WATCH_PATH};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = input[0];
    how.output_file = out_path;
    how.error_file = err_path;
    process = std::make_unique<vekdor::testing::child_program>(how);
    ::close(input[0]);
    to_guard = input[1];
  }
  ~guard_process() {
    process.reset();
    if (to_guard >= 0) {
      ::close(to_guard);
    }
  }
  guard_process(const guard_process&) = delete;
  guard_process& operator=(const guard_process&) = delete;

  void send(const std::string& text) const {
    EXPECT_EQ(::write(to_guard, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Signals it and waits up to `bound` for its end; its exit status, or -1
  // when it did not end within `bound` (then it is killed) or by exit.
  int stop(int signal, std::chrono::milliseconds bound) { return process->stop(signal, bound); }

  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }

 private:
  std::string out_path;
  std::string err_path;
  std::unique_ptr<vekdor::testing::child_program> process;
  int to_guard = -1;
};

// Whether process `pid` is gone (or a zombie nobody reaped yet).
bool gone(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!file_exists(stat)) {
    return true;
  }
  const std::string text = read_file(stat);
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
}

class HungFirewallTest : public ::testing::Test {
 protected:
  // A `ufw` first on PATH whose prepend commands hang (ten minutes at most)
  // after writing their process id to `holding`, until `release` exists;
  // everything else goes to the stand-in.
  void SetUp() override {
    const std::string script =
        "#!/bin/sh\n"
        "case \" $* \" in\n"
        "  *\" prepend \"*)\n"
        "    echo $$ >> \"" +
        holding +
        "\"\n"
        "    n=0\n"
        "    while [ ! -e \"" +
        release +
        "\" ] && [ $n -lt 12000 ]; do\n"
        "      sleep 0.05; n=$((n + 1))\n"
        "    done ;;\n"
        "esac\n"
        "exec \"" +
        firewall.bin_dir() + "/ufw\" \"$@\"\n";
    write_file(latch.file("ufw"), script);
    ASSERT_EQ(::chmod(latch.file("ufw").c_str(), 0755), 0);
    // Before any thread of the test starts.
    const std::string path =
        latch.path() + ":" + std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    // The stand-in's destructor restores PATH.
    ::setenv("PATH", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }

  bool wait_until_held() const {
    for (int i = 0; i < 3000 && !file_exists(holding); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return file_exists(holding);
  }

  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir latch;
  vekdor::testing::temp_dir dir;
  const std::string holding = latch.file("holding");
  const std::string release = latch.file("release");
  const std::string store = dir.file("bans.db");
};

TEST_F(HungFirewallTest, StopSignalEndsItWhileABanCommandHangs) {
  // Three bans read in one chunk; the first one's command never returns.
  guard_process guard({"--config", "/dev/null", "--limit", "2", "--store", store}, dir.path());
  std::string chunk;
  for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    for (int port = 1; port <= 2; ++port) {
      chunk += std::string("Failed password for root from ") + address + " port " +
               std::to_string(port) + " ssh2\n";
    }
  }
  guard.send(chunk);
  ASSERT_TRUE(wait_until_held());
  const pid_t held = std::atoi(read_file(holding).c_str());

  // Well inside the 30 s command deadline, which the old guard waited out
  // once per ban (90 s here) before it looked at the signal.
  const int status = guard.stop(SIGTERM, 20s);
  ASSERT_EQ(status, 0) << guard.err();
  EXPECT_NE(guard.err().find("stopped with firewall work unfinished"), std::string::npos)
      << guard.err();
  // Every ban the guard reported is stored: none acknowledged is lost. Which
  // of the three got that far depends on how far the registry came between
  // the kill of the held command (the registry records a ban whatever the
  // firewall answered) and the guard's exit, so only the agreement is checked.
  const std::string stored = read_file(store);
  for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    if (guard.out().find(std::string("ban ") + address + "\n") != std::string::npos) {
      EXPECT_NE(stored.find(address), std::string::npos) << address << " reported, not stored";
    }
  }
  // The hung command was ended with the guard, not left behind.
  for (int i = 0; i < 100 && !gone(held); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone(held)) << "the held ufw " << held << " still runs";
  write_file(release, "");
}

TEST_F(HungFirewallTest, AStopAfterABanKeepsItAndSaysNothingMore) {
  // A ban that went through before the stop is reported and stored; a stop
  // with nothing in flight needs no deadline.
  write_file(release, "");
  guard_process guard({"--config", "/dev/null", "--limit", "2", "--store", store}, dir.path());
  guard.send(
      "Failed password for root from 192.0.2.7 port 1 ssh2\n"
      "Failed password for root from 192.0.2.7 port 2 ssh2\n");
  for (int i = 0; i < 1000 && guard.out().find("ban 192.0.2.7\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(guard.stop(SIGTERM, 20s), 0) << guard.err();
  EXPECT_EQ(guard.out(), "fail 192.0.2.7\nfail 192.0.2.7\nban 192.0.2.7\n");
  EXPECT_EQ(guard.err(), "");
  EXPECT_NE(read_file(store).find("192.0.2.7-"), std::string::npos);
}

}  // namespace

namespace {

// A second guard beside a running one refuses to start, saying what the
// first one holds, and takes nothing from it.
TEST(SecondGuard, RefusesWhileALiveGuardHoldsTheSocketOrTheStore) {
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  const std::string socket = dir.file("sshd.sock");
  const std::string store = dir.file("bans.db");
  guard_process first({"--config", "/dev/null", "--store", store, "--control-socket", socket},
                      dir.path());
  for (int i = 0; i < 500 && !file_exists(socket); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(file_exists(socket));

  struct second_case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const second_case cases[] = {
      {"same socket",
       {"--store", dir.file("other.db"), "--control-socket", socket},
       "another guard answers on the control socket "},
      {"same store", {"--store", store}, "another guard or program holds the store "},
  };
  for (const second_case& each : cases) {
    std::vector<std::string> argv = {SSHD_WATCH_PATH, "--config", "/dev/null"};
    argv.insert(argv.end(), each.args.begin(), each.args.end());
    const vekdor::testing::program_result second =
        vekdor::testing::run_program(argv, dir.path(), "");
    EXPECT_EQ(second.exit_status, 1) << each.name;
    EXPECT_NE(second.err.find(each.says), std::string::npos) << each.name << ": " << second.err;
  }
  // The first guard still answers on its socket.
  const vekdor::testing::program_result status =
      vekdor::testing::run_program({SENTRELCTL_PATH, "--socket", socket, "status"}, dir.path());
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(first.stop(SIGTERM, 20s), 0);
  EXPECT_FALSE(file_exists(socket)) << "the guard left its own socket";
}

}  // namespace
