/*
 * Checks how upload progress samples become a speed and a remaining time, with times passed in by
 * hand so that no test waits. The first sample of a job gives neither value; later ones are
 * measured against an older sample in the window.
 */
#include "dlpc900/progress.hpp"

#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

TEST(UploadProgressEstimator, RateAndRemainingTime) {
  UploadProgressEstimator est;
  est.reset(4'000'000);
  auto first = est.update(0, 4'000'000, 0.0);
  EXPECT_FALSE(first.bytes_per_second);
  EXPECT_FALSE(first.eta_seconds);
  auto second = est.update(1'000'000, 4'000'000, 1.0);
  EXPECT_DOUBLE_EQ(*second.bytes_per_second, 1'000'000.0);
  EXPECT_DOUBLE_EQ(*second.eta_seconds, 3.0);

  // A count beyond the total is capped at it, so the remaining time is zero and not negative.
  auto over = est.update(5'000'000, 4'000'000, 2.0);
  EXPECT_EQ(over.sent_bytes, 4'000'000);
  EXPECT_DOUBLE_EQ(*over.eta_seconds, 0.0);
}

TEST(UploadProgressEstimator, WindowKeepsTheLastSampleBeforeItsStart) {
  UploadProgressEstimator est(5.0);
  est.update(0, 1000, 0.0);
  est.update(30, 1000, 3.0);
  est.update(60, 1000, 6.0);
  // The window starts at 9 - 5 = 4 s, between two samples.
  auto s = est.update(90, 1000, 9.0);
  // Measured from the 3 s sample: 60 bytes over 6 s.
  EXPECT_DOUBLE_EQ(*s.bytes_per_second, 10.0);
  // (1000 - 90) / 10.
  EXPECT_DOUBLE_EQ(*s.eta_seconds, 91.0);
}

TEST(UploadProgressEstimator, RestartsOnNewTotalOrBackwardsCount) {
  UploadProgressEstimator est;
  est.update(0, 100, 0.0);
  est.update(50, 100, 1.0);
  EXPECT_FALSE(est.update(60, 200, 2.0).bytes_per_second);  // another job
  est.update(100, 200, 3.0);
  EXPECT_TRUE(est.update(120, 200, 4.0).bytes_per_second);
  EXPECT_FALSE(est.update(10, 200, 5.0).bytes_per_second);  // went backwards
  EXPECT_THROW(UploadProgressEstimator(0.0), ValueError);
}

}  // namespace
}  // namespace dlpc900
