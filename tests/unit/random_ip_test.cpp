// The demo's random address generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "random_ip.hpp"
#include "vekdor/sentrel.hpp"

namespace {

std::vector<std::string> draw(unsigned seed, int count) {
  // Seeding restarts the process-wide std::rand sequence, so equal seeds give equal lists; without
  // it a second call would carry on where the first stopped.
  std::srand(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    texts.push_back(vekdor::generateRandomIP());
  }
  return texts;
}

TEST(GenerateRandomIP, SameSeedSameSequenceOfValidAddresses) {
  const std::vector<std::string> first = draw(42, 50);
  EXPECT_EQ(draw(42, 50), first);
  EXPECT_NE(draw(43, 50), first);
  for (const std::string& text : first) {
    EXPECT_TRUE(vekdor::is_valid_ip(text)) << text;  // four parts, each 0 to 255
  }
}

TEST(GenerateRandomIP, FourthDrawComesFirst) {
  std::srand(7);
  std::vector<int> parts;
  for (int i = 0; i < 4; ++i) {
    parts.push_back(std::rand() % 256);
  }
  // Rewinds to the same seed, so the generator consumes the very four values just collected.
  std::srand(7);
  EXPECT_EQ(vekdor::generateRandomIP(), std::to_string(parts[3]) + "." + std::to_string(parts[2]) +
                                            "." + std::to_string(parts[1]) + "." +
                                            std::to_string(parts[0]));
}

}  // namespace
