#include "dlpc900/editor_runs.hpp"

#include <algorithm>
#include <string>

#include "dlpc900/errors.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900 {

namespace {

double elapsed_since_ms(std::int64_t started_ns) {
  return static_cast<double>(monotonic_ns() - started_ns) / 1e6;
}

std::vector<std::shared_ptr<const support::Image>> render_frames(const PatternSnapshot& patterns,
                                                                 OutputOrientation orientation) {
  std::vector<std::shared_ptr<const support::Image>> frames;
  frames.reserve(patterns.size());
  for (const auto& pattern : patterns)
    frames.push_back(std::make_shared<const support::Image>(
        pattern->to_intensity_image(std::nullopt, orientation)));
  return frames;
}

std::int64_t minimum_1bit_us(const std::optional<DmdBlockLoadConfig>& block_load) {
  return block_load ? block_load->minimum_1bit_exposure_us() : DLP6500_FULL_ARRAY_MIN_EXPOSURE_US;
}

// The TRIG_IN_1 setting the rows need: none without external rows, one edge for all of them.
std::optional<TriggerInput1Config> trigger_input_for(const std::vector<PatternLUTEntry>& rows,
                                                     std::int64_t delay_us) {
  bool rising = false;
  bool falling = false;
  for (const auto& row : rows) {
    rising = rising || row.trigger_type == TriggerType::EXTERNAL_POSITIVE;
    falling = falling || row.trigger_type == TriggerType::EXTERNAL_NEGATIVE;
  }
  if (rising && falling)
    throw ValueError("同一OTF序列不能混用TRIG_IN_1上升沿和下降沿；DLPC900的输入边沿是设备全局配置");
  if (!rising && !falling) return std::nullopt;
  return TriggerInput1Config{.delay_us = delay_us, .falling_edge = falling};
}

bool has_external_row(const std::vector<PatternLUTEntry>& rows) {
  for (const auto& row : rows)
    if (workflow::_entry_is_external(row)) return true;
  return false;
}

// Checks the evidence the preflight left for this very request and returns it (bound), or clears
// it and refuses before anything reaches the controller.
support::Map bind_external_evidence(const std::vector<PatternLUTEntry>& rows, bool repeat,
                                    std::int64_t delay_us) {
  const support::Value plan = workflow::_entry_plan_signature(rows);
  std::optional<support::Map> bound;
  workflow::with_external_timing_token([&](std::optional<support::Map>& token) {
    const auto matches = [&](const support::Map& t) {
      const support::Value* signature = t.find("plan_signature");
      const support::Value* token_repeat = t.find("repeat");
      const support::Value* token_delay = t.find("delay_us");
      const support::Value* period = t.find("period_us");
      const support::Value* allowed = t.find("allowed");
      const support::Value* callback_bound = t.find("trigger_callback_bound");
      return signature && *signature == plan && token_repeat && token_repeat->is_bool() &&
             token_repeat->as_bool() == repeat && token_delay && token_delay->is_int() &&
             token_delay->as_int() == delay_us && period && period->is_int() &&
             period->as_int() > 0 && allowed && allowed->truthy() && callback_bound &&
             callback_bound->truthy();
    };
    if (token && matches(*token)) {
      bound = token;
    } else {
      token.reset();
    }
  });
  if (!bound)
    throw RuntimeError(
        "外部触发预检证据已失效：序列、发生器周期、TRIG_IN_1 "
        "延时或极性在提交前发生变化；未向设备发送 Start");
  return *bound;
}

// Drops the evidence when it is still the one this request was bound to.
void release_external_evidence(const support::Map& bound) {
  workflow::with_external_timing_token([&](std::optional<support::Map>& token) {
    if (token && *token == bound) token.reset();
  });
}

workflow::MultiFrameOptions run_options(const EditorRunOptions& options, double encode_ms,
                                        std::int64_t started_ns) {
  workflow::MultiFrameOptions out;
  out.progress = options.progress;
  out.cancel_event = options.cancel_event;
  out.before_start = options.before_start;
  out.residency = options.residency;
  out.encode_duration_ms = encode_ms;
  out.software_started_ns = started_ns;
  out.block_load = options.block_load;
  return out;
}

void raise_if_cancelled(const std::stop_token& cancel, const char* message, const char* operation) {
  if (cancel.stop_requested())
    throw DmdCancelledError(message, {.operation = operation, .retryable = true});
}

}  // namespace

PatternSnapshot snapshot_patterns(const std::vector<pattern_model::PatternPtr>& patterns) {
  PatternSnapshot out;
  out.reserve(patterns.size());
  for (const auto& pattern : patterns)
    out.push_back(std::make_shared<const pattern_model::Pattern>(*pattern));
  return out;
}

