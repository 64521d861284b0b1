// Prometheus text metrics for node_exporter's textfile collector.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vekdor/sentrel.hpp"
#include "watcher.hpp"

namespace vekdor::sshd_watch {

// Appends one metric family's "# HELP" and "# TYPE" lines to `text`. `type`
// is "counter" (its name ends in _total) or "gauge"; `help` is one line.
void metric_family(std::string& text, const char* name, const char* type, const char* help);
// Appends one sample: NAME{LABELS} VALUE. `labels` is empty or the text
// between the braces, its values already escaped.
void metric_sample(std::string& text, const char* name, std::uint64_t value,
                   const std::string& labels = "");
// The same for a value with a fraction (seconds), to the millisecond.
void metric_sample_real(std::string& text, const char* name, double value,
                        const std::string& labels = "");

// The counters in Prometheus text exposition format, with `active_bans`
// bans in force. Names follow Prometheus's conventions: a counter ends in
// _total, a time is in seconds, every family has HELP and TYPE lines.
std::string metrics_text(const watch_counters& counters, std::size_t active_bans);

// More families appended to the guard's own, such as the fleet's
// (sentrel_fleet_*). Called on the writer's thread; must not block long.
using more_metrics = std::function<std::string()>;

// Writes metrics_text, then what `more` adds, to `path` atomically every
// `period_seconds` on a thread of its own, and once more when it goes away,
// through durable_file::replace (mode 0644 whatever the umask, so that
// node_exporter, running as another user, can read it; never through a
// symbolic link, so a folder others may write is safe). A failed write is
// reported on standard error once.
class metrics_writer {
 public:
  metrics_writer(std::string path, vekdor::sentrel& registry, const watch_counters& counters,
                 more_metrics more = {}, int period_seconds = 10);
  ~metrics_writer();

  metrics_writer(const metrics_writer&) = delete;
  metrics_writer& operator=(const metrics_writer&) = delete;

 private:
  void write_now();

  std::string path;
  vekdor::sentrel& registry;
  const watch_counters& counters;
  more_metrics more;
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
