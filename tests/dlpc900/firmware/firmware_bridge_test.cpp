/*
 * Checks how a firmware bridge executable is found, started, and its reply or exit code turned
 * into a result or one error message. The first tests feed canned process results through
 * ScriptedRunner, so parsing and diagnosis are exercised without a child process. The discovery
 * and path tests work on temporary folders and environment variables. The last group starts real
 * processes, either the fake bridge, which is steered with JSON before a call and asked afterwards
 * what it recorded, or /bin/sh. Steering must therefore come before the run and reading the calls
 * after it.
 */
#include "dlpc900/firmware_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dlpc900/support/text.hpp"
#include "fake_firmware_bridge.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::FakeFirmwareBridge;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Stands in for the child process: answers every call with one finished process, or times out.
class ScriptedRunner : public BridgeRunner {
 public:
  CompletedProcess reply;
  bool time_out = false;
  // Mutable because run() is const in the interface yet has to record its arguments.
  mutable std::vector<std::vector<std::string>> calls;

  CompletedProcess run(const std::vector<std::string>& args, bool capture_output, bool text,
                       std::optional<double> timeout_s, bool check) const override {
    // These three expectations pin how callers must use a runner: output captured and decoded, and
    // a non-zero exit returned instead of thrown, because the caller builds its own message from
    // the exit code and output.
    EXPECT_TRUE(capture_output);
    EXPECT_TRUE(text);
    EXPECT_FALSE(check);
    // Recorded before the timeout is thrown, so a call that times out is still counted.
    calls.push_back(args);
    if (time_out) throw TimeoutError("Command timed out");
    CompletedProcess finished = reply;
    finished.args = args;
    return finished;
  }
};

const std::string DLL_INIT_LABEL = "DLL 初始化失败（STATUS_DLL_INIT_FAILED / 0xC0000142）";
const std::string ACCESS_LABEL = "访问冲突（STATUS_ACCESS_VIOLATION / 0xC0000005）";

// Codes are matched on their low 32 bits, so signed and unsigned forms agree: -1073741515 +
// 4294967296 = 3221225781, which is 0xC0000135. In the same way 4294967296 + 740 is diagnosed as
// 740. Codes without a known meaning, including 0 and a small negative such as -9, give an empty
// string.
TEST(BridgeExitCode, DiagnosesWindowsStatusValuesInEitherSignedness) {
  const struct {
    std::int64_t code;
    std::string label;
    bool dll_hint;
  } cases[] = {
      {3221225794, DLL_INIT_LABEL, true},
      {-1073741515, "找不到所需 DLL（STATUS_DLL_NOT_FOUND / 0xC0000135）", true},
      {3221225785, "DLL 缺少入口点（STATUS_ENTRYPOINT_NOT_FOUND / 0xC0000139）", true},
      {3221225477, ACCESS_LABEL, false},
      {-1073740791, "栈缓冲区溢出，进程被快速失败终止（0xC0000409）", false},
      {193, "%1 不是有效的 Win32 应用（位数不匹配，错误 193）", false},
      {4294967296 + 740, "该可执行文件需要管理员权限（错误 740）", false},
      {0, "", false},
      {1, "", false},
      {-9, "", false},
  };
  for (const auto& c : cases) {
    const std::string diagnosis = explain_bridge_exit_code(c.code);
    // Without the DLL advice the text is the bare label, with no closing full stop or newline;
    // callers can append it as it is.
    if (!c.dll_hint) {
      EXPECT_EQ(diagnosis, c.label) << c.code;
      continue;
    }
    const std::string head = c.label + "。\n";
    ASSERT_EQ(diagnosis.substr(0, head.size()), head) << c.code;
    // The pieces are compared as views into diagnosis, so that string has to outlive them. Six
    // lines are expected: a heading at index 0, then advice numbered 1) to 5) at the matching
    // indexes.
    const auto hint = support::py_splitlines(std::string_view(diagnosis).substr(head.size()));
    ASSERT_EQ(hint.size(), 6u);
    EXPECT_TRUE(hint[0].starts_with("这是运行时环境问题，不是工程文件链路问题"));
    EXPECT_NE(hint[2].find("tools\\ti_firmware_bridge\\bin"), std::string_view::npos);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(hint[i].starts_with(std::to_string(i) + ") "));
    EXPECT_TRUE(hint[3].ends_with("；"));
  }
}

