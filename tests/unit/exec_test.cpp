// Running a command and collecting its standard output.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "child_function.hpp"
#include "exec/runner.hpp"
#include "vekdor/exec.hpp"

namespace {

using namespace std::chrono_literals;

// A command that outlives every deadline below by far.
constexpr const char* hangs = "sleep 600";

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool has_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string skip_pid;
  std::string name;
  std::string state;
  return !(stat >> skip_pid >> name >> state) || state == "Z";
}

// Runs `call` on a thread of its own and waits up to a minute for it: a run
// that fails to stop ends this test program with a failure instead of
// hanging it.
template <typename Call>
auto within_a_minute(Call call) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the run did not stop within a minute\n");
    std::_Exit(1);
  }
  return running.get();
}

// The std::string that the public `call` throws, or "no exception": the
// public run_command and exec keep throwing the runner's reason.
template <typename Call>
std::string thrown_message(Call call) {
  try {
    call();
  } catch (const std::string& message) {
    return message;
  }
  return "no exception";
}

constexpr const char* deadline_reason = "[ERROR] Command stopped at its deadline ";
constexpr const char* no_pipe_reason = "[ERROR] Cant pipe stream in execute command ";

TEST(Exec, ReturnsStandardOutputOnly) {
  EXPECT_EQ(vekdor::exec("printf 'Rule added\\n'"), "Rule added\n");
  EXPECT_EQ(vekdor::exec("echo to-stderr >&2"), "");
  EXPECT_EQ(vekdor::exec("true"), "");
  EXPECT_EQ(vekdor::exec("printf 'no line feed'"), "no line feed");
}

// The output is bytes counted by length: a success text followed by a zero
// byte and more is not the success text.
TEST(Exec, OutputIsReadByLengthWithZeroBytes) {
  const char bytes[] = "Rule added\n\0ERROR something failed\n";
  const std::string printed(bytes, sizeof bytes - 1);
  EXPECT_EQ(vekdor::exec("printf 'Rule added\\n\\000ERROR something failed\\n'"), printed);
  EXPECT_EQ(vekdor::exec("printf '\\000\\000'"), std::string(2, '\0'));
}

// Standard input is /dev/null: a command reading it ends at once instead of
// waiting for the host's own input.
TEST(Exec, StandardInputIsEmpty) {
  EXPECT_EQ(within_a_minute([] { return vekdor::exec("cat"); }), "");
}

TEST(Exec, ExitStatusIsNotLookedAt) {
  EXPECT_EQ(vekdor::exec("echo partial; exit 3"), "partial\n");
  EXPECT_EQ(vekdor::exec("no-such-command-for-sentrel 2>/dev/null"), "");
}

TEST(Exec, LongLinesArriveWhole) {
  // 1000 bytes on one line: several reads of the 200-byte buffer.
  const std::string line(1000, 'x');
  EXPECT_EQ(vekdor::exec("printf '%1000s\\n' '' | tr ' ' x"), line + "\n");
  std::string counted;
  for (int n = 1; n <= 3000; ++n) {
    counted += std::to_string(n) + "\n";
  }
  EXPECT_EQ(vekdor::exec("seq 1 3000"), counted);  // every line, in order
}

// 200 MB of output: the first kept_output_limit bytes are kept, the rest is
// drained (the command ends normally, no broken pipe), and the host's peak
// memory does not grow by anything near what was printed.
TEST(Exec, KeepsAtMostTheLimitAndDrainsTheRest) {
  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  const vekdor::command_result result =
      vekdor::run_command({"head", "-c", "200000000", "/dev/zero"});
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);

  EXPECT_EQ(result.output, std::string(vekdor::kept_output_limit, '\0'));
  EXPECT_TRUE(result.truncated);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;  // ru_maxrss counts KiB
  EXPECT_LT(grown_kib, 32 * 1024) << "peak memory grew by " << grown_kib << " KiB";

  EXPECT_EQ(vekdor::exec("head -c 100000 /dev/zero").size(), vekdor::kept_output_limit);
  const vekdor::command_result exact =
      vekdor::run_command({"head", "-c", std::to_string(vekdor::kept_output_limit), "/dev/zero"});
  EXPECT_EQ(exact.output.size(), vekdor::kept_output_limit);
  EXPECT_FALSE(exact.truncated);
}

// Past its deadline a command counts as failed: the run is not ok and says
// why, and exec throws that reason, even when a success text came first; the
// whole process group is gone, children the shell started in the background
// too.
TEST(Exec, DeadlineStopsTheWholeProcessGroup) {
  struct hanging_case {
    const char* name;
    const char* command;
  };
  const hanging_case cases[] = {
      {"a command that hangs", hangs},
      {"success text, then a hang", "printf 'Rule added\\n'; sleep 600"},
      {"output closed, process still running", "exec >&-; sleep 600"},
      {"a child that ignores SIGTERM", "trap '' TERM; sleep 600"},
  };
  for (const hanging_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = c.command;
    const vekdor::detail::run_result run =
        within_a_minute([&] { return vekdor::detail::run_shell(command, 100ms); });
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.command.timed_out);
    EXPECT_EQ(run.reason, deadline_reason);
  }
  EXPECT_EQ(
      within_a_minute([] {
        return thrown_message([] { vekdor::exec("printf 'Rule added\\n'; sleep 600", 100ms); });
      }),
      deadline_reason);

  // The background child prints its process id, then the shell waits for it.
  const vekdor::command_result result = within_a_minute([] {
    return vekdor::run_command({"/bin/sh", "-c", "sleep 600 & echo $!; wait"}, 200ms);
  });
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_status, -1);
  ASSERT_FALSE(result.output.empty());
  const std::string child = result.output.substr(0, result.output.size() - 1);
  bool ended = false;
  for (int tries = 0; tries < 500 && !ended; ++tries) {  // up to 5 s for the kernel
    ended = has_ended(child);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "background child " << child << " survived the deadline";
}

