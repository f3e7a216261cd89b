/*
 * Decodes uploaded image streams into numbered slots of a simulated controller, and separately
 * spaces out a device's output reports in time. Two command handlers drive an upload: announce()
 * opens a load, piece() appends to it, and the piece that reaches the announced length hands the
 * whole stream to decode_otf_stream(). A refusal on the way goes through refuse(), which drops the
 * load, so the sender must announce again. Slots hold shared pointers to const images, so a reader
 * keeps its image when the slot is refilled. The pacing wrapper shares no state with the image
 * memory.
 */
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t CMD_INIT_LOAD = 0x1A2A;
constexpr std::uint16_t CMD_LOAD_PIECE = 0x1A2B;
constexpr std::size_t HEADER_BYTES = 48;
constexpr std::uint8_t ERROR_INVALID_COMPRESSION = 9;
// Streams are assembled in memory; a larger announcement than any DMD image is refused up front.
constexpr std::size_t MAX_STREAM_BYTES = 64u << 20;

// Little-endian: starts at the highest byte and shifts down, so 30 01 with width 2 gives 0x0130 =
// 304. Offsets are not checked here; callers test the size first.
std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t offset, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

// Run records of 1..255 pixels and row marks, each mark padded with zeros to 4 bytes.
void decode_rle(std::span<const std::uint8_t> data, VirtualOTFImage& image) {
  // Three bytes per pixel, rows packed without gaps; widened before multiplying so the product is
  // not computed in int.
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
  std::size_t at = 0;
  for (int row = 0; row < image.height; ++row) {
    std::uint8_t* out = image.pixels.data() + row * row_bytes;
    std::size_t filled = 0;
    for (;;) {
      // A row mark needs two bytes and a run record four, so the shorter length is checked before
      // the first byte tells which one it is.
      if (at + 2 > data.size())
        throw ValueError(support::format("RLE data ends inside row %d", row));
      if (data[at] == 0) break;
      if (at + 4 > data.size())
        throw ValueError(support::format("RLE run record cut short in row %d", row));
      const std::size_t run = data[at];
      // Must precede the copy, which writes straight into the pixel buffer. With a width of 4 a
      // row has 12 bytes; after 3 pixels (9 bytes) a run of 2 would reach 15 and is refused.
      if (filled + run * 3 > row_bytes)
        throw ValueError(support::format("RLE run overflows row %d", row));
      for (std::size_t i = 0; i < run; ++i) std::memcpy(out + filled + 3 * i, &data[at + 1], 3);
      filled += run * 3;
      at += 4;
    }
    // A mark does not fill up a short row: the runs before it must cover the width exactly. A row
    // of 300 pixels needs at least two runs, such as 255 and 45.
    if (filled != row_bytes)
      throw ValueError(
          support::format("RLE row %d has %d of %d pixels", row, filled / 3, image.width));
    const bool last = row + 1 == image.height;
    // 00 01 ends the image and 00 00 ends any earlier row, so an image with too few or too many
    // rows fails here. The byte at + 1 exists because the loop above checked for two.
    if (data[at + 1] != (last ? 1 : 0))
      throw ValueError(
          support::format("Unexpected RLE mark 00 %02x after row %d", data[at + 1], row));
    at += 2;
    // Run records are 4 bytes long and marks are filled up to 4, so each record starts at a
    // multiple of 4 from the start of the data.
    for (; at % 4 != 0; ++at) {
      if (at >= data.size() || data[at] != 0)
        throw ValueError(support::format("RLE fill after row %d is not zero", row));
    }
  }
  if (at != data.size())
    throw ValueError(
        support::format("RLE data has %d bytes after the image end", data.size() - at));
}

}  // namespace

