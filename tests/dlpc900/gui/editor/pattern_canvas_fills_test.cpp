// Closed-region fills of the design canvas: a freehand outline, a chain of lines, and the
// point-and-click fill of enclosed blocks between selected walls (hover and click through real
// mouse events), each one undo step and refused without changing anything.
#include <gtest/gtest.h>

#include <cmath>

#include "canvas_test_support.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_test_support.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

// A freehand loop of radius `r` about (cx, cy) whose ends are about `gap` pixels apart.
ROIPtr loop(int cx, int cy, int r, double gap, int width = 15) {
  // The gap is a chord of the circle, so it takes an angle of 2·asin(gap / 2r) and the stroke
  // sweeps the rest. Radius 160 and gap 30 leave about 6.095 radians. The gap must not exceed the
  // diameter, or asin has no result.
  const double sweep = 2 * M_PI - 2 * std::asin(gap / (2.0 * r));
  // Steps follow the arc length, so neighbouring points lie about 8 pixels apart at most: 6.095 ×
  // 160 / 8 rounds up to 122 steps, which gives 123 points with both ends.
  const int steps = int(std::ceil(sweep * r / 8.0));
  std::vector<std::pair<int, int>> points;
  for (int i = 0; i <= steps; ++i) {
    const double a = sweep * i / steps;
    points.emplace_back(int(std::lround(cx + r * std::cos(a))),
                        int(std::lround(cy + r * std::sin(a))));
  }
  return stroke(points, width, "freehand", "loop");
}

ROIPtr line(int x0, int y0, int x1, int y1, int width = 9) {
  return stroke({{x0, y0}, {x1, y1}}, width, "line");
}

// Loop points are rounded to whole pixels, so the measured gap can differ from the requested one.
// Expected messages are therefore built from the analysis, with the same one decimal.
std::string one_decimal(double v) { return support::format("%.1f", v); }

bool covers(const ROI& roi, int x, int y) { return roi.geometry_mask().row(y)[x] != 0; }

// The three gaps take three outcomes. Path lengths run from about 995 down to 945 pixels, so the 5
// percent term sets a limit between about 47 and 50: a gap of 10 closes unasked, 30 needs
// confirmation, and 60 is refused even when confirmed.
TEST(PatternCanvasFills, AFreehandOutlineFillsWhenClosedAndAsksOrRefusesAtGaps) {
  for (double gap : {10.0, 30.0, 60.0}) {
    SCOPED_TRACE(gap);
    CanvasFixture f({circle(100, 100, 20), loop(600, 500, 160, gap)});
    f.pattern->rois[1]->gray_value = 180;
    f.canvas.set_selected_index(1);
    const auto a = f.canvas.selected_closed_region_fill_analysis();
    EXPECT_EQ(a.kind, "freehand");
    EXPECT_NEAR(a.gap_px, gap, 1.5);
    EXPECT_NEAR(a.path_length_px, 1005 - gap, 15);
    EXPECT_DOUBLE_EQ(a.auto_close_limit_px,
                     std::min(160.0, std::max({12.0, 45.0, 0.05 * a.path_length_px})));
    const auto before = records(*f.pattern);
    if (gap == 60.0) {
      expect_error([&] { f.canvas.fill_selected_closed_region(true); },
                   "轮廓缺口约 " + one_decimal(a.gap_px) + " px，超过可自动闭合上限 " +
                       one_decimal(a.auto_close_limit_px) + " px；请先补画缺口");
      EXPECT_EQ(records(*f.pattern), before);
      continue;
    }
    // Unconfirmed, the fill throws and leaves no history step. The test then falls through to the
    // fill below, which passes true for this gap and false for a gap of 10.
    if (gap == 30.0) {
      EXPECT_EQ(a.gap_count, 1);
      expect_error([&] { f.canvas.fill_selected_closed_region(); },
                   "检测到约 " + one_decimal(a.gap_px) + " px 的小缺口，需要确认自动闭合");
      EXPECT_FALSE(f.canvas.can_undo());
    }
    // Kept to show that the fill edits the existing object in place: it stays at its index with
    // its gray value, but its path points are gone. No selection signal is expected for that
    // reason.
    const ROIPtr identity = f.pattern->rois[1];
    SignalLog log(f.canvas);
    EXPECT_TRUE(f.canvas.fill_selected_closed_region(gap == 30.0));
    EXPECT_EQ(f.pattern->rois[1], identity);
    EXPECT_EQ(identity->name, "loop（已填充）");
    EXPECT_EQ(identity->gray_value, 180);
    EXPECT_TRUE(covers(*identity, 600, 500));
    EXPECT_EQ(identity->param_map().at("filled_from"), support::Value("freehand"));
    EXPECT_FALSE(identity->param_map().contains("path_points"));
    EXPECT_EQ(log.order, (std::vector<std::string>{"roi_changed", "history_changed"}));
    const auto after = records(*f.pattern);
    ASSERT_TRUE(f.canvas.undo());
    EXPECT_EQ(records(*f.pattern), before);
    ASSERT_TRUE(f.canvas.redo());
    EXPECT_EQ(records(*f.pattern), after);
  }
  // The limit never exceeds 160 pixels.
  CanvasFixture wide(
      {stroke({{100, 100}, {1200, 100}, {1200, 1050}, {100, 1050}, {100, 150}}, 1, "freehand")});
  // The sides add up to 1100 + 950 + 1100 + 900 = 4050 pixels. Five percent of that is 202.5, so
  // the cap decides.
  wide.canvas.set_selected_index(0);
  EXPECT_EQ(wide.canvas.selected_freehand_fill_analysis().auto_close_limit_px, 160.0);
}

