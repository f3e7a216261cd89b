/*
 * Keeps the pattern list, the ROI list and the command buttons of the design page in step with the
 * canvas, which holds the active pattern and the ROI selection. Pattern commands change _patterns
 * or the canvas first, then run the refresh methods, which read the state back from the canvas and
 * rebuild the widgets. _refresh_roi_list ends in _update_roi_selection_ui, which works out from
 * the selection which commands are enabled and what the hints say. Combo boxes and lists are
 * refilled under QSignalBlocker so that a refresh does not look like a user's choice. Creating,
 * renaming or deleting a pattern ends with patterns_changed, then content_changed.
 */
#include "dlpc900/gui/editor/pattern_editor.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <algorithm>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

namespace {

// Icon colours for ROIs that are enabled, on and visible, taken by row modulo 5, so the sixth row
// (i = 5) starts again at the first colour. Other states use fixed grey or red instead. The
// modulus is written out where the palette is read, so a change of length must be made there too.
const std::array<const char*, 5> ROW_PALETTE = {"#00a9e8", "#8f5bd7", "#00a67d", "#f79009",
                                                "#e94e77"};

QIcon square_icon(const QColor& colour) {
  QPixmap pixmap(14, 14);
  pixmap.fill(colour);
  return QIcon(pixmap);
}

const pm::ROI& roi_ref(const pm::ROIPtr& roi) { return *roi; }

}  // namespace

// The first pattern is created before the layout, and the canvas receives it before any refresh
// runs, because the refresh methods dereference the canvas's active pattern.
PatternEditor::PatternEditor(QWidget* parent) : Page(parent) {
  _patterns.push_back(std::make_shared<pm::Pattern>("Pattern 1"));
  build_layout();
  _on_polygon_draft_changed(0);
  canvas->set_active_pattern(_patterns.front());
  _refresh_pattern_combo();
  _refresh_roi_list();
  _refresh_source_controls();
  _schedule_fit_canvas_to_viewport();
  emit patterns_changed(get_pattern_names());
}

PatternEditor::~PatternEditor() = default;

// ---- The window's interface ----

std::vector<pm::PatternPtr> PatternEditor::get_patterns() const { return _patterns; }

QStringList PatternEditor::get_pattern_names() const {
  QStringList names;
  for (const auto& pattern : _patterns) names << QString::fromStdString(pattern->name);
  return names;
}

QString PatternEditor::get_output_orientation() const {
  return QString::fromUtf8(output_orientation_value(output_orientation_));
}

void PatternEditor::set_output_orientation(OutputOrientation orientation) {
  const OutputOrientation normalised = normalize_output_orientation(orientation);
  // The canvas is told only of a real change, but the label below is rewritten on every call, so
  // it is right even when the value asked for is already in force.
  if (normalised != output_orientation_) {
    output_orientation_ = normalised;
    canvas->set_output_orientation(normalised);
  }
  rewrite_orientation_label();
}

void PatternEditor::set_output_orientation(const QString& value) {
  // Converting the text comes first, so a value that cannot be normalised throws before the enum
  // overload touches any state.
  set_output_orientation(normalize_output_orientation(support::Value(value.toStdString())));
}

void PatternEditor::rewrite_orientation_label() {
  // The label text is built from pointer and length, so it need not end in a null character. If no
  // entry matches, the label keeps its old text.
  for (const auto& [orientation, label] : OUTPUT_ORIENTATION_LABELS)
    if (orientation == output_orientation_)
      orientation_label->setText(QString::fromUtf8(label.data(), qsizetype(label.size())));
}

void PatternEditor::set_intensity_output_config(const IntensityOutputConfig& config) {
  // Validation must stay ahead of the assignment: if it throws, the page, the canvas and the
  // properties panel all still hold the same earlier settings.
  config.validate();
  intensity_output_config_ = config;
  canvas->set_intensity_output_config(config);
  roi_properties->set_intensity_output_config(config);
  // From here on only wording changes: the export caption and the upload tooltip follow the mode,
  // and modes without a case of their own get the general preview text.
  switch (config.mode) {
    case IntensityOutputMode::TEMPORAL_PWM:
      export_btn->setText(QStringLiteral("导出时间 PWM 平均强度预览 PNG"));
      upload_btn->setToolTip(QStringLiteral(
          "时间 PWM 必须在“序列编排”页展开为多个 1-bit 子帧；单帧 OTF 按钮在此策略下不可用。"));
      break;
    case IntensityOutputMode::SPATIAL_HALFTONE:
      export_btn->setText(QStringLiteral("导出空间半色调 1-bit PNG"));
      upload_btn->setToolTip(QStringLiteral("上传当前空间半色调后的 1-bit 镜面点阵。"));
      break;
    default:
      export_btn->setText(QStringLiteral("导出当前图案预览 PNG"));
      upload_btn->setToolTip(
          QStringLiteral("上传当前阈值二值化图案；多位深灰度请在“序列编排”页运行。"));
  }
}

