// PatternEditor facet: the view scale (fixed zoom or fit-to-viewport through one coalescing
// zero-delay pass), the cursor readout, the properties-panel commit with optical targets resolved
// into gray values, the PNG preview export, the single-frame upload hand-off and the operations by
// which the window replaces or extends the pattern list.
//
// A pattern that cannot be rendered (a projected image whose file moved away) is refused by export
// and upload with the renderer's message; nothing is written or sent. Other failures reach the
// application-wide handler, and then no folder is remembered and no signal is emitted.

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

namespace {

// Turns widget events into canvas changes and canvas content into files, bytes and signals. A
// property commit runs in two steps: the optical target is first resolved into a gray value, and
// only the resolved record reaches the canvas. Export and upload both render through the canvas
// first, so a failed render leaves the disk and the listeners untouched. The output mode in
// intensity_output_config_ decides how a rendered image is reduced and whether an upload is
// possible. List operations change the patterns first, then refresh the widgets, and emit their
// signals last.
constexpr int FIT_MARGIN = 4;

// Six significant digits, as "%g" writes them.
QString general6(double value) { return QString::fromStdString(support::format("%g", value)); }

}  // namespace

// ---- Zoom and fit ----

void PatternEditor::_on_zoom_changed(int index) {
  // Item data is either the text "fit_window" or a whole zoom percentage; the visible label is
  // never parsed.
  const QVariant data = zoom_combo->itemData(index);
  if (data.toString() == QLatin1String("fit_window")) {
    // The bars must be off before fitting. A bar that appears shrinks the viewport, which would
    // change the very size the fit is computed from.
    canvas_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _schedule_fit_canvas_to_viewport();
    return;
  }
  canvas_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  canvas_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  canvas->set_zoom_percent(data.toInt());
}

void PatternEditor::_schedule_fit_canvas_to_viewport() {
  // Does nothing until both widgets exist, so a resize that arrives early is harmless.
  if (!zoom_combo || !canvas_scroll) return;
  if (zoom_combo->currentData().toString() != QLatin1String("fit_window")) return;
  // One queued pass serves a whole burst of resizes, because it reads the viewport size when it
  // runs, not when it was requested.
  if (fit_zoom_update_pending_) return;
  fit_zoom_update_pending_ = true;
  QTimer::singleShot(0, this, &PatternEditor::_fit_canvas_to_viewport);
}

void PatternEditor::_fit_canvas_to_viewport() {
  // Cleared before the early returns below; a flag left set would block every later fit.
  fit_zoom_update_pending_ = false;
  // The operator may have picked a fixed zoom while the timer was queued, and that choice must
  // stand.
  if (zoom_combo->currentData().toString() != QLatin1String("fit_window")) return;
  const QWidget* viewport = canvas_scroll->viewport();
  if (!viewport) return;
  // The margin keeps the canvas slightly inside the viewport; the floor of 1 keeps the scale
  // positive when the viewport is smaller than the margin.
  const int available_w = std::max(1, viewport->width() - FIT_MARGIN);
  const int available_h = std::max(1, viewport->height() - FIT_MARGIN);
  const double scale = std::min(double(available_w) / CANVAS_DISPLAY_WIDTH,
                                double(available_h) / CANVAS_DISPLAY_HEIGHT);
  // Truncated, not rounded, so the canvas does not outgrow the space: ratios of 0.60 and 0.479
  // give the smaller one, 47.9, and so 47%.
  const int percent =
      std::clamp(int(std::trunc(scale * 100.0)), CANVAS_MIN_ZOOM_PERCENT, CANVAS_MAX_ZOOM_PERCENT);
  canvas->set_zoom_percent(percent);
  // Relies on the fit entry being item 0. Only its label changes; the "fit_window" data that the
  // checks above compare stays.
  zoom_combo->setItemText(0, QStringLiteral("适合窗口（%1%）").arg(percent));
}

void PatternEditor::resizeEvent(QResizeEvent* event) {
  Page::resizeEvent(event);
  _schedule_fit_canvas_to_viewport();
}

void PatternEditor::_on_cursor_position_changed(std::optional<QPoint> position) {
  cursor_label->setText(position
                            ? QStringLiteral("坐标 %1, %2").arg(position->x()).arg(position->y())
                            : QStringLiteral("坐标 —"));
}

// ---- Property commits ----

