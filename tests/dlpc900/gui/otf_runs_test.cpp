// On-The-Fly runs through the real window on the test's virtual DLPC900: the single-frame upload
// from the editor canvas, the sequence run and its reuse of resident images, the software-step
// hold, cancellation and failures, the external-trigger preflight, the safety gate and the
// session coordination around runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/editor_runs.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/otf_performance_view.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/session_tab.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/workflow_outcomes.hpp"
#include "session_page_test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::testing::otf_runs_test {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_LUT_ENTRY = 0x1A34;
// Refusing this command lets the upload fail at a late stage, after the safe restore has already
// widened the block load.
constexpr std::uint16_t CMD_LUT_CONFIGURATION = 0x1A31;
// Pattern start and stop share this command, so a numbered refusal has to count the earlier calls
// to hit the rollback's Stop.
constexpr std::uint16_t CMD_START_STOP = 0x1A24;

// Builds a row that differs from a plain 20 ms internal one only in what a test names. Times are
// in microseconds, so 20000 is 20 ms.
PatternLUTEntry row_of(std::int64_t pattern, std::int64_t exposure_us = 20000,
                       std::int64_t dark_us = 0, TriggerType trigger = TriggerType::INTERNAL) {
  return PatternLUTEntry({.pattern_index = pattern,
                          .exposure_us = exposure_us,
                          .dark_time_us = dark_us,
                          .trigger_type = trigger});
}

// Makes new objects on every call, so a test that has altered the editor's patterns can put the
// original images back by calling it again.
std::vector<pm::PatternPtr> three_patterns() {
  return {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{rect(100, 100, 300, 200)}),
          std::make_shared<pm::Pattern>("B", std::vector<pm::ROIPtr>{circle(960, 540, 120)}),
          std::make_shared<pm::Pattern>(
              "C", std::vector<pm::ROIPtr>{rect(1500, 700, 200, 300), circle(300, 800, 60)})};
}

// Puts the real window in front of the virtual board. Tests drive the window's widgets or slots,
// wait for the worker's job to come back, and then compare the window's state with what the board
// holds.
class OtfWindowTest : public DeviceWindowTest {
 protected:
  void TearDown() override {
    // The timing token and the pending external results are reached through free functions, not
    // through the window. They outlive it and would leak into the next test if they were not reset
    // here.
    workflow::with_external_timing_token([](std::optional<support::Map>& t) { t.reset(); });
    workflow::clear_pending_external_results();
    DeviceWindowTest::TearDown();
  }

  // Opens a window and lets it read the board, which brings it to READY, the state in which
  // uploads are accepted.
  gui::MainWindow& ready_window() {
    gui::MainWindow& window = open_window();
    refresh(window);
    // EXPECT is used because ASSERT needs a function that returns void, and this one returns a
    // reference.
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_TRUE(window._dmd_ready);
    return window;
  }

  // Runs the event loop until the OTF job submitted last has come back through its handlers.
  static void finish_job(gui::MainWindow& window) { drain_otf(window); }

  // Rows name patterns by index, so the patterns go in first. With three patterns, the valid
  // indexes are 0 to 2.
  void set_sequence(gui::MainWindow& window, const std::vector<PatternLUTEntry>& rows,
                    bool repeat = true) {
    window.editor->replace_patterns(three_patterns());
    window.sequence->set_entries(rows);
    window.sequence->set_repeat(repeat);
  }

  // What the board holds must be exactly what the compiler makes of the same input.
  void expect_board_holds(gui::MainWindow& window, const std::vector<PatternLUTEntry>& rows,
                          bool repeat) {
    // Rebuilds the frames from the editor's present patterns, so a test that changed them must
    // restore them before it calls this.
    std::vector<std::shared_ptr<const support::Image>> frames;
    for (const auto& p : window.editor->get_patterns())
      frames.push_back(std::make_shared<const support::Image>(
          p->to_intensity_image(std::nullopt, OutputOrientation::ROTATE_180)));
    const PreparedIntensitySequence prepared =
        prepare_intensity_sequence(frames, rows, IntensityOutputConfig{});
    // Preparing may change the rows along with the images, so the compiler is given the prepared
    // entries and not the rows as passed in.
    const workflow::CompiledOTFSequence compiled =
        workflow::compile_otf_sequence(prepared.images, prepared.entries, repeat);
    const auto state = board.display->state();
    // An empty result would make both loops below pass without having compared anything.
    ASSERT_GE(compiled.definitions.size(), 1u);
    for (std::size_t i = 0; i < compiled.definitions.size(); ++i) {
      ASSERT_TRUE(state.lut[i].has_value()) << i;
      const auto bytes = compiled.definitions[i].to_bytes();
      // Compares the compiled bytes with the start of the held row. The length is taken from the
      // compiled side.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), state.lut[i]->begin())) << "row " << i;
    }
    ASSERT_TRUE(state.lut_configuration.has_value());
    EXPECT_EQ(state.lut_configuration->num_entries, static_cast<int>(compiled.definitions.size()));
    for (std::size_t i = 0; i < compiled.images.size(); ++i) {
      const auto held = board.memory->image(static_cast<int>(i));
      ASSERT_TRUE(held) << "slot " << i;
      // Both sides are compared as decoded pixels, so what counts is the picture the board would
      // show and not how the stream was encoded.
      EXPECT_EQ(held->pixels, hid::decode_otf_stream(compiled.images[i].blob()).pixels)
          << "slot " << i;
    }
  }

  // Reads the mode of the newest log event, or an empty string when there is none. It tells
  // something about the last run only while auto-recording is on.
  static std::string last_reuse_mode(gui::MainWindow& window) {
    const auto events = window._otf_performance_log->events();
    return events.empty() ? "" : events.back().details.at("reuse_mode").as_text();
  }
};

// ---- Single frame ----

