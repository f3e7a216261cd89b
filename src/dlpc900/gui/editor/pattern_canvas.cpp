// PatternCanvas: construction, the active pattern, view settings, tools and drafts, the selection
// model, the undo history and the ROI list operations.
#include "dlpc900/gui/editor/pattern_canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;
using support::Map;
using support::Value;

namespace {

// The order must match the Tool enumerators, because the position in this array is converted to a
// Tool and back.
constexpr std::array<const char*, 9> TOOL_NAMES = {
    "line", "rect", "point", "circle", "select", "source", "polygon", "freehand", "region_fill"};

// Gives 0 for a shape without a vertex list, so callers can compare against it without checking
// the shape first.
int vertex_count(const ROI& roi) {
  const Value* v = roi.param_map().find("vertices");
  return v && v->is_list() ? int(v->as_list().size()) : 0;
}

// Tells commands that add, remove, reorder or replace list entries from those that edit an ROI or
// the projected image in place. A new command type that moves list positions has to be added here,
// or after_history_step will keep a live Boolean whose positions are stale.
bool is_list_change(const pm::CommandPtr& command) {
  const pm::Command* c = command.get();
  return dynamic_cast<const pm::AddROICommand*>(c) || dynamic_cast<const pm::AddROIsCommand*>(c) ||
         dynamic_cast<const pm::ConvertBitmapToROIsCommand*>(c) ||
         dynamic_cast<const pm::RemoveROICommand*>(c) ||
         dynamic_cast<const pm::ReorderROICommand*>(c) ||
         dynamic_cast<const pm::ReplaceROIListCommand*>(c);
}

// Halves go to the even neighbour: 450 at 33 percent is 148.5 and becomes 148.
int zoomed(int base, int percent) {
  return int(support::round_half_even_int(double(base) * percent / 100.0));
}

}  // namespace

// active_ gets a pattern here and set_active_pattern refuses null, so the methods below use it
// without a check.
PatternCanvas::PatternCanvas(QWidget* parent)
    : QWidget(parent),
      active_(std::make_shared<pm::Pattern>("Pattern 1")),
      coverage_scratch_(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1) {
  setFixedSize(CANVAS_DISPLAY_WIDTH, CANVAS_DISPLAY_HEIGHT);
  // Makes move events arrive even while no button is pressed.
  setMouseTracking(true);
  // A QWidget subclass needs this attribute for the style sheet's background to be painted.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("background-color: #222;"));
  setFocusPolicy(Qt::StrongFocus);
  _rebuild_pattern();
}

PatternCanvas::~PatternCanvas() = default;

PatternCanvas::Tool PatternCanvas::tool_from_name(const QString& name) {
  for (std::size_t i = 0; i < TOOL_NAMES.size(); ++i)
    if (name == QLatin1String(TOOL_NAMES[i])) return Tool(i);
  throw ValueError("unknown editor tool: " + name.toStdString());
}

QString PatternCanvas::current_tool() const {
  return QString::fromLatin1(TOOL_NAMES[std::size_t(tool_)]);
}

// Compares pointers, so an equal copy of an ROI is not found.
std::optional<int> PatternCanvas::index_of(const ROIPtr& roi) const {
  const auto& rois = active_->rois;
  const auto it = std::find(rois.begin(), rois.end(), roi);
  if (it == rois.end()) return std::nullopt;
  return int(it - rois.begin());
}

// ---- Active pattern and view ----

void PatternCanvas::set_active_pattern(pm::PatternPtr pattern) {
  // The check comes first so that a null pattern leaves the current one and its state untouched.
  // After the switch, everything that refers to the old pattern's ROIs or list positions is
  // dropped before the rebuild.
  if (!pattern) throw ValueError("pattern must not be empty");
  active_ = std::move(pattern);
  cancel_polygon_drawing();
  stroke_points_.clear();
  // A drag of the previous pattern ends where it is: its history goes with the switch.
  reset_drag_state();
  // The selection is cleared without the selection signals; only the vertex selection may still
  // announce its change.
  selected_index_.reset();
  selected_indices_.clear();
  set_selected_polygon_vertex_index(std::nullopt);
  hidden_roi_ids_.clear();
  solo_roi_ids_.clear();
  _clear_region_fill_preview();
  cycle_anchor_.reset();
  cycle_hits_.clear();
  cycle_position_ = -1;
  // The commands hold the pattern they were made for, so undoing one now would alter a pattern
  // that is no longer shown.
  cmd_stack_.clear();
  overlay_cache_.prune();
  _load_bg_from_active();
  _rebuild_pattern();
  update();
  emit history_changed();
}