VirtualOTFImage decode_otf_stream(std::span<const std::uint8_t> stream) {
  if (stream.size() < HEADER_BYTES)
    throw ValueError(support::format("Stream of %d bytes has no complete header", stream.size()));
  if (std::memcmp(stream.data(), "Spld", 4) != 0) throw ValueError("Header signature is not Spld");
  VirtualOTFImage image;
  image.width = static_cast<int>(le(stream, 4, 2));
  image.height = static_cast<int>(le(stream, 6, 2));
  const std::size_t data_bytes = le(stream, 8, 4);
  image.compression = stream[25];
  if (image.width == 0 || image.height == 0) throw ValueError("Image size is zero");
  // The subtraction cannot wrap, since the size was checked against the header length at the top.
  if (data_bytes != stream.size() - HEADER_BYTES)
    throw ValueError(support::format("Header declares %d data bytes, stream carries %d", data_bytes,
                                     stream.size() - HEADER_BYTES));
  const auto data = stream.subspan(HEADER_BYTES);
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  if (image.compression == 0) {
    // Raw data has no row padding: a 4 x 2 image must carry exactly 24 bytes.
    if (data.size() != image.pixels.size())
      throw ValueError(
          support::format("Raw data is %d bytes, expected %d", data.size(), image.pixels.size()));
    std::copy(data.begin(), data.end(), image.pixels.begin());
  } else if (image.compression == 1) {
    decode_rle(data, image);
  } else {
    throw ValueError(support::format("Unsupported compression %d", image.compression));
  }
  return image;
}

// The constructor is private, which rules out make_shared. Both handlers capture the shared
// pointer, so the memory lives as long as the controller keeps them, even if the caller drops the
// result.
std::shared_ptr<VirtualOTFImageMemory> VirtualOTFImageMemory::install(VirtualDlpc900& controller) {
  auto memory = std::shared_ptr<VirtualOTFImageMemory>(new VirtualOTFImageMemory());
  controller.on_command(CMD_INIT_LOAD,
                        [memory](VirtualCommandContext& ctx) { memory->announce(ctx); });
  controller.on_command(CMD_LOAD_PIECE,
                        [memory](VirtualCommandContext& ctx) { memory->piece(ctx); });
  return memory;
}

// An index out of range and an empty slot both give null, so callers can pass an unchecked index.
std::shared_ptr<const VirtualOTFImage> VirtualOTFImageMemory::image(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= SLOTS) return nullptr;
  return slots_[index];
}

std::size_t VirtualOTFImageMemory::completed_loads() const {
  std::lock_guard lock(mutex_);
  return completed_loads_;
}

std::size_t VirtualOTFImageMemory::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return load_ ? load_->stream.size() : 0;
}

std::string VirtualOTFImageMemory::last_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_;
}

// Empties the slots and drops an unfinished load, but leaves completed_loads_ alone, as that
// counts since installation.
void VirtualOTFImageMemory::clear() {
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) slot.reset();
  load_.reset();
  last_refusal_.clear();
}

// The caller must hold mutex_; locking here again would deadlock, as std::mutex is not recursive.
// Slots are untouched, so an image loaded earlier survives a failed upload.
void VirtualOTFImageMemory::refuse(VirtualCommandContext& ctx, std::uint8_t code,
                                   std::string reason) {
  load_.reset();
  last_refusal_ = std::move(reason);
  ctx.reject(code);
}

void VirtualOTFImageMemory::announce(VirtualCommandContext& ctx) {
  const auto& command = ctx.command();
  std::lock_guard lock(mutex_);
  if (command.is_read())
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_COMMAND, "read of 0x1A2A");
  const auto& data = command.data;
  if (data.size() != 6)
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_PARAMETER,
                  support::format("0x1A2A carries %d bytes, expected 6", data.size()));
  // Bytes 0-1 are the slot and 2-5 the length: 02 00 30 01 00 00 announces 304 bytes for slot 2.
  // The index comes from unsigned bytes, so it needs no test for negatives.
  const int index = static_cast<int>(le(data, 0, 2));
  const std::size_t total = le(data, 2, 4);
  if (index >= SLOTS)
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_PARAMETER,
                  support::format("image index %d out of range", index));
  // The lower bound guarantees that a completed stream has a full header; the upper one limits the
  // reserve() below.
  if (total < HEADER_BYTES || total > MAX_STREAM_BYTES)
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_PARAMETER,
                  support::format("stream length %d out of range", total));
  // Replaces an unfinished load without an error: the latest announcement wins.
  load_ = Load{index, total, {}};
  load_->stream.reserve(total);
}

