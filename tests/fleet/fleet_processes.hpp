// The processes a fleet test runs: NATS servers on loopback ports and fleet
// hosts (tests/fleet/fleet_host_main.cpp) driven through their stdin.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace vekdor::testing {

// A port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();

// One nats-server with JetStream, its storage and log in `dir`. Started by
// the constructor (waits up to 20 s for "Server is ready", else throws
// std::runtime_error with the log's tail); stopped by pid in the destructor.
class nats_server {
 public:
  // `extra` is appended to the command line (cluster flags, -c FILE).
  // With `wait` false the constructor returns at once; call wait_ready()
  // (the nodes of a cluster are ready only once they see each other).
  nats_server(std::string dir, int port, std::vector<std::string> extra = {}, bool wait = true);
  ~nats_server();
  nats_server(const nats_server&) = delete;
  nats_server& operator=(const nats_server&) = delete;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // SIGKILL, then reaped; start() runs it again on the same port and storage.
  void kill();
  void start();
  // Waits up to 20 s for "Server is ready" since the last start; throws
  // std::runtime_error with the log's tail otherwise.
  void wait_ready();
  // The end of the server's log, for failure messages.
  std::string log_tail() const;

 private:
  void launch();

  std::string dir_;
  int port_;
  std::vector<std::string> extra_;
  std::unique_ptr<child_program> process_;
  std::size_t log_seen_ = 0;
};

// nats-server run on the project's sample configuration (fleet/nats-server.conf)
// with its paths and port pointed at `dir`: TLS for every client, with a CA
// and a server certificate for 127.0.0.1 made here by openssl; users web-1,
// web-2 and fleet-admin, whose passwords are set in this process's
// environment before the server starts. Throws std::runtime_error when the
// certificates cannot be made or the server does not start.
class sample_fleet_server {
 public:
  static constexpr const char* web_1_password = "first-host-secret";
  static constexpr const char* web_2_password = "second-host-secret";
  static constexpr const char* admin_password = "admin-secret";

  explicit sample_fleet_server(const std::string& dir);

  std::string url() const { return "tls://127.0.0.1:" + std::to_string(server_->port()); }
  std::string plain_url() const { return "nats://127.0.0.1:" + std::to_string(server_->port()); }
  // The CA certificate the hosts trust.
  std::string ca_file() const { return ca_file_; }
  std::string log_tail() const { return server_->log_tail(); }

 private:
  std::string ca_file_;
  std::unique_ptr<nats_server> server_;
};

// A fleet host process. Its stand-in firewall state, store and ledger live
// in `dir`, so a host started again on the same `dir` is the same host.
class fleet_host {
 public:
  // Starts the host with `flags` after its own --db/--ledger and waits up to
  // 20 s for "ready"; throws std::runtime_error with its stderr otherwise.
  // `launcher` comes before the program ("nsenter", "--net=...", "--").
  fleet_host(std::string dir, std::vector<std::string> flags,
             std::vector<std::string> launcher = {});
  ~fleet_host();
  fleet_host(const fleet_host&) = delete;
  fleet_host& operator=(const fleet_host&) = delete;

  // Sends one command and returns its answer line; throws
  // std::runtime_error when none comes within `seconds`.
  std::string command(const std::string& line, int seconds = 120);
  // Sends "quit" and waits up to 20 s for the exit.
  void stop();
  // What the host wrote to stderr so far.
  std::string errors() const;

 private:
  std::string dir_;
  std::unique_ptr<child_program> process_;  // killed after the pipes close
  int to_host_ = -1;
  int from_host_ = -1;
  std::string buffered_;
};

// A program left running in the background, such as the guard joined to a
// test fleet. Like a fleet host it runs the stand-in firewall kept in
// `dir`/fakefw; its stdin is /dev/null and its stdout and stderr go to
// `dir`/stdout and `dir`/stderr. Stopped by SIGTERM in the destructor.
class background_program {
 public:
  background_program(std::string dir, const std::vector<std::string>& argv);
  ~background_program();
  background_program(const background_program&) = delete;
  background_program& operator=(const background_program&) = delete;

  // Whether it has not exited yet.
  bool running();
  // Sends SIGTERM unless it has exited, and waits for the exit; its exit
  // status, or -1 when it did not exit normally.
  int stop();
  std::string out() const;
  std::string errors() const;

 private:
  std::string dir_;
  std::unique_ptr<child_program> process_;
};

}  // namespace vekdor::testing
