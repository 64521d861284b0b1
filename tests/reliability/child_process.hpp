// A function that a reliability test runs in a forked child, with its output
// captured (programs are started through run_program.hpp).
#pragma once

#include <functional>
#include <string>

#include "run_program.hpp"

namespace vekdor::testing {

// Runs `body` in a forked child whose standard output and standard error go
// to files, waits for it and returns what it printed and its exit status:
// what `body` returns, or 125 when it throws. The child's assertions do not
// reach the test, so `body` reports through its output and status.
// REQUIRES: the calling process runs no other thread (the child would get
// only this one, and a sanitizer refuses threads after such a fork).
program_result run_in_child(const std::function<int()>& body);

}  // namespace vekdor::testing
