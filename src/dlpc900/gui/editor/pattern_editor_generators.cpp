// PatternEditor facet: text ROIs (create, edit from the text tool or by double click) and the
// scan generators (parallel lines, grid scan, path scan) with their hand-offs: ROIs added to the
// active pattern as one undo step, or one new pattern per position announced to the window.

#include <QComboBox>
#include <QListWidget>
#include <QSpinBox>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/scan_dialogs.hpp"
#include "dlpc900/gui/editor/text_roi_dialog.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

namespace {

// Shared by the size check in _build_text_roi_params, which throws it when the rendered mask is
// larger than the frame in either direction.
const char* const TEXT_OVERSIZE = "文字尺寸超过 DMD 1920×1080 工作区，请减小字号或内容";

// A text ROI is an ordinary mask ROI whose params also carry source_kind "text". Both conditions
// must hold, so a mask from another source, or one with a missing or non-text source_kind, is not
// editable as text.
bool is_text_roi(const pm::ROI& roi) {
  if (roi.shape != "mask") return false;
  const support::Value* kind = roi.param_map().find("source_kind");
  return kind && kind->is_text() && kind->as_text() == "text";
}

// Reads one optional param through the given reader. A missing key, a null value and a reader that
// throws (for example on a value of the wrong type) all give the fallback, so a partly filled
// param map still opens in the text dialog.
template <class T, class Read>
T param_or(const pm::ROI& roi, const char* key, T fallback, Read read) {
  const support::Value* v = roi.param_map().find(key);
  if (!v || v->is_null()) return fallback;
  try {
    return read(*v);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// ---- Text ROIs ----

pm::TextROISettings PatternEditor::_text_roi_settings_from_roi(const pm::ROI& roi) {
  // Callers test is_text_roi first; this guard covers a direct call with another kind of ROI.
  if (!is_text_roi(roi)) throw ValueError("当前选中项不是文字 ROI");
  pm::TextROISettings s;
  auto text = [](const support::Value& v) { return v.as_text(); };
  auto integer = [](const support::Value& v) { return int(v.as_int()); };
  s.text = param_or<std::string>(roi, "text", "", text);
  s.font_family = param_or<std::string>(roi, "font_family", "", text);
  s.font_size_px = param_or<int>(roi, "font_size_px", 96, integer);
  s.bold = param_or<bool>(roi, "bold", false, [](const support::Value& v) { return v.as_bool(); });
  s.alignment = param_or<std::string>(roi, "alignment", "left", text);
  s.threshold = param_or<int>(roi, "threshold", 128, integer);
  s.line_spacing_px = param_or<int>(roi, "line_spacing_px", 0, integer);
  // Position has no fallback, unlike the style values above: without x and y there is no place to
  // put the edited text back, so these reads are required.
  s.x = int(pm::_require_int(roi.param_map(), "x"));
  s.y = int(pm::_require_int(roi.param_map(), "y"));
  // Centering stays off when editing, otherwise _build_text_roi_params would ignore the x and y
  // just read and move the text to the middle of the frame.
  s.center_on_create = false;
  return s;
}

// Renders the text, places it on a full-frame 1-bit image and encodes that image as mask params.
// The settings are stored next to the mask under the keys that _text_roi_settings_from_roi reads,
// which is what lets a later edit rebuild the dialog. Throws ValueError when the text does not
// fit.
support::Map PatternEditor::_build_text_roi_params(const pm::TextROISettings& settings) {
  const pm::TextROISettings s = pm::_validated_settings(settings);
  const support::Image mask = pm::render_text_mask(s);
  const int w = mask.width(), h = mask.height();
  // The size is tested before the position, so text that could not fit anywhere gets its own
  // message, and the centering below never works with a negative remainder.
  if (w > pm::DMD_FRAME_WIDTH || h > pm::DMD_FRAME_HEIGHT) throw ValueError(TEXT_OVERSIZE);
  // Odd remainders round down: a mask 401 wide on the 1920 frame gives (1920 - 401) / 2 = 759.5,
  // so x is 759. When centering is on, the x and y of the settings are ignored.
  const std::int64_t x = s.center_on_create ? support::floor_div(pm::DMD_FRAME_WIDTH - w, 2) : s.x;
  const std::int64_t y = s.center_on_create ? support::floor_div(pm::DMD_FRAME_HEIGHT - h, 2) : s.y;
  // Touching the right or bottom edge is allowed: with a 400 wide mask, x = 1520 ends at exactly
  // 1920 and passes, while x = 1521 is refused.
  if (x < 0 || y < 0 || x + w > pm::DMD_FRAME_WIDTH || y + h > pm::DMD_FRAME_HEIGHT)
    throw ValueError("文字 ROI 超出 1920×1080 DMD 工作区；请减小字号或调整 X/Y 坐标");
  support::Image frame(pm::DMD_FRAME_WIDTH, pm::DMD_FRAME_HEIGHT, support::ImageMode::Bit1);
  frame.paste(
      mask.mode() == support::ImageMode::Bit1 ? mask : mask.convert(support::ImageMode::Bit1),
      int(x), int(y));
  support::Map params = pm::_encode_mask_params(frame);
  // This marker is what is_text_roi looks for; without it the ROI would be a plain mask and double
  // click would not open it.
  params.set("source_kind", std::string("text"));
  params.set("text", s.text);
  params.set("font_family", s.font_family);
  params.set("font_size_px", std::int64_t(s.font_size_px));
  params.set("bold", s.bold);
  params.set("alignment", s.alignment);
  params.set("threshold", std::int64_t(s.threshold));
  params.set("line_spacing_px", std::int64_t(s.line_spacing_px));
  return params;
}

// Builds the list name from the text: whitespace runs and line breaks collapse to single spaces,
// then the first 24 characters are kept behind a fixed prefix. A 30-character text gives 3 prefix
// characters, 24 of text and an ellipsis, 28 in all.
std::string PatternEditor::_default_text_roi_name(const std::string& text) {
  const QString collapsed = QString::fromStdString(text).simplified();
  // Counting and cutting are done on UCS-4 code points, because cutting the UTF-16 QString could
  // split a surrogate pair.
  const QList<uint> chars = collapsed.toUcs4();
  QString head = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.data()),
                                   std::min<qsizetype>(chars.size(), 24));
  if (chars.size() > 24) head += QStringLiteral("…");
  const QList<uint> name = (QStringLiteral("文字：") + head).toUcs4();
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(name.data()),
                           std::min<qsizetype>(name.size(), 128))
      .toStdString();
}

