// The display side of the DLPC900 command set: the values of the display, input and test-pattern
// commands, and the DLPC900 methods that send them (declared in transport.hpp).

#include "dlpc900/transport_commands.hpp"

#include <iterator>

#include "dlpc900/errors.hpp"
#include "dlpc900/otf.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900 {

using support::format;

namespace {

// Translates typed settings into command bytes and reply bytes back into typed values. A setter
// checks or masks its arguments, packs the payload and passes it to write_command or
// write_command_checked; a getter goes through read_payload_, then masks and range-checks what
// came back. The power, idle and display-mode getters also feed the board record when one is
// attached, and the display-mode getter refreshes confirmed_display_mode_. The two verified
// sequences build on these methods: they send a batch of writes, call raise_for_error once per
// batch, then compare the read-back with the request.
constexpr const char* DISPLAY_MODE_NAMES[] = {"VIDEO", "PRE_STORED", "VIDEO_PATTERN",
                                              "PATTERN_ON_THE_FLY"};
constexpr const char* INPUT_SOURCE_NAMES[] = {"PARALLEL_VIDEO", "INTERNAL_TEST_PATTERN",
                                              "FLASH_IMAGE", "SOLID_CURTAIN"};
constexpr const char* BIT_DEPTH_NAMES[] = {"BITS_30", "BITS_24", "BITS_20", "BITS_16"};
constexpr const char* PIXEL_FORMAT_NAMES[] = {"RGB", "YCRCB_444", "YCRCB_422"};
// The position of a name is the integer that travels in the command byte, so 7 yields
// "CHECKERBOARD". The table length also sets the largest value that to_test_pattern accepts, so
// entries must stay in step with the enum.
constexpr const char* TEST_PATTERN_NAMES[] = {
    "SOLID_FIELD",    "HORIZONTAL_RAMP", "VERTICAL_RAMP", "HORIZONTAL_LINES",
    "DIAGONAL_LINES", "VERTICAL_LINES",  "GRID",          "CHECKERBOARD",
    "RGB_RAMP",       "COLOR_BARS",      "NO_PATTERN"};

// N is deduced from the table, so the range check follows its length by itself. With the four
// display modes, 3 passes while -1 and 4 throw ValueError before the array is indexed.
template <size_t N>
const char* name_of(const char* const (&names)[N], int value, const char* type) {
  if (value < 0 || value >= static_cast<int>(N))
    throw ValueError(format("%d is not a valid %s", value, type));
  return names[value];
}

// The name is looked up only for its range check and then dropped. The cast comes after that
// check, so a number without a table entry throws ValueError and never becomes an enum value.
template <class E, size_t N>
E member_of(const char* const (&names)[N], int value, const char* type) {
  name_of(names, value, type);
  return static_cast<E>(value);
}

}  // namespace

// An enum can hold a number cast in from elsewhere, so the lookup is checked here too and throws
// instead of reading past the table.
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
// get_input_source passes two masked bits, 0..3, which the four table entries cover completely, so
// the ValueError can only arise for other callers.
ParallelInterfaceBitDepth to_parallel_interface_bit_depth(int value) {
  return member_of<ParallelInterfaceBitDepth>(BIT_DEPTH_NAMES, value, "ParallelInterfaceBitDepth");
}
InputPixelFormat to_input_pixel_format(int value) {
  return member_of<InputPixelFormat>(PIXEL_FORMAT_NAMES, value, "InputPixelFormat");
}
TestPattern to_test_pattern(int value) {
  return member_of<TestPattern>(TEST_PATTERN_NAMES, value, "TestPattern");
}

// Rejects any component that does not fit in ten bits, with 0 and 1023 both allowed. to_bytes
// relies on this and does no checking of its own.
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

// The layout is 12 bytes: three foreground components, then three background ones, each as two
// bytes with the low byte first. from_bytes reads the same layout.
std::vector<std::uint8_t> TestPatternColors::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(12);
  for (const Rgb* rgb : {&foreground_, &background_}) {
    for (int component : *rgb) {
      out.push_back(static_cast<std::uint8_t>(component & 0xFF));
      // No mask is needed because the constructor limits a component to 1023, so the high byte is
      // at most 3. For example, 700 (0x2BC) is sent as 0xBC, 0x02.
      out.push_back(static_cast<std::uint8_t>(component >> 8));
    }
  }
  return out;
}

