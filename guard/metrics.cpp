/*
 * Renders the guard's counters as Prometheus text and keeps a file of them up to date.
 * metrics_text builds the string through the family and sample functions, and write_now adds what
 * more() returns and replaces the file. The first write runs in the constructor before the thread
 * starts, later ones on the thread, and the last in the destructor after the join, so two never
 * overlap and only `stopping` needs the lock.
 */
#include "metrics.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/durable_file.hpp"

namespace vekdor::sshd_watch {

void metric_family(std::string& text, const char* name, const char* type, const char* help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void metric_sample(std::string& text, const char* name, std::uint64_t value,
                   const std::string& labels) {
  text.append(name);
  if (!labels.empty()) {
    text.append("{").append(labels).append("}");
  }
  text.append(" ").append(std::to_string(value)).append("\n");
}

void metric_sample_real(std::string& text, const char* name, double value,
                        const std::string& labels) {
  std::array<char, 32> digits{};
  // Rounds to three places, so 0.0126 is written as 0.013.
  std::snprintf(digits.data(), digits.size(), "%.3f", value);
  text.append(name);
  if (!labels.empty()) {
    text.append("{").append(labels).append("}");
  }
  text.append(" ").append(digits.data()).append("\n");
}

std::string metrics_text(const watch_counters& counters, std::size_t active_bans) {
  std::string text;
  const auto counter = [&text](const char* name, const char* help, std::uint64_t value) {
    metric_family(text, name, "counter", help);
    metric_sample(text, name, value);
  };
  // Each counter is loaded on its own, so the figures need not belong to one instant.
  counter("sentrel_sshd_lines_total", "Log lines read.", counters.lines.load());
  counter("sentrel_sshd_failures_total", "Failed logins counted.", counters.failures.load());
  counter("sentrel_sshd_whitelisted_failures_total",
          "Failed logins of whitelisted addresses, not counted.", counters.whitelisted.load());
  counter("sentrel_sshd_logins_total", "Accepted logins seen.", counters.logins.load());
  counter("sentrel_sshd_bans_total", "Bans made, the fleet's included.", counters.bans.load());
  counter("sentrel_sshd_lifts_total", "Bans lifted.", counters.lifts.load());
  metric_family(text, "sentrel_sshd_active_bans", "gauge", "Bans in force.");
  metric_sample(text, "sentrel_sshd_active_bans", active_bans);
  // Two samples share this family, so its header is written once and the label tells them apart.
  metric_family(text, "sentrel_sshd_lines_refused_total", "counter", "Log lines refused, by kind.");
  metric_sample(text, "sentrel_sshd_lines_refused_total", counters.refused_overlong.load(),
                "kind=\"overlong\"");
  metric_sample(text, "sentrel_sshd_lines_refused_total", counters.refused_control.load(),
                "kind=\"control_bytes\"");
  metric_family(text, "sentrel_sshd_start_time_seconds", "gauge",
                "When the guard started, in seconds since the Unix epoch.");
  metric_sample(text, "sentrel_sshd_start_time_seconds",
                static_cast<std::uint64_t>(counters.started));
  return text;
}

metrics_writer::metrics_writer(std::string path, vekdor::sentrel& registry,
                               const watch_counters& counters, more_metrics more,
                               int period_seconds)
    : path(std::move(path)),
      registry(registry),
      counters(counters),
      more(std::move(more)),
      period_seconds(period_seconds) {
  write_now();
  writer = std::thread([this] {
    std::unique_lock<std::mutex> held(lock);
    // Returns false when the period runs out, which leads to a write, and true once stopping is
    // set. The test also comes before the wait, so a stop requested during a write is not missed.
    while (!wake.wait_for(held, std::chrono::seconds(this->period_seconds),
                          [this] { return stopping; })) {
      held.unlock();
      write_now();
      held.lock();
    }
  });
}

metrics_writer::~metrics_writer() {
  {
    // Changed under the lock, so the thread cannot check it and then fall asleep past the
    // notification.
    std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  wake.notify_all();
  // The registry, the counters and whatever `more` refers to must still exist here, for the
  // thread's last pass and the final write.
  writer.join();
  write_now();
}

void metrics_writer::write_now() {
  std::string text = metrics_text(counters, registry.bans().size());
  if (more) {
    text += more();
  }
  const bool written =
      durable_file::replace(path, text, 0644) != durable_file::replaced::not_at_all;
  if (!written && !reported_failure) {
    // Saved before fprintf can overwrite it.
    const int error = errno;
    std::fprintf(stderr,
                 "sentrel_sshd_watch: cannot write the metrics file %s: %s%s (reported once)\n",
                 path.c_str(), std::generic_category().message(error).c_str(),
                 error == ELOOP ? ": it is a symbolic link, which the guard never follows; name "
                                  "the file itself"
                                : "");
  }
  // Does not go back to false, so a failure after a later success stays silent too.
  reported_failure = reported_failure || !written;
}

}  // namespace vekdor::sshd_watch
