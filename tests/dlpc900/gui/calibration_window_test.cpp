// The automatic optical calibration sweep through the real window on the test's virtual DLPC900,
// with a real (not simulated) power meter whose reading follows the frame the board shows: a
// halftone sweep returns its points, a simulated meter and an LED current other than the profile's
// are refused before any command, the job's own refusals (LED channel, native 1-bit with a middle
// gray) stop a running sequence before they are reported, a cancel during the settle wait ends
// READY, and the failure box claims the closing Stop only when the board confirmed it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QTest>
#include <array>
#include <atomic>
#include <future>
#include <optional>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/remote_control.hpp"
#include "english_text.hpp"
#include "safety_interlock_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// A meter at the sample plane of the virtual board: full field at full level reads 10 mW/mm²,
// anything else its share of lit mirror levels in the row the board plays; nothing playing is
// dark.
class BoardPowerMeter : public PowerMeterAdapter {
 public:
  BoardPowerMeter(std::shared_ptr<hid::VirtualSequencePlayer> player, bool simulated = false)
      : player_(std::move(player)), simulated_(simulated) {}

  std::string adapter_id() const override { return "board-meter"; }
  std::string label() const override { return "Board meter"; }
  bool simulated() const override { return simulated_; }
  void connect() override { ++connects; }
  void configure(double wavelength_nm, const std::string& plane) override {
    configured_wavelength = wavelength_nm;
    configured_plane = plane;
  }
  PowerMeterReading read_irradiance() override {
    PowerMeterReading reading;
    reading.monotonic_ns = ++reads_;
    if (!player_->playing()) return reading;
    const auto frames = player_->displayed_rows();
    if (frames.empty() || !frames[0]) return reading;
    const auto& frame = *frames[0];
    const int full = (1 << player_->play_rows()[0].bit_depth) - 1;
    double sum = 0.0;
    for (std::uint8_t level : frame.levels) sum += level;
    reading.irradiance_mw_mm2 = 10.0 * sum / (static_cast<double>(frame.levels.size()) * full);
    return reading;
  }
  void disconnect() override { ++disconnects; }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  double configured_wavelength = 0.0;
  std::string configured_plane;

 private:
  std::shared_ptr<hid::VirtualSequencePlayer> player_;
  const bool simulated_;
  std::int64_t reads_ = 0;
};

domain::OpticalCalibration halftone_profile() {
  domain::OpticalCalibration profile;
  profile.calibration_id = "cal-1";
  profile.led_channel = "blue";
  profile.bit_depth = 1;
  profile.intensity_output_mode = "spatial_halftone";
  return profile;
}

AutomaticCalibrationPlan plan_of(std::vector<std::int64_t> grays) {
  return AutomaticCalibrationPlan{.gray_values = std::move(grays),
                                  .samples_per_point = 2,
                                  .settle_ms = 0,
                                  .sample_interval_ms = 0};
}

class CalibrationWindowTest : public DeviceWindowTest {
 protected:
  // The device page's LED apply with the red, green and blue currents given, every LED enabled.
  static void apply_led_currents(gui::MainWindow& window, std::array<int, 3> currents) {
    window.led_r_slider->setValue(currents[0]);
    window.led_g_slider->setValue(currents[1]);
    window.led_b_slider->setValue(currents[2]);
    for (QCheckBox* box : {window.led_r_chk, window.led_g_chk, window.led_b_chk})
      box->setChecked(true);
    QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
    drain(window);
  }

  // A window ready to sweep: the board confirmed to run every LED at the profiles' current 128.
  gui::MainWindow& sweep_window() {
    gui::MainWindow& window = open_window();
    refresh(window);
    apply_led_currents(window, {128, 128, 128});
    return window;
  }

