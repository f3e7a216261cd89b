/*
 * Checks restrict_to_owner and read_file_tail on real files in a temporary directory that each
 * test makes for itself. Each test runs a table of cases, then paths that need their own setup.
 * The two functions differ on a missing path: one counts it as success, the other throws.
 */
#include "dlpc900/support/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {
namespace fs = std::filesystem;

// stat follows links, so for a link this gives the target's bits; the mask keeps setuid, setgid
// and sticky along with the permissions.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RestrictToOwner, TakesOtherUsersBitsOffButNeverThroughALink) {
  testing::TempDir dir;
  testing::write_file(dir / "target.json", "{}");
  fs::create_symlink(dir / "target.json", dir / "link.json");
  fs::create_directory(dir / "folder");
  for (const char* name : {"open.json", "read_only.json", "private.json"})
    testing::write_file(dir / name, "{}");
  // Group and other bits go and the rest stays: 02664 & ~077 is 02600, setgid included. A true
  // result means the file ends up private, even if nothing had to change.
  const struct {
    const char* name;
    unsigned before;
    bool result;
    unsigned after;  // of the file behind the name
  } cases[] = {
      {"folder", 0755, true, 0700},
      {"open.json", 02664, true, 02600},
      {"read_only.json", 0444, true, 0400},  // owner bits are never widened
      {"private.json", 0600, true, 0600},
      {"link.json", 0644, false, 0644},  // the file behind the link keeps its bits
  };
  for (const auto& c : cases) {
    ::chmod((dir / c.name).c_str(), c.before);
    EXPECT_EQ(restrict_to_owner(dir / c.name), c.result) << c.name;
    EXPECT_EQ(mode_of(dir / c.name), c.after) << c.name;
  }
  EXPECT_TRUE(restrict_to_owner(dir / "missing.json"));
  // Another user's file stays as it is (only root can make one here).
  testing::write_file(dir / "theirs.json", "{}");
  ::chmod((dir / "theirs.json").c_str(), 0644);
  // Without the privilege to give the file away, chown fails and these checks are skipped.
  if (::chown((dir / "theirs.json").c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(restrict_to_owner(dir / "theirs.json"));
    EXPECT_EQ(mode_of(dir / "theirs.json"), 0644u);
  }
}

TEST(ReadFileTail, GivesTheLastBytesAndWhereTheyBeginButNeverReadsThroughALink) {
  testing::TempDir dir;
  testing::write_file(dir / "log", "0123456789");
  const struct {
    std::size_t max_bytes;
    const char* bytes;
    std::uint64_t offset;
  } cases[] = {{4, "6789", 6}, {10, "0123456789", 0}, {64, "0123456789", 0}, {0, "", 10}};
  for (const auto& c : cases) {
    // The offset is the file size less the bytes returned: 10 - 4 = 6, while a limit of 64 is cut
    // to 10 and gives 0.
    const FileTail tail = read_file_tail(dir / "log", c.max_bytes);
    EXPECT_EQ(tail.bytes, c.bytes) << c.max_bytes;
    EXPECT_EQ(tail.offset, c.offset) << c.max_bytes;
  }
  fs::create_symlink(dir / "log", dir / "link");
  testing::expect_error<OSError>(
      [&] { read_file_tail(dir / "link", 4); },
      "Refusing to follow the symbolic link in place of '" + (dir / "link").string() + "'");
  testing::expect_error<FileNotFoundError>(
      [&] { read_file_tail(dir / "missing", 4); },
      "[Errno 2] No such file or directory: '" + (dir / "missing").string() + "'");
}

}  // namespace
}  // namespace dlpc900::support
