// The library's diagnostics on standard error, for errors that have no
// caller to return to.
#pragma once

#include <exception>
#include <string>

namespace vekdor::detail {

// Writes "sentrel: WHAT: REASON" and a line feed to standard error in one
// write, REASON being what() of `error`, a thrown std::string itself, or
// "an unknown error". Never throws.
void report_error(const std::string& what, const std::exception_ptr& error) noexcept;

}  // namespace vekdor::detail
