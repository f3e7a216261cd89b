/*
 * Measures irradiance against gray level with a power meter. A typed list becomes gray values that
 * pass the plan's checks, the registry creates the adapter for a key, and
 * run_automatic_calibration shows each level, waits, samples and averages. Plan and arguments are
 * checked before the hardware is touched; once the run has begun, the display is stopped, and a
 * connected meter released, before any failure is rethrown. Cancellation travels by stop token,
 * looked at between steps and during waits. Only a complete run yields a result, which carries the
 * plan's fingerprint.
 */
#include "dlpc900/auto_calibration.hpp"

#include <QString>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>

#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

using support::format;

namespace {

constexpr std::string_view kDisplay = "display";
constexpr std::string_view kMeasure = "measure";
constexpr std::string_view kAccepted = "accepted";

// Python's notion of white space, which the gray list is split at (U+3000 among it).
bool is_space(QChar c) {
  const char16_t u = c.unicode();
  // QChar::isSpace leaves out U+001C to U+001F, which Python's str.split() treats as white space.
  return c.isSpace() || (u >= 0x1c && u <= 0x1f);
}

// One token as a decimal integer; digits of any script count, as they do in the typed list.
std::int64_t parse_gray_token(const QString& token) {
  // Only decimal digits are mapped, so full-width １２ becomes "12"; other characters pass through
  // for the integer parser to judge.
  std::string ascii;
  for (QChar c : token)
    ascii += c.category() == QChar::Number_DecimalDigit
                 ? std::string(1, static_cast<char>('0' + c.digitValue()))
                 : QString(c).toStdString();
  try {
    return support::py_int(support::Value(ascii));
  } catch (const ValueError&) {
  }
  // Integers beyond 64 bits stay out of range, so that validation names the range.
  std::string_view digits = ascii;
  // Tells a well-formed but huge integer from text that is no number. 99999999999999999999 becomes
  // the int64 maximum, which can never pass the 0..255 check; single underscores between digits
  // are allowed, as in Python.
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(),
                  [](char d) { return (d >= '0' && d <= '9') || d == '_'; }) &&
      digits.front() != '_' && digits.back() != '_' && digits.find("__") == std::string_view::npos)
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  throw ValueError("灰度值必须是整数：" + token.toStdString());
}

std::string local_iso_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // strftime returns 0 when the text does not fit, which leaves an empty string that the length
  // check below passes over.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out(text, n);
  // strftime writes +0800; ISO 8601 extended form is +08:00.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// Statistics of one accepted gray level before the dark level is subtracted; cv is in percent.
struct Measured {
  std::int64_t gray;
  std::vector<double> samples;
  double mean;
  double stdev;
  double cv;
};

}  // namespace

void PowerMeterReading::validate() const {
  // The finite test is needed beside the sign test, since NaN < 0.0 is false.
  if (!std::isfinite(irradiance_mw_mm2) || irradiance_mw_mm2 < 0.0)
    throw ValueError("功率计辐照度必须是非负有限数值");
  if (monotonic_ns < 0) throw ValueError("功率计单调时间戳不能为负数");
  if (overload) throw ValueError("功率计报告过载；请降低光强或更换量程");
  if (!stable) throw ValueError("功率计报告读数尚未稳定");
}

void PowerMeterDescriptor::validate() const {
  if (support::is_blank(key)) throw ValueError("power-meter adapter key cannot be empty");
  if (support::is_blank(label)) throw ValueError("power-meter adapter label cannot be empty");
}

// nullopt selects the default folders of the entry point group; a given list is used as it stands,
// even when empty.
PowerMeterRegistry::PowerMeterRegistry(std::optional<std::vector<std::string>> plugin_folders)
    : plugin_folders_(plugin_folders ? std::move(*plugin_folders)
                                     : support::default_plugin_folders(ENTRY_POINT_GROUP)) {}

void PowerMeterRegistry::register_descriptor(PowerMeterDescriptor descriptor, bool replace) {
  descriptor.validate();
  // Copied first because the descriptor is moved into the table before the error message needs its
  // key.
  const std::string key = descriptor.key;
  if (!table_.add(std::move(descriptor), replace))
    throw ValueError("power-meter adapter already registered: " + key);
}

std::vector<PowerMeterDescriptor> PowerMeterRegistry::descriptors() const {
  return table_.sorted_by_label();
}

std::shared_ptr<PowerMeterAdapter> PowerMeterRegistry::create(const std::string& key) const {
  const PowerMeterDescriptor* descriptor = table_.find(key);
  if (descriptor == nullptr) throw ValueError("未安装功率计适配器：" + key);
  // A missing factory and a factory that returns null end in the same TypeError.
  std::shared_ptr<PowerMeterAdapter> adapter =
      descriptor->factory ? descriptor->factory() : nullptr;
  if (!adapter) throw TypeError("功率计适配器 " + key + " 未实现完整接口");
  // The flag in the descriptor must agree with the adapter's own answer, which is the one
  // run_automatic_calibration goes by when it refuses simulated meters.
  if (adapter->simulated() != descriptor->simulated)
    throw TypeError("功率计适配器 " + key + " 的 simulated 声明不一致");
  return adapter;
}

