/*
 * Turns a firmware project manifest into a flash image and programs it into the controller through
 * an external bridge program, checking files, hashes and the bridge's claims at each stage.
 * Preflight resolves the manifest into verified absolute paths, the build hands those to the
 * bridge and audits the image that comes out, and programming passes its gates before the bridge
 * is told to write. An OfflineDeploymentController follows these stages as a state machine: the
 * deployment and job functions at the end move it forward, and an exception inside their steps
 * puts it into FAILED. Each finished build or programming run leaves a JSON record beside the
 * image.
 */
#include "dlpc900/offline_deployment.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900 {

namespace fs = std::filesystem;
using support::List;
using support::Map;
using support::Value;

namespace {

// These constants are spelled in the case their comparisons use: the manifest's controller and the
// output extension are lower-cased first, the DMD model is upper-cased. A constant in another case
// would refuse every project.
constexpr std::string_view ACCEPTED_CONTROLLER = "single dlpc900";
constexpr std::string_view ACCEPTED_DMD_MODEL = "DLP6500";
constexpr std::string_view IMAGE_SUFFIX = ".img";

// The path made absolute, links of its existing part resolved.
fs::path resolved_path(const std::string& path) {
  // The error_code overload is used so that a failure is raised as an OS error carrying the path
  // as the caller gave it. The path need not exist yet, which lets output files go through here
  // too.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) support::raise_os_error(ec.value(), path);
  return resolved;
}

// Compares whole path components, not characters: with root /a/b, the candidate /a/b/c is inside,
// while /a/bc fails because "bc" differs from "b". The root counts as inside itself. Both paths
// must already be canonical, since ".." and links are not interpreted here.
bool lies_inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

// The record beside an image: "<image stem><suffix>".
fs::path record_beside(const fs::path& image, std::string_view suffix) {
  // Only the last extension is replaced: /out/a.img with ".build.json" gives /out/a.build.json.
  // Images in one directory that share a stem therefore share their record names.
  return image.parent_path() / (image.stem().string() + std::string(suffix));
}

// Non-ASCII text, such as a path with Chinese characters, is kept as it is in the record instead
// of being written as escapes.
void write_record(const fs::path& path, const Map& record) {
  support::JsonDumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  support::create_new_file(path, support::dump_json(Value(record), options) + "\n");
}

// Gives null both for an absent key and for a value that is not a map, so callers need one test.
// The pointer refers into root and is valid only while root lives unchanged.
const Map* section(const Map& root, std::string_view key) {
  const Value* value = root.find(key);
  return value && value->is_map() ? &value->as_map() : nullptr;
}

// As section, but a missing or wrongly typed entry ends the preflight with an error naming the
// key. The reference points into root.
const Map& required_section(const Map& root, std::string_view key) {
  const Map* found = section(root, key);
  if (!found) throw OfflineDeploymentError("固件工程缺少 " + std::string(key));
  return *found;
}

// Checks what the bridge says it can do before any build is started. The same promises are checked
// again in the reply to the build itself, because a capability does not prove that this image got
// it.
void require_build_claims(const BridgeInfo& info) {
  if (!info.supports_build) throw OfflineDeploymentError("固件桥不支持完整镜像构建");
  if (!info.preserves_bootloader)
    throw OfflineDeploymentError("固件桥未声明保留 Bootloader，禁止构建");
  if (!info.sets_default_batch)
    throw OfflineDeploymentError("固件桥未声明设置默认启动 Batch，禁止构建");
  if (!info.sets_startup_normal)
    throw OfflineDeploymentError("固件桥未声明设置 Normal 上电状态，禁止构建");
}

// A request mapping's members by field name, as a keyword call would take them.
class MemberReader {
 public:
  // Refuses unknown keys first, then missing required ones, so a misspelt required field is
  // reported as unexpected rather than as missing. The reader keeps references to the record name
  // and the mapping, so both must outlive it.
  MemberReader(std::string_view record, const Map& mapping, std::vector<std::string_view> fields,
               std::vector<std::string_view> required)
      : record_(record), mapping_(mapping) {
    for (const auto& [key, unused] : mapping) {
      const std::string name = key.is_text() ? key.as_text() : support::py_str(key);
      if (std::find(fields.begin(), fields.end(), name) == fields.end())
        throw TypeError(support::format("%s.__init__() got an unexpected keyword argument %s",
                                        record_, support::repr_text(name)));
    }
    // Every missing name is gathered so that one error lists them all.
    std::vector<std::string> missing;
    for (std::string_view name : required)
      if (!mapping.contains(name)) missing.push_back(support::repr_text(name));
    if (missing.empty()) return;
    std::string names;
    // Joins the names as an English list: two give "a and b", three give "a, b, and c", and a
    // single name stands alone.
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0)
        names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      names += missing[i];
    }
    throw TypeError(support::format("%s.__init__() missing %d required positional argument%s: %s",
                                    record_, static_cast<std::int64_t>(missing.size()),
                                    missing.size() == 1 ? "" : "s", names));
  }

  // The fallback serves only an absent key. A value that is present but not text raises a
  // TypeError and is not converted.
  std::string text(std::string_view name, std::string fallback = "") const {
    const Value* value = mapping_.find(name);
    if (!value) return fallback;
    if (!value->is_text())
      throw TypeError(
          support::format("%s.%s must be text, not '%s'", record_, name, value->type_name()));
    return value->as_text();
  }
  // An absent key counts as false, so a confirmation that was left out is the same as one refused.
  bool flag(std::string_view name) const {
    const Value* value = mapping_.find(name);
    return value && value->truthy();
  }

 private:
  std::string_view record_;
  const Map& mapping_;
};