void PatternEditor::set_optical_calibrations(
    const std::vector<domain::OpticalCalibration>& calibrations, const QString& active_id) {
  optical_calibrations_.clear();
  calibration_order_.clear();
  for (const auto& calibration : calibrations) {
    // The map sorts by id, so the caller's order is kept in a separate vector. A repeated id keeps
    // its first position but takes the last value: for A, B, A the order is A, B and A holds the
    // third entry.
    if (!optical_calibrations_.contains(calibration.calibration_id))
      calibration_order_.push_back(calibration.calibration_id);
    optical_calibrations_[calibration.calibration_id] = calibration;
  }
  // The id is stored as given, without a check that it is among the calibrations just loaded.
  active_calibration_id_ = active_id;
  QStringList ids;
  for (const auto& id : calibration_order_) ids << QString::fromStdString(id);
  roi_properties->set_calibration_ids(ids);
}

void PatternEditor::set_project_file_status(const std::optional<QString>& path, bool dirty) {
  // An empty path counts as no path, so both show the unsaved-project text and project_file_path_
  // never holds an empty string.
  project_file_path_ = path && !path->isEmpty() ? path : std::nullopt;
  if (project_file_path_) {
    project_status_label->setText(
        QFileInfo(*project_file_path_).fileName() +
        (dirty ? QStringLiteral(" · 有未保存修改") : QStringLiteral(" · 已保存")));
    project_status_label->setToolTip(*project_file_path_);
  } else {
    project_status_label->setText(
        (dirty ? QStringLiteral("未保存项目 · 有未保存修改") : QStringLiteral("未保存项目")) +
        QStringLiteral("（YAML 可恢复 ROI；PNG 仅为预览）"));
    project_status_label->setToolTip(
        QStringLiteral("请使用“保存项目”保留可编辑 ROI、多个图案、序列和触发设置。"));
  }
}

void PatternEditor::set_recent_projects(const QStringList& paths) {
  const QSignalBlocker blocker(recent_project_combo);
  recent_project_combo->clear();
  // Entry 0 is a caption, not a project, so real paths start at index 1. Each entry shows only the
  // file name; the full path travels as item data and as the tooltip, which tells apart files of
  // the same name.
  recent_project_combo->addItem(QStringLiteral("最近项目…"));
  for (const QString& path : paths) {
    recent_project_combo->addItem(QFileInfo(path).fileName(), path);
    recent_project_combo->setItemData(recent_project_combo->count() - 1, path, Qt::ToolTipRole);
  }
  recent_project_combo->setCurrentIndex(0);
  recent_project_combo->setEnabled(!paths.isEmpty());
}

void PatternEditor::_on_recent_project_selected(int index) {
  // Index 0 is the caption and -1 means no entry, so neither opens anything.
  if (index < 1) return;
  const QString path = recent_project_combo->itemData(index).toString();
  {
    const QSignalBlocker blocker(recent_project_combo);
    // Going back to the caption lets the same project be picked twice in a row, since choosing the
    // current entry again would not change the index. The path is read before this step because
    // the index then no longer points at it, and the signal goes out only once the combo has
    // settled.
    recent_project_combo->setCurrentIndex(0);
  }
  if (!path.isEmpty()) emit project_recent_requested(path);
}

// ---- Pattern list ----

pm::Pattern& PatternEditor::active_pattern() const { return *canvas->get_active_pattern(); }

void PatternEditor::_refresh_pattern_combo() {
  const QSignalBlocker blocker(pattern_combo);
  pattern_combo->clear();
  for (const auto& pattern : _patterns)
    pattern_combo->addItem(QString::fromStdString(pattern->name));
  // The entry is found by comparing pointers, not names, so two patterns with equal names cannot
  // be confused. If the active pattern is not in the list, the first entry is shown.
  const auto it = std::find(_patterns.begin(), _patterns.end(), canvas->get_active_pattern());
  pattern_combo->setCurrentIndex(it == _patterns.end() ? 0 : int(it - _patterns.begin()));
}

