/*
 * Plays a second machine for firewall tests: a child process holds a network namespace, joined by
 * a veth pair to the one the test runs in. The constructor starts the child, addresses both ends
 * through `ip` and `nsenter`, and listens on the test's side. Connections then run from the peer
 * to those listeners: the client socket is made inside the peer's namespace, accepted here, and
 * both ends are kept in one object that can send data across. The descriptors and the child are
 * shared state that lasts until release.
 */
#include "peer_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "child_function.hpp"
#include "vekdor/exec.hpp"

namespace vekdor::testing {

namespace {

// Both names are fixed, so a second peer_host in the same namespace fails at `ip link add` while
// the first one's link exists.
const char* const host_link = "sentrel-h";
const char* const peer_link = "sentrel-p";

// Reads errno, so call it before anything else can change it; callers that must clean up first
// save errno and put it back.
std::runtime_error failure(const std::string& step) {
  return std::runtime_error("peer_host: " + step + ": " + std::strerror(errno));
}

// Runs `argv`; throws with what it printed when it fails.
void run(const std::vector<std::string>& argv) {
  const command_result result = run_command(argv, std::chrono::seconds(10));
  if (result.exit_status != 0) {
    std::string line;
    for (const std::string& argument : argv) {
      line += argument + " ";
    }
    throw std::runtime_error("peer_host: `" + line + "` failed (status " +
                             std::to_string(result.exit_status) + "): " + result.output);
  }
}

// Whether `fd` becomes ready for `events` within `wait`.
bool ready_within(int fd, short events, std::chrono::milliseconds wait) {
  pollfd ready{fd, events, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  } while (polled < 0 && errno == EINTR);
  // An error or hang-up reported without the requested event counts as not ready.
  return polled > 0 && (ready.revents & events) != 0;
}

// A socket address of `family` for `text` and `port`.
struct socket_address {
  // Large enough for either family; `length` holds the size of the one actually filled in, which
  // bind and connect need.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

socket_address address_of(ip_family family, const char* text, int port) {
  socket_address address;
  if (family == ip_family::ipv4) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);  // NOLINT: sockets API
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, text, &ipv4->sin_addr);
    address.length = sizeof *ipv4;
  } else {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address.storage);  // NOLINT: sockets API
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, text, &ipv6->sin6_addr);
    address.length = sizeof *ipv6;
  }
  return address;
}

int domain_of(ip_family family) { return family == ip_family::ipv4 ? AF_INET : AF_INET6; }

// A non-blocking TCP socket made inside the network namespace `namespace_fd`:
// this thread enters it for the socket call only. A socket stays in the
// namespace it was made in.
int socket_inside(int namespace_fd, ip_family family) {
  // The thread's own entry, not /proc/self, because setns moves a single thread and the way back
  // must lead to where this one was.
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) {
    throw failure("open /proc/thread-self/ns/net");
  }
  if (::setns(namespace_fd, CLONE_NEWNET) != 0) {
    ::close(own);
    throw failure("setns into the peer");
  }
  const int made = ::socket(domain_of(family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int saved_errno = errno;
  if (::setns(own, CLONE_NEWNET) != 0) {
    std::abort();  // this thread would go on in the peer's namespace
  }
  ::close(own);
  // setns and close may have changed errno, and failure() must report why the socket call failed.
  errno = saved_errno;
  if (made < 0) {
    throw failure("socket in the peer");
  }
  return made;
}

int listen_on(ip_family family, const char* address, int port) {
  const int listener = ::socket(domain_of(family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    throw failure("socket");
  }
  // Lets a later listener take the same port while connections of an earlier one are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == ip_family::ipv6) {
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  const socket_address bound = address_of(family, address, port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&bound.storage),  // NOLINT: sockets API
             bound.length) != 0 ||
      ::listen(listener, 16) != 0) {
    const int saved_errno = errno;
    ::close(listener);
    errno = saved_errno;
    throw failure(std::string("listen on ") + address + " port " + std::to_string(port));
  }
  return listener;
}

// The work of the child that holds the peer's namespace: it dies with the
// thread that forked it, makes the namespace, says so through `ready` and
// waits to be killed. Only async-signal-safe calls (it leaves through _exit,
// never returning to flush streams): the test program has threads.
[[noreturn]] void hold_namespace(pid_t parent, const std::function<void()>& ready) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; the changed parent pid
  // reveals that, and the child leaves instead of holding the namespace forever.
  if (::getppid() != parent || ::unshare(CLONE_NEWNET) != 0) {
    ::_exit(1);
  }
  // Must follow unshare: the constructor opens this process's namespace next, and before unshare
  // that would still be the test's own.
  ready();
  for (;;) {
    ::pause();
  }
}

}  // namespace

// Takes ownership of both descriptors; the destructor closes them.
peer_connection::peer_connection(int peer_socket, int host_socket)
    : peer_socket_(peer_socket), host_socket_(host_socket) {}

peer_connection::~peer_connection() {
  ::close(peer_socket_);
  ::close(host_socket_);
}

