// Run-time supervision follows the board, in the real window on the test's virtual DLPC900 with
// the test interlock controller: a start behind a queued safety stop is refused, and one whose arm
// overtakes the completion of that stop stays supervised; a new job whose own first Stop the board
// refuses leaves the playing sequence supervised; Idle and Standby end supervision, and a stop
// asked for there sends nothing and shows no refusal; a Stop asked for by any path during an upload
// cancels it and the board ends stopped; the dose is reset only once supervision is over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <atomic>
#include <deque>
#include <future>
#include <memory>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/remote_control.hpp"
#include "safety_interlock_support.hpp"

namespace dlpc900::testing::supervision_owner_test {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_START_STOP = 0x1A24;
constexpr std::uint16_t CMD_INIT_PATTERN_BMP_LOAD = 0x1A2A;
constexpr std::uint8_t STOP = 0x00;
constexpr std::uint8_t START = 0x02;

const QString STOPPED_LINE = QStringLiteral("已停止 · 累计剂量已冻结");
const QString DOOR_OPEN = QStringLiteral("运行中门盖/急停联锁变为不安全状态");
// A run the door ended says so until the next start.
const QString DOOR_STOPPED_LINE =
    QStringLiteral("SAFETY STOP：") + DOOR_OPEN + QStringLiteral(" · ") + STOPPED_LINE;
const QString RUNNING_LINE = QStringLiteral("RUNNING · 软件监督定时器活动");
constexpr double IDLE_MIN_SECONDS_FOR_TEST = gui::IDLE_MIN_SECONDS + 0.5;

// The Pattern Start/Stop writes the board received since the last call.
std::vector<std::uint8_t> start_stop_writes(hid::VirtualDlpc900& board) {
  std::vector<std::uint8_t> writes;
  for (const auto& command : board.command_log())
    if (!command.is_read() && command.opcode == CMD_START_STOP && !command.data.empty())
      writes.push_back(command.data[0]);
  board.clear_command_log();
  return writes;
}

int count_of(const std::vector<std::uint8_t>& writes, std::uint8_t wanted) {
  return static_cast<int>(std::count(writes.begin(), writes.end(), wanted));
}

// The board refuses the next Pattern Stop write (error 11) once `pending` is set (at once by
// default); later writes behave normally. The flag may be set while a handler holds the board.
std::shared_ptr<std::atomic<bool>> refuse_next_stop(WindowBoard& b, bool at_once = true) {
  auto pending = std::make_shared<std::atomic<bool>>(at_once);
  const hid::VirtualCommandHandler inner = b.board->command_handler(CMD_START_STOP);
  b.board->on_command(CMD_START_STOP, [inner, pending](hid::VirtualCommandContext& ctx) {
    if (!ctx.command().is_read() && !ctx.command().data.empty() && ctx.command().data[0] == STOP &&
        pending->exchange(false)) {
      ctx.reject(11);
      return;
    }
    inner(ctx);
  });
  return pending;
}

// Holds the first write of `opcode` (whose first byte is `first_byte`, when given) on the board
// until the gate opens; `reached` is set when it arrives.
struct BoardHold {
  std::promise<void> gate;
  std::promise<void> reached;
  std::shared_future<void> reached_future = reached.get_future().share();

  BoardHold(WindowBoard& b, std::uint16_t opcode, std::optional<std::uint8_t> first_byte) {
    const hid::VirtualCommandHandler inner = b.board->command_handler(opcode);
    auto once = std::make_shared<std::atomic<bool>>(false);
    b.board->on_command(opcode, [inner, once, first_byte, opened = gate.get_future().share(),
                                 arrived = &reached](hid::VirtualCommandContext& ctx) {
      const auto& data = ctx.command().data;
      if (!ctx.command().is_read() && (!first_byte || (!data.empty() && data[0] == *first_byte)) &&
          !once->exchange(true)) {
        arrived->set_value();
        opened.wait();
      }
      inner(ctx);
    });
  }
  // Runs the event loop until the held write has arrived.
  void wait_reached() const {
    while (reached_future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      QApplication::processEvents();
  }
};

// Takes every box with its default answer and keeps what it said, while it lives.
class RecordedPrompts {
 public:
  RecordedPrompts() : handler_(std::make_shared<Handler>()) {
    previous_ = gui::set_prompt_handler(handler_);
  }
  ~RecordedPrompts() { gui::set_prompt_handler(previous_); }
  RecordedPrompts(const RecordedPrompts&) = delete;
  RecordedPrompts& operator=(const RecordedPrompts&) = delete;
  // Questions of this title are answered Yes.
  void say_yes_to(const QString& title) { handler_->yes = title; }
  const std::vector<PromptRecord>& records() const { return handler_->records; }

 private:
  struct Handler : gui::PromptHandler {
    gui::PromptAnswer answer(const gui::PromptRequest& request) override {
      records.push_back({request.kind, request.title, request.text});
      gui::PromptAnswer out = gui::default_answer(request);
      if (!yes.isEmpty() && request.title == yes) out.button = QMessageBox::Yes;
      return out;
    }
    QString yes;
    std::vector<PromptRecord> records;
  };
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<gui::PromptHandler> previous_;
};

// Takes every box with its default answer and keeps what it said; the first box of the title
// given raises instead, as a completion that fails half-way would.
class RaisingPrompts {
 public:
  explicit RaisingPrompts(QString raise_at) : handler_(std::make_shared<Handler>()) {
    handler_->raise_at = std::move(raise_at);
    previous_ = gui::set_prompt_handler(handler_);
  }
  ~RaisingPrompts() { gui::set_prompt_handler(previous_); }
  RaisingPrompts(const RaisingPrompts&) = delete;
  RaisingPrompts& operator=(const RaisingPrompts&) = delete;
  const std::vector<PromptRecord>& records() const { return handler_->records; }

 private:
  struct Handler : gui::PromptHandler {
    gui::PromptAnswer answer(const gui::PromptRequest& request) override {
      records.push_back({request.kind, request.title, request.text});
      if (request.title == raise_at && !std::exchange(raised, true))
        throw RuntimeError("the box could not be shown");
      return gui::default_answer(request);
    }
    QString raise_at;
    bool raised = false;
    std::vector<PromptRecord> records;
  };
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<gui::PromptHandler> previous_;
};

QString all_texts(const std::vector<PromptRecord>& records) {
  QStringList texts;
  for (const PromptRecord& record : records) texts << record.title + QLatin1Char('|') + record.text;
  return texts.join(QLatin1Char('\n'));
}

std::shared_ptr<const domain::ClosedLoopDecision> rule(domain::ClosedLoopAction action,
                                                       const std::string& target = {}) {
  return std::make_shared<const domain::ClosedLoopDecision>(domain::ClosedLoopDecision{
      .rule_id = "r1",
      .rule_name = "rule",
      .action = action,
      .action_target = target,
      .event = domain::ClosedLoopEvent(domain::ClosedLoopSource::DAQ, "daq1:ai0", 9.5, 10),
      .activation_count = 1});
}

class SupervisionOwnerTest : public DeviceWindowTest {
 protected:
  void SetUp() override {
    DeviceWindowTest::SetUp();
    reset_interlock_controller();
  }

