/*
 * Checks where the log is kept, how its file sink is set up, guarded and rotated, and what the
 * diagnostic text and JSON state report. Most of it works on real files in a temporary directory,
 * with the environment pointed there where the default location matters. The sinks, the root log
 * level and the reported version are shared by the whole process, so a test that changes them puts
 * them back. The summary test configures logging first, because the summary ends with the path of
 * the active log.
 */
#include "dlpc900/diagnostics.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "dlpc900/release.hpp"
#include "dlpc900/support/json.hpp"
#include "test_support.hpp"
#include "virtual_board.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using domain::DeviceState;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Removes the program's log sink and restores the root level, so that each test configures the
// log as a fresh process would.
struct ScopedProgramLog {
  // Only rotating file sinks are taken out, so a capture sink stays for its own guard to remove.
  // Tests declare this guard after their TempDir: destruction runs in reverse, so the log sink is
  // dropped before the folder that holds its file is deleted.
  ~ScopedProgramLog() {
    for (const auto& sink : support::log_sinks())
      if (std::dynamic_pointer_cast<support::RotatingFileSink>(sink))
        support::remove_log_sink(sink);
    support::set_log_level(support::LogLevel::DEBUG);
  }
};

TEST(ProductDirectory, FollowsLocalAppDataUnlessItIsEmpty) {
  // The fallback is built from HOME, so it is pinned to make the expected paths the same on every
  // machine.
  ScopedEnv home("HOME", "/home/tester");
  // An empty value must behave like an absent one. Taken literally, "" would give the relative
  // path "Quorvel", and the log would land in whatever directory the program was started from.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {"/data/local", "/data/local/Quorvel"},
      {"", "/home/tester/.quorvel"},
      {std::nullopt, "/home/tester/.quorvel"},
  };
  for (const auto& [local, product] : cases) {
    ScopedEnv env("LOCALAPPDATA", local);
    EXPECT_EQ(get_product_directory(), product);
    EXPECT_EQ(get_log_directory(), product / "logs");
    EXPECT_EQ(get_log_path(), product / "logs" / "quorvel.log");
  }
}

TEST(ConfigureLogging, AddsOneFileSinkHoweverOftenItRuns) {
  TempDir dir;
  // configure_logging() is called without a folder below, so the default location has to lead into
  // the temporary directory and not into the real user's profile.
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  ScopedProgramLog restore;
  testing::ScopedLogCapture capture;
  const fs::path path = configure_logging();
  EXPECT_EQ(path, dir / "Quorvel" / "logs" / "quorvel.log");
  EXPECT_EQ(active_log_path(), path);
  // Another folder and level: still the first file, only the level changes.
  EXPECT_EQ(configure_logging(dir / "elsewhere", support::LogLevel::INFO), path);
  // The second folder is created although no log is opened in it; the last check of this test
  // confirms that it stays without a log file.
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
  // The second call raised the level to INFO, so this line must not reach the file. The regular
  // expression below would fail on it.
  support::get_logger("dlpc900.test").debug("dropped at INFO");
  support::get_logger("dlpc900.test").info("kept");

  int file_sinks = 0;
  // The list may hold sinks of other kinds, so the cast picks out the file sinks, each adding 1
  // and the others 0.
  for (const auto& sink : support::log_sinks())
    file_sinks += std::dynamic_pointer_cast<support::RotatingFileSink>(sink) != nullptr;
  EXPECT_EQ(file_sinks, 1);
  const std::string text = read_file(path);
  // regex_match must cover the whole file, and "." does not match a newline, so exactly two lines
  // are accepted: the one written by the first configuration and "kept". A second "initialized"
  // line or the dropped debug line would break the match.
  const std::regex first(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| INFO     \| pid=\d+ \| )"
                         R"(MainThread \| dlpc900\.diagnostics \| Diagnostics initialized: )" +
                         path.string() + "\n.*\\| dlpc900\\.test \\| kept\n");
  EXPECT_TRUE(std::regex_match(text, first)) << text;
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "quorvel.log"));
}

