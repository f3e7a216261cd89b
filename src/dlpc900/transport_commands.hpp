#pragma once
// Values of the controller commands that change what the DMD shows: display mode, Video-mode
// input, the internal test-pattern generator and its colours. The integer values are what the
// controller sends and receives. The commands themselves are methods of DLPC900 (transport.hpp).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace dlpc900 {

// 0x1A1B.
enum class DisplayMode : int {
  VIDEO = 0,
  PRE_STORED = 1,
  VIDEO_PATTERN = 2,
  PATTERN_ON_THE_FLY = 3
};
// 0x1A00 bits 2:0.
enum class InputSource : int {
  PARALLEL_VIDEO = 0,
  INTERNAL_TEST_PATTERN = 1,
  FLASH_IMAGE = 2,
  SOLID_CURTAIN = 3,
};
// 0x1A00 bits 4:3.
enum class ParallelInterfaceBitDepth : int { BITS_30 = 0, BITS_24 = 1, BITS_20 = 2, BITS_16 = 3 };
// 0x1A02 bits 3:0.
enum class InputPixelFormat : int { RGB = 0, YCRCB_444 = 1, YCRCB_422 = 2 };
// 0x1203. Shown only in VIDEO mode with the internal test-pattern source selected.
enum class TestPattern : int {
  SOLID_FIELD = 0,
  HORIZONTAL_RAMP = 1,
  VERTICAL_RAMP = 2,
  HORIZONTAL_LINES = 3,
  DIAGONAL_LINES = 4,
  VERTICAL_LINES = 5,
  GRID = 6,
  CHECKERBOARD = 7,
  RGB_RAMP = 8,
  COLOR_BARS = 9,
  NO_PATTERN = 10,
};

// Member names as texts show them, e.g. "PATTERN_ON_THE_FLY".
const char* enum_name(DisplayMode value);
const char* enum_name(InputSource value);
const char* enum_name(ParallelInterfaceBitDepth value);
const char* enum_name(InputPixelFormat value);
const char* enum_name(TestPattern value);

// The member with a value read from the controller; any other value throws ValueError
// ("4 is not a valid InputSource").
DisplayMode to_display_mode(int value);
InputSource to_input_source(int value);
ParallelInterfaceBitDepth to_parallel_interface_bit_depth(int value);
InputPixelFormat to_input_pixel_format(int value);
TestPattern to_test_pattern(int value);

// Foreground and background colours of the test-pattern generator, 10-bit components. Immutable
// and valid once constructed. The defaults are the controller's reset values, with which lines,
// grid and checkerboard are clearly visible.
class TestPatternColors {
 public:
  using Rgb = std::array<int, 3>;

  // Throws ValueError for a component outside 0..1023 (foreground checked first).
  explicit TestPatternColors(Rgb foreground = {1023, 1023, 1023}, Rgb background = {0, 0, 0});

  const Rgb& foreground() const { return foreground_; }
  const Rgb& background() const { return background_; }

  // 12 bytes: foreground red, green, blue, then background, each 16-bit little-endian.
  std::vector<std::uint8_t> to_bytes() const;
  // The first 12 bytes of a reply, each value masked to its low 10 bits. Throws ValueError when
  // fewer than 12 bytes arrived.
  static TestPatternColors from_bytes(std::span<const std::uint8_t> payload);

  bool operator==(const TestPatternColors&) const = default;

 private:
  Rgb foreground_;
  Rgb background_;
};

}  // namespace dlpc900
