#pragma once
// The virtual DLPC900's display side: power and idle, display mode, Video-mode input, the
// test-pattern generator, LEDs, the pattern sequencer, flash images, the DMD block load, the
// Pattern Display LUT and the four trigger settings. Each command keeps real state that its read
// answers, and refuses what the board refuses:
// - every command but the power mode while in standby;
// - Pattern Start/Stop (0x1A24) in VIDEO mode;
// - a display-mode change, block load or LUT change while the sequencer runs;
// - malformed payloads (wrong length, out-of-range fields, reserved bits).
// Pattern Pause holds a running sequence (Sequencer::PAUSED, the main status shows it not running)
// and leaves a stopped one stopped. What the board refuses while a sequence runs, it takes while
// one is paused by ending the pause: the next Start begins at the first row.
// An accepted write of these commands leaves error code 0, as the board reports the outcome of the
// last command it executed; the sequences that write several commands before one error read rely
// on that (the Video source sequence sends Pattern Stop even in VIDEO mode).
//
// Faults: `inject_readback` makes the next read of one command answer other bytes, so that
// read-back mismatches and undecodable replies can be driven on purpose.
//
// Locks: mutex_ is a leaf of the controller's one lock order (virtual_dlpc900.hpp).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dlpc900/hid/virtual_dlpc900.hpp"

namespace dlpc900::hid {

class VirtualDisplayCommands : public std::enable_shared_from_this<VirtualDisplayCommands> {
 public:
  enum class Sequencer { STOPPED, PAUSED, RUNNING };

  struct LutConfiguration {
    int num_entries = 0;
    std::uint32_t patterns_to_display = 0;  // 0: repeat continuously
    bool operator==(const LutConfiguration&) const = default;
  };

  struct State {
    bool standby = false;
    bool idle = false;
    int display_mode = 0;              // DisplayMode
    std::uint8_t input_source = 0x08;  // PARALLEL_VIDEO, BITS_24
    std::uint8_t pixel_format = 0;     // RGB
    std::uint8_t test_pattern = 0;     // SOLID_FIELD
    std::array<std::uint8_t, 12> test_pattern_colors{0xFF, 0x03, 0xFF, 0x03, 0xFF, 0x03};
    std::uint8_t led_enable = 0;
    std::array<std::uint8_t, 3> led_current{};
    Sequencer sequencer = Sequencer::STOPPED;
    int flash_image_count = 16;  // images in the firmware's flash directory
    std::uint8_t flash_image = 0;
    std::uint8_t block_start = 0;
    std::uint8_t block_count = 15;
    // The 0x1A34 payload of each defined row 0..399.
    std::array<std::optional<std::array<std::uint8_t, 12>>, 400> lut;
    std::optional<LutConfiguration> lut_configuration;
    // Rows in play order: 0..n-1 after a configuration, the given indices after a reorder.
    std::vector<int> lut_order;
    std::array<std::uint8_t, 3> trigger_in_1{0x69, 0x00, 0x00};
    std::uint8_t trigger_in_2 = 0;
    std::array<std::uint8_t, 5> trigger_out_1{};
    std::array<std::uint8_t, 5> trigger_out_2{};
  };

  // Registers the handlers of every display-side opcode with `controller`.
  static std::shared_ptr<VirtualDisplayCommands> install(VirtualDlpc900& controller);

  State state() const;
  void update_state(const std::function<void(State&)>& change);

  // The next read of `opcode` answers `data` instead of the state (one fault per call, in order).
  void inject_readback(std::uint16_t opcode, std::vector<std::uint8_t> data);

 private:
  VirtualDisplayCommands() = default;
  void handle(std::uint16_t opcode, VirtualCommandContext& ctx);
  void write_locked(std::uint16_t opcode, VirtualCommandContext& ctx);
  std::vector<std::uint8_t> read_locked(std::uint16_t opcode) const;
  void set_running_locked(VirtualCommandContext& ctx, Sequencer sequencer);
  void end_pause_locked();

  mutable std::mutex mutex_;  // guards state_ and readback_faults_
  State state_;
  std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> readback_faults_;
};

}  // namespace dlpc900::hid
