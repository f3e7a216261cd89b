// The display-side command set of DLPC900 against the virtual controller: bytes on the wire,
// read-back decoding and refusals.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/trigger.hpp"
#include "dlpc900/virtual_board.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using hid::VirtualCommand;
using hid::VirtualDisplayCommands;
using hid::VirtualDlpc900;
using support::Map;

// One logged command reduced to what the tests compare. The defaulted equality lets whole
// sequences be checked with a single vector comparison, order included.
struct Sent {
  bool read;
  std::uint16_t opcode;
  Bytes data;
  bool operator==(const Sent&) const = default;
};

// Found by googletest through the namespace of Sent, so a failed comparison prints opcodes and
// bytes in hex instead of a raw object dump.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  os << (s.read ? "read " : "write ") << support::hex(s.opcode, 4) << " [";
  for (auto b : s.data) os << ' ' << support::hex(b, 2);
  return os << " ]";
}

Sent W(std::uint16_t opcode, Bytes data = {}) { return {false, opcode, std::move(data)}; }
Sent R(std::uint16_t opcode) { return {true, opcode, {}}; }

class CommandSet : public ::testing::Test {
 protected:
  // The log is cleared last, so whatever was recorded while the board was built and the display
  // commands were installed does not show up in the first sent() of a test.
  void SetUp() override {
    display = VirtualDisplayCommands::install(*v.board);
    v.board->clear_command_log();
  }

  // Drains the log: each call returns only the commands since the previous one, and a second call
  // in a row returns nothing. Reads are given empty data so that they compare equal to R(opcode).
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const VirtualCommand& c : board->command_log())
      out.push_back({c.is_read(), c.opcode, c.is_read() ? Bytes{} : c.data});
    board->clear_command_log();
    return out;
  }
  // Changes the mode inside the virtual board without a command, so the log stays untouched and
  // the client does not learn of it.
  void set_display_mode(int mode) {
    display->update_state([&](VirtualDisplayCommands::State& s) { s.display_mode = mode; });
  }

  // Must stay the first member, because board and dlp below are references to members of v and are
  // bound during construction in declaration order.
  testing::VirtualBoard v;
  std::shared_ptr<VirtualDlpc900>& board = v.board;
  std::unique_ptr<DLPC900>& dlp = v.device;
  std::shared_ptr<VirtualDisplayCommands> display;
};

using testing::expect_error;

