// Starting programs from a test: one left running while the test talks to
// it or watches it (child_program), or one run to its end with what it
// printed collected (run_program). Every test that starts a program does it
// through these; a function run in a child process of its own goes through
// child_function.hpp, over the same child_program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vekdor::testing {

// How a program is started. Descriptors given here are the caller's to
// close; the child gets its own copies.
struct program_launch {
  std::vector<std::string> argv;         // argv[0]: a path, or a name looked up on PATH
  std::vector<std::string> environment;  // "NAME=value" set over this process's environment
  std::string cwd;                       // "": this process's
  // Standard input: `input` when it is a descriptor, else `input_file`,
  // else /dev/null.
  int input = -1;
  std::string input_file;
  // Standard output and standard error: `output` when it is a descriptor,
  // else appended to the file named, else this process's.
  int output = -1;
  std::string output_file;
  std::string error_file;
  // In a process group of its own: signals from stop and the destructor
  // reach the commands it started too.
  bool own_group = false;
};

// A started program. Neither copied nor moved; the destructor kills it
// (SIGKILL, to its group when it has one) and reaps it unless that has been
// done. A program that cannot be executed exits with status 127.
class child_program {
 public:
  // Starts `launch`; throws std::runtime_error when it cannot fork.
  explicit child_program(const program_launch& launch);
  // Runs `body` in a forked child that ends with what `body` returns (125
  // when it throws), its standard streams flushed. The child is a copy of
  // this process holding only the calling thread. Throws std::runtime_error
  // when it cannot fork.
  // REQUIRES: the calling process runs no other thread that holds a lock
  // `body` needs (the allocator's, a stream's): the child would wait for ever.
  explicit child_program(const std::function<int()>& body);
  ~child_program();
  child_program(const child_program&) = delete;
  child_program& operator=(const child_program&) = delete;

  pid_t pid() const { return pid_; }

  // Whether it has not ended yet. One that has ended is reaped (with its own
  // group, whatever it left running there is killed first).
  bool running();

  // Waits up to `bound` for its end (for ever without one); whether it ended.
  bool wait(std::optional<std::chrono::milliseconds> bound = std::nullopt);

  // Sends `signal` (to its group when it has one) unless it has ended, then
  // waits as wait does. Its exit status, or -1 when a signal ended it or it
  // did not end within `bound` (it is then left running, for the
  // destructor).
  int stop(int signal, std::optional<std::chrono::milliseconds> bound = std::nullopt);

  // The exit status of a program that has ended, or -1 when a signal ended
  // it or it has not been seen to end.
  int exit_status() const;
  // The signal that ended it, or 0 when it exited or has not been seen to end.
  int end_signal() const;
  // The raw wait status of a program that has ended, for messages.
  int wait_status() const { return status_; }

 private:
  void reap();

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

struct program_result {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// Runs `argv` in directory `cwd` with stdin from /dev/null (or from `input`
// when given) and waits for it.
program_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& input = std::string());

}  // namespace vekdor::testing
