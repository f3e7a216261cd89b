// DLPC900's bulk path: preparing image uploads, the prepared-report cache and the batched upload.
//
// Lock order (as for all of DLPC900): the upload scope's brief hold of high_speed_upload_lock_,
// then io_lock_ for the whole transfer and its final error read; the cache lock is a leaf, taken by
// the uploading thread and the preparation thread.

#include <algorithm>

#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900 {

std::size_t PreparedOTFUpload::memory_bytes() const {
  std::size_t total = 0;
  for (const auto& command : commands)
    total += command.payload.size() + command.reports.memory_bytes();
  return total;
}

std::string prepared_otf_cache_key(std::span<const std::uint8_t> blob, int image_index) {
  const std::uint8_t prefix[] = {'d',
                                 'l',
                                 'p',
                                 'c',
                                 '9',
                                 '0',
                                 '0',
                                 '-',
                                 'p',
                                 'r',
                                 'e',
                                 'p',
                                 'a',
                                 'r',
                                 'e',
                                 'd',
                                 '-',
                                 'o',
                                 't',
                                 'f',
                                 '-',
                                 'v',
                                 '1',
                                 0,
                                 static_cast<std::uint8_t>(image_index & 0xFF),
                                 static_cast<std::uint8_t>((image_index >> 8) & 0xFF)};
  support::Sha256 hash;
  hash.update(prefix);
  hash.update(blob);
  return hash.hexdigest();
}

PreparedReportCache::PreparedReportCache(std::int64_t max_bytes)
    : max_bytes_(static_cast<std::size_t>(std::max<std::int64_t>(0, max_bytes))) {}

std::shared_ptr<const PreparedOTFUpload> PreparedReportCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  entries_.splice(entries_.end(), entries_, it->second);
  return it->second->second;
}

std::shared_ptr<const PreparedOTFUpload> PreparedReportCache::put(
    std::shared_ptr<const PreparedOTFUpload> upload) {
  const std::size_t size = upload->memory_bytes();
  std::lock_guard lock(mutex_);
  if (max_bytes_ == 0 || size > max_bytes_) return upload;
  if (auto it = index_.find(upload->cache_key); it != index_.end()) erase_(it->second);
  entries_.emplace_back(upload->cache_key, upload);
  index_[upload->cache_key] = std::prev(entries_.end());
  bytes_ += size;
  while (bytes_ > max_bytes_ && !entries_.empty()) erase_(entries_.begin());
  return upload;
}

void PreparedReportCache::erase_(std::list<Entry>::iterator it) {
  bytes_ -= it->second->memory_bytes();
  index_.erase(it->first);
  entries_.erase(it);
}

void PreparedReportCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
  bytes_ = 0;
}

PreparedReportCacheStats PreparedReportCache::stats() const {
  std::lock_guard lock(mutex_);
  return {entries_.size(), bytes_, max_bytes_, hits_, misses_};
}

bool ProgressThrottle::due(bool last) {
  const auto now = clock_();
  if (last_call_ && !last && now - *last_call_ < min_interval_) return false;
  last_call_ = now;
  return true;
}

// ---- DLPC900 ----

DLPC900::HighSpeedUploadScope::HighSpeedUploadScope(DLPC900& owner) : owner_(&owner) {
  std::lock_guard lock(owner_->high_speed_upload_lock_);
  ++owner_->high_speed_upload_depth_;
}

DLPC900::HighSpeedUploadScope::~HighSpeedUploadScope() {
  if (!owner_) return;
  std::lock_guard lock(owner_->high_speed_upload_lock_);
  // A time-out inside the scope disconnects, which already set the depth to 0.
  owner_->high_speed_upload_depth_ = std::max(0, owner_->high_speed_upload_depth_ - 1);
}

DLPC900::HighSpeedUploadScope DLPC900::high_speed_upload() { return HighSpeedUploadScope(*this); }

PreparedReportCache& DLPC900::prepared_report_cache_() const {
  std::call_once(prepared_report_cache_once_, [this] {
    prepared_report_cache_holder_ =
        std::make_unique<PreparedReportCache>(prepared_report_cache_bytes_);
  });
  return *prepared_report_cache_holder_;
}

PreparedReportCacheStats DLPC900::prepared_report_cache_stats() const {
  return prepared_report_cache_().stats();
}

void DLPC900::clear_prepared_report_cache() { prepared_report_cache_().clear(); }

