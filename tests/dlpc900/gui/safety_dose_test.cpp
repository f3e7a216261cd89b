// The experiment dose through the real window on the test's virtual DLPC900: a cumulative limit
// holds at the frame that would pass it, whatever the window thread and the link do; a run stopped
// inside its pass counts the frames it lit; and starts right after stops keep every run's dose.
//
// The optics hold a verified blue profile of 2 mW/mm² at gray 255, measured at LED current 128,
// and the board runs blue at 128: a rectangle lit for 20 ms gives 0.04 mJ/mm², for 30 ms 0.06.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/remote_control.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "sequence_run_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files that share one translation unit.
namespace safety_dose_test {

domain::OpticalCalibration blue_profile() {
  domain::OpticalCalibration profile;
  profile.calibration_id = "blue";
  profile.name = "blue";
  profile.led_channel = "BLUE";
  profile.led_current_code = 128;
  profile.bit_depth = 1;
  profile.points = {{0, 0.0}, {255, 2.0}};
  profile.verified = true;
  return profile;
}

// Every figure the safety page showed, in order, sampled while the test waits.
struct DoseWatch {
  explicit DoseWatch(gui::SafetyLimitsTab& page) : page(page) {}
  bool sample() {
    const double dose = page.cumulative_dose_mj_mm2();
    if (seen.empty() || seen.back() != dose) seen.push_back(dose);
    return true;
  }
  bool went_down() const {
    for (std::size_t i = 1; i < seen.size(); ++i)
      if (seen[i] < seen[i - 1]) return true;
    return false;
  }
  gui::SafetyLimitsTab& page;
  std::vector<double> seen;
};

// Runs the event loop until `done`, looking every millisecond, so that the window's timers and
// results are handled as promptly as the application's own loop would handle them; false when
// `limit_ms` ran out first.
bool run_until(const std::function<bool()>& done, int limit_ms = kHangTimeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Answers every box with its default and keeps going: a link lost at the deadline makes the
// window's own Stop fail, which it says.
class AnyPrompts {
 public:
  AnyPrompts() : previous_(gui::set_prompt_handler(std::make_shared<Handler>())) {}
  ~AnyPrompts() { gui::set_prompt_handler(previous_); }
  AnyPrompts(const AnyPrompts&) = delete;
  AnyPrompts& operator=(const AnyPrompts&) = delete;

 private:
  struct Handler : gui::PromptHandler {
    gui::PromptAnswer answer(const gui::PromptRequest& request) override {
      return gui::default_answer(request);
    }
  };
  std::shared_ptr<gui::PromptHandler> previous_;
};

// A Pattern Stop reached the board since its command log was last cleared.
bool board_received_stop(const hid::VirtualDlpc900& board) {
  for (const hid::VirtualCommand& command : board.command_log())
    if (!command.is_read() && command.opcode == 0x1A24 && !command.data.empty() &&
        command.data[0] == 0)
      return true;
  return false;
}

// The LUT configurations (0x1A31, 0x1A32) the board received since its command log was cleared.
int lut_configurations_received(const hid::VirtualDlpc900& board) {
  int received = 0;
  for (const hid::VirtualCommand& command : board.command_log())
    if (!command.is_read() && (command.opcode == 0x1A31 || command.opcode == 0x1A32)) ++received;
  return received;
}

// The frames the board began since its record was cleared, each counted whole, by its own record.
// The record moves with the board's commands; a sequence with a pattern count never begins more
// than that (a Pause may cut a frame short, which the record then holds), whenever the next
// command comes, and one without a count that still plays has no bound.
std::int64_t frames_lit(const WindowBoard& board) {
  if (board.player->playing()) {
    const auto configuration = board.display->state().lut_configuration;
    return configuration && configuration->patterns_to_display != 0
               ? configuration->patterns_to_display
               : std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t begun = 0;
  for (const auto& [lut_index, totals] : board.player->shown_totals()) begun += totals.frames_begun;
  return begun;
}

void remote(gui::MainWindow& window, RemoteCommand command) {
  emit window.remote_control->command_requested(std::make_shared<const RemoteCommandRequest>(
      RemoteCommandRequest{.request_id = "r", .command = command, .client_address = "::1"}));
}

std::shared_ptr<const domain::ClosedLoopDecision> closed_loop_rule(
    domain::ClosedLoopAction action) {
  return std::make_shared<const domain::ClosedLoopDecision>(domain::ClosedLoopDecision{
      .rule_id = "r1",
      .rule_name = "rule",
      .action = action,
      .event = domain::ClosedLoopEvent(domain::ClosedLoopSource::DAQ, "daq1:ai0", 9.5, 10),
      .activation_count = 1});
}

// Every LUT configuration (0x1A31, 0x1A32) takes the board `delay_ms` while alive.
class SlowLutConfigurations {
 public:
  SlowLutConfigurations(hid::VirtualDlpc900& board, int delay_ms) : board_(board) {
    for (const std::uint16_t opcode : kOpcodes) {
      inner_.push_back(board.command_handler(opcode));
      if (delay_ms == 0) continue;
      board.on_command(opcode, [handler = inner_.back(), delay_ms](hid::VirtualCommandContext& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        handler(c);
      });
    }
  }
  ~SlowLutConfigurations() {
    for (std::size_t i = 0; i < inner_.size(); ++i) board_.on_command(kOpcodes[i], inner_[i]);
  }
  SlowLutConfigurations(const SlowLutConfigurations&) = delete;
  SlowLutConfigurations& operator=(const SlowLutConfigurations&) = delete;

 private:
  static constexpr std::uint16_t kOpcodes[] = {0x1A31, 0x1A32};
  hid::VirtualDlpc900& board_;
  std::vector<hid::VirtualCommandHandler> inner_;
};

// The board's next reply to a main-status read (0x1A0C) is lost once `armed` is set: the window's
// client waits its whole read time-out and loses its link. Reads of other registers go on.
std::shared_ptr<std::atomic<bool>> lose_next_main_status_reply(hid::VirtualDlpc900& board) {
  auto armed = std::make_shared<std::atomic<bool>>(false);
  board.on_command(
      0x1A0C, [inner = board.command_handler(0x1A0C), armed](hid::VirtualCommandContext& context) {
        if (armed->exchange(false)) context.fault_reply(hid::ReplyFault::DROP);
        inner(context);
      });
  return armed;
}

// Has the window's device worker read the main status, which gets no reply, `lead_ms` before
// `deadline_ns`: the read holds the worker for the client's read time-out.
void read_without_reply_before(gui::MainWindow& window,
                               const std::shared_ptr<std::atomic<bool>>& armed,
                               std::int64_t deadline_ns, std::int64_t lead_ms) {
  const std::int64_t wait_ms =
      std::max<std::int64_t>(0, (deadline_ns - monotonic_ns()) / 1'000'000 - lead_ms);
  QTimer::singleShot(static_cast<int>(wait_ms), Qt::PreciseTimer, &window, [&window, armed] {
    window._device_queue->submit([client = window.dmd, armed] {
      armed->store(true);
      try {
        (void)client->get_main_status();
      } catch (const std::exception&) {
        // No reply, as the case asks.
      }
    });
  });
}

// A client of the test's own that looks at the board: each look is a command, which moves the
// board's clock to now, so that its record holds every frame begun so far. It reads the hardware
// status, which no window job's fault touches.
struct BoardLook {
  explicit BoardLook(WindowBoard& board) : client(board.make_client()) { client->connect(); }
  void operator()() const { (void)client->get_hardware_status(); }
  std::shared_ptr<DLPC900> client;
};

// The light the board gave by its own record in the frames begun from `from_us` on, each frame's
// lit time at the price of the 255 level when it began: `price` from `priced_anew_us` on, 2 mW/mm²
// before. Every row shows a lit pattern.
double light_given(const WindowBoard& board, double price = 2.0,
                   std::int64_t priced_anew_us = std::numeric_limits<std::int64_t>::max(),
                   std::int64_t from_us = 0) {
  double given = 0.0;
  const std::int64_t now_us = board.player->now_us();
  for (const auto& frame : board.player->shown_frames()) {
    if (frame.begin_us < from_us) continue;
    const double mw_mm2 = frame.begin_us >= priced_anew_us ? price : 2.0;
    given += mw_mm2 * static_cast<double>(frame.lit_us(now_us)) * 1e-6;
  }
  return given;
}

}  // namespace safety_dose_test

using safety_dose_test::AnyPrompts;
using safety_dose_test::blue_profile;
using safety_dose_test::board_received_stop;
using safety_dose_test::BoardLook;
using safety_dose_test::closed_loop_rule;
using safety_dose_test::DoseWatch;
using safety_dose_test::frames_lit;
using safety_dose_test::light_given;
using safety_dose_test::lose_next_main_status_reply;
using safety_dose_test::lut_configurations_received;
using safety_dose_test::read_without_reply_before;
using safety_dose_test::remote;
using safety_dose_test::run_until;
using safety_dose_test::SlowLutConfigurations;

class SafetyDoseTest : public DeviceWindowTest {
 protected:
  // A ready, shown window pricing blue light, with the board's blue LED confirmed at 128.
  gui::MainWindow& priced_window(bool auto_connect = false) {
    gui::MainWindow& window = open_window(auto_connect);
    refresh(window);
    window.show();
    window.optics->set_calibrations({blue_profile()}, QStringLiteral("blue"));
    emit window.optics->calibrations_changed(window.optics->get_calibrations(),
                                             QStringLiteral("blue"));
    for (QSlider* slider : {window.led_r_slider, window.led_g_slider, window.led_b_slider})
      slider->setValue(128);
    window.led_r_chk->setChecked(false);
    window.led_g_chk->setChecked(false);
    window.led_b_chk->setChecked(true);
    QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
    drain(window);
    return window;
  }

  static void set_limits(gui::MainWindow& window, support::Map limits) {
    window.safety->set_project_state(support::Map{{"limits", std::move(limits)}});
  }

  // A priced window whose sequence repeats "A" and "B", each lit `frame_ms` (0.002 mJ/mm² a ms),
  // under the cumulative limit `limit`.
  gui::MainWindow& two_lit_rows_under_limit(int frame_ms, double limit, bool auto_connect = false) {
    gui::MainWindow& window = priced_window(auto_connect);
    fill_two_frame_sequence(window);
    window.sequence->set_entries(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = frame_ms * 1000}),
         PatternLUTEntry({.pattern_index = 1, .exposure_us = frame_ms * 1000})});
    set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", limit}});
    return window;
  }

  // Clicks Stop and waits until the stop is confirmed and its frozen dose has reached the page.
  static void stop_and_settle(gui::MainWindow& window) {
    QTest::mouseClick(window.stop_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.safety->stop_in_flight(); }, kHangTimeoutMs));
  }

  // A shown window pricing the rectangle "A" (index 0) and the empty pattern "E" (index 1), the
  // board's clock following the real one.
  gui::MainWindow& rectangle_and_empty_window() {
    gui::MainWindow& window = priced_window();
    board.player->follow_steady_clock();
    window.editor->replace_patterns(
        {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{rect(100, 100, 300, 200)}),
         std::make_shared<pm::Pattern>("E", std::vector<pm::ROIPtr>{})});
    window.sequence->set_pattern_names(window.editor->get_pattern_names());
    return window;
  }

  // Runs the sequence and pauses it by ⏸ once the board shows `row` (at most `within_us` into it)
  // after more than `after_frames` frames; the board's clock moves with every command it receives,
  // here the status reads of the wait.
  void run_and_pause_in_row(gui::MainWindow& window, int row,
                            std::int64_t within_us = std::numeric_limits<std::int64_t>::max(),
                            std::size_t after_frames = 0) {
    board.player->clear_shown_frames();
    click_run_sequence(window);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          refresh(window);
          const auto frames = board.player->shown_frames();
          return frames.size() > after_frames && !frames.back().end_us &&
                 frames.back().row == row &&
                 board.player->now_us() - frames.back().begin_us < within_us;
        },
        kHangTimeoutMs));
    QTest::mouseClick(window.pause_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.safety->stop_in_flight(); }, kHangTimeoutMs));
  }
};

