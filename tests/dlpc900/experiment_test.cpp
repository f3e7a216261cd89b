/*
 * Checks the project file from end to end: a plan is turned into a mapping and YAML text, written,
 * read back and compared. Most tests feed short YAML texts to the reader and compare the full
 * error text, whose field path tells a user what to correct. Others cover the writer, which must
 * refuse what the reader would refuse and leave the existing file as it was. Bounds on file size,
 * nesting, aliases and record counts are tried at the limit and just beyond it, and a closing test
 * mutates a valid file at random.
 */
#include "dlpc900/experiment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "dlpc900/block_load.hpp"
#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/yaml.hpp"
#include "hostile_input.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using pattern_model::Pattern;
using pattern_model::PatternPtr;
using pattern_model::ProjectedImageLayer;
using pattern_model::ROI;
using support::List;
using support::Map;
using support::Value;

using testing::TempDir;

// Goes straight from text to plan without a file, so the size check and the path in front of YAML
// errors, which load_yaml() adds, do not appear in its messages.
ExperimentPlan read(const std::string& yaml) {
  return from_dict(support::parse_yaml(yaml), default_pattern_factory());
}

// Validates before returning, so a wrong rectangle in a test fails here and not later inside the
// code under test.
std::shared_ptr<ROI> rect_roi(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  auto roi = std::make_shared<ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  roi->validate();
  return roi;
}

// A plan that fills every field with a non-default value.
ExperimentPlan full_plan(const TempDir& dir) {
  // The gradient stays within a byte: the last column is 39 * 6 = 234.
  support::Image image(40, 20, support::ImageMode::L);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) image.row(y)[x] = std::uint8_t(x * 6);
  const std::string image_path = (dir / "source.png").string();
  support::write_image(image, image_path, "PNG");
  // The mask has the size of the image, 40 by 20, because loading compares the two while the image
  // file exists.
  support::Image paint(40, 20, support::ImageMode::Bit1);
  paint.row(3)[4] = 255;

  ExperimentPlan plan;
  auto first = std::make_shared<Pattern>("图案 A", std::vector<pattern_model::ROIPtr>{},
                                         std::string("/tmp/background.png"));
  auto a = rect_roi(200, 200, 100, 50);
  a->name = "Cell 1";
  a->gray_value = 128;
  a->requested_intensity_percent = 50.0;
  a->rotation_deg = 30.0;
  a->rotation_center_x = 250.0;
  a->rotation_center_y = 225.5;
  a->group_id = "g1";
  a->notes = "yes";
  a->set_ui_scale_percent(250.0);
  auto b = std::make_shared<ROI>("circle", Map{{"cx", 260}, {"cy", 230}, {"radius", 20}});
  // Switching on off is not the same as disabling: this ROI may still take part in the live
  // Boolean below, which a disabled one may not.
  b->on = false;
  b->target_power_mw = 1.5;
  b->calibration_id = "cal-1";
  first->rois = {a, b};
  first->set_live_boolean("union", {0, 1}, 0);
  ProjectedImageLayer layer;
  layer.path = image_path;
  layer.name = "底图";
  layer.threshold = 100;
  layer.transform_mode = "native";
  layer.pixel_paint_mask = *pattern_model::_encode_bitmap_edit_mask(paint);
  first->add_image_layer(layer);
  ProjectedImageLayer second = layer;
  second.name = "second";
  second.visible = false;
  // The second layer differs from the first in name, visibility and mask, so a mix-up of layers on
  // the way through the file shows in the comparison.
  second.pixel_paint_mask = Value();
  first->add_image_layer(second);
  // Makes layer 0 the active one. Saving writes the pattern's working copy into the active layer,
  // so the choice decides which layer that copy belongs to.
  first->select_image_layer(0);
  plan.patterns.push_back(first);
  // The second pattern exists so that the row with pattern_index 1 refers to something; an index
  // outside the list is refused.
  plan.patterns.push_back(std::make_shared<Pattern>("empty"));

  PatternLUTEntryFields row;
  row.pattern_index = 1;
  row.exposure_us = 5000;
  row.bit_depth = 8;
  row.led_select = LEDChannel::RED | LEDChannel::BLUE;
  row.trigger_type = TriggerType::EXTERNAL_NEGATIVE;
  row.external_light_percent = 12.5;
  row.daq_marker = 7;
  row.capture_camera = true;
  plan.entries = {PatternLUTEntry(PatternLUTEntryFields{.exposure_us = 1000}),
                  PatternLUTEntry(row)};
  plan.repeat = false;
  // With the five active blocks set further down, an input delay has to be at least 48 µs, so 200
  // is accepted.
  plan.trigger_input_1 = Map{{"delay_us", 200}, {"falling_edge", true}};
  plan.trigger_output_2 = Map{{"rising_delay_us", 5}, {"falling_delay_us", 6}, {"invert", true}};

  domain::OpticalCalibration cal;
  cal.calibration_id = "cal-1";
  cal.name = "Blue 470";
  cal.points = {{0, 0.0}, {255, 2.5}};
  plan.optical_calibrations = {cal};
  plan.active_calibration_id = "cal-1";
  plan.output_orientation = "flip_vertical";
  plan.intensity_output = Map{{"mode", "temporal_pwm"},
                              {"halftone_algorithm", "bayer4"},
                              {"pwm_slots", 4},
                              {"pwm_strategy", "front_loaded"}};
  plan.dmd_block_load = DmdBlockLoadConfig(true, 2, 5).to_dict();
  plan.external_trigger_period_us = 20000;
  // The key on and the texts yes, 017 and null would read as a boolean, a number and a null if
  // written plain. They come back as text just when the writer quotes them.
  plan.integration_config = Map{{"on", "yes"}, {"nested", Map{{"k", List{1, 2.5, "017"}}}}};
  plan.remote_control_config = Map{{"port", 8765}, {"token_hint", "null"}};
  plan.safety_config =
      Map{{"limits", Map{{"max_dmd_intensity_percent", 80.0}}}, {"interlock_adapter", "serial"}};
  // Normalise the stored forms so the comparison after loading is by content.
  plan.safety_config.set("limits",
                         SafetyLimits::from_dict(plan.safety_config.at("limits")).to_dict());

  domain::CameraDmdRegistration reg;
  reg.registration_id = "reg-1";
  reg.name = "相机";
  reg.model = "affine";
  reg.camera_points = {{0, 0}, {10, 0}, {0, 10}};
  reg.dmd_points = {{100, 100}, {120, 100}, {100, 120}};
  // The points describe a scale of 2 and a shift of 100: camera (10, 0) goes to (120, 100).
  // Fitting the matrix from them keeps points and matrix consistent.
  reg.matrix = domain::fit_registration(reg.camera_points, reg.dmd_points, "affine").matrix;
  // The trip through the mapping form gives the registration the shape it has after loading, so
  // that plans can be compared by content.
  plan.camera_dmd_registrations = {
      domain::registration_from_dict(domain::registration_to_dict(reg))};
  plan.active_registration_id = "reg-1";

  domain::FluorescenceProcessingConfig fluo;
  fluo.enabled = true;
  fluo.metric = "maximum";
  fluo.wavelengths = {"488", "561"};
  plan.fluorescence_config = fluo.to_dict().as_map();
  domain::ClosedLoopRule rule;
  rule.rule_id = "r1";
  rule.name = "Rule";
  rule.source_key = "ch1:Cell 1";
  rule.threshold = 1.0;
  plan.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();
  domain::AdvancedWaveform wave;
  wave.waveform_id = "w1";
  wave.name = "脉冲";
  wave.pulses = {{0, 10, 100.0}};
  plan.advanced_waveforms = {wave};
  plan.workflow_graph.name = "Graph 2026-01-02";
  // A name that YAML would take for a boolean, followed by a description with a line break, a
  // colon and something like a number.
  plan.name = "on";
  plan.description = "多行\n描述: 1.0e+16";
  // Left empty so that saving has to fill in the time; the round-trip test checks that it did.
  plan.created = "";
  return plan;
}

// Saves the full plan, loads it and expects an equal plan, then saves that again and expects the
// same bytes.
TEST(ExperimentFile, SaveThenLoadGivesTheSamePlan) {
  TempDir dir;
  ExperimentPlan plan = full_plan(dir);
  const fs::path path = dir / "project.yaml";
  save_yaml(plan, path);
  const std::string text = testing::read_file(path);
  ASSERT_TRUE(text.starts_with("version: 20\n")) << text.substr(0, 40);
  // Top-level keys in table order.
  std::vector<std::string> keys;
  // A line that starts with neither a blank nor a dash holds a top-level key; the text before its
  // colon is the name.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != ' ' && line[0] != '-')
      keys.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "metadata", "patterns", "sequence", "triggers", "optics",
                      "integrations", "remote_control", "safety", "camera_dmd_registration",
                      "fluorescence_analysis", "closed_loop", "advanced_waveforms", "workflow"}));
  // The key on of an ROI must be quoted, because a plain on reads as the boolean true and the
  // setting would be lost.
  EXPECT_NE(text.find("'on': true"), std::string::npos);
  EXPECT_NE(text.find("led_select: RED|BLUE"), std::string::npos);

  ExperimentPlan loaded = load_yaml(path, default_pattern_factory());
  EXPECT_FALSE(loaded.created.empty());
  EXPECT_EQ(loaded.created.size(), 25u) << loaded.created;  // 2026-12-13T20:41:25+08:00
  // The time was filled in on saving, so it is copied over before the comparison; it is the one
  // field expected to differ.
  plan.created = loaded.created;
  EXPECT_TRUE(loaded == plan);
  EXPECT_EQ(loaded.patterns[0]->rois[0]->ui_scale_percent(), 250.0);
  EXPECT_EQ(loaded.patterns[0]->live_boolean_operation, "union");
  EXPECT_EQ(loaded.patterns[0]->image_layers.size(), 2u);

  // The factory is what builds the patterns.
  int calls = 0;
  // Counts its calls to show that the reader builds patterns through the factory it is given, one
  // call for each of the two patterns.
  PatternFactory counting = [&](const std::string& name, std::vector<pattern_model::ROIPtr> rois,
                                const std::optional<std::string>& background) {
    ++calls;
    return std::make_shared<Pattern>(name, std::move(rois), background);
  };
  load_yaml(path, counting);
  EXPECT_EQ(calls, 2);

  // Saving the loaded plan again writes the same text.
  save_yaml(loaded, dir / "again.yaml");
  // Equal text also shows that a creation time already present is kept and not replaced on the
  // second save.
  EXPECT_EQ(testing::read_file(dir / "again.yaml"), text);
}

