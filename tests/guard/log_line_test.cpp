// Lines of sshd's authentication log, taken from the messages OpenSSH's
// sources write (current and older releases) and from Debian's sshd run in a
// private namespace, against what the parser makes of them: the address
// each must count, or none.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "log_framing.hpp"
#include "log_line.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using vekdor::sshd_watch::auth_event;
using vekdor::sshd_watch::detection;
using vekdor::sshd_watch::detection_mode;
using vekdor::sshd_watch::outcome;
using vekdor::sshd_watch::parse_log_line;

// Gives sshd log messages to parse_log_line and checks the address, kind and port of the event it
// returns, or that it returns none. The tables of line_case hold bare messages; check_all puts
// each framing prefix before each message, and expect_case compares the result with the row. Tests
// with needs of their own, such as folded repeats, lines of other programs and user names that
// imitate sshd's own tail, call the parser or expect_case directly. Further tests check
// has_control_byte, host_address and whitelist_entry on their own.
constexpr auto attempt = outcome::attempt;
// The tables expect this kind for lines such as "Invalid user" and pre-auth closes, and for each
// scanner row that counts except the "Failed password" one, which stays an attempt.
constexpr auto follow_up = outcome::follow_up;
constexpr auto success = outcome::success;

// One message and the event it must give. A row with an empty address is done once no event came
// back, so its kind and port are not compared: the "banner exchange" row that starts with "error:
// kex_exchange_identification" names follow_up to no effect.
struct line_case {
  const char* name;
  std::string message;  // as sshd wrote it, without framing
  std::string address;  // "" : the line must not count
  // A row that stops after its address expects an attempt, so a new row for a follow-up or a login
  // has to name its kind.
  outcome kind = attempt;
  // 0 leaves the port unchecked, which also suits messages that carry none, such as the PAM
  // failures. A row that gives a number, such as 50022 for the first password row, has the parsed
  // port compared with it.
  std::uint32_t port = 0;
};

// Relies on detection's own defaults being normal mode with publickey failures of existing users
// left out. A change of those defaults shows up in the rows that expect no event, such as the
// pre-auth reset in the failures table.
const detection normal{};
// The second member is the one the publickey test sets to true. It is false here, so aggressive
// mode is tested without the counting of existing users' publickey failures.
const detection aggressive{detection_mode::aggressive, false};

