// Which local bans came from other hosts, remembered across restarts.
//
// File format: one line per change, "+<address>" when a ban was imported and
// "-<address>" when it went; load() replays them and compact() rewrites the
// file to hold only what is true now. Lines are appended without fsync: after
// a crash the last changes may be missing, and an imported ban the ledger
// forgot counts as this host's own until its expiry.
//
// Not locked itself; the fleet guards it with its own lock.
#pragma once

#include <set>
#include <string>

namespace vekdor::fleet_detail {

class import_ledger {
 public:
  // An empty path keeps nothing on disk.
  explicit import_ledger(std::string path);
  ~import_ledger();
  import_ledger(const import_ledger&) = delete;
  import_ledger& operator=(const import_ledger&) = delete;

  // The imported addresses the file names; empty when there is no file.
  // Throws std::runtime_error when the file exists but cannot be read.
  std::set<std::string> load() const;

  // Replaces the file by one holding exactly `imported`, mode 0600, through
  // durable_file::replace (a fresh temporary name, synced, renamed, the
  // folder synced; never through a symbolic link), and keeps it open for
  // appending. Throws std::runtime_error when that fails, also when the
  // file is a symbolic link.
  void compact(const std::set<std::string>& imported);

  // Appends one change; a failed write is reported on stderr once.
  void add(const std::string& address) { append('+', address); }
  void remove(const std::string& address) { append('-', address); }

 private:
  void append(char sign, const std::string& address);

  std::string path_;
  int fd_ = -1;
  bool write_failed_ = false;
};

}  // namespace vekdor::fleet_detail