// A non-zero exit is judged before the output is parsed. Its detail is the trimmed stderr, or the
// trimmed stdout when stderr is blank, followed by the diagnosis on a new line if there is one. On
// exit 0 only the last non-blank line is parsed, so valid JSON followed by "done." is rejected.
// Only a literal false in "ok" counts as refusal: 0 or a missing key is accepted.
TEST(BridgeJson, ReadsTheLastLineAndTurnsEveryFailureIntoOneMessage) {
  const struct {
    std::int64_t code;
    std::string out, err, expected_error;  // empty: the reply is accepted
  } cases[] = {
      {3221225794, "ignored", "  loader failed \n",
       "固件桥失败（exit 3221225794）：loader failed\n" + explain_bridge_exit_code(3221225794)},
      {3221225477, " partial output\n", " \n",
       "固件桥失败（exit 3221225477）：partial output\n" + ACCESS_LABEL},
      {1, "", "", "固件桥失败（exit 1）"},
      {-9, "", "", "固件桥失败（exit -9）"},
      {0, "", "", "固件桥没有返回 JSON 结果"},
      {0, " \n\n\t\n", "", "固件桥没有返回 JSON 结果"},
      {0, "step 1\n{\"ok\": true, \"v\": 1}\n\n\n", "", ""},
      {0, "{\"ok\": true}\ndone.", "", "固件桥返回了无效 JSON"},
      {0, "[1, 2]\n", "", "固件桥 JSON 根节点必须为对象"},
      {0, "{\"ok\": false}\n", "", "固件桥报告失败"},
      {0, "{\"ok\": false, \"error\": \"DLPC900 not found\"}", "warning", "DLPC900 not found"},
      {0, "{\"ok\": 0}", "", ""},
      {0, "{\"v\": 1}", "", ""},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.reply = {.returncode = c.code, .stdout_text = c.out, .stderr_text = c.err};
    try {
      const support::Map reply = _run_bridge_json({"bridge", "probe", "--json"}, runner, 10.0);
      // Reached only when no exception was thrown, so a case that expects an error fails here
      // instead of passing silently.
      EXPECT_EQ(c.expected_error, "") << c.out;
    } catch (const OfflineDeploymentError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected_error) << c.code << " " << c.out;
    }
  }
  ScriptedRunner timing_out;
  timing_out.time_out = true;
  EXPECT_EQ(
      error_text<OfflineDeploymentError>([&] { _run_bridge_json({"bridge"}, timing_out, 1.0); }),
      "固件桥执行超时");
}

TEST(BridgeProbe, ReadsProtocolVersionAndClaimsByTruthValue) {
  TempDir dir;
  write_file(dir / "bridge.exe", "stand-in");
  ScriptedRunner runner;
  // The claims follow truthiness, not JSON type: 1, "yes" and a non-empty object count as true,
  // while an empty list, 0.0 and null count as false. The absent bridge_version is reported as
  // "unknown".
  runner.reply.stdout_text =
      R"({"protocol_version": 1, "supports_build": 1, "supports_program": "yes", )"
      R"("preserves_bootloader": [], "sets_default_batch": {"a": 1}, )"
      R"("sets_startup_normal": 0.0, "readback_verify": null})";
  const BridgeInfo info = probe_bridge((dir / "bridge.exe").string(), runner);
  EXPECT_EQ(info.path, fs::canonical(dir / "bridge.exe").string());
  // The program is started by its resolved path, the same string that is reported in info.path.
  EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{info.path, "probe", "--json"}));
  EXPECT_EQ(info.protocol_version, 1);
  EXPECT_EQ(info.bridge_version, "unknown");
  EXPECT_TRUE(info.supports_build);
  EXPECT_TRUE(info.supports_program);
  EXPECT_FALSE(info.preserves_bootloader);
  EXPECT_TRUE(info.sets_default_batch);
  EXPECT_FALSE(info.sets_startup_normal);
  EXPECT_FALSE(info.readback_verify);

  // A reply without protocol_version is treated as version -1, so it fails the same comparison as
  // a wrong version and needs no message of its own.
  for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"bridge_version": "2.0"})", "bridge protocol -1 is incompatible with required 1"},
           {R"({"protocol_version": 2})", "bridge protocol 2 is incompatible with required 1"}}) {
    runner.reply.stdout_text = reply;
    EXPECT_EQ(error_text<OfflineDeploymentError>(
                  [&] { probe_bridge((dir / "bridge.exe").string(), runner); }),
              error);
  }
  // The count is taken first to show that a missing file is rejected before the runner is called
  // at all.
  const auto calls = runner.calls.size();
  EXPECT_EQ(
      error_text<FileNotFoundError>([&] { probe_bridge((dir / "missing.exe").string(), runner); }),
      (dir / "missing.exe").string());
  EXPECT_EQ(runner.calls.size(), calls);
}

