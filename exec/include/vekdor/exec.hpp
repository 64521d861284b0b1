// Running one command and collecting what it prints, within a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "vekdor/export.hpp"

namespace vekdor {

// How long a command may run before it is stopped, unless the caller says.
inline constexpr std::chrono::milliseconds default_command_deadline = std::chrono::seconds(30);

// How much of a command's standard output is kept. The rest is still read
// (and dropped), so the command never blocks on a full pipe, and a command
// that prints without end costs the host no more memory than this.
inline constexpr std::size_t kept_output_limit = std::size_t{64} * 1024;

// What one command run did.
struct command_result {
  std::string output;      // standard output as bytes, zero bytes included, at most
                           // kept_output_limit of them
  bool truncated = false;  // it printed more than output holds
  bool timed_out = false;  // it was still running (or its output still open) at the
                           // deadline, and its process group was killed
  int exit_status = -1;    // its exit status; -1 when it ended by a signal or timed out
};

// Starts argv[0] with the arguments argv, no shell in between: a program
// name without a slash is searched on PATH. The command runs in a process
// group of its own, with standard input from /dev/null, standard output into
// a pipe that this call reads, and standard error where the process's own
// goes. Signal dispositions and the signal mask are reset to the defaults.
//
// Returns once the command has ended and its output is closed, or at the
// deadline: then the whole group gets SIGTERM (sudo passes it on to the
// command it runs as root, which the caller may not signal itself) and,
// if anything of it is left a second later, SIGKILL; the result says
// timed_out. A deadline of zero or less waits without a deadline.
//
// A program that cannot be found or run ends as a shell reports it: exit
// status 127 (not found) or 126 (not executable), no output. Throws the
// std::string "[ERROR] Cant pipe stream in execute command " when no pipe or
// process can be made (no descriptors or processes left). REQUIRES: argv is
// not empty. Thread-safe; takes no lock.
VEKDOR_EXPORT command_result
run_command(const std::vector<std::string>& argv,
            std::chrono::milliseconds deadline = default_command_deadline);

// As above, with `input` as the command's standard input in place of
// /dev/null: written while its output is read (so neither side blocks the
// other), then closed, so the command reads end of file after it. A command
// that stops reading early gets the rest dropped; this process gets no
// SIGPIPE from it. Thread-safe; takes no lock.
VEKDOR_EXPORT command_result
run_command(const std::vector<std::string>& argv, const std::string& input,
            std::chrono::milliseconds deadline = default_command_deadline);

// Where a command's standard error goes.
enum class standard_error {
  inherited,  // where this process's own goes
  in_output,  // into the same pipe as standard output, in the order written
};

// As the overload with `input`, with standard error sent as `errors` says:
// in_output gives a caller the tool's own words on why it failed, without
// writing them on this process's standard error each time. Thread-safe;
// takes no lock.
VEKDOR_EXPORT command_result
run_command(const std::vector<std::string>& argv, const std::string& input, standard_error errors,
            std::chrono::milliseconds deadline = default_command_deadline);

// Runs `command` through the system shell (/bin/sh -c), as run_command does,
// and returns its standard output: every byte it printed (zero bytes too, so
// "Rule added\n\0..." is not "Rule added\n"), at most kept_output_limit of
// them. Its exit status is not looked at. The pipe is close-on-exec, so
// commands running at the same time never hold each other's pipes open.
//
// Throws the std::string "[ERROR] Cant pipe stream in execute command " when
// no pipe or process can be opened, and the std::string "[ERROR] Command
// stopped at its deadline " when it ran past `deadline` (its process group
// is then killed as for run_command), so that a command that hangs counts
// as failed and never as whatever it printed before.
//
// `command` reaches a shell as it stands: never pass text from outside
// without checking it first. Thread-safe; takes no lock.
VEKDOR_EXPORT std::string exec(const std::string& command,
                               std::chrono::milliseconds deadline = default_command_deadline);

}  // namespace vekdor
