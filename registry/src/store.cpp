// The ban store: loading it at construction and rewriting it after each
// change of the ban list.
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "durable_file.hpp"
#include "line_reader.hpp"
#include "store_line.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

void sentrel::load_db() {
  line_reader store_file(db_path);
  if (!store_file.is_open()) {
    return;  // no store yet: nothing banned
  }
  // Store lines are hardly ever shorter than 10 bytes ("1.2.3.4-5\n"), so
  // this makes room for all of them at once instead of growing the list by
  // doubling. Capacity beyond the real count is never touched, so it costs no
  // memory, and later bans grow into it; a file of shorter lines still loads.
  std::vector<_ban> loaded;
  loaded.reserve(store_file.size() / 10 + 1);
  for (std::string_view line; store_file.next(line);) {
    loaded.push_back(store::parse_line(line));
    _ban& ban = loaded.back();
    if (ban.expires_at == 0) {  // a line without its own expiry lasts one ban
      ban.expires_at = ban.banned_at > std::numeric_limits<std::time_t>::max() - ban_seconds
                           ? std::numeric_limits<std::time_t>::max()
                           : ban.banned_at + ban_seconds;
    }
  }
  banned = std::move(loaded);
}

bool sentrel::update_db() {
  return durable_file::replace(db_path, store::write_contents(banned, store_buffer),
                               new_store_mode);
}

}  // namespace vekdor