// Versions 1 to 20 are read, and a section that is missing or empty gives the defaults of a new
// plan.
TEST(ExperimentFile, VersionsAndDefaults) {
  std::string all;
  for (int v = 1; v <= 20; ++v) all += (v > 1 ? ", " : "") + std::to_string(v);
  // One above the range, one below it, none at all, and the right number as text. The last is
  // refused although its message shows the same digits as a valid version.
  for (const char* doc : {"version: 21", "version: 0", "name: x", "version: '20'"}) {
    SCOPED_TRACE(doc);
    // Builds the value as the message prints it: None for a missing version, the bare digits for
    // the quoted one, and otherwise what follows the nine characters of "version: ".
    const std::string shown = std::string(doc) == "name: x"         ? "None"
                              : std::string(doc) == "version: '20'" ? "20"
                                                                    : std::string(doc).substr(9);
    EXPECT_EQ(testing::typed_error_text([&] { read(doc); }),
              "ValueError: Unsupported experiment schema version: " + shown +
                  " (this build supports [" + all + "])");
  }
  EXPECT_TRUE(read("version: 1") == ExperimentPlan{});
  // A float without a fraction counts as the whole number it stands for.
  EXPECT_TRUE(read("version: 20.0") == ExperimentPlan{});
  // Null, an empty text and an empty mapping each stand for a section that was left out.
  EXPECT_TRUE(read("version: 20\nsequence: null\ntriggers: ''\noptics: {}\n") == ExperimentPlan{});
  EXPECT_EQ(read("version: 1").workflow_graph, domain::default_workflow_graph());
}

TEST(ExperimentFile, SizeBoundIsCheckedBeforeParsing) {
  TempDir dir;
  const std::string head = "version: 1\n#";
  // The head takes 12 bytes and the closing line break one, so the filler of x brings the text to
  // exactly the limit. It sits in a comment, which leaves the document itself tiny.
  std::string text = head + std::string(MAX_PROJECT_BYTES - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 20971520u);
  testing::write_file(dir / "exact.yaml", text);
  EXPECT_TRUE(load_yaml(dir / "exact.yaml", default_pattern_factory()) == ExperimentPlan{});
  // One byte more, and not even valid YAML: refused from the size alone.
  testing::write_file(dir / "big.yaml", std::string(20971521, '['));
  EXPECT_EQ(
      testing::typed_error_text([&] { load_yaml(dir / "big.yaml", default_pattern_factory()); }),
      "ValueError: Experiment file is too large: 20,971,521 bytes (limit 20,971,520)");
  EXPECT_EQ(testing::typed_error_text([&] {
              load_yaml(dir / "missing.yaml", default_pattern_factory());
            }).substr(0, 18),
            "FileNotFoundError:");
  // An empty file parses to null. That is correct YAML but no mapping, so the message differs from
  // that of a syntax error.
  testing::write_file(dir / "empty.yaml", "");
  EXPECT_EQ(
      testing::typed_error_text([&] { load_yaml(dir / "empty.yaml", default_pattern_factory()); }),
      "ValueError: Invalid experiment file: " + (dir / "empty.yaml").string() +
          " (expected YAML mapping)");
  testing::write_file(dir / "bad.yaml", "version: [1\n");
  EXPECT_TRUE(
      testing::typed_error_text([&] {
        load_yaml(dir / "bad.yaml", default_pattern_factory());
      }).starts_with("ValueError: Invalid experiment YAML: " + (dir / "bad.yaml").string() + ": "));
  // The byte 0xE9 is é in Latin-1 but not valid UTF-8 at this place, so the file is reported as
  // invalid YAML.
  testing::write_file(dir / "latin1.yaml", "version: 1\nmetadata: {name: caf\xe9}\n");
  EXPECT_TRUE(testing::typed_error_text([&] {
                load_yaml(dir / "latin1.yaml", default_pattern_factory());
              }).starts_with("ValueError: Invalid experiment YAML: "));
  // Some editors put a UTF-8 byte order mark at the start; it must not become part of the first
  // key.
  testing::write_file(dir / "bom.yaml", "\xEF\xBB\xBFversion: 1\nmetadata: {name: 图}\n");
  EXPECT_EQ(load_yaml(dir / "bom.yaml", default_pattern_factory()).name, "图");
}

// Each case breaks one thing in a small document and expects the complete message, including the
// type of the error and the path of the field.
TEST(ExperimentFile, ReadingErrorsNameTheField) {
  // Both prefixes stop inside an open block, p within a pattern and r within its first ROI, so a
  // case adds its key with the matching indent.
  const std::string p = "version: 20\npatterns:\n- name: A\n";
  const std::string r = p + "  rois:\n  - shape: rect\n    params: {x: 0, y: 0, w: 5, h: 5}\n";
  // The first row has an impossible bit depth, yet the expected error is the count. This proves
  // that the number of rows, 1 + 400 = 401, is checked before any row is read.
  std::string rows = "version: 20\nsequence:\n  entries:\n  - {bit_depth: 99}\n";
  for (int i = 0; i < 400; ++i) rows += "  - {}\n";
  // Points worth knowing before changing a row: a whole number too large for 64 bits gives the
  // range message, not a type error. The external trigger period takes no float, not even 1000.0.
  // Three patterns have indexes 0 to 2, so index 3 is outside. An unquoted creation time is read
  // by YAML as a time stamp and is therefore no text.
  const std::pair<std::string, std::string> cases[] = {
      {"version: 20\npatterns: null", "ValueError: Experiment field 'patterns' must be a list"},
      {"version: 20\npatterns: [7]",
       "ValueError: Experiment field 'patterns[0]' must be a mapping"},
      {p + "  source_threshold: 300",
       "ValueError: Experiment field 'patterns[0].source_threshold' must be 0..255"},
      {p + "  source_x: true",
       "TypeError: Experiment field 'patterns[0].source_x' must be an integer or null"},
      {p + "  source_width: abc",
       "ValueError: Experiment field 'patterns[0].source_width' must be an integer or null"},
      {p + "  source_y: 40000",
       "ValueError: Experiment field 'patterns[0].source_y' must be -32767..32767"},
      {p + "  source_resampling: bicubic",
       "ValueError: Experiment field 'patterns[0].source_resampling' must be nearest or lanczos"},
      {p + "  source_transform_mode: zoom",
       "ValueError: Experiment field 'patterns[0].source_transform_mode' is invalid"},
      {p + "  source_image_path: 5",
       "ValueError: Experiment field 'patterns[0].source_image_path' must be text or null"},
      {p + "  source_rotation_center_y: 1080",
       "ValueError: Experiment field 'patterns[0].source_rotation_center_y' must be 0..1079"},
      {p + "  source_rotation_center_x: x",
       "ValueError: Experiment field 'patterns[0].source_rotation_center_x' must be a number or "
       "null"},
      {p + "  source_pixel_paint_mask: [1]",
       "ValueError: Experiment field 'patterns[0].source_pixel_paint_mask' must be a mapping"},
      {p + "  image_layers:\n  - {path: ''}", "ValueError: 投影图像层 path 不能为空"},
      {p + "  rois:\n  - {params: {}}",
       "ValueError: Experiment field 'patterns[0].rois[0].shape' must be text"},
      {p + "  rois:\n  - {shape: rect}",
       "ValueError: Experiment field 'patterns[0].rois[0].params' must be a mapping"},
      {r + "    requested_intensity_percent: 150",
       "ValueError: Experiment field 'patterns[0].rois[0].requested_intensity_percent' must be "
       "0..100"},
      {r + "    target_power_mw: -1",
       "ValueError: Experiment field 'patterns[0].rois[0].target_power_mw' must be finite and >= "
       "0"},
      {r + "    target_power_mw: .nan",
       "ValueError: Experiment field 'patterns[0].rois[0].target_power_mw' must be finite and >= "
       "0"},
      {r + "    notes: 12",
       "ValueError: Experiment field 'patterns[0].rois[0].notes' must be text"},
      {r + "    rotation_center_x: 1920.5",
       "ValueError: Experiment field 'patterns[0].rois[0].rotation_center_x' must be 0..1919"},
      {r + "  live_boolean: {operation: union, roi_indexes: [0, 3], primary_index: 0}",
       "ValueError: patterns[0].live_boolean 无效：ROI 布尔运算引用了不存在的 ROI"},
      {"version: 20\nmetadata: {created: 2026-12-13T20:41:25+08:00}",
       "ValueError: Experiment field 'metadata.created' must be text"},
      {"version: 20\nmetadata: [1]", "ValueError: Experiment field 'metadata' must be a mapping"},
      {rows, "ValueError: Experiment sequence contains 401 entries; DLP6500 maximum is 400"},
      {"version: 20\npatterns: [{}, {}, {}]\nsequence:\n  entries:\n  - {pattern_index: 3}",
       "ValueError: sequence.entries[0].pattern_index 3 is outside the pattern list"},
      {"version: 20\nsequence: {entries: [5]}",
       "ValueError: Experiment field 'sequence.entries[0]' must be a mapping"},
      {"version: 20\nsequence: {entries: null}",
       "ValueError: Experiment field 'sequence.entries' must be a list"},
      {"version: 20\nsequence: {entries: [{led_select: PURPLE}]}",
       "ValueError: Unknown LEDChannel flag: 'PURPLE'"},
      {"version: 20\nsequence: {entries: [{led_select: 4}]}",
       "ValueError: Flag name must be text, got int"},
      {"version: 20\nsequence: {entries: [{trigger_type: external}]}",
       "ValueError: Unknown trigger type: 'external'"},
      {"version: 20\nsequence: {entries: [{daq_marker: 70000}]}",
       "ValueError: Experiment field 'sequence.entries[].daq_marker' must be 0..65535"},
      {"version: 20\nsequence: {entries: [{external_light_percent: 101}]}",
       "ValueError: Experiment field 'sequence.entries[].external_light_percent' must be 0..100"},
      {"version: 20\nsequence: {external_trigger_period_us: 1000.0}",
       "TypeError: sequence.external_trigger_period_us 必须是整数"},
      {"version: 20\nsequence: {external_trigger_period_us: true}",
       "TypeError: sequence.external_trigger_period_us 必须是整数"},
      {"version: 20\nsequence: {external_trigger_period_us: 2147483648}",
       "ValueError: sequence.external_trigger_period_us 必须是0～2147483647 µs"},
      {"version: 20\nsequence: {external_trigger_period_us: -99999999999999999999}",
       "ValueError: sequence.external_trigger_period_us 必须是0～2147483647 µs"},
      {"version: 20\ntriggers: {output_1: [1]}",
       "ValueError: Experiment field 'triggers.output_1' must be a mapping"},
      {"version: 20\noptics:\n  calibrations:\n  - {id: c, name: A, points: [{gray_value: 0, "
       "irradiance_mw_mm2: 0.0}, {gray_value: 255, irradiance_mw_mm2: 1.0}]}\n"
       "  - {id: c, name: B, points: [{gray_value: 0, irradiance_mw_mm2: 0.0}, {gray_value: 255, "
       "irradiance_mw_mm2: 1.0}]}",
       "ValueError: 光学校准 ID 必须唯一"},
      {"version: 20\noptics: {active_calibration_id: x}",
       "ValueError: optics.active_calibration_id 未引用已有光学校准"},
      {"version: 20\ncamera_dmd_registration: {active_registration_id: x}",
       "ValueError: camera_dmd_registration.active_registration_id 未引用已有标定"},
      {"version: 20\nsafety: {interlock_adapter: 3}",
       "ValueError: Experiment field 'safety.interlock_adapter' must be text"},
      // A value that would change on its way is refused; a layer takes the rules of the pattern
      // keys that it becomes when selected.
      {p + "  source_x: 5.5",
       "ValueError: Experiment field 'patterns[0].source_x' must be an integer or null"},
      {p + "  source_threshold: '7.5'",
       "TypeError: Experiment field 'patterns[0].source_threshold' must be an integer"},
      {p + "  source_invert: 'no'",
       "TypeError: Experiment field 'patterns[0].source_invert' must be true or false"},
      {p + "  source_rotation_deg: -.inf",
       "ValueError: Experiment field 'patterns[0].source_rotation_deg' must be finite"},
      {p + "  image_layers:\n  - {path: a.png, width: -1}",
       "ValueError: Experiment field 'patterns[0].image_layers[0].width' must be 0..32767"},
      {p + "  image_layers:\n  - {path: a.png, resampling: bicubic}",
       "ValueError: Experiment field 'patterns[0].image_layers[0].resampling' must be nearest or "
       "lanczos"},
      {p + "  image_layers:\n  - {path: a.png, transform_mode: 3}",
       "ValueError: Experiment field 'patterns[0].image_layers[0].transform_mode' is invalid"},
      {p + "  image_layers:\n  - {path: a.png, visible: [1]}",
       "TypeError: Experiment field 'patterns[0].image_layers[0].visible' must be true or false"},
      {r + "    enabled: 2",
       "TypeError: Experiment field 'patterns[0].rois[0].enabled' must be true or false"},
      {r + "    gray_value: 99999999999999999999",
       "ValueError: Experiment field 'patterns[0].rois[0].gray_value' must be 0..255"},
      {r + "  - shape: rect\n    params: {x: 9, y: 9, w: 5, h: 5}\n" +
           "  live_boolean: {operation: union, roi_indexes: [0, 1.5], primary_index: 0}",
       "ValueError: patterns[0].live_boolean 无效：Experiment field "
       "'patterns[0].live_boolean.roi_indexes[1]' must be an integer"},
      {"version: 20\nsequence: {entries: [{exposure_us: '5000.5'}]}",
       "TypeError: Experiment field 'sequence.entries[0].exposure_us' must be an integer"},
      {"version: 20\nsequence: {entries: [{dark_time_us: 99999999999999999999}]}",
       "ValueError: Experiment field 'sequence.entries[0].dark_time_us' must be 0..16777215"},
      {"version: 20\nsequence: {entries: [{capture_camera: 'true'}]}",
       "TypeError: Experiment field 'sequence.entries[0].capture_camera' must be true or false"},
      {"version: 20\ntriggers: {output_2: {delay_us: 20001}}",
       "ValueError: Experiment field 'triggers.output_2.delay_us' must be -20..20000"},
      {"version: 20\ntriggers: {input_2: {falling_edge: 'yes'}}",
       "TypeError: Experiment field 'triggers.input_2.falling_edge' must be true or false"},
  };
  // The document is captured under its own name because some compilers reject capturing a
  // structured binding by a plain reference default.
  for (const auto& [doc, message] : cases) {
    SCOPED_TRACE(doc.substr(0, 200));
    EXPECT_EQ(testing::typed_error_text([&, &doc = doc] { read(doc); }), message);
  }
  // An empty active id is accepted with any list; an empty operation ignores its indexes.
  EXPECT_NO_THROW(read("version: 20\noptics:\n  active_calibration_id: ''\n"));
  // Indexes 9 and 4 do not exist in a pattern with one ROI; they go unnoticed because an empty
  // operation means there is no composition to check.
  EXPECT_FALSE(read(r + "  live_boolean: {operation: '', roi_indexes: [9], primary_index: 4}")
                   .patterns[0]
                   ->has_live_boolean());
  // A live Boolean naming a disabled ROI carries the pattern model's reason.
  const std::string disabled =
      r + "  - shape: rect\n    params: {x: 9, y: 9, w: 5, h: 5}\n    enabled: false\n" +
      "  live_boolean: {operation: union, roi_indexes: [0, 1], primary_index: 0}";
  // The message goes on to name the ROI, so just its beginning is compared.
  EXPECT_TRUE(
      testing::typed_error_text([&] {
        read(disabled);
      }).starts_with("ValueError: patterns[0].live_boolean 无效：选择中包含未参与输出的 ROI："));
}

