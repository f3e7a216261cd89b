// Seeded round trips through the file writers and readers of the records: whatever a writer
// writes, its reader accepts and reads back as the same record, whatever texts the record holds.

#include <gtest/gtest.h>

#include <algorithm>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/yaml.hpp"
#include "random_values.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using support::List;
using support::Map;
using support::Value;
using testing::TempDir;

// A text that a record's name rules accept as it stands: not blank, no surrounding blanks (the
// readers strip them).
std::string name_text(testing::RandomValues& random) {
  const std::string t = support::py_strip(random.text(6));
  // A text that is empty or made of blanks strips down to nothing, which the name rules would
  // refuse, so a fixed letter stands in.
  return t.empty() ? "n" : t;
}

// Random plain data under text keys, as the opaque sections and generator mappings hold it.
Map random_map(testing::RandomValues& random) {
  Map m;
  // The count is drawn once, before the loop, and is at least 1, so the map is not empty.
  for (std::size_t i = 0, n = 1 + random.below(4); i < n; ++i)
    m.set(random.text(4), random.value(3, /*text_keys_only=*/true));
  return m;
}

// Saves a random plan, loads it, compares a few fields for a readable failure, then saves the
// loaded plan again. The byte comparison at the end covers written fields that have no check of
// their own.
TEST(CodecRoundTrip, ProjectFilesReopenAsTheSavedPlan) {
  TempDir dir;
  // A fixed seed makes a failing round come back on the next run. Adding or reordering draws
  // changes the plans of the rounds that follow.
  testing::RandomValues random(3108);
  for (int round = 0; round < 150; ++round) {
    ExperimentPlan plan;
    plan.name = random.text();
    plan.description = random.text();
    plan.created = name_text(random);  // an empty one is filled in with the time of saving
    plan.integration_config = random_map(random);
    plan.remote_control_config = random_map(random);
    auto pattern = std::make_shared<pattern_model::Pattern>(random.text());
    auto roi =
        std::make_shared<pattern_model::ROI>("rect", Map{{"x", 1}, {"y", 2}, {"w", 30}, {"h", 40}});
    roi->name = random.text();
    roi->notes = random.text();
    roi->group_name = random.text();
    // An id is set here only beside a group name; with an empty name the default id stays.
    // varied_plan does the reverse and may pair an id with an empty name.
    if (!roi->group_name.empty()) roi->group_id = name_text(random);
    pattern->rois = {roi};
    plan.patterns = {pattern};
    domain::AdvancedWaveform wave;
    wave.waveform_id = name_text(random);
    wave.name = name_text(random);
    wave.pulses = {{0, 10, 100.0}};
    wave.generator = random_map(random);
    plan.advanced_waveforms = {wave};

    const auto path = dir / "p.yaml";
    // Declared outside the try blocks so that a failed load can print the file it choked on.
    std::string text;
    // FAIL() returns from the test, so a refused save or load ends the run with the library's own
    // message.
    try {
      save_yaml(plan, path);
    } catch (const Error& e) {
      FAIL() << e.what();
    }
    text = testing::read_file(path);
    ExperimentPlan loaded;
    try {
      loaded = load_yaml(path, default_pattern_factory());
    } catch (const Error& e) {
      FAIL() << e.what() << "\n" << text;
    }
    EXPECT_EQ(loaded.name, plan.name);
    EXPECT_EQ(loaded.created, plan.created);
    EXPECT_EQ(loaded.patterns[0]->rois[0]->notes, plan.patterns[0]->rois[0]->notes);
    // first_difference returns an empty optional when both values agree, hence the EXPECT_FALSE.
    EXPECT_FALSE(support::first_difference(Value(loaded.integration_config),
                                           Value(plan.integration_config)));
    EXPECT_FALSE(support::first_difference(loaded.advanced_waveforms[0].to_dict(), wave.to_dict()));
    // Saving what was loaded writes the same bytes.
    save_yaml(loaded, dir / "again.yaml");
    ASSERT_EQ(testing::read_file(dir / "again.yaml"), text);
  }
}

