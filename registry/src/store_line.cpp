/*
 * Converts bans to store text and back, one line each. Reading cuts a line at its first "-" and
 * parses the time behind it. Writing rests on write_line, which checks no bounds, so append_line
 * and write_contents each make room for longest_line before calling it.
 */
#include "store_line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace vekdor::store {

namespace {

static_assert(sizeof(std::time_t) == sizeof(std::int64_t), "store times are 64-bit");

constexpr std::string_view conversion_name = "stol";

// "00" "01" ... "99": two digits at a time.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` in decimal at `out` (at most 20 bytes) and returns the end.
// Two digits per division: a store rewrite formats one time per line, and
// this is about twice as fast as std::to_chars here.
char* write_decimal(char* out, std::int64_t value) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    // Negated as unsigned because the smallest 64-bit value has no positive counterpart in
    // std::int64_t.
    magnitude = 0 - magnitude;
  }
  char digits[20];
  char* const end = std::end(digits);
  char* first = end;
  // Fills `digits` from its end: 12345 stores "45", then "23", and leaves 1 for the branch below.
  while (magnitude >= 100) {
    const std::size_t pair = 2 * static_cast<std::size_t>(magnitude % 100);
    magnitude /= 100;
    first -= 2;
    first[0] = digit_pairs[pair];
    first[1] = digit_pairs[pair + 1];
  }
  // At most two digits remain. Zero takes the else branch and so is written as "0".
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

std::int64_t parse_time(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) {
    ++at;
  }
  const std::size_t number_start = at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    ++at;
  }
  // Refuses empty text and a second sign such as "+-5". Past this check from_chars always finds a
  // digit, so out of range is its only possible failure.
  if (at == text.size() || !is_digit(text[at])) {
    throw std::invalid_argument(std::string(conversion_name));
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

}  // namespace

_ban parse_line(std::string_view line) {
  const std::size_t separator = line.find('-');
  if (separator == std::string_view::npos) {
    throw std::invalid_argument(std::string(conversion_name));
  }
  return _ban{std::string(line.substr(0, separator)), parse_time(line.substr(separator + 1))};
}

char* write_line(char* out, const _ban& ban) {
  out = std::copy(ban.ip.begin(), ban.ip.end(), out);
  *out++ = '-';
  out = write_decimal(out, static_cast<std::int64_t>(ban.banned_at));
  *out++ = '\n';
  return out;
}

void append_line(std::string& out, const _ban& ban) {
  const std::size_t start = out.size();
  out.resize(start + longest_line(ban));
  out.resize(static_cast<std::size_t>(write_line(out.data() + start, ban) - out.data()));
}

std::string_view write_contents(const std::vector<_ban>& bans, std::string& buffer) {
  // One pass over the list: room for typical lines up front, more on demand.
  constexpr std::size_t typical_line = 32;
  if (buffer.size() < bans.size() * typical_line) {
    buffer.resize(bans.size() * typical_line);
  }
  std::size_t used = 0;
  for (const _ban& ban : bans) {
    if (buffer.size() - used < longest_line(ban)) {
      // Adding longest_line makes the line fit even if the buffer was empty or the address is very
      // long. `used` is an offset, so it survives the reallocation.
      buffer.resize(2 * buffer.size() + longest_line(ban));
    }
    used = static_cast<std::size_t>(write_line(buffer.data() + used, ban) - buffer.data());
  }
  return std::string_view(buffer.data(), used);
}

std::string contents(const std::vector<_ban>& bans) {
  std::string buffer;
  // The view points into the local `buffer`, so its text must be copied out before returning.
  return std::string(write_contents(bans, buffer));
}

}  // namespace vekdor::store
