// PatternCanvas: persistent groups, the destructive Boolean combine, the selection box, align and
// distribute, the exact single-ROI update and the batch commit they share.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/random.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;
using support::Map;

namespace {

// Counted with char_count on the stripped name, not in bytes, so a Chinese name may use all 128
// characters. The error text in group_selected_rois spells out the number and must change with it.
constexpr std::size_t MAX_GROUP_NAME_CHARS = 128;
// Doubles as the accept list of arrange_selected_rois. The last branch there handles whatever is
// not an align name as a distribution, so a name added here without its own branch would be
// distributed vertically.
constexpr std::array<const char*, 8> ARRANGE_OPERATIONS = {
    "align_left",    "align_hcenter", "align_right",           "align_top",
    "align_vcenter", "align_bottom",  "distribute_horizontal", "distribute_vertical"};

std::int64_t rounded_offset(double v) { return support::round_half_even_int(v); }

}  // namespace

// Every locked name is gathered before the throw, so the message lists them all and the operation
// is refused as a whole. The result follows the order of selected_indices_, and callers pair their
// candidates with it by position.
std::vector<ROIPtr> PatternCanvas::_selected_editable_rois() const {
  std::vector<ROIPtr> rois;
  std::string locked;
  for (int i : selected_indices_) {
    rois.push_back(roi_at(i));
    if (rois.back()->locked) locked += (locked.empty() ? "" : "、") + roi_list_name(*rois.back());
  }
  if (!locked.empty()) throw ValueError("选择中包含锁定 ROI，不能整体变换：" + locked);
  return rois;
}

// rois[i] and candidates[i] belong together. Callers edit copies and the live ROIs are still
// unchanged here, so the snapshots give both sides of one undoable command. Returns false, with no
// history step and no signal, when the states are equal.
bool PatternCanvas::_commit_roi_batch(const std::vector<ROIPtr>& rois,
                                      const std::vector<ROI>& candidates,
                                      const QString& description) {
  if (rois.size() != candidates.size()) throw ValueError("ROI batch needs one candidate per ROI");
  std::vector<Map> before, after;
  for (const ROIPtr& roi : rois) before.push_back(roi->snapshot_state());
  for (const ROI& candidate : candidates) after.push_back(candidate.snapshot_state());
  if (before == after) return false;
  record_executed(
      std::make_shared<pm::EditROIsCommand>(rois, before, after, description.toStdString()));
  _rebuild_pattern();
  emit roi_changed();
  emit history_changed();
  return true;
}

// ---- Groups ----

QString PatternCanvas::group_selected_rois(const std::optional<QString>& name) {
  // ROIs that already belong to a group are moved to the new one, because id and name are
  // overwritten. Returns the new group id.
  const std::vector<ROIPtr> rois = _selected_editable_rois();
  if (rois.size() < 2) throw ValueError("创建分组至少需要选择 2 个 ROI");
  std::string resolved;
  // A missing or blank name becomes the first free number, looked up over the whole pattern and
  // not just the selection: with 分组 1 and 分组 3 taken, the result is 分组 2. A name given by the
  // caller is not checked against the used ones.
  if (!name || support::py_blank(name->toStdString())) {
    std::set<std::string> used;
    for (const ROIPtr& roi : active_->rois) used.insert(roi->group_name);
    for (int n = 1;; ++n) {
      resolved = "分组 " + std::to_string(n);
      if (!used.contains(resolved)) break;
    }
  } else {
    resolved = support::py_strip(name->toStdString());
  }
  if (support::char_count(resolved) > MAX_GROUP_NAME_CHARS)
    throw ValueError("分组名称不能超过 128 个字符");
  const std::string id = support::uuid4_hex();
  std::vector<ROI> candidates;
  for (const ROIPtr& roi : rois) {
    // Only the copy is changed, so a validate that throws on a later ROI leaves all of them as
    // they were.
    candidates.push_back(*roi);
    candidates.back().group_id = id;
    candidates.back().group_name = resolved;
    candidates.back().validate();
  }
  _commit_roi_batch(rois, candidates, QString::fromStdString("创建持久分组“" + resolved + "”"));
  set_selected_indices(get_selected_indices(), selected_index_);
  return QString::fromStdString(id);
}

// A locked ROI anywhere in the selection makes this throw, even if that ROI has no group. Members
// of the group outside the selection keep their group id. The return value counts ROIs, not
// groups.
int PatternCanvas::ungroup_selected_rois() {
  std::vector<ROIPtr> grouped;
  for (const ROIPtr& roi : _selected_editable_rois())
    if (!roi->group_id.empty()) grouped.push_back(roi);
  if (grouped.empty()) throw ValueError("当前选择中没有持久分组");
  std::vector<ROI> candidates;
  for (const ROIPtr& roi : grouped) {
    candidates.push_back(*roi);
    candidates.back().group_id.clear();
    candidates.back().group_name.clear();
  }
  const QString description = QStringLiteral("解组 %1 个 ROI").arg(grouped.size());
  if (_commit_roi_batch(grouped, candidates, description))
    set_selected_indices(get_selected_indices(), selected_index_);
  return int(grouped.size());
}

