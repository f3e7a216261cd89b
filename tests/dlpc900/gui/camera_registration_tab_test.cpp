// The camera-registration page with real widgets and real image files: the target request, a
// synthetic camera picture of the default grid under a known homography (detected, paired, solved,
// saved and used to map a dragged rectangle), detection and table failures, degenerate pairs,
// profile selection and deletion, a camera image past Qt's default decode limit, and the canvas
// geometry; a PNG of the page with an image and its detected dots.
#include "dlpc900/gui/camera_registration_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <cmath>

#include "dlpc900/gui/wheel_guards.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::CameraDmdRegistration;
using domain::Matrix3;
using domain::Point;
using gui::CameraDmdCalibrationTab;
using gui::PromptKind;

// DMD -> camera: a slight perspective view of the DMD at about 0.42 camera pixels per mirror.
constexpr Matrix3 DMD_TO_CAMERA{{{0.40, 0.02, 30.0}, {-0.01, 0.42, 40.0}, {1.0e-5, 2.0e-5, 1.0}}};
// The frame has to hold the whole projected grid with room around each disc. The last default grid
// point, DMD (1799, 989), lands near camera (741, 421), which also leaves a free corner for the
// extra speck drawn by a later test.
constexpr int CAMERA_W = 900;
constexpr int CAMERA_H = 560;

// A black 8-bit camera frame with an anti-aliased bright disc (4 x 4 supersampled) at each point,
// so that every disc's intensity centroid sits on its true centre.
support::Image camera_frame(const std::vector<Point>& centres, double radius = 6.0) {
  support::Image image(CAMERA_W, CAMERA_H, support::ImageMode::L);
  image.fill(0);
  for (const Point& c : centres) {
    // The casts truncate, so the box is widened by one pixel on each side to cover the soft edge:
    // a centre at y = 76.4 with radius 6 scans rows 69 to 83. The box is not clipped to the frame,
    // so centres must stay at least radius + 2 pixels away from the border.
    for (int y = static_cast<int>(c.y - radius) - 1; y <= static_cast<int>(c.y + radius) + 1; ++y)
      for (int x = static_cast<int>(c.x - radius) - 1; x <= static_cast<int>(c.x + radius) + 1;
           ++x) {
        // Counts how many of the 16 sub-samples fall within the radius. The offsets -0.375,
        // -0.125, 0.125 and 0.375 are symmetric about the integer coordinate, so pixel (x, y) has
        // its centre at (x, y) itself; any other convention would shift the centroids by a
        // fraction of a pixel.
        int inside = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            inside +=
                std::hypot(x - 0.375 + sx * 0.25 - c.x, y - 0.375 + sy * 0.25 - c.y) <= radius;
        // Coverage becomes grey level: 16 of 16 samples give 255, 8 of 16 give 127.5, rounded to
        // 128. Pixels with no sample inside keep the black background.
        if (inside) image.set(x, y, std::round(255.0 * inside / 16.0));
      }
  }
  return image;
}

// Keeps the order of the input, so index i of the result is the camera image of dmd[i]. The tests
// rely on this when they compare or pair the two lists by index.
std::vector<Point> camera_points_of(const std::vector<Point>& dmd) {
  std::vector<Point> camera;
  for (const Point& p : dmd) camera.push_back(domain::apply_projective_matrix(DMD_TO_CAMERA, p));
  return camera;
}

class RegistrationPageTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    page = std::make_unique<CameraDmdCalibrationTab>();
    page->resize(1280, 1500);
  }

  QString write(const support::Image& image, const QString& name) {
    const QString path = dir.filePath(name);
    support::write_image(image, path.toStdString());
    return path;
  }

  // Imports the synthetic frame of the default grid and detects its dots at a low threshold.
  void import_and_detect(const support::Image& frame) {
    // The image must be loaded before the click, because detecting on a page without one ends in
    // an information prompt instead of filling the table. The threshold is set before the click so
    // that this detection uses it.
    page->load_camera_image(write(frame, QStringLiteral("target.png")));
    page->threshold_spin->setValue(1);
    QTest::mouseClick(page->detect_btn, Qt::LeftButton);
  }

  // Writes columns 1 to 4 as camera x, camera y, DMD x, DMD y and leaves column 0 alone. The row
  // must already exist, so callers set the row count first. The table takes ownership of the new
  // items and drops those they replace. Values are stored as text with four decimals, so 2 reads
  // back as "2.0000".
  void set_pair(int row, Point camera, Point dmd) {
    const double values[4] = {camera.x, camera.y, dmd.x, dmd.y};
    for (int c = 0; c < 4; ++c)
      page->points_table->setItem(row, c + 1,
                                  new QTableWidgetItem(QString::number(values[c], 'f', 4)));
  }

  QTemporaryDir dir;
  // Declared after the directory so that it is destroyed first, while the image files it was given
  // still exist.
  std::unique_ptr<CameraDmdCalibrationTab> page;
};

