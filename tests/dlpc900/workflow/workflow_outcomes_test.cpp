// Short one-shot classification and observation, external-trigger timing evidence, and the list
// of unconfirmed results, on their own and inside multi-frame runs on the virtual board.

#include "dlpc900/workflow_outcomes.hpp"

#include <gtest/gtest.h>

#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/hid/virtual_sequence_player.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/workflow/run_board.hpp"
#include "dlpc900/workflow_multi_frame.hpp"
#include "dlpc900/workflow_single_frame.hpp"

namespace dlpc900::workflow {
namespace {

using hid::VirtualSequencerStatus;
using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;
using testing::expect_throw;
using testing::RunBoard;

// Times are in microseconds. The external flag only picks the trigger type, and the fields not
// named here keep their defaults.
PatternLUTEntry entry(std::int64_t exposure, std::int64_t dark, bool external = false) {
  return PatternLUTEntry(
      {.exposure_us = exposure,
       .dark_time_us = dark,
       .trigger_type = external ? TriggerType::EXTERNAL_POSITIVE : TriggerType::INTERNAL});
}

// The compiled counterpart of entry(), setting the same things: times and whether the row waits
// for a trigger. Equal arguments to both helpers must therefore give equal signatures, which the
// timing evidence relies on.
PatternDisplayLUTDefinition definition(int index, std::int64_t exposure, std::int64_t dark,
                                       bool wait = false) {
  return PatternDisplayLUTDefinition({.lut_index = index,
                                      .exposure_us = exposure,
                                      .wait_for_trigger = wait,
                                      .dark_time_us = dark});
}

// Overwrites whatever evidence is held. Passing nullopt clears it.
void store_token(std::optional<Map> token) {
  with_external_timing_token([&](std::optional<Map>& slot) { slot = std::move(token); });
}

// The token, the outcome kind and the pending list are reached through free functions and outlive
// a single test, so the fixture empties the token and the list around every test.
class Outcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    store_token(std::nullopt);
    clear_pending_external_results();
  }
  // Clearing afterwards as well keeps evidence from leaking into other tests that run in the same
  // program.
  void TearDown() override { SetUp(); }
};

TEST_F(Outcomes, ExternalTimingAnalysis) {
  const std::vector<PatternLUTEntry> three(3, entry(1000, 0, true));
  // Three rows of 1000 us, a 5000 us period and a 105 us delay. One row needs 1000 + 0 + 105 =
  // 1105 us, and 10 us more is recommended. The third trigger comes two periods after the first,
  // so the whole pass is estimated at 2 * 5000 + 1105 = 11105 us.
  const Map a = _external_timing_analysis(three, 5000, 105, false);
  EXPECT_EQ(a.at("allowed"), true);
  EXPECT_EQ(a.at("reason"), "");
  EXPECT_EQ(a.at("required_us"), 1105);
  EXPECT_EQ(a.at("recommended_us"), 1115);
  EXPECT_EQ(a.at("borderline"), false);
  EXPECT_EQ(a.at("estimated_one_shot_us"), 11105);
  EXPECT_EQ(a.at("early_completion_eligible"), true);
  EXPECT_EQ(a.at("signature"), _entry_signature(three));
  // Comparing vectors pins the order of the keys as well as their names, so adding or moving a key
  // in the analysis fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "has_external", "allowed", "reason", "period_us", "delay_us", "required_us",
                      "recommended_us", "borderline", "external_rows", "all_external",
                      "estimated_one_shot_us", "early_completion_eligible", "signature"}));

  // 1110 lies between the required 1105 and the recommended 1115: still allowed territory, but
  // marked as borderline.
  EXPECT_EQ(_external_timing_analysis(three, 1110, 105, false).at("borderline"), true);
  // 1000 us would cover the exposure alone, but not the 105 us delay on top of it.
  const Map short_period = _external_timing_analysis(three, 1000, 105, false);
  EXPECT_EQ(short_period.at("reason"), "external_period_too_short");
  EXPECT_EQ(short_period.at("allowed"), false);
  // A period of 0 gets a reason of its own and is not reported as merely too short.
  EXPECT_EQ(_external_timing_analysis(three, 0, 105, false).at("reason"),
            "external_period_unverified");
  EXPECT_EQ(_external_timing_analysis(three, 5000, 105, true).at("early_completion_eligible"),
            false);
  // Without an external row the result holds just these two keys, so reading any other key needs a
  // check of has_external first.
  const std::vector<PatternLUTEntry> internal{entry(1000, 0)};
  EXPECT_EQ(_external_timing_analysis(internal, 5000, 105, false),
            (Map{{"has_external", false}, {"allowed", true}}));
  const std::vector<PatternLUTEntry> mixed{entry(1000, 0), entry(2000, 500, true)};
  // A negative delay counts as 0, so the external row needs 2000 + 500 + 0 = 2500 us. One internal
  // row is enough to turn all_external off and to leave the one-shot estimate at 0.
  const Map m = _external_timing_analysis(mixed, 5000, -5, false);
  EXPECT_EQ(m.at("delay_us"), 0);
  EXPECT_EQ(m.at("required_us"), 2500);
  EXPECT_EQ(m.at("all_external"), false);
  EXPECT_EQ(m.at("estimated_one_shot_us"), 0);
}