// A cumulative limit holds by the board's own record whatever the window thread and the link do.
// Two rows of 2, 20 or 80 ms repeat under a limit that about 300 ms of them fit; from just before
// the deadline the window thread is held for 0, 300 or 500 ms, and a status read at the deadline
// goes through, fails, or gets no reply (which holds the device worker for the client's whole read
// time-out and loses the link). The board lights at most one frame past the limit. While the window
// thread is held and the device worker is free, the Stop reaches the board within the stall; once
// the window thread is free again, it learns of the stop and freezes a figure that holds the light
// the board gave.
TEST_F(SafetyDoseTest, ACumulativeLimitHoldsWhateverTheWindowThreadAndTheLinkDo) {
  enum class Read { NONE, FAILS, TIMES_OUT };
  struct Frames {
    int ms;
    int fit;  // whole frames under the limit
  };
  const Frames frame_table[] = {{2, 150}, {20, 15}, {80, 4}};
  read_timeout_s = 0.5;
  AnyPrompts prompts;
  board.player->follow_steady_clock();
  for (const Frames& frames : frame_table) {
    for (const int stall_ms : {0, 300, 500}) {
      for (const Read read : {Read::NONE, Read::FAILS, Read::TIMES_OUT}) {
        SCOPED_TRACE(::testing::Message() << frames.ms << " ms frames, window thread held "
                                          << stall_ms << " ms, read " << static_cast<int>(read));
        const double frame_dose = 0.002 * frames.ms;
        const double limit = frame_dose * frames.fit;
        gui::MainWindow& window = two_lit_rows_under_limit(frames.ms, limit);
        board.player->clear_shown_frames();
        click_run_sequence(window);
        ASSERT_TRUE(window.safety->runtime_active());
        board.board->clear_command_log();
        const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
        ASSERT_TRUE(deadline);

        bool held = false;
        bool stopped_while_held = false;
        const std::int64_t lead_ms =
            std::max<std::int64_t>(0, (*deadline - monotonic_ns()) / 1'000'000 - 30);
        QTimer::singleShot(static_cast<int>(lead_ms), Qt::PreciseTimer, &window, [&] {
          if (read != Read::NONE) {
            board.board->inject_reply_fault(read == Read::FAILS ? hid::ReplyFault::ERROR_FLAG
                                                                : hid::ReplyFault::DROP);
            window._device_queue->submit([client = window.dmd] {
              try {
                (void)client->get_main_status();
              } catch (const std::exception&) {
                // The read at the deadline fails, as the case asks.
              }
            });
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
          stopped_while_held = board_received_stop(*board.board);
          held = true;
        });
        ASSERT_TRUE(run_until([&] { return held; }));
        // The board stops by itself or by a Stop; the window may have lost its link.
        run_until([&] { return !board.player->playing(); }, 3000);
        const std::int64_t lit = frames_lit(board);
        EXPECT_LE(lit, frames.fit + 1)
            << "light given " << lit * frame_dose << " against " << limit;
        if (stall_ms > 0 && read == Read::NONE) {
          EXPECT_TRUE(stopped_while_held);
        }
        if (read == Read::NONE) {
          ASSERT_TRUE(run_until([&] {
            return window._state_machine.state() == DeviceState::READY &&
                   !window.safety->supervision_on() && !window.safety->stop_in_flight();
          }));
          EXPECT_EQ(window.safety->supervision_status_label->text().toStdString(),
                    support::format("SAFETY STOP：累计剂量估算已达到安全上限 %g mJ/mm² · 已停止 · "
                                    "累计剂量已冻结",
                                    limit));
          EXPECT_GE(window.safety->cumulative_dose_mj_mm2(), lit * frame_dose - 1e-9);
        }
        drain(window);
        window._device_queue->shutdown({.wait = true});
      }
    }
  }
}

// A limit set while a sequence is paused, then 继续 with the window thread held from just before
// the deadline. The paused sequence carries no count (there was no limit at its Start), so the run
// goes on from the first row with the count that fits the limit now; the Stop a worker sends at the
// deadline backs it up. The board lights at most one 20 ms frame past the limit, and the Stop
// reaches it within the stall.
TEST_F(SafetyDoseTest, ALimitSetWhilePausedHoldsOnResumeWithTheWindowThreadHeld) {
  gui::MainWindow& window = priced_window();
  fill_two_frame_sequence(window);
  constexpr double kFrameDose = 0.04;
  window.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 20'000}),
                                PatternLUTEntry({.pattern_index = 1, .exposure_us = 20'000})});
  board.player->follow_steady_clock();
  board.player->clear_shown_frames();
  click_run_sequence(window);
  QTest::qWait(50);
  QTest::mouseClick(window.pause_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  ASSERT_TRUE(run_until([&] { return !window.safety->stop_in_flight(); }));
  const double limit = window.safety->cumulative_dose_mj_mm2() + 15 * kFrameDose;
  set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", limit}});

  board.board->clear_command_log();
  QTest::mouseClick(window.pause_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(lut_configurations_received(*board.board), 1);
  const auto configuration = board.display->state().lut_configuration;
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->patterns_to_display, 15u);
  const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
  ASSERT_TRUE(deadline);
  board.board->clear_command_log();
  bool held = false;
  bool stopped_while_held = false;
  const std::int64_t lead_ms =
      std::max<std::int64_t>(0, (*deadline - monotonic_ns()) / 1'000'000 - 30);
  QTimer::singleShot(static_cast<int>(lead_ms), Qt::PreciseTimer, &window, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopped_while_held = board_received_stop(*board.board);
    held = true;
  });
  ASSERT_TRUE(run_until([&] { return held; }));
  EXPECT_TRUE(stopped_while_held);
  ASSERT_TRUE(run_until([&] { return !board.player->playing(); }, 3000));
  EXPECT_LE(frames_lit(board) * kFrameDose, limit + kFrameDose + 1e-9);
}

// The Stop a deadline sends goes only while the run it was armed for is still the one supervised.
// A run's deadline passes while the next run's job is on the device worker (held at its LUT
// reorder, after its own Stop of the first run): the Stop queues behind that job, which arms and
// starts the next run, and then goes nowhere. The window thread waits meanwhile, as a busy one
// would.
TEST_F(SafetyDoseTest, ADeadlinesStopNeverStopsARunArmedAfterIt) {
  gui::MainWindow& window = priced_window();
  fill_two_frame_sequence(window);
  set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 0.5}});
  click_run_sequence(window);
  const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
  ASSERT_TRUE(deadline);
  // The next run has no limit, so that the first run's dose leaves it room.
  set_limits(window, support::Map{});

  std::promise<void> release;
  std::promise<void> reached;
  const hid::VirtualCommandHandler inner = board.board->command_handler(0x1A32);
  board.board->on_command(0x1A32, [inner, gate = release.get_future().share(),
                                   arrived = &reached](hid::VirtualCommandContext& ctx) {
    arrived->set_value();
    gate.wait();
    inner(ctx);
  });
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"), QMessageBox::Yes);
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
  ASSERT_EQ(reached.get_future().wait_for(kHangTimeout), std::future_status::ready);
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*deadline + 100'000'000)));
  release.set_value();
  ASSERT_TRUE(window._otf_future);
  EXPECT_FALSE(window._otf_future->exception(kHangTimeoutS));
  // Whatever was queued behind the run has run.
  window._device_queue->submit([] {}).result(kHangTimeoutS);
  // Nothing stopped the run's Start.
  const std::vector<hid::VirtualCommand> log = board.board->command_log();
  const auto started = std::find_if(log.rbegin(), log.rend(), [](const hid::VirtualCommand& c) {
    return !c.is_read() && c.opcode == 0x1A24 && !c.data.empty() && c.data[0] == 2;
  });
  ASSERT_NE(started, log.rend());
  EXPECT_TRUE(std::none_of(log.rbegin(), started, [](const hid::VirtualCommand& c) {
    return !c.is_read() && c.opcode == 0x1A24 && !c.data.empty() && c.data[0] == 0;
  }));
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  board.board->on_command(0x1A32, inner);
  drain_otf(window);
  drain(window);
}

