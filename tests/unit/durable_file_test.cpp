// The one durable-file writer: never through a link, at a planted name or at
// the target; the permission bits it gives.
#include "common/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

unsigned mode_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(DurableFileTest, NeverWritesThroughALink) {
  const temp_dir dir;
  const temp_dir elsewhere;
  const std::string victim = elsewhere.file("victim");
  write_file(victim, "not ours\n");
  const std::string target = dir.file("sentrel.prom");
  // Fixed names a careless writer uses, and names of the random ones' shape.
  const char* planted[] = {".tmp", ".new", ".XXXXXX", ".000000", ".aaaaaa", "~"};
  for (const char* suffix : planted) {
    std::filesystem::create_symlink(victim, target + suffix);
  }
  for (int write = 0; write < 20; ++write) {
    ASSERT_EQ(durable_file::replace(target, std::to_string(write) + "\n", 0644),
              durable_file::replaced::durably);
  }
  EXPECT_EQ(read_file(target), "19\n");
  EXPECT_EQ(read_file(victim), "not ours\n");
  EXPECT_EQ(names_in(dir.path()).size(), 1 + std::size(planted));  // no temporary left

  // A target that is a link is refused, and stays the link it was.
  const std::string linked = dir.file("linked");
  std::filesystem::create_symlink(victim, linked);
  errno = 0;
  EXPECT_EQ(durable_file::replace(linked, "new\n", 0644), durable_file::replaced::not_at_all);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(std::filesystem::read_symlink(linked), victim);
  EXPECT_EQ(read_file(victim), "not ours\n");
  EXPECT_EQ(names_in(dir.path()).size(), 2 + std::size(planted));
}

TEST(DurableFileTest, ModeOfANewFileOrTheOneItReplaces) {
  const temp_dir dir;
  struct mode_case {
    const char* name;
    unsigned existing;  // 0: no file before
    unsigned mode;
    unsigned expected;
  };
  const mode_case cases[] = {
      {"a new file gets the mode, whatever the umask", 0, 0640, 0640},
      {"a file of ours keeps its bits", 0600, 0644, 0600},
      {"set-user-ID, set-group-ID and sticky bits are never copied", 06755, 0644, 0755},
      {"a mode's own special bits are dropped", 0, 04755, 0755},
  };
  const mode_t old_umask = ::umask(077);
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("file");
    std::filesystem::remove(path);
    if (c.existing != 0) {
      write_file(path, "old\n");
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    ASSERT_EQ(durable_file::replace(path, "new\n", c.mode), durable_file::replaced::durably);
    EXPECT_EQ(mode_of(path), c.expected);
    EXPECT_EQ(read_file(path), "new\n");
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace vekdor::testing
