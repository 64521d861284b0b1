// Running a command and collecting its standard output.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "vekdor/exec.hpp"

namespace {

TEST(Exec, ReturnsStandardOutputOnly) {
  EXPECT_EQ(vekdor::exec("printf 'Rule added\\n'"), "Rule added\n");
  EXPECT_EQ(vekdor::exec("echo to-stderr >&2"), "");
  EXPECT_EQ(vekdor::exec("true"), "");
  EXPECT_EQ(vekdor::exec("printf 'no line feed'"), "no line feed");
}

TEST(Exec, ExitStatusIsNotLookedAt) {
  EXPECT_EQ(vekdor::exec("echo partial; exit 3"), "partial\n");
  EXPECT_EQ(vekdor::exec("no-such-command-for-sentrel 2>/dev/null"), "");
}

TEST(Exec, LongLinesArriveWhole) {
  // 1000 bytes on one line: several reads of the 200-byte buffer.
  const std::string line(1000, 'x');
  EXPECT_EQ(vekdor::exec("printf '%1000s\\n' '' | tr ' ' x"), line + "\n");
  EXPECT_EQ(vekdor::exec("seq 1 3000").size(), 13893U);  // every line, in order
}

// With no descriptors left, popen cannot make its pipe: exec throws its
// message. Runs in a child so the limit does not touch the test program.
TEST(Exec, ThrowsItsMessageWhenNoPipeCanBeOpened) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{3, 3};
    setrlimit(RLIMIT_NOFILE, &limit);
    try {
      vekdor::exec("true");
    } catch (const std::string& message) {
      _exit(message == "[ERROR] Cant pipe stream in execute command " ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
