// Cutting input into bounded lines, however it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_splitter.hpp"

namespace {

// Feeds text to line_splitter in pieces and collects the lines it hands back and how often it
// reports one as too long, so that a test can compare both.
struct collected {
  std::vector<std::string> lines;
  int overlong = 0;
};

collected split(const std::vector<std::string>& pieces, std::size_t longest) {
  collected out;
  vekdor::sshd_watch::line_splitter splitter(
      longest, [&out](std::string_view line) { out.lines.emplace_back(line); },
      [&out] { ++out.overlong; });
  for (const std::string& piece : pieces) {
    splitter.feed(piece);
  }
  // The last line may have no newline, so it comes out only here: "fg" in the first test.
  splitter.finish();
  return out;
}

TEST(LineSplitter, JoinsPiecesAndDropsOverlongLinesWhole) {
  const collected whole = split({"ab\ncd", "e\n\nf", "g"}, 10);
  EXPECT_EQ(whole.lines, (std::vector<std::string>{"ab", "cde", "", "fg"}));
  EXPECT_EQ(whole.overlong, 0);

  // An overlong line, fed in pieces, is dropped up to its end, once.
  const collected capped = split({"12345", "6789012", "345\nok\n", std::string(50, 'x')}, 10);
  EXPECT_EQ(capped.lines, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(capped.overlong, 2);

  // The limit itself is allowed: 10 bytes pass, 11 do not.
  const collected exact = split({"1234567890\n12345678901\n"}, 10);
  EXPECT_EQ(exact.lines, (std::vector<std::string>{"1234567890"}));
  EXPECT_EQ(exact.overlong, 1);
}

}  // namespace
