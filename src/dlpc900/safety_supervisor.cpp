#include "dlpc900/safety_supervisor.hpp"

#include <algorithm>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

void SafetyAdapterDescriptor::validate() const {
  if (support::is_blank(key) || support::is_blank(label))
    throw ValueError("safety adapter key and label cannot be empty");
}

SafetyAdapterRegistry::SafetyAdapterRegistry(std::optional<std::vector<std::string>> plugin_folders)
    : plugin_folders_(plugin_folders ? std::move(*plugin_folders)
                                     : support::default_plugin_folders(ENTRY_POINT_GROUP)) {}

void SafetyAdapterRegistry::register_descriptor(SafetyAdapterDescriptor descriptor, bool replace) {
  descriptor.validate();
  const std::string key = descriptor.key;
  if (!table_.add(std::move(descriptor), replace))
    throw ValueError("safety adapter already registered: " + key);
}

std::vector<SafetyAdapterDescriptor> SafetyAdapterRegistry::descriptors() const {
  return table_.sorted_by_label();
}

std::shared_ptr<SafetyInterlockAdapter> SafetyAdapterRegistry::create(
    const std::string& key) const {
  const SafetyAdapterDescriptor* descriptor = table_.find(key);
  if (descriptor == nullptr) throw ValueError("未安装安全联锁适配器：" + key);
  std::shared_ptr<SafetyInterlockAdapter> adapter =
      descriptor->factory ? descriptor->factory() : nullptr;
  if (!adapter) throw TypeError("安全联锁适配器 " + key + " 未实现完整接口");
  if (adapter->simulated() != descriptor->simulated)
    throw TypeError("安全联锁适配器 " + key + " 的 simulated 声明不一致");
  return adapter;
}

std::vector<SafetyAdapterDescriptor> SafetyAdapterRegistry::discover_entry_points() {
  return support::discover_descriptors<SafetyInterlockPlugin>(
      ENTRY_POINT_GROUP, plugin_folders_,
      "safety interlock plug-in must supply a SafetyAdapterDescriptor or an iterable of them",
      [this](const SafetyAdapterDescriptor& descriptor) { register_descriptor(descriptor); },
      discovery_errors_);
}

SafetySupervisor::SafetySupervisor(Clock clock) : clock_(std::move(clock)) {}

std::optional<SafetyInterlockStatus> SafetySupervisor::last_status() const {
  std::lock_guard lock(mutex_);
  return last_status_;
}

bool SafetySupervisor::running() const {
  std::lock_guard lock(mutex_);
  return start_ns_.has_value();
}

bool SafetySupervisor::requirement() const {
  return limits_.require_interlock_closed || limits_.require_hardware_watchdog;
}

SafetyInterlockStatus SafetySupervisor::accept(SafetyInterlockStatus status) {
  if (std::optional<std::string> refused = status.refusal()) throw ValueError(*std::move(refused));
  if (status.adapter_id != adapter_->adapter_id())
    throw ValueError("安全联锁状态 adapter_id 与当前适配器不一致");
  if (status.simulated != adapter_->simulated())
    throw ValueError("安全联锁状态 simulated 声明不一致");
  last_status_ = status;
  return status;
}

void SafetySupervisor::require_real_adapter() const {
  if (!adapter_) throw RuntimeError("未安装真实安全联锁适配器");
  if (adapter_->simulated()) throw RuntimeError("模拟适配器不能满足真实安全联锁要求");
}

void SafetySupervisor::connect() {
  if (connected_) return;
  adapter_->connect();
  connected_ = true;
}

void SafetySupervisor::disconnect() {
  if (!adapter_ || !connected_) return;
  struct Forget {
    SafetySupervisor& self;
    ~Forget() {
      self.connected_ = false;
      self.armed_ = false;
      self.last_status_.reset();
    }
  } forget{*this};
  adapter_->disconnect();
}

void SafetySupervisor::install_adapter(std::shared_ptr<SafetyInterlockAdapter> adapter) {
  std::lock_guard lock(mutex_);
  if (start_ns_) throw RuntimeError("运行期间不能更换安全联锁适配器");
  disconnect();
  adapter_ = std::move(adapter);
  connected_ = false;
}

