// PatternCanvas: closed-region fills (a freehand outline, a chain of lines, and the enclosed
// block under the pointer between selected mask walls), each one undoable step.
#include <cmath>
#include <set>

#include "dlpc900/bitmap_roi.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;
using support::Image;
using support::Map;
using support::Value;

namespace {

std::string one_decimal(double value) { return support::format("%.1f", value); }

// Rounds to three decimals for the stored parameter, halves going to the even neighbour in the
// default rounding mode: 2.34567 becomes 2345.67, then 2346, then 2.346.
double rounded_gap(double gap) { return std::nearbyint(gap * 1000.0) / 1000.0; }

// A name with `suffix` appended once; an empty name stays empty.
std::string with_suffix(const std::string& name, const std::string& suffix) {
  // The ends_with test keeps a second fill of the same ROI from stacking the suffix. A nameless
  // ROI stays nameless, so lists go on showing its label.
  if (name.empty() || name.ends_with(suffix)) return name;
  return name + suffix;
}

// The filled result of an ROI: a plain mask in final DMD position, free of lock, turn and group.
void make_plain_mask(ROI& roi, Map params) {
  // The params must already hold the coverage in its final position, because the rotation and its
  // pivot are dropped here. The group fields are not touched: both callers clear group_id and
  // group_name themselves.
  roi.shape = "mask";
  roi.params = std::move(params);
  roi.locked = false;
  roi.rotation_deg = 0.0;
  roi.rotation_center_x.reset();
  roi.rotation_center_y.reset();
}

// Two weak pointers share an owner when neither orders before the other. This also holds for
// expired pointers, where comparing lock() results would make any two dead ROIs look equal.
bool same_owner(const std::weak_ptr<ROI>& a, const std::weak_ptr<ROI>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// ---- Freehand outline ----

pm::FreehandFillAnalysis PatternCanvas::selected_freehand_fill_analysis() const {
  // The size test also protects the begin() dereference below, which would be undefined on an
  // empty selection.
  if (selected_indices_.size() != 1) throw ValueError("请只选择一个自由手绘 ROI");
  const ROIPtr roi = roi_at(*selected_indices_.begin());
  if (roi->locked) throw ValueError("当前自由手绘 ROI 已锁定，不能填充");
  return roi->freehand_fill_analysis();
}

ClosedRegionFillAnalysis PatternCanvas::selected_closed_region_fill_analysis() const {
  // An empty selection takes this branch too and ends in the line plan's error for fewer than
  // three segments.
  if (selected_indices_.size() != 1) return _selected_line_fill_plan();
  const pm::FreehandFillAnalysis a = selected_freehand_fill_analysis();
  ClosedRegionFillAnalysis out;
  out.kind = "freehand";
  out.gap_px = a.gap_px;
  out.path_length_px = a.path_length_px;
  out.visibly_closed = a.visibly_closed;
  out.visibly_closed_px = a.visibly_closed_px;
  out.auto_close_limit_px = a.auto_close_limit_px;
  // A single stroke can only be open between its two ends, so the count is 0 or 1.
  out.gap_count = a.visibly_closed ? 0 : 1;
  return out;
}

bool PatternCanvas::fill_selected_freehand(bool close_small_gap) {
  const pm::FreehandFillAnalysis a = selected_freehand_fill_analysis();
  // The limit is tested before the confirmation, so close_small_gap cannot override it. With a
  // limit of 20 px, a gap of 30 px is refused either way, while a gap of 12 px that is not visibly
  // closed passes only with close_small_gap set.
  if (!a.visibly_closed && a.gap_px > a.auto_close_limit_px)
    throw ValueError("轮廓缺口约 " + one_decimal(a.gap_px) + " px，超过可自动闭合上限 " +
                     one_decimal(a.auto_close_limit_px) + " px；请先补画缺口");
  if (!a.visibly_closed && !close_small_gap)
    throw ValueError("检测到约 " + one_decimal(a.gap_px) + " px 的小缺口，需要确认自动闭合");
  const int index = *selected_indices_.begin();
  const ROIPtr roi = roi_at(index);
  // The edit is built on a copy, so an error from the fill or from validate() leaves the pattern
  // and the history as they were.
  ROI copy = *roi;
  copy.params = roi->filled_freehand_params();
  copy.rotation_deg = 0.0;
  copy.rotation_center_x.reset();
  copy.rotation_center_y.reset();
  copy.name = with_suffix(copy.name, "（已填充）");
  copy.validate();
  return _commit_single_roi_edit(index, copy);
}

bool PatternCanvas::fill_selected_closed_region(bool close_small_gap) {
  if (selected_indices_.size() == 1) return fill_selected_freehand(close_small_gap);
  return fill_line_chain(close_small_gap);
}

// ---- Line chain ----

ClosedRegionFillAnalysis PatternCanvas::_selected_line_fill_plan() const {
  // Two straight segments cannot enclose an area, so three is the least that can succeed.
  if (selected_indices_.size() < 3) throw ValueError("请至少选择 3 条首尾相接的线段");
  std::vector<LineChainSegment> segments;
  // Locks are checked in a pass of their own, so a locked ROI is reported even when an earlier one
  // in the selection is not a line.
  for (int i : selected_indices_)
    if (roi_at(i)->locked) throw ValueError("所选线段中包含已锁定 ROI，不能填充");
  for (int i : selected_indices_) {
    const ROI& roi = *roi_at(i);
    const Value* kind = roi.param_map().find("source_kind");
    const bool line = roi.shape == "mask" && kind && kind->is_text() && kind->as_text() == "line";
    // Anything that is not a line yields an empty list, so the size test below rejects wrong kinds
    // and lines without exactly two points with the same message.
    const auto points = line ? roi.path_points() : std::vector<pm::PointF>{};
    if (points.size() != 2) throw ValueError("多选填充只支持由线段工具绘制的封闭轮廓");
    // A missing or non-numeric width counts as 1 px instead of failing the plan.
    const Value* width = roi.param_map().find("stroke_width");
    segments.push_back(
        {points[0], points[1], width && width->is_number() ? width->as_double() : 1.0});
  }
  const LineChainPlan plan = plan_line_chain(segments);
  // Corners are counted after the same rounding that fill_line_chain draws with. For example
  // (10.2, 5.1) and (9.8, 4.9) both land on (10, 5) and count once; fewer than three distinct
  // pixels cannot enclose an area.
  std::set<std::pair<std::int64_t, std::int64_t>> distinct;
  for (const pm::PointF& p : plan.points)
    distinct.emplace(support::round_half_even_int(p.x), support::round_half_even_int(p.y));
  if (distinct.size() < 3) throw ValueError("所选线段不能构成包含面积的封闭区域");
  ClosedRegionFillAnalysis out;
  out.kind = "line_chain";
  out.gap_px = plan.gap_px;
  out.path_length_px = plan.path_length_px;
  out.visibly_closed = plan.visibly_closed;
  out.visibly_closed_px = plan.visibly_closed_px;
  out.auto_close_limit_px = plan.auto_close_limit_px;
  out.gap_count = plan.gap_count;
  // Ascending order matters to fill_line_chain, which takes front() as the lowest index and back()
  // as the highest.
  out.indexes = get_selected_indices();
  out.points = plan.points;
  return out;
}

void PatternCanvas::replace_selected_with(const std::vector<int>& sources, const ROIPtr& result,
                                          const std::string& description) {
  // `sources` must not be empty, since the loop dereferences removed.begin(). The result takes the
  // place of the lowest source and the other ROIs keep their order: with A B C D E and sources 1
  // and 3, the new list is A, result, C, E.
  const std::set<int> removed(sources.begin(), sources.end());
  std::vector<ROIPtr> after;
  for (int i = 0; i < roi_count(); ++i) {
    if (i == *removed.begin()) after.push_back(result);
    if (!removed.contains(i)) after.push_back(roi_at(i));
  }
  record_executed(
      std::make_shared<pm::ReplaceROIListCommand>(active_, active_->rois, after, description));
}

bool PatternCanvas::fill_line_chain(bool close_small_gap) {
  const ClosedRegionFillAnalysis plan = _selected_line_fill_plan();
  if (!plan.visibly_closed && plan.gap_px > plan.auto_close_limit_px)
    throw ValueError("线段连接处最大缺口约 " + one_decimal(plan.gap_px) +
                     " px，超过可自动闭合上限 " + one_decimal(plan.auto_close_limit_px) +
                     " px；请先移动或补画线段");
  if (!plan.visibly_closed && !close_small_gap)
    throw ValueError("检测到线段连接处存在约 " + one_decimal(plan.gap_px) +
                     " px 的小缺口，需要确认自动闭合");
  Image frame(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  std::vector<std::pair<double, double>> outline;
  for (const pm::PointF& p : plan.points)
    outline.emplace_back(double(support::round_half_even_int(p.x)),
                         double(support::round_half_even_int(p.y)));
  support::fill_polygon(frame, outline, 255);
  // The polygon only joins the planned outline points. Painting every source line on top keeps the
  // parts of the strokes that lie outside it.
  for (int i : plan.indexes) pm::paint_roi_coverage(frame, *roi_at(i), 255);

  const int primary_index = selected_index_ && selected_indices_.contains(*selected_index_)
                                ? *selected_index_
                                : plan.indexes.back();
  // Whatever is not overwritten below carries over from the primary ROI, or from the highest
  // selected index when the primary is not part of the selection.
  auto result = std::make_shared<ROI>(*roi_at(primary_index));
  Map params = pm::_encode_mask_params(frame);
  params.set("filled_from", "line_chain");
  params.set("source_line_count", std::int64_t(plan.indexes.size()));
  params.set("closure_gap_px", rounded_gap(plan.gap_px));
  make_plain_mask(*result, std::move(params));
  result->name = "线段封闭区域（已填充）";
  result->group_id.clear();
  result->group_name.clear();
  // Validation comes before the list is replaced, so a failure leaves the pattern and history
  // unchanged.
  result->validate();
  replace_selected_with(plan.indexes, result,
                        "填充线段封闭区域（" + std::to_string(plan.indexes.size()) + " 条）");
  // No ROI before the lowest source was removed, so that index now holds the result: sources 2, 5
  // and 7 leave it at 2.
  const int position = plan.indexes.front();
  active_->clear_live_boolean();
  // The selection is stored silently and the frame rebuilt before any signal goes out, so
  // listeners find the new list, selection and picture already in agreement.
  select_silently(position, {position});
  _rebuild_pattern();
  emit roi_changed();
  emit_selection_signals();
  emit history_changed();
  return true;
}

// ---- Point-and-click fill ----

PatternCanvas::RegionFillBoundary PatternCanvas::_selected_region_fill_boundary() {
  if (selected_indices_.empty()) throw ValueError("请先选择作为边界的自由手绘或线段 ROI");
  // These checks run ahead of the cache lookup because the lock state is not part of the key: a
  // ROI locked after its wall was cached must still be refused.
  for (int i : selected_indices_)
    if (roi_at(i)->locked) throw ValueError("所选 ROI 中包含已锁定对象，不能填充");
  for (int i : selected_indices_)
    if (roi_at(i)->shape != "mask")
      throw ValueError("点选填充目前支持自由手绘、线段或已填充的蒙版 ROI");
  // The key holds what the wall is compared on: identity, shape, params and rotation. Renaming a
  // ROI therefore keeps the cached wall. The set iterates in ascending order, so an unchanged
  // selection gives the keys in the same order.
  std::vector<BoundaryCacheKey> key;
  for (int i : selected_indices_) {
    const ROIPtr& roi = roi_at(i);
    key.push_back({roi, roi->shape, roi->params, roi->rotation_deg, roi->rotation_center_x,
                   roi->rotation_center_y});
  }
  // The sizes must be compared first, because this form of std::equal would read past the end of a
  // shorter stored key.
  const bool cached = region_boundary_ && key.size() == region_boundary_key_.size() &&
                      std::equal(key.begin(), key.end(), region_boundary_key_.begin(),
                                 [](const BoundaryCacheKey& a, const BoundaryCacheKey& b) {
                                   return same_owner(a.roi, b.roi) && a.shape == b.shape &&
                                          a.rotation_deg == b.rotation_deg &&
                                          a.rotation_center_x == b.rotation_center_x &&
                                          a.rotation_center_y == b.rotation_center_y &&
                                          a.params == b.params;
                                 });
  if (cached) return *region_boundary_;
  Image wall(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  for (int i : selected_indices_) pm::paint_roi_coverage(wall, *roi_at(i), 255);
  Image open(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  // Walls become 0 and all other pixels 255, so the component search can run over the open area.
  for (std::size_t k = 0; k < wall.size_bytes(); ++k) open.data()[k] = wall.data()[k] ? 0 : 255;
  region_boundary_ = RegionFillBoundary{support::share(std::move(wall)),
                                        support::share(std::move(open)), get_selected_indices()};
  region_boundary_key_ = std::move(key);
  return *region_boundary_;
}

SeededComponent PatternCanvas::_selected_region_component_at(int x, int y) {
  // Positions outside the frame move to its nearest edge pixel, which keeps the row lookup below
  // in bounds.
  x = std::clamp(x, 0, DMD_WIDTH - 1);
  y = std::clamp(y, 0, DMD_HEIGHT - 1);
  const RegionFillBoundary boundary = _selected_region_fill_boundary();
  if (boundary.mask->row(y)[x]) throw ValueError("请点击轮廓内部的黑色封闭块，不要点击白色线条");
  return seeded_component_mask(*boundary.inverted, {double(x), double(y)}, 4);
}

Image PatternCanvas::selected_enclosed_component_at(int x, int y) {
  SeededComponent block = _selected_region_component_at(x, y);
  // A block that reaches the frame edge is not closed off by the walls, so filling it would flood
  // the outside.
  if (block.touches_border) throw ValueError("该区域与画布外部连通，尚未形成封闭块");
  return std::move(block.mask);
}

bool PatternCanvas::preview_selected_enclosed_component_at(int x, int y) {
  const pm::IntPoint seed{std::clamp(x, 0, DMD_WIDTH - 1), std::clamp(y, 0, DMD_HEIGHT - 1)};
  // Repeated moves within one DMD pixel return the last answer without a search or a signal.
  // Failures are remembered as well, because the seed is stored before the search.
  if (region_last_seed_ && *region_last_seed_ == seed) return bool(region_preview_);
  region_last_seed_ = seed;
  const int sx = int(seed.x), sy = int(seed.y);
  // Every pixel of a component leads to the same component, so a pointer still inside the accepted
  // or the rejected one needs no new search. These shortcuts do not look at the selection; after
  // it changes, _clear_region_fill_preview must run first.
  if (region_preview_ && region_preview_->row(sy)[sx]) return true;
  if (region_rejected_ && region_rejected_->row(sy)[sx]) return false;
  SeededComponent block;
  try {
    block = _selected_region_component_at(sx, sy);
  } catch (const ValueError& e) {
    // The overlay goes together with the mask it belongs to, so no old highlight remains while the
    // pointer is on a wall or the selection is unusable.
    region_preview_.reset();
    region_preview_overlay_.reset();
    emit region_fill_status_changed(QString::fromUtf8(e.what()));
    update();
    return false;
  }
  if (block.touches_border) {
    region_preview_.reset();
    region_preview_overlay_.reset();
    // The open region is kept so that further moves inside it are turned down by one pixel lookup.
    region_rejected_ = support::share(std::move(block.mask));
    emit region_fill_status_changed(QStringLiteral("该区域与画布外部连通，尚未形成封闭块"));
    update();
    return false;
  }
  region_rejected_.reset();
  region_preview_ = support::share(std::move(block.mask));
  region_preview_overlay_.reset();
  emit region_fill_status_changed(QStringLiteral("已识别封闭块（约 ") +
                                  QString::number(block.area) +
                                  QStringLiteral(" px）；单击即可填充"));
  update();
  return true;
}

void PatternCanvas::_clear_region_fill_preview() {
  // Read before the resets below. A cached wall alone shows nothing, so dropping it does not ask
  // for a repaint.
  const bool shown = region_preview_ || region_last_seed_;
  region_preview_.reset();
  region_rejected_.reset();
  region_last_seed_.reset();
  region_boundary_.reset();
  region_boundary_key_.clear();
  region_preview_overlay_.reset();
  if (shown) update();
}

std::int64_t PatternCanvas::fill_selected_enclosed_component_at(int x, int y) {
  // This local copy shares ownership of the images and has its own index list, so `sources` stays
  // valid after _clear_region_fill_preview drops the cached boundary. The component call on the
  // next line finds the same key and reuses the wall.
  const RegionFillBoundary boundary = _selected_region_fill_boundary();
  SeededComponent block = _selected_region_component_at(x, y);
  if (block.touches_border) throw ValueError("该区域与画布外部连通，尚未形成封闭块");
  Image filled = *boundary.mask;
  // The result is the union of walls and block, so the outline stays part of the filled mask.
  for (std::size_t k = 0; k < filled.size_bytes(); ++k) filled.data()[k] |= block.mask.data()[k];

  const std::vector<int>& sources = boundary.indexes;
  const int primary_index = selected_index_ && std::find(sources.begin(), sources.end(),
                                                         *selected_index_) != sources.end()
                                ? *selected_index_
                                : sources.back();
  auto result = std::make_shared<ROI>(*roi_at(primary_index));
  Map params = pm::_encode_mask_params(filled);
  params.set("filled_from", "selected_region");
  params.set("source_roi_count", std::int64_t(sources.size()));
  make_plain_mask(*result, std::move(params));
  result->name = with_suffix(result->name, "（区域填充）");
  result->group_id.clear();
  result->group_name.clear();
  result->validate();

  int position = sources.front();
  // A single source is edited in place and keeps its ROI object, which identity-based state such
  // as the hidden and solo sets depends on; `result` then only supplies the new state. Several
  // sources are replaced by the new object.
  if (sources.size() == 1) {
    const ROIPtr roi = roi_at(position);
    record_executed(
        std::make_shared<pm::EditROICommand>(roi, roi->snapshot_state(), result->snapshot_state()));
  } else {
    replace_selected_with(sources, result,
                          "点选填充封闭区域（" + std::to_string(sources.size()) + " 个边界 ROI）");
  }
  active_->clear_live_boolean();
  _clear_region_fill_preview();
  select_silently(position, {position});
  _rebuild_pattern();
  emit roi_changed();
  emit_selection_signals();
  emit history_changed();
  // Counts the newly filled block only, without the wall pixels that are also in the mask.
  return block.area;
}

}  // namespace dlpc900::gui