TEST_F(Outcomes, SignaturesTellTypesAndOrderApart) {
  // The stable form carries the type, so an enum member, a bool, an integer and a float cannot
  // pass for one another just because their numbers agree.
  EXPECT_NE(_stable_value(TriggerType::INTERNAL), _stable_value(Value(0)));
  EXPECT_NE(_stable_value(Value(true)), _stable_value(Value(1)));
  // Insertion order must not matter for a mapping, unlike the order of rows in a plan, which is
  // checked further down.
  EXPECT_EQ(_mapping_signature(Value(Map{{"b", 1}, {"a", 2}})),
            _mapping_signature(Value(Map{{"a", 2}, {"b", 1}})));
  EXPECT_NE(_mapping_signature(Value(Map{{"a", 1}})), _mapping_signature(Value(Map{{"a", 1.0}})));
  // Anything but a mapping is the single pair ("value", form), as the mapping {"value": form} is.
  EXPECT_EQ(_mapping_signature(Value(7)), _mapping_signature(Value(Map{{"value", 7}})));
  const std::vector<PatternLUTEntry> rows{entry(1000, 0), entry(2000, 0)};
  const std::vector<PatternLUTEntry> swapped{entry(2000, 0), entry(1000, 0)};
  EXPECT_NE(_entry_plan_signature(rows), _entry_plan_signature(swapped));
  // Times and triggers stay the same here; the marker alone has to change the plan signature.
  PatternLUTEntryFields marked = rows[0].fields();
  marked.daq_marker = 3;
  EXPECT_NE(_entry_plan_signature(rows),
            _entry_plan_signature(std::vector{PatternLUTEntry(marked), rows[1]}));
  // Rows and their compiled LUT agree when times and trigger waits agree.
  const std::vector<PatternDisplayLUTDefinition> lut{definition(0, 1000, 0),
                                                     definition(1, 2000, 0)};
  // This equality lets evidence gathered from the operator's rows be matched later against the LUT
  // compiled from them.
  EXPECT_EQ(_entry_signature(rows), _definition_signature(lut));
}

