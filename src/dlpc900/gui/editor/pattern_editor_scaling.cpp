// PatternEditor facet: scaling the selection to an absolute percentage.
//
// Each selection keeps the geometry it had when the operator began to scale it, with its pivot;
// every requested percentage is applied to that kept geometry, never to the previous result, so
// going back to the starting percentage restores the starting geometry pixel for pixel. Any other
// edit of a selected ROI changes its signature and starts a new anchor at the current geometry.
// Anchors hold the selected ROIs weakly and are never cleared; the registry keeps the 32 newest.

#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using support::Map;
using support::Value;

namespace {

constexpr double MIN_SCALE_PERCENT = 1.0;
constexpr double MAX_SCALE_PERCENT = 1000.0;
constexpr double SCALE_EPSILON = 0.00005;

// Clamped to 1..1000 and rounded to one decimal, half to even; not finite: the fallback.
double exact_percent(double value, double fallback = 100.0) {
  if (!std::isfinite(value)) value = fallback;
  value = std::clamp(value, MIN_SCALE_PERCENT, MAX_SCALE_PERCENT);
  return support::round_half_even(value * 10.0) / 10.0;
}

Value optional_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

// The geometry the scaling replaces: shape, params, rotation and pivot.
Map geometry_of(const pm::ROI& roi) {
  return Map{{"shape", roi.shape},
             {"params", roi.params},
             {"rotation_deg", roi.rotation_deg},
             {"rotation_center_x", optional_value(roi.rotation_center_x)},
             {"rotation_center_y", optional_value(roi.rotation_center_y)}};
}

std::string signature_of(const pm::ROI& roi) {
  Map state = geometry_of(roi);
  state.set("ui_scale_percent", exact_percent(roi.ui_scale_percent()));
  return support::fingerprint(Value(std::move(state)));
}

}  // namespace

void PatternEditor::_on_scale_selected_rois(double scale_factor) {
  if (!roi_properties) return;
  pm::ROIPtr active = roi_properties->active_roi();
  double previous = active ? exact_percent(active->ui_scale_percent()) : 100.0;
  try {
    if (!std::isfinite(scale_factor) || scale_factor <= 0)
      throw ValueError("缩放比例必须是大于 0 的有限数值。");
    const std::vector<pm::ROIPtr> rois = canvas->_selected_editable_rois();
    const auto centre = canvas->selected_group_center();
    if (rois.empty() || !centre) return;
    if (!active || std::find(rois.begin(), rois.end(), active) == rois.end()) {
      active = rois.front();
      previous = exact_percent(active->ui_scale_percent());
    }
    const std::optional<double> pending = roi_properties->pending_scale_target();
    const double target = exact_percent(pending ? *pending : previous * scale_factor, previous);
    if (std::abs(target - previous) <= SCALE_EPSILON) {
      roi_properties->set_panel_scale(previous);
      return;
    }

    std::vector<std::string> live;
    for (const auto& roi : rois) live.push_back(signature_of(*roi));
    auto same_identity = [&](const ScaleAnchor& record) {
      if (record.identity.size() != rois.size()) return false;
      for (std::size_t i = 0; i < rois.size(); ++i)
        if (record.identity[i].lock() != rois[i]) return false;
      return true;
    };
    auto it = std::find_if(scale_anchors_.begin(), scale_anchors_.end(), same_identity);
    const bool valid = it != scale_anchors_.end() && it->last_signatures == live &&
                       it->anchors.size() == rois.size();
    if (!valid) {
      ScaleAnchor record;
      for (const auto& roi : rois) {
        record.identity.push_back(roi);
        record.anchors.push_back(*roi);
      }
      record.center = *centre;
      record.anchor_percent = previous;
      record.last_signatures = live;
      if (it != scale_anchors_.end()) {
        *it = std::move(record);
      } else {
        scale_anchors_.push_back(std::move(record));
        it = scale_anchors_.end() - 1;
      }
      while (scale_anchors_.size() > SCALE_ANCHOR_LIMIT) {
        const auto drop =
            it == scale_anchors_.begin() ? scale_anchors_.begin() + 1 : scale_anchors_.begin();
        const bool before = drop < it;
        const std::ptrdiff_t at = it - scale_anchors_.begin();
        scale_anchors_.erase(drop);
        it = scale_anchors_.begin() + (before ? at - 1 : at);
      }
    }
    const double anchor_percent = exact_percent(it->anchor_percent, previous);

    std::vector<pm::ROI> candidates;
    for (std::size_t i = 0; i < rois.size(); ++i) {
      const pm::ROI& anchor = it->anchors[i];
      if (rois[i]->shape != anchor.shape) throw ValueError("ROI 类型已改变，请重新选择后再缩放。");
      pm::ROI candidate = *rois[i];
      candidate.params = anchor.params;
      candidate.rotation_deg = anchor.rotation_deg;
      candidate.rotation_center_x = anchor.rotation_center_x;
      candidate.rotation_center_y = anchor.rotation_center_y;
      if (std::abs(target - anchor_percent) > SCALE_EPSILON)
        candidate.uniformly_scale_about(target / anchor_percent, it->center);
      candidate.set_ui_scale_percent(target);
      candidate.validate();
      candidates.push_back(std::move(candidate));
    }
    const bool changed = canvas->_commit_roi_batch(
        rois, candidates, QStringLiteral("等比缩放 %1 个 ROI").arg(rois.size()));
    if (changed) {
      roi_properties->set_panel_scale(target);
      it->last_signatures.clear();
      for (const auto& roi : rois) it->last_signatures.push_back(signature_of(*roi));
    } else {
      const pm::ROIPtr shown = roi_properties->active_roi();
      roi_properties->set_panel_scale(shown ? exact_percent(shown->ui_scale_percent()) : previous);
    }
  } catch (const ValueError& error) {
    roi_properties->set_panel_scale(previous);
    warning(this, QStringLiteral("对象缩放无效"), QString::fromUtf8(error.what()));
    _refresh_roi_list();
  }
}

}  // namespace dlpc900::gui