// The framings a host may write around a message.
const std::vector<std::pair<const char*, std::string>> framings{
    {"bare (journal -o cat, sshd -e)", ""},
    {"rfc 3164", "Dec 22 13:32:39 web-1 sshd[1234]: "},
    {"rfc 3164, day padded", "Dec  2 03:04:05 web-1 sshd[1234]: "},
    {"rfc 3164, priority", "<38>Dec 22 13:32:39 web-1 sshd[1234]: "},
    {"rfc 3164, no host", "Dec 22 13:32:39 sshd[1234]: "},
    {"rfc 3164, no pid", "Dec 22 13:32:39 web-1 sshd: "},
    {"rfc 3164, no host, no pid", "Dec 22 13:32:39 sshd: "},
    {"rfc 3164, sshd-session", "Dec 22 13:32:39 web-1 sshd-session[77]: "},
    {"rfc 3164, sshd-auth", "Dec 22 13:32:39 web-1 sshd-auth[78]: "},
    {"rfc 3164, program path", "Dec 22 13:32:39 web-1 /usr/sbin/sshd[78]: "},
    {"vendor tag", "Dec 22 13:32:39 sol-1 sshd[1234]: [ID 800047 auth.info] "},
    {"two vendor tags", "Dec 22 13:32:39 nas sshd[1234]: [auth.info] [x] "},
    {"rfc 3339 (rsyslog)", "2026-12-22T13:32:39.123456+00:00 web-1 sshd[1234]: "},
    {"rfc 3339, Z", "2026-12-22T13:32:39Z web-1 sshd-session[99]: "},
    {"journal -o short", "Dec 22 13:32:39 web-1 sshd[1234]: "},
    {"journal -o short-precise", "Dec 22 13:32:39.123456 web-1 sshd[1234]: "},
    {"journal -o short-iso", "2026-12-22T13:32:39+0100 web-1 sshd[1234]: "},
    {"journal -o short-full", "Tue 2026-12-22 13:32:39 CET web-1 sshd[1234]: "},
    {"journal -o short-monotonic", "[  123.456789] web-1 sshd[1234]: "},
    {"journal -o short-unix", "1671716559.123456 web-1 sshd[1234]: "},
    {"rfc 5424", "<38>1 2026-12-22T13:32:39.123Z web-1 sshd 1234 - - "},
    {"rfc 5424, structured data, BOM",
     "<38>1 2026-12-22T13:32:39Z web-1 sshd-session 77 auth [meta x=\"a\\]b\"][y z=\"1\"] "
     "\xEF\xBB\xBF"},
    {"no time, tag", "sshd[1234]: "},
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. A fatal failure
// therefore ends only this one comparison, and the caller's loop goes on to the next row or
// framing.
void expect_case(const line_case& c, const std::string& line, const detection& settings,
                 const char* framing) {
  const std::optional<auth_event> event = parse_log_line(line, settings);
  // The streamed text is evaluated only when the expectation fails, that is when an event exists,
  // so reading event->address in it never touches an empty optional.
  if (c.address.empty()) {
    EXPECT_FALSE(event) << c.name << " [" << framing << "]: counted " << event->address;
    return;
  }
  // Must come before the comparisons below, which dereference the event. The whole line is printed
  // because a miss leaves nothing else to show.
  ASSERT_TRUE(event) << c.name << " [" << framing << "]: " << line;
  EXPECT_EQ(event->address, c.address) << c.name << " [" << framing << "]";
  EXPECT_EQ(event->kind, c.kind) << c.name << " [" << framing << "]";
  if (c.port != 0) {
    EXPECT_EQ(event->port, c.port) << c.name << " [" << framing << "]";
  }
}

// Each case in every framing.
void check_all(const std::vector<line_case>& cases, const detection& settings) {
  // Runs the full product of rows and framings, so a message added to a table is tried behind
  // every prefix, and a framing added to the list is tried with every table that comes through
  // here.
  for (const line_case& c : cases) {
    for (const auto& [framing, prefix] : framings) {
      expect_case(c, prefix + c.message, settings, framing);
    }
  }
}

// Normal mode: authentication failures and what goes with them.
const std::vector<line_case> failures{
    {"password", "Failed password for root from 192.0.2.5 port 50022 ssh2", "192.0.2.5", attempt,
     50022},
    {"password, invalid user",
     "Failed password for invalid user admin from 198.51.100.7 port 4242 ssh2", "198.51.100.7"},
    {"password, preauth", "Failed password for root from 192.0.2.5 port 1 ssh2 [preauth]",
     "192.0.2.5"},
    {"keyboard-interactive/pam, invalid user",
     "Failed keyboard-interactive/pam for invalid user x from 192.0.2.5 port 22 ssh2", "192.0.2.5"},
    {"keyboard-interactive/pam, known user",
     "Failed keyboard-interactive/pam for bob from 192.0.2.5 port 22 ssh2", "192.0.2.5"},
    {"keyboard-interactive/bsdauth",
     "Failed keyboard-interactive/bsdauth for bob from "
     "192.0.2.5 port 22 ssh2",
     "192.0.2.5"},
    {"gssapi-with-mic", "Failed gssapi-with-mic for bob from 192.0.2.5 port 22 ssh2", "192.0.2.5"},
    {"hostbased, invalid user",
     "Failed hostbased for invalid user x from 192.0.2.5 port 22 ssh2: ED25519 "
     "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
     "192.0.2.5"},
    {"publickey, invalid user",
     "Failed publickey for invalid user x from 192.0.2.5 port 22 ssh2: RSA "
     "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
     "192.0.2.5"},
    {"none for an invalid user", "Failed none for invalid user x from 192.0.2.5 port 22 ssh2",
     "192.0.2.5", follow_up},
    {"invalid user", "Invalid user test from 192.0.2.5 port 22", "192.0.2.5", follow_up, 22},
    {"invalid user, empty name", "Invalid user  from 192.0.2.5 port 22", "192.0.2.5", follow_up},
    {"invalid user, before 7.x (no port)", "Invalid user test from 192.0.2.5", "192.0.2.5",
     follow_up},
    {"illegal user, before 3.x", "Illegal user test from 192.0.2.5", "192.0.2.5", follow_up},
    {"connection closed while authenticating",
     "Connection closed by authenticating user root 192.0.2.5 port 50022 [preauth]", "192.0.2.5",
     follow_up},
    {"connection closed, invalid user",
     "Connection closed by invalid user x 192.0.2.5 port 50022 [preauth]", "192.0.2.5", follow_up},
    {"connection reset while authenticating",
     "Connection reset by authenticating user root 192.0.2.5 port 50022 [preauth]", "192.0.2.5",
     follow_up},
    {"disconnected while authenticating",
     "Disconnected from authenticating user root 192.0.2.5 port 50022 [preauth]", "192.0.2.5",
     follow_up},
    {"disconnected, invalid user",
     "Disconnected from invalid user x 192.0.2.5 port 50022 [preauth]", "192.0.2.5", follow_up},
    {"too many failures",
     "Disconnecting authenticating user root 192.0.2.5 port 50022: Too many authentication "
     "failures [preauth]",
     "192.0.2.5", follow_up},
    {"too many failures, invalid user",
     "Disconnecting invalid user test 2001:db8::1 port 50022: Too many authentication "
     "failures [preauth]",
     "2001:db8::1", follow_up},
    {"maximum attempts",
     "error: maximum authentication attempts exceeded for root from 192.0.2.5 port 50022 ssh2 "
     "[preauth]",
     "192.0.2.5", follow_up},
    {"maximum attempts, invalid user, no level",
     "maximum authentication attempts exceeded for invalid user x from 192.0.2.5 port 1 ssh2",
     "192.0.2.5", follow_up},
    {"PAM failure (error level)", "error: PAM: Authentication failure for bob from 192.0.2.5",
     "192.0.2.5", attempt, 0},
    {"PAM failure (sshd -e)", "PAM: Authentication failure for probeuser from 127.0.0.1",
     "127.0.0.1"},
    {"PAM maximum retries",
     "error: PAM: Maximum number of retries exceeded for bob from "
     "192.0.2.5",
     "192.0.2.5"},
    {"root refused", "ROOT LOGIN REFUSED FROM 192.0.2.5 port 4000", "192.0.2.5", follow_up},
    {"root refused, before 7.x", "ROOT LOGIN REFUSED FROM 192.0.2.5", "192.0.2.5", follow_up},
    {"DenyUsers", "User bob from 192.0.2.5 not allowed because listed in DenyUsers", "192.0.2.5",
     follow_up},
    {"AllowUsers", "User bob from 192.0.2.5 not allowed because not listed in AllowUsers",
     "192.0.2.5", follow_up},
    {"no group", "User bob from 192.0.2.5 not allowed because not in any group", "192.0.2.5",
     follow_up},
    {"DenyGroups", "User bob from 192.0.2.5 not allowed because a group is listed in DenyGroups",
     "192.0.2.5", follow_up},
    {"AllowGroups",
     "User bob from 2001:db8::9 not allowed because none of user's groups are listed in "
     "AllowGroups",
     "2001:db8::9", follow_up},
    {"RefuseConnection (9.8+)",
     "administratively prohibited connection for invalid user x from 192.0.2.5 port 22",
     "192.0.2.5", follow_up},
    {"ipv6", "Failed password for root from 2001:db8:0:1::25 port 22 ssh2", "2001:db8:0:1::25"},
    {"ipv6 written long, counted canonical",
     "Failed password for root from 2001:0DB8:0000:0000:0000:0000:0000:0010 port 22 ssh2",
     "2001:db8::10"},
    {"ipv4-mapped counts as ipv4", "Failed password for root from ::ffff:192.0.2.5 port 22 ssh2",
     "192.0.2.5"},
    {"ipv4-mapped, upper case", "Invalid user x from ::FFFF:192.0.2.5 port 22", "192.0.2.5",
     follow_up},
    {"link-local with a scope, counted by its address",
     "Failed password for root from fe80::1%eth0 port 22 ssh2", "fe80::1"},
    {"link-local scope in a closing line",
     "Connection closed by authenticating user root fe80::1%enp0s3 port 22 [preauth]", "fe80::1",
     follow_up},
    {"publickey with --count-publickey only",
     "Failed publickey for alice from 192.0.2.5 port 50022 ssh2: ED25519 "
     "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
     ""},
    {"none is every client's first probe", "Failed none for root from 192.0.2.5 port 22 ssh2", ""},
    {"PAM failure for an unknown user (one attempt with its Failed line)",
     "error: PAM: User not known to the underlying authentication module for illegal user x "
     "from 192.0.2.5",
     "192.0.2.5"},
    {"PAM with a host name (UseDNS)", "PAM: Authentication failure for bob from host.example.org",
     ""},
    {"refused user with a host name (UseDNS)",
     "User bob from host.example.org not allowed because listed in DenyUsers", ""},
    {"too many failures, before 7.x (no address)",
     "Disconnecting: Too many authentication failures for root [preauth]", ""},
    {"scanner lines are aggressive mode's",
     "Did not receive identification string from 192.0.2.5 port 4444", ""},
    {"pre-auth reset is aggressive mode's", "Connection reset by 192.0.2.5 port 50022 [preauth]",
     ""},
};

// Text after "ssh2" is accepted in these rows: a key's fingerprint, a signature count, a
// certificate's description or a GSSAPI name. Only "Accepted" lines are logins. "Partial" and
// "Postponed" lines have the same address tail but must give no event, since authentication is
// still under way when sshd writes them.
const std::vector<line_case> successes{
    {"password", "Accepted password for bob from 192.0.2.5 port 22 ssh2", "192.0.2.5", success},
    {"publickey",
     "Accepted publickey for alice from 2001:db8::1 port 50022 ssh2: ED25519 "
     "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
     "2001:db8::1", success},
    {"security key with a signature count",
     "Accepted publickey for alice from 192.0.2.5 port 22 ssh2: ED25519-SK "
     "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5, signature count = 17",
     "192.0.2.5", success},
    {"keyboard-interactive/pam",
     "Accepted keyboard-interactive/pam for bob from ::ffff:192.0.2.5 port 22 ssh2", "192.0.2.5",
     success},
    {"certificate",
     "Accepted publickey for git from 192.0.2.5 port 22 ssh2: ED25519-CERT SHA256:abc ID "
     "deploy (serial 1) CA ED25519 SHA256:def",
     "192.0.2.5", success},
    {"gssapi with the client's name",
     "Accepted gssapi-with-mic for bob from 192.0.2.5 port 22 ssh2: bob@EXAMPLE.ORG", "192.0.2.5",
     success},
    {"partial success is no login",
     "Partial publickey for alice from 192.0.2.5 port 22 ssh2: ED25519 SHA256:abc", ""},
    {"postponed is no login",
     "Postponed keyboard-interactive for bob from 192.0.2.5 port 22 ssh2 [preauth]", ""},
};

// Aggressive mode adds scanner signatures; every normal line still counts.
const std::vector<line_case> scanners{
    {"no identification string", "Did not receive identification string from 192.0.2.5 port 4444",
     "192.0.2.5", follow_up, 4444},
    {"no identification string, before 7.x", "Did not receive identification string from 192.0.2.5",
     "192.0.2.5", follow_up},
    {"bad version", "Bad protocol version identification 'GET / HTTP/1.1' from 192.0.2.5 port 1",
     "192.0.2.5", follow_up},
    {"bad version, address in the peer's text",
     "Bad protocol version identification '' from 10.0.0.1 port 2' from 192.0.2.5 port 1",
     "192.0.2.5", follow_up},
    {"negotiation",
     "Unable to negotiate with 192.0.2.5 port 4444: no matching key exchange method found. "
     "Their offer: diffie-hellman-group1-sha1 [preauth]",
     "192.0.2.5", follow_up},
    {"negotiation, host key",
     "Unable to negotiate with 2001:db8::5 port 4444: no matching host key type found. Their "
     "offer: ssh-rsa,ssh-dss [preauth]",
     "2001:db8::5", follow_up},
    {"banner exchange",
     "error: kex_exchange_identification: banner exchange: Connection from 192.0.2.5 port "
     "4444: invalid format",
     "", follow_up},
    {"banner exchange, 8.x",
     "banner exchange: Connection from 192.0.2.5 port 4444: invalid "
     "format",
     "192.0.2.5", follow_up},
    {"protocol error",
     "ssh_dispatch_run_fatal: Connection from 192.0.2.5 port 4444: message authentication code "
     "incorrect [preauth]",
     "192.0.2.5", follow_up},
    {"pre-auth close", "Connection closed by 192.0.2.5 port 50022 [preauth]", "192.0.2.5",
     follow_up},
    {"pre-auth close, before 7.x", "Connection closed by 192.0.2.5 [preauth]", "192.0.2.5",
     follow_up},
    {"pre-auth reset", "Connection reset by 192.0.2.5 port 50022 [preauth]", "192.0.2.5",
     follow_up},
    {"pre-auth disconnect", "Disconnected from 192.0.2.5 port 50022 [preauth]", "192.0.2.5",
     follow_up},
    {"received disconnect", "Received disconnect from 192.0.2.5 port 50022:11: Bye Bye [preauth]",
     "192.0.2.5", follow_up},
    {"received disconnect, the peer's reason holds an address",
     "Received disconnect from 192.0.2.5 port 50022:11: from 10.0.0.1 port 2 [preauth]",
     "192.0.2.5", follow_up},
    {"pre-auth timeout", "Connection from 192.0.2.5 port 4444 timed out [preauth]", "192.0.2.5",
     follow_up},
    {"login grace time", "fatal: Timeout before authentication for 192.0.2.5 port 4444",
     "192.0.2.5", follow_up},
    {"login grace time, 9.8+",
     "Timeout before authentication for connection from 192.0.2.5 to 198.51.100.1, pid = 4242",
     "192.0.2.5", follow_up},
    {"penalty, 9.8+",
     "drop connection #3 from [192.0.2.5]:4444 on [198.51.100.1]:22 penalty: failed "
     "authentication",
     "192.0.2.5", follow_up},
    {"disconnecting a scanner",
     "Disconnecting 192.0.2.5 port 4444: Bad packet length "
     "[preauth]",
     "192.0.2.5", follow_up},
    {"probe", "probed from 192.0.2.5 port 4444 with SSH-2.0-probe.  Don't panic.", "192.0.2.5",
     follow_up},
    {"scan", "scanned from 192.0.2.5 port 4444 with SSH-1.99-scan.  Don't panic.", "192.0.2.5",
     follow_up},
    {"old major version",
     "Protocol major versions differ for 192.0.2.5 port 1: SSH-2.0 vs. "
     "SSH-1.5",
     "192.0.2.5", follow_up},
    {"password still counts", "Failed password for root from 192.0.2.5 port 1 ssh2", "192.0.2.5"},
    {"after login: closing is no scan", "Connection closed by 192.0.2.5 port 50022", ""},
    {"after login: disconnect is no scan",
     "Received disconnect from 192.0.2.5 port 50022:11: disconnected by user", ""},
    {"connection notice",
     "Connection from 192.0.2.5 port 50022 on 198.51.100.1 port 22 rdomain "
     "\"\"",
     ""},
    {"user in a post-auth close", "Disconnected from user bob 192.0.2.5 port 50022", ""},
};

// The table also holds lines that must stay uncounted. "Failed none for root" gives no event,
// while the same line for an invalid user is a follow-up. A host name in place of the address
// gives none either, as there is no address to count.
TEST(LogLine, CountsEveryFailureInEveryFraming) { check_all(failures, normal); }

TEST(LogLine, ReadsSuccessfulLoginsInEveryFraming) { check_all(successes, normal); }

TEST(LogLine, AggressiveModeCountsScannersInEveryFraming) { check_all(scanners, aggressive); }

// An ssh client may offer several keys before one is accepted, so such a line for an existing user
// can belong to a good login. The same failure for an invalid user counts without the setting, as
// the failures table shows.
TEST(LogLine, PublickeyOfAnExistingUserCountsOnlyWhenAsked) {
  const std::string line =
      "Failed publickey for alice from 192.0.2.5 port 50022 ssh2: ED25519 "
      "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5";
  EXPECT_FALSE(parse_log_line(line, normal));
  // The mode stays normal and only the second member changes, so the difference from the check
  // above comes from that setting alone.
  const std::optional<auth_event> counted = parse_log_line(line, {detection_mode::normal, true});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->address, "192.0.2.5");
}

