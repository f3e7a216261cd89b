/*
 * Takes an exported project through preflight, image build and programming, with a fake bridge in
 * place of the real tool. Cases damage the manifest, the request or the bridge's replies and
 * expect an exact error. They then look at the files left behind and at the bridge's call log to
 * see how far the run got. A controller carries the state from idle to complete or failed, and
 * programming is accepted only from a freshly built image. The last cases cover the controller's
 * transition table and the building of requests from mappings.
 */
#include "dlpc900/offline_deployment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "fake_firmware_bridge.hpp"
#include "firmware_fixtures.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using support::List;
using support::Map;
using support::Value;
using testing::error_text;
using testing::FakeFirmwareBridge;
using testing::read_file;
using testing::TempDir;
using testing::typed_error_text;
using testing::write_file;

// All six unmet conditions arrive in one message, joined by full-width semicolons, so an operator
// sees everything that is still open. The single-gate cases expect one of these parts alone.
const std::string SIX_INTERLOCKS =
    "未启用真实写入；确认短语不匹配；未确认单 DLPC900 / DLP6500；未确认稳定供电；"
    "未确认恢复方案/基础固件备份；未确认 GUI/TI 工具已释放 USB 独占连接";

std::string file_sha256(const fs::path& path) {
  return support::sha256_hex(std::string_view(read_file(path)));
}

// An exported project, the stand-in bridge and a Flash parameter file in one folder.
class Deployment : public ::testing::Test {
 protected:
  // Must stay the first member: the bridge and the parameter path are initialized from it in
  // declaration order.
  TempDir dir;
  FakeFirmwareBridge bridge{dir.path()};
  ProcessBridgeRunner runner{BridgeProcessOptions{}};
  FirmwareProjectResult project;
  fs::path parameters = dir / "FlashDeviceParameters.txt";

  // The project comes from the real exporter, so a change in its manifest that preflight no longer
  // accepts shows up here. The digests in it match the files until a case edits them.
  void SetUp() override {
    const testing::ProjectInputs inputs = testing::write_project_inputs(dir.path());
    project = export_firmware_project(testing::small_export(inputs, dir / "project.zip"));
    write_file(parameters, "Flash device parameters\n");
  }

  // Rewrites the manifest on disk and touches no member, which is why it can be const. Edits add
  // up from call to call unless the caller first puts the original text back.
  void edit_manifest(const std::function<void(Map&)>& change) const {
    Map manifest = support::parse_json(read_file(project.manifest_path)).as_map();
    change(manifest);
    write_file(project.manifest_path, support::dump_json(Value(manifest)));
  }

  // The reference points into the caller's map and ends when its patterns list is replaced.
  // Neither the key nor the index is checked, so the entry must exist.
  Map& pattern_entry(Map& manifest, std::size_t index) const {
    return manifest.find("patterns")->list()[index].map();
  }

  // Passes the bridge along, so each call also adds a probe to the call log. Cases about the
  // manifest alone leave the bridge out.
  FirmwareProjectPreflight preflight() const {
    return preflight_firmware_project(project.manifest_path.string(), bridge.path_text(), runner);
  }

  // Runs a new preflight first, so the manifest is read again and any steering of the probe takes
  // effect here too.
  BuiltFirmwareImage build(const std::string& name = "offline.img") const {
    return build_firmware_image(preflight(), (dir / name).string(), bridge.path_text(), "auto",
                                runner);
  }

  // A request that passes every gate. The gate cases spoil one field of it, so the error they see
  // belongs to that field.
  FirmwareProgramRequest confirmed(const BuiltFirmwareImage& image) const {
    return FirmwareProgramRequest{.image_path = image.path,
                                  .expected_sha256 = image.sha256,
                                  .bridge_path = bridge.path_text(),
                                  .flash_parameters_path = parameters.string(),
                                  .confirmation_text = std::string(PROGRAM_CONFIRMATION_PHRASE),
                                  .allow_real_program = true,
                                  .device_model_confirmed = true,
                                  .stable_power_confirmed = true,
                                  .recovery_plan_confirmed = true,
                                  .exclusive_usb_confirmed = true};
  }

  // Carries no expected digest, because the image does not exist yet when the request is made; the
  // digest comes from the build within the same run.
  OfflineDeploymentRequest one_click(const std::string& output = "one-click.img") const {
    return OfflineDeploymentRequest{.manifest_path = project.manifest_path.string(),
                                    .output_path = (dir / output).string(),
                                    .bridge_path = bridge.path_text(),
                                    .flash_parameters_path = parameters.string(),
                                    .confirmation_text = std::string(PROGRAM_CONFIRMATION_PHRASE),
                                    .allow_real_program = true,
                                    .device_model_confirmed = true,
                                    .stable_power_confirmed = true,
                                    .recovery_plan_confirmed = true,
                                    .exclusive_usb_confirmed = true};
  }

