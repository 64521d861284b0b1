#include "state_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vekdor::testing::fakefw {
namespace {

const char* const rules_file = "rules";
const char* const disabled_file = "disabled";
const char* const calls_file = "calls.log";
const char* const answer_file = "answer";
const char* const delay_file = "delay_ms";
const char* const lock_file = "lock";
const char* const cuts_file = "conntrack.log";
const char* const conntrack_error_file = "conntrack_error";

std::runtime_error system_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    // The line feed ends a line, so "a\nb\n" gives two lines and no empty third.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

rule_lists default_rules() {
  rule_lists lists;
  lists.v4.push_back(rule{"allow", "22/tcp", "", false});
  lists.v6.push_back(rule{"allow", "22/tcp", "", true});
  return lists;
}

// Waits until the lock is free. flock ties the lock to this one open of the file, so it also keeps
// out other threads of the same process.
state_dir::lock::lock(const state_dir& dir) {
  const std::string path = dir.file(lock_file);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw system_error("cannot open", path);
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal only interrupts the wait, which then starts again. For other errors the descriptor
    // is closed here, because a constructor that throws gets no destructor call.
    if (errno != EINTR) {
      ::close(fd_);
      throw system_error("cannot lock", path);
    }
  }
}

state_dir::lock::~lock() { ::close(fd_); }

rule_lists state_dir::load() const {
  const auto text = read_file(file(rules_file));
  // An empty rules file means no rules; only a missing one gives the defaults.
  rule_lists lists = text ? rule_lists{} : default_rules();
  lists.enabled = ::access(file(disabled_file).c_str(), F_OK) != 0;
  if (!text) {
    return lists;
  }
  for (const std::string& line : lines_of(*text)) {
    const auto r = rule_from_text(line);
    if (!r) {
      // Skipping the line instead would lose the rule at the next store.
      throw std::runtime_error("unreadable rule '" + line + "' in " + file(rules_file));
    }
    (r->v6 ? lists.v6 : lists.v4).push_back(*r);
  }
  return lists;
}

void state_dir::store(const rule_lists& lists) const {
  std::string text;
  for (const rule& r : lists.in_order()) {
    text += text_of(r) + "\n";
  }
  write_file_atomically(file(rules_file), text);
  const std::string disabled = file(disabled_file);
  if (lists.enabled) {
    // ENOENT means the firewall was enabled already.
    if (::unlink(disabled.c_str()) != 0 && errno != ENOENT) {
      throw system_error("cannot remove", disabled);
    }
  } else if (::access(disabled.c_str(), F_OK) != 0) {
    write_file_atomically(disabled, "");
  }
}

void state_dir::change(const std::function<void(rule_lists&)>& change) const {
  // Taken before load: two processes reading the same lists would otherwise each store their own
  // version, and the later one would erase the other's rule. If the callback throws, nothing is
  // stored and the lock is released.
  lock held(*this);
  rule_lists lists = load();
  change(lists);
  store(lists);
}

void state_dir::log_call(const std::string& line) const { append_line(calls_file, line); }

std::vector<std::string> state_dir::logged_calls() const { return logged_lines(calls_file); }

void state_dir::log_cut(const std::string& line) const { append_line(cuts_file, line); }

std::vector<std::string> state_dir::logged_cuts() const { return logged_lines(cuts_file); }

void state_dir::append_line(const char* name, const std::string& line) const {
  const std::string path = file(name);
  // O_APPEND places each write at the current end of the file, and the line goes out with its line
  // feed in a single write, so concurrent callers do not overwrite one another.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw system_error("cannot open", path);
  }
  const std::string record = line + "\n";
  const ssize_t written = ::write(fd, record.data(), record.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(record.size())) {
    throw system_error("cannot append to", path);
  }
}

std::vector<std::string> state_dir::logged_lines(const char* name) const {
  const auto text = read_file(file(name));
  return text ? lines_of(*text) : std::vector<std::string>{};
}

std::optional<std::string> state_dir::answer() const { return read_file(file(answer_file)); }

void state_dir::set_answer(const std::optional<std::string>& bytes) const {
  set_or_remove(answer_file, bytes);
}

std::optional<std::string> state_dir::conntrack_error() const {
  return read_file(file(conntrack_error_file));
}

void state_dir::set_conntrack_error(const std::optional<std::string>& message) const {
  set_or_remove(conntrack_error_file, message);
}

// An empty string creates an empty file, which still counts as set; nullopt removes the file, and
// it may be missing already.
void state_dir::set_or_remove(const char* name, const std::optional<std::string>& bytes) const {
  const std::string path = file(name);
  if (bytes) {
    write_file_atomically(path, *bytes);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw system_error("cannot remove", path);
  }
}

void state_dir::set_delay_ms(int milliseconds) const {
  write_file_atomically(file(delay_file), std::to_string(milliseconds));
}

int state_dir::delay_ms() const {
  const auto text = read_file(file(delay_file));
  return text ? std::atoi(text->c_str()) : 0;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  // An empty file sets only the stream's fail bit, and str() still returns an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
  // The temporary file lies beside the target because rename works only within one filesystem.
  // mkstemp fills in the X's in place.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    throw system_error("cannot create", temporary);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // The message is made first, since close and unlink may change errno.
      const auto error = system_error("cannot write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      throw error;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // rename swaps the file in one step, so a reader without the lock sees the old content or the
  // new, not a part.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = system_error("cannot rename to", path);
    ::unlink(temporary.c_str());
    throw error;
  }
}

}  // namespace vekdor::testing::fakefw
