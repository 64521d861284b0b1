// sentrel_sshd_watch: counts sshd's failed logins and bans the addresses
// that fail too often. See usage_text for its options and its output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "control_server.hpp"
#include "exit_deadline.hpp"
#include "log_source.hpp"
#include "metrics.hpp"
#include "options.hpp"
#include "stop_signal.hpp"
#include "store_check.hpp"
#include "vekdor/sentrel.hpp"
#include "watcher.hpp"
#ifdef SENTREL_HAVE_FLEET
#include <algorithm>
#include <climits>

#include "fleet_metrics.hpp"
#include "secret_file.hpp"
#include "vekdor/fleet.hpp"
#endif

namespace {

constexpr const char* program = "sentrel_sshd_watch";

// Why the registry could not be made, in words that name the part that
// failed. The library's errors carry no kind of their own: a firewall
// that cannot be set up names its table, a held store says so.
std::string start_error(const std::exception& error, const std::string& store) {
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
      dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    return "cannot load store " + store + ": malformed ban line (" + error.what() + ")";
  }
  std::string why = error.what();
  if (why.rfind("sentrel: ", 0) == 0) {
    why.erase(0, 9);
  }
  if (why.find("is in use by another registry in this network namespace") != std::string::npos) {
    return "another guard or program owns the firewall's table (stop it first, or give this "
           "one an --nft-table of its own): " +
           why;
  }
  if (why.find("nftables") != std::string::npos || why.find("nft_table") != std::string::npos) {
    return "cannot set up the firewall: " + why;
  }
  if (why.find("in use by another registry") != std::string::npos) {
    return "another guard or program holds the store " + store +
           " (stop it first, or give this one a --store of its own): " + why;
  }
  return "cannot load store " + store + ": " + why;
}

#ifdef SENTREL_HAVE_FLEET
// The fleet's settings: the guard's, with what they leave to the start (the
// host name, the password, the longest ban, the ledger), or nothing and
// why. The bucket keeps entries as long as the longest ban, so escalating
// bans need a cap.
std::optional<vekdor::fleet_options> fleet_settings(
    const vekdor::sshd_watch::watch_options& options, std::string& why) {
  if (options.registry.repeat_factor > 1 && options.registry.max_ban_minutes == 0) {
    why = "--fleet-url with --repeat-factor above 1 needs --max-ban-minutes";
    return std::nullopt;
  }
  vekdor::fleet_options settings = options.fleet;
  if (settings.host_name.empty()) {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    settings.host_name = std::string(name).substr(0, std::string(name).find('.'));
  }
  if (!options.fleet_password_file.empty()) {
    const std::optional<std::string> password =
        vekdor::sshd_watch::read_secret_file(options.fleet_password_file, why);
    if (!password) {
      why = "--fleet-password-file: " + why;
      return std::nullopt;
    }
    if (settings.user.empty()) {
      settings.user = settings.host_name;
    }
    settings.password = *password;
  }
  const vekdor::options& registry = options.registry;
  settings.longest_ban_minutes = registry.repeat_factor > 1
                                     ? std::max(registry.ban_minutes, registry.max_ban_minutes)
                                     : registry.ban_minutes;
  settings.ledger_path = registry.db_path + ".fleet";
  return settings;
}

