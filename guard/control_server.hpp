// The control socket: a Unix stream socket on which sentrelctl's requests
// are answered, each client on a thread of its own, so that one client
// cannot hold up another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vekdor/sentrel.hpp"
#include "watcher.hpp"

namespace vekdor::sshd_watch {

// How a client is held to time: its whole request within request_time_ms
// of its connection, each send of the answer within send_time_ms (a client
// that stops reading is dropped), the whole answer within answer_time_ms,
// and at most most_clients answered at once (the next one is told to try
// again).
struct control_limits {
  int request_time_ms = 2000;
  int send_time_ms = 5000;
  int answer_time_ms = 60000;
  std::size_t most_clients = 16;
};

// One line saying who answers on the socket at `path` when a live process
// does (a connection succeeds), or "" when nobody does (no file, a stale
// socket, or something that is no socket).
std::string live_control_socket(const std::string& path);

class control_server {
 public:
  // Listens on `path` with mode 0600 and starts answering. A stale socket
  // left there is replaced; a live one (another guard answers on it) or any
  // other file is not. Only a peer whose uid (SO_PEERCRED) is 0 or this
  // process's own is answered. A ban or unban that is still running after
  // a moment is preceded, in its answer, by "wait SECONDS" lines, one every
  // few seconds, each saying how much longer the client should wait for the
  // next line (`command_deadline_seconds` and some margin; 0: no deadline).
  // Throws std::system_error saying why when the socket cannot be made.
  control_server(const std::string& path, vekdor::sentrel& registry, watch_counters& counters,
                 std::string mode, std::uint32_t command_deadline_seconds = 30,
                 control_limits limits = {});
  // Stops answering (clients in the middle of a request are cut off), waits
  // for the requests under way, then removes the socket file if it is still
  // the one this server made.
  ~control_server();

  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;

 private:
  struct client {
    int fd = -1;
    std::atomic<bool> finished{false};
    std::thread thread;
  };

  void serve();
  void answer_client(int fd);
  // Sends `work`'s answer, and "wait" lines while it runs.
  void answer_waiting(int fd, const std::function<std::string()>& work);
  void join_finished();

  std::string path;
  vekdor::sentrel& registry;
  watch_counters& counters;
  std::string mode;
  int wait_seconds;  // what a "wait" line says
  control_limits limits;
  int listener = -1;
  int wake = -1;  // eventfd that ends serve()
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
  std::mutex clients_lock;
  std::list<std::unique_ptr<client>> clients;  // guarded by clients_lock
  std::thread server;
};

}  // namespace vekdor::sshd_watch