  // Looks through all the calls made so far in the test, not just the latest, so a false result
  // covers every step before it.
  bool bridge_ran(std::string_view command) const {
    const auto commands = bridge.commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
};

TEST_F(Deployment, PreflightReadsTheExportedProject) {
  const FirmwareProjectPreflight checked = preflight();
  EXPECT_EQ(checked.manifest_path, project.manifest_path.string());
  EXPECT_EQ(checked.project_root, project.project_dir.string());
  EXPECT_EQ(checked.base_firmware_sha256, project.base_firmware_sha256);
  EXPECT_EQ(checked.startup_batch_path,
            (project.project_dir / "03_startup_batch/startup.txt").string());
  EXPECT_EQ(
      checked.pattern_paths,
      (std::vector<std::string>{(project.project_dir / "02_patterns/000_Grid.bmp").string(),
                                (project.project_dir / "02_patterns/001_Ring_2.bmp").string()}));
  EXPECT_EQ(checked.pattern_count, 2);
  EXPECT_TRUE(checked.auto_start_ready);
  ASSERT_TRUE(checked.bridge.has_value());
  EXPECT_EQ(checked.bridge->bridge_version, "fake-1.0");
  // With no bridge path the project is checked on its own, and the bridge information stays empty.
  EXPECT_FALSE(preflight_firmware_project(project.manifest_path.string()).bridge.has_value());
}

TEST_F(Deployment, PreflightConfinesEveryFileToTheProjectAndChecksTheManifest) {
  write_file(dir / "outside.bmp", "outside");
  // The real digest of the outside file is put in the manifest, so that for the absolute path and
  // the link a digest mismatch cannot be the reason for refusal: only the location is left.
  const std::string outside_sha = file_sha256(dir / "outside.bmp");
  fs::create_symlink(dir / "outside.bmp", project.project_dir / "02_patterns/link.bmp");
  // Captures by copy, since the returned function runs long after the parameter file has gone.
  const auto point_first_pattern_at = [&](std::string file) {
    return [=, this](Map& m) {
      pattern_entry(m, 0).set("file", file);
      pattern_entry(m, 0).set("sha256", outside_sha);
    };
  };
  // The first three edits must be accepted; each of the others breaks one rule. Pattern numbers in
  // messages count from 1, while patterns[0] names the list index as written in the manifest.
  const struct {
    std::string label;
    std::function<void(Map&)> change;
    std::string error;  // "" passes
  } cases[] = {
      {"other letter case",
       [](Map& m) {
         // The target names are compared without regard to letter case.
         m.find("target")->map().set("controller", "SINGLE dlpc900");
         m.find("target")->map().set("dmd_model", "dlp6500");
       },
       ""},
      {"upper-case digest",
       [](Map& m) {
         Map& base = m.find("base_firmware")->map();
         std::string digest = base.at("sha256").as_text();
         // A digest in capitals has the same value, so it must be accepted like the lower-case one
         // the exporter writes.
         for (char& c : digest) c = static_cast<char>(std::toupper(c));
         base.set("sha256", digest);
       },
       ""},
      {"path when file is empty",
       [&](Map& m) {
         // An empty file entry counts as absent, and path is used in its place.
         pattern_entry(m, 1).set("file", "");
         pattern_entry(m, 1).set("path", "02_patterns/001_Ring_2.bmp");
       },
       ""},
      {"parent step", point_first_pattern_at("../../outside.bmp"), "图案 1 路径越出工程目录"},
      {"absolute path", point_first_pattern_at((dir / "outside.bmp").string()),
       "图案 1 路径越出工程目录"},
      {"link leading out", point_first_pattern_at("02_patterns/link.bmp"),
       "图案 1 路径越出工程目录"},
      {"kind", [](Map& m) { m.set("artifact_kind", "zip"); }, "不是受支持的 DLPC900 固件构建工程"},
      {"no target", [](Map& m) { m.erase("target"); }, "固件工程缺少 target"},
      {"controller", [](Map& m) { m.find("target")->map().set("controller", "dual DLPC900"); },
       "仅允许 single DLPC900 + DLP6500 工程"},
      {"resolution",
       [](Map& m) {
         m.find("target")->map().set("native_resolution", List{1920, 1200});
       },
       "目标分辨率必须为 1920×1080"},
      {"no batch", [](Map& m) { m.set("startup_batch", Value()); }, "固件工程缺少 startup_batch"},
      {"batch not ready",
       [](Map& m) { m.find("startup_batch")->map().set("auto_start_ready", false); },
       "启动批处理未通过上电自动运行检查"},
      {"short digest", [](Map& m) { m.find("base_firmware")->map().set("sha256", "abc"); },
       "基础固件 缺少有效 SHA-256"},
      {"digest differs",
       [](Map& m) { m.find("startup_batch")->map().set("sha256", std::string(64, '0')); },
       "启动批处理 SHA-256 与清单不一致"},
      {"no patterns", [](Map& m) { m.set("patterns", List{}); }, "工程没有可写入的图案"},
      {"pattern not an object", [](Map& m) { m.set("patterns", List{5}); },
       "固件工程缺少 patterns[0]"},
      {"pattern size", [&](Map& m) { pattern_entry(m, 1).set("height", 1200); },
       "图案 2 不是 1920×1080"},
  };
  const std::string original = read_file(project.manifest_path);
  for (const auto& c : cases) {
    // Restores the exported text first; otherwise the damage of earlier cases would pile up and
    // hide the error being looked for.
    write_file(project.manifest_path, original);
    edit_manifest(c.change);
    EXPECT_EQ(error_text<OfflineDeploymentError>(
                  [&] { preflight_firmware_project(project.manifest_path.string()); }),
              c.error.empty() ? "<no error>" : c.error)
        << c.label;
  }

  // A file named inside the project but not on disk is a different kind of error from a manifest
  // that breaks a rule, and it reports the full path.
  write_file(project.manifest_path, original);
  edit_manifest(
      [](Map& m) { m.find("base_firmware")->map().set("file", "01_base_firmware/x.img"); });
  EXPECT_EQ(typed_error_text([&] { preflight_firmware_project(project.manifest_path.string()); }),
            "FileNotFoundError: " + (project.project_dir / "01_base_firmware/x.img").string());
  write_file(project.manifest_path, "[1]");
  EXPECT_EQ(error_text<OfflineDeploymentError>(
                [&] { preflight_firmware_project(project.manifest_path.string()); }),
            "固件工程清单根节点必须为对象");
  write_file(project.manifest_path, original);
  // The manifest is intact again, so the refusal rests on what the probe says. A bridge that does
  // not set the default batch is turned down before any build.
  bridge.steer(R"({"probe": {"set": {"sets_default_batch": false}}})");
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] { preflight(); }),
            "固件桥未声明设置默认启动 Batch，禁止构建");
}