void PatternCanvas::set_zoom_percent(int percent) {
  if (percent < CANVAS_MIN_ZOOM_PERCENT || percent > CANVAS_MAX_ZOOM_PERCENT)
    throw ValueError("zoom percent must be 25..400, got " + std::to_string(percent));
  if (percent == zoom_percent_) return;
  zoom_percent_ = percent;
  // The widget is resized first, so the background load and the rebuild run with the new size.
  setFixedSize(zoomed(CANVAS_DISPLAY_WIDTH, percent), zoomed(CANVAS_DISPLAY_HEIGHT, percent));
  _load_bg_from_active();
  _rebuild_pattern();
  update();
}

void PatternCanvas::refresh_pattern() { _rebuild_pattern(); }

void PatternCanvas::set_intensity_output_config(const IntensityOutputConfig& config) {
  // Validation throws before anything is stored, so a bad configuration leaves the current one in
  // force.
  config.validate();
  if (config == intensity_config_) return;
  intensity_config_ = config;
  _rebuild_pattern();
}

void PatternCanvas::set_output_orientation(OutputOrientation orientation) {
  // Normalising comes before the comparison, so another spelling of the current orientation causes
  // no rebuild.
  orientation = normalize_output_orientation(orientation);
  if (orientation == output_orientation_) return;
  output_orientation_ = orientation;
  _rebuild_pattern();
}

void PatternCanvas::set_output_orientation(const QString& value) {
  set_output_orientation(normalize_output_orientation(Value(value.toStdString())));
}

// Always in the original orientation, whatever output_orientation_ says; get_upload_pattern is the
// variant that applies it.
support::Image PatternCanvas::get_pattern() const {
  return active_->to_intensity_preview(intensity_config_, std::nullopt,
                                       OutputOrientation::ORIGINAL);
}

support::Image PatternCanvas::get_upload_pattern() const {
  return active_->to_intensity_preview(intensity_config_, std::nullopt, output_orientation_);
}

void PatternCanvas::set_background_image(const std::optional<QString>& path) {
  if (path && !path->isEmpty())
    active_->background_image_path = path->toStdString();
  else
    active_->background_image_path.reset();
  _load_bg_from_active();
  update();
}

void PatternCanvas::set_background_opacity(double opacity) {
  // std::clamp would let NaN through, since every comparison with it is false.
  if (std::isnan(opacity)) return;
  bg_opacity_ = std::clamp(opacity, 0.0, 1.0);
  update();
}

// ---- Tools and drafts ----

void PatternCanvas::set_tool(const QString& tool) {
  // The name is resolved before any state changes, so an unknown tool throws with drafts, drag and
  // selection intact. The drafts and the drag are then ended while tool_ still names the old tool.
  const Tool next = tool_from_name(tool);
  cancel_polygon_drawing();
  stroke_points_.clear();
  // A drag still held when the tool changes (a tool shortcut under a pressed button) ends as its
  // release would, so that what it changed is one undoable step.
  finish_drag();
  tool_ = next;
  // Selecting and region filling keep the selection; switching to any other tool drops it.
  if (next != Tool::SELECT && next != Tool::REGION_FILL) {
    set_selected_index(std::nullopt);
    set_selected_polygon_vertex_index(std::nullopt);
  }
  if (next != Tool::REGION_FILL) _clear_region_fill_preview();
  update();
}

bool PatternCanvas::can_undo_polygon_vertex() const {
  return tool_ == Tool::POLYGON && !poly_.empty();
}

bool PatternCanvas::undo_polygon_vertex() {
  if (!can_undo_polygon_vertex()) return false;
  poly_.pop_back();
  last_pointer_.reset();
  emit polygon_draft_changed(int(poly_.size()));
  update();
  return true;
}

// The signal and the repaint happen only if a draft existed, which is also what the result tells.
// That makes it harmless to call from every path that ends a draft.
bool PatternCanvas::cancel_polygon_drawing() {
  if (poly_.empty()) return false;
  poly_.clear();
  last_pointer_.reset();
  emit polygon_draft_changed(0);
  update();
  return true;
}

