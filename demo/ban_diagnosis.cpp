/*
 * Turns one failed ban into advice by probing the host and returning at the first obstacle that
 * matches. A PATH search settles whether sudo exists, and only then is one status command run; its
 * exit status and its text pick the remaining answers. The order matters, since each later message
 * takes the earlier checks as passed.
 */
#include "ban_diagnosis.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "vekdor/exec.hpp"

namespace vekdor::demo {

namespace {

// The path of `name` in a folder of PATH or in `also`, empty when none has it.
std::string find_program(const std::string& name, const std::string& also = std::string()) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read, never set
  std::string folder_list = path != nullptr ? path : "";
  folder_list += ":";
  // The extra folders go last, so a match in PATH wins; an unset PATH leaves just them.
  folder_list += also;
  std::istringstream folders(folder_list);
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder;
    candidate += "/";
    candidate += name;
    // Skipping empty entries keeps "" from becoming "/sudo", a lookup in the root directory.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::string();
}

std::string user_name() {
  const passwd* user = ::getpwuid(::geteuid());  // NOLINT(concurrency-mt-unsafe): one thread asks
  return user != nullptr ? user->pw_name : std::to_string(::geteuid());
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string why_ban_failed() {
  if (find_program("sudo").empty()) {
    return "sudo is not installed: the demo bans through `sudo -n ufw`, also as root.\n"
           "Install it: apt-get install sudo\n";
  }
  // Standard error is merged into the output because the checks below search it for sudo's own
  // complaints.
  const command_result status =
      run_command({"sudo", "-n", "ufw", "status"}, std::string(), standard_error::in_output);
  // sudo finds ufw through its own secure_path, which has /usr/sbin.
  std::string ufw = find_program("ufw", "/usr/sbin:/sbin");
  // The suggested sudoers line needs an absolute path, so a usual one stands in when the search
  // finds nothing.
  if (ufw.empty()) {
    ufw = "/usr/sbin/ufw";
  }
  if (status.exit_status != 0) {
    if (contains(status.output, "command not found")) {
      return "ufw is not installed: the demo bans through `sudo -n ufw`.\n"
             "Install it: apt-get install ufw (then allow your SSH port and enable it:\n"
             "sudo ufw allow 22/tcp && sudo ufw enable)\n";
    }
    if (contains(status.output, "password is required") || contains(status.output, "not allowed") ||
        contains(status.output, "may not run") || contains(status.output, "not in the sudoers")) {
      // Only the first line of the output is quoted; without a line feed, find gives npos and
      // substr takes it whole.
      return "user " + user_name() + " may not run `sudo -n ufw` without a password (sudo said: " +
             status.output.substr(0, status.output.find('\n')) +
             ").\nRun the demo as root, or add this line with visudo -f /etc/sudoers.d/sentrel:\n" +
             user_name() + " ALL=(root) NOPASSWD: " + ufw + "\n";
    }
    return "`sudo -n ufw status` failed (exit status " + std::to_string(status.exit_status) +
           "): " + status.output + (status.output.empty() ? "\n" : "") +
           "The demo needs to run ufw as root: as root, or through a sudoers line such as\n" +
           user_name() + " ALL=(root) NOPASSWD: " + ufw + "\n";
  }
  // Exit status 0 alone doesn't prove that rules are enforced, so the text is checked too.
  if (contains(status.output, "Status: inactive")) {
    return "ufw is not enabled: it would store the rule without enforcing it, so the ban counts "
           "as failed.\nEnable it (allow your SSH port first): sudo ufw allow 22/tcp && sudo ufw "
           "enable\n";
  }
  return "ufw is enabled and sudo lets this user run it, yet ufw refused the rule; its own "
         "message is above.\n";
}

}  // namespace vekdor::demo
