/*
 * Decides whether a sequencer found stopped right after its start has simply finished a short,
 * non-repeating run, and remembers externally triggered runs whose completion is unconfirmed. The
 * timing analysis yields a map carrying a row signature; once such a map is in the shared slot,
 * the one-shot classification takes it out and accepts it only if the rows about to play have the
 * same signature. The classification leaves its verdict in a thread-local kind, which the tracking
 * wrapper reads after the run, so both must happen on one thread. The slot and the pending list
 * have separate mutexes, and no function here holds both.
 */
#include "dlpc900/workflow_outcomes.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "dlpc900/support/json.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::workflow {

using support::List;
using support::Map;
using support::Value;

namespace {

const support::Logger& logger() { return support::get_logger("dlpc900.workflow"); }

std::mutex external_timing_lock;  // guards external_timing_token_slot
std::optional<Map> external_timing_token_slot;

std::mutex outcome_lock;  // guards pending_results
// Oldest result at the front; when the list outgrows MAX_PENDING_EXTERNAL_RESULTS, the front is
// dropped first.
std::deque<PendingExternalResult> pending_results;

// The kind of the run in progress on this thread; only the device worker runs transactions.
thread_local std::optional<std::string> outcome_local;

// Negative times count as 0 in sums and signatures alike, so a bad row cannot shorten a total.
std::int64_t non_negative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

// Keeps the type name beside the text, so values that print alike but differ in type compare
// unequal.
Value form(std::string type, std::string text) { return Value(List{Value(type), Value(text)}); }

// An absent value gets the form of a null Value, which keeps it distinct from an explicit 0.
Value optional_form(const std::optional<double>& v) {
  return v ? _stable_value(Value(*v)) : _stable_value(Value());
}
Value optional_form(const std::optional<int>& v) {
  return v ? _stable_value(Value(*v)) : _stable_value(Value());
}

// A name missing from the status reads as false instead of reaching at().
bool flag(const StatusFlags& status, std::string_view name) {
  return status.contains(name) && status.at(name);
}

// Results carry no identity here, so equality is judged field by field; two runs that agree in all
// of these, timings included, are interchangeable.
bool same_result(const OTFRunResult& a, const OTFRunResult& b) {
  return a.transferred_bytes == b.transferred_bytes && a.chunk_count == b.chunk_count &&
         a.display_mode == b.display_mode && a.sequencer_running == b.sequencer_running &&
         a.hardware_status == b.hardware_status && a.pattern_count == b.pattern_count &&
         a.image_count == b.image_count && a.compression_names == b.compression_names &&
         a.reuse_mode == b.reuse_mode && a.connection_generation == b.connection_generation &&
         a.encoded_bytes == b.encoded_bytes && a.uncompressed_bytes == b.uncompressed_bytes &&
         a.timings.to_dict() == b.timings.to_dict();
}

}  // namespace

// ---- Signatures
// ----------------------------------------------------------------------------------

Value _stable_value(const Value& value) {
  if (value.is_text()) return form("str", value.as_text());
  if (value.is_list() || value.is_map())
    return form(value.type_name(), support::canonical_json(value, false));
  return form(value.type_name(), support::py_str(value));
}

Value _stable_value(TriggerType value) {
  return form("TriggerType", trigger_type_member_name(value));
}

Value _stable_value(LEDChannel value) {
  return form("LEDChannel", std::to_string(led_mask(value)));
}

bool _entry_is_external(const PatternLUTEntry& entry) { return is_external(entry.trigger_type); }

// Must give the same shape and clamping as _definition_signature: the two are compared for
// equality when timing evidence is used. A row of 1000 us exposure, -5 us dark time and an
// external trigger becomes [1000, 0, true].
Value _entry_signature(std::span<const PatternLUTEntry> entries) {
  List rows;
  for (const auto& e : entries)
    rows.push_back(
        List{non_negative(e.exposure_us), non_negative(e.dark_time_us), _entry_is_external(e)});
  return rows;
}