namespace experiment_test {

// The value at a dotted path ("sequence.entries[0].exposure_us") of a document, as JSON text.
std::string json_at(const Value& document, std::string_view path) {
  // Moves a pointer through the document, so no part of it is copied; the document has to outlive
  // the walk.
  const Value* at = &document;
  // Each round takes one step. For sequence.entries[0].exposure_us the steps are the key sequence,
  // the key entries, the index 0 and the key exposure_us.
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '.') ++i;
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      // at() throws for an index that is not there, so a wrong path in a test ends in an error and
      // not in a stray read.
      at = &at->as_list().at(std::stoul(std::string(path.substr(i + 1, close - i - 1))));
      i = close + 1;
      continue;
    }
    // A name ends at the next dot or bracket. For the last name the search finds neither and
    // returns the largest size_t, which min() brings back to the length of the path.
    const std::size_t end = std::min(path.find_first_of(".[", i), path.size());
    at = &at->as_map().at(path.substr(i, end - i));
    i = end;
  }
  return support::dump_json(*at);
}

}  // namespace experiment_test

// A value that reads as an integer or a flag with no change opens as that value and is saved as
// it, however the file writes it, in the reader's own fields and in the records the file embeds;
// one that would change on its way is refused naming the field, and so is a safety limit that the
// safety page would clamp or round.
TEST(ExperimentFile, ExactFormsOpenAsTheirValueAndChangedOnesAreRefused) {
  // Both prefixes leave their brackets open: a case adds its fields and then closes with }]}]}
  // after shape and params, or with }]} after a row.
  const std::string roi = "patterns: [{rois: [{shape: rect, params: {x: 0, y: 0, w: 5, h: 5}, ";
  const std::string row = "patterns: [{}]\nsequence: {entries: [{";
  // One record of each kind the file embeds, with `fields` added.
  const auto calibration = [](const std::string& fields, const std::string& last_gray) {
    // The fields go in front of points, so a caller must end them with a comma and a blank, or
    // pass an empty text.
    return "optics: {calibrations: [{id: c, name: C, " + fields +
           "points: [{gray_value: 0, irradiance_mw_mm2: 0.0}, {gray_value: " + last_gray +
           ", irradiance_mw_mm2: 2.0}]}]}";
  };
  const auto profile = [](const std::string& fields) {
    // Here and in the rule helper the fields stand last before the closing brace and take no
    // trailing comma.
    return "camera_dmd_registration: {profiles: [{registration_id: g, name: G, " + fields + "}]}";
  };
  const auto rule = [](const std::string& fields) {
    return "closed_loop: {rules: [{id: r, name: R, source_key: k, " + fields + "}]}";
  };
  const auto waveform = [](const std::string& fields, const std::string& pulse) {
    return "advanced_waveforms: [{id: w, name: W, " + fields + ", pulses: [{" + pulse + "}]}]";
  };
  // The whole saved record is compared, which also pins the defaults of the fields that the
  // document leaves out.
  const char* calibration_saved =
      R"({"id": "c", "name": "C", "led_channel": "BLUE", "wavelength_nm": null, )"
      R"("led_current_code": 128, "bit_depth": 1, "intensity_output_mode": "native", )"
      R"("halftone_algorithm": null, "pwm_slots": null, "pwm_strategy": null, )"
      R"("measurement_plane": "sample", "projected_pixel_pitch_um": null, "verified": true, )"
      R"("instrument": "", "measured_at": "", "points": [{"gray_value": 0, )"
      R"("irradiance_mw_mm2": 0.0}, {"gray_value": 255, "irradiance_mw_mm2": 2.0}], "notes": ""})";
  // Keeps enabled false and retrigger_while_true true, the reverse of each other, so that swapping
  // or dropping one of the flags shows.
  const char* rule_saved =
      R"({"id": "r", "name": "R", "enabled": false, "source": "roi", "source_key": "k", )"
      R"("operator": "ge", "threshold": 0.0, "threshold_high": 0.0, "consecutive_samples": 3, )"
      R"("cooldown_ms": 1000, "max_activations": 2, "retrigger_while_true": true, )"
      R"("action": "session_marker", "action_target": ""})";
  // A case holds the document, the path of the value to look up after saving, and that value as
  // JSON. Whole numbers may come as 5000.0, as text, or as ' 1_000 ' with blanks and an
  // underscore; flags may come as 0 or 1. A camera ROI without a width takes the camera's, hence
  // 640. A safety limit of '0.000001' is saved as 1e-06.
  const struct {
    std::string yaml;
    const char* path;
    const char* saved;
  } exact[] = {
      {row + "exposure_us: 5000.0}]}", "sequence.entries[0].exposure_us", "5000"},
      {row + "exposure_us: '5000'}]}", "sequence.entries[0].exposure_us", "5000"},
      {row + "dark_time_us: ' 1_000 '}]}", "sequence.entries[0].dark_time_us", "1000"},
      {row + "daq_marker: '7'}]}", "sequence.entries[0].daq_marker", "7"},
      {row + "invert_pattern: 1}]}", "sequence.entries[0].invert_pattern", "true"},
      {row + "clear_after_exposure: 0}]}", "sequence.entries[0].clear_after_exposure", "false"},
      {"triggers: {input_1: {delay_us: '200'}}", "triggers.input_1.delay_us", "200"},
      {"triggers: {input_2: {falling_edge: 1}}", "triggers.input_2.falling_edge", "true"},
      {"triggers: {output_1: {falling_delay_us: -20.0}}", "triggers.output_1.falling_delay_us",
       "-20"},
      {"patterns: [{source_threshold: '7'}]", "patterns[0].source_threshold", "7"},
      {"patterns: [{source_x: -5.0}]", "patterns[0].source_x", "-5"},
      {roi + "enabled: 1, gray_value: 200.0}]}]", "patterns[0].rois[0].enabled", "true"},
      {roi + "enabled: 1, gray_value: 200.0}]}]", "patterns[0].rois[0].gray_value", "200"},
      {"sequence: {repeat: 0}", "sequence.repeat", "false"},
      {"sequence: {dmd_block_load: {enabled: 1, start_block: '2', block_count: 5.0}}",
       "sequence.dmd_block_load", R"({"enabled": true, "start_block": 2, "block_count": 5})"},
      {"sequence: {dmd_block_load: {enabled: 0, start_block: 14.0, block_count: '1'}}",
       "sequence.dmd_block_load", R"({"enabled": false, "start_block": 14, "block_count": 1})"},
      // The records the file embeds take the same rules.
      {"sequence: {intensity_output: {pwm_slots: 8.0}}", "sequence.intensity_output.pwm_slots",
       "8"},
      {calibration("led_current_code: '128', bit_depth: 1.0, verified: 1, ", "255.0"),
       "optics.calibrations[0]", calibration_saved},
      {calibration("verified: 0, ", "'255'"), "optics.calibrations[0].verified", "false"},
      {"safety: {limits: {require_interlock_closed: 1, watchdog_timeout_ms: '1500'}}",
       "safety.limits",
       R"({"max_continuous_exposure_ms": null, "max_cycle_dose_mj_mm2": null, )"
       R"("max_cumulative_dose_mj_mm2": null, "max_dmd_intensity_percent": null, )"
       R"("max_external_light_percent": null, "require_interlock_closed": true, )"
       R"("require_hardware_watchdog": false, "watchdog_timeout_ms": 1500})"},
      {profile("camera_width: 640.0, camera_roi: {x: '8', y: 2.0, height: 480}, verified: 1"),
       "camera_dmd_registration.profiles[0].camera_roi",
       R"({"x": 8, "y": 2, "width": 640, "height": 480})"},
      {profile("verified: 0"), "camera_dmd_registration.profiles[0].verified", "false"},
      {"fluorescence_analysis: {enabled: 1, allow_simulated_frames: 0, box_filter_radius: '3', "
       "fiber_depixelation_radius: 2.0, baseline_frames: '20'}",
       "fluorescence_analysis.baseline_frames", "20"},
      {"fluorescence_analysis: {enabled: 1, box_filter_radius: '3'}",
       "fluorescence_analysis.box_filter_radius", "3"},
      {rule("enabled: 0, retrigger_while_true: 1, consecutive_samples: '3', cooldown_ms: 1000.0, "
            "max_activations: 2.0"),
       "closed_loop.rules[0]", rule_saved},
      {waveform("repeat_count: 2.0", "delay_before_us: '10', width_us: 1000.0"),
       "advanced_waveforms[0].pulses[0]",
       R"({"delay_before_us": 10, "width_us": 1000, "amplitude_percent": 100.0})"},
      // Safety limits the safety page holds as they are, at its bounds and its last places.
      {"safety: {limits: {max_continuous_exposure_ms: 1.001}}",
       "safety.limits.max_continuous_exposure_ms", "1.001"},
      {"safety: {limits: {max_continuous_exposure_ms: 86400000}}",
       "safety.limits.max_continuous_exposure_ms", "86400000.0"},
      {"safety: {limits: {max_cycle_dose_mj_mm2: '0.000001'}}",
       "safety.limits.max_cycle_dose_mj_mm2", "1e-06"},
      {"safety: {limits: {max_cumulative_dose_mj_mm2: 1000000000}}",
       "safety.limits.max_cumulative_dose_mj_mm2", "1000000000.0"},
      {"safety: {limits: {max_dmd_intensity_percent: 0.01}}",
       "safety.limits.max_dmd_intensity_percent", "0.01"},
      {"safety: {limits: {max_external_light_percent: 49.99}}",
       "safety.limits.max_external_light_percent", "49.99"},
  };
  TempDir dir;
  for (const auto& [yaml, path, saved] : exact) {
    SCOPED_TRACE(yaml);
    // Read, save, then parse the saved file without the reader. Looking at the raw text's values
    // matters: the reader would accept 5000.0 and '5000' again and so hide that the file still
    // held the loose form.
    ExperimentPlan plan = read("version: 20\n" + yaml);
    save_yaml(plan, dir / "exact.yaml");
    EXPECT_EQ(
        experiment_test::json_at(support::parse_yaml(testing::read_file(dir / "exact.yaml")), path),
        saved);
  }

  const std::string blocks = "sequence: {dmd_block_load: {";
  // The five limits share one message each, which states the range and the number of decimal
  // places together; a value that breaks either rule gets the same text.
  const char* continuous_refused =
      "ValueError: Experiment field 'safety.limits.max_continuous_exposure_ms' must be "
      "1..86400000 with at most 3 decimal places";
  const char* cycle_refused =
      "ValueError: Experiment field 'safety.limits.max_cycle_dose_mj_mm2' must be "
      "0.000001..1000000 with at most 6 decimal places";
  const char* cumulative_refused =
      "ValueError: Experiment field 'safety.limits.max_cumulative_dose_mj_mm2' must be "
      "0.000001..1000000000 with at most 6 decimal places";
  const char* dmd_refused =
      "ValueError: Experiment field 'safety.limits.max_dmd_intensity_percent' must be 0.01..100 "
      "with at most 2 decimal places";
  const char* light_refused =
      "ValueError: Experiment field 'safety.limits.max_external_light_percent' must be "
      "0.01..100 with at most 2 decimal places";
  // Two kinds of refusal: a value that would lose something, such as 20000.7 or 'false', is a
  // TypeError, while a whole number outside the range, such as 256.0 or 1.0e+300, is a ValueError
  // that names the range. A nullable field like source_y gives its own ValueError. Of the limits,
  // 1.0006 has four places where three are allowed, and 50.006 has three where two are allowed.
  const std::pair<std::string, const char*> refused[] = {
      {row + "exposure_us: 20000.7}]}",
       "TypeError: Experiment field 'sequence.entries[0].exposure_us' must be an integer"},
      {row + "exposure_us: true}]}",
       "TypeError: Experiment field 'sequence.entries[0].exposure_us' must be an integer"},
      {row + "invert_pattern: 'false'}]}",
       "TypeError: Experiment field 'sequence.entries[0].invert_pattern' must be true or false"},
      {row + "invert_pattern: 1.0}]}",
       "TypeError: Experiment field 'sequence.entries[0].invert_pattern' must be true or false"},
      {"sequence: {repeat: 'no'}",
       "TypeError: Experiment field 'sequence.repeat' must be true or false"},
      {"triggers: {input_1: {delay_us: '1e3'}}",
       "TypeError: Experiment field 'triggers.input_1.delay_us' must be an integer"},
      {"triggers: {input_1: {delay_us: 1.0e+300}}",
       "ValueError: Experiment field 'triggers.input_1.delay_us' must be 105..65535 with 15 active "
       "DMD blocks"},
      {"patterns: [{source_threshold: 256.0}]",
       "ValueError: Experiment field 'patterns[0].source_threshold' must be 0..255"},
      {"patterns: [{source_y: '0.5'}]",
       "ValueError: Experiment field 'patterns[0].source_y' must be an integer or null"},
      {roi + "'on': 'off'}]}]",
       "TypeError: Experiment field 'patterns[0].rois[0].on' must be true or false"},
      // The block load: 'false' is no false and 2.5 no block.
      {blocks + "enabled: 'false', start_block: 2, block_count: 5}}",
       "TypeError: Experiment field 'sequence.dmd_block_load.enabled' must be true or false"},
      {blocks + "enabled: 2}}",
       "TypeError: Experiment field 'sequence.dmd_block_load.enabled' must be true or false"},
      {blocks + "enabled: true, start_block: 2.5, block_count: 5}}",
       "TypeError: Experiment field 'sequence.dmd_block_load.start_block' must be an integer"},
      {blocks + "block_count: five}}",
       "TypeError: Experiment field 'sequence.dmd_block_load.block_count' must be an integer"},
      {blocks + "block_count: 16.0}}", "ValueError: DLP6500活动块数量必须是1～15"},
      {blocks + "start_block: -99999999999999999999}}", "ValueError: DLP6500起始活动块必须是0～14"},
      // The records the file embeds: an unverified calibration or a disabled rule is not turned
      // on, and no whole number loses its fraction.
      {"sequence: {intensity_output: {pwm_slots: 8.5}}",
       "TypeError: Experiment field 'sequence.intensity_output.pwm_slots' must be an integer"},
      {calibration("verified: 'false', ", "255"),
       "TypeError: Experiment field 'optics.calibrations[0].verified' must be true or false"},
      {calibration("verified: 2, ", "255"),
       "TypeError: Experiment field 'optics.calibrations[0].verified' must be true or false"},
      {calibration("led_current_code: 128.5, ", "255"),
       "TypeError: Experiment field 'optics.calibrations[0].led_current_code' must be an integer"},
      {calibration("bit_depth: true, ", "255"),
       "TypeError: Experiment field 'optics.calibrations[0].bit_depth' must be an integer"},
      {calibration("", "254.5"),
       "TypeError: Experiment field 'optics.calibrations[0].points[1].gray_value' must be an "
       "integer"},
      {"safety: {limits: {require_interlock_closed: 'false'}}",
       "TypeError: Experiment field 'safety.limits.require_interlock_closed' must be true or "
       "false"},
      {"safety: {limits: {require_hardware_watchdog: 2}}",
       "TypeError: Experiment field 'safety.limits.require_hardware_watchdog' must be true or "
       "false"},
      {"safety: {limits: {watchdog_timeout_ms: 1500.5}}",
       "TypeError: Experiment field 'safety.limits.watchdog_timeout_ms' must be an integer"},
      {profile("verified: 'false'"),
       "TypeError: Experiment field 'camera_dmd_registration.profiles[0].verified' must be true "
       "or false"},
      {profile("camera_width: 640.5"),
       "TypeError: Experiment field 'camera_dmd_registration.profiles[0].camera_width' must be "
       "an integer"},
      {profile("camera_roi: {x: 1.5}"),
       "TypeError: Experiment field 'camera_dmd_registration.profiles[0].camera_roi.x' must be "
       "an integer"},
      {"fluorescence_analysis: {enabled: 'false'}",
       "TypeError: Experiment field 'fluorescence_analysis.enabled' must be true or false"},
      {"fluorescence_analysis: {allow_simulated_frames: 2}",
       "TypeError: Experiment field 'fluorescence_analysis.allow_simulated_frames' must be true "
       "or false"},
      {"fluorescence_analysis: {baseline_frames: 20.5}",
       "TypeError: Experiment field 'fluorescence_analysis.baseline_frames' must be an integer"},
      {rule("enabled: 'false'"),
       "TypeError: Experiment field 'closed_loop.rules[0].enabled' must be true or false"},
      {rule("retrigger_while_true: 2"),
       "TypeError: Experiment field 'closed_loop.rules[0].retrigger_while_true' must be true or "
       "false"},
      {rule("cooldown_ms: 1000.5"),
       "TypeError: Experiment field 'closed_loop.rules[0].cooldown_ms' must be an integer"},
      {waveform("repeat_count: 2.5", "width_us: 10"),
       "TypeError: Experiment field 'advanced_waveforms[0].repeat_count' must be an integer"},
      {waveform("repeat_count: 1", "width_us: 1000.5"),
       "TypeError: Experiment field 'advanced_waveforms[0].pulses[0].width_us' must be an "
       "integer"},
      // Safety limits that the safety page would clamp or round, looser or tighter.
      {"safety: {limits: {max_continuous_exposure_ms: 0.5}}", continuous_refused},
      {"safety: {limits: {max_continuous_exposure_ms: 1.0006}}", continuous_refused},
      {"safety: {limits: {max_cycle_dose_mj_mm2: 1.0e-7}}", cycle_refused},
      {"safety: {limits: {max_cycle_dose_mj_mm2: 1.5e-6}}", cycle_refused},
      {"safety: {limits: {max_cycle_dose_mj_mm2: 1.0e+20}}", cycle_refused},
      {"safety: {limits: {max_cumulative_dose_mj_mm2: 1.0e-7}}", cumulative_refused},
      {"safety: {limits: {max_cumulative_dose_mj_mm2: 5.0e+9}}", cumulative_refused},
      {"safety: {limits: {max_dmd_intensity_percent: 0.004}}", dmd_refused},
      {"safety: {limits: {max_dmd_intensity_percent: 50.006}}", dmd_refused},
      {"safety: {limits: {max_external_light_percent: 0.001}}", light_refused},
      {"safety: {limits: {max_external_light_percent: '49.996'}}", light_refused},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    // Comparing the full text, error type included, keeps a change of type from passing unnoticed.
    EXPECT_EQ(testing::typed_error_text([&, &yaml = yaml] { read("version: 20\n" + yaml); }),
              message);
  }
}

