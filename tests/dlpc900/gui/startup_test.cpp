// Start-up of the real program: the smoke test, the single-instance lock (a full disk included),
// the cleaning of what killed writes left, and a missing fix layer, each run as its own process
// with private home, XDG and LOCALAPPDATA folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLockFile>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "dlpc900/firmware_bridge.hpp"
#include "dlpc900/release.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

struct Launch {
  int exit_code = -1;
  // The messages of the log lines, in order.
  std::vector<std::string> messages;
  // Lines without the time stamp, level and thread fields (a trace's lines, and nothing else).
  std::vector<std::string> other_lines;
  std::string log;
};

class Startup : public ::testing::Test {
 protected:
  std::filesystem::path product() const { return dir_ / "localappdata" / "Quorvel"; }

  // The folder under which the program keeps its recovery, session, collaboration and update files.
  std::filesystem::path app_data() const { return dir_ / "home" / ".local" / "share" / "quorvel"; }

  // The command that runs quorvel with `args`; `platform` empty leaves QT_QPA_PLATFORM (and
  // DISPLAY) unset.
  std::vector<std::string> command(const std::vector<std::string>& args,
                                   const std::string& platform = {},
                                   const std::string& failing_layers = {}) {
    std::vector<std::string> command = {"/usr/bin/env"};
    for (const char* name :
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "QUORVEL_TEST_FAILING_PATCH_LAYERS",
          "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"})
      command.insert(command.end(), {"-u", name});
    auto folder = [&](const char* name) {
      std::filesystem::create_directories(dir_ / name);
      return (dir_ / name).string();
    };
    command.push_back("HOME=" + folder("home"));
    command.push_back("XDG_CONFIG_HOME=" + folder("home/.config"));
    command.push_back("XDG_DATA_HOME=" + folder("home/.local/share"));
    command.push_back("XDG_CACHE_HOME=" + folder("home/.cache"));
    command.push_back("LOCALAPPDATA=" + folder("localappdata"));
    if (!platform.empty()) command.push_back("QT_QPA_PLATFORM=" + platform);
    if (!failing_layers.empty())
      command.push_back("QUORVEL_TEST_FAILING_PATCH_LAYERS=" + failing_layers);
    command.push_back(build_path("quorvel").string());
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // Runs quorvel with `args` to its end. The child is started by posix_spawn through the program's
  // own runner, not QProcess: Qt starts children vfork-style (a clone sharing this address space),
  // and ThreadSanitizer then takes this test process itself for a forked child, ignores every later
  // access in it and stops it at the next thread it starts.
  Launch run(const std::vector<std::string>& args, const std::string& platform = {},
             const std::string& failing_layers = {}) {
    return run_command(command(args, platform, failing_layers));
  }
  // Runs `full_command` to its end and reads the log the program wrote into `log_folder`.
  Launch run_command(const std::vector<std::string>& full_command,
                     std::filesystem::path log_folder = {}) {
    Launch out;
    try {
      out.exit_code = static_cast<int>(
          run_bridge_process(full_command, /*capture_output=*/false, /*text=*/true, 180.0)
              .returncode);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    out.log = read_file((log_folder.empty() ? product() / "logs" : log_folder) / "quorvel.log");
    std::size_t start = 0;
    while (start < out.log.size()) {
      std::size_t end = out.log.find('\n', start);
      if (end == std::string::npos) end = out.log.size();
      const std::string line = out.log.substr(start, end - start);
      // "<time> | <level> | pid=<n> | <thread> | <logger> | <message>"
      std::size_t field = 0, at = 0;
      while (field < 5 && (at = line.find(" | ", at)) != std::string::npos) {
        at += 3;
        ++field;
      }
      if (field == 5 && line.find(" | pid=") != std::string::npos)
        out.messages.push_back(line.substr(at));
      else if (!line.empty())
        out.other_lines.push_back(line);
      start = end + 1;
    }
    return out;
  }

  static bool has(const Launch& launch, const std::string& prefix) {
    return std::any_of(launch.messages.begin(), launch.messages.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }
  // True when the messages hold lines starting with these prefixes, in this order.
  static bool in_order(const Launch& launch, const std::vector<std::string>& prefixes) {
    auto it = launch.messages.begin();
    for (const std::string& prefix : prefixes) {
      it = std::find_if(it, launch.messages.end(),
                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
      if (it == launch.messages.end()) return false;
      ++it;
    }
    return true;
  }

  // Starts `full_command` (posix_spawn, as run_command's runner starts it) and returns its id.
  static pid_t spawn(const std::vector<std::string>& full_command) {
    std::vector<char*> argv;
    for (const std::string& arg : full_command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  // What writes killed in an earlier run left in the program's folders, one temporary in each
  // folder kind (the update download's last, as a start cleans it last), and a file that stays.
  struct Leftover {
    std::filesystem::path path;
    bool temporary;
  };
  std::vector<Leftover> plant_leftovers() const {
    const std::filesystem::path data = app_data();
    const std::filesystem::path session = data / "Sessions" / "20260102T030405Z-0a1b2c3d";
    const std::vector<Leftover> files = {
        {data / "Recovery" / ".project-recovery.yaml.ab_3cd9z.tmp", true},
        {session / ".events.csv.abcdefgh.tmp", true},
        {session / "events.csv", false},
        {data / "Collaboration" / "Templates" / ".tpl-0123456789abcdef0123456789abcdef.yaml.tmp",
         true},
        {data / "Updates" / "1.2.3" / "Quorvel-v1.2.3-Setup.exe.part", true},
    };
    const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const Leftover& file : files) {
      std::filesystem::create_directories(file.path.parent_path());
      std::ofstream(file.path) << "left";
      EXPECT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), an_hour_ago, 0), 0) << file.path;
    }
    return files;
  }

  TempDir dir_;
};

const std::string ALL_LAYERS = "0.17.7, 0.17.8, 0.17.9, 0.17.10+chain\u21920.18.6";

TEST_F(Startup, TheSmokeTestRunsOffScreenWithoutTheLockAndExitsZero) {
  const Launch launch = run({"--smoke-test"});
  EXPECT_EQ(launch.exit_code, 0) << launch.log;
  EXPECT_TRUE(in_order(
      launch,
      {"Application starting: version=0.19.3 runtime=", "Applied vendor patch layer 0.17.7",
       "Applied vendor patch layer 0.17.8", "Applied vendor patch layer 0.17.9",
       "Applied vendor patch layer 0.17.10+chain\u21920.18.6",
       "Vendor patch layers applied: " + ALL_LAYERS, "Frozen GUI smoke test passed: code=0"}))
      << launch.log;
  EXPECT_FALSE(std::filesystem::exists(product() / "quorvel.lock"));
  EXPECT_FALSE(has(launch, "Unhandled application exception")) << launch.log;
}

TEST_F(Startup, TheSmokeTestRunsBesideAnInstanceThatHoldsTheLock) {
  std::filesystem::create_directories(product());
  QLockFile held(QString::fromStdString((product() / "quorvel.lock").string()));
  ASSERT_TRUE(held.tryLock(0));
  const Launch launch = run({"--smoke-test"});
  EXPECT_EQ(launch.exit_code, 0) << launch.log;
  EXPECT_TRUE(has(launch, "Frozen GUI smoke test passed: code=0")) << launch.log;
}

TEST_F(Startup, ANormalStartRefusesWhileAnotherInstanceHoldsTheLock) {
  std::filesystem::create_directories(product());
  QLockFile held(QString::fromStdString((product() / "quorvel.lock").string()));
  ASSERT_TRUE(held.tryLock(0));
  const Launch launch = run({}, "offscreen");
  EXPECT_EQ(launch.exit_code, 2) << launch.log;
  EXPECT_TRUE(in_order(launch, {"Application starting: ",
                                "Startup refused because another application instance owns the "
                                "per-user lock",
                                "Prompt answered off screen with its default: warning "
                                "\"Quorvel 已在运行\": 检测到另一个 Quorvel 进程正在运行。\\n\\n"
                                "为避免两个进程争用"}))
      << launch.log;
  // The box's line breaks stay inside its one record.
  EXPECT_TRUE(launch.other_lines.empty()) << launch.log;
  EXPECT_FALSE(has(launch, "Applied vendor patch layer")) << launch.log;
}

// A start that holds the lock removes what killed writes left; one refused the lock, and the smoke
// test (which takes none and may run beside an instance that is writing), remove nothing.
TEST_F(Startup, OnlyAStartHoldingTheLockRemovesWhatKilledWritesLeft) {
  const std::vector<Leftover> files = plant_leftovers();
  std::filesystem::create_directories(product());
  {
    QLockFile held(QString::fromStdString((product() / "quorvel.lock").string()));
    ASSERT_TRUE(held.tryLock(0));
    EXPECT_EQ(run({}, "offscreen").exit_code, 2);
  }
  EXPECT_EQ(run({"--smoke-test"}).exit_code, 0);
  for (const Leftover& file : files) EXPECT_TRUE(std::filesystem::exists(file.path)) << file.path;

  // A normal start runs until its window is closed: it is watched until the last leftover is gone
  // (or a long while has passed), then ended.
  const std::filesystem::path last = files.back().path;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, last.parent_path().c_str(), IN_DELETE), 0);
  const pid_t pid = spawn(command({}, "offscreen"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::filesystem::exists(last)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd event{watch, POLLIN, 0};
    if (::poll(&event, 1, static_cast<int>(left.count())) > 0) {
      char drained[4096];
      (void)::read(watch, drained, sizeof drained);
    }
  }
  ::close(watch);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The folders are cleaned in the order planted, so with the last leftover gone so are the others.
  for (const Leftover& file : files)
    EXPECT_EQ(std::filesystem::exists(file.path), !file.temporary) << file.path;
}

