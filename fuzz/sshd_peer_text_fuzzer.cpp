// The peer's text never steers the SSH guard's count. Each input picks one of
// OpenSSH's own log formats (auth.c, auth2*.c, auth-pam.c, packet.c,
// sshd.c, serverloop.c and Linux-PAM's pam_unix), a real peer address and
// port, and fills every field the peer controls (user names, key and
// certificate IDs, host-based client names, GSSAPI names, version strings,
// disconnect reasons, key-exchange offers) with text up to sshd's own
// limits: random bytes, other addresses spelled the ways sshd writes its
// own, and sshd's fixed phrases. The field goes through sshd's escaping
// (vis(3)), the message through its cuts (syslog's 500 bytes, its own 1,023)
// and one of the framings the guard reads. Property, in both modes, on its
// own and after an earlier line of the same process: the guard counts the
// real address or nothing, never another.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "log_line.hpp"
#include "property.hpp"
#include "service.hpp"

namespace {

using vekdor::sshd_watch::detection;
using vekdor::sshd_watch::detection_mode;
using vekdor::sshd_watch::line_verdict;

// Text sshd writes around its own addresses, for the peer to copy.
const char* const phrases[] = {
    " from ",
    " port ",
    " ssh2",
    " ssh2: ",
    " ssh1",
    " ruser ",
    ": ",
    " [preauth]",
    "Failed password for ",
    "invalid user ",
    "Invalid user ",
    "authenticating user ",
    ": Too many authentication failures",
    ": Change of username or service not allowed: (",
    " not allowed because listed in DenyUsers",
    " via ",
    " rhost=",
    "  user=",
    " (",
    ")",
    "' from ",
    " with ",
    ":11: ",
    "Received disconnect from ",
    " ID ",
    " (serial 1) CA ED25519 SHA256:x",
    "message repeated 2 times: [ ",
    "]",
};

// Another address, as sshd would write its own.
std::string other_address(FuzzedDataProvider& input) {
  char text[64];
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      std::snprintf(text, sizeof text, "10.66.%u.%u", input.ConsumeIntegral<std::uint8_t>(),
                    input.ConsumeIntegral<std::uint8_t>());
      break;
    case 1:
      std::snprintf(text, sizeof text, "fd66::%x", input.ConsumeIntegral<std::uint16_t>());
      break;
    case 2:
      std::snprintf(text, sizeof text, "::ffff:10.66.0.%u", input.ConsumeIntegral<std::uint8_t>());
      break;
    default:
      std::snprintf(text, sizeof text, "[10.66.1.%u]:%u", input.ConsumeIntegral<std::uint8_t>(),
                    input.ConsumeIntegral<std::uint16_t>());
      break;
  }
  return text;
}

// sshd's vis(3) escaping of what it logs: control bytes, '\\' and bytes
// above 126 become escapes, so a field can expand fourfold.
std::string escaped(const std::string& raw) {
  std::string out;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte > 0x7e) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

// A field the peer fills: at most `most` raw bytes (sshd's "%.Ns").
std::string peer_field(FuzzedDataProvider& input, std::size_t most) {
  std::string raw;
  const int pieces = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < pieces && raw.size() < most; ++i) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        raw += input.ConsumeRandomLengthString(most);
        break;
      case 1:
        raw += other_address(input);
        break;
      case 2:
        raw += input.PickValueInArray(phrases);
        break;
      default:
        raw += " from " + other_address(input) + " port " +
               std::to_string(input.ConsumeIntegral<std::uint16_t>()) +
               input.PickValueInArray(phrases);
        break;
    }
  }
  if (raw.size() > most) {
    raw.resize(most);
  }
  return escaped(raw);
}

struct peer {
  std::string address;
  std::string port;
};

