/*
 * Estimates upload speed and time left from the oldest and newest reports in a sliding window.
 * Each update clamps its input, restarts the history if the upload changed, then drops old samples
 * before computing the rate.
 */
#include "dlpc900/progress.hpp"

#include <algorithm>
#include <chrono>

#include "dlpc900/errors.hpp"

namespace dlpc900 {

UploadProgressEstimator::UploadProgressEstimator(double window_seconds)
    : window_seconds_(window_seconds) {
  // Written as a negation so that NaN is refused too.
  if (!(window_seconds > 0)) throw ValueError("window_seconds must be positive");
}

void UploadProgressEstimator::reset(std::int64_t total_bytes) {
  samples_.clear();
  expected_total_ = std::max<std::int64_t>(0, total_bytes);
}

UploadProgressSample UploadProgressEstimator::update(std::int64_t sent_bytes,
                                                     std::int64_t total_bytes,
                                                     std::optional<double> now) {
  double t =
      now ? *now
          : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
  std::int64_t total = std::max<std::int64_t>(0, total_bytes);
  std::int64_t sent = std::max<std::int64_t>(0, sent_bytes);
  if (total > 0) sent = std::min(sent, total);

  // A new total or a falling byte count means another upload; old samples would distort its rate.
  if (total != expected_total_ || (!samples_.empty() && sent < samples_.back().second))
    reset(total);
  // With a 5 s window and samples at 0, 3, 6 and 9, only 0 is dropped: 3 stays so the span covers
  // the window.
  samples_.emplace_back(t, sent);
  while (samples_.size() > 2 && samples_[1].first < t - window_seconds_) samples_.pop_front();

  UploadProgressSample sample{sent, total, std::nullopt, std::nullopt};
  if (samples_.size() >= 2) {
    double elapsed = t - samples_.front().first;
    std::int64_t advanced = sent - samples_.front().second;
    if (elapsed > 0 && advanced > 0) {
      double rate = static_cast<double>(advanced) / elapsed;
      sample.bytes_per_second = rate;
      sample.eta_seconds = total > sent ? static_cast<double>(total - sent) / rate : 0.0;
    }
  }
  return sample;
}

}  // namespace dlpc900
