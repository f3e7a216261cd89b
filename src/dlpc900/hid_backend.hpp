#pragma once
// Prepared HID commands and the writers that put them on the link.

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/hid_device.hpp"

namespace dlpc900 {

inline constexpr std::size_t HID_REPORT_BYTES = 65;

using HidReport = std::array<std::uint8_t, HID_REPORT_BYTES>;

// One command's reports, framed once and never changed afterwards.
class PreparedHidCommand {
 public:
  // Refuses an empty list and any report that is not exactly 65 bytes (ValueError).
  static PreparedHidCommand from_reports(const std::vector<std::vector<std::uint8_t>>& reports);
  // Takes reports that are 65 bytes by construction; refuses an empty list.
  static PreparedHidCommand from_reports(std::vector<HidReport> reports);

  const std::vector<HidReport>& reports() const { return reports_; }
  // The form the compatible writer sends. hidapi sends the same bytes, so it is the same storage.
  const std::vector<HidReport>& legacy_reports() const { return reports_; }
  // Budget figure of the prepared-report cache: reports x 65 x 2 (both send forms are counted so
  // that the cache holds the same number of entries on every platform).
  std::size_t memory_bytes() const { return reports_.size() * HID_REPORT_BYTES * 2; }

 private:
  explicit PreparedHidCommand(std::vector<HidReport> reports) : reports_(std::move(reports)) {}
  std::vector<HidReport> reports_;
};

enum class HidTransferBackend { COMPATIBLE, WINDOWS_OVERLAPPED };

// "compatible" / "windows_overlapped".
std::string_view to_string(HidTransferBackend backend);

// Absent, empty, "compat", "compatible", "hidapi" -> COMPATIBLE; "overlapped",
// "windows_overlapped", "native" -> WINDOWS_OVERLAPPED (trimmed, any case). Anything else is a
// ValueError naming the value as given.
HidTransferBackend parse_hid_transfer_backend(std::optional<std::string_view> value);
inline HidTransferBackend parse_hid_transfer_backend(HidTransferBackend value) { return value; }

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  // Sends every report of the command in order; returns when all were written.
  virtual void write_command(const PreparedHidCommand& command) = 0;
  // Releases what the writer itself opened.
  virtual void close() = 0;
};

// Sends through the open HID device's own send operation. Does not own the device.
class CompatibleReportWriter final : public ReportWriter {
 public:
  explicit CompatibleReportWriter(std::shared_ptr<hid::HidDevice> device)
      : device_(std::move(device)) {}
  void write_command(const PreparedHidCommand& command) override;
  void close() override {}

 private:
  std::shared_ptr<hid::HidDevice> device_;
};

// A bounded FIFO of outstanding writes: at most max_pending are in flight, completion is awaited
// oldest first, and nothing is left in flight when write_all returns or fails.
template <class Request>
class OrderedDoubleBuffer {
 public:
  using Submit = std::function<Request(const HidReport&)>;
  using Wait = std::function<void(Request&)>;

  OrderedDoubleBuffer(Submit submit, Wait wait, int max_pending = 2)
      : submit_(std::move(submit)), wait_(std::move(wait)), max_pending_(max_pending) {
    if (max_pending != 1 && max_pending != 2)
      throw ValueError("DLPC900 native HID writes support 1 or 2 pending requests");
  }

  int max_pending() const { return max_pending_; }
  std::size_t pending_count() const { return pending_.size(); }

  void write_all(std::span<const HidReport> reports) {
    try {
      for (const HidReport& report : reports) {
        if (static_cast<int>(pending_.size()) >= max_pending_) wait_oldest();
        pending_.push_back(submit_(report));
      }
      while (!pending_.empty()) wait_oldest();
    } catch (...) {
      // Drain what is still in flight, ignoring its failures: the first failure is the story.
      while (!pending_.empty()) {
        Request request = std::move(pending_.front());
        pending_.pop_front();
        try {
          wait_(request);
        } catch (...) {
        }
      }
      throw;
    }
  }

 private:
  void wait_oldest() {
    Request request = std::move(pending_.front());
    pending_.pop_front();
    wait_(request);
  }

  Submit submit_;
  Wait wait_;
  int max_pending_;
  std::deque<Request> pending_;
};

// Write and cancel time-outs in whole milliseconds, held within 1 .. 4,294,967,294.
std::uint32_t overlapped_timeout_ms(double seconds);

// Writes through a second, overlapped handle on the device path with two writes in flight.
// It exists for Windows only: elsewhere construction fails with OSError, and the connection keeps
// the compatible writer and records why.
class WindowsOverlappedReportWriter final : public ReportWriter {
 public:
  explicit WindowsOverlappedReportWriter(const std::string& device_path, int max_pending = 2,
                                         double write_timeout_s = 5.0,
                                         double cancel_timeout_s = 1.0);
  ~WindowsOverlappedReportWriter() override;
  void write_command(const PreparedHidCommand& command) override;
  void close() override;
};

}  // namespace dlpc900
