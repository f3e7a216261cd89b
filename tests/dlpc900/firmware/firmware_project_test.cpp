/*
 * Checks how a start-up batch is audited and how a firmware build project is exported as a folder
 * and a ZIP. The audit cases write raw bytes to a file and compare the line numbers, counts and
 * digest found. The export cases start from a small valid request, change what they examine, and
 * read the result back from disk: archive entries, manifest, bitmaps and README. Refused requests
 * must leave the test's folder as it was. The last part follows editor patterns through PWM
 * expansion and rotation into frames and sequence rows that must match each other.
 */
#include "dlpc900/firmware_project.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/text.hpp"
#include "firmware_fixtures.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using support::List;
using support::Map;
using support::Value;
using testing::error_text;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Shared by the audit and the export cases, which compare it whole: both must refuse a batch
// without ordered anchors in the same words.
const std::string ANCHOR_MESSAGE =
    "启动批处理未通过上电自动运行预检：必须先包含 DISP_MODE : 0x03，再包含 PAT_START_STOP : 0x02。";

// Widens each character to two bytes by adding a zero byte, which is right for ASCII only. No
// byte-order mark is written, so the callers prepend one where a case needs it.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// Every entry of a ZIP: name, whether it is deflated, and its bytes.
struct ZipEntry {
  std::string name;
  bool deflated = false;
  std::string data;
};

// Reads the entries in archive order, so a caller can check the order in which they were written.
// Names and contents are copied into strings, because the pointers in zip_stat_t belong to the
// archive and end with it.
std::vector<ZipEntry> zip_entries(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  std::vector<ZipEntry> out;
  // EXPECT_NE records the failure but does not stop, so the null archive must not reach the loop.
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer gets the uncompressed size up front, and zip_fread then fills it in place.
    ZipEntry entry{st.name, st.comp_method == ZIP_CM_DEFLATE, std::string(st.size, '\0')};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.data.data(), st.size);
    zip_fclose(file);
    out.push_back(std::move(entry));
  }
  // Closes the archive without writing anything back; it was only read.
  zip_discard(archive);
  return out;
}

