// The log sources: a file followed across rotation and truncation, and the
// systemd journal read from fixed journal files with its cursor kept across
// restarts.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fake_firewall.hpp"
#include "log_source.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "watcher.hpp"

namespace {

using vekdor::testing::program_result;

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(LogSource, FollowsAFileAcrossRotationAndTruncation) {
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  vekdor::options settings;
  settings.db_path = dir.file("bans.db");
  settings.fail_limit = 100;
  vekdor::sentrel registry(settings);
  vekdor::sshd_watch::watch_options options;
  vekdor::sshd_watch::watcher guard(registry, options);
  const auto failures = [&guard] { return guard.counters().failures.load(); };

  const auto lines = [&guard] { return guard.counters().lines.load(); };

  const std::string log = dir.file("auth.log");
  // Lines already there when following starts are not counted again.
  append(log, "Failed password for root from 192.0.2.1 port 1 ssh2\n");
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  std::string result = "unset";
  std::thread follower(
      [&] { result = vekdor::sshd_watch::follow_file(log, true, false, stop, guard); });
  // Other programs' lines until the follower reads one: it is at the end then.
  ASSERT_TRUE(eventually([&] {
    append(log, "other program\n");
    return lines() > 0;
  }));
  EXPECT_EQ(failures(), 0u);
  // A last line behind the probes: once it counts, every probe has been read.
  append(log, "Failed password for root from 192.0.2.9 port 1 ssh2\n");
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  const std::uint64_t seen = lines();

  // A line written in two pieces counts once, whole.
  append(log, "Failed password for root from 192.0.2.1 port 2 ssh2\nFailed password for ro");
  append(log, "ot from 192.0.2.1 port 3 ssh2\n");
  EXPECT_TRUE(eventually([&] { return failures() == 3; })) << failures();

  // Rotation: the old file's last line, then the new file from its start.
  append(log, "Failed password for root from 192.0.2.1 port 4 ssh2\n");
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log, "Failed password for root from 192.0.2.1 port 5 ssh2\n");
  append(log, std::string(4000, 'x') + "\n");  // more than the line after truncation
  EXPECT_TRUE(eventually([&] { return failures() == 5 && lines() == seen + 5; }))
      << failures() << " failures, " << lines() - seen << " lines";

  // Truncation in place (copytruncate): read again from the start.
  { std::ofstream(log, std::ios::trunc); }
  append(log, "Failed password for root from 192.0.2.1 port 6 ssh2\n");
  EXPECT_TRUE(eventually([&] { return failures() == 6; })) << failures();

  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  follower.join();
  ::close(stop);
  EXPECT_EQ(result, "");
  EXPECT_EQ(failures(), 6u);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vekdor::sshd_watch::has_journal_support() || ::access(journal_remote, X_OK) != 0) {
      GTEST_SKIP() << "built without libsystemd, or systemd-journal-remote missing";
    }
  }

  // Writes `entries` (journal export format) as one more journal file.
  void add_journal_file(const std::string& name, const std::string& entries) {
    vekdor::testing::write_file(dir.file(name + ".export"), entries);
    const program_result made =
        vekdor::testing::run_program({"/bin/sh", "-c",
                                      std::string(journal_remote) + " -o " + journal + "/" + name +
                                          ".journal - < " + dir.file(name + ".export")},
                                     dir.path());
    ASSERT_EQ(made.exit_status, 0) << made.err;
  }

  program_result run_guard(const char* limit = "100") {
    return vekdor::testing::run_program(
        {SSHD_WATCH_PATH, "--journal-directory", journal, "--cursor-file", dir.file("cursor"),
         "--no-follow", "--limit", limit, "--store", dir.file("bans.db")},
        dir.path());
  }

  static std::string entry(long long seconds, const char* unit, const std::string& message) {
    return "__REALTIME_TIMESTAMP=" + std::to_string(seconds) + "000000\n_SYSTEMD_UNIT=" + unit +
           "\nSYSLOG_IDENTIFIER=sshd\n_PID=42\nMESSAGE=" + message + "\n\n";
  }

  static constexpr const char* journal_remote = "/lib/systemd/systemd-journal-remote";
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  const std::string journal = dir.file("journal");
};

