/*
 * Serves the control socket with one thread that accepts connections and one more for each client.
 * The constructor claims the path and starts serve(), which makes the client entries;
 * answer_client reads one request, answers it and returns. clients is guarded by clients_lock, and
 * a client's thread sets finished as its last step, after which join_finished or the destructor
 * joins it and closes its descriptor. Work that may wait for the firewall goes through
 * answer_waiting, which keeps the client informed. A write to the eventfd wake ends serve().
 */
#include "control_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "control_import.hpp"
#include "control_protocol.hpp"

namespace vekdor::sshd_watch {

namespace {

using clock = std::chrono::steady_clock;

// How long a ban or unban may run before its client is told to wait.
constexpr auto first_wait = std::chrono::milliseconds(200);

// Reads errno, so a caller that cleans up first has to save errno and put it back before calling
// this.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool socket_address(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The terminating zero has to fit as well, hence >=: with the 108 bytes Linux gives sun_path,
  // the longest path is 107 characters.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Never negative, because poll takes a negative timeout as "wait without end". Less than a whole
// millisecond left counts as 0, which callers treat as time out.
int remaining_ms(clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Sends all of `text` before `end`; false when the client went away, stopped
// reading, or the time ran out.
bool send_all(int fd, const std::string& text, clock::time_point end) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the whole guard.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // The clock is looked at after each piece, so a client that reads a little at a time cannot
    // stretch the answer past `end` by more than one send.
    if (n <= 0 || clock::now() >= end) {
      return false;  // gone, or SO_SNDTIMEO passed with no room
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the rest of an import's list into `list` (which holds what came
// with the request line) until it has `length` bytes: false when the client
// sent more, went away, stalled past `stall_ms` or the time ran out.
bool receive_list(int fd, std::size_t length, std::string& list, int stall_ms,
                  clock::time_point end) {
  // Only bytes that came along with the request line can be too many; recv below asks for no more
  // than is missing.
  if (list.size() > length) {
    return false;
  }
  std::size_t got_all = list.size();
  list.resize(length);
  while (got_all < length) {
    pollfd ready{fd, POLLIN, 0};
    // Two limits at once: stall_ms for each wait and `end` for the whole list, whichever is
    // nearer.
    const int left = std::min(stall_ms, remaining_ms(end));
    if (left == 0 || ::poll(&ready, 1, left) <= 0) {
      // Cut back to the bytes that really came, because the caller reports body.size() to the
      // client.
      list.resize(got_all);
      return false;
    }
    const ssize_t got = ::recv(fd, &list[got_all], length - got_all, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      list.resize(got_all);
      return false;
    }
    got_all += static_cast<std::size_t>(got);
  }
  return true;
}

// Whether `request` may wait for the firewall.
bool runs_a_command(const std::string& request) {
  // Blanks before the verb are skipped just as words_of does, so that " ban ADDR" is also run with
  // wait lines.
  const std::size_t start = request.find_first_not_of(' ');
  if (start == std::string::npos) {
    return false;
  }
  const std::string verb = request.substr(start, request.find(' ', start) - start);
  return verb == "ban" || verb == "unban";
}

}  // namespace

std::string live_control_socket(const std::string& path) {
  sockaddr_un address{};
  struct stat existing {};
  // lstat does not follow a symbolic link, so a link at the path counts as no socket even if it
  // leads to one.
  if (!socket_address(path, address) || ::lstat(path.c_str(), &existing) != 0 ||
      !S_ISSOCK(existing.st_mode)) {
    return "";
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return "";
  }
  // Connecting is the whole probe. A guard on the other side sees a client that leaves without a
  // request, and does nothing for it.
  const bool live =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  if (!live) {
    return "";
  }
  return "another guard answers on the control socket " + path +
         ": stop it first (systemctl stop sentrel-sshd), or run this one with a "
         "--control-socket and a --store of its own (or --config /dev/null)";
}

// Claims the path, or throws std::system_error and leaves no thread behind. wait_seconds is the
// command deadline plus 5: a deadline of 10 gives 15, none (0) gives 35 - 5 = 30 as a fixed value,
// and the cap of one day keeps the sum within int.
control_server::control_server(const std::string& path, vekdor::sentrel& registry,
                               watch_counters& counters, std::string mode,
                               std::uint32_t command_deadline_seconds, control_limits limits)
    : path(path),
      registry(registry),
      counters(counters),
      mode(std::move(mode)),
      // A command's deadline, the kill's grace and some margin; a guard
      // with no deadline still says every few seconds that it is working.
      wait_seconds(
          command_deadline_seconds == 0
              ? 30
              : static_cast<int>(std::min<std::uint32_t>(command_deadline_seconds, 86400)) + 5),
      limits(limits) {
  sockaddr_un address{};
  if (!socket_address(path, address)) {
    errno = ENAMETOOLONG;
    fail("control socket " + path);
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      fail("control socket " + path + " (not a socket)");
    }
    // bind fails on a path that exists, even when nobody listens there, so a leftover socket has
    // to go first. One that answers belongs to a running guard and is left in place.
    const std::string holder = live_control_socket(path);
    if (!holder.empty()) {
      errno = EADDRINUSE;
      fail(holder);
    }
    ::unlink(path.c_str());  // stale: nobody answers on it
  }
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    fail("control socket " + path);
  }
  // Created with no permission for group or others, before anyone can connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  struct stat made {};
  // The steps run in this order and stop at the first failure, whose errno is the one reported.
  // lstat comes last to note which file bind made.
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0 ||
      ::lstat(path.c_str(), &made) != 0) {
    // close may overwrite errno, so the cause is kept across it.
    const int error = errno;
    ::close(listener);
    errno = error;
    fail("control socket " + path);
  }
  // Device and inode identify the socket file itself; the destructor compares them, since the path
  // may name another file by then.
  socket_device = made.st_dev;
  socket_inode = made.st_ino;
  wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    ::close(listener);
    ::unlink(path.c_str());
    errno = error;
    fail("control socket " + path);
  }
  // Started last: serve() uses listener and wake, and a constructor that throws gets no destructor
  // call that could join the thread.
  server = std::thread([this] { serve(); });
}

