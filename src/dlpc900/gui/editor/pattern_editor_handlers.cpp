// PatternEditor facet: the inspector, list and background commands, and the selection mirror.
// The canvas owns the selection; the list follows it with its own signals blocked, so a canvas
// change never echoes back into the canvas. Every refusal of the canvas arrives as a ValueError and
// is shown under the command's title; nothing changes then.

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

// The list's signals stay live, unlike in the canvas-driven handlers below, so slots connected to
// the list react to a row set by a command just as they do to a click.
void PatternEditor::set_current_row(int row) { roi_list->setCurrentRow(row); }

// ---- Selection mirror ----

void PatternEditor::_on_roi_multi_selection_changed() {
  // Rows are collected from top to bottom, so indexes is ascending and its last entry is the
  // lowest selected row.
  std::vector<int> indexes;
  for (int i = 0; i < roi_list->count(); ++i)
    if (roi_list->item(i)->isSelected()) indexes.push_back(i);
  // The current row can be unselected, for example after a Ctrl-click that deselects it, so it is
  // primary only if it is among the selected ones. With rows 1 and 4 selected, current row 1 gives
  // 1, but current row 2 gives 4.
  std::optional<int> primary;
  const int current = roi_list->currentRow();
  if (std::find(indexes.begin(), indexes.end(), current) != indexes.end())
    primary = current;
  else if (!indexes.empty())
    primary = indexes.back();
  // Selecting in the list switches to the select tool before the selection reaches the canvas. An
  // empty selection keeps the active tool, so clearing the list does not interrupt drawing.
  if (!indexes.empty() && canvas->current_tool() != QLatin1String("select"))
    _on_tool_clicked(QStringLiteral("select"));
  canvas->set_selected_indices(indexes, primary);
  show_primary_in_panel(primary);
  _update_roi_selection_ui(primary);
}

// Handles only the loss of the current row (-1); for a real row it returns at once and leaves the
// work to the multi-selection handler.
void PatternEditor::_on_roi_current_row_changed(int row) {
  if (row >= 0) return;
  {
    // Without the blocker, clearSelection would signal a selection change and could run the
    // multi-selection handler in the middle of this reset.
    const QSignalBlocker blocker(roi_list);
    roi_list->clearSelection();
  }
  canvas->set_selected_indices({});
  roi_properties->set_roi(nullptr);
  _update_roi_selection_ui(std::nullopt);
}

// Mirrors the canvas's primary ROI and its full selection into the list and the properties panel.
// A missing or negative index means that nothing is selected.
void PatternEditor::_on_canvas_selection_changed(std::optional<int> index) {
  {
    const QSignalBlocker blocker(roi_list);
    if (!index || *index < 0) {
      roi_list->clearSelection();
      roi_list->setCurrentRow(-1);
      roi_properties->set_roi(nullptr);
    } else {
      // NoUpdate moves the current row without touching the selection, which is then rebuilt from
      // the canvas. clearSelection keeps the current row, so the primary survives it.
      roi_list->setCurrentRow(*index, QItemSelectionModel::NoUpdate);
      roi_list->clearSelection();
      // Indexes without a list row are skipped, since item() returns null for them.
      for (int i : canvas->get_selected_indices())
        if (i >= 0 && i < roi_list->count()) roi_list->item(i)->setSelected(true);
      show_primary_in_panel(index);
    }
  }
  // Runs after the blocker's scope has ended, with a negative index turned into "no selection".
  _update_roi_selection_ui(index && *index >= 0 ? index : std::nullopt);
}

void PatternEditor::_on_canvas_multi_selection_changed(const std::vector<int>& indexes) {
  {
    const QSignalBlocker blocker(roi_list);
    // Each row is set explicitly, selected or not, so rows that left the canvas selection are
    // cleared too.
    for (int i = 0; i < roi_list->count(); ++i)
      roi_list->item(i)->setSelected(std::find(indexes.begin(), indexes.end(), i) != indexes.end());
    // The primary comes from the canvas, not from indexes, and NoUpdate keeps the other selected
    // rows when the current row moves.
    const auto primary = canvas->get_selected_index();
    if (primary && *primary >= 0 && *primary < roi_list->count())
      roi_list->setCurrentRow(*primary, QItemSelectionModel::NoUpdate);
  }
  _update_roi_selection_ui(canvas->get_selected_index());
}

