// The stand-in firewall built without sanitizers, for tests that run it
// thousands of times: a sanitized build of it takes tens of milliseconds a
// command. Only the registry in the test process is under test there.
#pragma once

#include <cstdlib>
#include <string>

namespace vekdor::testing {

// Puts the plain stand-in's `sudo` and `ufw` first on PATH. Call it after
// the fake_firewall is made (its destructor restores PATH) and while no
// other thread runs.
inline void put_plain_stand_in_first_on_path() {
  const char* path = std::getenv("PATH");
  const std::string plain =
      std::string(SENTREL_PLAIN_FAKEFW_BIN_DIR) + (path != nullptr ? ":" + std::string(path) : "");
  ::setenv("PATH", plain.c_str(), 1);
}

}  // namespace vekdor::testing
