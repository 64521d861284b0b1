// Runs a program to its end and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vekdor::testing {

struct program_result {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` in directory `cwd` with stdin from /dev/null (or from `input`
// when given) and waits for it.
program_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& input = std::string());

}  // namespace vekdor::testing
