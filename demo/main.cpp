// Demonstration: bans one address for a minute and stays alive long enough
// for the sweeper to lift the ban again. Prints 1 when the ban is in force;
// otherwise 0, says on standard error what is missing and what to do, and
// exits with status 1 at once (there is nothing to lift).
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "ban_diagnosis.hpp"
#include "vekdor/sentrel.hpp"

namespace {

constexpr const char* store_path = "sentrel.db";
constexpr const char* demo_address = "192.168.2.74";

}  // namespace

int main() {
  std::unique_ptr<vekdor::sentrel> registry;
  try {
    registry = std::make_unique<vekdor::sentrel>(1, 30, 3, store_path);
  } catch (const std::exception& error) {
    std::cerr << "sentrel_demo: cannot start with ban store \"" << store_path
              << "\": " << error.what() << std::endl;
    return 1;
  }
  if (!registry->ban(demo_address)) {
    std::cout << "0" << std::endl;
    std::cerr << "sentrel_demo: could not ban " << demo_address
              << " through sudo -n ufw: " << vekdor::demo::why_ban_failed() << std::flush;
    return 1;
  }
  std::cout << "1" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(100));
  return 0;
}
