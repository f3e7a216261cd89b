/*
 * Checks pulse waveforms from creation to disk and back: seeded generation, validation, the
 * adapter payload with its fingerprint, the dictionary form, and the CSV and AWF files. Most tests
 * start from the valid waveform that make() builds and change one thing, so a refusal can be
 * traced to that change. Errors are compared as type name plus full text, which also pins which
 * check speaks first. The file tests share a fixture that gives each of them a temporary folder of
 * its own.
 */
#include "dlpc900/domain/waveform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"
#include "test_support.hpp"

namespace dlpc900::domain {
namespace {
namespace fs = std::filesystem;
using support::List;
using support::Map;
using support::Value;

// The generator is left empty, so a test that cares about a waveform's origin sets it afterwards.
AdvancedWaveform make(std::vector<WaveformPulse> pulses,
                      WaveformTarget target = WaveformTarget::EXTERNAL_LIGHT,
                      std::int64_t repeat = 1) {
  AdvancedWaveform w;
  w.waveform_id = "w1";
  w.name = "脉冲";
  w.target = target;
  w.pulses = std::move(pulses);
  w.repeat_count = repeat;
  return w;
}

class WaveformFiles : public ::testing::Test {
 protected:
  // Must stay declared before dir_, which is initialized from it; members are constructed in
  // declaration order.
  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();

