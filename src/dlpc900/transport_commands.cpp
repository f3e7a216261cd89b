// Values of the display, input and test-pattern commands.

#include "dlpc900/transport_commands.hpp"

#include <iterator>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::format;

namespace {

constexpr const char* DISPLAY_MODE_NAMES[] = {"VIDEO", "PRE_STORED", "VIDEO_PATTERN",
                                              "PATTERN_ON_THE_FLY"};
constexpr const char* INPUT_SOURCE_NAMES[] = {"PARALLEL_VIDEO", "INTERNAL_TEST_PATTERN",
                                              "FLASH_IMAGE", "SOLID_CURTAIN"};
constexpr const char* BIT_DEPTH_NAMES[] = {"BITS_30", "BITS_24", "BITS_20", "BITS_16"};
constexpr const char* PIXEL_FORMAT_NAMES[] = {"RGB", "YCRCB_444", "YCRCB_422"};
constexpr const char* TEST_PATTERN_NAMES[] = {
    "SOLID_FIELD",    "HORIZONTAL_RAMP", "VERTICAL_RAMP", "HORIZONTAL_LINES",
    "DIAGONAL_LINES", "VERTICAL_LINES",  "GRID",          "CHECKERBOARD",
    "RGB_RAMP",       "COLOR_BARS",      "NO_PATTERN"};

template <size_t N>
const char* name_of(const char* const (&names)[N], int value, const char* type) {
  if (value < 0 || value >= static_cast<int>(N))
    throw ValueError(format("%d is not a valid %s", value, type));
  return names[value];
}

template <class E, size_t N>
E member_of(const char* const (&names)[N], int value, const char* type) {
  name_of(names, value, type);
  return static_cast<E>(value);
}

}  // namespace

const char* enum_name(DisplayMode v) {
  return name_of(DISPLAY_MODE_NAMES, static_cast<int>(v), "DisplayMode");
}
const char* enum_name(InputSource v) {
  return name_of(INPUT_SOURCE_NAMES, static_cast<int>(v), "InputSource");
}
const char* enum_name(ParallelInterfaceBitDepth v) {
  return name_of(BIT_DEPTH_NAMES, static_cast<int>(v), "ParallelInterfaceBitDepth");
}
const char* enum_name(InputPixelFormat v) {
  return name_of(PIXEL_FORMAT_NAMES, static_cast<int>(v), "InputPixelFormat");
}
const char* enum_name(TestPattern v) {
  return name_of(TEST_PATTERN_NAMES, static_cast<int>(v), "TestPattern");
}

DisplayMode to_display_mode(int value) {
  return member_of<DisplayMode>(DISPLAY_MODE_NAMES, value, "DisplayMode");
}
InputSource to_input_source(int value) {
  return member_of<InputSource>(INPUT_SOURCE_NAMES, value, "InputSource");
}
ParallelInterfaceBitDepth to_parallel_interface_bit_depth(int value) {
  return member_of<ParallelInterfaceBitDepth>(BIT_DEPTH_NAMES, value, "ParallelInterfaceBitDepth");
}
InputPixelFormat to_input_pixel_format(int value) {
  return member_of<InputPixelFormat>(PIXEL_FORMAT_NAMES, value, "InputPixelFormat");
}
TestPattern to_test_pattern(int value) {
  return member_of<TestPattern>(TEST_PATTERN_NAMES, value, "TestPattern");
}

TestPatternColors::TestPatternColors(Rgb foreground, Rgb background)
    : foreground_(foreground), background_(background) {
  for (const auto& [name, rgb] :
       {std::pair{"foreground", &foreground_}, std::pair{"background", &background_}}) {
    for (int component : *rgb) {
      if (component < 0 || component > 1023)
        throw ValueError(format("%s color components must be 0..1023, got %d", name, component));
    }
  }
}

std::vector<std::uint8_t> TestPatternColors::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(12);
  for (const Rgb* rgb : {&foreground_, &background_}) {
    for (int component : *rgb) {
      out.push_back(static_cast<std::uint8_t>(component & 0xFF));
      out.push_back(static_cast<std::uint8_t>(component >> 8));
    }
  }
  return out;
}

TestPatternColors TestPatternColors::from_bytes(std::span<const std::uint8_t> payload) {
  if (payload.size() < 12)
    throw ValueError(
        format("test-pattern color response requires 12 bytes, got %d", payload.size()));
  auto value = [&](int i) { return (payload[2 * i] | (payload[2 * i + 1] << 8)) & 0x3FF; };
  return TestPatternColors({value(0), value(1), value(2)}, {value(3), value(4), value(5)});
}

}  // namespace dlpc900
