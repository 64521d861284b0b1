// Test helpers: temporary directories, directory listings and whole-file
// reads and writes.
#pragma once

#include <string>
#include <vector>

namespace vekdor::testing {

// Creates a fresh directory `prefix`-XXXXXX under $TMPDIR, or under /tmp
// when TMPDIR is unset or empty, and returns its path. Throws
// std::system_error when it cannot.
std::string make_temp_dir(const std::string& prefix);

// A fresh directory from make_temp_dir("sentrel-test"), removed with all it
// holds when the object goes away.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes `contents` to `path`, replacing it; aborts the test program on error.
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
// The names of the entries in `dir` ("." and ".." left out), sorted; empty
// when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);
// The file's lines without their line feeds.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace vekdor::testing
