/*
 * Packs pattern images and their LUT rows into On-The-Fly composites, then loads and starts them
 * on a DLP6500 as one guarded transaction. Compiling and planning share the row checks, the sorted
 * key order and the device-row builder; planning computes the layout without touching pixels. A
 * run stops the board, lets the residency record choose between a full upload and reuse, sets
 * block load and TRIG_IN_1 in a delay-safe order, writes the LUT, uploads if needed, then starts
 * and verifies. A failure inside the transaction is rolled back, drops the residency record and
 * reaches the caller with the failing stage's name where one applies.
 */
#include "dlpc900/workflow_multi_frame.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <tuple>

#include "dlpc900/otf_packing.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/type_name.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900::workflow {

using support::format;
using support::Image;

namespace {

constexpr std::uint8_t STOP[] = {0x00};
constexpr std::uint8_t START[] = {0x02};
constexpr std::uint8_t PATTERN_ON_THE_FLY[] = {
    static_cast<std::uint8_t>(DisplayMode::PATTERN_ON_THE_FLY)};
// Used when the wrapped error brings no suggestion or an empty one.
constexpr const char* STAGE_RECOVERY_SUGGESTION =
    "设备已进入安全停止恢复流程；请查看错误码和Hardware Status。";

// Gives nullptr for a stage without a label; the caller then uses the stage name itself as the
// message.
const char* stage_label(const std::string& stage) {
  static const std::map<std::string, const char*> labels = {
      {"prepare_otf_mode", "OTF模式准备失败。"},
      {"configure_trigger_input_1", "TRIG_IN_1写入或读回失败。"},
      {"configure_dmd_block_load", "DMD Block Load配置失败。"},
      {"configure_otf_lut", "OTF LUT配置失败。"},
      {"upload_otf_images", "OTF图案上传失败。"},
      {"start_otf_sequence", "OTF序列启动失败。"},
  };
  const auto it = labels.find(stage);
  return it == labels.end() ? nullptr : it->second;
}

// The stage-wrapped form of the exception being handled, or absent when it passes unchanged:
// cancellations, anything in "validate_otf_sequence", and a DmdStateError already named after
// the stage.
std::optional<DmdStateError> _otf_stage_error(const std::string& stage) {
  // Copied out of the handlers below, because the caught exception is out of reach once its
  // handler ends.
  std::string text;
  std::optional<std::string> suggestion;
  try {
    // Rethrows the exception the caller is handling in order to sort it by type, so this function
    // may run only inside a catch block; elsewhere a bare throw ends the process. The cancellation
    // handler stands first because the first matching handler wins.
    throw;
  } catch (const DmdCancelledError&) {
    return std::nullopt;
  } catch (const DmdError& e) {
    if (stage == "validate_otf_sequence") return std::nullopt;
    // Keeps an error that already names this stage from being wrapped a second time.
    if (dynamic_cast<const DmdStateError*>(&e) && e.operation() == stage) return std::nullopt;
    text = e.what();
    if (e.suggestion() && !e.suggestion()->empty()) suggestion = e.suggestion();
  } catch (const std::exception& e) {
    if (stage == "validate_otf_sequence") return std::nullopt;
    text = e.what();
  } catch (...) {
    if (stage == "validate_otf_sequence") return std::nullopt;
    text = support::current_exception_type_name();
  }
  const char* label = stage_label(stage);
  // The original message moves to the technical detail. A failure reading "timeout" in
  // configure_otf_lut becomes "OTF LUT配置失败。" with "timeout" as its detail.
  return DmdStateError(label ? label : stage,
                       {.operation = stage,
                        .suggestion = suggestion.value_or(STAGE_RECOVERY_SUGGESTION),
                        .technical_detail = text});
}

// Rechecks a compiled sequence against the options of this run, since the caller may have built or
// altered it by other means than compile_otf_sequence. It runs before the transaction's try block,
// so a ValueError from here triggers no rollback and leaves the residency record alone.
void validate_compiled(const CompiledOTFSequence& compiled, const MultiFrameOptions& options) {
  if (options.encode_duration_ms < 0) throw ValueError("encode_duration_ms must be >= 0");
  if (compiled.images.empty()) throw ValueError("compiled OTF sequence contains no images");
  if (compiled.definitions.empty()) throw ValueError("compiled OTF sequence contains no LUT rows");
  for (std::size_t i = 0; i < compiled.images.size(); ++i) {
    const auto& image = compiled.images[i];
    if (image.width() != DLP6500_WIDTH || image.height() != DLP6500_HEIGHT)
      throw ValueError(format("OTF composite image %d must be 1920x1080, got %dx%d", i,
                              image.width(), image.height()));
  }
  std::vector<PatternLUTEntry> rows;
  for (std::size_t i = 0; i < compiled.definitions.size(); ++i) {
    const auto& d = compiled.definitions[i];
    // Playback without a reorder runs through rows 0 to entries - 1, so a gap or a duplicate index
    // would play a row that this sequence did not define.
    if (d.lut_index() != static_cast<int>(i))
      throw ValueError(
          format("compiled LUT indices must be contiguous from zero; row %d has index %d", i,
                 d.lut_index()));
    if (d.image_pattern_index() < 0 ||
        d.image_pattern_index() >= static_cast<int>(compiled.images.size()))
      throw ValueError(
          format("LUT row %d references missing OTF image %d", i, d.image_pattern_index()));
    // Turns the device row back into an application row so that the block-load rules can be
    // applied again. Here pattern_index holds the composite index, not the application's image
    // index.
    rows.emplace_back(PatternLUTEntryFields{.pattern_index = d.image_pattern_index(),
                                            .exposure_us = d.exposure_us(),
                                            .dark_time_us = d.dark_time_us(),
                                            .bit_depth = d.bit_depth()});
  }
  // The block load of the run is a separate option from the one used at compile time, so exposures
  // accepted then must be checked against this selection too.
  validate_block_load_sequence(rows, options.block_load.value_or(DmdBlockLoadConfig()));
}

}  // namespace