// The accepting thread is stopped first so that no client can be added, then the clients'
// connections are shut down and their threads joined. A ban, unban or import already running is
// not cut short: its thread waits for the result, and so does this destructor.
control_server::~control_server() {
  const std::uint64_t one = 1;
  if (::write(wake, &one, sizeof one) < 0) {
    // Cannot happen for an eventfd below its maximum.
  }
  server.join();
  {
    std::lock_guard<std::mutex> hold(clients_lock);
    for (const auto& each : clients) {
      ::shutdown(each->fd, SHUT_RDWR);  // a client waiting to send or read is let go
    }
  }
  for (const auto& each : clients) {
    each->thread.join();
    ::close(each->fd);
  }
  ::close(wake);
  ::close(listener);
  // Only our own socket: another guard's, made at this path since, stays.
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == socket_device &&
      now.st_ino == socket_inode) {
    ::unlink(path.c_str());
  }
}

// Joining here hardly waits, since finished is set at the very end of the client's thread.
// Descriptors of finished clients stay open until the next connection or the destructor.
void control_server::join_finished() {
  std::lock_guard<std::mutex> hold(clients_lock);
  for (auto at = clients.begin(); at != clients.end();) {
    if ((*at)->finished) {
      (*at)->thread.join();
      ::close((*at)->fd);
      at = clients.erase(at);
    } else {
      ++at;
    }
  }
}