std::vector<PowerMeterDescriptor> PowerMeterRegistry::discover_entry_points() {
  // Each descriptor found goes through register_descriptor, so plug-ins meet the same validation
  // and duplicate check as direct registrations.
  return support::discover_descriptors<PowerMeterPlugin>(
      ENTRY_POINT_GROUP, plugin_folders_,
      "power-meter plug-in must return PowerMeterDescriptor or an iterable",
      [this](const PowerMeterDescriptor& descriptor) { register_descriptor(descriptor); },
      discovery_errors_);
}

void AutomaticCalibrationPlan::validate() const {
  // The size comes first, so front() and back() below never meet an empty list.
  if (gray_values.size() < 2 || gray_values.size() > 256)
    throw ValueError("自动标定必须包含 2～256 个灰度点");
  // Looks for a neighbour that is not larger: 0, 128, 128 fails on its last pair. Once the order
  // holds, checking the two ends bounds the whole list, and a gray 0 can only be the first value.
  if (std::adjacent_find(gray_values.begin(), gray_values.end(),
                         [](std::int64_t a, std::int64_t b) { return a >= b; }) !=
      gray_values.end())
    throw ValueError("自动标定灰度必须唯一并严格递增");
  if (gray_values.front() < 0 || gray_values.back() > 255)
    throw ValueError("自动标定灰度必须位于 0..255");
  if (subtract_dark && gray_values.front() != 0) throw ValueError("启用暗电平扣除时必须包含灰度 0");
  if (samples_per_point < 1 || samples_per_point > 100)
    throw ValueError("每点采样次数必须位于 1..100");
  if (settle_ms < 0 || settle_ms > 60000) throw ValueError("稳定等待必须位于 0..60000 ms");
  if (sample_interval_ms < 0 || sample_interval_ms > 10000)
    throw ValueError("采样间隔必须位于 0..10000 ms");
  if (!(std::isfinite(max_cv_percent) && max_cv_percent > 0.0 && max_cv_percent <= 100.0))
    throw ValueError("最大 CV 必须位于 0..100%");
}

std::string AutomaticCalibrationPlan::fingerprint() const {
  // An invalid plan throws here instead of getting a fingerprint.
  validate();
  support::List grays(gray_values.begin(), gray_values.end());
  return support::fingerprint(support::Map{
      {"gray_values", std::move(grays)},
      {"samples_per_point", samples_per_point},
      {"settle_ms", settle_ms},
      {"sample_interval_ms", sample_interval_ms},
      {"max_cv_percent", max_cv_percent},
      {"subtract_dark", subtract_dark},
      {"require_monotonic", require_monotonic},
  });
}

// Keeps only gray value and irradiance; the samples and their statistics stay in the result.
std::vector<domain::CalibrationPoint> AutomaticCalibrationResult::calibration_points() const {
  std::vector<domain::CalibrationPoint> out;
  out.reserve(points.size());
  for (const auto& point : points)
    out.push_back({.gray_value = point.gray_value, .irradiance_mw_mm2 = point.irradiance_mw_mm2});
  return out;
}

bool wait_cancellable(const std::stop_token& cancel, std::chrono::milliseconds duration) {
  std::mutex mutex;  // guards nothing: the stop token carries the state
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up cannot end the wait early; only the
  // timeout or a stop request does.
  woken.wait_for(lock, cancel, duration, [] { return false; });
  return cancel.stop_requested();
}

std::vector<std::int64_t> parse_gray_values(std::string_view text) {
  QString normalized = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  normalized.replace(QStringLiteral("，"), QStringLiteral(","))
      .replace(QStringLiteral(";"), QStringLiteral(","))
      .replace(QStringLiteral("；"), QStringLiteral(","));
  std::vector<std::int64_t> values;
  for (const QString& part : normalized.split(QChar(','))) {
    QString token;
    // The added space closes the last token of each part. "0 64,128" gives 0, 64, 128, and an
    // empty part between two commas gives nothing.
    for (QChar c : part + QChar(' ')) {
      if (!is_space(c)) {
        token += c;
      } else if (!token.isEmpty()) {
        values.push_back(parse_gray_token(token));
        token.clear();
      }
    }
  }
  // Dark subtraction is turned off for this check so that a list without gray 0 is accepted;
  // order, range and count still apply.
  AutomaticCalibrationPlan{.gray_values = values, .subtract_dark = false}.validate();
  return values;
}

