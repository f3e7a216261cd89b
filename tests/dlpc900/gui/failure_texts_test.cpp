// What the operator reads after a device failure is Chinese. Every kind of device action of the
// window (settings, Start, Pause and Stop, reads, power, triggers, Pre-Stored, the On-The-Fly runs,
// the status read, the safe disconnect, a remote start) meets a reply the board flagged, one it
// garbled (a wrong report id, an overlong length) or the board's refusal of the action's command,
// on the real window and the virtual board: the boxes, the status bar and the page line that report
// it hold no English sentence, and the log keeps the transport's English text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QtTest/QTest>
#include <atomic>
#include <functional>
#include <memory>

#include "../virtual_board.hpp"
#include "device_window.hpp"
#include "dlpc900/block_load.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/remote_control.hpp"
#include "dlpc900/trigger.hpp"
#include "english_text.hpp"

namespace dlpc900::testing::failure_texts_test {
namespace {

using gui::PromptKind;

// Takes every box with its default answer (Yes to the titles given) and keeps what it said.
class RecordedPrompts {
 public:
  explicit RecordedPrompts(QStringList yes) : handler_(std::make_shared<Handler>()) {
    handler_->yes = std::move(yes);
    previous_ = gui::set_prompt_handler(handler_);
  }
  ~RecordedPrompts() { gui::set_prompt_handler(previous_); }
  RecordedPrompts(const RecordedPrompts&) = delete;
  RecordedPrompts& operator=(const RecordedPrompts&) = delete;
  const std::vector<PromptRecord>& records() const { return handler_->records; }

 private:
  struct Handler : gui::PromptHandler {
    gui::PromptAnswer answer(const gui::PromptRequest& request) override {
      records.push_back({request.kind, request.title, request.text});
      gui::PromptAnswer out = gui::default_answer(request);
      if (yes.contains(request.title)) out.button = QMessageBox::Yes;
      return out;
    }
    QStringList yes;
    std::vector<PromptRecord> records;
  };
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<gui::PromptHandler> previous_;
};

enum class Fault { FLAGGED, WRONG_REPORT_ID, OVERLONG_LENGTH, REFUSED, WRITE_ERROR };
constexpr Fault REPLY_FAULTS[] = {Fault::FLAGGED, Fault::WRONG_REPORT_ID, Fault::OVERLONG_LENGTH,
                                  Fault::REFUSED};

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::FLAGGED:
      return "flagged reply";
    case Fault::WRONG_REPORT_ID:
      return "wrong report id";
    case Fault::OVERLONG_LENGTH:
      return "overlong length";
    case Fault::REFUSED:
      return "refused";
    case Fault::WRITE_ERROR:
      return "USB write error";
  }
  return "?";
}

// The transport's English for each fault, which the log keeps.
const char* logged_text(Fault fault) {
  switch (fault) {
    case Fault::FLAGGED:
      return "protocol error flag";
    case Fault::WRONG_REPORT_ID:
      return "Unexpected HID report ID";
    case Fault::OVERLONG_LENGTH:
      return "declares 513 data bytes";
    case Fault::REFUSED:
      return "DLPC900 error 11";
    case Fault::WRITE_ERROR:
      return "HID write to";
  }
  return "?";
}

constexpr std::uint8_t STOP = 0x00;

class FailureTextsTest : public DeviceWindowTest {
 protected:
  // One device action: what it asks, the command at which the board fails it, and the page line
  // that reports the failure besides the box and the status bar.
  struct Action {
    const char* name;
    std::function<void(gui::MainWindow&)> ask;
    // The write whose error read is faulted (or which the board refuses); a read is faulted
    // itself (and its refusal is answered with the flag).
    std::uint16_t key;
    bool key_is_write = true;
    // Puts the window where the action can be asked (default: a ready window, board stopped).
    std::function<void(gui::MainWindow&)> prepare = nullptr;
    std::function<QString(gui::MainWindow&)> page_line = nullptr;
    // The failure shows a box (the status read says it in the status bar only), and a line in the
    // status bar (a closing window says it in its box only).
    bool boxed = true;
    bool status_line = true;
    // The faults the action meets (Return to Normal reads nothing: only its write can fail).
    std::vector<Fault> faults = {std::begin(REPLY_FAULTS), std::end(REPLY_FAULTS)};
  };

