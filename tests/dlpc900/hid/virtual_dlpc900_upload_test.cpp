/*
 * Checks the simulated board's side of an image upload: decoding a finished stream, taking it in
 * pieces, and spacing the reports on the way. A stream is a 48-byte header followed by raw or
 * run-length pixels. Command 0x1A2A announces slot and size, 0x1A2B carries the pieces, and the
 * image appears once the announced bytes have arrived and decode. The pacing tests put a
 * forwarding provider between sender and board, and the timed one runs on a simulated clock.
 */
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/otf.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900::hid {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(int width, int height, std::size_t data_bytes, int compression) {
  return build_image_header(width, height, static_cast<std::int64_t>(data_bytes), compression);
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VirtualOTFStream, DecodesRawAndRunLengthData) {
  // 3 x 2: off off on / on on on, as the encoder writes it.
  const Bytes rle{2, 0, 0, 0, 1, 255, 255, 255, 0, 0, 0, 0, 3, 255, 255, 255, 0, 1, 0, 0};
  // Three bytes a pixel make 3 * 2 * 3 = 18 bytes. In the run-length form a zero count closes a
  // row, followed by 0 if more rows come or 1 after the last, and two zero fill bytes.
  const Bytes expected{0,   0,   0,   0,   0,   0,   255, 255, 255,
                       255, 255, 255, 255, 255, 255, 255, 255, 255};
  auto image = decode_otf_stream(concat(header(3, 2, rle.size(), 1), rle));
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.compression, 1);
  EXPECT_EQ(image.pixels, expected);
  EXPECT_EQ(decode_otf_stream(concat(header(3, 2, 18, 0), expected)).pixels, expected);
}

TEST(VirtualOTFStream, RefusesWhatTheBoardWouldNotAccept) {
  const Bytes rle{2, 0, 0, 0, 1, 255, 255, 255, 0, 0, 0, 0, 3, 255, 255, 255, 0, 1, 0, 0};
  // Takes the stream by value, so each case damages its own copy and good stays intact.
  auto with = [&](Bytes stream, std::size_t at, std::uint8_t value) {
    stream[at] = value;
    return stream;
  };
  // The header fills 48 bytes, so offset 48 is the first run's count, 48 + 9 the mark closing row
  // 0 and 48 + 10 its first fill byte. A first count of 3 makes that row 3 + 1 = 4 pixels, a count
  // of 1 makes it 2, and neither fits the width of 3.
  const Bytes good = concat(header(3, 2, rle.size(), 1), rle);
  struct Case {
    const char* name;
    Bytes stream;
  };
  // Two cases declare 24 bytes: the earlier one supplies only 20, the last one all 24, so there
  // only the data after the end mark is wrong. The raw case agrees with its header on 15 bytes,
  // but 3 x 2 pixels need 18.
  const Case cases[] = {
      {"short header", Bytes(good.begin(), good.begin() + 40)},
      {"signature", with(good, 0, 'X')},
      {"declared length", concat(header(3, 2, rle.size() + 4, 1), rle)},
      {"compression 2", with(good, 25, 2)},
      {"raw size", concat(header(3, 2, 15, 0), Bytes(15, 0))},
      {"run overflows row", with(good, 48, 3)},
      {"row ends early", with(good, 48, 1)},
      {"last-row mark", with(good, 48 + 9, 1)},
      {"fill not zero", with(good, 48 + 10, 7)},
      {"bytes after end", concat(header(3, 2, rle.size() + 4, 1), concat(rle, Bytes(4, 0)))},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode_otf_stream(c.stream), ValueError) << c.name;
  }
}

// The base class is built first, so board already exists when the member initializer installs the
// memory on it.
struct MemoryBoard : testing::VirtualBoard {
  std::shared_ptr<VirtualOTFImageMemory> memory = VirtualOTFImageMemory::install(*board);

  int error_after(std::uint16_t opcode, const Bytes& data) {
    device->write_command(opcode, data);
    return device->get_error_code();
  }
};

