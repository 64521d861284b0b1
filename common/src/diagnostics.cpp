#include "common/diagnostics.hpp"

#include <iostream>
#include <string>

namespace vekdor::detail {

void tell(const line_sink& sink, std::string_view line) noexcept {
  try {
    if (sink) {
      sink(line);
      return;
    }
    std::string whole(line);
    whole += '\n';
    std::cerr << whole << std::flush;
  } catch (...) {  // a sink that threw, or no memory for the line: nothing more can be said
  }
}

}  // namespace vekdor::detail