// No selection and two selected loops get the same message, since this fill works on exactly one
// ROI. The lock is set straight on the model, which records no command, so an undo step at the end
// could come only from a refused call.
TEST(PatternCanvasFills, FreehandFillRefusals) {
  CanvasFixture f({loop(600, 500, 160, 5), circle(1500, 500, 50), loop(300, 300, 100, 5)});
  expect_error([&] { f.canvas.fill_selected_freehand(); }, "请只选择一个自由手绘 ROI");
  f.canvas.set_selected_indices({0, 2});
  expect_error([&] { f.canvas.selected_freehand_fill_analysis(); }, "请只选择一个自由手绘 ROI");
  f.canvas.set_selected_index(1);
  expect_error([&] { f.canvas.fill_selected_freehand(); }, "只有自由手绘 ROI 可以填充封闭区域");
  f.pattern->rois[0]->locked = true;
  f.canvas.set_selected_index(0);
  expect_error([&] { f.canvas.fill_selected_freehand(); }, "当前自由手绘 ROI 已锁定，不能填充");
  EXPECT_FALSE(f.canvas.can_undo());
}

// Four lines forming a square, drawn in mixed directions and scattered through the list.
struct SquareFixture : CanvasFixture {
  // The lines sit at indices 1, 3, 4 and 6, the circles at 0, 2 and 5. Walking round from the top
  // line, the other three have to be read backwards, so the chain must be matched by end points,
  // not by list order or direction.
  SquareFixture()
      : CanvasFixture({circle(1500, 200, 30), line(100, 100, 400, 100), circle(1500, 400, 30),
                       line(400, 400, 400, 100), line(100, 400, 400, 400), circle(1500, 600, 30),
                       line(100, 100, 100, 400)}) {}
};

TEST(PatternCanvasFills, ALineChainFillsOneSquareAtTheSmallestIndex) {
  SquareFixture f;
  // Index 4 is made the primary below, so its gray value passes to the result. The group on index
  // 3 shows that membership of a source line is not carried over.
  f.pattern->rois[4]->gray_value = 77;
  f.pattern->rois[3]->group_id = "g";
  f.canvas.set_selected_indices({6, 3, 4, 1}, 4);
  const auto plan = f.canvas.selected_closed_region_fill_analysis();
  EXPECT_EQ(plan.kind, "line_chain");
  EXPECT_EQ(plan.indexes, (std::vector<int>{1, 3, 4, 6}));
  EXPECT_TRUE(plan.visibly_closed);
  EXPECT_EQ(plan.gap_count, 0);
  EXPECT_DOUBLE_EQ(plan.path_length_px, 1200.0);
  EXPECT_EQ(plan.points.size(), 5u);  // closed: the last point is the first
  const auto before = records(*f.pattern);
  SignalLog log(f.canvas);
  ASSERT_TRUE(f.canvas.fill_selected_closed_region());
  // Seven entries lose four lines and gain one fill, which takes index 1, the smallest of the
  // sources.
  ASSERT_EQ(f.pattern->rois.size(), 4u);
  const ROI& filled = *f.pattern->rois[1];
  EXPECT_EQ(filled.name, "线段封闭区域（已填充）");
  EXPECT_EQ(filled.gray_value, 77);
  EXPECT_EQ(filled.group_id, "");
  EXPECT_EQ(filled.param_map().at("source_line_count"), support::Value(4));
  EXPECT_EQ(filled.param_map().at("filled_from"), support::Value("line_chain"));
  EXPECT_TRUE(covers(filled, 250, 250));
  EXPECT_EQ(log.order, (std::vector<std::string>{"roi_changed", "selection_changed",
                                                 "multi_selection_changed", "history_changed"}));
  EXPECT_EQ(log.selection.back(), 1);
  EXPECT_EQ(f.canvas.command_stack().peek_undo()->label(), "填充线段封闭区域（4 条）");
  const auto after = records(*f.pattern);
  ASSERT_TRUE(f.canvas.undo());
  EXPECT_EQ(records(*f.pattern), before);
  ASSERT_TRUE(f.canvas.redo());
  EXPECT_EQ(records(*f.pattern), after);
}

