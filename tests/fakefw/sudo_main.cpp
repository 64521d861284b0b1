// The stand-in for `sudo`: runs its arguments as the command they name, as
// root's sudo does when it asks nothing. It takes the one option the
// registry passes, -n (never ask for a password; sudo fails at once where it
// would ask), and refuses any other, as sudo refuses options it does not
// know. It keeps PATH, so `sudo -n ufw` finds the stand-in ufw that comes
// first on it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int first = 1;
  while (first < argc && argv[first][0] == '-') {
    if (std::strcmp(argv[first], "-n") != 0 && std::strcmp(argv[first], "--non-interactive") != 0) {
      std::fprintf(stderr, "sudo: invalid option -- '%s'\n", argv[first]);
      return 1;
    }
    ++first;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: sudo [-n] COMMAND [ARG...]\n");
    return 1;
  }
  ::execvp(argv[first], argv + first);
  if (errno == ENOENT) {
    std::fprintf(stderr, "sudo: %s: command not found\n", argv[first]);
  } else {
    std::perror("sudo");
  }
  return 1;
}
