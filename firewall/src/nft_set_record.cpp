/*
 * Turns the state of the kernel sets into seven lines of text and back, and keeps that text in a
 * file that a successful take removes. digest_of reduces the bans to a count and two sums, which
 * record_text writes out beside the other values. take_record reads the file, deletes it and only
 * then hands the text to parse_record, which renders its result through record_text again and
 * compares. Writer and parser therefore have to change together.
 */
#include "nft_set_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "common/durable_file.hpp"
#include "common/unique_fd.hpp"

namespace vekdor::firewall {

namespace {

constexpr std::string_view first_line = "sentrel nft-state 1";
// A record is a few hundred bytes; anything longer is not one.
constexpr std::size_t longest_record = 4096;

// splitmix64's finaliser: every bit of the input reaches every bit of the
// output.
std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 30U;
  value *= 0xbf58476d1ce4e5b9ULL;
  value ^= value >> 27U;
  value *= 0x94d049bb133111ebULL;
  return value ^ (value >> 31U);
}

// 64-bit FNV-1a.
std::uint64_t text_hash(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : text) {
    // Through unsigned char, so that a byte above 127 hashes the same where char is signed.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The line's words, split at single blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    const std::size_t blank = line.find(' ', at);
    // At the last word `blank` is npos and the count is huge; substr cuts it to the end of the
    // line. Two blanks in a row give an empty word, which then upsets the word counts in
    // parse_record.
    words.push_back(line.substr(at, blank - at));
    if (blank == std::string_view::npos) {
      return words;
    }
    at = blank + 1;
  }
}

// `word` read whole as a number of type T, in `base`.
template <typename T>
bool number(std::string_view word, T& value, int base = 10) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // The end check refuses trailing text: "12x" reads as 12 but stops at the x.
  return !word.empty() && error == std::errc() && end == word.data() + word.size();
}

std::string hex(std::uint64_t value) {
  std::array<char, 17> text{};
  std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(value));
  return text.data();
}

}  // namespace

bans_digest digest_of(const std::vector<rule>& rules) {
  bans_digest digest;
  for (const rule& ban : rules) {
    const std::uint64_t one =
        mix(text_hash(ban.address) ^ mix(static_cast<std::uint64_t>(ban.expires_at)));
    // Sums wrap and do not depend on order. Unlike an exclusive or, they do not cancel out when
    // the same ban comes twice.
    digest.first += one;
    digest.second += mix(one ^ 0x9e3779b97f4a7c15ULL);
    ++digest.count;
  }
  return digest;
}

std::string record_text(const set_record& record) {
  std::string text(first_line);
  text.append("\nboot ").append(record.boot);
  text.append("\nnetns ").append(std::to_string(record.netns));
  text.append("\ntable ").append(record.table).append(" ");
  text.append(std::to_string(record.handles.table));
  // The handles follow in array order, and parse_record reads them back by position, from the
  // line's word 3 on.
  for (const std::uint64_t handle : record.handles.sets) {
    text.append(" ").append(std::to_string(handle));
  }
  text.append("\ngeneration ").append(std::to_string(record.generation));
  text.append("\nclock-offset-ms ").append(std::to_string(record.clock_offset_ms));
  text.append("\nbans ").append(std::to_string(record.bans.count));
  text.append(" ").append(hex(record.bans.first)).append(" ").append(hex(record.bans.second));
  return text.append("\n");
}

std::optional<set_record> parse_record(std::string_view text) {
  const std::string_view original = text;
  std::vector<std::vector<std::string_view>> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::nullopt;  // every line ends in a line feed
    }
    lines.push_back(words_of(text.substr(0, end)));
    text.remove_prefix(end + 1);
  }
  const auto is = [&](std::size_t at, std::string_view key, std::size_t words) {
    return lines[at].size() == words + 1 && lines[at][0] == key;
  };
  // The line count has to be tested first, since `is` indexes `lines` unchecked.
  if (lines.size() != 7 || words_of(first_line) != lines[0] || !is(1, "boot", 1) ||
      !is(2, "netns", 1) || !is(3, "table", 6) || !is(4, "generation", 1) ||
      !is(5, "clock-offset-ms", 1) || !is(6, "bans", 3)) {
    return std::nullopt;
  }
  set_record record{};
  record.boot = std::string(lines[1][1]);
  record.table = std::string(lines[3][1]);
  bool read =
      !record.boot.empty() && !record.table.empty() && number(lines[2][1], record.netns) &&
      number(lines[3][2], record.handles.table) && number(lines[4][1], record.generation) &&
      number(lines[5][1], record.clock_offset_ms) && number(lines[6][1], record.bans.count) &&
      number(lines[6][2], record.bans.first, 16) && number(lines[6][3], record.bans.second, 16);
  for (std::size_t at = 0; at < record.handles.sets.size(); ++at) {
    read = read && number(lines[3][3 + at], record.handles.sets[at]);
  }
  // Each value has one spelling: the one record_text gives it.
  if (!read || record_text(record) != original) {
    // A number such as 07 ends here: it reads as 7 and is written back as "7".
    return std::nullopt;
  }
  return record;
}

std::optional<set_record> take_record(const std::string& path, std::string& problem) {
  // Close-on-exec: another thread may start a command meanwhile.
  const detail::unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    // A missing file is the ordinary case and leaves `problem` empty, so the constructor reports
    // nothing.
    if (errno != ENOENT) {
      problem = "cannot read " + path + ": " + std::generic_category().message(errno);
      ::unlink(path.c_str());
    }
    return std::nullopt;
  }
  std::string text(longest_record + 1, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
  for (ssize_t got = 0; have < text.size() &&
                        (got = ::read(file.get(), text.data() + have, text.size() - have)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      problem = "cannot read " + path + ": " + std::generic_category().message(errno);
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  // Deleted even after a failed read, hence before `problem` is looked at.
  if (::unlink(path.c_str()) != 0) {
    problem = "cannot delete " + path + " (" + std::generic_category().message(errno) +
              "), so it cannot be trusted";
    return std::nullopt;
  }
  // `problem` doubles as the read loop's failure flag, so the caller must pass it in empty.
  if (!problem.empty()) {
    return std::nullopt;
  }
  std::optional<set_record> record = parse_record(text);
  if (!record) {
    problem = path + " is not a record this version writes";
  }
  return record;
}

bool write_record(const std::string& path, const set_record& record) {
  return durable_file::replace(path, record_text(record), durable_file::default_mode()) !=
         durable_file::replaced::not_at_all;
}

std::string boot_id() {
  const detail::unique_fd file(
      ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::array<char, 64> text{};
  const ssize_t got = file.valid() ? ::read(file.get(), text.data(), text.size()) : -1;
  if (got <= 0) {
    return {};
  }
  std::string id(text.data(), static_cast<std::size_t>(got));
  // If nothing but blanks and line feeds is there, npos + 1 wraps to 0 and the whole text is
  // erased.
  id.erase(id.find_last_not_of("\n ") + 1);
  // A blank inside the id would split the boot line into too many words; leave() writes no record
  // for an empty id.
  return id.find(' ') == std::string::npos ? id : std::string();
}

}  // namespace vekdor::firewall
