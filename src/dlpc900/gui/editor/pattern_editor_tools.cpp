// PatternEditor facet: tool choice, the tool buttons and assistant bars, and continuous drawing
// (drawing tools that stay active, the freehand mode whose strokes end merged or grouped, the line
// mode whose lines end selected together).
//
// A stroke or line of a mode counts while that very ROI object is in the active pattern: an undo
// removes it, a redo brings the same object back, and a pattern switch leaves the old pattern's
// strokes behind. The session lists hold weak pointers, so a stroke that is gone for good never
// keeps its pixels alive.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/prompts.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

namespace {

// Picking one of these turns persistent_drawing_active_ on in _on_tool_clicked. The freehand tool
// is left out because it has its own session flag.
const QStringList DRAWING_TOOLS = {"line", "rect", "point", "circle", "polygon", "region_fill"};

// A ROI whose source_kind is missing or not text gives an empty string, so the kind comparisons in
// _on_roi_added simply fail for it.
std::string source_kind_of(const pm::ROI& roi) {
  const support::Value* v = roi.param_map().find("source_kind");
  return v && v->is_text() ? v->as_text() : std::string();
}

}  // namespace

// Strokes are matched by object identity, not by content. The result is ascending positions in the
// active pattern's ROI list; expired strokes and strokes outside that pattern are skipped. A
// session whose strokes sit at 5, 3 and 4 gives 3, 4, 5.
std::vector<int> PatternEditor::live_session_positions(bool freehand) const {
  const auto& session = freehand ? freehand_session_rois_ : line_session_rois_;
  const auto& rois = active_pattern().rois;
  std::vector<int> positions;
  for (const auto& weak : session) {
    const pm::ROIPtr roi = weak.lock();
    if (!roi) continue;
    const auto it = std::find(rois.begin(), rois.end(), roi);
    if (it != rois.end()) positions.push_back(int(it - rois.begin()));
  }
  std::sort(positions.begin(), positions.end());
  // Callers use the size as the stroke count and pass the list on as a selection, so a ROI
  // recorded twice must count once. unique removes neighbours, which is why the sort comes first.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// Brings the canvas, buttons, bars and hint in line with one tool. It leaves the session flags and
// lists alone, so callers settle those first.
void PatternEditor::_apply_tool_state(const QString& tool) {
  canvas->set_tool(tool);
  for (const auto& [name, button] : tool_buttons) button->setChecked(name == tool);
  region_fill_btn->setChecked(tool == QLatin1String("region_fill"));
  line_bar->setVisible(tool == QLatin1String("line"));
  polygon_bar->setVisible(tool == QLatin1String("polygon"));
  region_fill_status_label->setVisible(tool == QLatin1String("region_fill"));
  if (tool == QLatin1String("region_fill"))
    region_fill_status_label->setText(QStringLiteral(
        "移动鼠标预览封闭块，单击填充；可连续点选。按 Enter 完成，Esc 或右键退出。"));
  source_transform_group->setVisible(tool == QLatin1String("source") &&
                                     active_pattern().source_image_path.has_value());
  _schedule_fit_canvas_to_viewport();
}

// An open freehand or line session is closed before another tool takes over. The finish functions
// apply the new tool themselves, which is why both branches return early instead of falling
// through to _apply_tool_state.
void PatternEditor::_on_tool_clicked(const QString& tool) {
  const QString current = canvas->current_tool();
  if (freehand_session_active_ && current == QLatin1String("freehand") &&
      tool != QLatin1String("freehand")) {
    finish_freehand_session(tool);
    return;
  }
  if (current == QLatin1String("line") && tool != QLatin1String("line")) {
    finish_line_session(tool);
    // finish_line_session has switched the tool to freehand but opens no freehand session, so that
    // is done here. The bar is refreshed afterwards because its visibility depends on the flag.
    if (tool == QLatin1String("freehand")) {
      freehand_session_active_ = true;
      freehand_session_rois_.clear();
      _update_freehand_session_ui();
    }
    return;
  }
  // Clicking freehand again during an open session keeps the strokes collected so far.
  if (tool == QLatin1String("freehand") && !freehand_session_active_) {
    freehand_session_active_ = true;
    freehand_session_rois_.clear();
  }
  // The list is emptied on entering the line tool from another one; a second click on the active
  // line button keeps the lines already drawn.
  if (tool == QLatin1String("line") && current != QLatin1String("line")) line_session_rois_.clear();
  persistent_drawing_active_ = DRAWING_TOOLS.contains(tool);
  _apply_tool_state(tool);
  _update_freehand_session_ui();
}

// Does nothing and returns false unless the line tool is current. The session's lines end selected
// together just when the next tool is select; for any other tool the list is dropped without
// touching the selection.
bool PatternEditor::finish_line_session(const QString& next_tool) {
  if (canvas->current_tool() != QLatin1String("line")) return false;
  canvas->cancel_stroke_drawing();
  // Must be read before the list is cleared on the next line, or there would be nothing left to
  // select.
  const std::vector<int> positions = live_session_positions(false);
  line_session_rois_.clear();
  persistent_drawing_active_ = false;
  _apply_tool_state(next_tool);
  if (next_tool == QLatin1String("select") && !positions.empty()) {
    canvas->set_selected_indices(positions, positions.back());
    _refresh_roi_list();
  }
  canvas->setFocus();
  return true;
}

// The line tool takes the longer way so that its lines end up selected; the other tools just fall
// back to select.
void PatternEditor::_finish_persistent_drawing() {
  if (canvas->current_tool() == QLatin1String("line")) {
    finish_line_session(QStringLiteral("select"));
    return;
  }
  persistent_drawing_active_ = false;
  _apply_tool_state(QStringLiteral("select"));
  _update_freehand_session_ui();
}

// The outcome depends on how many strokes are still in the active pattern: none leaves the
// selection as it is, one is selected, and two or more are selected and then grouped or united
// according to the finish combo. Returns false when no session is open.
bool PatternEditor::finish_freehand_session(const QString& next_tool) {
  if (!freehand_session_active_) return false;
  canvas->cancel_stroke_drawing();
  const std::vector<int> positions = live_session_positions(true);
  const QString mode = freehand_finish_combo->currentData().toString();
  freehand_session_active_ = false;
  freehand_session_rois_.clear();
  // _on_tool_clicked returns right after this call, so its own clearing of the line list is not
  // reached when the operator goes straight from freehand to line.
  if (next_tool == QLatin1String("line")) line_session_rois_.clear();
  if (positions.size() >= 2) {
    canvas->set_selected_indices(positions, positions.back());
    if (mode == QLatin1String("separate")) {
      canvas->group_selected_rois(QStringLiteral("自由手绘笔画组"));
      _refresh_roi_list();
    } else {
      // The strokes just selected are what the operator merges, even when the pattern holds a
      // live union of other ROIs: drop that composition first so the combine sees the selection.
      if (canvas->live_boolean_operation() == QLatin1String("union")) {
        canvas->clear_live_boolean();
        emit content_changed();
      }
      const int position = canvas->combine_selected_rois(QStringLiteral("union"));
      // The position returned by the merge refers to the ROIs after it, so the list is refreshed
      // before that row is made current.
      _refresh_roi_list();
      set_current_row(position);
    }
  } else if (positions.size() == 1) {
    canvas->set_selected_indices(positions, positions.front());
    _refresh_roi_list();
  }
  _apply_tool_state(next_tool);
  _update_freehand_session_ui();
  canvas->setFocus();
  return true;
}

// The argument is the button's new state: releasing it ends the drawing, pressing it enters the
// tool once a boundary has been found.
void PatternEditor::_on_region_fill_tool_clicked(bool pressed) {
  if (!pressed) {
    _finish_persistent_drawing();
    return;
  }
  try {
    // The result is dropped; the call is made for the ValueError it throws when there is no usable
    // boundary.
    canvas->_selected_region_fill_boundary();
  } catch (const ValueError& error) {
    // The click has already checked the button, and _apply_tool_state will not run to correct it.
    region_fill_btn->setChecked(false);
    warning(this, QStringLiteral("无法进入点选填充"), QString::fromUtf8(error.what()));
    return;
  }
  _on_tool_clicked(QStringLiteral("region_fill"));
}

void PatternEditor::show_unselected_after_stroke(bool freehand_bar_too) {
  _refresh_roi_list();
  {
    // Without the blocker, clearing the list would send selection signals while the panel and
    // labels are still being brought up to date.
    const QSignalBlocker blocker(roi_list);
    roi_list->clearSelection();
    roi_list->setCurrentRow(-1);
  }
  // An edit still queued for the ROI on show is not lost: set_roi builds its record before it
  // empties the form.
  roi_properties->set_roi(nullptr);
  _update_roi_count_label();
  _update_roi_selection_ui(std::nullopt);
  if (freehand_bar_too) _update_freehand_session_ui();
  canvas->setFocus();
}

void PatternEditor::_on_roi_added(const pm::ROIPtr& roi) {
  const QString tool = canvas->current_tool();
  const std::string kind = source_kind_of(*roi);
  // The tool alone does not decide. A ROI of another source kind that arrives during a freehand
  // session is not counted as a stroke and goes on to the last branch.
  if (freehand_session_active_ && tool == QLatin1String("freehand") && kind == "freehand") {
    freehand_session_rois_.push_back(roi);
    show_unselected_after_stroke(true);
    return;
  }
  if (tool == QLatin1String("line") && kind == "line") {
    line_session_rois_.push_back(roi);
    persistent_drawing_active_ = true;
    show_unselected_after_stroke(false);
    return;
  }
  // These tools keep no list of their ROIs; they stay active and nothing is selected at the end.
  if (tool == QLatin1String("rect") || tool == QLatin1String("point") ||
      tool == QLatin1String("circle") || tool == QLatin1String("polygon")) {
    persistent_drawing_active_ = true;
    show_unselected_after_stroke(false);
    return;
  }
  // Relies on the new ROI being the last one in the active pattern.
  const int position = int(active_pattern().rois.size()) - 1;
  _on_tool_clicked(QStringLiteral("select"));
  canvas->set_selected_index(position);
  _refresh_roi_list();
  show_primary_in_panel(position);
  _update_roi_count_label();
  _update_roi_selection_ui(position);
}

void PatternEditor::_update_freehand_session_ui() {
  // Both conditions are needed. When the bar is hidden the count is forced to 0, which also
  // disables the undo button.
  const bool visible =
      freehand_session_active_ && canvas->current_tool() == QLatin1String("freehand");
  freehand_bar->setVisible(visible);
  const int n = visible ? int(live_session_positions(true).size()) : 0;
  freehand_status_label->setText(QStringLiteral("连续自由手绘 · 本次 %1 笔").arg(n));
  undo_stroke_btn->setEnabled(n > 0);
}

// The canvas undo runs only while the session has a stroke in the active pattern. The session list
// is not edited here: live_session_positions finds the undone stroke missing and the count drops
// by itself.
void PatternEditor::_on_undo_freehand_stroke() {
  if (live_session_positions(true).empty()) return;
  canvas->undo();
  _update_freehand_session_ui();
}

// The label changes at 1 and at 3 vertices, since a polygon can be finished from the third on.
// With 2 vertices the undo button is enabled but the text still asks for more points.
void PatternEditor::_on_polygon_draft_changed(int count) {
  const bool polygon = canvas->current_tool() == QLatin1String("polygon");
  undo_polygon_point_btn->setEnabled(polygon && count > 0);
  undo_polygon_point_btn->setToolTip(
      polygon && count > 0
          ? QStringLiteral("当前未闭合多边形有 %1 个顶点；点击后只删除最后一个顶点。").arg(count)
          : QStringLiteral(
                "仅撤销当前尚未闭合多边形的最后一个顶点；也可使用 Backspace 或 Ctrl+Z。"));
  if (count <= 0)
    polygon_bar_label->setText(QStringLiteral(
        "多边形：单击依次添加顶点；至少 3 点后双击左键或按 Enter 完成。Backspace/Ctrl+Z "
        "撤销最后一点；Esc/右键取消。"));
  else if (count < 3)
    polygon_bar_label->setText(
        QStringLiteral(
            "多边形绘制中：已添加 %1 个顶点；至少需要 3 个顶点才能完成。Backspace/Ctrl+Z "
            "撤销；Esc/右键取消。")
            .arg(count));
  else
    polygon_bar_label->setText(
        QStringLiteral(
            "多边形绘制中：已添加 %1 个顶点；现在可双击左键或按 Enter 完成。Backspace/Ctrl+Z "
            "撤销；Esc/右键取消。")
            .arg(count));
}

void PatternEditor::_on_undo_polygon_point() { canvas->undo_polygon_vertex(); }

// The vertex itself is not used; the selection controls are refreshed for the selected ROI.
void PatternEditor::_on_polygon_vertex_selection_changed(std::optional<int>) {
  _update_roi_selection_ui(canvas->get_selected_index());
}

void PatternEditor::_on_line_snap_settings_changed() {
  if (!canvas) return;
  const QVariant step = line_snap_combo->currentData();
  // A combo without current data falls back to a step of 45.0.
  canvas->set_line_snap(line_snap_check->isChecked(), step.isValid() ? step.toDouble() : 45.0);
}

}  // namespace dlpc900::gui