TEST_F(OtfWindowTest, SingleFrameFromTheCanvasReachesImageSlotZeroAndIsEncodedOnce) {
  gui::MainWindow& window = ready_window();
  window.show();
  window._navigate_to_page(QStringLiteral("pattern"));
  gui::PatternCanvas& canvas = *window.editor->canvas;
  canvas.set_zoom_percent(100);
  window.editor->_on_tool_clicked(QStringLiteral("rect"));
  // The drag must leave exactly one ROI. The raster expected on the board is then taken from the
  // canvas before the upload, in the editor's own output orientation.
  dmd_drag(canvas, {200, 150}, {520, 400});
  ASSERT_EQ(canvas.get_rois().size(), 1u);
  const std::vector<std::uint8_t> expected =
      canvas.get_active_pattern()->to_raster(window.editor->get_output_orientation().toStdString());

  // The worker is held so that the running dialog can be looked at.
  std::promise<void> gate = block_worker(window);
  QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
  ASSERT_TRUE(window._otf_progress_dialog);
  EXPECT_EQ(window._otf_progress_dialog->windowTitle(), QStringLiteral("DLP6500 OTF 单帧上传"));
  EXPECT_EQ(window._otf_progress_dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(window._state_machine.state(), DeviceState::UPLOADING);
  // The periodic status poll is off while the upload runs, and the check after the job sees that
  // it has been switched on again.
  EXPECT_FALSE(window._status_timer->isActive());
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("OTF 上传开始：")));
  save_screenshot(*window._otf_progress_dialog, "otf_single_frame_progress_dialog");
  {
    ScriptedPrompts prompts;
    // The answer is set up before the worker is released, since the success box opens as soon as
    // the finished job reaches its handler.
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    gate.set_value();
    finish_job(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_TRUE(prompts.records()[0].text.contains(QStringLiteral("复用策略：完整图像上传")));
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_FALSE(window._otf_progress_dialog);
  EXPECT_TRUE(window._status_timer->isActive());
  EXPECT_FALSE(window._otf_reload_required);
  // A run that succeeded leaves content on the board that may be started again, so no reload is
  // asked for and its safety estimate is kept with it.
  EXPECT_TRUE(window._resident_safety_estimate.has_value());
  EXPECT_TRUE(window.safety->runtime_active());
  // The byte count in plain digits (the submission and progress texts group theirs).
  const std::int64_t sent =
      window._otf_performance_log->events().back().details.at("transferred_bytes").as_int();
  // Below 1000 a grouped and a plain number look the same, so the check of plain digits in the
  // status text needs at least four.
  ASSERT_GE(sent, 1000);
  EXPECT_EQ(status_message(window),
            QStringLiteral("OTF 单帧已上传并运行：1 帧，1 个复合图，完整图像上传，传输 %1 字节")
                .arg(sent));

  // Slot 0 shows exactly the editor's raster, bit plane 0 of the first stream byte.
  ASSERT_TRUE(board.memory->image(0));
  // Reads slot 0 back as a raster, so the comparison covers encoding, transfer and orientation in
  // one step.
  const std::vector<std::uint8_t> shown = slot_raster();
  EXPECT_EQ(shown, expected);
  // The single-frame upload gives its only LUT row an exposure of 50000 µs, that is 50 ms.
  const auto lut0 = PatternDisplayLUTDefinition({.exposure_us = 50000}).to_bytes();
  EXPECT_TRUE(std::equal(lut0.begin(), lut0.end(), board.display->state().lut[0]->begin()));

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
    finish_job(window);
  }
  // The first upload encodes the raster and the second finds it in the cache, so there is one miss
  // and one hit, while the log has an entry for each of the two runs.
  const support::Map cache = window._otf_encoding_cache->stats();
  EXPECT_EQ(cache.at("misses").as_int(), 1);
  EXPECT_EQ(cache.at("hits").as_int(), 1);
  EXPECT_EQ(window._otf_performance_log->events().size(), 2u);
  save_screenshot(window, "otf_window_after_single_frame");
}

// Goes through the refusals in the order the upload checks them: raster size, safety limit, then
// device state. The last part lets a permitted raster through.
TEST_F(OtfWindowTest, SingleFrameRefusalsChangeNothing) {
  gui::MainWindow& window = ready_window();
  // Cleared once the window has finished reading the board, so an empty log further down proves
  // that neither refused upload sent a command.
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::CRITICAL, QStringLiteral("OTF 图案编码失败"));
    // 100 bytes are not a full raster of DMD_RASTER_BYTES, so the request fails at encoding and
    // the device stays READY.
    window._on_upload_pattern(QByteArray(100, '\0'));
  }
  EXPECT_FALSE(window._otf_future);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);

  // An all-off raster is a 0 % peak; any lit pixel is 100 %, which a 50 % limit refuses.
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_dmd_intensity_percent", 50.0}}}});
  QByteArray lit(DMD_RASTER_BYTES, '\0');
  // Sets a single bit of the whole raster. The safety rule looks at the peak and not at the
  // average, so one lit pixel already counts as 100 %.
  lit[0] = '\x80';
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_upload_pattern(lit);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_TRUE(prompts.records()[0].text.startsWith(QStringLiteral("运行未开始：\n• ")));
  }
  // The refusal also brings the safety page to the front, where the limit that blocked the run is
  // set.
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  EXPECT_FALSE(window._otf_future);
  EXPECT_TRUE(board.board->command_log().empty());
  {
    ScriptedPrompts prompts;
    // A second request while the first is pending meets the UPLOADING state.
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("当前设备状态不能上传"));
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    std::promise<void> gate = block_worker(window);
    window._on_upload_pattern(QByteArray(DMD_RASTER_BYTES, '\0'));
    // An all-off raster has a peak of 0 % and passes the limit of 50 % that is still set. Its
    // estimate stays pending until the job succeeds.
    EXPECT_EQ(window._pending_safety_estimate->max_dmd_intensity_percent, 0.0);
    window._on_upload_pattern(QByteArray(DMD_RASTER_BYTES, '\0'));
    gate.set_value();
    finish_job(window);
  }
  // Success turns the pending estimate into the resident one, which describes what the board now
  // holds.
  EXPECT_EQ(window._resident_safety_estimate->max_dmd_intensity_percent, 0.0);
}

// ---- Cancellation and failures ----