// Holds what the gates examined, so that the programming command is built from the same audited
// image, probed bridge and resolved parameter path that passed.
struct ProgramGates {
  FirmwareImageAudit audit;
  BridgeInfo bridge;
  fs::path flash_parameters;
};

// Runs the checks that must hold before a device is written, cheapest first: the operator's
// confirmations, the image hash, the flash parameter file, then the bridge's capabilities. Nothing
// here programs the device. The first failing group throws, so a bridge is not probed for a
// request whose confirmations or files are already refused.
ProgramGates run_program_gates(const FirmwareProgramRequest& request, const BridgeRunner& runner) {
  // All unmet confirmations are collected before throwing, so the operator sees the whole list at
  // once instead of one per attempt.
  std::vector<std::string> missing;
  if (!request.allow_real_program) missing.emplace_back("未启用真实写入");
  if (request.confirmation_text != PROGRAM_CONFIRMATION_PHRASE)
    missing.emplace_back("确认短语不匹配");
  if (!request.device_model_confirmed) missing.emplace_back("未确认单 DLPC900 / DLP6500");
  if (!request.stable_power_confirmed) missing.emplace_back("未确认稳定供电");
  if (!request.recovery_plan_confirmed) missing.emplace_back("未确认恢复方案/基础固件备份");
  if (!request.exclusive_usb_confirmed)
    missing.emplace_back("未确认 GUI/TI 工具已释放 USB 独占连接");
  if (!missing.empty()) {
    std::string text;
    // The separator goes before every entry but the first: entries A and B become "A；B".
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? "；" : "") + missing[i];
    throw SafetyInterlockError(text);
  }

  ProgramGates gates;
  gates.audit = audit_firmware_image(request.image_path, request.expected_sha256,
                                     std::string(ACCEPTED_DMD_MODEL));
  // An audit that carries no comparison result counts as a mismatch, so an image without a
  // confirmed fingerprint cannot go on.
  if (!gates.audit.fingerprint_matches.value_or(false))
    throw SafetyInterlockError("完整镜像 SHA-256 不匹配");

  gates.flash_parameters = resolved_path(request.flash_parameters_path);
  std::error_code ec;
  // The order matters: file_size reports a failure as the largest possible value, which passes the
  // "< 1" test, so ec has to be looked at after that call to catch it.
  if (!fs::is_regular_file(gates.flash_parameters, ec) ||
      fs::file_size(gates.flash_parameters, ec) < 1 || ec)
    throw SafetyInterlockError("FlashDeviceParameters.txt 不存在或为空");

  gates.bridge = probe_bridge(request.bridge_path, runner);
  // Writing, keeping the bootloader and reading the flash back are each required. A bridge that
  // only builds images passes the build checks but stops here.
  if (!gates.bridge.supports_program) throw SafetyInterlockError("固件桥不支持真实写入与校验");
  if (!gates.bridge.preserves_bootloader) throw SafetyInterlockError("固件桥未声明保留 Bootloader");
  if (!gates.bridge.readback_verify) throw SafetyInterlockError("固件桥未声明 Flash 回读校验");
  return gates;
}

// Runs `step`; any failure fails the controller with it and passes on.
template <class F>
auto failing_controller_on_error(OfflineDeploymentController& controller, F&& step) {
  // The rethrow keeps the original exception type for the caller, while the controller keeps only
  // its text. Because fail ignores the transition table, this works from whatever state the step
  // had reached, including when the step failed on a refused transition.
  try {
    return step();
  } catch (const std::exception& error) {
    controller.fail(error);
    throw;
  } catch (...) {
    controller.fail("unknown error");
    throw;
  }
}

}  // namespace