  fs::path write(const std::string& name, const std::string& data) {
    const fs::path p = dir_ / name;
    // Binary mode keeps the bytes as given, line ends and byte-order mark included. The stream is
    // a temporary, so the file is flushed and closed before the path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  static std::string read(const fs::path& p) { return testing::read_file(p); }
  // Counts folders as well as files, at every depth; the empty braces stand for the end iterator.
  size_t file_count() const {
    return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(dir_), {}));
  }
};

TEST(PulseTrain, SeededGenerationIsReproducible) {
  PulseTrainSpec spec{.pulse_count = 3,
                      .width_min_us = 100,
                      .width_max_us = 200,
                      .interval_min_us = 1000,
                      .interval_max_us = 2000,
                      .seed = 1};
  const auto w = generate_pulse_train("id", "Train", WaveformTarget::DAQ_ANALOG, spec, 2);
  ASSERT_EQ(w.pulses.size(), 3u);
  // The numbers are fixed for seed 1, so another random algorithm or another order of draws fails
  // here. The first pulse takes the initial delay, 0 by default, and the interval range of
  // 1000..2000 applies from the second pulse on.
  EXPECT_EQ(w.pulses[0], (WaveformPulse{0, 117, 100.0}));
  EXPECT_EQ(w.pulses[1], (WaveformPulse{1582, 197, 100.0}));
  EXPECT_EQ(w.pulses[2], (WaveformPulse{1064, 132, 100.0}));
  EXPECT_EQ(w.repeat_count, 2);
  EXPECT_EQ(Value(w.generator), spec.to_dict());
  EXPECT_EQ(w.generator.at("type").as_text(), "pulse_train");

  const auto d = generate_pulse_train("id", "Default", WaveformTarget::TTL_GATE, {});
  ASSERT_EQ(d.pulses.size(), 10u);
  EXPECT_EQ(d.pulses[0], (WaveformPulse{0, 1000, 100.0}));
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(d.pulses[i], (WaveformPulse{1000, 1000, 100.0}));
  // Ten widths of 1000 and nine gaps of 1000, as nothing precedes the first pulse: 10000 + 9000 =
  // 19000.
  EXPECT_EQ(d.cycle_us(), 19000);

  spec.amplitude_percent = 50.0;
  EXPECT_EQ(testing::typed_error_text(
                [&] { generate_pulse_train("id", "T", WaveformTarget::TTL_GATE, spec); }),
            "ValueError: TTL 波形幅值只能为 0% 或 100%");
}

TEST(PulseTrain, SpecificationLimits) {
  // Each row breaks one rule and leaves the other fields valid. A width must be at least 1 while
  // an interval may be 0, and the seed 4294967296 is the first value past 32 bits.
  const std::pair<PulseTrainSpec, const char*> cases[] = {
      {{.pulse_count = 0}, "脉冲数必须在 1..10000"},
      {{.amplitude_percent = 100.5}, "脉冲幅值必须是 0..100% 的有限数"},
      {{.initial_delay_us = MAX_SEGMENT_US + 1}, "初始延时超出范围"},
      {{.width_min_us = 0, .width_max_us = 5}, "随机脉宽范围无效"},
      {{.width_min_us = 6, .width_max_us = 5}, "随机脉宽范围无效"},
      {{.interval_min_us = 0, .interval_max_us = MAX_SEGMENT_US + 1}, "随机间隔范围无效"},
      {{.seed = 4294967296LL}, "随机种子必须在 0..4294967295"},
  };
  for (const auto& [spec, text] : cases) {
    EXPECT_EQ(testing::typed_error_text([&spec = spec] { spec.validate(); }),
              std::string("ValueError: ") + text);
  }
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_NO_THROW(
      (PulseTrainSpec{.interval_min_us = 0, .interval_max_us = 0, .seed = 0}.validate()));
}

TEST(Waveform, ValidationTexts) {
  // Applies one edit to a valid waveform and returns what validate() says. The first call below
  // edits nothing and proves the starting point valid, so the later errors belong to their edits.
  auto with = [](auto edit) {
    AdvancedWaveform w = make({{0, 10, 100.0}});
    edit(w);
    return testing::typed_error_text([&] { w.validate(); });
  };
  EXPECT_EQ(with([](auto&) {}), "no error");
  EXPECT_EQ(with([](auto& w) { w.waveform_id = "  "; }),
            "ValueError: 波形 ID 必须为 1..128 个字符");
  EXPECT_EQ(with([](auto& w) { w.waveform_id = std::string(128, 'a'); }), "no error");
  EXPECT_EQ(with([](auto& w) { w.name = std::string(257, 'n'); }),
            "ValueError: 波形名称必须为 1..256 个字符");
  EXPECT_EQ(with([](auto& w) { w.pulses.clear(); }), "ValueError: 波形必须包含 1..10000 个脉冲");
  EXPECT_EQ(with([](auto& w) { w.pulses[0].delay_before_us = -1; }),
            "ValueError: 脉冲前间隔必须在 0..16777215 μs");
  EXPECT_EQ(with([](auto& w) { w.pulses[0].width_us = MAX_SEGMENT_US + 1; }),
            "ValueError: 脉宽必须在 1..16777215 μs");
  // NaN compares false with both ends of the range, so a plain test for below 0 or above 100 would
  // let it pass; the check has to ask for a finite number.
  EXPECT_EQ(with([](auto& w) { w.pulses[0].amplitude_percent = std::nan(""); }),
            "ValueError: 脉冲幅值必须是 0..100% 的有限数");
  EXPECT_EQ(with([](auto& w) { w.repeat_count = 0; }), "ValueError: 重复次数必须在 1..1000000");
  // 50% lies within the general range and is refused here because of the target alone.
  EXPECT_EQ(with([](auto& w) {
              w.target = WaveformTarget::TTL_GATE;
              w.pulses[0].amplitude_percent = 50.0;
            }),
            "ValueError: TTL 波形幅值只能为 0% 或 100%");
}

TEST(Waveform, AdapterPayloadAndFingerprint) {
  // One cycle is 10 + 20 + 5 + 30 = 65 μs, and three repeats make 195. Segments carry start times
  // instead of delays: the second starts at 10 + 20 + 5 = 35.
  const auto w = make({{10, 20, 100.0}, {5, 30, 40.0}}, WaveformTarget::EXTERNAL_LIGHT, 3);
  const Value payload = compile_adapter_waveform(w);
  const Map& m = payload.as_map();
  EXPECT_EQ(m.at("cycle_us").as_int(), 65);
  EXPECT_EQ(m.at("total_us").as_int(), 195);
  const List& segments = m.at("segments").as_list();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(
      segments[0],
      Value(Map{{"index", 0}, {"start_us", 10}, {"width_us", 20}, {"amplitude_percent", 100.0}}));
  EXPECT_EQ(segments[1].as_map().at("start_us").as_int(), 35);
  EXPECT_EQ(m.at("sha256").as_text(), waveform_fingerprint(w));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.as_text());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"format", "version", "id", "name", "target", "repeat_count",
                                      "cycle_us", "total_us", "segments", "sha256"}));

  AdvancedWaveform t = make({{0, 1000, 100.0}}, WaveformTarget::TTL_GATE);
  t.waveform_id = "test";
  t.name = "Pulse";
  // A fixed digest guards the text that gets hashed: a renamed key or another number format would
  // change it even if the code still agreed with itself. The ID is part of that text, so a copy
  // under a new ID has a new fingerprint.
  EXPECT_EQ(waveform_fingerprint(t),
            "ccfc78cf139a7700acdb5c9bd33efe59793a950d7fdbad4bc2b7c7cab359c385");
  t.waveform_id = "copy";
  EXPECT_NE(waveform_fingerprint(t),
            "ccfc78cf139a7700acdb5c9bd33efe59793a950d7fdbad4bc2b7c7cab359c385");

  // Two points share a time at each edge, which draws the step as a vertical line: level 0 until
  // 10, up to 60, held until 10 + 20 = 30, then down again.
  const auto points = waveform_step_points(make({{10, 20, 60.0}}));
  EXPECT_EQ(points, (std::vector<std::pair<std::int64_t, double>>{
                        {0, 0.0}, {10, 0.0}, {10, 60.0}, {30, 60.0}, {30, 0.0}}));
}

