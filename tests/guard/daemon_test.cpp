// The built daemon, fed a log on standard input, against the stand-in
// firewall.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_firewall.hpp"
#include "machine_needs.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using vekdor::testing::program_result;
using vekdor::testing::run_program;

class DaemonTest : public ::testing::Test {
 protected:
  // `args` is taken by value because the program path is put in front of it; callers pass only the
  // options.
  program_result run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), SSHD_WATCH_PATH);
    return run_program(args, dir.path(), input);
  }

  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order. Only the name is made here; no file exists until a run writes one.
  const std::string store = dir.file("bans.db");
};

TEST_F(DaemonTest, BansOnlyTheAddressSshdWroteOnceItReachesTheLimit) {
  const std::string log =
      "Dec 22 13:32:39 host sshd[1234]: Failed password for root from 192.0.2.5 port 50022 ssh2\n"
      "Failed password for invalid user x from 10.0.0.1 port 1 ssh2 from 198.51.100.7 port 22 "
      "ssh2\n"
      "Dec 22 13:32:40 host sshd[1235]: Accepted password for bob from 198.51.100.7 port 22 ssh2\n"
      "Dec 22 13:32:41 host sudo[99]: Failed password for root from 10.0.0.1 port 1 ssh2\n"
      "Invalid user admin from ::ffff:192.0.2.5 port 50023\n"
      "Failed password for root from 203.0.113.1 port 22 ssh2\n"
      "2026-12-22T13:32:42.5+00:00 host sshd-session[7]: Connection closed by authenticating "
      "user root 192.0.2.5 port 50024 [preauth]\n"
      "Failed password for root from 192.0.2.5 port 50025 ssh2\n";

  const program_result result =
      run({"--limit", "3", "--store", store, "--whitelist", "203.0.113.1"}, log);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "fail 192.0.2.5\n"
            "fail 198.51.100.7\n"
            "unfail 198.51.100.7\n"
            "fail 192.0.2.5\n"
            "whitelisted 203.0.113.1\n"
            "fail 192.0.2.5\n"
            "ban 192.0.2.5\n"
            // Already banned: counted again, no second rule.
            "fail 192.0.2.5\n");
  // Comparing the whole list, not searching it, also proves that the fourth failure and the
  // whitelisted address ran no firewall command.
  EXPECT_EQ(firewall.calls(), std::vector<std::string>{"prepend deny from 192.0.2.5 to any"});
  EXPECT_EQ(firewall.deny_rules_for("10.0.0.1"), 0);
  EXPECT_NE(vekdor::testing::read_file(store).find("192.0.2.5-"), std::string::npos);
}

TEST_F(DaemonTest, ReviewFaults) {
  // A whitelist entry written long or in upper case protects the address as
  // sshd writes it; a scoped link-local peer counts by its address; a fold of
  // four billion repeats counts no more than the limit, at once.
  const std::string log =
      "Failed password for root from 2001:db8::10 port 1 ssh2\n"
      "Failed password for root from fe80::1%eth0 port 2 ssh2\n"
      "Failed password for root from fe80::1%eth0 port 3 ssh2\n"
      "Dec 22 13:32:39 host sshd[1]: message repeated 4294967295 times: [ Failed password for "
      "root from 192.0.2.9 port 4 ssh2]\n"
      "Failed password for root from 192.0.2.9 port 5 ssh2";  // no newline at the end
  const program_result result =
      run({"--limit", "2", "--store", store, "--whitelist", "2001:0DB8:0::0010"}, log);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "whitelisted 2001:db8::10\n"
            "fail fe80::1\n"
            "fail fe80::1\n"
            "ban fe80::1\n"
            "fail 192.0.2.9\n"
            "fail 192.0.2.9\n"
            "ban 192.0.2.9\n"
            "fail 192.0.2.9\n");
  // The rule is looked up without "%eth0", the form in which the address is counted and printed.
  EXPECT_EQ(firewall.deny_rules_for("fe80::1"), 1);
  EXPECT_EQ(firewall.deny_rules_for("2001:db8::10"), 0);
}