// Counts the encoded blobs whether or not a run sends them; a run that reuses resident images
// still reports this size next to zero transferred bytes.
std::int64_t CompiledOTFSequence::total_bytes() const {
  std::int64_t total = 0;
  for (const auto& image : images) total += static_cast<std::int64_t>(image.blob().size());
  return total;
}

// ---- Compile
// -------------------------------------------------------------------------------------

namespace {

using PackKey = std::tuple<std::int64_t, int, bool>;  // image index, depth, inverted

// The position of a key in `keys` is also the index of its location, a link that device_rows
// relies on. Reordering one without the other would point rows at the wrong pattern.
struct CheckedRows {
  DmdBlockLoadConfig selection;
  // The distinct keys of the rows, sorted: the packing order.
  std::vector<PackKey> keys;
};

// Shared gate of compile_otf_sequence and plan_otf_sequence; it needs just the number of images,
// which lets planning run without them. Row numbers in its own messages count from 1, whereas
// validate_compiled counts from 0.
CheckedRows check_rows(std::size_t image_count, const std::vector<PatternLUTEntry>& entries,
                       const CompileOptions& options) {
  if (entries.empty()) throw ValueError("OTF sequence must contain at least one LUT entry");
  if (image_count == 0) throw ValueError("OTF sequence must contain at least one pattern image");
  CheckedRows checked;
  checked.selection =
      validate_block_load_sequence(entries, options.block_load.value_or(DmdBlockLoadConfig()));
  for (std::size_t row = 0; row < entries.size(); ++row) {
    const PatternLUTEntry& entry = entries[row];
    // Compiling later indexes the image vector with this value unchecked, so both negative and too
    // large indices must be refused here.
    if (entry.pattern_index < 0 || entry.pattern_index >= static_cast<std::int64_t>(image_count))
      throw ValueError(format("LUT row %d references pattern %d, but only %d exist", row + 1,
                              entry.pattern_index, image_count));
    // The two legacy flags are refused instead of dropped, because a row that lost them silently
    // would display differently from what was asked.
    if (entry.insert_black_frame)
      throw ValueError(format(
          "LUT row %d: legacy insert_black_frame is not a DLPC900 0x1A34 field; use dark_time_us "
          "instead",
          row + 1));
    if (entry.buffer_swap)
      throw ValueError(
          format("LUT row %d: legacy buffer_swap is not supported by the verified OTF LUT encoder",
                 row + 1));
    checked.keys.emplace_back(entry.pattern_index, entry.bit_depth, entry.invert_pattern);
  }
  // std::unique removes only adjacent duplicates, hence the sort first. Rows with keys
  // (2,1,false), (0,8,false), (2,1,false) leave (0,8,false), (2,1,false): the repeated pattern is
  // packed once, while the same image at another depth or polarity gets a place of its own.
  std::sort(checked.keys.begin(), checked.keys.end());
  checked.keys.erase(std::unique(checked.keys.begin(), checked.keys.end()), checked.keys.end());
  return checked;
}

// One device row per application row, at the location of the row's key.
std::vector<PatternDisplayLUTDefinition> device_rows(
    const std::vector<PatternLUTEntry>& entries, const CheckedRows& checked,
    const std::vector<OTFPatternLocation>& locations) {
  std::vector<PatternDisplayLUTDefinition> definitions;
  definitions.reserve(entries.size());
  for (std::size_t row = 0; row < entries.size(); ++row) {
    const PatternLUTEntry& e = entries[row];
    // The search cannot miss, since check_rows added the key of each of these rows. With the keys
    // (0,8,false), (2,1,false), a row using image 2 at 1 bit finds position 1 and takes
    // locations[1].
    const auto at = std::lower_bound(checked.keys.begin(), checked.keys.end(),
                                     PackKey{e.pattern_index, e.bit_depth, e.invert_pattern});
    const OTFPatternLocation& location = locations[at - checked.keys.begin()];
    // A 1-bit row carries the minimum of the chosen block selection; a deeper row gives its own
    // exposure as the minimum.
    definitions.emplace_back(PatternDisplayLUTDefinitionFields{
        .lut_index = static_cast<int>(row),
        .exposure_us = e.exposure_us,
        .bit_depth = e.bit_depth,
        .led_select = e.led_select,
        .wait_for_trigger = is_external(e.trigger_type),
        .clear_after_exposure = e.clear_after_exposure,
        .dark_time_us = e.dark_time_us,
        .disable_trigger2 = e.disable_trigger2,
        .image_pattern_index = location.image_index,
        .bit_position = location.bit_position,
        .minimum_exposure_us = static_cast<int>(
            e.bit_depth == 1 ? checked.selection.minimum_1bit_exposure_us() : e.exposure_us),
    });
  }
  return definitions;
}

}  // namespace