namespace codec_roundtrip_test {

// A project of 1 to 4 patterns of up to 8 ROIs of every shape with random attributes and texts,
// and rows over them.
ExperimentPlan varied_plan(testing::RandomValues& random) {
  ExperimentPlan plan;
  plan.name = random.text();
  plan.description = random.text();
  plan.created = name_text(random);
  for (std::size_t p = 0, n = 1 + random.below(4); p < n; ++p) {
    auto pattern = std::make_shared<pattern_model::Pattern>(random.text(4));
    for (std::size_t r = 0, m = random.below(9); r < m; ++r) {
      // The ranges keep unrotated shapes inside the 1920 x 1080 frame: x is at most 1199 and y at
      // most 699, so a size or radius of 90 reaches no further than 1289 and 789.
      const auto x = std::int64_t(600 + random.below(600)),
                 y = std::int64_t(300 + random.below(400));
      std::shared_ptr<pattern_model::ROI> roi;
      switch (random.below(3)) {
        case 0:
          roi = std::make_shared<pattern_model::ROI>(
              "circle", Map{{"cx", x}, {"cy", y}, {"radius", std::int64_t(1 + random.below(90))}});
          break;
        case 1:
          roi = std::make_shared<pattern_model::ROI>(
              "rect", Map{{"x", x},
                          {"y", y},
                          {"w", std::int64_t(1 + random.below(90))},
                          {"h", std::int64_t(1 + random.below(90))}});
          break;
        default:
          roi = std::make_shared<pattern_model::ROI>(
              "polygon", Map{{"vertices", List{Value(List{x, y}), Value(List{x + 40, y}),
                                               Value(List{x + 20, y + 30})}}});
      }
      roi->name = random.text(4);
      roi->notes = random.text(4);
      roi->on = random.chance(70);
      roi->enabled = random.chance(80);
      roi->locked = random.chance(20);
      roi->gray_value = std::int64_t(random.below(256));
      if (random.chance(40)) {
        // Gives 0.0 to 100.0 in steps of 0.1.
        roi->requested_intensity_percent = double(random.below(1001)) / 10.0;
        roi->linearize_relative_intensity = random.chance(50);
      }
      if (random.chance(30)) roi->calibration_id = name_text(random);
      // Sevenths, and the thirds below, mostly have no finite decimal form, so they come back
      // equal only if the writer keeps enough digits of the double.
      if (random.chance(30)) roi->target_irradiance_mw_mm2 = double(random.below(500)) / 7.0;
      if (random.chance(30)) roi->target_power_mw = double(random.below(500)) / 3.0;
      // Ranges from -180.0 to 7199 / 20 - 180 = 179.95.
      if (random.chance(40)) roi->rotation_deg = double(random.below(7200)) / 20.0 - 180.0;
      // Drawn independently of the angle, so a centre may be stored without a rotation and a
      // rotation without a centre.
      if (random.chance(30)) {
        roi->rotation_center_x = double(x);
        roi->rotation_center_y = double(y) + 0.5;
      }
      if (random.chance(30)) {
        roi->group_id = name_text(random);
        roi->group_name = random.text(3);
      }
      roi->set_ui_scale_percent(double(1 + random.below(1000)));
      // An ROI that fails validation is left out instead of failing the round, so a pattern can
      // end up with fewer ROIs than drawn, or with none.
      try {
        roi->validate();
      } catch (const Error&) {
        continue;  // a rotation that leaves the frame
      }
      pattern->rois.push_back(roi);
    }
    plan.patterns.push_back(pattern);
  }
  // Zero to five rows, so plans without a sequence are covered as well.
  for (std::size_t k = 0, n = random.below(6); k < n; ++k) {
    PatternLUTEntryFields row;
    // Stays a valid index because the loop above adds at least one pattern.
    row.pattern_index = std::int64_t(random.below(plan.patterns.size()));
    // At least 20000 μs, far above the 4046 μs that an 8-bit row needs, since the depth below is
    // drawn from 1 to 8 without regard to the exposure.
    row.exposure_us = std::int64_t(20000 + random.below(100000));
    row.dark_time_us = std::int64_t(random.below(1000));
    row.bit_depth = 1 + int(random.below(8));
    row.led_select = static_cast<LEDChannel>(random.below(8));
    row.invert_pattern = random.chance(50);
    row.insert_black_frame = random.chance(50);
    row.trigger_out_1 = random.chance(50);
    if (random.chance(30)) row.external_light_percent = double(random.below(101));
    // Spans the full 16-bit range, 0 to 65535.
    if (random.chance(30)) row.daq_marker = int(random.below(65536));
    plan.entries.emplace_back(row);
  }
  return plan;
}

}  // namespace codec_roundtrip_test