  // A ready window with two patterns, a repeating two-row sequence and a Flash catalogue, a
  // session, and the interlock and the watchdog required.
  gui::MainWindow& supervised_window() {
    gui::MainWindow& window = sequence_window(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000}),
         PatternLUTEntry({.pattern_index = 1, .exposure_us = 20000, .dark_time_us = 1000})},
        true);
    window.burn->set_prestored_catalog(
        PreStoredCatalog({.patterns = {PreStoredPattern({.image_index = 3, .name = "grid"})}}));
    window._session_recorder->start();
    require_test_interlock(*window.safety, /*watchdog=*/true);
    return window;
  }

  // A supervised window whose frame plays on the board, paused when asked; the command log holds
  // nothing before what the caller sends next.
  gui::MainWindow& playing_window(bool paused) {
    reset_interlock_controller();
    set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
    gui::MainWindow& window = supervised_window();
    play(window);
    if (paused) {
      window._on_pattern_pause();
      drain(window);
      settle(*window.safety);
      EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);
      board.board->clear_command_log();
    }
    return window;
  }

  static QByteArray lit_raster() {
    QByteArray raster(DMD_RASTER_BYTES, '\0');
    raster[4000] = '\xff';
    return raster;
  }

  // A supervised single-frame run plays on the board.
  void play(gui::MainWindow& window) {
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
      window._on_upload_pattern(lit_raster());
      drain_otf(window);
      drain(window);
    }
    settle(*window.safety);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    ASSERT_TRUE(window.safety->runtime_active());
    board.board->clear_command_log();
  }

  // Opens the door while the board plays: the next poll finds it, and the window's Stop reaches
  // the board.
  void open_door_and_expect_stop(gui::MainWindow& window) {
    QSignalSpy stop(window.safety, &gui::SafetyLimitsTab::emergency_stop_requested);
    interlock_controller().setProperty("door_closed", false);
    ASSERT_TRUE(stop.wait(kHangTimeoutMs));
    drain(window);
    settle(*window.safety);
    EXPECT_GE(count_of(start_stop_writes(*board.board), STOP), 1);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    EXPECT_FALSE(window.safety->supervision_on());
    EXPECT_EQ(window.safety->supervision_status_label->text().toStdString(),
              DOOR_STOPPED_LINE.toStdString());
    // The hardware line shows the status that stopped the run: the open door, and the watchdog
    // its stop disarmed.
    EXPECT_EQ(window.safety->hardware_status_label->text().toStdString(),
              "test-interlock-1 · 门盖打开 · 急停已复位 · 看门狗健康 · 看门狗未Arm");
    EXPECT_FALSE(window.safety_stop_label->isHidden());
    EXPECT_EQ(window.safety_stop_label->text().toStdString(),
              (QStringLiteral("安全停止：") + DOOR_OPEN).toStdString());
  }

  // `leave` returns the board to Normal; the reads after it say the sequence stopped.
  void expect_power_mode_ends_supervision(const std::function<void(gui::MainWindow&)>& enter,
                                          DeviceState state, const QString& said,
                                          const std::function<void(gui::MainWindow&)>& leave);

  static void clear_status(gui::MainWindow& window) { window.statusBar()->clearMessage(); }

  // Asks a start, says yes to its confirmation `confirm_title`, and lets it finish: the texts of
  // every box it showed.
  static QString start_and_collect_texts(gui::MainWindow& window,
                                         const std::function<void(gui::MainWindow&)>& start,
                                         const QString& confirm_title) {
    RecordedPrompts prompts;
    prompts.say_yes_to(confirm_title);
    start(window);
    drain_otf(window);
    drain(window);
    return all_texts(prompts.records());
  }

  // Every start path, with the box that ends its success ("": none) and what it asks before.
  struct StartPath {
    const char* name;
    std::function<void(gui::MainWindow&)> start;
    QString success_title;
    QString confirm_title = {};
    // Starts the resident sequence, which needs a stopped (or, to resume, a paused) board.
    bool resident = false;
    bool resume = false;
  };
  static std::vector<StartPath> start_paths() {
    return {
        {"closed-loop DISPLAY_PATTERN",
         [](gui::MainWindow& w) {
           emit w.closed_loop->decision_emitted(
               rule(domain::ClosedLoopAction::DISPLAY_PATTERN, "A"), true);
         },
         QStringLiteral("OTF 单帧运行成功")},
        {"下一帧并保持", [](gui::MainWindow& w) { w._on_next_hold_frame(0); }, QString()},
        {"单帧上传", [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); },
         QStringLiteral("OTF 单帧运行成功")},
        {"多帧序列运行", [](gui::MainWindow& w) { w._on_run_sequence(); },
         QStringLiteral("OTF 多帧序列运行成功"), QStringLiteral("确认编译并运行 OTF 序列")},
        {"Pre-Stored 序列",
         [](gui::MainWindow& w) {
           emit w.burn->prestored_sequence_requested(
               {PreStoredPattern({.image_index = 3, .name = "grid"})}, true);
         },
         QString()},
        // Starts of the resident sequence ask nothing and show no success box.
        {"启动 Pattern", [](gui::MainWindow& w) { w._on_pattern_start(); }, QString(), {}, true},
        {"closed-loop START_RESIDENT_SEQUENCE",
         [](gui::MainWindow& w) {
           emit w.closed_loop->decision_emitted(
               rule(domain::ClosedLoopAction::START_RESIDENT_SEQUENCE), true);
         },
         QString(),
         {},
         true},
        {"remote sequence.start",
         [](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_START); },
         QString(),
         {},
         true},
        {"继续 (resume)",
         [](gui::MainWindow& w) { w._on_sequence_pause_resume(); },
         QString(),
         {},
         true,
         true},
    };
  }

  static void remote(gui::MainWindow& w, RemoteCommand command) {
    emit w.remote_control->command_requested(std::make_shared<const RemoteCommandRequest>(
        RemoteCommandRequest{.request_id = "r", .command = command, .client_address = "::1"}));
    QApplication::processEvents();
  }

  // Whatever was asked, the safety page says what the board does: a playing board is supervised
  // and the open door stops it; a stopped one is not, and its page says stopped.
  void expect_page_follows_board(gui::MainWindow& window) {
    drain_otf(window);
    drain(window);
    settle(*window.safety);
    gui::SafetyLimitsTab& page = *window.safety;
    if (board.display->state().sequencer == Sequencer::RUNNING) {
      EXPECT_TRUE(page.supervision_on());
      EXPECT_TRUE(page.runtime_active());
      EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
      EXPECT_FALSE(page.reset_dose_btn->isEnabled());
      open_door_and_expect_stop(window);
    } else {
      EXPECT_FALSE(page.supervision_on());
      EXPECT_NE(page.supervision_status_label->text(), RUNNING_LINE);
    }
  }
};

// A safety stop queued behind 读取DMD Block Load, then a start by each path (a resume from a
// paused board). Behind the waiting Stop the start is refused and nothing follows the Stop. Once
// the Stop has reached the board but before its completion is back, the window has not yet taken
// in what the board did: its own starts are still refused, and the remote API's request, which
// arrives behind that completion, may go; a run that goes is supervised and an opened door stops
// it. The window's state and the page always agree with the board.
TEST_F(SupervisionOwnerTest, AStopQueuedBehindAShortJobEndsOnlyTheRunItStopped) {
  for (const StartPath& path : start_paths()) {
    for (const bool stop_delivered_first : {false, true}) {
      SCOPED_TRACE(std::string(path.name) + (stop_delivered_first
                                                 ? ", armed before the Stop's completion"
                                                 : ", behind the waiting Stop"));
      gui::MainWindow& window = playing_window(path.resume);
      gui::SafetyLimitsTab& page = *window.safety;
      const int arms_before = controller_count("arms");

      std::promise<void> gate = block_worker(window);
      window._on_read_dmd_block_load();
      window._on_safety_stop_requested(QStringLiteral("运行中真实硬件看门狗失效"));
      ASSERT_TRUE(window._queued_stop_future);
      if (!stop_delivered_first) {
        {
          RecordedPrompts prompts;
          path.start(window);
          EXPECT_FALSE(window._otf_future);
          const QString texts = all_texts(prompts.records());
          EXPECT_FALSE(texts.contains(QStringLiteral("not allowed"))) << texts.toStdString();
          EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
        }
        gate.set_value();
        drain(window);
        settle(page);
        const std::vector<std::uint8_t> writes = start_stop_writes(*board.board);
        EXPECT_EQ(count_of(writes, STOP), 1);
        EXPECT_EQ(count_of(writes, START), 0);
        EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
        EXPECT_FALSE(page.supervision_on());
        EXPECT_EQ(controller_count("arms"), arms_before);
        if (!path.resume) {
          EXPECT_EQ(page.supervision_status_label->text(), STOPPED_LINE);
          EXPECT_EQ(controller_count("disarms"), 1);
        }
        window._device_queue->shutdown({.wait = true});
        continue;
      }

      gate.set_value();
      wait_done(*window._queued_stop_future);
      ASSERT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
      {
        RecordedPrompts prompts;
        prompts.say_yes_to(path.confirm_title);
        path.start(window);
        // A new run is armed and started before anything of the Stop comes back.
        if (window._otf_future) wait_done(*window._otf_future);
        if (window._action_future) wait_done(*window._action_future);
        drain_otf(window);
        drain(window);
        const QString texts = all_texts(prompts.records());
        EXPECT_FALSE(texts.contains(QStringLiteral("not allowed"))) << texts.toStdString();
        EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
      }
      settle(page);
      // The remote request may arrive before or behind the Stop's completion: it goes only
      // behind it. Either way the window's state is the board's.
      const bool running = board.display->state().sequencer == Sequencer::RUNNING;
      if (std::string(path.name) != "remote sequence.start") {
        EXPECT_FALSE(running);
      }
      EXPECT_EQ(window._state_machine.state(), running ? DeviceState::RUNNING : DeviceState::READY);
      EXPECT_EQ(controller_count("arms"), arms_before + (running ? 1 : 0));
      expect_page_follows_board(window);
      window._device_queue->shutdown({.wait = true});
    }
  }
}