// A payload longer than 12 bytes is accepted and the excess is ignored; a shorter one throws
// before any byte is read.
TestPatternColors TestPatternColors::from_bytes(std::span<const std::uint8_t> payload) {
  if (payload.size() < 12)
    throw ValueError(
        format("test-pattern color response requires 12 bytes, got %d", payload.size()));
  // Joins two bytes, low one first, and keeps ten bits. Bytes 0xBC, 0xFE give 0xFEBC, which masks
  // to 0x2BC = 700, so the constructor's range check cannot fail on a reply.
  auto value = [&](int i) { return (payload[2 * i] | (payload[2 * i + 1] << 8)) & 0x3FF; };
  return TestPatternColors({value(0), value(1), value(2)}, {value(3), value(4), value(5)});
}

// ---------------------------------------------------------------------------------------------
// DLPC900: display, power, LEDs, test patterns, sequencer, LUT and triggers.
//
// Plain writes leave their outcome in the error code for the caller to read; checked writes read
// it at once under one hold of io_lock_. Every argument check comes before anything is sent.

namespace {

// The text tells the user that no USB command was sent, so the check that throws it has to run
// before any traffic.
constexpr const char* TRIGGER_REFUSAL =
    "真实 Trigger 命令尚未完成 DLPC900EVM 时序验收；未发送 USB 命令。";
constexpr const char* TRIGGER_REFUSAL_SUGGESTION =
    "参数仍可在实验方案中编辑和保存。完成示波器/逻辑分析仪验收后再启用真实读写。";

// Keeps the low eight bits without a range check (256 becomes 0), so callers must check or mask
// the value first.
std::uint8_t byte_of(int value) { return static_cast<std::uint8_t>(value); }

}  // namespace

// Each trigger setter calls this before it validates or encodes anything, so a closed gate is
// reported even when the delays are invalid too.
void DLPC900::require_trigger_acceptance_(bool acceptance_mode, const char* operation,
                                          std::uint16_t command) {
  // Real trigger writes stay closed until the timing has been verified on the bench.
  if (!acceptance_mode)
    throw DmdNotSupportedError(
        TRIGGER_REFUSAL,
        {.operation = operation, .command = command, .suggestion = TRIGGER_REFUSAL_SUGGESTION});
}

// Uses the rolling sequence and the default time-out, so a missing reply ends the connection as
// described for read_command. Callers index the result directly and depend on min_length covering
// the highest byte they touch.
Bytes DLPC900::read_payload_(std::uint16_t command, std::size_t min_length) {
  return extract_response_payload(read_command(command), command, min_length);
}

// Sends a one-byte payload and does not read the error code. The value is narrowed silently, so it
// must already lie in 0..255.
void DLPC900::write_byte_(std::uint16_t command, int value) {
  const std::uint8_t data[] = {byte_of(value)};
  write_command(command, data);
}

void DLPC900::set_power_mode(bool standby) { write_byte_(CMD_POWER_MODE, standby ? 1 : 0); }

bool DLPC900::get_power_mode() {
  // Only the low two bits carry the mode here. Values 2 and 3 throw, and since that happens before
  // the record is updated, an unexpected reply leaves the record as it was.
  const int mode = read_payload_(CMD_POWER_MODE, 1)[0] & 0x03;
  if (mode != 0 && mode != 1)
    throw DLPC900ResponseError(format("Unexpected DLPC900 Power Mode value: %d", mode));
  if (board_record_) board_record_->note_power_mode(mode == 1);
  return mode == 1;
}

void DLPC900::set_idle_mode(bool enabled) { write_byte_(CMD_IDLE_MODE, enabled ? 1 : 0); }

