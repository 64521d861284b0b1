#include "store_format.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vekdor::store {

namespace {

static_assert(sizeof(std::time_t) == sizeof(std::int64_t), "store times are 64-bit");

constexpr std::string_view conversion_name = "stol";

// Marks the form that carries its own expiry. A reader of the first form
// alone finds no number where the time must start and refuses the line.
constexpr char own_expiry_mark = '@';
// Marks the form of a blocklist's ban, which carries its list's name and no
// expiry. Readers of the other two forms refuse it as they refuse '@'.
constexpr char list_mark = '=';

[[noreturn]] void invalid() { throw std::invalid_argument(std::string(conversion_name)); }

// "00" "01" ... "99": two digits at a time.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` in decimal at `out` (at most 20 bytes) and returns the end.
// Two digits per division serves the goal of a store rewrite within 1.5x of
// the bare system calls writing the same bytes: formatting the time is most
// of the text's cost, and this took half the time of std::to_chars here.
char* write_decimal(char* out, std::int64_t value) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  char digits[20];
  char* const end = std::end(digits);
  char* first = end;
  while (magnitude >= 100) {
    const std::size_t pair = 2 * static_cast<std::size_t>(magnitude % 100);
    magnitude /= 100;
    first -= 2;
    first[0] = digit_pairs[pair];
    first[1] = digit_pairs[pair + 1];
  }
  if (magnitude >= 10) {
    first -= 2;
    first[0] = digit_pairs[2 * magnitude];
    first[1] = digit_pairs[2 * magnitude + 1];
  } else {
    *--first = static_cast<char>('0' + magnitude);
  }
  return std::copy(first, end, out);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first form's time, read as std::stol reads it.
std::int64_t parse_lenient_time(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) {
    ++at;
  }
  const std::size_t number_start = at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    ++at;
  }
  if (at == text.size() || !is_digit(text[at])) {
    invalid();
  }
  // from_chars takes a leading minus but not a plus.
  const char* first = text.data() + (text[number_start] == '-' ? number_start : at);
  std::int64_t value = 0;
  const auto result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    throw std::out_of_range(std::string(conversion_name));
  }
  return value;
}

// The second form's numbers: an optional minus and digits, all of `text`.
std::int64_t parse_exact_time(std::string_view text) {
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec == std::errc::result_out_of_range) {
    throw std::out_of_range(std::string(conversion_name));
  }
  if (result.ec != std::errc() || result.ptr != end) {
    invalid();
  }
  return value;
}

constexpr std::size_t longest_time = 20;  // "-9223372036854775808"

// The most bytes write_line may write for `ban`.
std::size_t longest_line(const _ban& ban) {
  return ban.ip.size() + ban.source.size() + 2 * longest_time + 4;  // "-@", ",", "\n"
}

// Writes `ban` at `out` as one whole store line, line feed included, and
// returns the end of what it wrote. REQUIRES: room for longest_line(ban).
char* write_line(char* out, const _ban& ban, std::int64_t default_seconds) {
  out = std::copy(ban.ip.begin(), ban.ip.end(), out);
  *out++ = '-';
  if (!ban.source.empty()) {
    *out++ = list_mark;
    out = write_decimal(out, static_cast<std::int64_t>(ban.banned_at));
    *out++ = ',';
    out = std::copy(ban.source.begin(), ban.source.end(), out);
  } else if (ban.expires_at == saturating_add(ban.banned_at, default_seconds)) {
    out = write_decimal(out, static_cast<std::int64_t>(ban.banned_at));
  } else {
    *out++ = own_expiry_mark;
    out = write_decimal(out, static_cast<std::int64_t>(ban.banned_at));
    *out++ = ',';
    out = write_decimal(out, static_cast<std::int64_t>(ban.expires_at));
  }
  *out++ = '\n';
  return out;
}

}  // namespace