// The fleet's state for the metrics file, appended to the guard's own, with
// the figures by origin and the watch's lag (guard/fleet_metrics.cpp).
std::string fleet_metrics(const vekdor::fleet& fleet) {
  std::string text;
  vekdor::sshd_watch::metric_family(text, "sentrel_fleet_synced", "gauge",
                                    "1 once the watch has delivered the bucket and reconciled.");
  vekdor::sshd_watch::metric_sample(text, "sentrel_fleet_synced", fleet.synced() ? 1 : 0);
  vekdor::sshd_watch::metric_family(text, "sentrel_fleet_pending_changes", "gauge",
                                    "This host's changes waiting to be written to the bucket.");
  vekdor::sshd_watch::metric_sample(text, "sentrel_fleet_pending_changes", fleet.pending());
  return text;
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
  // A reader of standard output that goes away must not end the guard.
  std::signal(SIGPIPE, SIG_IGN);

  const vekdor::sshd_watch::parsed_options parsed = vekdor::sshd_watch::parse_options(argc, argv);
  if (!parsed.options) {
    std::cerr << program << ": " << parsed.error << "\nTry '" << program
              << " --help' for more information.\n";
    return 2;
  }
  vekdor::sshd_watch::watch_options options = *parsed.options;
  if (options.help) {
    std::cout << vekdor::sshd_watch::usage_text();
    return 0;
  }
  if (options.version) {
    std::cout << program << " " << SENTREL_VERSION << '\n';
    return 0;
  }
  options.source = vekdor::sshd_watch::effective_source(options, STDIN_FILENO);

  // Before any thread starts (the registry's sweeper), so that every thread
  // leaves the stop signals to the signalfd.
  const int stop_fd = vekdor::sshd_watch::open_stop_signal();
  if (stop_fd < 0) {
    std::cerr << program
              << ": cannot watch for stop signals: " << std::generic_category().message(errno)
              << '\n';
    return 1;
  }
  // Before anything that could hang: from a stop signal on, the guard ends
  // within clean_stop_time and a little more.
  vekdor::sshd_watch::exit_deadline deadline(stop_fd);

  // Before the registry touches the firewall: a live guard on this socket
  // is the host's guard, and this one steps back.
  if (!options.control_socket.empty() && !options.lift_all) {
    const std::string holder = vekdor::sshd_watch::live_control_socket(options.control_socket);
    if (!holder.empty()) {
      std::cerr << program << ": " << holder << '\n';
      return 1;
    }
  }

  std::optional<vekdor::sentrel> registry;
  std::string problem = vekdor::sshd_watch::unusable_store(options.registry.db_path);
  if (problem.empty()) {
    try {
      registry.emplace(options.registry);
    } catch (const std::exception& error) {
      problem = start_error(error, options.registry.db_path);
    }
  } else {
    problem = "cannot load store " + options.registry.db_path + ": " + problem;
  }
  if (!registry) {
    std::cerr << program << ": " << problem << '\n';
    return 1;
  }
  registry->add_white_list(options.whitelist);
  if (options.lift_all) {
    bool all_lifted = true;
    for (const vekdor::ban_entry& ban : registry->bans()) {
      const bool lifted = registry->lift(ban.address);
      all_lifted = all_lifted && lifted;
      vekdor::sshd_watch::say(lifted ? "lifted" : "not-lifted", ban.address);
    }
    return all_lifted ? 0 : 1;
  }

  vekdor::sshd_watch::watcher guard(*registry, options);
  vekdor::sshd_watch::watch_counters& counters = guard.counters();
  auto count_changes = [&counters](const vekdor::ban_change& change) {
    vekdor::sshd_watch::count_ban_change(counters, change);
  };
#ifdef SENTREL_HAVE_FLEET
  // The fleet takes the registry's observer and passes each change on.
  std::optional<vekdor::fleet> fleet;
  std::optional<vekdor::fleet_options> fleet_config;
  if (!options.fleet.servers.empty()) {
    std::string why;
    fleet_config = fleet_settings(options, why);
    if (!fleet_config) {
      std::cerr << program << ": " << why << '\n';
      return 2;
    }
    try {
      fleet.emplace(*registry, *fleet_config);
    } catch (const std::exception& error) {
      std::cerr << program << ": cannot join the fleet: " << error.what() << '\n';
      return 1;
    }
    fleet->set_ban_observer(count_changes);
    counters.recent.set_fleet_view([&fleet] {
      vekdor::sshd_watch::fleet_view view;
      view.state = std::string(fleet->synced() ? "synced" : "syncing") + ", " +
                   std::to_string(fleet->pending()) + " pending";
      // Origin names are [A-Za-z0-9_-]: one word each on the line.
      for (const vekdor::fleet_origin_figures& peer : fleet->figures().origins) {
        view.peers.push_back(peer.origin + " held " + std::to_string(peer.held) + " applied " +
                             std::to_string(peer.applied) + " refused " +
                             std::to_string(peer.refused + peer.malformed));
      }
      return view;
    });
    counters.recent.set_import_origin(
        [&fleet](const std::string& address) { return fleet->origin_of(address); });
  } else {
    registry->set_ban_observer(count_changes);
  }
#else
  registry->set_ban_observer(count_changes);
#endif

  std::optional<vekdor::sshd_watch::control_server> control;
  if (!options.control_socket.empty()) {
    try {
      control.emplace(options.control_socket, *registry, counters,
                      options.detect.mode == vekdor::sshd_watch::detection_mode::normal
                          ? "normal"
                          : "aggressive",
                      options.registry.command_deadline_seconds);
    } catch (const std::system_error& error) {
      std::cerr << program << ": " << error.what() << '\n';
      return 1;
    }
  }
  std::optional<vekdor::sshd_watch::metrics_writer> metrics;
  if (!options.metrics_file.empty()) {
    vekdor::sshd_watch::more_metrics more;
#ifdef SENTREL_HAVE_FLEET
    if (fleet) {
      more = [&fleet, &fleet_config] {
        return fleet_metrics(*fleet) +
               vekdor::sshd_watch::fleet_metrics_text(fleet->figures(), *fleet_config);
      };
    }
#endif
    metrics.emplace(options.metrics_file, *registry, counters, std::move(more));
  }

  // A stop hands nothing more to the registry, so that a reader waiting
  // for room behind a hung firewall goes on to see the stop.
  deadline.when_stopped([&guard] { guard.close(); });
  std::string failure;
  switch (options.source) {
    case vekdor::sshd_watch::log_source::standard_input:
      vekdor::sshd_watch::read_stream(STDIN_FILENO, stop_fd, guard);
      break;
    case vekdor::sshd_watch::log_source::file:
      failure =
          vekdor::sshd_watch::follow_file(options.log_file, options.follow, false, stop_fd, guard);
      break;
    case vekdor::sshd_watch::log_source::journal:
      failure = vekdor::sshd_watch::read_journal(options.journal_directory, options.cursor_file,
                                                 options.follow, !options.follow, stop_fd, guard);
      break;
  }
  // What was handed over is carried out (at a stop too: the exit deadline
  // bounds it), with the observer still counting and publishing.
  guard.finish();
  deadline.when_stopped({});
  registry->set_ban_observer({});
  counters.recent.set_fleet_view({});
  counters.recent.set_import_origin({});
  if (!failure.empty()) {
    std::cerr << program << ": " << failure << '\n';
    return 1;
  }
  return 0;
}
