// One rule of the stand-in firewall and its text form.
#pragma once

#include <optional>
#include <string>

namespace vekdor::testing::fakefw {

// An incoming rule with either a destination port or a source address (the
// shapes the stand-in imitates). Empty fields mean "any".
struct rule {
  std::string action;  // "allow" or "deny"
  std::string port;    // "22/tcp", "53"; empty: any port
  std::string source;  // address as ufw stores it; empty: anywhere
  bool v6 = false;     // which of the two rule lists it belongs to

  // ufw's comparison of two rules, action aside.
  bool same_traffic(const rule& other) const {
    return port == other.port && source == other.source && v6 == other.v6;
  }
};

// The rule's line in the state file and in fake_firewall::rules():
// "deny from 192.168.2.74", "allow 22/tcp (v6)", "deny from 2001:db8::1 (v6)".
std::string text_of(const rule& r);

// Reads a line written by text_of; nullopt for anything else.
std::optional<rule> rule_from_text(const std::string& line);

}  // namespace vekdor::testing::fakefw
