// The virtual board plays its LUT in simulated time: finite sequences end by themselves, rows
// that wait for a trigger hold until a TRIG_IN_1 edge, repeating ones run until stopped.

#include "dlpc900/hid/virtual_sequence_player.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900::hid {
namespace {

class VirtualPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    dlp->set_display_mode(DisplayMode::PATTERN_ON_THE_FLY);
    dlp->set_trigger_input_1(200, false, true);
  }

  // Rows of (exposure, dark time, waits for a trigger), installed with the given repeat flag.
  void define(const std::vector<std::tuple<int, int, bool>>& rows, bool repeat) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [exposure, dark, wait] = rows[i];
      dlp->set_lut_entry(PatternDisplayLUTDefinition({.lut_index = static_cast<int>(i),
                                                      .exposure_us = exposure,
                                                      .wait_for_trigger = wait,
                                                      .dark_time_us = dark}));
    }
    dlp->set_lut_control(static_cast<int>(rows.size()), std::nullopt, repeat);
  }
  bool running() { return dlp->get_main_status().at("sequencer_running"); }

  testing::VirtualBoard v;
  std::unique_ptr<DLPC900>& dlp = v.device;
  std::shared_ptr<VirtualDisplayCommands> display = VirtualDisplayCommands::install(*v.board);
  std::shared_ptr<VirtualOTFImageMemory> memory = VirtualOTFImageMemory::install(*v.board);
  std::shared_ptr<VirtualSequencerStatus> status =
      VirtualSequencerStatus::install(*v.board, display);
  std::shared_ptr<VirtualSequencePlayer> player =
      VirtualSequencePlayer::install(*v.board, display, memory);
};

TEST_F(VirtualPlayer, FiniteSequenceEndsAfterItsDuration) {
  define({{1000, 500, false}, {2000, 0, false}}, false);
  dlp->pattern_start();
  EXPECT_TRUE(running());
  player->advance_us(3499);
  EXPECT_TRUE(running());
  EXPECT_EQ(player->rows_completed(), 1);
  player->advance_us(1);
  EXPECT_FALSE(running());
  EXPECT_EQ(player->rows_completed(), 2);
  EXPECT_EQ(display->state().sequencer, VirtualDisplayCommands::Sequencer::STOPPED);
  // A Stop of the ended sequence latches no abort.
  dlp->pattern_stop();
  EXPECT_FALSE(dlp->get_hardware_status().at("sequencer_abort"));
}

TEST_F(VirtualPlayer, RepeatingSequenceRunsUntilStopped) {
  define({{1000, 0, false}}, true);
  dlp->pattern_start();
  player->advance_us(1'000'000);
  EXPECT_TRUE(running());
  EXPECT_EQ(player->rows_completed(), 1000);
  dlp->pattern_stop();
  EXPECT_FALSE(player->playing());
}

TEST_F(VirtualPlayer, TriggeredRowsWaitForTrigIn1AndItsDelay) {
  define({{1000, 0, true}, {1000, 0, true}}, false);
  dlp->pattern_start();
  player->advance_us(50'000);
  EXPECT_TRUE(running());
  EXPECT_EQ(player->waiting_for_trigger_at(), 0);
  player->trigger_in_1_edge();
  EXPECT_FALSE(player->waiting_for_trigger_at());
  player->advance_us(1199);  // 200 µs delay + 1000 µs exposure
  EXPECT_EQ(player->rows_completed(), 0);
  player->advance_us(1);
  EXPECT_EQ(player->waiting_for_trigger_at(), 1);
  player->trigger_in_1_edge();
  player->trigger_in_1_edge();  // an edge while a row plays is not counted
  player->advance_us(1200);
  EXPECT_FALSE(running());
  EXPECT_EQ(player->rows_completed(), 2);
}

TEST_F(VirtualPlayer, TimePerCommandEndsAShortOneShotBeforeTheFirstStatusRead) {
  define({{4000, 1000, false}}, false);
  player->set_time_per_command_us(6000);
  dlp->pattern_start();
  EXPECT_FALSE(running());
  EXPECT_EQ(player->play_rows().size(), 1u);
  EXPECT_EQ(player->play_rows()[0].exposure_us, 4000);
}

}  // namespace
}  // namespace dlpc900::hid
