// sentrel_bench_packet_burst PEER_NETNS HOST_ADDRESS PORT COUNT
//
// Sends COUNT small UDP datagrams from inside the network namespace PEER_NETNS
// (a /proc/PID/ns/net path) to HOST_ADDRESS:PORT in this process's own
// namespace, and counts them as they arrive. bench/packet_cost.sh runs it
// between two namespaces it made, with the firewall under test in between;
// every datagram passes the firewall's input hooks once. Prints
//   sent N received M seconds S ns_per_packet P
// where S runs from the first send to the last arrival (or to the last send
// when that is later), and P is S over N. Waits at most one second after the
// last send for stragglers. Exit status 0, or 1 when a step failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

bool fill_address(const std::string& text, int port, sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *ipv4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *ipv6;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sentrel_bench_packet_burst PEER_NETNS HOST_ADDRESS PORT COUNT\n");
    return 2;
  }
  const std::string peer_netns = argv[1];
  const int port = std::atoi(argv[3]);
  const long count = std::atol(argv[4]);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!fill_address(argv[2], port, address, length) || count <= 0) {
    std::fprintf(stderr, "sentrel_bench_packet_burst: bad address, port or count\n");
    return 2;
  }

  const int receiver = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer = 64 * 1024 * 1024;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    std::perror("sentrel_bench_packet_burst: receiver");
    return 1;
  }

  std::atomic<bool> sender_ok{true};
  std::atomic<bool> sending_done{false};
  steady::time_point send_start;
  steady::time_point send_end;
  std::thread sender([&] {
    // setns changes the namespace of this thread only.
    const int netns = ::open(peer_netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) {
      std::perror("sentrel_bench_packet_burst: setns into the peer");
      sender_ok = false;
      sending_done = true;
      return;
    }
    ::close(netns);
    const int socket = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      std::perror("sentrel_bench_packet_burst: sender");
      sender_ok = false;
      sending_done = true;
      return;
    }
    char payload[32] = {};
    send_start = steady::now();
    for (long sent = 0; sent < count; ++sent) {
      while (::send(socket, payload, sizeof payload, 0) < 0 &&
             (errno == ENOBUFS || errno == EINTR)) {
      }
    }
    send_end = steady::now();
    ::close(socket);
    sending_done = true;
  });

  long received = 0;
  steady::time_point last_arrival{};
  char datagram[64];
  steady::time_point give_up = steady::time_point::max();
  while (received < count && steady::now() < give_up) {
    pollfd ready{receiver, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      while (::recv(receiver, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
        ++received;
        last_arrival = steady::now();
      }
    }
    if (sending_done && give_up == steady::time_point::max()) {
      give_up = steady::now() + std::chrono::seconds(1);
    }
  }
  sender.join();
  if (!sender_ok) {
    return 1;
  }
  const steady::time_point end = last_arrival > send_end ? last_arrival : send_end;
  const double seconds = std::chrono::duration<double>(end - send_start).count();
  std::printf("sent %ld received %ld seconds %.6f ns_per_packet %.1f\n", count, received, seconds,
              seconds * 1e9 / static_cast<double>(count));
  return 0;
}
