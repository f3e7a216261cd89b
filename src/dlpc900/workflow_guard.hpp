#pragma once
// The guard steps every run transaction is built from: the hardware-fault check, the settled
// status read, the stop fence before On-The-Fly reconfiguration, the block-load and TRIG_IN_1
// steps in their one safe order (the full array is never active while TRIG_IN_1 is below 105 µs),
// and the rollback that leaves a failed transaction stopped and says how far recovery got.
//
// Threads: the device worker only, one transaction at a time. The steps keep no state between
// calls; their pauses block the worker and nothing else. Each controller command takes the
// transport's I/O lock for its own exchange.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900::workflow {

// Pause between two status reads of the settled read and of the stop fence.
inline constexpr double STATUS_POLL_INTERVAL_S = 0.01;
// Deadline of the stop fence, from just after the Stop's error read.
inline constexpr double STOP_SETTLE_TIMEOUT_S = 0.25;
// Smallest read budget of a settled read that tolerates the abort bit.
inline constexpr int STATUS_SETTLE_READS = 8;
// Consecutive clean samples the stop fence and an abort-tolerant settled read need.
inline constexpr int REQUIRED_CLEAN_SAMPLES = 2;

// A DMD block-load selection as the controller reports it.
struct DmdBlockSelection {
  int start_block = 0;
  int block_count = DLP6500_DMD_BLOCKS;

  // "{'start_block': 0, 'block_count': 15}".
  std::string to_string() const;
  bool operator==(const DmdBlockSelection&) const = default;
};

// The outcome of one rollback. Errors carry it as `recovery_status`.
struct OTFRollbackStatus {
  bool stop_ok = false;
  bool trigger_restore_ok = false;
  bool block_restore_ok = false;
  bool complete = false;
  std::vector<std::string> failures;
  // What the board holds once the rollback is over, read back after a confirmed Stop; absent
  // when the Stop failed or the read did not succeed. A rollback without block restore leaves a
  // reduced strip and its TRIG_IN_1 as the failed transaction found them.
  std::optional<DmdBlockSelection> block_load_read_back;
  std::optional<TriggerInput1Config> trigger_input_1_read_back;
  // What the Stop raised when it failed, for the operator's words on it ("Stop失败: ..." in
  // `failures` keeps its own text).
  std::exception_ptr stop_error;

  // The board reads back the full array (start 0, 15 blocks) with a TRIG_IN_1 delay of at least
  // 105 µs.
  bool holds_safe_full_array() const;
  // "OTFRollbackStatus(stop_ok=True, ..., failures=('...',))", as session records store it (the
  // five outcome fields; the read-back is not part of the record).
  std::string to_string() const;
  bool operator==(const OTFRollbackStatus&) const = default;
};

// Milliseconds between two monotonic readings; a clock that steps back gives 0.
double elapsed_ms(std::int64_t from_ns, std::int64_t to_ns);

// The status bit `name`; `missing` answers for a status that lacks it.
bool status_flag(const StatusFlags& status, std::string_view name, bool missing = false);

// Monotonic time and pauses of the guard steps and the runs. Absent members use the steady clock
// and a real sleep; tests give a clock that the sleep advances, so nothing waits.
struct RunClock {
  std::function<std::int64_t()> monotonic_ns;
  std::function<void(double seconds)> sleep;

  std::int64_t now_ns() const;
  void pause(double seconds) const;
};

// Operations a controller object may lack. The connected DLPC900 has all of them; an adapter
// that cannot read or write a setting says so here, and the steps then refuse or skip as their
// safety rules demand.
struct ControllerCapabilities {
  bool read_dmd_block_load = true;
  bool write_dmd_block_load = true;
  bool read_trigger_input_1 = true;
  bool write_trigger_input_1 = true;
};

// The controller as the guard steps drive it.
struct RunDevice {
  DLPC900& dmd;
  RunClock clock = {};
  ControllerCapabilities capabilities = {};
};

// A status mapping as texts show it: "{'init_ok': True, 'incompatible_dmd': False, ...}".
std::string status_text(const StatusFlags& status);
// A TRIG_IN_1 setting as texts show it: "{'delay_us': 105, 'falling_edge': False}".
std::string trigger_input_1_text(const TriggerInput1Config& config);

// Throws RuntimeError "DLPC900 hardware fault during {operation}: {names}" when the status shows
// a fault. A missing init_ok counts as set; secondary_controller_present is never a fault.
void _raise_for_hardware_fault(const StatusFlags& hardware_status, const std::string& operation,
                               bool ignore_sequencer_abort = false,
                               bool ignore_forced_swap_error = false);