bool DLPC900::get_idle_mode() {
  // Only bit 0 counts, so a reply of 0xFE reads as not idle.
  const bool idle = (read_payload_(CMD_IDLE_MODE, 1)[0] & 0x01) != 0;
  if (board_record_) board_record_->note_idle_mode(idle);
  return idle;
}

void DLPC900::set_display_mode(DisplayMode mode) {
  write_byte_(CMD_DISPLAY_MODE, static_cast<int>(mode));
}

DisplayMode DLPC900::get_display_mode() {
  // The whole byte is used without a mask, so 4 or more throws ValueError and leaves both the
  // confirmed mode and the board record unchanged.
  const DisplayMode mode = to_display_mode(read_payload_(CMD_DISPLAY_MODE, 1)[0]);
  // The exchange stores the new mode and fetches the previous one in a single atomic step. The
  // second argument below is true only for a change from a known mode: 0 to 3 counts, while -1
  // (unknown) to 3 does not.
  const int before = confirmed_display_mode_.exchange(static_cast<int>(mode));
  if (board_record_)
    board_record_->note_display_mode(mode == DisplayMode::VIDEO,
                                     before >= 0 && before != static_cast<int>(mode));
  return mode;
}

std::optional<DisplayMode> DLPC900::confirmed_display_mode() const {
  // The atomic is read once into a local, so the test and the cast see the same value even if the
  // device worker stores a new one in between.
  const int mode = confirmed_display_mode_;
  if (mode < 0) return std::nullopt;
  return static_cast<DisplayMode>(mode);
}

// Bits 0..2 hold the source and bits 3..4 the bit depth. Source 1 with depth 1 gives 1 | (1 << 3)
// = 9.
void DLPC900::set_input_source(InputSource source, ParallelInterfaceBitDepth parallel_bit_depth) {
  write_byte_(CMD_INPUT_SOURCE, (static_cast<int>(source) & 0x07) |
                                    ((static_cast<int>(parallel_bit_depth) & 0x03) << 3));
}

std::pair<InputSource, ParallelInterfaceBitDepth> DLPC900::get_input_source() {
  const int value = read_payload_(CMD_INPUT_SOURCE, 1)[0];
  // Undoes the packing of set_input_source: 9 splits into source 1 and depth 1. Source codes 4..7
  // fit the mask but have no table entry, so they throw ValueError.
  return {to_input_source(value & 0x07), to_parallel_interface_bit_depth((value >> 3) & 0x03)};
}

void DLPC900::set_input_pixel_format(InputPixelFormat pixel_format) {
  write_byte_(CMD_INPUT_PIXEL_FORMAT, static_cast<int>(pixel_format));
}

InputPixelFormat DLPC900::get_input_pixel_format() {
  // The upper four bits are dropped; of the remaining values, 3..15 throw ValueError.
  return to_input_pixel_format(read_payload_(CMD_INPUT_PIXEL_FORMAT, 1)[0] & 0x0F);
}

void DLPC900::set_test_pattern(TestPattern pattern) {
  write_byte_(CMD_TEST_PATTERN, static_cast<int>(pattern));
}

TestPattern DLPC900::get_test_pattern() {
  return to_test_pattern(read_payload_(CMD_TEST_PATTERN, 1)[0]);
}

void DLPC900::set_test_pattern_colors(const std::optional<TestPatternColors>& colors) {
  // The temporary byte vector lives until the end of this statement, so the span that
  // write_command receives stays valid during the call.
  write_command(CMD_TEST_PATTERN_COLORS, colors.value_or(TestPatternColors()).to_bytes());
}

TestPatternColors DLPC900::get_test_pattern_colors() {
  return TestPatternColors::from_bytes(read_payload_(CMD_TEST_PATTERN_COLORS, 12));
}

// Each colour has its own bit and one write sets all three, so a colour left at its default is
// sent as off. Red and blue together give 0x01 | 0x04 = 5.
void DLPC900::set_led_enable(bool red, bool green, bool blue) {
  write_byte_(CMD_LED_ENABLE, (red ? 0x01 : 0) | (green ? 0x02 : 0) | (blue ? 0x04 : 0));
}