  static QByteArray lit_raster() {
    QByteArray raster(DMD_RASTER_BYTES, '\0');
    raster[4000] = '\xff';
    return raster;
  }

  // A single frame plays on the board.
  void play(gui::MainWindow& window) {
    RecordedPrompts prompts({});
    window._on_upload_pattern(lit_raster());
    drain_otf(window);
    drain(window);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  }

  // The first time `key` arrives after this call, the board fails it with `fault`.
  void arm_fault(std::uint16_t key, bool key_is_write, Fault fault) {
    if (fault == Fault::WRITE_ERROR) {
      board.board->fail_next_write();
      return;
    }
    auto pending = std::make_shared<std::atomic<bool>>(true);
    const hid::VirtualCommandHandler inner = board.board->command_handler(key);
    if (fault == Fault::REFUSED) {
      board.board->on_command(key, [inner, pending, key_is_write](hid::VirtualCommandContext& ctx) {
        if (ctx.command().is_read() != key_is_write && pending->exchange(false)) {
          ctx.reject(11);
          return;
        }
        inner(ctx);
      });
      return;
    }
    const hid::ReplyFault reply = fault == Fault::FLAGGED ? hid::ReplyFault::ERROR_FLAG
                                  : fault == Fault::WRONG_REPORT_ID
                                      ? hid::ReplyFault::WRONG_REPORT_ID
                                      : hid::ReplyFault::OVERLONG_LENGTH;
    if (!key_is_write) {
      board.board->on_command(key, [inner, pending, reply](hid::VirtualCommandContext& ctx) {
        inner(ctx);
        if (ctx.command().is_read() && pending->exchange(false)) ctx.fault_reply(reply);
      });
      return;
    }
    // The error read right after the write.
    auto after_write = std::make_shared<std::atomic<bool>>(false);
    board.board->on_command(key, [inner, pending, after_write](hid::VirtualCommandContext& ctx) {
      inner(ctx);
      if (!ctx.command().is_read() && pending->exchange(false)) after_write->store(true);
    });
    const hid::VirtualCommandHandler error_read = board.board->command_handler(CMD_READ_ERROR_CODE);
    board.board->on_command(CMD_READ_ERROR_CODE,
                            [error_read, after_write, reply](hid::VirtualCommandContext& ctx) {
                              error_read(ctx);
                              if (after_write->exchange(false)) ctx.fault_reply(reply);
                            });
  }