bool peer_connection::passes_data(std::chrono::milliseconds wait) {
  const char message[] = "ping";
  // A full send buffer (EAGAIN) is no failure here, since data queued earlier may still arrive;
  // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE.
  if (::send(peer_socket_, message, sizeof message - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
      errno != EAGAIN) {
    return false;
  }
  if (!ready_within(host_socket_, POLLIN, wait)) {
    return false;
  }
  char buffer[256];
  // A closed connection is readable too but yields 0, so it doesn't count. One read can take
  // several waiting pings: 256 bytes hold 64 of them at 4 bytes each.
  const bool received = ::recv(host_socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  // Acknowledge at once rather than on the delayed-ACK timer, so that no
  // acknowledgement of the test's side is still due when a test cuts the
  // connection (a packet it sent afterwards would track the connection anew).
  const int on = 1;
  ::setsockopt(host_socket_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return received;
}

peer_host::peer_host(int port) : port_(port) {
  // Taken before the fork, so that the child can compare it with its getppid().
  const pid_t parent = ::getpid();
  peer_ = start_in_child(
      [parent](const std::function<void()>& ready) -> int { hold_namespace(parent, ready); });
  if (!peer_->running()) {
    release();
    throw std::runtime_error("peer_host: the peer's process made no network namespace");
  }
  const std::string pid = std::to_string(peer_->pid());
  peer_namespace_ = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  try {
    if (peer_namespace_ < 0) {
      throw failure("open the peer's namespace");
    }
    const std::vector<std::string> in_peer = {"nsenter", "-t", pid, "-n"};
    // Runs a command in the peer's namespace: {"ip", "link", "set", "lo", "up"} becomes `nsenter
    // -t <pid> -n ip link set lo up`.
    const auto peer = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), in_peer.begin(), in_peer.end());
      run(argv);
    };
    run({"ip", "link", "add", host_link, "type", "veth", "peer", "name", peer_link, "netns", pid});
    run({"ip", "address", "add", std::string(host_ipv4) + "/24", "dev", host_link});
    // `nodad` skips duplicate address detection; until that ends an IPv6 address is tentative and
    // the bind below would be refused.
    run({"ip", "address", "add", std::string(host_ipv6) + "/64", "dev", host_link, "nodad"});
    run({"ip", "link", "set", host_link, "up"});
    peer({"ip", "address", "add", std::string(peer_ipv4) + "/24", "dev", peer_link});
    peer({"ip", "address", "add", std::string(peer_ipv6) + "/64", "dev", peer_link, "nodad"});
    peer({"ip", "link", "set", peer_link, "up"});
    peer({"ip", "link", "set", "lo", "up"});
    ipv4_listener_ = listen_on(ip_family::ipv4, host_ipv4, port_);
    ipv6_listener_ = listen_on(ip_family::ipv6, host_ipv6, port_);
  } catch (...) {
    // The destructor doesn't run for an object whose constructor throws, so what was already
    // opened is released here.
    release();
    throw;
  }
}

peer_host::~peer_host() { release(); }

// Descriptors are set to -1 once closed, so a repeated call closes nothing twice. The kernel
// removes the namespace and its veth pair when nothing refers to them; a peer_connection still
// alive keeps the namespace through its socket.
void peer_host::release() {
  for (int* fd : {&ipv4_listener_, &ipv6_listener_, &peer_namespace_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  peer_.reset();  // kills and reaps it
}

// The address given at construction; a later move_peer_ipv6 doesn't change the answer.
std::string peer_host::peer_address(ip_family family) {
  return family == ip_family::ipv4 ? peer_ipv4 : peer_ipv6;
}

// `address` must lie in the same /64 as the host's end, as no route is added. The new address goes
// on before the old one comes off, and the record changes only after both commands succeed.
// Passing the current address throws at the add, leaving it in place.
void peer_host::move_peer_ipv6(const std::string& address) {
  const std::string pid = std::to_string(peer_->pid());
  run({"nsenter", "-t", pid, "-n", "ip", "address", "add", address + "/64", "dev", peer_link,
       "nodad"});
  run({"nsenter", "-t", pid, "-n", "ip", "address", "del", peer_ipv6_now_ + "/64", "dev",
       peer_link});
  peer_ipv6_now_ = address;
}

// Returns null unless the handshake, the accept and a first ping all succeed. `wait` bounds each
// of these in turn, so a 1 s wait can take about 3 s in all.
std::unique_ptr<peer_connection> peer_host::connect(ip_family family,
                                                    std::chrono::milliseconds wait) {
  const int client = socket_inside(peer_namespace_, family);
  const socket_address target =
      address_of(family, family == ip_family::ipv4 ? host_ipv4 : host_ipv6, port_);
  const int started =
      ::connect(client, reinterpret_cast<const sockaddr*>(&target.storage),  // NOLINT
                target.length);
  int error = started == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    // Stands if the socket doesn't become writable in time. Writable alone doesn't mean connected:
    // a refused connection is reported that way too, so SO_ERROR replaces this with 0 or the real
    // error.
    error = ETIMEDOUT;
    if (ready_within(client, POLLOUT, wait)) {
      socklen_t length = sizeof error;
      ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  const int listener = family == ip_family::ipv4 ? ipv4_listener_ : ipv6_listener_;
  // The client can be connected a moment before its last handshake packet reaches the listener, so
  // the accept has to wait as well.
  if (error != 0 || !ready_within(listener, POLLIN, wait)) {
    ::close(client);
    return nullptr;
  }
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (server < 0) {
    ::close(client);
    return nullptr;
  }
  // From here the object owns both sockets, so the early return below closes them.
  auto connection = std::make_unique<peer_connection>(client, server);
  if (!connection->passes_data(wait)) {
    return nullptr;
  }
  return connection;
}

bool peer_host::can_connect(ip_family family, std::chrono::milliseconds wait) {
  // The temporary connection is closed before this returns.
  return connect(family, wait) != nullptr;
}

}  // namespace vekdor::testing
