// Prometheus text metrics for node_exporter's textfile collector.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "vekdor/sentrel.hpp"
#include "watcher.hpp"

namespace vekdor::sshd_watch {

// The counters in Prometheus text exposition format, with `banned_now`
// bans in force.
std::string metrics_text(const watch_counters& counters, std::size_t banned_now);

// Writes metrics_text to `path` atomically every `period_seconds` on a
// thread of its own, and once more when it goes away, through
// durable_file::replace (mode 0644, never through a symbolic link, so a
// folder others may write is safe). A failed write is reported on standard
// error once.
class metrics_writer {
 public:
  metrics_writer(std::string path, vekdor::sentrel& registry, const watch_counters& counters,
                 int period_seconds = 10);
  ~metrics_writer();

  metrics_writer(const metrics_writer&) = delete;
  metrics_writer& operator=(const metrics_writer&) = delete;

 private:
  void write_now();

  std::string path;
  vekdor::sentrel& registry;
  const watch_counters& counters;
  int period_seconds;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;  // guarded by lock
  // Written by write_now only: on the writer thread, then once more after
  // it has been joined.
  bool reported_failure = false;
  std::thread writer;
};

}  // namespace vekdor::sshd_watch
