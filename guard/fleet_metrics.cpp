/*
 * Renders the fleet figures and two configured limits as metrics text, one family after another,
 * appended to a single string. Figures kept by origin get a sample for each origin, labelled by a
 * small helper; the others get one sample without labels.
 */
#include "fleet_metrics.hpp"

#include "metrics.hpp"

namespace vekdor::sshd_watch {

std::string fleet_metrics_text(const vekdor::fleet_figures& figures,
                               const vekdor::fleet_options& settings) {
  std::string text;
  // Builds the label list: origin="a" alone, or origin="a",reason="budget" when a reason is given.
  const auto by_origin = [](const vekdor::fleet_origin_figures& o, const char* reason = nullptr) {
    std::string labels = "origin=\"" + o.origin + "\"";
    if (reason != nullptr) {
      labels.append(",reason=\"").append(reason).append("\"");
    }
    return labels;
  };
  // Each family has its own loop over the origins because the Prometheus text format wants a
  // family's samples together under its header. With no origins, the header stands alone.
  metric_family(text, "sentrel_fleet_entries_applied_total", "counter",
                "Other hosts' entries that made a ban here, by origin.");
  for (const auto& o : figures.origins) {
    metric_sample(text, "sentrel_fleet_entries_applied_total", o.applied, by_origin(o));
  }
  metric_family(text, "sentrel_fleet_entries_refused_total", "counter",
                "Other hosts' entries refused, by origin and reason (budget: past the "
                "origin's budget; malformed).");
  // Two samples for each origin, told apart only by their reason label; summing over the label
  // gives all refusals of that origin.
  for (const auto& o : figures.origins) {
    metric_sample(text, "sentrel_fleet_entries_refused_total", o.refused, by_origin(o, "budget"));
    metric_sample(text, "sentrel_fleet_entries_refused_total", o.malformed,
                  by_origin(o, "malformed"));
  }
  metric_family(text, "sentrel_fleet_bans_held", "gauge",
                "Bans in force here from other hosts' entries, by origin.");
  for (const auto& o : figures.origins) {
    metric_sample(text, "sentrel_fleet_bans_held", o.held, by_origin(o));
  }
  metric_family(text, "sentrel_fleet_unreadable_keys_total", "counter",
                "Entries whose key names no host, refused.");
  metric_sample(text, "sentrel_fleet_unreadable_keys_total", figures.unreadable_keys);
  metric_family(text, "sentrel_fleet_watch_lag_seconds", "gauge",
                "Seconds from the bucket's creation of the latest entry the watch delivered "
                "to its handling here (server's clock against this host's); no sample before "
                "the first.");
  // Left out until a lag is known, since a 0 would read as a watch with no delay.
  if (figures.watch_lag_seconds) {
    metric_sample_real(text, "sentrel_fleet_watch_lag_seconds", *figures.watch_lag_seconds);
  }
  // The limits are exported beside the figures they bound, so a dashboard can compare held bans
  // with the limit without knowing this host's settings. A limit of 0 means none, so such a
  // comparison must leave it out.
  metric_family(text, "sentrel_fleet_origin_bans_per_minute_limit", "gauge",
                "New bans a minute one origin may make here (0: no limit).");
  metric_sample(text, "sentrel_fleet_origin_bans_per_minute_limit",
                settings.origin_bans_per_minute);
  metric_family(text, "sentrel_fleet_origin_bans_held_limit", "gauge",
                "Bans of one origin held here at most (0: no limit).");
  metric_sample(text, "sentrel_fleet_origin_bans_held_limit", settings.origin_bans_held);
  return text;
}

}  // namespace vekdor::sshd_watch
