#include "child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

running_program::running_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid_ > 0) {
    ::setpgid(pid_, pid_);  // also here, so the group exists before any kill
  } else {
    reaped_ = true;
    status_ = -1;
  }
}

running_program::~running_program() {
  if (!reaped_) {
    kill_group();
  }
}

bool running_program::running() {
  if (reaped_) {
    return false;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    kill_group();  // whatever it left running goes too; the group id is still its own
  }
  return !reaped_;
}

void running_program::kill_group() {
  if (reaped_) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace vekdor::testing