TEST_F(Deployment, BuildAuditsTheImageAndLeavesItsRecord) {
  // The extension is accepted in capitals, and the record replaces it: Offline.IMG gives
  // Offline.build.json.
  const BuiltFirmwareImage image = build("Offline.IMG");
  EXPECT_EQ(image.path, (dir / "Offline.IMG").string());
  // Digest and size are compared with the file on disk, not with what the bridge said about it.
  EXPECT_EQ(image.sha256, file_sha256(dir / "Offline.IMG"));
  EXPECT_EQ(image.size, static_cast<std::int64_t>(read_file(dir / "Offline.IMG").size()));
  EXPECT_EQ(image.pattern_count, 2);
  EXPECT_EQ(image.bridge_version, "fake-1.0");
  EXPECT_EQ(image.manifest_path, project.manifest_path.string());
  const std::string record = read_file(dir / "Offline.build.json");
  EXPECT_EQ(
      record,
      support::dump_json(Value(image.to_dict()), {.indent = 2, .ensure_ascii = false}) + "\n");
  EXPECT_TRUE(record.starts_with("{\n  \"path\": "));

  // The bridge was called with the project's files in manifest order.
  const auto calls = bridge.calls();
  // A reference into calls, which therefore has to outlive it. The build is the last call, after
  // the probes.
  const List& args = calls.back().at("args").as_list();
  // The order is compared as a whole. Grid has to come before Ring 2, because the sequence rows
  // refer to patterns by their position.
  const List expected = {"build",
                         "--manifest",
                         project.manifest_path.string(),
                         "--output",
                         image.path,
                         "--compression",
                         "auto",
                         "--base",
                         (project.project_dir / "01_base_firmware/DLP6500-base.img").string(),
                         "--batch",
                         (project.project_dir / "03_startup_batch/startup.txt").string(),
                         "--startup-normal",
                         "--set-default-batch",
                         "--preserve-bootloader",
                         "--pattern",
                         (project.project_dir / "02_patterns/000_Grid.bmp").string(),
                         "--pattern",
                         (project.project_dir / "02_patterns/001_Ring_2.bmp").string(),
                         "--json"};
  EXPECT_EQ(Value(args), Value(expected));
}

