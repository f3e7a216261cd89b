#pragma once
// Transfer rate and remaining time of an upload, measured over a short sliding window of the
// progress reports. One owner, one thread: not guarded.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace dlpc900 {

struct UploadProgressSample {
  std::int64_t sent_bytes = 0;
  std::int64_t total_bytes = 0;
  std::optional<double> bytes_per_second;
  std::optional<double> eta_seconds;
};

class UploadProgressEstimator {
 public:
  explicit UploadProgressEstimator(double window_seconds = 5.0);

  // Forgets every sample and expects `total_bytes` (never below 0).
  void reset(std::int64_t total_bytes = 0);

  // `now` is a time in seconds on the monotonic clock; the clock is read when it is absent.
  UploadProgressSample update(std::int64_t sent_bytes, std::int64_t total_bytes,
                              std::optional<double> now = std::nullopt);

 private:
  double window_seconds_;
  std::deque<std::pair<double, std::int64_t>> samples_;  // (time, bytes sent)
  std::int64_t expected_total_ = 0;
};

}  // namespace dlpc900
