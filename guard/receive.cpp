/*
 * Waits with poll for a socket to turn readable, then makes one recv of at most 4096 bytes, so a
 * caller loops until it sees the end or a timeout.
 */
#include "receive.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace vekdor::sshd_watch {

received receive_within(int fd, long long timeout_ms, std::string& text) {
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int got_ready = ::poll(&ready, 1, static_cast<int>(timeout_ms));
    // The retry waits the full timeout again, so signals can stretch the total wait.
    if (got_ready < 0 && errno == EINTR) {
      continue;
    }
    if (got_ready <= 0) {
      return received::timed_out;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return received::end;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    return received::bytes;
  }
}

}  // namespace vekdor::sshd_watch
