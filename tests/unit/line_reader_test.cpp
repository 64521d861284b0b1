// Reading a file line by line through the store loader's buffer.
#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& contents) {
  vekdor::testing::temp_dir dir;
  const std::string path = dir.file("lines");
  vekdor::testing::write_file(path, contents);
  vekdor::line_reader reader(path);
  EXPECT_TRUE(reader.is_open());
  EXPECT_EQ(reader.size(), contents.size());
  std::vector<std::string> lines;
  for (std::string_view line; reader.next(line);) {
    lines.emplace_back(line);
  }
  return lines;
}

TEST(LineReader, SplitsAtLineFeedsOnly) {
  using strings = std::vector<std::string>;
  EXPECT_EQ(lines_of(""), strings{});
  EXPECT_EQ(lines_of("a\n"), strings{"a"});
  EXPECT_EQ(lines_of("a\nb"), (strings{"a", "b"}));  // the last line needs no line feed
  EXPECT_EQ(lines_of("\n\n"), (strings{"", ""}));
  EXPECT_EQ(lines_of("a\r\nb\n"), (strings{"a\r", "b"}));
  EXPECT_EQ(lines_of(std::string("a\0b\n", 4)), strings{std::string("a\0b", 3)});
}

TEST(LineReader, LinesAcrossAndBeyondTheBuffer) {
  // Lines of every length up to a few hundred bytes cross the 64 KiB buffer's
  // end at every offset; one line is longer than the buffer itself.
  std::vector<std::string> expected;
  std::string contents;
  for (int i = 0; i < 3000; ++i) {
    expected.emplace_back(static_cast<std::size_t>(i % 331), static_cast<char>('a' + i % 26));
  }
  expected.insert(expected.begin() + 1500, std::string(200000, 'z'));
  for (const std::string& line : expected) {
    contents += line + "\n";
  }
  EXPECT_EQ(lines_of(contents), expected);
}

TEST(LineReader, MissingFileIsNotOpen) {
  vekdor::testing::temp_dir dir;
  EXPECT_FALSE(vekdor::line_reader(dir.file("missing")).is_open());
}

}  // namespace