void DLPC900::set_led_current(int red, int green, int blue) {
  // All three values are checked before the write, so one bad value means that no current is
  // changed.
  for (const auto& [name, value] : {std::pair{"red", red}, {"green", green}, {"blue", blue}}) {
    if (value < 0 || value > 255)
      throw ValueError(format("LED current '%s' must be 0-255, got %d", name, value));
  }
  const std::uint8_t data[] = {byte_of(red), byte_of(green), byte_of(blue)};
  write_command(CMD_LED_CURRENT, data);
}

// Start, pause and stop share one opcode and differ only in the byte: 2, 1 and 0.
void DLPC900::pattern_start() { write_byte_(CMD_PATTERN_START_STOP, 2); }
void DLPC900::pattern_pause() { write_byte_(CMD_PATTERN_START_STOP, 1); }
void DLPC900::pattern_stop() { write_byte_(CMD_PATTERN_START_STOP, 0); }

int DLPC900::get_loaded_flash_image() { return read_payload_(CMD_LOAD_FLASH_IMAGE, 1)[0]; }

// The checks run on the 64-bit arguments before they are narrowed, so 256 is refused and cannot
// wrap to 0.
void DLPC900::set_dmd_block_load(std::int64_t start_block, std::int64_t block_count) {
  if (start_block < 0 || start_block > 14) throw ValueError("DLP6500 start_block must be 0..14");
  if (block_count < 1 || block_count > 15) throw ValueError("DLP6500 block_count must be 1..15");
  // Start plus count is one past the last active block. 10 + 5 = 15 is accepted and covers blocks
  // 10..14, while 10 + 6 is refused.
  if (start_block + block_count > 15)
    throw ValueError("DLP6500 active blocks must fit within 0..14");
  const std::uint8_t data[] = {static_cast<std::uint8_t>(start_block),
                               static_cast<std::uint8_t>(block_count)};
  write_command(CMD_DMD_BLOCK_LOAD, data);
}

support::Map DLPC900::get_dmd_block_load() {
  const Bytes payload = read_payload_(CMD_DMD_BLOCK_LOAD, 2);
  // The low five bits hold the number; the top three are tested separately below. The range test
  // comes first, so a reply that is wrong in both ways is reported as an unexpected start and
  // count.
  const int start = payload[0] & 0x1F;
  const int count = payload[1] & 0x1F;
  if (start > 14 || count < 1 || count > 15 || start + count > 15)
    throw DLPC900ResponseError(
        format("Unexpected DLP6500 DMD Block Load read-back: start=%d, count=%d", start, count));
  // Combining both bytes with OR lets one test cover the top three bits of each. A first byte of
  // 0x21 passes the range check as start 1 and is refused here.
  if ((payload[0] | payload[1]) & 0xE0)
    throw DLPC900ResponseError("DMD Block Load read-back contains non-zero reserved bits");
  return {{"start_block", start}, {"block_count", count}};
}

// Success requires an error code of zero and a matching read-back of mode and source. A failure at
// any step throws and leaves the earlier writes in place; nothing is rolled back.
void DLPC900::set_video_input_source(InputSource source) {
  if (source != InputSource::PARALLEL_VIDEO && source != InputSource::INTERNAL_TEST_PATTERN)
    throw ValueError("Video input source must be PARALLEL_VIDEO or INTERNAL_TEST_PATTERN");
  // Stop is sent in every mode; in VIDEO mode the controller refuses it, which the later writes
  // of this batch overwrite before the one error read.
  pattern_stop();
  set_display_mode(DisplayMode::VIDEO);
  set_input_source(source, ParallelInterfaceBitDepth::BITS_24);
  set_input_pixel_format(InputPixelFormat::RGB);
  raise_for_error();
  // This read also makes confirmed_display_mode known again, after the display-mode write above
  // had cleared it.
  const DisplayMode actual_mode = get_display_mode();
  // Only the source is compared; the bit depth that comes with it is dropped, and the pixel format
  // is not read back.
  const InputSource actual_source = get_input_source().first;
  if (actual_mode != DisplayMode::VIDEO || actual_source != source)
    throw RuntimeError(
        format("DLPC900 Video source read-back mismatch: requested %s, got mode=%s, source=%s.",
               enum_name(source), enum_name(actual_mode), enum_name(actual_source)));
}

