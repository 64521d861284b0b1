/*
 * Looks for programs the way a shell would, in the folders of PATH or at a given path, and reports
 * the first one it cannot find.
 */
#include "machine_needs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace vekdor::testing {

namespace {

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read, never set
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry stands for the current directory: "/bin::/usr/bin" is searched as /bin, then
    // ".", then /usr/bin.
    if (is_executable((folder.empty() ? "." : folder) + "/" + name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string first_missing_program(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    std::string name(program);
    // A name with a slash is checked as a path, without consulting PATH.
    if (name.find('/') != std::string::npos ? !is_executable(name) : !on_path(name)) {
      return name;
    }
  }
  return std::string();
}

}  // namespace vekdor::testing
