/*
 * Checks the undoable edits of a pattern and the stack that keeps them. A counting command
 * isolates the stack's own rules: capacity, redo, and what becomes of a command that throws. The
 * edit commands are then run on a mixed pattern, and record, raster and frame are compared after
 * each undo and redo. Further tests pin down what such a round trip misses: which object is
 * removed when several look alike, whether stored snapshots are isolated from live edits, and how
 * a drag becomes a single undo step.
 */
#include "dlpc900/pattern_model/commands.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "test_images.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::commands_test {
namespace {

using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

ROIPtr circle(int cx, int cy, int r) {
  return std::make_shared<ROI>("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", r}});
}

ROIPtr rect(int x, int y, int w, int h, int gray = 255) {
  auto roi = std::make_shared<ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  roi->gray_value = gray;
  return roi;
}

// The square cut out of the disc gives the mask an inner edge as well as an outer one.
ROIPtr blob_mask(int cx, int cy) {
  Image f(1920, 1080, ImageMode::Bit1);
  support::fill_disc(f, cx, cy, 25, 255);
  support::fill_rect(f, cx - 5, cy - 5, cx + 5, cy + 5, 0);
  return std::make_shared<ROI>("mask", _encode_mask_params(f));
}

// Counts its applications; optionally fails on do or undo.
class CountingCommand : public Command {
 public:
  explicit CountingCommand(int* state, bool fail_do = false, bool fail_undo = false)
      : state_(state), fail_do_(fail_do), fail_undo_(fail_undo) {}
  void do_() override {
    if (fail_do_) throw RuntimeError("do failed");
    ++*state_;
  }
  void undo() override {
    if (fail_undo_) throw RuntimeError("undo failed");
    --*state_;
  }

 private:
  // Borrowed from the test and must outlive the command's use. It may be null as long as the
  // command is neither done nor undone.
  int* state_;
  bool fail_do_, fail_undo_;
};

TEST(CommandStack, HistoriesAndCapacity) {
  CommandStack stack;
  EXPECT_EQ(stack.undo(), nullptr);
  EXPECT_EQ(stack.redo(), nullptr);
  EXPECT_FALSE(stack.can_undo());
  EXPECT_EQ(stack.peek_undo(), nullptr);

  int state = 0;
  std::vector<CommandPtr> cmds;
  // One command more than the 200 the stack keeps, so recording the last one drops the oldest.
  for (int i = 0; i < 201; ++i) {
    cmds.push_back(std::make_shared<CountingCommand>(&state));
    stack.do_(cmds.back());
  }
  EXPECT_EQ(state, 201);
  EXPECT_EQ(stack.undo_count(), 200);
  EXPECT_EQ(stack.peek_undo(), cmds.back());
  // Runs 200 times, taking the counter from 201 down to 1, and stops at the null that an empty
  // history returns.
  while (stack.undo()) {
  }
  EXPECT_EQ(state, 1);  // the very first command can no longer be undone
  EXPECT_EQ(stack.redo_count(), 200);
  EXPECT_EQ(stack.redo(), cmds[1]);  // the same object comes back
  EXPECT_EQ(state, 2);

  stack.push_without_execute(std::make_shared<CountingCommand>(&state));  // a new record ...
  EXPECT_EQ(state, 2);
  EXPECT_FALSE(stack.can_redo());  // ... empties the redo history
  EXPECT_EQ(stack.undo_count(), 2);
  stack.clear();
  EXPECT_FALSE(stack.can_undo() || stack.can_redo());
}

TEST(CommandStack, FailingCommandsLeaveTheirHistory) {
  CommandStack stack;
  int state = 0;
  stack.do_(std::make_shared<CountingCommand>(&state));
  EXPECT_THROW(stack.do_(std::make_shared<CountingCommand>(&state, true)), RuntimeError);
  EXPECT_EQ(stack.undo_count(), 1);  // not recorded, histories unchanged

  // Doing this one works and just its undo throws; the stack then drops the command instead of
  // offering it again.
  stack.do_(std::make_shared<CountingCommand>(&state, false, true));
  ASSERT_EQ(stack.undo_count(), 2);
  EXPECT_THROW(stack.undo(), RuntimeError);
  EXPECT_EQ(stack.undo_count(), 1);  // in neither history any more
  EXPECT_EQ(stack.redo_count(), 0);
}

// The undo state of a pattern: its record and what it sends to the device.
struct Observed {
  // Has to be independent of the live ROIs: a move edits them in place, and with shared objects
  // the states before and after would compare equal.
  Pattern record;
  std::vector<std::uint8_t> raster;
  Image frame;
};

