// The fleet tests' one test of convergence: hosts that share bans agree in
// the end, each on what the test reads of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vekdor::testing {

// Polls `reading(host)` for each host of `hosts` every 50 ms until every one
// has given `agreed`, for up to `seconds` in all; a host that has given it is
// not read again. Passes, or fails naming each host (by its place in
// `hosts`) that never did, with what it gave last. What `reading` throws (a
// host that gives no answer) goes to the caller.
template <typename Host, typename Reading>
::testing::AssertionResult hosts_agree(const std::vector<Host*>& hosts, Reading reading,
                                       const std::string& agreed, int seconds) {
  std::vector<std::string> last(hosts.size());
  std::vector<bool> done(hosts.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    bool all = true;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (!done[i]) {
        last[i] = reading(*hosts[i]);
        done[i] = last[i] == agreed;
        all = all && done[i];
      }
    }
    if (all) {
      return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::testing::AssertionResult failed = ::testing::AssertionFailure();
  failed << "not agreed on '" << agreed << "' within " << seconds << " s:";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!done[i]) {
      failed << " host " << i << " gave '" << last[i] << "';";
    }
  }
  return failed << ' ';
}

}  // namespace vekdor::testing