void VirtualOTFImageMemory::piece(VirtualCommandContext& ctx) {
  const auto& command = ctx.command();
  std::lock_guard lock(mutex_);
  if (command.is_read())
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_COMMAND, "read of 0x1A2B");
  if (!load_)
    return refuse(ctx, VirtualDlpc900::ERROR_NOT_ALLOWED, "0x1A2B without a 0x1A2A announcement");
  const auto& data = command.data;
  // Data too short to hold the length field counts as length 0 and is refused by the size test
  // below, which also turns away empty pieces.
  const std::size_t length = data.size() >= 2 ? le(data, 0, 2) : 0;
  if (data.size() < 3 || length != data.size() - 2 || length > MAX_PIECE_BYTES)
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_PARAMETER,
                  support::format("0x1A2B piece declares %d bytes and carries %d", length,
                                  data.size() < 2 ? 0 : data.size() - 2));
  // Checked before appending, so the stream can reach the announced length but never pass it. With
  // 304 announced and 300 received, a piece of 5 is refused.
  if (load_->stream.size() + length > load_->total)
    return refuse(ctx, VirtualDlpc900::ERROR_INVALID_PARAMETER,
                  support::format("pieces exceed the announced %d bytes", load_->total));
  load_->stream.insert(load_->stream.end(), data.begin() + 2, data.end());
  if (load_->stream.size() < load_->total) return;

  // Taken out of load_ before decoding, so the load is over whether decoding succeeds or throws.
  // The slot is assigned after a successful decode, and a bad stream leaves the old image there.
  Load load = std::move(*load_);
  load_.reset();
  try {
    auto image = std::make_shared<VirtualOTFImage>(decode_otf_stream(load.stream));
    slots_[load.index] = std::move(image);
    ++completed_loads_;
  } catch (const ValueError& e) {
    // Looks at the compression byte again because ValueError carries text but no code. A failed
    // stream with a value above 1 there reports code 9, whichever check threw first.
    const bool compression = load.stream.size() >= HEADER_BYTES && load.stream[25] > 1;
    refuse(ctx, compression ? ERROR_INVALID_COMPRESSION : VirtualDlpc900::ERROR_INVALID_PARAMETER,
           e.what());
  }
}

namespace {

// Delays output reports alone; every other call goes straight to the wrapped device.
class PacedHidDevice final : public HidDevice {
 public:
  PacedHidDevice(std::shared_ptr<HidDevice> inner, std::chrono::microseconds interval,
                 PacingClock clock)
      : inner_(std::move(inner)), interval_(interval), clock_(std::move(clock)) {}

  const HidDeviceInfo& info() const override { return inner_->info(); }
  void open() override { inner_->open(); }
  void set_raw_data_handler(InputReportHandler handler) override {
    inner_->set_raw_data_handler(std::move(handler));
  }
  // Reserves a slot under the lock, then sleeps and sends without it, so a second sender can
  // reserve the following slot meanwhile. With 1000 us slots from 0, a wake-up at 1400 for slot
  // 1000 still leaves the next slot at 2000.
  void send_output_report(std::span<const std::uint8_t> report) override {
    Clock::time_point slot;
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = clock_.now();
      if (!started_) {
        started_ = true;
        start_ = next_ = now;
      } else if (now - last_return_ >= interval_) {
        // The sender itself was away for a slot or more: the slots it let pass are gone.
        next_ = std::max(next_, start_ + (now - start_) / interval_ * interval_);
      }
      slot = next_;
      next_ += interval_;
      wait = slot > now;
    }
    if (wait) clock_.sleep_until(slot);
    inner_->send_output_report(report);
    std::lock_guard lock(mutex_);
    // Measured after the send, so time spent inside the wrapped device does not count as a pause
    // of the sender.
    last_return_ = clock_.now();
  }
  bool is_active() const override { return inner_->is_active(); }
  void close() override { inner_->close(); }

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<HidDevice> inner_;
  const std::chrono::microseconds interval_;
  const PacingClock clock_;
  std::mutex mutex_;  // guards everything below
  bool started_ = false;
  Clock::time_point start_{};        // the first report's slot: the grid's origin
  Clock::time_point next_{};         // the next free slot
  Clock::time_point last_return_{};  // when the last report had gone out
};

}  // namespace

std::vector<std::shared_ptr<HidDevice>> PacedHidProvider::enumerate(std::uint16_t vendor_id,
                                                                    std::uint16_t product_id) {
  auto devices = inner_->enumerate(vendor_id, product_id);
  // Each wrapper starts its own grid, so devices do not slow each other down, and a further
  // enumeration begins with fresh pacing state.
  for (auto& device : devices) device = std::make_shared<PacedHidDevice>(device, interval_, clock_);
  return devices;
}

}  // namespace dlpc900::hid
