// Joins a registry to a fleet without a server, which the fleet refuses
// before any connection is tried; prints "consumer ok" then. The store is
// the file named by the first argument (default fleet-consumer.db).
#include <iostream>
#include <stdexcept>

#include "vekdor/fleet.hpp"

int main(int argc, char* argv[]) {
  vekdor::options settings;
  settings.db_path = argc > 1 ? argv[1] : "fleet-consumer.db";
  vekdor::sentrel registry(settings);
  vekdor::fleet_options fleet_settings;
  fleet_settings.host_name = "consumer";
  try {
    const vekdor::fleet fleet(registry, fleet_settings);
  } catch (const std::invalid_argument&) {
    std::cout << "consumer ok\n";
  }
}