void DLPC900::show_internal_test_pattern(TestPattern pattern,
                                         const std::optional<TestPatternColors>& colors) {
  // Runs the complete verified switch first, with its own error read and read-back. If that
  // throws, neither colours nor pattern are sent.
  set_video_input_source(InputSource::INTERNAL_TEST_PATTERN);
  set_test_pattern_colors(colors);
  set_test_pattern(pattern);
  // One error read stands for both the colour and the pattern write; the comparison that follows
  // covers the pattern alone.
  raise_for_error();
  const TestPattern actual = get_test_pattern();
  if (actual != pattern)
    throw RuntimeError(format("DLPC900 test-pattern read-back mismatch: requested %s, got %s.",
                              enum_name(pattern), enum_name(actual)));
}

void DLPC900::load_flash_image(int image_index) {
  if (image_index < 0 || image_index > 255)
    throw ValueError(format("Flash image_index must be 0..255, got %d", image_index));
  const std::uint8_t data[] = {byte_of(image_index)};
  // The index goes out as the single payload byte and also into the operation name, so a failure
  // for image 3 is reported as "load_flash_image[3]".
  write_command_checked(CMD_LOAD_FLASH_IMAGE, data, format("load_flash_image[%d]", image_index));
}

// The encoder takes repeat before num_to_display, the reverse of this signature. It runs before
// write_command_checked is entered, so an argument it rejects causes no traffic.
void DLPC900::set_lut_control(int num_entries, std::optional<std::int64_t> num_to_display,
                              bool repeat) {
  write_command_checked(CMD_PATTERN_LUT_CONFIGURATION,
                        encode_lut_configuration(num_entries, repeat, num_to_display),
                        "configure_pattern_lut");
}

void DLPC900::set_lut_entry(const PatternDisplayLUTDefinition& entry) {
  write_command_checked(CMD_PATTERN_LUT_DEFINITION, entry.to_bytes(),
                        format("define_pattern_lut_entry[%d]", entry.lut_index()));
}

void DLPC900::set_lut_entry(const PatternLUTEntry&) {
  throw TypeError(
      "set_lut_entry requires PatternDisplayLUTDefinition; PatternLUTEntry is an application "
      "model");
}

// As in set_lut_control, repeat and num_to_display keep separate positions, and encoding finishes
// before the checked write starts.
void DLPC900::set_lut_reorder(std::span<const int> pattern_indices, bool repeat,
                              std::optional<std::int64_t> num_to_display) {
  write_command_checked(CMD_PATTERN_LUT_REORDER,
                        encode_lut_reorder(pattern_indices, repeat, num_to_display),
                        "reorder_pattern_lut");
}

void DLPC900::initialize_pattern_bmp_load(int image_index, std::int64_t total_bytes) {
  write_command_checked(CMD_INIT_PATTERN_BMP_LOAD, encode_init_bmp_load(image_index, total_bytes),
                        format("initialize_pattern_bmp_load[%d]", image_index));
}

// chunk_index appears only in the operation name; the encoder receives just the bytes. The payload
// therefore carries no chunk number, and the caller has to send the chunks in image order.
void DLPC900::load_pattern_bmp_chunk(std::span<const std::uint8_t> chunk, int chunk_index) {
  write_command_checked(CMD_PATTERN_BMP_LOAD, encode_bmp_load_chunk(chunk),
                        format("load_pattern_bmp_chunk[%d]", chunk_index));
}

void DLPC900::set_trigger_input_1(std::int64_t delay_us, bool falling_edge, bool acceptance_mode) {
  require_trigger_acceptance_(acceptance_mode, "set_trigger_input_1", CMD_TRIGGER_IN_1);
  write_command_checked(
      CMD_TRIGGER_IN_1,
      encode_trigger_input_1({.delay_us = delay_us, .falling_edge = falling_edge}),
      "set_trigger_input_1");
}