void PatternEditor::activate_pattern(int index) {
  // The index must already be in range. The canvas is switched first because both refreshes read
  // the active pattern and its selection from it.
  canvas->set_active_pattern(_patterns[std::size_t(index)]);
  _refresh_roi_list();
  _refresh_source_controls();
}

void PatternEditor::_on_pattern_switch(int index) {
  if (index < 0 || index >= int(_patterns.size())) return;
  activate_pattern(index);
}

void PatternEditor::_on_new_pattern() {
  _patterns.push_back(
      std::make_shared<pm::Pattern>("Pattern " + std::to_string(_patterns.size() + 1)));
  _refresh_pattern_combo();
  // The refresh above still shows the old active pattern. This call runs without a blocker, so the
  // combo reports the index change, and this method does not itself hand the new pattern to the
  // canvas.
  pattern_combo->setCurrentIndex(int(_patterns.size()) - 1);
  emit patterns_changed(get_pattern_names());
  emit content_changed();
}

void PatternEditor::_on_rename_pattern() {
  const int index = pattern_combo->currentIndex();
  if (index < 0 || index >= int(_patterns.size())) return;
  const auto text = get_text(this, QStringLiteral("重命名图案"), QStringLiteral("新名称:"),
                             QString::fromStdString(_patterns[std::size_t(index)]->name));
  // A cancelled prompt and a name of nothing but spaces both leave the pattern as it was;
  // otherwise the name is stored without its outer spaces.
  if (!text || text->trimmed().isEmpty()) return;
  _patterns[std::size_t(index)]->name = text->trimmed().toStdString();
  _refresh_pattern_combo();
  emit patterns_changed(get_pattern_names());
  emit content_changed();
}

void PatternEditor::_on_delete_pattern() {
  // The page relies on having at least one pattern, since active_pattern dereferences the canvas's
  // pattern without a check. This guard also keeps the clamped index below from becoming -1.
  if (_patterns.size() <= 1) {
    information(this, QStringLiteral("无法删除"), QStringLiteral("至少需保留一个图案。"));
    return;
  }
  int index = pattern_combo->currentIndex();
  if (index < 0 || index >= int(_patterns.size())) return;
  _patterns.erase(_patterns.begin() + index);
  // The pattern that moved into the gap becomes active, or the new last one if the end was
  // removed: with three patterns, deleting index 2 gives min(2, 1) = 1, while deleting index 0
  // stays at 0.
  index = std::min(index, int(_patterns.size()) - 1);
  // The canvas must get a surviving pattern before the combo is refreshed, because that refresh
  // looks up the canvas's active pattern in the list.
  canvas->set_active_pattern(_patterns[std::size_t(index)]);
  _refresh_pattern_combo();
  _refresh_roi_list();
  _refresh_source_controls();
  emit patterns_changed(get_pattern_names());
  emit content_changed();
}

// ---- ROI list ----

bool PatternEditor::continuous_drawing_in_force() const {
  // A session flag alone is not enough; the current tool must match it as well. With persistent
  // drawing on but the select tool current, the result is false. Freehand is absent from the tool
  // list because it has its own flag.
  const QString tool = canvas->current_tool();
  if (freehand_session_active_ && tool == QLatin1String("freehand")) return true;
  static const QStringList drawing = {"line", "rect", "point", "circle", "polygon", "region_fill"};
  return persistent_drawing_active_ && drawing.contains(tool);
}

QString PatternEditor::roi_row_text(int row, const pm::ROI& roi, bool hidden) {
  QString state;
  if (!roi.enabled)
    state = QStringLiteral("○ 不参与输出");
  else
    state = roi.on ? QStringLiteral("● 点亮") : QStringLiteral("◼ 清除");
  const QString flags = QString(hidden ? QStringLiteral(" · 预览隐藏") : QString()) +
                        (roi.locked ? QStringLiteral(" · 锁定") : QString());
  // Rows are shown from 1 and padded to two digits, so row 0 reads L01 and row 11 reads L12. The
  // ROI's label is appended after arg has run, so a percent sign in it is not taken for a
  // placeholder.
  return QStringLiteral("L%1  ").arg(row + 1, 2, 10, QLatin1Char('0')) + state + flags +
         QStringLiteral(" · ") + QString::fromStdString(roi.label());
}

