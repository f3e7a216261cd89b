#pragma once
// Image memory of the virtual DLPC900: Pattern On-The-Fly uploads accepted for real.
//
// 0x1A2A announces an image (slot index 0..17 and the stream length); each 0x1A2B carries the next
// piece of the stream (a 2-byte length, then at most 504 bytes). When the announced length has
// arrived, the stream is checked ("Spld" header, data length, compression) and decoded, raw or
// run-length, into the slot. Anything the board would not accept is refused through the
// controller's error code, like every other command, and abandons the load in progress.
//
// Pacing: a real link carries about one report per millisecond. `PacedHidProvider` wraps any
// provider and holds each output report to that rate, so that progress and cancellation can be
// watched at the speed of the board; tests use the controller unwrapped, at full speed.
//
// Locks: mutex_ is a leaf of the controller's one lock order (virtual_dlpc900.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/hid/hid_device.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"

namespace dlpc900::hid {

// One decoded image: `pixels` holds the three stream bytes of every pixel, rows from the top.
struct VirtualOTFImage {
  int width = 0;
  int height = 0;
  int compression = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const VirtualOTFImage&) const = default;
};

// Checks and decodes one stream (header and data). A stream the board would refuse throws
// ValueError with the reason.
VirtualOTFImage decode_otf_stream(std::span<const std::uint8_t> stream);

class VirtualOTFImageMemory {
 public:
  static constexpr int SLOTS = 18;
  static constexpr std::size_t MAX_PIECE_BYTES = 504;

  // Gives the controller its image-load commands and returns the memory they fill.
  static std::shared_ptr<VirtualOTFImageMemory> install(VirtualDlpc900& controller);

  // The image last loaded into `index`, absent while the slot is empty.
  std::shared_ptr<const VirtualOTFImage> image(int index) const;
  // Number of images loaded completely since installation.
  std::size_t completed_loads() const;
  // Bytes received of the load in progress (0 when none is).
  std::size_t pending_bytes() const;
  // Why the last refused image-load command was refused (the board itself only keeps a code).
  std::string last_refusal() const;
  void clear();

 private:
  VirtualOTFImageMemory() = default;
  void announce(VirtualCommandContext& ctx);
  void piece(VirtualCommandContext& ctx);
  void refuse(VirtualCommandContext& ctx, std::uint8_t code, std::string reason);

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<const VirtualOTFImage> slots_[SLOTS];
  std::size_t completed_loads_ = 0;
  struct Load {
    int index = 0;
    std::size_t total = 0;
    std::vector<std::uint8_t> stream;
  };
  std::optional<Load> load_;
  std::string last_refusal_;
};

// The time source and the wait of the pacing; tests inject both to play late wake-ups.
struct PacingClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until =
      [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
};

// Holds output reports of every device it hands out to one per `interval` (1 ms by default).
// Reports go out on a fixed grid of slots that starts with a device's first report: the k-th of a
// steady stream leaves at start + k x interval, so a wake-up that comes late is made up by the
// reports after it instead of delaying every later one. A sender that pauses for a whole slot or
// more earns no burst: its next report takes the slot that is current then.
class PacedHidProvider final : public HidProvider {
 public:
  explicit PacedHidProvider(std::shared_ptr<HidProvider> inner,
                            std::chrono::microseconds interval = std::chrono::milliseconds(1),
                            PacingClock clock = {})
      : inner_(std::move(inner)), interval_(interval), clock_(std::move(clock)) {}

  std::vector<std::shared_ptr<HidDevice>> enumerate(std::uint16_t vendor_id,
                                                    std::uint16_t product_id) override;

 private:
  std::shared_ptr<HidProvider> inner_;
  std::chrono::microseconds interval_;
  PacingClock clock_;
};

}  // namespace dlpc900::hid
