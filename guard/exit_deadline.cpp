#include "exit_deadline.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace vekdor::sshd_watch {

namespace {

// The parent of process `pid`, from /proc/PID/stat, or 0.
pid_t parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  // "PID (COMMAND) STATE PPID ...": the command may hold blanks and parentheses.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  char state = 0;
  int parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
    return 0;
  }
  return parent;
}

// Waits up to `ms` for `fd`; true when it became readable.
bool readable_within(int fd, int ms) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int got = ::poll(&ready, 1, ms);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got > 0;
  }
}

}  // namespace

void signal_children(int signal) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    return;
  }
  const pid_t self = ::getpid();
  // readdir: this thread alone reads this directory stream.
  while (const dirent* entry = ::readdir(processes)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (parent_of(name) == self) {
      const pid_t child = static_cast<pid_t>(std::stol(name));
      if (::kill(-child, signal) != 0) {
        ::kill(child, signal);  // not a group leader after all
      }
    }
  }
  ::closedir(processes);
}

exit_deadline::exit_deadline(int stop_fd, std::chrono::milliseconds grace)
    : stop_fd(stop_fd), grace(grace) {
  done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch for stop signals");
  }
  watcher = std::thread(&exit_deadline::watch, this);
}

exit_deadline::~exit_deadline() {
  const std::uint64_t one = 1;
  if (::write(done, &one, sizeof one) < 0) {
    // Cannot happen for an eventfd below its maximum; the join would wait.
  }
  watcher.join();
  ::close(done);
}

void exit_deadline::when_stopped(std::function<void()> action) {
  std::lock_guard<std::mutex> hold(lock);
  on_stop = std::move(action);
}

void exit_deadline::watch() {
  pollfd ready[2] = {{stop_fd, POLLIN, 0}, {done, POLLIN, 0}};
  for (;;) {
    const int got = ::poll(ready, 2, -1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || (ready[1].revents & POLLIN) != 0) {
      return;
    }
    if ((ready[0].revents & POLLIN) != 0) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    if (on_stop) {
      on_stop();
    }
  }
  if (readable_within(done, static_cast<int>(grace.count()))) {
    return;
  }
  signal_children(SIGTERM);
  if (readable_within(done, 500)) {
    return;
  }
  signal_children(SIGKILL);
  static const char message[] =
      "sentrel_sshd_watch: stopped with firewall work unfinished: the commands still running "
      "were ended; every ban reported was stored first\n";
  if (::write(STDERR_FILENO, message, sizeof message - 1) < 0) {
    // Nothing more to say it with.
  }
  ::_exit(0);
}

}  // namespace vekdor::sshd_watch
