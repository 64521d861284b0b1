// A stand-in `sudo` that answers the registry's two ufw commands at once, for
// benchmarks that must leave the firewall's own time out of the picture.
//
//   sudo -n ufw prepend deny from ADDRESS to any  ->  "Rule added\n"
//   sudo -n ufw delete deny from ADDRESS to any   ->  "Rule deleted\n"
//
// " (v6)" is added before the line feed for an address with a colon, as real
// ufw does. (Real ufw says "Rule inserted" for a prepend to a list that
// already holds rules; the registry accepts both answers.) It keeps no state,
// reads nothing and exits 0; anything else is refused with exit status 1.
// Only the C library is used, so starting it costs little beyond exec.
#include <unistd.h>

#include <cstring>

namespace {

bool write_text(const char* text) {
  const std::size_t length = std::strlen(text);
  return ::write(STDOUT_FILENO, text, length) == static_cast<ssize_t>(length);
}

bool is_rule_command(char** argv, const char* verb) {
  return std::strcmp(argv[1], "ufw") == 0 && std::strcmp(argv[2], verb) == 0 &&
         std::strcmp(argv[3], "deny") == 0 && std::strcmp(argv[4], "from") == 0 &&
         std::strcmp(argv[6], "to") == 0 && std::strcmp(argv[7], "any") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* answer = nullptr;
  if (argc > 1 && std::strcmp(argv[1], "-n") == 0) {  // sudo's "never ask"
    --argc;
    ++argv;
  }
  if (argc != 8) {
    return 1;
  }
  if (is_rule_command(argv, "prepend")) {
    answer = "Rule added";
  } else if (is_rule_command(argv, "delete")) {
    answer = "Rule deleted";
  } else {
    return 1;
  }
  const bool v6 = std::strchr(argv[5], ':') != nullptr;
  const bool written = write_text(answer) && write_text(v6 ? " (v6)\n" : "\n");
  return written ? 0 : 1;
}