SafetyInterlockStatus SafetySupervisor::read_status() {
  std::lock_guard lock(mutex_);
  require_real_adapter();
  connect();
  return accept(adapter_->read_status());
}

namespace {

// The same rows at the same times in the pass, whatever each row's dose.
bool same_timeline(const SafetyRunEstimate& a, const SafetyRunEstimate& b) {
  if (a.cycle_us != b.cycle_us || a.repeat != b.repeat ||
      a.frame_light.size() != b.frame_light.size())
    return false;
  for (std::size_t i = 0; i < a.frame_light.size(); ++i)
    if (a.frame_light[i].start_us != b.frame_light[i].start_us) return false;
  return true;
}

// Where the row holding `at_ns` (on the timeline's passes from 0 on) begins, and its light.
std::int64_t row_start_ns(const SafetyRunEstimate& estimate, std::int64_t at_ns) {
  const std::int64_t cycle_ns = estimate.cycle_us * 1000;
  if (cycle_ns <= 0 || at_ns < 0) return 0;
  const std::int64_t into_pass = at_ns % cycle_ns;
  std::int64_t start_ns = 0;
  for (const SafetyFrameLight& frame : estimate.frame_light)
    if (frame.start_us * 1000 <= into_pass) start_ns = std::max(start_ns, frame.start_us * 1000);
  return at_ns - into_pass + start_ns;
}

double row_dose(const SafetyRunEstimate& estimate, std::int64_t at_ns) {
  if (!estimate.cycle_dose_mj_mm2 || estimate.cycle_us <= 0) return 0.0;
  if (estimate.frame_light.empty()) return *estimate.cycle_dose_mj_mm2;
  const std::int64_t start_in_pass = row_start_ns(estimate, at_ns) % (estimate.cycle_us * 1000);
  double dose = 0.0;
  for (const SafetyFrameLight& frame : estimate.frame_light)
    if (frame.start_us * 1000 == start_in_pass) dose += frame.dose_mj_mm2;
  return dose;
}

// The rows of a pass a resumed board may show before it reaches the row holding `position`
// (ns into the pass), when it paused at the earliest at `least` (ns, on the same pass, negative in
// the pass before): their light, and where the first of them begins.
struct RowsBetween {
  double dose_mj_mm2 = 0.0;
  std::int64_t first_start_ns = 0;
};

RowsBetween rows_between(const SafetyRunEstimate& estimate, std::int64_t least,
                         std::int64_t position) {
  const std::int64_t cycle_ns = estimate.cycle_us * 1000;
  if (cycle_ns <= 0 || least >= position) return {0.0, row_start_ns(estimate, position)};
  // A run that does not repeat has no pass before its first.
  if (!estimate.repeat) least = std::max<std::int64_t>(0, least);
  // Moved by whole passes so that both lie on the timeline's passes from 0 on.
  const std::int64_t shift = least < 0 ? (-least + cycle_ns - 1) / cycle_ns * cycle_ns : 0;
  const std::int64_t from = least + shift;
  const std::int64_t to = position + shift;
  // The frames begun by `to` less its own row, less those begun by `from` less its own row.
  const double dose = (estimate.dose_begun_by(to) - row_dose(estimate, to)) -
                      (estimate.dose_begun_by(from) - row_dose(estimate, from));
  return {std::max(0.0, dose), row_start_ns(estimate, from) - shift};
}

// The frames a run begun at `least_start_ns` (on its passes from 0 on; negative: in the pass
// before) shows before the one at `after_ns`, counted as the board counts them: LUT rows, each row
// of the estimate being `physical_frames / logical_frames` of them. Nothing past what a count can
// say.
std::optional<std::int64_t> board_frames_before(const SafetyRunEstimate& estimate,
                                                std::int64_t least_start_ns,
                                                std::int64_t after_ns) {
  // Without rows laid out, a pass counts as one frame at its start.
  const std::vector<SafetyFrameLight>& rows = estimate.frame_light;
  const std::int64_t rows_per_pass = rows.empty() ? 1 : static_cast<std::int64_t>(rows.size());
  const std::int64_t cycle_ns = estimate.cycle_us * 1000;
  // The rows of the timeline that have begun by `at_ns` (the row beginning then included).
  const auto begun_by = [&](std::int64_t at_ns) {
    std::int64_t begun = at_ns / cycle_ns * rows_per_pass;
    const std::int64_t into_pass = at_ns % cycle_ns;
    if (rows.empty()) return begun + 1;
    for (const SafetyFrameLight& row : rows)
      if (row.start_us * 1000 <= into_pass) ++begun;
    return begun;
  };
  // Both moved by whole passes off a start in the pass before.
  const std::int64_t shift =
      least_start_ns < 0 ? (-least_start_ns + cycle_ns - 1) / cycle_ns * cycle_ns : 0;
  const std::int64_t frames =
      std::max<std::int64_t>(0, begun_by(after_ns + shift) - begun_by(least_start_ns + shift));
  // A row the strategy splits into sub-frames (temporal PWM) is that many rows on the board.
  const std::int64_t board_rows = std::max<std::int64_t>(
      1, std::max<std::int64_t>(1, estimate.physical_frames) / rows_per_pass);
  if (frames > std::numeric_limits<std::int64_t>::max() / board_rows) return std::nullopt;
  return frames * board_rows;
}

// The largest pattern count a LUT configuration carries (four bytes): a run that fits more frames
// gets none, and only a Stop ends it at its limit.
constexpr std::int64_t MAX_PATTERN_COUNT = 4294967295LL;

}  // namespace