// ---- Boolean combine ----

int PatternCanvas::combine_selected_rois(const QString& operation) {
  const std::string op = operation.toStdString();
  // A live Boolean of the same operation already holds the result, so it is reused; for another
  // operation the mask is computed from the selection.
  const pm::LiveBooleanResult result =
      active_->has_live_boolean() && active_->live_boolean_operation == op
          ? active_->live_boolean_result()
          : _boolean_result_mask(operation);
  const std::uint8_t* d = result.mask.data();
  // Tested before anything is modified, so an empty result, such as the intersection of two
  // separate shapes, leaves the sources in place.
  if (std::none_of(d, d + result.mask.size_bytes(), [](std::uint8_t v) { return v != 0; }))
    throw ValueError("布尔运算结果为空，未修改原 ROI");
  // Starting from a copy of the primary ROI carries over the fields not reset below, such as its
  // gray value and notes.
  auto combined = std::make_shared<ROI>(*result.primary);
  combined->shape = "mask";
  combined->params = pm::_encode_mask_params(result.mask);
  combined->name =
      result.label + " · " + (result.primary->name.empty() ? "ROI" : result.primary->name);
  combined->locked = false;
  // The copied angle and centre belong to the primary's old shape; left in place they would turn
  // the new mask as well.
  combined->rotation_deg = 0.0;
  combined->rotation_center_x.reset();
  combined->rotation_center_y.reset();
  combined->group_id.clear();
  combined->group_name.clear();
  combined->validate();
  std::vector<int> sources;
  for (std::int64_t p : result.positions) sources.push_back(int(p));
  // Sorting makes front() the lowest source index: positions 5, 2, 7 give 2, which is the index
  // selected and returned below.
  std::sort(sources.begin(), sources.end());
  replace_selected_with(sources, combined,
                        "ROI " + result.label + "（" + std::to_string(sources.size()) + " 项）");
  const int position = sources.front();
  // Cleared before the rebuild, so that the pattern is not rebuilt with the live Boolean still set
  // over sources that have been replaced.
  active_->clear_live_boolean();
  select_silently(position, {position});
  _rebuild_pattern();
  emit roi_changed();
  emit_selection_signals();
  emit history_changed();
  return position;
}

// ---- Selection box, arrange ----

std::optional<pm::Bounds> PatternCanvas::selected_group_bbox() const {
  // Stays empty until the first index in range, so an empty selection yields nullopt instead of a
  // zero box. Bounds are ordered left, top, right, bottom, hence min on the first two and max on
  // the last two.
  std::optional<pm::Bounds> box;
  for (int i : selected_indices_) {
    if (!in_range(i)) continue;
    const pm::Bounds b = roi_at(i)->bbox();
    if (!box) {
      box = b;
      continue;
    }
    (*box)[0] = std::min((*box)[0], b[0]);
    (*box)[1] = std::min((*box)[1], b[1]);
    (*box)[2] = std::max((*box)[2], b[2]);
    (*box)[3] = std::max((*box)[3], b[3]);
  }
  return box;
}

std::optional<pm::PointF> PatternCanvas::selected_group_center() const {
  const auto box = selected_group_bbox();
  if (!box) return std::nullopt;
  // Dividing by 2.0 keeps half pixels: edges 10 and 21 give 15.5.
  return pm::PointF{((*box)[0] + (*box)[2]) / 2.0, ((*box)[1] + (*box)[3]) / 2.0};
}