void PatternEditor::_on_apply_roi_properties(const ROIUpdate& update, const pm::ROIPtr& roi) {
  // A reference to the live list, so the row found below is valid only as long as the list is not
  // reordered.
  const auto& rois = active_pattern().rois;
  std::optional<int> row;
  bool kept_record = false;
  if (roi) {
    // Matched by pointer, not by content, so two ROIs with equal geometry are still told apart.
    const auto it = std::find(rois.begin(), rois.end(), roi);
    // A record typed for an ROI that has left the active pattern has nowhere to go.
    if (it == rois.end()) return;
    row = int(it - rois.begin());
    // True when the record belongs to an ROI other than the current one. It then still updates its
    // own ROI, but leaves the panel and the selection alone.
    kept_record = row != current_row();
  } else {
    row = current_row();
  }
  if (!row) {
    warning(this, QStringLiteral("未选择 ROI"), QStringLiteral("请先从画布或列表选择一个 ROI。"));
    return;
  }
  // A record kept from before a click on another ROI must not move the selection back to it.
  const std::vector<int> selection = canvas->get_selected_indices();
  const std::optional<int> primary = canvas->get_selected_index();
  bool changed = false;
  try {
    const ROIUpdate resolved =
        _resolve_roi_optical_target(update, rois[std::size_t(*row)]->shape, !kept_record);
    changed = canvas->update_roi(*row, resolved);
  } catch (const Error& error) {
    // Only bad values and bad rows become a warning here; other errors are rethrown unchanged.
    if (!dynamic_cast<const ValueError*>(&error) && !dynamic_cast<const IndexError*>(&error)) throw;
    const QString text = QString::fromUtf8(error.what());
    if (!kept_record) roi_properties->set_optical_result(text, true);
    warning(this, QStringLiteral("ROI 属性无效"), text);
    return;
  }
  if (kept_record) {
    if (changed) canvas->set_selected_indices(selection, primary);
    return;
  }
  // Nothing was changed, so the panel is loaded again from the stored ROI in place of what was
  // typed.
  if (!changed) roi_properties->set_roi(rois[std::size_t(*row)], *row);
}

// `show_in_panel`: the properties panel shows this ROI, so the resolved gray, calibration and
// result line go there too. A record kept from an ROI the panel has since left must not write them
// into the other ROI's fields, where the next commit would carry them.
ROIUpdate PatternEditor::_resolve_roi_optical_target(const ROIUpdate& update,
                                                     const std::string& roi_shape,
                                                     bool show_in_panel) {
  const auto& irradiance = update.target_irradiance_mw_mm2;
  const auto& power = update.target_power_mw;
  const bool linearize = update.linearize_relative_intensity;
  if (linearize && (irradiance || power))
    throw ValueError("相对强度线性校正不能与目标辐照度/目标功率同时启用");
  // Without an optical target the record passes through as typed, and a result line from an
  // earlier commit is cleared.
  if (!irradiance && !power && !linearize) {
    if (show_in_panel) roi_properties->set_optical_result(QString());
    return update;
  }
  if (irradiance && power) throw ValueError("目标辐照度和目标功率只能选择其中一个");
  // A calibration named in the record wins over the active one; blanks around either name are
  // ignored.
  std::string id = QString::fromStdString(update.calibration_id).trimmed().toStdString();
  if (id.empty()) id = active_calibration_id_.trimmed().toStdString();
  if (id.empty()) throw ValueError("实测线性校正或绝对光强目标必须选择一个已实测光学校准");
  const auto found = optical_calibrations_.find(id);
  if (found == optical_calibrations_.end()) throw ValueError("找不到光学校准：" + id);
  const domain::OpticalCalibration& calibration = found->second;
  if (!calibration.verified)
    throw ValueError("光学校准 " + id + " 尚未标记为已实测，不能进行线性校正或反算绝对光强");
  if (const auto mismatch =
          calibration.output_config_mismatch(intensity_output_config_, std::nullopt))
    throw ValueError("光学校准与当前强度输出策略不匹配：" + *mismatch);

  ROIUpdate resolved = update;
  // The id actually used is stored, so a record that fell back on the active calibration names it
  // from now on.
  resolved.calibration_id = id;
  QString result;
  if (linearize) {
    // A missing percentage counts as 0, which asks for the lowest calibrated irradiance, not for
    // darkness.
    const double requested = update.requested_intensity_percent.value_or(0.0);
    if (!std::isfinite(requested) || requested < 0 || requested > 100)
      throw ValueError("请求相对强度必须位于 0..100%");
    auto points = calibration.points;
    // Sorts a copy by gray value, so that front and back are the ends of the measured range
    // whatever order the points were entered in.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.gray_value < b.gray_value; });
    if (points.size() < 2) throw ValueError("实测线性校正至少需要两个标定点");
    const double minimum = points.front().irradiance_mw_mm2;
    const double maximum = points.back().irradiance_mw_mm2;
    if (maximum <= minimum) throw ValueError("线性校正要求标定辐照度严格递增");
    // Percent runs between the measured ends: with 2 and 10 mW/mm², 25% gives 2 + 8 * 25 / 100 = 4
    // mW/mm².
    const double target = minimum + (maximum - minimum) * requested / 100.0;
    resolved.gray_value = calibration.gray_for_irradiance(target);
    result = QStringLiteral("实测曲线校正：请求 %1% → %2 mW/mm² → 灰度 %3。")
                 .arg(QString::number(requested, 'f', 2), general6(target))
                 .arg(resolved.gray_value);
  } else {
    double target = irradiance.value_or(0.0);
    if (power) {
      const auto pixel_area = calibration.projected_pixel_area_mm2();
      if (!pixel_area) throw ValueError("按目标功率反算需要在光学校准中填写样品面像素尺寸");
      // A shape carried in the params takes precedence over the ROI's own shape, so the area
      // matches the geometry being committed.
      const support::Value* shape_entry = update.params.find("shape");
      const std::string shape =
          shape_entry && shape_entry->is_text() ? shape_entry->as_text() : roi_shape;
      const double area = domain::roi_pixel_count(shape, update.params) * *pixel_area;
      // Checked before the division. For example, 20000 pixels of 0.0001 mm² make 2 mm², and 5 mW
      // over that is 2.5 mW/mm².
      if (area <= 0) throw ValueError("ROI 面积必须大于 0 才能按功率反算");
      target = *power / area;
    }
    resolved.gray_value = calibration.gray_for_irradiance(target);
    result = QStringLiteral("已按 %1 反算：%2 mW/mm² → 灰度 %3")
                 .arg(QString::fromStdString(id), general6(target))
                 .arg(resolved.gray_value);
  }
  if (show_in_panel) {
    {
      // Signals are blocked so that writing the computed gray is not taken for an edit by the
      // operator.
      const QSignalBlocker blocker(roi_properties->gray_spin);
      roi_properties->gray_spin->setValue(int(resolved.gray_value));
    }
    roi_properties->calibration_edit->setText(QString::fromStdString(id));
    roi_properties->set_optical_result(result);
  }
  return resolved;
}

