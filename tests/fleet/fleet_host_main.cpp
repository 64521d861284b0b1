// One host of a test fleet: a registry on the stand-in firewall, joined to a
// bucket, driven by commands on standard input. Each command gets one answer
// line on standard output, "ok ..." or "error ...":
//   ban ADDRESS            ok 1|0            the registry's ban()
//   lift ADDRESS           ok 1|0            the registry's lift()
//   ban_seq FIRST COUNT    ok BANNED         bans the numbered addresses
//   show ADDRESS           ok RECORDS BANNED_AT EXPIRES_AT DENY_RULES
//   audit FIRST COUNT      ok ONCE_LISTED ONCE_DENIED TOTAL_BANS
//   state                  ok SYNCED PENDING OBSERVED (changes seen through
//                          the fleet's observer)
//   origin NAME            ok APPLIED REFUSED MALFORMED HELD (the fleet's
//                          figures of that origin's entries)
//   quit
// Prints "ready" once the registry and the fleet are up. The stand-in's
// state directory comes from SENTREL_FAKEFW_DIR and outlives the process.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "numbered_address.hpp"
#include "state_dir.hpp"
#include "vekdor/fleet.hpp"
#include "vekdor/sentrel.hpp"

namespace {

namespace fakefw = vekdor::testing::fakefw;

struct arguments {
  vekdor::options registry;
  vekdor::fleet_options fleet;
  std::vector<std::string> whitelist;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fleet_host: " << why << "\n";
  std::exit(2);
}

arguments read_arguments(int argc, char** argv) {
  arguments a;
  a.registry.cut_connections = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      usage(flag + " needs a value");
    }
    const std::string value = argv[i + 1];
    if (flag == "--db") {
      a.registry.db_path = value;
    } else if (flag == "--ban-minutes") {
      a.registry.ban_minutes = static_cast<std::uint32_t>(std::stoul(value));
      a.fleet.longest_ban_minutes = a.registry.ban_minutes;
    } else if (flag == "--url") {
      a.fleet.servers.push_back(value);
    } else if (flag == "--bucket") {
      a.fleet.bucket = value;
    } else if (flag == "--host") {
      a.fleet.host_name = value;
    } else if (flag == "--ledger") {
      a.fleet.ledger_path = value;
    } else if (flag == "--user") {
      a.fleet.user = value;
    } else if (flag == "--password") {
      a.fleet.password = value;
    } else if (flag == "--ca") {
      a.fleet.ca_file = value;
      a.fleet.tls = true;
    } else if (flag == "--origin-per-minute") {
      a.fleet.origin_bans_per_minute = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--origin-held") {
      a.fleet.origin_bans_held = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--replicas") {
      a.fleet.replicas = std::stoi(value);
    } else if (flag == "--firewall") {
      if (value == "nftables") {
        a.registry.firewall = vekdor::firewall_kind::nftables;
      }
    } else if (flag == "--whitelist") {
      a.whitelist.push_back(value);
    } else {
      usage("unknown flag " + flag);
    }
  }
  return a;
}

// Deny rules per source address, from the stand-in's state.
std::map<std::string, int> deny_rules() {
  const fakefw::state_dir state(std::getenv(fakefw::state_dir_variable));
  const fakefw::state_dir::lock held(state);
  std::map<std::string, int> denied;
  for (const fakefw::rule& r : state.load().in_order()) {
    if (r.action == "deny" && r.port.empty()) {
      ++denied[r.source];
    }
  }
  return denied;
}

std::atomic<long> observed{0};

std::string answer(vekdor::sentrel& registry, const vekdor::fleet& fleet, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "ban" || command == "lift") {
    std::string address;
    in >> address;
    const bool done = command == "ban" ? registry.ban(address) : registry.lift(address);
    return "ok " + std::to_string(done ? 1 : 0);
  }
  if (command == "ban_seq") {
    std::size_t first = 0;
    std::size_t count = 0;
    in >> first >> count;
    std::size_t banned = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      banned += registry.ban(vekdor::testing::numbered_address(i)) ? 1 : 0;
    }
    return "ok " + std::to_string(banned);
  }
  if (command == "show") {
    std::string address;
    in >> address;
    int records = 0;
    vekdor::ban_entry found{};
    for (const auto& ban : registry.bans()) {
      if (ban.address == address) {
        ++records;
        found = ban;
      }
    }
    return "ok " + std::to_string(records) + " " + std::to_string(found.banned_at) + " " +
           std::to_string(found.expires_at) + " " + std::to_string(deny_rules()[address]);
  }
  if (command == "audit") {
    std::size_t first = 0;
    std::size_t count = 0;
    in >> first >> count;
    const auto bans = registry.bans();
    std::map<std::string, int> listed;
    for (const auto& ban : bans) {
      ++listed[ban.address];
    }
    std::map<std::string, int> denied = deny_rules();
    std::size_t once_listed = 0;
    std::size_t once_denied = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      const std::string address = vekdor::testing::numbered_address(i);
      once_listed += listed[address] == 1 ? 1 : 0;
      once_denied += denied[address] == 1 ? 1 : 0;
    }
    return "ok " + std::to_string(once_listed) + " " + std::to_string(once_denied) + " " +
           std::to_string(bans.size());
  }
  if (command == "state") {
    return "ok " + std::to_string(fleet.synced() ? 1 : 0) + " " + std::to_string(fleet.pending()) +
           " " + std::to_string(observed.load());
  }
  if (command == "origin") {
    std::string name;
    in >> name;
    vekdor::fleet_origin_figures found;
    for (const vekdor::fleet_origin_figures& origin : fleet.figures().origins) {
      if (origin.origin == name) {
        found = origin;
      }
    }
    return "ok " + std::to_string(found.applied) + " " + std::to_string(found.refused) + " " +
           std::to_string(found.malformed) + " " + std::to_string(found.held);
  }
  return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  const arguments a = read_arguments(argc, argv);
  if (std::getenv(fakefw::state_dir_variable) == nullptr) {
    usage(std::string(fakefw::state_dir_variable) + " is not set");
  }
  try {
    vekdor::sentrel registry(a.registry);
    registry.add_white_list(a.whitelist);
    vekdor::fleet fleet(registry, a.fleet);
    fleet.set_ban_observer([](const vekdor::ban_change&) { ++observed; });
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
      std::cout << answer(registry, fleet, line) << std::endl;
    }
  } catch (const std::exception& error) {
    std::cerr << "fleet_host: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
