#include "dlpc900/support/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {
namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();

  static std::string read(const fs::path& p) { return testing::read_file(p); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicWriteTest, WritesBytesUnchangedAndReplacesTheTarget) {
  const fs::path target = dir_ / "plan.yaml";
  atomic_write(target, std::string_view("old\n"));
  EXPECT_EQ(mode_of(target), 0600u);  // owner-only, as the temporary file was created
  // Embedded NUL and CR LF must come through untouched.
  const std::string text("line1\r\nzeil\xC3\xA9 \xE9\x80\x9A\n\0tail", 23);
  atomic_write(target, text);
  EXPECT_EQ(read(target), text);
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  atomic_write(target, std::span<const std::uint8_t>(bytes));
  EXPECT_EQ(read(target), std::string("\0\1\2\xFF", 4));
  EXPECT_EQ(names(), std::vector<std::string>{"plan.yaml"});
}

TEST_F(AtomicWriteTest, KeepsPermissionBitsOnlyWhenAsked) {
  const fs::path target = dir_ / "shared.yaml";
  atomic_write(target, std::string_view("a"));
  ::chmod(target.c_str(), 0644);
  atomic_write(target, std::string_view("b"), {.keep_permissions = true});
  EXPECT_EQ(mode_of(target), 0644u);
  atomic_write(target, std::string_view("c"));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicWriteTest, CreatesMissingFoldersOnlyWhenAsked) {
  const fs::path target = dir_ / "a" / "b" / "wave.awf";
  try {
    atomic_write(target, std::string_view("x"));
    FAIL() << "missing folder accepted";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("[Errno 2]"), std::string::npos);
  }
  atomic_write(target, std::string_view("x"), {.create_parents = true});
  EXPECT_EQ(read(target), "x");
}

// Asked to, the writer refuses a link in place of the target's folder, to a folder or to nothing,
// and writes nothing anywhere; by default it writes through such a link as before.
TEST_F(AtomicWriteTest, ALinkInPlaceOfTheFolderIsRefusedOnlyWhenAsked) {
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  fs::create_symlink(real, dir_ / "linked");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const fs::path& folder : {dir_ / "linked", dir_ / "dangling"}) {
    try {
      atomic_write(folder / "index.json", std::string_view("{}"), {.refuse_linked_folder = true});
      ADD_FAILURE() << folder << " followed";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_code(), ELOOP);
      EXPECT_EQ(std::string(e.what()),
                "Refusing to follow the symbolic link in place of '" + folder.string() + "'");
    }
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nowhere")));
  atomic_write(dir_ / "linked" / "index.json", std::string_view("{}"));
  EXPECT_EQ(names(), std::vector<std::string>{"real/index.json"});
}

// A link in the target's place, alone or in a chain, relative or absolute, leads the write to the
// file it names: that file gets the data (keeping its bits when asked) and every link stays. A
// link naming nothing names the file to create. Asked to, the writer replaces the link instead.
TEST_F(AtomicWriteTest, WritesTheFileALinkInTheTargetsPlaceNames) {
  const fs::path runs = dir_ / "runs";
  fs::create_directory(runs);
  const fs::path real = runs / "real.yaml";
  const struct {
    const char* label;
    std::vector<std::pair<fs::path, fs::path>> links;  // (link, what it names), made in order
    bool target_exists;
  } cases[] = {
      {"relative link", {{dir_ / "current.yaml", "runs/real.yaml"}}, true},
      {"absolute link", {{dir_ / "current.yaml", real}}, true},
      {"chain of links",
       {{runs / "latest.yaml", "real.yaml"}, {dir_ / "current.yaml", "runs/latest.yaml"}},
       true},
      {"link naming nothing yet", {{dir_ / "current.yaml", "runs/real.yaml"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.target_exists) {
      testing::write_file(real, "old\n");
      ::chmod(real.c_str(), 0644);
    }
    for (const auto& [link, named] : c.links) fs::create_symlink(named, link);
    atomic_write(dir_ / "current.yaml", std::string_view("new\n"), {.keep_permissions = true});
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(link.first)) << link.first;
    EXPECT_EQ(read(real), "new\n");
    EXPECT_EQ(mode_of(real), c.target_exists ? 0644u : 0600u);
    std::vector<std::string> files;  // no temporary left in either folder
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"real.yaml"});
    for (const auto& link : c.links) fs::remove(link.first);
    fs::remove(real);
  }

  testing::write_file(real, "old\n");
  fs::create_symlink("runs/real.yaml", dir_ / "current.yaml");
  atomic_write(dir_ / "current.yaml", std::string_view("new\n"), {.replace_link = true});
  EXPECT_FALSE(fs::is_symlink(dir_ / "current.yaml"));
  EXPECT_EQ(read(dir_ / "current.yaml"), "new\n");
  EXPECT_EQ(read(real), "old\n");
}