TEST_F(RegistrationPageTest, TargetRequestCarriesTheDefaultGrid) {
  QSignalSpy requested(page.get(), &CameraDmdCalibrationTab::calibration_pattern_requested);
  QTest::mouseClick(page->generate_btn, Qt::LeftButton);
  ASSERT_EQ(requested.count(), 1);
  const auto payload = requested[0][0].value<support::Value>();
  EXPECT_EQ(requested[0][1].toString(), QStringLiteral("Camera-DMD Calibration 5x4"));
  const support::List& points = payload.as_map().at("points").as_list();
  // Asserted rather than expected, because front() and back() below need a non-empty list. The
  // default grid has 5 x 4 = 20 points, running from (120, 90) to (1799, 989).
  ASSERT_EQ(points.size(), 20u);
  EXPECT_EQ(points.front(), support::Value(support::List{120.0, 90.0}));
  EXPECT_EQ(points.back(), support::Value(support::List{1799.0, 989.0}));
  EXPECT_EQ(payload.as_map().at("radius").as_int(), 8);

  // The second request must follow the edited spin boxes: 3 x 2 gives 6 points, and both the title
  // and the radius change with it.
  page->columns_spin->setValue(3);
  page->rows_spin->setValue(2);
  page->radius_spin->setValue(20);
  QTest::mouseClick(page->generate_btn, Qt::LeftButton);
  ASSERT_EQ(requested.count(), 2);
  EXPECT_EQ(requested[1][1].toString(), QStringLiteral("Camera-DMD Calibration 3x2"));
  EXPECT_EQ(requested[1][0].value<support::Value>().as_map().at("points").as_list().size(), 6u);
  EXPECT_EQ(requested[1][0].value<support::Value>().as_map().at("radius").as_int(), 20);
}

