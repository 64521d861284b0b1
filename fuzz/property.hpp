// Reporting a broken property from a fuzz target.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vekdor::fuzz {

// Names the property on stderr and aborts, so that libFuzzer records the
// input as a crash and saves it as a reproducer.
[[noreturn]] inline void violated(const char* property) {
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

// Aborts with `property` unless `holds`.
inline void require(bool holds, const char* property) {
  if (!holds) {
    violated(property);
  }
}

}  // namespace vekdor::fuzz