// The board refuses the first Stop of a new job (单帧上传, a closed-loop DISPLAY_PATTERN rule, the
// multi-frame run, 下一帧并保持, a Pre-Stored run): the sequence plays on, supervised; the door
// opens, a Stop goes out and the board stops.
TEST_F(SupervisionOwnerTest, ANewJobWhoseOwnStopIsRefusedLeavesThePlayingSequenceSupervised) {
  struct Case {
    const char* name;
    std::function<void(gui::MainWindow&)> start;
    PromptKind kind;
    QString title;
    QString confirm_title = {};
  };
  const Case cases[] = {
      {"单帧上传", [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); },
       PromptKind::CRITICAL, QStringLiteral("OTF事务失败")},
      {"closed-loop DISPLAY_PATTERN",
       [](gui::MainWindow& w) {
         emit w.closed_loop->decision_emitted(rule(domain::ClosedLoopAction::DISPLAY_PATTERN, "A"),
                                              true);
       },
       PromptKind::CRITICAL, QStringLiteral("OTF事务失败")},
      {"多帧序列运行", [](gui::MainWindow& w) { w._on_run_sequence(); }, PromptKind::CRITICAL,
       QStringLiteral("OTF事务失败"), QStringLiteral("确认编译并运行 OTF 序列")},
      {"下一帧并保持", [](gui::MainWindow& w) { w._on_next_hold_frame(1); }, PromptKind::CRITICAL,
       QStringLiteral("OTF事务失败")},
      {"Pre-Stored 序列",
       [](gui::MainWindow& w) { QTest::mouseClick(w.burn->prestored_run_btn, Qt::LeftButton); },
       PromptKind::WARNING, QStringLiteral("Pre-Stored 序列运行失败")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_interlock_controller();
    set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
    gui::MainWindow& window = supervised_window();
    gui::SafetyLimitsTab& page = *window.safety;
    play(window);

    refuse_next_stop(board);
    {
      RecordedPrompts prompts;
      prompts.say_yes_to(c.confirm_title);
      c.start(window);
      drain_otf(window);
      drain(window);
      ASSERT_FALSE(prompts.records().empty());
      const PromptRecord& last = prompts.records().back();
      EXPECT_EQ(last.kind, c.kind) << last.title.toStdString();
      EXPECT_EQ(last.title, c.title) << last.text.toStdString();
      EXPECT_TRUE(last.text.contains(QStringLiteral("错误码 11"))) << last.text.toStdString();
    }
    settle(page);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    ASSERT_TRUE(page.supervision_on());
    ASSERT_TRUE(page.runtime_active());
    EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
    EXPECT_EQ(controller_count("arms"), 1);
    EXPECT_EQ(controller_count("disarms"), 0);
    EXPECT_FALSE(page.reset_dose_btn->isEnabled());
    open_door_and_expect_stop(window);
    EXPECT_EQ(controller_count("disarms"), 1);
    window._device_queue->shutdown({.wait = true});
  }
}

// Every start path after a Stop the board refused (error 11), after Idle (and again once Idle is
// left), and while a single-frame upload waits for the board: at each step the safety page says
// what the board does, no box names a state in English, and once the door opens a board that
// plays gets a Stop and stops.
TEST_F(SupervisionOwnerTest, EveryStartPathLeavesSupervisionFollowingTheBoard) {
  enum class Before { REFUSED_STOP, IDLE, UPLOAD };
  const std::pair<Before, const char*> befores[] = {{Before::REFUSED_STOP, "after a refused Stop"},
                                                    {Before::IDLE, "after Idle"},
                                                    {Before::UPLOAD, "during an upload"}};
  const hid::VirtualCommandHandler image_handler =
      board.board->command_handler(CMD_INIT_PATTERN_BMP_LOAD);
  const hid::VirtualCommandHandler start_stop_handler =
      board.board->command_handler(CMD_START_STOP);
  const auto start = [&](gui::MainWindow& window, const StartPath& path) {
    const QString texts = start_and_collect_texts(window, path.start, path.confirm_title);
    EXPECT_FALSE(texts.contains(QStringLiteral("not allowed"))) << texts.toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
  };
  for (const auto& [before, before_name] : befores) {
    for (const StartPath& path : start_paths()) {
      SCOPED_TRACE(std::string(path.name) + ", " + before_name);
      board.board->on_command(CMD_INIT_PATTERN_BMP_LOAD, image_handler);
      board.board->on_command(CMD_START_STOP, start_stop_handler);
      gui::MainWindow& window = playing_window(path.resume);
      gui::SafetyLimitsTab& page = *window.safety;
      switch (before) {
        case Before::REFUSED_STOP: {
          refuse_next_stop(board);
          {
            RecordedPrompts prompts;
            QTest::mouseClick(window.stop_btn, Qt::LeftButton);
            drain(window);
          }
          settle(page);
          // The board plays on: so does its supervision.
          if (!path.resume) {
            ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
            EXPECT_TRUE(page.supervision_on());
            EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
          }
          start(window, path);
          break;
        }
        case Before::IDLE: {
          window._on_enter_idle();
          drain(window);
          settle(page);
          ASSERT_EQ(window._state_machine.state(), DeviceState::IDLE);
          EXPECT_FALSE(page.supervision_on());
          start(window, path);
          EXPECT_EQ(count_of(start_stop_writes(*board.board), START), 0);
          expect_page_follows_board(window);
          advance(IDLE_MIN_SECONDS_FOR_TEST);
          window._on_return_normal();
          drain(window);
          refresh(window);
          ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
          start(window, path);
          // Every start but a resume (nothing is paused now) goes once Idle is left.
          if (!path.resume) {
            EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
          }
          break;
        }
        case Before::UPLOAD: {
          BoardHold hold(board, CMD_INIT_PATTERN_BMP_LOAD, {});
          RecordedPrompts prompts;
          // A status read still on the device worker (a slow build) would refuse the upload.
          ASSERT_TRUE(QTest::qWaitFor([&] { return !window._is_device_busy(); }, kHangTimeoutMs));
          window._on_upload_pattern(lit_raster());
          ASSERT_TRUE(window._otf_job_pending()) << all_texts(prompts.records()).toStdString();
          hold.wait_reached();
          {
            RecordedPrompts refused;
            path.start(window);
            const QString texts = all_texts(refused.records());
            EXPECT_FALSE(texts.contains(QStringLiteral("not allowed"))) << texts.toStdString();
          }
          hold.gate.set_value();
          drain_otf(window);
          drain(window);
          EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
          break;
        }
      }
      expect_page_follows_board(window);
      window._device_queue->shutdown({.wait = true});
    }
  }
  board.board->on_command(CMD_INIT_PATTERN_BMP_LOAD, image_handler);
  board.board->on_command(CMD_START_STOP, start_stop_handler);
}

// Idle and Standby each stop the sequencer with a confirmed Stop, which ends supervision (the
// watchdog is disarmed, the page says stopped). A stop asked for afterwards, by the operator or
// by the safety page, says in the status bar that nothing plays, sends nothing and shows no box.
void SupervisionOwnerTest::expect_power_mode_ends_supervision(
    const std::function<void(gui::MainWindow&)>& enter, DeviceState state, const QString& said,
    const std::function<void(gui::MainWindow&)>& leave) {
  gui::MainWindow& window = supervised_window();
  gui::SafetyLimitsTab& page = *window.safety;
  play(window);

  enter(window);
  drain(window);
  settle(page);
  ASSERT_EQ(window._state_machine.state(), state);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(page.supervision_on());
  EXPECT_FALSE(page.runtime_active());
  EXPECT_EQ(page.supervision_status_label->text(), STOPPED_LINE);
  EXPECT_EQ(controller_count("disarms"), 1);
  EXPECT_TRUE(page.reset_dose_btn->isEnabled());
  start_stop_writes(*board.board);

  const std::function<void(gui::MainWindow&)> asks[] = {
      [](gui::MainWindow& w) { w.stop_pattern_action->trigger(); },
      [](gui::MainWindow& w) { w._on_pattern_stop(); },
      [](gui::MainWindow& w) { w._on_safety_stop_requested(QStringLiteral("门盖打开")); },
  };
  for (const auto& ask : asks) {
    ScriptedPrompts prompts;  // no box
    clear_status(window);
    ask(window);
    drain(window);
    if (&ask != &asks[0]) {
      EXPECT_EQ(status_message(window), said);
    }
    EXPECT_TRUE(start_stop_writes(*board.board).empty());
    EXPECT_TRUE(prompts.records().empty()) << all_texts(prompts.records()).toStdString();
  }

  // Back in Normal, the board's first reads (the first still shows the sequencer running, lagging
  // behind the Stop) say the sequence stopped.
  leave(window);
  for (int read = 0; read < 2; ++read) {
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_TRUE(window.main_status_label->text().startsWith(QStringLiteral("运行状态: 序列已停止")))
        << window.main_status_label->text().toStdString();
  }
}

