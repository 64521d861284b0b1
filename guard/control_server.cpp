#include "control_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "control_protocol.hpp"

namespace vekdor::sshd_watch {

namespace {

// How long one client may take to send its request.
constexpr int request_timeout_ms = 2000;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the client went away
    }
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

control_server::control_server(const std::string& path, vekdor::sentrel& registry,
                               watch_counters& counters, std::string mode)
    : path(path), registry(registry), counters(counters), mode(std::move(mode)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    fail("control socket " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      fail("control socket " + path + " (not a socket)");
    }
    ::unlink(path.c_str());
  }
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    fail("control socket " + path);
  }
  // Created with no permission for group or others, before anyone can connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
    const int error = errno;
    ::close(listener);
    errno = error;
    fail("control socket " + path);
  }
  wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    ::close(listener);
    ::unlink(path.c_str());
    errno = error;
    fail("control socket " + path);
  }
  server = std::thread([this] { serve(); });
}

control_server::~control_server() {
  const std::uint64_t one = 1;
  if (::write(wake, &one, sizeof one) < 0) {
    // Nothing to do: the thread ends at its next poll timeout at the latest.
  }
  server.join();
  ::close(wake);
  ::close(listener);
  ::unlink(path.c_str());
}

void control_server::serve() {
  for (;;) {
    pollfd ready[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((ready[1].revents & POLLIN) != 0) {
      return;
    }
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    answer_client(client);
    ::close(client);
  }
}

void control_server::answer_client(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid())) {
    send_all(client, "error: not allowed\n");
    return;
  }
  std::string request;
  char buffer[256];
  for (;;) {
    pollfd ready{client, POLLIN, 0};
    if (::poll(&ready, 1, request_timeout_ms) <= 0) {
      send_all(client, "error: no whole request in time\n");
      return;
    }
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;  // gone mid-request: nothing was done
    }
    request.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = request.find('\n');
    if (end != std::string::npos) {
      request.resize(end);
      break;
    }
    if (request.size() > longest_request) {
      send_all(client,
               "error: request longer than " + std::to_string(longest_request) + " bytes\n");
      return;
    }
  }
  if (request.size() > longest_request) {
    send_all(client, "error: request longer than " + std::to_string(longest_request) + " bytes\n");
    return;
  }
  send_all(client, answer_request(request, registry, counters, mode));
}

}  // namespace vekdor::sshd_watch
