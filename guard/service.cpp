#include "service.hpp"

#include <array>

#include "sshd_reader.hpp"

namespace vekdor::sshd_watch {

namespace {

// Every service the guard reads. A new one adds its folder and one line here.
constexpr std::array<service, 1> services{{
    {"sshd", make_sshd_reader},
}};

}  // namespace

std::unique_ptr<log_reader> make_log_reader(std::string_view name, const detection& settings,
                                            std::uint32_t most_per_line) {
  for (const service& known : services) {
    if (known.name == name) {
      return known.make(settings, most_per_line);
    }
  }
  return nullptr;
}

}  // namespace vekdor::sshd_watch