Value _definition_signature(std::span<const PatternDisplayLUTDefinition> definitions) {
  List rows;
  for (const auto& d : definitions)
    rows.push_back(
        List{non_negative(d.exposure_us()), non_negative(d.dark_time_us()), d.wait_for_trigger()});
  return rows;
}

Value _entry_plan_signature(std::span<const PatternLUTEntry> entries) {
  List rows;
  for (const auto& e : entries) {
    // Paired by position with _PLAN_ENTRY_FIELDS below, whose size bounds the loop. A field added,
    // removed or moved in one must change in the other too, or values land under the wrong names.
    const Value forms[] = {_stable_value(Value(e.pattern_index)),
                           _stable_value(Value(e.exposure_us)),
                           _stable_value(Value(e.dark_time_us)),
                           _stable_value(Value(e.bit_depth)),
                           _stable_value(e.led_select),
                           _stable_value(e.trigger_type),
                           _stable_value(Value(e.invert_pattern)),
                           _stable_value(Value(e.insert_black_frame)),
                           _stable_value(Value(e.buffer_swap)),
                           _stable_value(Value(e.trigger_out_1)),
                           _stable_value(Value(e.clear_after_exposure)),
                           _stable_value(Value(e.disable_trigger2)),
                           optional_form(e.external_light_percent),
                           _stable_value(Value(e.capture_camera)),
                           optional_form(e.daq_marker)};
    List row;
    for (std::size_t i = 0; i < _PLAN_ENTRY_FIELDS.size(); ++i)
      row.push_back(List{Value(_PLAN_ENTRY_FIELDS[i]), forms[i]});
    rows.push_back(std::move(row));
  }
  return rows;
}

Value _mapping_signature(const Value& value) {
  // One pair wrapped explicitly: a List braced around a single List is a copy to some compilers.
  if (!value.is_map()) return List{Value(List{Value("value"), _stable_value(value)})};
  // Keys are turned into text and sorted, so the signature does not depend on the map's own order.
  // The sort is stable: keys with the same text keep their relative order.
  std::vector<std::pair<std::string, Value>> pairs;
  for (const auto& [key, item] : value.as_map())
    pairs.emplace_back(key.is_text() ? key.as_text() : support::py_str(key), _stable_value(item));
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  List out;
  for (auto& [key, item] : pairs) out.push_back(List{Value(key), item});
  return out;
}

Map _external_timing_analysis(std::span<const PatternLUTEntry> entries, std::int64_t period_us,
                              std::int64_t trigger_input_delay_us, bool repeat) {
  std::int64_t external_rows = 0;
  for (const auto& e : entries) external_rows += _entry_is_external(e) ? 1 : 0;
  // This short map has no signature or eligibility key, so it can never pass as evidence in
  // _short_finite_one_shot.
  if (external_rows == 0) return Map{{"has_external", false}, {"allowed", true}};

  const std::int64_t period = non_negative(period_us);
  const std::int64_t delay = non_negative(trigger_input_delay_us);
  // The slowest external row sets the minimum period; internally timed rows are left out. Two
  // external rows of 1000 us exposure and 200 us dark time with a 50 us delay need 1250 us. A
  // period of 1255 us is then allowed but borderline, being under 1260.
  std::int64_t required = 0;
  for (const auto& e : entries)
    if (_entry_is_external(e))
      required =
          std::max(required, delay + non_negative(e.exposure_us) + non_negative(e.dark_time_us));
  const std::string reason = period <= 0         ? "external_period_unverified"
                             : period < required ? "external_period_too_short"
                                                 : "";
  const bool all_external = external_rows == static_cast<std::int64_t>(entries.size());
  // The last trigger comes count - 1 periods after the first and is followed by the longest row:
  // with two rows, a 1255 us period and 1250 us required, 1255 * 1 + 1250 = 2505 us. Mixed
  // sequences get 0, which also rules out early completion.
  const std::int64_t estimated =
      all_external && period > 0
          ? period * (static_cast<std::int64_t>(entries.size()) - 1) + required
          : 0;
  return Map{
      {"has_external", true},
      {"allowed", reason.empty()},
      {"reason", reason},
      {"period_us", period},
      {"delay_us", delay},
      {"required_us", required},
      {"recommended_us", required + 10},
      {"borderline", required <= period && period < required + 10},
      {"external_rows", external_rows},
      {"all_external", all_external},
      {"estimated_one_shot_us", estimated},
      {"early_completion_eligible", !repeat && all_external && estimated > 0 &&
                                        estimated <= SHORT_FINITE_ONE_SHOT_MAX_US &&
                                        reason.empty()},
      {"signature", _entry_signature(entries)},
  };
}

