// The fleet's figures as Prometheus text metrics, appended to the guard's.
#pragma once

#include <string>

#include "vekdor/fleet.hpp"

namespace vekdor::sshd_watch {

// Families sentrel_fleet_entries_applied_total, sentrel_fleet_entries_refused_total
// (reason "budget" or "malformed"), sentrel_fleet_bans_held (each by origin),
// sentrel_fleet_unreadable_keys_total, sentrel_fleet_watch_lag_seconds (the
// latest live entry's time from its creation in the bucket to its handling;
// no sample before the first), and the per-origin budget in force
// (sentrel_fleet_origin_bans_per_minute_limit, sentrel_fleet_origin_bans_held_limit;
// 0: no limit). Origin names are [A-Za-z0-9_-], safe as label values.
std::string fleet_metrics_text(const vekdor::fleet_figures& figures,
                               const vekdor::fleet_options& settings);

}  // namespace vekdor::sshd_watch
