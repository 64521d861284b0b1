#include "log_line.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

// What the length of a message says of its end and of its address.
struct cut_state {
  bool end_may_be_lost = false;      // the fixed text at its end may be gone
  bool address_may_be_lost = false;  // so may the address sshd wrote
};

// Writers may strip the blanks a cut left at the end, so a little shorter
// counts as cut too.
constexpr std::size_t stripped_blanks = 20;

cut_state cut_of(std::size_t length) {
  const bool syslog = length + stripped_blanks >= syslog_cut && length <= syslog_cut;
  return {syslog || length + stripped_blanks >= buffer_cut, syslog};
}

bool lower_equal(string_view text, string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lower[i]) {
      return false;
    }
  }
  return true;
}

// Takes `lower` off the front of `text` in any letter case.
bool take_prefix_any_case(string_view& text, string_view lower) {
  if (text.size() < lower.size() || !lower_equal(text.substr(0, lower.size()), lower)) {
    return false;
  }
  text.remove_prefix(lower.size());
  return true;
}

bool contains_any_case(string_view text, string_view lower) {
  for (std::size_t at = 0; at + lower.size() <= text.size(); ++at) {
    if (lower_equal(text.substr(at, lower.size()), lower)) {
      return true;
    }
  }
  return false;
}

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
      return located{*address, *port};
    }
    return std::nullopt;
  }
  if (!port_optional) {
    return std::nullopt;
  }
  if (std::optional<std::string> address = address_at_end(text, lead)) {
    return located{*address, 0};
  }
  return std::nullopt;
}

