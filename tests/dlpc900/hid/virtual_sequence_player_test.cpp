// The virtual board plays its LUT in simulated time: finite sequences end by themselves, rows
// that wait for a trigger hold until a TRIG_IN_1 edge, repeating ones run until stopped, a Pause
// holds the row in progress for the next Start to show again, and the board keeps its own record
// of every frame it began.

#include "dlpc900/hid/virtual_sequence_player.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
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

  // Rows of (exposure, dark time, waits for a trigger), installed with the given repeat flag and,
  // for a finite sequence, the pattern count (the number of rows when absent).
  void define(const std::vector<std::tuple<int, int, bool>>& rows, bool repeat,
              std::optional<std::int64_t> count = std::nullopt) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [exposure, dark, wait] = rows[i];
      dlp->set_lut_entry(PatternDisplayLUTDefinition({.lut_index = static_cast<int>(i),
                                                      .exposure_us = exposure,
                                                      .wait_for_trigger = wait,
                                                      .dark_time_us = dark}));
    }
    dlp->set_lut_control(static_cast<int>(rows.size()), count, repeat);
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
  // A triggered row paused while it shows waits for a new edge to be shown again.
  player->advance_us(500);
  dlp->pattern_pause();
  dlp->pattern_start();
  EXPECT_EQ(player->waiting_for_trigger_at(), 1);
  player->trigger_in_1_edge();
  player->advance_us(1200);
  EXPECT_FALSE(running());
  EXPECT_EQ(player->rows_completed(), 2);
  // The Start came before the paused exposure ran out: that frame ends at the Start.
  using F = VirtualSequencePlayer::ShownFrame;
  EXPECT_EQ(player->shown_frames(), (std::vector<F>{{0, 0, 1000, 0, 50'200, 51'200},
                                                    {1, 1, 1000, 0, 51'400, 51'700},
                                                    {1, 1, 1000, 0, 51'900, 52'900}}));
}

TEST_F(VirtualPlayer, TimePerCommandEndsAShortOneShotBeforeTheFirstStatusRead) {
  define({{4000, 1000, false}}, false);
  player->set_time_per_command_us(6000);
  dlp->pattern_start();
  EXPECT_FALSE(running());
  EXPECT_EQ(player->play_rows().size(), 1u);
  EXPECT_EQ(player->play_rows()[0].exposure_us, 4000);
}

// Three rows of 1000 + 500, 2000 + 0 and 3000 + 1000 µs (exposure + dark time).
const std::vector<std::tuple<int, int, bool>> kThreeRows = {
    {1000, 500, false}, {2000, 0, false}, {3000, 1000, false}};
constexpr std::int64_t kLength[] = {1500, 2000, 4000};
constexpr std::int64_t kBegin[] = {0, 1500, 3500};

TEST_F(VirtualPlayer, PauseHoldsTheRowForTheNextStartAndEveryStopBeginsAgainAtRowZero) {
  struct Case {
    std::string name;
    std::function<void(DLPC900&)> steps;
    bool resumes;  // the next Start shows the interrupted row again
    // The exposure in progress runs out: the frame ends then, not at the interruption.
    bool exposure_runs_out = resumes;
  };
  const Case cases[] = {
      {"pause", [](DLPC900& d) { d.pattern_pause(); }, true},
      {"pause twice", [](DLPC900& d) { d.pattern_pause(), d.pattern_pause(); }, true},
      {"stop", [](DLPC900& d) { d.pattern_stop(); }, false},
      {"pause, stop", [](DLPC900& d) { d.pattern_pause(), d.pattern_stop(); }, false},
      {"stop, pause", [](DLPC900& d) { d.pattern_stop(), d.pattern_pause(); }, false},
      {"pause, display mode away and back",
       [](DLPC900& d) {
         d.pattern_pause();
         d.set_display_mode(DisplayMode::PRE_STORED);
         d.set_display_mode(DisplayMode::PATTERN_ON_THE_FLY);
       },
       false},
      {"pause, LUT configured again",
       [](DLPC900& d) { d.pattern_pause(), d.set_lut_control(3, std::nullopt, true); }, false},
      {"standby and back", [](DLPC900& d) { d.set_power_mode(true), d.set_power_mode(false); },
       false},
  };
  for (const Case& c : cases) {
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(c.name + " in row " + std::to_string(row));
      define(kThreeRows, true);
      const std::int64_t t0 = player->now_us();
      player->clear_shown_frames();
      dlp->pattern_start();
      const std::int64_t interrupted = kBegin[row] + 700;
      player->advance_us(interrupted);
      c.steps(*dlp);
      EXPECT_FALSE(player->playing());
      EXPECT_EQ(player->paused(), c.resumes);
      EXPECT_EQ(display->state().sequencer, c.resumes ? VirtualDisplayCommands::Sequencer::PAUSED
                                                      : VirtualDisplayCommands::Sequencer::STOPPED);

      // The row in progress ended early (row 1 has no dark time to lose), and nothing moves
      // while the sequencer waits.
      player->advance_us(10'000);
      auto frames = player->shown_frames();
      ASSERT_EQ(frames.size(), static_cast<std::size_t>(row + 1));
      EXPECT_EQ(frames.back().row, row);
      EXPECT_EQ(frames.back().begin_us, t0 + kBegin[row]);
      EXPECT_EQ(frames.back().end_us,
                t0 + (c.exposure_runs_out ? kBegin[row] + 1000 * (row + 1) : interrupted));
      EXPECT_EQ(player->rows_completed(), row);

      const std::int64_t started = player->now_us();
      dlp->pattern_start();
      EXPECT_TRUE(running());
      const int next = c.resumes ? row : 0;
      player->advance_us(kLength[next]);
      frames = player->shown_frames();
      ASSERT_EQ(frames.size(), static_cast<std::size_t>(row + 3));
      const auto& again = frames[row + 1];
      EXPECT_EQ(again.row, next);
      EXPECT_EQ(again.begin_us, started);
      EXPECT_EQ(again.end_us, started + kLength[next]);
      EXPECT_FALSE(again.cut_short());
      EXPECT_EQ(frames.back().row, (next + 1) % 3);
      EXPECT_EQ(frames.back().begin_us, started + kLength[next]);
      EXPECT_EQ(player->rows_completed(), c.resumes ? row + 1 : 1);
      dlp->pattern_stop();
    }
  }
}