TEST(PatternCanvasFills, LineChainGapsAndRefusals) {
  {
    // The left line stops 24 pixels short: confirm to close it.
    CanvasFixture f({line(100, 100, 400, 100), line(400, 100, 400, 400), line(400, 400, 100, 400),
                     line(100, 376, 100, 100)});
    // The open ends are (100, 400) and (100, 376). The lines add up to 1176 pixels, 5 percent of
    // which is 58.8, so a gap of 24 can be closed but still has to be confirmed.
    f.canvas.select_all_rois();
    const auto plan = f.canvas._selected_line_fill_plan();
    EXPECT_NEAR(plan.gap_px, 24.0, 1e-9);
    EXPECT_EQ(plan.gap_count, 1);
    expect_error([&] { f.canvas.fill_selected_closed_region(); },
                 "检测到线段连接处存在约 24.0 px 的小缺口，需要确认自动闭合");
    EXPECT_TRUE(f.canvas.fill_selected_closed_region(true));
    EXPECT_EQ(f.pattern->rois[0]->param_map().at("closure_gap_px"), support::Value(24.0));
  }
  {
    CanvasFixture f({line(100, 100, 400, 100), line(400, 100, 400, 400), line(400, 400, 100, 400),
                     line(100, 250, 100, 100)});
    // Here the lines add up to 1050 pixels, which gives the limit of 52.5 in the message.
    // Confirming does not lift it.
    f.canvas.select_all_rois();
    expect_error([&] { f.canvas.fill_selected_closed_region(true); },
                 "线段连接处最大缺口约 150.0 px，超过可自动闭合上限 52.5 px；请先移动或补画线段");
  }
  SquareFixture f;
  struct Case {
    std::vector<int> selection;
    std::string message;
  };
  // The two copies of the top line get indices 7 and 8. Together with index 1 they pass the count
  // check of three lines, yet enclose no area.
  f.pattern->rois.push_back(line(100, 100, 400, 100));
  f.pattern->rois.push_back(line(100, 100, 400, 100));
  for (const Case& c : std::vector<Case>{{{}, "请至少选择 3 条首尾相接的线段"},
                                         {{1, 3}, "请至少选择 3 条首尾相接的线段"},
                                         {{1, 2, 3}, "多选填充只支持由线段工具绘制的封闭轮廓"},
                                         {{1, 7, 8}, "所选线段不能构成包含面积的封闭区域"}}) {
    f.canvas.set_selected_indices(c.selection);
    expect_error([&] { f.canvas.fill_selected_closed_region(); }, c.message);
  }
  // Locked only now, because two of the cases above also select index 3 and expect other messages.
  f.pattern->rois[3]->locked = true;
  f.canvas.set_selected_indices({1, 3, 4, 6});
  expect_error([&] { f.canvas.fill_selected_closed_region(); },
               "所选线段中包含已锁定 ROI，不能填充");
  EXPECT_FALSE(f.canvas.can_undo());
}