bool PatternCanvas::finish_polygon_drawing() {
  if (tool_ != Tool::POLYGON || poly_.size() < 3) return false;
  support::List vertices;
  for (const pm::IntPoint& p : poly_) vertices.push_back(support::List{p.x, p.y});
  // The vertices have been copied out of poly_ by now, so the draft can be cleared after the ROI
  // is recorded. The signals wait until the pattern is rebuilt, so listeners see the finished
  // state.
  ROIPtr roi = make_named_roi("polygon", Map{{"vertices", vertices}});
  record_executed(std::make_shared<pm::AddROICommand>(active_, roi));
  cancel_polygon_drawing();
  _rebuild_pattern();
  emit roi_added(roi);
  emit history_changed();
  return true;
}

void PatternCanvas::set_stroke_width(int width) {
  if (width < 1 || width > 511) throw ValueError("轨迹 ROI 笔宽必须位于 1..511 DMD 像素");
  stroke_width_ = width;
  update();
}

void PatternCanvas::set_line_snap(bool enabled, double step_degrees) {
  // The explicit finite test is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(step_degrees) || step_degrees < 0.1 || step_degrees > 180.0)
    throw ValueError("直线吸附角度必须位于 0.1..180 度");
  line_snap_enabled_ = enabled;
  line_snap_step_degrees_ = step_degrees;
  update();
}

bool PatternCanvas::cancel_stroke_drawing() {
  const bool dropped = !stroke_points_.empty();
  stroke_points_.clear();
  const bool stroke_tool = tool_ == Tool::LINE || tool_ == Tool::POINT || tool_ == Tool::FREEHAND;
  // A drag of another kind, such as moving an ROI, is left running; only a stroke drag or an idle
  // state is reset.
  if ((stroke_tool || dropped) && (drag_.kind == DragKind::STROKE || drag_.kind == DragKind::NONE))
    reset_drag_state();
  if (dropped) update();
  return dropped;
}

void PatternCanvas::clear_drafts() {
  cancel_polygon_drawing();
  stroke_points_.clear();
}

// The number is the list length plus one, taken before the ROI is added. It is a label and not a
// unique key: numbers can recur after a removal.
ROIPtr PatternCanvas::make_named_roi(std::string shape, Map params) const {
  auto roi = std::make_shared<ROI>(std::move(shape), std::move(params));
  roi->name = "ROI " + std::to_string(roi_count() + 1);
  return roi;
}

void PatternCanvas::commit_new_roi(const ROIPtr& roi) {
  record_executed(std::make_shared<pm::AddROICommand>(active_, roi));
  _rebuild_pattern();
  emit roi_added(roi);
  emit history_changed();
}

// ---- Selection ----

std::set<int> PatternCanvas::group_expansion(const std::set<int>& indexes) const {
  // Empty group ids are not collected, so ungrouped ROIs never pull each other in. With groups a,
  // none, a, b the set {0} becomes {0, 2}. The input is passed on unfiltered, so callers check the
  // range first.
  std::set<std::string> groups;
  for (int i : indexes)
    if (in_range(i) && !roi_at(i)->group_id.empty()) groups.insert(roi_at(i)->group_id);
  if (groups.empty()) return indexes;
  std::set<int> out = indexes;
  for (int i = 0; i < roi_count(); ++i)
    if (groups.contains(roi_at(i)->group_id)) out.insert(i);
  return out;
}

std::vector<int> PatternCanvas::get_selected_indices() const {
  return {selected_indices_.begin(), selected_indices_.end()};
}

void PatternCanvas::emit_selection_signals() {
  emit selection_changed(selected_index_);
  emit multi_selection_changed(get_selected_indices());
}

// An index out of range is ignored and keeps the selection, while an absent one clears it.
void PatternCanvas::set_selected_index(std::optional<int> index) {
  if (index && !in_range(*index)) return;
  std::set<int> indexes = index ? group_expansion({*index}) : std::set<int>{};
  // Setting the same selection again emits nothing, so a listener that writes the selection back
  // does not start a loop.
  if (index == selected_index_ && indexes == selected_indices_) return;
  _clear_region_fill_preview();
  selected_index_ = index;
  selected_indices_ = std::move(indexes);
  // Runs after the indexes are set, so the vertex signal, if any, goes out when the new selection
  // is already in place but before the selection signals.
  set_selected_polygon_vertex_index(std::nullopt);
  update();
  emit_selection_signals();
}