void PatternEditor::_on_text_roi(std::optional<int> index) {
  // An open freehand session is finished before the ROI list and current row are read, so the
  // target index refers to the list as it stands afterwards.
  if (freehand_session_active_) finish_freehand_session(QStringLiteral("select"));
  const auto& rois = active_pattern().rois;
  // An explicit index, as passed by the double click, wins over the current row. If the target is
  // missing, out of range or not a text ROI, the command creates a new ROI instead of editing.
  const std::optional<int> target = index ? index : current_row();
  const bool editing = target && *target >= 0 && *target < int(rois.size()) &&
                       is_text_roi(*rois[std::size_t(*target)]);
  std::optional<pm::TextROISettings> initial;
  if (editing) initial = _text_roi_settings_from_roi(*rois[std::size_t(*target)]);
  const auto settings = TextROIDialog::prompt(this, initial, editing);
  if (!settings) return;
  try {
    // Building comes before any change to the pattern, so text that is refused leaves the existing
    // ROI as it was.
    const support::Map params = _build_text_roi_params(*settings);
    if (editing) {
      const pm::ROI& roi = *active_pattern().rois[std::size_t(*target)];
      ROIUpdate u;
      // A generated or empty name follows the new text, while a name without the generated prefix
      // is kept. "文字：abc" edited to "xyz" becomes "文字：xyz", but "Label 1" stays "Label 1".
      u.name =
          roi.name.empty() || QString::fromStdString(roi.name).startsWith(QStringLiteral("文字："))
              ? _default_text_roi_name(settings->text)
              : roi.name;
      // From here on the ROI's own flags, intensity, calibration, notes and rotation are carried
      // over, so an edit changes only the params and possibly the name.
      u.enabled = roi.enabled;
      u.locked = roi.locked;
      u.on = roi.on;
      u.params = params;
      u.gray_value = roi.gray_value;
      u.requested_intensity_percent = roi.requested_intensity_percent;
      u.linearize_relative_intensity = roi.linearize_relative_intensity;
      u.calibration_id = roi.calibration_id;
      u.target_irradiance_mw_mm2 = roi.target_irradiance_mw_mm2;
      u.target_power_mw = roi.target_power_mw;
      u.notes = roi.notes;
      u.rotation_deg = roi.rotation_deg;
      u.rotation_center_x = roi.rotation_center_x;
      u.rotation_center_y = roi.rotation_center_y;
      canvas->update_roi(*target, u);
      _refresh_roi_list();
      // Selected after the list refresh; the edit replaces the ROI in place, so its row is still
      // the target index.
      set_current_row(*target);
    } else {
      pm::ROI roi("mask", params);
      roi.name = _default_text_roi_name(settings->text);
      _on_tool_clicked(QStringLiteral("select"));
      add_roi_to_active_pattern(roi);
    }
  } catch (const ValueError& e) {
    warning(this, QStringLiteral("无法生成文字 ROI"), QString::fromUtf8(e.what()));
  } catch (const TypeError& e) {
    warning(this, QStringLiteral("无法生成文字 ROI"), QString::fromUtf8(e.what()));
  }
}

