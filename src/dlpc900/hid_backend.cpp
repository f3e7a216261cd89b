/*
 * Frames HID reports into prepared commands, picks a transfer backend from text and sends commands
 * through the open device. Both `from_reports` forms check their input before the private
 * constructor runs, so a newly built command holds at least one 65-byte report. `write_command` of
 * the compatible writer then passes those reports on one by one in stored order. Constructing the
 * overlapped writer ends in OSError here, which leaves the compatible writer as the one that
 * sends.
 */
#include "dlpc900/hid_backend.hpp"

#include <algorithm>
#include <cctype>

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

PreparedHidCommand PreparedHidCommand::from_reports(
    const std::vector<std::vector<std::uint8_t>>& reports) {
  if (reports.empty()) throw ValueError("A prepared HID command must contain a report");
  std::vector<HidReport> framed;
  framed.reserve(reports.size());
  for (const auto& report : reports) {
    // The `std::copy` below relies on this length: a 66-byte report would write past the fixed
    // array, and a 64-byte one would leave the last byte uninitialised.
    if (report.size() != HID_REPORT_BYTES)
      throw ValueError(
          support::format("HID report must be %d bytes, got %d", HID_REPORT_BYTES, report.size()));
    HidReport copy;
    std::copy(report.begin(), report.end(), copy.begin());
    framed.push_back(copy);
  }
  return PreparedHidCommand(std::move(framed));
}

PreparedHidCommand PreparedHidCommand::from_reports(std::vector<HidReport> reports) {
  if (reports.empty()) throw ValueError("A prepared HID command must contain a report");
  return PreparedHidCommand(std::move(reports));
}

std::string_view to_string(HidTransferBackend backend) {
  return backend == HidTransferBackend::WINDOWS_OVERLAPPED ? "windows_overlapped" : "compatible";
}

HidTransferBackend parse_hid_transfer_backend(std::optional<std::string_view> value) {
  // Tested before trimming, so empty text selects the compatible backend while text of spaces
  // alone goes on to the ValueError at the end.
  if (!value || value->empty()) return HidTransferBackend::COMPATIBLE;
  std::string_view text = *value;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // " Native " has become "native" after this step; the error below still quotes the value
  // untrimmed and in its own case.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "compat" || lower == "compatible" || lower == "hidapi")
    return HidTransferBackend::COMPATIBLE;
  if (lower == "overlapped" || lower == "windows_overlapped" || lower == "native")
    return HidTransferBackend::WINDOWS_OVERLAPPED;
  throw ValueError("Unknown HID transfer backend: " + support::repr_text(*value));
}

void CompatibleReportWriter::write_command(const PreparedHidCommand& command) {
  // An exception from a send ends the loop, so the link may have carried the first reports of a
  // command but not the rest.
  for (const HidReport& report : command.legacy_reports()) device_->send_output_report(report);
}

std::uint32_t overlapped_timeout_ms(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  // Clamped while still a double, since casting one outside the 32-bit range is undefined. 0.0004
  // s truncates to 0 and is raised to 1 ms, 5.0 s gives 5000, and a huge value stops one short of
  // 4,294,967,295, which Win32 waits read as infinite.
  return static_cast<std::uint32_t>(std::clamp(ms, 1.0, 4294967294.0));
}

WindowsOverlappedReportWriter::WindowsOverlappedReportWriter(const std::string& device_path,
                                                             int max_pending,
                                                             double write_timeout_s,
                                                             double cancel_timeout_s) {
  // Overlapped I/O on a second handle is a Windows facility; hidraw writes are already queued by
  // the kernel, so there is nothing to gain here and the compatible writer is used instead.
  throw OSError("Windows overlapped HID backend is only available on Windows");
}

WindowsOverlappedReportWriter::~WindowsOverlappedReportWriter() = default;

void WindowsOverlappedReportWriter::write_command(const PreparedHidCommand&) {
  throw RuntimeError("DLPC900 native HID writer is unusable after a timeout");
}

void WindowsOverlappedReportWriter::close() {}

}  // namespace dlpc900