  // Asks for a sweep over gray 0, 128 and 255 and returns once gray 128 is on the DMD, settling
  // for a minute unless the sweep is cancelled. The meter reads the board.
  std::shared_ptr<BoardPowerMeter> sweep_settling_at_gray_128(gui::MainWindow& window) {
    auto settling = std::make_shared<std::promise<void>>();
    std::future<void> settled = settling->get_future();
    auto waits = std::make_shared<int>(0);  // the worker's only
    window._automatic_calibration_wait = [settling, waits](const std::stop_token& cancel,
                                                           std::chrono::milliseconds duration) {
      if (++*waits == 1) return false;  // gray 0 settles at once
      settling->set_value();
      return wait_cancellable(cancel, duration);
    };
    AutomaticCalibrationPlan plan = plan_of({0, 128, 255});
    plan.settle_ms = 60000;
    auto meter = std::make_shared<BoardPowerMeter>(board.player);
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
      emit window.optics->automatic_calibration_requested(halftone_profile(), plan, meter);
    }
    settled.wait();
    return meter;
  }

  // Runs the event loop until the sweep's job has come back and its completion was delivered.
  static void finish_sweep(gui::MainWindow& window) {
    if (window._automatic_calibration_future) wait_done(*window._automatic_calibration_future);
    while (window._automatic_calibration_future) QApplication::processEvents();
    drain(window);
  }
};

TEST_F(CalibrationWindowTest, HalftoneSweepReturnsItsPointsForReview) {
  gui::MainWindow& window = sweep_window();
  auto meter = std::make_shared<BoardPowerMeter>(board.player);
  QSignalSpy progress(window._automatic_calibration_signals,
                      &gui::AutomaticCalibrationSignals::progress);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    emit window.optics->automatic_calibration_requested(halftone_profile(), plan_of({0, 128, 255}),
                                                        meter);
    EXPECT_EQ(
        prompts.records()[0].text.split(QLatin1Char('\n')).mid(0, 5),
        (QStringList{QStringLiteral("功率计：Board meter"), QStringLiteral("光源：blue · 470 nm"),
                     QStringLiteral("测量平面：sample"), QStringLiteral("灰度点：3 个"),
                     QStringLiteral("每点采样：2 次")}));
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::UPLOADING);
  EXPECT_FALSE(window.start_btn->isEnabled());
  EXPECT_FALSE(window.triggers->in1_panel->isEnabled());
  finish_sweep(window);

  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  // The points land in the optics page's table for review.
  QTableWidget& points = *window.optics->points_table;
  ASSERT_EQ(points.rowCount(), 3);
  const auto irradiance = [&points](int row) { return points.item(row, 1)->text().toDouble(); };
  EXPECT_EQ(points.item(1, 0)->text(), QStringLiteral("128"));
  EXPECT_EQ(irradiance(0), 0.0);
  EXPECT_NEAR(irradiance(1), 10.0 * 128 / 255, 0.1);
  EXPECT_NEAR(irradiance(2), 10.0, 1e-6);
  EXPECT_TRUE(window.optics->auto_status_label->text().startsWith(
      QStringLiteral("已由 Board meter 采集 3 个测量点。")));
  EXPECT_EQ(meter->configured_wavelength, 470.0);
  EXPECT_EQ(meter->disconnects, 1);
  EXPECT_FALSE(board.player->playing());  // stopped at the end
  EXPECT_EQ(status_message(window),
            QStringLiteral("自动光学校准采集完成；请人工审核曲线、单位和光路后保存标定。"));
  ASSERT_FALSE(progress.isEmpty());
  EXPECT_EQ(progress.last(), (QVariantList{3, 3, 255, QStringLiteral("accepted")}));
  // The residency was forgotten: nothing On-The-Fly may start without a new upload.
  EXPECT_TRUE(window._otf_reload_required);
  // The audit trail holds the submission and then the acceptance with the points taken.
  std::vector<std::string> outcomes;
  support::Map accepted;
  for (const support::Map& record : window.collaboration->store()->read_recent_audit()) {
    if (record.at("action").as_text() != "automatic_optical_calibration") continue;
    outcomes.push_back(record.at("outcome").as_text());
    if (outcomes.back() == "accepted") accepted = record.at("details").as_map();
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"submitted", "accepted"}));
  EXPECT_EQ(accepted.get("adapter", support::Value()), support::Value("board-meter"));
  EXPECT_EQ(accepted.get("point_count", support::Value()), support::Value(3));
}