TEST(StartupBatch, FindsBothAnchorsInEveryEncodingAndLineBreak) {
  const std::string commands = "DISP_MODE : 0x03\nPAT_START_STOP : 0x02\n";
  const struct {
    std::string label, bytes;
    std::int64_t count;
    std::optional<std::int64_t> mode, start;
  } cases[] = {
      {"utf-8", "# 启动\n" + commands, 2, 2, 3},
      {"utf-8 with mark", "\xEF\xBB\xBF" + commands, 2, 1, 2},
      {"utf-16 marked little-endian", "\xFF\xFE" + utf16(commands, false), 2, 1, 2},
      {"utf-16 marked big-endian", "\xFE\xFF" + utf16(commands, true), 2, 1, 2},
      // Unmarked UTF-16 is taken only where UTF-8 fails, here on the comment's CJK characters.
      {"utf-16 little-endian unmarked",
       std::string("#\0 \0\x2F\x54\xA8\x52\n\0", 10) + utf16(commands, false), 2, 2, 3},
      // GB 18030 and Latin-1, of even and odd length: never taken for unmarked UTF-16.
      {"gb18030", "# \xC6\xF4\xB6\xAF\n" + commands, 2, 2, 3},
      {"gb18030 odd", "# \xC6\xF4\xB6\xAF\n\n" + commands, 2, 3, 4},
      {"latin-1", "# caf\xE9\n" + commands, 2, 2, 3},
      {"latin-1 odd", "# caf\xE9!\n" + commands, 2, 2, 3},
      {"lower case, blanks", "disp_mode\t:   0x3\r\n  pat_start_stop : 2  \r\n", 2, 1, 2},
      {"CR and Unicode separators", "DISP_MODE : 3\rX\u2028PAT_START_STOP : 0x0002\u2029", 3, 1, 3},
      {"comment markers",
       "# DISP_MODE : 0x03\n; DISP_MODE : 3\n  // DISP_MODE : 0x03\n" +
           std::string("PAT_START_STOP : 0x02\n"),
       1, std::nullopt, 4},
      {"start before mode", "PAT_START_STOP : 0x02\nDISP_MODE : 0x03\n", 2, 2, 1},
      {"last start counts", "PAT_START_STOP : 2\nDISP_MODE : 3\nPAT_START_STOP : 0x02\n", 3, 2, 3},
      {"first mode counts", "DISP_MODE : 3\nPAT_START_STOP : 2\nDISP_MODE : 0x03\n", 3, 1, 2},
      {"other values", "DISP_MODE : 13\nDISP_MODE : 0x13\nPAT_START_STOP : 2A\n", 3, std::nullopt,
       std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "batch.txt", c.bytes);
    // With false, a batch lacking its anchors still returns a record to compare; the same file is
    // audited again with true further down.
    const StartupBatchAudit audit = audit_startup_batch(dir / "batch.txt", false);
    EXPECT_EQ(audit.command_count, c.count) << c.label;
    EXPECT_EQ(audit.mode_line, c.mode) << c.label;
    EXPECT_EQ(audit.start_line, c.start) << c.label;
    EXPECT_EQ(audit.has_prestored_mode, c.mode.has_value()) << c.label;
    EXPECT_EQ(audit.has_start_command, c.start.has_value()) << c.label;
    // Size and digest cover the bytes on disk, byte-order mark included, not the decoded text.
    EXPECT_EQ(audit.size, static_cast<std::int64_t>(c.bytes.size())) << c.label;
    EXPECT_EQ(audit.sha256, support::sha256_hex(std::string_view(c.bytes))) << c.label;
    EXPECT_EQ(audit.path, fs::canonical(dir / "batch.txt").string());
    // Readiness is worked out here from the expected lines: both must exist and the mode must come
    // first. "start before mode" has 2 and 1, so it is refused although both anchors are there.
    const bool ready = c.mode && c.start && *c.mode < *c.start;
    EXPECT_EQ(audit.auto_start_ready(), ready) << c.label;
    EXPECT_EQ(error_text([&] { audit_startup_batch(dir / "batch.txt", true); }),
              ready ? "<no error>" : ANCHOR_MESSAGE)
        << c.label;
  }
}

TEST(StartupBatch, RefusesEmptyOversizedAndCommandlessFilesBeforeReadingTooMuch) {
  TempDir dir;
  const std::string limit = "启动批处理超过 2,097,152 字节安全上限";
  std::string at_limit = testing::AUTO_START_BATCH;
  // Pads with one comment line up to the exact limit; the 2 taken off are its "#" and its line
  // break. The limit is inclusive: 2097152 bytes pass and one more is refused.
  at_limit += "#" + std::string(MAX_BATCH_BYTES - at_limit.size() - 2, ' ') + "\n";
  ASSERT_EQ(at_limit.size(), MAX_BATCH_BYTES);
  write_file(dir / "limit.txt", at_limit);
  EXPECT_EQ(audit_startup_batch(dir / "limit.txt").size, 2097152);
  write_file(dir / "over.txt", at_limit + "\n");
  EXPECT_EQ(error_text([&] { audit_startup_batch(dir / "over.txt"); }), limit);
  // A multi-gigabyte log picked by mistake is refused from its size alone.
  write_file(dir / "huge.log", "");
  // Sets the length to 3 GiB without writing data. The shift is done in uintmax_t because 3 << 30
  // does not fit a 32-bit int.
  fs::resize_file(dir / "huge.log", std::uintmax_t{3} << 30);
  EXPECT_EQ(error_text([&] { audit_startup_batch(dir / "huge.log", false); }), limit);

  write_file(dir / "empty.txt", "");
  EXPECT_EQ(error_text([&] { audit_startup_batch(dir / "empty.txt"); }), "启动批处理文件为空");
  // Refused even with the anchor check off, since a batch of comments and blank lines holds no
  // command at all.
  write_file(dir / "comments.txt", "# only\n\n ; notes \n// more\n");
  EXPECT_EQ(error_text([&] { audit_startup_batch(dir / "comments.txt", false); }),
            "启动批处理没有可识别的命令行");
  EXPECT_EQ(error_text<FileNotFoundError>([&] { audit_startup_batch(dir / "missing.txt"); }),
            (dir / "missing.txt").string());
}

