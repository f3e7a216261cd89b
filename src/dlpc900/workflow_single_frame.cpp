/*
 * Uploads one encoded image with a single LUT row and starts it, as one transaction on the device.
 * Control runs from stopping the old sequence through validation, mode switch, LUT and image
 * upload to Start and the status checks that judge it. The residency record is invalidated before
 * the device is reconfigured and marked again once the upload has returned. A failure after that
 * invalidation goes through a stop-and-invalidate handler before it is rethrown, so a failed run
 * leaves no reusable record.
 */
#include "dlpc900/workflow_single_frame.hpp"

#include <algorithm>
#include <exception>
#include <span>

#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/type_name.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900::workflow {

using support::format;

namespace {

constexpr std::uint8_t STOP[] = {0x00};
constexpr std::uint8_t START[] = {0x02};
constexpr std::uint8_t PATTERN_ON_THE_FLY[] = {
    static_cast<std::uint8_t>(DisplayMode::PATTERN_ON_THE_FLY)};

// Runs before the residency record is touched and outside the try block, so a rejected request
// throws without the failure handler. The previous sequence has already been stopped by then.
void validate_request(const EncodedOTFImage& encoded, const PatternDisplayLUTDefinition& definition,
                      const SingleFrameOptions& options) {
  if (options.encode_duration_ms < 0) throw ValueError("encode_duration_ms must be >= 0");
  if (encoded.width() != DLP6500_WIDTH || encoded.height() != DLP6500_HEIGHT)
    throw ValueError(format("single-frame DLP6500 OTF image must be 1920x1080, got %dx%d",
                            encoded.width(), encoded.height()));
  if (definition.lut_index() != 0) throw ValueError("single-frame OTF requires lut_index=0");
  // The row must point at the slot the upload fills; with image_index 3 and a row naming 2, the
  // sequence would show whatever slot 2 holds.
  if (definition.image_pattern_index() != options.image_index)
    throw ValueError("LUT image_pattern_index must match uploaded image_index");
  if (definition.bit_position() != 0)
    throw ValueError("single-frame replicated-bit-plane encoding requires bit_position=0");
}

OTFRunResult run_guarded(DLPC900& dmd, const EncodedOTFImage& encoded,
                         const PatternDisplayLUTDefinition& definition,
                         const SingleFrameOptions& options) {
  const RunDevice device{.dmd = dmd, .clock = options.clock};
  const RunClock& clock = device.clock;
  const std::shared_ptr<OTFDeviceResidency>& residency = options.residency;

  // Nothing may be reconfigured under a running sequence; VIDEO mode refuses the Stop itself.
  if (dmd.get_display_mode() != DisplayMode::VIDEO)
    _stop_and_settle_otf_device(device, "v01710_stop_before_single_otf");
  const std::span<const PatternDisplayLUTDefinition> rows(&definition, 1);
  // Call this once per run, after the stop above: it sets this thread's outcome kind and uses up
  // the evidence token of an all-external run, even if validation then refuses the request.
  const auto [one_shot, one_shot_us] = _short_finite_one_shot(rows, options.repeat);
  OneShotObservation observation(one_shot, one_shot_us);
  const LutPlayback playback{.entries = 1, .repeat = options.repeat};

  const std::int64_t validation_started_ns = clock.now_ns();
  validate_request(encoded, definition, options);
  const DMDInfo info = dmd.get_dmd_info();
  if (info.model != DMDModel::DLP6500)
    throw RuntimeError(
        format("OTF single-frame workflow is restricted to DLP6500 firmware; device reports %s.",
               to_string(info.model)));
  // This domain differs from the one for compiled sequences, so the same image bytes never match
  // across the two kinds of run.
  const std::string image_key = _resident_image_key("dlpc900-resident-single-v1", encoded);
  // The run's mark below applies only if nothing else invalidated the record in between.
  const std::int64_t residency_epoch =
      residency ? residency->invalidate("single-frame OTF upload") : 0;

  // Declared outside the try so the handler can see it; it only selects the invalidation reason.
  bool upload_interrupted = false;
  try {
    // The mode is read again, and from here on a failure also stops the device and invalidates the
    // residency record.
    if (dmd.get_display_mode() != DisplayMode::VIDEO) {
      dmd.write_command_checked(CMD_PATTERN_START_STOP, STOP, "stop_before_otf");
      _raise_for_hardware_fault(dmd.get_hardware_status(), "stop_before_otf", true);
    }
    dmd.write_command_checked(CMD_DISPLAY_MODE, PATTERN_ON_THE_FLY, "set_otf_display_mode");
    const DisplayMode display_mode = dmd.get_display_mode();
    // The mode is read back because the LUT and image that follow are meant for this mode; a
    // mismatch ends the run before either is sent.
    if (display_mode != DisplayMode::PATTERN_ON_THE_FLY)
      throw RuntimeError(
          format("DLPC900 display-mode read-back mismatch: expected PATTERN_ON_THE_FLY, got %s",
                 enum_name(display_mode)));
    _restore_full_dmd_blocks_safely(device);
    dmd.set_lut_entry(definition);
    // Installed without a frame count for now; the count is known only after before_start has
    // answered.
    configure_lut_playback(dmd, playback);

    const std::int64_t usb_started_ns = clock.now_ns();
    std::size_t transferred = 0;
    try {
      transferred = dmd.upload_encoded_otf_image(
          encoded, options.image_index,
          {.progress = options.progress, .cancel_event = options.cancel_event});
    } catch (const InterruptedError&) {
      // The original InterruptedError stays nested inside the cancellation error, so a caller can
      // still unwrap it.
      upload_interrupted = true;
      std::throw_with_nested(DmdCancelledError(
          "OTF image upload was cancelled", {.operation = "upload_otf_image", .retryable = true}));
    }
    const std::int64_t usb_finished_ns = clock.now_ns();
    // Reached only when the upload returned normally. If a later step fails, the handlers below
    // invalidate the record again, so the mark outlives the call only after a successful run.
    if (residency)
      residency->mark_default_lut(std::vector<std::string>{image_key}, rows, residency_epoch);
    // Catches a cancel that arrives too late for the upload to notice. This function does not look
    // at the token again, so a later request does not prevent Start.
    if (options.cancel_event.stop_requested())
      throw DmdCancelledError("OTF image upload was cancelled before Start.",
                              {.operation = "run_single_frame_otf", .retryable = true});

    const std::int64_t validate_started_ns = clock.now_ns();
    _read_settled_hardware_status(device, "before_start_otf", true);
    const std::int64_t validate_finished_ns = clock.now_ns();
    // Without a callback the default FrameBound applies. A callback that throws lands in the
    // handlers below with the image already uploaded and Start not sent.
    const FrameBound bound = options.before_start ? options.before_start() : FrameBound();
    // The board stops by itself at the frame that would pass a limit, whatever becomes of the host
    // or the link.
    if (const std::optional<std::int64_t> count = bounded_pattern_count(playback, bound)) {
      configure_lut_playback(dmd, playback, count);
      // The first classification judged the unbounded playback, so it is replaced. A repeating run
      // is not finite, but bounded to 5 frames of 1000 µs without dark time it lasts about 5 ms,
      // within the 20000 µs limit.
      observation = _bounded_one_shot(rows, *count);
    }

    const std::int64_t start_started_ns = clock.now_ns();
    dmd.write_command_checked(CMD_PATTERN_START_STOP, START, "start_otf_sequence");
    // Set only after the Start command has returned; if that write throws, the observation never
    // counts as started.
    observation.start_sent();
    // A short run may have ended before this read. For an eligible one that stopped cleanly,
    // after_start hands back a status that reads as running, so the check below does not take it
    // for a failed Start.
    const StatusFlags main_status = observation.after_start(device, dmd.get_main_status());
    const StatusFlags hardware_status =
        _read_settled_hardware_status(device, "verify_otf_running", true);
    if (!status_flag(main_status, "sequencer_running") ||
        status_flag(hardware_status, "sequencer_abort") ||
        status_flag(hardware_status, "sequencer_error")) {
      // The controller's own reason, when it has one, says more than the status bits.
      dmd.raise_for_error("verify_otf_running", CMD_PATTERN_START_STOP);
      throw RuntimeError(format(
          "DLPC900 did not enter a healthy running OTF state; main_status=%s, hardware_status=%s",
          status_text(main_status), status_text(hardware_status)));
    }
    _raise_for_hardware_fault(hardware_status, "verify_otf_running");
    const std::int64_t finished_ns = clock.now_ns();

    OTFRunResult result;
    result.transferred_bytes = static_cast<std::int64_t>(transferred);
    // Rounds up so a partial last chunk counts: with a chunk size of 500, 1000 bytes would give 2
    // and 1001 would give 3.
    result.chunk_count =
        static_cast<std::int64_t>((transferred + OTF_CHUNK_DATA_BYTES - 1) / OTF_CHUNK_DATA_BYTES);
    result.display_mode = display_mode;
    // The check above has passed, so this starts as true; adjust() corrects the result for a run
    // that had already completed.
    result.sequencer_running = true;
    result.hardware_status = hardware_status;
    result.compression_names = {encoded.compression_name()};
    result.lut_playback = playback;
    result.connection_generation = residency ? residency->connection_generation() : 0;
    result.encoded_bytes = static_cast<std::int64_t>(encoded.blob().size());
    // Three bytes per pixel: 1920 x 1080 x 3 = 6220800, plus the image header. The 64-bit factor
    // comes first, so the product is computed in 64 bits.
    result.uncompressed_bytes =
        OTF_IMAGE_HEADER_BYTES + std::int64_t{encoded.width()} * encoded.height() * 3;
    // The start stage covers the Start command and both status checks. The total runs from
    // software_started_ns when given, otherwise from the start of validation, which leaves out the
    // initial stop.
    result.timings = OTFStageTimings(
        options.encode_duration_ms, elapsed_ms(usb_started_ns, usb_finished_ns),
        elapsed_ms(validate_started_ns, validate_finished_ns),
        elapsed_ms(start_started_ns, finished_ns),
        elapsed_ms(options.software_started_ns.value_or(validation_started_ns), clock.now_ns()));
    return observation.adjust(std::move(result));
  } catch (Error& error) {
    // The stop comes before the bookkeeping. The error is caught by reference and rethrown with a
    // bare throw, so what the stop attaches to it reaches the caller.
    _stop_after_failed_otf(device, &error);
    if (residency)
      residency->invalidate(upload_interrupted
                                ? std::string("single-frame OTF upload interrupted")
                                : std::string("single-frame OTF failed: ") + error.type_name());
    throw;
  } catch (...) {
    // A failure from outside the error family cannot carry the recovery status; the caller then
    // treats recovery as unconfirmed.
    _stop_after_failed_otf(device, nullptr);
    // The exception has no known type here, so its name is taken from the one being handled; this
    // works only inside the catch block.
    if (residency)
      residency->invalidate("single-frame OTF failed: " + support::current_exception_type_name());
    throw;
  }
}

}  // namespace

// Public entry point. The outcome kind set inside run_guarded is read by the tracker when the run
// returns, so calling run_guarded directly would leave an unconfirmed result unfiled and the kind
// set on this thread.
OTFRunResult run_single_frame_otf(DLPC900& dmd, const EncodedOTFImage& encoded,
                                  const PatternDisplayLUTDefinition& definition,
                                  const SingleFrameOptions& options) {
  // The outcome tag is cleared around the run and an unconfirmed external one-shot is filed.
  return _track_external_result([&] { return run_guarded(dmd, encoded, definition, options); });
}

}  // namespace dlpc900::workflow