Observed observe(const Pattern& p) { return {p, p.to_raster(), p.to_intensity_image()}; }

void expect_same(const Observed& a, const Pattern& p, const std::string& what) {
  EXPECT_TRUE(a.record == p) << what;
  EXPECT_EQ(a.raster, p.to_raster()) << what;
  EXPECT_EQ(a.frame, p.to_intensity_image()) << what;
}

class CommandEditTest : public ::testing::Test {
 protected:
  PatternPtr make_pattern() {
    // The rectangles at index 0 and 3 overlap from x 150 to 190 and y 120 to 180 with grays 200
    // and 90, so changing their drawing order changes the frame. The circle, the mask and the
    // image layer lie clear of them.
    auto p = std::make_shared<Pattern>(
        "edit", std::vector<ROIPtr>{rect(100, 100, 200, 80, 200), circle(400, 300, 60),
                                    blob_mask(700, 500), rect(150, 120, 40, 300, 90)});
    Image layer(60, 40, ImageMode::L);
    layer.fill(140);
    ProjectedImageLayer l;
    l.path = folder_.write("layer.png", layer);
    l.resampling = "nearest";
    l.x = 1000;
    l.y = 600;
    l.width = 120;
    l.height = 80;
    p->add_image_layer(l);
    return p;
  }
  testing::ImageFolder folder_;
};

TEST_F(CommandEditTest, EveryEditUndoesAndRedoesToTheSamePattern) {
  using Factory = std::function<CommandPtr(const PatternPtr&)>;
  // Works on a copy, so the live ROI keeps its old state until the command runs.
  auto edited_state = [](const ROIPtr& roi, const std::function<void(ROI&)>& edit) {
    ROI copy = *roi;
    edit(copy);
    return copy.snapshot_state();
  };
  const std::vector<std::pair<std::string, Factory>> cases = {
      {"add",
       [](const PatternPtr& p) {
         return std::make_shared<AddROICommand>(p, circle(900, 200, 30));
       }},
      {"add batch",
       [](const PatternPtr& p) {
         return std::make_shared<AddROIsCommand>(
             p, std::vector<ROIPtr>{rect(0, 0, 30, 30), blob_mask(60, 900)});
       }},
      {"bitmap to ROIs",
       [](const PatternPtr& p) {
         // Both masks are centred within layer 0, which spans x 1000 to 1120 and y 600 to 680, and
         // the command hides that layer.
         return std::make_shared<ConvertBitmapToROIsCommand>(
             p, std::vector<ROIPtr>{blob_mask(1050, 640), blob_mask(1100, 660)}, 0, true, true);
       }},
      {"remove",
       [](const PatternPtr& p) { return std::make_shared<RemoveROICommand>(p, p->rois[1], 1); }},
      {"reorder", [](const PatternPtr& p) { return std::make_shared<ReorderROICommand>(p, 3, 0); }},
      {"replace list",
       [](const PatternPtr& p) {
         return std::make_shared<ReplaceROIListCommand>(
             p, p->rois, std::vector<ROIPtr>{rect(5, 5, 900, 500, 60)}, "填充");
       }},
      {"move",
       [](const PatternPtr& p) { return std::make_shared<MoveROICommand>(p->rois[2], 40, -25); }},
      {"resize",
       [](const PatternPtr& p) {
         ROI scaled = *p->rois[2];
         scaled.uniformly_scale_about(1.7, scaled.geometry_center());
         return std::make_shared<ResizeROICommand>(p->rois[2], p->rois[2]->param_map(),
                                                   scaled.param_map());
       }},
      {"edit",
       [&](const PatternPtr& p) {
         return std::make_shared<EditROICommand>(p->rois[0], p->rois[0]->snapshot_state(),
                                                 edited_state(p->rois[0], [](ROI& r) {
                                                   r.gray_value = 30;
                                                   r.rotation_deg = 25;
                                                   r.name = "edited";
                                                 }));
       }},
      {"edit several",
       [&](const PatternPtr& p) {
         std::vector<ROIPtr> rois = {p->rois[1], p->rois[3]};
         std::vector<Map> before, after;
         for (const auto& r : rois) {
           before.push_back(r->snapshot_state());
           after.push_back(edited_state(r, [](ROI& c) {
             c.move(10, 20);
             c.on = false;
           }));
         }
         return std::make_shared<EditROIsCommand>(rois, before, after);
       }},
      {"source transform",
       [](const PatternPtr& p) {
         // The transform is set on a copy, so both states are known before the live pattern
         // changes.
         Pattern moved = *p;
         moved.set_source_transform(200, 50, 300, 200, std::nullopt, std::nullopt, 30.0);
         return std::make_shared<EditSourceTransformCommand>(p, p->source_transform_state(),
                                                             moved.source_transform_state());
       }},
  };
  for (const auto& [what, factory] : cases) {
    // Each case needs a fresh pattern, because the commands hold pointers to that pattern's own
    // ROIs.
    PatternPtr p = make_pattern();
    CommandStack stack;
    const Observed before = observe(*p);
    CommandPtr cmd = factory(p);
    stack.do_(cmd);
    const Observed after = observe(*p);
    // Without a visible change, the undo checks below would pass even for a command that does
    // nothing.
    EXPECT_FALSE(after.record == before.record) << what;
    EXPECT_NE(after.frame, before.frame) << what;
    // The second round catches a command that damages its stored state during the first undo or
    // redo.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(stack.undo(), cmd);
      expect_same(before, *p, what + " undone");
      EXPECT_EQ(stack.redo(), cmd);
      expect_same(after, *p, what + " redone");
    }
  }
}