TEST_F(CalibrationWindowTest, RefusalsAndFailuresEndThePagesBusyState) {
  gui::MainWindow& window = sweep_window();
  board.board->clear_command_log();

  // A simulated meter is refused before anything reaches the board.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("模拟功率计被拒绝"));
    emit window.optics->automatic_calibration_requested(
        halftone_profile(), plan_of({0, 255}),
        std::make_shared<BoardPowerMeter>(board.player, /*simulated=*/true));
  }
  EXPECT_EQ(window.optics->auto_status_label->text(),
            QStringLiteral("自动采集未完成：模拟读数不能生成或验收绝对光学校准。"));
  EXPECT_TRUE(board.board->command_log().empty());

  // "No" at the question ends the page's busy state with the operator's cancellation.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::No);
    emit window.optics->automatic_calibration_requested(
        halftone_profile(), plan_of({0, 255}), std::make_shared<BoardPowerMeter>(board.player));
  }
  EXPECT_EQ(window.optics->auto_status_label->text(),
            QStringLiteral("自动采集未完成：用户取消了自动光学校准"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(board.board->command_log().empty());

  // Native 1-bit cannot measure a middle gray: the job fails after the Stop, in ERROR.
  domain::OpticalCalibration native = halftone_profile();
  native.intensity_output_mode = "native";
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    prompts.answer(PromptKind::CRITICAL, QStringLiteral("自动光学校准失败"));
    emit window.optics->automatic_calibration_requested(
        native, plan_of({0, 128}), std::make_shared<BoardPowerMeter>(board.player));
    finish_sweep(window);
    EXPECT_TRUE(prompts.records()[1].text.startsWith(
        QStringLiteral("原生 1-bit 输出只能自动标定灰度 0 和 255")));
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_TRUE(window.optics->auto_status_label->text().startsWith(
      QStringLiteral("自动采集未完成：原生 1-bit 输出只能自动标定灰度 0 和 255")));
}

// A curve is recorded under the profile's LED current and later prices light only at that current,
// so the sweep measures only where the board was last confirmed to run the profile's LED at it:
// before any LED apply, or with that LED at another current, it is refused before anything reaches
// the board (the other LEDs' currents do not matter). At the profile's current it runs, and no LED
// apply reaches the board until it ends.
TEST_F(CalibrationWindowTest, TheSweepRunsOnlyAtTheLedCurrentTheProfileRecords) {
  gui::MainWindow& window = open_window();
  refresh(window);
  auto meter = std::make_shared<BoardPowerMeter>(board.player);
  struct Case {
    std::optional<std::array<int, 3>> currents;  // applied first; nothing: no apply yet
    QString shown;
  };
  const Case refused[] = {
      {std::nullopt, QStringLiteral("蓝 LED 电流未经设备确认，标定记录的 LED 电流为 128。"
                                    "请先在设备页把蓝 LED 电流设为 128 并应用 LED 设置，再开始"
                                    "自动标定。")},
      {std::array{128, 128, 255},
       QStringLiteral("设备确认的蓝 LED 电流为 255，标定记录的 LED 电流为 128。请在设备页把蓝 "
                      "LED 电流设为 128 并应用 LED 设置，或改正标定的 LED 电流，再开始自动标定。")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.shown.toStdString());
    if (c.currents) apply_led_currents(window, *c.currents);
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("LED 电流与标定不符"));
    emit window.optics->automatic_calibration_requested(halftone_profile(), plan_of({0, 255}),
                                                        meter);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text, c.shown);
    EXPECT_EQ(window.optics->auto_status_label->text(),
              QStringLiteral("自动采集未完成：") + c.shown);
    EXPECT_TRUE(board.board->command_log().empty());
    EXPECT_FALSE(window._automatic_calibration_future);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  }
  EXPECT_EQ(meter->connects, 0);
  save_screenshot(*window.optics->auto_group, "sweep_refused_at_another_led_current");

  apply_led_currents(window, {255, 255, 128});
  std::promise<void> settling;
  std::promise<void> settle;
  window._automatic_calibration_wait = [&, entered = false](const std::stop_token&,
                                                            std::chrono::milliseconds) mutable {
    if (!entered) {
      entered = true;
      settling.set_value();
      settle.get_future().wait();
    }
    return false;
  };
  AutomaticCalibrationPlan plan = plan_of({0, 255});
  plan.settle_ms = 1;
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    emit window.optics->automatic_calibration_requested(halftone_profile(), plan, meter);
  }
  settling.get_future().wait();
  // The device page's controls are off, and the apply itself is refused while the sweep runs.
  EXPECT_FALSE(window.led_apply_btn->isEnabled());
  board.board->clear_command_log();
  {
    window.led_b_slider->setValue(255);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("当前设备状态不允许此操作"));
    window._on_set_led();
    EXPECT_EQ(prompts.records().size(), 1u);
  }
  EXPECT_TRUE(board.board->command_log().empty());
  settle.set_value();
  finish_sweep(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(window.optics->points_table->rowCount(), 2);
  EXPECT_EQ(board.display->state().led_current, (std::array<std::uint8_t, 3>{255, 255, 128}));
}