// A full disk at start (a small file system filled up, in a mount namespace of the child's own; the
// log folder is elsewhere so that what happened can be read) is said as such, not as another
// instance.
TEST_F(Startup, AFullDiskAtStartIsSaidAsAFullDisk) {
  const std::filesystem::path logs = dir_ / "logs-elsewhere";
  std::filesystem::create_directories(product());
  std::filesystem::create_directories(logs);
  const std::vector<std::string> probe = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
      product().string()};
  if (run_bridge_process(probe, true, true, 60.0).returncode != 0)
    GTEST_SKIP() << "no mount namespace with a file system of our own here";

  std::vector<std::string> full = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "set -e; mount -t tmpfs -o size=64k tmpfs \"$0\"; mkdir \"$0/logs\"; "
      "mount --bind \"$1\" \"$0/logs\"; cat /dev/zero > \"$0/filler\" 2>/dev/null || true; "
      "shift; exec \"$@\"",
      product().string(),
      logs.string()};
  const std::vector<std::string> program = command({}, "offscreen");
  full.insert(full.end(), program.begin(), program.end());
  const Launch launch = run_command(full, logs);
  EXPECT_EQ(launch.exit_code, 1) << launch.log;
  EXPECT_TRUE(
      in_order(launch, {"Application starting: ",
                        "Startup refused because the per-user lock file could not be "
                        "written: [Errno 28] No space left on device: ",
                        "Prompt answered off screen with its default: warning "
                        "\"Quorvel 无法启动\": 磁盘空间已满，无法写入防止重复启动的锁文件"}))
      << launch.log;
  EXPECT_FALSE(has(launch, "Startup refused because another application instance")) << launch.log;
  EXPECT_FALSE(has(launch, "Applied vendor patch layer")) << launch.log;
}