// Every Start under a cumulative limit tells the board the frames that fit: the sequence run (a
// full upload, then a reorder of the resident LUT), the Start of the resident sequence and the
// frame hold. A resume that would show the paused, lit row again past what its count leaves starts
// again from the first row with the frames that fit, and a Start without the limit gives the board
// its repeating LUT back. The frames are 20
// and 30 ms (0.04 and 0.06 mJ/mm²) under a limit of 5.02: a hundred fit, or 125 of the held 20 ms
// frame.
TEST_F(SafetyDoseTest, EveryStartUnderALimitTellsTheBoardTheFramesThatFit) {
  gui::MainWindow& window = priced_window();
  fill_two_frame_sequence(window);
  const auto count = [&]() -> std::int64_t {
    const auto configuration = board.display->state().lut_configuration;
    return configuration ? configuration->patterns_to_display : -1;
  };
  const auto reuse_mode = [&] {
    return window._otf_performance_log->events().back().details.at("reuse_mode").as_text();
  };
  // ▶ 启动 from READY, ⏸ then ▶ 继续 from RUNNING.
  const auto press = [&](QPushButton* button, DeviceState then) {
    QTest::mouseClick(button, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), then);
  };
  const auto stop_and_reset = [&] {
    stop_and_settle(window);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
    QTest::mouseClick(window.safety->reset_dose_btn, Qt::LeftButton);
    ASSERT_EQ(window.safety->cumulative_dose_mj_mm2(), 0.0);
  };
  const support::Map limit{{"max_cumulative_dose_mj_mm2", 5.02}};
  set_limits(window, limit);

  click_run_sequence(window);
  EXPECT_EQ(reuse_mode(), "full_upload");
  EXPECT_EQ(count(), 100);
  stop_and_reset();
  click_run_sequence(window);
  EXPECT_EQ(reuse_mode(), "lut_reorder");
  EXPECT_EQ(count(), 100);
  stop_and_reset();

  press(window.start_btn, DeviceState::RUNNING);
  EXPECT_EQ(count(), 100);
  // The resume would show the paused, lit row again uncounted, past what the count of 100 leaves:
  // it starts again from the first row with the frames that fit now.
  press(window.pause_btn, DeviceState::PAUSED);
  board.board->clear_command_log();
  press(window.pause_btn, DeviceState::RUNNING);
  EXPECT_EQ(lut_configurations_received(*board.board), 1);
  EXPECT_GT(count(), 0);
  EXPECT_LT(count(), 100);
  EXPECT_TRUE(status_message(window).contains(QStringLiteral("从第一帧")))
      << status_message(window).toStdString();
  stop_and_reset();

  set_limits(window, support::Map{});
  press(window.start_btn, DeviceState::RUNNING);
  EXPECT_EQ(count(), 0);
  stop_and_reset();

  set_limits(window, limit);
  QTest::mouseClick(window.sequence->next_hold_btn, Qt::LeftButton);
  drain_otf(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(count(), 125);
  stop_and_settle(window);

  // After a Pre-Stored run the resident sequence is the Flash one, whose light has no verified
  // price: under the cumulative limit its Start is refused before anything reaches the board, and
  // under a limit that bounds no dose it goes out with the Pre-Stored playback configured again,
  // so no count of an earlier run stays on the board.
  set_limits(window, support::Map{});
  emit window.burn->prestored_sequence_requested(
      {PreStoredPattern({.image_index = 3, .name = "grid"})}, true);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  stop_and_settle(window);
  set_limits(window, limit);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    drain(window);
  }
  EXPECT_TRUE(board.board->command_log().empty());
  set_limits(window, support::Map{{"max_dmd_intensity_percent", 100.0}});
  board.board->clear_command_log();
  press(window.start_btn, DeviceState::RUNNING);
  EXPECT_EQ(lut_configurations_received(*board.board), 1);
  EXPECT_EQ(count(), 0);
  stop_and_settle(window);
}

// One row lit for 30 ms, then dark for 1970 ms: a run stopped 120 ms in gave its whole 30 ms
// exposure, 0.06 mJ/mm², not 120/2000 of it, and under a limit of 0.1 no second run fits. The
// figure is that of the moment the board stopped, also when the window hears of the Stop late
// (its thread busy for two seconds, past the next pass's frame at 2000 ms). The long dark time
// leaves a slow machine (a sanitizer build) room to stop before that frame.
TEST_F(SafetyDoseTest, ARunStoppedInsideItsPassCountsTheFramesItLit) {
  gui::MainWindow& window = priced_window();
  fill_two_frame_sequence(window);
  window.sequence->set_entries(
      {PatternLUTEntry({.pattern_index = 0, .exposure_us = 30'000, .dark_time_us = 1'970'000})});
  set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 0.1}});
  for (const int heard_after_ms : {0, 2000}) {
    SCOPED_TRACE(heard_after_ms);
    click_run_sequence(window);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    QTest::qWait(120);
    QTest::mouseClick(window.stop_btn, Qt::LeftButton);
    if (heard_after_ms > 0) {
      // The board stops while the window's thread does something else.
      QElapsedTimer clock;
      clock.start();
      while (board.display->state().sequencer != Sequencer::STOPPED) {
        ASSERT_LT(clock.elapsed(), kHangTimeoutMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(heard_after_ms));
    }
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.safety->stop_in_flight(); }, kHangTimeoutMs));
    EXPECT_NEAR(window.safety->cumulative_dose_mj_mm2(), 0.06, 1e-9);

    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
      QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
      drain(window);
      ASSERT_EQ(prompts.records().size(), 1u);
      EXPECT_EQ(prompts.records()[0].text,
                QStringLiteral("运行未开始：\n• 本次至少一个循环会超过累计剂量限制；请先复核或"
                               "重置实验剂量"));
    }
    EXPECT_TRUE(board.board->command_log().empty());

    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
    QTest::mouseClick(window.safety->reset_dose_btn, Qt::LeftButton);
    ASSERT_EQ(window.safety->cumulative_dose_mj_mm2(), 0.0);
  }
}