TEST(ConfigureLogging, TheLogFolderAndFileAreOwnerOnly) {
  TempDir dir;
  // The mask keeps the permission bits alone, so the results compare equal to plain combinations
  // of perms.
  auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  using fs::perms;
  const perms open_folder = perms::owner_all | perms::group_read | perms::group_exec |
                            perms::others_read | perms::others_exec;  // 0755
  const perms open_file =
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;  // 0644
  // As an earlier version left them, and a first start.
  const fs::path earlier = dir / "earlier" / "logs";
  fs::create_directories(earlier);
  // Set explicitly because the mode given by create_directories depends on the umask of the
  // process; the same holds for the files below.
  fs::permissions(earlier, open_folder);
  // Backups 2 to 4 are left out on purpose: a pass that stopped at the first missing number would
  // leave number 5 readable by others.
  for (const char* name : {"quorvel.log", "quorvel.log.1", "quorvel.log.5"}) {
    testing::write_file(earlier / name, "old line\n");
    fs::permissions(earlier / name, open_file);
  }
  // The first folder exists with open modes and old files, the second does not exist yet. That is
  // why the backups are checked only where they are present.
  for (const fs::path& folder : {earlier, dir / "first" / "logs"}) {
    SCOPED_TRACE(folder);
    ScopedProgramLog restore;
    const fs::path log = configure_logging(folder);
    EXPECT_EQ(mode_of(folder), perms::owner_all);
    EXPECT_EQ(mode_of(log), perms::owner_read | perms::owner_write);
    // The backups an earlier version rotated, too.
    for (const char* backup : {"quorvel.log.1", "quorvel.log.5"}) {
      if (fs::exists(folder / backup)) {
        EXPECT_EQ(mode_of(folder / backup), perms::owner_read | perms::owner_write) << backup;
      }
    }
    // A folder named on a later call is made private as well.
    fs::permissions(dir.path(), open_folder);
    // A sink is already open in the other folder, so this covers the call that opens no file and
    // still has to tighten the folder it was given.
    configure_logging(dir.path());
    EXPECT_EQ(mode_of(dir.path()), perms::owner_all);
  }
}

TEST(ConfigureLogging, AFolderThatCannotBeCreatedRaisesOSError) {
  TempDir dir;
  ScopedProgramLog restore;
  testing::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, which Linux reports as error 20, "not a
  // directory". rfind with position 0 tests the prefix only, leaving the rest of the system's
  // message open.
  EXPECT_EQ(testing::typed_error_text([&] {
              configure_logging(dir / "file" / "logs");
            }).rfind("OSError: [Errno 20] ", 0),
            0u);
}

