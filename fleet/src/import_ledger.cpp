/*
 * Keeps a set of imported addresses in step with a file of signed lines. load() only returns what
 * the file says and leaves the object unchanged; compact() takes the set to keep, writes it and
 * opens the descriptor that add() and remove() append through. Until a compact() has succeeded,
 * those two change memory alone. With an empty path the descriptor never opens, so nothing reaches
 * the disk.
 */
#include "import_ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/diagnostics.hpp"
#include "common/durable_file.hpp"

namespace vekdor::fleet_detail {
namespace {

// Reads errno, so it must be called before anything else can change it.
std::runtime_error file_error(const std::string& what, const std::string& path) {
  return std::runtime_error("fleet ledger " + path + ": cannot " + what + ": " +
                            std::generic_category().message(errno));
}

}  // namespace

import_ledger::import_ledger(std::string path, detail::line_sink diagnostics)
    : path_(std::move(path)), diagnostics_(std::move(diagnostics)) {}

import_ledger::~import_ledger() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::set<std::string> import_ledger::load() const {
  std::set<std::string> imported;
  if (path_.empty()) {
    return imported;
  }
  std::ifstream in(path_);
  if (!in) {
    if (errno == ENOENT) {
      return imported;
    }
    throw file_error("open", path_);
  }
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and a sign with no address are skipped.
    if (line.size() < 2) {
      continue;
    }
    if (line[0] == '+') {
      imported.insert(line.substr(1));
    } else if (line[0] == '-') {
      // The last line for an address decides: "+a", "-a", "+a" leaves a imported.
      imported.erase(line.substr(1));
    }
  }
  if (in.bad()) {
    throw file_error("read", path_);
  }
  return imported;
}

void import_ledger::compact(const std::set<std::string>& imported) {
  if (path_.empty()) {
    return;
  }
  std::string bytes;
  for (const std::string& address : imported) {
    bytes += '+' + address + '\n';
  }
  if (durable_file::replace(path_, bytes, 0600) == durable_file::replaced::not_at_all) {
    if (errno == ELOOP) {
      throw std::runtime_error("fleet ledger " + path_ +
                               " is a symbolic link, which the fleet never follows: name the "
                               "file itself");
    }
    throw file_error("replace it", path_);
  }
  imported_ = imported;
  lines_ = imported.size();
  if (fd_ >= 0) {
    ::close(fd_);
  }
  // The replacement put a new file at this path; the old descriptor would still append to the one
  // it displaced.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    throw file_error("open", path_);
  }
}

void import_ledger::add(const std::string& address) {
  imported_.insert(address);
  append('+', address);
  compact_if_due();
}

void import_ledger::remove(const std::string& address) {
  imported_.erase(address);
  append('-', address);
  compact_if_due();
}

void import_ledger::compact_if_due() {
  // With 10 imported bans this waits for 84 lines; the 64 keeps a small or empty set from
  // rewriting the file at every change.
  if (fd_ < 0 || lines_ < 2 * imported_.size() + 64) {
    return;
  }
  try {
    compact(std::set<std::string>(imported_));
  } catch (const std::runtime_error& error) {
    lines_ = imported_.size();  // try again after as many lines again
    if (!compact_failed_) {
      compact_failed_ = true;
      detail::diagnostic_line(diagnostics_)
          << "sentrel fleet: " << error.what() << "; the ledger keeps growing until it can";
    }
  }
}

void import_ledger::append(char sign, const std::string& address) {
  if (fd_ < 0) {
    return;
  }
  ++lines_;
  if (!durable_file::write_all(fd_, sign + address + '\n') && !write_failed_) {
    write_failed_ = true;
    // Saved before the diagnostic's own output can overwrite errno.
    const int error = errno;
    detail::diagnostic_line(diagnostics_) << "sentrel fleet: cannot append to " << path_ << ": "
                                          << std::generic_category().message(error);
  }
}

}  // namespace vekdor::fleet_detail