// Start asks no question, and neither do the remote API's stop, start, pause and resume, so a
// start can follow a confirmed Stop (or Pause) before that stop's frozen dose has reached the
// page. Ten times over, back to back, each run held until both its frames have begun (0.1 each;
// a resumed run lights at least the 0.04 frame it resumes in): the figure never goes down, and it
// holds every run's dose.
TEST_F(SafetyDoseTest, AStartRightAfterAStopKeepsTheStoppedRunsDose) {
  const auto remote = [](gui::MainWindow& w, RemoteCommand command) {
    emit w.remote_control->command_requested(std::make_shared<const RemoteCommandRequest>(
        RemoteCommandRequest{.request_id = "r", .command = command, .client_address = "::1"}));
  };
  struct Cycle {
    const char* name;
    std::function<void(gui::MainWindow&)> stop;
    DeviceState stopped;
    std::function<void(gui::MainWindow&)> start;
    double restarted_run_lights;
  };
  const Cycle cycles[] = {
      {"Stop and Start buttons",
       [](gui::MainWindow& w) { QTest::mouseClick(w.stop_btn, Qt::LeftButton); },
       DeviceState::READY,
       [](gui::MainWindow& w) { QTest::mouseClick(w.start_btn, Qt::LeftButton); }, 0.1},
      {"remote sequence.stop and sequence.start",
       [&](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_STOP); }, DeviceState::READY,
       [&](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_START); }, 0.1},
      {"remote sequence.pause and sequence.resume",
       [&](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_PAUSE); }, DeviceState::PAUSED,
       [&](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_RESUME); }, 0.04},
  };
  for (const Cycle& cycle : cycles) {
    SCOPED_TRACE(cycle.name);
    gui::MainWindow& window = priced_window();
    fill_two_frame_sequence(window);
    DoseWatch watch(*window.safety);
    click_run_sequence(window);
    ASSERT_TRUE(window.safety->runtime_active());
    constexpr int kRestarts = 10;
    for (int i = 0; i < kRestarts; ++i) {
      SCOPED_TRACE(i);
      QTest::qWait(25);
      cycle.stop(window);
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return watch.sample() && window._state_machine.state() == cycle.stopped &&
                   !window._is_device_busy();
          },
          kHangTimeoutMs));
      cycle.start(window);
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return watch.sample() && window._state_machine.state() == DeviceState::RUNNING &&
                   window.safety->runtime_active();
          },
          kHangTimeoutMs));
    }
    QTest::qWait(25);
    stop_and_settle(window);
    watch.sample();
    EXPECT_FALSE(watch.went_down()) << ::testing::PrintToString(watch.seen);
    EXPECT_GE(window.safety->cumulative_dose_mj_mm2(),
              0.1 + kRestarts * cycle.restarted_run_lights - 1e-9);
    window._device_queue->shutdown({.wait = true});
  }
}