// The box says what the rollback left on the board: the full sentence only when the board reads
// back all 15 blocks with TRIG_IN_1 at 105 µs or more. A board left by a one-block sequence (block
// 14 alone, TRIG_IN_1 24 µs) keeps that strip when the upload fails before its safe restore
// widened it, and the box says so; so does a board that holds all 15 blocks with TRIG_IN_1 at
// 24 µs, or one block with TRIG_IN_1 at 105 µs: each condition alone withholds the full claim.
TEST_F(OtfWindowTest, CancelAndStageFailuresEndInReadyOrError) {
  // The block load and the TRIG_IN_1 delay, in microseconds, that the board must hold once the job
  // and its rollback are over.
  struct Holds {
    int start_block, block_count;
    std::int64_t trigger_in_1_us;
  };
  // arrange prepares the board or its refusals and may be null. recovery is the part of the box's
  // text that says what the rollback achieved.
  struct Case {
    const char* name;
    std::function<void(WindowBoard&)> arrange;
    bool cancel;
    QString title;
    DeviceState state;
    QString recovery;
    std::optional<Holds> holds = std::nullopt;  // the board afterwards
  };
  // Leaves On-The-Fly mode stopped with only block 14 loaded and a 24 µs delay, the strip that a
  // failed upload must not claim to have widened.
  const auto one_block_board = [](WindowBoard& b) {
    set_display_state(*b.board, *b.display, 3, Sequencer::STOPPED);
    set_block_state(*b.display, 14, 1);
    set_trigger_in_1_state(*b.display, 24, false);
  };
  // The blank lines at both ends belong to the expected text. They make sure that this sentence
  // stands alone in its paragraph, with no claim of a full restore next to it.
  const QString one_block_kept = QStringLiteral(
      "\n\n已确认Stop；设备读回 DMD Block Load：起始块 14，共 1 块；TRIG_IN_1：24 µs，上升沿。"
      "未恢复全部15块。\n\n");
  // A board in On-The-Fly mode holding `blocks` from block 0 with TRIG_IN_1 at `delay_us`, whose
  // display-mode write the board reports refused (read, read, then the write).
  const auto refused_mode_write_on = [](int blocks, std::int64_t delay_us) {
    // Both numbers are captured by value because the returned function runs later, inside the loop
    // over the cases.
    return [blocks, delay_us](WindowBoard& b) {
      set_display_state(*b.board, *b.display, 3, Sequencer::STOPPED);
      set_block_state(*b.display, 0, blocks);
      set_trigger_in_1_state(*b.display, delay_us, false);
      b.status->refuse_command(CMD_DISPLAY_MODE, 3, 5);
    };
  };
  const std::vector<Case> cases = {
      {"cancel before the first chunk", nullptr, true, QStringLiteral("OTF 上传已取消"),
       DeviceState::READY, QStringLiteral("并已尝试向 DLPC900 发送 Stop")},
      {"cancel, rollback Stop reported refused",
       [](WindowBoard& b) {
         // From VIDEO the rollback's Stop is the only one.
         set_display_state(*b.board, *b.display, 0, Sequencer::STOPPED);
         // An unconfirmed Stop means that the sequencer may still be running, so even an upload
         // the operator cancelled ends in ERROR instead of READY.
         b.status->refuse_command(CMD_START_STOP, 1, 11);
       },
       true, QStringLiteral("OTF 上传已取消"), DeviceState::ERROR,
       QStringLiteral("回滚的 Pattern Stop 未确认（Stop失败")},
      {"LUT refused, rollback complete",
       [](WindowBoard& b) { b.status->refuse_command(CMD_LUT_CONFIGURATION, 1, 1); }, false,
       QStringLiteral("OTF LUT配置失败"), DeviceState::READY,
       QStringLiteral("已确认Stop，并按安全顺序恢复TRIG_IN_1与全部15块。")},
      {"LUT refused, rollback Stop refused",
       [](WindowBoard& b) {
         // Two refusals act together: the configuration write makes the upload fail, and the third
         // start/stop command, which belongs to the rollback, leaves the recovery incomplete.
         b.status->refuse_command(CMD_LUT_CONFIGURATION, 1, 1);
         b.status->refuse_command(CMD_START_STOP, 3, 1);
       },
       false, QStringLiteral("OTF LUT配置失败"), DeviceState::ERROR,
       QStringLiteral("自动安全恢复未完成")},
      {"one-block board, display-mode write refused",
       [&](WindowBoard& b) {
         one_block_board(b);
         b.status->refuse_command(CMD_DISPLAY_MODE, 3, 5);  // read, read, then the write
       },
       false, QStringLiteral("OTF事务失败"), DeviceState::READY, one_block_kept, Holds{14, 1, 24}},
      {"one-block board, TRIG_IN_1 write of the restore refused",
       [&](WindowBoard& b) {
         one_block_board(b);
         // Reads go on to the original handler and only writes are rejected. The rollback must
         // still be able to read the delay back, or the box could not name the 24 µs it reports.
         b.board->on_command(CMD_TRIGGER_IN_1, [read = b.board->command_handler(CMD_TRIGGER_IN_1)](
                                                   hid::VirtualCommandContext& ctx) {
           if (ctx.command().is_read())
             read(ctx);
           else
             ctx.reject(6);
         });
       },
       false, QStringLiteral("TRIG_IN_1配置失败"), DeviceState::READY, one_block_kept,
       Holds{14, 1, 24}},
      {"one-block board, LUT refused after the restore",
       [&](WindowBoard& b) {
         one_block_board(b);
         // Here the failure comes after the safe restore, so the board that began with one block
         // ends with 15 blocks and 105 µs, and the full sentence is correct.
         b.status->refuse_command(CMD_LUT_CONFIGURATION, 1, 1);
       },
       false, QStringLiteral("OTF LUT配置失败"), DeviceState::READY,
       QStringLiteral("\n\n已确认Stop，并按安全顺序恢复TRIG_IN_1与全部15块。\n\n"),
       Holds{0, 15, 105}},
      {"all 15 blocks with TRIG_IN_1 at 24 µs, display-mode write refused",
       refused_mode_write_on(15, 24), false, QStringLiteral("OTF事务失败"), DeviceState::READY,
       QStringLiteral(
           "\n\n已确认Stop；设备读回 DMD Block Load：起始块 0，共 15 块；TRIG_IN_1：24 "
           "µs，上升沿。TRIG_IN_1未读回≥105 µs：请在其读回≥105 µs前不要启动Pattern。\n\n"),
       Holds{0, 15, 24}},
      {"one block with TRIG_IN_1 at 105 µs, display-mode write refused",
       refused_mode_write_on(1, 105), false, QStringLiteral("OTF事务失败"), DeviceState::READY,
       QStringLiteral("\n\n已确认Stop；设备读回 DMD Block Load：起始块 0，共 1 块；TRIG_IN_1：105 "
                      "µs，上升沿。未恢复全部15块。\n\n"),
       Holds{0, 1, 105}},
  };
  // One case replaces this handler, so the original is kept and put back after every case.
  // Otherwise the later cases would also see their writes rejected.
  const hid::VirtualCommandHandler trigger_in_1 = board.board->command_handler(CMD_TRIGGER_IN_1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::MainWindow& window = ready_window();
    // Runs after the window has read the board, so the numbered refusals count the job's own
    // commands and not those of the opening refresh.
    if (c.arrange) c.arrange(board);
    ScriptedPrompts prompts;
    prompts.answer(c.cancel ? PromptKind::INFORMATION : PromptKind::CRITICAL, c.title);
    // Holding the worker guarantees that a cancel arrives before the first chunk is sent.
    std::promise<void> gate = block_worker(window);
    window._on_upload_pattern(QByteArray(DMD_RASTER_BYTES, '\x0f'));
    // The operator presses the dialog's button while the job waits for the worker.
    if (c.cancel)
      QTest::mouseClick(window._otf_progress_dialog->findChild<QPushButton*>(), Qt::LeftButton);
    gate.set_value();
    finish_job(window);
    EXPECT_EQ(window._state_machine.state(), c.state);
    // Exactly one box may appear, even when both the upload and its rollback failed.
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_TRUE(prompts.records()[0].text.contains(c.recovery))
        << prompts.records()[0].text.toStdString();
    EXPECT_FALSE(window._otf_progress_dialog);
    EXPECT_FALSE(window._pending_safety_estimate);
    // Whatever the rollback achieved, the image memory can no longer be trusted to hold a complete
    // sequence, so a new upload is demanded in every case.
    EXPECT_TRUE(window._otf_reload_required);
    // Waits for the worker to end before the handler is swapped and the board's state is read,
    // since both would otherwise race with commands still on their way.
    window._device_queue->shutdown({.wait = true});
    board.board->on_command(CMD_TRIGGER_IN_1, trigger_in_1);
    if (c.holds) {
      const hid::VirtualDisplayCommands::State held = board.display->state();
      EXPECT_EQ(held.sequencer, Sequencer::STOPPED);
      EXPECT_EQ(held.block_start, c.holds->start_block);
      EXPECT_EQ(held.block_count, c.holds->block_count);
      // Decodes the raw register to compare the delay in microseconds. The text in the box is
      // thereby checked against the board itself.
      EXPECT_EQ(decode_trigger_input_1(held.trigger_in_1).delay_us, c.holds->trigger_in_1_us);
    }
  }
}

