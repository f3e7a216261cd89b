// MainWindow facet: optics, output orientation and camera-registration glue.
//
// The optics page announces the project's calibrations and the projector compensation; the
// registration page asks for a camera calibration target or a camera ROI mapped into DMD space.
// Both camera requests arrive as loose payloads and are checked here before anything is added.

#include <QStatusBar>
#include <QTabWidget>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/sequence_safety.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace {

// An (x, y) pair in DMD pixels rounded half to even; nothing when `item` is not a pair.
std::optional<std::pair<std::int64_t, std::int64_t>> dmd_point(const support::Value& item) {
  if (!item.is_list() || item.as_list().size() != 2) return std::nullopt;
  const support::List& pair = item.as_list();
  return std::pair{support::round_half_even_int(support::py_float(pair[0])),
                   support::round_half_even_int(support::py_float(pair[1]))};
}

}  // namespace

void MainWindow::_on_optical_calibrations_changed(
    const std::vector<domain::OpticalCalibration>& calibrations, const QString& active_id) {
  _optical_calibrations = calibrations;
  _active_calibration_id = active_id;
  editor->set_optical_calibrations(calibrations, active_id);
  _refresh_sequence_optical_summary();
}

bool MainWindow::_accept_calibration_change(
    const std::vector<domain::OpticalCalibration>& calibrations, const QString& active_id) {
  // A supervised run adds the dose it was priced at to the experiment's total; a run on its way
  // to the board will arm with the price it was judged at. Either figure holds only with the
  // calibrations it was priced with, so a change that prices that content otherwise waits for
  // the Stop.
  const OpticalContext now = _optical_context();
  const OpticalContext proposed{&calibrations, active_id.toStdString(), now.led_currents};
  bool changes_price = false;
  try {
    const double light = _global_external_light_percent();
    // The price of every frame, not only of the pass: a change that moves light between frames
    // at the same total leaves the timeline of the pass in progress wrong.
    const auto price = [light](const SafetyEstimateBasis& basis, const OpticalContext& optics) {
      return basis.estimate(optics, light);
    };
    if ((safety && safety->runtime_accrues_dose()) || _priced_start_in_flight) {
      // Content whose price cannot be drawn again counts as changed.
      const std::optional<SafetyRunEstimate> before =
          _resident_safety_estimate
              ? std::optional<SafetyRunEstimate>(price(*_resident_safety_estimate, now))
              : std::nullopt;
      changes_price = !before || !before->cycle_dose_mj_mm2 ||
                      !priced_alike(*before, price(*_resident_safety_estimate, proposed));
    }
    if (!changes_price && _otf_future && !_otf_future->done() && _pending_safety_estimate &&
        _pending_safety_estimate->prices_dose) {
      // A run being started without a priced dose accrues nothing, whatever the change.
      const SafetyRunEstimate before = price(*_pending_safety_estimate, now);
      changes_price = before.cycle_dose_mj_mm2 &&
                      !priced_alike(before, price(*_pending_safety_estimate, proposed));
    }
  } catch (const Error&) {
    changes_price = true;
  }
  if (!changes_price) return true;
  warning(
      this, QStringLiteral("运行中不能更改光学校准"),
      QStringLiteral("安全监督正按启动时的光学校准把正在运行序列的剂量累计进实验剂量，"
                     "此更改会改变该序列的剂量估算，因此未生效。请先停止序列，再更改光学校准。"));
  return false;
}

void MainWindow::_on_output_orientation_changed(const QString& value) {
  const OutputOrientation orientation =
      normalize_output_orientation(support::Value(value.toStdString()));
  editor->set_output_orientation(orientation);
  _refresh_sequence_pattern_previews(true);
  // A running sequence keeps running on its resident images: its supervision goes on for as long
  // as the board's record does not say it stopped, whatever the window's state, while the reload
  // mark still refuses the next Start until a fresh upload.
  _invalidate_otf_device_cache(QStringLiteral("global output orientation changed"),
                               {.cause = QStringLiteral("投影补偿更改")});
  statusBar()->showMessage(QStringLiteral(
      "投影补偿已更新；画布和 PNG 保持原方向，DMD 将在下次单帧或序列上传时应用补偿。"));
}

void MainWindow::_on_camera_calibration_pattern_requested(const support::Value& payload,
                                                          const QString& name) {
  const QString title = QStringLiteral("标定图案无效");
  if (!payload.is_map()) {
    warning(this, title, QStringLiteral("标定点参数格式无效。"));
    return;
  }
  const support::Value* points_field = payload.as_map().find("points");
  if (!points_field || !points_field->is_list()) {
    warning(this, title, QStringLiteral("标定点列表缺失。"));
    return;
  }
  int circles = 0;
  try {
    const support::Map& fields = payload.as_map();
    const std::int64_t radius =
        fields.contains("radius") ? support::py_int(*fields.find("radius")) : 8;
    const support::List& points = points_field->as_list();
    std::vector<pattern_model::ROIPtr> rois;
    int position = 0;
    for (const support::Value& item : points) {
      ++position;
      const auto point = dmd_point(item);
      if (!point) continue;
      auto roi = std::make_shared<pattern_model::ROI>(
          "circle", support::Map{{"cx", point->first}, {"cy", point->second}, {"radius", radius}});
      roi->name = "Calibration point " + std::to_string(position);
      rois.push_back(std::move(roi));
    }
    if (rois.size() != points.size()) throw ValueError("存在无效标定点");
    circles = static_cast<int>(rois.size());
    editor->add_pattern(
        std::make_shared<pattern_model::Pattern>(name.toStdString(), std::move(rois)), true);
  } catch (const ValueError& error) {
    warning(this, title, QString::fromUtf8(error.what()));
    return;
  } catch (const TypeError& error) {
    warning(this, title, QString::fromUtf8(error.what()));
    return;
  }
  tabs->setCurrentWidget(editor);
  statusBar()->showMessage(QStringLiteral("已生成 ") + QString::number(circles) +
                           QStringLiteral(" 点相机-DMD 标定图案；请上传到 DMD 后用相机采集。"));
}

void MainWindow::_on_camera_mapped_roi_requested(const support::Value& raw_points,
                                                 const QString& name) {
  if (!raw_points.is_list()) {
    warning(this, QStringLiteral("相机 ROI 无效"), QStringLiteral("映射点列表格式无效。"));
    return;
  }
  try {
    support::List vertices;
    for (const support::Value& item : raw_points.as_list()) {
      const auto point = dmd_point(item);
      if (point) vertices.push_back(support::List{point->first, point->second});
    }
    if (vertices.size() != raw_points.as_list().size() || vertices.size() < 3)
      throw ValueError("相机 ROI 映射后至少需要三个有效 DMD 点");
    pattern_model::ROI roi("polygon", support::Map{{"vertices", std::move(vertices)}});
    roi.name = name.isEmpty() ? std::string("Camera ROI") : name.toStdString();
    editor->add_roi_to_active_pattern(roi);
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("相机 ROI 映射失败"), QString::fromUtf8(error.what()));
    return;
  } catch (const TypeError& error) {
    warning(this, QStringLiteral("相机 ROI 映射失败"), QString::fromUtf8(error.what()));
    return;
  }
  tabs->setCurrentWidget(editor);
  statusBar()->showMessage(
      QStringLiteral("已把相机 ROI 映射为当前图案中的可编辑 DMD 多边形 ROI。"));
}

}  // namespace dlpc900::gui
