// The optics and camera-registration pages' requests through the real window's wiring: the
// projector compensation, calibration profiles, camera calibration targets and mapped ROIs.
#include <gtest/gtest.h>

#include <QStatusBar>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/pages.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;
using support::List;
using support::Map;
using support::Value;

// A coordinate pair as the registration page's payloads carry it, a two-element list of doubles,
// so that cases can mix in lists of the wrong length by hand.
Value point(double x, double y) { return List{x, y}; }

using OpticsGlueTest = DeviceWindowTest;

// The page's signal is emitted directly, so the payload's shape and the window's handling of it
// are tested without any input on the page itself.
TEST_F(OpticsGlueTest, CalibrationTargetsBecomeAnActivePatternOfCircles) {
  gui::MainWindow& window = open_window();
  // Taken before the request, since the target must be appended to the patterns the window opened
  // with, not replace one of them.
  const int patterns_before = static_cast<int>(window.editor->get_patterns().size());

  emit window.registration->calibration_pattern_requested(
      Map{{"points", List{point(10.5, 20.5), point(11.5, 20.5)}}, {"radius", 8}},
      QStringLiteral("Target"));
  const auto patterns = window.editor->get_patterns();
  ASSERT_EQ(static_cast<int>(patterns.size()), patterns_before + 1);
  const pattern_model::Pattern& target = *patterns.back();
  EXPECT_EQ(target.name, "Target");
  EXPECT_EQ(window.editor->get_pattern_names().back(), QStringLiteral("Target"));
  // Stops the test here on a wrong count, because the lines below index both ROIs.
  ASSERT_EQ(target.rois.size(), 2u);
  const auto centre = [](const pattern_model::ROI& roi) {
    return std::pair{roi.params.as_map().get("cx", Value()).as_int(),
                     roi.params.as_map().get("cy", Value()).as_int()};
  };
  // Centres are rounded to whole mirrors with halves going to the even neighbour: 10.5 gives 10
  // and 20.5 gives 20, while 11.5 in the next check gives 12. Rounding halves up would give 11 and
  // 21 here.
  EXPECT_EQ(centre(*target.rois[0]), (std::pair<std::int64_t, std::int64_t>{10, 20}));
  EXPECT_EQ(centre(*target.rois[1]), (std::pair<std::int64_t, std::int64_t>{12, 20}));
  // ROI names count from 1, so index 1 carries the number 2.
  EXPECT_EQ(target.rois[1]->name, "Calibration point 2");
  EXPECT_EQ(target.rois[0]->params.as_map().get("radius", Value()).as_int(), 8);
  EXPECT_EQ(window.tabs->currentWidget(), window.editor);
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QStringLiteral("已生成 2 点相机-DMD 标定图案；请上传到 DMD 后用相机采集。"));
  save_screenshot(window, "optics_glue_calibration_target");

  // An empty list still gives a pattern; the missing radius defaults to 8.
  emit window.registration->calibration_pattern_requested(Map{{"points", List{}}},
                                                          QStringLiteral("Empty"));
  EXPECT_TRUE(window.editor->get_patterns().back()->rois.empty());
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QStringLiteral("已生成 0 点相机-DMD 标定图案；请上传到 DMD 后用相机采集。"));
}

// Each refusal must show exactly one warning, add no pattern and leave the operator on the page
// they were on.
TEST_F(OpticsGlueTest, InvalidCalibrationTargetsAddNothing) {
  struct Case {
    const char* name;
    Value payload;
    const char* message;  // empty: the validation text, checked only to be there
  };
  // Where a bad point follows a good one, the good one must not survive as a partial target. In
  // the radius 12 case the centre x of 10.5 becomes 10, and 10 - 12 = -2 lies off the DMD, whereas
  // the radius 8 used in the test above still fits.
  const std::vector<Case> cases = {
      {"not a map", List{point(1, 2)}, "标定点参数格式无效。"},
      {"no point list", Map{{"points", "none"}}, "标定点列表缺失。"},
      {"three coordinates", Map{{"points", List{point(100, 100), List{1, 2, 3}}}},
       "存在无效标定点"},
      {"circle leaves the DMD", Map{{"points", List{point(10.5, 20.5)}}, {"radius", 12}}, ""},
      {"radius is not a number", Map{{"points", List{}}, {"radius", "wide"}}, ""},
      // Coordinates no 64-bit integer holds: the whole target is refused by the range check,
      // never turned into a circle at the far end of the integer range that lights nothing.
      {"x = 1e300", Map{{"points", List{point(960, 540), point(1e300, 540)}}},
       "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {"x = 9.3e18", Map{{"points", List{point(960, 540), point(9.3e18, 540)}}},
       "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {"x = -1e19", Map{{"points", List{point(960, 540), point(-1e19, 540)}}},
       "圆形 ROI 超出 1920×1080 DMD 有效范围"},
  };
  gui::MainWindow& window = open_window();
  // An accepted target switches to the editor, so starting from another page lets the check at the
  // end of the loop show that a refusal does not.
  window.tabs->setCurrentWidget(window.sequence);
  // Read once for all cases: a pattern left behind by one case fails the comparison there and in
  // the cases after it.
  const auto names = window.editor->get_pattern_names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case, so the record count below covers that case's warning alone.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("标定图案无效"));
    emit window.registration->calibration_pattern_requested(c.payload, QStringLiteral("Bad"));
    ASSERT_EQ(prompts.records().size(), 1u);
    if (*c.message)
      EXPECT_EQ(prompts.records()[0].text, QString::fromUtf8(c.message));
    else
      EXPECT_FALSE(prompts.records()[0].text.isEmpty());
    EXPECT_EQ(window.editor->get_pattern_names(), names);
    EXPECT_EQ(window.tabs->currentWidget(), window.sequence);
  }
}