support::Map DLPC900::get_trigger_input_1(bool /*acceptance_mode*/) {
  return decode_trigger_input_1(read_payload_(CMD_TRIGGER_IN_1, 3)).to_dict();
}

void DLPC900::set_trigger_input_2(std::int64_t delay_us, bool falling_edge, bool acceptance_mode) {
  require_trigger_acceptance_(acceptance_mode, "set_trigger_input_2", CMD_TRIGGER_IN_2);
  // A non-zero delay is refused instead of being dropped silently. The acceptance check comes
  // first, so with both wrong the caller sees DmdNotSupportedError.
  if (delay_us != 0) throw ValueError("TRIG_IN_2 has no delay field in DLPU018J");
  write_command_checked(CMD_TRIGGER_IN_2, encode_trigger_input_2({.falling_edge = falling_edge}),
                        "set_trigger_input_2");
}

support::Map DLPC900::get_trigger_input_2(bool /*acceptance_mode*/) {
  return decode_trigger_input_2(read_payload_(CMD_TRIGGER_IN_2, 1)).to_dict();
}

// Shared body of the two output setters. Any channel other than 1 selects output 2, so callers
// must pass 1 or 2.
void DLPC900::set_trigger_output_(int channel, bool invert, std::int64_t rising_delay_us,
                                  std::int64_t falling_delay_us, bool acceptance_mode) {
  const std::uint16_t command = channel == 1 ? CMD_TRIGGER_OUT_1 : CMD_TRIGGER_OUT_2;
  const char* operation = channel == 1 ? "set_trigger_output_1" : "set_trigger_output_2";
  require_trigger_acceptance_(acceptance_mode, operation, command);
  const TriggerOutputConfig config{
      .invert = invert, .rising_delay_us = rising_delay_us, .falling_delay_us = falling_delay_us};
  // The edge order is checked per channel before encoding, so a combination refused here never
  // reaches the controller.
  validate_output_edge_order(config, channel);
  write_command_checked(command, encode_trigger_output(config), operation);
}

void DLPC900::set_trigger_output_1(bool invert, std::int64_t rising_delay_us,
                                   std::int64_t falling_delay_us, bool acceptance_mode) {
  set_trigger_output_(1, invert, rising_delay_us, falling_delay_us, acceptance_mode);
}

void DLPC900::set_trigger_output_2(bool invert, std::int64_t rising_delay_us,
                                   std::int64_t falling_delay_us, bool acceptance_mode) {
  set_trigger_output_(2, invert, rising_delay_us, falling_delay_us, acceptance_mode);
}

support::Map DLPC900::get_trigger_output_1(bool /*acceptance_mode*/) {
  // Both output getters require at least five bytes and share one decoder, since the two channels
  // are read with the same layout.
  return decode_trigger_output(read_payload_(CMD_TRIGGER_OUT_1, 5)).to_dict();
}

support::Map DLPC900::get_trigger_output_2(bool /*acceptance_mode*/) {
  return decode_trigger_output(read_payload_(CMD_TRIGGER_OUT_2, 5)).to_dict();
}

// The error names an operation but no command, because there is no opcode to report.
void DLPC900::validate_lut() {
  // No controller command validates a LUT (0x1A35 is the TRIG_IN_1 setting).
  throw DmdNotSupportedError("当前协议版本没有已验证的独立 LUT 校验命令。",
                             {.operation = "validate_pattern_lut"});
}

// Both arguments are ignored. The error carries the opcode that initialize_pattern_bmp_load would
// send, although nothing is sent here.
void DLPC900::upload_pattern_image(std::span<const std::uint8_t> /*raster*/, bool /*compress*/) {
  // Rasters reach the controller only as encoded images with their header, through the upload.
  throw DmdNotSupportedError(
      "不能把 1-bit raster 直接发送给 DLPC900。",
      {.operation = "upload_pattern_image", .command = CMD_INIT_PATTERN_BMP_LOAD});
}

}  // namespace dlpc900
