#pragma once
// The boundary to external safety hardware (door or light-path interlock, emergency stop, hardware
// watchdog) and the supervisor of a running DMD run. The hardware is reached only through adapters
// that installed plug-ins supply; none is built in. Software can only ask for a normal DMD stop:
// cutting the light when the host hangs is the external watchdog's job, which the supervisor arms
// and feeds. Simulated adapters can be listed but never satisfy a requirement.

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/safety.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900 {

// What a plug-in's adapter offers. Every status it returns carries its `adapter_id` and
// `simulated` flag, and a `monotonic_ns` read from the host's steady clock when the sample was
// taken. Operations block until done and raise on failure.
class SafetyInterlockAdapter {
 public:
  virtual ~SafetyInterlockAdapter() = default;

  virtual std::string adapter_id() const = 0;
  virtual std::string label() const = 0;
  virtual bool simulated() const = 0;

  virtual void connect() = 0;
  virtual SafetyInterlockStatus read_status() = 0;
  // Arms the hardware watchdog; the status after arming.
  virtual SafetyInterlockStatus arm_watchdog(std::int64_t timeout_ms) = 0;
  // Re-triggers the armed watchdog; the current status.
  virtual SafetyInterlockStatus feed_watchdog() = 0;
  // The status after disarming.
  virtual SafetyInterlockStatus disarm_watchdog() = 0;
  virtual void disconnect() = 0;
};

struct SafetyAdapterDescriptor {
  std::string key;
  std::string label;
  // Makes a new adapter on every call.
  std::function<std::shared_ptr<SafetyInterlockAdapter>()> factory;
  bool simulated = false;
  std::string vendor;

  // ValueError when the key or label is blank.
  void validate() const;
};

// The interface of a plug-in library of the group: its root object implements it.
class SafetyInterlockPlugin {
 public:
  virtual ~SafetyInterlockPlugin() = default;
  virtual std::vector<SafetyAdapterDescriptor> descriptors() = 0;
};

// Filled on the GUI thread when the safety page is built and only read afterwards, so it has no
// lock.
class SafetyAdapterRegistry {
 public:
  static constexpr const char* ENTRY_POINT_GROUP = "quorvel.safety_interlocks";

  // Plug-ins are looked for in `plugin_folders`, by default the group's folder beside the
  // executable.
  explicit SafetyAdapterRegistry(std::optional<std::vector<std::string>> plugin_folders = {});

  // ValueError for an invalid descriptor or, without `replace`, a key already registered.
  void register_descriptor(SafetyAdapterDescriptor descriptor, bool replace = false);
  // Sorted by label without regard to case.
  std::vector<SafetyAdapterDescriptor> descriptors() const;
  // A new adapter from the key's factory, checked against its descriptor.
  std::shared_ptr<SafetyInterlockAdapter> create(const std::string& key) const;
  // Registers the descriptors of every installed plug-in and returns those it registered, in
  // order. Failures of single plug-ins go to `discovery_errors`; nothing is raised.
  std::vector<SafetyAdapterDescriptor> discover_entry_points();
  const std::vector<std::string>& discovery_errors() const { return discovery_errors_; }

 private:
  std::vector<std::string> plugin_folders_;
  support::DescriptorTable<SafetyAdapterDescriptor> table_;
  std::vector<std::string> discovery_errors_;
};

// Supervises one run at a time: checks the interlock and arms the watchdog before the start,
// feeds it and watches the interlock and the estimated cumulative dose while running, and disarms
// at the end. Any exception of `arm` or `poll` is a stop condition for the caller.
class SafetySupervisor {
 public:
  using Clock = std::function<std::int64_t()>;

  // `clock` gives the monotonic time in ns (the time base of statuses and dose estimates).
  explicit SafetySupervisor(Clock clock = monotonic_ns);
  SafetySupervisor(const SafetySupervisor&) = delete;
  SafetySupervisor& operator=(const SafetySupervisor&) = delete;

  std::optional<SafetyInterlockStatus> last_status() const;
  bool running() const;

  // Refused while running; disconnects the installed adapter first. Null removes it.
  void install_adapter(std::shared_ptr<SafetyInterlockAdapter> adapter);
  // Requires a real adapter; connects when needed.
  SafetyInterlockStatus read_status();
  // Starts (or restarts) a run, or raises and leaves the run state as it was. The run starts from
  // the higher of the dose this supervisor carries and `cumulative_dose_mj_mm2`, and is judged
  // against it: a caller that has not yet seen the last stop's figure can neither lower the dose
  // nor pass a limit it already reached. A run still started is counted into it first.
  // `resume` says the board carries on from where the last run of the same estimate was stopped:
  // its first pass is then counted from the row the board was in at that stop, counted again in
  // full, and the passes after it as usual.
  // A fresh run's Start sends the board the preflight's `frames_within_limit` as its pattern count
  // whenever the count's four bytes hold it, after a confirmed LUT configuration (without one no
  // Start leaves): the board shows no frame past it, and no figure counts one. A resumed run keeps
  // the count the board already holds.
  SafetyPreflight arm(const SafetyLimits& limits, const SafetyRunEstimate& estimate,
                      double cumulative_dose_mj_mm2 = 0.0, bool resume = false);
  // Whether a Start that carries on the stopped run (`arm` with `resume`) may keep the count the
  // board holds: every frame the board will still light, the rows a resume shows again and the
  // frames left of its count, lies before the frame that would pass the cumulative limit in force.
  // A board without a count of ours keeps going as it is only when none would be sent now.
  bool resume_keeps_count(const SafetyLimits& limits, const SafetyRunEstimate& estimate,
                          double cumulative_dose_mj_mm2) const;
  // The running run's Start left for the board at `started_ns`: from here on its timeline (the
  // dose, the limit's deadline, the frames that fit, where a pause finds it) is counted from that
  // moment rather than from the arm, which comes before the LUT configuration that may take the
  // board a while. Taken once per run, and only when later than the arm; nothing when not running.
  void anchor_start(std::int64_t started_ns);
  // When the running run's timeline begins (the arm, or the Start once anchored); nothing when not
  // running.
  std::optional<std::int64_t> run_start_ns() const;
  // The stop condition the cumulative limit is by `at_ns`, should the running run have begun the
  // frame that carries the dose past it by then: "累计剂量估算已达到安全上限 <limit> mJ/mm²".
  // Nothing when not running, without the limit or before that frame.
  std::optional<std::string> cumulative_limit_reached(std::int64_t at_ns) const;
  // (estimated cumulative dose in mJ/mm², the status read by this poll). Raises on a stop
  // condition without changing the run state: an unsafe interlock, a failed watchdog, a sample
  // older than the arm allows, a cumulative limit the dose has passed or any adapter error.
  std::pair<double, std::optional<SafetyInterlockStatus>> poll();
  // The carried dose plus every frame the run has begun by `now_ns` (default: now), each counted
  // whole, up to the last the board's own count lets it show: an estimate from the run's timeline,
  // never a measurement.
  double estimated_cumulative_dose(std::optional<std::int64_t> now_ns = std::nullopt) const;
  // When the running run's next frame would carry the dose past the cumulative limit, on the
  // clock's time base: the moment its light must stop, which a poll from then on reports. Nothing
  // when not running, without a cumulative limit or when the run never gets there.
  std::optional<std::int64_t> limit_deadline_ns() const;
  // The frames the running run may show before the one that would carry the dose past the
  // cumulative limit (the frame at `limit_deadline_ns`), counted as the board counts them: the LUT
  // rows it plays from the Start (from the row a resumed run begins in), each row of the estimate
  // being `physical_frames / logical_frames` of them. Nothing when not running, without a
  // cumulative limit or when the run never gets there. The arm puts it on its preflight.
  std::optional<std::int64_t> frames_within_limit() const;
  // Ends the run and returns the dose, which stays carried until reset. `stopped_at_ns` is when
  // the board was confirmed stopped (default: now); the run's frames begun by then are counted.
  // `played_at_least_ns`, for a pause, is the least time the board can have played since its
  // Start: the host's clock places the pause no earlier than the board did, so the board may
  // have paused in an earlier row, which a resume then shows again.
  double stop(std::optional<std::int64_t> stopped_at_ns = std::nullopt,
              std::optional<std::int64_t> played_at_least_ns = std::nullopt);
  // The running run's Start never left for the board: the run ends with the dose it began from,
  // none of its own frames counted, and a resume of the run before it still carries on from where
  // that one was stopped. The watchdog is disarmed as `stop` does. Nothing when not running.
  void withdraw();
  // `stop`, then disconnect even when stopping failed.
  void shutdown();
  void reset_cumulative_dose();

 private:
  SafetyInterlockStatus accept(SafetyInterlockStatus status);
  void require_real_adapter() const;
  void connect();
  void disconnect();
  bool requirement() const;
  // Where within its pass the running run is at `at_ns`; nothing when not running or when a run
  // that does not repeat has played its pass.
  std::optional<std::int64_t> pass_position_ns(std::int64_t at_ns) const;
  // The carried dose plus every frame begun by `at_ns` on the running run's timeline; with
  // `within_count`, only those the board's count lets it show.
  double dose_on_timeline(std::int64_t at_ns, bool within_count) const;

  // What an arm begins: the dose it starts from, where its timeline begins in the pass, and, for a
  // resume, where the count the board holds ends on it.
  struct Plan {
    double carried_dose_mj_mm2 = 0.0;
    bool resumes = false;
    std::int64_t resume_offset_ns = 0;
    double skipped_dose_mj_mm2 = 0.0;
    std::int64_t resume_least_start_ns = 0;
    std::optional<std::int64_t> count_end_ns;
  };
  Plan plan(const SafetyRunEstimate& estimate, double cumulative_dose_mj_mm2, bool resume,
            std::int64_t now_ns) const;

  const Clock clock_;

  // Guards every field below. Reentrant because operations build on each other; it is held while
  // the adapter runs, so calls into a plug-in never overlap.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<SafetyInterlockAdapter> adapter_;
  bool connected_ = false;
  bool armed_ = false;
  SafetyLimits limits_;
  std::optional<SafetyRunEstimate> estimate_;
  std::optional<std::int64_t> start_ns_;
  // The running run's timeline was moved to the moment its Start left.
  bool anchored_ = false;
  // The running run's timeline begins this far into its pass, the rows before the row it begins in
  // (`skipped_dose_mj_mm2_`) left out: non-zero only for a resumed run.
  std::int64_t resume_offset_ns_ = 0;
  double skipped_dose_mj_mm2_ = 0.0;
  // Where, on the running run's timeline, the frame begins that the board's own count will not
  // show: its light ends there whatever becomes of a Stop. Nothing when the board holds no count of
  // this run's (none was sent, or it did not fit the count's four bytes).
  std::optional<std::int64_t> count_end_ns_;
  // Where within its pass the last run was when it stopped, for a resume of it.
  std::optional<std::int64_t> stopped_position_ns_;
  // Where its count ended, from the start of that pass.
  std::optional<std::int64_t> stopped_count_end_ns_;
  // The stopped run's place as the running run's arm found it, for a withdrawal of that arm.
  struct Stopped {
    std::optional<std::int64_t> position_ns;
    std::optional<std::int64_t> least_position_ns;
    std::optional<std::int64_t> count_end_ns;
  };
  Stopped armed_over_;
  // The earliest place the board can have stopped in, on the same pass as `stopped_position_ns_`
  // (negative: in the pass before it).
  std::optional<std::int64_t> stopped_least_position_ns_;
  // Where the row the board can at the earliest have resumed in begins, on the timeline of the
  // running run (negative: in the pass before its first): 0 for a fresh start.
  std::int64_t resume_least_start_ns_ = 0;
  double carried_dose_mj_mm2_ = 0.0;
  // The highest dose a poll of the running run reported; its stop never freezes less.
  double reported_dose_mj_mm2_ = 0.0;
  std::optional<SafetyInterlockStatus> last_status_;
};

}  // namespace dlpc900

#define QUORVEL_SAFETY_INTERLOCK_PLUGIN_IID "org.quorvel.SafetyInterlockPlugin/1"
Q_DECLARE_INTERFACE(dlpc900::SafetyInterlockPlugin, QUORVEL_SAFETY_INTERLOCK_PLUGIN_IID)
