// Waiting in tests for something the sweeper does on its own clock.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vekdor::testing {

// Polls `done` once a second for up to `seconds`; returns whether it held.
inline bool within(int seconds, const std::function<bool()>& done) {
  for (int waited = 0; waited < seconds; ++waited) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return done();
}

}  // namespace vekdor::testing