TEST(BridgeDiscovery, TriesTheVariableThenThePackagedFoldersInOrder) {
  TempDir dir;
  const fs::path exe_dir = dir / "Quorvel/app";
  fs::create_directories(exe_dir);
  const fs::path relative = "tools/ti_firmware_bridge/bin/dlpc900-firmware-bridge.exe";
  const fs::path above = dir / "Quorvel" / relative;
  const fs::path beside = exe_dir / relative;
  const fs::path internal = exe_dir / "_internal" / relative;
  const fs::path configured = dir / "lab/bridge.exe";

  // The variable names a missing file and stays set through the loop below, so each lookup there
  // has to fall through to the packaged folders.
  ScopedEnv variable("DLPC900_FIRMWARE_BRIDGE", "  " + (dir / "lab/missing.exe").string() + " ");
  EXPECT_EQ(discover_bridge_path(exe_dir), "");
  fs::create_directories(internal);  // a folder under the bridge's name does not count
  EXPECT_EQ(discover_bridge_path(exe_dir), "");
  // Removes just the last, empty directory, freeing the name so that a regular file can be written
  // there in the loop.
  fs::remove(internal);
  // Candidates are created from lowest to highest priority and left in place, so each new file
  // must win over the earlier ones. Created the other way round, the first would keep winning and
  // the later expectations would fail.
  for (const fs::path& candidate : {internal, beside, above}) {
    fs::create_directories(candidate.parent_path());
    write_file(candidate, "x");
    EXPECT_EQ(discover_bridge_path(exe_dir), candidate.string());
  }
  fs::create_directories(configured.parent_path());
  write_file(configured, "x");
  // The result is expected to be the link's target, not the link itself. All three packaged files
  // still exist here, so this also shows that a usable variable takes precedence.
  fs::create_symlink(configured, dir / "lab/link.exe");
  ScopedEnv linked("DLPC900_FIRMWARE_BRIDGE", (dir / "lab/link.exe").string());
  EXPECT_EQ(discover_bridge_path(exe_dir), configured.string());
}

TEST(BridgeDiscovery, FlashParametersComeOnlyFromTheVariableAndNeverEmpty) {
  TempDir dir;
  const fs::path parameters = dir / "FlashDeviceParameters.txt";
  ScopedEnv unset("DLPC900_FLASH_PARAMETERS", std::nullopt);
  EXPECT_EQ(discover_flash_parameters_path(), "");
  // The surrounding space and tab must be trimmed: the final successful lookup returns the bare
  // path.
  ScopedEnv variable("DLPC900_FLASH_PARAMETERS", " " + parameters.string() + "\t");
  EXPECT_EQ(discover_flash_parameters_path(), "");
  write_file(parameters, "");
  EXPECT_EQ(discover_flash_parameters_path(), "");
  // One byte is enough; only existence as a non-empty regular file is tested, not the content.
  write_file(parameters, "M");
  EXPECT_EQ(discover_flash_parameters_path(), parameters.string());
  ScopedEnv folder("DLPC900_FLASH_PARAMETERS", dir.path().string());
  EXPECT_EQ(discover_flash_parameters_path(), "");
}

TEST(BridgeEnvironment, PackagedRunsDropEveryPathEntryInsideTheProgramFolder) {
  TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app / "lib");
  fs::create_symlink(app, dir / "link");
  const std::string root = dir.path().string();
  // Entries are trimmed, resolved and compared by whole path components. app, app/lib and
  // link/plugins (through the symlink) fall inside the folder and go; apple merely shares a prefix
  // and app/../other resolves outside, so both stay, in their original spelling. Blank entries are
  // dropped too.
  const std::string path = "/usr/bin: " + root + "/app :" + root + "/app/lib::" + root +
                           "/link/plugins:" + root + "/apple:" + root + "/app/../other: ";
  EXPECT_EQ(_sanitized_bridge_path(path, app),
            "/usr/bin:" + root + "/apple:" + root + "/app/../other");
  // The program folder itself may be given through a symlink and must give the same result.
  EXPECT_EQ(_sanitized_bridge_path(path, dir / "link"),
            "/usr/bin:" + root + "/apple:" + root + "/app/../other");
  EXPECT_EQ(_sanitized_bridge_path("", app), "");
}

// ---- The real child process, through the stand-in bridge ----

class FakeBridgeTest : public ::testing::Test {
 protected:
  // Declared before bridge, because members are initialised in declaration order and bridge is
  // built from dir.path().
  TempDir dir;
  FakeFirmwareBridge bridge{dir.path()};
  ProcessBridgeRunner runner{BridgeProcessOptions{}};
};

