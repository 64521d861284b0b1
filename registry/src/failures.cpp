// The failure counters.
#include <ctime>
#include <limits>

#include "vekdor/sentrel.hpp"

namespace vekdor {

bool sentrel::fail(const std::string& address) {
  detail::mutex_lock lock(fail_lock);
  if (is_in_white_list(address)) {
    return false;
  }
  const auto counter = failed.try_emplace(address).first;
  _fail& failures = counter->second;
  if (failures.count == 0) {
    failures.count = 1;
    failures.first_fail = std::time(nullptr);
    return true;
  }
  if (failures.count < std::numeric_limits<std::uint32_t>::max()) {
    ++failures.count;
  }
  if (failures.count >= fail_limit) {
    ban(address);  // its result does not change what fail reports
    failed.erase(counter);
  }
  return true;
}

bool sentrel::unfail(const std::string& address) {
  detail::mutex_lock lock(fail_lock);
  return failed.erase(address) > 0;
}

}  // namespace vekdor
