// The ban store as the registry uses it: loading it at construction, and
// storing each batch of changes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ban_store.hpp"
#include "common/network.hpp"
#include "pending_change.hpp"
#include "sentrel_impl.hpp"

namespace vekdor {

void sentrel_impl::load_db() {
  std::vector<_ban> loaded = store->load();
  // One record per address: a later line for an address already loaded (in
  // any spelling) replaces the earlier one in place when it expires later.
  // Record ids are list positions plus one.
  by_address.reserve(loaded.size());
  std::size_t kept = 0;
  for (std::size_t at = 0; at < loaded.size(); ++at) {
    const auto [place, is_new] = by_address.try_emplace(index_name(loaded[at].ip));
    if (!is_new) {
      _ban& earlier = loaded[place->second.record - 1];
      if (loaded[at].expires_at > earlier.expires_at) {
        earlier = std::move(loaded[at]);
      }
      continue;
    }
    place->second.record = kept + 1;
    index_prefix(place->first, true);
    if (kept != at) {
      loaded[kept] = std::move(loaded[at]);
    }
    ++kept;
  }
  loaded.resize(kept);
  banned = std::move(loaded);
  banned_ids.resize(banned.size());
  for (std::size_t at = 0; at < banned.size(); ++at) {
    banned_ids[at] = at + 1;
  }
  last_id = banned.size();
}

bool sentrel_impl::store_batch(const std::vector<pending_change*>& batch, std::size_t added,
                               bool lifted) {
  // A blocklist's bans go by rewrite, never by append: a torn append could
  // leave part of a list stored, and the next start would apply that part.
  const bool lists = std::any_of(batch.begin(), batch.end(), [](const pending_change* change) {
    return !change->record.source.empty();
  });
  bool ok = lifted || lists ? store->rewrite(banned) : store->append(banned, banned.size() - added);
  for (const pending_change* change : batch) {
    if (change->what == pending_change::kind::ban && !change->imported &&
        change->record.source.empty()) {
      ok = store->record(change->name, change->record.banned_at, change->record.expires_at) && ok;
    }
  }
  return ok;
}

}  // namespace vekdor
