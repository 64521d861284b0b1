/*
 * Settles the address of a read line, adds the line to its connection's tally and reports only how
 * far that tally grew. Control enters through count(): settle() picks the address, then the tally
 * comes from the process table when the line has a process key, else from the string-keyed map.
 * Both routes end in add(), except for a success, which drops state instead. A full table is
 * emptied before a reference into it is taken, since clearing it afterwards would leave that
 * reference dangling.
 */
#include "attempt_counter.hpp"

#include <algorithm>
#include <utility>

namespace vekdor::sshd_watch {

// A cap of 0 is raised to 1, as add() would otherwise clamp each attempt line to nothing.
attempt_counter::attempt_counter(std::uint32_t most_per_line, std::size_t most_entries)
    : most_per_line(std::max<std::uint32_t>(most_per_line, 1)), most_entries(most_entries) {}

std::uint32_t attempt_counter::add(connection& seen, outcome kind, evidence source,
                                   std::uint32_t times) const {
  if (kind == outcome::follow_up) {
    seen.followed = true;
  } else if (kind == outcome::attempt) {
    std::uint32_t& writer = seen.writers[static_cast<std::size_t>(source)];
    // With a cap of 5, a line folded 1000 times adds 5, and the writer stops at 10 however many
    // lines follow.
    writer = std::min(writer + std::min(times, most_per_line), most_per_line * 2);
  } else {
    return 0;
  }
  std::uint32_t attempts = seen.followed ? 1 : 0;
  for (const std::uint32_t writer : seen.writers) {
    attempts = std::max(attempts, writer);
  }
  if (attempts <= seen.counted) {
    return 0;
  }
  const std::uint32_t added = attempts - seen.counted;
  seen.counted = attempts;
  return added;
}

std::uint32_t attempt_counter::count_without_process(const located& where, outcome kind,
                                                     evidence source, std::uint32_t times) {
  const std::string address = where.address.text();
  const std::string unclaimed_key = address + " -";
  if (kind == outcome::success) {
    connections.erase(unclaimed_key);
    connections.erase(address + ' ' + std::to_string(where.port));
    return 0;
  }
  if (connections.size() >= most_entries) {
    connections.clear();
  }
  if (where.port == 0) {
    return add(connections[unclaimed_key], kind, source, times);
  }
  connection& seen = connections[address + ' ' + std::to_string(where.port)];
  // The lookup and the erase below leave `seen` valid, since unordered_map keeps references to its
  // other elements.
  const auto pending = connections.find(unclaimed_key);
  if (pending != connections.end() && kind != outcome::notice) {
    // The port-less lines already counted were this connection's.
    for (std::size_t i = 0; i < 3; ++i) {
      seen.writers[i] = std::min(seen.writers[i] + pending->second.writers[i], most_per_line * 2);
    }
    seen.followed = seen.followed || pending->second.followed;
    // Carrying `counted` over stops a second count: a port-less PAM error returned 1, so the
    // "Failed" line that claims it finds one attempt already counted and returns 0.
    seen.counted += pending->second.counted;
    connections.erase(pending);
  }
  return add(seen, kind, source, times);
}

std::optional<located> attempt_counter::settle(const sshd_line& line) const {
  if (line.sure && !line.needs_process) {
    return line.candidates[0];  // no look-up: most lines of a flood
  }
  const process* known = line.process == 0 ? nullptr : processes.find(line.process);
  if (known == nullptr || known->address.empty()) {
    return std::nullopt;
  }
  if (line.needs_process) {
    return located{known->address, known->port};
  }
  // The candidate its process named before; a port, where both have one,
  // must match too.
  const located* match = nullptr;
  for (std::uint8_t i = 0; i < line.candidate_count; ++i) {
    const located& candidate = line.candidates[i];
    if (candidate.address.view() != known->address ||
        (candidate.port != 0 && known->port != 0 && candidate.port != known->port)) {
      continue;
    }
    if (match != nullptr && match->address != candidate.address) {
      return std::nullopt;
    }
    match = &candidate;
  }
  if (match == nullptr) {
    return std::nullopt;
  }
  return *match;
}

counted_line attempt_counter::count(const sshd_line& line) {
  std::optional<located> where = settle(line);
  if (!where) {
    return {};
  }
  counted_line result{line.kind, {}, 0};
  if (line.process == 0) {
    result.failures = count_without_process(*where, line.kind, line.source, line.times);
  } else if (line.kind == outcome::success) {
    processes.erase(line.process);
    if (!connections.empty()) {  // only logs without process ids fill it
      connections.erase(where->address.text() + " -");
    }
  } else {
    if (processes.size() >= most_entries) {
      processes.clear();
    }
    // Notices pass here too: they add no failures, but they record the address that settle() later
    // looks up for this process.
    process& known = processes[line.process];
    if (where->address.view() != known.address ||
        (where->port != 0 && known.port != 0 && where->port != known.port)) {
      // A newly created entry has an empty address, so it is also filled in here.
      known = process{where->address.text(), where->port, {}};  // a new connection, or a reused id
    } else if (known.port == 0) {
      known.port = where->port;
    }
    result.failures = add(known.attempts, line.kind, line.source, line.times);
  }
  result.address = where->address.text();
  return result;
}

std::uint32_t attempt_counter::failures(const auth_event& event) {
  sshd_line line;
  line.kind = event.kind;
  line.source = event.source;
  line.candidates[0] = located{event.address, event.port};
  line.candidate_count = 1;
  line.sure = true;
  line.times = event.times;
  line.process = event.process;
  return count(line).failures;
}

}  // namespace vekdor::sshd_watch
