// Processes that the reliability tests start and watch: a function run in a
// forked child with its output captured, and a program left running until
// the test kills it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace vekdor::testing {

// Runs `body` in a forked child whose standard output and standard error go
// to files, waits for it and returns what it printed and its exit status:
// what `body` returns, or 125 when it throws. The child's assertions do not
// reach the test, so `body` reports through its output and status.
// REQUIRES: the calling process runs no other thread (the child would get
// only this one, and a sanitizer refuses threads after such a fork).
program_result run_in_child(const std::function<int()>& body);

// A program started in a process group of its own, with its standard streams
// those of the test. Neither copied nor moved; the destructor kills the group
// and reaps the program unless that has been done.
class running_program {
 public:
  explicit running_program(const std::vector<std::string>& argv);
  ~running_program();
  running_program(const running_program&) = delete;
  running_program& operator=(const running_program&) = delete;

  // Whether the program still runs; once it has ended it is reaped and
  // status() tells how.
  bool running();

  // Sends SIGKILL to the whole group, the program and the commands it has
  // started, and reaps the program.
  void kill_group();

  // The wait status of a program that has ended.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vekdor::testing
