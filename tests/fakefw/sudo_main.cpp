// The stand-in for `sudo`: runs its arguments as the command they name, as
// root's sudo does when it asks nothing. It keeps PATH, so `sudo ufw` finds
// the stand-in ufw that comes first on it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sudo COMMAND [ARG...]\n");
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  if (errno == ENOENT) {
    std::fprintf(stderr, "sudo: %s: command not found\n", argv[1]);
  } else {
    std::perror("sudo");
  }
  return 1;
}
