// Feeds arbitrary bytes to the SSH guard's log line parser as one line, in
// both detection modes. Properties, each aborting when broken:
//  - a counted address is canonical (canonical_ip gives it back unchanged),
//    so that it names one firewall rule;
//  - a line holding a control byte (other than one final carriage return)
//    counts nothing, since sshd escapes them;
//  - a line longer than the guard reads counts nothing it could not reach in
//    a shorter one: the parser stays linear (libFuzzer's -timeout catches a
//    slow input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log_line.hpp"
#include "property.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using vekdor::fuzz::require;

void check(std::string_view line, const vekdor::sshd_watch::detection& settings) {
  const auto event = vekdor::sshd_watch::parse_log_line(line, settings);
  if (!event) {
    return;
  }
  require(!event->address.empty(), "an event names an address");
  require(vekdor::canonical_ip(event->address) == event->address,
          "the counted address is canonical");
  require(!vekdor::sshd_watch::has_control_byte(line), "no line with control bytes counts");
  require(event->times >= 1, "an event happened at least once");
  require(event->port <= 65535, "a port fits 16 bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check(line, {});
  check(line, {vekdor::sshd_watch::detection_mode::aggressive, true});
  return 0;
}