// "ADDR[ port N]" at the front of `text`, taken off; the address ends at a
// blank (or at `stop`).
std::optional<located> take_located_at_start(string_view& text, char stop = ' ') {
  std::size_t end = 0;
  while (end < text.size() && end <= longest_address && text[end] != ' ' && text[end] != stop) {
    ++end;
  }
  std::optional<std::string> address = host_address(text.substr(0, end));
  if (!address && end > 1 && text[end - 1] == ':') {
    // "ADDR: TEXT" in releases that wrote no port ("Unable to negotiate with
    // 192.0.2.5: ..."), the colon sshd's.
    --end;
    address = host_address(text.substr(0, end));
  }
  if (!address) {
    return std::nullopt;
  }
  text.remove_prefix(end);
  string_view rest = text;
  if (!take_prefix(rest, " port ")) {
    return located{*address, 0};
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
  return located{*address, *port};
}

void add_candidate(sshd_line& line, located found) {
  for (std::uint8_t i = 0; i < line.candidate_count; ++i) {
    if (line.candidates[i].address == found.address && line.candidates[i].port == found.port) {
      return;
    }
  }
  if (line.candidate_count == line.candidates.size()) {
    line.too_many_candidates = true;
    return;
  }
  line.candidates[line.candidate_count++] = found;
}

// A line whose one place sshd's text proves.
sshd_line sure_line(outcome kind, located found, evidence source = evidence::auth_log) {
  sshd_line line;
  line.kind = kind;
  line.source = source;
  line.candidates[0] = found;
  line.candidate_count = 1;
  line.sure = true;
  return line;
}

// Every "<lead>ADDR port N" in `text` that `follows` accepts what comes after.
// Each look is bounded, so the scan is linear.
template <typename Follows>
void scan_candidates(string_view text, string_view lead, Follows follows, sshd_line& line) {
  for (std::size_t at = text.find(lead); at != string_view::npos; at = text.find(lead, at + 1)) {
    string_view rest = text.substr(at + lead.size());
    std::optional<located> found = take_located_at_start(rest);
    if (found && found->port != 0 && follows(rest)) {
      add_candidate(line, *found);
    }
  }
}

// A line with candidates is sure when it has exactly one and its address
// cannot have been cut off behind the peer's text.
void settle(sshd_line& line, const cut_state& cut) {
  line.sure = line.candidate_count == 1 && !line.too_many_candidates && !cut.address_may_be_lost;
}

// Methods whose log line never carries anything after " ssh2": no key, no
// client names, no GSSAPI name (sshd records the GSSAPI name whether or not
// the login succeeds).
bool is_plain_method(string_view method) {
  return method == "password" || method == "none" || method == "keyboard-interactive" ||
         starts_with(method, "keyboard-interactive/") || method == "challenge-response" ||
         method == "rsa" || method == "tis" || method == "kerberos";
}

// What may follow sshd's "from ADDR port N" in a method line: nothing (ssh1
// before 6.x), " ssh1" or " ssh2" with the end or ": EXTRA", or
// " ruser NAME" (ssh1's rhosts-rsa before 6.x).
bool method_tail(string_view rest) {
  if (rest.empty() || starts_with(rest, " ruser ")) {
    return true;
  }
  if (!take_prefix(rest, " ssh2") && !take_prefix(rest, " ssh1")) {
    return false;
  }
  return rest.empty() || starts_with(rest, ": ");
}

// "Failed|Accepted|Postponed|Partial METHOD for [invalid user ]USER from
// ADDR port N[ ssh2[: EXTRA]]"
std::optional<sshd_line> method_line(string_view message, const detection& settings,
                                     const cut_state& cut) {
  const string_view whole = message;
  outcome kind = outcome::attempt;
  if (take_prefix(message, "Accepted ")) {
    kind = outcome::success;
  } else if (take_prefix(message, "Postponed ") || take_prefix(message, "Partial ")) {
    kind = outcome::notice;
  } else if (!take_prefix(message, "Failed ")) {
    return std::nullopt;
  }
  string_view method;
  if (!take_until(message, ' ', 64, method) || method.empty() || !take_prefix(message, "for ")) {
    return std::nullopt;
  }
  const bool valid_user =
      !starts_with(message, "invalid user ") && !starts_with(message, "illegal user ");
  if (kind == outcome::attempt) {
    if (method == "none") {
      // Every client probes with "none" first; for an unknown user the probe
      // goes with the "Invalid user" line.
      kind = valid_user ? outcome::notice : outcome::follow_up;
    } else if (method == "publickey" && valid_user && !settings.count_publickey) {
      kind = outcome::notice;
    }
  }

  sshd_line line;
  line.kind = kind;
  if (is_plain_method(method) && !cut.end_may_be_lost) {
    // Nothing of the peer's follows the address: read it from the end.
    string_view tail = whole;
    if (!take_suffix(tail, " ssh2")) {
      take_suffix(tail, " ssh1");
    }
    if (std::optional<located> found = located_at_end(tail, " from ")) {
      return sure_line(kind, *found);
    }
    return std::nullopt;
  }
  // A key's description may hold the peer's text (a certificate's key ID,
  // a host-based client's names), and so may a GSSAPI name or ssh1's ruser.
  scan_candidates(message, " from ", method_tail, line);
  if (line.candidate_count == 0) {
    return std::nullopt;
  }
  settle(line, cut);
  return line;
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

constexpr std::array<tail_form, 11> tail_forms{{
    {"Invalid user ", " from ", "", outcome::follow_up, true},
    {"Illegal user ", " from ", "", outcome::follow_up, true},
    {"Connection closed by authenticating user ", " ", "", outcome::follow_up, false},
    {"Connection closed by invalid user ", " ", "", outcome::follow_up, false},
    {"Connection reset by authenticating user ", " ", "", outcome::follow_up, false},
    {"Connection reset by invalid user ", " ", "", outcome::follow_up, false},
    {"Disconnected from authenticating user ", " ", "", outcome::follow_up, false},
    {"Disconnected from invalid user ", " ", "", outcome::follow_up, false},
    {"maximum authentication attempts exceeded for ", " from ", " ssh2", outcome::follow_up, false},
    {"administratively prohibited connection for ", " from ", "", outcome::follow_up, false},
    {"ROOT LOGIN REFUSED FROM ", " ", "", outcome::follow_up, true},
}};

// "User USER from HOST not allowed because REASON": AllowUsers, DenyUsers,
// AllowGroups and DenyGroups. HOST is the address unless UseDNS gave a name.
constexpr std::array<string_view, 6> refusal_reasons{
    " not allowed because listed in DenyUsers",
    " not allowed because not listed in AllowUsers",
    " not allowed because not in any group",
    " not allowed because a group is listed in DenyGroups",
    " not allowed because none of user's groups are listed in AllowGroups",
    " not allowed because shell /",  // "... because shell PATH does not exist|is not executable"
};

// The reasons PAM gives, as pam_strerror writes them on Linux-PAM, OpenPAM
// and Solaris, in lower case: "PAM: REASON for [illegal user ]USER from
// HOST[ via LOCAL]".
constexpr std::array<string_view, 7> pam_reasons{
    "authentication failure for ",
    "authentication error for ",
    "authentication failed for ",
    "user not known to the underlying authentication module for ",
    "maximum number of retries exceeded for ",
    "no account present for user for ",
    "permission denied for ",
};

std::optional<sshd_line> pam_line(string_view message) {
  string_view rest = message;
  if (!take_prefix_any_case(rest, "pam: ")) {
    return std::nullopt;
  }
  for (const string_view reason : pam_reasons) {
    if (!take_prefix_any_case(rest, reason)) {
      continue;
    }
    // " via LOCAL" (some platforms' sshd) names this host, not the peer.
    // sshd's " from HOST" ends the message elsewhere, so " via " before the
    // last word is never the peer's.
    string_view host_part = rest;
    const std::size_t last_space = host_part.rfind(' ');
    if (last_space != string_view::npos && last_space >= 4 &&
        host_part.substr(last_space - 4, 5) == " via ") {
      host_part = host_part.substr(0, last_space - 4);
    }
    if (std::optional<std::string> address = address_at_end(host_part, " from ")) {
      return sure_line(outcome::attempt, located{*address, 0}, evidence::pam_error);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A PAM module's "MODULE(sshd:auth): authentication failure; logname=NAME
// uid=N euid=N tty=TTY ruser=RUSER rhost=HOST[  user=USER]" (pam_unix,
// pam_sss and the modules that copy its form).
std::optional<sshd_line> pam_module_line(string_view message) {
  string_view rest = message;
  string_view module;
  if (!take_until(rest, '(', 32, module) || !starts_with(module, "pam_") ||
      !take_prefix(rest, "sshd:auth): authentication failure; logname=")) {
    return std::nullopt;
  }
  string_view word;
  if (!take_until(rest, ' ', 256, word) || !take_prefix(rest, "uid=") ||
      !take_until(rest, ' ', 11, word) || !take_prefix(rest, "euid=") ||
      !take_until(rest, ' ', 11, word) || !take_prefix(rest, "tty=") ||
      !take_until(rest, ' ', 64, word) || !take_prefix(rest, "ruser=")) {
    return std::nullopt;
  }
  const auto host_end = [](string_view after) {
    return after.empty() || after == " " || starts_with(after, "  user=") ||
           starts_with(after, " user=");
  };
  // RUSER before and USER after are the peer's (sshd sets no RUSER, but a
  // module cannot tell): every " rhost=ADDR" followed by the end or
  // " user=" is a candidate, and the module wrote exactly one.
  sshd_line line;
  line.source = evidence::pam_module;
  for (std::size_t at = rest.find(" rhost="); at != string_view::npos;
       at = rest.find(" rhost=", at + 1)) {
    string_view after = rest.substr(at + 7);
    std::optional<located> found = take_located_at_start(after);
    if (found && found->port == 0 && host_end(after)) {
      add_candidate(line, *found);
    }
  }
  if (line.candidate_count == 0) {
    return std::nullopt;
  }
  line.sure = line.candidate_count == 1 && !line.too_many_candidates;
  return line;
}

std::optional<sshd_line> tail_line(string_view message, const cut_state& cut) {
  if (cut.end_may_be_lost) {
    // Every byte after the user name is sshd's here, unless the message
    // was cut short.
    return std::nullopt;
  }
  for (const tail_form& form : tail_forms) {
    string_view rest = message;
    if (!take_prefix(rest, form.prefix) || !take_suffix(rest, form.suffix)) {
      continue;
    }
    // Put back the prefix's last byte, so an empty user name still leaves the lead.
    const string_view user_and_address = message.substr(form.prefix.size() - 1, rest.size() + 1);
    if (std::optional<located> found =
            located_at_end(user_and_address, form.lead, form.port_optional)) {
      return sure_line(form.kind, *found);
    }
    return std::nullopt;
  }
  if (starts_with(message, "User ")) {
    for (const string_view reason : refusal_reasons) {
      const std::size_t at = message.rfind(reason);
      if (at == string_view::npos ||
          (reason.back() != '/' && at + reason.size() != message.size())) {
        continue;
      }
      if (reason.back() == '/' && !ends_with(message, " does not exist") &&
          !ends_with(message, " is not executable")) {
        continue;
      }
      if (std::optional<std::string> address = address_at_end(message.substr(0, at), " from ")) {
        return sure_line(outcome::follow_up, located{*address, 0});
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  // tcp_wrappers' "refused connect from [USER@]NAME (ADDR)" or "... from ADDR".
  string_view rest = message;
  if (take_prefix(rest, "refused connect from ")) {
    string_view inside = rest;
    if (take_suffix(inside, ")")) {
      const std::size_t open = inside.rfind(" (");
      if (open != string_view::npos) {
        if (std::optional<std::string> address = host_address(inside.substr(open + 2))) {
          return sure_line(outcome::follow_up, located{*address, 0});
        }
      }
      return std::nullopt;
    }
    if (std::optional<std::string> address = host_address(rest)) {
      return sure_line(outcome::follow_up, located{*address, 0});
    }
  }
  return std::nullopt;
}

// "Disconnecting {authenticating|invalid} user USER ADDR port N: REASON":
// REASON is sshd's, at most 100 bytes, but may hold the peer's text ("Change
// of username or service not allowed: (USER,SERVICE) -> (USER,SERVICE)"), so
// the peer's names can stand on both sides, and the peer can make such a
// reason end as another one does ("...: Too many authentication failures").
// Every " ADDR port N" that `reason_fits` what follows it is a candidate.
template <typename ReasonFits>
std::optional<sshd_line> disconnecting_user_line(string_view message, ReasonFits reason_fits,
                                                 const cut_state& cut) {
  string_view rest = message;
  if (!take_prefix(rest, "Disconnecting authenticating user ") &&
      !take_prefix(rest, "Disconnecting invalid user ")) {
    return std::nullopt;
  }
  sshd_line line;
  line.kind = outcome::follow_up;
  // Put back the blank before the first user name's first byte.
  const string_view from_blank = message.substr(message.size() - rest.size() - 1);
  for (std::size_t at = from_blank.find(' '); at != string_view::npos;
       at = from_blank.find(' ', at + 1)) {
    string_view after = from_blank.substr(at + 1);
    std::optional<located> found = take_located_at_start(after);
    if (found && found->port != 0 && reason_fits(after)) {
      add_candidate(line, *found);
    }
  }
  if (line.candidate_count == 0) {
    return std::nullopt;
  }
  settle(line, cut);
  return line;
}

// The reasons that end a failed attempt: sshd's own "Too many
// authentication failures" (the whole rest), or a change of user name.
bool failure_reason(string_view after) {
  return after == ": Too many authentication failures" ||
         starts_with(after, ": Change of username or service not allowed: (");
}

bool any_reason(string_view after) { return starts_with(after, ": "); }

// "Received disconnect from ADDR port N:CODE: TEXT" (7.x on) or "Received
// disconnect from ADDR: CODE: TEXT" (before): the peer's TEXT comes after the
// address. Clients that report their own failed login this way ("Auth
// fail", "Too many authentication failures") count in normal mode.
std::optional<sshd_line> received_disconnect(string_view message, bool preauth,
                                             const detection& settings) {
  string_view rest = message;
  if (!take_prefix(rest, "Received disconnect from ")) {
    return std::nullopt;
  }
  std::optional<located> found = take_located_at_start(rest, ':');
  if (!found) {
    // "2001:db8::1: 3: ...": the address runs to the ": ".
    const std::size_t end = rest.find(": ");
    if (end == string_view::npos || end > longest_address) {
      return std::nullopt;
    }
    std::optional<std::string> address = host_address(rest.substr(0, end));
    if (!address) {
      return std::nullopt;
    }
    found = located{*address, 0};
    rest.remove_prefix(end);
  }
  if (!take_prefix(rest, ":")) {
    return std::nullopt;
  }
  take_prefix(rest, " ");
  string_view code = rest;
  if (!take_digits(rest, 1, 10) || !take_prefix(rest, ":")) {
    return std::nullopt;
  }
  code = code.substr(0, code.size() - rest.size() - 1);
  const bool reports_failure =
      contains_any_case(rest, "auth fail") || contains_any_case(rest, "authentication fail");
  if (!preauth && code == "11") {
    return std::nullopt;  // a logged-in user's goodbye
  }
  if (reports_failure || (settings.mode == detection_mode::aggressive && preauth)) {
    return sure_line(outcome::follow_up, *found);
  }
  return std::nullopt;
}

// Lines that name no address: the address is that of their process.
struct process_form {
  string_view prefix;
  bool aggressive_only;
  bool preauth;  // must end in " [preauth]"
};

constexpr std::array<process_form, 13> process_forms{{
    {"Disconnecting: Too many authentication failures", false, false},
    {"Disconnecting: Change of username or service not allowed: ", false, false},
    {"Read from socket failed: ", false, true},
    {"Write failed: ", false, true},
    {"Unable to negotiate a key exchange method", true, true},
    {"no matching ", true, true},
    {"no hostkey alg", true, true},
    {"Disconnecting: Bad packet length", true, true},
    {"Disconnecting: Corrupted MAC on input", true, true},
    {"Bad packet length ", true, true},
    {"Corrupted MAC on input", true, true},
    {"kex_exchange_identification: ", true, false},
    {"Connection closed by remote host", true, true},
}};

std::optional<sshd_line> process_line(string_view message, bool preauth,
                                      const detection& settings) {
  for (const process_form& form : process_forms) {
    if (!starts_with(message, form.prefix)) {
      continue;
    }
    if ((form.aggressive_only && settings.mode != detection_mode::aggressive) ||
        (form.preauth && !preauth)) {
      return std::nullopt;
    }
    sshd_line line;
    line.kind = outcome::follow_up;
    line.needs_process = true;
    return line;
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
    {"Unable to negotiate with ", ": ", false, false},
    {"banner exchange: Connection from ", ": ", false, false},
    {"ssh_dispatch_run_fatal: Connection from ", ": ", true, false},
    {"Disconnecting ", ": ", true, false},
    {"Protocol major versions differ for ", ": ", false, false},
    {"probed from ", " with ", false, false},
    {"scanned from ", " with ", false, false},
    {"Read error from remote host ", ": ", false, false},
}};

std::optional<sshd_line> scanner_line(string_view message, bool preauth, const cut_state& cut) {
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
    if (!take_prefix(rest, form.next) ||
        (form.end_after && (!rest.empty() || cut.end_may_be_lost))) {
      return std::nullopt;
    }
    return sure_line(outcome::follow_up, *found);
  }
  // "Bad protocol version identification 'TEXT' from ADDR[ port N]": the
  // peer's TEXT comes first, the address ends the message.
  constexpr string_view bad_version = "Bad protocol version identification '";
  if (starts_with(message, bad_version)) {
    if (cut.end_may_be_lost) {
      return std::nullopt;
    }
    if (std::optional<located> found =
            located_at_end(message.substr(bad_version.size() - 1), "' from ", true)) {
      return sure_line(outcome::follow_up, *found);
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
        return sure_line(outcome::follow_up, located{*address, 0});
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

std::uint64_t process_key(string_view host, string_view pid) {
  if (pid.empty()) {
    return 0;
  }
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  const auto mix = [&hash](string_view text) {
    for (const char c : text) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
  };
  mix(host);
  mix(string_view("\0", 1));
  mix(pid);
  return hash == 0 ? 1 : hash;
}

std::optional<sshd_line> read_message(string_view message, const detection& settings) {
  const cut_state cut = cut_of(message.size());
  if (!take_prefix(message, "error: ")) {
    take_prefix(message, "fatal: ");
  }
  const bool preauth = take_suffix(message, " [preauth]");
  const bool aggressive = settings.mode == detection_mode::aggressive;

  if (std::optional<sshd_line> line = method_line(message, settings, cut)) {
    return line;
  }
  if (std::optional<sshd_line> line = tail_line(message, cut)) {
    return line;
  }
  if (cut.end_may_be_lost) {
    // What follows reads the address at the end, or may: a cut can shorten
    // it into another ("192.0.2.55" into "192.0.2.5").
  } else if (std::optional<sshd_line> line = pam_line(message)) {
    return line;
  } else if (std::optional<sshd_line> line = pam_module_line(message)) {
    return line;
  }
  if (std::optional<sshd_line> line = disconnecting_user_line(message, failure_reason, cut)) {
    return line;
  }
  if (std::optional<sshd_line> line = received_disconnect(message, preauth, settings)) {
    return line;
  }
  if (std::optional<sshd_line> line = process_line(message, preauth, settings)) {
    return line;
  }
  if (!aggressive) {
    return std::nullopt;
  }
  if (preauth) {
    if (std::optional<sshd_line> line = disconnecting_user_line(message, any_reason, cut)) {
      return line;  // the other reasons: "Bad packet length", ...
    }
  }
  return scanner_line(message, preauth, cut);
}

}  // namespace

bool has_control_byte(string_view line) {
  take_suffix(line, "\r");
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has SSE2 (every x86-64): a
  // byte is below 0x20 when its unsigned minimum with 0x1f is itself.
  const __m128i highest_control = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; at + sizeof(__m128i) <= line.size(); at += sizeof(__m128i)) {
    __m128i bytes;
    std::memcpy(&bytes, line.data() + at, sizeof bytes);
    const __m128i control = _mm_or_si128(
        _mm_cmpeq_epi8(_mm_min_epu8(bytes, highest_control), bytes), _mm_cmpeq_epi8(bytes, del));
    if (_mm_movemask_epi8(control) != 0) {
      return true;
    }
  }
#endif
  // Then eight bytes at a time: a word has a byte below 0x20 when
  // subtracting 0x20 from each byte borrows into a byte whose top bit was
  // clear, and holds 0x7f when its XOR with 0x7f has a zero byte. Exact for
  // each word, bytes of 0x80 and above (UTF-8) included.
  constexpr std::uint64_t ones = 0x0101010101010101U;
  constexpr std::uint64_t tops = 0x8080808080808080U;
  const auto below = [](std::uint64_t word, std::uint64_t limit) {
    return ((word - ones * limit) & ~word & tops) != 0;
  };
  for (; at + sizeof(std::uint64_t) <= line.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + at, sizeof word);
    if (below(word, 0x20) || below(word ^ (ones * 0x7f), 1)) {
      return true;
    }
  }
  return std::any_of(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::optional<framed_message> frame_checked_line(string_view line) {
  take_suffix(line, "\r");
  return frame_sshd_line(line);
}

std::uint64_t process_of(const framed_message& framed) {
  return process_key(framed.host, framed.pid);
}

std::optional<sshd_line> read_framed_line(const framed_message& framed, const detection& settings) {
  const auto unfolded = unfold_repeats(framed.message);
  if (!unfolded) {
    return std::nullopt;
  }
  std::optional<sshd_line> read = read_message(unfolded->first, settings);
  if (read) {
    read->times = unfolded->second;
    read->process = process_of(framed);
  }
  return read;
}

std::optional<sshd_line> read_log_line(string_view line, const detection& settings) {
  if (has_control_byte(line)) {
    return std::nullopt;
  }
  const std::optional<framed_message> framed = frame_checked_line(line);
  if (!framed) {
    return std::nullopt;
  }
  return read_framed_line(*framed, settings);
}

std::optional<auth_event> parse_log_line(string_view line, const detection& settings) {
  std::optional<sshd_line> read = read_log_line(line, settings);
  if (!read || read->kind == outcome::notice || read->needs_process) {
    return std::nullopt;
  }
  if (!read->sure) {
    return std::nullopt;
  }
  return auth_event{read->kind,
                    read->candidates[0].address.text(),
                    read->candidates[0].port,
                    read->times,
                    read->source,
                    read->process};
}

}  // namespace vekdor::sshd_watch
