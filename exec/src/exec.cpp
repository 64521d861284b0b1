#include "vekdor/exec.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

namespace vekdor {

namespace {

// One read returns at most this many bytes less one, and stops after a line
// feed; longer output simply takes several reads.
constexpr int read_buffer_size = 200;

// Closes the pipe (waiting for the command) on every path out of exec.
struct pipe_closer {
  void operator()(std::FILE* pipe) const { pclose(pipe); }
};

}  // namespace

std::string exec(const std::string& command) {
  // "e": the pipe is close-on-exec, so another command started meanwhile by
  // another thread does not inherit it and keep it open.
  std::FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) {
    throw std::string("[ERROR] Cant pipe stream in execute command ");
  }
  const std::unique_ptr<std::FILE, pipe_closer> closer(pipe);
  std::string output;
  char buffer[read_buffer_size];
  while (std::fgets(buffer, read_buffer_size, pipe) != nullptr) {
    output.append(buffer, std::strlen(buffer));
  }
  return output;
}

}  // namespace vekdor