// The LED field is text made of names or numbers joined by a bar. RED, GREEN and BLUE are the bits
// 1, 2 and 4, and each part is checked before the parts are combined. The case 0x100000001 shows
// why the check has to come before narrowing: its low 32 bits are 1, which would pass as RED.
TEST(ExperimentFile, LedSelectionCodec) {
  // Blanks around a name are dropped, and hexadecimal and binary numbers are accepted: 0b11|BLUE
  // is 3 | 4 = 7. An empty text means no LED, as NONE does.
  const std::pair<const char*, int> reads[] = {
      {"RED|BLUE", 5}, {" GREEN | BLUE ", 6}, {"0x4", 4}, {"NONE", 0}, {"", 0}, {"0b11|BLUE", 7}};
  for (const auto& [text, bits] : reads)
    EXPECT_EQ(led_mask(_name_to_flag(Value(text))), bits) << text;
  // A number whose bits name no LED, however it is written or combined.
  for (const auto& [text, part] : {std::pair{"8", "8"},
                                   {"RED|8", "8"},
                                   {"-1", "-1"},
                                   {"0x100000001", "0x100000001"},
                                   {"BLUE|0b1000", "0b1000"}})
    EXPECT_EQ(testing::typed_error_text([&, text = text] { _name_to_flag(Value(text)); }),
              std::string("ValueError: Unknown LEDChannel flag: '") + part + "'")
        << text;
  // Names are written in bit order whatever order they were read in; a value with no named bit
  // falls back to its number.
  const std::pair<int, const char*> writes[] = {
      {0, "NONE"}, {4, "BLUE"}, {5, "RED|BLUE"}, {7, "RED|GREEN|BLUE"}, {8, "8"}};
  for (const auto& [bits, text] : writes)
    EXPECT_EQ(_flag_to_name(static_cast<LEDChannel>(bits)), text) << bits;
  // Names are matched with their case, so red is unknown.
  EXPECT_EQ(testing::typed_error_text([] { _name_to_flag(Value("red")); }),
            "ValueError: Unknown LEDChannel flag: 'red'");
  // A leading zero makes the text neither a plain decimal number nor a name, so it is refused
  // rather than taken as 8 or 10.
  EXPECT_EQ(testing::typed_error_text([] { _name_to_flag(Value("010")); }),
            "ValueError: Unknown LEDChannel flag: '010'");
  EXPECT_EQ(testing::typed_error_text([] { _name_to_flag(Value()); }),
            "ValueError: Flag name must be text, got NoneType");
  // "0x4" reads as 4 and is written back as BLUE.
  ExperimentPlan plan =
      read("version: 20\npatterns: [{}]\nsequence: {entries: [{led_select: '0x4'}]}");
  EXPECT_EQ(_entry_to_dict(plan.entries[0]).at("led_select"), Value("BLUE"));
}