TEST_F(Outcomes, ClassificationOfShortOneShots) {
  // Taking the vector by value allows brace lists at the call sites.
  const auto internal = [](std::vector<PatternDisplayLUTDefinition> lut, bool repeat) {
    return _short_finite_one_shot(lut, repeat);
  };
  // The duration sums exposure and dark time over the rows: 2 * (5000 + 5000) = 20000 us, which is
  // exactly the limit and still counts as short.
  EXPECT_EQ(internal({definition(0, 5000, 5000), definition(1, 5000, 5000)}, false),
            std::make_pair(true, std::int64_t{20000}));
  EXPECT_EQ(current_outcome_kind(), "internal_completed");
  // One microsecond over the limit. The duration is still reported with the refusal, and the kind
  // set by the previous call is cleared.
  EXPECT_EQ(internal({definition(0, 5000, 5000), definition(1, 5001, 5000)}, false),
            std::make_pair(false, std::int64_t{20001}));
  EXPECT_FALSE(current_outcome_kind());
  EXPECT_TRUE(internal({definition(0, 20000, 0)}, false).first);
  EXPECT_FALSE(internal({definition(0, 20001, 0)}, false).first);

  // Repeating or mixed rows: not eligible, and the evidence stays.
  store_token(Map{{"early_completion_eligible", true}});
  // The repeat flag rules the sequence out even though its only row waits for a trigger.
  EXPECT_FALSE(internal({definition(0, 1000, 0, true)}, true).first);
  EXPECT_FALSE(internal({definition(0, 1000, 0, true), definition(1, 1000, 0)}, false).first);
  EXPECT_TRUE(external_timing_token());

  // All rows wait: the evidence is consumed whatever the answer.
  const std::vector<PatternLUTEntry> rows(2, entry(1000, 0, true));
  const std::vector<PatternDisplayLUTDefinition> lut{definition(0, 1000, 0, true),
                                                     definition(1, 1000, 0, true)};
  store_token(_external_timing_analysis(rows, 5000, 105, false));
  // The duration comes from the evidence and not from the LUT's own 2000 us: one period of 5000
  // plus the required 1105 gives 6105.
  EXPECT_EQ(_short_finite_one_shot(lut, false), std::make_pair(true, std::int64_t{6105}));
  EXPECT_EQ(current_outcome_kind(), "external_completion_unconfirmed");
  EXPECT_FALSE(external_timing_token());
  EXPECT_FALSE(_short_finite_one_shot(lut, false).first);  // used once only

  // PWM expansion (more rows than the operator confirmed) breaks the signature.
  store_token(_external_timing_analysis(rows, 5000, 105, false));
  // The rows still add up to 2000 us, as in the confirmed plan, but there are three of them
  // instead of two. A matching total is not enough, and the mismatched evidence is used up all the
  // same.
  const std::vector<PatternDisplayLUTDefinition> expanded{
      definition(0, 500, 0, true), definition(1, 500, 0, true), definition(2, 1000, 0, true)};
  EXPECT_FALSE(_short_finite_one_shot(expanded, false).first);
  EXPECT_FALSE(external_timing_token());
}

TEST_F(Outcomes, PendingListKeepsTheSixteenNewest) {
  const std::vector<PatternDisplayLUTDefinition> lut{definition(0, 1000, 0, true)};
  const std::vector<PatternLUTEntry> rows{entry(1000, 0, true)};
  // Seventeen runs against a capacity of sixteen. The evidence is stored anew each time because
  // the classification consumes it.
  for (int i = 0; i < 17; ++i) {
    store_token(_external_timing_analysis(rows, 5000, 105, false));
    // The classification inside the callable sets the kind; the tracker files the returned result
    // under that kind and then clears it. The byte count serves only as a tag telling the runs
    // apart.
    _track_external_result([&] {
      _short_finite_one_shot(lut, false);
      OTFRunResult result;
      result.transferred_bytes = i;
      return result;
    });
    EXPECT_FALSE(current_outcome_kind());
  }
  auto pending = pending_external_results();
  ASSERT_EQ(pending.size(), 16u);
  // Tag 0, the oldest, was pushed out, leaving 1 to 16 in order of arrival.
  EXPECT_EQ(pending.front().result.transferred_bytes, 1);
  EXPECT_EQ(pending.back().kind, "external_completion_unconfirmed");
  // A result built from scratch finds its entry, so matching goes by value and not by identity.
  // Taking removes the entry, which is why the second attempt fails.
  OTFRunResult fifth;
  fifth.transferred_bytes = 5;
  EXPECT_TRUE(take_pending_external_result(fifth));
  EXPECT_FALSE(take_pending_external_result(fifth));
  EXPECT_EQ(pending_external_results().size(), 15u);
  // A failing run files nothing and leaves no kind behind.
  EXPECT_THROW(_track_external_result([&]() -> OTFRunResult {
                 _short_finite_one_shot(lut, false);
                 throw RuntimeError("failed");
               }),
               RuntimeError);
  EXPECT_FALSE(current_outcome_kind());
  EXPECT_EQ(pending_external_results().size(), 15u);
}