std::time_t saturating_add(std::time_t start, std::int64_t seconds) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(start), seconds, &sum)) {
    return seconds > 0 ? std::numeric_limits<std::time_t>::max()
                       : std::numeric_limits<std::time_t>::min();
  }
  return static_cast<std::time_t>(sum);
}

_ban parse_line(std::string_view line, std::int64_t default_seconds) {
  const std::size_t separator = line.find('-');
  if (separator == std::string_view::npos) {
    invalid();
  }
  std::string address(line.substr(0, separator));
  const std::string_view times = line.substr(separator + 1);
  if (!times.empty() && times.front() == list_mark) {
    const std::size_t comma = times.find(',');
    if (comma == std::string_view::npos) {
      invalid();
    }
    const std::time_t banned_at = parse_exact_time(times.substr(1, comma - 1));
    std::string source(times.substr(comma + 1));
    if (!is_valid_list_name(source)) {
      invalid();
    }
    return _ban{std::move(address), banned_at, std::numeric_limits<std::time_t>::max(),
                std::move(source)};
  }
  if (times.empty() || times.front() != own_expiry_mark) {
    const std::time_t banned_at = parse_lenient_time(times);
    return _ban{std::move(address), banned_at, saturating_add(banned_at, default_seconds)};
  }
  const std::size_t comma = times.find(',');
  if (comma == std::string_view::npos) {
    invalid();
  }
  const std::time_t banned_at = parse_exact_time(times.substr(1, comma - 1));
  const std::time_t expires_at = parse_exact_time(times.substr(comma + 1));
  return _ban{std::move(address), banned_at, expires_at};
}

std::string_view write_contents(const std::vector<_ban>& bans, std::int64_t default_seconds,
                                std::string& buffer, std::size_t first) {
  // One pass over the list: room for typical lines up front, more on demand.
  constexpr std::size_t typical_line = 32;
  const std::size_t count = bans.size() - std::min(first, bans.size());
  if (buffer.size() < count * typical_line) {
    buffer.resize(count * typical_line);
  }
  std::size_t used = 0;
  for (std::size_t at = first; at < bans.size(); ++at) {
    const _ban& ban = bans[at];
    if (buffer.size() - used < longest_line(ban)) {
      buffer.resize(2 * buffer.size() + longest_line(ban));
    }
    used = static_cast<std::size_t>(write_line(buffer.data() + used, ban, default_seconds) -
                                    buffer.data());
  }
  return std::string_view(buffer.data(), used);
}

history_line parse_history_line(std::string_view line) {
  const std::size_t last_blank = line.rfind(' ');
  const std::size_t first_blank = last_blank == std::string_view::npos || last_blank == 0
                                      ? std::string_view::npos
                                      : line.rfind(' ', last_blank - 1);
  if (first_blank == std::string_view::npos || first_blank == 0) {
    throw std::invalid_argument("not ADDRESS COUNT EXPIRES_AT");
  }
  history_line entry;
  entry.address = std::string(line.substr(0, first_blank));
  const std::string_view count = line.substr(first_blank + 1, last_blank - first_blank - 1);
  const auto counted = std::from_chars(count.data(), count.data() + count.size(), entry.count);
  if (counted.ec != std::errc() || counted.ptr != count.data() + count.size() || entry.count == 0) {
    throw std::invalid_argument("the count is not a whole number above 0");
  }
  try {
    entry.expires_at = parse_exact_time(line.substr(last_blank + 1));
  } catch (const std::exception&) {
    throw std::invalid_argument("the expiry is not a 64-bit decimal");
  }
  return entry;
}

void append_history_line(std::string& out, const history_line& entry) {
  out += entry.address;
  out += ' ';
  out += std::to_string(entry.count);
  out += ' ';
  char digits[longest_time];
  out.append(digits, write_decimal(digits, static_cast<std::int64_t>(entry.expires_at)));
  out += '\n';
}

}  // namespace vekdor::store