AutomaticCalibrationResult run_automatic_calibration(
    const AutomaticCalibrationPlan& plan, PowerMeterAdapter& adapter, double wavelength_nm,
    const std::string& measurement_plane, const std::function<void(int gray)>& display_gray,
    const std::function<void()>& safe_stop, const CalibrationProgress& progress,
    std::stop_token cancel_event, const CancellableWait& wait) {
  // Errors up to the try block leave the hardware untouched, so they throw directly without
  // safe_stop().
  plan.validate();
  if (adapter.simulated()) throw ValueError("模拟功率计不能生成或验收绝对光学校准");
  const std::string plane = QString::fromStdString(measurement_plane).trimmed().toStdString();
  if (plane.empty()) throw ValueError("自动标定必须指定测量平面");
  if (!std::isfinite(wavelength_nm) || wavelength_nm <= 0.0)
    throw ValueError("自动标定波长必须为正有限数值");

  const int total = static_cast<int>(plan.gray_values.size());
  auto report = [&](int done, std::int64_t gray, std::string_view phase) {
    if (progress) progress(done, total, static_cast<int>(gray), phase);
  };
  auto check = [&] {
    if (cancel_event.stop_requested()) throw AutomaticCalibrationCancelled();
  };
  // Every wait ends in a cancellation check, also with a zero duration or when the supplied wait
  // function returns false although a stop was requested.
  auto pause = [&](std::int64_t ms) {
    if (ms <= 0) return check();
    if (wait(cancel_event, std::chrono::milliseconds(ms))) throw AutomaticCalibrationCancelled();
    check();
  };

  std::vector<Measured> measured;
  bool connected = false;
  std::exception_ptr failure;
  try {
    check();
    adapter.connect();
    // Set only after connect() returns, so a failed connection is not followed by disconnect().
    connected = true;
    adapter.configure(wavelength_nm, plane);
    for (int i = 0; i < total; ++i) {
      const std::int64_t gray = plan.gray_values[i];
      check();
      // The count is of finished levels: for the third level it stays 2 while displaying and
      // measuring and becomes 3 on acceptance.
      report(i, gray, kDisplay);
      display_gray(static_cast<int>(gray));
      pause(plan.settle_ms);

      std::vector<double> samples;
      for (std::int64_t n = 0; n < plan.samples_per_point; ++n) {
        check();
        report(i, gray, kMeasure);
        const PowerMeterReading reading = adapter.read_irradiance();
        // One invalid reading ends the whole run; it is neither skipped nor repeated.
        reading.validate();
        samples.push_back(reading.irradiance_mw_mm2);
        // Pauses only between samples, so 5 samples take 4 intervals.
        if (n + 1 < plan.samples_per_point) pause(plan.sample_interval_ms);
      }

      double sum = 0.0;
      for (double s : samples) sum += s;
      const double mean = sum / static_cast<double>(samples.size());
      double squares = 0.0;
      for (double s : samples) squares += (s - mean) * (s - mean);
      // Divides by the sample count, not by one less. Readings 9, 10, 11 have mean 10 and squares
      // summing to 2, so stdev is about 0.816 and CV about 8.16 %.
      const double stdev = std::sqrt(squares / static_cast<double>(samples.size()));
      // A mean near zero, as at a dark level, would make the ratio meaningless or divide by zero,
      // so it counts as 0 and passes the limit.
      const double cv = mean > 1e-15 ? stdev / mean * 100.0 : 0.0;
      if (cv > plan.max_cv_percent)
        throw ValueError(format("灰度 %d 读数 CV=%.3g%% 超过 %g%%；请检查光路稳定性后重测", gray,
                                cv, plan.max_cv_percent));
      measured.push_back({gray, std::move(samples), mean, stdev, cv});
      report(i + 1, gray, kAccepted);
    }
  } catch (...) {
    // Held back rather than thrown on, so that the stop and the release below still run.
    failure = std::current_exception();
  }

  // The DMD is stopped and the meter released whatever happened; a failure here is the one the
  // caller must see.
  try {
    safe_stop();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after safe_stop() even if that failed; an error from disconnect() then replaces the
  // earlier one.
  if (connected) {
    try {
      adapter.disconnect();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);

  // validate() made sure that the first level is gray 0 when subtraction is on.
  const double dark = plan.subtract_dark ? measured.front().mean : 0.0;
  AutomaticCalibrationResult result;
  result.points.reserve(measured.size());
  // Noise can put a mean below the dark level: 0.015 - 0.020 is stored as 0, not as a negative
  // irradiance. The raw mean is kept beside it.
  for (Measured& m : measured)
    result.points.push_back({.gray_value = static_cast<int>(m.gray),
                             .irradiance_mw_mm2 = std::max(0.0, m.mean - dark),
                             .sample_mean_mw_mm2 = m.mean,
                             .sample_stdev_mw_mm2 = m.stdev,
                             .cv_percent = m.cv,
                             .samples = std::move(m.samples)});
  if (plan.require_monotonic) {
    for (size_t i = 1; i < result.points.size(); ++i) {
      // Equal neighbours fail too, including two levels both clamped to 0 above.
      if (result.points[i].irradiance_mw_mm2 <= result.points[i - 1].irradiance_mw_mm2)
        throw ValueError(
            format("自动标定曲线不严格递增：灰度 %d → %d；请检查量程、背景和光路后重测",
                   result.points[i - 1].gray_value, result.points[i].gray_value));
    }
  }
  // Asked after disconnect(), so an adapter must still answer adapter_id() and label() once
  // released.
  result.adapter_id = adapter.adapter_id();
  result.instrument = adapter.label();
  result.measured_at = local_iso_seconds();
  result.plan_sha256 = plan.fingerprint();
  return result;
}

}  // namespace dlpc900