void PatternCanvas::set_selected_indices(const std::vector<int>& indexes,
                                         std::optional<int> primary) {
  std::set<int> kept;
  for (int i : indexes)
    if (in_range(i)) kept.insert(i);
  kept = group_expansion(kept);
  // The requested primary is used only if it survived the range filter; otherwise the highest
  // index takes its place. For {1, 4} with primary 2 the result is 4.
  std::optional<int> chosen;
  if (primary && kept.contains(*primary))
    chosen = primary;
  else if (!kept.empty())
    chosen = *kept.rbegin();
  if (kept == selected_indices_ && chosen == selected_index_) return;
  _clear_region_fill_preview();
  selected_index_ = chosen;
  selected_indices_ = std::move(kept);
  set_selected_polygon_vertex_index(std::nullopt);
  update();
  emit_selection_signals();
}

// Leaves out the selection signals and the group expansion; callers announce the change
// themselves, mostly through roi_changed. Losing a selected vertex is still signalled by the
// setter below.
void PatternCanvas::select_silently(std::optional<int> primary, std::set<int> indexes) {
  if (primary != selected_index_ || indexes != selected_indices_) _clear_region_fill_preview();
  selected_index_ = primary;
  selected_indices_ = std::move(indexes);
  set_selected_polygon_vertex_index(std::nullopt);
  update();
}

void PatternCanvas::select_alone_with_signals(int index) {
  select_silently(index, {index});
  emit_selection_signals();
}

void PatternCanvas::set_selected_polygon_vertex_index(std::optional<int> index) {
  // Stays empty unless the primary selection is a polygon that has this vertex, so an unsuitable
  // index clears the vertex selection instead of being stored. selected_index_ must therefore be
  // set before a vertex is chosen.
  std::optional<int> value;
  if (index && selected_index_ && in_range(*selected_index_)) {
    const ROI& roi = *roi_at(*selected_index_);
    if (roi.shape == "polygon" && *index >= 0 && *index < vertex_count(roi)) value = index;
  }
  if (value == selected_vertex_) return;
  selected_vertex_ = value;
  emit polygon_vertex_selection_changed(value);
  update();
}

bool PatternCanvas::can_delete_selected_polygon_vertex() const {
  if (!selected_index_ || !selected_vertex_ || !in_range(*selected_index_)) return false;
  const ROI& roi = *roi_at(*selected_index_);
  const int n = vertex_count(roi);
  return roi.shape == "polygon" && !roi.locked && n > 3 && *selected_vertex_ >= 0 &&
         *selected_vertex_ < n;
}

// Returns false when there is nothing suitable to delete, but throws when the polygon is locked or
// already at 3 vertices. can_delete_selected_polygon_vertex answers the same conditions without
// throwing.
bool PatternCanvas::delete_selected_polygon_vertex() {
  if (!selected_index_ || !selected_vertex_ || !in_range(*selected_index_)) return false;
  const int index = *selected_index_;
  const ROIPtr roi = roi_at(index);
  if (roi->shape != "polygon") return false;
  if (roi->locked) throw ValueError("当前多边形已锁定，不能删除顶点");
  const int n = vertex_count(*roi);
  if (n <= 3) throw ValueError("多边形至少需要保留 3 个顶点");
  const int vertex = *selected_vertex_;
  // The vertex selection can be stale after the polygon changed, so it is dropped here.
  if (vertex < 0 || vertex >= n) {
    set_selected_polygon_vertex_index(std::nullopt);
    return false;
  }
  // The edit is made on a copy and validated there. The real ROI changes only when the command
  // runs, so a failed validation leaves both it and the history as they were.
  ROI copy = *roi;
  Map params = copy.param_map();
  support::List vertices = params.at("vertices").as_list();
  vertices.erase(vertices.begin() + vertex);
  params.set("vertices", vertices);
  copy.params = params;
  copy.validate();
  record_executed(
      std::make_shared<pm::EditROICommand>(roi, roi->snapshot_state(), copy.snapshot_state()));
  select_silently(index, {index});
  // select_silently has just cleared the vertex, so the follow-up choice is set after it. n - 2 is
  // the last index once one vertex is gone: deleting vertex 4 of 5 selects 3, deleting vertex 1
  // selects the one that moved into place 1. The member is written directly, hence the explicit
  // signal below.
  selected_vertex_ = std::min(vertex, n - 2);
  _rebuild_pattern();
  emit roi_changed();
  emit polygon_vertex_selection_changed(selected_vertex_);
  emit history_changed();
  return true;
}