// List rows and ROI indexes are used interchangeably, with a bounds check before the lookup.
// Double clicks on ROIs that are not text do nothing.
void PatternEditor::_on_roi_item_double_clicked(QListWidgetItem* item) {
  if (!item) return;
  const int row = roi_list->row(item);
  const auto& rois = active_pattern().rois;
  if (row < 0 || row >= int(rois.size()) || !is_text_roi(*rois[std::size_t(row)])) return;
  _on_text_roi(row);
}

// ---- Scan generators ----

void PatternEditor::_on_generate_parallel_lines() {
  ParallelLineArrayDialog dialog(stroke_width_spin->value(), this);
  if (exec_dialog(dialog) != QDialog::Accepted) return;
  // Generation and insertion are refused separately: bad dialog values stop before the canvas is
  // touched, and the canvas may still refuse the finished batch.
  std::vector<pm::ROI> rois;
  if (!refusable(QStringLiteral("均匀线阵列参数无效"), [&] { rois = dialog.generated_rois(); }))
    return;
  // The canvas's history signal announces the change; a refused batch adds nothing.
  std::optional<int> last;
  if (!refusable(QStringLiteral("均匀线阵列参数无效"), [&] { last = canvas->add_rois(rois); }))
    return;
  _on_tool_clicked(QStringLiteral("select"));
  _refresh_roi_list();
  // An empty result from add_rois leaves the current row alone.
  if (last) set_current_row(*last);
}

// Appends one pattern per ROI, each holding its own copy, and returns their indexes. It emits none
// of the editor's own signals; the callers do that once the whole batch is in.
QList<int> PatternEditor::append_scan_patterns(const std::vector<pm::ROI>& rois) {
  // Every ROI is validated before the first pattern is appended: all or nothing.
  std::vector<pm::PatternPtr> created;
  for (const pm::ROI& roi : rois) {
    auto copy = std::make_shared<pm::ROI>(roi);
    copy->validate();
    created.push_back(std::make_shared<pm::Pattern>(roi.name, std::vector<pm::ROIPtr>{copy}));
  }
  QList<int> indexes;
  for (auto& pattern : created) {
    // The index is taken before the push, so it is the position the pattern is about to get: with
    // 3 patterns present, two ROIs return 3 and 4.
    indexes << int(_patterns.size());
    _patterns.push_back(std::move(pattern));
  }
  // The combo must list the new patterns before one can be made current. The first new one is
  // chosen, and an empty batch leaves the choice unchanged.
  _refresh_pattern_combo();
  if (!indexes.isEmpty()) pattern_combo->setCurrentIndex(indexes.front());
  return indexes;
}

void PatternEditor::_on_generate_grid_scan() {
  GridScanDialog dialog(this);
  if (exec_dialog(dialog) != QDialog::Accepted) return;
  std::vector<pm::ROI> rois;
  if (!refusable(QStringLiteral("Grid Scan 参数无效"), [&] { rois = dialog.generated_rois(); }))
    return;
  // In this mode the whole grid goes into the active pattern and the function returns early;
  // otherwise every grid position becomes a pattern of its own.
  if (dialog.generation_mode() == QLatin1String("single_pattern")) {
    std::optional<int> last;
    if (!refusable(QStringLiteral("Grid Scan 参数无效"), [&] { last = canvas->add_rois(rois); }))
      return;
    _refresh_roi_list();
    if (last) set_current_row(*last);
    return;
  }
  QList<int> indexes;
  if (!refusable(QStringLiteral("Grid Scan 参数无效"),
                 [&] { indexes = append_scan_patterns(rois); }))
    return;
  // The new name list goes out before the indexes, which refer to entries in it.
  emit patterns_changed(get_pattern_names());
  emit grid_scan_patterns_created(indexes);
  emit content_changed();
}

void PatternEditor::_on_generate_path_scan() {
  // The canvas selection decides here, not the list's current row, because exactly one source ROI
  // is needed and a current row alone would not show that several are selected.
  const std::vector<int> selected = canvas->get_selected_indices();
  const auto& rois = active_pattern().rois;
  if (selected.size() != 1 || selected.front() < 0 || selected.front() >= int(rois.size())) {
    information(this, QStringLiteral("请选择一条路径"),
                QStringLiteral("请只选择一个由“单点”“线段”或“自由手绘”工具创建的 ROI。"));
    return;
  }
  PathScanDialog dialog(*rois[std::size_t(selected.front())], this);
  if (exec_dialog(dialog) != QDialog::Accepted) return;
  std::vector<pm::ROI> spots;
  if (!refusable(QStringLiteral("路径扫描参数无效"), [&] { spots = dialog.generated_rois(); }))
    return;
  // Unlike the grid scan there is no single-pattern mode: each spot along the path becomes its own
  // pattern, and the source ROI's pattern gets no additions.
  QList<int> indexes;
  if (!refusable(QStringLiteral("路径扫描参数无效"),
                 [&] { indexes = append_scan_patterns(spots); }))
    return;
  emit patterns_changed(get_pattern_names());
  emit path_scan_patterns_created(indexes);
  emit content_changed();
}

}  // namespace dlpc900::gui
