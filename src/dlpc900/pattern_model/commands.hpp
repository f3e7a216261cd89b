#pragma once
// Undoable edits of a pattern and its ROIs, and the linear history of one design canvas.
//
// Commands hold the pattern and ROI objects themselves and find ROIs by identity (the shared
// object), never by value: the very object that was added, removed or edited is the one that
// comes back. State snapshots are plain values held by the command, so later live edits of an ROI
// never change what a command restores. Everything here runs on the GUI thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

class Command {
 public:
  virtual ~Command() = default;
  // `do` is a keyword here, hence the trailing underscore.
  virtual void do_() = 0;
  virtual void undo() = 0;
  // The command class's own name, unless a command names its change.
  virtual std::string label() const;
};

using CommandPtr = std::shared_ptr<Command>;

class AddROICommand : public Command {
 public:
  AddROICommand(PatternPtr pattern, ROIPtr roi);
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  ROIPtr roi;
};

class AddROIsCommand : public Command {
 public:
  AddROIsCommand(PatternPtr pattern, std::vector<ROIPtr> rois);
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  std::vector<ROIPtr> rois;
};

class ConvertBitmapToROIsCommand : public Command {
 public:
  ConvertBitmapToROIsCommand(PatternPtr pattern, std::vector<ROIPtr> rois, std::int64_t layer_index,
                             bool hide_source, bool visible_before);
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  std::vector<ROIPtr> rois;
  std::int64_t layer_index;
  bool hide_source;
  bool visible_before;

 private:
  void set_layer_visible(bool visible);
};

class RemoveROICommand : public Command {
 public:
  RemoveROICommand(PatternPtr pattern, ROIPtr roi, std::int64_t index);
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  ROIPtr roi;
  std::int64_t index;
};

class ReorderROICommand : public Command {
 public:
  ReorderROICommand(PatternPtr pattern, std::int64_t source_index, std::int64_t target_index);
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  std::int64_t source_index;
  std::int64_t target_index;
};

class ReplaceROIListCommand : public Command {
 public:
  ReplaceROIListCommand(PatternPtr pattern, std::vector<ROIPtr> rois_before,
                        std::vector<ROIPtr> rois_after, std::string description = "替换 ROI");
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  std::vector<ROIPtr> rois_before;
  std::vector<ROIPtr> rois_after;
  std::string description;
};

class MoveROICommand : public Command {
 public:
  MoveROICommand(ROIPtr roi, std::int64_t dx, std::int64_t dy);
  void do_() override;
  void undo() override;
  std::string label() const override;
  // Adds a further drag step to the totals; the ROI is not touched.
  void extend(std::int64_t step_x, std::int64_t step_y);

  ROIPtr roi;
  std::int64_t dx;
  std::int64_t dy;
};

class ResizeROICommand : public Command {
 public:
  ResizeROICommand(ROIPtr roi, support::Map params_before, support::Map params_after);
  void do_() override;
  void undo() override;
  std::string label() const override;

  ROIPtr roi;
  support::Map params_before;
  support::Map params_after;
};

class EditROICommand : public Command {
 public:
  EditROICommand(ROIPtr roi, support::Map state_before, support::Map state_after);
  void do_() override;
  void undo() override;
  std::string label() const override;

  ROIPtr roi;
  support::Map state_before;
  support::Map state_after;
};

class EditROIsCommand : public Command {
 public:
  // The three lists must have the same length, else ValueError.
  EditROIsCommand(std::vector<ROIPtr> rois, std::vector<support::Map> states_before,
                  std::vector<support::Map> states_after, std::string description = "批量变换 ROI");
  void do_() override;
  void undo() override;
  std::string label() const override;

  std::vector<ROIPtr> rois;
  std::vector<support::Map> states_before;
  std::vector<support::Map> states_after;
  std::string description;

 private:
  void apply(const std::vector<support::Map>& states);
};

class EditSourceTransformCommand : public Command {
 public:
  EditSourceTransformCommand(PatternPtr pattern, support::Map state_before,
                             support::Map state_after);
  void do_() override;
  void undo() override;
  std::string label() const override;

  PatternPtr pattern;
  support::Map state_before;
  support::Map state_after;
};

// The linear history of one design canvas: undo history oldest first, redo history with the most
// recently undone command last. The two together never hold more than `capacity` commands.
class CommandStack {
 public:
  explicit CommandStack(std::int64_t capacity = 200) : capacity_(capacity) {}

  // Applies and records; a command whose do_ raises is not recorded and nothing changes.
  void do_(const CommandPtr& cmd);
  // Records a command whose effect the caller has already applied.
  void push_without_execute(const CommandPtr& cmd);
  // Null when there is nothing to undo (redo). A command whose undo (do_) raises has left one
  // history and not entered the other.
  CommandPtr undo();
  CommandPtr redo();
  CommandPtr peek_undo() const;
  void clear();

  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  std::int64_t undo_count() const { return std::int64_t(undo_.size()); }
  std::int64_t redo_count() const { return std::int64_t(redo_.size()); }
  std::int64_t capacity() const { return capacity_; }

 private:
  void record(const CommandPtr& cmd);

  std::int64_t capacity_;
  std::deque<CommandPtr> undo_;   // oldest first
  std::vector<CommandPtr> redo_;  // most recently undone last
};

}  // namespace dlpc900::pattern_model