// ---- PNG export ----

QString PatternEditor::_suggest_preview_export_path() const {
  QString folder;
  // Each remembered folder is used only if it still exists; the order is last export, project
  // folder, Documents, then the working directory.
  if (last_export_directory_ && QFileInfo(*last_export_directory_).isDir())
    folder = *last_export_directory_;
  else if (project_file_path_ && QFileInfo(QFileInfo(*project_file_path_).absolutePath()).isDir())
    folder = QFileInfo(*project_file_path_).absolutePath();
  else
    folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty()) folder = QDir::currentPath();

  const QDir dir(folder);
  long long highest = 0;
  if (dir.exists()) {
    const QString png = QStringLiteral(".png").toCaseFolded();
    const QString prefix = QStringLiteral("pattern").toCaseFolded();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
      const QString name = info.fileName();
      const int dot = name.lastIndexOf(QLatin1Char('.'));
      // Skips names without a suffix and names whose only dot is the leading one.
      if (dot <= 0) continue;
      if (name.mid(dot).toCaseFolded() != png) continue;
      const QString stem = name.left(dot);
      if (!stem.toCaseFolded().startsWith(prefix)) continue;
      const QString rest = stem.mid(prefix.size());
      // Digits only, since toLongLong would also accept a sign. With pattern2.png, Pattern07.PNG
      // and pattern3b.png present, 2 and 7 count and pattern8.png is suggested.
      if (!digits.match(rest).hasMatch()) continue;
      bool ok = false;
      const long long number = rest.toLongLong(&ok);
      // A number too large for long long fails to convert and is ignored.
      if (ok) highest = std::max(highest, number);
    }
  }
  // The existence check still matters after the scan, which lists files only: a folder named
  // pattern8.png would move the suggestion on to 9.
  long long n = highest + 1;
  while (QFileInfo::exists(dir.filePath(QStringLiteral("pattern%1.png").arg(n)))) ++n;
  return dir.filePath(QStringLiteral("pattern%1.png").arg(n));
}