TEST(Waveform, DictionaryReading) {
  AdvancedWaveform w = make({{10, 20, 100.0}});
  w.generator = Map{{"type", "manual_edit"}};
  EXPECT_EQ(AdvancedWaveform::from_dict(w.to_dict()), w);

  auto read = [](Map raw) {
    return testing::typed_error_text([&] { AdvancedWaveform::from_dict(raw); });
  };
  // Only a width is given, and as text. The delay falls back to 0, the amplitude to 100 and the
  // target to the external light.
  const Map base{
      {"id", " w "}, {"name", "\u3000n\u00A0"}, {"pulses", List{Map{{"width_us", "12"}}}}};
  EXPECT_EQ(read(base), "no error");
  const auto parsed = AdvancedWaveform::from_dict(base);
  EXPECT_EQ(parsed.waveform_id, "w");
  EXPECT_EQ(parsed.name, "n");  // Unicode blanks are trimmed too
  EXPECT_EQ(parsed.pulses[0], (WaveformPulse{0, 12, 100.0}));
  EXPECT_EQ(parsed.target, WaveformTarget::EXTERNAL_LIGHT);

  Map m = base;
  m.set("pulses", Map{});
  EXPECT_EQ(read(m), "TypeError: waveform.pulses 必须是列表");
  m = base;
  // A fractional width is refused instead of being cut to 12, and the text "12.0" fares no better
  // than the number.
  m.set("pulses", List{Map{{"width_us", 12.5}}});
  EXPECT_EQ(read(m),
            "ValueError: 高级波形无效：波形脉冲字段无效：invalid literal for int() with base 10: "
            "'12.5'");
  m.set("pulses", List{Map{{"width_us", "12.0"}}});
  EXPECT_NE(read(m).find("高级波形无效：波形脉冲字段无效"), std::string::npos);
  m.set("pulses", List{Value(3)});
  EXPECT_EQ(read(m), "ValueError: 高级波形无效：波形字段必须是对象");
  m = base;
  m.set("target", "laser");
  EXPECT_NE(read(m).find("ValueError: 高级波形无效："), std::string::npos);
  m = base;
  // A null generator is accepted and stays in m for the next check. There "0" is read as the
  // integer 0 and then fails validation, whose text comes through without the prefix that reading
  // errors get.
  m.set("generator", Value());
  EXPECT_EQ(read(m), "no error");
  m.set("repeat_count", "0");
  EXPECT_EQ(read(m), "ValueError: 重复次数必须在 1..1000000");  // validation text passes unchanged
}

TEST(Waveform, ProjectList) {
  const auto a = make({{0, 10, 100.0}});
  EXPECT_EQ(waveforms_from_dict(waveforms_to_dict({a})), std::vector<AdvancedWaveform>{a});
  EXPECT_EQ(testing::typed_error_text([&] {
              waveforms_to_dict({a, a});
            }),
            "ValueError: 高级波形 ID 必须唯一");
  const Value one = a.to_dict();
  EXPECT_EQ(testing::typed_error_text([&] {
              waveforms_from_dict(List{one, one});
            }),
            "ValueError: 高级波形 ID 必须唯一");
  // These 257 entries also share one ID, yet the error names the limit: the count is checked
  // before the duplicates.
  EXPECT_EQ(testing::typed_error_text([&] { waveforms_from_dict(List(257, one)); }),
            "ValueError: 项目最多保存 256 个高级波形");
  EXPECT_EQ(testing::typed_error_text([&] { waveforms_from_dict(Map{}); }),
            "TypeError: advanced_waveforms 必须是列表");
  EXPECT_EQ(testing::typed_error_text([&] { waveforms_from_dict(List{Value("x")}); }),
            "TypeError: 波形字段必须是对象");
  EXPECT_TRUE(waveforms_from_dict(Value()).empty());
}