TEST_F(RegistrationPageTest, SyntheticGridPairsSolvesSavesAndMapsARectangle) {
  const std::vector<Point> dmd = domain::generate_calibration_points(5, 4);
  const support::Image frame = camera_frame(camera_points_of(dmd));
  import_and_detect(frame);
  EXPECT_EQ(page->size_label->text(), QStringLiteral("900×560"));
  EXPECT_EQ(page->image_status_label->text(),
            QStringLiteral("已识别 20/20 个标定点；已按从上到下、从左到右与 DMD 点阵配对，请检查后"
                           "再计算。"));
  ASSERT_EQ(page->points_table->rowCount(), 20);
  EXPECT_EQ(page->canvas->detected_points().size(), 20u);
  // Reads the pairs back from the table. The DMD side comes from the exact grid, so it is held to
  // 1e-4, while the camera side is a measured centroid on 8-bit pixels and is allowed 0.05 pixels.
  const auto [camera, paired_dmd] = page->read_point_pairs();
  EXPECT_EQ(paired_dmd.size(), dmd.size());
  for (std::size_t i = 0; i < dmd.size(); ++i) {
    EXPECT_NEAR(paired_dmd[i].x, dmd[i].x, 1e-4);
    EXPECT_NEAR(camera[i].x, camera_points_of(dmd)[i].x, 0.05) << i;
    EXPECT_NEAR(camera[i].y, camera_points_of(dmd)[i].y, 0.05) << i;
  }
  // Detection fills the table but does not solve; the matrix stays empty until the solve button is
  // clicked.
  EXPECT_FALSE(page->matrix());

  QTest::mouseClick(page->solve_btn, Qt::LeftButton);
  ASSERT_TRUE(page->matrix());
  // The pattern accepts an RMS from 0.000 to 0.199 and a maximum below 1 DMD pixel. At about 0.4
  // camera pixels per mirror, a centroid error of 0.05 camera pixels grows to roughly 0.12 DMD
  // pixels. The saved RMS is held to a tighter 0.1 further down.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^RMS 0\\.[01]\\d\\d DMD px；最大 0\\.\\d{3} px$"))
                  .match(page->solve_status_label->text())
                  .hasMatch())
      << page->solve_status_label->text().toStdString();

  // Attached after the solve so that import, detection and solving are not counted. The name is
  // padded with spaces to check that the saved profile holds the trimmed "20x".
  QSignalSpy content(page.get(), &CameraDmdCalibrationTab::content_changed);
  page->name_edit->setText(QStringLiteral("  20x  "));
  QTest::mouseClick(page->save_btn, Qt::LeftButton);
  EXPECT_EQ(content.count(), 1);
  ASSERT_EQ(page->get_registrations().size(), 1u);
  const CameraDmdRegistration saved = page->get_registrations()[0];
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^camera-dmd-[0-9a-f]{10}$"))
                  .match(QString::fromStdString(saved.registration_id))
                  .hasMatch());
  EXPECT_EQ(page->get_active_id().toStdString(), saved.registration_id);
  EXPECT_EQ(saved.name, "20x");
  EXPECT_EQ(saved.camera_width, CAMERA_W);
  EXPECT_LT(*saved.rms_error_px, 0.1);
  EXPECT_EQ(saved.notes,
            "offline_source=" + dir.filePath(QStringLiteral("target.png")).toStdString());
  EXPECT_EQ(page->profile_list->item(0)->text(), QStringLiteral("20x · 待验收"));

  // A rectangle around the camera image of DMD (400, 300) .. (1500, 800) maps back onto it.
  page->show();
  // The canvas maps between camera and widget coordinates by its current size, so the page is
  // shown first to let the layout settle; positions computed earlier could miss the image.
  gui::CameraCalibrationCanvas& canvas = *page->canvas;
  // DMD (400, 300) lands near camera (194.1, 160.4). The drag runs from there across 300 x 150
  // camera pixels, and press, move and release together must yield a single roi_changed.
  const Point a = domain::apply_projective_matrix(DMD_TO_CAMERA, {400, 300});
  const QPointF from = canvas.camera_to_widget({a.x, a.y});
  const QPointF to = canvas.camera_to_widget({a.x + 300, a.y + 150});
  QSignalSpy roi(&canvas, &gui::CameraCalibrationCanvas::roi_changed);
  QTest::mousePress(&canvas, Qt::LeftButton, {}, from.toPoint());
  QTest::mouseMove(&canvas, to.toPoint());
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, to.toPoint());
  ASSERT_EQ(roi.count(), 1);
  ASSERT_TRUE(canvas.camera_roi());
  EXPECT_TRUE(page->roi_status_label->text().startsWith(QStringLiteral("相机 ROI：(")));
  QSignalSpy mapped(page.get(), &CameraDmdCalibrationTab::mapped_roi_requested);
  QTest::mouseClick(page->map_btn, Qt::LeftButton);
  ASSERT_EQ(mapped.count(), 1);
  EXPECT_EQ(mapped[0][1].toString(), QStringLiteral("Camera ROI 4 points"));
  const support::List& corners = mapped[0][0].value<support::Value>().as_list();
  ASSERT_EQ(corners.size(), 4u);
  // Mouse events carry whole widget pixels, so the rectangle's corner differs slightly from the
  // point aimed at. The mapped corner is therefore compared exactly with the rectangle the canvas
  // reports, and just within 3 mirrors of (400, 300). Corner 0 is the top left.
  const QRectF r = *canvas.camera_roi();
  const Point expected = saved.map_camera_point({r.left(), r.top()});
  EXPECT_NEAR(corners[0].as_list()[0].as_double(), expected.x, 1e-9);
  EXPECT_NEAR(corners[0].as_list()[1].as_double(), expected.y, 1e-9);
  EXPECT_NEAR(expected.x, 400.0, 3.0);  // the drag started on the image of (400, 300)
  EXPECT_NEAR(expected.y, 300.0, 3.0);
  save_screenshot(*page, "registration_page_detected");
}

