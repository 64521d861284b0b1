// The ban store as the registry uses it: loading it at construction, and
// storing each batch of changes.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ban_store.hpp"
#include "pending_change.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

void sentrel::load_db() {
  std::vector<_ban> loaded = store->load();
  // One record per address: a later line for an address already loaded (in
  // any spelling) replaces the earlier one in place when it expires later.
  std::unordered_map<std::string, std::size_t> first_at;
  first_at.reserve(loaded.size());
  std::size_t kept = 0;
  for (std::size_t at = 0; at < loaded.size(); ++at) {
    const auto [place, is_new] = first_at.try_emplace(index_name(loaded[at].ip), kept);
    if (!is_new) {
      _ban& earlier = loaded[place->second];
      if (loaded[at].expires_at > earlier.expires_at) {
        earlier = std::move(loaded[at]);
      }
      continue;
    }
    if (kept != at) {
      loaded[kept] = std::move(loaded[at]);
    }
    ++kept;
  }
  loaded.resize(kept);
  banned = std::move(loaded);
  banned_ids.reserve(banned.size());
  by_address.reserve(banned.size());
  for (auto& [name, at] : first_at) {
    by_address[name].record = at + 1;
  }
  for (std::size_t at = 0; at < banned.size(); ++at) {
    banned_ids.push_back(at + 1);
  }
  last_id = banned.size();
}

bool sentrel::store_batch(const std::vector<pending_change*>& batch, std::size_t added,
                          bool lifted) {
  bool ok = lifted ? store->rewrite(banned) : store->append(banned, banned.size() - added);
  for (const pending_change* change : batch) {
    if (change->what == pending_change::kind::ban && !change->imported) {
      ok = store->record(change->name, change->record.banned_at, change->record.expires_at) && ok;
    }
  }
  return ok;
}

}  // namespace vekdor
