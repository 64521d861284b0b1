// The stand-in for `ufw`: keeps its rules in the directory named by
// SENTREL_FAKEFW_DIR and answers on standard output, standard error and in its
// exit status as ufw 0.36 does for the commands it imitates:
//   [prepend | insert N | delete] (allow|deny) (PORT[/tcp|/udp] | from ADDR [to any])
//   enable, disable (with or without --force), status [numbered]
// Anything else is refused with a message that names the stand-in.
// Concurrent calls are serialised by the state directory's lock.
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "address_form.hpp"
#include "rule_lists.hpp"
#include "state_dir.hpp"
#include "status_report.hpp"

namespace fakefw = vekdor::testing::fakefw;

namespace {

// A command line the stand-in does not imitate.
struct not_imitated {
  std::string command;
};

// What a successful call prints; it then exits 0.
struct outcome {
  std::string out;      // standard output
  std::string warning;  // standard error, without "WARN: "
};

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    line += (line.empty() ? "" : " ") + w;
  }
  return line;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

fakefw::placement read_insert_position(const std::string& text, const not_imitated& self) {
  if (text == "0" || text == "-1") {
    throw fakefw::ufw_error("Cannot insert rule at position '" + text + "'");
  }
  if (!all_digits(text)) {
    throw fakefw::ufw_error("Insert position '" + text + "' is not a valid position");
  }
  if (text.size() > 9) {
    throw self;
  }
  return {fakefw::placement::insert, std::stoi(text)};
}

// A port as `allow PORT[/PROTO]` takes it: a number, optionally with tcp or udp.
std::string read_port(const std::string& text, const not_imitated& self) {
  const auto slash = text.find('/');
  const std::string number = text.substr(0, slash);
  const std::string protocol = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (number.find_first_of(":,") != std::string::npos ||
      (!all_digits(number) && ::getservbyname(number.c_str(), nullptr) != nullptr)) {
    throw self;  // ranges, lists and service names
  }
  const bool known_protocol = slash == std::string::npos || protocol == "tcp" || protocol == "udp";
  if (!all_digits(number) || number.size() > 5 || std::stoi(number) < 1 ||
      std::stoi(number) > 65535 || !known_protocol) {
    throw fakefw::ufw_error("Bad port");
  }
  return text;
}

outcome change_rules(const fakefw::state_dir& dir, std::vector<std::string> words,
                     const not_imitated& self) {
  fakefw::placement where;
  if (words[0] == "prepend") {
    where.how = fakefw::placement::prepend;
    words.erase(words.begin());
  } else if (words[0] == "insert") {
    if (words.size() < 4) {
      throw self;
    }
    where = read_insert_position(words[1], self);
    words.erase(words.begin(), words.begin() + 2);
  } else if (words[0] == "delete") {
    where.how = fakefw::placement::remove;
    words.erase(words.begin());
  }
  if (words.empty() || (words[0] != "allow" && words[0] != "deny")) {
    throw self;
  }

  fakefw::rule r;
  r.action = words[0];
  bool warn = false;
  const bool from_only = words.size() == 3 && words[1] == "from";
  const bool from_to_any =
      words.size() == 5 && words[1] == "from" && words[3] == "to" && words[4] == "any";
  if (words.size() == 2) {
    r.port = read_port(words[1], self);
  } else if (from_only || from_to_any) {
    const auto address = fakefw::read_address(words[2]);
    if (!address) {
      throw fakefw::ufw_error("Bad source address");
    }
    if (address->text.find('/') != std::string::npos &&
        address->text.compare(address->text.size() - 2, 2, "/0") == 0) {
      throw self;  // "anywhere" written as a network
    }
    r.source = address->text;
    r.v6 = address->v6;
    warn = address->changed;
  } else {
    throw self;
  }

  outcome result;
  dir.change([&](fakefw::rule_lists& lists) { result.out = lists.apply(r, where) + "\n"; });
  if (warn) {
    result.warning = "Rule changed after normalization";
  }
  return result;
}

outcome switch_firewall(const fakefw::state_dir& dir, bool enable) {
  dir.change([&](fakefw::rule_lists& lists) { lists.enabled = enable; });
  return {enable ? "Firewall is active and enabled on system startup\n"
                 : "Firewall stopped and disabled on system startup\n",
          ""};
}

outcome run(const fakefw::state_dir& dir, const std::vector<std::string>& args) {
  const not_imitated self{joined(args)};
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (a != "--force") {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    throw self;
  }
  if (words.size() == 1 && (words[0] == "enable" || words[0] == "disable")) {
    return switch_firewall(dir, words[0] == "enable");
  }
  if (words[0] == "status" &&
      (words.size() == 1 || (words.size() == 2 && words[1] == "numbered"))) {
    fakefw::state_dir::lock held(dir);
    return {fakefw::status_report(dir.load(), words.size() == 2), ""};
  }
  return change_rules(dir, words, self);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_path = std::getenv(fakefw::state_dir_variable);
  if (dir_path == nullptr || *dir_path == '\0') {
    std::cerr << "ufw (stand-in): " << fakefw::state_dir_variable
              << " is not set; it must name the stand-in's state directory\n";
    return 2;
  }
  const fakefw::state_dir dir(dir_path);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    dir.log_call(joined(args));

    if (const int delay = dir.delay_ms(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (const auto answer = dir.answer()) {
      std::cout << *answer << std::flush;
      return 0;
    }

    const outcome result = run(dir, args);
    if (!result.warning.empty()) {
      std::cerr << "WARN: " << result.warning << "\n";
    }
    std::cout << result.out << std::flush;
    return 0;
  } catch (const fakefw::ufw_error& refusal) {
    std::cerr << "ERROR: " << refusal.what() << "\n";
    return 1;
  } catch (const not_imitated& unknown) {
    std::cerr << "ufw (stand-in): does not imitate 'ufw " << unknown.command << "'\n";
    return 1;
  } catch (const std::exception& failure) {
    std::cerr << "ufw (stand-in): " << failure.what() << "\n";
    return 2;
  }
}
