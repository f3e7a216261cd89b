/*
 * Turns a system clock time into text by splitting it into whole seconds and milliseconds,
 * breaking the seconds down into calendar fields and printing them into a fixed buffer. The three
 * UTC forms share one splitting helper, while the local form repeats the split because it also
 * needs the zone offset.
 */
#include "dlpc900/support/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace dlpc900::support {

namespace {
std::tm utc_parts(std::chrono::system_clock::time_point t, long& millis) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so millis stays within 0..999: -1 ms gives second -1
  // and 999 ms, where plain division would give second 0 and -1 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  millis = static_cast<long>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string utc_iso_ms(std::chrono::system_clock::time_point t) {
  long millis = 0;
  std::tm tm = utc_parts(t, millis);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string local_iso_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const long millis = static_cast<long>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int offset_min = static_cast<int>(tm.tm_gmtoff / 60);  // within a day
  // The sign is printed separately from the absolute value, or an offset of -30 minutes would lose
  // it, as -30 / 60 is 0. An offset of -210 minutes prints as -03:30.
  const int abs_min = offset_min < 0 ? -offset_min : offset_min;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                millis, offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return buf;
}

std::string utc_iso_seconds(std::chrono::system_clock::time_point t) {
  long millis = 0;
  std::tm tm = utc_parts(t, millis);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string utc_compact_seconds(std::chrono::system_clock::time_point t) {
  long millis = 0;
  std::tm tm = utc_parts(t, millis);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace dlpc900::support