// ---- History ----

void PatternCanvas::record_executed(const pm::CommandPtr& command) { cmd_stack_.do_(command); }

// For a change that has already been applied, as running the command would apply it again.
void PatternCanvas::record_after_the_fact(const pm::CommandPtr& command) {
  cmd_stack_.push_without_execute(command);
}

void PatternCanvas::after_history_step(const pm::CommandPtr& command) {
  // The live Boolean names list positions, which a list change moves.
  if (is_list_change(command)) active_->clear_live_boolean();
  // The step may have moved or removed ROIs, so the old indexes could point at others.
  select_silently(std::nullopt, {});
  _rebuild_pattern();
  // Both signals go out for every step, because the kind of command is not passed on to listeners.
  emit roi_changed();
  emit source_transform_changed();
  emit history_changed();
}

bool PatternCanvas::undo() {
  const pm::CommandPtr command = cmd_stack_.undo();
  if (!command) return false;
  after_history_step(command);
  return true;
}

bool PatternCanvas::redo() {
  const pm::CommandPtr command = cmd_stack_.redo();
  if (!command) return false;
  after_history_step(command);
  return true;
}

// ---- ROI list ----

std::vector<ROIPtr> PatternCanvas::get_rois() const { return active_->rois; }

void PatternCanvas::clear_all() {
  // Cleared before the list, because the live Boolean refers to list positions.
  active_->clear_live_boolean();
  active_->rois.clear();
  clear_drafts();
  reset_drag_state();
  select_silently(std::nullopt, {});
  // Clearing everything cannot be undone: the stored commands refer to ROIs and positions that are
  // gone.
  cmd_stack_.clear();
  _rebuild_pattern();
  emit history_changed();
}

void PatternCanvas::remove_roi(int index) {
  if (!in_range(index)) return;
  active_->clear_live_boolean();
  set_selected_polygon_vertex_index(std::nullopt);
  record_executed(std::make_shared<pm::RemoveROICommand>(active_, roi_at(index), index));
  // Keeps the primary on the same ROI after the later ones move up by one. Removing 1 turns a
  // primary of 3 into 2, leaves 0 alone, and clears a primary of 1.
  std::optional<int> primary = selected_index_;
  if (primary && *primary == index)
    primary.reset();
  else if (primary && *primary > index)
    --*primary;
  // A multiple selection shrinks to its primary, as the other indexes are not adjusted.
  select_silently(primary, primary ? std::set<int>{*primary} : std::set<int>{});
  _rebuild_pattern();
  emit roi_changed();
  emit history_changed();
}

std::optional<int> PatternCanvas::add_rois(const std::vector<ROI>& rois) {
  if (rois.empty()) return std::nullopt;
  // Every copy is validated before the command is made, so one bad ROI means none is added. All of
  // them share one undo step.
  std::vector<ROIPtr> copies;
  for (const ROI& roi : rois) {
    auto copy = std::make_shared<ROI>(roi);
    copy->validate();
    copies.push_back(copy);
  }
  record_executed(std::make_shared<pm::AddROIsCommand>(active_, copies));
  const int last = roi_count() - 1;
  select_silently(last, {last});
  _rebuild_pattern();
  emit roi_changed();
  emit history_changed();
  return last;
}

std::optional<int> PatternCanvas::add_bitmap_component_rois(const std::vector<ROI>& rois,
                                                            int layer_index, bool hide_source) {
  if (rois.empty()) return std::nullopt;
  // The layer list has to be brought up to date first, as the range check below measures it.
  active_->ensure_image_layer_model();
  active_->sync_active_image_layer();
  if (layer_index < 0 || layer_index >= int(active_->image_layers.size()))
    throw IndexError("image layer index out of range: " + std::to_string(layer_index));
  std::vector<ROIPtr> copies;
  for (const ROI& roi : rois) {
    auto copy = std::make_shared<ROI>(roi);
    copy->validate();
    copies.push_back(copy);
  }
  // Read before the command runs, since the command may hide the layer and needs the earlier state
  // to undo that.
  const bool visible_before = active_->image_layers[std::size_t(layer_index)].visible;
  record_executed(std::make_shared<pm::ConvertBitmapToROIsCommand>(active_, copies, layer_index,
                                                                   hide_source, visible_before));
  const int last = roi_count() - 1;
  select_silently(last, {last});
  _rebuild_pattern();
  emit roi_changed();
  emit source_transform_changed();
  emit history_changed();
  return last;
}