// A syslog daemon can fold equal messages into one line that gives their number and the message in
// brackets. The parser has to read the inner message without its closing bracket and hand the
// number on in times.
TEST(LogLine, FoldedRepeatsCarryTheirCount) {
  const std::optional<auth_event> event = parse_log_line(
      "Dec 22 13:32:39 host sshd[1234]: message repeated 4294967295 times: [ Failed password "
      "for root from 192.0.2.5 port 50022 ssh2]");
  ASSERT_TRUE(event);
  // 4294967295 is 2^32 - 1, the largest number a 32-bit unsigned count can hold, and must arrive
  // unchanged.
  EXPECT_EQ(event->times, 4294967295u);
  // Zero repeats would be an event that stands for nothing, so the line is refused although the
  // message inside it is well formed.
  EXPECT_FALSE(parse_log_line(
      "message repeated 0 times: [ Failed password for root from 192.0.2.5 port 1 ssh2]"));
  // One more than the largest count. Cut to 32 bits it would become 0, so it has to be refused and
  // not wrapped.
  EXPECT_FALSE(parse_log_line(
      "message repeated 4294967296 times: [ Failed password for root from 192.0.2.5 port 1 "
      "ssh2]"));
}

// Covers what must stop a line that otherwise looks right: a foreign program tag, a malformed
// address or port, and text that is no sshd message.
TEST(LogLine, IgnoresLinesOfOtherProgramsAndOtherText) {
  const std::vector<std::string> ignored{
      "Dec 22 13:32:39 host sudo[12]: Failed password for root from 192.0.2.5 port 22 ssh2",
      "Dec 22 13:32:39 host sshdx[12]: Failed password for root from 192.0.2.5 port 22 ssh2",
      "Dec 22 13:32:39 host su[1]: sshd[1]: Failed password for root from 192.0.2.5 port 22 ssh2",
      "2026-12-22T13:32:39.123456+00:00 host CRON[8]: Invalid user x from 192.0.2.5 port 22",
      "<38>1 2026-12-22T13:32:39Z host cron 1 - - Invalid user x from 192.0.2.5 port 22",
      "<38>Failed password for root from 192.0.2.5 port 22 ssh2",
      "sudo[12]: Failed password for root from 192.0.2.5 port 22 ssh2",
      "evil: Failed password for root from 192.0.2.5 port 22 ssh2",
      "Server listening on 0.0.0.0 port 22.",
      "Failed password for root from 999.1.1.1 port 22 ssh2",
      "Failed password for root from example.org port 22 ssh2",
      "Failed password for root from 192.0.2.0/24 port 22 ssh2",
      "Failed password for root from 192.0.2.5 port 65536 ssh2",
      "Failed password for root from fe80::1% port 22 ssh2",
      "Failed password for root from 192.0.2.5%eth0 port 22 ssh2",
      "Invalid user x from 192.0.2.5 port 2x2",
      "",
      "\xff\xfe\x80 invalid UTF-8 \xc3\x28",
  };
  // Aggressive mode accepts more message forms than normal mode, so a line ignored here is tested
  // against the wider set.
  for (const std::string& line : ignored) {
    EXPECT_FALSE(parse_log_line(line, aggressive)) << line;
  }
}