TEST_F(Deployment, BuildDeletesTheImageWhenTheBridgeOrItsReplyFails) {
  // Dropping the bridge's digest is tolerated, since the image is hashed independently, but a
  // digest that is given must agree. The other claims have to be present and true: a missing key,
  // 0 and an empty string are each refused. An empty error marks the case that succeeds.
  const struct {
    std::string steer, error;
  } cases[] = {
      {R"({"build": {"drop": ["sha256"]}})", ""},
      {R"({"build": {"set": {"sha256": "0000000000000000000000000000000000000000000000000000000000000000"}}})",
       "OfflineDeploymentError: 桥返回的镜像哈希与独立审计不一致"},
      {R"({"build": {"set": {"pattern_count": 3}}})",
       "OfflineDeploymentError: 镜像中的图案计数与工程清单不一致"},
      {R"({"build": {"drop": ["bootloader_preserved"]}})",
       "OfflineDeploymentError: 固件桥未证明 Bootloader 已保留"},
      {R"({"build": {"set": {"default_batch_configured": 0}}})",
       "OfflineDeploymentError: 固件桥未证明默认启动 Batch 已写入镜像"},
      {R"({"build": {"set": {"startup_state_normal": ""}}})",
       "OfflineDeploymentError: 固件桥未证明上电状态已设置为 Normal"},
      {R"({"build": {"exit": 1, "stderr": "container writer failed"}})",
       "OfflineDeploymentError: 固件桥失败（exit 1）：container writer failed"},
      {R"({"build": {"set": {"ok": false, "error": "bad batch"}}})",
       "OfflineDeploymentError: bad batch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    bridge.steer(c.steer);
    // Each case gets its own file, so an image left by a successful build cannot block the next
    // one. The counter has already moved on afterwards, hence the n - 1 in the record's name.
    const std::string name = "image" + std::to_string(n++) + ".img";
    const std::string outcome = typed_error_text([&] { build(name); });
    // typed_error_text reports success as "no error", without the angle brackets that error_text
    // puts around it.
    EXPECT_EQ(outcome, c.error.empty() ? "no error" : c.error) << c.steer;
    // Image and record exist together or not at all: after a refused reply, an image that was
    // written must be gone as well.
    EXPECT_EQ(fs::exists(dir / name), c.error.empty()) << c.steer;
    EXPECT_EQ(fs::exists(dir / ("image" + std::to_string(n - 1) + ".build.json")), c.error.empty());
  }
  // The bridge reports no failure but leaves no file, and the independent look at the image finds
  // that out.
  bridge.steer(R"({"build": {"write_image": false}})");
  EXPECT_EQ(typed_error_text([&] { build("none.img"); }),
            "FileNotFoundError: " + (dir / "none.img").string());
}

TEST_F(Deployment, BuildRefusesBadOutputsBeforeTheBridgeBuilds) {
  write_file(dir / "taken.img", "old");
  // One preflight serves the calls below, so their errors come from the checks on output and
  // compression.
  const FirmwareProjectPreflight checked = preflight();
  EXPECT_EQ(error_text<ValueError>([&] {
              build_firmware_image(checked, (dir / "x.bin").string(), bridge.path_text(), "auto",
                                   runner);
            }),
            "完整固件输出必须使用 .img 扩展名");
  EXPECT_EQ(error_text<FileExistsError>([&] {
              build_firmware_image(checked, (dir / "taken.img").string(), bridge.path_text(),
                                   "auto", runner);
            }),
            "[Errno 17] File exists: '" + (dir / "taken.img").string() + "'");
  // The refusal must not truncate or delete a file that was there before.
  EXPECT_EQ(read_file(dir / "taken.img"), "old");
  // A known encoding that is not available is refused outright instead of being exchanged for
  // plain RLE; an unknown name such as lzma is an argument error.
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] {
              build_firmware_image(checked, (dir / "y.img").string(), bridge.path_text(),
                                   "enhanced-rle", runner);
            }),
            "Enhanced RLE 固件容器编码尚未完成独立验证，禁止以普通 RLE 替代");
  EXPECT_EQ(error_text<ValueError>([&] {
              build_firmware_image(checked, (dir / "y.img").string(), bridge.path_text(), "lzma",
                                   runner);
            }),
            "unsupported firmware compression: lzma");
  // A build record already there is refused as the image is: no image is built without its record.
  write_file(dir / "again.build.json", "{}\n");
  EXPECT_EQ(error_text<FileExistsError>([&] { build("again.img"); }),
            "[Errno 17] File exists: '" + (dir / "again.build.json").string() + "'");
  EXPECT_FALSE(fs::exists(dir / "again.img"));
  EXPECT_EQ(read_file(dir / "again.build.json"), "{}\n");
  // Covers all the refusals above. Probes may have run, but no build was started.
  EXPECT_FALSE(bridge_ran("build"));
}

