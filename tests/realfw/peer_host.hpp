// A second host for real-traffic tests: a network namespace of its own,
// joined to the test's namespace by a veth pair, with a TCP listener on the
// test's side and connections opened from the peer's side.
//
// Only for the real-firewall tests, inside the private namespace that
// netns_run.sh makes: traffic goes only between that namespace and the
// peer's. Every wait is bounded (see the constants below); none of them
// decides a test by how long something took, only by whether it happened
// within the bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "live_firewall.hpp"
#include "run_program.hpp"

namespace vekdor::testing {

// One TCP connection from the peer to the listener, both ends open.
// Neither copied nor moved; not thread-safe.
class peer_connection {
 public:
  peer_connection(int peer_socket, int host_socket);
  ~peer_connection();
  peer_connection(const peer_connection&) = delete;
  peer_connection& operator=(const peer_connection&) = delete;

  // Sends a few bytes from the peer; true when the test's side received
  // any within `wait`. TCP resends what did not arrive, so bytes of an
  // earlier call that arrive now count too.
  bool passes_data(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  int peer_socket_;
  int host_socket_;
};

class peer_host {
 public:
  // Addresses of the two ends, from the documentation ranges.
  static constexpr const char* host_ipv4 = "198.51.100.1";
  static constexpr const char* peer_ipv4 = "198.51.100.2";
  static constexpr const char* host_ipv6 = "2001:db8:51::1";
  static constexpr const char* peer_ipv6 = "2001:db8:51::2";

  // Makes the peer's namespace (a child process that holds it and dies
  // with the thread that made it: make it on the test's own thread), the veth pair with both
  // families' addresses on each end, and listeners on both host addresses at `port` (22 by default:
  // the typical start of netns_run.sh allows it). Throws std::runtime_error naming the step that
  // failed.
  explicit peer_host(int port = 22);
  // Ends the peer's process; its namespace and the veth pair go with it.
  ~peer_host();
  peer_host(const peer_host&) = delete;
  peer_host& operator=(const peer_host&) = delete;

  // The peer's address of `family` as the peer starts.
  static std::string peer_address(ip_family family);

  // Moves the peer to another IPv6 address on its link, given without a
  // prefix length: its connections from now on come from `address`, which
  // must lie in host_ipv6's /64. Throws std::runtime_error when `ip` fails.
  void move_peer_ipv6(const std::string& address);

  // A new connection from the peer to the listener of `family`, once it is
  // accepted and has passed data; nullptr when the peer's connect did not
  // complete within `wait` (a dropped SYN) or was refused.
  std::unique_ptr<peer_connection> connect(
      ip_family family, std::chrono::milliseconds wait = std::chrono::seconds(2));

  // Whether a new connection from the peer is accepted within `wait`.
  bool can_connect(ip_family family, std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  // Closes the sockets and ends the peer's process; safe to call twice.
  void release();

  std::unique_ptr<child_program> peer_;  // holds the peer's namespace
  int peer_namespace_ = -1;              // the peer's /proc/PID/ns/net, open
  int ipv4_listener_ = -1;
  int ipv6_listener_ = -1;
  int port_;
  std::string peer_ipv6_now_ = peer_ipv6;
};

}  // namespace vekdor::testing
