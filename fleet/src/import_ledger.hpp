// Which local bans came from other hosts, remembered across restarts.
//
// File format: one line per change, "+<address>" when a ban was imported and
// "-<address>" when it went; load() replays them and compact() rewrites the
// file to hold only what is true now. Lines are appended without fsync: after
// a crash the last changes may be missing, and an imported ban the ledger
// forgot counts as this host's own until its expiry.
//
// The file stays bounded while the fleet runs: once it holds about twice the
// imported bans it names (2 n + 64 lines), the next change compacts it, so a
// change costs constant work on average, as the repeat history does.
//
// Not locked itself; the fleet guards it with its own lock.
#pragma once

#include <set>
#include <string>

#include "common/diagnostics.hpp"

namespace vekdor::fleet_detail {

class import_ledger {
 public:
  // An empty path keeps nothing on disk. The ledger's write errors, each
  // said once, go to `diagnostics` (detail::tell: standard error while
  // empty).
  explicit import_ledger(std::string path, detail::line_sink diagnostics = {});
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

  // Appends one change, and compacts the file when it is due (see above). A
  // failed write or compaction is reported on stderr once; a failed
  // compaction leaves the file as it was, still correct, and is tried again
  // after as many lines again. Never throws for the file.
  void add(const std::string& address);
  void remove(const std::string& address);

  // Lines in the file since it was last compacted (its size, in lines).
  std::size_t lines() const { return lines_; }

 private:
  void append(char sign, const std::string& address);
  void compact_if_due();

  std::string path_;
  const detail::line_sink diagnostics_;
  int fd_ = -1;
  bool write_failed_ = false;
  bool compact_failed_ = false;
  // What the file says now, and how many lines say it.
  std::set<std::string> imported_;
  std::size_t lines_ = 0;
};

}  // namespace vekdor::fleet_detail