TEST_F(Deployment, ProgrammingGatesRefuseBeforeTheBridgeIsAskedToProgram) {
  const BuiltFirmwareImage image = build();
  // The five flags keep their default of false and the phrase is in the wrong letter case, which
  // makes six open conditions. Digest, bridge and parameters are right, so nothing else is
  // reported.
  FirmwareProgramRequest nothing{.image_path = image.path,
                                 .expected_sha256 = image.sha256,
                                 .bridge_path = bridge.path_text(),
                                 .flash_parameters_path = parameters.string(),
                                 .confirmation_text = "program dlp6500 offline firmware"};
  EXPECT_EQ(typed_error_text([&] { validate_program_request(nothing, runner); }),
            "SafetyInterlockError: " + SIX_INTERLOCKS);

  write_file(dir / "empty.txt", "");
  // The phrase must match to the character, so one trailing blank is enough to refuse. An empty
  // digest counts as a mismatch, while text that is no digest at all is an argument error. A
  // missing parameter file and an empty one give the same message.
  const struct {
    std::string label;
    std::function<void(FirmwareProgramRequest&)> change;
    std::string error;
  } cases[] = {
      {"phrase with a trailing blank",
       [](auto& r) { r.confirmation_text = std::string(PROGRAM_CONFIRMATION_PHRASE) + " "; },
       "SafetyInterlockError: 确认短语不匹配"},
      {"one box", [](auto& r) { r.stable_power_confirmed = false; },
       "SafetyInterlockError: 未确认稳定供电"},
      {"empty digest", [](auto& r) { r.expected_sha256 = ""; },
       "SafetyInterlockError: 完整镜像 SHA-256 不匹配"},
      {"other digest", [](auto& r) { r.expected_sha256 = std::string(64, 'a'); },
       "SafetyInterlockError: 完整镜像 SHA-256 不匹配"},
      {"bad digest", [](auto& r) { r.expected_sha256 = "xyz"; },
       "ValueError: expected_sha256 must contain 64 hexadecimal digits"},
      {"empty parameters", [&](auto& r) { r.flash_parameters_path = (dir / "empty.txt").string(); },
       "SafetyInterlockError: FlashDeviceParameters.txt 不存在或为空"},
      {"missing parameters",
       [&](auto& r) { r.flash_parameters_path = (dir / "none.txt").string(); },
       "SafetyInterlockError: FlashDeviceParameters.txt 不存在或为空"},
  };
  for (const auto& c : cases) {
    // A new valid request for each case, so a field spoiled earlier does not carry over.
    FirmwareProgramRequest request = confirmed(image);
    c.change(request);
    EXPECT_EQ(typed_error_text([&] { program_and_verify_firmware(request, runner); }), c.error)
        << c.label;
  }
  // Here the request is complete and the bridge is what falls short. A claim missing from the
  // probe's answer counts as not given, so a bridge has to state each ability explicitly.
  for (const auto& [claim, error] : std::vector<std::pair<std::string, std::string>>{
           {"supports_program", "固件桥不支持真实写入与校验"},
           {"preserves_bootloader", "固件桥未声明保留 Bootloader"},
           {"readback_verify", "固件桥未声明 Flash 回读校验"}}) {
    bridge.steer(R"({"probe": {"drop": [")" + claim + R"("]}})");
    EXPECT_EQ(typed_error_text([&] { program_and_verify_firmware(confirmed(image), runner); }),
              "SafetyInterlockError: " + error);
  }
  // Holds over all the cases above: the bridge was asked what it can do, but never to program.
  EXPECT_FALSE(bridge_ran("program"));
  EXPECT_FALSE(fs::exists(dir / "offline.deployment.json"));
}

TEST_F(Deployment, ProgrammingChecksTheReplyAndWritesTheDeploymentRecord) {
  // The bridge has run by now, and its reply has to prove each point. False, null and a missing
  // key all count as unproven, and an error text sent by the bridge is passed on unchanged.
  const struct {
    std::string steer, error;
  } cases[] = {
      {R"({"program": {"set": {"programmed": false}}})", "固件桥未确认写入完成"},
      {R"({"program": {"set": {"verified": null}}})", "Flash 回读校验未通过"},
      {R"({"program": {"drop": ["bootloader_preserved"]}})", "写入结果未证明 Bootloader 已保留"},
      {R"({"program": {"set": {"readback_verified": false}}})",
       "写入结果未证明已执行 Flash 回读校验"},
      {R"({"program": {"set": {"image_sha256": "ABC"}}})", "写入记录的镜像哈希不匹配"},
      {R"({"program": {"set": {"ok": false, "error": "Flash verify mismatch at 0x00020000"}}})",
       "Flash verify mismatch at 0x00020000"},
  };
  // One image serves every case. A failed run leaves no record, and a record would refuse the next
  // attempt.
  const BuiltFirmwareImage image = build();
  for (const auto& c : cases) {
    bridge.steer(c.steer);
    EXPECT_EQ(error_text<OfflineDeploymentError>(
                  [&] { program_and_verify_firmware(confirmed(image), runner); }),
              c.error)
        << c.steer;
    EXPECT_FALSE(fs::exists(dir / "offline.deployment.json"));
  }

  // Without "readback_verified" the read-back claim is "verified"; an upper-case digest matches.
  std::string upper = image.sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  bridge.steer(R"({"program": {"drop": ["readback_verified", "device_model"],
                               "set": {"image_sha256": ")" +
               upper + R"("}}})");
  const FirmwareProgramResult result = program_and_verify_firmware(confirmed(image), runner);
  EXPECT_EQ(result.image_path, image.path);
  EXPECT_EQ(result.image_sha256, image.sha256);
  // The reply no longer names a device, so the model the project is restricted to is filled in.
  EXPECT_EQ(result.device_model, "DLP6500");
  EXPECT_EQ(result.firmware_version, "fake-7.4");
  // Named after the image and placed next to it: offline.img gives offline.deployment.json.
  EXPECT_EQ(result.record_path, (dir / "offline.deployment.json").string());
  EXPECT_TRUE(result.completed_utc.ends_with("+00:00"));
  EXPECT_EQ(
      read_file(dir / "offline.deployment.json"),
      support::dump_json(Value(result.to_dict()), {.indent = 2, .ensure_ascii = false}) + "\n");
  const auto calls = bridge.calls();
  // The digest is handed over as well, so the bridge can compare the image for itself, and both
  // preservation and read-back are requested explicitly.
  EXPECT_EQ(calls.back().at("args"),
            Value(List{"program", "--image", image.path, "--expected-sha256", image.sha256,
                       "--flash-parameters", parameters.string(), "--preserve-bootloader",
                       "--readback-verify", "--json"}));
}

