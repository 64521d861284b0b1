#include "vekdor/exec.hpp"

#include "exec/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it only here

namespace vekdor {

namespace {

using steady = std::chrono::steady_clock;

const char* const no_pipe_message = "[ERROR] Cant pipe stream in execute command ";
const char* const deadline_message = "[ERROR] Command stopped at its deadline ";

// How long a timed-out command gets between SIGTERM and SIGKILL, and how long
// a killed one then gets to be reaped before a thread of its own waits for it.
constexpr auto kill_grace = std::chrono::seconds(1);

// Bytes taken from the pipe per read.
constexpr std::size_t read_chunk = std::size_t{16} * 1024;

// The end of a run, or none.
class deadline_clock {
 public:
  explicit deadline_clock(std::chrono::milliseconds deadline)
      : bounded_(deadline.count() > 0), end_(steady::now() + deadline) {}

  bool passed() const { return bounded_ && steady::now() >= end_; }

  // The time left, as poll(2) takes it: -1 without a deadline, 0 once passed.
  int poll_timeout() const {
    if (!bounded_) {
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - steady::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
  }

 private:
  bool bounded_;
  steady::time_point end_;
};

// Closes a descriptor on every path out of run_command.
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() { close(); }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// What the child starts with: standard input from `input_end` (from
// /dev/null when it is -1), standard output (and standard error, when
// `errors` says so) into `write_end`, a process group of its own, default
// signal handling. ready() says whether all of it could be set up.
class spawn_setup {
 public:
  spawn_setup(int input_end, int write_end, standard_error errors) {
    actions_made_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributes_made_ = actions_made_ && posix_spawnattr_init(&attributes_) == 0;
    if (!attributes_made_) {
      return;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    const bool input_ready =
        input_end < 0 ? posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null",
                                                         O_RDONLY, 0) == 0
                      : posix_spawn_file_actions_adddup2(&actions_, input_end, STDIN_FILENO) == 0;
    ready_ = input_ready &&
             posix_spawn_file_actions_adddup2(&actions_, write_end, STDOUT_FILENO) == 0 &&
             (errors == standard_error::inherited ||
              posix_spawn_file_actions_adddup2(&actions_, write_end, STDERR_FILENO) == 0) &&
             posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
             posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
             posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
             posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~spawn_setup() {
    if (attributes_made_) {
      posix_spawnattr_destroy(&attributes_);
    }
    if (actions_made_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  bool ready() const { return ready_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_made_ = false;
  bool attributes_made_ = false;
  bool ready_ = false;
};

// Keeps SIGPIPE from this thread while it lives, so that writing to a command
// that no longer reads its input fails with EPIPE instead of ending the
// process; a SIGPIPE raised meanwhile is taken before the mask is restored.
class sigpipe_blocker {
 public:
  sigpipe_blocker() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
  }
  ~sigpipe_blocker() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_only_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipe_blocker(const sigpipe_blocker&) = delete;
  sigpipe_blocker& operator=(const sigpipe_blocker&) = delete;

 private:
  sigset_t pipe_only_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// Reads `fd` to its end or to the deadline, keeping at most
// kept_output_limit bytes in `result`, while writing `input` (from
// `written` on) to `input_fd` and closing it once all is written or the
// command stops reading. Returns false at the deadline.
bool pump(int fd, owned_fd& input_fd, const std::string& input, const deadline_clock& deadline,
          command_result& result) {
  char buffer[read_chunk];
  std::size_t written = 0;
  bool output_open = true;
  while (output_open) {
    const int timeout = deadline.poll_timeout();
    if (timeout == 0) {
      return false;
    }
    pollfd ready[2] = {{fd, POLLIN, 0}, {input_fd.get(), POLLOUT, 0}};
    const nfds_t watched = input_fd.get() >= 0 ? 2 : 1;
    const int polled = ::poll(ready, watched, timeout);
    if (polled < 0 && errno != EINTR) {
      return true;  // nothing more can be read
    }
    if (polled <= 0) {
      continue;
    }
    if (watched == 2 && ready[1].revents != 0) {
      const ssize_t put = ::write(input_fd.get(), input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<std::size_t>(put);
      }
      if (written == input.size() || (put < 0 && errno != EINTR && errno != EAGAIN)) {
        input_fd.close();
      }
    }
    if (ready[0].revents == 0) {
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) {
      output_open = false;
    } else if (got < 0) {
      output_open = errno == EINTR || errno == EAGAIN;
    } else {
      const std::size_t room = kept_output_limit - result.output.size();
      const auto length = static_cast<std::size_t>(got);
      result.output.append(buffer, std::min(length, room));
      result.truncated = result.truncated || length > room;
    }
  }
  return true;
}

// Whether `child` has ended, reaping it when `reap`; its wait status in
// `status`.
bool has_ended(pid_t child, bool reap, int& status) {
  siginfo_t info{};
  const int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
  while (::waitid(P_PID, static_cast<id_t>(child), &info, flags) != 0) {
    if (errno != EINTR) {
      return true;  // not ours to wait for any more
    }
  }
  if (info.si_pid == 0) {
    return false;
  }
  status = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

// Waits until `child` has ended or `until` says stop, checking at growing
// intervals (a command that has closed its output usually ends at once).
template <typename Stop>
bool wait_for_end(pid_t child, bool reap, int& status, Stop until) {
  auto pause = std::chrono::microseconds(50);
  while (!has_ended(child, reap, status)) {
    if (until()) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

// Stops the process group led by `child`, which has not been reaped (so the
// group's number is still ours): SIGTERM, up to kill_grace for the child to
// end, then SIGKILL for whatever is left; then reaps the child. A child that
// even SIGKILL cannot reach (one that runs as another user) is left to a
// thread that reaps it whenever it ends.
void stop_group(pid_t child) {
  ::kill(-child, SIGTERM);
  int status = 0;
  const auto grace_end = steady::now() + kill_grace;
  wait_for_end(child, false, status, [&] { return steady::now() >= grace_end; });
  ::kill(-child, SIGKILL);
  const auto reap_end = steady::now() + kill_grace;
  if (wait_for_end(child, true, status, [&] { return steady::now() >= reap_end; })) {
    return;
  }
  try {
    std::thread([child] {
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

}  // namespace

namespace {

// A run that could not be started: no pipe or process could be made.
detail::run_result not_started() {
  detail::run_result failed;
  failed.reason = no_pipe_message;
  return failed;
}

// A run that ended by itself (whatever its exit status).
detail::run_result ended_run(command_result command) {
  detail::run_result ran;
  ran.ok = true;
  ran.command = std::move(command);
  return ran;
}

// The body of every run; `input` is null for standard input from /dev/null.
detail::run_result run(const std::vector<std::string>& argv, const std::string* input,
                       standard_error errors, std::chrono::milliseconds deadline) {
  const deadline_clock until(deadline);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return not_started();
  }
  owned_fd read_end(ends[0]);
  owned_fd write_end(ends[1]);
  owned_fd input_read(-1);
  owned_fd input_write(-1);
  if (input != nullptr) {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return not_started();
    }
    input_read.reset(ends[0]);
    input_write.reset(ends[1]);
    ::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
  }

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));  // NOLINT: exec's argv is not const
  }
  arguments.push_back(nullptr);

  command_result result;
  pid_t child = -1;
  int spawned = 0;
  {
    const spawn_setup setup(input_read.get(), write_end.get(), errors);
    if (!setup.ready()) {
      return not_started();
    }
    spawned = posix_spawnp(&child, arguments[0], setup.actions(), setup.attributes(),
                           arguments.data(), environ);
  }
  write_end.close();
  input_read.close();
  if (spawned == ENOENT || spawned == ENOTDIR) {
    result.exit_status = 127;
    return ended_run(std::move(result));
  }
  if (spawned == EACCES || spawned == ENOEXEC || spawned == EPERM) {
    result.exit_status = 126;
    return ended_run(std::move(result));
  }
  if (spawned != 0) {
    return not_started();
  }

  int status = -1;
  const sigpipe_blocker no_sigpipe;
  const std::string none;
  const bool ended =
      pump(read_end.get(), input_write, input != nullptr ? *input : none, until, result) &&
      wait_for_end(child, true, status, [&] { return until.passed(); });
  read_end.close();
  input_write.close();
  if (ended) {
    result.exit_status = status;
    return ended_run(std::move(result));
  }
  stop_group(child);
  result.timed_out = true;
  result.exit_status = -1;
  detail::run_result stopped;
  stopped.command = std::move(result);
  stopped.reason = deadline_message;
  return stopped;
}

// The public run_command's contract on the result: a command stopped at its
// deadline is a result (timed_out), one that could not be started throws.
command_result started(detail::run_result run) {
  if (!run.ok && !run.command.timed_out) {
    throw std::move(run.reason);
  }
  return std::move(run.command);
}

}  // namespace

namespace detail {

run_result run_program(const std::vector<std::string>& argv, const std::string& input,
                       standard_error errors, std::chrono::milliseconds deadline) {
  return run(argv, &input, errors, deadline);
}

run_result run_shell(const std::string& command, std::chrono::milliseconds deadline) {
  return run({"/bin/sh", "-c", command}, nullptr, standard_error::inherited, deadline);
}

}  // namespace detail

command_result run_command(const std::vector<std::string>& argv,
                           std::chrono::milliseconds deadline) {
  return started(run(argv, nullptr, standard_error::inherited, deadline));
}

command_result run_command(const std::vector<std::string>& argv, const std::string& input,
                           std::chrono::milliseconds deadline) {
  return started(run(argv, &input, standard_error::inherited, deadline));
}

command_result run_command(const std::vector<std::string>& argv, const std::string& input,
                           standard_error errors, std::chrono::milliseconds deadline) {
  return started(run(argv, &input, errors, deadline));
}

// The public exec's contract: its output, or the reason thrown.
std::string exec(const std::string& command, std::chrono::milliseconds deadline) {
  detail::run_result run = detail::run_shell(command, deadline);
  if (!run.ok) {
    throw std::move(run.reason);
  }
  return std::move(run.command.output);
}

}  // namespace vekdor