TEST_F(SupervisionOwnerTest, IdleEndsSupervisionAndALaterStopSendsNothing) {
  expect_power_mode_ends_supervision(
      [](gui::MainWindow& w) { w._on_enter_idle(); }, DeviceState::IDLE,
      QStringLiteral("DMD 处于 Idle：Pattern 已停止，LED 已关闭；未发送 Stop"),
      [this](gui::MainWindow& w) {
        // In Idle the sequence is halted, whatever the main status still shows.
        refresh(w);
        EXPECT_EQ(w._state_machine.state(), DeviceState::IDLE);
        EXPECT_FALSE(w.main_status_label->text().contains(QStringLiteral("序列运行中")))
            << w.main_status_label->text().toStdString();
        advance(IDLE_MIN_SECONDS_FOR_TEST);
        w._on_return_normal();
        drain(w);
      });
}

TEST_F(SupervisionOwnerTest, StandbyEndsSupervisionAndALaterStopSendsNothing) {
  expect_power_mode_ends_supervision(
      [](gui::MainWindow& w) {
        ScriptedPrompts prompts;
        prompts.answer(PromptKind::QUESTION, QStringLiteral("进入 Standby"), QMessageBox::Yes);
        w._on_enter_standby();
      },
      DeviceState::STANDBY, QStringLiteral("DMD 处于 Standby：Pattern 已停止；未发送 Stop"),
      [this](gui::MainWindow& w) {
        advance(123);
        w._update_power_controls();
        ASSERT_TRUE(w.return_normal_btn->isEnabled());
        QTest::mouseClick(w.return_normal_btn, Qt::LeftButton);
        drain(w);
        w._normal_recovery_timer->stop();
        w._resume_after_normal();
        drain(w);
      });
}

// A Stop asked for during a single-frame upload, a multi-frame run or a hold frame, by the Run
// menu, the device page's safe stop, a closed-loop STOP rule, the interlock or the remote API,
// while the board takes the image or at the job's Start: the job is cancelled or its run stopped
// at once, and when the cancelled job's own Stop is refused, the Stop asked for goes out after it.
// The board ends stopped, nothing stays supervised, and no box names a state the Stop was not
// allowed in.
TEST_F(SupervisionOwnerTest, AStopAskedForDuringAnUploadReachesTheBoard) {
  struct Job {
    const char* name;
    std::function<void(gui::MainWindow&)> start;
    QString confirm_title;
  };
  const Job jobs[] = {
      {"single frame", [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); }, QString()},
      {"multi-frame run", [](gui::MainWindow& w) { w._on_run_sequence(); },
       QStringLiteral("确认编译并运行 OTF 序列")},
      {"hold frame", [](gui::MainWindow& w) { w._on_next_hold_frame(1); }, QString()},
  };
  struct Ask {
    const char* name;
    std::function<void(gui::MainWindow&)> stop;
  };
  const Ask asks[] = {
      {"Run menu",
       [](gui::MainWindow& w) {
         ASSERT_TRUE(w.stop_pattern_action->isEnabled());
         w.stop_pattern_action->trigger();
       }},
      {"device page safe stop",
       [](gui::MainWindow& w) {
         ASSERT_TRUE(w.device_safe_stop_btn->isEnabled());
         w.device_safe_stop_btn->click();
       }},
      {"remote API",
       [](gui::MainWindow& w) {
         emit w.remote_control->command_requested(std::make_shared<const RemoteCommandRequest>(
             RemoteCommandRequest{.request_id = "r",
                                  .command = RemoteCommand::SEQUENCE_STOP,
                                  .client_address = "::1"}));
         QApplication::processEvents();
       }},
      {"closed-loop STOP",
       [](gui::MainWindow& w) {
         emit w.closed_loop->decision_emitted(rule(domain::ClosedLoopAction::STOP_SEQUENCE), true);
       }},
      {"interlock",
       [](gui::MainWindow& w) { w._on_safety_stop_requested(QStringLiteral("门盖打开")); }},
  };
  struct Timing {
    const char* name;
    std::uint16_t opcode;
    std::optional<std::uint8_t> first_byte;
    // The box that ends the job, if any.
    QString box;
    // The board refuses the Stop of the cancelled job's rollback.
    bool rollback_stop_refused = false;
  };
  const Timing timings[] = {{"while the board takes the image",
                             CMD_INIT_PATTERN_BMP_LOAD,
                             {},
                             QStringLiteral("OTF 上传已取消")},
                            {"while the board takes the image, the rollback's Stop refused",
                             CMD_INIT_PATTERN_BMP_LOAD,
                             {},
                             QStringLiteral("OTF 上传已取消"),
                             true},
                            {"at the Start", CMD_START_STOP, START, QString()}};
  const hid::VirtualCommandHandler image_handler =
      board.board->command_handler(CMD_INIT_PATTERN_BMP_LOAD);
  const hid::VirtualCommandHandler start_stop_handler =
      board.board->command_handler(CMD_START_STOP);
  for (const Job& job : jobs) {
    for (const Ask& ask : asks) {
      for (const Timing& timing : timings) {
        SCOPED_TRACE(std::string(job.name) + ", " + ask.name + ", " + timing.name);
        board.board->on_command(CMD_INIT_PATTERN_BMP_LOAD, image_handler);
        board.board->on_command(CMD_START_STOP, start_stop_handler);
        reset_interlock_controller();
        set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
        gui::MainWindow& window = supervised_window();

        const auto refusal = refuse_next_stop(board, false);
        BoardHold hold(board, timing.opcode, timing.first_byte);
        RecordedPrompts prompts;
        prompts.say_yes_to(job.confirm_title);
        job.start(window);
        ASSERT_TRUE(window._otf_job_pending());
        hold.wait_reached();
        ASSERT_EQ(window._state_machine.state(), DeviceState::UPLOADING);
        ask.stop(window);
        if (timing.rollback_stop_refused) *refusal = true;
        hold.gate.set_value();
        drain_otf(window);
        drain(window);
        settle(*window.safety);
        EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
        // Also after a refused rollback Stop: the Stop asked for went out and was confirmed.
        EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
        EXPECT_FALSE(window.safety->supervision_on());
        const QString texts = all_texts(prompts.records());
        EXPECT_FALSE(texts.contains(QStringLiteral("not allowed"))) << texts.toStdString();
        QStringList boxes;
        for (const PromptRecord& record : prompts.records())
          if (record.kind != PromptKind::QUESTION) boxes << record.title;
        EXPECT_EQ(boxes, timing.box.isEmpty() ? QStringList() : QStringList{timing.box})
            << texts.toStdString();
        window._device_queue->shutdown({.wait = true});
      }
    }
  }
  board.board->on_command(CMD_INIT_PATTERN_BMP_LOAD, image_handler);
  board.board->on_command(CMD_START_STOP, start_stop_handler);
}

// The door opens during a supervised run and the board refuses the Stops (the one the stop
// condition sends at once and the window's own), which the session records as stop_failed. The
// supervisor still runs, so the dose cannot be reset: the button stays off, and a reset asked for
// anyway is a warning box. Once a Stop is confirmed the reset is offered and clears the dose.
TEST_F(SupervisionOwnerTest, TheDoseIsResetOnlyOnceSupervisionIsOver) {
  gui::MainWindow& window = supervised_window();
  gui::SafetyLimitsTab& page = *window.safety;
  play(window);
  refuse_next_stop(board);
  refuse_next_stop(board);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("停止失败"));
    QSignalSpy stop(&page, &gui::SafetyLimitsTab::emergency_stop_requested);
    interlock_controller().setProperty("door_closed", false);
    ASSERT_TRUE(stop.wait(kHangTimeoutMs));
    drain(window);
  }
  settle(page);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  const auto events = window._session_recorder->snapshot().events;
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.category == "sequence" && event.action == "stop_failed" &&
           event.success == support::Value(false);
  }));
  EXPECT_TRUE(page.supervision_on());
  EXPECT_FALSE(page.reset_dose_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("重置累计剂量"));
    page._on_reset_dose_clicked();
    EXPECT_TRUE(prompts.records().back().text.contains(QStringLiteral("运行监督尚未结束")));
  }

  interlock_controller().setProperty("door_closed", true);
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  settle(page);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(page.supervision_on());
  ASSERT_TRUE(page.reset_dose_btn->isEnabled());

  // While the question is open a remote start begins a run: the Yes that follows is refused in a
  // warning box, and the dose stays.
  {
    const double dose = page.cumulative_dose_mj_mm2();
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::QUESTION, QStringLiteral("重置累计剂量"),
                   [&](const gui::PromptRequest&) {
                     remote(window, RemoteCommand::SEQUENCE_START);
                     drain(window);
                     settle(page);
                     EXPECT_TRUE(page.supervision_on());
                     gui::PromptAnswer yes;
                     yes.button = QMessageBox::Yes;
                     return yes;
                   });
    prompts.answer(PromptKind::WARNING, QStringLiteral("重置累计剂量"));
    QTest::mouseClick(page.reset_dose_btn, Qt::LeftButton);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    EXPECT_EQ(page.cumulative_dose_mj_mm2(), dose);
    EXPECT_TRUE(prompts.records().back().text.contains(QStringLiteral("累计剂量未重置")))
        << prompts.records().back().text.toStdString();
  }
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  settle(page);
  ASSERT_FALSE(page.supervision_on());

  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
  QTest::mouseClick(page.reset_dose_btn, Qt::LeftButton);
  EXPECT_EQ(page.cumulative_dose_mj_mm2(), 0.0);
}