TEST(StartupBatch, MatchesValuesInHexadecimalOrDecimalAfterTheColon) {
  // The value must stand alone: for 3, the digit before it in 13 or 0X13 and the letter after it
  // in 3A rule out a match, while leading zeros and brackets do not. The hexadecimal form is
  // looser at its end, so 0X31 matches 3. Digits in front of the colon are ignored, as DISP_MODE3
  // : 1 shows.
  const struct {
    std::string_view command;
    std::int64_t value;
    bool found;
  } cases[] = {
      {"DISP_MODE : 0X03", 3, true},
      {"DISP_MODE : 0X3", 3, true},
      {"DISP_MODE : 0X00003", 3, true},
      {"DISP_MODE : 0X31", 3, true},  // nothing needed after
      {"DISP_MODE : 3", 3, true},
      {"DISP_MODE : 0003", 3, true},
      {"DISP_MODE : (3)", 3, true},
      {"DISP_MODE : 13", 3, false},
      {"DISP_MODE : 3A", 3, false},
      {"DISP_MODE : 0X13", 3, false},
      {"DISP_MODE3 : 1", 3, false},
      {"X 3", 3, true},  // no colon: the whole command
      {"A:B:2", 2, true},
      {"PAT_START_STOP : 0X0", 0, true},
      {"PAT_START_STOP : 20", 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_contains_numeric_value(c.command, c.value), c.found) << c.command;
}

TEST(FirmwareProject, PatternStemsAreSafeShortAndUniqueWithoutRegardToCase) {
  // Carried through all the cases, so their order matters: at position 2 the names A, a and A give
  // 002_A, 002_a_2 and 002_A_3. Comparing without case keeps the files apart on file systems that
  // ignore it. A name with nothing usable left becomes Pattern plus the position counted from 1,
  // and a long one is cut to 48 characters after the prefix.
  std::set<std::string> used;
  const struct {
    std::int64_t position;
    std::string name, stem;
  } cases[] = {
      {0, "Physical frame 001", "000_Physical_frame_001"},
      {4, "", "004_Pattern_005"},
      {1, "  ..中文 name!! ", "001_name"},
      {2, "A", "002_A"},
      {2, "a", "002_a_2"},
      {2, "A", "002_A_3"},
      {3, std::string(60, 'x'), "003_" + std::string(48, 'x')},
      {5, "---", "005_Pattern_006"},
      {6, "a.b-c_d", "006_a.b-c_d"},
  };
  for (const auto& c : cases) EXPECT_EQ(_unique_pattern_stem(c.position, c.name, used), c.stem);
}

class FirmwareExport : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, since members are initialized in declaration order and this one writes
  // into that folder.
  testing::ProjectInputs inputs = testing::write_project_inputs(dir.path());
};

