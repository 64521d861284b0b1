// The library's own road for running a command: a result that says whether
// the command ran and, when it did not, why, in place of the std::string
// that the public run_command and exec throw. Not installed: the firewall
// backends and the connection cutter run their commands through it, and each
// turns a failed run into its own report from the one result.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vekdor/exec.hpp"

namespace vekdor::detail {

// What became of one command the library ran.
struct run_result {
  // The command was started and ended by itself before its deadline. Its
  // exit status (in `command`) is the caller's to judge: a program that
  // cannot be found is ok here, with exit status 127, as run_command reports
  // it.
  bool ok = false;
  // What it printed and how it ended, as run_command returns it; when the
  // deadline stopped it, command.timed_out is set and its process group is
  // gone. Empty when it could not be started.
  command_result command;
  // When not ok, why, in the runner's words, which the public calls throw
  // and the ufw backend prints as they stand: "[ERROR] Cant pipe stream in
  // execute command " (no pipe or process could be made) or "[ERROR] Command
  // stopped at its deadline ". Empty when ok.
  std::string reason;
};

// Runs argv as run_command(argv, input, errors, deadline) does, and says
// instead of throwing when no pipe or process can be made. Throws nothing but
// std::bad_alloc. REQUIRES: argv is not empty. Thread-safe; takes no lock.
run_result run_program(const std::vector<std::string>& argv, const std::string& input,
                       standard_error errors, std::chrono::milliseconds deadline);

// Runs `command` through /bin/sh -c as exec does (standard input from
// /dev/null, standard error where this process's goes), and says instead of
// throwing when no pipe or process can be made or the deadline stopped it.
// `command` reaches a shell as it stands: never pass text from outside
// without checking it first. Throws nothing but std::bad_alloc. Thread-safe;
// takes no lock.
run_result run_shell(const std::string& command, std::chrono::milliseconds deadline);

}  // namespace vekdor::detail
