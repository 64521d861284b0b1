// Small helpers for reading fixed text off the ends of a string_view. Each
// take_* removes what it names and returns true, or returns false; on false
// the view may be partly consumed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vekdor::sshd_watch {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

inline bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!starts_with(text, prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

inline bool take_suffix(std::string_view& text, std::string_view suffix) {
  if (!ends_with(text, suffix)) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Takes `least` to `most` bytes that `allowed` accepts from the front.
inline bool take_run(std::string_view& text, std::size_t least, std::size_t most,
                     bool (*allowed)(char)) {
  std::size_t count = 0;
  while (count < most && count < text.size() && allowed(text[count])) {
    ++count;
  }
  if (count < least) {
    return false;
  }
  text.remove_prefix(count);
  return true;
}

// Takes `least` to `most` digits from the front.
inline bool take_digits(std::string_view& text, std::size_t least, std::size_t most) {
  return take_run(text, least, most, is_digit);
}

// Takes the text up to the first `stop` (at most `most` bytes of it, none of
// them `stop`) and the stop byte itself; `word` gets the text before it.
inline bool take_until(std::string_view& text, char stop, std::size_t most,
                       std::string_view& word) {
  const std::size_t at = text.substr(0, most + 1).find(stop);
  if (at == std::string_view::npos) {
    return false;
  }
  word = text.substr(0, at);
  text.remove_prefix(at + 1);
  return true;
}

}  // namespace vekdor::sshd_watch