std::string_view to_value(DeploymentState state) {
  switch (state) {
    case DeploymentState::IDLE:
      return "idle";
    case DeploymentState::PROJECT_VERIFIED:
      return "project_verified";
    case DeploymentState::IMAGE_BUILT:
      return "image_built";
    case DeploymentState::ARMED:
      return "armed";
    case DeploymentState::PROGRAMMING:
      return "programming";
    case DeploymentState::VERIFYING:
      return "verifying";
    case DeploymentState::COMPLETE:
      return "complete";
    case DeploymentState::FAILED:
      return "failed";
  }
  // Reached only for a value outside the enumerators, since every named state returns above.
  return "idle";
}

// ---- Records ----

Map BuiltFirmwareImage::to_dict() const {
  // These keys form the content of the .build.json record, so renaming one changes the file format
  // as well as the returned map.
  return Map{{"path", path},
             {"size", size},
             {"sha256", sha256},
             {"dmd_model", dmd_model},
             {"pattern_count", pattern_count},
             {"default_batch_index", default_batch_index},
             {"bridge_version", bridge_version},
             {"manifest_path", manifest_path},
             {"bootloader_preserved", bootloader_preserved},
             {"default_batch_configured", default_batch_configured},
             {"startup_state_normal", startup_state_normal}};
}

Map FirmwareProgramResult::to_dict() const {
  // The same map goes to the caller and into the .deployment.json record, which therefore contains
  // its own path.
  return Map{{"image_path", image_path},
             {"image_sha256", image_sha256},
             {"bridge_version", bridge_version},
             {"programmed", programmed},
             {"verified", verified},
             {"device_model", device_model},
             {"firmware_version", firmware_version},
             {"completed_utc", completed_utc},
             {"record_path", record_path},
             {"bootloader_preserved", bootloader_preserved},
             {"readback_verified", readback_verified}};
}

Map OfflineDeploymentResult::to_dict() const {
  return Map{{"image", image.to_dict()},
             {"program", program.to_dict()},
             {"final_state", std::string(to_value(final_state))}};
}

// The five text fields are required and the five confirmations are optional. A mapping with only
// the texts is accepted here but refused later by the programming gates, since every confirmation
// then reads as false.
FirmwareProgramRequest FirmwareProgramRequest::from_mapping(const Map& mapping) {
  static const std::vector<std::string_view> texts = {
      "image_path", "expected_sha256", "bridge_path", "flash_parameters_path", "confirmation_text"};
  std::vector<std::string_view> fields = texts;
  fields.insert(fields.end(),
                {"allow_real_program", "device_model_confirmed", "stable_power_confirmed",
                 "recovery_plan_confirmed", "exclusive_usb_confirmed"});
  const MemberReader read("FirmwareProgramRequest", mapping, fields, texts);
  return FirmwareProgramRequest{
      .image_path = read.text("image_path"),
      .expected_sha256 = read.text("expected_sha256"),
      .bridge_path = read.text("bridge_path"),
      .flash_parameters_path = read.text("flash_parameters_path"),
      .confirmation_text = read.text("confirmation_text"),
      .allow_real_program = read.flag("allow_real_program"),
      .device_model_confirmed = read.flag("device_model_confirmed"),
      .stable_power_confirmed = read.flag("stable_power_confirmed"),
      .recovery_plan_confirmed = read.flag("recovery_plan_confirmed"),
      .exclusive_usb_confirmed = read.flag("exclusive_usb_confirmed"),
  };
}

// As for the program request, with compression as an additional optional text that becomes "auto"
// when absent.
OfflineDeploymentRequest OfflineDeploymentRequest::from_mapping(const Map& mapping) {
  static const std::vector<std::string_view> texts = {"manifest_path", "output_path", "bridge_path",
                                                      "flash_parameters_path", "confirmation_text"};
  std::vector<std::string_view> fields = texts;
  fields.insert(fields.end(),
                {"compression", "allow_real_program", "device_model_confirmed",
                 "stable_power_confirmed", "recovery_plan_confirmed", "exclusive_usb_confirmed"});
  const MemberReader read("OfflineDeploymentRequest", mapping, fields, texts);
  return OfflineDeploymentRequest{
      .manifest_path = read.text("manifest_path"),
      .output_path = read.text("output_path"),
      .bridge_path = read.text("bridge_path"),
      .flash_parameters_path = read.text("flash_parameters_path"),
      .confirmation_text = read.text("confirmation_text"),
      .compression = read.text("compression", "auto"),
      .allow_real_program = read.flag("allow_real_program"),
      .device_model_confirmed = read.flag("device_model_confirmed"),
      .stable_power_confirmed = read.flag("stable_power_confirmed"),
      .recovery_plan_confirmed = read.flag("recovery_plan_confirmed"),
      .exclusive_usb_confirmed = read.flag("exclusive_usb_confirmed"),
  };
}

