// Which firewall holds the stored bans, kept beside the store, and the move
// of those bans when the registry's firewall is another one.
//
// The file `db_path`.firewall holds one line: "ufw", or "nftables TABLE"
// (docs/store-format.md). A store without it (written before it existed) is
// taken to be held by the firewall of the registry that opens it.
#pragma once

#include <string>
#include <vector>

#include "firewall/backend.hpp"

namespace vekdor {
struct options;
}  // namespace vekdor

namespace vekdor::firewall {

// The record's line for `settings`: "ufw" or "nftables TABLE".
std::string holder_name(const options& settings);

// Called at construction, after `current` has been reconciled with `rules`
// (the stored bans). When `record_path` names another firewall than
// `settings`, puts every stored ban in force in `current` (ufw keeps no state
// the reconcile could load, so each gets its deny rule), then lifts them from
// the old firewall (ufw: one deletion per ban; nftables: its table is
// dropped, unless another registry owns it now, table_owner), and only then names `settings`'
// firewall in the record (through durable_file::replace): a crash at any step leaves the record on
// the old firewall, and the next start does the move again. A ban the new firewall refuses keeps
// the move from happening (the old keeps its rules; said through options::diagnostics); an old rule
// that cannot be lifted is said there too, with the command that lifts it, and the move completes.
// Never throws for the old firewall or the record; throws what `current` throws.
void move_bans_to(const options& settings, backend& current, const std::vector<rule>& rules,
                  const std::string& record_path);

}  // namespace vekdor::firewall