std::shared_ptr<const PreparedOTFUpload> DLPC900::prepare_otf_upload_(
    const EncodedOTFImage& encoded, int image_index) const {
  if (image_index < 0 || image_index > 255)
    throw ValueError(support::format("OTF image_index must be 0..255, got %d", image_index));
  const auto blob = encoded.blob();
  auto& cache = prepared_report_cache_();
  std::string key = prepared_otf_cache_key(blob, image_index);
  if (auto cached = cache.get(key)) return cached;

  auto upload = std::make_shared<PreparedOTFUpload>();
  upload->cache_key = std::move(key);
  upload->image_index = image_index;
  upload->blob_bytes = blob.size();
  const std::size_t pieces = (blob.size() + OTF_CHUNK_DATA_BYTES - 1) / OTF_CHUNK_DATA_BYTES;
  upload->commands.reserve(1 + pieces);
  auto init = encode_init_bmp_load(image_index, static_cast<std::int64_t>(blob.size()));
  auto init_reports = build_prepared_command(FLAG_WRITE, CMD_INIT_PATTERN_BMP_LOAD, init);
  upload->commands.push_back(
      {CMD_INIT_PATTERN_BMP_LOAD, std::move(init), std::move(init_reports), 0});
  for (std::size_t offset = 0; offset < blob.size(); offset += OTF_CHUNK_DATA_BYTES) {
    const auto piece =
        blob.subspan(offset, std::min<std::size_t>(OTF_CHUNK_DATA_BYTES, blob.size() - offset));
    auto payload = encode_bmp_load_chunk(piece);
    auto reports = build_prepared_command(FLAG_WRITE, CMD_PATTERN_BMP_LOAD, payload);
    upload->commands.push_back(
        {CMD_PATTERN_BMP_LOAD, std::move(payload), std::move(reports), piece.size()});
  }
  return cache.put(std::move(upload));
}

namespace {

// The look-ahead preparation thread of one upload: ended with the upload, waiting for a
// preparation that is running and dropping one that has not started.
class PreparationPool {
 public:
  PreparationPool() : queue_("dlpc900-hid-prepare") {}
  ~PreparationPool() { queue_.shutdown({.wait = true, .cancel_pending = true}); }
  hardware::SerialCommandQueue& queue() { return queue_; }

 private:
  hardware::SerialCommandQueue queue_;
};

}  // namespace

std::size_t DLPC900::upload_encoded_otf_images(
    std::span<const std::pair<int, EncodedOTFImage>> uploads, const OTFUploadOptions& options) {
  if (uploads.empty()) return 0;
  std::size_t total = 0;
  for (const auto& [index, image] : uploads) total += image.blob().size();
  std::size_t sent = 0;

  // Declared first so that it is shut down last, after the lock and the scope are released.
  std::optional<PreparationPool> pool;
  if (uploads.size() > 1) pool.emplace();
  auto current = prepare_otf_upload_(uploads[0].second, uploads[0].first);

  HighSpeedUploadScope scope(*this);
  std::lock_guard io(io_lock_);
  ProgressThrottle throttle;
  // A failed preparation is handed back as its exception, to surface here rather than in the
  // queue's job-failure log.
  using Prepared = std::pair<std::shared_ptr<const PreparedOTFUpload>, std::exception_ptr>;
  std::optional<support::Future<Prepared>> next;
  for (std::size_t k = 0; k < uploads.size(); ++k) {
    if (k > 0) {
      auto [prepared, failure] = next->result();
      if (failure) std::rethrow_exception(failure);
      current = std::move(prepared);
    }
    if (k + 1 < uploads.size()) {
      const auto& [index, image] = uploads[k + 1];
      next = pool->queue().submit_as(
          support::format("prepare_otf_upload[%d]", index),
          [this](const EncodedOTFImage& img, int i) -> Prepared {
            try {
              return {prepare_otf_upload_(img, i), nullptr};
            } catch (...) {
              return {nullptr, std::current_exception()};
            }
          },
          image, index);
    }
    for (const auto& command : current->commands) {
      if (options.cancel_event.stop_requested())
        throw InterruptedError("OTF image upload was cancelled");
      send_prepared_(command.reports);
      if (command.usb_cmd == CMD_INIT_PATTERN_BMP_LOAD) continue;
      sent += command.image_bytes;
      if (options.progress && throttle.due(sent == total)) options.progress(sent, total);
    }
  }
  // A refusal stays in the controller's error code until the code is read, so one read after the
  // last chunk of the last image answers for the whole upload. Every further read is a
  // request-and-reply exchange on the link (per chunk, the largest cost of a first upload).
  if (options.verify_error)
    raise_for_error(uploads.size() > 1
                        ? std::string("upload_all_otf_images")
                        : support::format("upload_encoded_otf_image[%d]", uploads[0].first),
                    CMD_PATTERN_BMP_LOAD);
  return sent;
}

std::size_t DLPC900::upload_encoded_otf_image(const EncodedOTFImage& encoded, int image_index,
                                              const OTFUploadOptions& options) {
  const std::pair<int, EncodedOTFImage> upload{image_index, encoded};
  return upload_encoded_otf_images(std::span(&upload, 1), options);
}

}  // namespace dlpc900