std::optional<std::int64_t> SafetySupervisor::pass_position_ns(std::int64_t at_ns) const {
  if (!start_ns_ || !estimate_ || estimate_->cycle_us <= 0) return std::nullopt;
  const std::int64_t cycle_ns = estimate_->cycle_us * 1000;
  const std::int64_t position = std::max<std::int64_t>(0, at_ns - *start_ns_) + resume_offset_ns_;
  if (!estimate_->repeat && position >= cycle_ns) return std::nullopt;
  return position % cycle_ns;
}

SafetyPreflight SafetySupervisor::arm(const SafetyLimits& limits, const SafetyRunEstimate& estimate,
                                      double cumulative_dose_mj_mm2, bool resume) {
  std::lock_guard lock(mutex_);
  limits.validate();
  const bool interlock_or_watchdog =
      limits.require_interlock_closed || limits.require_hardware_watchdog;
  std::optional<SafetyInterlockStatus> status;
  if (interlock_or_watchdog) {
    require_real_adapter();
    connect();
    status = accept(adapter_->read_status());
  }
  SafetyPreflight preflight = evaluate_preflight(
      limits, estimate,
      plan(estimate, cumulative_dose_mj_mm2, resume, clock_()).carried_dose_mj_mm2, status,
      clock_());
  preflight.require_accepted();

  if (limits.require_hardware_watchdog) {
    try {
      const SafetyInterlockStatus armed =
          accept(adapter_->arm_watchdog(limits.watchdog_timeout_ms));
      if (!(armed.watchdog_armed && armed.watchdog_healthy))
        throw RuntimeError("真实硬件看门狗未能进入 ARMED/HEALTHY 状态");
      armed_ = true;
    } catch (...) {
      try {
        adapter_->disarm_watchdog();
      } catch (...) {
        // The arming failure is the one to report.
      }
      armed_ = false;
      throw;
    }
  }

  const std::int64_t now = clock_();
  const Plan planned = plan(estimate, cumulative_dose_mj_mm2, resume, now);
  carried_dose_mj_mm2_ = planned.carried_dose_mj_mm2;
  reported_dose_mj_mm2_ = carried_dose_mj_mm2_;
  resume_offset_ns_ = planned.resume_offset_ns;
  skipped_dose_mj_mm2_ = planned.skipped_dose_mj_mm2;
  resume_least_start_ns_ = planned.resume_least_start_ns;
  armed_over_ =
      start_ns_ ? Stopped{}
                : Stopped{stopped_position_ns_, stopped_least_position_ns_, stopped_count_end_ns_};
  stopped_position_ns_.reset();
  stopped_least_position_ns_.reset();
  stopped_count_end_ns_.reset();
  limits_ = limits;
  estimate_ = estimate;
  start_ns_ = now;
  anchored_ = false;
  count_end_ns_ = planned.count_end_ns;
  preflight.frames_within_limit = frames_within_limit();
  // A fresh Start sends the frames that fit as the board's count, which ends its light at the
  // limit's frame.
  if (!planned.resumes && preflight.frames_within_limit &&
      *preflight.frames_within_limit <= MAX_PATTERN_COUNT)
    count_end_ns_ = estimate_->first_frame_past(carried_dose_mj_mm2_ - skipped_dose_mj_mm2_,
                                                *limits_.max_cumulative_dose_mj_mm2);
  return preflight;
}

