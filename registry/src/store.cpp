// The ban store: loading it at construction and rewriting it after each
// change of the ban list.
#include <string_view>

#include "durable_file.hpp"
#include "store_line.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

void sentrel::load_db() {
  std::string contents;
  if (!durable_file::read(db_path, contents)) {
    return;  // no store yet: nothing banned
  }
  const std::string_view text(contents);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();  // a last line without its line feed still counts
    }
    banned.push_back(store::parse_line(text.substr(start, end - start)));
    start = end + 1;
  }
}

bool sentrel::update_db() {
  std::string contents;
  std::size_t size = 0;
  for (const _ban& ban : banned) {
    size += ban.ip.size() + 22;
  }
  contents.reserve(size);
  for (const _ban& ban : banned) {
    store::append_line(contents, ban);
  }
  return durable_file::replace(db_path, contents, new_store_mode);
}

}  // namespace vekdor