// More lenient than the other two requests: unknown keys are ignored and values that are not text
// are converted. A missing required key raises KeyError with its name.
FirmwareImageBuildRequest FirmwareImageBuildRequest::from_mapping(const Map& mapping) {
  const auto required = [&](std::string_view key) {
    const Value* value = mapping.find(key);
    if (!value) throw KeyError(support::repr_text(key));
    return support::py_str(*value);
  };
  FirmwareImageBuildRequest request;
  request.manifest_path = required("manifest_path");
  request.bridge_path = required("bridge_path");
  request.output_path = required("output_path");
  // Without this key the request keeps the default its struct was created with.
  if (const Value* compression = mapping.find("compression"))
    request.compression = support::py_str(*compression);
  return request;
}

// ---- State machine ----

void OfflineDeploymentController::transition(DeploymentState next) {
  using S = DeploymentState;
  // Every pair not listed below is refused, including a state to itself. The path runs one step at
  // a time from IDLE to COMPLETE, so no stage can be skipped, and FAILED can be entered here from
  // the stages between but not from IDLE.
  bool allowed = false;
  switch (state_) {
    case S::IDLE:
      allowed = next == S::PROJECT_VERIFIED;
      break;
    case S::PROJECT_VERIFIED:
      allowed = next == S::IMAGE_BUILT || next == S::FAILED;
      break;
    case S::IMAGE_BUILT:
      allowed = next == S::ARMED || next == S::FAILED;
      break;
    case S::ARMED:
      allowed = next == S::PROGRAMMING || next == S::FAILED;
      break;
    case S::PROGRAMMING:
      allowed = next == S::VERIFYING || next == S::FAILED;
      break;
    case S::VERIFYING:
      allowed = next == S::COMPLETE || next == S::FAILED;
      break;
    case S::COMPLETE:
    case S::FAILED:
      // A finished run can only go back to IDLE. This route leaves last_error_ alone, whereas
      // reset clears it.
      allowed = next == S::IDLE;
      break;
  }
  if (!allowed)
    throw OfflineDeploymentError(support::format("invalid offline-deployment transition %s -> %s",
                                                 to_value(state_), to_value(next)));
  // Reached only for an allowed step; a refused one leaves the state as it was.
  state_ = next;
}

void OfflineDeploymentController::fail(const std::exception& error) { fail(error.what()); }

// Sets the state directly instead of calling transition, because a failure must be recordable from
// any state, IDLE included, where the table has no step to FAILED. A later failure replaces the
// earlier text.
void OfflineDeploymentController::fail(std::string error) {
  last_error_ = std::move(error);
  state_ = DeploymentState::FAILED;
}

void OfflineDeploymentController::reset() {
  // A run in progress cannot be reset; it first has to complete or fail. IDLE is refused as well.
  if (state_ != DeploymentState::COMPLETE && state_ != DeploymentState::FAILED)
    throw OfflineDeploymentError("only a completed/failed deployment can reset");
  last_error_.clear();
  state_ = DeploymentState::IDLE;
}

// ---- Project preflight ----

std::string _verified_project_file(const fs::path& project_root, const Map& entry,
                                   std::string_view label) {
  // "file" wins over "path", and an empty value counts as absent. If neither is given, relative
  // stays empty, the candidate becomes the project directory itself, and the regular-file test
  // below refuses it.
  std::string relative;
  for (std::string_view key : {"file", "path"}) {
    const Value* value = entry.find(key);
    if (value && value->truthy()) {
      relative = support::py_str(*value);
      break;
    }
  }
  // Lower-casing lets a manifest give its digest in either case. Only the length is checked here,
  // 64 hex characters for SHA-256; a text of that length that is no digest fails the comparison
  // with the file's hash.
  const std::string expected =
      support::ascii_lower(support::py_str(entry.get("sha256", Value(""))));
  if (support::char_count(expected) != 64)
    throw OfflineDeploymentError(std::string(label) + " 缺少有效 SHA-256");

  std::error_code ec;
  const fs::path root = fs::weakly_canonical(project_root, ec);
  if (ec) support::raise_os_error(ec.value(), project_root);
  // Links and ".." are resolved before the containment test, so a link inside the project that
  // leads out of it is refused. An absolute entry replaces the root when joined and is then
  // refused by the same test.
  const fs::path candidate = fs::weakly_canonical(root / relative, ec);
  if (ec) support::raise_os_error(ec.value(), root / relative);
  if (!lies_inside(candidate, root))
    throw OfflineDeploymentError(std::string(label) + " 路径越出工程目录");
  if (!fs::is_regular_file(candidate, ec)) throw FileNotFoundError(candidate.string());
  // Hashing comes last, so no file outside the project is ever read for it. The resolved path is
  // returned, and later steps use that instead of the manifest's spelling.
  if (support::sha256_file(candidate) != expected)
    throw OfflineDeploymentError(std::string(label) + " SHA-256 与清单不一致");
  return candidate.string();
}

