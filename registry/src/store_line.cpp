#include "store_line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace vekdor::store {

namespace {

static_assert(sizeof(std::time_t) == sizeof(std::int64_t), "store times are 64-bit");

constexpr std::string_view conversion_name = "stol";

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
  out = std::to_chars(out, out + 20, static_cast<std::int64_t>(ban.banned_at)).ptr;
  *out++ = '\n';
  return out;
}

void append_line(std::string& out, const _ban& ban) {
  const std::size_t start = out.size();
  out.resize(start + longest_line(ban));
  out.resize(static_cast<std::size_t>(write_line(out.data() + start, ban) - out.data()));
}

}  // namespace vekdor::store