// Starts in mode 3, PATTERN_ON_THE_FLY, since the board refuses sequencer commands such as Stop
// while it is in VIDEO mode. The table also runs in order on one board, so later rows see the
// state left by earlier ones.
TEST_F(CommandSet, PlainWritesOnTheWire) {
  set_display_mode(3);
  struct Case {
    std::function<void(DLPC900&)> call;
    Sent sent;
  };
  const Case cases[] = {
      {[](DLPC900& d) { d.set_power_mode(); }, W(0x0200, {0x00})},
      {[](DLPC900& d) { d.set_idle_mode(true); }, W(0x0201, {0x01})},
      {[](DLPC900& d) { d.set_idle_mode(false); }, W(0x0201, {0x00})},
      {[](DLPC900& d) { d.set_display_mode(DisplayMode::PATTERN_ON_THE_FLY); }, W(0x1A1B, {0x03})},
      {[](DLPC900& d) { d.set_input_source(InputSource::INTERNAL_TEST_PATTERN); },
       W(0x1A00, {0x09})},
      {[](DLPC900& d) {
         // The source sits in the low three bits and the bit depth above them: 3 for SOLID_CURTAIN
         // plus 3 << 3 for BITS_16 gives 0x1B. The row before it leaves the depth at its default
         // code 1, hence 1 + (1 << 3) = 0x09.
         d.set_input_source(InputSource::SOLID_CURTAIN, ParallelInterfaceBitDepth::BITS_16);
       },
       W(0x1A00, {0x1B})},
      {[](DLPC900& d) { d.set_input_pixel_format(InputPixelFormat::YCRCB_422); },
       W(0x1A02, {0x02})},
      {[](DLPC900& d) { d.set_test_pattern(TestPattern::GRID); }, W(0x1203, {0x06})},
      {[](DLPC900& d) {
         // Each channel goes out as a little-endian 16-bit word, so 1023 becomes FF 03 and 512
         // becomes 00 02. The six trailing zero bytes are the background, which was left at its
         // default.
         d.set_test_pattern_colors(TestPatternColors({1023, 0, 512}));
       },
       W(0x1204, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {[](DLPC900& d) { d.set_led_enable(true, false, true); }, W(0x1A07, {0x05})},
      {[](DLPC900& d) { d.set_led_enable(); }, W(0x1A07, {0x00})},
      {[](DLPC900& d) { d.set_led_current(10, 255, 0); }, W(0x0B01, {0x0A, 0xFF, 0x00})},
      {[](DLPC900& d) { d.set_dmd_block_load(14, 1); }, W(0x1A40, {0x0E, 0x01})},
      {[](DLPC900& d) { d.set_dmd_block_load(0, 15); }, W(0x1A40, {0x00, 0x0F})},
      {[](DLPC900& d) { d.pattern_start(); }, W(0x1A24, {0x02})},
      {[](DLPC900& d) { d.pattern_pause(); }, W(0x1A24, {0x01})},
      {[](DLPC900& d) { d.pattern_stop(); }, W(0x1A24, {0x00})},
  };
  // The wire check comes first because get_error_code() itself sends a read. The closing sent()
  // throws that read away; without it the next row would find it in front of its own command.
  for (const auto& c : cases) {
    c.call(*dlp);
    EXPECT_EQ(sent(), std::vector<Sent>{c.sent});
    EXPECT_EQ(dlp->get_error_code(), 0) << c.sent;
    sent();
  }
  // The board took them all.
  const auto s = display->state();
  // Only the last write of each kind is visible here: 0x1B replaced the earlier 0x09, and the
  // sequencer ended on the Stop that closes the table.
  EXPECT_EQ(s.led_current, (std::array<std::uint8_t, 3>{10, 255, 0}));
  EXPECT_EQ(s.input_source, 0x1B);
  EXPECT_EQ(s.sequencer, VirtualDisplayCommands::Sequencer::STOPPED);
}

// Sets values through the client and reads them back through it, so encoding and decoding must
// agree. Exact bytes are pinned in the other tests.
TEST_F(CommandSet, ReadsDecodeWhatTheBoardHolds) {
  dlp->set_power_mode(true);
  EXPECT_TRUE(dlp->get_power_mode());
  dlp->set_power_mode(false);
  EXPECT_FALSE(dlp->get_power_mode());
  dlp->set_idle_mode(true);
  EXPECT_TRUE(dlp->get_idle_mode());
  dlp->set_display_mode(DisplayMode::PRE_STORED);
  EXPECT_EQ(dlp->get_display_mode(), DisplayMode::PRE_STORED);
  dlp->set_input_source(InputSource::FLASH_IMAGE, ParallelInterfaceBitDepth::BITS_30);
  EXPECT_EQ(dlp->get_input_source(),
            std::pair(InputSource::FLASH_IMAGE, ParallelInterfaceBitDepth::BITS_30));
  dlp->set_input_pixel_format(InputPixelFormat::YCRCB_444);
  EXPECT_EQ(dlp->get_input_pixel_format(), InputPixelFormat::YCRCB_444);
  dlp->set_test_pattern(TestPattern::COLOR_BARS);
  EXPECT_EQ(dlp->get_test_pattern(), TestPattern::COLOR_BARS);
  // Nothing has written colours yet, so this compares the board's initial colours with the
  // client's default object. The trigger reads further down likewise see the board's initial
  // values, such as a delay of 105.
  EXPECT_EQ(dlp->get_test_pattern_colors(), TestPatternColors());
  dlp->set_test_pattern_colors(TestPatternColors({1, 2, 3}, {4, 5, 6}));
  EXPECT_EQ(dlp->get_test_pattern_colors(), TestPatternColors({1, 2, 3}, {4, 5, 6}));
  dlp->set_dmd_block_load(3, 4);
  EXPECT_EQ(dlp->get_dmd_block_load(), (Map{{"start_block", 3}, {"block_count", 4}}));
  EXPECT_EQ(dlp->get_trigger_input_1(), (Map{{"delay_us", 105}, {"falling_edge", false}}));
  EXPECT_EQ(dlp->get_trigger_input_2(), (Map{{"delay_us", 0}, {"falling_edge", false}}));
  EXPECT_EQ(dlp->get_trigger_output_2(),
            (Map{{"invert", false}, {"rising_delay_us", 0}, {"falling_delay_us", 0}}));
  EXPECT_EQ(dlp->get_error_code(), 0);

  // Each read is one read command with no data.
  sent();
  // The log was emptied just before, so the single entry expected next also shows that this read
  // is not followed by a read of the error code.
  dlp->get_loaded_flash_image();
  EXPECT_EQ(sent(), std::vector<Sent>{R(0x1A39)});
}

// Feeds hand-made replies to the getters to fix which bits they ignore and which they refuse.
// Ignored bits must not change the value; reserved bits, unknown enum values and wrong lengths
// must raise an error.
TEST_F(CommandSet, ReadBackDecodingFaults) {
  struct Case {
    std::uint16_t opcode;
    Bytes reply;
    std::function<void(DLPC900&)> read;
    std::string error;  // empty: decodes
  };
  // Power mode accepts 0x05 as on, so bit 2 is ignored, while 0x02 is refused because of bit 1.
  // Idle mode looks at bit 0 alone: 0xFE has every other bit set and still reads as false. A
  // trigger reply passes two length checks: two bytes fail the general minimum, four bytes pass it
  // and fail the exact size.
  const Case cases[] = {
      {0x0200,
       {0x02},
       [](DLPC900& d) { d.get_power_mode(); },
       "Unexpected DLPC900 Power Mode value: 2"},
      {0x0200, {0x05}, [](DLPC900& d) { EXPECT_TRUE(d.get_power_mode()); }, ""},
      {0x0201, {0xFE}, [](DLPC900& d) { EXPECT_FALSE(d.get_idle_mode()); }, ""},
      {0x1A00,
       {0x11},
       [](DLPC900& d) {
         // 0x11 is source 1 in the low three bits and depth code 2 above them. In the same way
         // 0x1C in the next row yields source 4, which is no InputSource.
         EXPECT_EQ(d.get_input_source(), std::pair(InputSource::INTERNAL_TEST_PATTERN,
                                                   ParallelInterfaceBitDepth::BITS_20));
       },
       ""},
      {0x1A00, {0x1C}, [](DLPC900& d) { d.get_input_source(); }, "4 is not a valid InputSource"},
      {0x1A02,
       {0xF1},
       [](DLPC900& d) { EXPECT_EQ(d.get_input_pixel_format(), InputPixelFormat::YCRCB_444); },
       ""},
      {0x1A02,
       {0x03},
       [](DLPC900& d) { d.get_input_pixel_format(); },
       "3 is not a valid InputPixelFormat"},
      {0x1A1B, {0x04}, [](DLPC900& d) { d.get_display_mode(); }, "4 is not a valid DisplayMode"},
      {0x1203, {0x0B}, [](DLPC900& d) { d.get_test_pattern(); }, "11 is not a valid TestPattern"},
      {0x1204,
       {0xFF, 0xFF, 0x01, 0xFC, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80},
       [](DLPC900& d) {
         // Only the low ten bits of each little-endian word count. FF FF gives 1023, 01 FC is
         // 0xFC01 and gives 1, 05 06 is 0x0605 and gives 0x205 = 517, and 07 80 gives 7.
         EXPECT_EQ(d.get_test_pattern_colors(), TestPatternColors({1023, 1, 512}, {3, 517, 7}));
       },
       ""},
      {0x1204, Bytes(11, 0), [](DLPC900& d) { d.get_test_pattern_colors(); },
       "Response to command 0x1204 contains 11 data bytes; at least 12 required."},
      {0x1A40,
       {0x20, 0x0F},
       [](DLPC900& d) { d.get_dmd_block_load(); },
       "DMD Block Load read-back contains non-zero reserved bits"},
      {0x1A40,
       {0x0F, 0x01},
       [](DLPC900& d) { d.get_dmd_block_load(); },
       "Unexpected DLP6500 DMD Block Load read-back: start=15, count=1"},
      {0x1A40,
       {0x0E, 0x00},
       [](DLPC900& d) { d.get_dmd_block_load(); },
       "Unexpected DLP6500 DMD Block Load read-back: start=14, count=0"},
      {0x1A35,
       {0x69, 0x00, 0x03},
       [](DLPC900& d) { d.get_trigger_input_1(); },
       "TRIG_IN_1 reserved bits are non-zero"},
      {0x1A35,
       {0x69, 0x00, 0x00, 0x00},
       [](DLPC900& d) { d.get_trigger_input_1(); },
       "TRIG_IN_1 payload must contain exactly 3 bytes, got 4"},
      {0x1A35,
       {0x69, 0x00},
       [](DLPC900& d) { d.get_trigger_input_1(); },
       "Response to command 0x1A35 contains 2 data bytes; at least 3 required."},
      {0x1A36,
       {0x01, 0x00},
       [](DLPC900& d) { d.get_trigger_input_2(); },
       "TRIG_IN_2 payload must contain exactly 1 bytes, got 2"},
      {0x1A1D,
       {0x00, 0xEB, 0xFF, 0x00, 0x00},
       [](DLPC900& d) { d.get_trigger_output_1(); },
       "TRIG_OUT rising delay must be -20..20000 µs"},
      {0x1A1E,
       {0x04, 0x00, 0x00, 0x00, 0x00},
       [](DLPC900& d) { d.get_trigger_output_2(); },
       "TRIG_OUT reserved bits are non-zero"},
  };
  for (const auto& c : cases) {
    // Replaces the board's reply for this opcode, so the getter decodes the given bytes instead of
    // the real state. Rows with an empty error carry their own expectation inside the call.
    display->inject_readback(c.opcode, c.reply);
    if (c.error.empty()) {
      c.read(*dlp);
    } else {
      expect_error<Error>([&] { c.read(*dlp); }, c.error);
    }
  }
  // Power-mode and block-load faults are the transport's response errors.
  display->inject_readback(0x0200, {0x03});
  // The table accepts anything derived from Error; these two checks narrow the type. The bits set
  // in 0x30 are reserved ones in the second byte, whereas the table row set one in the first.
  EXPECT_THROW(dlp->get_power_mode(), DLPC900ResponseError);
  display->inject_readback(0x1A40, {0x00, 0x30});
  EXPECT_THROW(dlp->get_dmd_block_load(), DLPC900ResponseError);
  // A reply that cannot be decoded must not cost the connection: the command itself completed,
  // only its content was refused.
  EXPECT_TRUE(dlp->is_connected());
}

// Each argument check has to run before the first byte goes out, otherwise a bad call could leave
// the board half configured.
TEST_F(CommandSet, ArgumentRefusalsSendNothing) {
  // Declared outside the table because the row's lambda holds it by reference and is only called
  // in the loop further down.
  const std::vector<int> bad_reorder{400};
  struct Case {
    std::function<void(DLPC900&)> call;
    std::string text;
  };
  // Most rows lie one step past a limit. With red at -1 and green at 256 the error names red, so
  // channels are checked in order. Blocks 14 and 2 are each legal but together run past block 14.
  // The trigger rows pass true as the last argument to get beyond the acceptance gate, which would
  // otherwise refuse them first.
  const Case value_errors[] = {
      {[](DLPC900& d) { d.set_led_current(10, 256, 0); },
       "LED current 'green' must be 0-255, got 256"},
      {[](DLPC900& d) { d.set_led_current(-1, 256, 0); },
       "LED current 'red' must be 0-255, got -1"},
      {[](DLPC900& d) { d.set_dmd_block_load(15, 0); }, "DLP6500 start_block must be 0..14"},
      {[](DLPC900& d) { d.set_dmd_block_load(0, 16); }, "DLP6500 block_count must be 1..15"},
      {[](DLPC900& d) { d.set_dmd_block_load(14, 2); },
       "DLP6500 active blocks must fit within 0..14"},
      {[](DLPC900& d) { d.load_flash_image(256); }, "Flash image_index must be 0..255, got 256"},
      {[](DLPC900& d) { d.set_video_input_source(InputSource::FLASH_IMAGE); },
       "Video input source must be PARALLEL_VIDEO or INTERNAL_TEST_PATTERN"},
      {[](DLPC900& d) { d.set_video_input_source(InputSource::SOLID_CURTAIN); },
       "Video input source must be PARALLEL_VIDEO or INTERNAL_TEST_PATTERN"},
      {[](DLPC900& d) { d.set_lut_control(0); }, "num_entries must be 1..400, got 0"},
      {[](DLPC900& d) { d.set_lut_control(3, 3); },
       "num_patterns_to_display must be omitted or 0 when repeat=True"},
      {[&](DLPC900& d) { d.set_lut_reorder(bad_reorder); },
       "every reorder index must reference a DLP6500 default LUT row 0..399, got 400"},
      {[](DLPC900& d) { d.set_trigger_input_1(65536, false, true); },
       "TRIG_IN_1 delay must be 0..65535 µs; the hardware-specific minimum must also be respected"},
      {[](DLPC900& d) { d.set_trigger_input_2(5, false, true); },
       "TRIG_IN_2 has no delay field in DLPU018J"},
      {[](DLPC900& d) { d.set_trigger_output_2(false, 10, 10, true); },
       "TRIG_OUT_2 edge order invalid; required rising < falling"},
      {[](DLPC900& d) { d.set_trigger_output_1(true, 0, 5, true); },
       "TRIG_OUT_1 edge order invalid; required rising >= falling"},
      {[](DLPC900& d) { d.set_trigger_output_1(false, -21, 0, true); },
       "TRIG_OUT rising delay must be -20..20000 µs"},
  };
  for (const auto& c : value_errors) {
    expect_error<ValueError>([&] { c.call(*dlp); }, c.text);
    EXPECT_TRUE(sent().empty()) << c.text;
  }

  // A PatternLUTEntry compiles as an argument but is refused at run time, with a TypeError instead
  // of the ValueError used for bad values.
  expect_error<TypeError>(
      [&] { dlp->set_lut_entry(PatternLUTEntry({.exposure_us = 105})); },
      "set_lut_entry requires PatternDisplayLUTDefinition; PatternLUTEntry is an application "
      "model");
  EXPECT_TRUE(sent().empty());
}

// Without the acceptance flag a trigger write ends in DmdNotSupportedError before anything is
// sent. The error carries operation, opcode and suggestion as separate fields, so callers need not
// parse its text.
TEST_F(CommandSet, TriggerWritesNeedAcceptanceReadsDoNot) {
  const std::string refusal = "真实 Trigger 命令尚未完成 DLPC900EVM 时序验收；未发送 USB 命令。";
  struct Case {
    std::function<void(DLPC900&)> call;
    const char* operation;
    std::uint16_t command;
  };
  // The delay of -1 is out of range too, yet must give the same refusal as a legal one.
  const Case cases[] = {
      {[](DLPC900& d) { d.set_trigger_input_1(105); }, "set_trigger_input_1", 0x1A35},
      // The gate comes before every other check.
      {[](DLPC900& d) { d.set_trigger_input_1(-1); }, "set_trigger_input_1", 0x1A35},
      {[](DLPC900& d) { d.set_trigger_input_2(5); }, "set_trigger_input_2", 0x1A36},
      {[](DLPC900& d) { d.set_trigger_output_1(false, 10, 0); }, "set_trigger_output_1", 0x1A1D},
      {[](DLPC900& d) { d.set_trigger_output_2(); }, "set_trigger_output_2", 0x1A1E},
  };
  for (const auto& c : cases) {
    try {
      c.call(*dlp);
      ADD_FAILURE() << c.operation;
    } catch (const DmdNotSupportedError& e) {
      EXPECT_EQ(e.message(), refusal);
      EXPECT_EQ(e.operation(), c.operation);
      EXPECT_EQ(e.command(), c.command);
      EXPECT_EQ(e.suggestion(),
                "参数仍可在实验方案中编辑和保存。完成示波器/逻辑分析仪验收后再启用真实读写。");
    }
    EXPECT_TRUE(sent().empty()) << c.operation;
  }
  try {
    dlp->set_trigger_input_1(105);
  } catch (const DmdNotSupportedError& e) {
    // message() is the bare text, while what() appends the operation and opcode in brackets.
    EXPECT_EQ(e.what(), refusal + " (operation=set_trigger_input_1, command=0x1A35)");
  }

  // Reads work with or without the flag.
  EXPECT_EQ(dlp->get_trigger_input_1(false).at("delay_us"), support::Value(105));
  EXPECT_EQ(dlp->get_trigger_input_1(true).at("delay_us"), support::Value(105));
  // Exactly two entries: the flag changes nothing on the wire, and a read is not followed by an
  // error-code read.
  EXPECT_EQ(sent(), (std::vector<Sent>{R(0x1A35), R(0x1A35)}));
}

// Every accepted write is followed by a read of the error code at 0x0100. Delays are little-endian
// and signed for the outputs: 20000 is 0x4E20 and goes out as 20 4E, -20 is 0xFFEC and goes out as
// EC FF.
TEST_F(CommandSet, AcceptedTriggerWritesAreCheckedAndReadBack) {
  dlp->set_trigger_input_1(60, true, true);
  dlp->set_trigger_input_2(0, true, true);
  // Uses both ends of the allowed delay range at once. Inverted output needs rising >= falling, so
  // the large value must be the rising one; the next call, not inverted, needs rising < falling
  // and takes the closest legal pair.
  dlp->set_trigger_output_1(true, 20000, -20, true);
  dlp->set_trigger_output_2(false, 10, 11, true);
  EXPECT_EQ(sent(), (std::vector<Sent>{
                        W(0x1A35, {0x3C, 0x00, 0x01}),
                        R(0x0100),
                        W(0x1A36, {0x01}),
                        R(0x0100),
                        W(0x1A1D, {0x01, 0x20, 0x4E, 0xEC, 0xFF}),
                        R(0x0100),
                        W(0x1A1E, {0x00, 0x0A, 0x00, 0x0B, 0x00}),
                        R(0x0100),
                    }));
  EXPECT_EQ(dlp->get_trigger_input_1(), (Map{{"delay_us", 60}, {"falling_edge", true}}));
  EXPECT_EQ(dlp->get_trigger_input_2(), (Map{{"delay_us", 0}, {"falling_edge", true}}));
  EXPECT_EQ(dlp->get_trigger_output_1(),
            (Map{{"invert", true}, {"rising_delay_us", 20000}, {"falling_delay_us", -20}}));
  EXPECT_EQ(dlp->get_trigger_output_2(),
            (Map{{"invert", false}, {"rising_delay_us", 10}, {"falling_delay_us", 11}}));

  // Makes the board report code 13 for a call whose arguments the client accepts, so the error can
  // only come from the check after the write.
  board->inject_error_after(0x1A35, 13);
  expect_error<DLPC900CommandError>(
      [&] { dlp->set_trigger_input_1(105, false, true); },
      "DLPC900 error 13: Signal delay parameter is out of range [set_trigger_input_1, 0x1A35]");
}

// Rows are defined before the reorder that refers to them, since the board refuses an order naming
// an undefined row. Comparing with to_bytes() pins that a row is sent unchanged, not how it is
// encoded.
TEST_F(CommandSet, LutAndFlashWritesAreChecked) {
  set_display_mode(3);
  const PatternDisplayLUTDefinition row0({.lut_index = 0, .exposure_us = 50000});
  const PatternDisplayLUTDefinition row1({.lut_index = 1, .exposure_us = 4046, .bit_depth = 8});
  dlp->set_lut_entry(row0);
  dlp->set_lut_entry(row1);
  dlp->set_lut_control(2, 5, false);
  const std::vector<int> order{1, 0, 1};
  dlp->set_lut_reorder(order);
  dlp->load_flash_image(3);
  // LUT control sends a 16-bit entry count and a 32-bit pattern count: 02 00, then 05 00 00 00.
  // The reorder starts with the same six-byte layout, here 3 and 0, and then lists the rows 1, 0,
  // 1 as 16-bit words.
  EXPECT_EQ(sent(),
            (std::vector<Sent>{
                W(0x1A34, row0.to_bytes()),
                R(0x0100),
                W(0x1A34, row1.to_bytes()),
                R(0x0100),
                W(0x1A31, {0x02, 0x00, 0x05, 0x00, 0x00, 0x00}),
                R(0x0100),
                W(0x1A32, {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}),
                R(0x0100),
                W(0x1A39, {0x03}),
                R(0x0100),
            }));
  EXPECT_EQ(dlp->get_loaded_flash_image(), 3);
  const auto s = display->state();
  EXPECT_EQ(s.lut_order, order);
  // The reorder's own header replaced the 2 and 5 set by set_lut_control, leaving three entries
  // and a pattern count of zero.
  EXPECT_EQ(s.lut_configuration, (VirtualDisplayCommands::LutConfiguration{3, 0}));
  // Stops the test if the row is absent, because the next line dereferences the optional.
  ASSERT_TRUE(s.lut[1].has_value());
  EXPECT_EQ(Bytes(s.lut[1]->begin(), s.lut[1]->end()), row1.to_bytes());

  // The controller's refusals carry each write's operation and opcode.
  expect_error<DLPC900CommandError>(
      [&] { dlp->load_flash_image(20); },
      "DLPC900 error 7: Item referred by the parameter is not present [load_flash_image[20], "
      "0x1A39]");
  // These refusals are injected, since the calls are otherwise valid. Row definitions add the row
  // index to the operation name, as in define_pattern_lut_entry[5], which tells a caller which row
  // of a long upload failed.
  board->inject_error_after(0x1A34, 14);
  expect_error<DLPC900CommandError>(
      [&] {
        dlp->set_lut_entry(PatternDisplayLUTDefinition({.lut_index = 5, .exposure_us = 200}));
      },
      "DLPC900 error 14: Pattern exposure time is out of range [define_pattern_lut_entry[5], "
      "0x1A34]");
  board->inject_error_after(0x1A31, 7);
  expect_error<DLPC900CommandError>(
      [&] { dlp->set_lut_control(1); },
      "DLPC900 error 7: Item referred by the parameter is not present [configure_pattern_lut, "
      "0x1A31]");
  board->inject_error_after(0x1A32, 6);
  expect_error<DLPC900CommandError>(
      [&] { dlp->set_lut_reorder(order); },
      "DLPC900 error 6: Invalid command parameter [reorder_pattern_lut, 0x1A32]");
  // A reorder of a row never defined is refused by the board itself.
  const std::vector<int> undefined{7};
  // Row 7 lies inside the client's 0..399 check, so the command does go out and the refusal comes
  // from the board without any injected error.
  try {
    dlp->set_lut_reorder(undefined);
    FAIL();
  } catch (const DLPC900CommandError& e) {
    EXPECT_EQ(e.operation(), "reorder_pattern_lut");
    EXPECT_EQ(e.command(), 0x1A32);
  }
}

TEST_F(CommandSet, VideoSourceAndTestPatternSequences) {
  set_display_mode(3);
  // The batch stops the sequencer, selects VIDEO mode, then source and pixel format, and reads the
  // error code once. Mode and source are read back before the colours and pattern are written, so
  // a failed switch is noticed before the pattern is touched.
  dlp->show_internal_test_pattern(TestPattern::GRID);
  const Bytes default_colors{0xFF, 0x03, 0xFF, 0x03, 0xFF, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(sent(), (std::vector<Sent>{
                        W(0x1A24, {0x00}),
                        W(0x1A1B, {0x00}),
                        W(0x1A00, {0x09}),
                        W(0x1A02, {0x00}),
                        R(0x0100),
                        R(0x1A1B),
                        R(0x1A00),
                        W(0x1204, default_colors),
                        W(0x1203, {0x06}),
                        R(0x0100),
                        R(0x1203),
                    }));
  // From VIDEO mode the board refuses the Stop, and the writes after it succeed before the one
  // error read.
  dlp->set_video_input_source(InputSource::PARALLEL_VIDEO);
  // 0x08 is source 0 with the default depth code 1 in the bits above it.
  EXPECT_EQ(display->state().input_source, 0x08);
  EXPECT_EQ(sent().front(), W(0x1A24, {0x00}));

  // Spoils one read-back while the writes themselves succeed, so the mismatch is found only by
  // comparing the reply with the request.
  display->inject_readback(0x1A00, {0x08});
  expect_error<RuntimeError>(
      [&] { dlp->set_video_input_source(InputSource::INTERNAL_TEST_PATTERN); },
      "DLPC900 Video source read-back mismatch: requested INTERNAL_TEST_PATTERN, got mode=VIDEO, "
      "source=PARALLEL_VIDEO.");
  display->inject_readback(0x1A1B, {0x03});
  expect_error<RuntimeError>(
      [&] { dlp->set_video_input_source(InputSource::PARALLEL_VIDEO); },
      "DLPC900 Video source read-back mismatch: requested PARALLEL_VIDEO, got "
      "mode=PATTERN_ON_THE_FLY, source=PARALLEL_VIDEO.");
  // The message is about the pattern alone, so mode and source passed this time: the replies
  // injected earlier each served a single read and did not linger.
  display->inject_readback(0x1203, {0x07});
  expect_error<RuntimeError>(
      [&] { dlp->show_internal_test_pattern(TestPattern::GRID); },
      "DLPC900 test-pattern read-back mismatch: requested GRID, got CHECKERBOARD.");
  // A refused write of the batch surfaces at the one error read, without operation.
  board->inject_error_after(0x1A02, 6);
  // 0x1A02 is the last write before the error read, so its code is still there to be seen. A
  // refusal of an earlier write would be replaced by the success of a later one, as with the Stop
  // above.
  expect_error<DLPC900CommandError>(
      [&] { dlp->set_video_input_source(InputSource::PARALLEL_VIDEO); },
      "DLPC900 error 6: Invalid command parameter");

  sent();
  // Succeeds although 0x1A02 is sent again, so the injected error applied once. Both colour
  // triples are given here to show that an explicit background reaches the board.
  dlp->show_internal_test_pattern(TestPattern::CHECKERBOARD,
                                  TestPatternColors({0, 0, 1023}, {512, 512, 512}));
  EXPECT_EQ(display->state().test_pattern, 7);
  EXPECT_EQ(dlp->get_test_pattern_colors(), TestPatternColors({0, 0, 1023}, {512, 512, 512}));
}

TEST_F(CommandSet, RefusedRequestsSendNothing) {
  try {
    dlp->validate_lut();
    FAIL();
  } catch (const DmdNotSupportedError& e) {
    EXPECT_EQ(e.what(), std::string("当前协议版本没有已验证的独立 LUT 校验命令。 "
                                    "(operation=validate_pattern_lut)"));
  }
  // 259200 bytes is 1920 x 1080 / 8, a full frame at one bit per pixel. The size is therefore
  // right, and the refusal concerns the raw format.
  const Bytes raster(259200, 0);
  try {
    dlp->upload_pattern_image(raster, true);
    FAIL();
  } catch (const DmdNotSupportedError& e) {
    EXPECT_EQ(e.what(), std::string("不能把 1-bit raster 直接发送给 DLPC900。 "
                                    "(operation=upload_pattern_image, command=0x1A2A)"));
  }
  EXPECT_TRUE(sent().empty());
}

// Both writes are checked, and a non-zero code at 0x0100 makes the client read 0x0101 as well;
// successful writes elsewhere show only the first read.
TEST_F(CommandSet, StepwiseImageLoadWritesAreChecked) {
  board->inject_error_after(0x1A2A, 6);
  try {
    dlp->initialize_pattern_bmp_load(2, 4096);
    FAIL();
  } catch (const DLPC900CommandError& e) {
    EXPECT_EQ(e.operation(), "initialize_pattern_bmp_load[2]");
    EXPECT_EQ(e.command(), 0x1A2A);
  }
  board->inject_error_after(0x1A2B, 6);
  const Bytes chunk{1, 2, 3};
  try {
    dlp->load_pattern_bmp_chunk(chunk, 9);
    FAIL();
  } catch (const DLPC900CommandError& e) {
    EXPECT_EQ(e.operation(), "load_pattern_bmp_chunk[9]");
  }
  // Index 2 goes out as 02 00 and the size 4096 = 0x1000 as 00 10 00 00. The chunk is prefixed
  // with its length, 03 00. Its number 9 appears only in the operation name, not in the bytes.
  EXPECT_EQ(sent(),
            (std::vector<Sent>{W(0x1A2A, {0x02, 0x00, 0x00, 0x10, 0x00, 0x00}), R(0x0100),
                               R(0x0101), W(0x1A2B, {0x03, 0x00, 1, 2, 3}), R(0x0100), R(0x0101)}));
}

// The mode the client last read is the one it reports as confirmed; a mode or power write that
// has gone out leaves it unknown whatever came back, until the next read says what the board did.
TEST_F(CommandSet, TheConfirmedDisplayModeIsTheLastReadUntilAModeOrPowerWriteGoesOut) {
  // One call and the mode the client must report after it; nullopt stands for unknown.
  struct Step {
    const char* name;
    std::function<void(DLPC900&)> call;
    std::optional<DisplayMode> confirmed;
  };
  // Swallows the library's own errors so a step can go on to check the confirmed mode. Other
  // exceptions still escape and fail the test.
  const auto ignore_errors = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const Error&) {
    }
  };
  EXPECT_EQ(dlp->confirmed_display_mode(), std::nullopt);
  set_display_mode(3);
  // The steps share one device and board and depend on their order: each starts from the confirmed
  // mode the previous one left, and a read comes before the steps that must clear it.
  const Step steps[] = {
      {"read", [](DLPC900& d) { (void)d.get_display_mode(); }, DisplayMode::PATTERN_ON_THE_FLY},
      {"other writes and reads keep it",
       [](DLPC900& d) {
         d.set_led_enable(true, false, false);
         (void)d.get_main_status();
       },
       DisplayMode::PATTERN_ON_THE_FLY},
      {"mode write", [](DLPC900& d) { d.set_display_mode(DisplayMode::PRE_STORED); }, std::nullopt},
      {"read after it", [](DLPC900& d) { (void)d.get_display_mode(); }, DisplayMode::PRE_STORED},
      {"mode write the board reports refused",
       [&](DLPC900& d) {
         // The board reports error 6 here, yet the read in the next step finds mode 3 and no
         // longer PRE_STORED. A reported refusal therefore does not prove that the mode is
         // unchanged, which is why the client must forget it.
         board->inject_error_after(0x1A1B, 6);
         ignore_errors([&] { d.write_command_checked(0x1A1B, Bytes{0x03}, "set_display_mode"); });
       },
       std::nullopt},
      {"read", [](DLPC900& d) { (void)d.get_display_mode(); }, DisplayMode::PATTERN_ON_THE_FLY},
      {"power write", [](DLPC900& d) { d.set_power_mode(false); }, std::nullopt},
      {"read", [](DLPC900& d) { (void)d.get_display_mode(); }, DisplayMode::PATTERN_ON_THE_FLY},
      {"a read that fails keeps what was confirmed",
       [&](DLPC900& d) {
         // Only the reply to the read is damaged. No mode or power write went out, so the earlier
         // value still holds.
         board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG);
         ignore_errors([&] { (void)d.get_display_mode(); });
       },
       DisplayMode::PATTERN_ON_THE_FLY},
      {"a new connection forgets it", [](DLPC900& d) { d.connect(); }, std::nullopt},
  };
  for (const Step& step : steps) {
    // Adds the step name to a failure, which would otherwise point at the same line for each step.
    SCOPED_TRACE(step.name);
    step.call(*dlp);
    EXPECT_EQ(dlp->confirmed_display_mode(), step.confirmed);
  }
}

}  // namespace
}  // namespace dlpc900