// Reads the hardware status until it is clean (two samples in a row when the abort bit is
// tolerated, with at least 8 reads), tolerating the transient forced-swap and abort bits only
// inside that budget. Returns the last sample read.
StatusFlags _read_settled_hardware_status(const RunDevice& device, const std::string& operation,
                                          bool ignore_sequencer_abort = false, int max_reads = 3);

// Pattern Stop, its error read, then status pairs until two in a row show the sequencer stopped
// and clean, within 0.25 s. Returns the last main and hardware status.
std::pair<StatusFlags, StatusFlags> _stop_and_settle_otf_device(
    const RunDevice& device, const std::string& operation,
    std::uint16_t command = CMD_PATTERN_START_STOP);

std::optional<DmdBlockSelection> _read_dmd_block_load_if_supported(const RunDevice& device);
std::optional<TriggerInput1Config> _read_trigger_input_1_if_supported(const RunDevice& device);

// Writes and verifies a selection (absent: the full array). Only while the sequencer is stopped.
DmdBlockSelection _configure_dmd_block_load(const RunDevice& device,
                                            const std::optional<DmdBlockLoadConfig>& config);

// Checks TRIG_IN_1 against `expected` and writes it only when it differs (or `force_write`) and
// writing is allowed. Never sends a Stop of its own.
TriggerInput1Config _configure_trigger_input_1_without_stop(
    const RunDevice& device, const TriggerInput1Config& expected, bool allow_write,
    std::int64_t minimum_delay_us, const std::string& operation = "configure_trigger_input_1",
    bool force_write = false);

// After a Stop: raises TRIG_IN_1 to at least 105 µs first when fewer than 15 blocks are active,
// then selects and verifies the full array (always written).
DmdBlockSelection _restore_full_dmd_blocks_safely(const RunDevice& device);

// Attaches `status` to `error` as its recovery status and, when a recovery step failed, the
// failures joined by "；" as its note.
void _attach_recovery(Error& error, std::shared_ptr<const OTFRollbackStatus> status);

// Rolls a failed On-The-Fly transaction back to a stopped controller and, when asked, to the safe
// full-array baseline; after a confirmed Stop it reads back the block load and TRIG_IN_1 the board
// is left with. Never throws: recovery failures are recorded. Attaches the status (and a
// note naming the failures) to `error`, which stays the error the caller raises. `error` may be
// null for a failure that cannot carry the annotations.
std::shared_ptr<const OTFRollbackStatus> _stop_after_failed_otf(
    const RunDevice& device, Error* error,
    const std::optional<TriggerInput1Config>& previous_trigger_input_1 = std::nullopt,
    bool restore_full_blocks = false);

// How many frames a started run may show before the board must stop by itself, counted as the
// board counts them (the LUT rows it plays from the Start); nothing when no limit bounds the run.
using FrameBound = std::optional<std::int64_t>;
// The step right before a Pattern Start, on the device worker: it arms supervision (and starts
// the accessories) and raises to keep the Start from being sent. It answers the run's FrameBound.
using BeforeStartStep = std::function<FrameBound()>;

// How the board plays the LUT it holds: rows 0 .. entries - 1 in order (0x1A31), or the rows of
// `reorder` in its order (0x1A32), repeating or once.
struct LutPlayback {
  int entries = 0;
  std::vector<int> reorder;
  bool repeat = true;

  std::int64_t rows_per_pass() const;
  bool operator==(const LutPlayback&) const = default;
};

// The pattern count that makes the board stop by itself at `bound`: the bound, when it ends the
// run before the playback would (a repeating run, or a bound inside the one pass) and fits the
// count's 1..4294967295; nothing otherwise, the playback keeping its own count. A bound with no
// frame left raises the gate's refusal
// ("本次至少一个循环会超过累计剂量限制；请先复核或重置实验剂量").
std::optional<std::int64_t> bounded_pattern_count(const LutPlayback& playback, FrameBound bound);

// Writes the playback's LUT configuration (0x1A31, or 0x1A32 for a reorder), checked: with
// `count` patterns to display and no repeat when a count is given, else the playback's own (0
// to repeat, one pass otherwise). Only while the sequencer is stopped.
void configure_lut_playback(DLPC900& dmd, const LutPlayback& playback,
                            std::optional<std::int64_t> count = std::nullopt);

}  // namespace dlpc900::workflow
