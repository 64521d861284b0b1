// The files of the stand-in firewall's state directory.
//
// Layout (all optional; a new directory means "enabled, allow 22/tcp in both
// lists"):
//   rules      one rule a line as text_of() writes it, IPv4 list first
//   disabled   present: the firewall is disabled
//   calls.log  one line per ufw call: its arguments joined by single blanks
//   answer     test hook: ufw prints these exact bytes and changes nothing
//   delay_ms   test hook: ufw sleeps this many milliseconds before answering
//   lock       flock(2) target that serialises every change
//   conntrack.log    one line per deletion the stand-in conntrack was given
//   conntrack_error  test hook: conntrack prints this on standard error and
//                    fails, deleting nothing
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rule_lists.hpp"

namespace vekdor::testing::fakefw {

// The environment variable that names the state directory.
inline constexpr const char* state_dir_variable = "SENTREL_FAKEFW_DIR";

// The rules of a fresh state directory, as on a typical host.
rule_lists default_rules();

class state_dir {
 public:
  explicit state_dir(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Holds the directory's exclusive lock while it lives. Throws
  // std::runtime_error when the lock file cannot be opened.
  class lock {
   public:
    explicit lock(const state_dir& dir);
    ~lock();
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;

   private:
    int fd_;
  };

  // Both read and write the rules. REQUIRES: a lock on this directory.
  // load() throws std::runtime_error for a line it cannot read.
  rule_lists load() const;
  void store(const rule_lists& lists) const;

  // Loads the rules, lets `change` alter them and stores them, all under
  // the directory's lock.
  void change(const std::function<void(rule_lists&)>& change) const;

  // Appends one line to calls.log; safe without the lock (one O_APPEND write).
  void log_call(const std::string& line) const;
  std::vector<std::string> logged_calls() const;

  // The stand-in conntrack's log, one line per deletion ("-D -s 192.0.2.1").
  void log_cut(const std::string& line) const;
  std::vector<std::string> logged_cuts() const;

  // The test hooks. set_answer(nullopt) removes the answer, and
  // set_conntrack_error(nullopt) the error.
  std::optional<std::string> answer() const;
  void set_answer(const std::optional<std::string>& bytes) const;
  int delay_ms() const;
  void set_delay_ms(int milliseconds) const;
  std::optional<std::string> conntrack_error() const;
  void set_conntrack_error(const std::optional<std::string>& message) const;

 private:
  void append_line(const char* name, const std::string& line) const;
  std::vector<std::string> logged_lines(const char* name) const;
  void set_or_remove(const char* name, const std::optional<std::string>& bytes) const;

  std::string path_;
};

// Whole-file helpers; the writer replaces the file by rename, so a reader
// sees the old or the new contents, never a part.
std::optional<std::string> read_file(const std::string& path);
void write_file_atomically(const std::string& path, const std::string& bytes);

}  // namespace vekdor::testing::fakefw