TEST_F(JournalTest, ReadsSshdEntriesAndRestartsAfterItsCursor) {
  ASSERT_EQ(::mkdir(journal.c_str(), 0755), 0);
  add_journal_file(
      "a",
      entry(1671716559, "ssh.service", "Failed password for root from 192.0.2.5 port 1 ssh2") +
          // Another unit's entry in sshd's words is not sshd's.
          entry(1671716560, "cron.service", "Failed password for root from 192.0.2.6 port 1 ssh2") +
          entry(1671716561, "sshd.service", "Invalid user x from 192.0.2.7 port 2"));
  const program_result first = run_guard();
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "fail 192.0.2.5\nfail 192.0.2.7\n");
  EXPECT_NE(vekdor::testing::read_file(dir.file("cursor")).find("s="), std::string::npos);

  // A restart with nothing new counts nothing again.
  const program_result idle = run_guard();
  EXPECT_EQ(idle.exit_status, 0) << idle.err;
  EXPECT_EQ(idle.out, "");

  // New entries after a restart are read, and only they.
  add_journal_file(
      "b", entry(1671716570, "ssh.service", "Failed password for root from 192.0.2.8 port 3 ssh2"));
  const program_result next = run_guard();
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.out, "fail 192.0.2.8\n");
}

// A guard that dies between reading the entries and making their ban loses
// nothing: the cursor moves past an entry only once the registry has
// carried out what it said, so the restart reads those entries again.
TEST_F(JournalTest, CrashBeforeTheBanReadsItsFailuresAgain) {
  ASSERT_EQ(::mkdir(journal.c_str(), 0755), 0);
  add_journal_file(
      "a",
      entry(1671716559, "ssh.service", "Failed password for root from 192.0.2.5 port 1 ssh2") +
          entry(1671716560, "ssh.service", "Failed password for root from 192.0.2.5 port 2 ssh2"));
  // A ufw first on PATH that kills the guard that runs it (through a shell
  // or sudo, as may be) at the ban's rule.
  const vekdor::testing::temp_dir latch;
  char* guard_path = ::realpath(SSHD_WATCH_PATH, nullptr);
  ASSERT_NE(guard_path, nullptr);
  const std::string guard = guard_path;
  std::free(guard_path);  // NOLINT(cppcoreguidelines-no-malloc): realpath's allocation
  std::string script = R"sh(#!/bin/sh
case " $* " in *" prepend "*)
  p=$PPID
  while [ "$p" -gt 1 ] && [ "$(readlink /proc/$p/exe)" != "GUARD" ]; do
    p=$(cut -d ' ' -f 4 /proc/$p/stat)
  done
  [ "$p" -gt 1 ] && kill -KILL "$p"
  exit 1 ;;
esac
exec "STAND_IN" "$@"
)sh";
  script.replace(script.find("GUARD"), 5, guard);
  script.replace(script.find("STAND_IN"), 8, firewall.bin_dir() + "/ufw");
  vekdor::testing::write_file(latch.file("ufw"), script);
  ASSERT_EQ(::chmod(latch.file("ufw").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");              // NOLINT(concurrency-mt-unsafe)
  ::setenv("PATH", (latch.path() + ":" + path).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  const program_result crashed = run_guard("2");
  ::setenv("PATH", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_EQ(crashed.exit_status, -1) << "the guard was not killed\n" << crashed.out << crashed.err;
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.5"), 0);

  const program_result restarted = run_guard("2");
  EXPECT_EQ(restarted.exit_status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "fail 192.0.2.5\nfail 192.0.2.5\nban 192.0.2.5\n");
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.5"), 1);
}

// The cursor file is replaced through a fresh temporary name: a link planted
// at the name of a fixed temporary file is never written through.
TEST_F(JournalTest, CursorNeverWritesThroughAPlantedLink) {
  ASSERT_EQ(::mkdir(journal.c_str(), 0755), 0);
  add_journal_file(
      "a", entry(1671716559, "ssh.service", "Failed password for root from 192.0.2.5 port 1 ssh2"));
  const vekdor::testing::temp_dir elsewhere;
  const std::string victim = elsewhere.file("victim");
  vekdor::testing::write_file(victim, "not the guard's\n");
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("cursor.tmp").c_str()), 0);
  const program_result result = run_guard();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(vekdor::testing::read_file(victim), "not the guard's\n");
  EXPECT_NE(vekdor::testing::read_file(dir.file("cursor")).find("s="), std::string::npos);
}

}  // namespace