TEST_F(CommandEditTest, CommandsWorkOnObjectIdentity) {
  PatternPtr p = make_pattern();
  const ROIPtr twice = p->rois[0];
  const ROIPtr lookalike = std::make_shared<ROI>(*twice);
  p->rois.push_back(lookalike);
  p->rois.push_back(twice);
  // The list is now twice, circle, mask, rect, lookalike, twice. Undo is called without a do
  // before it and takes out index 5, while index 0 stays.
  AddROICommand add(p, twice);
  add.undo();  // only the last occurrence of that very object goes
  ASSERT_EQ(p->rois.size(), 5u);
  EXPECT_EQ(p->rois[0], twice);
  EXPECT_EQ(p->rois[4], lookalike);
  AddROICommand(p, rect(1, 1, 1, 1)).undo();  // absent: nothing happens
  EXPECT_EQ(p->rois.size(), 5u);

  AddROIsCommand batch(p, {twice, p->rois[2]});
  // Fetched before the undo, since removal shifts the indices.
  const ROIPtr r1 = p->rois[1], r3 = p->rois[3];
  batch.undo();  // every occurrence of the batch's objects, the others in order
  EXPECT_EQ(p->rois, (std::vector<ROIPtr>{r1, r3, lookalike}));

  // Removal puts the same object back at its place, or at the end past it.
  PatternPtr q = make_pattern();
  const ROIPtr second = q->rois[1];
  RemoveROICommand remove(q, second, 1);
  remove.do_();
  EXPECT_EQ(q->rois.size(), 3u);
  remove.undo();
  EXPECT_EQ(q->rois[1], second);
  // Index 99 is past the four ROIs, so doing this takes nothing out, and undoing it appends
  // `second` at the end.
  RemoveROICommand far(q, second, 99);
  far.do_();
  EXPECT_EQ(q->rois.size(), 4u);
  far.undo();
  EXPECT_EQ(q->rois.back(), second);

  // A replaced list is seen by whoever holds the pattern's list.
  const std::vector<ROIPtr>& held = q->rois;
  const auto old = q->rois;
  ReplaceROIListCommand replace(q, old, {});
  replace.do_();
  EXPECT_TRUE(held.empty());
  replace.undo();
  EXPECT_EQ(held, old);
}

TEST_F(CommandEditTest, SnapshotsAreCopiedOnEveryApplication) {
  PatternPtr p = make_pattern();
  const ROIPtr roi = p->rois[2];
  const Map before = roi->snapshot_state();
  ROI changed = *roi;
  changed.gray_value = 10;
  changed.move(5, 5);
  const Map after = changed.snapshot_state();
  auto cmd = std::make_shared<EditROICommand>(roi, before, after);
  CommandStack stack;
  stack.do_(cmd);
  stack.undo();
  // If the command had lent its stored map to the ROI, this write would alter the snapshot, and
  // the last undo would bring back x = 1.
  roi->params.map().set("x", Value(1));  // a live edit after the undo
  roi->gray_value = 99;
  stack.redo();
  EXPECT_EQ(roi->snapshot_state(), after);
  stack.undo();
  EXPECT_EQ(roi->snapshot_state(), before);

  ResizeROICommand resize(roi, roi->param_map(), changed.param_map());
  resize.do_();
  // The same question for resizing: the second do must find its stored map intact, not with w set
  // to 3.
  roi->params.map().set("w", Value(3));
  resize.do_();
  EXPECT_EQ(roi->param_map(), changed.param_map());
}