// What the failure box ends with after the job's closing Stop.
const QString STOP_CONFIRMED =
    QStringLiteral("Pattern Stop 已执行；请检查功率计、量程、USB 连接和光路稳定性后重试。");
const QString STOP_FAILED = QStringLiteral(
    "Pattern Stop 失败：DMD 可能仍在投射图案，照明可能仍然开启。请立即关闭光源或使用急停，"
    "检查 USB 连接，用“安全停止并断开”停止 Pattern 并确认已停止后再重试。");

enum class StopFault { NONE, REFUSED, LINK_DROPPED };

// From now on the board refuses Pattern Stop (error 11), or loses it with the cable, pulled as it
// arrives; either way the sequence plays on.
void break_stop(WindowBoard& board, StopFault fault) {
  if (fault == StopFault::REFUSED)
    board.board->on_command(0x1A24, [](hid::VirtualCommandContext& ctx) { ctx.reject(0x0B); });
  if (fault == StopFault::LINK_DROPPED)
    board.board->on_command(0x1A24, [](hid::VirtualCommandContext& ctx) { ctx.unplug_after(); });
}

// Mirrors the board's first row lights (1-bit rows: any level above 0).
std::size_t lit_mirrors(const hid::VirtualSequencePlayer& player) {
  if (!player.playing()) return 0;
  const auto frames = player.displayed_rows();
  if (frames.empty() || !frames[0]) return 0;
  return static_cast<std::size_t>(
      std::count_if(frames[0]->levels.begin(), frames[0]->levels.end(), [](auto l) { return l; }));
}