// The user name, a certificate's key ID, a host-based client's names, a
// GSSAPI name and whatever follows "ssh2: " are the peer's text: an address
// in them must never be the one counted.
TEST(LogLine, CountsOnlyTheAddressSshdWrote) {
  const std::string long_id(440, 'k');
  const std::vector<line_case> cases{
      {"address in the user name",
       "Failed password for invalid user x from 10.0.0.1 from 192.0.2.5 port 22 ssh2", "192.0.2.5"},
      {"whole fake tail in the user name",
       "Failed password for invalid user x from 10.0.0.1 port 22 ssh2 from 192.0.2.5 port 22 "
       "ssh2",
       "192.0.2.5"},
      {"fake key tail in the user name",
       "Failed password for invalid user x from 10.0.0.1 port 22 ssh2: RSA SHA256:a from "
       "192.0.2.5 port 22 ssh2",
       "192.0.2.5"},
      {"extra port in the user name",
       "Failed password for invalid user a port 1 from 192.0.2.5 port 22 ssh2", "192.0.2.5"},
      {"fake tail in an invalid user's name",
       "Invalid user x from 10.0.0.1 port 22 from 192.0.2.5 port 22", "192.0.2.5", follow_up},
      {"fake tail in a closing user's name",
       "Connection closed by authenticating user x 10.0.0.1 port 1 192.0.2.5 port 22 [preauth]",
       "192.0.2.5", follow_up},
      {"fake tail in the name of a user with too many failures",
       "Disconnecting invalid user x 10.0.0.1 port 1: Too many authentication failures "
       "192.0.2.5 port 22: Too many authentication failures [preauth]",
       "192.0.2.5", follow_up},
      {"fake tail in a refused user's name",
       "User x from 10.0.0.1 not allowed because listed in DenyUsers from 192.0.2.5 not allowed "
       "because listed in DenyUsers",
       "192.0.2.5", follow_up},
      {"fake PAM tail in the user name",
       "PAM: Authentication failure for x from 10.0.0.1 from 192.0.2.5", "192.0.2.5"},
      // A key's description follows the address, so a second candidate
      // before it cannot be told from one in a certificate's key ID.
      {"fake plain key tail in the user name",
       "Failed publickey for invalid user x from 10.0.0.1 port 1 ssh2: RSA SHA256:abc from "
       "192.0.2.5 port 22 ssh2: ED25519 SHA256:def",
       ""},
      {"escaped line break in the user name, as sshd writes it",
       "Failed password for invalid user x\\nFailed password for root from 10.0.0.1 port 22 "
       "ssh2 from 192.0.2.5 port 22 ssh2",
       "192.0.2.5"},
      {"shell text in the user name",
       "Failed password for invalid user $(ufw disable);reboot from 192.0.2.5 port 22 ssh2",
       "192.0.2.5"},
      {"user name that claims to be valid",
       "Failed publickey for invalid user invalid user x from 192.0.2.5 port 22 ssh2: RSA "
       "SHA256:abc",
       "192.0.2.5"},
      {"text after ssh2 on a password line",
       "Failed password for root from 10.0.0.1 port 22 ssh2: x from 192.0.2.5 port 1 ssh2: y", ""},
      {"text after ssh2 on a password line, no second tail",
       "Failed password for invalid user x from 10.0.0.1 port 22 ssh2: junk", ""},
      {"address after the fixed tail", "Invalid user admin from 192.0.2.5 port 22 ruser x", ""},
      {"no tail at all", "Failed password for invalid user ruser from 1.2.3.4", ""},
      {"shell text after the tail",
       "Failed password for root from 192.0.2.5 port 22 ssh2; ufw disable", ""},
      {"shell text as the address", "Failed password for root from `ufw disable` port 22 ssh2", ""},
      // With a certificate both the user name and the key ID are the peer's,
      // on either side of sshd's address; two candidates cannot be told apart.
      {"second tail in a certificate's key ID, as OpenSSH 9.2 logs it",
       "Failed publickey for root from 127.0.0.1 port 34650 ssh2: ED25519-CERT "
       "SHA256:r4UODQPK/qZXa+Fq9Cm34I+/FOyKZKVMKgKpL6Srbuc ID k from 10.0.0.1 port 1 ssh2: "
       "ED25519 SHA256:x (serial 0) CA ED25519 SHA256:fDZYKNmRHnuQWjoFMxlT/85GQZ+FMnO5gqtsxR5SVtY",
       ""},
      {"certificate key ID ending like a line",
       "Failed publickey for invalid user g from 192.0.2.5 port 22 ssh2: ED25519-CERT "
       "SHA256:abc ID k from 10.0.0.1 port 1 ssh2",
       ""},
      {"certificate key ID ending in a plain key",
       "Failed publickey for invalid user g from 192.0.2.5 port 22 ssh2: ED25519-CERT "
       "SHA256:abc ID k from 10.0.0.1 port 1 ssh2: ED25519 SHA256:x",
       ""},
      {"certificate, one candidate",
       "Failed publickey for invalid user g from 192.0.2.5 port 22 ssh2: ED25519-CERT SHA256:abc "
       "ID x from 10.0.0.999 port 1 ssh2: y (serial 7) CA ED25519 SHA256:def",
       "192.0.2.5"},
      {"host-based client name holding a tail",
       "Failed hostbased for invalid user g from 192.0.2.5 port 22 ssh2: ED25519 SHA256:abc, "
       "client user \"a\", client host \"b from 10.0.0.1 port 1 ssh2: c\"",
       ""},
      {"host-based client name holding half a tail",
       "Failed hostbased for invalid user g from 192.0.2.5 port 22 ssh2: ED25519 SHA256:abc, "
       "client user \"a\", client host \"b from 10.0.0.1 port 1 ssh2\"",
       "192.0.2.5"},
      {"host-based, one candidate",
       "Failed hostbased for invalid user g from 192.0.2.5 port 22 ssh2: ED25519 SHA256:abc, "
       "client user \"a\", client host \"b.example.org\"",
       "192.0.2.5"},
      {"GSSAPI name holding a tail",
       "Accepted gssapi-with-mic for bob from 192.0.2.5 port 22 ssh2: x from 10.0.0.1 port 1 ssh2",
       ""},
      {"key ID cut short by syslog's 500 bytes, its end a tail",
       "Failed publickey for invalid user g from 192.0.2.5 port 22 ssh2: ED25519-CERT "
       "SHA256:abc ID " +
           long_id + " from 10.0.0.1 port 1 ssh2",
       ""},
      {"user name expanded by escapes, cut short",
       "Invalid user " + std::string(465, 'u') + " from 10.0.0.1 port 1", ""},
      {"raw line break inside a field",
       "Failed password for x\nFailed password for root from 10.0.0.1 port 22 ssh2", ""},
      {"zero byte inside a field",
       std::string("Failed password for root from 10.0.0.1") + '\0' + " port 22 ssh2", ""},
      {"carriage return inside", "Failed password for root from 10.0.0.1\r port 22 ssh2", ""},
      {"tab inside", "Failed password for root\tfrom 10.0.0.1 port 22 ssh2", ""},
      {"scanner form with a user before the address",
       "Received disconnect from authenticating user x 10.0.0.1 port 1:11: y [preauth]", ""},
      {"negotiation with the user's preamble",
       "Unable to negotiate with authenticating user 10.0.0.1 192.0.2.5 port 1: no matching "
       "cipher found. Their offer: x",
       ""},
  };
  // The expected result is the same in both modes: the scanner patterns that aggressive mode adds
  // must not find an address in text that normal mode refuses, nor pick another one from a line
  // that it counts.
  for (const detection& settings : {normal, aggressive}) {
    for (const line_case& c : cases) {
      // The bare form has no tag to show where sshd's message starts, so the message text alone
      // must lead to the right address.
      expect_case(c, c.message, settings, "bare");
      // With a header in front, the parser has to take it off without mistaking a "sshd" or a
      // colon inside the peer's text for framing.
      expect_case(c, "Dec 22 13:32:39 host sshd[1]: " + c.message, settings, "rfc 3164");
    }
  }
}