// A link in place of the log file is refused, wherever it points (nowhere included): the log is
// never appended to the link's target, nor is the target's mode changed or the target created.
TEST(ConfigureLogging, RefusesALinkInPlaceOfTheLogFile) {
  TempDir dir;
  const fs::path target = dir / "notes.txt";
  testing::write_file(target, "someone else's file\n");
  fs::permissions(target, fs::perms(0644));
  const fs::path folder = dir / "logs";
  fs::create_directories(folder);
  const fs::path log = folder / "quorvel.log";
  const std::string refusal =
      "Refusing to follow the symbolic link in place of '" + fs::absolute(log).string() + "'";
  // The second target does not exist. A check that follows the link would take such a log file for
  // missing, and opening it for append would create the target.
  for (const fs::path& to : {target, dir / "nowhere"}) {
    SCOPED_TRACE(to);
    ScopedProgramLog restore;
    testing::ScopedLogCapture capture;
    fs::create_symlink(to, log);
    // The same refusal text has to arrive twice: in the exception for the caller and in the log
    // for whoever reads it later.
    EXPECT_EQ(testing::typed_error_text([&] { configure_logging(folder); }), "OSError: " + refusal);
    EXPECT_TRUE(capture->contains("Log file not opened: " + refusal));
    // With no file sink the active path falls back to the default one, which differs from the
    // folder used here.
    EXPECT_EQ(active_log_path(), get_log_path());  // no file sink was added
    // Removes the link and not its target; the next round could not create its link while this one
    // is in place.
    fs::remove(log);
  }
  EXPECT_EQ(read_file(target), "someone else's file\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(ConfigureLogging, TheLogRotatesAtFiveMebibytesWithFiveBackups) {
  TempDir dir;
  ScopedProgramLog restore;
  const fs::path log = dir / "quorvel.log";
  // A file just below the limit, as a long session leaves it.
  testing::write_file(log, std::string(MAX_LOG_BYTES - 200, 'x') + "\n");
  // Each backup holds its own number, so the contents show how far the files were shifted.
  for (int n = 1; n <= LOG_BACKUP_COUNT; ++n)
    testing::write_file(dir / ("quorvel.log." + std::to_string(n)), std::to_string(n));
  configure_logging(dir.path());  // its own line still fits: about 100 bytes
  // Backup 1 is still the single byte "1", so configuring alone has not rotated anything.
  EXPECT_EQ(fs::file_size(dir / "quorvel.log.1"), fs::path("1").string().size());
  // The file starts 199 bytes below the limit and the first line takes about 100, leaving roughly
  // 99. These 150 characters and their prefix do not fit, so the rotation comes before the write.
  support::get_logger("dlpc900.test").info("%s", std::string(150, 'y'));
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"quorvel.log", "quorvel.log.1", "quorvel.log.2",
                                      "quorvel.log.3", "quorvel.log.4", "quorvel.log.5"}));
  // Together the two bounds show that the nearly full file became backup 1 whole, and that it was
  // moved before it could pass the limit.
  EXPECT_LT(fs::file_size(dir / "quorvel.log.1"), static_cast<std::uintmax_t>(MAX_LOG_BYTES));
  EXPECT_GT(fs::file_size(dir / "quorvel.log.1"), static_cast<std::uintmax_t>(MAX_LOG_BYTES - 200));
  EXPECT_EQ(read_file(dir / "quorvel.log.5"), "4");  // the oldest backup is gone
  EXPECT_TRUE(read_file(log).ends_with(std::string(150, 'y') + "\n"));
}

// Text after the last newline is kept even when empty: "a\nb" gives two entries, "a\n" gives "a"
// and "". A trailing newline in the summary would therefore show up as a wrong last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}

TEST(DiagnosticSummary, TwelveLinesForConnectedAndDisconnectedControllers) {
  TempDir dir;
  ScopedProgramLog restore;
  const fs::path log = configure_logging(dir.path());
  struct Case {
    DiagnosticInputs inputs;
    std::vector<std::string> device_lines;  // Device state .. Power state
    std::string project_line;
  };
  // The label's prefix and surrounding spaces are stripped: "固件版本:  6.1.0 " becomes "6.1.0". An
  // absent model reads "unknown", while a model that was read but not recognised reads "UNKNOWN".
  // An empty project path counts as unsaved, like an absent one.
  const Case cases[] = {
      {{},
       {"Device state: disconnected", "Connected: False", "DMD model: unknown", "Firmware: 未连接",
        "Power state: disconnected"},
       "Project: unsaved"},
      {{.device_state = DeviceState::READY,
        .connected = true,
        .dmd_model = DMDModel::DLP6500,
        .firmware_label = "固件版本:  6.1.0 ",
        .standby_latched = true,
        .interface_level = "expert",
        .project_path = fs::path("/data/exp/a.yaml")},
       {"Device state: ready", "Connected: True", "DMD model: DLP6500", "Firmware: 6.1.0",
        "Power state: ready"},
       "Project: /data/exp/a.yaml"},
      // Connected before the first status reading; the controller's model not recognised.
      {{.device_state = DeviceState::CONNECTING,
        .connected = true,
        .dmd_model = DMDModel::UNKNOWN,
        .firmware_label = "固件版本: —"},
       {"Device state: connecting", "Connected: True", "DMD model: UNKNOWN", "Firmware: —",
        "Power state: connecting"},
       "Project: unsaved"},
      // Information from an earlier connection stays, the firmware does not.
      {{.device_state = DeviceState::STANDBY,
        .dmd_model = DMDModel::DLP9000,
        .firmware_label = "固件版本: 6.1.0",
        .project_path = fs::path()},
       {"Device state: standby", "Connected: False", "DMD model: DLP9000", "Firmware: 未连接",
        "Power state: standby"},
       "Project: unsaved"},
  };
  for (const auto& c : cases) {
    const auto lines = split_lines(diagnostic_summary(c.inputs));
    // ASSERT stops the test here on a wrong count, because the checks below index up to lines[11].
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Product: Quorvel 0.19.3");
    EXPECT_EQ(lines[1], "OS: " + platform_description());
    EXPECT_EQ(lines[2], "Runtime: " + runtime_version());
    // The end is exclusive: entries 3 to 7, the five device lines.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 8), c.device_lines);
    EXPECT_EQ(lines[8],
              std::string("Standby latched: ") + (c.inputs.standby_latched ? "True" : "False"));
    EXPECT_EQ(lines[9], "Interface level: " + c.inputs.interface_level);
    EXPECT_EQ(lines[10], c.project_line);
    EXPECT_EQ(lines[11], "Log: " + log.string());
  }
  EXPECT_TRUE(platform_description().starts_with("Linux-"));
  EXPECT_TRUE(runtime_version().find(", Qt 6.") != std::string::npos);
}

