// The virtual DLPC900's display side behaves like the board: state, refusals and read-back.

#include "dlpc900/hid/virtual_display_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900::hid {
namespace {

using Sequencer = VirtualDisplayCommands::Sequencer;

class VirtualDisplay : public ::testing::Test {
 protected:
  void SetUp() override { display = VirtualDisplayCommands::install(*v.board); }

  testing::VirtualBoard v;
  std::unique_ptr<DLPC900>& dlp = v.device;
  std::shared_ptr<VirtualDisplayCommands> display;
};

TEST_F(VirtualDisplay, SequencerFollowsStartPauseStopAndRefusesVideoMode) {
  ASSERT_EQ(dlp->get_display_mode(), DisplayMode::VIDEO);
  dlp->pattern_start();
  EXPECT_EQ(dlp->get_error_code(), VirtualDlpc900::ERROR_NOT_ALLOWED);
  EXPECT_EQ(display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(dlp->get_main_status().at("sequencer_running"));

  dlp->set_display_mode(DisplayMode::PATTERN_ON_THE_FLY);
  dlp->pattern_start();
  EXPECT_EQ(dlp->get_error_code(), 0);
  EXPECT_TRUE(dlp->get_main_status().at("sequencer_running"));

  // A running sequencer must be stopped before the mode, the block load or the LUT change.
  dlp->set_display_mode(DisplayMode::VIDEO);
  EXPECT_EQ(dlp->get_error_code(), VirtualDlpc900::ERROR_NOT_ALLOWED);
  dlp->set_dmd_block_load(0, 1);
  EXPECT_EQ(dlp->get_error_code(), VirtualDlpc900::ERROR_NOT_ALLOWED);
  EXPECT_THROW(dlp->set_lut_entry(PatternDisplayLUTDefinition({.exposure_us = 105})),
               DLPC900CommandError);
  EXPECT_EQ(dlp->get_display_mode(), DisplayMode::PATTERN_ON_THE_FLY);

  dlp->pattern_pause();
  EXPECT_EQ(display->state().sequencer, Sequencer::PAUSED);
  EXPECT_FALSE(dlp->get_main_status().at("sequencer_running"));
  dlp->pattern_stop();
  EXPECT_EQ(display->state().sequencer, Sequencer::STOPPED);
  dlp->set_dmd_block_load(0, 1);
  EXPECT_EQ(dlp->get_error_code(), 0);
}

TEST_F(VirtualDisplay, StandbyParksAndTakesOnlyThePowerMode) {
  dlp->set_display_mode(DisplayMode::PATTERN_ON_THE_FLY);
  dlp->pattern_start();
  dlp->set_power_mode(true);
  EXPECT_TRUE(dlp->get_main_status().at("dmd_parked"));
  EXPECT_EQ(display->state().sequencer, Sequencer::STOPPED);
  dlp->set_idle_mode(true);
  EXPECT_EQ(dlp->get_error_code(), VirtualDlpc900::ERROR_NOT_ALLOWED);
  EXPECT_FALSE(display->state().idle);

  dlp->set_power_mode(false);
  EXPECT_FALSE(dlp->get_main_status().at("dmd_parked"));
  EXPECT_FALSE(dlp->get_power_mode());
  dlp->set_idle_mode(true);
  EXPECT_TRUE(dlp->get_idle_mode());
}

TEST_F(VirtualDisplay, LutNeedsDefinedRows) {
  // Configuring more rows than were defined is refused, as is a reorder of an undefined row.
  dlp->set_lut_entry(PatternDisplayLUTDefinition({.lut_index = 0, .exposure_us = 105}));
  EXPECT_THROW(dlp->set_lut_control(2), DLPC900CommandError);
  dlp->set_lut_control(1);
  EXPECT_EQ(display->state().lut_order, std::vector<int>{0});
  const std::vector<int> reorder{0, 0, 0};
  dlp->set_lut_reorder(reorder, false);
  const auto s = display->state();
  EXPECT_EQ(s.lut_order, reorder);
  EXPECT_EQ(s.lut_configuration, (VirtualDisplayCommands::LutConfiguration{3, 3}));
}

TEST_F(VirtualDisplay, MalformedWritesAreRefused) {
  struct Case {
    std::uint16_t opcode;
    Bytes data;
    int code;
  };
  const Case cases[] = {
      {0x1A35, {0x69, 0x00, 0x02}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A35, {0x69, 0x00}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A36, {0x02}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A1D, {0x00, 0xEB, 0xFF, 0x00, 0x00}, 13},
      {0x1A40, {0x0E, 0x02}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A34, Bytes(11, 0), VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A34, {0x90, 0x01, 0x69, 0, 0, 0x41, 0, 0, 0, 0, 0, 0}, 15},
      {0x1A31, {0x00, 0x00, 0, 0, 0, 0}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A32, {0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A1B, {0x04}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {0x1A24, {0x03}, VirtualDlpc900::ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    dlp->write_command(c.opcode, c.data);
    EXPECT_EQ(dlp->get_error_code(), c.code) << support::hex(c.opcode, 4);
  }
  const auto s = display->state();
  EXPECT_EQ(s.trigger_in_1, (std::array<std::uint8_t, 3>{0x69, 0x00, 0x00}));
  EXPECT_EQ(s.block_count, 15);
  EXPECT_FALSE(s.lut_configuration.has_value());
}

TEST_F(VirtualDisplay, InjectedReadbackIsOneShot) {
  display->inject_readback(0x1A1B, {0x02});
  EXPECT_EQ(dlp->get_display_mode(), DisplayMode::VIDEO_PATTERN);
  EXPECT_EQ(dlp->get_display_mode(), DisplayMode::VIDEO);
}

}  // namespace
}  // namespace dlpc900::hid
