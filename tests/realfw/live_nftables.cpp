#include "live_nftables.hpp"

#include <algorithm>
#include <regex>
#include <sstream>
#include <utility>

#include "live_firewall.hpp"

namespace vekdor::testing {

namespace {

std::vector<std::string> listed_once(const std::string& table, const std::string& set) {
  const std::string listing = shell_output("nft list set inet " + table + " " + set);
  std::vector<std::string> elements;
  const std::string opening = "elements = {";
  const std::size_t start = listing.find(opening);
  if (start == std::string::npos) {
    return elements;
  }
  const std::size_t end = listing.find('}', start);
  std::istringstream items(listing.substr(start + opening.size(), end - start - opening.size()));
  for (std::string item; std::getline(items, item, ',');) {
    std::istringstream words(item);
    std::string address;
    if (words >> address) {
      elements.push_back(address);
    }
  }
  std::sort(elements.begin(), elements.end());
  return elements;
}

}  // namespace

// The kernel sends a large set's listing in parts, each walking the set's
// hash table again and skipping what was sent; while the table is being
// resized (it is, just after a large transaction) a listing can miss or
// repeat elements. Two listings that agree are the set.
std::vector<std::string> set_elements(const std::string& table, const std::string& set) {
  std::vector<std::string> elements = listed_once(table, set);
  for (int again = 0; again < 10; ++again) {
    std::vector<std::string> next = listed_once(table, set);
    if (next == elements) {
      break;
    }
    elements = std::move(next);
  }
  return elements;
}

bool set_covers(const std::string& set, const std::string& address, const std::string& table) {
  return shell_output("nft get element inet " + table + " " + set + " '{ " + address +
                      " }' >/dev/null 2>&1 && echo held || echo not") == "held\n";
}

std::vector<std::string> banned_elements(const std::string& table) {
  std::vector<std::string> elements = set_elements(table, "banned_ipv4");
  const std::vector<std::string> ipv6 = set_elements(table, "banned_ipv6");
  elements.insert(elements.end(), ipv6.begin(), ipv6.end());
  return elements;
}

std::string table_listing(const std::string& table) {
  // The time an element has left changes from one listing to the next.
  static const std::regex expires(" expires [0-9a-z]+");
  return std::regex_replace(shell_output("nft list table inet " + table), expires, "");
}

}  // namespace vekdor::testing
