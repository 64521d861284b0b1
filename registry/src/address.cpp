#include <arpa/inet.h>
#include <netinet/in.h>

#include "vekdor/sentrel.hpp"

namespace vekdor {

bool is_valid_ip(const std::string& address) {
  // inet_pton reads a C string: a zero byte would hide whatever follows it,
  // and the command text built later would be cut short there.
  if (address.find('\0') != std::string::npos) {
    return false;
  }
  in6_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace vekdor