std::string with_commas(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  // A comma goes before a digit when the digits left, itself included, are a multiple of three;
  // testing i keeps one from leading. 1234567 gets commas at i = 1 and i = 4, giving 1,234,567.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Hover previews the enclosed block, a click fills it, and the next click on it is wall.
TEST(PatternCanvasFills, PointAndClickFillPreviewsAndFillsEnclosedBlocks) {
  // The stroke is 11 pixels wide, so it covers the gap of 4 and the wall is closed without any
  // confirmation.
  CanvasFixture f({circle(1500, 500, 50), loop(600, 500, 200, 4, 11)}, 240);
  PatternCanvas& c = f.canvas;
  const ROIPtr wall = f.pattern->rois[1];
  c.set_selected_index(1);
  c.set_tool("region_fill");
  SignalLog log(c);
  hover(c, widget_at(c, 600, 500));
  ASSERT_EQ(log.status.size(), 1u);
  const QString preview = log.status.back();
  EXPECT_TRUE(preview.startsWith("已识别封闭块（约 ")) << preview.toStdString();
  EXPECT_TRUE(preview.endsWith(" px）；单击即可填充"));
  // The area is cut out between the fixed prefix and the unit. It must be plain digits, since
  // toLongLong returns 0 for text with separators. An inner radius of about 194.5 gives roughly
  // 118,800 pixels.
  const qsizetype digits = QStringLiteral("已识别封闭块（约 ").size();
  const std::int64_t area = preview.mid(digits, preview.indexOf(" px") - digits).toLongLong();
  EXPECT_GT(area, 100000);
  hover(c, widget_at(c, 610, 520));  // still inside the preview: nothing recomputed
  EXPECT_EQ(log.status.size(), 1u);
  save_screenshot(c, "canvas_region_fill_preview");
  hover(c, widget_at(c, 1000, 900));
  EXPECT_EQ(log.status.back(), "该区域与画布外部连通，尚未形成封闭块");
  hover(c, widget_at(c, 1100, 950));  // inside the rejected block: no message
  EXPECT_EQ(log.status.size(), 2u);
  hover(c, widget_at(c, 600, 300));  // on the wall
  EXPECT_EQ(log.status.back(), "请点击轮廓内部的黑色封闭块，不要点击白色线条");

  // The last hover was on the wall, so the click has to find the block at its own position. It
  // must report the previewed area, this time with commas.
  dmd_click(c, 650, 450);
  EXPECT_EQ(log.status.back(), QString::fromStdString("已填充封闭块（" + with_commas(area) +
                                                      " px）；可继续点选其他封闭块"));
  EXPECT_EQ(f.pattern->rois[1], wall);  // one wall: the same ROI, edited in place
  EXPECT_EQ(wall->name, "loop（区域填充）");
  EXPECT_EQ(wall->param_map().at("source_roi_count"), support::Value(1));
  EXPECT_TRUE(covers(*wall, 600, 500));
  EXPECT_EQ(c.get_selected_indices(), std::vector<int>{1});
  dmd_click(c, 600, 500);
  EXPECT_EQ(log.status.back(), "请点击轮廓内部的黑色封闭块，不要点击白色线条");
  EXPECT_EQ(c.command_stack().undo_count(), 1);
}

TEST(PatternCanvasFills, SeveralWallsBecomeOneROIAndDiagonalGapsDoNotLeak) {
  // A one-pixel frame whose top-right corner pixel is missing: the inside touches the outside
  // only diagonally.
  Image frame(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  for (int i = 100; i <= 300; ++i) {
    frame.set(i, 100, 255);
    frame.set(i, 300, 255);
    frame.set(100, i, 255);
    frame.set(300, i, 255);
  }
  // Inside pixel (299, 101) touches this cleared corner only diagonally, while the corner joins
  // the outside by its sides. A flood that stepped diagonally would leak out here. The inside runs
  // from 101 to 299 on both axes, hence 199 × 199.
  frame.set(300, 100, 0);
  auto framed = std::make_shared<ROI>("mask", pm::_encode_mask_params(frame));
  CanvasFixture f({framed});
  f.canvas.set_selected_index(0);
  EXPECT_EQ(lit(f.canvas.selected_enclosed_component_at(200, 200)), 199 * 199);

  CanvasFixture tri({circle(1500, 900, 30), line(200, 200, 600, 200), circle(1700, 900, 30),
                     line(600, 200, 400, 600), line(400, 600, 200, 200)});
  tri.canvas.set_selected_indices({1, 3, 4}, 3);
  const auto before = records(*tri.pattern);
  // The three lines bound a triangle of about 80,000 pixels, less the wall thickness, so the
  // threshold is a loose one. They merge into index 1, which turns five entries into three.
  EXPECT_GT(tri.canvas.fill_selected_enclosed_component_at(400, 300), 10000);
  ASSERT_EQ(tri.pattern->rois.size(), 3u);
  EXPECT_EQ(tri.pattern->rois[1]->param_map().at("source_roi_count"), support::Value(3));
  EXPECT_EQ(tri.canvas.command_stack().peek_undo()->label(), "点选填充封闭区域（3 个边界 ROI）");
  ASSERT_TRUE(tri.canvas.undo());
  EXPECT_EQ(records(*tri.pattern), before);

  tri.canvas.clear_roi_selection();
  expect_error([&] { tri.canvas._selected_region_fill_boundary(); },
               "请先选择作为边界的自由手绘或线段 ROI");
  tri.canvas.set_selected_indices({0, 1});
  expect_error([&] { tri.canvas._selected_region_fill_boundary(); },
               "点选填充目前支持自由手绘、线段或已填充的蒙版 ROI");
  tri.pattern->rois[1]->locked = true;
  tri.canvas.set_selected_indices({1, 3});
  expect_error([&] { tri.canvas._selected_region_fill_boundary(); },
               "所选 ROI 中包含已锁定对象，不能填充");
}

}  // namespace
}  // namespace dlpc900::testing