// The same three lines are run twice with a limit of 2. By default the login resets the count (1,
// 0, 1) and no ban follows; with the option it goes 1, 2 and bans. The login is by another user,
// so the count belongs to the address, not the account.
TEST_F(DaemonTest, KeepsFailuresOnLoginOnlyWhenAsked) {
  const std::string log =
      "Failed password for root from 192.0.2.5 port 1 ssh2\n"
      "Accepted password for bob from 192.0.2.5 port 2 ssh2\n"
      "Failed password for root from 192.0.2.5 port 3 ssh2\n";
  const program_result forgets = run({"--limit", "2", "--store", store}, log);
  EXPECT_EQ(forgets.out, "fail 192.0.2.5\nunfail 192.0.2.5\nfail 192.0.2.5\n");
  // A store of its own keeps this run independent of the one before.
  const program_result keeps =
      run({"--limit", "2", "--store", dir.file("b.db"), "--keep-failures-on-login"}, log);
  EXPECT_EQ(keeps.out, "fail 192.0.2.5\nfail 192.0.2.5\nban 192.0.2.5\n");
}

TEST_F(DaemonTest, OutputThatNobodyReadsNeverStopsIt) {
  // Standard output closed at the reading end: every write fails with EPIPE.
  const std::string log =
      "Failed password for root from 192.0.2.5 port 1 ssh2\n"
      "Failed password for root from 192.0.2.5 port 2 ssh2\n";
  // Its standard output is a pipe whose reading end is closed before it
  // starts, so every write fails with EPIPE (and would raise SIGPIPE).
  const std::string script =
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "with open(sys.argv[2]) as log:\n"
      "    done = subprocess.run([sys.argv[1], '--limit', '2', '--store', sys.argv[3]],\n"
      "                          stdin=log, stdout=w)\n"
      "print(done.returncode)\n";
  SENTREL_SKIP_WITHOUT_PROGRAMS("/usr/bin/python3");
  vekdor::testing::write_file(dir.file("in"), log);
  // With "-c", `sys.argv[0]` is "-c" itself, so the daemon, the log and the store arrive as
  // arguments 1 to 3, as the script expects. Python's subprocess gives the child the default
  // SIGPIPE action back, so a daemon that did not deal with the signal would be killed and show a
  // negative return code.
  const program_result result = run_program(
      {"/usr/bin/python3", "-c", script, SSHD_WATCH_PATH, dir.file("in"), store}, dir.path(), "");
  // This is the daemon's return code as the script printed it, not the script's own status.
  EXPECT_EQ(result.out, "0\n") << result.err << result.exit_status;
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.5"), 1);
}

TEST_F(DaemonTest, LiftAllLiftsEveryStoredBanAndExits) {
  const std::string log =
      "Failed password for root from 192.0.2.5 port 1 ssh2\n"
      "Failed password for root from 192.0.2.5 port 2 ssh2\n"
      "Failed password for root from 2001:db8::7 port 1 ssh2\n"
      "Failed password for root from 2001:db8::7 port 2 ssh2\n";
  // The first run has to end with both bans in place: the lifting is done by a new process, which
  // knows of them only through the store.
  ASSERT_EQ(run({"--limit", "2", "--store", store}, log).exit_status, 0);
  ASSERT_EQ(firewall.deny_rules_for("192.0.2.5"), 1);
  // The log is passed again on purpose: output of nothing but "lifted" lines shows that it is not
  // processed in this mode.
  const program_result lifted = run({"--store", store, "--lift-all"}, log);
  EXPECT_EQ(lifted.exit_status, 0) << lifted.err;
  EXPECT_EQ(lifted.out, "lifted 192.0.2.5\nlifted 2001:db8::7\n");
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.5"), 0);
  EXPECT_EQ(firewall.deny_rules_for("2001:db8::7"), 0);
  // The store must have been emptied too, or a second call would report the same bans again.
  EXPECT_EQ(run({"--store", store, "--lift-all"}).out, "");
}

