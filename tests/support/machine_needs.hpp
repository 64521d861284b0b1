// What a test needs from the machine it runs on, and the skip that names
// what is missing: a test never fails or crashes for a tool the machine
// lacks, it reports itself skipped and says which. The macro is for files
// that include GoogleTest.
#pragma once

#include <initializer_list>
#include <string>

namespace vekdor::testing {

// The first of `programs` that this machine lacks, empty when it has them
// all. A name with a '/' must be an executable file there; any other name
// must be one in a folder of PATH.
std::string first_missing_program(std::initializer_list<const char*> programs);

}  // namespace vekdor::testing

// Skips the current test (from its body or its fixture's SetUp) when one of
// the programs named is missing, naming it: "needs ip, which this machine
// lacks".
#define SENTREL_SKIP_WITHOUT_PROGRAMS(...)                                                       \
  do {                                                                                           \
    const std::string sentrel_missing = ::vekdor::testing::first_missing_program({__VA_ARGS__}); \
    if (!sentrel_missing.empty()) {                                                              \
      GTEST_SKIP() << "needs " << sentrel_missing << ", which this machine lacks";               \
    }                                                                                            \
  } while (false)
