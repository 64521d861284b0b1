#include "report.hpp"

namespace vekdor::detail {

void report_error(const line_sink& sink, const std::string& what,
                  const std::exception_ptr& error) noexcept {
  try {
    std::string reason = "an unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
      reason = thrown.what();
    } catch (const std::string& message) {
      // The library's own code runs its commands through detail::run_result
      // and throws no string; a host's observer may let out the message
      // that the public exec or run_command throws.
      reason = message;
    } catch (...) {
    }
    tell(sink, "sentrel: " + what + ": " + reason);
  } catch (...) {  // no memory for the line: nothing more can be said
  }
}

}  // namespace vekdor::detail