TEST_F(Startup, TheSmokeTestFailsWhenALayerEntryIsMissing) {
  if (release::FROZEN) GTEST_SKIP() << "a packaged program ignores the failing-layer variable";
  struct Case {
    std::string failing;
    std::string applied;
  };
  const Case cases[] = {
      {"0.17.9", "['0.17.7', '0.17.8', '0.17.10+chain\u21920.18.6']"},
      // A link inside the chain fails the whole fourth entry.
      {"0.18.3", "['0.17.7', '0.17.8', '0.17.9']"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(product());
    const Launch launch = run({"--smoke-test"}, {}, c.failing);
    EXPECT_EQ(launch.exit_code, 1) << launch.log;
    EXPECT_TRUE(in_order(launch, {"Vendor patch layer", "Unhandled application exception",
                                  "Prompt answered off screen with its default: critical "
                                  "\"未处理的软件异常\": "}))
        << launch.log;
    // The crash box's text, log path included, is one line; only traces span several.
    const auto crash_box = std::find_if(
        launch.messages.begin(), launch.messages.end(),
        [](const std::string& m) { return m.find("\"未处理的软件异常\"") != std::string::npos; });
    ASSERT_NE(crash_box, launch.messages.end()) << launch.log;
    EXPECT_NE(crash_box->find("\\n\\n详细信息已写入：\\n"), std::string::npos) << *crash_box;
    EXPECT_TRUE(crash_box->ends_with("quorvel.log")) << *crash_box;
    EXPECT_NE(launch.log.find("Frozen package is missing one or more required vendor patch "
                              "layers: " +
                              c.applied),
              std::string::npos)
        << launch.log;
    EXPECT_FALSE(has(launch, "Frozen GUI smoke test passed")) << launch.log;
  }
}

}  // namespace
}  // namespace dlpc900::testing