TEST_F(RegistrationPageTest, DetectionAndTableFailuresKeepWhatWasThere) {
  const std::vector<Point> dmd = domain::generate_calibration_points(5, 4);
  std::vector<Point> camera = camera_points_of(dmd);
  import_and_detect(camera_frame(camera));
  ASSERT_EQ(page->points_table->rowCount(), 20);

  // One extra speck: the count no longer matches the grid; the table keeps its pairs.
  camera.push_back({850.0, 520.0});
  page->load_camera_image(write(camera_frame(camera), QStringLiteral("speck.png")));
  // The table is cut to one hand-made pair as a marker. A detection that wrote its result would
  // replace it, so finding one row with "2.0000" in column 3 (DMD x) afterwards shows that the
  // failure left the table alone. The speck makes 21 dots against the 20 the grid expects.
  page->points_table->setRowCount(1);
  set_pair(0, {1, 1}, {2, 2});
  QTest::mouseClick(page->detect_btn, Qt::LeftButton);
  EXPECT_TRUE(page->image_status_label->text().startsWith(QStringLiteral("识别失败：")))
      << page->image_status_label->text().toStdString();
  EXPECT_TRUE(page->canvas->detected_points().empty());
  ASSERT_EQ(page->points_table->rowCount(), 1);
  EXPECT_EQ(page->points_table->item(0, 3)->text(), QStringLiteral("2.0000"));

  // Cells that cannot be read.
  struct Case {
    const char* name;
    std::function<void()> edit;
    QString message;
  };
  // Messages count rows from 1, so damage at row index 1 is reported as row 2 and at index 2 as
  // row 3. takeItem hands the cell over to the caller, hence the delete.
  const std::vector<Case> cases = {
      {"not a number", [&] { page->points_table->item(1, 2)->setText(QStringLiteral("abc")); },
       QStringLiteral("第 2 行对应点必须是数值：abc")},
      {"missing", [&] { delete page->points_table->takeItem(2, 4); },
       QStringLiteral("第 3 行对应点不完整")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refills all four rows for each case, so the cell damaged by the previous case is whole again
    // and one fault is present at a time.
    page->points_table->setRowCount(4);
    for (int r = 0; r < 4; ++r)
      set_pair(r, {100.0 + r * 50, 80.0 + (r % 2) * 60}, {200.0 + r, 300.0});
    c.edit();
    // The script must be in place before the click that raises the warning. A new one per case
    // makes record 0 belong to this click.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("无法计算相机-DMD 映射"));
    QTest::mouseClick(page->solve_btn, Qt::LeftButton);
    EXPECT_EQ(prompts.records().at(0).text, c.message);
  }
}

TEST_F(RegistrationPageTest, DegeneratePairsAndTooFewPairsAreRefused) {
  // Four pairs on a 2 x 2 grid solve with both models while the camera dots span an area.
  page->columns_spin->setValue(2);
  page->rows_spin->setValue(2);
  page->points_table->setRowCount(4);
  const std::vector<Point> dmd = {{120, 90}, {1799, 90}, {120, 989}, {1799, 989}};
  const std::vector<Point> camera = camera_points_of(dmd);
  for (int r = 0; r < 4; ++r) set_pair(r, camera[r], dmd[r]);
  for (int model = 0; model < 2; ++model) {
    page->model_combo->setCurrentIndex(model);
    QTest::mouseClick(page->solve_btn, Qt::LeftButton);
    EXPECT_TRUE(page->matrix()) << model;
  }
  // Camera points edited onto one line.
  for (int r = 0; r < 4; ++r) set_pair(r, {100.0 + 10 * r, 200.0 + 5 * r}, dmd[r]);
  // The camera points (100, 200), (110, 205), (120, 210) and (130, 215) share one line while their
  // DMD partners span an area. No matrix can spread a line over an area, so both models must be
  // refused with the same message.
  for (int model = 0; model < 2; ++model) {
    page->model_combo->setCurrentIndex(model);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("无法计算相机-DMD 映射"));
    QTest::mouseClick(page->solve_btn, Qt::LeftButton);
    EXPECT_EQ(prompts.records().at(0).text, QStringLiteral("标定点退化或共线，无法计算稳定映射"));
  }

  // A stored profile with three pairs: affine solves it, homography is refused at the save.
  CameraDmdRegistration three;
  three.registration_id = "camera-dmd-three";
  three.name = "Three";
  three.model = "affine";
  three.camera_points = {camera[0], camera[1], camera[2]};
  three.dmd_points = {dmd[0], dmd[1], dmd[2]};
  page->set_registrations({three}, QStringLiteral("camera-dmd-three"));
  EXPECT_EQ(page->get_active_id(), QStringLiteral("camera-dmd-three"));
  EXPECT_EQ(page->model_combo->currentData().toString(), QStringLiteral("affine"));
  // Three pairs give six equations for the six affine coefficients, so the fit is exact and both
  // figures are zero. The text appears on selecting the profile, before any click on solve.
  EXPECT_EQ(page->solve_status_label->text(), QStringLiteral("RMS 0.000 DMD px；最大 0.000 px"));
  QTest::mouseClick(page->solve_btn, Qt::LeftButton);
  ASSERT_TRUE(page->matrix());
  // Index 0 is the homography, whose eight unknowns need four pairs. Switching after an affine
  // solve makes the save check the three pairs against the new model, and the stored profile must
  // remain affine.
  page->model_combo->setCurrentIndex(0);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("相机-DMD 标定未完成"));
  QTest::mouseClick(page->save_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records().at(0).text, QStringLiteral("homography 标定至少需要 4 对点"));
  EXPECT_EQ(page->get_registrations()[0].model, "affine");
}

