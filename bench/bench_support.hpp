// What the benchmarks share: the instant stand-in firewall on PATH, a scratch
// directory, store files of a given size and registries that are built once
// and kept for the whole run (destroying one can take up to a second, the
// rest of its sweeper's current one-second wait).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "never_expires.hpp"
#include "numbered_address.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::bench {

// Long enough that nothing expires during a run.
using testing::never_expires_minutes;
constexpr std::int64_t never_expires_seconds = std::int64_t{never_expires_minutes} * 60;
// A failure limit that counting never reaches.
constexpr std::uint32_t unreachable_limit = 0xFFFFFFFFU;

// Puts the instant stand-in `sudo` first on PATH. Call once from main, before
// any registry or other thread exists.
void use_instant_firewall();

// The run's scratch directory, removed at exit.
const std::string& scratch_dir();

// Distinct addresses come from testing::numbered_address (numbered_address.hpp).
using testing::numbered_address;
using testing::numbered_addresses;

// An address that no benchmark puts on a list.
inline const std::string absent_address = "192.0.2.1";

// Writes a store of `count` lines (numbered_address(0), numbered_address(1),
// ...), each banned at `banned_at`, to a new file in the scratch directory; returns its path.
std::string write_store(std::size_t count, std::time_t banned_at);

// `count` bans of numbered_address(0), numbered_address(1), ..., each made at
// `banned_at`.
std::vector<_ban> bans(std::size_t count, std::time_t banned_at);

// Registries kept for the whole run, built on the first call for a size,
// which must come from a single thread (a threaded benchmark's Setup hook);
// later calls only look the registry up and may come from any thread.
//   loaded_registry: `count` bans loaded from a store, none expiring.
//   counting_registry: `counters` failure counters of numbered_address(i), each
//     counted once, none expiring and none near the limit.
//   white_listed_registry: a whitelist of `entries` addresses.
sentrel& loaded_registry(std::size_t count);
sentrel& counting_registry(std::size_t counters);
sentrel& white_listed_registry(std::size_t entries);

// Seconds that add_white_list took to fill white_listed_registry(entries);
// negative before that registry exists.
double white_list_fill_seconds(std::size_t entries);

// Destroys `registries` all at once, one thread each, so that their
// one-second sweeper stops overlap; leaves the vector empty.
void destroy_together(std::vector<std::unique_ptr<sentrel>>& registries);

// Destroys the kept registries. Call once from main after the run.
void release_kept_registries();

}  // namespace vekdor::bench
