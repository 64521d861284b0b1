#include "firewall/cut_worker.hpp"

#include <iterator>
#include <utility>

namespace vekdor::firewall {

cut_worker::cut_worker(std::chrono::milliseconds deadline, cut_path path,
                       detail::line_sink diagnostics)
    : cutter(deadline, path, std::move(diagnostics)), thread(&cut_worker::work, this) {}

cut_worker::~cut_worker() {
  {
    detail::mutex_lock hold(lock);
    stopping = true;
  }
  queued_or_stopping.notify_one();
  thread.join();
}

void cut_worker::cut(std::vector<std::string> addresses) {
  if (addresses.empty()) {
    return;
  }
  {
    detail::mutex_lock hold(lock);
    if (queued.empty()) {
      queued = std::move(addresses);
    } else {
      queued.insert(queued.end(), std::make_move_iterator(addresses.begin()),
                    std::make_move_iterator(addresses.end()));
    }
  }
  queued_or_stopping.notify_one();
}

void cut_worker::work() {
  for (;;) {
    std::vector<std::string> batch;
    {
      detail::mutex_lock hold(lock);
      while (queued.empty() && !stopping) {
        queued_or_stopping.wait(lock);
      }
      if (queued.empty()) {
        return;  // stopping, and every queued address has had its run
      }
      batch.swap(queued);
    }
    try {
      cutter.cut(batch);  // the bans stand whether or not it could cut
    } catch (...) {
      // Out of memory or no process to run: this batch stays uncut, as when
      // conntrack fails; the thread must go on for the next one.
    }
  }
}

}  // namespace vekdor::firewall