TEST_F(FirmwareExport, WritesTheFolderAndASortedZipUnderTheZipName) {
  // Backdated by two days so that a copy stamped with the current time cannot pass for one that
  // kept the original time.
  const auto old_time = fs::last_write_time(inputs.base) - std::chrono::hours(48);
  fs::last_write_time(inputs.base, old_time);
  // The .old extension is replaced: the archive becomes report.zip, and the folder takes the name
  // without an extension.
  FirmwareProjectExport request = testing::small_export(inputs, dir / "out/report.old");
  request.firmware_tag = "  DLP6500_stimulus_v1 ";
  // This export only records the orientation. The block of "Ring 2" is still expected at the top
  // left further down, so a caller has to pass frames that are already turned.
  request.output_orientation = "rotate_180";
  request.intensity_output = Map{{"mode", "native"}};
  const FirmwareProjectResult result = export_firmware_project(request);

  EXPECT_EQ(result.zip_path, dir / "out/report.zip");
  EXPECT_EQ(result.project_dir, dir / "out/report");
  EXPECT_EQ(result.manifest_path, dir / "out/report/firmware-project-manifest.json");
  EXPECT_EQ(result.pattern_count, 2);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "out"))
    left.push_back(entry.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"report", "report.zip"}));  // no staging folder

  // The order is by byte value, so digits come first and the capital R of README sorts before the
  // small f of the manifest.
  const std::vector<std::string> expected_names = {
      "report/01_base_firmware/DLP6500-base.img", "report/02_patterns/000_Grid.bmp",
      "report/02_patterns/001_Ring_2.bmp",        "report/03_startup_batch/startup.txt",
      "report/README_请用TI官方工具构建.txt",     "report/firmware-project-manifest.json"};
  const std::vector<ZipEntry> entries = zip_entries(result.zip_path);
  std::vector<std::string> names;
  for (const ZipEntry& entry : entries) {
    names.push_back(entry.name);
    EXPECT_TRUE(entry.deflated) << entry.name;
    // Entry names begin with the project folder, so joined to "out" they lead to the unpacked copy
    // of the same file.
    EXPECT_EQ(entry.data, read_file(dir / "out" / entry.name)) << entry.name;
  }
  EXPECT_EQ(names, expected_names);

  EXPECT_EQ(read_file(dir / "out/report/01_base_firmware/DLP6500-base.img"),
            read_file(inputs.base));
  EXPECT_EQ(fs::last_write_time(dir / "out/report/01_base_firmware/DLP6500-base.img"), old_time);
  EXPECT_EQ(result.base_firmware_sha256,
            support::sha256_hex(std::string_view(read_file(inputs.base))));

  const std::string manifest_text = read_file(result.manifest_path);
  ASSERT_TRUE(manifest_text.ends_with("}\n"));
  EXPECT_TRUE(manifest_text.starts_with("{\n  \"schema_version\": 1,\n"));
  const Map manifest = support::parse_json(manifest_text).as_map();
  std::vector<std::string> keys;
  for (const auto& [key, unused] : manifest) keys.push_back(key.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "artifact_kind", "not_a_firmware_image", "created_utc",
                      "target", "builder", "firmware_tag", "output_orientation", "intensity_output",
                      "base_firmware", "startup_batch", "patterns", "sequence"}));
  // 19 characters of date and time plus 6 of offset make 25, which leaves no room for fractions of
  // a second.
  EXPECT_EQ(manifest.at("created_utc").as_text().size(), 25u);
  EXPECT_TRUE(manifest.at("created_utc").as_text().ends_with("+00:00"));
  EXPECT_EQ(manifest.at("firmware_tag"), Value("DLP6500_stimulus_v1"));
  EXPECT_EQ(manifest.at("output_orientation"), Value("rotate_180"));
  EXPECT_EQ(manifest.at("target"), Value(Map{{"controller", "single DLPC900"},
                                             {"dmd_model", "DLP6500"},
                                             {"native_resolution", List{1920, 1080}}}));
  EXPECT_EQ(manifest.at("builder").as_map().at("official_download"),
            Value(TI_DLPC900_REFERENCE_SOFTWARE_URL));
  EXPECT_EQ(manifest.at("startup_batch"),
            Value(Map{{"file", "03_startup_batch/startup.txt"},
                      {"path", "03_startup_batch/startup.txt"},
                      {"size", static_cast<std::int64_t>(read_file(inputs.batch).size())},
                      {"sha256", result.startup_batch_sha256},
                      {"command_count", 2},
                      {"has_prestored_mode", true},
                      {"has_start_command", true},
                      {"mode_line", 2},
                      {"start_line", 3},
                      {"auto_start_ready", true}}));
  EXPECT_EQ(manifest.at("sequence"),
            Value(Map{{"repeat", true},
                      {"rows", List{Map{{"pattern_index", 0}}, Map{{"pattern_index", 1}}}}}));

  const Map& second = manifest.at("patterns").as_list()[1].as_map();
  EXPECT_EQ(second.at("name"), Value("Ring 2"));
  EXPECT_EQ(second.at("file"), Value("02_patterns/001_Ring_2.bmp"));
  // The two levels are the background of 50 and the block of 200.
  EXPECT_EQ(second.at("grayscale_levels_present"), Value(2));
  const fs::path bmp = dir / "out/report/02_patterns/001_Ring_2.bmp";
  EXPECT_EQ(second.at("sha256"), Value(support::sha256_hex(std::string_view(read_file(bmp)))));
  // 54 bytes are the 14-byte file header and the 40-byte info header; bit depth sits at offset 28
  // and compression at offset 30.
  const std::string header = read_file(bmp).substr(0, 54);
  EXPECT_EQ(header.substr(0, 2), "BM");
  EXPECT_EQ(static_cast<unsigned char>(header[28]), 24);  // bits per pixel
  EXPECT_EQ(header[30], 0);                               // no compression
  const support::Image decoded = support::read_image(bmp.string(), false);
  ASSERT_EQ(decoded.mode(), support::ImageMode::RGB);
  EXPECT_EQ(decoded.get_rgba(10, 10), (std::array<std::uint8_t, 4>{200, 200, 200, 255}));
  EXPECT_EQ(decoded.get_rgba(1000, 500), (std::array<std::uint8_t, 4>{50, 50, 50, 255}));

  const std::string readme = read_file(dir / "out/report/README_请用TI官方工具构建.txt");
  ASSERT_TRUE(readme.starts_with("\xEF\xBB\xBF"));
  // Skips the three bytes of the UTF-8 mark, which would otherwise be part of the first line.
  const auto lines = support::py_splitlines(std::string_view(readme).substr(3));
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Quorvel — TI DLPC900 完整固件构建工程");
  EXPECT_EQ(lines[4], "图案数量：2");
  EXPECT_EQ(lines[5], "要求上电自动运行：是");
  EXPECT_TRUE(readme.ends_with("绕过 TI 固件容器生成器。\n"));
}