// Equal rows share one packed pattern but keep separate device rows, so the LUT has as many rows
// as `entries`. `repeat` and the packer's cache keys are carried along for the run to use.
CompiledOTFSequence compile_otf_sequence(const std::vector<std::shared_ptr<const Image>>& images,
                                         const std::vector<PatternLUTEntry>& entries, bool repeat,
                                         const CompileOptions& options) {
  const CheckedRows checked = check_rows(images.size(), entries, options);
  std::vector<std::shared_ptr<const Image>> patterns;
  std::vector<int> depths;
  std::vector<bool> invert;
  // Patterns, depths and inversion flags are filled in key order, which makes the packer's
  // location i belong to key i. An image used with several keys is passed once per key.
  for (const auto& [index, depth, inverted] : checked.keys) {
    patterns.push_back(images[static_cast<std::size_t>(index)]);
    depths.push_back(depth);
    invert.push_back(inverted);
  }
  PackedOTFPatterns packed =
      pack_otf_pattern_images(patterns, depths,
                              {.invert = std::move(invert),
                               .encoding_cache = options.encoding_cache,
                               .compression_mode = options.compression_mode});

  CompiledOTFSequence compiled;
  compiled.definitions = device_rows(entries, checked, packed.locations);
  compiled.images = std::move(packed.images);
  compiled.repeat = repeat;
  compiled.total_pattern_bits = packed.total_pattern_bits;
  compiled.image_cache_keys = std::move(packed.image_cache_keys);
  return compiled;
}

