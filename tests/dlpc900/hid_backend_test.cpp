/*
 * Checks the parts of HID sending that need no hardware: building prepared commands, parsing
 * backend names, ordering overlapping writes and converting timeouts. The write tests drive a
 * double buffer through a fake link whose submit and wait callbacks log their steps, so order is
 * compared as one trace. Where the message matters, a try block with ADD_FAILURE stands in for
 * EXPECT_THROW, which looks at the type alone.
 */
#include "dlpc900/hid_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dlpc900 {
namespace {

TEST(PreparedHidCommand, RefusesEmptyAndMisSizedReports) {
  try {
    PreparedHidCommand::from_reports(std::vector<std::vector<std::uint8_t>>{});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "A prepared HID command must contain a report");
  }
  try {
    // The first report has the right size, so the refusal shows that later ones are measured too.
    PreparedHidCommand::from_reports(
        {std::vector<std::uint8_t>(65), std::vector<std::uint8_t>(64)});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "HID report must be 65 bytes, got 64");
  }
  std::vector<std::uint8_t> report(65, 0);
  report[5] = 0x2B;
  auto command = PreparedHidCommand::from_reports({report, report, report});
  EXPECT_EQ(command.reports().size(), 3u);
  EXPECT_EQ(command.reports()[2][5], 0x2B);
  // Each report's 65 bytes count twice: 3 * 65 * 2 = 390.
  EXPECT_EQ(command.memory_bytes(), 3u * 65u * 2u);
}

TEST(HidTransferBackend, ParsesRequestTexts) {
  using B = HidTransferBackend;
  struct Case {
    std::optional<std::string> text;
    B backend;
  };
  // Absent and empty text both select the compatible backend; names match whatever their case or
  // surrounding blanks.
  const Case cases[] = {
      {std::nullopt, B::COMPATIBLE},
      {"", B::COMPATIBLE},
      {"Compat", B::COMPATIBLE},
      {"COMPATIBLE", B::COMPATIBLE},
      {" hidapi\t", B::COMPATIBLE},
      {" Native ", B::WINDOWS_OVERLAPPED},
      {"overlapped", B::WINDOWS_OVERLAPPED},
      {"Windows_Overlapped", B::WINDOWS_OVERLAPPED},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hid_transfer_backend(c.text ? std::optional<std::string_view>(*c.text)
                                                    : std::nullopt);
    EXPECT_EQ(parsed, c.backend) << c.text.value_or("<absent>");
  }
  EXPECT_EQ(parse_hid_transfer_backend(B::WINDOWS_OVERLAPPED), B::WINDOWS_OVERLAPPED);
  // Blanks alone are refused although empty text is accepted, and the message quotes the text
  // untrimmed. A name that merely starts with a known one is refused too.
  for (const char* bad : {"usb", "   ", "native2"}) {
    try {
      parse_hid_transfer_backend(std::string_view(bad));
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown HID transfer backend: '") + bad + "'");
    }
  }
  EXPECT_EQ(to_string(B::COMPATIBLE), "compatible");
  EXPECT_EQ(to_string(B::WINDOWS_OVERLAPPED), "windows_overlapped");
}

// A fake link that records the order of submissions and completions.
struct FakeLink {
  std::vector<std::string> trace;
  int fail_submit_of = -1;  // report number (1-based) whose submit fails
  int fail_wait_of = -1;    // report number whose wait fails
  int in_flight = 0;
  int max_in_flight = 0;

  // The callbacks capture this, so the link must stay in place and outlive the buffer.
  OrderedDoubleBuffer<int> buffer(int max_pending = 2) {
    return OrderedDoubleBuffer<int>(
        [this](const HidReport& report) {
          int n = report[1];
          // Thrown before the trace and the count change, so a failed submit leaves no entry and
          // nothing in flight.
          if (n == fail_submit_of) throw OSError("submit failed", 5);
          trace.push_back("s" + std::to_string(n));
          max_in_flight = std::max(max_in_flight, ++in_flight);
          return n;
        },
        [this](int& n) {
          // Counted down and logged before a possible throw, so a failed wait still retires its
          // report and in_flight can return to 0.
          --in_flight;
          trace.push_back("w" + std::to_string(n));
          if (n == fail_wait_of) throw HidWriteTimeoutError("wait failed");
        },
        max_pending);
  }
};

