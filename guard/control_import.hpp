// The control socket's import: a blocklist streamed by sentrelctl after its
// request line, imported under its name.
//
//   "import NAME LENGTH\n" then exactly LENGTH bytes, the list's text
//
// The guard never opens a file a client names: sentrelctl reads the list
// with its caller's own rights and sends its bytes, so that a path cannot
// make the guard (root) read a file for someone who could not read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

// The longest list taken: a few million lines of addresses and comments.
constexpr std::size_t longest_list_bytes = std::size_t{512} << 20;
// How many malformed and how many skipped lines an answer names (each kind);
// past that it says how many more there were.
constexpr std::size_t reported_lines = 100;

struct import_request {
  std::string name;
  std::size_t length = 0;
};

// Whether `request` (one line without its line feed) is an import. When it
// is one, returns its name and length, or sets `error` to the answer that
// refuses it (an invalid name, a length that is no decimal or past
// longest_list_bytes) and returns nothing; when it is no import, returns
// nothing and leaves `error` empty.
std::optional<import_request> parse_import_request(const std::string& request, std::string& error);

// Imports `list` under `name` and returns the answer: "ok", then
// "imported NAME: E entries, A added, L lifted, K kept, S skipped, M
// malformed", then "line N: ENTRY WHY" for the malformed lines and
// "line N: ENTRY skipped: WHY" for the skipped, each at most
// reported_lines; or "error: ..." when the firewall or the store failed.
std::string answer_import(const std::string& name, std::string_view list,
                          vekdor::sentrel& registry);

}  // namespace vekdor::sshd_watch