FirmwareProjectPreflight preflight_firmware_project(const std::string& manifest_path,
                                                    const std::optional<std::string>& bridge_path,
                                                    const BridgeRunner& runner) {
  // Entries are resolved against the directory of the resolved manifest. If the manifest is
  // reached through a link, that is the directory of the link's target.
  const fs::path manifest = resolved_path(manifest_path);
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec)) throw FileNotFoundError(manifest.string());
  const std::string text = support::read_file_prefix(manifest, SIZE_MAX);
  // Checked before parsing, so a badly encoded manifest gives an encoding error rather than a JSON
  // one.
  if (!support::is_valid_utf8(text))
    throw ValueError("'utf-8' codec can't decode the firmware project manifest");
  const Value parsed = support::parse_json(text);
  if (!parsed.is_map()) throw OfflineDeploymentError("固件工程清单根节点必须为对象");
  const Map& root = parsed.as_map();

  // An absent artifact_kind reads as a null value and so fails the comparison too.
  if (root.get("artifact_kind", Value()) != Value(PROJECT_ARTIFACT_KIND))
    throw OfflineDeploymentError("不是受支持的 DLPC900 固件构建工程");
  const Map& target = required_section(root, "target");
  const std::string controller = support::py_str(target.get("controller", Value("")));
  const std::string dmd_model = support::py_str(target.get("dmd_model", Value("")));
  // Letter case does not matter: "Single DLPC900" with "dlp6500" passes. The result keeps the
  // manifest's own spelling.
  if (support::ascii_lower(controller) != ACCEPTED_CONTROLLER ||
      support::ascii_upper(dmd_model) != ACCEPTED_DMD_MODEL)
    throw OfflineDeploymentError("仅允许 single DLPC900 + DLP6500 工程");
  const Value resolution = target.get("native_resolution", Value(List{}));
  // Width comes first and both numbers must match: [1080, 1920] and a missing resolution, read as
  // an empty list, are refused.
  if (!(resolution.is_list() && resolution == Value(List{1920, 1080})))
    throw OfflineDeploymentError("目标分辨率必须为 1920×1080");

  const fs::path project_root = manifest.parent_path();
  FirmwareProjectPreflight result;
  result.manifest_path = manifest.string();
  result.project_root = project_root.string();
  result.target_controller = controller;
  result.target_dmd_model = dmd_model;

  const Map& base = required_section(root, "base_firmware");
  result.base_firmware_path = _verified_project_file(project_root, base, "基础固件");
  result.base_firmware_sha256 =
      support::ascii_lower(support::py_str(base.get("sha256", Value(""))));

  const Map& batch = required_section(root, "startup_batch");
  result.startup_batch_path = _verified_project_file(project_root, batch, "启动批处理");
  result.startup_batch_sha256 =
      support::ascii_lower(support::py_str(batch.get("sha256", Value(""))));
  const Value ready = batch.get("auto_start_ready", Value(false));
  // Only a real boolean true is accepted; a number 1, a text or an absent key stops the project,
  // since the batch has to run unattended at power-up.
  if (!(ready.is_bool() && ready.as_bool()))
    throw OfflineDeploymentError("启动批处理未通过上电自动运行检查");

  const Value* patterns = root.find("patterns");
  if (!patterns || !patterns->is_list() || patterns->as_list().empty())
    throw OfflineDeploymentError("工程没有可写入的图案");
  const List& items = patterns->as_list();
  // The order of the list is kept in pattern_paths and becomes the order of the --pattern
  // arguments in the build. Messages about the structure use the zero-based index, the others
  // count from one: patterns[0] is 图案 1.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_map())
      throw OfflineDeploymentError(support::format("固件工程缺少 patterns[%d]", i));
    const Map& item = items[i].as_map();
    const std::string label = support::format("图案 %d", i + 1);
    result.pattern_paths.push_back(_verified_project_file(project_root, item, label));
    // An absent size reads as 0 and is refused, so each pattern must state its dimensions. These
    // are the manifest's numbers; the image file itself is only hashed here.
    const std::int64_t width = support::py_int(item.get("width", Value(0)));
    const std::int64_t height = support::py_int(item.get("height", Value(0)));
    if (width != 1920 || height != 1080)
      throw OfflineDeploymentError(support::format("图案 %d 不是 1920×1080", i + 1));
  }
  result.pattern_count = static_cast<std::int64_t>(items.size());

  // The bridge is optional in a preflight: without a path the project alone is checked and
  // result.bridge stays empty. Probing comes last, so no bridge is run for a project that is
  // already refused.
  if (bridge_path) {
    result.bridge = probe_bridge(*bridge_path, runner);
    require_build_claims(*result.bridge);
  }
  return result;
}