TEST_F(Deployment, AnExistingDeploymentRecordRefusesProgrammingBeforeTheBridgeRuns) {
  const BuiltFirmwareImage image = build();
  write_file(dir / "offline.deployment.json", "{\"earlier\": true}\n");
  EXPECT_EQ(typed_error_text([&] { program_and_verify_firmware(confirmed(image), runner); }),
            "FileExistsError: [Errno 17] File exists: '" +
                (dir / "offline.deployment.json").string() + "'");
  EXPECT_FALSE(bridge_ran("program"));
  // The earlier record stays byte for byte, so the history of a previous deployment is not
  // overwritten.
  EXPECT_EQ(read_file(dir / "offline.deployment.json"), "{\"earlier\": true}\n");

  // One click refuses it before building: no image is left that was never programmed.
  write_file(dir / "one-click.deployment.json", "{\"earlier\": true}\n");
  // Baseline for the one-click run, since the log already holds the calls of the build above.
  const std::size_t calls = bridge.commands().size();
  OfflineDeploymentController controller;
  EXPECT_EQ(typed_error_text(
                [&] { deploy_offline_firmware(one_click(), runner, 300, 900, &controller); }),
            "FileExistsError: [Errno 17] File exists: '" +
                (dir / "one-click.deployment.json").string() + "'");
  // The controller had already left idle when the record was found, so it ends as failed instead
  // of staying ready.
  EXPECT_EQ(controller.state(), DeploymentState::FAILED);
  EXPECT_EQ(bridge.commands().size(), calls + 1);  // the preflight's probe only
  EXPECT_FALSE(fs::exists(dir / "one-click.img"));
  EXPECT_FALSE(fs::exists(dir / "one-click.build.json"));
}

TEST_F(Deployment, OneClickRunsTheWholeChainAndLeavesBothRecords) {
  OfflineDeploymentController controller;
  const OfflineDeploymentResult result =
      deploy_offline_firmware(one_click(), runner, 300.0, 900.0, &controller);
  EXPECT_EQ(result.final_state, DeploymentState::COMPLETE);
  EXPECT_EQ(controller.state(), DeploymentState::COMPLETE);
  EXPECT_EQ(result.program.image_sha256, result.image.sha256);
  EXPECT_TRUE(fs::exists(dir / "one-click.build.json"));
  EXPECT_TRUE(fs::exists(dir / "one-click.deployment.json"));
  // Preflight probes once and the build probes again before it starts; two more probes come before
  // programming. The bridge's abilities are thus confirmed anew ahead of each costly step, not
  // remembered from the beginning.
  EXPECT_EQ(bridge.commands(),
            (std::vector<std::string>{"probe", "probe", "build", "probe", "probe", "program"}));
  EXPECT_EQ(result.to_dict().at("final_state"), Value("complete"));

  // A controller that is not idle is refused and left as it was.
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] {
              // The refusal comes before the run takes over the controller, so the earlier result
              // stays visible. A refused job step behaves differently and marks the controller as
              // failed.
              deploy_offline_firmware(one_click("second.img"), runner, 300, 900, &controller);
            }),
            "离线部署控制器必须从 idle 状态开始");
  EXPECT_EQ(controller.state(), DeploymentState::COMPLETE);
}

