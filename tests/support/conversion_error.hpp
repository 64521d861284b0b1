// Checking the store reader's conversion errors.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vekdor::testing {

// Expects `run()` to throw the error a malformed store line gives:
// std::out_of_range when `out_of_range`, std::invalid_argument otherwise,
// both with the message "stol". `what_for` names the case in a failure.
template <typename Run>
void expect_conversion_error(Run&& run, bool out_of_range, const std::string& what_for) {
  try {
    run();
    ADD_FAILURE() << "no error for " << what_for;
  } catch (const std::out_of_range& error) {
    EXPECT_TRUE(out_of_range) << what_for;
    EXPECT_STREQ(error.what(), "stol") << what_for;
  } catch (const std::invalid_argument& error) {
    EXPECT_FALSE(out_of_range) << what_for;
    EXPECT_STREQ(error.what(), "stol") << what_for;
  }
}

}  // namespace vekdor::testing
