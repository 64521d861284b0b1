/*
 * Starts a program or a function in a forked child and sees to it that the child is reaped once.
 * The process id may be signalled only until that reaping, because the system may then give it to
 * another process; `reaped_` records this, and the methods check it before they signal or wait.
 * The status stored by the reaping is what the exit and signal queries decode. `run_program`
 * builds on this with files for input and output.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "temp_dir.hpp"

namespace vekdor::testing {

namespace {

// This process's environment with `changes` ("NAME=value") put in.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    bool replaced = false;
    for (const std::string& change : changes) {
      // The compared part includes the '=', so a change to "PATH=" does not replace "PATH_INFO=".
      // Each change must therefore contain one.
      const std::size_t name_end = change.find('=') + 1;
      replaced = replaced || text.compare(0, name_end, change, 0, name_end) == 0;
    }
    if (!replaced) {
      result.push_back(text);
    }
  }
  result.insert(result.end(), changes.begin(), changes.end());
  return result;
}

// The pointers lead into `words`, which must outlive the result and stay unmodified. The null at
// the end is the terminator that exec requires.
std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> result;
  result.reserve(words.size() + 1);
  for (const std::string& word : words) {
    result.push_back(const_cast<char*>(word.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

// In the child: puts `fd`, else the file `path` opened with `flags`, else
// (`fallback` empty or not) leaves `target` alone or opens `fallback`.
bool redirect(int target, int fd, const std::string& path, int flags, const char* fallback) {
  if (fd < 0) {
    const char* name = !path.empty() ? path.c_str() : fallback;
    if (name == nullptr) {
      return true;
    }
    fd = ::open(name, flags, 0600);
    if (fd < 0) {
      return false;
    }
  }
  return ::dup2(fd, target) >= 0;
}

}  // namespace

child_program::child_program(const program_launch& launch) : own_group_(launch.own_group) {
  // Everything the child needs is made before the fork.
  const std::vector<std::string> environment = environment_with(launch.environment);
  const std::vector<char*> args = pointers(launch.argv);
  const std::vector<char*> env = pointers(environment);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (launch.own_group) {
      ::setpgid(0, 0);
    }
    // Append mode lets standard output and standard error name the same file without overwriting
    // each other.
    const int append = O_WRONLY | O_CREAT | O_APPEND;
    if (!redirect(STDIN_FILENO, launch.input, launch.input_file, O_RDONLY, "/dev/null") ||
        !redirect(STDOUT_FILENO, launch.output, launch.output_file, append, nullptr) ||
        !redirect(STDERR_FILENO, -1, launch.error_file, append, nullptr) ||
        (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0)) {
      ::_exit(127);
    }
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    throw std::runtime_error("cannot fork for " + launch.argv.at(0));
  }
  if (own_group_) {
    ::setpgid(pid_, pid_);  // also here, so the group exists before any signal
  }
}

// An exception from `body` must not unwind into the copied test program, so it becomes exit code
// 125. The child leaves through _exit, which skips the exit handlers and static destructors
// inherited from the parent.
child_program::child_program(const std::function<int()>& body) {
  std::cout.flush();
  std::fflush(nullptr);  // or the child would write this process's buffers again
  pid_ = ::fork();
  if (pid_ == 0) {
    int code = 125;
    try {
      code = body();
    } catch (...) {
      code = 125;
    }
    // _exit writes out no buffers, so output still held in them would be lost without these
    // flushes.
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (pid_ < 0) {
    throw std::runtime_error("cannot fork to run a function in a child");
  }
}

child_program::~child_program() {
  // A negative id signals the whole process group. SIGKILL cannot be caught or ignored, so the
  // wait that follows is not left to the child's goodwill.
  if (!reaped_) {
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    reap();
  }
}

void child_program::reap() {
  // A signal arriving in this process can interrupt waitpid, which is then simply called again.
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool child_program::running() {
  if (reaped_) {
    return false;
  }
  // Zeroed because waitid with WNOHANG also returns 0 when the child has not ended; `si_pid` then
  // stays 0 and does not match.
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, which keeps its id reserved while the rest of its
  // group is killed. The actual reaping comes after that.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    if (own_group_) {
      ::kill(-pid_, SIGKILL);  // unreaped, its group id is still its own
    }
    reap();
  }
  return !reaped_;
}

bool child_program::wait(std::optional<std::chrono::milliseconds> bound) {
  if (!bound) {
    if (!reaped_) {
      reap();
    }
    return true;
  }
  // The child is looked at before the clock, so even a bound of 0 notices one that has already
  // ended. With a bound of 25 ms the looks come at about 0, 10, 20 and 30 ms, and the last gives
  // up.
  const auto give_up = std::chrono::steady_clock::now() + *bound;
  while (running()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// `running()` reaps a child that has already ended, so no signal goes to an id that may be in use
// again. The result is -1 both when the bound passes, with the child left unreaped, and when a
// signal ended it; `end_signal()` tells these apart.
int child_program::stop(int signal, std::optional<std::chrono::milliseconds> bound) {
  if (running()) {
    ::kill(own_group_ ? -pid_ : pid_, signal);
  }
  return wait(bound) ? exit_status() : -1;
}

// -1 stands for a child not yet reaped as well as for one ended by a signal.
int child_program::exit_status() const {
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int child_program::end_signal() const {
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

program_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& input) {
  // Output goes to files: no pipe to drain while waiting.
  const temp_dir capture;
  program_launch launch;
  launch.argv = argv;
  launch.cwd = cwd;
  launch.input_file = capture.file("in");
  launch.output_file = capture.file("out");
  launch.error_file = capture.file("err");
  // The input file must exist before the fork, because the child opens it for reading and exits
  // with 127 if it cannot.
  write_file(launch.input_file, input);
  program_result result;
  {
    child_program child(launch);
    child.wait();
    result.exit_status = child.exit_status();
    result.signal = child.end_signal();
  }
  // Read after the wait, when the program has finished writing, and while `capture` still keeps
  // the files.
  result.out = read_file(launch.output_file);
  result.err = read_file(launch.error_file);
  return result;
}

}  // namespace vekdor::testing
