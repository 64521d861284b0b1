// The stand-in for `conntrack`, so that tests never touch the kernel's
// connection-tracking table. It imitates the one form the registry runs,
// `conntrack -R -`: it reads deletion lines ("-D -s ADDRESS", "-D -d
// ADDRESS") from standard input, logs each in the state directory named by
// SENTREL_FAKEFW_DIR, prints nothing and exits 0, as conntrack does whether
// or not there were entries to delete. With the conntrack_error hook set it
// prints that text on standard error, logs nothing and exits 1. Anything
// else is refused with exit status 2, as conntrack refuses bad arguments.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "state_dir.hpp"

namespace fakefw = vekdor::testing::fakefw;

int main(int argc, char** argv) {
  const char* dir = std::getenv(fakefw::state_dir_variable);
  if (dir == nullptr || *dir == '\0') {
    std::cerr << "stand-in conntrack: " << fakefw::state_dir_variable << " is not set\n";
    return 1;
  }
  if (argc != 3 || std::strcmp(argv[1], "-R") != 0 || std::strcmp(argv[2], "-") != 0) {
    std::cerr << "stand-in conntrack: only `conntrack -R -` is imitated\n";
    return 2;
  }
  const fakefw::state_dir state(dir);
  if (const auto error = state.conntrack_error()) {
    std::cerr << *error;
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("-D -s ", 0) != 0 && line.rfind("-D -d ", 0) != 0) {
      std::cerr << "stand-in conntrack: cannot read line `" << line << "'\n";
      return 2;
    }
    state.log_cut(line);
  }
  return 0;
}