TEST_F(WaveformFiles, CsvWritesTheTableAndReadsItBack) {
  const auto w = make({{10, 20, 100.0}, {5, 30, 12.5}, {0, 1, 33.3333333333}});
  // The folder "sub" does not exist yet, so the export has to create it.
  const fs::path path = dir_ / "sub" / "train.csv";
  export_waveform_csv(w, path);
  // Rows end in CRLF and the index starts at 1. Amplitudes keep nine significant digits, so
  // 33.3333333333 comes back as 33.3333333 and the third pulse is compared with the shortened
  // value.
  EXPECT_EQ(read(path),
            "index,delay_before_us,width_us,amplitude_percent\r\n"
            "1,10,20,100\r\n2,5,30,12.5\r\n3,0,1,33.3333333\r\n");
  const auto back = import_waveform_csv(path, "new-id");
  EXPECT_EQ(back.waveform_id, "new-id");
  EXPECT_EQ(back.name, "train");
  EXPECT_EQ(back.pulses[1], w.pulses[1]);
  EXPECT_DOUBLE_EQ(back.pulses[2].amplitude_percent, 33.3333333);
  EXPECT_EQ(back.generator, (Map{{"type", "csv_import"}, {"source_name", "train.csv"}}));
  EXPECT_EQ(import_waveform_csv(path, "x", "Named", WaveformTarget::DAQ_ANALOG).name, "Named");
}

TEST_F(WaveformFiles, CsvReadingRules) {
  // Byte-order mark, columns in any order, extra columns, blank lines not counted.
  const auto ok = import_waveform_csv(
      write("a.csv",
            "\xEF\xBB\xBFwidth_us,note,amplitude_percent,delay_before_us\n\n7,x,,3\n\n8,y,50,\n"),
      "id");
  // Cells are found by column name. An empty amplitude or delay cell reads as 0, so the first
  // pulse has amplitude 0, not the 100 that a missing dictionary field would give.
  EXPECT_EQ(ok.pulses, (std::vector<WaveformPulse>{{3, 7, 0.0}, {0, 8, 50.0}}));

  const std::string header = "delay_before_us,width_us,amplitude_percent\n";
  // Row numbers include the header but skip blank lines: the header is 1, the three good rows are
  // 2 to 4, and "abc" is reported in row 5. An empty width reads as 0 and so falls below the
  // minimum of 1. Column names must match in case.
  const std::pair<std::string, std::string> cases[] = {
      {"", "ValueError: CSV 必须包含 delay_before_us、width_us、amplitude_percent 列"},
      {"delay_before_us,Width_us,amplitude_percent\n1,2,3\n",
       "ValueError: CSV 必须包含 delay_before_us、width_us、amplitude_percent 列"},
      {header, "ValueError: 波形必须包含 1..10000 个脉冲"},
      {header + "1,2,3\n\n1,2,3\n1,2,3\n1,abc,3\n",
       "ValueError: CSV 第 5 行无效：invalid literal for int() with base 10: 'abc'"},
      {header + "1,,3\n", "ValueError: CSV 第 2 行无效：脉宽必须在 1..16777215 μs"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(testing::typed_error_text(
                  [&, &text = text] { import_waveform_csv(write("c.csv", text), "id"); }),
              expected);
  }

  std::string big = header;
  for (int i = 0; i < 10000; ++i) big += "1,2,3\n";
  EXPECT_EQ(import_waveform_csv(write("big.csv", big), "id").pulses.size(), 10000u);
  big += "1,2,3\n";
  // The text differs from the one validate() gives for a wrong pulse count, so the reader enforces
  // this limit itself.
  EXPECT_EQ(testing::typed_error_text([&] { import_waveform_csv(write("big.csv", big), "id"); }),
            "ValueError: CSV 脉冲数超过 10000");
}

TEST_F(WaveformFiles, AwfWritesPrettyJsonAndReadsItBack) {
  const auto w = make({{10, 20, 100.0}}, WaveformTarget::TTL_GATE, 2);
  const fs::path path = dir_ / "w.awf";
  export_waveform_awf(w, path);
  EXPECT_EQ(read(path), R"({
  "format": "quorvel/advanced-waveform",
  "version": 1,
  "waveform": {
    "id": "w1",
    "name": "脉冲",
    "target": "ttl_gate",
    "repeat_count": 2,
    "generator": {},
    "pulses": [
      {
        "delay_before_us": 10,
        "width_us": 20,
        "amplitude_percent": 100.0
      }
    ]
  }
}
)");
  // Unlike CSV, this format carries the ID, name, target and repeat count, so the whole waveform
  // compares equal.
  EXPECT_EQ(import_waveform_awf(path), w);
  EXPECT_EQ(import_waveform_awf(write("bom.awf", "\xEF\xBB\xBF" + read(path))), w);
}