// Three rows, repeating: a rectangle lit 80 ms (0.16 mJ/mm²), an empty pattern for 80 ms, the
// rectangle lit 20 ms (0.04) (for the change of price, the empty pattern first). The board pauses
// as the DLPC900 does (a Start after a Pause shows the paused row again and carries on; after a
// Stop it begins at the first row) and keeps its own record of every frame it showed. Paused in
// each row, then 继续 at once, or after a setting that stops the board, or after the light was
// priced anew; stopped 30 ms later: the experiment dose is never below the light the board gave,
// measured from its record.
TEST_F(SafetyDoseTest, AResumeIsCountedFromWhereTheBoardReallyIs) {
  struct Between {
    const char* name;
    // What happens while paused; returns the price of the board's 255 level from then on.
    std::function<double(gui::MainWindow&)> act;
    // 继续 is asked for before the window has taken in what happened.
    bool at_once = false;
    // Which of the three rows show the rectangle (the others the empty pattern).
    std::array<bool, 3> lit = {true, false, true};
  };
  const Between betweens[] = {
      {"继续 at once", [](gui::MainWindow&) { return 2.0; }},
      {"TRIG_IN_1 applied (its own Stop)",
       [](gui::MainWindow& w) {
         w._trigger_acceptance_enabled = true;
         w._on_apply_trigger_input(1, 200, false);
         drain(w);
         EXPECT_EQ(w._state_machine.state(), DeviceState::READY);
         return 2.0;
       }},
      // The board took a Stop that the device worker recorded; the window has not heard of it
      // when 继续 goes out, and only the record can say the Start is a fresh one.
      {"a Stop the window has not heard of yet",
       [this](gui::MainWindow& w) {
         auto client = board.make_client();
         client->connect();
         hardware::stop_pattern_checked(*client);
         const std::uint8_t stop[] = {0};
         w._board_record->note_write(0x1A24, stop);
         w._board_record->note_error_code(0);
         EXPECT_EQ(w._state_machine.state(), DeviceState::PAUSED);
         return 2.0;
       },
       true},
      {"the 255 point priced at 2.1",
       [](gui::MainWindow& w) {
         domain::OpticalCalibration profile = blue_profile();
         profile.points = {{0, 0.0}, {255, 2.1}};
         w.optics->set_calibrations({profile}, QStringLiteral("blue"));
         emit w.optics->calibrations_changed(w.optics->get_calibrations(), QStringLiteral("blue"));
         return 2.1;
       },
       // Dark first: a resume counted from the first row would miss the paused bright one.
       false,
       {false, true, true}},
  };
  const int pause_rows[] = {0, 1, 2};
  for (const Between& between : betweens) {
    for (const int row : pause_rows) {
      SCOPED_TRACE(std::string(between.name) + ", paused in row " + std::to_string(row));
      gui::MainWindow& window = rectangle_and_empty_window();
      const auto pattern = [&](int row) { return between.lit[row] ? 0 : 1; };
      window.sequence->set_entries(
          {PatternLUTEntry({.pattern_index = pattern(0), .exposure_us = 80'000}),
           PatternLUTEntry({.pattern_index = pattern(1), .exposure_us = 80'000}),
           PatternLUTEntry({.pattern_index = pattern(2), .exposure_us = 20'000})});
      window.sequence->set_repeat(true);
      window._set_dmd_controls_enabled(window._dmd_ready);
      run_and_pause_in_row(window, row);

      const std::int64_t priced_anew_us = board.player->now_us();
      const double price = between.act(window);
      if (between.at_once) {
        ASSERT_TRUE(window._on_pattern_start());
      } else {
        QPushButton* go = window._state_machine.state() == DeviceState::PAUSED ? window.pause_btn
                                                                               : window.start_btn;
        ASSERT_TRUE(go->isEnabled());
        QTest::mouseClick(go, Qt::LeftButton);
      }
      drain(window);
      ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
      // Stopped inside the first 80 ms row after the resume, whichever row that is.
      QTest::qWait(70);
      stop_and_settle(window);

      // The light given, frame by frame, from the board's own record.
      double given = 0.0;
      for (const auto& frame : board.player->shown_frames()) {
        if (!between.lit[frame.row]) continue;  // the empty pattern
        const double mw_mm2 = frame.begin_us >= priced_anew_us ? price : 2.0;
        given += mw_mm2 * static_cast<double>(frame.lit_us(board.player->now_us())) * 1e-6;
      }
      EXPECT_GE(window.safety->cumulative_dose_mj_mm2(), given - 1e-9)
          << "given " << given << ", counted " << window.safety->cumulative_dose_mj_mm2();
      window._device_queue->shutdown({.wait = true});
    }
  }
}

// The host's clock places a pause no earlier than the board did, and may place it a row later:
// here every LUT configuration takes the board 110 ms, so the run's timeline, begun at the arm
// before the count goes to the board, runs 110 ms ahead of it. A rectangle lit 100 ms (0.2
// mJ/mm²), then an empty pattern for 400 ms, under a high cumulative limit (so the count goes out
// between the arm and the Start). Paused early in the lit row, where the host's clock says the
// empty one; 继续 shows the lit row again in full, and the board is stopped in the empty row after
// it: the experiment dose is never below the light the board gave.
TEST_F(SafetyDoseTest, APauseTheHostsClockPlacesARowLateIsCountedFromTheRowTheBoardMayBeIn) {
  gui::MainWindow& window = rectangle_and_empty_window();
  window.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 100'000}),
                                PatternLUTEntry({.pattern_index = 1, .exposure_us = 400'000})});
  window.sequence->set_repeat(true);
  set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 100.0}});
  for (const std::uint16_t opcode : {std::uint16_t{0x1A31}, std::uint16_t{0x1A32}}) {
    board.board->on_command(opcode, [handler = board.board->command_handler(opcode)](
                                        hid::VirtualCommandContext& context) {
      std::this_thread::sleep_for(std::chrono::milliseconds(110));
      handler(context);
    });
  }
  // Early in the lit row, as the board's clock says.
  run_and_pause_in_row(window, 0, 30'000);

  QTest::mouseClick(window.pause_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  QTest::qWait(150);
  stop_and_settle(window);

  double given = 0.0;
  for (const auto& frame : board.player->shown_frames())
    if (frame.row == 0)
      given += 2.0 * static_cast<double>(frame.lit_us(board.player->now_us())) * 1e-6;
  EXPECT_GE(window.safety->cumulative_dose_mj_mm2(), given - 1e-9)
      << "given " << given << ", counted " << window.safety->cumulative_dose_mj_mm2();
  window._device_queue->shutdown({.wait = true});
}
// A run under a cumulative limit ends at the frames that fit however long its Start takes: every
// LUT configuration takes the board 0, 20 or 110 ms, and the one with the pattern count goes out
// between the arm and the Start. Two lit rows of 2, 20 or 80 ms repeat under a limit that 300, 30
// or 8 frames fit, about 600 ms, so that a poll comes before the limit's frame and times the rest.
// The board's own count ends the run; the Stop a worker sends at the limit backs it up, timed from
// the Start that reached the board. The board lights the frames that fit, within one, and the
// figure holds the light it gave.
TEST_F(SafetyDoseTest, ARunLightsTheFramesThatFitHoweverLongItsStartTakes) {
  struct Frames {
    int ms;
    int fit;
  };
  const Frames frame_table[] = {{2, 300}, {20, 30}, {80, 8}};
  board.player->follow_steady_clock();
  for (const int delay_ms : {0, 20, 110}) {
    for (const Frames& frames : frame_table) {
      SCOPED_TRACE(::testing::Message()
                   << "LUT configuration " << delay_ms << " ms, " << frames.ms << " ms frames");
      const double frame_dose = 0.002 * frames.ms;
      gui::MainWindow& window = two_lit_rows_under_limit(frames.ms, frame_dose * frames.fit);
      SlowLutConfigurations slow(*board.board, delay_ms);
      board.player->clear_shown_frames();
      click_run_sequence(window);
      ASSERT_TRUE(window.safety->runtime_active());
      ASSERT_TRUE(run_until([&] {
        return window._state_machine.state() == DeviceState::READY &&
               !window.safety->supervision_on() && !window.safety->stop_in_flight();
      }));
      const std::int64_t lit = frames_lit(board);
      EXPECT_GE(lit, frames.fit - 1);
      EXPECT_LE(lit, frames.fit + 1);
      EXPECT_GE(window.safety->cumulative_dose_mj_mm2(), lit * frame_dose - 1e-9);
      window._device_queue->shutdown({.wait = true});
    }
  }
}

// A change while a sequence is paused, then the run carried on by ▶ 继续, the remote
// sequence.resume or the closed-loop START_RESIDENT_SEQUENCE. Rows: a rectangle lit 20 ms, twice
// (0.04 mJ/mm² a frame), repeating, under a limit of 0.6 (none for "set"), paused once the board
// shows the second row. The limit is raised (1.5), lowered or set (3 frames above the figure at the
// pause; with or without a status read that gets no reply 20 ms before the new deadline, which
// holds the device worker and loses the link), removed, or the light priced anew (half as bright);
// the experiment dose is reset (paused later, after 8 frames); or nothing changes. The board's own
// count holds the limit in force: a run whose count no longer fits goes on from the first row with
// the count that fits now, the status bar (and a remote client's reply) says so, and the frames lit
// after it are those that fit, within one, never fewer with room left; one whose count still fits
// goes on from the row it paused in. The figure holds the light given.
TEST_F(SafetyDoseTest, AChangeWhilePausedHoldsTheLimitInForceOnEveryResumePath) {
  enum class Change { UNCHANGED, RAISED, LOWERED, SET, REMOVED, REPRICED, RESET };
  enum class Path { CONTINUE, REMOTE, CLOSED_LOOP };
  struct Cell {
    Change change;
    Path path;
    bool read_without_reply = false;
  };
  std::vector<Cell> cells;
  for (const Path path : {Path::CONTINUE, Path::REMOTE, Path::CLOSED_LOOP})
    for (const Change change : {Change::UNCHANGED, Change::RAISED, Change::LOWERED, Change::SET,
                                Change::REMOVED, Change::REPRICED})
      cells.push_back({change, path});
  cells.push_back({Change::LOWERED, Path::CONTINUE, true});
  cells.push_back({Change::SET, Path::CONTINUE, true});
  cells.push_back({Change::RESET, Path::CONTINUE});
  const char* const change_names[] = {"unchanged", "raised",      "lowered", "set",
                                      "removed",   "priced anew", "reset"};
  const char* const path_names[] = {"▶ 继续", "remote sequence.resume",
                                    "closed-loop START_RESIDENT_SEQUENCE"};
  read_timeout_s = 0.5;
  AnyPrompts prompts;
  const auto lost_read = lose_next_main_status_reply(*board.board);
  const BoardLook look(board);
  constexpr double kFrameDose = 0.04;
  for (const Cell& cell : cells) {
    SCOPED_TRACE(::testing::Message()
                 << change_names[static_cast<int>(cell.change)] << ", "
                 << path_names[static_cast<int>(cell.path)]
                 << (cell.read_without_reply ? ", a read without reply before the deadline" : ""));
    gui::MainWindow& window = rectangle_and_empty_window();
    window.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 20'000}),
                                  PatternLUTEntry({.pattern_index = 0, .exposure_us = 20'000})});
    window.sequence->set_repeat(true);
    window._set_dmd_controls_enabled(window._dmd_ready);
    // No limit at the Start for "set".
    std::optional<double> limit = cell.change == Change::SET ? std::nullopt : std::optional(0.6);
    set_limits(window,
               limit ? support::Map{{"max_cumulative_dose_mj_mm2", *limit}} : support::Map{});
    run_and_pause_in_row(window, 1, std::numeric_limits<std::int64_t>::max(),
                         cell.change == Change::RESET ? 8 : 0);
    // The figure the run goes on from.
    double paused_figure = window.safety->cumulative_dose_mj_mm2();

    double price = 2.0;
    const std::int64_t changed_at_us = board.player->now_us();
    // The row the board paused in: a loaded machine may let it move on past the row the wait saw.
    const int paused_row = board.player->shown_frames().back().row;
    switch (cell.change) {
      case Change::UNCHANGED:
        break;
      case Change::RAISED:
        limit = 1.5;
        break;
      case Change::LOWERED:
      case Change::SET:
        limit = paused_figure + 3 * kFrameDose;
        break;
      case Change::REMOVED:
        limit.reset();
        break;
      case Change::REPRICED: {
        price = 1.0;
        domain::OpticalCalibration profile = blue_profile();
        profile.points = {{0, 0.0}, {255, price}};
        window.optics->set_calibrations({profile}, QStringLiteral("blue"));
        emit window.optics->calibrations_changed(window.optics->get_calibrations(),
                                                 QStringLiteral("blue"));
        break;
      }
      case Change::RESET: {
        ScriptedPrompts reset;
        reset.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
        QTest::mouseClick(window.safety->reset_dose_btn, Qt::LeftButton);
        ASSERT_EQ(window.safety->cumulative_dose_mj_mm2(), 0.0);
        paused_figure = 0.0;
        break;
      }
    }
    set_limits(window,
               limit ? support::Map{{"max_cumulative_dose_mj_mm2", *limit}} : support::Map{});
    const double frame_dose = kFrameDose * price / 2.0;

    window.statusBar()->clearMessage();
    switch (cell.path) {
      case Path::CONTINUE:
        ASSERT_EQ(window.pause_btn->text(), QStringLiteral("▶ 继续"));
        QTest::mouseClick(window.pause_btn, Qt::LeftButton);
        break;
      case Path::REMOTE:
        remote(window, RemoteCommand::SEQUENCE_RESUME);
        break;
      case Path::CLOSED_LOOP:
        emit window.closed_loop->decision_emitted(
            closed_loop_rule(domain::ClosedLoopAction::START_RESIDENT_SEQUENCE), true);
        break;
    }
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
    if (cell.read_without_reply) {
      const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
      ASSERT_TRUE(deadline);
      read_without_reply_before(window, lost_read, *deadline, 20);
    }
    // Unchanged, the count leaves no room for the lit row the resume shows again, which the board
    // does not count: the run starts again as well.
    const bool goes_on = false;
    const QString where = goes_on ? QStringLiteral("从暂停位置") : QStringLiteral("从第一帧");
    EXPECT_TRUE(status_message(window).contains(where)) << status_message(window).toStdString();
    if (cell.path == Path::REMOTE) {
      // The remote client's reply says it too.
      const QString reply = window.remote_control->log_view->toPlainText()
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                .constLast();
      EXPECT_TRUE(reply.contains(where)) << reply.toStdString();
    }

    // The frames the board began from the resume on; the first of them says where it went on.
    const auto frames_after_resume = [&] {
      std::vector<hid::VirtualSequencePlayer::ShownFrame> after;
      for (const auto& frame : board.player->shown_frames())
        if (frame.begin_us >= changed_at_us) after.push_back(frame);
      return after;
    };
    if (limit) {
      // The board stops by itself, or by a Stop.
      ASSERT_TRUE(run_until(
          [&] {
            look();
            return !board.player->playing();
          },
          5000))
          << "the board plays on";
    } else {
      // Far past the count the board had before.
      ASSERT_TRUE(run_until(
          [&] {
            look();
            return frames_after_resume().size() >= 30 || !board.player->playing();
          },
          5000));
      EXPECT_TRUE(board.player->playing());
      if (window._connected) stop_and_settle(window);
    }
    const auto after = frames_after_resume();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().row, goes_on ? paused_row : 0);
    // Light the experiment dose counts: since the reset, when it was reset.
    const double given =
        light_given(board, price, changed_at_us, cell.change == Change::RESET ? changed_at_us : 0);
    if (limit) {
      // Never more than one frame past the limit, and never stopped while a whole frame more fit
      // by the figure the run went on from.
      const double in_force = limit.value();
      EXPECT_LE(given, in_force + frame_dose + 1e-9);
      const auto fit =
          static_cast<std::int64_t>(std::floor((in_force - paused_figure) / frame_dose + 1e-9));
      EXPECT_GE(static_cast<std::int64_t>(after.size()), fit - 1)
          << "given " << given << " under " << in_force;
    }
    // The figure reaches the light given (the window may count on while it cannot reach the
    // board, and only then).
    run_until([&] { return window.safety->cumulative_dose_mj_mm2() >= given - 1e-9; }, 2000);
    EXPECT_GE(window.safety->cumulative_dose_mj_mm2(), given - 1e-9);
    window._device_queue->shutdown({.wait = true});
  }
}

// A resume keeps the count its first Start gave only while every frame the board will still light
// fits the limit: paused in the empty row, which the board shows again dark, ▶ 继续 goes on from
// there with no LUT configuration; paused in the lit row, it starts again from the first row with
// the frames that fit. The rectangle lit 200 ms (0.4 mJ/mm²), then the empty pattern for 400 ms,
// under a limit of 6.0, paused early in the row.
TEST_F(SafetyDoseTest, AResumeKeepsItsCountOnlyWhileTheRowsItShowsAgainFit) {
  AnyPrompts prompts;
  gui::MainWindow& window = rectangle_and_empty_window();
  window.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 200'000}),
                                PatternLUTEntry({.pattern_index = 1, .exposure_us = 400'000})});
  window.sequence->set_repeat(true);
  window._set_dmd_controls_enabled(window._dmd_ready);
  set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 6.0}});
  for (const int row : {1, 0}) {
    SCOPED_TRACE(::testing::Message() << "paused in row " << row);
    run_and_pause_in_row(window, row, 50'000);
    const int paused_row = board.player->shown_frames().back().row;
    ASSERT_EQ(paused_row, row);
    const bool goes_on = row == 1;
    const std::int64_t resumed_us = board.player->now_us();
    board.board->clear_command_log();
    window.statusBar()->clearMessage();
    QTest::mouseClick(window.pause_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
    EXPECT_EQ(lut_configurations_received(*board.board), goes_on ? 0 : 1);
    EXPECT_TRUE(status_message(window).contains(goes_on ? QStringLiteral("从暂停位置")
                                                        : QStringLiteral("从第一帧")))
        << status_message(window).toStdString();
    const auto frames = board.player->shown_frames();
    const auto resumed = std::find_if(frames.begin(), frames.end(), [&](const auto& frame) {
      return frame.begin_us >= resumed_us;
    });
    ASSERT_NE(resumed, frames.end());
    EXPECT_EQ(resumed->row, goes_on ? paused_row : 0);
    if (!goes_on) {
      window.resize(1320, 900);
      save_screenshot(window, "status_bar_after_a_resume_started_again_for_its_count");
    }
    stop_and_settle(window);
  }
}

// The Stop at the limit's deadline is not confirmed: the reply to its error read is lost, the board
// refuses it, or the link is lost before it (a status read 30 ms before the deadline gets no reply,
// which holds the device worker). Two rows of 20 ms lit under a limit of 0.6 (15 frames); the
// board's own count stops it. From the deadline on, the figure shown is at least the light the
// board gave at every moment the test looks (about every 5 ms for 1.5 s), the board's clock moved
// to now before each look.
TEST_F(SafetyDoseTest, AStopAtTheLimitThatIsNotConfirmedLeavesNoFigureBelowTheLightGiven) {
  enum class Fault { NO_REPLY, REFUSED, LINK_LOST };
  read_timeout_s = 0.5;
  AnyPrompts prompts;
  board.player->follow_steady_clock();
  const auto lost_read = lose_next_main_status_reply(*board.board);
  const BoardLook look(board);
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(0x1A24);
  const hid::VirtualCommandHandler error_code = board.board->command_handler(0x0100);
  for (const Fault fault : {Fault::NO_REPLY, Fault::REFUSED, Fault::LINK_LOST}) {
    SCOPED_TRACE(static_cast<int>(fault));
    gui::MainWindow& window = two_lit_rows_under_limit(20, 0.6);
    board.player->clear_shown_frames();
    click_run_sequence(window);
    ASSERT_TRUE(window.safety->runtime_active());
    const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
    ASSERT_TRUE(deadline);
    auto stop_sent = std::make_shared<std::atomic<bool>>(false);
    if (fault == Fault::LINK_LOST) {
      read_without_reply_before(window, lost_read, *deadline, 30);
    } else {
      // Every Pattern Stop from here on.
      board.board->on_command(
          0x1A24, [start_stop, stop_sent, fault](hid::VirtualCommandContext& c) {
            const bool stop =
                !c.command().is_read() && !c.command().data.empty() && c.command().data[0] == 0;
            if (stop && fault == Fault::REFUSED) return c.reject(1);
            if (stop) stop_sent->store(true);
            start_stop(c);
          });
      board.board->on_command(0x0100, [error_code, stop_sent](hid::VirtualCommandContext& c) {
        if (stop_sent->exchange(false)) c.fault_reply(hid::ReplyFault::DROP);
        error_code(c);
      });
    }
    ASSERT_TRUE(run_until([&] { return monotonic_ns() >= *deadline + 150'000'000; }));
    QElapsedTimer watch;
    watch.start();
    double worst = 0.0;
    while (watch.elapsed() < 1500) {
      QCoreApplication::processEvents();
      look();
      const double shortfall = light_given(board) - window.safety->cumulative_dose_mj_mm2();
      worst = std::max(worst, shortfall);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(worst, 1e-9) << "the figure fell short of the light given by " << worst;
    EXPECT_LE(light_given(board), 0.6 + 0.04 + 1e-9);
    board.board->on_command(0x1A24, start_stop);
    board.board->on_command(0x0100, error_code);
    window._device_queue->shutdown({.wait = true});
  }
}

// A run that ends by itself (one pass of an On-The-Fly sequence, one pass of a Pre-Stored
// sequence) ends its supervision at the first read that finds the board stopped: the page no
// longer says it runs, the status bar says the run ended, the reset is offered again, and the
// figure holds the light the board gave and stops there.
TEST_F(SafetyDoseTest, ARunThatEndsByItselfEndsItsSupervisionAtTheLightItGave) {
  struct Row {
    const char* name;
    std::function<void(gui::MainWindow&)> run;
    // The dose of the pass, by the board's own record of frames begun.
    double dose_per_frame;
  };
  const Row rows[] = {
      {"On-The-Fly, one pass",
       [](gui::MainWindow& w) {
         w.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 500'000}),
                                  PatternLUTEntry({.pattern_index = 0, .exposure_us = 500'000})});
         w.sequence->set_repeat(false);
         click_run_sequence(w);
       },
       1.0},
      {"Pre-Stored, one pass",
       [](gui::MainWindow& w) {
         const std::vector<PreStoredPattern> patterns = {
             PreStoredPattern({.image_index = 3, .name = "grid", .exposure_us = 500'000}),
             PreStoredPattern({.image_index = 3, .name = "grid", .exposure_us = 500'000})};
         w.burn->set_prestored_catalog(PreStoredCatalog({.patterns = {patterns[0]}}));
         emit w.burn->prestored_sequence_requested(patterns, false);
         drain(w);
       },
       0.0},  // flash content is not priced
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gui::MainWindow& window = rectangle_and_empty_window();
    gui::SafetyLimitsTab& page = *window.safety;
    board.player->clear_shown_frames();
    row.run(window);
    ASSERT_TRUE(page.supervision_on());
    // The board's clock moves with the commands it receives: read it until the pass has ended.
    ASSERT_TRUE(run_until([&] {
      refresh(window);
      return !board.player->playing();
    }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.stop_in_flight(); }, kHangTimeoutMs));
    EXPECT_FALSE(page.supervision_on());
    EXPECT_NE(page.supervision_status_label->text(),
              QStringLiteral("RUNNING · 软件监督定时器活动"));
    EXPECT_TRUE(page.reset_dose_btn->isEnabled());
    EXPECT_EQ(status_message(window),
              QStringLiteral("设备回读 Pattern 序列已停止：本次运行已结束"));
    const double given = row.dose_per_frame * static_cast<double>(frames_lit(board));
    EXPECT_EQ(frames_lit(board), 2);
    EXPECT_NEAR(page.cumulative_dose_mj_mm2(), given, 1e-9);
    QTest::qWait(300);
    EXPECT_NEAR(page.cumulative_dose_mj_mm2(), given, 1e-9);
    window._device_queue->shutdown({.wait = true});
  }
}

// A limit that ended a run is said on the safety page and in the status bar until the next start:
// the board's count and the worker's Stop end it, the window's own Stop and a status read follow,
// and the reason stays; the next start clears it. Also when the window ends the run's supervision
// from the board's record before any poll found the limit.
TEST_F(SafetyDoseTest, TheOperatorIsToldALimitEndedTheRunUntilTheNextStart) {
  const QString reason = QStringLiteral("累计剂量估算已达到安全上限 0.6 mJ/mm²");
  gui::MainWindow& window = two_lit_rows_under_limit(20, 0.6);
  board.player->follow_steady_clock();
  click_run_sequence(window);
  ASSERT_TRUE(run_until([&] {
    return window._state_machine.state() == DeviceState::READY &&
           !window.safety->supervision_on() && !window.safety->stop_in_flight();
  }));
  refresh(window);
  QTest::qWait(700);
  refresh(window);
  EXPECT_EQ(
      window.safety->supervision_status_label->text().toStdString(),
      (QStringLiteral("SAFETY STOP：") + reason + QStringLiteral(" · 已停止 · 累计剂量已冻结"))
          .toStdString());
  ASSERT_TRUE(window.safety_stop_label);
  EXPECT_FALSE(window.safety_stop_label->isHidden());
  EXPECT_EQ(window.safety_stop_label->text().toStdString(),
            (QStringLiteral("安全停止：") + reason).toStdString());
  window.resize(1320, 900);
  window._navigate_to_page(QStringLiteral("safety"));
  save_screenshot(window, "safety_page_after_limit_stop");
  {
    // An adapter's own error text may run long: the status bar shows what fits, the whole line on
    // hover, and the window keeps its opening size.
    const QString long_reason = QStringLiteral("安全适配器状态读取失败：") +
                                QString(40, QChar(u'长')) + QStringLiteral("：结束");
    emit window.safety->stop_reason_changed(long_reason);
    QApplication::processEvents();
    EXPECT_EQ(window.safety_stop_label->toolTip(), QStringLiteral("安全停止：") + long_reason);
    EXPECT_FALSE(window.safety_stop_label->text().contains(QStringLiteral("：结束")));
    EXPECT_LE(window.minimumSizeHint().width(), 1320);
    EXPECT_EQ(window.width(), 1320);
    emit window.safety->stop_reason_changed(reason);
  }

  set_limits(window, support::Map{});
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_TRUE(window.safety_stop_label->isHidden());
  EXPECT_EQ(window.safety->supervision_status_label->text().toStdString(),
            "RUNNING · 软件监督定时器活动");
  stop_and_settle(window);

  // The board's own count ends a run while the window thread is busy past the deadline, and the
  // window ends the run's supervision from the board's record before any poll finds the limit: the
  // page and the status bar still name the limit.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
    QTest::mouseClick(window.safety->reset_dose_btn, Qt::LeftButton);
  }
  set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 0.6}});
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
  ASSERT_TRUE(deadline);
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*deadline)));
  QElapsedTimer held;
  held.start();
  while (!window._board_record->state().sequence_halted()) {
    ASSERT_LT(held.elapsed(), kHangTimeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  window._end_supervision();
  ASSERT_TRUE(run_until([&] { return !window.safety->stop_in_flight(); }));
  EXPECT_EQ(
      window.safety->supervision_status_label->text().toStdString(),
      (QStringLiteral("SAFETY STOP：") + reason + QStringLiteral(" · 已停止 · 累计剂量已冻结"))
          .toStdString());
  EXPECT_EQ(window.safety_stop_label->text().toStdString(),
            (QStringLiteral("安全停止：") + reason).toStdString());
  drain(window);
}

// A priced run whose cable is pulled plays on where the window cannot see it: while the page says
// the dose keeps counting, the figure keeps rising with the run's timeline.
TEST_F(SafetyDoseTest, AnUnreachablePricedRunKeepsCountingOnThePage) {
  gui::MainWindow& window = rectangle_and_empty_window();
  gui::SafetyLimitsTab& page = *window.safety;
  window.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 20'000})});
  window.sequence->set_repeat(true);
  click_run_sequence(window);
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  board.board->unplug();
  refresh(window);
  ASSERT_TRUE(page.held_while_unreachable());
  EXPECT_TRUE(page.supervision_status_label->text().contains(QStringLiteral("累计剂量继续计入")));
  const double before = page.cumulative_dose_mj_mm2();
  // Every 20 ms frame adds 0.04; a few poll intervals add many.
  ASSERT_TRUE(run_until([&] { return page.cumulative_dose_mj_mm2() >= before + 0.2; }));
  board.board->replug();
}

// Rows A 20 ms + A 20 ms repeat under a limit of 2.4 (60 frames). ⏸ then ▶ 继续 at once, 1, 2
// or 4 times, each a few frames on and inside a frame; 20 ms after the last 继续
// the worker's Stop at the limit is left to land, or the board refuses it, or a status read without
// reply holds the device worker for its 1 s read time-out and loses the link, or the cable is
// pulled (and put back 1.5 s later). A Pause lets the board finish its frame and a resume shows
// that row again without the board counting it: the count the board holds at each Start, a resume
// included, leaves room for every row it will still light. The board lights the frames that fit,
// at most one more, and once the window has had its turn to hear of the limit's frame (a second
// after it, as a loaded machine may keep the window thread waiting past a poll) the figure is
// never below the light given, the board's clock moved to now before each look.
TEST_F(SafetyDoseTest, PausesNeverLetTheBoardPassTheLimitWhateverBecomesOfTheWorkersStop) {
  enum class Stop { LANDS, REFUSED, NO_REPLY, CABLE_PULLED };
  const char* const stop_names[] = {"lands", "refused", "no reply", "cable pulled"};
  constexpr int kFit = 60;
  constexpr double kFrameDose = 0.04;
  read_timeout_s = 1.0;
  AnyPrompts prompts;
  board.player->follow_steady_clock();
  const auto lost_read = lose_next_main_status_reply(*board.board);
  auto look = std::make_unique<BoardLook>(board);
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(0x1A24);
  for (const int pauses : {1, 2, 4}) {
    for (const Stop stop : {Stop::LANDS, Stop::REFUSED, Stop::NO_REPLY, Stop::CABLE_PULLED}) {
      SCOPED_TRACE(::testing::Message() << pauses << " pauses, the worker's Stop "
                                        << stop_names[static_cast<int>(stop)]);
      gui::MainWindow& window = two_lit_rows_under_limit(20, kFit * kFrameDose);
      board.player->clear_shown_frames();
      click_run_sequence(window);
      ASSERT_TRUE(window.safety->runtime_active());
      // The figure follows the light at each poll; from the limit's frame on it holds all of it.
      double worst = 0.0;
      bool reachable = true;
      const auto sample = [&] {
        if (!reachable) return;
        (*look)();
        const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
        if (deadline && monotonic_ns() >= *deadline + 1'000'000'000)
          worst = std::max(worst, light_given(board) - window.safety->cumulative_dose_mj_mm2());
      };
      for (int i = 0; i < pauses; ++i) {
        const std::size_t begun = board.player->shown_frames().size();
        ASSERT_TRUE(run_until([&] {
          sample();
          const auto frames = board.player->shown_frames();
          return frames.size() >= begun + 2 && !frames.back().end_us &&
                 board.player->now_us() - frames.back().begin_us >= 2'000;
        }));
        QTest::mouseClick(window.pause_btn, Qt::LeftButton);
        drain(window);
        ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
        QTest::mouseClick(window.pause_btn, Qt::LeftButton);
        drain(window);
        ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
      }
      QElapsedTimer since;
      since.start();
      run_until([&] { return sample(), since.elapsed() >= 20; });
      switch (stop) {
        case Stop::LANDS:
          break;
        case Stop::REFUSED:
          board.board->on_command(0x1A24, [start_stop](hid::VirtualCommandContext& c) {
            if (!c.command().is_read() && !c.command().data.empty() && c.command().data[0] == 0)
              return c.reject(1);
            start_stop(c);
          });
          break;
        case Stop::NO_REPLY:
          window._device_queue->submit([client = window.dmd, lost_read] {
            lost_read->store(true);
            try {
              (void)client->get_main_status();
            } catch (const std::exception&) {
              // No reply, as the case asks.
            }
          });
          break;
        case Stop::CABLE_PULLED:
          board.board->unplug();
          reachable = false;
          run_until([&] { return since.elapsed() >= 1520; });
          board.board->replug();
          look = std::make_unique<BoardLook>(board);
          reachable = true;
          break;
      }
      // The board stops by its count or by a Stop; the window may have lost its link.
      ASSERT_TRUE(run_until(
          [&] {
            sample();
            return !board.player->playing();
          },
          5000));
      QElapsedTimer after;
      after.start();
      run_until([&] { return sample(), after.elapsed() >= 1200; });
      const std::int64_t lit = frames_lit(board);
      EXPECT_LE(lit, kFit + 1) << "light given " << light_given(board);
      // Each pause the host's clock may place a frame later than the board did, which the figure
      // then counts: no fewer frames than that.
      EXPECT_GE(lit, kFit - pauses) << "light given " << light_given(board);
      EXPECT_LE(worst, 1e-9) << "the figure fell short of the light given by " << worst;
      board.board->on_command(0x1A24, start_stop);
      window._device_queue->shutdown({.wait = true});
    }
  }
}

// The Stop at the limit's deadline is not confirmed: a status read 30 ms before it gets no reply
// (which holds the device worker for its 0.5 s read time-out and loses the link), the board refuses
// it, or the cable is out from 30 ms before it for 3 s; automatic connection on or off. Two 20 ms
// lit rows under a limit of 0.6: the board got the count 15 with a confirmed LUT configuration and
// Start, and stops at 0.6 given. While the test looks (every 5 ms, 1.5 s from the deadline, 4 s
// with the cable out), the figure is never below the light given nor above what the board's count
// allows; once a read finds the board stopped it is the light given, and with the limit raised to
// 1.2 the next run gets the 15 frames that fit by the light.
TEST_F(SafetyDoseTest, AFigureCountedOnPastAnUnconfirmedLimitStopStopsAtTheBoardsCount) {
  enum class Fault { NO_REPLY, REFUSED, CABLE_OUT };
  const char* const fault_names[] = {"no reply", "refused", "cable out"};
  constexpr double kAllowed = 15 * 0.04;
  read_timeout_s = 0.5;
  AnyPrompts prompts;
  board.player->follow_steady_clock();
  const auto lost_read = lose_next_main_status_reply(*board.board);
  auto look = std::make_unique<BoardLook>(board);
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(0x1A24);
  for (const bool auto_connect : {true, false}) {
    for (const Fault fault : {Fault::NO_REPLY, Fault::REFUSED, Fault::CABLE_OUT}) {
      SCOPED_TRACE(::testing::Message() << fault_names[static_cast<int>(fault)] << ", 自动连接 "
                                        << (auto_connect ? "on" : "off"));
      gui::MainWindow& window = two_lit_rows_under_limit(20, kAllowed, auto_connect);
      board.player->clear_shown_frames();
      click_run_sequence(window);
      ASSERT_TRUE(window.safety->runtime_active());
      const std::optional<std::int64_t> deadline = window.safety->armed_limit_deadline_ns();
      ASSERT_TRUE(deadline);
      bool reachable = true;
      switch (fault) {
        case Fault::NO_REPLY:
          read_without_reply_before(window, lost_read, *deadline, 30);
          break;
        case Fault::REFUSED:
          board.board->on_command(0x1A24, [start_stop](hid::VirtualCommandContext& c) {
            if (!c.command().is_read() && !c.command().data.empty() && c.command().data[0] == 0)
              return c.reject(1);
            start_stop(c);
          });
          break;
        case Fault::CABLE_OUT: {
          const std::int64_t wait_ms =
              std::max<std::int64_t>(0, (*deadline - monotonic_ns()) / 1'000'000 - 30);
          QTimer::singleShot(static_cast<int>(wait_ms), Qt::PreciseTimer, &window, [&] {
            board.board->unplug();
            reachable = false;
          });
          QTimer::singleShot(static_cast<int>(wait_ms) + 3000, Qt::PreciseTimer, &window, [&] {
            board.board->replug();
            look = std::make_unique<BoardLook>(board);
            reachable = true;
          });
          break;
        }
      }
      double short_by = 0.0;
      double over_by = 0.0;
      const std::int64_t watch_until =
          *deadline + (fault == Fault::CABLE_OUT ? 4'000'000'000 : 1'500'000'000);
      while (monotonic_ns() < watch_until) {
        QCoreApplication::processEvents();
        const double figure = window.safety->cumulative_dose_mj_mm2();
        over_by = std::max(over_by, figure - kAllowed);
        // The figure follows the light at each poll; from the limit's frame on it holds all of it.
        if (reachable && monotonic_ns() >= *deadline + 150'000'000) {
          (*look)();
          short_by = std::max(short_by, light_given(board) - figure);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_LE(short_by, 1e-9) << "the figure fell short of the light given by " << short_by;
      EXPECT_LE(over_by, 1e-9) << "the figure reached " << kAllowed + over_by;
      EXPECT_NEAR(light_given(board), kAllowed, 1e-9);
      board.board->on_command(0x1A24, start_stop);

      // A read finds the board stopped: by the window's own poll, or asked for (a link lost is
      // made again by the second).
      if (!auto_connect) {
        refresh(window);
        if (!window._connected) refresh(window);
      }
      EXPECT_TRUE(run_until(
          [&] {
            return window._state_machine.state() == DeviceState::READY &&
                   !window.safety->supervision_on() && !window.safety->stop_in_flight();
          },
          6000))
          << static_cast<int>(window._state_machine.state());
      EXPECT_NEAR(window.safety->cumulative_dose_mj_mm2(), kAllowed, 1e-9);

      // The LED currents are confirmed again after a link was lost, as the dose is priced at them.
      QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
      drain(window);
      set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 2 * kAllowed}});
      board.board->clear_command_log();
      click_run_sequence(window);
      if (window._state_machine.state() == DeviceState::RUNNING) {
        const auto configuration = board.display->state().lut_configuration;
        ASSERT_TRUE(configuration);
        EXPECT_EQ(configuration->patterns_to_display, 15u);
        stop_and_settle(window);
      } else {
        ADD_FAILURE() << "the next run was refused, at the figure "
                      << window.safety->cumulative_dose_mj_mm2();
      }
      // No poll of this window reaches the queue once it is shut down.
      window._auto_connect_enabled = false;
      window._status_timer->stop();
      window._device_queue->shutdown({.wait = true});
    }
  }
}

// A 继续 whose count no longer fits (the limit raised from 0.6 to 1.5 while paused) starts again
// from the first row: a Stop ends the pause, a LUT configuration gives the count that fits, then
// the Start. A fault at each of the three writes: the board refuses it, or the cable is pulled
// right after it (and put back). While the board is stopped no page says the sequence runs once one
// status read has come back, and none says so even before when the job failed ahead of its Start,
// nor does the figure count any of the run that never started.
TEST_F(SafetyDoseTest, ARestartThatFailsLeavesNoPageSayingRunningOverAStoppedBoard) {
  enum class Write { STOP, LUT, START };
  enum class Fault { REFUSED, CABLE_PULLED };
  const char* const write_names[] = {"Stop", "LUT configuration", "Start"};
  AnyPrompts prompts;
  board.player->follow_steady_clock();
  for (const Write write : {Write::STOP, Write::LUT, Write::START}) {
    for (const Fault fault : {Fault::REFUSED, Fault::CABLE_PULLED}) {
      SCOPED_TRACE(::testing::Message()
                   << write_names[static_cast<int>(write)]
                   << (fault == Fault::REFUSED ? " refused" : ", cable pulled"));
      gui::MainWindow& window = two_lit_rows_under_limit(20, 0.6);
      click_run_sequence(window);
      ASSERT_TRUE(window.safety->runtime_active());
      QTest::qWait(50);
      QTest::mouseClick(window.pause_btn, Qt::LeftButton);
      drain(window);
      ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
      ASSERT_TRUE(run_until([&] { return !window.safety->stop_in_flight(); }));
      set_limits(window, support::Map{{"max_cumulative_dose_mj_mm2", 1.5}});
      const double paused_figure = window.safety->cumulative_dose_mj_mm2();

      // The first command of the faulted kind from here on.
      const std::vector<std::uint16_t> opcodes = write == Write::LUT
                                                     ? std::vector<std::uint16_t>{0x1A31, 0x1A32}
                                                     : std::vector<std::uint16_t>{0x1A24};
      const std::uint8_t action = write == Write::STOP ? 0 : 2;
      auto fired = std::make_shared<std::atomic<bool>>(false);
      std::vector<hid::VirtualCommandHandler> inner;
      for (const std::uint16_t opcode : opcodes) {
        inner.push_back(board.board->command_handler(opcode));
        board.board->on_command(opcode, [handler = inner.back(), fired, fault, write,
                                         action](hid::VirtualCommandContext& c) {
          const bool ours =
              !c.command().is_read() &&
              (write == Write::LUT || (!c.command().data.empty() && c.command().data[0] == action));
          if (!ours || fired->exchange(true)) return handler(c);
          if (fault == Fault::REFUSED) return c.reject(1);
          handler(c);
          c.unplug_after();
        });
      }
      QTest::mouseClick(window.pause_btn, Qt::LeftButton);
      drain(window);
      EXPECT_TRUE(fired->load());
      for (std::size_t i = 0; i < opcodes.size(); ++i)
        board.board->on_command(opcodes[i], inner[i]);

      const auto board_stopped = [&] {
        return board.display->state().sequencer != Sequencer::RUNNING;
      };
      // Which page says the sequence runs, if any.
      const auto running_said = [&] {
        std::string said;
        if (window.safety->supervision_status_label->text() ==
            QStringLiteral("RUNNING · 软件监督定时器活动"))
          said += "safety page; ";
        if (window._state_machine.state() == DeviceState::RUNNING) said += "header; ";
        if (window.main_status_label->text().contains(QStringLiteral("序列运行中")))
          said += "run line; ";
        return said;
      };
      const auto settle = [&] {
        ASSERT_TRUE(run_until(
            [&] { return !window.safety->stop_in_flight() && !window.safety->poll_in_flight(); }));
      };
      if (write != Write::START) {
        ASSERT_TRUE(board_stopped());
        settle();
        EXPECT_EQ(running_said(), "") << "before any read";
        // Nothing of the run that never started is counted: neither on the page nor in the
        // supervisor, which the next start carries on from.
        EXPECT_EQ(window.safety->cumulative_dose_mj_mm2(), paused_figure);
        EXPECT_EQ(window.safety->stop_for_worker(), paused_figure);
      }
      if (fault == Fault::CABLE_PULLED) board.board->replug();
      // One read; a link the pulled cable took is made again first.
      refresh(window);
      if (!window._connected) refresh(window);
      settle();
      if (board_stopped()) {
        EXPECT_EQ(running_said(), "") << "after a read";
      }
      window._device_queue->shutdown({.wait = true});
    }
  }
}

}  // namespace
}  // namespace dlpc900::testing