// The job's own refusals come after the request was accepted, possibly while a sequence runs:
// each ends with one Pattern Stop. In VIDEO mode, where the board refuses Stop because nothing
// runs, the box still names the refusal. The box claims the Stop only when it was confirmed: one
// that the board refuses or that the pulled cable loses is reported with its error, as failed,
// and the sequence is indeed still running.
TEST_F(CalibrationWindowTest, RefusalsOnTheWorkerStopTheRunningSequenceFirst) {
  domain::OpticalCalibration external = halftone_profile();
  external.led_channel = "external";
  domain::OpticalCalibration native = halftone_profile();
  native.intensity_output_mode = "native";
  const QString led_refusal = QStringLiteral("当前自动向导只支持 DLPC900 的红/绿/蓝 LED 通道");
  const QString native_refusal = QStringLiteral("原生 1-bit 输出只能自动标定灰度 0 和 255");
  struct Case {
    const char* name;
    domain::OpticalCalibration profile;
    int display_mode;
    Sequencer sequencer;
    DeviceState state;
    StopFault fault;
    QString shown;
  };
  const Case cases[] = {
      {"channel, running", external, 3, Sequencer::RUNNING, DeviceState::RUNNING, StopFault::NONE,
       led_refusal},
      {"native 1-bit, running", native, 3, Sequencer::RUNNING, DeviceState::RUNNING,
       StopFault::NONE, native_refusal},
      {"channel, video", external, 0, Sequencer::STOPPED, DeviceState::READY, StopFault::NONE,
       led_refusal},
      {"stop refused", native, 3, Sequencer::RUNNING, DeviceState::RUNNING, StopFault::REFUSED,
       QStringLiteral("DLPC900 拒绝了命令 0x1A24（错误码 11：Flash 中没有该 Pattern BMP）")},
      {"link dropped at the stop", native, 3, Sequencer::RUNNING, DeviceState::RUNNING,
       StopFault::LINK_DROPPED, QStringLiteral("与 DLPC900 的 USB 连接已断开：命令未能送达设备")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, c.display_mode, c.sequencer);
    gui::MainWindow& window = sweep_window();
    ASSERT_EQ(window._state_machine.state(), c.state);
    const hid::VirtualCommandHandler start_stop = board.board->command_handler(0x1A24);
    break_stop(board, c.fault);
    board.board->clear_command_log();
    auto meter = std::make_shared<BoardPowerMeter>(board.player);
    QString box;
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
      prompts.answer(PromptKind::CRITICAL, QStringLiteral("自动光学校准失败"));
      emit window.optics->automatic_calibration_requested(c.profile, plan_of({0, 128}), meter);
      finish_sweep(window);
      box = prompts.records().back().text;
    }
    board.board->on_command(0x1A24, start_stop);
    board.board->replug();
    const Strings trace = take_command_trace(*board.board, false);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 00"), 1)
        << ::testing::PrintToString(trace);
    EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
    EXPECT_TRUE(box.startsWith(c.shown)) << box.toStdString();
    const bool stop_failed = c.fault != StopFault::NONE;
    EXPECT_EQ(board.display->state().sequencer == Sequencer::RUNNING, stop_failed);
    EXPECT_TRUE(box.endsWith(QStringLiteral("\n\n") + (stop_failed ? STOP_FAILED : STOP_CONFIRMED)))
        << box.toStdString();
    EXPECT_EQ(meter->connects, 0);
  }
}