// ---- Sequence run and hold ----

TEST_F(OtfWindowTest, TheSequencePageRunsRestartsRefusesAStaleStartAndHoldsFrames) {
  gui::MainWindow& window = ready_window();
  window.show();
  // Kept as a variable because row 1 is edited further down, and the expected board content must
  // follow that edit.
  std::vector<PatternLUTEntry> rows = {row_of(0), row_of(1, 30000, 1000), row_of(2)};
  set_sequence(window, rows);
  window._navigate_to_page(QStringLiteral("sequence"));
  ASSERT_TRUE(window.sequence->run_btn->isEnabled());
  // Runs the sequence through the page's button and both boxes. The optional callback is called
  // after submission and before the event loop is allowed to finish the job.
  const auto run_from_page = [&](const std::function<void()>& while_running = nullptr) {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
    QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
    ASSERT_TRUE(window._otf_future);
    EXPECT_EQ(window._state_machine.state(), DeviceState::UPLOADING);
    EXPECT_FALSE(window.sequence->editing_enabled());
    if (while_running) while_running();
    finish_job(window);
    // Record 0 is the confirmation question, whose text opens with the number of logical frames.
    // The success box comes after it.
    EXPECT_TRUE(prompts.records()[0].text.startsWith(QStringLiteral("逻辑帧数：3\n")));
    EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
    EXPECT_FALSE(window.sequence->editing_enabled());  // locked while the sequence runs
  };
  // A confirmed stop returns the window to READY and unlocks the page, which the next edit or run
  // depends on.
  const auto stop_from_page = [&] {
    QTest::mouseClick(window.stop_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_TRUE(window.sequence->editing_enabled());
  };

  // The editor goes on editing its own objects while the worker compiles copies of them.
  const auto live = window.editor->get_patterns();
  run_from_page([&] {
    // Keeps changing the objects until the job is done or 20 rounds have passed, so the edits fall
    // into the time when the worker may be compiling.
    for (int i = 0; i < 20 && !window._otf_future->done(); ++i) {
      live[0]->rois.push_back(rect(10 + i, 10, 5, 5));
      live[1]->name = "B" + std::to_string(i);
    }
  });
  EXPECT_EQ(last_reuse_mode(window), "full_upload");
  save_screenshot(window, "otf_window_after_sequence_run");
  // The edits above altered the patterns that expect_board_holds compiles from, so the originals
  // are put back before the comparison.
  window.editor->replace_patterns(three_patterns());
  expect_board_holds(window, rows, true);

  // Stop and Start on the page: the resident sequence plays again as it is.
  stop_from_page();
  // Start sends no images and no new LUT. It is allowed because nothing was edited since the
  // upload.
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  stop_from_page();

  // An edited row makes the resident sequence stale: Start refuses it, and the next run only
  // rewrites the LUT, since the images did not change.
  window.sequence->_require_spin(1, gui::COL_EXPOSURE_US)->setValue(40000);
  // The edit alone sets the flag, with no command to the board. It is what makes the following
  // Start refuse to play the old timing.
  EXPECT_TRUE(window._otf_reload_required);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("需要重新上传 OTF 图案"));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    drain(window);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  run_from_page();
  // The images still match those held by the board, so only the timing rows are sent again.
  EXPECT_EQ(last_reuse_mode(window), "lut_only");
  // Repeats the edit from the page in the expected rows, so that the comparison is made with 40000
  // µs and not with the former 30000.
  rows[1] = row_of(1, 40000, 1000);
  expect_board_holds(window, rows, true);
  // Unchanged, a second run only reorders the resident LUT.
  stop_from_page();
  run_from_page();
  EXPECT_EQ(last_reuse_mode(window), "lut_reorder");

  // "Next frame and hold" steps from the first frame: after two presses frame 2 of three is held,
  // marked on the page, with no box.
  for (int expected : {0, 1}) {
    ScriptedPrompts prompts;
    QTest::mouseClick(window.sequence->next_hold_btn, Qt::LeftButton);
    // The job's kind tells its handlers that this is a software step, which reports on the page
    // and in the status bar and opens no success box.
    EXPECT_EQ(window._otf_job_kind, QStringLiteral("软件单步保持"));
    finish_job(window);
    EXPECT_TRUE(prompts.records().empty());
    // The held frame counts from 0, while the status text counts from 1. After the second press
    // held_frame() is 1 and the text says 2/3.
    EXPECT_EQ(window.sequence->held_frame(), expected);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("软件单步已保持第 2/3 帧：")));
  const auto state = board.display->state();
  ASSERT_TRUE(state.lut_configuration);
  // Holding loads a LUT with a single entry in place of the three rows, so the full sequence is no
  // longer what the board would play.
  EXPECT_EQ(state.lut_configuration->num_entries, 1);
  save_screenshot(*window.sequence, "otf_sequence_page_frame_held");
}

// Checks the hold without a window: first how a row is changed for holding, then the range of the
// frame index, then the run on the board.
TEST_F(OtfWindowTest, HoldJobCompilesOnlyTheChosenFrameWithItsOwnTiming) {
  const auto patterns = snapshot_patterns(three_patterns());
  // The second row has every feature that a hold must drop: an external trigger, dark time, a
  // camera capture and a DAQ marker.
  const std::vector<PatternLUTEntry> rows = {
      row_of(0), PatternLUTEntry({.pattern_index = 2,
                                  .exposure_us = 40000,
                                  .dark_time_us = 500,
                                  .trigger_type = TriggerType::EXTERNAL_POSITIVE,
                                  .capture_camera = true,
                                  .daq_marker = 3})};
  // The row is made to stay lit by itself. It needs no outside trigger, has no dark gap and no
  // clearing, sends no signals to accessories, and keeps only its exposure of 40000 µs.
  const PatternLUTEntry held = hold_frame_row(rows[1]);
  EXPECT_EQ(held.trigger_type, TriggerType::INTERNAL);
  EXPECT_EQ(held.dark_time_us, 0);
  EXPECT_FALSE(held.clear_after_exposure);
  EXPECT_TRUE(held.disable_trigger2);
  EXPECT_FALSE(held.capture_camera);
  EXPECT_FALSE(held.daq_marker);
  EXPECT_EQ(held.exposure_us, 40000);

  auto client = board.make_client();
  client->connect();
  // The exception is caught to compare its text and then thrown again, so that EXPECT_THROW can
  // check its type as well. With two rows, index 2 is the first one out of range.
  EXPECT_THROW(
      {
        try {
          _compile_and_hold_editor_frame(*client, patterns, rows, 2, {});
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "frame_index must be 0..1, got 2");
          throw;
        }
      },
      ValueError);
  // A new residency record knows of no images on the board, so this hold cannot rely on an earlier
  // upload.
  const auto result = _compile_and_hold_editor_frame(
      *client, patterns, rows, 1, {.residency = std::make_shared<workflow::OTFDeviceResidency>()});
  EXPECT_TRUE(result.sequencer_running);
  EXPECT_EQ(board.display->state().lut_configuration->num_entries, 1);
  client->disconnect();
}