// The door opens and a poll finds it while the window thread is busy: the supervision worker has
// the board stopped at once, before the window hears of the stop condition and sends its own.
TEST_F(SupervisionOwnerTest, AStopConditionAPollFindsStopsTheBoardWithoutTheWindowThread) {
  gui::MainWindow& window = supervised_window();
  gui::SafetyLimitsTab& page = *window.safety;
  play(window);
  settle(page);
  auto stopped = std::make_shared<std::promise<void>>();
  const hid::VirtualCommandHandler inner = board.board->command_handler(CMD_START_STOP);
  board.board->on_command(CMD_START_STOP, [inner, stopped](hid::VirtualCommandContext& ctx) {
    inner(ctx);
    if (!ctx.command().is_read() && !ctx.command().data.empty() && ctx.command().data[0] == STOP)
      try {
        stopped->set_value();
      } catch (const std::future_error&) {
        // Only the first Stop counts.
      }
  });
  interlock_controller().setProperty("door_closed", false);
  page._on_poll_tick();
  ASSERT_TRUE(page.poll_in_flight());
  // The window thread stays here, in the middle of its own work.
  EXPECT_EQ(stopped->get_future().wait_for(std::chrono::milliseconds(300)),
            std::future_status::ready);
  // Then the window hears of it: its own Stop goes, and supervision ends.
  settle(page);
  drain(window);
  settle(page);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(page.supervision_on());
  board.board->on_command(CMD_START_STOP, inner);
}

// Settings the board takes only with the sequencer stopped (TRIG_IN, TRIG_OUT, the DMD block load,
// the display mode) begin with a Stop of their own. Applied while a supervised run plays, a
// success ends that run's supervision as a confirmed Stop does, and the device page says the
// sequence stopped. A failure keeps supervision until a snapshot reads the sequencer stopped: the
// job's own Stop went out before the failure, so the next refresh ends it.
TEST_F(SupervisionOwnerTest, ASettingAppliedWhileASupervisedRunPlaysEndsItsSupervision) {
  struct Setting {
    const char* name;
    std::function<void(gui::MainWindow&)> apply;
    // The write the board refuses for the failure, and the failure's box.
    std::uint16_t opcode;
    QString failure_title;
  };
  const Setting settings[] = {
      {"TRIG_IN_1", [](gui::MainWindow& w) { w._on_apply_trigger_input(1, 200, false); }, 0x1A35,
       QStringLiteral("TRIG_IN_1 配置失败")},
      {"TRIG_OUT_1", [](gui::MainWindow& w) { w._on_apply_trigger_output(1, false, 0, 0); }, 0x1A1D,
       QStringLiteral("TRIG_OUT_1 配置失败")},
      {"DMD block load",
       [](gui::MainWindow& w) { w._on_apply_dmd_block_load(DmdBlockLoadConfig()); }, 0x1A40,
       QStringLiteral("DMD Block Load配置失败")},
      {"display mode",
       [](gui::MainWindow& w) {
         w.mode_combo->setCurrentIndex(w.mode_combo->findData(3));
         w._on_set_mode();
       },
       0x1A1B, QStringLiteral("设置失败")},
  };
  for (const Setting& setting : settings) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(setting.name) + (fails ? ", refused" : ", applied"));
      reset_interlock_controller();
      set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
      gui::MainWindow& window = supervised_window();
      play(window);
      window._trigger_acceptance_enabled = true;
      const hid::VirtualCommandHandler inner = board.board->command_handler(setting.opcode);
      if (fails)
        board.board->on_command(setting.opcode, [inner](hid::VirtualCommandContext& ctx) {
          if (ctx.command().is_read()) return inner(ctx);
          ctx.reject(11);
        });
      {
        ScriptedPrompts prompts;
        if (fails) prompts.answer(PromptKind::WARNING, setting.failure_title);
        setting.apply(window);
        drain(window);
      }
      board.board->on_command(setting.opcode, inner);
      settle(*window.safety);
      EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
      if (!fails) {
        EXPECT_FALSE(window.safety->supervision_on());
        EXPECT_EQ(window.safety->supervision_status_label->text(), STOPPED_LINE);
        EXPECT_TRUE(
            window.main_status_label->text().startsWith(QStringLiteral("运行状态: 序列已停止")))
            << window.main_status_label->text().toStdString();
        // The board reads running once more after a Stop: that read lags behind the Stop.
        refresh(window);
        EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
        EXPECT_TRUE(
            window.main_status_label->text().startsWith(QStringLiteral("运行状态: 序列已停止")))
            << window.main_status_label->text().toStdString();
        refresh(window);
        EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
        continue;
      }
      // The failure alone proves nothing about the sequencer; the board's read-back does (it reads
      // running once more after a Stop).
      EXPECT_TRUE(window.safety->supervision_on());
      refresh(window);
      refresh(window);
      settle(*window.safety);
      EXPECT_FALSE(window.safety->supervision_on());
      EXPECT_EQ(window.safety->supervision_status_label->text(), STOPPED_LINE);
    }
  }
}

// The board refuses the Stop of a supervised run: it may still project, and supervision stays on.
// Until a Stop is confirmed the signed-in operator cannot be switched, though no job runs and the
// window says ERROR, not RUNNING.
TEST_F(SupervisionOwnerTest, TheIdentityStaysLockedWhileSupervisionIsOn) {
  gui::MainWindow& window = supervised_window();
  play(window);
  refuse_next_stop(board);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("停止失败"));
    QTest::mouseClick(window.stop_btn, Qt::LeftButton);
    drain(window);
  }
  ASSERT_EQ(window._state_machine.state(), DeviceState::ERROR);
  ASSERT_FALSE(window._is_device_busy());
  ASSERT_TRUE(window.safety->supervision_on());
  EXPECT_TRUE(window.collaboration->runtime_locked());
  EXPECT_FALSE(window.collaboration->switch_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("运行中不能切换身份"));
    window.collaboration->_on_switch_identity();
  }

  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  settle(*window.safety);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(window.safety->supervision_on());
  EXPECT_FALSE(window.collaboration->runtime_locked());
}

// A job has acted on the board and ended on the worker; its completion still waits for the window
// thread. A Stop asked for in that moment, by any path, goes to the worker, which sends it because
// the board's record says the board plays: nothing is refused for the window's picture of the
// board, the board stops, and the window and the safety page end agreeing with it.
TEST_F(SupervisionOwnerTest, AStopAskedBeforeAStartsCompletionReachesTheBoard) {
  struct StopPath {
    const char* name;
    std::function<void(gui::MainWindow&)> stop;
  };
  const std::vector<StopPath> stop_paths = {
      {"停止", [](gui::MainWindow& w) { w.stop_btn->click(); }},
      {"Run menu 停止 DMD 输出", [](gui::MainWindow& w) { w.stop_pattern_action->trigger(); }},
      {"device page 安全停止", [](gui::MainWindow& w) { w.device_safe_stop_btn->click(); }},
      {"closed-loop STOP",
       [](gui::MainWindow& w) {
         w._on_closed_loop_decision(rule(domain::ClosedLoopAction::STOP_SEQUENCE), true);
       }},
      // Delivered as the HTTP worker's request is: ahead of the completion posted after it.
      {"remote sequence.stop",
       [](gui::MainWindow& w) {
         w._on_remote_command(std::make_shared<const RemoteCommandRequest>(RemoteCommandRequest{
             .request_id = "s", .command = RemoteCommand::SEQUENCE_STOP, .client_address = "::1"}));
       }},
  };
  struct Cell {
    StartPath start;
    StopPath stop;
  };
  std::vector<Cell> cells;
  for (const StartPath& start : start_paths()) cells.push_back({start, stop_paths[0]});
  for (std::size_t i = 1; i < stop_paths.size(); ++i)
    cells.push_back({start_paths()[2], stop_paths[i]});  // 单帧上传
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::string(cell.start.name) + " x " + cell.stop.name);
    gui::MainWindow& window = playing_window(cell.start.resume);
    gui::SafetyLimitsTab& page = *window.safety;
    RecordedPrompts prompts;
    prompts.say_yes_to(cell.start.confirm_title);
    if (cell.start.resident && !cell.start.resume) {
      // A resident start needs a stopped board.
      window._on_pattern_stop();
      drain(window);
      settle(page);
      ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    }
    start_stop_writes(*board.board);

    // Held on the worker until submitted, so that its completion comes back queued.
    std::promise<void> gate = block_worker(window);
    cell.start.start(window);
    ASSERT_TRUE(window._otf_future || window._action_future)
        << all_texts(prompts.records()).toStdString();
    gate.set_value();
    if (window._otf_future) wait_done(*window._otf_future);
    if (window._action_future) wait_done(*window._action_future);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    cell.stop.stop(window);
    drain_otf(window);
    drain(window);
    settle(page);

    const std::vector<std::uint8_t> writes = start_stop_writes(*board.board);
    EXPECT_EQ(count_of(writes, START), 1);
    EXPECT_GE(count_of(writes, STOP), 1);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_FALSE(page.supervision_on());
    EXPECT_EQ(page.supervision_status_label->text(), STOPPED_LINE);
    const QString texts = all_texts(prompts.records());
    EXPECT_FALSE(texts.contains(QStringLiteral("不允许"))) << texts.toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("not allowed"))) << texts.toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
    window._device_queue->shutdown({.wait = true});
  }
}

