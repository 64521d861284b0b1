// A blocklist's text as administrators download it, read into the networks
// it names.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/network.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

// One entry of a list: the network, its canonical text (canonical_network)
// and the number of its line.
struct list_entry {
  network net;
  std::string name;
  std::size_t line = 0;
  bool kept = false;  // an import found it banned under its list already
};

// A list read: its entries in line order, and the lines that named none.
struct parsed_list {
  std::vector<list_entry> entries;
  std::vector<import_report::line_note> malformed;
};

// Reads `text` one line at a time (a line feed ends a line, a "\r" before
// it is dropped, a last line needs none). A line is skipped when it is
// blank or starts, past blanks and tabs, with '#' or ';'. Otherwise its
// entry is the text up to the first blank, tab, '#' or ';', and must be an
// address or a prefix by parse_network's rules; what follows is ignored.
// A line with a control byte other than a tab, or whose entry is no
// address or prefix, is malformed and yields no entry.
parsed_list parse_block_list(std::string_view text);

// Drops from `entries` the duplicates and every entry inside a wider one,
// leaving them in network order (family, first address, length).
void drop_covered_entries(std::vector<list_entry>& entries);

// An entry a list waits for: the list's name, the entry's canonical text
// and its network.
struct waiting_entry {
  std::string list;
  std::string name;
  network net;
};

// The entries each list's last import named but skipped because another
// list held them, because another ban covered them, or because they held a
// narrower ban: what each list waits for. When the holder lets such an
// entry go (its re-import drops it, or a lift), the entry passes to a list
// waiting for it instead of being lifted, and when a covering or narrower
// ban goes the entry is banned under its list in that same batch, so that
// no entry a list names is unbanned while a list that names it is in force.
//
// Kept in a file of its own beside the store (PATH.waiting, one "LIST ENTRY"
// line each, docs/store-format.md), so that the store's format stays what
// older readers know; the file is a hint, never the bans themselves. Not
// thread-safe: the registry calls it with ban_lock held.
class waiting_lists {
 public:
  // Reads what the lists wait for from `path` and writes every change there
  // from now on. A missing or unreadable file waits for nothing; a line that
  // names no valid list and canonical entry is ignored.
  void open(std::string path);

  // From now on `list` waits for `names` (canonical texts) and nothing else.
  // Throws nothing: without memory to keep them, `list` waits for nothing
  // and the file is removed.
  void set(const std::string& list, std::vector<std::string> names) noexcept;

  // The first list by name, other than `holder`, that waits for `name`, or
  // "" when none does.
  std::string heir_of(const std::string& name, const std::string& holder) const;

  // The entries some list waits for that lie strictly inside one of `gone`
  // or strictly hold one: those that the lifts of `gone` may let in. Empty,
  // at no cost, when no list waits.
  std::vector<waiting_entry> near(const std::vector<network>& gone) const;

  // Whether no list waits for anything.
  bool empty() const { return waiting_.empty(); }

  // Whether `list` waits for `name`.
  bool waits(const std::string& list, const std::string& name) const;

  // `list` no longer waits for `name`: it holds it now. Throws nothing.
  void forget(const std::string& list, const std::string& name) noexcept;

 private:
  // Writes the file whole (durable_file::replace); when that fails (or no
  // memory is left for the text) the file is removed, so that a restart
  // finds nothing waiting rather than what no longer holds. Throws nothing.
  void save() const noexcept;
  // Removes the file, when there is one.
  void forget_file() const noexcept;

  // The file ("" until open) and what each list, by name, waits for.
  std::string path_;
  std::map<std::string, std::unordered_set<std::string>> waiting_;
};

// `text` fit to quote in a report: at most 64 bytes, each byte outside
// printable ASCII as '?'.
std::string quoted_entry(std::string_view text);

}  // namespace vekdor