// A cancel during the settle wait stops the gray on the DMD and ends READY. When that Stop fails,
// the cancel is a failure: the box names the Stop's error, says that the DMD may still project,
// and the board still shows gray 128 (half the mirrors lit by the halftone).
TEST_F(CalibrationWindowTest, CancellingInTheSettleWaitEndsReadyOnlyAfterAConfirmedStop) {
  struct Case {
    const char* name;
    StopFault fault;
    DeviceState state;
    QString page_text;
    std::size_t lit_after;
  };
  const Case cases[] = {
      {"stop accepted", StopFault::NONE, DeviceState::READY,
       QStringLiteral("自动采集未完成：自动光学校准已取消"), 0},
      {"stop refused", StopFault::REFUSED, DeviceState::ERROR,
       QStringLiteral("自动采集未完成：DLPC900 拒绝了命令 0x1A24（错误码 11：Flash 中没有该 "
                      "Pattern BMP）"),
       DMD_WIDTH * DMD_HEIGHT / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
    gui::MainWindow& window = sweep_window();
    const hid::VirtualCommandHandler start_stop = board.board->command_handler(0x1A24);
    const auto meter = sweep_settling_at_gray_128(window);
    // Gray 128 is on the DMD while it settles.
    EXPECT_EQ(lit_mirrors(*board.player), std::size_t{DMD_WIDTH * DMD_HEIGHT / 2});
    break_stop(board, c.fault);
    QString box;
    {
      ScriptedPrompts prompts;
      if (c.fault != StopFault::NONE)
        prompts.answer(PromptKind::CRITICAL, QStringLiteral("自动光学校准失败"));
      emit window.optics->automatic_calibration_cancel_requested();
      EXPECT_EQ(status_message(window),
                QStringLiteral("正在取消自动光学校准；等待当前 USB/功率计读取结束后安全 Stop…"));
      finish_sweep(window);
      if (!prompts.records().empty()) box = prompts.records().back().text;
    }
    board.board->on_command(0x1A24, start_stop);
    EXPECT_EQ(window._state_machine.state(), c.state);
    EXPECT_EQ(lit_mirrors(*board.player), c.lit_after);
    EXPECT_EQ(meter->disconnects, 1);
    EXPECT_EQ(window.optics->auto_status_label->text(), c.page_text);
    if (c.fault == StopFault::NONE) {
      EXPECT_EQ(status_message(window), QStringLiteral("自动光学校准已取消，Pattern 已停止。"));
    } else {
      EXPECT_TRUE(box.endsWith(QStringLiteral("\n\n") + STOP_FAILED)) << box.toStdString();
      EXPECT_NE(status_message(window), QStringLiteral("自动光学校准已取消，Pattern 已停止。"));
    }
  }
}

// A supervised run plays when a sweep is asked for. Its supervision stays on through the sweep and
// ends only with the sweep's confirmed Stop: not at the submission, and not on a failure that left
// the Stop unconfirmed. A remote sequence.stop during the sweep is taken and cancels it as the
// page's cancel does.
TEST_F(CalibrationWindowTest, TheSweepEndsSupervisionOnlyWithItsConfirmedStop) {
  struct Case {
    const char* name;
    bool remote;
    StopFault fault;
  };
  const Case cases[] = {
      {"page cancel, stop accepted", false, StopFault::NONE},
      {"page cancel, stop refused", false, StopFault::REFUSED},
      {"remote stop, stop accepted", true, StopFault::NONE},
      {"remote stop, stop refused", true, StopFault::REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
    gui::MainWindow& window = sweep_window();
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
      QByteArray raster(DMD_RASTER_BYTES, '\0');
      raster[4000] = '\xff';
      window._on_upload_pattern(raster);
      drain_otf(window);
      drain(window);
    }
    ASSERT_TRUE(window.safety->supervision_on());
    const hid::VirtualCommandHandler start_stop = board.board->command_handler(0x1A24);
    sweep_settling_at_gray_128(window);
    QApplication::processEvents();
    EXPECT_TRUE(window.safety->supervision_on());
    break_stop(board, c.fault);
    {
      ScriptedPrompts prompts;
      if (c.fault != StopFault::NONE)
        prompts.answer(PromptKind::CRITICAL, QStringLiteral("自动光学校准失败"));
      // The remote Stop also goes to the board behind the sweep, which refuses it as well.
      if (c.remote && c.fault == StopFault::REFUSED)
        prompts.answer(PromptKind::WARNING, QStringLiteral("停止失败"));
      if (c.remote) {
        emit window.remote_control->command_requested(std::make_shared<const RemoteCommandRequest>(
            RemoteCommandRequest{.request_id = "r",
                                 .command = RemoteCommand::SEQUENCE_STOP,
                                 .client_address = "::1"}));
        QApplication::processEvents();
        const QString logged = window.remote_control->log_view->toPlainText();
        EXPECT_TRUE(logged.contains(QStringLiteral("[DISPATCH] r · sequence.stop")))
            << logged.toStdString();
        // Refused, the sweep would settle for a minute: the page's cancel ends it instead.
        if (!logged.contains(QStringLiteral("[DISPATCH]")))
          emit window.optics->automatic_calibration_cancel_requested();
      } else {
        emit window.optics->automatic_calibration_cancel_requested();
      }
      finish_sweep(window);
    }
    board.board->on_command(0x1A24, start_stop);
    settle(*window.safety);
    EXPECT_EQ(window.safety->supervision_on(), c.fault != StopFault::NONE);
    if (c.fault == StopFault::NONE) {
      EXPECT_EQ(window.safety->supervision_status_label->text(),
                QStringLiteral("已停止 · 累计剂量已冻结"));
    }
    window._device_queue->shutdown({.wait = true});
  }
}

// With the interlock and the watchdog required, the sweep is a supervised run from its first Start:
// while gray 128 settles on the DMD the safety page watches it with the watchdog armed, and the
// device page says the sequence plays; the opened door stops it, the sweep ends as cancelled and
// the watchdog is disarmed once the board is stopped.
TEST_F(CalibrationWindowTest, TheSweepIsSupervisedAndTheOpenedDoorStopsIt) {
  reset_interlock_controller();
  set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
  gui::MainWindow& window = sweep_window();
  gui::SafetyLimitsTab& page = *window.safety;
  require_test_interlock(page, /*watchdog=*/true);
  ASSERT_FALSE(page.supervision_on());
  const int arms = controller_count("arms");
  sweep_settling_at_gray_128(window);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.runtime_active(); }, kHangTimeoutMs));
  settle(page);
  EXPECT_EQ(lit_mirrors(*board.player), std::size_t{DMD_WIDTH * DMD_HEIGHT / 2});
  EXPECT_TRUE(page.supervision_on());
  EXPECT_EQ(page.supervision_status_label->text(), QStringLiteral("RUNNING · 软件监督定时器活动"));
  EXPECT_EQ(controller_count("arms"), arms + 1);
  EXPECT_TRUE(window.main_status_label->text().contains(QStringLiteral("序列运行中")))
      << window.main_status_label->text().toStdString();
  // The first poll brings the controller's status with the watchdog armed.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return page.hardware_status_label->text().contains(QStringLiteral("看门狗已Arm")); },
      kHangTimeoutMs))
      << page.hardware_status_label->text().toStdString();
  window.show();
  window._navigate_to_page(QStringLiteral("safety"));
  save_screenshot(window, "safety_page_during_calibration_sweep");
  window._navigate_to_page(QStringLiteral("device"));
  save_screenshot(window, "device_page_during_calibration_sweep");

  const int disarms = controller_count("disarms");
  QSignalSpy stop(window.safety, &gui::SafetyLimitsTab::emergency_stop_requested);
  interlock_controller().setProperty("door_closed", false);
  ASSERT_TRUE(stop.wait(kHangTimeoutMs));
  finish_sweep(window);
  settle(page);
  EXPECT_EQ(lit_mirrors(*board.player), 0u);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(page.supervision_on());
  EXPECT_EQ(controller_count("disarms"), disarms + 1);
  EXPECT_EQ(window.optics->auto_status_label->text(),
            QStringLiteral("自动采集未完成：自动光学校准已取消"));
}