TEST(VirtualOTFImageMemory, RefusesLoadsItCannotTake) {
  MemoryBoard b;
  const Bytes raw = concat(header(1, 1, 3, 0), Bytes{1, 2, 3});
  // A piece starts with its own byte count, low byte first; 51 is the 48-byte header plus one
  // pixel of three bytes.
  const Bytes piece = concat(Bytes{51, 0}, raw);

  EXPECT_EQ(b.error_after(0x1A2B, piece), 5) << "a piece without an announcement";
  // An announcement is six bytes, low bytes first: two for the slot and four for the total size.
  EXPECT_EQ(b.error_after(0x1A2A, {18, 0, 51, 0, 0, 0}), 6) << "slot 18";
  EXPECT_EQ(b.error_after(0x1A2A, {0, 0, 47, 0, 0, 0}), 6) << "shorter than a header";
  EXPECT_EQ(b.error_after(0x1A2A, {0, 0, 51, 0, 0}), 6) << "5-byte announcement";

  EXPECT_EQ(b.error_after(0x1A2A, {3, 0, 51, 0, 0, 0}), 0);
  EXPECT_EQ(b.error_after(0x1A2B, concat(Bytes{52, 0}, raw)), 6) << "length field mismatch";
  EXPECT_EQ(b.memory->pending_bytes(), 0u) << "a refusal abandons the load";

  EXPECT_EQ(b.error_after(0x1A2A, {3, 0, 50, 0, 0, 0}), 0);
  EXPECT_EQ(b.error_after(0x1A2B, piece), 6) << "more than announced";

  Bytes bad_compression = raw;
  bad_compression[25] = 2;
  EXPECT_EQ(b.error_after(0x1A2A, {3, 0, 51, 0, 0, 0}), 0);
  // All lengths agree here, so the fault comes out only when the complete stream is decoded, and
  // the code is 9 instead of 6.
  EXPECT_EQ(b.error_after(0x1A2B, concat(Bytes{51, 0}, bad_compression)), 9);
  EXPECT_EQ(b.memory->image(3), nullptr);
  EXPECT_EQ(b.memory->completed_loads(), 0u);

  // A stream in two pieces.
  EXPECT_EQ(b.error_after(0x1A2A, {3, 0, 51, 0, 0, 0}), 0);
  // The cut at 20 falls inside the header, so nothing can be decoded until the second piece brings
  // the total to 20 + 31 = 51.
  Bytes first{20, 0};
  first.insert(first.end(), raw.begin(), raw.begin() + 20);
  EXPECT_EQ(b.error_after(0x1A2B, first), 0);
  EXPECT_EQ(b.memory->pending_bytes(), 20u);
  Bytes rest{31, 0};
  rest.insert(rest.end(), raw.begin() + 20, raw.end());
  EXPECT_EQ(b.error_after(0x1A2B, rest), 0);
  ASSERT_NE(b.memory->image(3), nullptr);
  EXPECT_EQ(b.memory->image(3)->pixels, (Bytes{1, 2, 3}));
  EXPECT_EQ(b.memory->completed_loads(), 1u);
}

TEST(PacedHidProvider, ForwardsEveryReport) {
  auto board = VirtualDlpc900::create();
  auto memory = VirtualOTFImageMemory::install(*board);
  DLPC900 device(DLPC900::Options{
      .hid = std::make_shared<PacedHidProvider>(board, std::chrono::microseconds(1)),
      .read_timeout_s = testing::kHangTimeoutS});
  device.connect();
  EXPECT_EQ(device.get_firmware_version(), "6.2.0");
  const Bytes raw = concat(header(1, 1, 3, 0), Bytes{9, 8, 7});
  device.write_command(0x1A2A, Bytes{0, 0, 51, 0, 0, 0});
  device.write_command(0x1A2B, concat(Bytes{51, 0}, raw));
  EXPECT_EQ(device.get_error_code(), 0);
  EXPECT_EQ(memory->image(0)->pixels, (Bytes{9, 8, 7}));
}

