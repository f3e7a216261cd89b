#pragma once
// Honest outcomes for very short one-shot sequences, and the external-trigger timing evidence
// that admits them.
//
// A non-repeating sequence of a few milliseconds can end before the first status read after
// Pattern Start, and a plain running check would call that a failed Start. Instead:
// - a short finite sequence of internally timed rows found stopped and clean right after Start is
//   reported as completed;
// - a short finite sequence of externally triggered rows qualifies only with timing evidence the
//   operator confirmed for exactly this request, and is then reported as started with its
//   completion unconfirmed (nothing proves the trigger edges arrived);
// - persistent controller faults stay fatal.
//
// Shared state and its guards (both plain leaf locks, never held during a controller command):
// - the accepted evidence token, under external_timing_lock: written on the GUI thread by the run
//   coordinator, verified and consumed on the device worker;
// - the unconfirmed results (at most 16, oldest dropped), under outcome_lock: appended on the
//   device worker, searched and emptied on the GUI thread.
// The outcome kind of the run in progress is kept per thread, so a run never sees another
// thread's kind.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/otf_lut.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "dlpc900/workflow_single_frame.hpp"

namespace dlpc900::workflow {

inline constexpr std::int64_t SHORT_FINITE_ONE_SHOT_MAX_US = 20000;
inline constexpr std::string_view _OUTCOME_INTERNAL_COMPLETED = "internal_completed";
inline constexpr std::string_view _OUTCOME_EXTERNAL_UNCONFIRMED = "external_completion_unconfirmed";
inline constexpr std::size_t MAX_PENDING_EXTERNAL_RESULTS = 16;
inline constexpr std::array<std::string_view, 15> _PLAN_ENTRY_FIELDS = {"pattern_index",
                                                                        "exposure_us",
                                                                        "dark_time_us",
                                                                        "bit_depth",
                                                                        "led_select",
                                                                        "trigger_type",
                                                                        "invert_pattern",
                                                                        "insert_black_frame",
                                                                        "buffer_swap",
                                                                        "trigger_out_1",
                                                                        "clear_after_exposure",
                                                                        "disable_trigger2",
                                                                        "external_light_percent",
                                                                        "capture_camera",
                                                                        "daq_marker"};

// ---- Signatures (compared for equality only; kept in memory, never written) ----

// A value with its type: [type name, exact text], so that TriggerType INTERNAL and 0 differ.
support::Value _stable_value(const support::Value& value);
support::Value _stable_value(TriggerType value);
support::Value _stable_value(LEDChannel value);

bool _entry_is_external(const PatternLUTEntry& entry);
// Per application row: [exposure, dark time, external], negative times as 0.
support::Value _entry_signature(std::span<const PatternLUTEntry> entries);
// Per device row: [exposure, dark time, wait_for_trigger], negative times as 0.
support::Value _definition_signature(std::span<const PatternDisplayLUTDefinition> definitions);
// Per application row: the 15 [field name, value form] pairs of _PLAN_ENTRY_FIELDS.
support::Value _entry_plan_signature(std::span<const PatternLUTEntry> entries);
// A mapping as its [key text, value form] pairs sorted by key; anything else as [["value", form]].
support::Value _mapping_signature(const support::Value& value);

// The timing check shown to the operator before a sequence with external rows is uploaded. Pure.
// Keys: has_external, allowed, reason, period_us, delay_us, required_us, recommended_us,
// borderline, external_rows, all_external, estimated_one_shot_us, early_completion_eligible,
// signature (only has_external and allowed when no row is external).
support::Map _external_timing_analysis(std::span<const PatternLUTEntry> entries,
                                       std::int64_t period_us, std::int64_t trigger_input_delay_us,
                                       bool repeat);

// ---- Shared state ----

// Runs `change` on the evidence slot under external_timing_lock (one holding, so the coordinator
// can bind or clear the token atomically). `change` must not call back into this module.
void with_external_timing_token(const std::function<void(std::optional<support::Map>&)>& change);
// A copy of the current token.
std::optional<support::Map> external_timing_token();

struct PendingExternalResult {
  OTFRunResult result;
  std::string kind;
};
std::vector<PendingExternalResult> pending_external_results();
// Removes the entry for this result (the one a run returned); false when it is not listed.
bool take_pending_external_result(const OTFRunResult& result);
void clear_pending_external_results();

// The outcome kind of the run in progress on this thread: absent, "internal_completed" or
// "external_completion_unconfirmed".
std::optional<std::string> current_outcome_kind();

// ---- Used by the run transactions ----

// Classifies a run after its stop fence: (eligible, duration µs). Sets this thread's outcome kind;
// an all-external run consumes the evidence token whatever the answer.
std::pair<bool, std::int64_t> _short_finite_one_shot(
    std::span<const PatternDisplayLUTDefinition> definitions, bool repeat);

// Watches one eligible run between its Pattern Start and its first main-status read.
class OneShotObservation {
 public:
  OneShotObservation() = default;
  OneShotObservation(bool enabled, std::int64_t duration_us)
      : enabled_(enabled), duration_us_(duration_us) {}

  void start_sent() { start_sent_ = true; }
  // The main status read after Start, as the run should judge it: a stopped sequencer of an
  // eligible run is confirmed stopped and clean (settled read, then error read, both under
  // "verify_short_finite_otf_completion"; either failing raises) and then reads as running.
  StatusFlags after_start(const RunDevice& device, const StatusFlags& main_status);
  // The run's result, adjusted when the sequence had completed before it could be observed.
  OTFRunResult adjust(OTFRunResult result) const;
  bool completed_before_observation() const { return completed_; }

 private:
  bool enabled_ = false;
  std::int64_t duration_us_ = 0;
  bool start_sent_ = false;
  bool completed_ = false;
  StatusFlags completion_status_;
};

// The observation of a run the board stops by itself after `frames` of its rows (`play_order`, in
// play order, cycling): the rows it plays classified as `_short_finite_one_shot` classifies a
// single pass, so a bounded run that ends before its first status read counts as completed. A run
// with a row that waits for a trigger is never eligible.
OneShotObservation _bounded_one_shot(std::span<const PatternDisplayLUTDefinition> play_order,
                                     std::int64_t frames);

// The outermost step of a run: clears the outcome kind, runs the transaction, files an
// unconfirmed external result, and clears the kind again (also when the run fails).
OTFRunResult _track_external_result(const std::function<OTFRunResult()>& run);

}  // namespace dlpc900::workflow
