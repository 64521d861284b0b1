/*
 * Answers one request line of the control socket with text. answer_request first refuses what is
 * malformed, going from the bytes to the verb, the number of words and the address, so that an
 * argument reaches the registry in canonical form. status, top and list report figures from the
 * registry and the shared counters; ban, unban and whitelist change the registry. A ban also
 * leaves a note in counters.recent beforehand, which is how top can name its cause later.
 */
#include "control_protocol.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "address.hpp"

namespace vekdor::sshd_watch {

namespace {

// gmtime_r fills a tm of this call; the shared one of gmtime could be overwritten by another
// client's thread.
std::string utc_time(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// When the last word runs to the end of the request, end is npos: substr takes the rest, and at
// becomes npos, which ends the loop. Repeated blanks make no empty words.
std::vector<std::string> words_of(const std::string& request) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < request.size()) {
    const std::size_t start = request.find_first_not_of(' ', at);
    if (start == std::string::npos) {
      break;
    }
    const std::size_t end = request.find(' ', start);
    words.push_back(request.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string status(vekdor::sentrel& registry, watch_counters& counters, const std::string& mode) {
  const auto line = [](const char* name, std::uint64_t value) {
    return std::string(name) + ' ' + std::to_string(value) + '\n';
  };
  std::string text = "ok\nmode " + mode + '\n';
  text += line("uptime_seconds", static_cast<std::uint64_t>(std::time(nullptr) - counters.started));
  text += line("lines", counters.lines.load());
  text += line("failures", counters.failures.load());
  text += line("whitelisted", counters.whitelisted.load());
  text += line("logins", counters.logins.load());
  text += line("bans", counters.bans.load());
  text += line("lifts", counters.lifts.load());
  text += line("banned_now", registry.bans().size());
  text += line("lines_refused_overlong", counters.refused_overlong.load());
  text += line("lines_refused_control_bytes", counters.refused_control.load());
  return text;
}

// What `sentrelctl top` shows, one fact a line; see the header.
std::string top(vekdor::sentrel& registry, watch_counters& counters) {
  const std::time_t now = std::time(nullptr);
  std::vector<vekdor::ban_entry> bans = registry.bans();
  const activity_snapshot recent = counters.recent.snapshot(now, top_prefixes);
  const auto line = [](const char* name, std::uint64_t value) {
    return std::string(name) + ' ' + std::to_string(value) + '\n';
  };
  std::string text = "ok\n";
  text += line("now", static_cast<std::uint64_t>(now));
  text += line("uptime_seconds", static_cast<std::uint64_t>(now - counters.started));
  text += line("banned_now", bans.size());
  text += line("failures_last_minute", recent.failures_last_minute);
  text += line("bans_last_minute", recent.bans_last_minute);
  const fleet_view fleet = counters.recent.fleet();
  if (!fleet.state.empty()) {
    text += "fleet " + fleet.state + '\n';
  }
  for (const std::string& peer : fleet.peers) {
    text += "peer " + peer + '\n';
  }
  // Newest first; bans of one second in the order they were made.
  std::vector<std::pair<vekdor::ban_entry, ban_cause>> latest;
  latest.reserve(bans.size());
  // The cause is fetched before the ban is moved from, and for every ban rather than just the
  // latest_bans shown, because its order breaks ties in the sort below.
  for (vekdor::ban_entry& ban : bans) {
    ban_cause cause = counters.recent.cause_of(ban.address);
    latest.emplace_back(std::move(ban), std::move(cause));
  }
  // Within one second the higher order, which is the later ban, comes first; a ban whose cause has
  // order 0 (none recorded) follows those that have one.
  std::sort(latest.begin(), latest.end(), [](const auto& a, const auto& b) {
    return a.first.banned_at != b.first.banned_at ? a.first.banned_at > b.first.banned_at
                                                  : a.second.order > b.second.order;
  });
  if (latest.size() > latest_bans) {
    latest.resize(latest_bans);
  }
  for (const auto& [ban, cause] : latest) {
    text += "ban " + ban.address + ' ' + std::to_string(ban.expires_at) + ' ' + cause.reason + ' ' +
            cause.origin + '\n';
  }
  for (const auto* list : {&recent.busiest_v4, &recent.busiest_v6}) {
    for (const prefix_count& busy : *list) {
      text += "busy " + busy.prefix + ' ' + std::to_string(busy.failures) + '\n';
    }
  }
  return text;
}

}  // namespace

std::string answer_request(const std::string& request, vekdor::sentrel& registry,
                           watch_counters& counters, const std::string& mode) {
  // Answers quote words of the request, so control bytes and non-ASCII text are refused before
  // anything is echoed. A blank (0x20) passes, a tab (0x09) does not. The cast keeps bytes from
  // 0x80 up from turning negative where char is signed.
  for (const char c : request) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      return "error: a request is printable ASCII text\n";
    }
  }
  const std::vector<std::string> words = words_of(request);
  if (words.empty()) {
    return "error: empty request; verbs: status, list, top, ban, unban, whitelist, import\n";
  }
  const std::string& verb = words[0];
  // control_server handles a line that starts with "import" before it calls this, so from there an
  // import arrives here only with blanks in front of the verb, as in " import NAME 12".
  if (verb == "import") {
    return "error: import NAME LENGTH is followed by the list's bytes (sentrelctl import NAME "
           "FILE)\n";
  }
  const bool takes_address = verb == "ban" || verb == "unban" || verb == "whitelist";
  if (!takes_address && verb != "status" && verb != "list" && verb != "top") {
    return "error: unknown verb '" + verb +
           "'; verbs: status, list, top, ban, unban, whitelist, import\n";
  }
  // The verb counts as a word: "ban" alone and "ban A B" are both refused for needing one address,
  // and "list x" is refused rather than answered as "list".
  if (words.size() != (takes_address ? 2U : 1U)) {
    return takes_address ? "error: " + verb + " needs one address\n"
                         : "error: " + verb + " takes no argument\n";
  }
  if (verb == "status") {
    return status(registry, counters, mode);
  }
  if (verb == "top") {
    return top(registry, counters);
  }
  if (verb == "list") {
    std::string text = "ok\n";
    for (const vekdor::ban_entry& ban : registry.bans()) {
      text += ban.address +
              (ban.source.empty() ? " until " + utc_time(ban.expires_at) : " list " + ban.source) +
              '\n';
    }
    return text;
  }
  if (verb == "whitelist") {
    const std::optional<std::string> entry = whitelist_entry(words[1]);
    if (!entry) {
      return "error: '" + words[1] + "' is no address or prefix\n";
    }
    registry.add_white_list(*entry);
    return "ok\nwhitelisted " + *entry + " until the guard restarts (bans it has stay)\n";
  }
  // An address (a link-local scope dropped), or a prefix as the registry
  // bans it.
  const bool prefix = words[1].find('/') != std::string::npos;
  // For a prefix this result is replaced: canonical_network reads the text instead, and its empty
  // result becomes nullopt, so that the one test below serves both forms.
  std::optional<std::string> address = host_address(words[1]);
  if (prefix) {
    const std::string network = vekdor::canonical_network(words[1]);
    address = network.empty() ? std::nullopt : std::optional<std::string>(network);
  }
  if (!address) {
    return "error: '" + words[1] + "' is no address or prefix\n";
  }
  if (verb == "ban") {
    // Tested before requested(), so that a ban refused here leaves no pending request behind that
    // a later ban of the address could be put down to.
    if (registry.is_in_white_list(*address)) {
      return "error: " + *address + " is whitelisted\n";
    }
    // Has to come before ban(): the note is about the next ban of the address, and the registry's
    // observer reports that ban to the same object.
    counters.recent.requested(*address);
    // Read before ban(), since afterwards a new ban and an old one look the same.
    const bool was_banned = registry.is_banned(*address);
    if (!registry.ban(*address)) {
      // ban() returns false for two different reasons. A prefix that is still not banned was
      // turned down as a whole; in the other cases the ban is recorded but was not fully carried
      // out.
      if (prefix && !registry.is_banned(*address)) {
        return "error: " + *address +
               " holds a whitelisted address or a narrower banned prefix; nothing was banned\n";
      }
      return "error: the firewall or the store refused the ban of " + *address +
             " (it is recorded)\n";
    }
    const std::vector<vekdor::ban_entry> bans = registry.bans();
    // The entry is looked up again for its expiry, with its address brought to canonical_network's
    // spelling to match. If the ban has gone in the meantime, the answer leaves out "until".
    const auto ban = std::find_if(bans.begin(), bans.end(), [&](const vekdor::ban_entry& entry) {
      return vekdor::canonical_network(entry.address) == *address;
    });
    const std::string until = ban == bans.end() ? "" : " until " + utc_time(ban->expires_at);
    return "ok\n" + std::string(was_banned ? "banned already: " : "banned ") + *address + until +
           '\n';
  }
  const std::vector<vekdor::ban_entry> bans = registry.bans();
  const bool banned = std::any_of(bans.begin(), bans.end(), [&](const vekdor::ban_entry& ban) {
    return vekdor::canonical_network(ban.address) == *address;
  });
  if (!banned) {
    return "error: " + *address + " is not banned\n";
  }
  return registry.lift(*address) ? "ok\nlifted the ban of " + *address + '\n'
                                 : "error: the firewall or the store failed to lift " + *address +
                                       " (its record is gone)\n";
}

}  // namespace vekdor::sshd_watch
