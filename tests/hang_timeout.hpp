#pragma once
// How long a test waits for work to finish before it calls the work hung. Waiting on a condition
// costs nothing when the condition comes early, so the bound is one that only a hang reaches: on
// a machine whose cores other builds and tests keep busy, work of a second can take a minute.
// A wait that checks that something does NOT happen within a window keeps its own short window.

#include <chrono>

namespace dlpc900::testing {

inline constexpr std::chrono::milliseconds kHangTimeout = std::chrono::minutes(5);
// The same bound for what counts in milliseconds (QTest::qWaitFor, QSignalSpy::wait) or in
// seconds (a client's read time-out, Future::result).
inline constexpr int kHangTimeoutMs = static_cast<int>(kHangTimeout.count());
inline constexpr double kHangTimeoutS = kHangTimeout.count() / 1000.0;

}  // namespace dlpc900::testing