// ---- Shared state
// --------------------------------------------------------------------------------

void with_external_timing_token(const std::function<void(std::optional<Map>&)>& change) {
  // The callback runs with the mutex held, and the mutex is not recursive: it must not call
  // external_timing_token() or _short_finite_one_shot().
  std::lock_guard lock(external_timing_lock);
  change(external_timing_token_slot);
}

std::optional<Map> external_timing_token() {
  // Returns a copy and leaves the slot filled; only the classification consumes it.
  std::lock_guard lock(external_timing_lock);
  return external_timing_token_slot;
}

std::vector<PendingExternalResult> pending_external_results() {
  std::lock_guard lock(outcome_lock);
  return {pending_results.begin(), pending_results.end()};
}

bool take_pending_external_result(const OTFRunResult& result) {
  std::lock_guard lock(outcome_lock);
  // Removes just the oldest match, so each of several equal results has to be taken separately.
  const auto it = std::find_if(pending_results.begin(), pending_results.end(),
                               [&](const auto& p) { return same_result(p.result, result); });
  if (it == pending_results.end()) return false;
  pending_results.erase(it);
  return true;
}

void clear_pending_external_results() {
  std::lock_guard lock(outcome_lock);
  pending_results.clear();
}

std::optional<std::string> current_outcome_kind() { return outcome_local; }

// ---- Classification, observation and tracking --------------------------------------------------

std::pair<bool, std::int64_t> _short_finite_one_shot(
    std::span<const PatternDisplayLUTDefinition> definitions, bool repeat) {
  // Cleared first so that every refusal below leaves no kind from an earlier run.
  outcome_local.reset();
  if (definitions.empty() || repeat) return {false, 0};
  std::size_t waiting = 0;
  for (const auto& d : definitions) waiting += d.wait_for_trigger() ? 1 : 0;
  if (waiting == 0) {
    // Without triggers the rows' own times are enough: two rows of 400 + 100 us give 1000 us. A
    // refused run still reports its duration.
    std::int64_t duration = 0;
    for (const auto& d : definitions)
      duration += non_negative(d.exposure_us()) + non_negative(d.dark_time_us());
    const bool eligible = duration > 0 && duration <= SHORT_FINITE_ONE_SHOT_MAX_US;
    if (eligible) outcome_local = std::string(_OUTCOME_INTERNAL_COMPLETED);
    return {eligible, duration};
  }
  // Rows that mix triggered and internal timing are refused before the slot is touched, so the
  // evidence stays there.
  if (waiting != definitions.size()) return {false, 0};

  // Evidence is used at most once, whatever follows.
  std::optional<Map> token;
  {
    std::lock_guard lock(external_timing_lock);
    token = std::move(external_timing_token_slot);
    // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
    external_timing_token_slot.reset();
  }
  if (!token) return {false, 0};
  const Value* eligible = token->find("early_completion_eligible");
  const Value* signature = token->find("signature");
  const Value* estimate = token->find("estimated_one_shot_us");
  // Evidence counts only for exactly these rows in this order; a changed exposure or a reordered
  // row makes the signatures differ.
  if (!eligible || !eligible->truthy() || !signature ||
      !(*signature == _definition_signature(definitions)) || !estimate || !estimate->is_int())
    return {false, 0};
  outcome_local = std::string(_OUTCOME_EXTERNAL_UNCONFIRMED);
  return {true, estimate->as_int()};
}