// ---- External trigger ----

TEST_F(OtfWindowTest, ExternalTriggerPreflightRefusesUnknownOrShortPeriodsAndNotesBorderline) {
  gui::MainWindow& window = ready_window();
  // delay 105 + exposure 20000 + dark 1000: the slowest external row needs 21105 µs.
  set_sequence(window, {row_of(0, 20000, 1000, TriggerType::EXTERNAL_POSITIVE), row_of(1)});
  struct Case {
    std::int64_t period;
    QString title;
    bool borderline;
  };
  // The periods lie around the minimum of 21105 µs. Zero stands for unknown, 21104 is 1 µs short,
  // 21105 is allowed with a note that it is borderline, and 21115 is allowed without the note.
  for (const Case& c :
       std::vector<Case>{{0, QStringLiteral("外部触发周期尚未验证"), false},
                         {21104, QStringLiteral("外部触发周期过短，已阻止启动"), false},
                         {21105, QStringLiteral("外部触发启动前确认"), true},
                         {21115, QStringLiteral("外部触发启动前确认"), false}}) {
    SCOPED_TRACE(c.period);
    window.sequence->set_external_trigger_period_us(c.period);
    ScriptedPrompts prompts;
    const bool asks = c.title == QStringLiteral("外部触发启动前确认");
    // Periods that are too short or unknown end in a warning with no way to go on. The allowed
    // ones ask, and answering No makes sure that no case submits a job.
    prompts.answer(asks ? PromptKind::QUESTION : PromptKind::WARNING, c.title, QMessageBox::No);
    window._on_run_sequence();
    ASSERT_EQ(prompts.records().size(), 1u);
    if (asks) {
      EXPECT_EQ(prompts.records()[0].text.contains(QStringLiteral("⚠ 当前仅高于理论下限")),
                c.borderline);
    }
    // Declining must leave no timing evidence behind, or a later run could use a confirmation that
    // was never given.
    EXPECT_FALSE(workflow::external_timing_token());
    EXPECT_FALSE(window._otf_future);
  }
}

// Timing evidence is tied to the settings it was worked out from. Changing one of them after the
// confirmation must stop the job before its first command.
TEST_F(OtfWindowTest, EvidenceMadeStaleBeforeSubmissionFailsTheJobWithoutDeviceTraffic) {
  gui::MainWindow& window = ready_window();
  set_sequence(window, {row_of(0, 20000, 1000, TriggerType::EXTERNAL_POSITIVE)});
  // 30000 µs is well above the 21105 µs this row needs, so the preflight passes and the later
  // failure can only come from the changed delay.
  window.sequence->set_external_trigger_period_us(30000);
  board.board->clear_command_log();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("外部触发启动前确认"), QMessageBox::Yes);
  // The operator changes the TRIG_IN_1 delay while the run confirmation is open.
  prompts.expect(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                 [&](const gui::PromptRequest&) {
                   // Changing the delay inside the answer to the second question places the edit
                   // after the preflight has been confirmed and before the job is submitted.
                   window.triggers->set_input_state(
                       1, support::Map{{"delay_us", 200}, {"falling_edge", false}});
                   gui::PromptAnswer answer;
                   answer.button = QMessageBox::Yes;
                   return answer;
                 });
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("OTF事务失败"));
  window._on_run_sequence();
  finish_job(window);
  EXPECT_TRUE(prompts.records().back().text.startsWith(QStringLiteral("外部触发预检证据已失效")));
  // The log is empty, so not even a rollback command was sent. The check runs before the job
  // touches the device.
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  // The evidence is gone after the failure, so a retry has to go through the preflight again.
  EXPECT_FALSE(workflow::external_timing_token());
}