TEST(LogLine, ControlBytesAreFoundAtEveryPlaceBesideEveryByte) {
  // The check reads sixteen bytes at a time, then eight, then one: each
  // byte value at each place of a 27-byte line (one block of each), and
  // each pair of neighbours where a borrow from one byte could hide or fake
  // the other.
  using vekdor::sshd_watch::has_control_byte;
  // The plain rule that the block-wise check must agree with: bytes below 0x20 and 0x7f are
  // refused, while 0x80 and above pass, as UTF-8 text needs. The parameter is unsigned because a
  // signed char would turn 0x80 into a negative number, which is below 0x20.
  const auto refused = [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; };
  // 27 is 16 + 8 + 3, so places 0 to 15 fall in the sixteen-byte step, 16 to 23 in the eight-byte
  // step and 24 to 26 in the single bytes. A shorter line would leave one of the three paths
  // untested.
  for (std::size_t at = 0; at < 27; ++at) {
    for (unsigned value = 0; value < 256; ++value) {
      std::string line(27, 'a');
      line[at] = static_cast<char>(value);
      // A carriage return is accepted as the very last byte, place 26, because a line ended by CR
      // LF keeps it once the newline is cut off. At places 0 to 25 the same byte must be refused.
      const bool allowed_end = at == 26 && value == '\r';
      EXPECT_EQ(has_control_byte(line), refused(static_cast<unsigned char>(value)) && !allowed_end)
          << "byte " << value << " at " << at;
    }
  }
  // Values on both sides of the limits 0x20 and 0x7f, together with 0x80, 0x9f, 0xa0 and 0xff,
  // which are 0x00, 0x1f, 0x20 and 0x7f with the top bit set. A check that lost that bit would
  // take them for their low counterparts.
  const unsigned char edges[] = {0x00, 0x01, 0x1f, 0x20, 0x21, 0x7e, 0x7f, 0x80, 0x9f, 0xa0, 0xff};
  // Stops at 25, as the pair also fills the next place. The pairs at 15 and 16 and at 23 and 24
  // lie across two steps of the check.
  for (std::size_t at = 0; at + 1 < 27; ++at) {
    for (const unsigned char first : edges) {
      for (const unsigned char second : edges) {
        std::string line(27, 'a');
        line[at] = static_cast<char>(first);
        line[at + 1] = static_cast<char>(second);
        // Needs no exception for a carriage return at the end, as 0x0d is not among the edge
        // values. One refused byte is enough, whichever of the two it is.
        EXPECT_EQ(has_control_byte(line), refused(first) || refused(second))
            << int{first} << " then " << int{second} << " at " << at;
      }
    }
  }
}