int PatternCanvas::duplicate_roi(int index, int offset) {
  if (!in_range(index)) throw IndexError("ROI index out of range: " + std::to_string(index));
  const ROIPtr source = roi_at(index);
  auto copy = std::make_shared<ROI>(*source);
  copy->name =
      source->name.empty() ? "ROI " + std::to_string(index + 1) + " 副本" : source->name + " 副本";
  // The copy is unlocked even if its source is locked, so it can be edited at once.
  copy->locked = false;
  // The shift is limited by what the source can move. If that leaves nothing on either axis, the
  // opposite direction is tried; one non-zero axis is enough to keep the first result. When both
  // directions are blocked the copy lies exactly on its source.
  auto [dx, dy] = source->constrained_translation(offset, offset);
  if (dx == 0 && dy == 0) std::tie(dx, dy) = source->constrained_translation(-offset, -offset);
  copy->move(dx, dy);
  copy->validate();
  record_executed(std::make_shared<pm::AddROICommand>(active_, copy));
  const int added = roi_count() - 1;
  select_silently(added, {added});
  _rebuild_pattern();
  emit roi_changed();
  emit history_changed();
  return added;
}

int PatternCanvas::reorder_roi(int index, int direction) {
  if (direction != 1 && direction != -1) throw ValueError("ROI reorder direction must be -1 or 1");
  const int target = index + direction;
  // Moving past either end changes nothing and records nothing; the unchanged index tells the
  // caller so.
  if (!in_range(index) || !in_range(target)) return index;
  // Reordering moves the list positions the live Boolean refers to.
  active_->clear_live_boolean();
  record_executed(std::make_shared<pm::ReorderROICommand>(active_, index, target));
  select_silently(target, {target});
  _rebuild_pattern();
  emit roi_changed();
  emit history_changed();
  return target;
}

// ---- Projected-image commits ----

bool PatternCanvas::commit_source_change(const std::function<void()>& change) {
  if (!active_->source_image_path) throw ValueError("当前图案没有投影图像");
  const Map before = active_->source_transform_state();
  try {
    change();
  } catch (...) {
    // A change that throws halfway may have altered some fields, so the earlier state is put back
    // before the exception goes on.
    active_->restore_source_transform(before);
    throw;
  }
  const Map after = active_->source_transform_state();
  active_->restore_source_transform(before);
  // A change without effect leaves no history entry and emits nothing.
  if (before == after) return false;
  record_executed(std::make_shared<pm::EditSourceTransformCommand>(active_, before, after));
  _rebuild_pattern();
  emit source_transform_changed();
  emit history_changed();
  return true;
}

bool PatternCanvas::update_source_transform(const SourceTransformUpdate& u) {
  return commit_source_change([&] {
    pm::Pattern& p = *active_;
    // Rotation and its centre keep their current values when the update omits them; the other
    // fields are passed on as given.
    p.set_source_transform(u.x, u.y, u.width, u.height, u.lock_aspect, u.resampling,
                           u.rotation_deg.value_or(p.source_rotation_deg),
                           u.rotation_center_x ? u.rotation_center_x : p.source_rotation_center_x,
                           u.rotation_center_y ? u.rotation_center_y : p.source_rotation_center_y,
                           u.mode);
  });
}

bool PatternCanvas::apply_source_preset(const QString& preset) {
  return commit_source_change([&] { active_->apply_source_preset(preset.toStdString()); });
}

bool PatternCanvas::apply_source_pixel_edits(const Value& paint_mask, const Value& erase_mask) {
  return commit_source_change([&] {
    pm::Pattern& p = *active_;
    // Both masks are checked against the image's native size, not its size on the DMD.
    const auto [w, h] = p.source_native_size();
    const std::pair<std::int64_t, std::int64_t> size{w, h};
    // The results are not used. The calls come before the assignments so that a mask they reject
    // by throwing is never stored, and commit_source_change restores the rest.
    pm::_bitmap_edit_mask_from_params(paint_mask, size);
    pm::_bitmap_edit_mask_from_params(erase_mask, size);
    p.source_pixel_paint_mask = paint_mask;
    p.source_pixel_erase_mask = erase_mask;
    p.sync_active_image_layer();
  });
}

}  // namespace dlpc900::gui
