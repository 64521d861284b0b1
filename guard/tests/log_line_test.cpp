// Lines of sshd's authentication log, as journald and syslog write them,
// against what the parser makes of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "address.hpp"
#include "log_line.hpp"

namespace {

using vekdor::sshd_watch::attempt;
using vekdor::sshd_watch::auth_event;
using vekdor::sshd_watch::parse_log_line;

// One log line and what parse_log_line must make of it. The defaults let a row stop early: an
// ignored line gives only name, line and kind, a counted one adds its address, and only a line
// that stands for several attempts gives times.
struct line_case {
  const char* name;
  std::string line;
  std::optional<attempt> kind;  // nothing: the line must not count
  std::string address = "";
  // How many attempts the one line stands for; 3 for "message repeated 3 times".
  std::uint32_t times = 1;
};

constexpr auto failure = attempt::failure;
constexpr auto success = attempt::success;
// Built without a value, so it is an empty optional, which check takes to mean that the line must
// yield no event.
const std::optional<attempt> ignored;

// Returns void because ASSERT_TRUE leaves its function with a plain return. That ends the check of
// one row only, so the loops in the tests go on to the next row, and c.name in each message tells
// which row failed.
void check(const line_case& c) {
  const std::optional<auth_event> event = parse_log_line(c.line);
  if (!c.kind) {
    // The message is built only when the expectation fails, which is when event holds a value, so
    // event-> is not reached on an empty optional.
    EXPECT_FALSE(event) << c.name << ": counted " << event->address;
    // The checks below read *c.kind, which has no value here.
    return;
  }
  // Has to be ASSERT, not EXPECT: the lines below read through event, which would be empty.
  ASSERT_TRUE(event) << c.name;
  EXPECT_EQ(event->kind, *c.kind) << c.name;
  EXPECT_EQ(event->address, c.address) << c.name;
  EXPECT_EQ(event->times, c.times) << c.name;
}

// The rows give sshd's message alone, as the journal holds it, and behind a syslog or RFC 3339
// prefix that names sshd or sshd-session with a process id. The address is the one right before
// the last "port", with "from" ahead of it in some messages and only the user name in others. An
// empty user name leaves two blanks in "Invalid user  from" and must still count. "Failed none"
// counts here only because the user is invalid; for root the same words are ignored further down.
// The folded line must give one event with times 3, not three events.
TEST(LogLine, ReadsTheFailuresSshdWrites) {
  const line_case cases[] = {
      {"journal password", "Failed password for root from 192.0.2.5 port 50022 ssh2", failure,
       "192.0.2.5"},
      {"journal password, invalid user",
       "Failed password for invalid user admin from 198.51.100.7 port 4242 ssh2", failure,
       "198.51.100.7"},
      {"syslog password",
       "Dec 22 13:32:39 host sshd[1234]: Failed password for root from 192.0.2.5 port 50022 ssh2",
       failure, "192.0.2.5"},
      {"syslog, day padded with a blank",
       "Dec  2 03:04:05 web-1 sshd[77]: Invalid user oracle from 203.0.113.9 port 51000", failure,
       "203.0.113.9"},
      {"rfc 3339 time",
       "2026-12-22T13:32:39.123456+00:00 host sshd[1234]: Invalid user oracle from "
       "203.0.113.9 port 51000",
       failure, "203.0.113.9"},
      {"rfc 3339 time, sshd-session, Z",
       "2026-12-22T13:32:39Z host sshd-session[99]: Failed password for git from 2001:db8::7 "
       "port 40000 ssh2",
       failure, "2001:db8::7"},
      {"journalctl short-iso offset",
       "2026-12-22T13:32:39+0100 host sshd[9]: Failed password for git from 192.0.2.5 port 1 ssh2",
       failure, "192.0.2.5"},
      {"invalid user", "Invalid user test from 192.0.2.5 port 22", failure, "192.0.2.5"},
      {"invalid user, empty name", "Invalid user  from 192.0.2.5 port 22", failure, "192.0.2.5"},
      {"publickey",
       "Failed publickey for alice from 192.0.2.5 port 50022 ssh2: ED25519 "
       "SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
       failure, "192.0.2.5"},
      {"publickey, MD5 fingerprint",
       "Failed publickey for alice from 192.0.2.5 port 50022 ssh2: RSA "
       "MD5:3b:9c:2d:1e:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55",
       failure, "192.0.2.5"},
      {"publickey certificate",
       "Failed publickey for git from 192.0.2.5 port 22 ssh2: ED25519-CERT SHA256:abc ID "
       "build-key (serial 7) CA ED25519 SHA256:def",
       failure, "192.0.2.5"},
      {"connection closed while authenticating",
       "Connection closed by authenticating user root 192.0.2.5 port 50022 [preauth]", failure,
       "192.0.2.5"},
      {"too many failures",
       "Disconnecting authenticating user root 192.0.2.5 port 50022: Too many authentication "
       "failures [preauth]",
       failure, "192.0.2.5"},
      {"too many failures, invalid user",
       "Disconnecting invalid user test 2001:db8::1 port 50022: Too many authentication "
       "failures [preauth]",
       failure, "2001:db8::1"},
      {"maximum attempts",
       "error: maximum authentication attempts exceeded for root from 192.0.2.5 port 50022 ssh2 "
       "[preauth]",
       failure, "192.0.2.5"},
      {"maximum attempts, invalid user, no level",
       "maximum authentication attempts exceeded for invalid user x from 192.0.2.5 port 1 ssh2",
       failure, "192.0.2.5"},
      {"keyboard-interactive/pam",
       "Failed keyboard-interactive/pam for invalid user x from 192.0.2.5 port 22 ssh2", failure,
       "192.0.2.5"},
      {"none for an invalid user", "Failed none for invalid user x from 192.0.2.5 port 22 ssh2",
       failure, "192.0.2.5"},
      {"ipv6", "Failed password for root from 2001:db8:0:1::25 port 22 ssh2", failure,
       "2001:db8:0:1::25"},
      {"ipv4-mapped counts as ipv4", "Failed password for root from ::ffff:192.0.2.5 port 22 ssh2",
       failure, "192.0.2.5"},
      {"ipv4-mapped, upper case", "Invalid user x from ::FFFF:192.0.2.5 port 22", failure,
       "192.0.2.5"},
      {"sshd -e line end", "Failed password for root from 127.0.0.1 port 34662 ssh2\r", failure,
       "127.0.0.1"},
      {"syslog folded repeats",
       "Dec 22 13:32:39 host sshd[1234]: message repeated 3 times: [ Failed password for root "
       "from 192.0.2.5 port 50022 ssh2]",
       failure, "192.0.2.5", 3},
  };
  for (const line_case& c : cases) {
    check(c);
  }
}

// These lines have the same tail as the failures, from the address to "ssh2" and a key description
// after it, so only the first word tells them apart. A parser that went by the tail alone would
// report a login as a failure, which the comparison of kind catches. Mapped IPv6 addresses must
// come out as IPv4 here too, so that a login and a failure from one host carry the same address.
TEST(LogLine, ReadsSuccessfulLogins) {
  const line_case cases[] = {
      {"password", "Accepted password for bob from 192.0.2.5 port 22 ssh2", success, "192.0.2.5"},
      {"publickey, syslog",
       "Dec 22 13:32:39 host sshd[1234]: Accepted publickey for alice from 2001:db8::1 port "
       "50022 ssh2: ED25519 SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5",
       success, "2001:db8::1"},
      {"keyboard-interactive/pam",
       "Accepted keyboard-interactive/pam for bob from ::ffff:192.0.2.5 port 22 ssh2", success,
       "192.0.2.5"},
      {"certificate",
       "Accepted publickey for git from 192.0.2.5 port 22 ssh2: ED25519-CERT SHA256:abc ID "
       "deploy (serial 1) CA ED25519 SHA256:def",
       success, "192.0.2.5"},
  };
  for (const line_case& c : cases) {
    check(c);
  }
}

TEST(LogLine, IgnoresLinesThatReportNoLogin) {
  // The rows leave address at its default, which is not compared, since check returns first when
  // no event is expected.
  const line_case cases[] = {
      {"other program, sshd's words",
       "Dec 22 13:32:39 host sudo[12]: Failed password for root from 192.0.2.5 port 22 ssh2",
       ignored},
      {"program named like sshd",
       "Dec 22 13:32:39 host sshdx[12]: Failed password for root from 192.0.2.5 port 22 ssh2",
       ignored},
      {"no process id",
       "Dec 22 13:32:39 host sshd: Failed password for root from 192.0.2.5 port 22 ssh2", ignored},
      {"sshd's prefix inside another program's message",
       "Dec 22 13:32:39 host su[1]: sshd[1]: Failed password for root from 192.0.2.5 port 22 "
       "ssh2",
       ignored},
      {"rfc 3339, other program",
       "2026-12-22T13:32:39.123456+00:00 host CRON[8]: Invalid user x from 192.0.2.5 port 22",
       ignored},
      {"bare text before the message", "evil: Failed password for root from 192.0.2.5 port 22 ssh2",
       ignored},
      {"received disconnect", "Received disconnect from 192.0.2.5 port 50022:11: Bye Bye [preauth]",
       ignored},
      {"connection closed without a user", "Connection closed by 192.0.2.5 port 50022 [preauth]",
       ignored},
      {"connection from", "Connection from 192.0.2.5 port 50022 on 10.0.0.2 port 22 rdomain \"\"",
       ignored},
      {"pam's failure line",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=192.0.2.5  user=root",
       ignored},
      {"listening", "Server listening on 0.0.0.0 port 22.", ignored},
      {"partial success",
       "Partial publickey for alice from 192.0.2.5 port 22 ssh2: ED25519 SHA256:abc", ignored},
      {"none is every client's first probe", "Failed none for root from 192.0.2.5 port 22 ssh2",
       ignored},
      {"no protocol after the port", "Failed password for root from 192.0.2.5 port 22", ignored},
      {"not an address", "Failed password for root from 999.1.1.1 port 22 ssh2", ignored},
      {"host name", "Failed password for root from example.org port 22 ssh2", ignored},
      {"prefix length", "Failed password for root from 192.0.2.0/24 port 22 ssh2", ignored},
      {"scoped ipv6", "Failed password for root from fe80::1%eth0 port 22 ssh2", ignored},
      {"port not a number", "Invalid user x from 192.0.2.5 port 2x2", ignored},
      {"folded repeats, zero times",
       "message repeated 0 times: [ Failed password for root from 192.0.2.5 port 1 ssh2]", ignored},
      {"empty", "", ignored},
  };
  for (const line_case& c : cases) {
    check(c);
  }
}

// The user name, a certificate's key ID and the rest are the peer's text: an
// address in them must never be the one counted.
TEST(LogLine, CountsOnlyTheAddressSshdWrote) {
  const line_case cases[] = {
      {"address in the user name",
       "Failed password for invalid user x from 10.0.0.1 from 192.0.2.5 port 22 ssh2", failure,
       "192.0.2.5"},
      {"whole fake tail in the user name",
       "Failed password for invalid user x from 10.0.0.1 port 22 ssh2 from 192.0.2.5 port 22 "
       "ssh2",
       failure, "192.0.2.5"},
      {"extra port in the user name",
       "Failed password for invalid user a port 1 from 192.0.2.5 port 22 ssh2", failure,
       "192.0.2.5"},
      {"fake tail in an invalid user's name",
       "Invalid user x from 10.0.0.1 port 22 from 192.0.2.5 port 22", failure, "192.0.2.5"},
      {"fake tail in a closing user's name",
       "Connection closed by authenticating user x 10.0.0.1 port 1 192.0.2.5 port 22 [preauth]",
       failure, "192.0.2.5"},
      {"fake key tail in the user name",
       "Failed publickey for x from 10.0.0.1 port 1 ssh2: RSA SHA256:abc from 192.0.2.5 port 22 "
       "ssh2: ED25519 SHA256:def",
       failure, "192.0.2.5"},
      {"escaped line break in the user name, as sshd writes it",
       "Failed password for invalid user x\\nFailed password for root from 10.0.0.1 port 22 "
       "ssh2 from 192.0.2.5 port 22 ssh2",
       failure, "192.0.2.5"},
      {"shell text in the user name",
       "Failed password for invalid user $(ufw disable);reboot from 192.0.2.5 port 22 ssh2",
       failure, "192.0.2.5"},
      {"address after the fixed tail",
       "Invalid user admin from 192.0.2.5 port 22 ruser from 1.2.3.4", ignored},
      {"no tail at all", "Failed password for invalid user ruser from 1.2.3.4", ignored},
      {"shell text after the tail",
       "Failed password for root from 192.0.2.5 port 22 ssh2; ufw disable", ignored},
      {"shell text as the address", "Failed password for root from `ufw disable` port 22 ssh2",
       ignored},
      {"raw line break inside a field",
       "Failed password for x\nFailed password for root from 10.0.0.1 port 22 ssh2", ignored},
      {"zero byte inside a field",
       std::string("Failed password for root from 10.0.0.1") + '\0' + " port 22 ssh2", ignored},
      {"carriage return inside", "Failed password for root from 10.0.0.1\r port 22 ssh2", ignored},
      // With a certificate both the user name and the key ID are the peer's,
      // on either side of sshd's address; two candidates cannot be told apart.
      {"second tail in a certificate's key ID, as OpenSSH 9.2 logs it",
       "Failed publickey for root from 127.0.0.1 port 34650 ssh2: ED25519-CERT "
       "SHA256:r4UODQPK/qZXa+Fq9Cm34I+/FOyKZKVMKgKpL6Srbuc ID k from 10.0.0.1 port 1 ssh2: "
       "ED25519 SHA256:x (serial 0) CA ED25519 SHA256:fDZYKNmRHnuQWjoFMxlT/85GQZ+FMnO5gqtsxR5SVtY",
       ignored},
      {"key description ending in the peer's text",
       "Failed publickey for git from 192.0.2.5 port 22 ssh2: ED25519-CERT SHA256:abc ID "
       "\"k from 10.0.0.1 port 1 ssh2: ED25519 SHA256:x\"",
       ignored},
      {"invalid address in a certificate's key ID leaves one candidate",
       "Failed publickey for git from 192.0.2.5 port 22 ssh2: ED25519-CERT SHA256:abc ID x from "
       "10.0.0.999 port 1 ssh2: y (serial 7) CA ED25519 SHA256:def",
       failure, "192.0.2.5"},
      {"host-based key with the peer's host name last",
       "Failed hostbased for git from 192.0.2.5 port 22 ssh2: client user \"git\", client host "
       "\"a from 10.0.0.1 port 1 ssh2: ED25519 SHA256:abc\"",
       ignored},
  };
  for (const line_case& c : cases) {
    check(c);
  }
}

// The whole text must be one address, and a mapped one has a single written form, so that a host
// is not counted under two names.
TEST(HostAddress, WritesMappedAddressesAsIpv4AndRefusesOtherText) {
  EXPECT_EQ(vekdor::sshd_watch::host_address("::ffff:192.0.2.5"), "192.0.2.5");
  // The same address in hexadecimal groups: c000 is the bytes 192 and 0, 205 is 2 and 5, which
  // gives 192.0.2.5.
  EXPECT_EQ(vekdor::sshd_watch::host_address("::ffff:c000:205"), "192.0.2.5");
  EXPECT_EQ(vekdor::sshd_watch::host_address("2001:db8::1"), "2001:db8::1");
  // Zeros in front do not make an address mapped; without the ffff group it stays IPv6.
  EXPECT_EQ(vekdor::sshd_watch::host_address("::1"), "::1");
  // One trailing blank is enough to refuse it; nothing is trimmed.
  EXPECT_FALSE(vekdor::sshd_watch::host_address("::ffff:192.0.2.5 "));
  // A conversion that stops at a zero byte, as C functions do, would see a valid address here and
  // miss the "x" after it.
  EXPECT_FALSE(vekdor::sshd_watch::host_address(std::string("::ffff:192.0.2.5") + '\0' + "x"));
  EXPECT_FALSE(vekdor::sshd_watch::host_address(""));
}

}  // namespace
