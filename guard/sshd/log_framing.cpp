#include "log_framing.hpp"

#include <algorithm>
#include <array>

#include "text.hpp"

namespace vekdor::sshd_watch {

namespace {

using std::string_view;

// Longest host name, tag or RFC 5424 header field read; longer is no framing.
constexpr std::size_t longest_field = 255;

// "13:32:39" with an optional fraction ".123456".
bool take_clock(string_view& text) {
  if (!(take_digits(text, 2, 2) && take_prefix(text, ":") && take_digits(text, 2, 2) &&
        take_prefix(text, ":") && take_digits(text, 2, 2))) {
    return false;
  }
  return !take_prefix(text, ".") || take_digits(text, 1, 9);
}

// "Dec 22 13:32:39" or "Dec  2 13:32:39" (RFC 3164, journalctl -o short and
// short-precise).
bool take_traditional_time(string_view& text) {
  static constexpr std::array<string_view, 12> months{"Jan ", "Feb ", "Mar ", "Apr ",
                                                      "May ", "Jun ", "Jul ", "Aug ",
                                                      "Sep ", "Oct ", "Nov ", "Dec "};
  if (std::none_of(months.begin(), months.end(),
                   [&text](string_view month) { return take_prefix(text, month); })) {
    return false;
  }
  take_prefix(text, " ");
  if (!take_digits(text, 1, 2) || !take_prefix(text, " ")) {
    return false;
  }
  // syslog-ng and some appliances write the year: "Dec 22 2026 13:32:39".
  string_view year = text;
  if (take_digits(year, 4, 4) && take_prefix(year, " ")) {
    text = year;
  }
  return take_clock(text);
}

// "2026-12-22"
bool take_date(string_view& text) {
  return take_digits(text, 4, 4) && take_prefix(text, "-") && take_digits(text, 2, 2) &&
         take_prefix(text, "-") && take_digits(text, 2, 2);
}

// RFC 3339, "2026-12-22T13:32:39.123456+00:00"; the offset may be "Z" or
// written without its colon (journalctl -o short-iso).
bool take_rfc3339_time(string_view& text) {
  if (!(take_date(text) && (take_prefix(text, "T") || take_prefix(text, " ")) &&
        take_clock(text))) {
    return false;
  }
  if (take_prefix(text, "Z")) {
    return true;
  }
  if (!take_prefix(text, "+") && !take_prefix(text, "-")) {
    return true;  // "2026-12-22 13:32:39", local time without an offset
  }
  if (!take_digits(text, 2, 2)) {
    return false;
  }
  take_prefix(text, ":");
  return take_digits(text, 2, 2);
}

// journalctl -o short-full: "Tue 2026-12-22 13:32:39 CET".
bool take_full_time(string_view& text) {
  return take_run(text, 3, 3, is_letter) && take_prefix(text, " ") && take_date(text) &&
         take_prefix(text, " ") && take_clock(text) && take_prefix(text, " ") &&
         take_run(text, 1, 8, is_letter);
}

// journalctl -o short-monotonic, "[  123.456789]", and -o short-unix,
// "1671716559.123456".
bool take_counter_time(string_view& text) {
  if (take_prefix(text, "[")) {
    while (take_prefix(text, " ")) {
    }
    return take_digits(text, 1, 12) && take_prefix(text, ".") && take_digits(text, 1, 9) &&
           take_prefix(text, "]");
  }
  return take_digits(text, 9, 12) && take_prefix(text, ".") && take_digits(text, 1, 9);
}

bool take_any_time(string_view& text) {
  const string_view line = text;
  for (bool (*take)(string_view&) :
       {take_traditional_time, take_rfc3339_time, take_full_time, take_counter_time}) {
    text = line;
    if (take(text)) {
      return true;
    }
  }
  text = line;
  return false;
}

// "<38>"
bool take_priority(string_view& text) {
  return take_prefix(text, "<") && take_digits(text, 1, 3) && take_prefix(text, ">");
}

// Whether `name` (a syslog tag or RFC 5424 APP-NAME) is one of sshd's
// programs, with or without a path.
bool is_sshd_program(string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name == "sshd" || name == "sshd-session" || name == "sshd-auth";
}

// A syslog tag with its colon, "sshd[1234]:", "sshd:", "sshd[]:" or
// "[sshd]:", is sshd's; `pid` is set to its process id ("" for none).
bool is_sshd_tag(string_view tag, string_view& pid) {
  pid = {};
  if (!take_suffix(tag, ":")) {
    return false;
  }
  if (take_prefix(tag, "[")) {
    return take_suffix(tag, "]") && is_sshd_program(tag);
  }
  if (take_suffix(tag, "]")) {
    const std::size_t open = tag.rfind('[');
    if (open == string_view::npos) {
      return false;
    }
    string_view digits = tag.substr(open + 1);
    if (!digits.empty() && (!take_digits(digits, 1, 10) || !digits.empty())) {
      return false;
    }
    pid = tag.substr(open + 1);
    tag = tag.substr(0, open);
  }
  return is_sshd_program(tag);
}

// Drops vendor and kernel tags, "[ID 800047 auth.info] " or "<auth.info> ",
// from the front of a message.
string_view without_vendor_tags(string_view message) {
  for (int tags = 0; tags < 2 && (starts_with(message, "[") || starts_with(message, "<")); ++tags) {
    const char close = message[0] == '[' ? ']' : '>';
    string_view rest = message.substr(1);
    string_view inside;
    if (!take_until(rest, close, 64, inside) || !take_prefix(rest, " ")) {
      break;
    }
    message = rest;
  }
  return message;
}

// A syslog facility and level between host and tag, as BusyBox and AIX write
// them: "auth.info", "auth|security:info".
bool is_facility_word(string_view word) {
  const std::size_t dot = word.find_first_of(".:");
  return dot != string_view::npos && dot > 0 && dot + 1 < word.size() &&
         word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789|.:") == string_view::npos;
}

// "[HOST ][FACILITY.LEVEL ]TAG: MSG" after a time and its blank.
std::optional<framed_message> after_host_and_tag(string_view rest) {
  framed_message framed;
  string_view word;
  for (int words = 0; words < 3; ++words) {
    if (!take_until(rest, ' ', longest_field, word) || word.empty()) {
      return std::nullopt;
    }
    if (ends_with(word, ":")) {
      if (!is_sshd_tag(word, framed.pid)) {
        return std::nullopt;
      }
      framed.message = without_vendor_tags(rest);
      return framed;
    }
    if (words == 0) {
      framed.host = word;
    } else if (!is_facility_word(word)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// RFC 5424 after "<PRI>1 ": "TIME HOST APP PROCID MSGID SD[ MSG]".
std::optional<framed_message> rfc5424_message(string_view rest) {
  framed_message framed;
  string_view field;
  if (!take_until(rest, ' ', longest_field, field) || field.empty() ||  // TIME
      !take_until(rest, ' ', longest_field, framed.host) || framed.host.empty()) {
    return std::nullopt;
  }
  if (framed.host == "-") {
    framed.host = {};
  }
  string_view app;
  if (!take_until(rest, ' ', longest_field, app) || !is_sshd_program(app)) {
    return std::nullopt;
  }
  if (!take_until(rest, ' ', longest_field, framed.pid) || framed.pid.empty() ||  // PROCID
      !take_until(rest, ' ', longest_field, field) || field.empty()) {            // MSGID
    return std::nullopt;
  }
  if (framed.pid == "-") {
    framed.pid = {};
  }
  if (!take_prefix(rest, "-")) {
    // One or more "[ID PARAM="VALUE" ...]". A quoted VALUE ends at its
    // unescaped '"' and may hold "]" (RFC 5424 asks for "\]", not every
    // writer obeys).
    if (!starts_with(rest, "[")) {
      return std::nullopt;
    }
    while (take_prefix(rest, "[")) {
      std::size_t at = 0;
      bool quoted = false;
      while (at < rest.size() && (quoted || rest[at] != ']')) {
        if (rest[at] == '\\') {
          at += 2;
          continue;
        }
        if (rest[at] == '"') {
          quoted = !quoted;
        }
        ++at;
      }
      if (at >= rest.size()) {
        return std::nullopt;
      }
      rest.remove_prefix(at + 1);
    }
  }
  if (!rest.empty() && !take_prefix(rest, " ")) {
    return std::nullopt;
  }
  take_prefix(rest, "\xEF\xBB\xBF");
  framed.message = without_vendor_tags(rest);
  return framed;
}

}  // namespace

std::optional<framed_message> frame_sshd_line(string_view line) {
  string_view rest = line;
  const bool has_priority = take_priority(rest);
  if (has_priority && take_prefix(rest, "1 ")) {
    return rfc5424_message(rest);
  }
  if (take_any_time(rest)) {
    if (!take_prefix(rest, " ")) {
      return std::nullopt;
    }
    return after_host_and_tag(rest);
  }
  // No time: "TAG[PID]: MSG" when the first word is a tag, else the bare
  // message. No sshd message starts with a word that ends in ':' and names
  // a program, so the two cannot be confused.
  string_view first;
  string_view after = rest;
  framed_message framed;
  if (take_until(after, ' ', longest_field, first) && ends_with(first, ":") &&
      (ends_with(first, "]:") || is_sshd_tag(first, framed.pid))) {
    if (!is_sshd_tag(first, framed.pid)) {
      return std::nullopt;
    }
    framed.message = without_vendor_tags(after);
    return framed;
  }
  if (has_priority) {
    return std::nullopt;
  }
  framed.message = line;
  return framed;
}

std::optional<string_view> sshd_message(string_view line) {
  if (const std::optional<framed_message> framed = frame_sshd_line(line)) {
    return framed->message;
  }
  return std::nullopt;
}

}  // namespace vekdor::sshd_watch