// A file whose bits do not let us write it is not replaced, whichever way the write reaches it
// (by name, through a link, in pieces), even by a process the system would let write it: the
// ordinary permission error, the old bytes, no temporary. A store that owns its file replaces it.
TEST_F(AtomicWriteTest, AFileWeMayNotWriteIsKeptUnlessTheStoreOwnsIt) {
  const fs::path file = dir_ / "plan.yaml";
  const fs::path link = dir_ / "current.yaml";
  const struct {
    const char* label;
    unsigned mode;
    fs::path written;  // the name the write is given
    AtomicWriteOptions options;
    bool in_pieces;
    bool replaced;
  } cases[] = {
      {"read-only", 0444, file, {.keep_permissions = true}, false, false},
      {"only others may write", 0466, file, {}, false, false},
      {"through a link", 0444, link, {.keep_permissions = true}, false, false},
      {"in pieces", 0400, file, {}, true, false},
      {"writable", 0644, file, {.keep_permissions = true}, false, true},
      {"store-owned", 0444, file, {.replace_link = true}, false, true},
  };
  fs::create_symlink("plan.yaml", link);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_file(file, "old\n");
    ::chmod(file.c_str(), c.mode);
    int error_code = 0;
    try {
      if (c.in_pieces) {
        AtomicFileWriter writer(c.written, c.options);
        writer.write("new\n");
        writer.commit();
      } else {
        atomic_write(c.written, std::string_view("new\n"), c.options);
      }
    } catch (const OSError& e) {
      error_code = e.error_code();
      EXPECT_NE(std::string(e.what()).find(c.written.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(error_code, c.replaced ? 0 : EACCES);
    EXPECT_EQ(read(file), c.replaced ? "new\n" : "old\n");
    if (!c.replaced) EXPECT_EQ(mode_of(file), c.mode);
    std::vector<std::string> entries;  // no temporary left
    for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"current.yaml", "plan.yaml"}));
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(file);
  }
}

// What sits at the target's name and is no regular file is refused before anything is written, as
// a folder is, whether it is named or reached through a link, by the store that owns the name too:
// a save over a pipe or a device node would otherwise put a file in its place. The check that
// writers of several files run first meets the same refusal as the write itself, touching nothing.
TEST_F(AtomicWriteTest, WhatIsNoRegularFileIsRefusedBeforeAnythingIsWritten) {
  const fs::path target = dir_ / "out.yaml";
  const fs::path link = dir_ / "current.yaml";
  enum class Kind { FIFO, DEVICE, FOLDER, READ_ONLY, LINK_TO_FILE };
  const struct {
    const char* label;
    Kind kind;
    fs::path written;
    AtomicWriteOptions options;
    int error_code;  // 0: written
  } cases[] = {
      {"pipe", Kind::FIFO, target, {}, ENOTSUP},
      {"pipe in a store's place", Kind::FIFO, target, {.replace_link = true}, ENOTSUP},
      {"pipe through a link", Kind::FIFO, link, {}, ENOTSUP},
      {"device node", Kind::DEVICE, target, {.keep_permissions = true}, ENOTSUP},
      {"device node through a link", Kind::DEVICE, link, {}, ENOTSUP},
      {"empty folder", Kind::FOLDER, target, {}, EISDIR},
      {"read-only file", Kind::READ_ONLY, target, {}, EACCES},
      {"read-only file the store owns", Kind::READ_ONLY, target, {.replace_link = true}, 0},
      {"a store's link to a file", Kind::LINK_TO_FILE, link, {.replace_link = true}, 0},
  };
  const auto kind_of = [](const fs::path& p) { return fs::symlink_status(p).type(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    switch (c.kind) {
      case Kind::FIFO:
        ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
        break;
      case Kind::DEVICE:
        // The same device as /dev/null, made here so that a failing write never reaches that one.
        if (::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
          GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
        break;
      case Kind::FOLDER:
        fs::create_directory(target);
        break;
      case Kind::READ_ONLY:
      case Kind::LINK_TO_FILE:
        testing::write_file(target, "old\n");
        ::chmod(target.c_str(), c.kind == Kind::READ_ONLY ? 0444 : 0644);
        break;
    }
    if (c.written == link) fs::create_symlink("out.yaml", link);
    const fs::file_type before = kind_of(target);
    const auto error_of = [](const std::function<void()>& act) {
      try {
        act();
      } catch (const OSError& e) {
        return e.error_code();
      }
      return 0;
    };
    EXPECT_EQ(error_of([&] { check_atomic_write(c.written, c.options); }), c.error_code);
    EXPECT_EQ(kind_of(target), before);
    EXPECT_EQ(error_of([&] { atomic_write(c.written, std::string_view("new\n"), c.options); }),
              c.error_code);
    if (c.error_code != 0) {
      EXPECT_EQ(kind_of(target), before);
      EXPECT_EQ(error_of([&] {
                  AtomicFileWriter writer(c.written, c.options);
                  writer.write("new\n");
                  writer.commit();
                }),
                c.error_code);
      EXPECT_EQ(kind_of(target), before);
      if (c.kind == Kind::READ_ONLY) {
        EXPECT_EQ(read(target), "old\n");
      }
    } else {
      EXPECT_EQ(read(c.written), "new\n");
      EXPECT_FALSE(fs::is_symlink(c.written));
      if (c.written == link) {
        EXPECT_EQ(read(target), "old\n");
      }
    }
    if (c.written == link) {
      EXPECT_EQ(fs::is_symlink(link), c.error_code != 0);
    }
    std::vector<std::string> temporaries;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".tmp") temporaries.push_back(e.path().filename());
    EXPECT_EQ(temporaries, std::vector<std::string>{});
    fs::remove_all(target);
    fs::remove(link);
  }
}

TEST_F(AtomicWriteTest, FailedRenameLeavesTargetAndNoTemporary) {
  // A non-empty folder cannot be replaced by a file: the rename is the step that fails.
  const fs::path target = dir_ / "busy";
  fs::create_directories(target);
  std::ofstream(target / "inside.txt") << "keep";
  try {
    atomic_write(target, std::string_view("new"));
    FAIL() << "rename over a folder succeeded";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_code(), EISDIR);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"busy/inside.txt"});
}