void PatternEditor::_on_select_all_rois() {
  // The tool switch comes first, so that the selection is made with the select tool already
  // active.
  if (canvas->current_tool() != QLatin1String("select")) _on_tool_clicked(QStringLiteral("select"));
  canvas->select_all_rois();
}

void PatternEditor::_on_clear_roi_selection() { canvas->clear_roi_selection(); }

// ---- Arrangement and groups ----

void PatternEditor::_on_arrange_selected_rois() {
  // The arrangement is taken from the entry's data, not from its visible label, so labels can be
  // reworded without changing the command.
  refusable(QStringLiteral("批量排列无效"),
            [this] { canvas->arrange_selected_rois(arrange_combo->currentData().toString()); });
}

void PatternEditor::_on_group_selected_rois() {
  const QString name = group_name_edit->text();
  // An empty name is passed as "no name" rather than as an empty string. The field is cleared only
  // on success, so a refused name stays there to be corrected.
  if (refusable(QStringLiteral("无法创建分组"), [&] {
        canvas->group_selected_rois(name.isEmpty() ? std::nullopt : std::optional<QString>(name));
      }))
    group_name_edit->clear();
}

void PatternEditor::_on_ungroup_selected_rois() {
  refusable(QStringLiteral("无法解组"), [this] { canvas->ungroup_selected_rois(); });
}

// ---- Editor-only inspection and lock ----

void PatternEditor::_on_hide_selected_rois() {
  // The list is rebuilt only when the canvas reports that something changed; the show command
  // works the same way.
  if (canvas->set_selected_rois_hidden(true)) _refresh_roi_list();
}

void PatternEditor::_on_show_selected_rois() {
  if (canvas->set_selected_rois_hidden(false)) _refresh_roi_list();
}

void PatternEditor::_on_toggle_solo_rois() {
  canvas->toggle_solo_selected_rois();
  _update_roi_selection_ui(canvas->get_selected_index());
}

void PatternEditor::_on_toggle_wireframe_mode() {
  canvas->set_wireframe_mode(!canvas->wireframe_mode());
  _update_roi_selection_ui(canvas->get_selected_index());
}

void PatternEditor::_on_toggle_lock_rois() {
  const auto& rois = active_pattern().rois;
  const std::vector<int> selected = canvas->get_selected_indices();
  // This early return matters: all_of is true for an empty range, so without it an empty selection
  // would count as all locked and request an unlock.
  if (selected.empty()) {
    _update_roi_selection_ui(canvas->get_selected_index());
    return;
  }
  // Unlocking needs every selected ROI to be locked. With one locked and one unlocked, the first
  // press locks both and the next unlocks both. An index outside the pattern counts as unlocked.
  const bool all_locked = std::all_of(selected.begin(), selected.end(), [&](int i) {
    return i >= 0 && i < int(rois.size()) && rois[std::size_t(i)]->locked;
  });
  if (canvas->set_selected_rois_locked(!all_locked))
    _refresh_roi_list();
  else
    _update_roi_selection_ui(canvas->get_selected_index());
}

// ---- Live Boolean ----

void PatternEditor::_on_boolean_operation_changed() {
  // The entry's data names the operation, and empty data means none: that choice ends the live
  // operation and reports a content change only if one was in force.
  const QString operation = boolean_combo->currentData().toString();
  if (operation.isEmpty()) {
    if (canvas->clear_live_boolean()) emit content_changed();
    _update_roi_selection_ui(canvas->get_selected_index());
    return;
  }
  if (!refusable(QStringLiteral("无法启用实时布尔运算"),
                 [&] { canvas->set_live_boolean(operation); })) {
    // A refusal leaves any earlier live operation in force: the drop-down names that one.
    const QSignalBlocker blocker(boolean_combo);
    // The blocker above stops this index change from re-entering the handler. findData returns -1
    // when the operation has no entry, and max turns that into the first row.
    boolean_combo->setCurrentIndex(
        std::max(0, boolean_combo->findData(canvas->live_boolean_operation())));
    return;
  }
  emit content_changed();
  _update_roi_selection_ui(canvas->get_selected_index());
}

// Ends the live operation without merging anything; content_changed is emitted only if there was
// one to clear.
void PatternEditor::_on_preview_roi_boolean() {
  if (canvas->clear_live_boolean()) emit content_changed();
  _update_roi_selection_ui(canvas->get_selected_index());
}

