// The ban store: loading it at construction and rewriting it after a change
// of the ban list.
#include "ban_store.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

void sentrel::load_db() { banned = store->load(); }

bool sentrel::update_db() { return store->rewrite(banned); }

}  // namespace vekdor