TEST_F(FirmwareExport, RefusesBeforeWritingAndLeavesNothingAfterAFailingFrameOrRow) {
  fs::create_directories(dir / "taken");
  write_file(dir / "zipped.zip", "");
  // Starts from a request that would succeed and applies one change, so the error can only come
  // from that change.
  const auto base_only = [&](auto change) {
    FirmwareProjectExport request = testing::small_export(inputs, dir / "fresh.zip");
    change(request);
    return request;
  };
  write_file(dir / "empty.img", "");
  write_file(dir / "plain.txt", "DISP_MODE : 3\n");
  const struct {
    std::string label;
    FirmwareProjectExport request;
    std::string error;
  } cases[] = {
      {"no frames", base_only([](auto& r) { r.frames.clear(); }), "没有可导出的图案"},
      {"not an image", base_only([&](auto& r) { r.base_firmware = inputs.batch; }),
       "基础固件必须是 TI DLPC900 .img 文件"},
      {"empty image", base_only([&](auto& r) { r.base_firmware = dir / "empty.img"; }),
       "基础固件镜像为空"},
      {"no batch", base_only([](auto& r) { r.startup_batch.reset(); }),
       "上电自动运行需要选择 TI GUI 生成的启动批处理"},
      {"anchors missing", base_only([&](auto& r) { r.startup_batch = dir / "plain.txt"; }),
       ANCHOR_MESSAGE},
      {"existing folder", base_only([&](auto& r) { r.destination_zip = dir / "taken.zip"; }),
       "目标已存在，请选择新名称：" + (dir / "taken").string() + " / taken.zip"},
      {"existing zip", base_only([&](auto& r) { r.destination_zip = dir / "zipped"; }),
       "目标已存在，请选择新名称：" + (dir / "zipped").string() + " / zipped.zip"},
      {"frame size", base_only([](auto& r) {
         // Becomes the third frame, and messages count from 1. The two good frames ahead of it
         // must not be left on disk either.
         r.frames.push_back({"tall", testing::gray_frame(0, 255, 1200)});
       }),
       "图案 3 尺寸必须为 1920×1080，实际为 1920×1200"},
      {"row index", base_only([](auto& r) {
         // Two frames allow the indices 0 and 1 only. A row with no index at all is reported as
         // -1.
         r.sequence_rows->push_back(Map{{"pattern_index", 5}});
       }),
       "序列第 3 行引用了不存在的图案索引 5"},
      {"row without index", base_only([](auto& r) { r.sequence_rows = {Map{}}; }),
       "序列第 1 行引用了不存在的图案索引 -1"},
  };
  // Taken once every input exists. Each refusal must leave the same names, so no project folder,
  // archive or staging folder may remain.
  const std::vector<std::string> before = dir.names();
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<Error>([&] { export_firmware_project(c.request); }), c.error) << c.label;
    EXPECT_EQ(dir.names(), before) << c.label;
  }
}

