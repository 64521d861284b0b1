#include "log_line.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "address.hpp"
#include "log_framing.hpp"
#include "text.hpp"
#include "whole_number.hpp"

namespace vekdor::sshd_watch {

namespace {

using std::string_view;

// Longest address text looked at, scope included; longer is no address.
constexpr std::size_t longest_address = 62;
constexpr std::uint32_t highest_port = 65535;

// An address sshd wrote and the port after it (0: none).
struct located {
  std::string address;
  std::uint32_t port = 0;
};

// The port at the end of `text`, "... port N", taken off with its word.
std::optional<std::uint32_t> take_port_at_end(string_view& text) {
  std::size_t digits = 0;
  while (digits < 6 && digits < text.size() && is_digit(text[text.size() - 1 - digits])) {
    ++digits;
  }
  const std::optional<std::uint32_t> port =
      whole_number(text.substr(text.size() - digits), highest_port);
  if (!port) {
    return std::nullopt;
  }
  text.remove_suffix(digits);
  if (!take_suffix(text, " port ")) {
    return std::nullopt;
  }
  return port;
}

// The address in "...<lead>ADDR" at the very end of `text`, read back at most
// longest_address bytes, when it is one and `lead` stands before it.
std::optional<std::string> address_at_end(string_view text, string_view lead) {
  const std::size_t from =
      text.size() > longest_address + 1 ? text.size() - longest_address - 1 : 0;
  const std::size_t space = text.substr(from).rfind(' ');
  if (space == string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = from + space + 1;
  if (!ends_with(text.substr(0, start), lead)) {
    return std::nullopt;
  }
  return host_address(text.substr(start));
}

// "...<lead>ADDR port N" at the end of `text`; with `port_optional` also
// "...<lead>ADDR" (releases before 7.x wrote no port).
std::optional<located> located_at_end(string_view text, string_view lead,
                                      bool port_optional = false) {
  string_view head = text;
  if (const std::optional<std::uint32_t> port = take_port_at_end(head)) {
    if (std::optional<std::string> address = address_at_end(head, lead)) {
      return located{std::move(*address), *port};
    }
    return std::nullopt;
  }
  if (!port_optional) {
    return std::nullopt;
  }
  if (std::optional<std::string> address = address_at_end(text, lead)) {
    return located{std::move(*address), 0};
  }
  return std::nullopt;
}

// "ADDR port N" at the front of `text`, taken off; the address ends at a
// blank (or at `stop`).
std::optional<located> take_located_at_start(string_view& text, char stop = ' ') {
  std::size_t end = 0;
  while (end < text.size() && end <= longest_address && text[end] != ' ' && text[end] != stop) {
    ++end;
  }
  std::optional<std::string> address = host_address(text.substr(0, end));
  if (!address) {
    return std::nullopt;
  }
  text.remove_prefix(end);
  string_view rest = text;
  if (!take_prefix(rest, " port ")) {
    return located{std::move(*address), 0};
  }
  const string_view digits_start = rest;
  if (!take_digits(rest, 1, 5)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> port =
      whole_number(digits_start.substr(0, digits_start.size() - rest.size()), highest_port);
  if (!port) {
    return std::nullopt;
  }
  text = rest;
  return located{std::move(*address), *port};
}

// The one " from ADDR port N ssh2" in `message`, followed by ": " or the end,
// that holds a valid address; nothing when there is none or more than one.
// sshd wrote exactly one such place, so a second is the peer's own text.
std::optional<located> only_candidate(string_view message) {
  constexpr string_view marker = " ssh2";
  std::optional<located> found;
  for (std::size_t at = message.find(marker); at != string_view::npos;
       at = message.find(marker, at + 1)) {
    const string_view after = message.substr(at + marker.size());
    if (!after.empty() && !starts_with(after, ": ")) {
      continue;
    }
    if (std::optional<located> candidate = located_at_end(message.substr(0, at), " from ")) {
      if (found) {
        return std::nullopt;
      }
      found = std::move(candidate);
    }
  }
  return found;
}

// Methods whose log line never carries anything after " ssh2" (an accepted
// GSSAPI login adds the client's name).
bool is_plain_method(string_view method, outcome kind) {
  return method == "password" || method == "none" ||
         (method == "gssapi-with-mic" && kind != outcome::success) ||
         method == "keyboard-interactive" || starts_with(method, "keyboard-interactive/");
}

// "Failed|Accepted METHOD for [invalid user ]USER from ADDR port N ssh2[: EXTRA]"
std::optional<auth_event> method_line(string_view message, const detection& settings) {
  const string_view whole = message;
  outcome kind = outcome::attempt;
  if (take_prefix(message, "Accepted ")) {
    kind = outcome::success;
  } else if (!take_prefix(message, "Failed ")) {
    return std::nullopt;
  }
  string_view method;
  if (!take_until(message, ' ', 64, method) || method.empty() || !take_prefix(message, "for ")) {
    return std::nullopt;
  }
  const bool valid_user = !starts_with(message, "invalid user ");
  if (kind == outcome::attempt) {
    if (method == "none") {
      // Every client probes with "none" first; for an unknown user the probe
      // goes with the "Invalid user" line.
      if (valid_user) {
        return std::nullopt;
      }
      kind = outcome::follow_up;
    } else if (method == "publickey" && valid_user && !settings.count_publickey) {
      return std::nullopt;
    }
  }

  std::optional<located> found;
  if (is_plain_method(method, kind)) {
    // Nothing of the peer's follows the address: read it from the end,
    // unless the message may have been cut short.
    string_view tail = whole;
    if (whole.size() >= shortest_cut_message || !take_suffix(tail, " ssh2")) {
      return std::nullopt;
    }
    found = located_at_end(tail, " from ");
  } else {
    // A key's description may hold the peer's text (a certificate's key ID,
    // a host-based client's names), and so may a GSSAPI name.
    found = only_candidate(whole);
  }
  if (!found) {
    return std::nullopt;
  }
  return auth_event{kind, std::move(found->address), found->port, 1};
}

// A message whose user name (the peer's) comes after `prefix` and whose
// address ends it: "<prefix>USER<lead>ADDR[ port N]<suffix>".
struct tail_form {
  string_view prefix;
  string_view lead;    // what stands right before the address
  string_view suffix;  // fixed text after the port
  outcome kind;
  bool port_optional;
};

constexpr std::array<tail_form, 13> tail_forms{{
    {"Invalid user ", " from ", "", outcome::follow_up, true},
    {"Illegal user ", " from ", "", outcome::follow_up, true},
    {"Connection closed by authenticating user ", " ", "", outcome::follow_up, false},
    {"Connection closed by invalid user ", " ", "", outcome::follow_up, false},
    {"Connection reset by authenticating user ", " ", "", outcome::follow_up, false},
    {"Connection reset by invalid user ", " ", "", outcome::follow_up, false},
    {"Disconnected from authenticating user ", " ", "", outcome::follow_up, false},
    {"Disconnected from invalid user ", " ", "", outcome::follow_up, false},
    {"Disconnecting authenticating user ", " ", ": Too many authentication failures",
     outcome::follow_up, false},
    {"Disconnecting invalid user ", " ", ": Too many authentication failures", outcome::follow_up,
     false},
    {"maximum authentication attempts exceeded for ", " from ", " ssh2", outcome::follow_up, false},
    {"administratively prohibited connection for ", " from ", "", outcome::follow_up, false},
    {"ROOT LOGIN REFUSED FROM ", " ", "", outcome::follow_up, true},
}};

// "User USER from HOST not allowed because REASON": AllowUsers, DenyUsers,
// AllowGroups and DenyGroups. HOST is the address unless UseDNS gave a name.
constexpr std::array<string_view, 5> refusal_reasons{
    " not allowed because listed in DenyUsers",
    " not allowed because not listed in AllowUsers",
    " not allowed because not in any group",
    " not allowed because a group is listed in DenyGroups",
    " not allowed because none of user's groups are listed in AllowGroups",
};

// PAM's failures for a known user: "PAM: REASON for USER from HOST". For an
// unknown user ("illegal user") sshd logs "Failed ... for invalid user" too.
constexpr std::array<string_view, 3> pam_reasons{
    "PAM: Authentication failure for ",
    "PAM: Maximum number of retries exceeded for ",
    "PAM: User not known to the underlying authentication module for ",
};

std::optional<auth_event> tail_line(string_view message) {
  for (const tail_form& form : tail_forms) {
    string_view rest = message;
    if (!take_prefix(rest, form.prefix) || !take_suffix(rest, form.suffix)) {
      continue;
    }
    // Put back the prefix's last byte, so an empty user name still leaves the lead.
    const string_view user_and_address = message.substr(form.prefix.size() - 1, rest.size() + 1);
    if (std::optional<located> found =
            located_at_end(user_and_address, form.lead, form.port_optional)) {
      return auth_event{form.kind, std::move(found->address), found->port, 1};
    }
    return std::nullopt;
  }
  if (starts_with(message, "User ")) {
    for (const string_view reason : refusal_reasons) {
      string_view rest = message;
      if (take_suffix(rest, reason)) {
        if (std::optional<std::string> address = address_at_end(rest, " from ")) {
          return auth_event{outcome::follow_up, std::move(*address), 0, 1};
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  for (const string_view reason : pam_reasons) {
    string_view rest = message;
    if (take_prefix(rest, reason)) {
      if (starts_with(rest, "illegal user ")) {
        return std::nullopt;
      }
      if (std::optional<std::string> address = address_at_end(rest, " from ")) {
        return auth_event{outcome::attempt, std::move(*address), 0, 1};
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Scanner signatures, counted only in aggressive mode. The address follows
// sshd's fixed `prefix` at once (the peer's text, if any, comes after it),
// then " port N" where the release wrote one, then `next`.
struct head_form {
  string_view prefix;
  string_view next;  // what must follow the address (and port), or ""
  bool preauth;      // only before authentication, so " [preauth]" must end it
  bool end_after;    // nothing but `next` may follow
};

constexpr std::array<head_form, 15> head_forms{{
    {"Did not receive identification string from ", "", false, true},
    {"Connection closed by ", "", true, true},
    {"Connection reset by ", "", true, true},
    {"Disconnected from ", "", true, true},
    {"Connection from ", " timed out", true, true},
    {"Timeout before authentication for connection from ", "", false, false},
    {"Timeout before authentication for ", "", false, true},
    {"Received disconnect from ", ":", true, false},
    {"Unable to negotiate with ", ": ", false, false},
    {"banner exchange: Connection from ", ": ", false, false},
    {"ssh_dispatch_run_fatal: Connection from ", ": ", true, false},
    {"Disconnecting ", ": ", true, false},
    {"Protocol major versions differ for ", ": ", false, false},
    {"probed from ", " with ", false, false},
    {"scanned from ", " with ", false, false},
}};

std::optional<auth_event> scanner_line(string_view message, bool preauth) {
  for (const head_form& form : head_forms) {
    string_view rest = message;
    if (!take_prefix(rest, form.prefix)) {
      continue;
    }
    if (form.preauth && !preauth) {
      return std::nullopt;
    }
    std::optional<located> found = take_located_at_start(rest, ',');
    if (!found) {
      continue;  // "Connection closed by authenticating user ..." and the like
    }
    if (!take_prefix(rest, form.next) || (form.end_after && !rest.empty())) {
      return std::nullopt;
    }
    return auth_event{outcome::follow_up, std::move(found->address), found->port, 1};
  }
  // "Bad protocol version identification 'TEXT' from ADDR[ port N]": the
  // peer's TEXT comes first, the address ends the message.
  constexpr string_view bad_version = "Bad protocol version identification '";
  if (starts_with(message, bad_version)) {
    if (std::optional<located> found =
            located_at_end(message.substr(bad_version.size() - 1), "' from ", true)) {
      return auth_event{outcome::follow_up, std::move(found->address), found->port, 1};
    }
    return std::nullopt;
  }
  // sshd's own penalty: "drop connection #N from [ADDR]:PORT on [ADDR]:PORT ..."
  string_view rest = message;
  if (take_prefix(rest, "drop connection #") && take_digits(rest, 1, 10) &&
      take_prefix(rest, " from [")) {
    string_view address_text;
    if (take_until(rest, ']', longest_address, address_text)) {
      if (std::optional<std::string> address = host_address(address_text)) {
        return auth_event{outcome::follow_up, std::move(*address), 0, 1};
      }
    }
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
  const string_view digits = rest;
  if (!take_digits(rest, 1, 10)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> times =
      whole_number(digits.substr(0, digits.size() - rest.size()));
  if (!times || *times == 0 || !take_prefix(rest, " times: [") || !take_suffix(rest, "]")) {
    return std::nullopt;
  }
  take_prefix(rest, " ");
  return std::make_pair(rest, *times);
}

}  // namespace

bool has_control_byte(string_view line) {
  take_suffix(line, "\r");
  return std::any_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::optional<auth_event> parse_log_line(string_view line, const detection& settings) {
  if (has_control_byte(line)) {
    return std::nullopt;
  }
  take_suffix(line, "\r");
  const std::optional<string_view> carried = sshd_message(line);
  if (!carried) {
    return std::nullopt;
  }
  const auto unfolded = unfold_repeats(*carried);
  if (!unfolded) {
    return std::nullopt;
  }
  string_view message = unfolded->first;
  if (!take_prefix(message, "error: ")) {
    take_prefix(message, "fatal: ");
  }
  const bool preauth = take_suffix(message, " [preauth]");

  std::optional<auth_event> event = method_line(message, settings);
  if (!event && message.size() < shortest_cut_message) {
    // Every byte after the user name is sshd's here, unless the message was
    // cut short; such long lines are no sshd line of these forms.
    event = tail_line(message);
  }
  if (!event && settings.mode == detection_mode::aggressive) {
    event = scanner_line(message, preauth);
  }
  if (event) {
    event->times = unfolded->second;
  }
  return event;
}

}  // namespace vekdor::sshd_watch
