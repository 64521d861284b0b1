// The library's diagnostics for errors that have no caller to return to.
#pragma once

#include <exception>
#include <string>

#include "common/diagnostics.hpp"

namespace vekdor::detail {

// Hands "sentrel: WHAT: REASON" to `sink` as one line (detail::tell:
// standard error when the sink is empty), REASON being what() of `error`, a
// thrown std::string itself, or "an unknown error". Never throws.
void report_error(const line_sink& sink, const std::string& what,
                  const std::exception_ptr& error) noexcept;

}  // namespace vekdor::detail