// The least 1-bit exposure and TRIG_IN_1 delay follow the file's own block load, as the pages'
// boxes do; YAML's unquoted booleans and null read as ever.
TEST(ExperimentFile, BlockLoadSetsTheLeastExposureAndTriggerDelay) {
  // Fills in block count, exposure and delay. The flags are spelled no, On, null and yes without
  // quotes, which YAML 1.1 turns into booleans and null before the reader sees them.
  const auto doc = [](int blocks, int exposure, int delay) {
    return "version: 20\npatterns: [{}]\nsequence:\n  dmd_block_load: {enabled: true, "
           "start_block: 0, block_count: " +
           std::to_string(blocks) + "}\n  entries: [{exposure_us: " + std::to_string(exposure) +
           ", clear_after_exposure: no, disable_trigger2: On, invert_pattern: null}]\n"
           "triggers: {input_1: {delay_us: " +
           std::to_string(delay) + ", falling_edge: yes}}\n";
  };
  // With one active block the least value is 24 µs, and both fields are set exactly to it. The
  // same 24 would be refused for the five blocks below.
  const ExperimentPlan one_block = read(doc(1, 24, 24));
  EXPECT_EQ(one_block.entries[0].exposure_us, 24);
  EXPECT_FALSE(one_block.entries[0].clear_after_exposure);
  EXPECT_TRUE(one_block.entries[0].disable_trigger2);
  // Null stands for the default, which is false here.
  EXPECT_FALSE(one_block.entries[0].invert_pattern);
  EXPECT_EQ(one_block.trigger_input_1, (Map{{"delay_us", 24}, {"falling_edge", true}}));
  // Five blocks raise the least value to 48 µs for both fields; the next two cases go one below
  // it, first in the exposure and then in the delay.
  EXPECT_NO_THROW(read(doc(5, 48, 48)));
  EXPECT_EQ(testing::typed_error_text([&] { read(doc(5, 47, 48)); }),
            "ValueError: Experiment field 'sequence.entries[0].exposure_us' must be 48..16777215 "
            "for a 1-bit row with 5 active DMD blocks");
  EXPECT_EQ(testing::typed_error_text([&] { read(doc(5, 48, 47)); }),
            "ValueError: Experiment field 'triggers.input_1.delay_us' must be 48..65535 with 5 "
            "active DMD blocks");
  // With 15 blocks the delay sits at its bound of 105 and the exposure one below, so the message
  // must name the exposure.
  EXPECT_EQ(testing::typed_error_text([&] { read(doc(15, 104, 105)); }),
            "ValueError: Experiment field 'sequence.entries[0].exposure_us' must be 105..16777215 "
            "for a 1-bit row with 15 active DMD blocks");
}

// Older files gave a trigger output a single delay; it is spread over the two edges on reading and
// is not written again.
TEST(ExperimentFile, TriggerMappings) {
  ExperimentPlan plan = read(
      "version: 3\ntriggers:\n  output_1: {delay_us: 50}\n  output_2: {delay_us: 50, "
      "rising_delay_us: 10, x: 1}\n"
      "  input_1: {falling_edge: true, extra: keep}\n");
  // The one delay of 50 becomes both the rising and the falling delay, and a missing invert is
  // false.
  EXPECT_EQ(plan.trigger_output_1,
            (Map{{"rising_delay_us", 50}, {"falling_delay_us", 50}, {"invert", false}}));
  // A rising delay given explicitly wins over the shared one, which still supplies the falling
  // edge. The unknown key x is dropped.
  EXPECT_EQ(plan.trigger_output_2,
            (Map{{"rising_delay_us", 10}, {"falling_delay_us", 50}, {"invert", false}}));
  // Inputs behave differently from outputs: the unknown key is kept. The missing delay becomes
  // 105, the least value for 15 active blocks.
  EXPECT_EQ(plan.trigger_input_1,
            (Map{{"delay_us", 105}, {"falling_edge", true}, {"extra", "keep"}}));
  // The second input was not in the document at all, and its default delay is 0, unlike that of
  // the first.
  EXPECT_EQ(plan.trigger_input_2, (Map{{"delay_us", 0}, {"falling_edge", false}}));
  const Map triggers = to_dict(plan).at("triggers").as_map();
  // Three keys in the written form, rising, falling and invert, show that the old shared key is
  // gone for good.
  EXPECT_EQ(triggers.at("output_1").as_map().size(), 3u);
  EXPECT_FALSE(triggers.at("output_1").as_map().contains("delay_us"));
}

