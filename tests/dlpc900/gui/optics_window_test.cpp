// The optics and camera-registration pages inside the real window on the test's virtual DLPC900:
// the orientation chosen on the optics page decides what a single-frame upload puts in image slot
// 0, profiles made on the page reach the window and the editor, a sweep started from the page's
// own slots with the test meter plug-in runs on the board and its points come back to the page,
// and the registration page's target and mapped-ROI requests land in the pattern editor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "gui_test_support.hpp"
#include "test_plugin_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// The test meter plug-in's root object: the instance the optics page's registry loaded.
QObject& test_meter() {
  static QObject& root =
      test_plugin_root(PowerMeterRegistry::ENTRY_POINT_GROUP, "power_meter_test_meter.so");
  return root;
}

// An asymmetric pattern: a bar near the top-left corner.
pattern_model::PatternPtr corner_bar() {
  auto roi = std::make_shared<pattern_model::ROI>(
      "rect", support::Map{{"x", 40}, {"y", 30}, {"w", 400}, {"h", 120}});
  return std::make_shared<pattern_model::Pattern>("Corner",
                                                  std::vector<pattern_model::ROIPtr>{roi});
}

class OpticsWindowTest : public DeviceWindowTest {
 protected:
  gui::MainWindow& ready_window() {
    gui::MainWindow& window = open_window();
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    return window;
  }

  // Uploads the editor's active pattern as a single frame and returns the raster in slot 0.
  std::vector<std::uint8_t> upload_single_frame(gui::MainWindow& window) {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
    drain_otf(window);
    return slot_raster();
  }
};

TEST_F(OpticsWindowTest, TheOrientationChosenOnThePageDecidesTheFrameInSlotZero) {
  gui::MainWindow& window = ready_window();
  window.editor->replace_patterns({corner_bar()});
  const pattern_model::Pattern& pattern = *window.editor->get_patterns().front();
  EXPECT_EQ(window.optics->get_output_orientation(), QStringLiteral("rotate_180"));
  EXPECT_EQ(upload_single_frame(window), pattern.to_raster("rotate_180"));

  QComboBox& combo = *window.optics->orientation_combo;
  combo.setCurrentIndex(combo.findText(QStringLiteral("不补偿（原始 DMD 数据）")));
  EXPECT_EQ(window.editor->get_output_orientation(), QStringLiteral("original"));
  EXPECT_TRUE(window._project_dirty);
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QStringLiteral("投影补偿已更新；画布和 PNG 保持原方向，DMD 将在下次单帧或序列上传时"
                           "应用补偿。"));
  EXPECT_EQ(upload_single_frame(window), pattern.to_raster("original"));
  EXPECT_NE(pattern.to_raster("original"), pattern.to_raster("rotate_180"));
}

TEST_F(OpticsWindowTest, ProfilesMadeOnThePageReachTheWindowAndTheEditor) {
  gui::MainWindow& window = open_window();
  QTest::mouseClick(window.optics->new_btn, Qt::LeftButton);
  ASSERT_EQ(window._optical_calibrations.size(), 1u);
  EXPECT_EQ(window._optical_calibrations[0].name, "新光学校准 1");
  EXPECT_TRUE(window._project_dirty);
  window.optics->default_combo->setCurrentIndex(1);
  EXPECT_EQ(window._active_calibration_id, window.optics->get_active_id());
  EXPECT_FALSE(window._active_calibration_id.isEmpty());
}

