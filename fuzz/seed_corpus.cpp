// Writes the seed corpus of every fuzz target into <folder>/<target>/: files made by the real
// writers from records like those of the tests, plus a few hand-made inputs the writers never
// produce (byte-order marks, reordered columns, split replies).
//   seed_corpus <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/support/json.hpp"

using namespace dlpc900;
namespace fs = std::filesystem;
using support::List;
using support::Map;
using support::Value;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeds the project, AWF and pulse CSV seeds alike. The values are picked to strain writers: a
// non-ASCII name, a long decimal fraction, and the control character U+0080 next to the
// noncharacter U+FFFE.
domain::AdvancedWaveform sample_waveform() {
  domain::AdvancedWaveform w;
  w.waveform_id = "w1";
  w.name = "脉冲";
  w.target = domain::WaveformTarget::DAQ_ANALOG;
  w.repeat_count = 2;
  w.pulses = {{10, 20, 100.0}, {5, 30, 12.5}, {0, 1, 33.3333333333}};
  w.generator = Map{{"type", "train"}, {"note", "\u0080 \ufffe"}, {"n", 3}};
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_corpus <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The real writers save to paths, so their output lands here first and is copied to the target
  // folders. The folder is removed at the end; an exception on the way leaves it behind.
  const fs::path work = root / ".work";
  fs::create_directories(work);

  // Project files.
  ExperimentPlan plan;
  plan.name = "视觉实验";
  // Both lines mean something in YAML when left unquoted: "..." ends a document and "<<" is the
  // merge key. The writer has to keep them as plain text.
  plan.description = "...\n<<";
  auto pattern = std::make_shared<pattern_model::Pattern>("p1");
  auto rect = std::make_shared<pattern_model::ROI>(
      "rect", Map{{"x", 10}, {"y", 20}, {"w", 300}, {"h", 40}});
  rect->name = "a";
  // YAML 1.1 reads a bare yes as a boolean, as it does the on used as key and value below, so
  // these strings test the quoting.
  rect->notes = "yes";
  auto circle = std::make_shared<pattern_model::ROI>(
      "circle", Map{{"cx", 960}, {"cy", 540}, {"radius", 100}});
  pattern->rois = {rect, circle};
  plan.patterns = {pattern};
  plan.advanced_waveforms = {sample_waveform()};
  // The number has 20 digits and exceeds the largest unsigned 64-bit integer, about 1.8e19, hence
  // from_decimal on a string.
  plan.integration_config = Map{{"on", "on"}, {"big", Value::from_decimal("99999999999999999999")}};
  save_yaml(plan, work / "p.yaml");
  write(root / "project_yaml" / "saved.yaml", read(work / "p.yaml"));
  // A default plan gives the smallest file the writer produces.
  ExperimentPlan empty;
  save_yaml(empty, work / "empty.yaml");
  write(root / "project_yaml" / "empty.yaml", read(work / "empty.yaml"));

  // Waveform files.
  domain::export_waveform_awf(sample_waveform(), work / "w.awf");
  write(root / "awf" / "exported.awf", read(work / "w.awf"));
  // Leaves out the target, the repeat count and the pulse's delay and amplitude, which the
  // exported seed sets.
  write(root / "awf" / "minimal.awf",
        R"({"format": "quorvel/advanced-waveform", "version": 1, "waveform": {"id": "a", )"
        R"("name": "b", "pulses": [{"width_us": 5}]}})");
  domain::export_waveform_csv(sample_waveform(), work / "w.csv");
  write(root / "pulse_csv" / "exported.csv", read(work / "w.csv"));
  // Starts with a UTF-8 byte-order mark, adds an unknown-looking note column and has blank lines.
  // The first row leaves amplitude empty, the second the delay.
  write(root / "pulse_csv" / "reordered.csv",
        "\xEF\xBB\xBFwidth_us,note,amplitude_percent,delay_before_us\n\n7,x,,3\n\n8,y,50,\n");

  // Pre-Stored catalogue.
  const PreStoredCatalog catalog({.patterns = {PreStoredPattern(PreStoredPatternFields{
                                      .image_index = 4, .name = "n", .notes = "x"})},
                                  .firmware_tag = "v1",
                                  .notes = "目录",
                                  .created_utc = "2026-12-08T12:34:56+00:00"});
  catalog.save(work / "catalog.json");
  write(root / "catalogue" / "saved.json", read(work / "catalog.json"));

  // Session.
  domain::SessionSnapshot s;
  s.session_id = "s1";
  s.started_at_utc = "2026-12-08T12:34:56.789+00:00";
  s.notes = "备注";
  // A list of mixed types; the same map is written again below as the nested JSON seed.
  s.metadata = Map{{"k", List{1, 2.5, "x"}}};
  s.events.push_back(domain::SessionEvent{.timestamp_utc = s.started_at_utc,
                                          .category = "run",
                                          .action = "start",
                                          .message = "开始",
                                          .details = Map{{"n", 1}}});
  s.images.push_back(domain::ImageRecord{.timestamp_utc = s.started_at_utc,
                                         .path = "a.tif",
                                         .camera_id = "cam",
                                         .frame_index = 3,
                                         .metadata = Map{}});
  domain::export_session_snapshot(s, work / "session");
  write(root / "session" / "session.json", read(work / "session" / "session.json"));

  // JSON texts.
  write(root / "json" / "nested.json", support::dump_json(Value(s.metadata), {.indent = 2}));
  // Edge cases of number reading: negative zero, 1e400 beyond the range of a double, NaN and
  // -Infinity that standard JSON lacks, and an integer above the signed 64-bit limit. The string
  // is one character escaped as a surrogate pair.
  write(root / "json" / "numbers.json",
        "[0, -0.0, 1e400, NaN, -Infinity, 9999999999999999999, 1.5e-7, \"\\ud83d\\ude00\"]");

  // Mask payloads: a mask ROI's parameters and a bitmap edit mask.
  support::Image frame(1920, 1080, support::ImageMode::L);
  // The step depends on the row: y = 100 sets every second pixel, y = 101 every third, y = 102 all
  // of them, so the encoder meets both solid and broken runs.
  for (int y = 100; y < 140; ++y)
    for (int x = 200; x < 260; x += (y % 3) + 1) frame.row(y)[x] = 255;
  write(root / "mask_payload" / "mask_roi.json",
        support::dump_json(Value(pattern_model::_encode_mask_params(frame))));
  support::Image edit(64, 32, support::ImageMode::L);
  // A solid block of 32 by 16 pixels that touches no edge of the image.
  for (int y = 4; y < 20; ++y)
    for (int x = 8; x < 40; ++x) edit.row(y)[x] = 255;
  // The encoder may return nothing, in which case no seed is written.
  if (const auto params = pattern_model::_encode_bitmap_edit_mask(edit))
    write(root / "mask_payload" / "edit_mask.json", support::dump_json(Value(*params)));

  // HID reply streams: the expected sequence byte, then reports, each with its length first.
  auto report = [](std::vector<std::uint8_t> data) {
    // The length must fit one byte, and hid_replies_fuzz takes it modulo 70, so only reports
    // shorter than 70 bytes come through whole. Those here have 5, 64 and 40.
    std::string out(1, char(data.size()));
    out.append(data.begin(), data.end());
    return out;
  };
  // The leading byte is the sequence the assembler expects and matches the second byte of the
  // report.
  write(root / "hid_replies" / "short.bin",
        std::string(1, '\x01') + report({0xC0, 0x01, 0x01, 0x00, 0x07}));
  // A reply split over two reports: the length field 0x64, 0x00 is 100 in little-endian order, of
  // which the first report carries 64 - 4 = 60 bytes and the second the other 40.
  std::vector<std::uint8_t> first = {0xC0, 0x02, 0x64, 0x00};
  first.resize(64, 0x5A);
  write(root / "hid_replies" / "split.bin",
        std::string(1, '\x02') + report(first) + report(std::vector<std::uint8_t>(40, 0xA5)));

  fs::remove_all(work);
  return 0;
}
