/*
 * Carries out undoable edits on shared pattern and ROI objects and keeps their history. A command
 * receives everything it needs to go both ways when it is built. List commands change the
 * pattern's ROI vector, moves add or subtract an offset, and the other edits write back a before
 * or after state. CommandStack passes the same command object between its two histories, so undo
 * and do_ alternate on it and each finds the state the other left. Edits that bypass the stack can
 * shift the list positions that some commands rely on.
 */
#include "dlpc900/pattern_model/commands.hpp"

#include <algorithm>
#include <typeinfo>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/support/type_name.hpp"

namespace dlpc900::pattern_model {

using support::Map;

namespace {

// List positions as the editor's list operations treat them: negative positions count from the
// end; taking out a missing position fails, inserting past either end clamps.
ROIPtr take_at(std::vector<ROIPtr>& list, std::int64_t index) {
  // With five ROIs, -1 becomes 4 and takes the last one, while -6 becomes -1 and throws. An empty
  // list throws for every index. The list is untouched when this throws.
  const std::int64_t n = std::int64_t(list.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("pop index out of range");
  // Copied out before the erase, which destroys the list's own pointer and shifts the later ones
  // down.
  ROIPtr out = list[std::size_t(index)];
  list.erase(list.begin() + index);
  return out;
}

void insert_at(std::vector<ROIPtr>& list, std::int64_t index, ROIPtr roi) {
  const std::int64_t n = std::int64_t(list.size());
  // With three ROIs, -1 becomes 2 and inserts before the last one, -9 becomes 0, and 7 is cut to
  // 3, which appends.
  if (index < 0) index = std::max<std::int64_t>(0, index + n);
  list.insert(list.begin() + std::min(index, n), std::move(roi));
}

void remove_batch(std::vector<ROIPtr>& list, const std::vector<ROIPtr>& batch) {
  // Compares pointers, so an equal-looking ROI that is another object stays. Batch members no
  // longer in the list are ignored, and the remaining ROIs keep their drawing order.
  std::erase_if(list, [&](const ROIPtr& r) {
    return std::find(batch.begin(), batch.end(), r) != batch.end();
  });
}

}  // namespace

std::string Command::label() const {
  // Through the reference, typeid gives the derived class of the running object, not Command. The
  // text after the last "::" is kept, so the namespace does not show in the label.
  const std::string name = support::demangled_name(typeid(*this));
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// ---- ROI list ---------------------------------------------------------------------------------

AddROICommand::AddROICommand(PatternPtr pattern_, ROIPtr roi_)
    : pattern(std::move(pattern_)), roi(std::move(roi_)) {}

void AddROICommand::do_() { pattern->rois.push_back(roi); }

void AddROICommand::undo() {
  auto& list = pattern->rois;
  // Searches from the end because do_ appended there: if the same object is in the list twice, the
  // later entry goes. A reverse iterator's base() points one past its element, so next(it).base()
  // is the element itself. In [A, B, A], undoing A erases position 2. A missing ROI leaves the
  // list alone.
  const auto it = std::find(list.rbegin(), list.rend(), roi);
  if (it != list.rend()) list.erase(std::next(it).base());
}

std::string AddROICommand::label() const { return "添加 " + roi->shape; }

AddROIsCommand::AddROIsCommand(PatternPtr pattern_, std::vector<ROIPtr> rois_)
    : pattern(std::move(pattern_)), rois(std::move(rois_)) {}

void AddROIsCommand::do_() { pattern->rois.insert(pattern->rois.end(), rois.begin(), rois.end()); }

void AddROIsCommand::undo() { remove_batch(pattern->rois, rois); }

std::string AddROIsCommand::label() const {
  return "批量添加 " + std::to_string(rois.size()) + " 个 ROI";
}

ConvertBitmapToROIsCommand::ConvertBitmapToROIsCommand(PatternPtr pattern_,
                                                       std::vector<ROIPtr> rois_,
                                                       std::int64_t layer_index_, bool hide_source_,
                                                       bool visible_before_)
    : pattern(std::move(pattern_)),
      rois(std::move(rois_)),
      layer_index(layer_index_),
      hide_source(hide_source_),
      visible_before(visible_before_) {}

void ConvertBitmapToROIsCommand::set_layer_visible(bool visible) {
  // Comes first because the bounds check and the write below both read image_layers. A layer index
  // outside that list is ignored, so the ROI part of the command still takes effect.
  pattern->ensure_image_layer_model();
  if (layer_index >= 0 && layer_index < std::int64_t(pattern->image_layers.size()))
    pattern->image_layers[std::size_t(layer_index)].visible = visible;
}

void ConvertBitmapToROIsCommand::do_() {
  pattern->rois.insert(pattern->rois.end(), rois.begin(), rois.end());
  if (hide_source) set_layer_visible(false);
}

void ConvertBitmapToROIsCommand::undo() {
  remove_batch(pattern->rois, rois);
  // Restores the visibility given at construction instead of simply showing the layer, so a layer
  // that was hidden before the conversion stays hidden after undo.
  if (hide_source) set_layer_visible(visible_before);
}

std::string ConvertBitmapToROIsCommand::label() const {
  return "位图转 ROI（" + std::to_string(rois.size()) + " 个）";
}

RemoveROICommand::RemoveROICommand(PatternPtr pattern_, ROIPtr roi_, std::int64_t index_)
    : pattern(std::move(pattern_)), roi(std::move(roi_)), index(index_) {}

void RemoveROICommand::do_() {
  auto& list = pattern->rois;
  // Erases by position, not by pointer, so index must be where roi stands when this runs. An index
  // outside the list removes nothing.
  if (index >= 0 && index < std::int64_t(list.size())) list.erase(list.begin() + index);
}

void RemoveROICommand::undo() { insert_at(pattern->rois, index, roi); }

std::string RemoveROICommand::label() const { return "删除 " + roi->shape; }

ReorderROICommand::ReorderROICommand(PatternPtr pattern_, std::int64_t source_index_,
                                     std::int64_t target_index_)
    : pattern(std::move(pattern_)), source_index(source_index_), target_index(target_index_) {}

// The target is a position in the list after the ROI has been taken out. Moving 0 to 2 in [A, B,
// C, D] leaves [B, C, D] and then gives [B, C, A, D]. Undo takes position 2 and puts A back at 0.
// The two mirror each other exactly for positions from 0 to size - 1.
void ReorderROICommand::do_() {
  ROIPtr roi = take_at(pattern->rois, source_index);
  insert_at(pattern->rois, target_index, std::move(roi));
}

void ReorderROICommand::undo() {
  ROIPtr roi = take_at(pattern->rois, target_index);
  insert_at(pattern->rois, source_index, std::move(roi));
}

std::string ReorderROICommand::label() const { return "调整 ROI 绘制顺序"; }

ReplaceROIListCommand::ReplaceROIListCommand(PatternPtr pattern_, std::vector<ROIPtr> rois_before_,
                                             std::vector<ROIPtr> rois_after_,
                                             std::string description_)
    : pattern(std::move(pattern_)),
      rois_before(std::move(rois_before_)),
      rois_after(std::move(rois_after_)),
      description(std::move(description_)) {}

// The pattern keeps its own list object; only the contents change.
void ReplaceROIListCommand::do_() { pattern->rois = rois_after; }

void ReplaceROIListCommand::undo() { pattern->rois = rois_before; }

std::string ReplaceROIListCommand::label() const { return description; }

// ---- one ROI ----------------------------------------------------------------------------------

MoveROICommand::MoveROICommand(ROIPtr roi_, std::int64_t dx_, std::int64_t dy_)
    : roi(std::move(roi_)), dx(dx_), dy(dy_) {}

void MoveROICommand::do_() { roi->move(dx, dy); }

// Works from the ROI's current position, not a stored one, so any move made outside the history
// carries through undo.
void MoveROICommand::undo() { roi->move(-dx, -dy); }

std::string MoveROICommand::label() const { return "移动 " + roi->shape; }

// Lets one command stand for a whole drag. Starting from (3, 0), a step of (2, -1) makes the total
// (5, -1), and undo then moves by (-5, 1). The caller must move the ROI by the same step, or undo
// will not bring it back to its start.
void MoveROICommand::extend(std::int64_t step_x, std::int64_t step_y) {
  dx += step_x;
  dy += step_y;
}

ResizeROICommand::ResizeROICommand(ROIPtr roi_, Map params_before_, Map params_after_)
    : roi(std::move(roi_)),
      params_before(std::move(params_before_)),
      params_after(std::move(params_after_)) {}

// Assigning a Value copies the mapping on the first write of either side, so the command's
// snapshot and the ROI's live parameters never share a change.
void ResizeROICommand::do_() { roi->params = params_after; }

void ResizeROICommand::undo() { roi->params = params_before; }

std::string ResizeROICommand::label() const { return "调整大小 " + roi->shape; }

EditROICommand::EditROICommand(ROIPtr roi_, Map state_before_, Map state_after_)
    : roi(std::move(roi_)),
      state_before(std::move(state_before_)),
      state_after(std::move(state_after_)) {}

void EditROICommand::do_() { roi->restore_state(state_after); }

void EditROICommand::undo() { roi->restore_state(state_before); }

std::string EditROICommand::label() const { return "编辑属性 " + roi->shape; }

EditROIsCommand::EditROIsCommand(std::vector<ROIPtr> rois_, std::vector<Map> states_before_,
                                 std::vector<Map> states_after_, std::string description_)
    : rois(std::move(rois_)),
      states_before(std::move(states_before_)),
      states_after(std::move(states_after_)),
      description(std::move(description_)) {
  // Tests the members because the parameters have been moved from by now. The apply method indexes
  // both state lists by ROI position without a bounds check, so the lengths must stay equal
  // afterwards too.
  if (rois.size() != states_before.size() || rois.size() != states_after.size())
    throw ValueError("EditROIsCommand needs one state before and one after for every ROI");
}

void EditROIsCommand::apply(const std::vector<Map>& states) {
  for (std::size_t i = 0; i < rois.size(); ++i) rois[i]->restore_state(states[i]);
}

void EditROIsCommand::do_() { apply(states_after); }

void EditROIsCommand::undo() { apply(states_before); }

std::string EditROIsCommand::label() const { return description; }

EditSourceTransformCommand::EditSourceTransformCommand(PatternPtr pattern_, Map state_before_,
                                                       Map state_after_)
    : pattern(std::move(pattern_)),
      state_before(std::move(state_before_)),
      state_after(std::move(state_after_)) {}

// Both directions hand the pattern a stored state instead of a difference, so repeated undo and
// redo do not add up.
void EditSourceTransformCommand::do_() { pattern->restore_source_transform(state_after); }

void EditSourceTransformCommand::undo() { pattern->restore_source_transform(state_before); }

std::string EditSourceTransformCommand::label() const { return "调整投影图像"; }

// ---- stack ------------------------------------------------------------------------------------

void CommandStack::record(const CommandPtr& cmd) {
  undo_.push_back(cmd);
  // With a capacity of 3, recording A, B, C and D leaves B, C and D, and A can no longer be
  // undone. A capacity of 0 drops each command as soon as it is recorded.
  if (std::int64_t(undo_.size()) > capacity_) undo_.pop_front();
  // The undone commands were built for a state that the new edit has replaced, so redoing them
  // could hit wrong positions or overwrite it.
  redo_.clear();
}

void CommandStack::do_(const CommandPtr& cmd) {
  // Runs before recording, so if it throws, both histories stay as they were, including the
  // commands waiting for redo.
  cmd->do_();
  record(cmd);
}

// Running do_ here would apply the change a second time; a finished drag, for example, would move
// its ROI twice as far.
void CommandStack::push_without_execute(const CommandPtr& cmd) { record(cmd); }

CommandPtr CommandStack::undo() {
  if (undo_.empty()) return nullptr;
  // The move leaves a null pointer at the back of the history, and pop_back removes it before the
  // command runs, so no null entry remains even if undo throws.
  CommandPtr cmd = std::move(undo_.back());
  undo_.pop_back();
  cmd->undo();
  redo_.push_back(cmd);
  return cmd;
}

CommandPtr CommandStack::redo() {
  if (redo_.empty()) return nullptr;
  CommandPtr cmd = std::move(redo_.back());
  redo_.pop_back();
  cmd->do_();
  // Pushed directly because record would clear the commands still waiting for redo. No capacity
  // check is needed: undo and redo only pass commands across, so 199 undoable and 1 redoable
  // become 200 and 0.
  undo_.push_back(cmd);
  return cmd;
}

CommandPtr CommandStack::peek_undo() const { return undo_.empty() ? nullptr : undo_.back(); }

// Drops the stack's references to the commands without undoing anything, so the pattern and its
// ROIs stay as they are.
void CommandStack::clear() {
  undo_.clear();
  redo_.clear();
}

}  // namespace dlpc900::pattern_model