// Forwards to the board's own device and notes, on the test's clock, when each report left.
class StampingProvider final : public HidProvider {
 public:
  StampingProvider(std::shared_ptr<HidProvider> inner, std::function<std::int64_t()> now)
      : inner_(std::move(inner)), now_(std::move(now)) {}
  std::vector<std::shared_ptr<HidDevice>> enumerate(std::uint16_t vid, std::uint16_t pid) override {
    auto devices = inner_->enumerate(vid, pid);
    // The wrapper keeps a raw pointer to this provider, which therefore has to outlive the devices
    // it hands out.
    for (auto& d : devices) d = std::make_shared<Stamping>(d, this);
    return devices;
  }
  std::vector<std::int64_t> sent;

 private:
  struct Stamping final : HidDevice {
    Stamping(std::shared_ptr<HidDevice> inner, StampingProvider* owner)
        : inner(std::move(inner)), owner(owner) {}
    const HidDeviceInfo& info() const override { return inner->info(); }
    void open() override { inner->open(); }
    void set_raw_data_handler(InputReportHandler h) override {
      inner->set_raw_data_handler(std::move(h));
    }
    void send_output_report(std::span<const std::uint8_t> report) override {
      owner->sent.push_back(owner->now_());
      inner->send_output_report(report);
    }
    bool is_active() const override { return inner->is_active(); }
    void close() override { inner->close(); }
    std::shared_ptr<HidDevice> inner;
    StampingProvider* owner;
  };
  std::shared_ptr<HidProvider> inner_;
  std::function<std::int64_t()> now_;
};

TEST(PacedHidProvider, KeepsAbsoluteSlotsThroughLateWakeUpsButGrantsNoBurstAfterAPause) {
  // Time in microseconds on a clock of the test's own; every wait wakes up late by a seeded
  // amount of up to 3.5 slots, as a loaded machine does.
  constexpr std::int64_t slot = 1000;
  std::int64_t t = 5'000'000;
  std::mt19937 rng(17);
  std::uniform_int_distribution<std::int64_t> late(0, 3500);
  using Clock = std::chrono::steady_clock;
  PacingClock clock{
      .now = [&] { return Clock::time_point(std::chrono::microseconds(t)); },
      .sleep_until =
          [&](Clock::time_point until) {
            // Apart from the explicit pause further down, only this moves the time, so sending
            // itself costs none.
            t = std::chrono::duration_cast<std::chrono::microseconds>(until.time_since_epoch())
                    .count() +
                late(rng);
          }};
  auto board = VirtualDlpc900::create();
  auto stamping = std::make_shared<StampingProvider>(board, [&] { return t; });
  PacedHidProvider paced(stamping, std::chrono::microseconds(slot), clock);
  auto device = paced.enumerate(0x0451, 0xC900).at(0);
  device->open();
  const std::array<std::uint8_t, REPORT_BYTES> report{};

  const std::int64_t start = t;
  constexpr int steady = 400;
  for (int k = 0; k < steady; ++k) device->send_output_report(report);
  // No report leaves before its slot, and late wake-ups are made up: the last one leaves at most
  // one late wake-up after its slot instead of the sum of them all.
  for (int k = 0; k < steady; ++k) ASSERT_GE(stamping->sent[k], start + k * slot) << k;
  // With start at 5,000,000 the 400th slot begins at 5,399,000, so the last report may leave at
  // 5,402,500 at the latest. Lateness that added up, 1750 µs a wait on average, would overshoot
  // that by far.
  EXPECT_LE(stamping->sent.back(), start + (steady - 1) * slot + 3500);

  // A sender that pauses gets the slot current when it returns, then one per slot again.
  t += 50 * slot + 250;
  const std::int64_t back = t;
  for (int k = 0; k < 3; ++k) device->send_output_report(report);
  // Integer division drops the part of a slot already gone: if back is start + 450,250, current is
  // start + 450,000. The first report leaves at back without a wait, the next two not before start
  // + 451,000 and start + 452,000.
  const std::int64_t current = start + (back - start) / slot * slot;
  EXPECT_EQ(stamping->sent[steady], back);
  EXPECT_GE(stamping->sent[steady + 1], current + slot);
  EXPECT_GE(stamping->sent[steady + 2], current + 2 * slot);
  device->close();
}

}  // namespace
}  // namespace dlpc900::hid