TEST(CodecRoundTrip, ProjectTextsReadAlikeThroughEitherReaderAndInAnyKeyOrder) {
  testing::RandomValues random(3109);
  for (int round = 0; round < 120; ++round) {
    ExperimentPlan plan = codec_roundtrip_test::varied_plan(random);
    std::string text;
    try {
      // Produces the project text in memory; the file name is just an argument here and nothing is
      // read back from disk.
      text = _checked_project_text(plan, "p.yaml");
    } catch (const Error& e) {
      FAIL() << e.what();
    }
    // The writer's layout always takes the fast reader, which reads what libyaml's events give.
    const std::optional<Value> block = support::_parse_yaml_block(text);
    // An empty optional would mean that the fast reader declined the text, which the writer's own
    // layout must not cause.
    ASSERT_TRUE(block) << text;
    // The slower event reader serves as the reference. Comparing values rather than plans also
    // catches differences that from_dict might smooth over.
    const auto where = support::first_difference(*block, support::_parse_yaml_events(text));
    ASSERT_FALSE(where) << *where << "\n" << text;

    // The plan read back writes the same bytes, and so does one read from a document whose
    // records list their keys in another order (as a hand-edited file may).
    ExperimentPlan loaded = from_dict(*block, default_pattern_factory());
    ASSERT_EQ(_checked_project_text(loaded, "p.yaml"), text);
    // Only the keys inside pattern and ROI records are shuffled. The lists keep their order,
    // because rows refer to patterns by position through pattern_index.
    Map shuffled = block->as_map();
    List patterns = shuffled.at("patterns").as_list();
    for (Value& pattern : patterns) {
      // A list of its own is edited here, so it has to be put back with set() below; without that
      // the shuffled ROIs would not reach the document.
      List rois = pattern.as_map().at("rois").as_list();
      for (Value& roi : rois)
        std::shuffle(roi.map().items().begin(), roi.map().items().end(), random.rng());
      pattern.map().set("rois", std::move(rois));
      std::shuffle(pattern.map().items().begin(), pattern.map().items().end(), random.rng());
    }
    shuffled.set("patterns", std::move(patterns));
    ExperimentPlan reordered = from_dict(Value(shuffled), default_pattern_factory());
    // Equal bytes show that the writer's key order does not depend on the order in which the keys
    // were read.
    ASSERT_EQ(_checked_project_text(reordered, "p.yaml"), text);
  }
}

// Exports each waveform in two formats. The AWF file has to restore the whole record, while the
// CSV check covers the pulses alone.
TEST(CodecRoundTrip, WaveformFilesImportAsTheExportedWaveform) {
  TempDir dir;
  testing::RandomValues random(3105);
  for (int round = 0; round < 300; ++round) {
    domain::AdvancedWaveform wave;
    wave.waveform_id = name_text(random);
    wave.name = name_text(random);
    wave.target = domain::WaveformTarget::DAQ_ANALOG;
    // One to four pulses, each drawn without regard to the others, so they may overlap or be out
    // of order. The second number is at least 1, and the third runs from 0 to 100 in thousandths.
    for (std::size_t i = 0, n = 1 + random.below(4); i < n; ++i)
      wave.pulses.push_back({std::int64_t(random.below(1000)), 1 + std::int64_t(random.below(1000)),
                             double(random.below(100001)) / 1000.0});
    wave.repeat_count = 1 + std::int64_t(random.below(5));
    wave.generator = random_map(random);

    domain::export_waveform_awf(wave, dir / "w.awf");
    const auto back = domain::import_waveform_awf(dir / "w.awf");
    const auto where = support::first_difference(back.to_dict(), wave.to_dict());
    ASSERT_FALSE(where) << *where << "\n" << testing::read_file(dir / "w.awf");

    domain::export_waveform_csv(wave, dir / "w.csv");
    // The texts and the target come from the caller, not from the exported wave, so comparing
    // whole records would fail here.
    const auto csv = domain::import_waveform_csv(dir / "w.csv", "csv", std::string("csv"),
                                                 domain::WaveformTarget::DAQ_ANALOG);
    ASSERT_EQ(csv.pulses, wave.pulses) << testing::read_file(dir / "w.csv");
  }
}

TEST(CodecRoundTrip, CataloguesLoadAsTheSavedCatalogue) {
  TempDir dir;
  testing::RandomValues random(1123);
  for (int round = 0; round < 300; ++round) {
    std::vector<PreStoredPattern> patterns;
    // Zero to two patterns. The index doubles as image_index, so no two patterns share one.
    for (std::size_t i = 0, n = random.below(3); i < n; ++i)
      patterns.emplace_back(PreStoredPatternFields{.image_index = std::int64_t(i),
                                                   .name = name_text(random),
                                                   .preview_path = random.text(),
                                                   .notes = random.text()});
    const PreStoredCatalog catalog({.patterns = patterns,
                                    .firmware_tag = random.text(),
                                    .notes = random.text(),
                                    .created_utc = random.text()});
    catalog.save(dir / "catalog.json");
    // Compares with the catalogue's own operator==, and prints the file if the two differ.
    ASSERT_TRUE(PreStoredCatalog::load(dir / "catalog.json") == catalog)
        << testing::read_file(dir / "catalog.json");
  }
}