// Predicts composites, bit positions and device rows from the image count alone. It goes through
// the same row checks and row builder as compiling, so a change to either reaches both.
OTFSequencePlan plan_otf_sequence(std::size_t image_count,
                                  const std::vector<PatternLUTEntry>& entries,
                                  const CompileOptions& options) {
  const CheckedRows checked = check_rows(image_count, entries, options);
  OTFSequencePlan plan;
  // The packer's own checks, in its order, for images of the DMD's size.
  plan.compression_mode = normalize_compression_mode(options.compression_mode);
  std::vector<int> depths;
  depths.reserve(checked.keys.size());
  for (const auto& [index, depth, inverted] : checked.keys) depths.push_back(depth);
  plan.total_pattern_bits = checked_total_pattern_bits(depths);
  OTFCompositeLayout layout;
  std::vector<OTFPatternLocation> locations;
  // The layout is stateful: each call to next() takes the following place, so the loop must follow
  // the key order for device_rows to look up the right location.
  for (const auto& [index, depth, inverted] : checked.keys) {
    locations.push_back(layout.next(depth));
    plan.items.push_back({.image_index = index,
                          .bit_depth = depth,
                          .invert = inverted,
                          .location = locations.back()});
  }
  plan.composite_count = layout.composite_count();
  plan.definitions = device_rows(entries, checked, locations);
  return plan;
}

// Derives a free-running sequence from a slice of compiled rows, for keeping those patterns on
// display. The source is left unchanged.
CompiledOTFSequence make_hold_frame_sequence(const CompiledOTFSequence& compiled,
                                             int first_definition, int definition_count) {
  if (first_definition < 0) throw ValueError("first_definition must be non-negative");
  if (definition_count <= 0) throw ValueError("definition_count must be positive");
  // Added in 64 bits, so a first_definition near the int limit cannot wrap round and pass the
  // range check. The end is exclusive: first 3 with count 2 over 4 rows gives 5 and is refused as
  // "3:5 of 4".
  const std::int64_t end = std::int64_t{first_definition} + definition_count;
  if (end > static_cast<std::int64_t>(compiled.definitions.size()))
    throw ValueError(format("hold-frame LUT range exceeds compiled definitions: %d:%d of %d",
                            first_definition, end, compiled.definitions.size()));
  CompiledOTFSequence hold;
  // The composites are kept whole, even those the slice does not use, so that the
  // image_pattern_index of the copied rows stays valid and the cache keys still match the images.
  hold.images = compiled.images;
  hold.image_cache_keys = compiled.image_cache_keys;
  hold.repeat = true;
  hold.total_pattern_bits = compiled.total_pattern_bits;
  for (int i = 0; i < definition_count; ++i) {
    PatternDisplayLUTDefinitionFields f = compiled.definitions[first_definition + i].fields();
    // Renumbered from zero, as validate_compiled demands: rows 4 and 5 of the source become 0 and
    // 1. Image, bit position, exposure and LED selection stay as compiled.
    f.lut_index = i;
    // Without a trigger wait, dark time or clearing after exposure, the repeating rows follow each
    // other with no programmed gap.
    f.wait_for_trigger = false;
    f.clear_after_exposure = false;
    f.dark_time_us = 0;
    f.disable_trigger2 = true;
    hold.definitions.emplace_back(f);
  }
  return hold;
}

// ---- Run
// -----------------------------------------------------------------------------------------

