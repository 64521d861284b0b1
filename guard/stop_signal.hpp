// SIGTERM, SIGINT and SIGHUP as a file descriptor to wait on.
#pragma once

namespace vekdor::sshd_watch {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (call it before
// starting any other thread, which then inherits the mask) and returns a
// signalfd that becomes readable when one arrives, or -1 with errno set.
int open_stop_signal();

// Whether a stop signal is pending on `fd`; does not block.
bool stop_requested(int fd);

}  // namespace vekdor::sshd_watch