TEST(DiagnosticSafeState, HoldsCountsAndStatesButNoPathsOrNames) {
  // The path carries a user name and a project name; the full comparison below proves that neither
  // gets out, only that the project is saved.
  const DiagnosticInputs inputs{.device_state = DeviceState::RUNNING,
                                .connected = true,
                                .dmd_model = DMDModel::DLP6500,
                                .firmware_label = "固件版本: 6.1.0",
                                .interface_level = "advanced",
                                .project_path = fs::path("/home/alice/secret-project.yaml"),
                                .project_modified = true,
                                .pattern_count = 3,
                                .sequence_frame_count = 12};
  const support::Map state = diagnostic_safe_state(inputs);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state) keys.push_back(key.as_text());
  // The order is compared too, and it is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product", "version", "generated_at",
                                            "runtime", "device", "project", "interface_level"}));
  // The time must carry a numeric UTC offset; a bare local time or a "Z" suffix does not match.
  EXPECT_TRUE(std::regex_match(state.at("generated_at").as_text(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  // The time and the machine's description vary from run to run, so a copy gets fixed values and
  // everything else can be compared as one string.
  support::Map stable = state;
  stable.set("generated_at", "T");
  stable.set("runtime", "R");
  EXPECT_EQ(support::dump_json(stable, {.ensure_ascii = false}),
            R"({"schema": 1, "product": "Quorvel", "version": "0.19.3", "generated_at": "T", )"
            R"("runtime": "R", "device": {"state": "running", "connected": true, "dmd_model": )"
            R"("DLP6500", "firmware": "6.1.0", "standby_latched": false}, "project": {"saved": )"
            R"(true, "modified": true, "pattern_count": 3, "sequence_frame_count": 12}, )"
            R"("interface_level": "advanced"})");
  EXPECT_EQ(support::dump_json(state.at("runtime")),
            support::dump_json(support::Map{{"os", platform_description()},
                                            {"runtime_version", runtime_version()},
                                            {"frozen", release::FROZEN}}));

  // Disconnected and never saved: the fallbacks, and still nothing of the project.
  const support::Map idle = diagnostic_safe_state({});
  EXPECT_EQ(support::dump_json(idle.at("device"), {.ensure_ascii = false}),
            R"({"state": "disconnected", "connected": false, "dmd_model": "unknown", )"
            R"("firmware": "未连接", "standby_latched": false})");
  EXPECT_FALSE(idle.at("project").as_map().at("saved").as_bool());
}

TEST(DiagnosticSummary, ReportsTheVersionReportedAtTheTimeOfTheCall) {
  release::APP_VERSION.set("0.18.6");
  // Both reports are taken while the changed version is in force and examined after it is
  // restored. A version cached at start-up would show 0.19.3 in them.
  const std::string during = diagnostic_summary({});
  const std::string state = support::dump_json(diagnostic_safe_state({}));
  release::APP_VERSION.set(std::string(release::VERSION));
  EXPECT_TRUE(during.starts_with("Product: Quorvel 0.18.6\n"));
  EXPECT_NE(state.find(R"("version": "0.18.6")"), std::string::npos);
  EXPECT_TRUE(diagnostic_summary({}).starts_with("Product: Quorvel 0.19.3\n"));
}

}  // namespace
}  // namespace dlpc900
