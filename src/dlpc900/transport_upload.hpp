#pragma once
// The bulk path of DLPC900: images framed once into prepared reports, kept in a byte-budgeted
// least-recently-used cache, and the options of an upload. DLPC900 itself (transport.hpp) holds
// the cache and runs the upload.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid_backend.hpp"
#include "dlpc900/otf.hpp"

namespace dlpc900 {

// Smallest interval between two progress calls of an upload (the first and the last always come).
inline constexpr double OTF_PROGRESS_MIN_INTERVAL_S = 0.075;

// One image-load command, framed as a write with sequence 1.
struct PreparedOTFCommand {
  std::uint16_t usb_cmd = 0;  // 0x1A2A or 0x1A2B
  std::vector<std::uint8_t> payload;
  PreparedHidCommand reports;
  // Bytes of the image stream this command carries (0 for the announcement).
  std::size_t image_bytes = 0;
};

// Every command of one image at one index: the announcement, then one command per 504 bytes.
struct PreparedOTFUpload {
  std::string cache_key;
  int image_index = 0;
  std::size_t blob_bytes = 0;
  std::vector<PreparedOTFCommand> commands;

  // Payload bytes plus both send forms of every report.
  std::size_t memory_bytes() const;
};

// Lower-case hex SHA-256 of "dlpc900-prepared-otf-v1", a NUL byte, the index as 2 bytes
// little-endian and the whole blob: the same blob at another index is another entry.
std::string prepared_otf_cache_key(std::span<const std::uint8_t> blob, int image_index);

struct PreparedReportCacheStats {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::size_t max_bytes = 0;
  std::size_t hits = 0;
  std::size_t misses = 0;
  bool operator==(const PreparedReportCacheStats&) const = default;
};

// Prepared uploads up to a byte budget, least recently used dropped first. Thread-safe; its lock
// is a leaf.
class PreparedReportCache {
 public:
  // A negative budget counts as 0 (nothing is stored).
  explicit PreparedReportCache(std::int64_t max_bytes);

  // A stored entry becomes the most recently used (a hit); a missing one counts a miss.
  std::shared_ptr<const PreparedOTFUpload> get(const std::string& key);
  // Stores the upload unless it exceeds the whole budget, evicting the least recently used entries
  // until the rest fits. Returns the upload either way.
  std::shared_ptr<const PreparedOTFUpload> put(std::shared_ptr<const PreparedOTFUpload> upload);
  // Drops every entry; the counters stay.
  void clear();
  PreparedReportCacheStats stats() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const PreparedOTFUpload>>;

  void erase_(std::list<Entry>::iterator it);

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;  // guards everything below
  std::list<Entry> entries_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

// Decides which progress reports of an upload are passed on: the first, the last, and otherwise
// none sooner than the interval after the previous one.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressThrottle(Clock clock = std::chrono::steady_clock::now,
                            double min_interval_s = OTF_PROGRESS_MIN_INTERVAL_S)
      : clock_(std::move(clock)),
        min_interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(min_interval_s))) {}

  // True when this report should reach the callback (and counts it as passed on).
  bool due(bool last);

 private:
  Clock clock_;
  std::chrono::steady_clock::duration min_interval_;
  std::optional<std::chrono::steady_clock::time_point> last_call_;
};

using UploadProgress = std::function<void(std::size_t sent, std::size_t total)>;

struct OTFUploadOptions {
  // Called on the uploading thread, inside the transfer: it must not send controller commands.
  UploadProgress progress;
  // Tested before every command; a stop request ends the upload between two commands.
  std::stop_token cancel_event;
  // Read the controller's error code once, after the last chunk of the last image.
  bool verify_error = true;
};

}  // namespace dlpc900
