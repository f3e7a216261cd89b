// PatternCanvas: editor-only inspection (select all, wireframe, hide, solo, lock, coverage
// message) and the live Boolean composition of the selection.
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/image.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;
using support::Image;

namespace {

std::optional<std::string_view> boolean_label(const std::string& operation) {
  for (const auto& [key, label] : pm::BOOLEAN_LABELS)
    if (key == operation) return label;
  return std::nullopt;
}

Image coverage(const ROI& roi) {
  Image frame(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  pm::paint_roi_coverage(frame, roi, 255);
  return frame;
}

}  // namespace

void PatternCanvas::select_all_rois() {
  std::vector<int> all(static_cast<std::size_t>(roi_count()));
  for (int i = 0; i < roi_count(); ++i) all[std::size_t(i)] = i;
  set_selected_indices(all, all.empty() ? std::nullopt : std::optional<int>(all.back()));
}

void PatternCanvas::clear_roi_selection() { set_selected_indices({}, std::nullopt); }

void PatternCanvas::set_wireframe_mode(bool enabled) {
  if (enabled == wireframe_mode_) return;
  wireframe_mode_ = enabled;
  update();
}

std::vector<int> PatternCanvas::hidden_roi_indexes() const {
  std::vector<int> out;
  for (int i = 0; i < roi_count(); ++i)
    if (roi_hidden(roi_at(i))) out.push_back(i);
  return out;
}

std::vector<int> PatternCanvas::solo_roi_indexes() const {
  std::vector<int> out;
  for (int i = 0; i < roi_count(); ++i)
    if (roi_soloed(roi_at(i))) out.push_back(i);
  return out;
}

bool PatternCanvas::set_selected_rois_hidden(bool hidden) {
  if (selected_indices_.empty()) return false;
  bool changed = false;
  for (int i : selected_indices_) {
    const ROIPtr& roi = roi_at(i);
    changed =
        (hidden ? hidden_roi_ids_.insert(roi).second : hidden_roi_ids_.erase(roi) > 0) || changed;
  }
  if (changed) {
    cycle_anchor_.reset();
    cycle_hits_.clear();
    cycle_position_ = -1;
    _rebuild_pattern();
  }
  return changed;
}

bool PatternCanvas::toggle_solo_selected_rois() {
  if (selected_indices_.empty()) {
    solo_roi_ids_.clear();
    _rebuild_pattern();
    return false;
  }
  RoiIdentitySet selected;
  for (int i : selected_indices_) selected.insert(roi_at(i));
  const bool same = selected.size() == solo_roi_ids_.size() &&
                    std::all_of(selected.begin(), selected.end(),
                                [&](const auto& roi) { return solo_roi_ids_.contains(roi); });
  bool active;
  if (same) {
    solo_roi_ids_.clear();
    active = false;
  } else {
    solo_roi_ids_ = std::move(selected);
    active = true;
  }
  _rebuild_pattern();
  return active;
}

bool PatternCanvas::set_selected_rois_locked(bool locked) {
  if (selected_indices_.empty()) return false;
  std::vector<ROIPtr> rois;
  std::vector<ROI> candidates;
  for (int i : selected_indices_) {
    rois.push_back(roi_at(i));
    candidates.push_back(*roi_at(i));
    candidates.back().locked = locked;
  }
  return _commit_roi_batch(rois, candidates,
                           locked ? QStringLiteral("锁定 ROI") : QStringLiteral("解锁 ROI"));
}

QString PatternCanvas::selected_roi_coverage_message() const {
  if (!selected_index_ || !in_range(*selected_index_)) return {};
  const int index = *selected_index_;
  const ROIPtr& roi = roi_at(index);
  if (roi_hidden(roi))
    return QStringLiteral("当前 ROI 仅在编辑预览中隐藏；PNG 和 OTF 输出保持不变。");
  if (!roi->enabled) return QStringLiteral("当前 ROI 已隐藏，不参与 PNG 和 OTF 输出。");
  if (!roi->on)
    return QStringLiteral(
        "当前 ROI 为“清除”对象：覆盖区域在实际 PNG/OTF 中显示为黑色镂空；编辑预览使用黑色蒙版和"
        "红色轮廓标识。");
  Image upper(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  bool any_upper = false;
  for (int i = index + 1; i < roi_count(); ++i) {
    const ROI& other = *roi_at(i);
    if (!other.enabled || !other.on || other.gray_value != roi->gray_value) continue;
    pm::paint_roi_coverage(upper, other, 255);
    any_upper = true;
  }
  if (!any_upper) return {};
  const Image own = coverage(*roi);
  bool any_own = false;
  for (std::size_t k = 0; k < own.size_bytes(); ++k) {
    if (!own.data()[k]) continue;
    any_own = true;
    if (!upper.data()[k]) return {};
  }
  if (!any_own) return {};
  return QStringLiteral("当前 ROI 完全被同灰度上层 ROI 覆盖。可使用“独显”或连续点击轮换选择。");
}

pm::LiveBooleanResult PatternCanvas::_boolean_result_mask(const QString& operation) const {
  const std::string op = operation.toStdString();
  const auto label = boolean_label(op);
  if (!label) throw ValueError("未知 ROI 布尔运算：" + op);
  if (selected_indices_.size() < 2) throw ValueError("ROI 布尔运算至少需要选择 2 个 ROI");
  std::string disabled;
  for (int i : selected_indices_) {
    const ROI& roi = *roi_at(i);
    if (!roi.enabled) disabled += (disabled.empty() ? "" : "、") + roi_list_name(roi);
  }
  if (!disabled.empty()) throw ValueError("选择中包含未参与输出的 ROI：" + disabled);
  const int primary = selected_index_ && selected_indices_.contains(*selected_index_)
                          ? *selected_index_
                          : *selected_indices_.begin();
  Image mask = coverage(*roi_at(primary));
  for (int i : selected_indices_) {
    if (i == primary) continue;
    if (op == "union" || op == "difference") {
      pm::paint_roi_coverage(mask, *roi_at(i), op == "union" ? 255 : 0);
      continue;
    }
    const Image other = coverage(*roi_at(i));
    std::uint8_t* d = mask.data();
    const std::uint8_t* s = other.data();
    for (std::size_t k = 0; k < mask.size_bytes(); ++k)
      d[k] = (op == "intersection" ? (d[k] && s[k]) : (bool(d[k]) != bool(s[k]))) ? 255 : 0;
  }
  pm::LiveBooleanResult result;
  result.mask = std::move(mask);
  result.primary = roi_at(primary);
  result.positions.assign(selected_indices_.begin(), selected_indices_.end());
  result.label = std::string(*label);
  return result;
}

QString PatternCanvas::live_boolean_operation() const {
  return active_->has_live_boolean() ? QString::fromStdString(active_->live_boolean_operation)
                                     : QString();
}

bool PatternCanvas::set_live_boolean(const QString& operation) {
  std::optional<std::int64_t> primary;
  if (selected_index_ && selected_indices_.contains(*selected_index_))
    primary = *selected_index_;
  else if (!selected_indices_.empty())
    primary = *selected_indices_.begin();
  active_->set_live_boolean(operation.toStdString(),
                            {selected_indices_.begin(), selected_indices_.end()}, primary);
  _rebuild_pattern();
  emit roi_changed();
  return true;
}

bool PatternCanvas::clear_live_boolean() {
  if (!active_->clear_live_boolean()) return false;
  _rebuild_pattern();
  emit roi_changed();
  return true;
}

}  // namespace dlpc900::gui