// Calls the job directly with evidence that is absent or differs in one respect, to show that the
// job checks it by itself and does not rely on the window.
TEST_F(OtfWindowTest, CompileJobRefusesMismatchedEvidenceBeforeAnyTraffic) {
  auto client = board.make_client();
  client->connect();
  const auto patterns = snapshot_patterns(three_patterns());
  const std::vector<PatternLUTEntry> rows = {
      row_of(0, 20000, 1000, TriggerType::EXTERNAL_POSITIVE)};
  // Builds evidence that fits the rows at a period of 30000 µs and stores it as the current token.
  // Only the repeat flag and the delay vary, so each case differs from the run in a single point.
  const auto bound_token = [&](bool repeat, std::int64_t delay) {
    support::Map token = workflow::_external_timing_analysis(rows, 30000, delay, repeat);
    // The signature ties the evidence to these very rows. It matches in both cases that store a
    // token, so the refusal must come from the flag or the delay.
    token.set("plan_signature", workflow::_entry_plan_signature(rows));
    token.set("repeat", repeat);
    token.set("trigger_callback_bound", true);
    workflow::with_external_timing_token([&](std::optional<support::Map>& t) { t = token; });
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  for (const Case& c : std::vector<Case>{{"no evidence", [] {}},
                                         {"other repeat flag", [&] { bound_token(false, 105); }},
                                         {"other delay", [&] { bound_token(true, 200); }}}) {
    SCOPED_TRACE(c.name);
    c.arrange();
    board.board->clear_command_log();
    // The job runs with repeat on and a delay of 105 µs, which neither the token for repeat off
    // nor the one for 200 µs matches.
    EXPECT_THROW(_compile_and_run_editor_sequence(
                     *client, patterns, rows, {.repeat = true, .trigger_input_1_delay_us = 105}),
                 RuntimeError);
    EXPECT_TRUE(board.board->command_log().empty());
    // A refused job also removes the token, so each case starts without evidence and none can slip
    // through on a token left by the one before.
    EXPECT_FALSE(workflow::external_timing_token());
  }
  client->disconnect();
}

// ---- Before-start composition ----

TEST(BeforeStart, AFailedAccessoryStartStopsSupervisionBeforeTheErrorGoesOn) {
  std::vector<std::string> trace;
  // Arming returns the number of frames the run may play, 7 here. The composed step has to hand
  // this number on to the run.
  const auto arm = [&] {
    trace.push_back("arm");
    return workflow::FrameBound(7);
  };
  // The composed step arms first and starts the accessories second. If the accessories throw,
  // supervision is stopped and the same error goes on to the caller.
  const auto step = gui::compose_before_start(
      arm,
      [&] {
        trace.push_back("accessories");
        throw RuntimeError("camera refused");
      },
      [&] { trace.push_back("stop_supervision"); });
  EXPECT_THROW(step(), RuntimeError);
  // The order matters: supervision was already armed when the accessory failed, so it has to be
  // stopped or it would go on watching a run that never starts.
  EXPECT_EQ(trace, (std::vector<std::string>{"arm", "accessories", "stop_supervision"}));

  // The frames the arm allows go on to the run.
  trace.clear();
  // A null accessory step is simply skipped. On success supervision is not stopped, because it has
  // to last for the run.
  EXPECT_EQ(gui::compose_before_start(arm, nullptr, [&] { trace.push_back("stop_supervision"); })(),
            7);
  EXPECT_EQ(trace, std::vector<std::string>{"arm"});
}

// ---- Sessions ----

TEST_F(OtfWindowTest, SessionPolicyDecidesWhetherARunStartsOrAsks) {
  QSettings settings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
  // Written before the window opens, since the window takes its policy from the stored settings.
  // Text is read without regard to case or surrounding blanks, so " On " counts as true.
  settings.setValue(QStringLiteral("recording/prompt_without_session"), QStringLiteral(" On "));
  // The number 2 is not accepted as true, so auto-recording is expected to be off.
  settings.setValue(QStringLiteral("recording/auto_record_otf_performance"), 2);
  // Brings the values to the store at once, so the window's own settings object can see them.
  settings.sync();
  gui::MainWindow& window = ready_window();
  EXPECT_TRUE(window._session_recording_policy.prompt_without_session);
  EXPECT_FALSE(window._session_recording_policy.auto_record_otf_performance);

  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("尚未开始实验 Session"),
                   QMessageBox::Cancel);
    window._on_upload_pattern(QByteArray(DMD_RASTER_BYTES, '\0'));
    EXPECT_TRUE(prompts.records()[0].text.startsWith(QStringLiteral("即将执行：单帧 OTF 上传")));
  }
  EXPECT_FALSE(window._otf_future);
  EXPECT_TRUE(board.board->command_log().empty());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("尚未开始实验 Session"), QMessageBox::No);
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    window._on_upload_pattern(QByteArray(DMD_RASTER_BYTES, '\0'));
    finish_job(window);
  }
  EXPECT_FALSE(window._session_recorder->active());
  // The upload succeeded, yet with auto-recording off the log stays empty, and without a session
  // no other record is made either.
  EXPECT_TRUE(window._otf_performance_log->events().empty());

  // A sequence run refused at the question keeps the frame that 下一帧并保持 holds.
  set_sequence(window, {row_of(0), row_of(1)});
  window.sequence->set_held_frame(1);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    // The run confirmation comes before the session question, so the operator has already agreed
    // to the run when the second answer cancels it.
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::QUESTION, QStringLiteral("尚未开始实验 Session"),
                   QMessageBox::Cancel);
    window._on_run_sequence();
  }
  EXPECT_FALSE(window._otf_future);
  EXPECT_TRUE(board.board->command_log().empty());
  // The held frame may only be cleared once a run is really submitted. A cancelled run leaves the
  // board still showing it.
  EXPECT_EQ(window.sequence->held_frame(), 1);

  // The session page's change is stored under the four keys.
  window._on_session_recording_policy_changed(
      {.auto_record_otf_performance = true, .auto_manage_sequence_session = true});
  // A new settings object reads what was stored, not what the window remembers.
  QSettings stored(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
  // The new policy leaves this field at its default of false, which overwrites the " On " written
  // at the start.
  EXPECT_EQ(stored.value(QStringLiteral("recording/prompt_without_session")).toBool(), false);
  EXPECT_EQ(stored.value(QStringLiteral("recording/auto_manage_sequence_session")).toBool(), true);
  EXPECT_EQ(status_message(window), QStringLiteral("记录策略已保存"));

  // A sequence run starts an owned session, which ends with the sequence.
  set_sequence(window, {row_of(0), row_of(1)});
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
    window._on_run_sequence();
    // The session is already active before the job has finished, so the compile and upload events
    // fall inside it.
    EXPECT_TRUE(window._session_recorder->active());
    EXPECT_TRUE(window._auto_sequence_session_owned);
    finish_job(window);
  }
  const auto events = window._session_recorder->snapshot().events;
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(e.category + "/" + e.action);
  // Only the relative order is checked, so other events may stand between these four.
  expect_in_order(actions, {"session/start", "session/auto_start",
                            "sequence/compile_upload_started", "otf/upload_and_start_succeeded"});
  // Stopping the pattern also ends the session, because the run started it. Once the session is
  // closed the ownership flag is cleared as well.
  window._on_pattern_stop();
  drain(window);
  EXPECT_FALSE(window._session_recorder->active());
  EXPECT_FALSE(window._auto_sequence_session_owned);
}