bool PatternCanvas::arrange_selected_rois(const QString& operation) {
  const std::string op = operation.toStdString();
  const bool distribute = op == "distribute_horizontal" || op == "distribute_vertical";
  // A distribution leaves its two outermost ROIs where they are, so it needs a third one to move.
  const std::size_t minimum = distribute ? 3 : 2;
  if (selected_indices_.size() < minimum)
    throw ValueError("“" + op + "”至少需要选择 " + std::to_string(minimum) + " 个 ROI");
  if (std::find(ARRANGE_OPERATIONS.begin(), ARRANGE_OPERATIONS.end(), op) ==
      ARRANGE_OPERATIONS.end())
    throw ValueError("未知批量排列操作：" + op);
  const std::vector<ROIPtr> rois = _selected_editable_rois();
  std::vector<pm::Bounds> boxes;
  for (const ROIPtr& roi : rois) boxes.push_back(roi->bbox());
  const bool horizontal = op == "align_left" || op == "align_hcenter" || op == "align_right" ||
                          op == "distribute_horizontal";
  // Indices of the near and far edge in Bounds along the chosen axis: 0 and 2 for x, 1 and 3 for
  // y.
  const int lo = horizontal ? 0 : 1, hi = horizontal ? 2 : 3;
  auto centre = [&](std::size_t i) {
    return (boxes[i][std::size_t(lo)] + boxes[i][std::size_t(hi)]) / 2.0;
  };

  std::vector<std::int64_t> offsets(rois.size(), 0);
  if (op == "align_left" || op == "align_top") {
    // Left edges 10, 25 and 40 give target 10 and offsets 0, -15 and -30. The right and bottom
    // case mirrors this with the largest far edge.
    std::int64_t target = boxes[0][std::size_t(lo)];
    for (const auto& b : boxes) target = std::min(target, b[std::size_t(lo)]);
    for (std::size_t i = 0; i < rois.size(); ++i) offsets[i] = target - boxes[i][std::size_t(lo)];
  } else if (op == "align_right" || op == "align_bottom") {
    std::int64_t target = boxes[0][std::size_t(hi)];
    for (const auto& b : boxes) target = std::max(target, b[std::size_t(hi)]);
    for (std::size_t i = 0; i < rois.size(); ++i) offsets[i] = target - boxes[i][std::size_t(hi)];
  } else if (op == "align_hcenter" || op == "align_vcenter") {
    // The target is the mean of the centres, not the middle of the common box: centres 10, 20 and
    // 60 give 30 and offsets 20, 10 and -30.
    double sum = 0;
    for (std::size_t i = 0; i < rois.size(); ++i) sum += centre(i);
    const double target = sum / double(rois.size());
    for (std::size_t i = 0; i < rois.size(); ++i) offsets[i] = rounded_offset(target - centre(i));
  } else {
    // Indices are sorted instead of the ROIs, so offsets stay aligned with rois; ROIs with equal
    // centres keep their selection order.
    std::vector<std::size_t> order(rois.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return centre(a) < centre(b); });
    const double first = centre(order.front()), last = centre(order.back());
    // Centres are spaced evenly, not the gaps between edges. Centres 10, 15 and 50 give a spacing
    // of 20, so the middle one goes to 30 with offset 15. At least three entries are guaranteed
    // above, so the divisor is 2 or more.
    const double spacing = (last - first) / double(order.size() - 1);
    for (std::size_t r = 1; r + 1 < order.size(); ++r)
      offsets[order[r]] = rounded_offset(first + double(r) * spacing - centre(order[r]));
  }
  std::vector<ROI> candidates;
  for (std::size_t i = 0; i < rois.size(); ++i) {
    candidates.push_back(*rois[i]);
    if (horizontal)
      candidates.back().move(offsets[i], 0);
    else
      candidates.back().move(0, offsets[i]);
    // One ROI that fails validation abandons the whole arrangement, since nothing has been
    // committed yet.
    candidates.back().validate();
  }
  return _commit_roi_batch(rois, candidates, QStringLiteral("批量排列 %1 个 ROI").arg(rois.size()));
}

// ---- Exact update ----

bool PatternCanvas::_commit_single_roi_edit(int index, const ROI& candidate) {
  // The candidate is expected to be validated by the caller; this method only compares, records
  // and announces it.
  const ROIPtr roi = roi_at(index);
  const Map before = roi->snapshot_state(), after = candidate.snapshot_state();
  if (before == after) return false;
  record_executed(std::make_shared<pm::EditROICommand>(roi, before, after));
  select_silently(index, {index});
  _rebuild_pattern();
  emit roi_changed();
  emit history_changed();
  return true;
}

// Takes a complete set of fields, not a partial patch. There is no lock check, since the lock flag
// is itself one of the fields written. Shape and group membership are not part of the update and
// keep their values.
bool PatternCanvas::update_roi(int index, const ROIUpdate& u) {
  if (!in_range(index)) throw IndexError("ROI index out of range: " + std::to_string(index));
  const ROIPtr roi = roi_at(index);
  ROI candidate = *roi;
  candidate.name = support::py_strip(u.name);
  // A name that is blank after stripping falls back to the one-based position, so index 0 becomes
  // ROI 1.
  if (candidate.name.empty()) candidate.name = "ROI " + std::to_string(index + 1);
  candidate.enabled = u.enabled;
  candidate.locked = u.locked;
  candidate.on = u.on;
  candidate.gray_value = u.gray_value;
  candidate.requested_intensity_percent = u.requested_intensity_percent;
  candidate.linearize_relative_intensity = u.linearize_relative_intensity;
  candidate.calibration_id = support::py_strip(u.calibration_id);
  candidate.target_irradiance_mw_mm2 = u.target_irradiance_mw_mm2;
  candidate.target_power_mw = u.target_power_mw;
  candidate.notes = support::py_strip(u.notes);
  candidate.rotation_deg = pm::_normalize_angle(u.rotation_deg);
  candidate.rotation_center_x = u.rotation_center_x;
  candidate.rotation_center_y = u.rotation_center_y;
  candidate.params = u.params;
  candidate.validate();
  return _commit_single_roi_edit(index, candidate);
}

}  // namespace dlpc900::gui