  std::vector<Action> actions() {
    const auto stopped_after_run = [this](gui::MainWindow& w) {
      play(w);
      w._on_pattern_stop();
      drain(w);
      ASSERT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    };
    const auto running = [this](gui::MainWindow& w) { play(w); };
    return {
        {"切换显示模式",
         [](gui::MainWindow& w) {
           w.mode_combo->setCurrentIndex(
               w.mode_combo->findData(static_cast<int>(DisplayMode::VIDEO)));
           w._on_set_mode();
         },
         CMD_DISPLAY_MODE},
        {"应用 LED 设置", [](gui::MainWindow& w) { w._on_set_led(); }, CMD_LED_CURRENT},
        {"启动 Pattern", [](gui::MainWindow& w) { w._on_pattern_start(); }, CMD_PATTERN_START_STOP,
         true, stopped_after_run},
        {"remote sequence.start",
         [](gui::MainWindow& w) {
           emit w.remote_control->command_requested(std::make_shared<const RemoteCommandRequest>(
               RemoteCommandRequest{.request_id = "r",
                                    .command = RemoteCommand::SEQUENCE_START,
                                    .client_address = "::1"}));
           QApplication::processEvents();
         },
         CMD_PATTERN_START_STOP, true, stopped_after_run},
        {"暂停 Pattern", [](gui::MainWindow& w) { w._on_pattern_pause(); }, CMD_PATTERN_START_STOP,
         true, running},
        {"停止 Pattern", [](gui::MainWindow& w) { w.stop_btn->click(); }, CMD_PATTERN_START_STOP,
         true, running},
        {"配置DMD Block Load",
         [](gui::MainWindow& w) { w._on_apply_dmd_block_load(DmdBlockLoadConfig(true, 0, 4)); },
         CMD_DMD_BLOCK_LOAD, true, nullptr,
         [](gui::MainWindow& w) { return w.sequence->block_load_device_label->text(); }},
        {"读取DMD Block Load", [](gui::MainWindow& w) { w._on_read_dmd_block_load(); },
         CMD_DMD_BLOCK_LOAD, false, nullptr,
         [](gui::MainWindow& w) { return w.sequence->block_load_device_label->text(); }},
        {"进入 DMD Idle", [](gui::MainWindow& w) { w._on_enter_idle(); }, CMD_IDLE_MODE},
        {"恢复 Normal (Standby)",
         [](gui::MainWindow& w) { QTest::mouseClick(w.return_normal_btn, Qt::LeftButton); },
         CMD_POWER_MODE,
         true,
         [this](gui::MainWindow& w) {
           {
             RecordedPrompts prompts({QStringLiteral("进入 Standby")});
             w._on_enter_standby();
             drain(w);
           }
           ASSERT_EQ(w._state_machine.state(), domain::DeviceState::STANDBY);
           advance(123);
           w._update_power_controls();
           ASSERT_TRUE(w.return_normal_btn->isEnabled());
         },
         nullptr,
         true,
         true,
         {Fault::WRITE_ERROR}},
        {"配置 TRIG_IN_1", [](gui::MainWindow& w) { w._on_apply_trigger_input(1, 200, false); },
         CMD_TRIGGER_IN_1, true, [](gui::MainWindow& w) { w._trigger_acceptance_enabled = true; }},
        {"显示 Pre-Stored 板载图案",
         [](gui::MainWindow& w) { w._on_prestored_preview_requested(3); }, CMD_DISPLAY_MODE},
        {"运行 Pre-Stored 序列",
         [](gui::MainWindow& w) {
           emit w.burn->prestored_sequence_requested(
               {PreStoredPattern({.image_index = 3, .name = "grid"})}, true);
         },
         CMD_DISPLAY_MODE, true,
         [](gui::MainWindow& w) {
           w.burn->set_prestored_catalog(PreStoredCatalog(
               {.patterns = {PreStoredPattern({.image_index = 3, .name = "grid"})}}));
         }},
        {"单帧上传", [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); },
         CMD_DISPLAY_MODE},
        {"单帧上传, its rollback's Stop refused too",
         [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); }, CMD_DISPLAY_MODE, true,
         [this](gui::MainWindow&) {
           // The rollback's Stop is the third: after the one before the upload and the one that
           // opens its guarded part.
           const hid::VirtualCommandHandler inner =
               board.board->command_handler(CMD_PATTERN_START_STOP);
           board.board->on_command(CMD_PATTERN_START_STOP, [inner,
                                                            stops = std::make_shared<int>(0)](
                                                               hid::VirtualCommandContext& ctx) {
             const auto& data = ctx.command().data;
             if (!ctx.command().is_read() && !data.empty() && data[0] == STOP && ++*stops == 3) {
               ctx.reject(11);
               return;
             }
             inner(ctx);
           });
         }},
        {"多帧序列运行", [](gui::MainWindow& w) { w._on_run_sequence(); }, CMD_DISPLAY_MODE},
        {"状态读取", [](gui::MainWindow& w) { w._check_device_connection(true); },
         CMD_HARDWARE_STATUS, false, nullptr, nullptr, /*boxed=*/false},
        {"安全停止并断开", [](gui::MainWindow& w) { w._on_safe_disconnect(); },
         CMD_PATTERN_START_STOP, true, running},
        {"closing the window",
         [this](gui::MainWindow& w) {
           w._project_dirty = false;
           EXPECT_TRUE(close_window(w));
         },
         CMD_PATTERN_START_STOP, true, running, nullptr, true, /*status_line=*/false},
    };
  }
};