TEST_F(CommandEditTest, DragCoalescingAndLayerVisibility) {
  PatternPtr p = make_pattern();
  const ROIPtr roi = p->rois[1];
  const Map start = roi->param_map();
  // The ROI moves first and the command follows, as in a live drag. The steps add up to 3 + 2 + 0
  // = 5 in x and 0 + 1 + 4 = 5 in y, taking the centre from 400, 300 to 405, 305.
  roi->move(3, 0);
  auto drag = std::make_shared<MoveROICommand>(roi, 3, 0);
  for (auto [sx, sy] : {std::pair{2, 1}, {0, 4}}) {
    roi->move(sx, sy);
    drag->extend(sx, sy);
  }
  CommandStack stack;
  // The moves have already happened, so executing the command here would shift the ROI twice.
  stack.push_without_execute(drag);
  EXPECT_EQ(roi->param_map().at("cx"), Value(405));
  stack.undo();
  EXPECT_EQ(roi->param_map(), start);
  stack.redo();
  EXPECT_EQ(roi->param_map().at("cy"), Value(305));

  // Hiding the source layer only when asked, and only for a layer that exists.
  for (auto [hide, index] : {std::pair{false, 0}, {true, 5}}) {
    ConvertBitmapToROIsCommand convert(p, {circle(5, 5, 2)}, index, hide, false);
    convert.do_();
    EXPECT_TRUE(p->image_layers[0].visible);
    convert.undo();
    EXPECT_TRUE(p->image_layers[0].visible);
  }
  // A single-image pattern gets its layer list first.
  auto single = std::make_shared<Pattern>("single");
  // With just a path set, doing the command creates a layer list of one entry and hides that
  // entry. Undo shows it again but keeps the list.
  single->source_image_path = p->image_layers[0].path;
  ConvertBitmapToROIsCommand convert(single, {circle(5, 5, 2)}, 0, true, true);
  convert.do_();
  ASSERT_EQ(single->image_layers.size(), 1u);
  EXPECT_FALSE(single->image_layers[0].visible);
  convert.undo();
  EXPECT_TRUE(single->image_layers[0].visible);
  EXPECT_TRUE(single->rois.empty());
}

TEST(Commands, Labels) {
  auto p = std::make_shared<Pattern>("l");
  const ROIPtr c = circle(10, 10, 3);
  // Labels name the ROI's type, and labels for batches carry the number of ROIs. CountingCommand
  // defines no label, so it falls back to its class name.
  const std::vector<std::pair<CommandPtr, std::string>> cases = {
      {std::make_shared<AddROICommand>(p, c), "添加 circle"},
      {std::make_shared<AddROIsCommand>(p, std::vector<ROIPtr>{c, c, c}), "批量添加 3 个 ROI"},
      {std::make_shared<ConvertBitmapToROIsCommand>(p, std::vector<ROIPtr>{c, c}, 0, false, true),
       "位图转 ROI（2 个）"},
      {std::make_shared<RemoveROICommand>(p, rect(0, 0, 1, 1), 0), "删除 rect"},
      {std::make_shared<ReorderROICommand>(p, 0, 1), "调整 ROI 绘制顺序"},
      {std::make_shared<ReplaceROIListCommand>(p, std::vector<ROIPtr>{}, std::vector<ROIPtr>{}),
       "替换 ROI"},
      {std::make_shared<MoveROICommand>(blob_mask(50, 50), 1, 1), "移动 mask"},
      {std::make_shared<ResizeROICommand>(c, Map{}, Map{}), "调整大小 circle"},
      {std::make_shared<EditROICommand>(c, Map{}, Map{}), "编辑属性 circle"},
      {std::make_shared<EditROIsCommand>(std::vector<ROIPtr>{}, std::vector<Map>{},
                                         std::vector<Map>{}),
       "批量变换 ROI"},
      {std::make_shared<EditSourceTransformCommand>(p, Map{}, Map{}), "调整投影图像"},
      {std::make_shared<CountingCommand>(nullptr), "CountingCommand"},
  };
  for (const auto& [cmd, label] : cases) EXPECT_EQ(cmd->label(), label);

  // One ROI with one state before and none after: unequal lengths are refused on construction.
  EXPECT_THROW(EditROIsCommand({c}, {c->snapshot_state()}, {}), ValueError);
  // Construction accepts the index although the pattern is empty; the error comes when the command
  // runs.
  ReorderROICommand bad(p, 4, 0);
  EXPECT_THROW(bad.do_(), Error);  // nothing at the source position
}

}  // namespace
}  // namespace dlpc900::pattern_model::commands_test
