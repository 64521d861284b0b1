/*
 * Copies programs into a temporary folder and opens the folder and the copies to all users for
 * reading and running.
 */
#include "reachable_copy.hpp"

#include <filesystem>
#include <system_error>

namespace vekdor::testing {

namespace fs = std::filesystem;

reachable_copy::reachable_copy(const std::vector<std::string>& programs) {
  const fs::perms everyone_runs = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
  // Modes are set explicitly here and on each copy, so neither the umask nor the mode of the
  // source file decides them.
  fs::permissions(dir_.path(), everyone_runs);
  for (const std::string& program : programs) {
    const fs::path copy = fs::path(dir_.path()) / fs::path(program).filename();
    // Of two programs with the same file name, the later one replaces the earlier.
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, everyone_runs);
  }
}

// Subfolders are skipped, not searched. The result is built directly in the caller's object, so
// the type need not be movable.
reachable_copy reachable_copy::of_folder(const std::string& dir) {
  std::vector<std::string> programs;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      programs.push_back(entry.path().string());
    }
  }
  return reachable_copy(programs);
}

}  // namespace vekdor::testing