PatternLUTEntry hold_frame_row(const PatternLUTEntry& row) {
  PatternLUTEntryFields fields = row.fields();
  fields.trigger_type = TriggerType::INTERNAL;
  fields.dark_time_us = 0;
  fields.clear_after_exposure = false;
  fields.disable_trigger2 = true;
  fields.capture_camera = false;
  fields.daq_marker.reset();
  return PatternLUTEntry(fields);
}

workflow::CompiledOTFSequence compile_editor_sequence(const PatternSnapshot& patterns,
                                                      const std::vector<PatternLUTEntry>& rows,
                                                      const EditorRunOptions& options) {
  const auto frames = render_frames(patterns, options.output_orientation);
  const IntensityOutputConfig strategy = options.strategy.value_or(IntensityOutputConfig{});
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence(frames, rows, strategy, minimum_1bit_us(options.block_load));
  return workflow::compile_otf_sequence(
      prepared.images, prepared.entries, options.repeat,
      {.block_load = options.block_load, .encoding_cache = options.encoding_cache});
}

workflow::OTFRunResult _compile_and_run_editor_sequence(DLPC900& dmd,
                                                        const PatternSnapshot& patterns,
                                                        const std::vector<PatternLUTEntry>& rows,
                                                        const EditorRunOptions& options) {
  std::optional<support::Map> evidence;
  if (has_external_row(rows))
    evidence = bind_external_evidence(rows, options.repeat, options.trigger_input_1_delay_us);
  try {
    raise_if_cancelled(options.cancel_event, "OTF sequence compilation was cancelled.",
                       "compile_otf_sequence");
    const std::int64_t started_ns = options.software_started_ns.value_or(monotonic_ns());
    const std::int64_t encode_started_ns = monotonic_ns();

    const workflow::CompiledOTFSequence compiled = compile_editor_sequence(patterns, rows, options);
    const double encode_ms = elapsed_since_ms(encode_started_ns);
    raise_if_cancelled(options.cancel_event,
                       "OTF sequence compilation was cancelled before upload.",
                       "compile_otf_sequence");

    workflow::MultiFrameOptions run = run_options(options, encode_ms, started_ns);
    run.trigger_input_1 = trigger_input_for(rows, options.trigger_input_1_delay_us);
    run.trigger_write_accepted = options.trigger_write_accepted;
    workflow::OTFRunResult result = workflow::run_multi_frame_otf(dmd, compiled, run);
    if (evidence) release_external_evidence(*evidence);
    return result;
  } catch (...) {
    if (evidence) release_external_evidence(*evidence);
    throw;
  }
}

workflow::OTFRunResult _compile_and_hold_editor_frame(DLPC900& dmd, const PatternSnapshot& patterns,
                                                      const std::vector<PatternLUTEntry>& rows,
                                                      int frame_index,
                                                      const EditorRunOptions& options) {
  const std::int64_t started_ns = options.software_started_ns.value_or(monotonic_ns());
  const int row_count = static_cast<int>(rows.size());
  if (frame_index < 0 || frame_index >= row_count)
    throw ValueError(support::format("frame_index must be 0..%d, got %d",
                                     std::max(0, row_count - 1), frame_index));
  raise_if_cancelled(options.cancel_event, "OTF software-step compilation was cancelled.",
                     "compile_otf_hold_frame");
  const PatternLUTEntry& chosen = rows[static_cast<std::size_t>(frame_index)];
  if (chosen.pattern_index < 0 ||
      chosen.pattern_index >= static_cast<std::int64_t>(patterns.size()))
    throw ValueError(
        support::format("software-step frame references missing pattern %d; only %d patterns exist",
                        chosen.pattern_index, static_cast<std::int64_t>(patterns.size())));

  const std::int64_t encode_started_ns = monotonic_ns();
  const auto frame = std::make_shared<const support::Image>(
      patterns[static_cast<std::size_t>(chosen.pattern_index)]->to_intensity_image(
          std::nullopt, options.output_orientation));
  PatternLUTEntryFields fields = hold_frame_row(chosen).fields();
  fields.pattern_index = 0;
  const std::vector<PatternLUTEntry> held{PatternLUTEntry(fields)};
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence({frame}, held, options.strategy.value_or(IntensityOutputConfig{}),
                                 minimum_1bit_us(options.block_load));
  const workflow::CompiledOTFSequence compiled = workflow::compile_otf_sequence(
      prepared.images, prepared.entries, true,
      {.block_load = options.block_load, .encoding_cache = options.encoding_cache});
  const workflow::CompiledOTFSequence hold = workflow::make_hold_frame_sequence(
      compiled, 0, static_cast<int>(compiled.definitions.size()));
  const double encode_ms = elapsed_since_ms(encode_started_ns);
  raise_if_cancelled(options.cancel_event,
                     "OTF software-step compilation was cancelled before upload.",
                     "compile_otf_hold_frame");
  return workflow::run_multi_frame_otf(dmd, hold, run_options(options, encode_ms, started_ns));
}

}  // namespace dlpc900
