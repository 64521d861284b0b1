/*
 * Hands the settings of a text file to the caller's function one at a time and keeps nothing
 * itself. Each line is trimmed, then split, and both halves are trimmed again before apply sees
 * them, so which keys exist and what they mean is up to the caller.
 */
#include "config_file.hpp"

#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>

namespace vekdor::sshd_watch {

namespace {

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return "";
  }
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::string unreadable(const std::string& path) {
  return "cannot read configuration " + path + ": " + std::generic_category().message(errno);
}

}  // namespace

bool read_config_file(const std::string& path, const config_setting& apply, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = unreadable(path);
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // "PATH:LINE: "
    std::string where = path;
    where.append(":").append(std::to_string(number)).append(": ");
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') {
      continue;
    }
    // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      error = where.append("expected 'key = value', not '").append(text).append("'");
      return false;
    }
    const std::string key = trimmed(std::string_view(text).substr(0, equals));
    const std::string value = trimmed(std::string_view(text).substr(equals + 1));
    std::string why;
    if (!apply(key, value, why)) {
      error = where + why;
      return false;
    }
  }
  // getline ends the loop at the end of the file and at a read error alike; without this test a
  // file read in part would count as whole.
  if (file.bad()) {
    error = unreadable(path);
    return false;
  }
  return true;
}

}  // namespace vekdor::sshd_watch