StatusFlags OneShotObservation::after_start(const RunDevice& device,
                                            const StatusFlags& main_status) {
  // Only an enabled observation whose start was sent, and which has not completed yet, interprets
  // a stopped sequencer as a finish; otherwise the status passes through unchanged.
  if (!enabled_ || !start_sent_ || completed_ || flag(main_status, "sequencer_running"))
    return main_status;
  // Both device checks come before completed_ is set, so an exception from either leaves the
  // observation incomplete.
  const StatusFlags hardware =
      _read_settled_hardware_status(device, "verify_short_finite_otf_completion", true, 8);
  device.dmd.raise_for_error("verify_short_finite_otf_completion", CMD_PATTERN_START_STOP);
  completed_ = true;
  completion_status_ = hardware;
  logger().info(
      "Short finite one-shot stopped cleanly before first running sample: duration_us=%d "
      "main=%s hardware=%s",
      duration_us_, status_text(main_status), status_text(hardware));
  // The returned copy claims the sequencer is running although it has stopped; adjust() later puts
  // the true state and the settled hardware status into the result.
  std::vector<StatusFlags::Entry> entries(main_status.begin(), main_status.end());
  for (auto& [name, value] : entries)
    if (name == "sequencer_running") value = true;
  return StatusFlags(std::move(entries));
}

OTFRunResult OneShotObservation::adjust(OTFRunResult result) const {
  if (completed_) {
    result.sequencer_running = false;
    result.hardware_status = completion_status_;
  }
  return result;
}

OneShotObservation _bounded_one_shot(std::span<const PatternDisplayLUTDefinition> play_order,
                                     std::int64_t frames) {
  std::vector<PatternDisplayLUTDefinition> played;
  std::int64_t duration = 0;
  const bool waits = std::any_of(play_order.begin(), play_order.end(),
                                 [](const auto& d) { return d.wait_for_trigger(); });
  // Lays out the rows actually shown, wrapping around the play order: 3 rows and 5 frames give
  // rows 0, 1, 2, 0, 1. The empty check also protects the modulo from a zero divisor.
  for (std::int64_t i = 0; !waits && !play_order.empty() && i < frames; ++i) {
    const PatternDisplayLUTDefinition& row =
        play_order[static_cast<std::size_t>(i) % play_order.size()];
    duration += non_negative(row.exposure_us()) + non_negative(row.dark_time_us());
    // Ends the expansion once the limit is passed, so a large frame count does not build a long
    // list; the test below then rejects the run.
    if (duration > SHORT_FINITE_ONE_SHOT_MAX_US) break;
    played.push_back(row);
  }
  if (waits || duration > SHORT_FINITE_ONE_SHOT_MAX_US || played.empty()) {
    // Clears the outcome kind: the run is watched as a running one.
    (void)_short_finite_one_shot({}, true);
    return {};
  }
  // No played row waits for a trigger here, so this call takes the internal branch and leaves the
  // external evidence alone.
  const auto [eligible, duration_us] = _short_finite_one_shot(played, false);
  return OneShotObservation(eligible, duration_us);
}

OTFRunResult _track_external_result(const std::function<OTFRunResult()>& run) {
  outcome_local.reset();
  try {
    OTFRunResult result = run();
    // The kind is whatever the classification left during run(). Results still running are not
    // recorded, since their end has yet to come.
    if (outcome_local == _OUTCOME_EXTERNAL_UNCONFIRMED && !result.sequencer_running) {
      // Locked only after run() has returned, so the run itself may use the pending-result
      // functions.
      std::lock_guard lock(outcome_lock);
      pending_results.push_back({result, std::string(_OUTCOME_EXTERNAL_UNCONFIRMED)});
      while (pending_results.size() > MAX_PENDING_EXTERNAL_RESULTS) pending_results.pop_front();
    }
    outcome_local.reset();
    return result;
  } catch (...) {
    // A failed run must not leave its kind visible to current_outcome_kind() on this thread.
    outcome_local.reset();
    throw;
  }
}

}  // namespace dlpc900::workflow