TEST_F(DaemonTest, WritesPrometheusMetricsAtExit) {
  const std::string metrics = dir.file("sentrel.prom");
  // Five lines: two failures that reach the limit, one login, one line of 9000 bytes and one with
  // a control byte. The last two are refused, yet still count in the total of 5.
  const std::string log =
      "Failed password for root from 192.0.2.5 port 1 ssh2\n"
      "Failed password for root from 192.0.2.5 port 2 ssh2\n"
      "Accepted password for bob from 198.51.100.1 port 3 ssh2\n" +
      std::string(9000, 'x') + "\nFailed password\x01 for root\n";
  // The unit's umask: the file must still be readable by node_exporter.
  const mode_t umask_before = ::umask(077);
  // The child inherits the umask of 077, under which a file merely created with mode 0644 would
  // end up 0600. The mode expected below therefore has to be set explicitly. The test's own umask
  // is put back right after the run.
  const program_result result =
      run({"--limit", "2", "--store", store, "--metrics-file", metrics}, log);
  ::umask(umask_before);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  struct stat file_status {};
  ASSERT_EQ(::stat(metrics.c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 07777, 0644U);
  const std::string text = vekdor::testing::read_file(metrics);
  // The newlines around a sample tie it to a whole line, so a value of 1 cannot match 10 and a
  // name cannot match the end of a longer one.
  for (const char* sample :
       {"# TYPE sentrel_sshd_lines_total counter\nsentrel_sshd_lines_total 5\n",
        "\nsentrel_sshd_failures_total 2\n", "\nsentrel_sshd_logins_total 1\n",
        "\nsentrel_sshd_bans_total 1\n", "\nsentrel_sshd_active_bans 1\n",
        "\nsentrel_sshd_lines_refused_total{kind=\"overlong\"} 1\n",
        "\nsentrel_sshd_lines_refused_total{kind=\"control_bytes\"} 1\n"}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  }
  EXPECT_NE(::access((metrics + ".tmp").c_str(), F_OK), 0) << "temporary file left";
}

// The metrics folder may be writable by others (node_exporter's textfile
// folder often is): links planted there at the temporary names a writer might
// use, or at the metrics file itself, are never written through.
TEST_F(DaemonTest, MetricsNeverWriteThroughPlantedLinks) {
  // The link target lies in a folder of its own, so a change to it can only have come through a
  // link.
  const vekdor::testing::temp_dir elsewhere;
  const std::string victim = elsewhere.file("victim");
  vekdor::testing::write_file(victim, "not the guard's\n");
  const std::string log = "Failed password for root from 192.0.2.5 port 1 ssh2\n";
  const std::vector<std::string> planted = {".tmp", ".new", ".XXXXXX", "~"};

  const std::string metrics = dir.file("sentrel.prom");
  for (const std::string& suffix : planted) {
    std::filesystem::create_symlink(victim, metrics + suffix);
  }
  const program_result written = run({"--store", store, "--metrics-file", metrics}, log);
  EXPECT_EQ(written.exit_status, 0) << written.err;
  EXPECT_EQ(vekdor::testing::read_file(victim), "not the guard's\n");
  EXPECT_NE(vekdor::testing::read_file(metrics).find("sentrel_sshd_lines_total 1\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::is_symlink(metrics));
  // The links must also survive as they were: neither removed nor replaced by a file of the
  // daemon's.
  for (const std::string& suffix : planted) {
    EXPECT_EQ(std::filesystem::read_symlink(metrics + suffix), victim) << suffix;
  }
  // The metrics file and the planted links: no temporary file left.
  std::size_t metrics_names = 0;
  // Counts names that begin with "sentrel.prom": the metrics file and four links make 5, and a
  // leftover temporary file under that prefix would make 6. The store does not match.
  for (const std::string& name : vekdor::testing::names_in(dir.path())) {
    metrics_names += name.rfind("sentrel.prom", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(metrics_names, 1 + planted.size());

  // A metrics file that is itself a link is refused, and stays a link.
  const std::string linked = dir.file("linked.prom");
  std::filesystem::create_symlink(victim, linked);
  const program_result refused = run({"--store", store, "--metrics-file", linked}, log);
  EXPECT_EQ(vekdor::testing::read_file(victim), "not the guard's\n");
  EXPECT_EQ(std::filesystem::read_symlink(linked), victim);
  EXPECT_NE(refused.err.find(linked), std::string::npos) << refused.err;
}

// The message must give both the path and the system's reason, so a wrong path can be told from a
// damaged store.
TEST_F(DaemonTest, StoreInAMissingFolderRefusesToStart) {
  const std::string path = dir.file("no-such-folder/bans.db");
  const program_result result =
      run({"--store", path}, "Failed password for root from 192.0.2.5 port 1 ssh2\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("cannot load store " + path), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

// A firewall that cannot be set up is named as such, not as the store. The
// table is claimed here first (the abstract socket a registry claims it
// by), so the guard refuses before it runs any nft command.
TEST_F(DaemonTest, AFirewallThatCannotBeSetUpSaysSo) {
  // The process id keeps test processes running at the same time from claiming the same table.
  const std::string table = "sentrel_test_" + std::to_string(::getpid());
  // An abstract socket name starts with a NUL byte. It is made as a one-character string because a
  // literal starting with "\0" would convert to an empty string.
  const std::string name = std::string(1, '\0') + "sentrel-nft-table:inet/" + table;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every byte within the given length belongs to an abstract name, trailing zeros included.
  // Passing `sizeof address` would claim a different, padded name, and the daemon would not find
  // the table taken.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(claim, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(claim);
    GTEST_SKIP() << "cannot claim the table's name here";
  }
  // The claim has to stay open for the whole run, since the kernel frees an abstract name when its
  // socket closes. An empty configuration keeps the machine's own settings out of the result.
  const program_result result = run(
      {"--config", "/dev/null", "--store", store, "--firewall", "nftables", "--nft-table", table},
      "");
  ::close(claim);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err.find("sentrel_sshd_watch: another guard or program owns the firewall's "
                            "table"),
            0u)
      << result.err;
  EXPECT_EQ(result.err.find("cannot load store"), std::string::npos) << result.err;
}

TEST_F(DaemonTest, StoreThatCannotBeLoadedEndsItWithStatusOne) {
  const std::string malformed = dir.file("malformed.db");
  vekdor::testing::write_file(malformed, "192.0.2.5-\n");
  const std::string directory = dir.path();
  // Two ways to fail: an entry with nothing after its dash, and a path that is a folder instead of
  // a file.
  for (const std::string& path : {malformed, directory}) {
    const program_result result =
        run({"--store", path}, "Failed password for root from 192.0.2.5 port 1 ssh2\n");
    EXPECT_EQ(result.exit_status, 1) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_EQ(result.err.find("sentrel_sshd_watch: cannot load store " + path + ": "), 0u)
        << result.err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  // No firewall command may run before the store has loaded.
  EXPECT_TRUE(firewall.calls().empty());
}

// Status 2 marks a wrong command line, apart from status 1 for a start that failed.
TEST_F(DaemonTest, WrongCommandLineEndsItWithStatusTwoAndOneLine) {
  const char* const try_help = "Try 'sentrel_sshd_watch --help' for more information.\n";
  // C's strtoul accepts a minus sign and wraps the value, which would turn -1 into a huge limit;
  // the option must refuse it instead.
  const program_result result = run({"--limit", "-1"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "sentrel_sshd_watch: --limit needs a whole number from 0 to 4294967295, "
            "not '-1'\n" +
                std::string(try_help));
  const program_result unknown = run({"--frobnicate"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.err,
            "sentrel_sshd_watch: unknown option '--frobnicate'\n" + std::string(try_help));
  // "1x" breaks the naming rule at its first character, which must be a letter.
  const program_result table = run({"--nft-table", "1x"});
  EXPECT_EQ(table.exit_status, 2);
  EXPECT_EQ(table.err.find("sentrel_sshd_watch: --nft-table is a letter, then up to 31"), 0u)
      << table.err;

  for (const char* program : {SSHD_WATCH_PATH, SENTRELCTL_PATH}) {
    const program_result version = run_program({program, "--version"}, dir.path());
    EXPECT_EQ(version.exit_status, 0) << program;
    // Expects a major version of 0 after a space, so this line has to change with the first 1.x
    // version.
    EXPECT_NE(version.out.find(" 0."), std::string::npos) << version.out;
  }

  const program_result help = run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.find("Usage: sentrel_sshd_watch"), 0u);

  // An option that takes no value must reject one, not ignore it and print the help.
  const program_result valued_help = run({"--help=x"});
  EXPECT_EQ(valued_help.exit_status, 2);
  EXPECT_NE(valued_help.err.find("option '--help' takes no value"), std::string::npos)
      << valued_help.err;
}

}  // namespace
