/*
 * Reads blocklist text into networks and remembers, in memory and in a small file, which entries
 * each list waits for. parse_block_list hands each line to read_line, which adds an entry or a
 * malformed note or skips the line, and drop_covered_entries can then thin the entries to a set
 * without overlaps. waiting_lists compares canonical texts as plain strings, so its names must be
 * in that form. set and forget change the map and then write the whole file again, while the
 * lookups use memory alone. Until open has given a path, changes stay in memory.
 */
#include "block_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>

#include "common/durable_file.hpp"

namespace vekdor {

namespace {

constexpr std::size_t longest_list_name = 64;
constexpr std::size_t longest_quote = 64;

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Compares as unsigned: where char is signed, a byte from 0x80 up would be negative and count as
// below 0x20, so UTF-8 text in a remark would make its line malformed.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool ends_entry(char c) { return c == ' ' || c == '\t' || c == '#' || c == ';'; }

// Why `entry` (which parse_network refused) is no entry.
std::string refusal(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    return "is no address or prefix";
  }
  return "is no prefix (an address, '/' and a length of at most 32 or 128, with no address bit "
         "set past the length)";
}

// Reads one line (without its line feed) into `list`.
void read_line(std::string_view line, std::size_t number, parsed_list& list) {
  // Must come before the control check, which would otherwise refuse each line of a CRLF file.
  // Only one is dropped, so a second one still makes the line malformed.
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Covers the whole line, so a control byte inside a comment is reported too.
  if (std::any_of(line.begin(), line.end(), is_control)) {
    list.malformed.push_back({number, quoted_entry(line), "holds a control byte"});
    return;
  }
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#' || line[start] == ';') {
    return;  // blank, or a comment
  }
  std::size_t end = start;
  while (end < line.size() && !ends_entry(line[end])) {
    ++end;
  }
  const std::string entry(line.substr(start, end - start));
  const std::optional<network> net = parse_network(entry);
  if (!net) {
    list.malformed.push_back({number, quoted_entry(entry), refusal(entry)});
    return;
  }
  list.entries.push_back({*net, net->text(), number});
}

}  // namespace

// Allows no blank in a name, which lets open() split a saved line at its first space.
bool is_valid_list_name(const std::string& name) {
  return !name.empty() && name.size() <= longest_list_name && name[0] != '.' && name[0] != '_' &&
         name[0] != '-' && std::all_of(name.begin(), name.end(), is_name_byte);
}

parsed_list parse_block_list(std::string_view text) {
  parsed_list list;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    read_line(text.substr(at, end - at), ++number, list);
    // Steps past the line feed, so text ending in one yields no extra empty line; without one,
    // this passes the end and stops the loop.
    at = end + 1;
  }
  return list;
}

void drop_covered_entries(std::vector<list_entry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const list_entry& a, const list_entry& b) { return a.net < b.net; });
  // In this order a network's wider neighbours come before it, and whatever
  // the last kept one does not hold, no earlier one holds either: kept
  // networks never overlap.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (kept != 0 && entries[kept - 1].net.contains(entries[at].net)) {
      continue;
    }
    if (kept != at) {
      entries[kept] = std::move(entries[at]);
    }
    ++kept;
  }
  entries.resize(kept);
}

void waiting_lists::open(std::string path) {
  path_ = std::move(path);
  waiting_.clear();
  std::ifstream file(path_);
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
      continue;
    }
    std::string list = line.substr(0, space);
    std::string name = line.substr(space + 1);
    // The emptiness test is needed because canonical_network answers "" for text that is no
    // network, which an empty name would equal.
    if (is_valid_list_name(list) && !name.empty() && canonical_network(name) == name) {
      waiting_[std::move(list)].insert(std::move(name));
    }
  }
}