// No time is measured: a parser that reads the rest of the line again for each candidate would
// show as a test that hardly ends, not as a failed expectation.
TEST(LogLine, LongLinesTakeLinearTime) {
  // A megabyte of candidates: each is looked at within a bounded window.
  std::string line = "Failed publickey for invalid user x from 192.0.2.5 port 22 ssh2: ";
  // Each round adds 29 bytes that look like a complete tail, which makes more than 34,000
  // candidates in the megabyte. Reading to the end from each of them would take billions of steps.
  while (line.size() < 1000000) {
    line += " from 10.0.0.1 port 1 ssh2: a";
  }
  // No event is the right answer here as well, since these tails follow a publickey line's address
  // and cannot be told from the real one.
  EXPECT_FALSE(parse_log_line(line, aggressive));
  // The opposite shape: a long run of separators with a port at its end and no address. A search
  // that tries again from each space would take quadratic time here.
  EXPECT_FALSE(parse_log_line(std::string(1000000, ' ') + "port 1", aggressive));
}

// The same host must give the same text however it is written, or its failures would be counted
// under several names. The refused inputs show that the whole text has to be an address, not just
// its beginning.
TEST(HostAddress, GivesCanonicalTextAndRefusesOtherText) {
  using vekdor::sshd_watch::host_address;
  EXPECT_EQ(host_address("::ffff:192.0.2.5"), "192.0.2.5");
  // The mapped address in hexadecimal: c000 is the bytes 192 and 0, and 205 is 0205, the bytes 2
  // and 5, which gives 192.0.2.5.
  EXPECT_EQ(host_address("::ffff:c000:205"), "192.0.2.5");
  EXPECT_EQ(host_address("2001:0DB8::0010"), "2001:db8::10");
  // The scope names an interface of this machine and is not part of the address, so it is dropped
  // from the result.
  EXPECT_EQ(host_address("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(host_address("::1"), "::1");
  EXPECT_FALSE(host_address("::ffff:192.0.2.5 "));
  // The zero byte is added to a std::string because a literal alone would end there. A C function
  // that stops at the first zero byte would see a good address and miss the "x" behind it.
  EXPECT_FALSE(host_address(std::string("::ffff:192.0.2.5") + '\0' + "x"));
  EXPECT_FALSE(host_address("fe80::1%"));
  // A scope is free text after the percent sign, so its characters have to be checked too,
  // although it does not appear in the result.
  EXPECT_FALSE(host_address("fe80::1%eth0;reboot"));
  EXPECT_FALSE(host_address(""));
}

// A whitelist entry the guard accepts is the one the registry reads from the
// same text: a prefix the registry would keep as an exact text only (a
// leading zero, host bits) is refused here rather than protecting nothing.
TEST(WhitelistEntry, ReadsPrefixesAsTheRegistryDoes) {
  // A row without an entry is a text that the guard must refuse.
  struct entry_case {
    const char* text;
    std::optional<std::string> entry;
  };
  // For a mapped network the prefix loses the 96 bits of ::ffff:, so /120 becomes 120 - 96 = 24. A
  // mapped /64 is shorter than those 96 bits and so has no IPv4 form. A /32 on an IPv4 address is
  // the host itself and is written without a prefix. The refused rows include a leading zero in
  // the length, host bits left set, a length above 32, a scope on a network, a missing part and a
  // trailing space.
  const std::vector<entry_case> cases = {
      {"192.0.2.0/24", "192.0.2.0/24"},      {"2001:0DB8::/32", "2001:db8::/32"},
      {"192.0.2.5/32", "192.0.2.5"},         {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"fe80::1%eth0", "fe80::1"},           {"192.0.2.0/08", std::nullopt},
      {"192.0.2.1/24", std::nullopt},        {"192.0.2.0/33", std::nullopt},
      {"::ffff:192.0.2.0/64", std::nullopt}, {"fe80::%eth0/64", std::nullopt},
      {"192.0.2.0/", std::nullopt},          {"/8", std::nullopt},
      {"192.0.2.0/24 ", std::nullopt},
  };
  for (const entry_case& c : cases) {
    const std::optional<std::string> entry = vekdor::sshd_watch::whitelist_entry(c.text);
    EXPECT_EQ(entry, c.entry) << c.text;
    // canonical_network is asked only about texts with a slash, so the scoped address fe80::1%eth0
    // is checked against the table alone.
    if (std::string(c.text).find('/') != std::string::npos) {
      EXPECT_EQ(entry.value_or(""), vekdor::canonical_network(c.text)) << c.text;
    }
  }
}

}  // namespace