// Rebuilds the list from the canvas, then settles which ROI is primary. That choice can itself
// change the canvas selection and the current tool, so this is more than a redraw.
void PatternEditor::_refresh_roi_list() {
  std::optional<int> primary = canvas->get_selected_index();
  const std::vector<int> selected = canvas->get_selected_indices();
  const auto rois = canvas->get_rois();
  const auto hidden_indexes = canvas->hidden_roi_indexes();
  const std::set<int> hidden(hidden_indexes.begin(), hidden_indexes.end());
  {
    const QSignalBlocker blocker(roi_list);
    roi_list->clear();
    for (int i = 0; i < int(rois.size()); ++i) {
      const pm::ROI& roi = roi_ref(rois[std::size_t(i)]);
      const bool is_hidden = hidden.contains(i);
      auto* item = new QListWidgetItem(roi_row_text(i, roi, is_hidden));
      QColor colour;
      // Hidden or disabled wins over cleared, and cleared wins over the palette, so an ROI that is
      // both hidden and off is grey, not red.
      if (is_hidden || !roi.enabled)
        colour = QColor(QStringLiteral("#98a2b3"));
      else if (!roi.on)
        colour = QColor(QStringLiteral("#ff3b30"));
      else
        colour = QColor(QString::fromUtf8(ROW_PALETTE[std::size_t(i % 5)]));
      item->setIcon(square_icon(colour));
      const QString state = !roi.enabled
                                ? QStringLiteral("不参与输出")
                                : (roi.on ? QStringLiteral("点亮") : QStringLiteral("清除"));
      item->setToolTip(
          QStringLiteral("层级 L%1；列表越靠后越晚绘制，重叠时覆盖前项。当前状态：%2%3%4。")
              .arg(i + 1, 2, 10, QLatin1Char('0'))
              .arg(state, is_hidden ? QStringLiteral(" · 预览隐藏") : QString(),
                   roi.locked ? QStringLiteral(" · 锁定") : QString()));
      roi_list->addItem(item);
    }
    const int n = int(rois.size());
    // A missing or out-of-range primary falls back to the first ROI, and the canvas is told so
    // that both sides agree. While continuous drawing is in force nothing is selected instead, and
    // so the branch below does not switch the tool between strokes.
    if (!primary || *primary < 0 || *primary >= n) {
      primary.reset();
      if (!continuous_drawing_in_force() && n > 0) {
        primary = 0;
        canvas->set_selected_index(0);
      }
    }
    if (primary) {
      // A selected ROI outside continuous drawing brings the page back to the select tool.
      if (canvas->current_tool() != QLatin1String("select") && !continuous_drawing_in_force())
        _on_tool_clicked(QStringLiteral("select"));
      roi_list->setCurrentRow(*primary);
      // setCurrentRow deals with one row only, so the rest of a multiple selection is marked here.
      // The indexes are read from the canvas again because the fallback above may have just
      // changed them.
      for (int i : canvas->get_selected_indices())
        if (i >= 0 && i < roi_list->count()) roi_list->item(i)->setSelected(true);
      roi_properties->set_roi(rois[std::size_t(*primary)], *primary);
    } else {
      roi_list->setCurrentRow(-1);
      roi_list->clearSelection();
      roi_properties->set_roi(nullptr);
    }
    (void)selected;
  }
  _update_roi_count_label();
  _update_roi_selection_ui(primary);
  _update_freehand_session_ui();
}

void PatternEditor::_update_roi_count_label() {
  roi_count_label->setText(
      QStringLiteral("ROI 列表（当前图案 · %1）").arg(active_pattern().rois.size()));
}

