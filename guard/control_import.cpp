/*
 * Takes a blocklist import in two steps: the request line is checked first, and the whole list,
 * once the caller has collected it, goes to the registry in one call. The two steps share no
 * state, so the caller carries the name and the length from one to the other. The outcome comes
 * back as answer text, also when the registry throws a std::exception.
 */
#include "control_import.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <vector>

namespace vekdor::sshd_watch {

namespace {

// An empty label stands for the malformed kind and picks the word in the closing line. With 130
// malformed notes and reported_lines at 100, 100 lines are written, then "and 30 more malformed
// lines".
void append_notes(std::string& text, const std::vector<vekdor::import_report::line_note>& notes,
                  const char* label) {
  const std::size_t shown = std::min(notes.size(), reported_lines);
  for (std::size_t at = 0; at < shown; ++at) {
    const auto& note = notes[at];
    text +=
        "line " + std::to_string(note.line) + ": '" + note.entry + "' " + label + note.why + '\n';
  }
  if (notes.size() > shown) {
    text += "and " + std::to_string(notes.size() - shown) + " more " +
            (label[0] == '\0' ? "malformed" : "skipped") + " lines\n";
  }
}

}  // namespace

std::optional<import_request> parse_import_request(const std::string& request, std::string& error) {
  error.clear();
  // The seventh character has to be a blank or absent: "imports x" is no import, while a bare
  // "import" is one and is refused below for its missing name.
  if (request.rfind("import", 0) != 0 || (request.size() > 6 && request[6] != ' ')) {
    return std::nullopt;
  }
  // A search that starts at npos finds nothing, so a missing name or length leaves npos in
  // length_start and one test catches both. A blank after the length, even at the end of the line,
  // is refused too.
  const std::size_t name_start = request.find_first_not_of(' ', 6);
  const std::size_t name_end = request.find(' ', name_start);
  const std::size_t length_start =
      name_end == std::string::npos ? std::string::npos : request.find_first_not_of(' ', name_end);
  if (name_start == std::string::npos || length_start == std::string::npos ||
      request.find(' ', length_start) != std::string::npos) {
    error = "error: import needs a list name and the list after it (sentrelctl import NAME FILE)\n";
    return std::nullopt;
  }
  import_request parsed;
  parsed.name = request.substr(name_start, name_end - name_start);
  if (!vekdor::is_valid_list_name(parsed.name)) {
    error = "error: '" + parsed.name +
            "' is no list name: use 1 to 64 letters, digits, '.', '_' or '-', starting with a "
            "letter or digit\n";
    return std::nullopt;
  }
  const char* const first = request.data() + length_start;
  const char* const last = request.data() + request.size();
  // from_chars accepts no sign or leading blank and reports a number too large for size_t; the
  // test of ptr refuses text after the digits, as in "12k".
  const auto read = std::from_chars(first, last, parsed.length);
  if (read.ec != std::errc() || read.ptr != last) {
    error = "error: the list's length is no whole number of bytes\n";
    return std::nullopt;
  }
  // Has to be settled before the list is received, because receive_list resizes its buffer to the
  // announced length at once.
  if (parsed.length > longest_list_bytes) {
    error = "error: the list is longer than " + std::to_string(longest_list_bytes >> 20) +
            " MiB: split it into lists of their own names\n";
    return std::nullopt;
  }
  return parsed;
}

std::string answer_import(const std::string& name, std::string_view list,
                          vekdor::sentrel& registry) {
  vekdor::import_report report;
  // answer_waiting passes an exception of this call on to the client's thread, where nothing
  // catches it and the process would end; here it becomes an answer.
  try {
    report = registry.import_list(name, list);
  } catch (const std::exception& error) {
    return "error: the import of " + name + " failed, nothing of it is applied: " + error.what() +
           '\n';
  }
  // The firewall is looked at first, so when both failed the answer speaks of the firewall alone.
  if (!report.firewall_ok) {
    return "error: the firewall refused the import of " + name +
           " (its bans are recorded, and the guard's next start puts them in force; the "
           "guard's standard error says why)\n";
  }
  if (!report.store_ok) {
    return "error: the store refused the import of " + name +
           " (its bans are in force, and stored with the next store write that succeeds)\n";
  }
  std::string text = "ok\nimported " + name + ": " + std::to_string(report.entries) + " entries, " +
                     std::to_string(report.added) + " added, " + std::to_string(report.lifted) +
                     " lifted, " + std::to_string(report.kept) + " kept, " +
                     std::to_string(report.skipped.size()) + " skipped, " +
                     std::to_string(report.malformed.size()) + " malformed\n";
  append_notes(text, report.malformed, "");
  append_notes(text, report.skipped, "skipped: ");
  return text;
}

}  // namespace vekdor::sshd_watch