TEST_F(VirtualPlayer, FiniteSequenceKeepsItsCountAcrossAPauseAndShowsThePausedRowAgain) {
  // Five patterns over three rows: 0 1 2 0 1, paused 700 µs into the first showing of row 2.
  define(kThreeRows, false, 5);
  dlp->pattern_start();
  player->advance_us(kBegin[2] + 700);
  dlp->pattern_pause();
  player->advance_us(10'000);
  dlp->pattern_start();
  const std::int64_t resumed = kBegin[2] + 10'700;
  const std::int64_t ends = resumed + kLength[2] + kLength[0] + kLength[1];
  player->advance_us(ends - player->now_us() - 1);
  EXPECT_TRUE(running());
  player->advance_us(1);
  EXPECT_FALSE(running());
  EXPECT_EQ(player->rows_completed(), 5);

  // Every frame begun is on the record, the re-shown one as a frame of its own: n + 1 frames.
  using F = VirtualSequencePlayer::ShownFrame;
  const std::vector<F> expected = {
      {0, 0, 1000, 500, 0, 1500},
      {1, 1, 2000, 0, 1500, 3500},
      {2, 2, 3000, 1000, 3500, 6500},  // its exposure runs out, its dark time is cut
      {2, 2, 3000, 1000, resumed, resumed + 4000},
      {0, 0, 1000, 500, resumed + 4000, resumed + 5500},
      {1, 1, 2000, 0, resumed + 5500, ends},
  };
  const auto frames = player->shown_frames();
  EXPECT_EQ(frames, expected);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_TRUE(frames[2].cut_short());
  EXPECT_FALSE(frames[3].cut_short());
  using T = VirtualSequencePlayer::ShownTotals;
  EXPECT_EQ(player->shown_totals(),
            (std::map<int, T>{{0, {2, 2000}}, {1, {2, 4000}}, {2, {2, 6000}}}));

  // A Pause of the ended sequence holds nothing: the next Start plays the five from row 0.
  dlp->pattern_pause();
  EXPECT_FALSE(player->paused());
  player->clear_shown_frames();
  dlp->pattern_start();
  player->advance_us(11'000);
  EXPECT_FALSE(running());
  const auto again = player->shown_frames();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again.front().row, 0);
  EXPECT_EQ(again.front().begin_us, ends);
}

TEST_F(VirtualPlayer, MainStatusShowsAPausedSequenceNotRunningAtOnce) {
  // The Stop of a running sequence shows it running for one more read; a Start ends that, so a
  // Pause right after shows the sequencer held, as the display side has it.
  define(kThreeRows, true);
  dlp->pattern_start();
  player->advance_us(100);
  dlp->pattern_stop();
  dlp->pattern_start();
  dlp->pattern_pause();
  EXPECT_FALSE(running());
  EXPECT_TRUE(player->paused());
  dlp->pattern_start();
  EXPECT_TRUE(running());
}

TEST_F(VirtualPlayer, FrameRecordKeepsTheNewestFramesAndCountsEveryOne) {
  // 200 µs frames lit for 150: 5000 whole frames and the 5001st lit for 60 µs so far.
  define({{150, 50, false}}, true);
  const std::int64_t t0 = player->now_us();
  dlp->pattern_start();
  player->advance_us(1'000'060);
  const auto frames = player->shown_frames();
  ASSERT_EQ(frames.size(), VirtualSequencePlayer::kShownFrameLimit);
  EXPECT_EQ(frames.back().begin_us, t0 + 1'000'000);
  EXPECT_FALSE(frames.back().end_us);
  EXPECT_EQ(frames.back().lit_us(player->now_us()), 60);
  EXPECT_EQ(frames.front().begin_us,
            t0 + 200 * static_cast<std::int64_t>(5001 - VirtualSequencePlayer::kShownFrameLimit));
  using T = VirtualSequencePlayer::ShownTotals;
  EXPECT_EQ(player->shown_totals(), (std::map<int, T>{{0, {5001, 5000 * 150 + 60}}}));

  // A clear keeps the frame still on.
  player->clear_shown_frames();
  EXPECT_EQ(player->shown_frames().size(), 1u);
  EXPECT_EQ(player->shown_totals(), (std::map<int, T>{{0, {1, 60}}}));
  dlp->pattern_stop();
  EXPECT_EQ(player->shown_frames().back().end_us, t0 + 1'000'060);
}

}  // namespace
}  // namespace dlpc900::hid
