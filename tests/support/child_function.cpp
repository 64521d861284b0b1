/*
 * Runs a function in a forked child and hands back either its finished result or the child still
 * running. The first way sends the child's output to temporary files, applies the limits, waits
 * and reads the files back. The second passes one byte through a pipe, so that the caller
 * continues only after the child has reported ready or ended.
 */
#include "child_function.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "temp_dir.hpp"

namespace vekdor::testing {

bool set_soft_limit(int resource, rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) {
    return false;
  }
  limit.rlim_cur = soft;
  return ::setrlimit(resource, &limit) == 0;
}

program_result run_in_child(const std::function<int()>& body,
                            const std::vector<child_limit>& limits) {
  const temp_dir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  program_result result;
  {
    child_program child([&] {
      if (std::freopen(out_path.c_str(), "w", stdout) == nullptr ||
          std::freopen(err_path.c_str(), "w", stderr) == nullptr) {
        return 126;
      }
      // The limits come after the output files are open, so a low RLIMIT_NOFILE cannot stop those
      // from opening, and a failure here is reported into the captured standard error.
      for (const child_limit& limit : limits) {
        if (!set_soft_limit(limit.resource, limit.soft)) {
          std::perror("run_in_child: setrlimit");
          return 126;
        }
      }
      return body();
    });
    child.wait();
    result.exit_status = child.exit_status();
    result.signal = child.end_signal();
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::unique_ptr<child_program> start_in_child(const child_work& body) {
  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    throw std::runtime_error("start_in_child: cannot make a pipe");
  }
  std::unique_ptr<child_program> child;
  try {
    child = std::make_unique<child_program>([&] {
      ::close(ready[0]);
      const int write_end = ready[1];
      return body([write_end] {
        const char byte = 'r';
        static_cast<void>(::write(write_end, &byte, 1));
      });
    });
  } catch (...) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw;
  }
  ::close(ready[1]);
  // This read blocks until a byte arrives or no write end is open. This process closed its own
  // copy just above; otherwise a child that died early would leave the read waiting forever.
  char byte = 0;
  static_cast<void>(::read(ready[0], &byte, 1));  // a byte, or the end when it died first
  ::close(ready[0]);
  return child;
}

}  // namespace vekdor::testing