void waiting_lists::set(const std::string& list, std::vector<std::string> names) noexcept {
  try {
    std::unordered_set<std::string> waits(std::make_move_iterator(names.begin()),
                                          std::make_move_iterator(names.end()));
    const auto found = waiting_.find(list);
    if (found == waiting_.end() ? waits.empty() : found->second == waits) {
      return;  // unchanged: nothing to write
    }
    // An empty set gets here only when the list was found, so the iterator is valid to erase.
    if (waits.empty()) {
      waiting_.erase(found);
    } else {
      waiting_[list] = std::move(waits);
    }
  } catch (...) {
    waiting_.erase(list);
    // The file goes for all lists, but the others stay in memory and return to it with the next
    // save.
    forget_file();
    return;
  }
  save();
}

std::string waiting_lists::heir_of(const std::string& name, const std::string& holder) const {
  for (const auto& [list, waits] : waiting_) {
    if (list != holder && waits.count(name) != 0) {
      return list;
    }
  }
  return std::string();
}

std::vector<waiting_entry> waiting_lists::near(const std::vector<network>& gone) const {
  std::vector<waiting_entry> found;
  if (waiting_.empty() || gone.empty()) {
    return found;
  }
  // Prefix lengths present, per family, among `gone` and among the waits,
  // so that each entry is widened only to the lengths that can match.
  std::array<std::array<bool, 129>, 2> gone_lengths{};
  std::array<std::array<bool, 129>, 2> wait_lengths{};
  std::unordered_set<std::string> gone_names;
  for (const network& net : gone) {
    gone_lengths[net.ipv6 ? 1 : 0][net.length] = true;
    gone_names.insert(net.text());
  }
  std::vector<waiting_entry> waits;
  for (const auto& [list, names] : waiting_) {
    for (const std::string& name : names) {
      const std::optional<network> net = parse_network(name);
      if (net) {
        wait_lengths[net->ipv6 ? 1 : 0][net->length] = true;
        waits.push_back({list, name, *net});
      }
    }
  }
  // Widenings of `gone` to the lengths of the waits: the waits that hold one.
  std::unordered_set<std::string> holders;
  for (const network& net : gone) {
    for (unsigned length = 0; length < net.length; ++length) {
      if (wait_lengths[net.ipv6 ? 1 : 0][length]) {
        holders.insert(net.widened(length).text());
      }
    }
  }
  for (waiting_entry& wait : waits) {
    bool is_near = holders.count(wait.name) != 0;
    for (unsigned length = 0; !is_near && length < wait.net.length; ++length) {
      is_near = gone_lengths[wait.net.ipv6 ? 1 : 0][length] &&
                gone_names.count(wait.net.widened(length).text()) != 0;
    }
    if (is_near) {
      found.push_back(std::move(wait));
    }
  }
  return found;
}

bool waiting_lists::waits(const std::string& list, const std::string& name) const {
  const auto found = waiting_.find(list);
  return found != waiting_.end() && found->second.count(name) != 0;
}

void waiting_lists::forget(const std::string& list, const std::string& name) noexcept {
  const auto found = waiting_.find(list);
  if (found == waiting_.end()) {
    return;
  }
  if (found->second.erase(name) == 0) {
    return;
  }
  // An empty set left behind would make empty() answer false.
  if (found->second.empty()) {
    waiting_.erase(found);
  }
  save();
}

void waiting_lists::save() const noexcept {
  if (path_.empty()) {
    return;
  }
  try {
    std::string text;
    for (const auto& [list, waits] : waiting_) {
      std::vector<std::string_view> names(waits.begin(), waits.end());
      // The set has no fixed order; sorting gives the same waits the same file.
      std::sort(names.begin(), names.end());
      for (const std::string_view name : names) {
        text.append(list).append(1, ' ').append(name).append(1, '\n');
      }
    }
    // A rename whose directory sync failed counts as written, since the file already holds the new
    // text.
    if (durable_file::replace(path_, text, 0600) != durable_file::replaced::not_at_all) {
      return;
    }
  } catch (...) {
    // No memory for the text: the file goes, as when it cannot be written.
  }
  forget_file();
}

void waiting_lists::forget_file() const noexcept {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

std::string quoted_entry(std::string_view text) {
  std::string quoted(text.substr(0, longest_quote));
  for (char& c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      c = '?';
    }
  }
  return quoted;
}

}  // namespace vekdor