// The display scale is brought into range instead of being refused, since it does not affect the
// projected output. The second half covers the key on, which YAML reads as a boolean unless it is
// quoted.
TEST(ExperimentFile, RoiScaleAndOnKey) {
  const std::string head = "version: 20\npatterns:\n- rois:\n";
  auto roi = [](const std::string& extra) {
    return "  - shape: rect\n    params: {x: 0, y: 0, w: 5, h: 5}\n" + extra;
  };
  ExperimentPlan plan =
      read(head + roi("") + roi("    ui_scale_percent: 0\n") + roi("    ui_scale_percent: 5000\n") +
           roi("    ui_scale_percent: abc\n") + roi("    ui_scale_percent: 37.5\n") +
           roi("    on: false\n") + roi("    'on': false\n") + roi("    on: off\n"));
  const auto& rois = plan.patterns[0]->rois;
  // In order: a missing scale gives 100, 0 is raised to 1, 5000 is lowered to 1000, a text that is
  // no number gives 100, and 37.5 is kept.
  const double scales[] = {100, 1, 1000, 100, 37.5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rois[i]->ui_scale_percent(), scales[i]) << i;
  // A plain on key is the boolean true: the ROI reads as on whatever it holds.
  EXPECT_TRUE(rois[5]->on);
  // Here the key is quoted and therefore a text, so its value false is honoured.
  EXPECT_FALSE(rois[6]->on);
  EXPECT_TRUE(rois[7]->on);
  // The writer's quoted key reads back.
  ExperimentPlan back = from_dict(support::parse_yaml(support::emit_yaml(Value(to_dict(plan)))),
                                  default_pattern_factory());
  EXPECT_FALSE(back.patterns[0]->rois[6]->on);
  // The file holds the scale after clamping; the original 0 is not carried along.
  EXPECT_EQ(back.patterns[0]->rois[1]->ui_scale_percent(), 1.0);
}

// Covers how the working copy of a layer relates to the stored layers, and when a paint mask is
// compared with the size of its image.
TEST(ExperimentFile, LayersAndImageChecks) {
  TempDir dir;
  ExperimentPlan plan = full_plan(dir);
  Pattern& first = *plan.patterns[0];
  // Editing goes to the working copy, the source_ fields, and the stored layer does not change
  // until something writes the copy back. Here the save does it.
  first.select_image_layer(1);
  first.source_threshold = 77;
  const fs::path path = dir / "layers.yaml";
  save_yaml(plan, path);
  // Saving wrote the working copy into the active (second) layer.
  EXPECT_EQ(first.image_layers[1].threshold, 77);
  ExperimentPlan loaded = load_yaml(path, default_pattern_factory());
  const Pattern& back = *loaded.patterns[0];
  // The active layer is not remembered by the file: layer 1 was active on saving, layer 0 is
  // active after loading. The working copy therefore shows 100 from layer 0, while the edited 77
  // sits in layer 1.
  EXPECT_EQ(back.active_image_layer_index(), 0);
  EXPECT_EQ(back.source_threshold, 100);
  EXPECT_EQ(back.image_layers[1].threshold, 77);
  EXPECT_EQ(back.source_transform_mode, "native");
  // The first layer is the one with a mask, so a mask in the working copy confirms that it was
  // filled from layer 0.
  EXPECT_FALSE(back.source_pixel_paint_mask.is_null());

  // A paint mask of another size is refused while the image exists ...
  Map doc = support::parse_yaml(testing::read_file(path)).as_map();
  // One column wider than the 40 by 20 source image, with one pixel set so that the mask is not
  // blank.
  support::Image other(41, 20, support::ImageMode::Bit1);
  other.row(0)[0] = 255;
  // The nested maps are taken out as copies, so each changed one has to be put back into its
  // parent, from the layer outwards to the document.
  Map pattern = doc.at("patterns").as_list()[0].as_map();
  Map layer = pattern.at("image_layers").as_list()[0].as_map();
  layer.set("pixel_paint_mask", *pattern_model::_encode_bitmap_edit_mask(other));
  pattern.set("image_layers", List{layer});
  List patterns = doc.at("patterns").as_list();
  patterns[0] = pattern;
  doc.set("patterns", patterns);
  // typed_error_text() returns "no error" when nothing was thrown, so this asks for some refusal
  // without fixing its wording.
  EXPECT_NE(testing::typed_error_text([&] { from_dict(doc, default_pattern_factory()); }),
            "no error");
  // ... and not tested once the image file is gone.
  fs::remove(dir / "source.png");
  EXPECT_NO_THROW(from_dict(doc, default_pattern_factory()));
}

// A save that fails must leave the previous file byte for byte and no stray file beside it. Each
// case spoils a fresh plan in one way and saves it over a good file.
TEST(ExperimentFile, SaveFailuresLeaveTheDiskAlone) {
  TempDir dir;
  ExperimentPlan plan;
  // The missing folder is reported and not created, so a mistyped path does not leave new
  // directories behind.
  EXPECT_EQ(testing::typed_error_text([&] { save_yaml(plan, dir / "no" / "p.yaml"); }),
            "FileNotFoundError: Project directory does not exist: " + (dir / "no").string());
  EXPECT_FALSE(fs::exists(dir / "no"));

  const fs::path path = dir / "p.yaml";
  save_yaml(plan, path);
  ::chmod(path.c_str(), 0640);
  const std::string before = testing::read_file(path);

  // Failures of the embedded records, and anything the reader would refuse, keep the file
  // (expected messages are prefixes).
  std::vector<std::pair<std::function<void(ExperimentPlan&)>, std::string>> breaks = {
      {[](ExperimentPlan& p) {
         // An edge that starts at an unknown node makes the workflow graph invalid.
         p.workflow_graph.edges.push_back({"nope", "start", domain::WorkflowEdgeKind::NEXT});
       },
       ""},
      {[](ExperimentPlan& p) {
         domain::OpticalCalibration c;
         c.calibration_id = "same";
         c.name = "A";
         c.points = {{0, 0.0}, {255, 1.0}};
         // The same calibration twice: each is valid by itself, so the repeated id is what the
         // save trips over.
         p.optical_calibrations = {c, c};
       },
       "ValueError: 光学校准 ID 必须唯一"},
      {[](ExperimentPlan& p) { p.active_registration_id = "gone"; },
       "ValueError: camera_dmd_registration.active_registration_id 未引用已有标定"},
      {[](ExperimentPlan& p) {
         // A row points to pattern 0 while the plan has no patterns, so even the lowest index is
         // outside the list.
         p.entries = {PatternLUTEntry(PatternLUTEntryFields{.exposure_us = 1000})};
       },
       "ValueError: sequence.entries[0].pattern_index 0 is outside the pattern list"},
      {[](ExperimentPlan& p) {
         domain::AdvancedWaveform w;
         w.name = "w";
         w.pulses = {{0, 10, 100.0}};
         // 257 is one above the limit. Each waveform gets its own id, so that the count and not a
         // duplicate is refused.
         for (int i = 0; i < 257; ++i) {
           w.waveform_id = "w" + std::to_string(i);
           p.advanced_waveforms.push_back(w);
         }
       },
       "ValueError: 项目最多保存 256 个高级波形"},
      {[](ExperimentPlan& p) {
         // A rotated ROI moved right until its pivot leaves the frame.
         auto roi = rect_roi(1800, 10, 100, 50);
         // The pivot moves with the ROI: 1850 + 100 = 1950 lies beyond 1919, the last column. The
         // reader would refuse that, so the writer has to as well.
         roi->rotation_deg = 10;
         roi->rotation_center_x = 1850.0;
         roi->move(100, 0);
         p.patterns.push_back(
             std::make_shared<Pattern>("moved", std::vector<pattern_model::ROIPtr>{roi}));
       },
       "ValueError: Experiment field 'patterns[0].rois[0].rotation_center_x' must be 0..1919"},
      {[](ExperimentPlan& p) { p.output_orientation = "sideways"; }, ""},
      {[](ExperimentPlan& p) {
         // The text alone already fills the limit, so the keys around it push the file over. The
         // expected size is cut short because its last digits depend on the rest of the plan.
         p.integration_config = Map{{"blob", std::string(MAX_PROJECT_BYTES, 'a')}};
       },
       "ValueError: Experiment file is too large: 20,97"},
      // Ten million values sharing storage, as aliases of an opened file build them: writing
      // stops just past the bound instead of building a text ten times as long.
      {[](ExperimentPlan& p) {
         Value shared(0);
         // Seven levels of ten references give 10^7 values from a few small lists.
         for (int level = 0; level < 7; ++level) {
           List ten;
           for (int i = 0; i < 10; ++i) ten.push_back(shared);
           shared = Value(std::move(ten));
         }
         p.integration_config = Map{{"shared", shared}};
       },
       "ValueError: Experiment file is too large: 20,97"},
  };
  for (auto& [mutate, message] : breaks) {
    // A new plan for each case, so that one defect cannot hide behind the one before.
    ExperimentPlan broken;
    mutate(broken);
    const std::string error = testing::typed_error_text([&] { save_yaml(broken, path); });
    EXPECT_NE(error, "no error");
    EXPECT_TRUE(error.starts_with(message)) << error;
    EXPECT_EQ(testing::read_file(path), before);
    // The listing of the directory would also show a temporary file that a failed save forgot to
    // remove.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"p.yaml"});
  }

  // A composition whose operand was disabled afterwards is saved as none rather than refused.
  ExperimentPlan composed;
  auto pattern = std::make_shared<Pattern>(
      "p", std::vector<pattern_model::ROIPtr>{rect_roi(0, 0, 5, 5), rect_roi(9, 9, 5, 5)});
  pattern->set_live_boolean("xor", {0, 1}, 0);
  // Set directly on the ROI, after set_live_boolean() has accepted both operands, which is how a
  // composition can come to name a disabled ROI.
  pattern->rois[1]->enabled = false;
  composed.patterns = {pattern};
  save_yaml(composed, dir / "composed.yaml");
  // The composition is written as null, so the file opens; keeping it would produce a file that
  // the reader refuses.
  EXPECT_NE(testing::read_file(dir / "composed.yaml").find("live_boolean: null"),
            std::string::npos);
  EXPECT_FALSE(
      load_yaml(dir / "composed.yaml", default_pattern_factory()).patterns[0]->has_live_boolean());
  fs::remove(dir / "composed.yaml");

  plan.name = "changed";
  save_yaml(plan, path);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Replacing a file by a new one can lose its permissions. The mode 0640 set above has to survive
  // the save; the mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(load_yaml(path, default_pattern_factory()).name, "changed");
}