TEST_F(Deployment, OneClickWithAMissingConfirmationLeavesTheBuiltImageAndFails) {
  OfflineDeploymentRequest request = one_click();
  // The confirmations are looked at when programming is due, not before the build. The image and
  // its build record are therefore complete and stay, and just the deployment record is missing.
  request.recovery_plan_confirmed = false;
  OfflineDeploymentController controller;
  EXPECT_EQ(
      typed_error_text([&] { deploy_offline_firmware(request, runner, 300, 900, &controller); }),
      "SafetyInterlockError: 未确认恢复方案/基础固件备份");
  EXPECT_EQ(controller.state(), DeploymentState::FAILED);
  // The stored text is the bare message; the type name in the line above is added by the test
  // helper.
  EXPECT_EQ(controller.last_error(), "未确认恢复方案/基础固件备份");
  EXPECT_TRUE(fs::exists(dir / "one-click.img"));
  EXPECT_TRUE(fs::exists(dir / "one-click.build.json"));
  EXPECT_FALSE(fs::exists(dir / "one-click.deployment.json"));
  EXPECT_FALSE(bridge_ran("program"));
}

TEST_F(Deployment, WindowJobsProgramOnlyRightAfterTheirOwnBuild) {
  OfflineDeploymentController controller;
  // Build and programming are separate jobs that share one controller. Its IMAGE_BUILT state is
  // what lets the second job begin.
  const BuiltFirmwareImage image = run_firmware_image_build_job(
      controller,
      FirmwareImageBuildRequest{.manifest_path = project.manifest_path.string(),
                                .bridge_path = bridge.path_text(),
                                .output_path = (dir / "job.img").string()},
      runner);
  EXPECT_EQ(controller.state(), DeploymentState::IMAGE_BUILT);
  run_firmware_program_job(controller, confirmed(image), runner);
  EXPECT_EQ(controller.state(), DeploymentState::COMPLETE);
  EXPECT_TRUE(fs::exists(dir / "job.deployment.json"));

  // Counted before the repeat, to show that the state alone refuses it and the bridge is not even
  // probed.
  const auto calls = bridge.calls().size();
  EXPECT_EQ(error_text<OfflineDeploymentError>(
                [&] { run_firmware_program_job(controller, confirmed(image), runner); }),
            "invalid offline-deployment transition complete -> armed");
  // Unlike a direct transition call, which leaves the state alone when refused, the job turns the
  // refusal into a failed state with its message.
  EXPECT_EQ(controller.state(), DeploymentState::FAILED);
  EXPECT_EQ(controller.last_error(), "invalid offline-deployment transition complete -> armed");
  EXPECT_EQ(bridge.calls().size(), calls);

  // A failed build leaves the controller failed, so programming cannot follow it.
  OfflineDeploymentController rebuilt;
  EXPECT_EQ(typed_error_text([&] {
              run_firmware_image_build_job(
                  rebuilt,
                  FirmwareImageBuildRequest{.manifest_path = project.manifest_path.string(),
                                            .bridge_path = bridge.path_text(),
                                            .output_path = (dir / "job.bin").string()},
                  runner);
            }),
            "ValueError: 完整固件输出必须使用 .img 扩展名");
  EXPECT_EQ(rebuilt.state(), DeploymentState::FAILED);
  // The request itself is valid and names a real image, but that image was built under the other
  // controller. This one never reached IMAGE_BUILT, so it cannot be armed.
  EXPECT_EQ(error_text<OfflineDeploymentError>(
                [&] { run_firmware_program_job(rebuilt, confirmed(image), runner); }),
            "invalid offline-deployment transition failed -> armed");
}