TEST_F(FailureTextsTest, AFlaggedGarbledOrRefusedReplyOnEveryDeviceActionIsSaidInChinese) {
  // Every handler a fault wraps, to put back after each cell.
  std::map<std::uint16_t, hid::VirtualCommandHandler> handlers;
  for (const std::uint16_t opcode :
       {CMD_DISPLAY_MODE, CMD_LED_CURRENT, CMD_PATTERN_START_STOP, CMD_DMD_BLOCK_LOAD,
        CMD_IDLE_MODE, CMD_POWER_MODE, CMD_TRIGGER_IN_1, CMD_HARDWARE_STATUS, CMD_READ_ERROR_CODE})
    handlers[opcode] = board.board->command_handler(opcode);

  for (const Action& action : actions()) {
    for (const Fault fault : action.faults) {
      SCOPED_TRACE(std::string(action.name) + ", " + fault_name(fault));
      for (const auto& [opcode, handler] : handlers) board.board->on_command(opcode, handler);
      board.board->replug();
      set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
      {
        // What the cell before left latched on the board is read away: the sequencer abort and
        // the running main status after its Stop, the error code of a refused read.
        const std::shared_ptr<DLPC900> probe = board.make_client();
        probe->connect();
        // Out of the Standby or Idle a power cell left.
        if (board.power->standby_elapsed_s()) {
          advance(hid::VirtualTaskSupport::STANDBY_PARK_TIME_S);
          probe->set_power_mode(/*standby=*/false);
        }
        board.display->update_state([](hid::VirtualDisplayCommands::State& s) { s.idle = false; });
        (void)probe->get_hardware_status();
        (void)probe->get_error_code();
        for (int read = 0; read < 8 && probe->get_main_status().at("sequencer_running"); ++read) {
        }
        probe->disconnect();
        // A Standby the window latched would start the next window in STANDBY.
        QSettings settings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
        settings.remove(QStringLiteral("device/standby_latched"));
        settings.remove(QStringLiteral("device/standby_ready_at"));
      }
      gui::MainWindow& window = sequence_window(
          {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000}),
           PatternLUTEntry({.pattern_index = 1, .exposure_us = 20000, .dark_time_us = 1000})},
          true);
      if (action.prepare) action.prepare(window);
      if (::testing::Test::HasFatalFailure()) return;
      window.statusBar()->clearMessage();

      ScopedLogCapture log;
      arm_fault(action.key, action.key_is_write, fault);
      QString shown;
      std::size_t boxes = 0;
      {
        RecordedPrompts prompts({QStringLiteral("确认编译并运行 OTF 序列")});
        action.ask(window);
        drain_otf(window);
        drain(window);
        for (const PromptRecord& record : prompts.records()) {
          shown += record.title + QLatin1Char('|') + record.text + QLatin1Char('\n');
          if (record.kind == PromptKind::WARNING || record.kind == PromptKind::CRITICAL) ++boxes;
        }
      }
      const QString status = status_message(window);
      shown += status;
      if (action.page_line) shown += QLatin1Char('\n') + action.page_line(window);

      EXPECT_FALSE(holds_english_sentence(shown)) << shown.toStdString();
      if (action.status_line) {
        EXPECT_FALSE(status.isEmpty());
      }
      if (action.boxed) {
        EXPECT_GE(boxes, 1u) << shown.toStdString();
      }
      // The board answers a refused read with the protocol-error flag.
      const char* english =
          logged_text(fault == Fault::REFUSED && !action.key_is_write ? Fault::FLAGGED : fault);
      bool logged = false;
      for (const support::LogRecord& record : log->records())
        logged = logged || record.message.find(english) != std::string::npos;
      EXPECT_TRUE(logged) << "the log lacks \"" << english << "\"";
      if (window._device_queue) window._device_queue->shutdown({.wait = true});
    }
  }
  for (const auto& [opcode, handler] : handlers) board.board->on_command(opcode, handler);
}

}  // namespace
}  // namespace dlpc900::testing::failure_texts_test