// ---- Build ----

BuiltFirmwareImage build_firmware_image(const FirmwareProjectPreflight& preflight,
                                        const std::string& output_path,
                                        const std::optional<std::string>& bridge_path,
                                        const std::string& compression, const BridgeRunner& runner,
                                        double timeout_s) {
  // Has its own message because the mode is known but refused, and must not be silently built as
  // ordinary RLE. The names are case-sensitive.
  if (compression == "enhanced-rle")
    throw OfflineDeploymentError("Enhanced RLE 固件容器编码尚未完成独立验证，禁止以普通 RLE 替代");
  if (compression != "rle" && compression != "auto" && compression != "uncompressed")
    throw ValueError("unsupported firmware compression: " + compression);

  // An explicit path takes precedence; an absent or empty one falls back to the bridge found in
  // the preflight.
  std::string bridge = bridge_path.value_or("");
  if (bridge.empty() && preflight.bridge) bridge = preflight.bridge->path;
  // Probed again even if the preflight did so, because the preflight may have had no bridge or a
  // different one.
  const BridgeInfo info = probe_bridge(resolved_path(bridge).string(), runner);
  require_build_claims(info);

  const fs::path output = resolved_path(output_path);
  // The extension is compared in lower case, so "a.IMG" is accepted and keeps its spelling.
  if (support::ascii_lower(output.extension().string()) != IMAGE_SUFFIX)
    throw ValueError("完整固件输出必须使用 .img 扩展名");
  // An existing image is never overwritten. The cleanup after a failed build relies on this too:
  // whatever it deletes at this path was not there when the build was prepared.
  if (support::path_exists(output)) support::raise_os_error(EEXIST, output);
  // The record is written once the bridge has built the image: refused now, not after the build,
  // so that no image is left without its record.
  const fs::path record = record_beside(output, ".build.json");
  if (support::path_exists(record)) support::raise_os_error(EEXIST, record);
  // Directories are created only after the refusals above, so a rejected request leaves none
  // behind.
  fs::create_directories(output.parent_path());

  std::vector<std::string> args = {info.path,
                                   "build",
                                   "--manifest",
                                   preflight.manifest_path,
                                   "--output",
                                   output.string(),
                                   "--compression",
                                   compression,
                                   "--base",
                                   preflight.base_firmware_path,
                                   "--batch",
                                   preflight.startup_batch_path,
                                   "--startup-normal",
                                   "--set-default-batch",
                                   "--preserve-bootloader"};
  // Each path follows its own --pattern flag as a separate argument, in manifest order.
  for (const std::string& pattern : preflight.pattern_paths) {
    args.emplace_back("--pattern");
    args.push_back(pattern);
  }
  args.emplace_back("--json");

  BuiltFirmwareImage image;
  try {
    const Map reply = _run_bridge_json(args, runner, timeout_s);
    // The expected hash is empty because no digest is known for a new image yet. The audit
    // computes it from the file, and the bridge's own figure is compared with that.
    const FirmwareImageAudit audit =
        audit_firmware_image(output, "", std::string(ACCEPTED_DMD_MODEL));
    // The bridge may leave its digest out or empty, and the audited one then stands alone. If it
    // gives one, the two must agree.
    const Value* reported = reply.find("sha256");
    if (reported) {
      const std::string digest = support::ascii_lower(support::py_str(*reported));
      if (!digest.empty() && digest != audit.sha256)
        throw OfflineDeploymentError("桥返回的镜像哈希与独立审计不一致");
    }
    // A reply without a count is taken to match the manifest. With three patterns in the manifest,
    // a reply of 2 fails the build.
    const std::int64_t count =
        support::py_int(reply.get("pattern_count", Value(preflight.pattern_count)));
    if (count != preflight.pattern_count)
      throw OfflineDeploymentError("镜像中的图案计数与工程清单不一致");
    if (!bridge_claim(reply, "bootloader_preserved"))
      throw OfflineDeploymentError("固件桥未证明 Bootloader 已保留");
    if (!bridge_claim(reply, "default_batch_configured"))
      throw OfflineDeploymentError("固件桥未证明默认启动 Batch 已写入镜像");
    if (!bridge_claim(reply, "startup_state_normal"))
      throw OfflineDeploymentError("固件桥未证明上电状态已设置为 Normal");
    // Size and hash are taken from the audit, not from the reply, so the record describes the file
    // on disk.
    image.path = output.string();
    image.size = audit.size;
    image.sha256 = audit.sha256;
    image.pattern_count = preflight.pattern_count;
    image.default_batch_index = support::py_int(reply.get("default_batch_index", Value(0)));
    image.bridge_version = info.bridge_version;
    image.manifest_path = preflight.manifest_path;
  } catch (...) {
    // Covers the bridge run and every check after it: an image that fails any of them is removed
    // and cannot be picked up for programming later. An error while removing is ignored so that
    // the original one reaches the caller.
    std::error_code ignored;
    if (support::path_exists(output)) fs::remove(output, ignored);
    throw;
  }
  write_record(record, image.to_dict());
  return image;
}