// Collects texts, keys and numbers that are special in YAML and expects each to come back
// unchanged.
TEST(ExperimentFile, SavedTextAlwaysReopens) {
  TempDir dir;
  // A legal waveform import whose generator holds a C1 control, and texts and numbers that were
  // once written in a form that does not read back.
  testing::write_file(dir / "w.awf",
                      R"({"format": "quorvel/advanced-waveform", "version": 1, "waveform": {)"
                      R"("id": "w", "name": "n", "pulses": [{"width_us": 5}],)"
                      R"("generator": {"note": "\u0080\u009f\ufffe\uffff"}}})");
  ExperimentPlan plan;
  plan.advanced_waveforms = {domain::import_waveform_awf(dir / "w.awf")};
  plan.name = "...";
  // Both characters count as line breaks in YAML 1.1, so written plain they would be folded or
  // lost.
  plan.description = "\u0085 \u2028";
  // The text << is the merge key and ... ends a document, so both need quotes. The long key goes
  // beyond the 1024 characters within which YAML lets a plain key stand before its colon.
  plan.integration_config = Map{{"<<", "<<"}, {"... x", "..."}, {std::string(1100, 'k'), 1}};
  // The smallest 64-bit integer and a number too large for 64 bits, which has to keep its digits
  // instead of becoming a float.
  plan.remote_control_config =
      Map{{"min", Value(INT64_MIN)}, {"big", Value::from_decimal("99999999999999999999")}};
  const fs::path path = dir / "p.yaml";
  save_yaml(plan, path);
  const ExperimentPlan loaded = load_yaml(path, default_pattern_factory());
  EXPECT_EQ(loaded.advanced_waveforms[0].generator.at("note").as_text(),
            "\u0080\u009f\ufffe\uffff");
  EXPECT_EQ(loaded.name, "...");
  EXPECT_EQ(loaded.description, plan.description);
  // first_difference() returns nothing for equal values and looks at the whole tree, types
  // included, so it is used where key order or number types must not slip.
  EXPECT_FALSE(
      support::first_difference(Value(loaded.integration_config), Value(plan.integration_config)));
  EXPECT_FALSE(support::first_difference(Value(loaded.remote_control_config),
                                         Value(plan.remote_control_config)));
}

// Deciding whether a text looks like a time stamp means scanning the blanks between date and time.
// A matcher whose time or stack grows steeply with their number would fail on these lengths.
TEST(ExperimentFile, PastedTextsWithLongRunsOfBlanksSaveAndReopen) {
  // A date, tens of thousands of blanks and more text, as pasted into a name or a description;
  // the second would be a time stamp if it were written plain.
  TempDir dir;
  ExperimentPlan plan;
  // Begins like a date but ends in x, so a match fails just at the far end of the blanks.
  plan.name = "2026-1-1" + std::string(30000, ' ') + "x";
  plan.description = "2026-01-01" + std::string(60000, ' ') + "10:00:00";
  const fs::path path = dir / "p.yaml";
  save_yaml(plan, path);
  const ExperimentPlan loaded = load_yaml(path, default_pattern_factory());
  EXPECT_EQ(loaded.name, plan.name);
  EXPECT_EQ(loaded.description, plan.description);
  // Written by hand, unquoted.
  testing::write_file(path, "version: 20\nmetadata:\n  description: " + plan.name + "\n");
  // Written without quotes the same text must still be read as text with its 30000 blanks, since
  // it is no time stamp.
  EXPECT_EQ(load_yaml(path, default_pattern_factory()).description, plan.name);
}

// Depth and volume are counted after aliases are followed, because a few bytes of aliases can
// stand for a huge document. Each bound is tried with text written out and with aliases.
TEST(ExperimentFile, OpenRefusesNestingTooDeepHoweverItIsBuiltAndAliasesStandingForTooMuch) {
  using testing::nested_lists;
  TempDir dir;
  // Under `integrations`, which the plan keeps as read: the deepest value `depth` levels below the
  // document's root, written out, or through an alias of 300 levels.
  const std::function<std::string(int)> written = [&](int depth) {
    // The value of b lies 2 levels below the root and each list adds one, so depth - 2 lists put
    // the innermost 0 at exactly the given depth.
    return "version: 20\nintegrations:\n  b: " + nested_lists(depth - 2, "0") + "\n";
  };
  const std::function<std::string(int)> aliased = [&](int depth) {
    // The alias brings 300 levels of its own. For 512 that leaves 210 lists around it: 2 + 210 +
    // 300 = 512.
    return "version: 20\nintegrations:\n  a: &a " + nested_lists(300, "0") +
           "\n  b: " + nested_lists(depth - 302, "*a") + "\n";
  };
  for (const auto& form : {written, aliased}) {
    // At the bound the project opens, saves (the writer writes the alias out) and reopens alike.
    testing::write_file(dir / "p.yaml", form(512));
    // Opening at the bound is not enough. The saved file has the alias written out in full and
    // must still open, so reader and writer have to count depth alike.
    ExperimentPlan plan = load_yaml(dir / "p.yaml", default_pattern_factory());
    save_yaml(plan, dir / "again.yaml");
    EXPECT_FALSE(support::first_difference(
        Value(load_yaml(dir / "again.yaml", default_pattern_factory()).integration_config),
        Value(plan.integration_config)));
  }

  const std::string million =
      "version: 20\nintegrations:\n" + testing::aliases_standing_for_a_million_levels("  ");
  // Under 300 bytes standing for 10^10 values.
  const std::string huge =
      "version: 20\nintegrations:\n" + testing::aliases_standing_for_ten_billion_values("  ");
  // One 1 MiB text and 2,000 aliases of it: 2 GB once every alias is copied.
  std::string copies =
      "version: 20\nintegrations:\n  t: &t " + std::string(1 << 20, 'x') + "\n  copies: [*t";
  // The first alias is already in the text, so 1999 more make 2000. The file stays little over 1
  // MiB and passes the size check; the bound on text reached through aliases, 32 MiB, is what
  // stops it.
  for (int i = 1; i < 2000; ++i) copies += ", *t";
  copies += "]\n";
  // The written and the aliased form fail alike at 513. For the two volume bounds the column is
  // left open, so the prefix ends right before its number.
  const std::pair<std::string, std::string> refused[] = {
      {written(513), "YAML nesting deeper than 512 levels"},
      {aliased(513), "YAML nesting deeper than 512 levels"},
      {million, "YAML nesting deeper than 512 levels"},
      {huge, "YAML aliases stand for more than 16777216 values at line 10, column "},
      {copies, "YAML aliases stand for more than 33554432 bytes of text at line 4, column "},
  };
  const fs::path path = dir / "p.yaml";
  for (const auto& [text, reason] : refused) {
    testing::write_file(path, text);
    const std::string error =
        testing::typed_error_text([&] { load_yaml(path, default_pattern_factory()); });
    EXPECT_TRUE(
        error.starts_with("ValueError: Invalid experiment YAML: " + path.string() + ": " + reason))
        << error;
  }
}

// Counting comes before building: a file with one record too many must not make the factory run
// even once.
TEST(ExperimentFile, OpenRefusesMoreRecordsThanAProjectFileHoldsBeforeBuildingAny) {
  // What the pattern factory is given: nothing at all when the file is refused.
  std::size_t patterns = 0, rois = 0;
  // Stands in for the default factory and counts both the patterns and the ROIs handed to it; a
  // refused file must leave both at 0.
  const PatternFactory counting = [&](const std::string& name, std::vector<pattern_model::ROIPtr> r,
                                      const std::optional<std::string>& background) {
    ++patterns;
    rois += r.size();
    return std::make_shared<Pattern>(name, std::move(r), background);
  };
  // A flow list of `first` and `count` - 1 copies of `item`.
  const auto list = [](const std::string& first, const std::string& item, std::size_t count) {
    std::string text = "[" + first;
    for (std::size_t i = 1; i < count; ++i) text += ", " + item;
    return text + "]";
  };
  // Two patterns holding `count` records under `key` between them: the first record and aliases
  // of it, three bytes each.
  const auto two_patterns = [&](const std::string& key, const std::string& first,
                                std::size_t count) {
    return "version: 20\npatterns:\n  - " + key + ": " + list(first, "*r", count - count / 2) +
           "\n  - " + key + ": " + list("*r", "*r", count / 2) + "\n";
  };
  // The flag is false for calibrations and registrations because an empty mapping is no valid
  // record there, so at the bound such a file would fail for another reason.
  struct Case {
    std::string records;
    std::function<std::string(std::size_t)> file;
    bool reads_at_the_bound;
  };
  const Case cases[] = {
      {"patterns",
       [&](std::size_t n) { return "version: 20\npatterns: " + list("{}", "{}", n) + "\n"; }, true},
      {"ROIs",
       [&](std::size_t n) {
         return two_patterns("rois", "&r {shape: rect, params: {x: 0, y: 0, w: 9, h: 9}}", n);
       },
       true},
      {"image layers",
       [&](std::size_t n) { return two_patterns("image_layers", "&r {path: a.png}", n); }, true},
      {"optical calibrations",
       [&](std::size_t n) {
         return "version: 20\noptics:\n  calibrations: " + list("{}", "{}", n) + "\n";
       },
       false},
      {"camera registrations",
       [&](std::size_t n) {
         return "version: 20\ncamera_dmd_registration:\n  profiles: " + list("{}", "{}", n) + "\n";
       },
       false},
  };
  const auto limit = static_cast<std::size_t>(MAX_PROJECT_RECORDS);
  // Stops the test when the limit changes, as the numbers in the expected message are written out.
  ASSERT_EQ(limit, 81920u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    patterns = rois = 0;
    // One record above the limit, and the message names the kind of record and the total found.
    testing::expect_error(
        [&] { from_dict(support::parse_yaml(c.file(limit + 1)), counting); },
        "Experiment file contains 81921 " + c.records + "; a project file can hold at most 81920");
    EXPECT_EQ(patterns, 0u);
    EXPECT_EQ(rois, 0u);
    // At the limit exactly, the kinds with valid records must build. This keeps the comparison
    // from being off by one.
    if (c.reads_at_the_bound) {
      EXPECT_NO_THROW(from_dict(support::parse_yaml(c.file(limit)), counting));
    }
  }
}

