// The promise that a stop signal ends the guard within a few seconds,
// whatever the firewall and conntrack do.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace vekdor::sshd_watch {

// How long after a stop signal the guard may take to end cleanly; then
// the exit_deadline ends it. systemd's default stop timeout is 90 s.
inline constexpr std::chrono::milliseconds clean_stop_time{3500};

// A thread that waits for a stop signal on `stop_fd` (see stop_signal.hpp),
// then runs the action given to when_stopped, if any, and, if the process is still there
// `grace` later (a firewall command or a connection cut that hangs, or a
// long queue of them), ends the commands it started (SIGTERM to each
// child's process group, SIGKILL half a second later), writes one line on
// standard error and ends the process with _exit(0).
//
// Ending then is safe for what the guard has acknowledged: a ban is only
// reported (a "ban" line, sentrelctl's "ok") after its store write, and the
// store survives a process that ends mid-write, as it survives a crash.
// A ban whose command had not finished is in no store; the next start's
// reconcile makes the kernel set match the store (ufw keeps a rule that
// was made, without a record).
//
// Construct it before the threads whose hangs it bounds; its destructor
// (the clean end) stops the thread. Neither copied nor moved.
class exit_deadline {
 public:
  explicit exit_deadline(int stop_fd, std::chrono::milliseconds grace = clean_stop_time);
  ~exit_deadline();

  exit_deadline(const exit_deadline&) = delete;
  exit_deadline& operator=(const exit_deadline&) = delete;

  // Sets what a stop signal does first (an empty function: nothing). Waits
  // for the action under way, so that what it uses may go after the call.
  void when_stopped(std::function<void()> action);

 private:
  void watch();

  int stop_fd;
  std::mutex lock;
  std::function<void()> on_stop;  // guarded by lock
  std::chrono::milliseconds grace;
  int done = -1;  // eventfd: the clean end came
  std::thread watcher;
};

// Sends `signal` to the process group of each child of this process; the
// commands the registry runs each lead a group of their own.
void signal_children(int signal);

}  // namespace vekdor::sshd_watch