// The sweep's light falls on the power meter's probe: under a cumulative dose limit it still runs
// (only the interlock and the watchdog judge it), and it is polled at its own watchdog time-out,
// here 300 ms after a supervised run under 3000 ms, so that its watchdog is fed in time.
TEST_F(CalibrationWindowTest, TheSweepRunsUnderADoseLimitAndIsPolledAtItsOwnWatchdogTimeOut) {
  reset_interlock_controller();
  set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
  gui::MainWindow& window = sweep_window();
  gui::SafetyLimitsTab& page = *window.safety;
  require_test_interlock(page, /*watchdog=*/true);
  page.watchdog_timeout_spin->setValue(3000);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    QByteArray raster(DMD_RASTER_BYTES, '\0');
    raster[4000] = '\xff';
    window._on_upload_pattern(raster);
    drain_otf(window);
    drain(window);
  }
  ASSERT_TRUE(page.supervision_on());
  EXPECT_EQ(page.poll_interval_ms(), 1000);
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  settle(page);
  ASSERT_FALSE(page.supervision_on());

  page.watchdog_timeout_spin->setValue(300);
  page.limit_rows[2].enabled->setChecked(true);
  page.limit_rows[2].value->setValue(1.0);
  ASSERT_EQ(page.get_limits().max_cumulative_dose_mj_mm2, 1.0);
  auto meter = std::make_shared<BoardPowerMeter>(board.player);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    emit window.optics->automatic_calibration_requested(halftone_profile(), plan_of({0, 255}),
                                                        meter);
    finish_sweep(window);
  }
  settle(page);
  EXPECT_EQ(window.optics->points_table->rowCount(), 2);
  EXPECT_TRUE(window.optics->auto_status_label->text().startsWith(
      QStringLiteral("已由 Board meter 采集 2 个测量点。")))
      << window.optics->auto_status_label->text().toStdString();
  // The timer keeps the interval the sweep's polling ran at.
  EXPECT_EQ(page.poll_timer->interval(), 100);
  EXPECT_EQ(controller_count("last_timeout_ms"), 300);
  window._device_queue->shutdown({.wait = true});
}