namespace {

// Works in two parts. The first Stop and the checks of sequence and model come before the try
// block and fail without rollback; from the try block on, a failure goes through
// _stop_after_failed_otf. New steps that change the board belong in the second part.
OTFRunResult run_guarded(DLPC900& dmd, const CompiledOTFSequence& compiled,
                         const MultiFrameOptions& options) {
  const RunDevice device{.dmd = dmd, .clock = options.clock, .capabilities = options.capabilities};
  const RunClock& clock = device.clock;
  const std::shared_ptr<OTFDeviceResidency>& residency = options.residency;

  // Nothing may be reconfigured under a running sequence; VIDEO mode refuses the Stop itself.
  if (dmd.get_display_mode() != DisplayMode::VIDEO)
    _stop_and_settle_otf_device(device, "v01710_stop_before_multi_otf");
  const auto [one_shot, one_shot_us] =
      _short_finite_one_shot(compiled.definitions, compiled.repeat);
  OneShotObservation observation(one_shot, one_shot_us);

  // Also the start of the total time when the options give no software_started_ns.
  const std::int64_t validation_started_ns = clock.now_ns();
  validate_compiled(compiled, options);
  const DMDInfo info = dmd.get_dmd_info();
  if (info.model != DMDModel::DLP6500)
    throw RuntimeError(
        format("OTF multi-frame workflow is restricted to DLP6500 firmware; device reports %s.",
               to_string(info.model)));
  // Sequences without cache keys get keys derived from the images. The same list serves the
  // residency plan and the later mark, so both must see it unchanged.
  std::vector<std::string> image_keys = compiled.image_cache_keys;
  if (image_keys.empty())
    for (const auto& image : compiled.images)
      image_keys.push_back(_resident_image_key("dlpc900-resident-image-v1", image));
  const DmdBlockLoadConfig selection = options.block_load.value_or(DmdBlockLoadConfig());

  OTFReuseDecision decision;
  LutPlayback playback;
  // Names the step in progress for the error wrapping in the handler below. It must be set before
  // a step begins, or a failure is reported under the previous step's name.
  std::string stage = "prepare_otf_mode";
  // The TRIG_IN_1 setting handed to the rollback as the previous one; it stays empty until a step
  // below reads it.
  std::optional<TriggerInput1Config> trigger_baseline;
  // Asks the rollback for the full array when this run selects a reduced strip; finding a reduced
  // strip on the board sets it as well.
  bool restore_full_blocks = selection.reduced();
  bool upload_interrupted = false;
  try {
    const DisplayMode found_mode = dmd.get_display_mode();
    if (found_mode != DisplayMode::VIDEO) {
      // VIDEO mode refuses a Stop, so it is skipped there. The abort bit is tolerated in the check
      // that follows the Stop.
      dmd.write_command_checked(CMD_PATTERN_START_STOP, STOP, "stop_before_otf_sequence");
      _raise_for_hardware_fault(dmd.get_hardware_status(), "stop_before_otf_sequence", true);
    }
    // The run's mark below applies only if nothing else invalidated the record since the plan
    // (or since the run's own invalidation), so the epoch is read before planning.
    std::int64_t residency_epoch = 0;
    // Resident images are considered only if the board is already in On-The-Fly mode and no full
    // upload is forced. Otherwise the decision keeps its default value.
    if (!options.force_full_upload && residency && found_mode == DisplayMode::PATTERN_ON_THE_FLY) {
      residency_epoch = residency->epoch();
      decision = residency->plan(image_keys, compiled.definitions);
    }
    const bool full_upload = decision.mode == "full_upload";

    DisplayMode display_mode = found_mode;
    if (full_upload) {
      // Invalidated before the first command of the upload path, so a failure halfway leaves no
      // record describing images the board may no longer hold. The new epoch is kept for the mark
      // below.
      if (residency) residency_epoch = residency->invalidate("OTF full upload/mode preparation");
      dmd.write_command_checked(CMD_DISPLAY_MODE, PATTERN_ON_THE_FLY,
                                "set_otf_sequence_display_mode");
      display_mode = dmd.get_display_mode();
      if (display_mode != DisplayMode::PATTERN_ON_THE_FLY)
        throw RuntimeError(
            format("DLPC900 display-mode read-back mismatch: expected PATTERN_ON_THE_FLY, got %s",
                   enum_name(display_mode)));
    }

    // Widening the active blocks raises the smallest safe TRIG_IN_1 delay: raise TRIG_IN_1 first.
    const std::optional<DmdBlockSelection> current = _read_dmd_block_load_if_supported(device);
    if (current && current->block_count < DLP6500_DMD_BLOCKS) restore_full_blocks = true;
    const int new_minimum = selection.minimum_1bit_exposure_us();
    // A selection that cannot be read counts as the full array, so the comparison below then uses
    // the 15-block minimum.
    const int current_minimum = current
                                    ? DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US.at(current->block_count)
                                    : DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US.at(DLP6500_DMD_BLOCKS);
    // Widening needs a known TRIG_IN_1 delay. When it cannot be read, the run fails here, before
    // the wider selection is written.
    if (new_minimum > current_minimum) {
      trigger_baseline = _read_trigger_input_1_if_supported(device);
      if (!trigger_baseline)
        throw DmdNotSupportedError("扩展DMD活动块前无法读取TRIG_IN_1。",
                                   {.operation = "configure_trigger_input_1",
                                    .command = CMD_TRIGGER_IN_1,
                                    .suggestion = "保持当前较少活动块并使用内置DLPC900驱动。"});
      // With a new minimum of 105 µs, a delay of 80 is raised to 105 and one of 120 is left alone.
      // The edge is preserved, and trigger_baseline keeps the old delay for the rollback.
      if (trigger_baseline->delay_us < new_minimum) {
        stage = "configure_trigger_input_1";
        _configure_trigger_input_1_without_stop(device,
                                                {new_minimum, trigger_baseline->falling_edge},
                                                options.trigger_write_accepted, new_minimum);
      }
    }

    stage = "configure_dmd_block_load";
    _configure_dmd_block_load(device, options.block_load);

    if (options.trigger_input_1) {
      // Read only if the widening step has not done so; a second read would take the raised delay
      // for the original one.
      if (!trigger_baseline) trigger_baseline = _read_trigger_input_1_if_supported(device);
      stage = "configure_trigger_input_1";
      // Comes after the block load, because new_minimum holds for the new selection and a shorter
      // delay may suit only the narrower strip. The last argument forces the write once writing is
      // accepted, even if the board already holds the value; without acceptance the setting is
      // just checked.
      _configure_trigger_input_1_without_stop(
          device, *options.trigger_input_1, options.trigger_write_accepted, new_minimum,
          "configure_trigger_input_1", options.trigger_write_accepted);
    }

    stage = "configure_otf_lut";
    // The LUT rows on the board are kept and only their playing order is set. In the other modes
    // each row is written again, whether or not images follow.
    if (decision.mode == "lut_reorder") {
      playback = {.reorder = decision.reorder_indices, .repeat = compiled.repeat};
      configure_lut_playback(dmd, playback);
    } else {
      for (const auto& definition : compiled.definitions) {
        // Polled per row, so a cancel takes effect between two LUT writes.
        if (options.cancel_event.stop_requested())
          throw DmdCancelledError("OTF sequence upload was cancelled while defining LUT.",
                                  {.operation = "run_multi_frame_otf", .retryable = true});
        dmd.set_lut_entry(definition);
      }
      playback = {.entries = static_cast<int>(compiled.definitions.size()),
                  .repeat = compiled.repeat};
      configure_lut_playback(dmd, playback);
    }

    std::size_t transferred = 0;
    std::int64_t chunks = 0;
    double usb_ms = 0.0;
    if (full_upload) {
      stage = "upload_otf_images";
      std::vector<std::pair<int, EncodedOTFImage>> uploads;
      // Goes from the last composite down to the first: three composites are sent as 2, 1, 0. Each
      // is paired with its index, so its place does not depend on its position in the list.
      for (int i = static_cast<int>(compiled.images.size()) - 1; i >= 0; --i) {
        uploads.emplace_back(i, compiled.images[i]);
        chunks += static_cast<std::int64_t>(compiled.images[i].iter_chunk_payloads().size());
      }
      const std::int64_t usb_started_ns = clock.now_ns();
      try {
        transferred = dmd.upload_encoded_otf_images(
            uploads, {.progress = options.progress, .cancel_event = options.cancel_event});
      } catch (const InterruptedError&) {
        // Marks the interruption for the invalidation reason below. The cancellation error thrown
        // next passes _otf_stage_error unwrapped and keeps the interruption nested inside it.
        upload_interrupted = true;
        std::throw_with_nested(
            DmdCancelledError("OTF image upload was cancelled",
                              {.operation = "upload_otf_sequence", .retryable = true}));
      }
      usb_ms = elapsed_ms(usb_started_ns, clock.now_ns());
    }
    // Recorded once the LUT and, where needed, the images have been written, so the record does
    // not run ahead of the board. A reorder writes no rows and leaves the record as it is.
    if (residency && decision.mode != "lut_reorder")
      residency->mark_default_lut(image_keys, compiled.definitions, residency_epoch);
    if (options.cancel_event.stop_requested())
      throw DmdCancelledError("OTF sequence upload was cancelled before Start.",
                              {.operation = "run_multi_frame_otf", .retryable = true});

    // Errors in this stage pass through unwrapped, so a refusal from before_start reaches the
    // caller in its own words.
    stage = "validate_otf_sequence";
    const std::int64_t validate_started_ns = clock.now_ns();
    _read_settled_hardware_status(device, "before_start_otf_sequence", true);
    const std::int64_t validate_finished_ns = clock.now_ns();
    // Runs after the last status check, since it may arm supervision or start accessories. If it
    // throws, the Start is not sent and the rollback follows.
    const FrameBound bound = options.before_start ? options.before_start() : FrameBound();
    // The board stops by itself at the frame that would pass a limit, whatever becomes of the host
    // or the link. Its rows play in the order of the compiled rows, reordered or not.
    if (const std::optional<std::int64_t> count = bounded_pattern_count(playback, bound)) {
      // Replaces the playback settings written earlier. Four repeating rows with a bound of 10
      // play two passes and two more rows; one pass of four with a bound of 3 ends after the
      // third. The observation is rebuilt because the run now has a different length, while
      // `playback` keeps the unbounded settings for the result.
      stage = "configure_otf_lut";
      configure_lut_playback(dmd, playback, count);
      observation = _bounded_one_shot(compiled.definitions, *count);
    }

    stage = "start_otf_sequence";
    const std::int64_t start_started_ns = clock.now_ns();
    dmd.write_command_checked(CMD_PATTERN_START_STOP, START, "start_otf_sequence");
    observation.start_sent();
    // The running test below judges the status the observation returns, not the raw reading.
    const StatusFlags main_status = observation.after_start(device, dmd.get_main_status());
    const StatusFlags hardware_status =
        _read_settled_hardware_status(device, "verify_otf_sequence_running", true);
    // A flag the status lacks reads as false: a missing sequencer_running fails the start, a
    // missing abort or error bit does not.
    if (!status_flag(main_status, "sequencer_running") ||
        status_flag(hardware_status, "sequencer_abort") ||
        status_flag(hardware_status, "sequencer_error")) {
      // The controller's own reason, when it has one, says more than the status bits.
      dmd.raise_for_error("verify_otf_sequence_running", CMD_PATTERN_START_STOP);
      // Reached only when raise_for_error did not throw.
      throw RuntimeError(
          format("DLPC900 did not enter a healthy running multi-frame OTF state; main_status=%s, "
                 "hardware_status=%s",
                 status_text(main_status), status_text(hardware_status)));
    }
    // The settled read may return with tolerated bits still set; this check tolerates none of
    // them.
    _raise_for_hardware_fault(hardware_status, "verify_otf_sequence_running");
    const std::int64_t finished_ns = clock.now_ns();

    OTFRunResult result;
    result.transferred_bytes = static_cast<std::int64_t>(transferred);
    result.chunk_count = full_upload ? chunks : 0;
    result.display_mode = display_mode;
    result.sequencer_running = true;
    result.hardware_status = hardware_status;
    result.pattern_count = static_cast<int>(compiled.definitions.size());
    result.image_count = static_cast<int>(compiled.images.size());
    for (const auto& image : compiled.images)
      result.compression_names.push_back(image.compression_name());
    result.reuse_mode = decision.mode;
    result.lut_playback = playback;
    result.connection_generation = residency ? residency->connection_generation() : 0;
    result.encoded_bytes = compiled.total_bytes();
    // Size at 3 bytes per pixel plus the header: 1920 x 1080 x 3 = 6,220,800 bytes per composite
    // before the header is added.
    for (const auto& image : compiled.images)
      result.uncompressed_bytes +=
          OTF_IMAGE_HEADER_BYTES + std::int64_t{image.width()} * image.height() * 3;
    // The validation time covers the settled status read but not before_start; the start time runs
    // from just before the Start command to the end of its verification.
    result.timings = OTFStageTimings(
        options.encode_duration_ms, usb_ms, elapsed_ms(validate_started_ns, validate_finished_ns),
        elapsed_ms(start_started_ns, finished_ns),
        elapsed_ms(options.software_started_ns.value_or(validation_started_ns), clock.now_ns()));
    return observation.adjust(std::move(result));
  } catch (...) {
    // Taken while the original exception is still the one being handled, so the reason names its
    // type and not that of the wrapper.
    const std::string failing_type = support::current_exception_type_name();
    const std::string reason =
        upload_interrupted ? "OTF upload interrupted" : "OTF transaction failed: " + failing_type;
    std::optional<DmdStateError> wrapped = _otf_stage_error(stage);
    if (wrapped) {
      // The rollback comes before the throw so that the recovery status is attached to the error
      // that leaves; the original exception stays nested inside it.
      _stop_after_failed_otf(device, &*wrapped, trigger_baseline, restore_full_blocks);
      if (residency) residency->invalidate(reason);
      std::throw_with_nested(std::move(*wrapped));
    }
    try {
      throw;
    } catch (Error& error) {
      // Caught by reference, so the annotations land on the original object, which the bare throw
      // then passes on.
      _stop_after_failed_otf(device, &error, trigger_baseline, restore_full_blocks);
      if (residency) residency->invalidate(reason);
      throw;
    } catch (...) {
      // A failure from outside the error family cannot carry the recovery status; the caller then
      // treats recovery as unconfirmed.
      _stop_after_failed_otf(device, nullptr, trigger_baseline, restore_full_blocks);
      if (residency) residency->invalidate(reason);
      throw;
    }
  }
}

}  // namespace

// The whole run, its first Stop included, takes place inside the callback given to
// _track_external_result.
OTFRunResult run_multi_frame_otf(DLPC900& dmd, const CompiledOTFSequence& compiled,
                                 const MultiFrameOptions& options) {
  return _track_external_result([&] { return run_guarded(dmd, compiled, options); });
}

// Throws on each call and sends nothing to the controller; the parameters are unnamed because none
// is read.
void run_otf_sequence(DLPC900&, const std::vector<std::vector<std::uint8_t>>&,
                      const std::vector<PatternLUTEntry>&, bool, bool) {
  throw DmdNotSupportedError(
      "run_otf_sequence is retired; compile the sequence with compile_otf_sequence and run it "
      "with run_multi_frame_otf.",
      {.operation = "run_otf_sequence"});
}

}  // namespace dlpc900::workflow