SafetySupervisor::Plan SafetySupervisor::plan(const SafetyRunEstimate& estimate,
                                              double cumulative_dose_mj_mm2, bool resume,
                                              std::int64_t now_ns) const {
  Plan planned;
  // The dose this supervisor owns wins over a caller's older figure; a run still started adds
  // what it has given so far.
  const double carried = start_ns_ ? estimated_cumulative_dose(now_ns) : carried_dose_mj_mm2_;
  planned.carried_dose_mj_mm2 = std::max(carried, cumulative_dose_mj_mm2);
  // A resumed board starts inside the row it was stopped in, which is counted again in full: the
  // timeline may run ahead of the board by up to that row, never behind it.
  // The board holds its place in the pass whatever the light is priced at now: a resume keeps
  // that place as long as the rows and their timing are the same.
  std::optional<std::int64_t> position =
      start_ns_ ? pass_position_ns(now_ns) : stopped_position_ns_;
  const std::optional<std::int64_t> least = start_ns_ ? position : stopped_least_position_ns_;
  std::optional<std::int64_t> count_end = stopped_count_end_ns_;
  if (start_ns_) {
    count_end.reset();
    if (position && count_end_ns_)
      count_end = *count_end_ns_ -
                  (std::max<std::int64_t>(0, now_ns - *start_ns_) + resume_offset_ns_ - *position);
  }
  if (!resume || !estimate_ || !same_timeline(*estimate_, estimate) || !position) return planned;
  planned.resumes = true;
  planned.resume_offset_ns = *position;
  planned.count_end_ns = count_end;
  std::int64_t row_start_us = 0;
  for (const SafetyFrameLight& frame : estimate.frame_light)
    if (frame.start_us * 1000 <= *position) row_start_us = std::max(row_start_us, frame.start_us);
  for (const SafetyFrameLight& frame : estimate.frame_light)
    if (frame.start_us < row_start_us) planned.skipped_dose_mj_mm2 += frame.dose_mj_mm2;
  // The board shows again the row it really paused in, which may lie before the one the host's
  // clock places the pause in: the rows from there up to that one are counted at the resume.
  const RowsBetween rows = rows_between(estimate, least.value_or(*position), *position);
  planned.skipped_dose_mj_mm2 -= rows.dose_mj_mm2;
  planned.resume_least_start_ns = rows.first_start_ns;
  return planned;
}

bool SafetySupervisor::resume_keeps_count(const SafetyLimits& limits,
                                          const SafetyRunEstimate& estimate,
                                          double cumulative_dose_mj_mm2) const {
  std::lock_guard lock(mutex_);
  if (!limits.max_cumulative_dose_mj_mm2) return true;
  const Plan planned = plan(estimate, cumulative_dose_mj_mm2, true, clock_());
  // Nowhere known to carry on from: the run starts again with the count that fits.
  if (!planned.resumes) return false;
  const std::optional<std::int64_t> after =
      estimate.first_frame_past(planned.carried_dose_mj_mm2 - planned.skipped_dose_mj_mm2,
                                *limits.max_cumulative_dose_mj_mm2);
  if (!planned.count_end_ns) {
    const std::optional<std::int64_t> frames =
        after ? board_frames_before(estimate, planned.resume_least_start_ns, *after) : std::nullopt;
    return !frames || *frames > MAX_PATTERN_COUNT;
  }
  // The rows shown again come before the frames left of the count, on the same timeline.
  return !after || *planned.count_end_ns <= *after;
}