TEST(ExperimentFile, ValuesQuotedInMessagesAreCutToAReadableLength) {
  // A message box showing two million digits holds the window for seconds: a message shows the
  // first 64 characters of a value, then "…".
  const auto cut = [](const std::string& unit, std::size_t count) {
    std::string shown;
    for (int i = 0; i < 64; ++i) shown += unit;
    std::string value;
    for (std::size_t i = 0; i < count; ++i) value += unit;
    return std::pair{value, shown + "…"};
  };
  const auto [digits, shown_digits] = cut("9", 2000000);
  const auto [xs, shown_xs] = cut("x", 100000);
  const auto [wide, shown_wide] = cut("中", 100000);
  // Not each message quotes the value: the digits of the watchdog time and the rotation text give
  // just the field name. The rest cover quoting in different parts of the reader, down to YAML
  // tags, each of which has to shorten for itself.
  const std::pair<std::string, std::string> cases[] = {
      {"version: 20\nsafety:\n  limits:\n    watchdog_timeout_ms: " + digits + "\n",
       "Experiment field 'safety.limits.watchdog_timeout_ms' is out of range"},
      {"version: " + xs + "\n", "Unsupported experiment schema version: " + shown_xs},
      {"version: " + digits + "\n", "Unsupported experiment schema version: " + shown_digits},
      {"version: 20\nsequence:\n  entries:\n    - led_select: " + xs + "\n",
       "Unknown LEDChannel flag: '" + shown_xs + "'"},
      {"version: 20\nsequence:\n  entries:\n    - trigger_type: " + xs + "\n",
       "Unknown trigger type: '" + shown_xs + "'"},
      {"version: 20\noptics:\n  output_orientation: " + wide + "\n",
       "不支持的全局投影方向: '" + shown_wide + "'"},
      {"version: 20\npatterns:\n  - rois:\n      - shape: " + xs + "\n        params: {}\n",
       "未知 ROI 类型: '" + shown_xs + "'"},
      {"version: 20\npatterns:\n  - rois:\n      - shape: rect\n        params: {x: 0, y: 0, w: "
       "1, h: 1}\n        rotation_deg: " +
           xs + "\n",
       "Experiment field 'patterns[0].rois[0].rotation_deg' must be a number"},
      {"version: 20\npatterns:\n  - live_boolean: {operation: " + xs + ", roi_indexes: [0, 1]}\n",
       "patterns[0].live_boolean 无效：未知 ROI 布尔运算：" + shown_xs},
      {"version: 20\nworkflow:\n  nodes:\n    - {id: a, name: a, type: " + xs + "}\n",
       "未知的工作流节点类型：" + shown_xs},
      {"version: 20\nmetadata:\n  name: !<" + xs + "> x\n",
       "could not determine a constructor for the tag '" + shown_xs + "' at line 3, column 9"},
      {"version: 20\nintegrations: !<" + xs + "> {a: 1}\n",
       "could not determine a constructor for the tag '" + shown_xs + "' at line 2, column 15"},
  };
  for (const auto& [text, shown] : cases) {
    const std::string error = testing::typed_error_text(
        [&, &text = text] { from_dict(support::parse_yaml(text), default_pattern_factory()); });
    EXPECT_NE(error.find(shown), std::string::npos) << error.substr(0, 200);
    // An upper limit on the whole message catches a value that is shortened in one place and
    // printed in full in another.
    EXPECT_LT(error.size(), 400u) << error.substr(0, 200);
  }
}

// Links two constants: a file of MAX_PROJECT_BYTES holding MAX_PROJECT_RECORDS records leaves
// 20971520 / 81920 = 256 bytes for each. Whoever makes the written form shorter or raises a limit
// finds out here when a saved file might no longer open.
TEST(ExperimentFile, TheWriterSpendsMoreBytesOnEachRecordThanTheRecordBoundAllows) {
  // So no file the program writes holds more records than MAX_PROJECT_RECORDS: the second record
  // of each kind, as small as the records allow, adds more than the bound's share of a file.
  const auto written = [](ExperimentPlan plan) {
    return support::emit_yaml(Value(to_dict(plan))).size();
  };
  const auto smallest_pattern = [] { return std::make_shared<Pattern>("a"); };
  const auto one_pixel = [] {
    return std::make_shared<ROI>("circle", Map{{"cx", 1}, {"cy", 1}, {"radius", 1}});
  };
  // Kept as small as possible, with one-letter texts, no wavelength and two points, since the
  // claim has to hold for the smallest record.
  const auto calibration = [](const char* id) {
    domain::OpticalCalibration c;
    c.calibration_id = id;
    c.name = "a";
    c.wavelength_nm.reset();
    c.points = {{0, 0.0}, {1, 0.0}};
    return c;
  };
  const auto registration = [](const char* id) {
    domain::CameraDmdRegistration r;
    r.registration_id = id;
    r.name = "a";
    r.model = "affine";
    r.camera_points = {{0, 0}, {1, 0}, {0, 1}};
    // Equal points on both sides make the fit an identity, whose matrix has short numbers.
    r.dmd_points = r.camera_points;
    r.matrix = domain::fit_registration(r.camera_points, r.dmd_points, "affine").matrix;
    return domain::registration_from_dict(domain::registration_to_dict(r));
  };
  // The index chooses a different id for the second record, because calibrations and registrations
  // with the same id would not form a valid plan.
  const std::pair<const char*, std::function<void(ExperimentPlan&, int)>> kinds[] = {
      {"pattern", [&](ExperimentPlan& p, int) { p.patterns.push_back(smallest_pattern()); }},
      {"ROI", [&](ExperimentPlan& p, int) { p.patterns[0]->rois.push_back(one_pixel()); }},
      {"image layer",
       [&](ExperimentPlan& p, int) {
         ProjectedImageLayer layer;
         layer.path = "a";
         p.patterns[0]->image_layers.push_back(layer);
       }},
      {"optical calibration",
       [&](ExperimentPlan& p, int i) {
         p.optical_calibrations.push_back(calibration(i ? "b" : "a"));
       }},
      {"camera registration",
       [&](ExperimentPlan& p, int i) {
         p.camera_dmd_registrations.push_back(registration(i ? "b" : "a"));
       }},
  };
  for (const auto& [kind, add] : kinds) {
    SCOPED_TRACE(kind);
    ExperimentPlan plan;
    plan.created = "x";
    // The ROI and layer cases add to patterns[0], so a pattern must be there before the first
    // call.
    plan.patterns.push_back(smallest_pattern());
    add(plan, 0);
    const std::size_t one = written(plan);
    add(plan, 1);
    // Measures the second record and not the first, whose size would include the change from an
    // empty list to a filled one.
    EXPECT_GT(written(plan) - one,
              static_cast<std::size_t>(MAX_PROJECT_BYTES / MAX_PROJECT_RECORDS));
  }
}

// The writer can be handed values that no file could give back. They have to be refused before the
// good file is touched, in the words that opening would have used.
TEST(ExperimentFile, SaveRefusesTextThatWouldNotReopenWithTheReadersMessage) {
  TempDir dir;
  const fs::path path = dir / "p.yaml";
  ExperimentPlan good;
  save_yaml(good, path);
  const std::string before = testing::read_file(path);
  // What no YAML text can carry: bytes that are not UTF-8, and nesting beyond the reader's bound.
  Value deep = Value(List{});
  // 600 nested lists are beyond the 512 levels that the reader accepts.
  for (int i = 0; i < 600; ++i) deep = Value(List{deep});
  const std::pair<std::function<void(ExperimentPlan&)>, std::string> cases[] = {
      {[](ExperimentPlan& p) { p.name = "caf\xe9"; },
       "'utf-8' codec can't decode byte 0xe9 in position "},
      {[&](ExperimentPlan& p) {
         p.integration_config = Map{{"deep", deep}};
       },
       "YAML nesting deeper than 512 levels"},
  };
  for (const auto& [mutate, reason] : cases) {
    ExperimentPlan plan;
    mutate(plan);
    const std::string error = testing::typed_error_text([&] { save_yaml(plan, path); });
    // The message names the target path as if that file had been read, though the file on disk is
    // still the good one, as the checks below confirm.
    EXPECT_TRUE(error.starts_with("ValueError: Invalid experiment YAML: " + path.string() + ": "))
        << error;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_EQ(testing::read_file(path), before);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"p.yaml"});
  }
}

// Random byte, line and token mutations of a valid file must end in a clear error or a plan,
// never in a crash or an exception outside the error family.
TEST(ExperimentFile, MutatedFilesFailCleanly) {
  TempDir dir;
  ExperimentPlan plan = full_plan(dir);
  // Starts from the plan that fills each field, so mutations reach the readers of the embedded
  // records as well as the top level.
  const std::string valid = support::emit_yaml(Value(to_dict(plan)));
  // Chosen to change the type or structure of what surrounds them: YAML syntax, booleans in
  // disguise, numbers out of range, an anchor and an alias, a tag, and a byte that is not UTF-8.
  const std::vector<std::string> tokens = {"null",
                                           "[]",
                                           "{}",
                                           "- ",
                                           ": ",
                                           "'",
                                           "\"",
                                           "yes",
                                           "on",
                                           "-1",
                                           "1e400",
                                           ".nan",
                                           "0x",
                                           "2026-01-02",
                                           "&a",
                                           "*a",
                                           "!!python/object",
                                           "\t",
                                           "\xff",
                                           "\n  ",
                                           "99999999999999999999"};
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  int errors = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text = valid;
    // One to three edits leave most of the file intact, which lets the damage get past the YAML
    // parser and into the field checks.
    const int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      // The four kinds are overwriting a byte, cutting out up to 40, inserting a token, and
      // replacing a whole value.
      switch (rng() % 4) {
        case 0:
          text[at] = char(rng() % 256);
          break;
        case 1:
          text.erase(at, 1 + rng() % 40);
          break;
        case 2:
          text.insert(at, tokens[rng() % tokens.size()]);
          break;
        default: {
          // Replace the value after a colon on this line.
          const std::size_t colon = text.find(": ", at);
          // The search for the line end starts at the colon found, which may be on a later line
          // than the random position. Without a colon or a line end the edit is skipped, and the
          // replacement never runs past its line.
          const std::size_t eol = text.find('\n', colon == std::string::npos ? at : colon);
          if (colon != std::string::npos && eol != std::string::npos)
            text.replace(colon + 2, eol - colon - 2, tokens[rng() % tokens.size()]);
        }
      }
    }
    try {
      const fs::path path = dir / "fuzz.yaml";
      testing::write_file(path, text);
      // Loads through the file and not through from_dict(), so decoding and YAML parsing are
      // tested along with the fields.
      load_yaml(path, default_pattern_factory());
    } catch (const Error& e) {
      // Error is the base of the project's own exceptions. Anything else caught below counts as a
      // failure, but the loop goes on and may show more of them.
      ++errors;
      EXPECT_FALSE(e.message().empty());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "foreign exception " << e.what() << " for:\n" << text;
    }
  }
  // Guards the test itself: if the mutations stopped having an effect, each round would load
  // without complaint and prove nothing.
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace dlpc900
