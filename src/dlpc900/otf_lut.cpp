/*
 * Turns validated settings into little-endian byte payloads for the LUT commands. A row is checked
 * in full by its constructor, so to_bytes can pack fields without checking them again. The two
 * free encoders check their own arguments first and share one helper that settles the pattern
 * count, so both treat repeat the same way. Nothing is kept between calls.
 */
#include "dlpc900/otf_lut.hpp"

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::format;

namespace {

// Low byte first: 50000 (0xC350) in 3 bytes becomes 50 C3 00. Bits above the requested width are
// dropped silently, so callers must range-check the value beforehand.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The pattern count that follows the row count in both 0x1A31 and 0x1A32.
std::uint32_t resolve_patterns_to_display(std::int64_t count, bool repeat,
                                          std::optional<std::int64_t> requested) {
  if (repeat) {
    if (requested && *requested != 0)
      throw ValueError("num_patterns_to_display must be omitted or 0 when repeat=True");
    return 0;
  }
  // An omitted request falls back to the entry count, but an explicit 0 stays 0 and is refused
  // below, because 0 in the payload means repeat. Working in 64 bits lets the check see values too
  // large for the 32-bit field.
  const std::int64_t n = requested.value_or(count);
  if (n < 1 || n > 4294967295LL)
    throw ValueError(
        format("num_patterns_to_display must be 1..4294967295 when repeat=False, got %d", n));
  return static_cast<std::uint32_t>(n);
}

}  // namespace

PatternDisplayLUTDefinition::PatternDisplayLUTDefinition(
    const PatternDisplayLUTDefinitionFields& fields)
    : f_(fields) {
  if (f_.lut_index < 0 || f_.lut_index >= DLP6500_MAX_LUT_ENTRIES)
    throw ValueError(format("lut_index must be 0..399, got %d", f_.lut_index));
  if (f_.exposure_us < 1 || f_.exposure_us > MAX_EXPOSURE_US)
    throw ValueError(format("exposure_us must be 1..16777215, got %d", f_.exposure_us));
  if (f_.dark_time_us < 0 || f_.dark_time_us > MAX_DARK_TIME_US)
    throw ValueError(format("dark_time_us must be 0..16777215, got %d", f_.dark_time_us));
  if (f_.bit_depth < 1 || f_.bit_depth > 8)
    throw ValueError(format("bit_depth must be 1..8, got %d", f_.bit_depth));
  // The depth check above must come first, since the depth is the lookup key here.
  int minimum = DLP6500_MIN_EXPOSURE_US.at(f_.bit_depth);
  // Only 1-bit rows use the caller's minimum in place of the table's; at other depths
  // minimum_exposure_us is neither checked nor used.
  if (f_.bit_depth == 1) {
    if (f_.minimum_exposure_us < MIN_EXPOSURE_US_1BIT)
      throw ValueError("minimum_exposure_us is below the DLP6500 hardware limit");
    minimum = f_.minimum_exposure_us;
  }
  if (f_.exposure_us < minimum)
    throw ValueError(format("DLP6500 %d-bit exposure must be at least %d us, got %d", f_.bit_depth,
                            minimum, f_.exposure_us));
  // Three bits at most: to_bytes shifts the mask to bits 4..6, and a larger one would spill into
  // the trigger flag at bit 7.
  const int mask = led_mask(f_.led_select);
  if (mask < 0 || mask > 7)
    throw ValueError(format("led_select must fit the RGB mask, got %d", mask));
  if (f_.image_pattern_index < 0 || f_.image_pattern_index > 255)
    throw ValueError(format("image_pattern_index must be 0..255, got %d", f_.image_pattern_index));
  if (f_.bit_position < 0 || f_.bit_position > 23)
    throw ValueError(format("bit_position must be 0..23, got %d", f_.bit_position));
  // Position 20 with depth 4 fills planes 20..23 and passes; depth 5 would need plane 24 and
  // throws.
  if (f_.bit_position + f_.bit_depth > 24)
    throw ValueError(format("bit_position + bit_depth must not exceed 24, got %d + %d",
                            f_.bit_position, f_.bit_depth));
}

std::vector<std::uint8_t> PatternDisplayLUTDefinition::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(PATTERN_LUT_DEFINITION_BYTES);
  put_le(out, static_cast<std::uint64_t>(f_.lut_index), 2);
  put_le(out, static_cast<std::uint64_t>(f_.exposure_us), 3);
  // Bit 0 is clear, bits 1..3 depth minus 1, bits 4..6 the LED mask, bit 7 the trigger wait. Clear
  // set, depth 8, mask 4 and no trigger give 0x01 | 0x0E | 0x40 = 0x4F.
  out.push_back(
      static_cast<std::uint8_t>((f_.clear_after_exposure ? 0x01 : 0) | ((f_.bit_depth - 1) << 1) |
                                (led_mask(f_.led_select) << 4) | (f_.wait_for_trigger ? 0x80 : 0)));
  put_le(out, static_cast<std::uint64_t>(f_.dark_time_us), 3);
  out.push_back(static_cast<std::uint8_t>((f_.disable_trigger2 ? 0x01 : 0) |
                                          (f_.extended_bit_depth ? 0x02 : 0)));
  // Multiplying by 2048 puts the bit position in bits 11..15, above the image index. Image 3 at
  // position 8 gives 16387, sent as 03 40.
  put_le(out, static_cast<std::uint64_t>(f_.image_pattern_index + f_.bit_position * 2048), 2);
  if (out.size() != PATTERN_LUT_DEFINITION_BYTES)
    throw RuntimeError("internal error: LUT definition is not 12 bytes");
  return out;
}

std::vector<std::uint8_t> encode_lut_configuration(
    int num_entries, bool repeat, std::optional<std::int64_t> num_patterns_to_display) {
  if (num_entries < 1 || num_entries > DLP6500_MAX_LUT_ENTRIES)
    throw ValueError(format("num_entries must be 1..400, got %d", num_entries));
  const std::uint32_t np =
      resolve_patterns_to_display(num_entries, repeat, num_patterns_to_display);
  std::vector<std::uint8_t> out;
  out.reserve(6);
  put_le(out, static_cast<std::uint64_t>(num_entries), 2);
  put_le(out, np, 4);
  return out;
}

std::vector<std::uint8_t> encode_lut_reorder(std::span<const int> pattern_indices, bool repeat,
                                             std::optional<std::int64_t> num_patterns_to_display) {
  const auto count = static_cast<std::int64_t>(pattern_indices.size());
  if (count < 1 || count > DLP6500_MAX_LUT_REORDER_ENTRIES)
    throw ValueError("pattern_indices must contain 1..512 entries");
  for (int index : pattern_indices) {
    if (index < 0 || index >= DLP6500_MAX_LUT_ENTRIES)
      throw ValueError(format(
          "every reorder index must reference a DLP6500 default LUT row 0..399, got %d", index));
  }
  // The default is the length of the list, with repeated indices counted each time. Indices 5, 5,
  // 399 without repeat encode as 03 00, 03 00 00 00, 05 00, 05 00, 8F 01.
  const std::uint32_t np = resolve_patterns_to_display(count, repeat, num_patterns_to_display);
  std::vector<std::uint8_t> out;
  out.reserve(6 + 2 * pattern_indices.size());
  put_le(out, static_cast<std::uint64_t>(count), 2);
  put_le(out, np, 4);
  for (int index : pattern_indices) put_le(out, static_cast<std::uint64_t>(index), 2);
  return out;
}

}  // namespace dlpc900