TEST_F(FakeBridgeTest, ProbesThroughProgressLinesAndTrailingBlankLines) {
  // The second progress line starts with a brace but is not JSON, so a parser that picked the
  // first brace would fail. Text on stderr is harmless when the exit code is 0.
  bridge.steer(R"({"probe": {"progress": ["loading TI DLL", "{not the reply}"],
                             "stderr": "note\n", "blank_lines_after": 2}})");
  const BridgeInfo info = probe_bridge(bridge.path_text(), runner);
  EXPECT_EQ(info.bridge_version, "fake-1.0");
  EXPECT_TRUE(info.supports_build && info.supports_program && info.readback_verify);
  const auto calls = bridge.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The child runs in the bridge's own folder, not in the caller's working directory.
  EXPECT_EQ(calls[0].at("cwd").as_text(), bridge.folder().string());
  EXPECT_EQ(calls[0].at("args"), support::Value(support::List{"probe", "--json"}));
}

TEST_F(FakeBridgeTest, ReportsRefusalsAndFailingExitCodes) {
  const std::vector<std::string> args = {bridge.path_text(), "probe", "--json"};
  bridge.steer(R"({"probe": {"set": {"ok": false, "error": "USB 接口被占用"}}})");
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] { _run_bridge_json(args, runner, 10.0); }),
            "USB 接口被占用");
  // Exit code 3 has no diagnosis, so the message ends after the trimmed stderr text.
  bridge.steer(R"({"probe": {"stderr": "cannot open DLPC900\r\n", "exit": 3}})");
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] { _run_bridge_json(args, runner, 10.0); }),
            "固件桥失败（exit 3）：cannot open DLPC900");
}

TEST_F(FakeBridgeTest, KillsAndReapsABridgeThatOverrunsItsTimeout) {
  bridge.steer(R"({"probe": {"sleep_s": 60}})");
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] {
              _run_bridge_json({bridge.path_text(), "probe", "--json"}, runner, 0.3);
            }),
            "固件桥执行超时");
  // The process id comes from the fake bridge's own record, so it must have been written before
  // the sleep began; the size check stops the test if it was not.
  const auto calls = bridge.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto pid = static_cast<pid_t>(calls[0].at("pid").as_int());
  // Signal 0 delivers nothing and only checks that the process exists. A killed but unreaped child
  // would still be found, so ESRCH shows that it was waited for as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeBridgeTest, PackagedRunsHideTheProgramFolderFromTheBridge) {
  const fs::path app = dir / "app";
  fs::create_directories(app);
  ScopedEnv path("PATH", app.string() + ":/usr/bin:" + (app / "plugins").string());
  const ProcessBridgeRunner packaged(BridgeProcessOptions{.packaged = true, .executable_dir = app});
  probe_bridge(bridge.path_text(), packaged);
  // The second run uses the default options and must see PATH unchanged, which shows that the
  // filtering depends on packaged.
  probe_bridge(bridge.path_text(), runner);
  const auto calls = bridge.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("path_env").as_text(), "/usr/bin");
  EXPECT_EQ(calls[1].at("path_env").as_text(),
            app.string() + ":/usr/bin:" + (app / "plugins").string());
}

TEST(BridgeProcess, DecodesTextNormalisesLineEndsAndReportsSignalsAndStartFailures) {
  const CompletedProcess text =
      run_bridge_process({"/bin/sh", "-c", R"(printf 'a\r\nb\rc\377\n'; printf 'e\r\n' >&2)"});
  EXPECT_EQ(text.returncode, 0);
  // Both CRLF and a lone CR become LF, and the byte 0377, invalid in UTF-8, becomes U+FFFD,
  // encoded as EF BF BD.
  EXPECT_EQ(text.stdout_text, "a\nb\nc\xEF\xBF\xBD\n");
  EXPECT_EQ(text.stderr_text, "e\n");
  // With text set to false the bytes are returned untouched, so the CR survives.
  const CompletedProcess raw =
      run_bridge_process({"/bin/sh", "-c", R"(printf 'a\r\n'; exit 7)"}, true, false);
  EXPECT_EQ(raw.returncode, 7);
  EXPECT_EQ(raw.stdout_text, "a\r\n");
  // Death by a signal is reported as the negated signal number, which keeps it apart from ordinary
  // exit codes.
  EXPECT_EQ(run_bridge_process({"/bin/sh", "-c", "kill -TERM $$"}).returncode, -SIGTERM);
  EXPECT_EQ(error_text<RuntimeError>([] {
              run_bridge_process({"/bin/sh", "-c", "exit 4"}, true, true, std::nullopt, true);
            }),
            "Command '['/bin/sh', '-c', 'exit 4']' returned non-zero exit status 4.");
  // A program that cannot be started raises an error carrying errno and the path, rather than
  // looking like a child that ran and failed.
  EXPECT_EQ(error_text<OSError>([] { run_bridge_process({"/nonexistent/bridge.exe"}); }),
            "[Errno 2] No such file or directory: '/nonexistent/bridge.exe'");
}

}  // namespace
}  // namespace dlpc900
