// Copies of programs that a test's child can run after it gave up root.
// The build tree may lie where another user cannot reach it (a checkout
// under /root is mode 0700), so a child running as nobody runs copies from a
// folder everyone may search.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vekdor::testing {

// A fresh temporary folder of mode 0755 holding a copy (mode 0755) of each
// program given, under its own file name; removed with the object. Throws
// std::system_error when a copy cannot be made. Neither copied nor moved.
class reachable_copy {
 public:
  explicit reachable_copy(const std::vector<std::string>& programs);

  // Copies every regular file in folder `dir` (a folder of programs).
  static reachable_copy of_folder(const std::string& dir);

  const std::string& dir() const { return dir_.path(); }
  // The copy of the program whose file name is `name`.
  std::string program(const std::string& name) const { return dir_.file(name); }

 private:
  temp_dir dir_;
};

}  // namespace vekdor::testing