TEST_F(FirmwareExport, WithoutABatchTheBatchFolderStaysEmptyAndOutOfTheZip) {
  FirmwareProjectExport request = testing::small_export(inputs, dir / "plain");
  request.startup_batch.reset();
  request.require_auto_start = false;
  // A blank name is replaced in two styles: "Pattern 2" as the name in the manifest and
  // Pattern_002 in the file name.
  request.frames[1].name = "  ";
  request.sequence_rows.reset();
  request.repeat = false;
  const FirmwareProjectResult result = export_firmware_project(request);
  EXPECT_EQ(result.startup_batch_sha256, "");
  EXPECT_TRUE(fs::is_empty(dir / "plain/03_startup_batch"));
  for (const ZipEntry& entry : zip_entries(result.zip_path))
    EXPECT_FALSE(entry.name.starts_with("plain/03_startup_batch")) << entry.name;
  const Map manifest = support::parse_json(read_file(result.manifest_path)).as_map();
  EXPECT_TRUE(manifest.at("startup_batch").is_null());
  EXPECT_EQ(manifest.at("intensity_output"), Value(Map{}));
  EXPECT_EQ(manifest.at("sequence"), Value(Map{{"repeat", false}, {"rows", List{}}}));
  const Map& second = manifest.at("patterns").as_list()[1].as_map();
  EXPECT_EQ(second.at("name"), Value("Pattern 2"));
  EXPECT_EQ(second.at("file"), Value("02_patterns/001_Pattern_002.bmp"));
  EXPECT_TRUE(
      read_file(dir / "plain/README_请用TI官方工具构建.txt").find("要求上电自动运行：否\n") !=
      std::string::npos);
}