// ---- Programming ----

std::pair<FirmwareImageAudit, BridgeInfo> validate_program_request(
    const FirmwareProgramRequest& request, const BridgeRunner& runner) {
  // Runs the full set of gates without programming; the resolved flash parameter path is dropped
  // because callers need only the audit and bridge.
  ProgramGates gates = run_program_gates(request, runner);
  return {std::move(gates.audit), std::move(gates.bridge)};
}

FirmwareProgramResult program_and_verify_firmware(const FirmwareProgramRequest& request,
                                                  const BridgeRunner& runner, double timeout_s) {
  // The gates run again here even when validate_program_request has just passed, so the image is
  // hashed afresh close to the write and a file changed in between is refused.
  const ProgramGates gates = run_program_gates(request, runner);
  const fs::path image = gates.audit.path;
  const fs::path record = record_beside(image, ".deployment.json");
  // The record can only be written after the bridge has programmed the device; refusing now keeps
  // a programmed device from ending up without its record.
  if (support::path_exists(record)) support::raise_os_error(EEXIST, record);

  // The bridge receives the audited path together with its hash.
  const Map reply = _run_bridge_json(
      {gates.bridge.path, "program", "--image", gates.audit.path, "--expected-sha256",
       gates.audit.sha256, "--flash-parameters", gates.flash_parameters.string(),
       "--preserve-bootloader", "--readback-verify", "--json"},
      runner, timeout_s);
  // Each claim must be present in the reply: a bridge run that returns normally is not by itself
  // taken as proof of a written and verified device.
  if (!bridge_claim(reply, "programmed")) throw OfflineDeploymentError("固件桥未确认写入完成");
  if (!bridge_claim(reply, "verified")) throw OfflineDeploymentError("Flash 回读校验未通过");
  if (!bridge_claim(reply, "bootloader_preserved"))
    throw OfflineDeploymentError("写入结果未证明 Bootloader 已保留");
  // This key is optional: if absent, the "verified" claim above and the read-back capability
  // checked in the gates stand for it, but if present it must hold.
  const bool readback =
      reply.contains("readback_verified") ? bridge_claim(reply, "readback_verified") : true;
  if (!readback) throw OfflineDeploymentError("写入结果未证明已执行 Flash 回读校验");
  // A reply without a hash falls back to the audited one and passes; a different hash means the
  // bridge reports another image than the one requested.
  const std::string digest =
      support::ascii_lower(support::py_str(reply.get("image_sha256", Value(gates.audit.sha256))));
  if (digest != gates.audit.sha256) throw OfflineDeploymentError("写入记录的镜像哈希不匹配");

  FirmwareProgramResult result;
  result.image_path = gates.audit.path;
  result.image_sha256 = gates.audit.sha256;
  result.bridge_version = gates.bridge.bridge_version;
  result.device_model = support::py_str(reply.get("device_model", Value("DLP6500")));
  result.firmware_version = support::py_str(reply.get("firmware_version", Value("")));
  // Taken after the bridge's reply has been accepted, so it marks the end of the run in UTC, not
  // its start.
  result.completed_utc = support::utc_iso_seconds(std::chrono::system_clock::now());
  result.record_path = record.string();
  write_record(record, result.to_dict());
  return result;
}

// ---- One-click deployment and the window's jobs ----