TEST(DeploymentStateMachine, FollowsItsTableAndNamesRefusedSteps) {
  using S = DeploymentState;
  const std::vector<S> states = {S::IDLE,        S::PROJECT_VERIFIED, S::IMAGE_BUILT, S::ARMED,
                                 S::PROGRAMMING, S::VERIFYING,        S::COMPLETE,    S::FAILED};
  // 13 of the 64 ordered pairs are allowed, and the loops below try all 64. Idle to failed is not
  // among them, although fail() can be called on an idle controller.
  const std::vector<std::pair<S, S>> allowed = {{S::IDLE, S::PROJECT_VERIFIED},
                                                {S::PROJECT_VERIFIED, S::IMAGE_BUILT},
                                                {S::PROJECT_VERIFIED, S::FAILED},
                                                {S::IMAGE_BUILT, S::ARMED},
                                                {S::IMAGE_BUILT, S::FAILED},
                                                {S::ARMED, S::PROGRAMMING},
                                                {S::ARMED, S::FAILED},
                                                {S::PROGRAMMING, S::VERIFYING},
                                                {S::PROGRAMMING, S::FAILED},
                                                {S::VERIFYING, S::COMPLETE},
                                                {S::VERIFYING, S::FAILED},
                                                {S::COMPLETE, S::IDLE},
                                                {S::FAILED, S::IDLE}};
  const std::vector<S> chain = {S::PROJECT_VERIFIED, S::IMAGE_BUILT, S::ARMED,
                                S::PROGRAMMING,      S::VERIFYING,   S::COMPLETE};
  for (S from : states) {
    for (S to : states) {
      // A new controller for each pair, because a successful step changes the state and an allowed
      // pair would spoil the next one.
      OfflineDeploymentController controller;
      // Failed is not on the normal chain, so it is reached directly through fail().
      if (from == S::FAILED) controller.fail("placed");
      // Walks the chain until the wanted state is reached. Armed takes three steps; idle and
      // failed stop before the first; complete uses up the whole chain.
      for (S step : chain) {
        if (controller.state() == from) break;
        controller.transition(step);
      }
      // Makes sure the walk arrived, or the pair below would be tried from the wrong state.
      ASSERT_EQ(controller.state(), from);
      const bool ok =
          std::find(allowed.begin(), allowed.end(), std::pair{from, to}) != allowed.end();
      const std::string expected = ok ? "<no error>"
                                      : "invalid offline-deployment transition " +
                                            std::string(to_value(from)) + " -> " +
                                            std::string(to_value(to));
      EXPECT_EQ(error_text<OfflineDeploymentError>([&] { controller.transition(to); }), expected);
      // A refused step leaves the state exactly as it was.
      EXPECT_EQ(controller.state(), ok ? to : from);
    }
  }
  OfflineDeploymentController controller;
  // An idle controller has nothing to reset, and asking for it is an error, not a silent success.
  EXPECT_EQ(error_text<OfflineDeploymentError>([&] { controller.reset(); }),
            "only a completed/failed deployment can reset");
  // Also accepts an exception, from which it keeps the message without the type.
  controller.fail(OfflineDeploymentError("桥断开"));
  EXPECT_EQ(controller.last_error(), "桥断开");
  // Resetting clears the message too, so an old error cannot be shown for the next run.
  controller.reset();
  EXPECT_EQ(controller.state(), DeploymentState::IDLE);
  EXPECT_EQ(controller.last_error(), "");
}

TEST(DeploymentRequests, AreBuiltFromMappingsByFieldName) {
  // The 1 for exclusive_usb_confirmed is taken as true, and a flag that is left out stays false,
  // so a forgotten confirmation does not count as given.
  const Map full{{"image_path", "a.img"},         {"expected_sha256", "d"},
                 {"bridge_path", "b.exe"},        {"flash_parameters_path", "f.txt"},
                 {"confirmation_text", "PHRASE"}, {"allow_real_program", true},
                 {"exclusive_usb_confirmed", 1}};
  const FirmwareProgramRequest request = FirmwareProgramRequest::from_mapping(full);
  EXPECT_EQ(request.image_path, "a.img");
  EXPECT_TRUE(request.allow_real_program);
  EXPECT_TRUE(request.exclusive_usb_confirmed);
  EXPECT_FALSE(request.device_model_confirmed);

  // Both missing fields are named in one message, in Python's wording for a constructor call.
  Map missing = full;
  missing.erase("image_path");
  missing.erase("bridge_path");
  EXPECT_EQ(error_text<TypeError>([&] { FirmwareProgramRequest::from_mapping(missing); }),
            "FirmwareProgramRequest.__init__() missing 2 required positional arguments: "
            "'image_path' and 'bridge_path'");
  // An unknown name is refused instead of ignored, so a misspelled flag cannot go unnoticed.
  Map extra = full;
  extra.set("compression", "auto");
  EXPECT_EQ(error_text<TypeError>([&] { FirmwareProgramRequest::from_mapping(extra); }),
            "FirmwareProgramRequest.__init__() got an unexpected keyword argument 'compression'");
  // Turns the same map into a one-click request. This type knows compression, which the program
  // request has just refused, and needs the output and manifest paths instead of an image and its
  // digest.
  extra.set("output_path", "o.img");
  extra.set("manifest_path", "m.json");
  extra.erase("image_path");
  extra.erase("expected_sha256");
  const OfflineDeploymentRequest deploy = OfflineDeploymentRequest::from_mapping(extra);
  EXPECT_EQ(deploy.compression, "auto");
  EXPECT_EQ(deploy.output_path, "o.img");
  // A number is not converted to text, and the message uses Python's name for its type.
  Map wrong = full;
  wrong.set("image_path", 5);
  EXPECT_EQ(error_text<TypeError>([&] { FirmwareProgramRequest::from_mapping(wrong); }),
            "FirmwareProgramRequest.image_path must be text, not 'int'");

  // This type reports a missing key as a KeyError and names the first one only: output_path is
  // absent here too.
  EXPECT_EQ(error_text<KeyError>([] {
              FirmwareImageBuildRequest::from_mapping(Map{{"manifest_path", "m"}});
            }),
            "'bridge_path'");
  // Compression may be left out and is then "auto".
  EXPECT_EQ(FirmwareImageBuildRequest::from_mapping(
                Map{{"manifest_path", "m"}, {"bridge_path", "b"}, {"output_path", "o"}})
                .compression,
            "auto");
}

}  // namespace
}  // namespace dlpc900
