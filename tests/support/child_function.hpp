// Running a function of the test in a forked child of its own: to see what
// a crash or a kill at some moment leaves behind, or to lower a resource
// limit without touching the test program. The child is a child_program
// (run_program.hpp), so it is stopped, waited for and reaped as a program is.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <vector>

#include "run_program.hpp"

namespace vekdor::testing {

// A resource limit a child runs under: its soft limit `soft` of `resource`
// (RLIMIT_NOFILE, RLIMIT_AS, ...), its hard limit left as it was.
struct child_limit {
  int resource = 0;
  rlim_t soft = RLIM_INFINITY;
};

// Sets this process's soft limit of `resource` to `soft`, keeping the hard
// limit: for a child that lowers a limit, and raises it again, part way
// through its work. False (errno set) when the limit cannot be set.
bool set_soft_limit(int resource, rlim_t soft);

// Runs `body` in a forked child under `limits`, its standard output and
// standard error going to files, waits for it and returns what it printed,
// its exit status (what `body` returns, 125 when it throws, 126 when its
// output or a limit cannot be set up, -1 when a signal ended it) and the
// signal that ended it. The child's assertions do not reach the test, so
// `body` reports through its exit status and its output.
// REQUIRES: as child_program's function constructor (best: the calling
// process runs no other thread, and a sanitizer refuses threads after such a
// fork).
program_result run_in_child(const std::function<int()>& body,
                            const std::vector<child_limit>& limits = {});

// The work a started child does: it calls `ready` once its work begins.
using child_work = std::function<int(const std::function<void()>& ready)>;

// Starts `body` in a forked child left running (its output this process's)
// and returns it once it has called `ready`, or has ended without calling it
// (then running() is false): the test may kill it at any moment after that.
// Until `body` returns, the child makes only async-signal-safe calls of its
// own (`ready` is one write), so a `body` that keeps to them and leaves
// through _exit may run in a child of a process with threads. Throws
// std::runtime_error when it cannot make the pipe or fork.
std::unique_ptr<child_program> start_in_child(const child_work& body);

}  // namespace vekdor::testing