void control_server::serve() {
  for (;;) {
    // No timeout is needed: a connection or the destructor's write to wake ends the wait.
    pollfd ready[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Looked at before accepting, so that a stop wins over a client that connects at the same
    // moment.
    if ((ready[1].revents & POLLIN) != 0) {
      return;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Comes before the count below, so that finished clients take up no place, and before
    // clients_lock is taken, because join_finished locks the same non-recursive mutex.
    join_finished();
    // timeval wants seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    const timeval send_time{limits.send_time_ms / 1000,
                            static_cast<suseconds_t>(limits.send_time_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_time, sizeof send_time);
    std::lock_guard<std::mutex> hold(clients_lock);
    // The refusal is sent without waiting, since a client that does not read would otherwise hold
    // up every later connection.
    if (clients.size() >= limits.most_clients) {
      const std::string busy = "error: busy: " + std::to_string(limits.most_clients) +
                               " requests are being answered; try again\n";
      ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    // Each client is an object of its own on the heap, because its thread keeps a reference to it
    // while entries are added to and erased from clients.
    clients.push_back(std::make_unique<client>());
    client& added = *clients.back();
    added.fd = fd;
    added.thread = std::thread([this, &added] {
      answer_client(added.fd);
      ::shutdown(added.fd, SHUT_RDWR);
      // Has to stay the last step: once it is set, join_finished may join this thread, close the
      // descriptor and destroy the entry.
      added.finished = true;
    });
  }
}

// request_end is fixed on entry, so a client that sends a byte now and then gains no time.
// answer_end is a function because each answer gets its full time from the moment it is sent.
void control_server::answer_client(int fd) {
  const clock::time_point request_end =
      clock::now() + std::chrono::milliseconds(limits.request_time_ms);
  const auto answer_end = [this] {
    return clock::now() + std::chrono::milliseconds(limits.answer_time_ms);
  };
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies the peer's user id, so the client cannot choose it. Root and the guard's
  // own user are served; others are turned away before a byte of their request is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid())) {
    send_all(fd, "error: not allowed\n", answer_end());
    return;
  }
  std::string request;
  std::string body;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int left = remaining_ms(request_end);
    if (left == 0 || ::poll(&ready, 1, left) <= 0) {
      send_all(fd, "error: no whole request in time\n", answer_end());
      return;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;  // gone mid-request: nothing was done
    }
    request.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = request.find('\n');
    if (end != std::string::npos) {
      body = request.substr(end + 1);  // an import's list may follow at once
      request.resize(end);
      break;
    }
    // Stops reading when no line feed has come within the limit. A long line that arrived whole in
    // one read leaves the loop above instead, so the length is tested again after it.
    if (request.size() > longest_request) {
      break;
    }
  }
  if (request.size() > longest_request) {
    send_all(fd, "error: request longer than " + std::to_string(longest_request) + " bytes\n",
             answer_end());
    return;
  }
  std::string refusal;
  const std::optional<import_request> import = parse_import_request(request, refusal);
  // Three outcomes: a refusal text means a bad import, a value means a good one, and neither means
  // another verb.
  if (!refusal.empty()) {
    send_all(fd, refusal, answer_end());
    return;
  }
  if (import) {
    if (!receive_list(fd, import->length, body, limits.send_time_ms, answer_end())) {
      send_all(fd,
               "error: the list did not arrive whole (" + std::to_string(body.size()) + " of " +
                   std::to_string(import->length) + " bytes); nothing of it is applied\n",
               answer_end());
      return;
    }
    // The work refers to locals of this function, which is sound because answer_waiting returns
    // only after the work has ended.
    answer_waiting(fd,
                   [this, &import, &body] { return answer_import(import->name, body, registry); });
    return;
  }
  if (!runs_a_command(request)) {
    send_all(fd, answer_request(request, registry, counters, mode), answer_end());
    return;
  }
  answer_waiting(fd,
                 [this, &request] { return answer_request(request, registry, counters, mode); });
}

// Runs `work` in a thread of its own and sends wait lines until it is done, then its answer.
// launch::async matters: a deferred task would never become ready and the loop would not end.
void control_server::answer_waiting(int fd, const std::function<std::string()>& work) {
  const auto answer_end = [this] {
    return clock::now() + std::chrono::milliseconds(limits.answer_time_ms);
  };
  // A ban, an unban or an import may wait for the firewall: the client
  // hears how long to wait for the next line while it does.
  std::future<std::string> answer = std::async(std::launch::async, work);
  // At most half of what the client was told to wait, so the next line arrives in time:
  // wait_seconds 15 gives 7 s, and 30 gives 10 s because of the cap.
  const auto heartbeat = std::chrono::seconds(std::max(1, std::min(10, wait_seconds / 2)));
  bool listening = true;
  // The first wait is the short first_wait, so work done within 200 ms is answered with no wait
  // line at all; later rounds use the heartbeat.
  for (auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first_wait);
       answer.wait_for(wait) != std::future_status::ready; wait = heartbeat) {
    if (listening) {
      // A client that has gone is sent nothing more, but the loop goes on: the work has started
      // and is seen through to its end.
      listening = send_all(fd, "wait " + std::to_string(wait_seconds) + "\n", answer_end());
    }
  }
  const std::string text = answer.get();
  if (listening) {
    send_all(fd, text, answer_end());
  }
}

}  // namespace vekdor::sshd_watch
