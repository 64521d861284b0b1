// The control socket: a Unix stream socket on which sentrelctl's requests
// are answered, one client at a time, on a thread of its own.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "vekdor/sentrel.hpp"
#include "watcher.hpp"

namespace vekdor::sshd_watch {

class control_server {
 public:
  // Listens on `path` with mode 0600 (a stale socket left there is
  // replaced; any other file is not) and starts answering. Only a peer whose
  // uid (SO_PEERCRED) is 0 or this process's own is answered. Throws
  // std::system_error saying why when the socket cannot be made.
  control_server(const std::string& path, vekdor::sentrel& registry, watch_counters& counters,
                 std::string mode);
  // Stops answering, then removes the socket file.
  ~control_server();

  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;

 private:
  void serve();
  void answer_client(int client);

  std::string path;
  vekdor::sentrel& registry;
  watch_counters& counters;
  std::string mode;
  int listener = -1;
  int wake = -1;  // eventfd that ends serve()
  std::thread server;
};

}  // namespace vekdor::sshd_watch