// Standby, or the safe disconnect, has stopped the board and ended on the worker; its completion
// still waits. A Stop asked for then sends nothing to the parked or released board, shows no box
// and says in the status bar why nothing was sent.
TEST_F(SupervisionOwnerTest, AStopAskedRightAfterStandbyOrADisconnectSendsNothing) {
  struct Row {
    const char* name;
    std::function<void(gui::MainWindow&)> act;
    DeviceState state;
    QString said;
  };
  // Standby last: the board stays parked.
  const Row rows[] = {
      {"安全停止并断开", [](gui::MainWindow& w) { w._on_safe_disconnect(); },
       DeviceState::DISCONNECTED,
       QStringLiteral("DLPC900 已断开，断开前 Pattern 已停止；未发送 Stop")},
      {"进入 Standby", [](gui::MainWindow& w) { w._on_enter_standby(); }, DeviceState::STANDBY,
       QStringLiteral("DMD 处于 Standby：Pattern 已停止；未发送 Stop")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gui::MainWindow& window = playing_window(false);
    RecordedPrompts prompts;
    prompts.say_yes_to(QStringLiteral("进入 Standby"));
    // Held on the worker until submitted, so that its completion comes back queued.
    std::promise<void> gate = block_worker(window);
    row.act(window);
    ASSERT_TRUE(window._action_future) << all_texts(prompts.records()).toStdString();
    gate.set_value();
    wait_done(*window._action_future);
    ASSERT_EQ(count_of(start_stop_writes(*board.board), STOP), 1);
    window._on_pattern_stop();
    drain(window);
    settle(*window.safety);
    EXPECT_EQ(count_of(start_stop_writes(*board.board), STOP), 0);
    EXPECT_EQ(window._state_machine.state(), row.state);
    EXPECT_EQ(status_message(window), row.said);
    for (const PromptRecord& record : prompts.records())
      EXPECT_EQ(record.kind, PromptKind::QUESTION) << record.title.toStdString();
    EXPECT_FALSE(window.safety->supervision_on());
    window._device_queue->shutdown({.wait = true});
  }
}

// A read that fails, a reply the board marks as failed, a health bit while the sequencer runs,
// and the cable pulled: none of them is a stop. The run stays supervised and its reset locked;
// while the board cannot be reached the watchdog is no longer fed and the pages say the board may
// still project. Once it reads running again it is polled again, and the opened door stops it.
TEST_F(SupervisionOwnerTest, AFailedOrUnhealthyReadLeavesAPlayingRunSupervised) {
  using hid::VirtualSequencerStatus;
  struct Row {
    const char* name;
    std::function<void(WindowBoard&)> fault;
    std::function<void(WindowBoard&)> mend;
    bool link_lost;
  };
  const auto bit = [](std::uint8_t bits) {
    return [bits](WindowBoard& b) { b.status->set_persistent_hardware_bits(bits); };
  };
  const auto clear_bits = [](WindowBoard& b) { b.status->set_persistent_hardware_bits(0); };
  const Row rows[] = {
      {"forced_swap_error", bit(VirtualSequencerStatus::FORCED_SWAP_ERROR), clear_bits, false},
      {"dmd_reset_error", bit(VirtualSequencerStatus::DMD_RESET_ERROR), clear_bits, false},
      {"sequencer_error", bit(VirtualSequencerStatus::SEQUENCER_ERROR), clear_bits, false},
      {"sequencer_abort", bit(VirtualSequencerStatus::SEQUENCER_ABORT), clear_bits, false},
      {"incompatible_dmd", bit(VirtualSequencerStatus::INCOMPATIBLE_DMD), clear_bits, false},
      {"a reply with the error flag",
       [](WindowBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG); },
       [](WindowBoard&) {}, true},
      {"a reply with another sequence number",
       [](WindowBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::WRONG_SEQUENCE); },
       [](WindowBoard&) {}, true},
      {"cable pulled and put back", [](WindowBoard& b) { b.board->unplug(); },
       [](WindowBoard& b) { b.board->replug(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    read_timeout_s = 0.5;
    gui::MainWindow& window = playing_window(false);
    gui::SafetyLimitsTab& page = *window.safety;
    RecordedPrompts prompts;
    row.fault(board);
    refresh(window);
    settle(page);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    EXPECT_TRUE(page.supervision_on());
    EXPECT_NE(page.supervision_status_label->text(), STOPPED_LINE);
    EXPECT_FALSE(page.reset_dose_btn->isEnabled());
    EXPECT_NE(window._state_machine.state(), DeviceState::READY);
    if (row.link_lost) {
      EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
      EXPECT_TRUE(page.held_while_unreachable());
      EXPECT_FALSE(page.runtime_active());
      EXPECT_TRUE(page.supervision_status_label->text().contains(QStringLiteral("可能仍在投射")));
      EXPECT_TRUE(window.main_status_label->text().contains(QStringLiteral("可能仍在投射")));
      if (std::string(row.name) == "cable pulled and put back") {
        window.show();
        window._navigate_to_page(QStringLiteral("safety"));
        save_screenshot(window, "safety_page_board_unreachable");
        window._navigate_to_page(QStringLiteral("device"));
        save_screenshot(window, "device_page_board_unreachable");
      }
      // The watchdog is no longer fed, so it cuts the light.
      const int feeds = controller_count("feeds");
      QTest::qWait(3 * page.poll_interval_ms());
      EXPECT_EQ(controller_count("feeds"), feeds);
      row.mend(board);
      refresh(window);
      settle(page);
      EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
      EXPECT_TRUE(page.runtime_active());
      EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
    } else {
      EXPECT_TRUE(page.runtime_active());
    }
    open_door_and_expect_stop(window);
    row.mend(board);
    window._device_queue->shutdown({.wait = true});
  }
  read_timeout_s = kHangTimeoutS;
}

// After a Stop the board refused (the window says ERROR), neither a change of the projection
// compensation nor opening a project ends the supervision of the sequence that plays on: the
// opened door still stops it.
TEST_F(SupervisionOwnerTest, AfterARefusedStopNeitherAnOrientationNorAProjectEndsSupervision) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  struct Row {
    const char* name;
    std::function<void(gui::MainWindow&)> act;
  };
  const Row rows[] = {
      {"投影补偿",
       [](gui::MainWindow& w) {
         emit w.optics->orientation_changed(QStringLiteral("flip_vertical"));
       }},
      {"打开项目",
       [&](gui::MainWindow& w) {
         const QString path = folder.filePath(QStringLiteral("other.yaml"));
         ASSERT_TRUE(w._save_project_to(path));
         w._load_project_from(path);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gui::MainWindow& window = playing_window(false);
    gui::SafetyLimitsTab& page = *window.safety;
    refuse_next_stop(board);
    {
      RecordedPrompts prompts;
      window.stop_btn->click();
      drain(window);
    }
    settle(page);
    ASSERT_EQ(window._state_machine.state(), DeviceState::ERROR);
    ASSERT_TRUE(page.supervision_on());
    {
      RecordedPrompts prompts;
      row.act(window);
    }
    settle(page);
    EXPECT_TRUE(page.supervision_on());
    EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
    open_door_and_expect_stop(window);
    window._device_queue->shutdown({.wait = true});
  }
}

// The board refuses the Stop of 安全停止并断开, or of the close: the window says so in a box and
// leaves the hardware watchdog armed, no longer fed, so that it cuts the light; supervision (and
// the reset's lock) stays with the disconnected window.
TEST_F(SupervisionOwnerTest, ADisconnectOrCloseWhoseStopIsRefusedLeavesTheWatchdogArmed) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "安全停止并断开");
    gui::MainWindow& window = playing_window(false);
    gui::SafetyLimitsTab& page = *window.safety;
    const int disarms = controller_count("disarms");
    refuse_next_stop(board);
    RecordedPrompts prompts;
    if (close) {
      window._project_dirty = false;
      ASSERT_TRUE(close_window(window));
    } else {
      window._on_safe_disconnect();
      drain(window);
      settle(page);
    }
    ASSERT_FALSE(prompts.records().empty());
    const PromptRecord& box = prompts.records().back();
    EXPECT_EQ(box.title, close ? QStringLiteral("退出前未能确认 DMD 已停止")
                               : QStringLiteral("断开前未能确认 DMD 已停止"));
    EXPECT_TRUE(box.text.contains(QStringLiteral("看门狗保持 Arm"))) << box.text.toStdString();
    EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    EXPECT_EQ(controller_count("disarms"), disarms);
    if (!close) {
      EXPECT_TRUE(page.supervision_on());
      EXPECT_TRUE(page.held_while_unreachable());
      EXPECT_FALSE(page.reset_dose_btn->isEnabled());
      window._device_queue->shutdown({.wait = true});
    }
  }
}