// The session page's buttons drive the window's session: a real single-frame upload inside it
// becomes one "OTF 性能" row, which the scheme-1 export writes.
TEST_F(OtfWindowTest, ASessionStartedOnItsPageRecordsARealUploadThatExportsAsSchemeOne) {
  gui::MainWindow& window = ready_window();
  window.show();
  gui::SessionTab& page = *window.session_tab;
  window._navigate_to_page(QStringLiteral("session"));
  QTest::mouseClick(page.start_btn, Qt::LeftButton);
  ASSERT_TRUE(window._session_recorder->active());
  EXPECT_TRUE(page.stop_btn->isEnabled());

  window._navigate_to_page(QStringLiteral("pattern"));
  window.editor->_on_tool_clicked(QStringLiteral("rect"));
  // Draws one rectangle so that the upload carries a real image.
  dmd_drag(*window.editor->canvas, {200, 150}, {520, 400});
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
    finish_job(window);
  }
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);

  window._navigate_to_page(QStringLiteral("session"));
  page.refresh();
  QTableView* table = page.performance_view->performance_table;
  // The log and the session have both recorded this upload, yet the table shows one row, since the
  // view takes its rows from one source and does not join them.
  ASSERT_EQ(table->model()->rowCount(), 1);
  const QStringList row = row_texts(table, 0);
  EXPECT_EQ(row[2], QStringLiteral("冷启动/完整上传"));
  EXPECT_EQ(row[3], QStringLiteral("1 / 1"));
  bool measured = false;
  // An unmeasured cell would be text and turn measured to false, so the flag separates a real time
  // from a failed conversion that yields 0.
  EXPECT_GT(row[8].toDouble(&measured), 0.0);  // T_usb, timed on the worker
  EXPECT_TRUE(measured) << row[8].toStdString();
  page.views->setCurrentIndex(page.views->indexOf(page.performance_view));
  save_screenshot(page, "otf_session_page_after_upload");

  TempDir dir;
  const std::filesystem::path out = dir / "scheme1.csv";
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出方案一标准 CSV"),
                   QString::fromStdString(out.string()));
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("方案一 CSV 已导出"));
    QTest::mouseClick(page.performance_view->export_scheme1_btn, Qt::LeftButton);
  }
  const std::string bytes = read_file(out);
  ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  const QStringList lines =
      QString::fromStdString(bytes.substr(3)).split(QStringLiteral("\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  // Trimming removes a carriage return left by the split on line feeds, which would otherwise stay
  // on the last field.
  const QStringList fields = lines[1].trimmed().split(',');
  ASSERT_EQ(fields.size(), 20);
  EXPECT_EQ(fields[3], QStringLiteral("DLP6500"));
  EXPECT_EQ(fields[4], QStringLiteral("1"));                      // patterns
  EXPECT_EQ(fields[5], QStringLiteral("1"));                      // images
  // The table rounds to three decimals while the file has more, so the two may differ by up to
  // half of the last digit shown, 0.0005 ms.
  EXPECT_NEAR(fields[11].toDouble(), row[8].toDouble(), 0.0005);  // the table shows 3 decimals
  EXPECT_EQ(fields[12], QString());  // the bus time is only known from a capture
  EXPECT_EQ(fields[19], QStringLiteral("success_full_upload"));

  QTest::mouseClick(page.stop_btn, Qt::LeftButton);
  EXPECT_FALSE(window._session_recorder->active());
  std::vector<std::string> actions;
  for (const auto& e : window._session_recorder->snapshot().events)
    actions.push_back(e.category + "/" + e.action);
  // Start and stop enclose the upload, which shows that the upload was recorded while the session
  // started by the button was open.
  expect_in_order(actions, {"session/start", "otf/upload_and_start_succeeded", "session/stop"});
}

// Fluorescence settings the session record refuses stop every start of a session with a warning
// naming the setting: the run is refused before the board hears of it, leaves the resident content
// startable and the controls free, and the next run with valid settings goes.
TEST_F(OtfWindowTest, FluorescenceSettingsASessionRefusesStopTheRunBeforeTheBoard) {
  gui::MainWindow& window = ready_window();
  window.show();
  set_sequence(window, {row_of(0), row_of(1)});
  // With this option on, an upload or a run starts a session by itself, so all three buttons lead
  // to the same check of the fluorescence settings.
  QTest::mouseClick(window.session_tab->auto_start_check, Qt::LeftButton);
  ASSERT_TRUE(window._session_recording_policy.auto_start_session_on_run);
  gui::FluorescenceAnalysisTab& fluorescence = *window.fluorescence;
  // The valid values are saved so that every spoiled setting can be undone before the next run.
  const double low = fluorescence.contrast_low_spin->value();
  const double high = fluorescence.contrast_high_spin->value();
  const QString channels = fluorescence.channels_edit->text();

  // spoil makes a single setting invalid through its widget, and refusal is the reason that the
  // warning must give for it.
  struct Setting {
    const char* name;
    std::function<void()> spoil;
    const char* refusal;
  };
  // The limits are each crossed once: a low of 60 above a high of 50, a name of 65 characters
  // where 64 are allowed, and no channel where at least one is needed.
  const Setting settings[] = {
      {"contrast low above high",
       [&] {
         fluorescence.contrast_low_spin->setValue(60.0);
         fluorescence.contrast_high_spin->setValue(50.0);
       },
       "显示对比度百分位必须满足 0 ≤ low < high ≤ 100"},
      {"65-character channel",
       [&] { fluorescence.channels_edit->setText(QString(65, QLatin1Char('c'))); },
       "波长/通道名称不能为空且不能超过 64 个字符"},
      {"empty channel field", [&] { fluorescence.channels_edit->clear(); },
       "多波长通道数必须位于 1..32"},
  };
  // The three ways to start a session. ask scripts the questions that come earlier, which only the
  // multi-frame run has.
  struct Run {
    const char* name;
    std::function<void(ScriptedPrompts&)> ask;  // the questions before the session starts
    QPushButton* button;
    const char* success;  // the box of a run that went; none for a session alone
  };
  const auto confirm = [](ScriptedPrompts& prompts) {
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
  };
  const Run runs[] = {
      {"开始 Session", [](ScriptedPrompts&) {}, window.session_tab->start_btn, nullptr},
      {"single-frame upload", [](ScriptedPrompts&) {}, window.editor->upload_btn,
       "OTF 单帧运行成功"},
      {"multi-frame run", confirm, window.sequence->run_btn, "OTF 多帧序列运行成功"},
  };
  // Makes one complete run with valid settings, then ends the session and stops the pattern, so
  // that the next case again begins without a session and with a stopped board.
  const auto run_valid = [&](const Run& run) {
    {
      ScriptedPrompts prompts;
      run.ask(prompts);
      // Starting only a session opens no success box, so nothing is scripted for it.
      if (run.success) prompts.answer(PromptKind::INFORMATION, QString::fromUtf8(run.success));
      QTest::mouseClick(run.button, Qt::LeftButton);
      finish_job(window);
    }
    EXPECT_TRUE(window._session_recorder->active());
    window._on_stop_session();
    window._on_pattern_stop();
    drain(window);
  };
  // Resident content on the board that a refused run must leave startable.
  run_valid(runs[2]);
  ASSERT_FALSE(window._otf_reload_required);

  for (const Run& run : runs) {
    for (const Setting& setting : settings) {
      SCOPED_TRACE(std::string(run.name) + " / " + setting.name);
      setting.spoil();
      board.board->clear_command_log();
      // The state and the job kind are noted before the click, because a refusal has to leave both
      // exactly as they were.
      const DeviceState state = window._state_machine.state();
      const QString job_kind = window._otf_job_kind;
      {
        ScriptedPrompts prompts;
        run.ask(prompts);
        prompts.answer(PromptKind::WARNING, QStringLiteral("无法开始 Session"));
        QTest::mouseClick(run.button, Qt::LeftButton);
        // The warning is the last box. For the multi-frame run it follows the confirmation, so the
        // session check comes after the operator has agreed.
        EXPECT_EQ(prompts.records().back().text,
                  QStringLiteral("荧光分析设置无效：") + QString::fromUtf8(setting.refusal));
      }
      EXPECT_TRUE(board.board->command_log().empty());
      EXPECT_FALSE(window._session_recorder->active());
      EXPECT_FALSE(window._otf_future);
      // The resident content is still the one from the valid run, so the refusal must neither
      // demand a reload nor drop its safety estimate.
      EXPECT_FALSE(window._otf_reload_required);
      EXPECT_FALSE(window._pending_safety_estimate);
      EXPECT_TRUE(window._resident_safety_estimate);
      EXPECT_EQ(window._otf_job_kind, job_kind);
      EXPECT_EQ(window._state_machine.state(), state);
      EXPECT_TRUE(run.button->isEnabled());
      EXPECT_TRUE(window.sequence->run_btn->isEnabled());

      fluorescence.contrast_low_spin->setValue(low);
      fluorescence.contrast_high_spin->setValue(high);
      fluorescence.channels_edit->setText(channels);
      // A valid run straight after the refusal shows that nothing was left locked or half started,
      // and it renews the resident content for the next case.
      run_valid(run);
    }
  }
}

// Turns rows into the planned ROI levels and trigger events of a session, without any upload. One
// row names pattern 7, which does not exist.
TEST_F(OtfWindowTest, PlannedTimelinesFollowTheRows) {
  gui::MainWindow& window = open_window();
  window.editor->replace_patterns(
      {std::make_shared<pm::Pattern>("P", std::vector<pm::ROIPtr>{rect(0, 0, 10, 10, "spot")}),
       std::make_shared<pm::Pattern>("Q", std::vector<pm::ROIPtr>{rect(5, 5, 10, 10)})});
  std::vector<PatternLUTEntry> rows = {row_of(0, 5000, 5000), row_of(7, 5000, 5000),
                                       row_of(1, 5000, 5000)};
  // A row is changed by copying its fields, setting one and building a new row from them.
  PatternLUTEntryFields out = rows[2].fields();
  out.trigger_out_1 = true;
  rows[2] = PatternLUTEntry(out);
  window._record_planned_roi_timeline(window.editor->get_patterns(), rows, {});
  EXPECT_TRUE(window._session_recorder->snapshot().roi_samples.empty());  // no session yet

  window._on_start_session();
  ASSERT_TRUE(window._session_recorder->active());
  window._record_planned_roi_timeline(window.editor->get_patterns(), rows, {});
  window._record_planned_trigger_timeline(rows);
  const auto snapshot = window._session_recorder->snapshot();
  std::vector<std::tuple<std::string, double, double>> samples;
  // With 5 ms of exposure and 5 ms of dark time, spot is at 255 from 0 to 5 ms and at 0 from 5 to
  // 10 ms. The row for pattern 7 is skipped, so the unnamed ROI of the third row starts at 10 ms
  // and not at 20.
  for (const auto& s : snapshot.roi_samples)
    samples.emplace_back(s.roi_name, s.timeline_ms, s.value);
  // The row naming a missing pattern takes no time.
  EXPECT_EQ(samples, (std::vector<std::tuple<std::string, double, double>>{{"spot", 0, 255},
                                                                           {"spot", 5, 255},
                                                                           {"spot", 5, 0},
                                                                           {"spot", 10, 0},
                                                                           {"ROI 1", 10, 255},
                                                                           {"ROI 1", 15, 255},
                                                                           {"ROI 1", 15, 0},
                                                                           {"ROI 1", 20, 0}}));
  EXPECT_EQ(snapshot.roi_samples[0].unit, "gray");
  EXPECT_EQ(snapshot.roi_samples[0].source, "planned_stimulus_grayscale");
  std::vector<std::string> triggers;
  // Each row gives a TRIG_OUT_2 pulse, including the one with the unknown pattern. The third row
  // has trigger_out_1 set, so its gate is listed before its pulse.
  for (const auto& t : snapshot.trigger_events) triggers.push_back(t.source + "/" + t.event_type);
  EXPECT_EQ(triggers, (Strings{"DLPC900 TRIG_OUT_2/planned_frame_pulse",
                               "DLPC900 TRIG_OUT_2/planned_frame_pulse",
                               "DLPC900 TRIG_OUT_1/planned_pattern_gate",
                               "DLPC900 TRIG_OUT_2/planned_frame_pulse"}));
  EXPECT_EQ(snapshot.metadata.at("software_version").as_text(), "0.19.3");

  // Starting again changes nothing; stopping twice only clears the ownership.
  const std::string id = window._session_recorder->session_id();
  // A second start while a session is active keeps the session and its identifier, so nothing
  // recorded so far is cut off.
  window._on_start_session();
  EXPECT_EQ(window._session_recorder->session_id(), id);
  window._on_stop_session();
  // The flag is set by hand with no session active. Stopping must clear it even then, or a later
  // sequence stop would act on a session it does not own.
  window._auto_sequence_session_owned = true;
  window._on_stop_session();
  EXPECT_FALSE(window._auto_sequence_session_owned);
}

// A planned curve is in mW/mm² only where the ROI's dose is priced: every LED the row lights
// covered at the current the board runs it at. Elsewhere it stays in gray levels.
TEST_F(OtfWindowTest, PlannedIrradianceFollowsTheRuleThatPricesTheDose) {
  gui::MainWindow& window = open_window();
  domain::OpticalCalibration blue;
  blue.calibration_id = "blue";
  blue.name = "blue";
  blue.bit_depth = 1;
  // Full gray is worth 2.0 mW/mm² in this profile, which is the level expected for a lit ROI when
  // the profile applies.
  blue.points = {{0, 0.0}, {255, 2.0}};
  blue.verified = true;
  // The signal is emitted as the optics page would emit it, so the window takes over the profile
  // by its usual path.
  emit window.optics->calibrations_changed({blue}, QStringLiteral("blue"));
  window.editor->replace_patterns(
      {std::make_shared<pm::Pattern>("P", std::vector<pm::ROIPtr>{rect(0, 0, 10, 10)})});
  window._on_start_session();
  struct Case {
    const char* name;
    LedCurrents currents;
    LEDChannel leds;
    double value;
    std::string unit;
  };
  // Only the first case meets the whole rule. The others each break one part: the current is
  // unknown, it is 255 instead of 128, or red is lit as well and no profile covers it.
  const std::vector<Case> cases = {
      {"blue at its current", {.blue = 128}, LEDChannel::BLUE, 2.0, "mW/mm²"},
      {"blue current unknown", {}, LEDChannel::BLUE, 255, "gray"},
      {"blue at another current", {.blue = 255}, LEDChannel::BLUE, 255, "gray"},
      {"red lit without a profile",
       {.red = 128, .blue = 128},
       LEDChannel::RED | LEDChannel::BLUE,
       255,
       "gray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window._confirmed_led_currents = c.currents;
    // All cases record into the same session, so the earlier count marks where the samples of this
    // case begin.
    const std::size_t before = window._session_recorder->snapshot().roi_samples.size();
    window._record_planned_roi_timeline(
        window.editor->get_patterns(),
        {PatternLUTEntry({.exposure_us = 5000, .led_select = c.leds})}, {});
    const auto samples = window._session_recorder->snapshot().roi_samples;
    // One ROI in one row adds four samples, a start and an end for the lit and for the dark part.
    // The first of them holds the lit level that is compared below.
    ASSERT_EQ(samples.size(), before + 4);
    EXPECT_EQ(samples[before].value, c.value);
    EXPECT_EQ(samples[before].unit, c.unit);
  }
}

}  // namespace
}  // namespace dlpc900::testing::otf_runs_test
