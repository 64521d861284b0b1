#include "child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "temp_dir.hpp"

namespace vekdor::testing {

namespace {

// The exit status of a child that has ended, or -1 when a signal ended it.
int reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

program_result run_in_child(const std::function<int()>& body) {
  const temp_dir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  std::cout.flush();
  std::fflush(nullptr);  // or the child would write the parent's buffers again

  const pid_t child = ::fork();
  if (child == 0) {
    int code = 126;
    if (std::freopen(out_path.c_str(), "w", stdout) != nullptr &&
        std::freopen(err_path.c_str(), "w", stderr) != nullptr) {
      try {
        code = body();
      } catch (...) {
        code = 125;
      }
    }
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }
  program_result result;
  if (child > 0) {
    result.exit_status = reap(child);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace vekdor::testing