void SafetySupervisor::anchor_start(std::int64_t started_ns) {
  std::lock_guard lock(mutex_);
  if (!start_ns_ || anchored_ || started_ns <= *start_ns_) return;
  start_ns_ = started_ns;
  anchored_ = true;
}

std::optional<std::int64_t> SafetySupervisor::run_start_ns() const {
  std::lock_guard lock(mutex_);
  return start_ns_;
}

std::optional<std::string> SafetySupervisor::cumulative_limit_reached(std::int64_t at_ns) const {
  std::lock_guard lock(mutex_);
  // The run's timeline reaching the limit's frame is the stop condition, whether the board's count
  // ends the light there by itself or not.
  if (!start_ns_ || !limits_.max_cumulative_dose_mj_mm2 ||
      !passes_dose_limit(dose_on_timeline(at_ns, false), *limits_.max_cumulative_dose_mj_mm2))
    return std::nullopt;
  return support::format("累计剂量估算已达到安全上限 %g mJ/mm²",
                         *limits_.max_cumulative_dose_mj_mm2);
}

std::pair<double, std::optional<SafetyInterlockStatus>> SafetySupervisor::poll() {
  std::lock_guard lock(mutex_);
  if (!start_ns_) return {carried_dose_mj_mm2_, last_status_};

  std::optional<SafetyInterlockStatus> status;
  if (adapter_ && requirement()) {
    status = accept(armed_ ? adapter_->feed_watchdog() : adapter_->read_status());
    // An adapter that keeps handing back an old sample says nothing about the door now: the
    // staleness rule of the arm holds for every poll, whatever the old sample shows.
    const double max_age_ms = limits_.interlock_status_max_age_ms();
    try {
      status->validate(max_age_ms, clock_());
    } catch (const ValueError&) {
      throw RuntimeError(support::format(
          "运行中安全联锁状态已过期（超过 %g ms），无法确认门盖、急停与看门狗状态", max_age_ms));
    }
    if (limits_.require_interlock_closed && !status->safe())
      throw RuntimeError("运行中门盖/急停联锁变为不安全状态");
    if (limits_.require_hardware_watchdog && !(status->watchdog_healthy && status->watchdog_armed))
      throw RuntimeError("运行中真实硬件看门狗失效");
  }

  const std::int64_t now = clock_();
  const double dose = estimated_cumulative_dose(now);
  if (const std::optional<std::string> reached = cumulative_limit_reached(now))
    throw RuntimeError(*reached);
  reported_dose_mj_mm2_ = std::max(reported_dose_mj_mm2_, dose);
  return {dose, status};
}

double SafetySupervisor::estimated_cumulative_dose(std::optional<std::int64_t> now_ns) const {
  std::lock_guard lock(mutex_);
  return dose_on_timeline(now_ns ? *now_ns : clock_(), true);
}

double SafetySupervisor::dose_on_timeline(std::int64_t at_ns, bool within_count) const {
  if (!start_ns_ || !estimate_ || !estimate_->cycle_dose_mj_mm2 || estimate_->cycle_us <= 0)
    return carried_dose_mj_mm2_;
  std::int64_t position = std::max<std::int64_t>(0, at_ns - *start_ns_) + resume_offset_ns_;
  // The frame at the count's end is the first the board does not show.
  if (within_count && count_end_ns_) position = std::min(position, *count_end_ns_ - 1);
  return std::max(carried_dose_mj_mm2_, (carried_dose_mj_mm2_ - skipped_dose_mj_mm2_) +
                                            estimate_->dose_begun_by(position));
}