// Without a shell: arguments reach the program as they stand, the exit status
// is reported, and a missing program ends as a shell would report it.
TEST(Exec, RunCommandPassesArgumentsAsTheyStand) {
  const vekdor::command_result echoed = vekdor::run_command({"printf", "%s|", "a b", "$HOME;", ""});
  EXPECT_EQ(echoed.output, "a b|$HOME;||");
  EXPECT_EQ(echoed.exit_status, 0);
  EXPECT_EQ(vekdor::run_command({"sh", "-c", "exit 3"}).exit_status, 3);
  EXPECT_EQ(vekdor::run_command({"sh", "-c", "kill -9 $$"}).exit_status, -1);
  const vekdor::command_result missing = vekdor::run_command({"no-such-command-for-sentrel"});
  EXPECT_EQ(missing.exit_status, 127);
  EXPECT_EQ(missing.output, "");
  EXPECT_FALSE(missing.timed_out);
  // The library's runner: a command that ran is ok whatever its exit status
  // (the caller judges it), and a missing program is one that ran.
  for (const char* program : {"false", "no-such-command-for-sentrel"}) {
    SCOPED_TRACE(program);
    const vekdor::detail::run_result ran =
        vekdor::detail::run_program({program}, "", vekdor::standard_error::inherited, 0ms);
    EXPECT_TRUE(ran.ok);
    EXPECT_NE(ran.command.exit_status, 0);
    EXPECT_EQ(ran.reason, "");
  }
  // A deadline of zero waits as long as it takes.
  EXPECT_EQ(vekdor::run_command({"sh", "-c", "sleep 0.2; echo late"}, 0ms).output, "late\n");
}

// Given input reaches the command's standard input whole, zero bytes
// included, while its output is read: a megabyte through cat fills both pipes
// many times over. A command that reads nothing leaves the caller alive (no
// SIGPIPE) and its result intact.
TEST(Exec, RunCommandFeedsItsInput) {
  const std::string small("batch\0text\n", 11);
  EXPECT_EQ(vekdor::run_command({"cat"}, small).output, small);
  const std::string large(std::size_t{1} << 20, 'x');
  const vekdor::command_result counted = within_a_minute([&] {
    return vekdor::run_command({"sh", "-c", "cat | wc -c"}, large);
  });
  EXPECT_EQ(counted.output, std::to_string(large.size()) + "\n");
  const vekdor::command_result ignored = within_a_minute([&] {
    return vekdor::run_command({"sh", "-c", "echo done"}, large);
  });
  EXPECT_EQ(ignored.output, "done\n");
  EXPECT_EQ(ignored.exit_status, 0);
  EXPECT_EQ(vekdor::run_command({"cat"}, std::string()).output, "");
}

// Standard error joins the output only when asked, in the order written.
TEST(Exec, StandardErrorCanJoinTheOutput) {
  const std::vector<std::string> both = {"sh", "-c", "echo out; echo err >&2; echo out again"};
  EXPECT_EQ(vekdor::run_command(both, "", vekdor::standard_error::in_output).output,
            "out\nerr\nout again\n");
  EXPECT_EQ(vekdor::run_command({"sh", "-c", "echo out; echo err >/dev/null"}, "",
                                vekdor::standard_error::inherited)
                .output,
            "out\n");
}

// With no descriptors left, no pipe can be made: the run is not ok and says
// why, and the public exec and run_command throw that reason. Runs in a child
// so the limit does not touch the test program; its exit status names the
// first check that failed.
TEST(Exec, ThrowsItsMessageWhenNoPipeCanBeOpened) {
  const vekdor::testing::program_result result = vekdor::testing::run_in_child(
      [] {
        const vekdor::detail::run_result run = vekdor::detail::run_shell("true", 0ms);
        if (run.ok || run.command.timed_out || run.reason != no_pipe_reason) {
          return 1;
        }
        if (thrown_message([] { vekdor::exec("true"); }) != no_pipe_reason) {
          return 2;
        }
        if (thrown_message([] { vekdor::run_command({"true"}); }) != no_pipe_reason) {
          return 3;
        }
        return 0;
      },
      {{RLIMIT_NOFILE, 3}});
  EXPECT_EQ(result.exit_status, 0)
      << "1: the run was ok or gave another reason; 2: exec threw another message; 3: "
         "run_command threw another message\n"
      << result.err;
}

}  // namespace