TEST_F(WaveformFiles, AwfRefusals) {
  const std::string body = R"("waveform": {"id": "a", "name": "b", "pulses": [{"width_us": 5}]})";
  // The first row proves the shared body valid. A missing version is refused like an unknown one,
  // and the format name must match in case. The cut-off text is 11 characters long, so the parser
  // stops at char 11, column 12.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"format\": \"quorvel/advanced-waveform\", \"version\": 1, " + body + "}", "no error"},
      {"{\"format\": \"Quorvel/Advanced-Waveform\", \"version\": 1, " + body + "}",
       "ValueError: 不是 Quorvel AWF 文件"},
      {"{\"format\": \"quorvel/advanced-waveform\", \"version\": 2, " + body + "}",
       "ValueError: 不支持的 AWF 版本"},
      {"{\"format\": \"quorvel/advanced-waveform\", " + body + "}",
       "ValueError: 不支持的 AWF 版本"},
      {"{\"format\": \"quorvel/advanced-waveform\", \"version\": 1, \"waveform\": []}",
       "TypeError: 波形字段必须是对象"},
      {"[1]", "TypeError: 波形字段必须是对象"},
      {"{\"format\": ", "ValueError: AWF JSON 无效：Expecting value: line 1 column 12 (char 11)"},
      {"\xFF{}",
       "ValueError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(
        testing::typed_error_text([&, &text = text] { import_waveform_awf(write("x.awf", text)); }),
        expected)
        << text;
  }
  // Refused by size before any parsing: the content is not even JSON.
  EXPECT_EQ(testing::typed_error_text([&] {
              import_waveform_awf(write("huge.awf", std::string(MAX_WAVEFORM_FILE_BYTES + 1, 'x')));
            }),
            "ValueError: 波形文件超过 5242880 字节上限");
  // Only the start of the text is compared; rfind with position 0 can match nowhere but at the
  // beginning.
  EXPECT_EQ(testing::typed_error_text([&] {
              import_waveform_csv(dir_ / "missing.csv", "id");
            }).rfind("OSError: [Errno 2]", 0),
            0u);
}

TEST_F(WaveformFiles, FailedExportLeavesThePreviousFile) {
  const fs::path path = dir_ / "w.awf";
  export_waveform_awf(make({{1, 2, 100.0}}), path);
  const std::string before = read(path);
  // A 50% level on a TTL target fails validation, so both exports must stop before touching the
  // folder.
  AdvancedWaveform bad = make({{1, 2, 50.0}}, WaveformTarget::TTL_GATE);
  EXPECT_THROW(export_waveform_awf(bad, path), ValueError);
  EXPECT_THROW(export_waveform_csv(bad, dir_ / "w.csv"), ValueError);
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(file_count(), 1u);  // no temporary file, no CSV
  // A target that cannot be replaced (a folder) fails at the rename; nothing is left behind.
  fs::create_directories(dir_ / "busy.csv" / "inner");
  EXPECT_THROW(export_waveform_csv(make({{1, 2, 100.0}}), dir_ / "busy.csv"), OSError);
  EXPECT_EQ(file_count(), 3u);  // w.awf, busy.csv/, busy.csv/inner/
}

}  // namespace
}  // namespace dlpc900::domain