TEST_F(RegistrationPageTest, SelectionNewAndDeleteFollowTheProfileRules) {
  CameraDmdRegistration a;
  a.registration_id = "camera-dmd-a";
  a.name = "A";
  a.camera_width = 640;
  a.camera_height = 480;
  a.distortion_k1 = 0.25;
  a.verified = true;
  // B starts as a copy of A, so the two differ just in id, name and the verified flag.
  CameraDmdRegistration b = a;
  b.registration_id = "camera-dmd-b";
  b.name = "B";
  b.verified = false;
  QSignalSpy content(page.get(), &CameraDmdCalibrationTab::content_changed);
  page->set_registrations({a, b}, QStringLiteral("camera-dmd-b"));
  EXPECT_EQ(page->get_active_id(), QStringLiteral("camera-dmd-b"));
  EXPECT_EQ(page->profile_list->item(0)->text(), QStringLiteral("A · 已验收"));
  page->profile_list->setCurrentRow(0);
  EXPECT_EQ(page->size_label->text(), QStringLiteral("640×480"));
  EXPECT_DOUBLE_EQ(page->k1_spin->value(), 0.25);
  EXPECT_TRUE(page->verified_check->isChecked());
  EXPECT_EQ(content.count(), 0);  // choosing a profile is no edit
  // With keyboard tracking off, Qt reports a typed value when editing ends, not at each keystroke.
  EXPECT_FALSE(page->k1_spin->keyboardTracking());

  QTest::mouseClick(page->new_btn, Qt::LeftButton);
  EXPECT_EQ(page->get_active_id(), QString());
  EXPECT_EQ(page->name_edit->text(), QString());
  EXPECT_EQ(page->size_label->text(), QStringLiteral("尚未导入图像"));
  EXPECT_EQ(page->k1_spin->value(), 0.0);
  EXPECT_EQ(page->solve_status_label->text(), QStringLiteral("尚未计算"));
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("相机-DMD 标定未完成"));
    QTest::mouseClick(page->save_btn, Qt::LeftButton);
    EXPECT_EQ(prompts.records().at(0).text, QStringLiteral("请先自动识别对应点并计算映射"));
  }

  // Row 1 is B. Deleting it makes A active, and deleting A empties both the list and the active
  // id. The two deletions account for the final count of 2: selecting, starting a new profile and
  // the refused save add nothing.
  page->profile_list->setCurrentRow(1);
  QTest::mouseClick(page->delete_btn, Qt::LeftButton);
  EXPECT_EQ(page->get_active_id(), QStringLiteral("camera-dmd-a"));  // the last row remains
  QTest::mouseClick(page->delete_btn, Qt::LeftButton);
  EXPECT_TRUE(page->get_registrations().empty());
  EXPECT_EQ(page->get_active_id(), QString());
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("A"));  // the form stays filled
  EXPECT_EQ(content.count(), 2);
}