// Byte 1 carries the number that FakeLink reads back, starting at 1, so one byte limits the count
// to 255.
std::vector<HidReport> numbered_reports(int count) {
  std::vector<HidReport> reports(static_cast<std::size_t>(count), HidReport{});
  for (int i = 0; i < count; ++i)
    reports[static_cast<std::size_t>(i)][1] = static_cast<std::uint8_t>(i + 1);
  return reports;
}

TEST(OrderedDoubleBuffer, KeepsAtMostTwoInFlightAndWaitsOldestFirst) {
  FakeLink link;
  auto buffer = link.buffer();
  buffer.write_all(numbered_reports(8));
  // Report 3 starts only after w1 frees a place, and the closing w7 and w8 show that write_all
  // waits for everything it started.
  EXPECT_EQ(link.trace, (std::vector<std::string>{"s1", "s2", "w1", "s3", "w2", "s4", "w3", "s5",
                                                  "w4", "s6", "w5", "s7", "w6", "s8", "w7", "w8"}));
  EXPECT_EQ(link.max_in_flight, 2);
  EXPECT_EQ(buffer.pending_count(), 0u);

  FakeLink single;
  auto one = single.buffer(1);
  one.write_all(numbered_reports(3));
  EXPECT_EQ(single.trace, (std::vector<std::string>{"s1", "w1", "s2", "w2", "s3", "w3"}));
}

TEST(OrderedDoubleBuffer, FailureDrainsWhatIsInFlightAndRaisesTheFirstFailure) {
  {
    FakeLink link;
    link.fail_submit_of = 5;
    auto buffer = link.buffer();
    try {
      buffer.write_all(numbered_reports(8));
      ADD_FAILURE();
    } catch (const OSError& e) {
      EXPECT_STREQ(e.what(), "submit failed");
    }
    // Submit 5 fails while report 4 is still in flight, so w4 is logged before the error reaches
    // the caller.
    EXPECT_EQ(link.trace,
              (std::vector<std::string>{"s1", "s2", "w1", "s3", "w2", "s4", "w3", "w4"}));
    EXPECT_EQ(link.in_flight, 0);
    EXPECT_EQ(buffer.pending_count(), 0u);
  }
  {
    FakeLink link;
    link.fail_wait_of = 3;
    link.fail_submit_of = -1;
    auto buffer = link.buffer();
    EXPECT_THROW(buffer.write_all(numbered_reports(8)), HidWriteTimeoutError);
    // Report 4 was already started when report 3 failed: it is waited for, nothing more starts.
    EXPECT_EQ(link.trace,
              (std::vector<std::string>{"s1", "s2", "w1", "s3", "w2", "s4", "w3", "w4"}));
    EXPECT_EQ(link.in_flight, 0);
  }
}

TEST(OrderedDoubleBuffer, PendingLimitIsOneOrTwo) {
  for (int bad : {0, 3, -1}) {
    try {
      OrderedDoubleBuffer<int>([](const HidReport&) { return 0; }, [](int&) {}, bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "DLPC900 native HID writes support 1 or 2 pending requests");
    }
  }
}

TEST(WindowsOverlappedReportWriter, TimeoutsInMillisecondsAndNotOnThisPlatform) {
  // 0.4 ms is raised to 1 instead of becoming 0. 1e7 s would be 10,000,000,000 ms, beyond 32 bits,
  // and is capped at 4294967294, one below the value Windows takes as infinite. 1001.9 ms loses
  // its fraction.
  EXPECT_EQ(overlapped_timeout_ms(0.0004), 1u);
  EXPECT_EQ(overlapped_timeout_ms(1e7), 4294967294u);
  EXPECT_EQ(overlapped_timeout_ms(5.0), 5000u);
  EXPECT_EQ(overlapped_timeout_ms(1.0019), 1001u);
  // The constructor itself throws off Windows, so this expectation holds only for builds on other
  // platforms.
  try {
    WindowsOverlappedReportWriter writer("/dev/hidraw0");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "Windows overlapped HID backend is only available on Windows");
  }
}

}  // namespace
}  // namespace dlpc900