// Derives button states, labels and hints from the primary index passed in and the canvas's
// selected indexes. Commands on one ROI, such as delete or move, depend on the primary; commands
// on several depend on the selection count k.
void PatternEditor::_update_roi_selection_ui(std::optional<int> primary) {
  const pm::Pattern& pattern = active_pattern();
  const int n = int(pattern.rois.size());
  const bool valid = primary && *primary >= 0 && *primary < n;
  const std::vector<int> selected = canvas->get_selected_indices();
  std::vector<pm::ROIPtr> rois;
  // Indexes beyond the pattern are dropped here, while k still counts them. So rois can be shorter
  // than k, and code that reads rois[0] must test for an empty vector first.
  for (int i : selected)
    if (i >= 0 && i < n) rois.push_back(pattern.rois[std::size_t(i)]);
  const int k = int(selected.size());
  const bool has_image = pattern.source_image_path.has_value();
  auto source_kind = [](const pm::ROI& roi) {
    // A missing or non-text entry yields an empty string, which matches neither kind compared
    // below.
    const support::Value* v = roi.param_map().find("source_kind");
    return v && v->is_text() ? v->as_text() : std::string();
  };

  // Delete vertex.
  const std::optional<int> vertex = canvas->selected_polygon_vertex_index();
  const bool deletable = canvas->can_delete_selected_polygon_vertex();
  delete_vertex_btn->setEnabled(deletable);
  if (!vertex) {
    delete_vertex_btn->setText(QStringLiteral("删除顶点"));
    delete_vertex_btn->setToolTip(
        QStringLiteral("在“选择/移动”模式单击多边形的白色顶点后删除；多边形至少保留 3 个顶点。"));
  } else {
    delete_vertex_btn->setText(QStringLiteral("删除顶点 #%1").arg(*vertex + 1));
    delete_vertex_btn->setToolTip(
        deletable ? QStringLiteral(
                        "删除当前红色高亮的第 %1 个顶点；也可按 Backspace，操作支持撤销/重做。")
                        .arg(*vertex + 1)
                  : QStringLiteral("多边形至少需要保留 3 个顶点，或当前 ROI 已锁定。"));
  }
  delete_btn->setEnabled(valid);
  duplicate_btn->setEnabled(valid);
  // Up needs a row above and down a row below: with n = 3, row 0 can only move down, row 2 only
  // up, and a lone ROI neither way.
  move_up_btn->setEnabled(valid && *primary > 0);
  move_down_btn->setEnabled(valid && *primary < n - 1);
  arrange_btn->setEnabled(k >= 2);
  group_btn->setEnabled(k >= 2);

  // Closing a fill takes either one freehand mask with at least 3 path points or at least 3
  // two-point line masks, three being the fewest that can enclose an area. A locked ROI rules out
  // both.
  const bool fill_one = k == 1 && !rois.empty() && !rois[0]->locked && rois[0]->shape == "mask" &&
                        source_kind(*rois[0]) == "freehand" && rois[0]->path_points().size() >= 3;
  const bool fill_lines = k >= 3 && std::all_of(rois.begin(), rois.end(), [&](const pm::ROIPtr& r) {
                            return !r->locked && r->shape == "mask" && source_kind(*r) == "line" &&
                                   r->path_points().size() == 2;
                          });
  fill_closed_btn->setEnabled(fill_one || fill_lines);
  const bool region_ok = k >= 1 && std::all_of(rois.begin(), rois.end(), [](const pm::ROIPtr& r) {
                           return !r->locked && r->shape == "mask";
                         });
  region_fill_btn->setEnabled(region_ok);
  // Region fill works on the selected masks, so the tool is ended as soon as the selection no
  // longer qualifies, for example after a locked ROI joins it.
  if (canvas->current_tool() == QLatin1String("region_fill") && !region_ok)
    _finish_persistent_drawing();

  const auto hidden_indexes = canvas->hidden_roi_indexes();
  const std::set<int> hidden(hidden_indexes.begin(), hidden_indexes.end());
  // A mixed selection enables both buttons: with rows 0 and 2 selected and only 2 hidden, row 0
  // can be hidden and row 2 shown.
  hide_btn->setEnabled(
      std::any_of(selected.begin(), selected.end(), [&](int i) { return !hidden.contains(i); }));
  show_btn->setEnabled(
      std::any_of(selected.begin(), selected.end(), [&](int i) { return hidden.contains(i); }));
  lock_btn->setEnabled(k > 0);
  {
    const QSignalBlocker blocker(lock_btn);
    const bool all_locked =
        !rois.empty() &&
        std::all_of(rois.begin(), rois.end(), [](const pm::ROIPtr& r) { return r->locked; });
    lock_btn->setChecked(all_locked);
    lock_btn->setText(all_locked ? QStringLiteral("解锁") : QStringLiteral("锁定"));
  }
  const std::vector<int> solo = canvas->solo_roi_indexes();
  // The button stays enabled without a selection while a solo view is on, so that the view can
  // still be ended.
  solo_btn->setEnabled(k > 0 || !solo.empty());
  {
    const QSignalBlocker blocker(solo_btn);
    // Checked means that the solo set is exactly the current selection, whereas the caption offers
    // to cancel whenever any solo set exists. After selecting another ROI the button is therefore
    // unchecked but still says cancel.
    solo_btn->setChecked(!solo.empty() && solo == selected);
    solo_btn->setText(solo.empty() ? QStringLiteral("独显") : QStringLiteral("取消独显"));
  }
  {
    const QSignalBlocker blocker(wireframe_btn);
    wireframe_btn->setChecked(canvas->wireframe_mode());
  }
  const QString coverage = canvas->selected_roi_coverage_message();
  overlap_label->setText(coverage);
  overlap_label->setVisible(!coverage.isEmpty());
  path_scan_btn->setEnabled(k == 1 && !rois.empty() && !rois[0]->path_points().empty());
  ungroup_btn->setEnabled(std::any_of(rois.begin(), rois.end(),
                                      [](const pm::ROIPtr& r) { return !r->group_id.empty(); }));
  const QString live = canvas->live_boolean_operation();
  boolean_apply_btn->setEnabled(!live.isEmpty());
  boolean_restore_btn->setEnabled(!live.isEmpty());
  {
    // findData returns -1 when no entry carries the live operation, and max turns that into the
    // first entry.
    const int entry = std::max(0, boolean_combo->findData(live));
    if (boolean_combo->currentIndex() != entry) {
      const QSignalBlocker blocker(boolean_combo);
      boolean_combo->setCurrentIndex(entry);
    }
  }
  select_all_btn->setEnabled(n > 0);
  clear_selection_btn->setEnabled(k > 0);
  selection_status_label->setText(QStringLiteral("已选择 %1/%2 个 ROI").arg(k).arg(n));
  arrange_combo->setToolTip(QStringLiteral("当前选择 %1 个 ROI；分布操作至少需要 3 个。").arg(k));
  roi_properties->setVisible(valid);
  // The image card takes the place of the ROI properties only when no valid ROI is primary and the
  // pattern has an image, so the two are never shown together.
  source_card->setVisible(!valid && has_image);
  QString hint;
  if (n == 0)
    hint = has_image
               ? QStringLiteral(
                     "当前图案包含投影图像，但还没有手绘 ROI。下方显示的是投影图像属性；需要局部 "
                     "ROI 参数时，请使用“圆 / 矩形 / 多边形”创建。")
               : QStringLiteral(
                     "当前图案没有 ROI。导入的投影图像不是 ROI；请使用左侧“圆 / 矩形 / "
                     "多边形”工具创建。");
  else if (!valid)
    hint =
        has_image
            ? QStringLiteral(
                  "当前没有选中 ROI，正在显示投影图像层属性。从上方 ROI 列表选择一项可编辑 ROI "
                  "属性。")
            : QStringLiteral("请从上方 ROI 列表选择一项，或先点击“选择/移动”再点击画布中的 ROI。");
  selection_hint_label->setText(hint);
  selection_hint_label->setVisible(!valid);

  // The panel's active ROI comes from the canvas's own index, not from the argument, and is
  // checked against n again. Without a valid one the panel gets null and a scale of 100 percent.
  const std::optional<int> canvas_primary = canvas->get_selected_index();
  const pm::ROIPtr shown = canvas_primary && *canvas_primary >= 0 && *canvas_primary < n
                               ? pattern.rois[std::size_t(*canvas_primary)]
                               : nullptr;
  roi_properties->set_active_roi(shown);
  roi_properties->set_panel_scale(shown ? shown->ui_scale_percent() : 100.0);
  harden_spin_arrows(this);
}

void PatternEditor::_refresh_source_controls() {
  // The image-layer controls are filled elsewhere; what this page keeps in step here is the
  // selection-dependent state.
  _update_roi_selection_ui(canvas->get_selected_index());
}

std::optional<int> PatternEditor::current_row() const {
  const int row = roi_list->currentRow();
  // The row is checked against the pattern as well as for -1, so callers may index the pattern's
  // ROIs with the result even if the list widget is out of step.
  if (row < 0 || row >= int(active_pattern().rois.size())) return std::nullopt;
  return row;
}

void PatternEditor::show_primary_in_panel(std::optional<int> primary) {
  const auto& rois = active_pattern().rois;
  if (primary && *primary >= 0 && *primary < int(rois.size()))
    roi_properties->set_roi(rois[std::size_t(*primary)], *primary);
  else
    roi_properties->set_roi(nullptr);
}

}  // namespace dlpc900::gui