// With no limit set, a Flash preview (Pre-Stored) over a supervised run: shown, it stopped the
// sequencer first, and the page says stopped; its own first Stop refused, the sequence plays on,
// still supervised.
TEST_F(SupervisionOwnerTest, APreStoredPreviewWithoutLimitsFollowsTheBoard) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "its Stop refused" : "shown");
    set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
    gui::MainWindow& window = sequence_window(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000})}, true);
    ASSERT_FALSE(window._safety_limits_enabled());
    gui::SafetyLimitsTab& page = *window.safety;
    play(window);
    ASSERT_TRUE(page.supervision_on());
    if (refused) refuse_next_stop(board);
    {
      RecordedPrompts prompts;
      window._on_prestored_preview_requested(3);
      drain(window);
    }
    settle(page);
    if (refused) {
      EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
      EXPECT_TRUE(page.supervision_on());
      EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
    } else {
      EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
      EXPECT_FALSE(page.supervision_on());
      EXPECT_EQ(page.supervision_status_label->text(), STOPPED_LINE);
    }
    // The board shows its Stop in the main status only from the read after the next one.
    refresh(window);
    window._device_queue->shutdown({.wait = true});
  }
}

// A Stop or Pause that never reached the board, or whose confirmation never came back, judges
// nothing later: not the error read of the client made after a replug (whose register reads 0),
// nor any read after it. Each way of asking, into a link whose cable is pulled; a Stop or Pause the
// board refuses, also with its error reply lost or flagged; one asked right after a status read
// failed (which closed the client) and before the window heard of it. Then the link comes back and
// the board is read: it plays, the window says so, the run is still supervised with its watchdog
// fed, a second 停止 is sent, and the opened door stops the board. No box shows the link's English
// text.
TEST_F(SupervisionOwnerTest, AStopOrPauseThatNeverReachedTheBoardJudgesNothingLater) {
  enum class Fault {
    CABLE_PULLED,
    REFUSED,
    REFUSED_REPLY_LOST,
    REFUSED_REPLY_FLAGGED,
    AFTER_FAILED_READ
  };
  struct Ask {
    const char* name;
    std::function<void(gui::MainWindow&)> ask;
    bool pause;
  };
  const Ask stop_button{"停止", [](gui::MainWindow& w) { w.stop_btn->click(); }, false};
  const Ask pause_button{"⏸", [](gui::MainWindow& w) { w.pause_btn->click(); }, true};
  const Ask door{"door opened",
                 [](gui::MainWindow& w) {
                   QSignalSpy stop(w.safety, &gui::SafetyLimitsTab::emergency_stop_requested);
                   interlock_controller().setProperty("door_closed", false);
                   ASSERT_TRUE(stop.wait(kHangTimeoutMs));
                 },
                 false};
  const Ask asks[] = {
      stop_button,
      {"Run menu 停止 DMD 输出", [](gui::MainWindow& w) { w.stop_pattern_action->trigger(); },
       false},
      pause_button,
      {"remote sequence.stop", [](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_STOP); },
       false},
      {"remote sequence.pause",
       [](gui::MainWindow& w) { remote(w, RemoteCommand::SEQUENCE_PAUSE); }, true},
      {"closed-loop STOP",
       [](gui::MainWindow& w) {
         emit w.closed_loop->decision_emitted(rule(domain::ClosedLoopAction::STOP_SEQUENCE), true);
       },
       false},
      door,
  };
  struct Cell {
    Fault fault;
    Ask ask;
  };
  std::vector<Cell> cells;
  for (const Ask& ask : asks) cells.push_back({Fault::CABLE_PULLED, ask});
  for (const Fault fault : {Fault::REFUSED, Fault::REFUSED_REPLY_LOST, Fault::REFUSED_REPLY_FLAGGED,
                            Fault::AFTER_FAILED_READ})
    for (const Ask& ask : {stop_button, pause_button}) cells.push_back({fault, ask});

  const hid::VirtualCommandHandler start_stop = board.board->command_handler(CMD_START_STOP);
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::string(cell.ask.name) + ", fault " +
                 std::to_string(static_cast<int>(cell.fault)));
    board.board->on_command(CMD_START_STOP, start_stop);
    // A lost reply is given up after 2 s: room enough for every good reply of a loaded machine.
    read_timeout_s = 2.0;
    gui::MainWindow& window = playing_window(false);
    gui::SafetyLimitsTab& page = *window.safety;
    RecordedPrompts prompts;
    switch (cell.fault) {
      case Fault::CABLE_PULLED:
        board.board->unplug();
        cell.ask.ask(window);
        break;
      case Fault::REFUSED:
      case Fault::REFUSED_REPLY_LOST:
      case Fault::REFUSED_REPLY_FLAGGED: {
        // The board refuses the write; the reply to the error read after it is lost or flagged.
        const std::uint8_t refused = cell.ask.pause ? 0x01 : STOP;
        board.board->on_command(
            CMD_START_STOP, [start_stop, refused,
                             once = std::make_shared<bool>(true)](hid::VirtualCommandContext& ctx) {
              const auto& data = ctx.command().data;
              if (!ctx.command().is_read() && !data.empty() && data[0] == refused &&
                  std::exchange(*once, false)) {
                ctx.reject(11);
                return;
              }
              start_stop(ctx);
            });
        // The next read is the error read right after the write.
        if (cell.fault == Fault::REFUSED_REPLY_LOST) {
          board.status->drop_reply(0x0100, 1);
        } else if (cell.fault == Fault::REFUSED_REPLY_FLAGGED) {
          board.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG);
        }
        cell.ask.ask(window);
        break;
      }
      case Fault::AFTER_FAILED_READ: {
        // The status read fails (and closes the client) on the worker; the request comes before
        // the window hears of it.
        std::promise<void> gate = block_worker(window);
        board.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG);
        window._check_device_connection(true);
        cell.ask.ask(window);
        gate.set_value();
        break;
      }
    }
    drain(window);
    settle(page);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    ASSERT_TRUE(page.supervision_on());
    const QString texts = all_texts(prompts.records());
    for (const char* english : {"HID write", "Not connected", "No matching reply"})
      EXPECT_FALSE(texts.contains(QString::fromLatin1(english))) << texts.toStdString();

    // The link comes back and the board is read.
    board.board->on_command(CMD_START_STOP, start_stop);
    board.board->replug();
    refresh(window);
    for (int attempt = 0; attempt < 3 && !window._connected; ++attempt) refresh(window);
    settle(page);
    ASSERT_TRUE(window._connected);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    EXPECT_EQ(window._board_record->state().sequencer, BoardRecord::Sequencer::RUNNING);
    EXPECT_NE(window._state_machine.state(), DeviceState::READY);
    EXPECT_NE(window._state_machine.state(), DeviceState::PAUSED);
    if (cell.ask.name == door.name) {
      // The door stayed open: the first poll of the resumed supervision stops the board.
      QSignalSpy stop(window.safety, &gui::SafetyLimitsTab::emergency_stop_requested);
      if (board.display->state().sequencer == Sequencer::RUNNING) {
        ASSERT_TRUE(stop.count() > 0 || stop.wait(kHangTimeoutMs));
      }
      drain(window);
      settle(page);
      EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
      EXPECT_FALSE(page.supervision_on());
      window._device_queue->shutdown({.wait = true});
      continue;
    }
    ASSERT_TRUE(page.supervision_on());
    EXPECT_TRUE(page.runtime_active());
    EXPECT_EQ(page.supervision_status_label->text(), RUNNING_LINE);
    EXPECT_FALSE(page.reset_dose_btn->isEnabled());
    // A second Stop is not passed over as one the board already took.
    board.board->clear_command_log();
    refuse_next_stop(board);
    window.stop_btn->click();
    drain(window);
    settle(page);
    EXPECT_EQ(count_of(start_stop_writes(*board.board), STOP), 1);
    board.board->on_command(CMD_START_STOP, start_stop);
    open_door_and_expect_stop(window);
    window._device_queue->shutdown({.wait = true});
  }
  read_timeout_s = kHangTimeoutS;
}