TEST_F(AtomicWriteTest, FailedWriteLeavesOldContentAndNoTemporary) {
  // A file-size limit makes write() fail part-way, like a full disk would.
  const fs::path target = dir_ / "trace.csv";
  atomic_write(target, std::string_view("previous"));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int error_code = 0;
  try {
    atomic_write(target, std::string(100000, 'x'));
  } catch (const OSError& e) {
    error_code = e.error_code();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error_code, EFBIG);
  EXPECT_EQ(read(target), "previous");
  EXPECT_EQ(names(), std::vector<std::string>{"trace.csv"});
}

TEST_F(AtomicWriteTest, FirstWriteRemovesOnlyItsOwnStaleTemporaries) {
  // An hour old: long before this process started, as a write killed in an earlier run leaves it.
  auto age = [](const fs::path& p) {
    timespec old_times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  fs::create_directory(dir_ / "elsewhere");
  const fs::path outside = dir_ / "elsewhere" / "kept.bin";
  std::ofstream(outside) << "x";
  age(outside);
  const struct {
    std::string name;
    bool stale;
    bool removed;
  } cases[] = {
      {".plan.yaml.ab_3cd9z.tmp", true, true},
      {".accounts.json.0123456789ab.tmp", true, true},  // the store's 12 hex digits
      {".plan.yaml.zz99yy88.tmp", false, false},        // may be a write in progress
      {".plan.yaml.abcdefg.tmp", true, false},          // one character short
      {".plan.yaml.abcdefghi.tmp", true, false},
      {".plan.yaml.ABCDEFGH.tmp", true, false},
      {".plan.yaml.abc-efgh.tmp", true, false},
      {"plan.yaml.abcdefgh.tmp", true, false},
      {".plan.yaml.abcdefgh.tmp.bak", true, false},
      {".plan.yaml.abcdefgh.part", true, false},
      {".other.yaml.abcdefgh.tmp", true, false},  // another target's
      {".accounts.json.abcdefgh.tmp", true, false},
      {".accounts.json.0123456789aZ.tmp", true, false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.name) << "partial";
    if (c.stale) age(dir_ / c.name);
  }
  // Links and folders named like a temporary are never followed or removed.
  fs::create_symlink(outside, dir_ / ".plan.yaml.linklink.tmp");
  age(dir_ / ".plan.yaml.linklink.tmp");
  fs::create_directory(dir_ / ".plan.yaml.foldered.tmp");
  age(dir_ / ".plan.yaml.foldered.tmp");
  // Another user's, in a shared folder, is theirs (only root can give one away here).
  const fs::path foreign = dir_ / ".plan.yaml.foreign1.tmp";
  std::ofstream(foreign) << "theirs";
  age(foreign);
  const bool given_away = ::lchown(foreign.c_str(), 65534, 65534) == 0;

  atomic_write(dir_ / "plan.yaml", std::string_view("new"));
  EXPECT_EQ(fs::exists(foreign), given_away);
  atomic_write(dir_ / "accounts.json", std::string_view("{}"), {.temp_hex_digits = 12});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".plan.yaml.linklink.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / ".plan.yaml.foldered.tmp"));
  EXPECT_EQ(read(outside), "x");
  EXPECT_EQ(read(dir_ / "plan.yaml"), "new");
}

// What a start finds in one of the program's folders after writes were killed: their temporaries
// (made here by really killing a writer) go, and so does nothing else.
TEST_F(AtomicWriteTest, TheTemporariesOfKilledWritesAreRemovedAndNothingElse) {
  // The killed writer works in this test's folder: a forked child, not a fresh run of the test.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const int hex_digits : {0, 12})
    EXPECT_EXIT(
        {
          AtomicFileWriter writer(dir_ / ("killed" + std::to_string(hex_digits) + ".json"),
                                  {.temp_hex_digits = hex_digits});
          writer.write(std::string(100000, 'x'));
          std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
  GTEST_FLAG_SET(death_test_style, style);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 2u);
  for (const std::string& name : left) EXPECT_TRUE(is_atomic_temp_name(name)) << name;

  // An hour old, as a start finds what an earlier run left.
  auto age = [](const fs::path& p) {
    timespec old_times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const fs::path outside = temp_.path().parent_path() / (temp_.path().filename().string() + "-x");
  std::ofstream(outside) << "x";
  const struct {
    std::string name;
    bool stale;
  } kept[] = {
      {".session.json.zz99yy88.tmp", false},  // may be a write under way
      {".session.json.abcdefg.tmp", true},    // one character short
      {".session.json.ABCDEFGH.tmp", true},
      {".session.json.0123456789aZ.tmp", true},
      {"session.json.abcdefgh.tmp", true},
      {".session.json.abcdefgh.tmp.bak", true},
      {"..abcdefgh.tmp", true},
      {".notes.tmp", true},
      {"session.json", true},
  };
  for (const auto& k : kept) {
    std::ofstream(dir_ / k.name) << "kept";
    if (k.stale) age(dir_ / k.name);
  }
  for (const std::string& name : left) age(dir_ / name);
  // Another user's file is not ours (only root can give one away).
  const fs::path foreign = dir_ / ".session.json.foreign1.tmp";
  std::ofstream(foreign) << "theirs";
  age(foreign);
  const bool given_away = ::lchown(foreign.c_str(), 65534, 65534) == 0;
  // Links and folders named like a temporary are never followed or removed.
  fs::create_symlink(outside, dir_ / ".session.json.linklink.tmp");
  fs::create_directory(dir_ / ".session.json.foldered.tmp");
  for (const char* name : {".session.json.linklink.tmp", ".session.json.foldered.tmp"})
    age(dir_ / name);

  EXPECT_EQ(remove_interrupted_temporaries(dir_), given_away ? 2u : 3u);
  EXPECT_EQ(fs::exists(foreign), given_away);
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(dir_ / k.name)) << k.name;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".session.json.linklink.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / ".session.json.foldered.tmp"));
  EXPECT_EQ(read(outside), "x");
  fs::remove(outside);
  // A folder that is a link is not ours to clean; a missing one is nothing to clean.
  fs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / ".a.json.abcdefgh.tmp") << "x";
  age(dir_ / "real" / ".a.json.abcdefgh.tmp");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  EXPECT_EQ(remove_interrupted_temporaries(dir_ / "linked"), 0u);
  EXPECT_EQ(remove_interrupted_temporaries(dir_ / "missing"), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "real" / ".a.json.abcdefgh.tmp"));
}

TEST(AtomicTempName, DotNameRandomTmp) {
  EXPECT_EQ(atomic_temp_name("/x/y/plan.yaml", "ab_3cd9z"), ".plan.yaml.ab_3cd9z.tmp");
}

}  // namespace
}  // namespace dlpc900::support