void PatternEditor::_on_export() {
  const FileChoice choice = get_save_file_name(
      this, QStringLiteral("保存预览 PNG"), _suggest_preview_export_path(),
      QStringLiteral("PNG (*.png)"), QStringLiteral("预览图"),
      [](const QString& path) { return with_default_suffix(path, QStringLiteral(".png")); });
  if (!choice.chosen()) return;
  const QString& target = choice.path;
  support::Image preview;
  try {
    // Rendered before anything is opened for writing, so a refused pattern leaves an existing
    // target file as it was.
    preview = canvas->get_pattern();
  } catch (const Error& error) {
    warning(this, QStringLiteral("无法导出预览"), QString::fromUtf8(error.what()));
    return;
  }
  // Halftone maps are 0 and 255 only; every lit mirror is written as on.
  const support::Image frame = intensity_output_config_.mode == IntensityOutputMode::TEMPORAL_PWM
                                   ? preview
                               : preview.mode() == support::ImageMode::Bit1 ? preview
                                                                            : preview.threshold(1);
  try {
    save_preview(frame, target.toStdString());
  } catch (const OSError&) {
    warn_write_failed(this, QStringLiteral("无法导出预览"), target, std::current_exception());
    return;
  }
  // Reached only after a successful write; the next suggested path starts from this folder.
  last_export_directory_ = QFileInfo(target).absolutePath();
  information(this, QStringLiteral("保存成功"), QStringLiteral("已保存到\n%1").arg(target));
}

// ---- Upload hand-off ----

QByteArray PatternEditor::upload_raster() const {
  const support::Image preview = canvas->get_upload_pattern();
  // Gray images are cut at 1, as in the export, because a single frame holds one bit per mirror; a
  // 1-bit image is used as it is.
  const support::Image frame =
      preview.mode() == support::ImageMode::Bit1 ? preview : preview.threshold(1);
  const std::vector<std::uint8_t> raster = to_dmd_raster(frame);
  // This constructor copies the bytes, so the result outlives the local raster.
  return QByteArray(reinterpret_cast<const char*>(raster.data()), qsizetype(raster.size()));
}

void PatternEditor::_on_upload() {
  // Temporal PWM has no single-frame payload (the window keeps the button disabled then).
  if (intensity_output_config_.mode == IntensityOutputMode::TEMPORAL_PWM) return;
  QByteArray raster;
  try {
    raster = upload_raster();
  } catch (const Error& error) {
    warning(this, QStringLiteral("无法上传图案"), QString::fromUtf8(error.what()));
    return;
  }
  // Emitted outside the try block, so an error raised by a receiver is not reported as a pattern
  // that could not be rendered.
  emit upload_requested(raster);
}

// ---- Pattern list replacement ----

void PatternEditor::replace_patterns(std::vector<pm::PatternPtr> patterns) {
  std::erase(patterns, nullptr);
  // The list must never be empty: front() is taken just below, and the editor needs a pattern to
  // show.
  if (patterns.empty()) patterns.push_back(std::make_shared<pm::Pattern>("Pattern 1"));
  _patterns = std::move(patterns);
  // The canvas moves to the new first pattern before the widgets are refreshed, so they are not
  // filled while it still shows a replaced one.
  canvas->set_active_pattern(_patterns.front());
  _refresh_pattern_combo();
  _refresh_roi_list();
  _refresh_source_controls();
  emit patterns_changed(get_pattern_names());
  emit content_changed();
}

int PatternEditor::add_pattern(pm::PatternPtr pattern, bool make_active) {
  if (!pattern) throw TypeError("pattern must be a Pattern");
  // Conversion and validation come before the push, so a pattern with an invalid ROI throws and
  // leaves the list unchanged.
  pattern->ensure_image_layer_model();
  for (const auto& roi : pattern->rois) roi->validate();
  _patterns.push_back(pattern);
  const int index = int(_patterns.size()) - 1;
  // The combo needs the new entry before it can be made current. Without make_active, this method
  // does not ask for a switch to the new pattern.
  _refresh_pattern_combo();
  if (make_active) pattern_combo->setCurrentIndex(index);
  emit patterns_changed(get_pattern_names());
  emit content_changed();
  return index;
}

int PatternEditor::add_roi_to_active_pattern(const pm::ROI& roi) {
  // Works on a copy, so validation cannot alter the caller's ROI.
  pm::ROI copy = roi;
  copy.validate();
  const auto index = canvas->add_rois({copy});
  if (!index) throw ValueError("ROI 未能加入当前图案");
  // The list is rebuilt first, because the new row must exist before it can be selected.
  _refresh_roi_list();
  set_current_row(*index);
  emit content_changed();
  return *index;
}

}  // namespace dlpc900::gui