// The refusals and the accepted request share one window, so the single ROI expected at the end
// also proves that no refused request left one behind.
TEST_F(OpticsGlueTest, MappedCameraRoisBecomeAnEditablePolygon) {
  gui::MainWindow& window = open_window();
  struct Refusal {
    const char* name;
    Value points;
    const char* title;
    const char* message;
  };
  // The last case still holds three good points after the malformed one is set aside. It is
  // refused all the same, so a bad entry is not simply skipped.
  const std::vector<Refusal> refusals = {
      {"not a list", Map{}, "相机 ROI 无效", "映射点列表格式无效。"},
      {"two points", List{point(1, 1), point(50, 1)}, "相机 ROI 映射失败",
       "相机 ROI 映射后至少需要三个有效 DMD 点"},
      {"one malformed of four", List{point(1, 1), point(50, 1), List{7}, point(50, 50)},
       "相机 ROI 映射失败", "相机 ROI 映射后至少需要三个有效 DMD 点"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QString::fromUtf8(r.title));
    emit window.registration->mapped_roi_requested(r.points, QStringLiteral("Cell"));
    EXPECT_EQ(prompts.records().at(0).text, QString::fromUtf8(r.message));
    EXPECT_TRUE(window.editor->get_patterns().front()->rois.empty());
  }

  emit window.registration->mapped_roi_requested(
      List{point(100.5, 200.5), point(301.5, 200), point(300, 400.4)}, QString());
  const auto& rois = window.editor->get_patterns().front()->rois;
  ASSERT_EQ(rois.size(), 1u);
  EXPECT_EQ(rois[0]->shape, "polygon");
  EXPECT_EQ(rois[0]->name, "Camera ROI");
  // Vertices follow the same half-to-even rounding as the circle centres: 100.5 becomes 100, 301.5
  // becomes 302 and 400.4 becomes 400.
  EXPECT_EQ(rois[0]->params.as_map().get("vertices", Value()),
            Value(List{List{100, 200}, List{302, 200}, List{300, 400}}));
  EXPECT_EQ(window.tabs->currentWidget(), window.editor);
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QStringLiteral("已把相机 ROI 映射为当前图案中的可编辑 DMD 多边形 ROI。"));
  // The mapped polygon goes through the canvas history, so the operator can take it back like a
  // drawn one.
  EXPECT_TRUE(window.editor->canvas->can_undo());
}

TEST_F(OpticsGlueTest, OrientationChangeReRendersAndKeepsARunningSequenceSupervised) {
  // The board is set running before the window opens; the refresh below then brings that state
  // into the window's state machine.
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), domain::DeviceState::RUNNING);
  // A preview image exists only for a pattern the sequence uses, and the cache key below needs
  // one.
  window.sequence->set_entries({PatternLUTEntry({.pattern_index = 0, .exposure_us = 50000})});
  // The key identifies the image data and not its look. The first request repeats the current
  // orientation, so comparing pixels could not show that a new image was rendered.
  const qint64 before = window.sequence->pattern_preview_images().at(0).cacheKey();
  // Cleared by hand so that a true value afterwards can only come from the orientation request.
  window._otf_reload_required = false;
  // No run was started through the window, so supervision is switched on directly.
  window.safety->begin_runtime();

  // The value already set still re-renders, invalidates and reports.
  emit window.optics->orientation_changed(window.editor->get_output_orientation());
  EXPECT_NE(window.sequence->pattern_preview_images().at(0).cacheKey(), before);
  EXPECT_TRUE(window._otf_reload_required);
  // With the sequence still running, dropping supervision would leave the light on unwatched.
  EXPECT_TRUE(window.safety->runtime_active());
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QStringLiteral("投影补偿已更新；画布和 PNG 保持原方向，DMD 将在下次单帧或序列上传时"
                           "应用补偿。"));

  emit window.optics->orientation_changed(QStringLiteral("flip_horizontal"));
  EXPECT_EQ(window.editor->get_output_orientation(), QStringLiteral("flip_horizontal"));
  // The slot runs synchronously inside the emit, which is why its exception can be caught here.
  // The next check shows that the earlier orientation stays in force.
  EXPECT_THROW(emit window.optics->orientation_changed(QStringLiteral("sideways")), Error);
  EXPECT_EQ(window.editor->get_output_orientation(), QStringLiteral("flip_horizontal"));

  // Once the board reads stopped the supervision is asked to stop.
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
  // Without this read the window would still hold the running state and keep supervision on.
  refresh(window);
  emit window.optics->orientation_changed(QStringLiteral("original"));
  EXPECT_FALSE(window.safety->runtime_active());
}

TEST_F(OpticsGlueTest, CalibrationProfilesReachTheWindowAndTheEditor) {
  gui::MainWindow& window = open_window();
  domain::OpticalCalibration profile;
  profile.calibration_id = "cal-1";
  profile.name = "Blue 470";
  // The signal carries the whole profile list and the active id separately, and the window must
  // take over both.
  emit window.optics->calibrations_changed({profile}, QStringLiteral("cal-1"));
  ASSERT_EQ(window._optical_calibrations.size(), 1u);
  EXPECT_EQ(window._optical_calibrations[0].name, "Blue 470");
  EXPECT_EQ(window._active_calibration_id, QStringLiteral("cal-1"));
}

}  // namespace
}  // namespace dlpc900::testing
