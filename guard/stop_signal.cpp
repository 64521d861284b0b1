/*
 * Keeps the stop signals blocked so that they wait for a signalfd instead of ending the process,
 * and polls that descriptor.
 */
#include "stop_signal.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <csignal>

namespace vekdor::sshd_watch {

int open_stop_signal() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
    return -1;
  }
  return signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool stop_requested(int fd) {
  pollfd ready{fd, POLLIN, 0};
  // The signal is not read from fd, so once one is pending later calls answer true as well.
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace vekdor::sshd_watch