// ---- Inside multi-frame runs -----------------------------------------------------------------

struct OneShotBoard : RunBoard {
  OneShotBoard() {
    set_display(3);
    // Each pause on the test clock moves the player on by 10 ms, so waiting code sees progress
    // without real time passing. The lambda holds this, so the object must not be copied or moved.
    time.on_pause = [this] { player->advance_us(10'000); };
  }
  OTFRunResult run(const CompiledOTFSequence& compiled, BeforeStartStep before_start = {}) {
    return run_multi_frame_otf(*device, compiled,
                               {.before_start = std::move(before_start), .clock = time.clock()});
  }
  // Must be declared before the player, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<hid::VirtualOTFImageMemory> memory = hid::VirtualOTFImageMemory::install(*board);
  std::shared_ptr<hid::VirtualSequencePlayer> player =
      hid::VirtualSequencePlayer::install(*board, display, memory);
};

// The rectangles do not overlap, so the two frames differ in content.
std::vector<std::shared_ptr<const Image>> two_patterns() {
  Image a(DMD_WIDTH, DMD_HEIGHT, ImageMode::L), b(DMD_WIDTH, DMD_HEIGHT, ImageMode::L);
  support::fill_rect(a, 10, 10, 100, 100, 255);
  support::fill_rect(b, 200, 10, 300, 100, 255);
  return {support::share(std::move(a)), support::share(std::move(b))};
}

TEST_F(Outcomes, InternalOneShotThatEndedBeforeTheFirstReadIsCompleted) {
  OneShotBoard b;
  const auto compiled =
      compile_otf_sequence(two_patterns(), {entry(5000, 5000), entry(5000, 5000)}, false);
  // The board's clock runs 25 ms per status exchange: the 20 ms sequence is over at the first
  // main-status read after Start.
  b.player->set_time_per_command_us(25'000);
  // Capture has to begin before the run, or the completion message would be missed.
  auto logs = testing::ScopedLogCapture();
  const OTFRunResult result = b.run(compiled);
  EXPECT_FALSE(result.sequencer_running);
  EXPECT_EQ(result.hardware_status, decode_hardware_status(0x01));
  EXPECT_EQ(b.player->rows_completed(), 2);
  // rfind with position 0 is a prefix test, so the text after the duration is left open.
  bool logged = false;
  for (const auto& r : logs->records())
    logged |= r.message.rfind(
                  "Short finite one-shot stopped cleanly before first running sample: "
                  "duration_us=20000 ",
                  0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(pending_external_results().empty()) << "internal completions are not filed";

  // Too long for a one-shot: a stopped sequencer is a failed Start.
  const auto longer =
      compile_otf_sequence(two_patterns(), {entry(5000, 5000), entry(5001, 5000)}, false);
  // The rows now last 20001 us, one past the limit, so the same early stop is no longer accepted
  // as a completion.
  const auto e = expect_throw<DmdStateError>([&] { b.run(longer); });
  EXPECT_EQ(e.operation(), "start_otf_sequence");

  // A repeating sequence the board is told to stop after two rows (a limit's pattern count) is
  // such a one-shot too.
  const auto repeating =
      compile_otf_sequence(two_patterns(), {entry(5000, 5000), entry(5000, 5000)}, true);
  // Bounded to two rows of 10 ms, the repeating sequence lasts 20 ms and is over within the first
  // 25 ms exchange.
  const OTFRunResult bounded = b.run(repeating, [] { return FrameBound(2); });
  EXPECT_FALSE(bounded.sequencer_running);
  EXPECT_EQ(b.display->state().lut_configuration->patterns_to_display, 2u);
  EXPECT_EQ(b.player->rows_completed(), 2);
}

TEST_F(Outcomes, SingleFrameOneShotThatEndedBeforeTheFirstReadIsCompleted) {
  OneShotBoard b;
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
  support::fill_rect(frame, 10, 10, 100, 100, 255);
  const EncodedOTFImage encoded = encode_single_bit_pattern_optimized(frame);
  b.player->set_time_per_command_us(25'000);
  // A single row of 10 ms, shown once, ends well inside one 25 ms exchange.
  const OTFRunResult once = run_single_frame_otf(*b.device, encoded, definition(0, 5000, 5000),
                                                 {.repeat = false, .clock = b.time.clock()});
  EXPECT_FALSE(once.sequencer_running);
  EXPECT_FALSE(current_outcome_kind());
  // Repeating frames are never one-shots: they must be seen running.
  b.player->set_time_per_command_us(0);
  const OTFRunResult repeating = run_single_frame_otf(*b.device, encoded, definition(0, 5000, 5000),
                                                      {.repeat = true, .clock = b.time.clock()});
  EXPECT_TRUE(repeating.sequencer_running);
  // Unless the board is told to stop after two showings (a limit's pattern count): then it is over
  // at the first read like a one-shot, and completed.
  b.player->set_time_per_command_us(25'000);
  const OTFRunResult bounded = run_single_frame_otf(
      *b.device, encoded, definition(0, 5000, 5000),
      {.repeat = true, .before_start = [] { return FrameBound(2); }, .clock = b.time.clock()});
  EXPECT_FALSE(bounded.sequencer_running);
  EXPECT_EQ(b.display->state().lut_configuration->patterns_to_display, 2u);
  // The LUT has one row, so a count of two means that row was shown twice.
  EXPECT_EQ(b.player->rows_completed(), 2);
}

TEST_F(Outcomes, ExternalOneShotWithEvidenceIsFiledUnconfirmed) {
  OneShotBoard b;
  const std::vector<PatternLUTEntry> rows{entry(1000, 0, true), entry(1000, 0, true)};
  const auto compiled = compile_otf_sequence(two_patterns(), rows, false);
  // The evidence is made from the very rows that were compiled, so the signatures match. Its
  // estimate is 5000 + 1105 = 6105 us, short enough for a one-shot.
  store_token(_external_timing_analysis(rows, 5000, 105, false));
  // Both edges come at once and the board has played the sequence before the host looks.
  b.sequencer->fail_next_start();
  const OTFRunResult result = b.run(compiled);
  EXPECT_FALSE(result.sequencer_running);
  ASSERT_EQ(pending_external_results().size(), 1u);
  // The caller gets the result back as from a normal run, and that returned value is the key to
  // its pending entry.
  EXPECT_TRUE(take_pending_external_result(result));
  EXPECT_FALSE(external_timing_token());
}

TEST_F(Outcomes, PersistentAbortDuringTheCompletionCheckFailsTheRun) {
  OneShotBoard b;
  b.set_display(0);  // from VIDEO: no fence, so the first main-status read follows the Start
  // At 5 ms this qualifies as a short one-shot, so a stopped sequencer leads into the completion
  // check instead of failing at once.
  const auto compiled = compile_otf_sequence(two_patterns(), {entry(5000, 0)}, false);
  b.sequencer->fail_next_start();
  // Eight abort samples in a row keep the fault present across repeated reads, so it cannot be
  // taken for a bit that clears by itself.
  b.sequencer->queue_hardware_samples_after(
      0x1A0C, std::vector<std::uint8_t>(8, VirtualSequencerStatus::SEQUENCER_ABORT));
  try {
    b.run(compiled);
    ADD_FAILURE() << "no error";
  } catch (const DmdStateError& e) {
    // The operation names the Start as a whole, while the technical detail names the check that
    // saw the fault.
    EXPECT_EQ(e.operation(), "start_otf_sequence");
    EXPECT_EQ(e.technical_detail(),
              "DLPC900 hardware fault during verify_short_finite_otf_completion: sequencer_abort");
    EXPECT_EQ(e.recovery_complete(), true);
  }
  EXPECT_FALSE(current_outcome_kind());
}

}  // namespace
}  // namespace dlpc900::workflow