TEST_F(OpticsWindowTest, ASweepStartedFromThePageRunsOnTheBoardAndFillsThePage) {
  gui::MainWindow& window = ready_window();
  // The board is confirmed to run the LEDs at the profile's current, 128.
  for (QSlider* slider : {window.led_r_slider, window.led_g_slider, window.led_b_slider})
    slider->setValue(128);
  QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
  drain(window);
  QMetaObject::invokeMethod(&test_meter(), "reset");
  domain::OpticalCalibration profile;
  profile.calibration_id = "cal-blue";
  profile.name = "Blue";
  profile.bit_depth = 1;
  profile.intensity_output_mode = "spatial_halftone";
  profile.halftone_algorithm = "bayer8";
  profile.points = {{0, 0.0}, {255, 1.0}};
  window.optics->set_calibrations({profile}, QStringLiteral("cal-blue"));
  gui::OpticalCalibrationTab& page = *window.optics;
  page._rescan_power_meters();
  page.meter_combo->setCurrentIndex(page.meter_combo->findData(QStringLiteral("test.meter")));
  page.gray_points_edit->setText(QStringLiteral("0,128,255"));
  page.samples_spin->setValue(2);
  page.settle_spin->setValue(0);
  page.interval_spin->setValue(0);
  // Dark level 0.5 mW/mm² under every reading.
  test_meter().setProperty("readings", QVariantList{0.5, 0.5, 5.5, 5.5, 10.5, 10.5});
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认自动光学校准"), QMessageBox::Yes);
    page._on_automatic_start_clicked();
    EXPECT_TRUE(prompts.records().at(0).text.startsWith(QStringLiteral("功率计：测试功率计\n")));
  }
  EXPECT_TRUE(page.automatic_calibration_busy());
  EXPECT_FALSE(page.profile_list->isEnabled());
  while (window._automatic_calibration_future) {
    wait_done(*window._automatic_calibration_future);
    QApplication::processEvents();
  }
  drain(window);

  EXPECT_FALSE(page.automatic_calibration_busy());
  EXPECT_TRUE(page.profile_list->isEnabled());
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(board.board->command_log().empty());  // the grays went to the board
  EXPECT_FALSE(board.player->playing());             // and it was stopped at the end
  EXPECT_EQ(test_meter().property("reads").toInt(), 6);
  EXPECT_EQ(test_meter().property("disconnects").toInt(), 1);
  ASSERT_EQ(page.points_table->rowCount(), 3);
  const QStringList expected = {QStringLiteral("0"), QStringLiteral("5"), QStringLiteral("10")};
  for (int r = 0; r < 3; ++r) EXPECT_EQ(page.points_table->item(r, 1)->text(), expected[r]) << r;
  EXPECT_EQ(page.instrument_edit->text(), QStringLiteral("测试功率计"));
  EXPECT_EQ(page.auto_progress->format(), QStringLiteral("采集完成，等待人工审核并保存"));
  // Saving the reviewed form stores the measured points.
  QTest::mouseClick(page.save_btn, Qt::LeftButton);
  EXPECT_EQ(window._optical_calibrations.at(0).points.back().irradiance_mw_mm2, 10.0);
}

TEST_F(OpticsWindowTest, RegistrationRequestsLandInThePatternEditor) {
  gui::MainWindow& window = open_window();
  gui::CameraDmdCalibrationTab& page = *window.registration;
  QTest::mouseClick(page.generate_btn, Qt::LeftButton);
  const auto target = window.editor->get_patterns().back();
  EXPECT_EQ(target->name, "Camera-DMD Calibration 5x4");
  ASSERT_EQ(target->rois.size(), 20u);
  EXPECT_EQ(target->rois.back()->params.as_map().at("cx").as_int(), 1799);
  EXPECT_EQ(target->rois.back()->name, "Calibration point 20");
  EXPECT_EQ(window.tabs->currentWidget(), window.editor);
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QStringLiteral("已生成 20 点相机-DMD 标定图案；请上传到 DMD 后用相机采集。"));

  // A stored registration that doubles camera pixels maps a dragged rectangle into the editor.
  domain::CameraDmdRegistration twice;
  twice.registration_id = "camera-dmd-twice";
  twice.name = "Twice";
  twice.model = "affine";
  twice.camera_width = 960;
  twice.camera_height = 540;
  twice.camera_points = {{0, 0}, {100, 0}, {0, 100}};
  twice.dmd_points = {{0, 0}, {200, 0}, {0, 200}};
  twice.matrix = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 1}}};
  page.set_registrations({twice}, QStringLiteral("camera-dmd-twice"));
  QTemporaryDir dir;
  support::Image frame(960, 540, support::ImageMode::L);
  frame.fill(40);
  const QString path = dir.filePath(QStringLiteral("frame.png"));
  support::write_image(frame, path.toStdString());
  page.load_camera_image(path);
  // The page is hidden in the window, so the drag goes to the canvas itself.
  gui::CameraCalibrationCanvas& canvas = *page.canvas;
  const auto send = [&canvas](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, canvas.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas, &event);
  };
  const QPointF from = canvas.camera_to_widget({100, 100});
  const QPointF to = canvas.camera_to_widget({300, 200});
  send(QEvent::MouseButtonPress, from, Qt::LeftButton);
  send(QEvent::MouseMove, to, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  ASSERT_TRUE(canvas.camera_roi());
  const std::size_t rois_before = window.editor->get_patterns().back()->rois.size();
  QTest::mouseClick(page.map_btn, Qt::LeftButton);
  const auto& rois = window.editor->get_patterns().back()->rois;
  ASSERT_EQ(rois.size(), rois_before + 1);
  EXPECT_EQ(rois.back()->shape, "polygon");
  EXPECT_EQ(rois.back()->name, "Camera ROI 4 points");
  const support::List& vertices = rois.back()->params.as_map().at("vertices").as_list();
  ASSERT_EQ(vertices.size(), 4u);
  EXPECT_NEAR(static_cast<double>(vertices[0].as_list()[0].as_int()), 200.0, 4.0);
  EXPECT_NEAR(static_cast<double>(vertices[2].as_list()[1].as_int()), 400.0, 4.0);
  EXPECT_EQ(window.tabs->currentWidget(), window.editor);
}

}  // namespace
}  // namespace dlpc900::testing