// Merges the selected ROIs using the operation that is currently live, so it does nothing until
// one has been chosen. The resulting ROI is selected only if the canvas accepts the merge;
// position stays -1 on refusal and is not used.
void PatternEditor::_on_apply_roi_boolean() {
  const QString live = canvas->live_boolean_operation();
  if (live.isEmpty()) return;
  int position = -1;
  if (refusable(QStringLiteral("ROI 布尔运算失败"),
                [&] { position = canvas->combine_selected_rois(live); }))
    set_current_row(position);
}

// ---- Clear, delete, duplicate, reorder ----

void PatternEditor::_on_clear() {
  // The canvas is emptied before its mirror. Clearing the list with signals blocked means its own
  // handlers do not run, so the panel, count and selection state are reset by hand below.
  canvas->clear_all();
  {
    const QSignalBlocker blocker(roi_list);
    roi_list->clear();
  }
  roi_properties->set_roi(nullptr);
  _update_roi_count_label();
  _update_roi_selection_ui(std::nullopt);
}

// Removes only the current row's ROI, even when several are selected.
void PatternEditor::_on_delete() {
  const auto row = current_row();
  if (!row) return;
  canvas->remove_roi(*row);
  _update_roi_count_label();
}

void PatternEditor::_on_duplicate_roi() {
  const auto row = current_row();
  if (!row) return;
  int copy = -1;
  // The row returned by the canvas is selected only on success, so a refused copy leaves the
  // selection on the original.
  if (refusable(QStringLiteral("无法复制 ROI"), [&] { copy = canvas->duplicate_roi(*row); }))
    set_current_row(copy);
}

void PatternEditor::_on_move_roi_order(int direction) {
  const auto row = current_row();
  if (!row) return;
  // reorder_roi returns the row where the ROI ended up, so the selection follows it and repeated
  // presses keep moving the same ROI.
  set_current_row(canvas->reorder_roi(*row, direction));
}

void PatternEditor::_on_delete_polygon_vertex() {
  refusable(QStringLiteral("无法删除顶点"), [this] { canvas->delete_selected_polygon_vertex(); });
}

void PatternEditor::_on_fill_selected_freehand() {
  ClosedRegionFillAnalysis analysis;
  if (!refusable(QStringLiteral("无法填充封闭区域"),
                 [&] { analysis = canvas->selected_closed_region_fill_analysis(); }))
    return;
  bool close_small_gap = false;
  if (!analysis.visibly_closed) {
    // Rounding to one decimal is for the messages only; the comparison below uses the unrounded
    // values.
    const QString gap = QString::fromStdString(support::format("%.1f", analysis.gap_px));
    const QString limit =
        QString::fromStdString(support::format("%.1f", analysis.auto_close_limit_px));
    if (analysis.gap_px > analysis.auto_close_limit_px) {
      warning(this, QStringLiteral("轮廓尚未闭合"),
              QStringLiteral("检测到约 %1 px 的缺口，超过安全自动闭合上限 %2 px。\n\n"
                             "请补齐自由手绘缺口，或移动/补画所选线段后再填充。")
                  .arg(gap, limit));
      return;
    }
    // No is the default button, so pressing Enter by reflex does not alter the outline.
    const auto answer = question(this, QStringLiteral("检测到小缺口"),
                                 QStringLiteral("轮廓连接处最大约有 %1 px 的小缺口。\n\n"
                                                "是否用直线自动闭合该缺口并填充内部区域？")
                                     .arg(gap),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    close_small_gap = true;
  }
  // The fill can still be refused after a good analysis, so it has its own guard. The flag is true
  // only if the user agreed to close the gap; a closed outline passes false.
  refusable(QStringLiteral("无法填充封闭区域"),
            [&] { canvas->fill_selected_closed_region(close_small_gap); });
}

// ---- Background reference image ----

void PatternEditor::_on_load_background() {
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("加载背景图(荧光图 / 参考图)"), QString(),
                         QStringLiteral("Image (*.png *.jpg *.jpeg *.bmp *.tif *.tiff)"));
  // Cancelling the file dialog keeps the background that is already loaded.
  if (!choice.chosen()) return;
  canvas->set_background_image(choice.path);
  emit content_changed();
}

void PatternEditor::_on_clear_background() {
  // An empty optional in place of a path removes the image.
  canvas->set_background_image(std::nullopt);
  emit content_changed();
}

}  // namespace dlpc900::gui