TEST_F(RegistrationPageTest, ImportDecodesLargeCameraFramesAndRefusesOtherFiles) {
  // A frame past the 128 MB that Qt refuses by default (11600 x 11600 8-bit pixels).
  QImage big(11600, 11600, QImage::Format_Grayscale8);
  // QImage does not initialise its pixels. The frame takes 11600 x 11600 = 134,560,000 bytes, just
  // above 128 MB (134,217,728).
  big.fill(0);
  const QString big_path = dir.filePath(QStringLiteral("sensor.bmp"));
  ASSERT_TRUE(big.save(big_path));
  // Frees the source pixels before the page decodes its own copy, so the two large buffers need
  // not exist together.
  big = QImage();
  page->load_camera_image(big_path);
  EXPECT_EQ(page->size_label->text(), QStringLiteral("11600×11600"));
  EXPECT_EQ(page->image_status_label->text(),
            QStringLiteral("sensor.bmp · 11600×11600；等待自动识别。"));

  const QString junk = dir.filePath(QStringLiteral("junk.png"));
  QFile file(junk);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not an image");
  file.close();
  // A file with unreadable content and a path that does not exist must raise the same warning and
  // leave the large frame loaded.
  for (const QString& path : {junk, dir.filePath(QStringLiteral("missing.tif"))}) {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("相机标定图像无效"));
    page->load_camera_image(path);
  }
  EXPECT_EQ(page->size_label->text(), QStringLiteral("11600×11600"));  // nothing changed

  CameraDmdCalibrationTab fresh;
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("尚无相机图像"));
  QTest::mouseClick(fresh.detect_btn, Qt::LeftButton);
}

TEST_F(RegistrationPageTest, CanvasScalesUpCentresAndIgnoresAClickWithoutDrag) {
  gui::CameraCalibrationCanvas canvas;
  canvas.resize(420, 250);
  support::Image small(100, 50, support::ImageMode::L);
  small.fill(128);
  canvas.set_image(small);
  // The width allows 420 / 100 = 4.2 and the height 250 / 50 = 5, so the smaller factor wins. The
  // image becomes 420 x 210 and is centred with (250 - 210) / 2 = 20 pixels above it.
  EXPECT_EQ(canvas.display_rect(), QRectF(0, 20, 420, 210));  // scale 4.2
  EXPECT_EQ(canvas.camera_to_widget({50, 25}), QPointF(210, 125));
  // Unclamped, this would be about (99.8, 54.5); the result is held to the last pixel, (99, 49).
  EXPECT_EQ(canvas.widget_to_camera({419, 249}), QPointF(99, 49));  // clamped into the image

  QSignalSpy roi(&canvas, &gui::CameraCalibrationCanvas::roi_changed);
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(100, 100));
  // A click without a drag still emits once, carrying an empty optional. The two clicks that
  // follow add nothing: y = 5 lies above the image, which starts at y = 20, and the other uses the
  // right button.
  ASSERT_EQ(roi.count(), 1);
  EXPECT_FALSE(roi[0][0].value<std::optional<QRectF>>());
  EXPECT_FALSE(canvas.camera_roi());
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(100, 5));  // outside the image
  QTest::mouseClick(&canvas, Qt::RightButton, {}, QPoint(100, 100));
  EXPECT_EQ(roi.count(), 1);

  // On the page a click without a drag leaves the status line and maps nothing.
  page->load_camera_image(write(small, QStringLiteral("small.png")));
  page->show();
  const QString status = page->roi_status_label->text();
  QTest::mouseClick(page->canvas, Qt::LeftButton, {}, page->canvas->rect().center());
  EXPECT_EQ(page->roi_status_label->text(), status);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("尚未框选 ROI"));
  QTest::mouseClick(page->map_btn, Qt::LeftButton);
}

}  // namespace
}  // namespace dlpc900::testing
