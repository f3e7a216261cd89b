/*
 * Checks that one fixed instant is written correctly in UTC and in several local zones, switching
 * the process-wide TZ variable around each local case.
 */
#include "dlpc900/support/time_format.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace dlpc900::support {
namespace {

// Sets the process time zone for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied because setenv may invalidate the pointer from getenv. An unset TZ leaves old_ empty,
    // so the destructor can tell it from one set to "".
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeFormat, WritesLocalAndUtcTimesWithMillisecondsAndOffset) {
  // 2026-01-02T03:04:05.678Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
  EXPECT_EQ(utc_iso_ms(t), "2026-01-02T03:04:05.678+00:00");
  struct Case {
    const char* zone;
    const char* local;
  };
  // POSIX zone strings count offsets westward, so CST-8 is +08:00 and NST+3:30 falls back to the
  // previous day.
  const Case cases[] = {
      {"UTC0", "2026-01-02T03:04:05.678+00:00"},
      {"CST-8", "2026-01-02T11:04:05.678+08:00"},
      {"NST+3:30", "2026-01-01T23:34:05.678-03:30"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(local_iso_ms(t), c.local) << c.zone;
  }
}

}  // namespace
}  // namespace dlpc900::support
