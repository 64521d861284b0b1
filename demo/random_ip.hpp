// Random IPv4 address texts for trying the registry out.
#pragma once

#include <string>

namespace vekdor {

// Returns a random IPv4 address in dotted-decimal form, drawn from rand();
// the same seed (srand) gives the same sequence. The fourth draw becomes the
// first part. Not thread-safe (rand is not).
std::string generateRandomIP();

}  // namespace vekdor