// A sweep asked while a status read that lost the link is on the device worker: the read's
// failure comes back first (DISCONNECTED), then the sweep's, which takes that state as it is and
// shows its failure box. That box raises here, as a completion failing half-way would: nothing
// raises out of the completion (no crash box), the sweep's slot is cleared, a box says the window
// may be behind, and once the cable is back the next sweep runs.
TEST_F(CalibrationWindowTest, ASweepBehindAFailedReadLeavesNoCrashAndNoLock) {
  gui::MainWindow& window = sweep_window();
  std::promise<void> gate = block_worker(window);
  board.board->unplug();
  window._check_device_connection(true);
  auto meter = std::make_shared<BoardPowerMeter>(board.player);
  QStringList titles;
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    prompts.expect(PromptKind::CRITICAL, QStringLiteral("自动光学校准失败"),
                   [](const gui::PromptRequest&) -> gui::PromptAnswer {
                     throw RuntimeError("the box could not be shown");
                   });
    prompts.answer(PromptKind::WARNING, QStringLiteral("状态更新失败"));
    emit window.optics->automatic_calibration_requested(halftone_profile(), plan_of({0, 255}),
                                                        meter);
    ASSERT_TRUE(window._automatic_calibration_future);
    gate.set_value();
    finish_sweep(window);
    for (const PromptRecord& record : prompts.records()) titles << record.title;
  }
  EXPECT_FALSE(titles.contains(QStringLiteral("未处理的软件异常")))
      << titles.join('|').toStdString();
  EXPECT_FALSE(window._automatic_calibration_future);
  EXPECT_FALSE(window._is_device_busy());
  EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);

  board.board->replug();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  apply_led_currents(window, {128, 128, 128});
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    emit window.optics->automatic_calibration_requested(halftone_profile(), plan_of({0, 255}),
                                                        meter);
    finish_sweep(window);
  }
  EXPECT_EQ(window.optics->points_table->rowCount(), 2);
}

// A reply the board flagged or garbled, or its refusal of the Stop that ends the sweep: the
// failure box, the status bar and the page's line say in Chinese what happened.
TEST_F(CalibrationWindowTest, AFlaggedGarbledOrRefusedReplyIsSaidInChinese) {
  struct Fault {
    const char* name;
    std::function<void(WindowBoard&)> arm;
  };
  const Fault faults[] = {
      {"flagged reply",
       [](WindowBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG); }},
      {"wrong report id",
       [](WindowBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::WRONG_REPORT_ID); }},
      {"overlong length",
       [](WindowBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::OVERLONG_LENGTH); }},
      {"refused Stop",
       [](WindowBoard& b) {
         const hid::VirtualCommandHandler inner = b.board->command_handler(CMD_PATTERN_START_STOP);
         b.board->on_command(CMD_PATTERN_START_STOP, [inner, once = std::make_shared<bool>(true)](
                                                         hid::VirtualCommandContext& ctx) {
           const auto& data = ctx.command().data;
           if (!ctx.command().is_read() && !data.empty() && data[0] == 0 &&
               std::exchange(*once, false)) {
             ctx.reject(11);
             return;
           }
           inner(ctx);
         });
       }},
  };
  const hid::VirtualCommandHandler start_stop =
      board.board->command_handler(CMD_PATTERN_START_STOP);
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    board.board->on_command(CMD_PATTERN_START_STOP, start_stop);
    gui::MainWindow& window = sweep_window();
    fault.arm(board);
    QString shown;
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
      prompts.answer(PromptKind::CRITICAL, QStringLiteral("自动光学校准失败"));
      emit window.optics->automatic_calibration_requested(
          halftone_profile(), plan_of({0, 255}), std::make_shared<BoardPowerMeter>(board.player));
      finish_sweep(window);
      shown = prompts.records().back().text;
    }
    shown += QLatin1Char('\n') + status_message(window) + QLatin1Char('\n') +
             window.optics->auto_status_label->text();
    EXPECT_FALSE(holds_english_sentence(shown)) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("DLPC900"))) << shown.toStdString();
    window._device_queue->shutdown({.wait = true});
  }
  board.board->on_command(CMD_PATTERN_START_STOP, start_stop);
}

}  // namespace
}  // namespace dlpc900::testing