// A start asked while a status read that lost the link is still on the device worker: the read's
// failure comes back first (DISCONNECTED), then the job's. No completion raises out of its slot
// (no crash box), each clears its job, and once the cable is back and the board read, the same
// start runs. One row also asks 停止 behind the start.
TEST_F(SupervisionOwnerTest, AStartBehindAFailedReadLeavesNoCrashAndNoLock) {
  struct Path {
    const char* name;
    std::function<void(gui::MainWindow&)> start;
    QString confirm_title = {};
    bool then_stop = false;
  };
  const Path paths[] = {
      {"单帧上传", [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); }},
      {"多帧序列运行", [](gui::MainWindow& w) { w._on_run_sequence(); },
       QStringLiteral("确认编译并运行 OTF 序列")},
      {"下一帧并保持", [](gui::MainWindow& w) { w._on_next_hold_frame(0); }},
      {"closed-loop DISPLAY_PATTERN",
       [](gui::MainWindow& w) {
         emit w.closed_loop->decision_emitted(rule(domain::ClosedLoopAction::DISPLAY_PATTERN, "A"),
                                              true);
       }},
      {"单帧上传, then 停止",
       [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); },
       {},
       true},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
    gui::MainWindow& window = sequence_window(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000})}, true);
    {
      RecordedPrompts prompts;
      prompts.say_yes_to(path.confirm_title);
      std::promise<void> gate = block_worker(window);
      board.board->unplug();
      window._check_device_connection(true);
      path.start(window);
      ASSERT_TRUE(window._is_device_busy()) << all_texts(prompts.records()).toStdString();
      if (path.then_stop) window.stop_btn->click();
      gate.set_value();
      drain_otf(window);
      drain(window);
      const QString texts = all_texts(prompts.records());
      EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
      EXPECT_FALSE(texts.contains(QStringLiteral("状态更新失败"))) << texts.toStdString();
      for (const char* english : {"HID write", "Not connected", "No matching reply"})
        EXPECT_FALSE(texts.contains(QString::fromLatin1(english))) << texts.toStdString();
    }
    EXPECT_FALSE(window._is_device_busy());
    EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);

    board.board->replug();
    refresh(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    const QString texts = start_and_collect_texts(window, path.start, path.confirm_title);
    EXPECT_FALSE(texts.contains(QStringLiteral("设备任务正在执行"))) << texts.toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
    EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    window._device_queue->shutdown({.wait = true});
  }
}

// A Start of the resident sequence, by each path, reaches the board and plays, but the reply to
// its error read is lost (the link with it). The device page's line no longer says the sequence
// stopped or paused, as it did before the Start: it says the board may project. The run stays
// supervised, and once the link is back and the board read, the opened door stops it.
TEST_F(SupervisionOwnerTest, AStartWhoseConfirmationIsLostSaysTheBoardMayProject) {
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(CMD_START_STOP);
  const hid::VirtualCommandHandler error_code = board.board->command_handler(0x0100);
  read_timeout_s = 2.0;
  for (const StartPath& path : start_paths()) {
    if (!path.resident) continue;
    SCOPED_TRACE(path.name);
    board.board->on_command(CMD_START_STOP, start_stop);
    board.board->on_command(0x0100, error_code);
    gui::MainWindow& window = playing_window(path.resume);
    if (!path.resume) {
      window._on_pattern_stop();
      drain(window);
      settle(*window.safety);
      ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    }
    // The error read right after the Start gets no reply.
    auto start_sent = std::make_shared<std::atomic<bool>>(false);
    board.board->on_command(CMD_START_STOP,
                            [start_stop, start_sent](hid::VirtualCommandContext& ctx) {
                              const auto& data = ctx.command().data;
                              if (!ctx.command().is_read() && !data.empty() && data[0] == START)
                                start_sent->store(true);
                              start_stop(ctx);
                            });
    board.board->on_command(0x0100, [error_code, start_sent](hid::VirtualCommandContext& ctx) {
      if (start_sent->exchange(false)) ctx.fault_reply(hid::ReplyFault::DROP);
      error_code(ctx);
    });
    {
      RecordedPrompts prompts;
      path.start(window);
      // The Start has left and the job still waits for the lost reply: the board's record says
      // the board may play, and the run is polled (the door would be seen) before the job ends.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return window.safety->runtime_active() || !window._is_device_busy(); },
          kHangTimeoutMs));
      EXPECT_TRUE(window._is_device_busy());
      EXPECT_TRUE(window.safety->runtime_active());
      EXPECT_EQ(window.safety->supervision_status_label->text(), RUNNING_LINE);
      drain(window);
      settle(*window.safety);
    }
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    const QString line = window.main_status_label->text();
    EXPECT_FALSE(line.contains(QStringLiteral("序列已停止"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("序列已暂停"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("可能仍在投射"))) << line.toStdString();
    EXPECT_TRUE(window.safety->supervision_on());

    board.board->on_command(CMD_START_STOP, start_stop);
    board.board->on_command(0x0100, error_code);
    refresh(window);
    for (int attempt = 0; attempt < 3 && !window._connected; ++attempt) refresh(window);
    expect_page_follows_board(window);
    window._device_queue->shutdown({.wait = true});
  }
  board.board->on_command(CMD_START_STOP, start_stop);
  board.board->on_command(0x0100, error_code);
  read_timeout_s = kHangTimeoutS;
}

// The window closes while the board cannot be reached and may still project (its cable pulled
// during a supervised run): the close says so in a box and leaves the watchdog armed, no longer
// fed, so that it cuts the light.
TEST_F(SupervisionOwnerTest, ClosingWhileTheBoardCannotBeReachedLeavesTheWatchdogArmed) {
  gui::MainWindow& window = playing_window(false);
  gui::SafetyLimitsTab& page = *window.safety;
  board.board->unplug();
  refresh(window);
  settle(page);
  ASSERT_TRUE(page.held_while_unreachable());
  const int disarms = controller_count("disarms");
  RecordedPrompts prompts;
  window._project_dirty = false;
  ASSERT_TRUE(close_window(window));
  ASSERT_FALSE(prompts.records().empty());
  const PromptRecord& box = prompts.records().back();
  EXPECT_EQ(box.title, QStringLiteral("退出前未能确认 DMD 已停止"));
  EXPECT_TRUE(box.text.contains(QStringLiteral("看门狗保持 Arm"))) << box.text.toStdString();
  EXPECT_EQ(controller_count("disarms"), disarms);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
}

// A completion that raises half-way (here its failure box) raises nothing out of its slot: no
// crash box, a box that says the window's state may be behind, and the window takes the next job.
// An On-The-Fly job's failure and a short action's failure, each refused by the board.
TEST_F(SupervisionOwnerTest, ACompletionThatRaisesIsNoCrashAndLeavesNoLock) {
  struct Row {
    const char* name;
    std::function<void(gui::MainWindow&)> act;
    QString failure_title;
  };
  const Row rows[] = {
      {"单帧上传", [](gui::MainWindow& w) { w._on_upload_pattern(lit_raster()); },
       QStringLiteral("OTF事务失败")},
      {"停止", [](gui::MainWindow& w) { w.stop_btn->click(); }, QStringLiteral("停止失败")},
  };
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(CMD_START_STOP);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    board.board->on_command(CMD_START_STOP, start_stop);
    gui::MainWindow& window = playing_window(false);
    refuse_next_stop(board);
    {
      RaisingPrompts prompts(row.failure_title);
      row.act(window);
      drain_otf(window);
      drain(window);
      const QString texts = all_texts(prompts.records());
      EXPECT_FALSE(texts.contains(QStringLiteral("未处理的软件异常"))) << texts.toStdString();
      EXPECT_TRUE(texts.contains(QStringLiteral("状态更新失败"))) << texts.toStdString();
    }
    EXPECT_FALSE(window._is_device_busy());
    settle(*window.safety);
    EXPECT_TRUE(window.safety->supervision_on());
    board.board->on_command(CMD_START_STOP, start_stop);
    open_door_and_expect_stop(window);
    window._device_queue->shutdown({.wait = true});
  }
}

// The cable is pulled and put back while a run is paused: 继续 needs a new upload, and the box says
// it is the lost link that made the resident images unknown, not a Standby or a mode change.
TEST_F(SupervisionOwnerTest, AResumeAfterAReconnectSaysTheLinkWasLost) {
  gui::MainWindow& window = playing_window(true);
  board.board->unplug();
  refresh(window);
  board.board->replug();
  refresh(window);
  ASSERT_TRUE(window._connected);
  RecordedPrompts prompts;
  window._on_sequence_pause_resume();
  ASSERT_FALSE(prompts.records().empty());
  const PromptRecord& box = prompts.records().back();
  EXPECT_EQ(box.title, QStringLiteral("需要重新上传 OTF 图案"));
  EXPECT_TRUE(box.text.startsWith(QStringLiteral("USB 连接断开后"))) << box.text.toStdString();
}

}  // namespace
}  // namespace dlpc900::testing::supervision_owner_test
