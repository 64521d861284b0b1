#include "log_line.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "address.hpp"
#include "whole_number.hpp"

namespace vekdor::sshd_watch {

namespace {

using std::string_view;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(string_view text, string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(string_view text, string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Each take_* removes what it names from the front (or back) of `text` and
// returns true, or returns false; on false `text` may be partly consumed.
bool take_prefix(string_view& text, string_view prefix) {
  if (!starts_with(text, prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

bool take_suffix(string_view& text, string_view suffix) {
  if (!ends_with(text, suffix)) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

bool take_digits(string_view& text, std::size_t least, std::size_t most) {
  std::size_t count = 0;
  while (count < most && count < text.size() && is_digit(text[count])) {
    ++count;
  }
  if (count < least) {
    return false;
  }
  text.remove_prefix(count);
  return true;
}

bool has_control_byte(string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// "13:32:39"
bool take_clock(string_view& text) {
  return take_digits(text, 2, 2) && take_prefix(text, ":") && take_digits(text, 2, 2) &&
         take_prefix(text, ":") && take_digits(text, 2, 2);
}

// Traditional syslog time, "Dec 22 13:32:39" or "Dec  2 13:32:39".
bool take_syslog_time(string_view& text) {
  static constexpr std::array<string_view, 12> months{"Jan ", "Feb ", "Mar ", "Apr ",
                                                      "May ", "Jun ", "Jul ", "Aug ",
                                                      "Sep ", "Oct ", "Nov ", "Dec "};
  if (std::none_of(months.begin(), months.end(),
                   [&text](string_view month) { return take_prefix(text, month); })) {
    return false;
  }
  take_prefix(text, " ");
  return take_digits(text, 1, 2) && take_prefix(text, " ") && take_clock(text);
}

// RFC 3339 time, "2026-12-22T13:32:39.123456+00:00"; the fraction is
// optional, the offset may be "Z" or written without its colon.
bool take_rfc3339_time(string_view& text) {
  if (!(take_digits(text, 4, 4) && take_prefix(text, "-") && take_digits(text, 2, 2) &&
        take_prefix(text, "-") && take_digits(text, 2, 2) && take_prefix(text, "T") &&
        take_clock(text))) {
    return false;
  }
  if (take_prefix(text, ".") && !take_digits(text, 1, 9)) {
    return false;
  }
  if (take_prefix(text, "Z")) {
    return true;
  }
  if (!take_prefix(text, "+") && !take_prefix(text, "-")) {
    return false;
  }
  if (!take_digits(text, 2, 2)) {
    return false;
  }
  take_prefix(text, ":");
  return take_digits(text, 2, 2);
}

// The sshd message that `line` carries: the text after a syslog prefix
// "TIME HOST PROGRAM[PID]: " that names sshd or sshd-session, or the whole
// line when it starts with no syslog time. Nothing for a prefix of any other
// program or one that does not parse.
std::optional<string_view> sshd_message(string_view line) {
  string_view rest = line;
  if (!take_syslog_time(rest)) {
    rest = line;
    if (!take_rfc3339_time(rest)) {
      return line;
    }
  }
  if (!take_prefix(rest, " ")) {
    return std::nullopt;
  }
  const std::size_t host_end = rest.find(' ');
  if (host_end == 0 || host_end == string_view::npos) {
    return std::nullopt;
  }
  rest.remove_prefix(host_end + 1);
  if (!take_prefix(rest, "sshd[") && !take_prefix(rest, "sshd-session[")) {
    return std::nullopt;
  }
  if (!take_digits(rest, 1, 10) || !take_prefix(rest, "]: ")) {
    return std::nullopt;
  }
  return rest;
}

// The address in "...<lead>ADDR port N" at the very end of `text`, when it
// passes host_address. The port's digits end the text, so the last " port "
// is the one sshd wrote, and ADDR is the token right before it.
std::optional<std::string> address_before_port(string_view text, string_view lead) {
  constexpr string_view port_word = " port ";
  const std::size_t port = text.rfind(port_word);
  if (port == string_view::npos) {
    return std::nullopt;
  }
  string_view port_digits = text.substr(port + port_word.size());
  if (!take_digits(port_digits, 1, 5) || !port_digits.empty()) {
    return std::nullopt;
  }
  const string_view before = text.substr(0, port);
  const std::size_t space = before.rfind(' ');
  if (space == string_view::npos || !ends_with(before.substr(0, space + 1), lead)) {
    return std::nullopt;
  }
  return host_address(before.substr(space + 1));
}

// The one address in `text` that stands in " from ADDR port N ssh2: " and
// passes host_address; nothing when there is none or more than one. sshd
// always wrote one such place, so a second one is the peer's own text.
std::optional<std::string> only_address_before_key(string_view text) {
  constexpr string_view marker = " ssh2: ";
  std::optional<std::string> found;
  for (std::size_t at = text.find(marker); at != string_view::npos;
       at = text.find(marker, at + 1)) {
    if (std::optional<std::string> address = address_before_port(text.substr(0, at), " from ")) {
      if (found) {
        return std::nullopt;
      }
      found = std::move(address);
    }
  }
  return found;
}

bool all_of_chars(string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

bool is_key_type_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
}

bool is_fingerprint_char(char c) {
  return is_key_type_char(c) || c == '+' || c == '/' || c == ':' || c == '=';
}

// Removes a plain key's description, " ssh2: TYPE FINGERPRINT", from the end
// of `text`. Every byte of it is sshd's own, so the address before it can be
// read from the end. A certificate's description (which holds the peer's key
// ID) does not end so.
bool take_key_description(string_view& text) {
  const std::size_t fingerprint_at = text.rfind(' ');
  if (fingerprint_at == string_view::npos || fingerprint_at == 0) {
    return false;
  }
  const std::size_t type_at = text.rfind(' ', fingerprint_at - 1);
  if (type_at == string_view::npos) {
    return false;
  }
  const string_view type = text.substr(type_at + 1, fingerprint_at - type_at - 1);
  const string_view fingerprint = text.substr(fingerprint_at + 1);
  if (!all_of_chars(type, is_key_type_char) || fingerprint.find(':') == string_view::npos ||
      !all_of_chars(fingerprint, is_fingerprint_char)) {
    return false;
  }
  string_view head = text.substr(0, type_at);
  if (!take_suffix(head, " ssh2:")) {
    return false;
  }
  text = head;
  return true;
}

// Methods whose log line carries nothing after " ssh2".
bool is_plain_method(string_view method) {
  return method == "password" || method == "none" || method == "gssapi-with-mic" ||
         method == "keyboard-interactive" || starts_with(method, "keyboard-interactive/");
}

// "Failed METHOD for USER from ADDR port N ssh2[: EXTRA]" and the same with
// "Accepted".
std::optional<auth_event> method_outcome(string_view message) {
  attempt kind = attempt::failure;
  if (take_prefix(message, "Accepted ")) {
    kind = attempt::success;
  } else if (!take_prefix(message, "Failed ")) {
    return std::nullopt;
  }
  const string_view method = message.substr(0, message.find(' '));
  message.remove_prefix(method.size());
  // Keep the blank after "for", so an empty user name still leaves " from ".
  if (method.empty() || !starts_with(message, " for ")) {
    return std::nullopt;
  }
  message.remove_prefix(string_view(" for").size());
  // Every client asks with "none" first; only an unknown user's is a failure.
  if (method == "none" && kind == attempt::failure && !starts_with(message, " invalid user ")) {
    return std::nullopt;
  }

  // Where nothing of the peer's follows the address, read it from the end.
  string_view tail = message;
  const bool tail_is_sshds = (is_plain_method(method) && take_suffix(tail, " ssh2")) ||
                             (method == "publickey" && take_key_description(tail));
  std::optional<std::string> address =
      tail_is_sshds ? address_before_port(tail, " from ") : only_address_before_key(message);
  if (!address) {
    return std::nullopt;
  }
  return auth_event{kind, std::move(*address), 1};
}

// A failure message: fixed text, the user name, then the address before
// " port N" and `suffix`, which end the message.
struct failure_form {
  string_view prefix;  // ends with a blank
  string_view lead;    // what stands right before the address
  string_view suffix;
};

constexpr std::array<failure_form, 6> failure_forms{{
    {"Invalid user ", " from ", ""},
    {"Connection closed by authenticating user ", " ", ""},
    {"Disconnecting authenticating user ", " ", ": Too many authentication failures"},
    {"Disconnecting invalid user ", " ", ": Too many authentication failures"},
    {"maximum authentication attempts exceeded for ", " from ", " ssh2"},
    {"error: maximum authentication attempts exceeded for ", " from ", " ssh2"},
}};

std::optional<auth_event> fixed_failure(string_view message) {
  for (const failure_form& form : failure_forms) {
    string_view rest = message;
    if (!take_prefix(rest, form.prefix) || !take_suffix(rest, form.suffix)) {
      continue;
    }
    // Put back the prefix's blank, so an empty user name still leaves the lead.
    const string_view user_and_address = message.substr(form.prefix.size() - 1, rest.size() + 1);
    if (std::optional<std::string> address = address_before_port(user_and_address, form.lead)) {
      return auth_event{attempt::failure, std::move(*address), 1};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Unwraps syslog's "message repeated N times: [ MESSAGE]" into MESSAGE and N;
// any other message comes back as it is, with N 1.
std::optional<std::pair<string_view, std::uint32_t>> unfold_repeats(string_view message) {
  string_view rest = message;
  if (!take_prefix(rest, "message repeated ")) {
    return std::make_pair(message, std::uint32_t{1});
  }
  const std::size_t count_end = rest.find(' ');
  const std::optional<std::uint32_t> times = whole_number(rest.substr(0, count_end));
  if (!times || *times == 0 || count_end == string_view::npos) {
    return std::nullopt;
  }
  rest.remove_prefix(count_end);
  if (!take_prefix(rest, " times: [") || !take_suffix(rest, "]")) {
    return std::nullopt;
  }
  take_prefix(rest, " ");
  return std::make_pair(rest, *times);
}

}  // namespace

std::optional<auth_event> parse_log_line(string_view line) {
  // sshd -e and -E end their lines with "\r\n".
  take_suffix(line, "\r");
  if (has_control_byte(line)) {
    return std::nullopt;
  }
  const std::optional<string_view> carried = sshd_message(line);
  if (!carried) {
    return std::nullopt;
  }
  const auto unfolded = unfold_repeats(*carried);
  if (!unfolded) {
    return std::nullopt;
  }
  string_view message = unfolded->first;
  take_suffix(message, " [preauth]");

  std::optional<auth_event> event = method_outcome(message);
  if (!event) {
    event = fixed_failure(message);
  }
  if (event) {
    event->times = unfolded->second;
  }
  return event;
}

}  // namespace vekdor::sshd_watch
