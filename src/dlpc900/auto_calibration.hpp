#pragma once
// Automatic optical calibration: the DMD shows each gray level of a plan over the whole field, a
// real power meter reads the irradiance several times, and the stable, dark-corrected readings
// become calibration points for the operator to review. The DMD comes in as two callbacks and the
// meter as an adapter from an installed plug-in, so nothing here knows of USB. Simulated meters
// can be listed but never make or accept an absolute calibration.

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/domain/optics.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900 {

// One reading of a power meter.
struct PowerMeterReading {
  double irradiance_mw_mm2 = 0.0;
  // The meter's monotonic time stamp.
  std::int64_t monotonic_ns = 0;
  bool overload = false;
  bool stable = true;

  // ValueError on the first broken rule: finite non-negative irradiance, time stamp >= 0, no
  // overload, stable.
  void validate() const;
};

// What a plug-in's meter offers. Operations block until done and raise on failure.
class PowerMeterAdapter {
 public:
  virtual ~PowerMeterAdapter() = default;

  virtual std::string adapter_id() const = 0;
  // Shown to the operator and stored as the instrument.
  virtual std::string label() const = 0;
  virtual bool simulated() const = 0;

  virtual void connect() = 0;
  virtual void configure(double wavelength_nm, const std::string& measurement_plane) = 0;
  virtual PowerMeterReading read_irradiance() = 0;
  virtual void disconnect() = 0;
};

struct PowerMeterDescriptor {
  std::string key;
  std::string label;
  // Makes a new adapter on every call.
  std::function<std::shared_ptr<PowerMeterAdapter>()> factory;
  bool simulated = false;
  std::string vendor;

  // ValueError when the key or label is blank.
  void validate() const;
};

// The interface of a plug-in library of the group: its root object implements it.
class PowerMeterPlugin {
 public:
  virtual ~PowerMeterPlugin() = default;
  virtual std::vector<PowerMeterDescriptor> descriptors() = 0;
};

// Used on the GUI thread only; a rescan builds a new registry.
class PowerMeterRegistry {
 public:
  static constexpr const char* ENTRY_POINT_GROUP = "quorvel.power_meters";

  // Plug-ins are looked for in `plugin_folders`, by default the group's folder beside the
  // executable.
  explicit PowerMeterRegistry(std::optional<std::vector<std::string>> plugin_folders = {});

  // ValueError for an invalid descriptor or, without `replace`, a key already registered.
  void register_descriptor(PowerMeterDescriptor descriptor, bool replace = false);
  // Sorted by case-folded label; equal labels keep registration order.
  std::vector<PowerMeterDescriptor> descriptors() const;
  // A new adapter from the key's factory, checked against its descriptor.
  std::shared_ptr<PowerMeterAdapter> create(const std::string& key) const;
  // Registers the descriptors of every installed plug-in and returns those newly registered, in
  // order. Failures of single plug-ins go to `discovery_errors`; nothing is raised.
  std::vector<PowerMeterDescriptor> discover_entry_points();
  const std::vector<std::string>& discovery_errors() const { return discovery_errors_; }

 private:
  std::vector<std::string> plugin_folders_;
  support::DescriptorTable<PowerMeterDescriptor> table_;
  std::vector<std::string> discovery_errors_;
};

struct AutomaticCalibrationPlan {
  // 2..256 strictly increasing gray levels 0..255.
  std::vector<std::int64_t> gray_values;
  std::int64_t samples_per_point = 5;
  // Wait after showing a gray.
  std::int64_t settle_ms = 500;
  // Wait between two readings of one gray.
  std::int64_t sample_interval_ms = 50;
  double max_cv_percent = 5.0;
  // Needs gray 0 in the plan.
  bool subtract_dark = true;
  bool require_monotonic = true;

  void validate() const;
  // SHA-256 (lower-case hex) of the canonical JSON of the seven fields; validates first.
  std::string fingerprint() const;
};

struct AutomaticCalibrationPoint {
  int gray_value = 0;
  // Dark-corrected, >= 0.
  double irradiance_mw_mm2 = 0.0;
  double sample_mean_mw_mm2 = 0.0;
  // Population standard deviation.
  double sample_stdev_mw_mm2 = 0.0;
  double cv_percent = 0.0;
  // The raw irradiances in reading order.
  std::vector<double> samples;
};

struct AutomaticCalibrationResult {
  std::string adapter_id;
  std::string instrument;
  // Local time with UTC offset, to the second: 2026-03-01T14:05:09+08:00.
  std::string measured_at;
  std::string plan_sha256;
  std::vector<AutomaticCalibrationPoint> points;

  std::vector<domain::CalibrationPoint> calibration_points() const;
};

// The cancel flag ended the sweep.
class AutomaticCalibrationCancelled : public RuntimeError {
 public:
  AutomaticCalibrationCancelled() : RuntimeError("自动光学校准已取消") {}
  // The operator declined before the sweep began, which ends it the same way.
  explicit AutomaticCalibrationCancelled(std::string message) : RuntimeError(std::move(message)) {}
  const char* type_name() const noexcept override { return "AutomaticCalibrationCancelled"; }
};

// (points done, total points, current gray, phase "display", "measure" or "accepted").
using CalibrationProgress =
    std::function<void(int done, int total, int gray, std::string_view phase)>;

// Blocks up to `duration` or until `cancel` is requested; true when cancelled.
using CancellableWait =
    std::function<bool(const std::stop_token& cancel, std::chrono::milliseconds duration)>;

// Waits on a condition variable tied to the stop token, so a cancel wakes it at once.
bool wait_cancellable(const std::stop_token& cancel, std::chrono::milliseconds duration);

// The gray list an operator typed: values separated by commas, semicolons (also full-width) or
// white space; validated as a plan without dark subtraction.
std::vector<std::int64_t> parse_gray_values(std::string_view text);

// Runs the sweep on the calling thread (the device worker). `display_gray` blocks until the DMD
// shows the gray; `safe_stop` stops the DMD and is called exactly once on every exit after the
// checks of the arguments; `progress` must not block. `wait` serves the settle and sample-interval
// waits (tests inject their own).
AutomaticCalibrationResult run_automatic_calibration(
    const AutomaticCalibrationPlan& plan, PowerMeterAdapter& adapter, double wavelength_nm,
    const std::string& measurement_plane, const std::function<void(int gray)>& display_gray,
    const std::function<void()>& safe_stop, const CalibrationProgress& progress = {},
    std::stop_token cancel_event = {}, const CancellableWait& wait = wait_cancellable);

}  // namespace dlpc900

#define QUORVEL_POWER_METER_PLUGIN_IID "org.quorvel.PowerMeterPlugin/1"
Q_DECLARE_INTERFACE(dlpc900::PowerMeterPlugin, QUORVEL_POWER_METER_PLUGIN_IID)