TEST(CodecRoundTrip, SessionFilesLoadAsTheExportedSession) {
  TempDir dir;
  testing::RandomValues random(3110);
  for (int round = 0; round < 100; ++round) {
    domain::SessionSnapshot s;
    s.session_id = name_text(random);
    // One fixed, well-formed time serves the session, its event and its image; the randomness lies
    // in the texts and the plain data.
    s.started_at_utc = "2026-12-08T12:34:56.789+00:00";
    s.project_path = random.text();
    s.notes = random.text();
    s.metadata = random_map(random);
    // The category, action and message may be empty, as they come from text() and not from
    // name_text().
    s.events.push_back(domain::SessionEvent{.timestamp_utc = s.started_at_utc,
                                            .category = random.text(),
                                            .action = random.text(),
                                            .message = random.text(),
                                            .details = random_map(random)});
    s.images.push_back(domain::ImageRecord{.timestamp_utc = s.started_at_utc,
                                           .path = random.text(),
                                           .camera_id = random.text(),
                                           .frame_index = random.scalar(),
                                           .metadata = random_map(random)});
    // Both folders are reused in each round, so an export has to replace the session.json already
    // there; otherwise the next load would return an earlier session.
    domain::export_session_snapshot(s, dir / "first");
    const std::string first = testing::read_file(dir / "first" / "session.json");
    domain::SessionSnapshot back;
    try {
      back = domain::load_session(dir / "first" / "session.json");
    } catch (const Error& e) {
      FAIL() << e.what() << "\n" << first;
    }
    // These checks name the field that went wrong. The image record has no check of its own and is
    // covered by the byte comparison below.
    EXPECT_EQ(back.notes, s.notes);
    EXPECT_EQ(back.events[0].message, s.events[0].message);
    EXPECT_FALSE(support::first_difference(Value(back.metadata), Value(s.metadata)));
    domain::export_session_snapshot(back, dir / "second");
    ASSERT_EQ(testing::read_file(dir / "second" / "session.json"), first);
  }
}

TEST(CodecRoundTrip, MaskPayloadsDecodeToTheEncodedPixels) {
  testing::RandomValues random(2102);
  for (int round = 0; round < 60; ++round) {
    const int w = 1 + int(random.below(300)), h = 1 + int(random.below(200));
    support::Image mask(w, h, support::ImageMode::L);
    // From 0 to 99 percent, so masks range from empty or sparse to almost full.
    const int density = int(random.below(100));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) mask.row(y)[x] = random.chance(density) ? 255 : 0;
    const auto edit = pattern_model::_encode_bitmap_edit_mask(mask);
    // The decoder is told the size the mask must have. When the encoder returns nothing there is
    // nothing to decode, and the result is empty as well.
    const auto back =
        edit ? pattern_model::_bitmap_edit_mask_from_params(Value(*edit), std::pair{w, h})
             : std::nullopt;
    // Both sides must agree on whether there is an edit at all; pixels are compared only when
    // there is one.
    ASSERT_EQ(edit.has_value(), back.has_value());
    if (back) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(back->row(y)[x] != 0, mask.row(y)[x] != 0) << x << "," << y;
    }
  }
  // Mask ROIs: the on pixels of a full frame, cropped to their box.
  for (int round = 0; round < 8; ++round) {
    support::Image frame(1920, 1080, support::ImageMode::L);
    const int x0 = int(random.below(1900)), y0 = int(random.below(1060));
    // The size is limited by the corner: with x0 = 1899 the width is at most 21, so the area ends
    // at column 1920 at the latest and the writes below stay in the frame.
    const int w = 1 + int(random.below(1920 - x0)), h = 1 + int(random.below(1080 - y0));
    // One pixel is set for certain, so the frame handed to the encoder is not blank even if the
    // random fill sets nothing.
    frame.row(y0)[x0] = 255;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        if (random.chance(30)) frame.row(y)[x] = 255;
    const Map params = pattern_model::_encode_mask_params(frame);
    const auto image = pattern_model::_mask_image_from_params(params);
    // The box is taken from the encoded parameters, not from x0 and y0, because a crop to the on
    // pixels may be smaller than the area filled above.
    const int px = int(params.at("x").as_int()), py = int(params.at("y").as_int());
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x) {
        // The right and bottom edges are exclusive. This test has to come before the pixel access
        // below, whose row and column would otherwise fall outside the cropped image.
        const bool inside =
            x >= px && y >= py && x < px + image->width() && y < py + image->height();
        const bool on = inside && image->row(y - py)[x - px] != 0;
        // Runs over the whole frame, so an on pixel cut off by the crop fails here just like a
        // wrong pixel inside the box.
        ASSERT_EQ(on, frame.row(y)[x] != 0) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace dlpc900