TEST_F(FirmwareExport, EditorSnapshotsRenderInTheOutputOrientationAndExpandPwmSlots) {
  using pattern_model::Pattern;
  using pattern_model::ROI;
  auto block = std::make_shared<ROI>("rect", Map{{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}});
  block->gray_value = 128;
  const std::vector<Pattern> patterns = {Pattern("corner", {block})};
  // One row of 40000 µs is expected to become eight slots of 5000 µs, each with a frame of its
  // own.
  const std::vector<PatternLUTEntry> rows = {
      PatternLUTEntry({.pattern_index = 0, .exposure_us = 40000, .dark_time_us = 500})};
  const Map request{{"destination_zip", (dir / "pwm.zip").string()},
                    {"base_firmware", inputs.base.string()},
                    {"startup_batch", inputs.batch.string()},
                    {"firmware_tag", "pwm"}};
  IntensityOutputConfig pwm;
  pwm.mode = IntensityOutputMode::TEMPORAL_PWM;
  const FirmwareProjectResult result = _export_editor_firmware_project(
      request, patterns, rows, true, pwm, OutputOrientation::ROTATE_180);

  EXPECT_EQ(result.pattern_count, 8);
  const Map manifest = support::parse_json(read_file(result.manifest_path)).as_map();
  EXPECT_EQ(manifest.at("output_orientation"), Value("rotate_180"));
  EXPECT_EQ(manifest.at("intensity_output"), pwm.to_dict());
  const List& frames = manifest.at("patterns").as_list();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].as_map().at("file"), Value("02_patterns/000_Physical_frame_001.bmp"));
  EXPECT_EQ(frames[7].as_map().at("name"), Value("Physical frame 008"));
  const List& sequence = manifest.at("sequence").as_map().at("rows").as_list();
  ASSERT_EQ(sequence.size(), 8u);
  std::int64_t exposure = 0;
  // Row k must show frame k, and the slot exposures must add up to the original 40000 µs, so
  // splitting loses no light time.
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    const Map& row = sequence[k].as_map();
    EXPECT_EQ(row.at("pattern_index"), Value(static_cast<std::int64_t>(k)));
    exposure += row.at("exposure_us").as_int();
  }
  EXPECT_EQ(exposure, 40000);
  // The dark time of the original row is kept on the last slot, while the first slot has none.
  EXPECT_EQ(sequence[7].as_map().at("dark_time_us"), Value(500));
  EXPECT_EQ(sequence[0],
            Value(_firmware_sequence_row(PatternLUTEntry({.pattern_index = 0,
                                                          .exposure_us = 5000,
                                                          .dark_time_us = 0,
                                                          .clear_after_exposure = false}))));
  // The gray block lights some of the slots, in the bottom-right corner after the rotation.
  int lit = 0;
  // Turning by 180 degrees moves pixel (0, 0) to (1919, 1079). A gray of 128 lies between black
  // and full white, so the block must be lit in at least one slot and dark in at least one.
  for (const Value& frame : frames) {
    const support::Image image = support::read_image(
        (result.project_dir / frame.as_map().at("file").as_text()).string(), false);
    EXPECT_EQ(image.get_rgba(0, 0)[0], 0);
    lit += image.get_rgba(1919, 1079)[0] == 255;
  }
  EXPECT_GT(lit, 0);
  EXPECT_LT(lit, 8);
}

TEST(FirmwareProject, SequenceRowsCarryNamesAndEmptyMeasurementsAsNull) {
  // Red and blue combine to the value 5 and to a joined name. The light percentage was never set
  // and appears as null instead of being left out, and the comparison of the whole text also fixes
  // the key order.
  const Map row =
      _firmware_sequence_row(PatternLUTEntry({.pattern_index = 2,
                                              .exposure_us = 5000,
                                              .bit_depth = 8,
                                              .led_select = LEDChannel::RED | LEDChannel::BLUE,
                                              .trigger_type = TriggerType::EXTERNAL_NEGATIVE,
                                              .daq_marker = 3}));
  EXPECT_EQ(support::dump_json(Value(row)),
            R"({"pattern_index": 2, "exposure_us": 5000, "dark_time_us": 0, "bit_depth": 8, )"
            R"("led_select": 5, "led_select_name": "RED|BLUE", "trigger_type": 2, )"
            R"("trigger_type_name": "EXTERNAL_NEGATIVE", "invert_pattern": false, )"
            R"("insert_black_frame": false, "buffer_swap": false, "trigger_out_1": false, )"
            R"("clear_after_exposure": true, "disable_trigger2": false, )"
            R"("external_light_percent": null, "capture_camera": false, "daq_marker": 3})");
}

}  // namespace
}  // namespace dlpc900