std::optional<std::int64_t> SafetySupervisor::limit_deadline_ns() const {
  std::lock_guard lock(mutex_);
  if (!start_ns_ || !estimate_ || !limits_.max_cumulative_dose_mj_mm2) return std::nullopt;
  const std::optional<std::int64_t> after = estimate_->first_frame_past(
      carried_dose_mj_mm2_ - skipped_dose_mj_mm2_, *limits_.max_cumulative_dose_mj_mm2);
  if (!after) return std::nullopt;
  // On a resumed timeline a frame before the row it begins in is already counted at the start.
  return *start_ns_ + std::max<std::int64_t>(0, *after - resume_offset_ns_);
}

std::optional<std::int64_t> SafetySupervisor::frames_within_limit() const {
  std::lock_guard lock(mutex_);
  if (!start_ns_ || !estimate_ || !limits_.max_cumulative_dose_mj_mm2 || estimate_->cycle_us <= 0)
    return std::nullopt;
  const std::optional<std::int64_t> after = estimate_->first_frame_past(
      carried_dose_mj_mm2_ - skipped_dose_mj_mm2_, *limits_.max_cumulative_dose_mj_mm2);
  if (!after) return std::nullopt;
  // The frame at `after` is the first that must not show; a resumed run begins in the row that
  // holds its offset, or at the earliest in the row its pause may have come in, the rows before it
  // not being shown again.
  return board_frames_before(*estimate_, resume_least_start_ns_, *after);
}

double SafetySupervisor::stop(std::optional<std::int64_t> stopped_at_ns,
                              std::optional<std::int64_t> played_at_least_ns) {
  std::lock_guard lock(mutex_);
  if (!start_ns_) return carried_dose_mj_mm2_;
  // A board confirmed stopped before the last poll gave no frame after it, but the figure that
  // poll reported stands.
  const double dose = std::max(estimated_cumulative_dose(stopped_at_ns), reported_dose_mj_mm2_);
  const std::int64_t at = stopped_at_ns ? *stopped_at_ns : clock_();
  stopped_position_ns_ = pass_position_ns(at);
  stopped_least_position_ns_ = stopped_position_ns_;
  if (stopped_position_ns_ && played_at_least_ns) {
    // Both on the running run's timeline, then on the pass of the host's place.
    const std::int64_t upper = std::max<std::int64_t>(0, at - *start_ns_) + resume_offset_ns_;
    const std::int64_t least =
        std::min(upper, resume_least_start_ns_ + std::max<std::int64_t>(0, *played_at_least_ns));
    stopped_least_position_ns_ = *stopped_position_ns_ - (upper - least);
  }
  // The count's end, carried to the pass the board stopped in for a resume.
  stopped_count_end_ns_.reset();
  if (stopped_position_ns_ && count_end_ns_)
    stopped_count_end_ns_ = *count_end_ns_ - (std::max<std::int64_t>(0, at - *start_ns_) +
                                              resume_offset_ns_ - *stopped_position_ns_);
  start_ns_.reset();
  count_end_ns_.reset();
  carried_dose_mj_mm2_ = dose;
  if (adapter_ && armed_) {
    try {
      accept(adapter_->disarm_watchdog());
    } catch (...) {
      armed_ = false;
      throw;
    }
    armed_ = false;
  }
  return dose;
}

void SafetySupervisor::withdraw() {
  std::lock_guard lock(mutex_);
  if (!start_ns_) return;
  start_ns_.reset();
  count_end_ns_.reset();
  stopped_position_ns_ = armed_over_.position_ns;
  stopped_least_position_ns_ = armed_over_.least_position_ns;
  stopped_count_end_ns_ = armed_over_.count_end_ns;
  if (adapter_ && armed_) {
    try {
      accept(adapter_->disarm_watchdog());
    } catch (...) {
      armed_ = false;
      throw;
    }
    armed_ = false;
  }
}

void SafetySupervisor::shutdown() {
  std::lock_guard lock(mutex_);
  try {
    stop();
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
}

void SafetySupervisor::reset_cumulative_dose() {
  std::lock_guard lock(mutex_);
  if (start_ns_) throw RuntimeError("运行期间不能重置累计剂量");
  carried_dose_mj_mm2_ = 0.0;
}

}  // namespace dlpc900
