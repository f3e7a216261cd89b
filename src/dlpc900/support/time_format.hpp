#pragma once
// Time stamps in the ISO 8601 forms stored files use.

#include <chrono>
#include <string>

namespace dlpc900::support {

// UTC with milliseconds (truncated) and the offset written "+00:00":
// 2026-12-13T12:34:56.789+00:00.
std::string utc_iso_ms(std::chrono::system_clock::time_point t);

// Local time with milliseconds (truncated) and the local UTC offset:
// 2026-12-13T20:34:56.789+08:00.
std::string local_iso_ms(std::chrono::system_clock::time_point t);

// UTC to whole seconds with the offset written "+00:00": 2026-12-13T12:34:56+00:00.
std::string utc_iso_seconds(std::chrono::system_clock::time_point t);

// Compact UTC form used in identifiers: 20261213T123456.
std::string utc_compact_seconds(std::chrono::system_clock::time_point t);

}  // namespace dlpc900::support