OfflineDeploymentResult deploy_offline_firmware(const OfflineDeploymentRequest& request,
                                                const BridgeRunner& runner, double build_timeout_s,
                                                double program_timeout_s,
                                                OfflineDeploymentController* controller) {
  // Callers that do not follow the progress may pass no controller; a local one then enforces the
  // same order of steps.
  OfflineDeploymentController own;
  OfflineDeploymentController& flow = controller ? *controller : own;
  // Checked outside the failure wrapper on purpose of effect: a controller that is busy with
  // another run is refused but keeps its state and error text.
  if (flow.state() != DeploymentState::IDLE)
    throw OfflineDeploymentError("离线部署控制器必须从 idle 状态开始");
  return failing_controller_on_error(flow, [&] {
    const FirmwareProjectPreflight preflight =
        preflight_firmware_project(request.manifest_path, request.bridge_path, runner);
    // The programming step refuses an image whose deployment record already exists: found after
    // the build, that refusal would leave a built image that was never programmed.
    const fs::path deployment_record =
        record_beside(resolved_path(request.output_path), ".deployment.json");
    if (support::path_exists(deployment_record)) support::raise_os_error(EEXIST, deployment_record);
    flow.transition(DeploymentState::PROJECT_VERIFIED);
    // The build removes its own image on failure, so reaching IMAGE_BUILT means an audited image
    // and its build record both exist.
    BuiltFirmwareImage image =
        build_firmware_image(preflight, request.output_path, request.bridge_path,
                             request.compression, runner, build_timeout_s);
    flow.transition(DeploymentState::IMAGE_BUILT);
    // The path and hash come from the finished build, which ties the programming step to exactly
    // that image. The confirmations are passed through unchanged.
    const FirmwareProgramRequest program{
        .image_path = image.path,
        .expected_sha256 = image.sha256,
        .bridge_path = request.bridge_path,
        .flash_parameters_path = request.flash_parameters_path,
        .confirmation_text = request.confirmation_text,
        .allow_real_program = request.allow_real_program,
        .device_model_confirmed = request.device_model_confirmed,
        .stable_power_confirmed = request.stable_power_confirmed,
        .recovery_plan_confirmed = request.recovery_plan_confirmed,
        .exclusive_usb_confirmed = request.exclusive_usb_confirmed,
    };
    // The gates pass before ARMED is entered, so in this flow that state stands for a checked
    // request. A refusal here moves the controller from IMAGE_BUILT to FAILED.
    validate_program_request(program, runner);
    flow.transition(DeploymentState::ARMED);
    flow.transition(DeploymentState::PROGRAMMING);
    FirmwareProgramResult programmed =
        program_and_verify_firmware(program, runner, program_timeout_s);
    // Programming and verification happen in the one call above, so VERIFYING is only passed
    // through, as the table has no direct step to COMPLETE. A failed verification goes from
    // PROGRAMMING to FAILED.
    flow.transition(DeploymentState::VERIFYING);
    flow.transition(DeploymentState::COMPLETE);
    return OfflineDeploymentResult{std::move(image), std::move(programmed),
                                   DeploymentState::COMPLETE};
  });
}

// The build half of a deployment. The controller must start in IDLE and is left in IMAGE_BUILT,
// the state run_firmware_program_job needs. The state is first tested after the preflight, so a
// wrong start is noticed only then and fails the controller.
BuiltFirmwareImage run_firmware_image_build_job(OfflineDeploymentController& controller,
                                                const FirmwareImageBuildRequest& request,
                                                const BridgeRunner& runner, double timeout_s) {
  return failing_controller_on_error(controller, [&] {
    const FirmwareProjectPreflight preflight =
        preflight_firmware_project(request.manifest_path, request.bridge_path, runner);
    controller.transition(DeploymentState::PROJECT_VERIFIED);
    BuiltFirmwareImage image =
        build_firmware_image(preflight, request.output_path, request.bridge_path,
                             request.compression, runner, timeout_s);
    controller.transition(DeploymentState::IMAGE_BUILT);
    return image;
  });
}

// The programming half, for a controller standing in IMAGE_BUILT. The image comes from the request
// and is not compared with the one built before; its own expected hash guards it.
FirmwareProgramResult run_firmware_program_job(OfflineDeploymentController& controller,
                                               const FirmwareProgramRequest& request,
                                               const BridgeRunner& runner, double timeout_s) {
  return failing_controller_on_error(controller, [&] {
    // Here both states are entered before the gates run inside program_and_verify_firmware, so a
    // missing confirmation shows up as a failure out of PROGRAMMING even though nothing was
    // written.
    controller.transition(DeploymentState::ARMED);
    controller.transition(DeploymentState::PROGRAMMING);
    FirmwareProgramResult result = program_and_verify_firmware(request, runner, timeout_s);
    controller.transition(DeploymentState::VERIFYING);
    controller.transition(DeploymentState::COMPLETE);
    return result;
  });
}

}  // namespace dlpc900
