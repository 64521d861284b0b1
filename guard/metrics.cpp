#include "metrics.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/durable_file.hpp"

namespace vekdor::sshd_watch {

namespace {

void family(std::string& text, const char* name, const char* type, const char* help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& text, const char* name, std::uint64_t value, const char* labels = "") {
  text.append(name).append(labels).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

std::string metrics_text(const watch_counters& counters, std::size_t banned_now) {
  std::string text;
  family(text, "sentrel_sshd_lines_total", "counter", "Log lines read.");
  sample(text, "sentrel_sshd_lines_total", counters.lines.load());
  family(text, "sentrel_sshd_failures_total", "counter", "Failed logins counted.");
  sample(text, "sentrel_sshd_failures_total", counters.failures.load());
  family(text, "sentrel_sshd_whitelisted_total", "counter",
         "Failed logins of whitelisted addresses, not counted.");
  sample(text, "sentrel_sshd_whitelisted_total", counters.whitelisted.load());
  family(text, "sentrel_sshd_logins_total", "counter", "Accepted logins seen.");
  sample(text, "sentrel_sshd_logins_total", counters.logins.load());
  family(text, "sentrel_sshd_bans_total", "counter", "Bans made.");
  sample(text, "sentrel_sshd_bans_total", counters.bans.load());
  family(text, "sentrel_sshd_lifts_total", "counter", "Bans lifted.");
  sample(text, "sentrel_sshd_lifts_total", counters.lifts.load());
  family(text, "sentrel_sshd_banned", "gauge", "Bans in force.");
  sample(text, "sentrel_sshd_banned", banned_now);
  family(text, "sentrel_sshd_lines_refused_total", "counter", "Log lines refused, by kind.");
  sample(text, "sentrel_sshd_lines_refused_total", counters.refused_overlong.load(),
         "{kind=\"overlong\"}");
  sample(text, "sentrel_sshd_lines_refused_total", counters.refused_control.load(),
         "{kind=\"control_bytes\"}");
  family(text, "sentrel_sshd_start_time_seconds", "gauge", "When the guard started.");
  sample(text, "sentrel_sshd_start_time_seconds", static_cast<std::uint64_t>(counters.started));
  return text;
}

metrics_writer::metrics_writer(std::string path, vekdor::sentrel& registry,
                               const watch_counters& counters, int period_seconds)
    : path(std::move(path)),
      registry(registry),
      counters(counters),
      period_seconds(period_seconds) {
  write_now();
  writer = std::thread([this] {
    std::unique_lock<std::mutex> held(lock);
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
    std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  wake.notify_all();
  writer.join();
  write_now();
}

void metrics_writer::write_now() {
  const bool written =
      durable_file::replace(path, metrics_text(counters, registry.bans().size()), 0644) !=
      durable_file::replaced::not_at_all;
  if (!written && !reported_failure) {
    const int error = errno;
    std::fprintf(stderr,
                 "sentrel_sshd_watch: cannot write the metrics file %s: %s%s (reported once)\n",
                 path.c_str(), std::strerror(error),
                 error == ELOOP ? ": it is a symbolic link, which the guard never follows; name "
                                  "the file itself"
                                : "");
  }
  reported_failure = reported_failure || !written;
}

}  // namespace vekdor::sshd_watch