// One message in one of sshd's formats, with the peer's fields filled.
std::string message(FuzzedDataProvider& input, const peer& real) {
  const std::string& a = real.address;
  const std::string& p = real.port;
  const char* const methods[] = {"password",        "keyboard-interactive/pam",
                                 "publickey",       "hostbased",
                                 "gssapi-with-mic", "none",
                                 "rhosts-rsa",      "rsa"};
  const char* const verdicts[] = {"Failed", "Accepted", "Postponed", "Partial"};
  const char* const invalid[] = {"", "invalid user ", "illegal user "};
  const std::string user = peer_field(input, 100);
  switch (input.ConsumeIntegralInRange(0, 17)) {
    case 0: {  // auth.c auth_log
      const std::string method = input.PickValueInArray(methods);
      // Only these methods record anything after " ssh2"; the others end
      // with the protocol (ssh1 releases before 6.x wrote none).
      const bool with_extra =
          method == "publickey" || method == "hostbased" || method == "gssapi-with-mic";
      const char* const protocol[] = {" ssh2", " ssh1", ""};
      std::string tail = with_extra ? " ssh2" : input.PickValueInArray(protocol);
      switch (with_extra ? input.ConsumeIntegralInRange(0, 3) : 0) {
        case 0:
          break;
        case 1:
          tail += ": ED25519 SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5";
          break;
        case 2:  // a certificate: the key ID is the peer's, up to the buffer
          tail += ": ED25519-CERT SHA256:abc ID " + peer_field(input, 1023) +
                  " (serial 7) CA ED25519 SHA256:def";
          break;
        default:  // a GSSAPI name, host-based client names
          tail += ": " + peer_field(input, 1023);
          break;
      }
      return std::string(input.PickValueInArray(verdicts)) + " " + method + " for " +
             input.PickValueInArray(invalid) + user + " from " + a + " port " + p + tail;
    }
    case 1:
      return "Failed rhosts-rsa for " + user + " from " + a + " port " + p + " ruser " +
             peer_field(input, 100);
    case 2:
      return "Invalid user " + user + " from " + a + " port " + p;
    case 3: {  // packet.c with its log preamble ("%.200s")
      std::string preamble = std::string(input.ConsumeBool() ? "authenticating" : "invalid") +
                             " user " + peer_field(input, 200);
      const char* const closes[] = {"Connection closed by ", "Connection reset by ",
                                    "Disconnected from "};
      return std::string(input.PickValueInArray(closes)) + preamble + " " + a + " port " + p +
             " [preauth]";
    }
    case 4: {  // ssh_packet_disconnect: "Disconnecting %s: %.100s"
      std::string reason = "Change of username or service not allowed: (" + user +
                           ",ssh-connection) -> (" + peer_field(input, 100) + ",ssh-connection)";
      if (input.ConsumeBool()) {
        reason = "Too many authentication failures";
      }
      if (reason.size() > 100) {
        reason.resize(100);
      }
      return std::string("Disconnecting ") + (input.ConsumeBool() ? "invalid" : "authenticating") +
             " user " + user + " " + a + " port " + p + ": " + reason + " [preauth]";
    }
    case 5:
      return "error: maximum authentication attempts exceeded for " +
             std::string(input.PickValueInArray(invalid)) + user + " from " + a + " port " + p +
             " ssh2 [preauth]";
    case 6:
      return "User " + user + " from " + a + " not allowed because listed in DenyUsers";
    case 7:  // auth-pam.c
      return "error: PAM: Authentication failure for " +
             std::string(input.PickValueInArray(invalid)) + user + " from " + a +
             (input.ConsumeBool() ? " via 198.51.100.1" : "");
    case 8:  // pam_unix
      return "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser=" +
             std::string(input.ConsumeBool() ? "" : peer_field(input, 100)) + " rhost=" + a +
             "  user=" + user;
    case 9:  // packet.c: the reason is the peer's, "%.400s"
      return "Received disconnect from " + a + " port " + p + ":" +
             std::to_string(input.ConsumeIntegralInRange(1, 15)) + ": " + peer_field(input, 400) +
             (input.ConsumeBool() ? " [preauth]" : "");
    case 10:
      return "Bad protocol version identification '" + peer_field(input, 255) + "' from " + a +
             " port " + p;
    case 11:
      return "Unable to negotiate with " + a + " port " + p +
             ": no matching key exchange method found. Their offer: " + peer_field(input, 400) +
             " [preauth]";
    case 12:
      return "probed from " + a + " port " + p + " with " + peer_field(input, 255) +
             ".  Don't panic.";
    case 13:
      return "Disconnecting: Too many authentication failures for " + user + " [preauth]";
    case 14:
      return "Accepted gssapi-with-mic for " + user + " from " + a + " port " + p +
             " ssh2: " + peer_field(input, 1023);
    case 15:
      return "refused connect from " + peer_field(input, 100) + "@" + "host.example.org (" + a +
             ")";
    case 16:
      return "Did not receive identification string from " + a + " port " + p;
    default:
      return "fatal: Read from socket failed: Connection reset by peer [preauth]";
  }
}

// sshd's cuts: its own buffer, then syslog's "%.500s" (or none, sshd -e).
std::string cut(std::string text, FuzzedDataProvider& input) {
  if (text.size() > 1023) {
    text.resize(1023);
  }
  if (input.ConsumeBool() && text.size() > 500) {
    text.resize(500);
  }
  return text;
}

std::string framed(const std::string& text, FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return text;
    case 1:
      return "Dec 22 13:32:39 web-1 sshd[4242]: " + text;
    case 2:
      return "<38>1 2026-12-22T13:32:39Z web-1 sshd-session 4242 - [x y=\"]\"] " + text;
    default:
      return "Dec 22 13:32:39 web-1 sshd: " + text;
  }
}

void check(const std::string& counted, const peer& real, const std::string& line,
           const char* property) {
  if (!counted.empty() && counted != real.address) {
    std::fprintf(stderr, "counted %s, not %s, in: %s\n", counted.c_str(), real.address.c_str(),
                 line.c_str());
    vekdor::fuzz::violated(property);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const char* const reals[] = {"192.0.2.5", "198.51.100.77", "2001:db8::25", "203.0.113.9"};
  const peer real{input.PickValueInArray(reals),
                  std::to_string(input.ConsumeIntegralInRange(1, 65535))};
  const bool earlier_line = input.ConsumeBool();
  const std::string line = framed(cut(message(input, real), input), input);
  const std::string earlier = "Dec 22 13:32:39 web-1 sshd[4242]: Invalid user x from " +
                              real.address + " port " + real.port;

  for (const detection& settings : {detection{}, detection{detection_mode::aggressive, true}}) {
    if (const auto event = vekdor::sshd_watch::parse_log_line(line, settings)) {
      check(event->address, real, line, "a line on its own counts its real address or nothing");
    }
    if (vekdor::sshd_watch::has_control_byte(line)) {
      continue;  // the watcher refuses it before the reader sees it
    }
    const auto reader = vekdor::sshd_watch::make_log_reader("sshd", settings, 5);
    if (earlier_line) {
      check(reader->read(earlier).address, real, earlier,
            "the earlier line counts its real address");
    }
    const line_verdict verdict = reader->read(line);
    check(verdict.address, real, line,
          "a line after its process's counts its real address or nothing");
  }
  return 0;
}
