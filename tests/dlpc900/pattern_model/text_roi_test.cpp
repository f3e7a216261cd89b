/*
 * Checks how text settings become a cropped one-bit mask. The tests follow the stages in order:
 * validation and normalising of the settings, layout arithmetic on plain numbers, the font family
 * list, and the full render through Qt fonts. The first two stages need no particular font, while
 * the render tests take families from the installed list, and one of them requires a Chinese font.
 */
#include "dlpc900/pattern_model/text_roi.hpp"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QString>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::pattern_model {
namespace {

using support::Image;
using support::ImageMode;

// Repeats the whole string, not one byte, so a multi-byte UTF-8 character can be used to test
// limits that count characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A family that holds Chinese glyphs (the build machine installs Noto CJK and WenQuanYi).
std::string cjk_family() {
  for (const std::string& family : available_text_font_families()) {
    const QString name = QString::fromStdString(family);
    if (name.contains("CJK SC") || name.contains("WenQuanYi")) return family;
  }
  // An empty result means that no matching family was found; the caller asserts on it before
  // rendering.
  return {};
}

// Fields other than text and family keep their defaults, so a test sets only what it is about.
TextROISettings settings_with(std::string text, std::string family = "DejaVu Sans") {
  TextROISettings s;
  s.text = std::move(text);
  s.font_family = std::move(family);
  return s;
}

TEST(TextSettings, ValidationOrderAndMessages) {
  struct Case {
    const char* name;
    TextROISettings settings;
    std::string message;
  };
  // Each case starts from settings that pass, so the message can only come from the fields that
  // the case changes.
  auto with = [](auto change) {
    TextROISettings s = settings_with("Text");
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      // The empty text is reported before every other fault.
      {"blank", with([](auto& s) {
         // Spaces, line breaks, a tab and the ideographic space together still count as blank
         // text. The size and family are broken as well to show that the text is checked first.
         s.text = "  \r\n\t\u3000\n";
         s.font_size_px = 1;
         s.font_family = "";
       }),
       "文字内容不能为空"},
      {"501 characters", with([](auto& s) { s.text = repeat("字", 501); }),
       "文字内容不能超过 500 个字符"},
      {"size 3", with([](auto& s) { s.font_size_px = 3; }), "字体大小必须位于 4..600 像素"},
      {"size 601", with([](auto& s) {
         // The alignment is also invalid here, so this case fixes the order: size before
         // alignment.
         s.font_size_px = 601;
         s.alignment = "middle";
       }),
       "字体大小必须位于 4..600 像素"},
      {"alignment", with([](auto& s) { s.alignment = "Center"; }), "文字对齐方式无效"},
      {"threshold 0", with([](auto& s) { s.threshold = 0; }), "文字二值化阈值必须位于 1..254"},
      {"threshold 255", with([](auto& s) { s.threshold = 255; }), "文字二值化阈值必须位于 1..254"},
      {"spacing -1", with([](auto& s) { s.line_spacing_px = -1; }), "行间距必须位于 0..200 像素"},
      {"spacing 201", with([](auto& s) { s.line_spacing_px = 201; }), "行间距必须位于 0..200 像素"},
      {"blank family", with([](auto& s) { s.font_family = " \t "; }), "必须选择字体"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testing::error_text([&] { _validated_settings(c.settings); }), c.message) << c.name;

  // 500 characters pass, and a CR LF pair is one of them.
  EXPECT_NO_THROW(_validated_settings(settings_with(repeat("字", 500))));
  // The pair is turned into one line feed before counting: 249 + 1 + 250 = 500. In the reversed
  // order below, the two characters are separate line ends, giving 249 + 2 + 250 = 501.
  EXPECT_NO_THROW(_validated_settings(settings_with(repeat("a", 249) + "\r\n" + repeat("b", 250))));
  EXPECT_THROW(_validated_settings(settings_with(repeat("a", 249) + "\n\r" + repeat("b", 250))),
               ValueError);
}

TEST(TextSettings, NormalisesLineEndsAndTrimsTheFamily) {
  // The blanks around the text must survive because they are content, whereas those around the
  // family name are removed.
  TextROISettings s = settings_with(" a\r\nb\rc\n ", "  Noto Sans\t");
  s.alignment = "right";
  const TextROISettings out = _validated_settings(s);
  EXPECT_EQ(out.text, " a\nb\nc\n ");
  EXPECT_EQ(out.font_family, "Noto Sans");
  EXPECT_EQ(out.alignment, "right");
}

TEST(TextLayoutArithmetic, MarginsAlignmentAndCanvas) {
  // The values fit 8 percent of the font size, rounded, with a floor of 4: 56 gives 4.48 and so 4,
  // 57 gives 4.56 and so 5.
  for (auto [size, margin] :
       std::vector<std::pair<int, int>>{{4, 4}, {50, 4}, {56, 4}, {57, 5}, {100, 8}, {600, 48}})
    EXPECT_EQ(_text_margin(size), margin) << size;

  TextROISettings s = settings_with("x");
  s.font_size_px = 100;
  s.line_spacing_px = 7;
  struct Case {
    const char* alignment;
    std::vector<int> x;
  };
  // Offsets are measured inside the widest line, 101 px, after a margin of 8. For the 80 px line,
  // centring adds 21 / 2 = 10 and gives 18, while right alignment adds the full 21 and gives 29.
  for (const Case& c : std::vector<Case>{{"left", {8, 8, 8}},
                                         {"center", {8, 8, 18}},  // 101 vs 100: half pixel dropped
                                         {"right", {8, 9, 29}}}) {
    s.alignment = c.alignment;
    const TextLayout layout = _arrange_text_lines({101, 100, 80}, 40, 30, s);
    EXPECT_EQ(layout.line_x, c.x) << c.alignment;
    // The first baseline is margin 8 plus ascent 30, and each further line adds height 40 plus
    // spacing 7. Alignment must not move lines vertically, so these values hold for all three
    // cases.
    EXPECT_EQ(layout.baseline_y, (std::vector<int>{38, 85, 132}));
    EXPECT_EQ(layout.canvas_width, 101 + 16);
    EXPECT_EQ(layout.canvas_height, 3 * 40 + 2 * 7 + 16);
  }

  // The canvas limit is inclusive.
  s.alignment = "left";
  s.line_spacing_px = 0;
  // Both sides reach the limit at once: 8176 plus two margins of 8 is 8192. The next two calls
  // exceed it by one pixel, first in width and then in height.
  EXPECT_EQ(_arrange_text_lines({8192 - 16}, 8192 - 16, 10, s).canvas_width, 8192);
  EXPECT_EQ(testing::error_text([&] { _arrange_text_lines({8192 - 15}, 10, 10, s); }),
            "文字栅格尺寸过大，请减小字号、内容或行间距");
  EXPECT_EQ(testing::error_text([&] { _arrange_text_lines({10}, 8192 - 15, 10, s); }),
            "文字栅格尺寸过大，请减小字号、内容或行间距");
}

TEST(TextFonts, FamilyListOrder) {
  const std::vector<std::string> families = available_text_font_families();
  ASSERT_FALSE(families.empty());
  // A set drops duplicates, so equal sizes prove that each family is listed once.
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()).size(), families.size());
  EXPECT_EQ(default_text_font_family(), families.front());
  // Installed preferred faces lead in their fixed order; the rest is sorted case-folded.
  const std::vector<QString> preferred = {"microsoft yahei ui",
                                          "microsoft yahei",
                                          "微软雅黑",
                                          "simhei",
                                          "黑体",
                                          "simsun",
                                          "宋体",
                                          "arial",
                                          "times new roman",
                                          "consolas"};
  // Ranks start at 1 so that the first preferred family found passes the strict comparison with 0.
  // Families that are not installed leave gaps in the ranks, which is why only growth is checked.
  std::size_t lead = 0, last_rank = 0;
  for (; lead < families.size(); ++lead) {
    const auto it = std::find(preferred.begin(), preferred.end(),
                              QString::fromStdString(families[lead]).toCaseFolded());
    if (it == preferred.end()) break;
    const std::size_t rank = std::size_t(it - preferred.begin()) + 1;
    EXPECT_GT(rank, last_rank);
    last_rank = rank;
  }
  // From the first family that is not preferred, the comparison uses case-folded names, as a plain
  // byte order would put capitals before small letters.
  EXPECT_TRUE(
      std::is_sorted(families.begin() + lead, families.end(), [](const auto& a, const auto& b) {
        return QString::fromStdString(a).toCaseFolded() < QString::fromStdString(b).toCaseFolded();
      }));
}

// The first and last rows and columns each hold an on pixel.
void expect_cropped(const Image& mask) {
  // A fatal assertion leaves only this helper, which must return void for it. It stops before the
  // rows and columns of an empty image are read.
  ASSERT_FALSE(mask.empty());
  EXPECT_EQ(mask.mode(), ImageMode::Bit1);
  auto row_on = [&](int y) {
    return std::any_of(mask.row(y), mask.row(y) + mask.width(), [](auto v) { return v != 0; });
  };
  // Pixels are stored by row, so a column has to be walked one row at a time.
  auto column_on = [&](int x) {
    for (int y = 0; y < mask.height(); ++y)
      if (mask.row(y)[x]) return true;
    return false;
  };
  EXPECT_TRUE(row_on(0));
  EXPECT_TRUE(row_on(mask.height() - 1));
  EXPECT_TRUE(column_on(0));
  EXPECT_TRUE(column_on(mask.width() - 1));
}

TEST(TextRender, LatinAndChineseMasksAreCropped) {
  const std::string cjk = cjk_family();
  ASSERT_FALSE(cjk.empty()) << "no CJK font installed";

  const Image latin = render_text_mask(settings_with("Text", default_text_font_family()));
  expect_cropped(latin);

  const Image wen = render_text_mask(settings_with("文", cjk));
  const Image zi = render_text_mask(settings_with("字", cjk));
  expect_cropped(wen);
  expect_cropped(zi);
  // Real glyphs, not the same missing-glyph box twice.
  EXPECT_NE(wen, zi);
  // A Chinese glyph fills most of its em square.
  EXPECT_GT(wen.width(), 96 / 2);
  EXPECT_GT(wen.height(), 96 / 2);

  // Bold ink covers more pixels than regular ink.
  auto ink = [](const Image& m) {
    // Counts nonzero elements over the whole buffer, so the result depends on inked area and not
    // on the size of the crop.
    return std::count_if(m.data(), m.data() + m.size_bytes(), [](auto v) { return v != 0; });
  };
  TextROISettings bold = settings_with("文", cjk);
  bold.bold = true;
  EXPECT_GT(ink(render_text_mask(bold)), ink(wen));
}

TEST(TextRender, LinesFollowTheLineHeightAndSpacing) {
  const std::string family = default_text_font_family();
  TextROISettings s = settings_with("H", family);
  s.font_size_px = 40;
  s.line_spacing_px = 13;
  QFont font(QString::fromStdString(family));
  font.setPixelSize(40);
  // Measured with the same family and pixel size as the render, so the expected step follows
  // whichever font is installed.
  const int line_height = std::max(1, QFontMetrics(font).height());

  const int one = render_text_mask(s).height();
  s.text = "H\nH";
  // Cropping removes the same space above the first H and below the last one in both renders, so
  // the heights differ by exactly one line step.
  EXPECT_EQ(render_text_mask(s).height(), one + line_height + 13);
  // A blank middle line still takes a whole line.
  s.text = "H\n\nH";
  EXPECT_EQ(render_text_mask(s).height(), one + 2 * (line_height + 13));
}

TEST(TextRender, Failures) {
  // A character without ink passes validation but paints nothing.
  EXPECT_EQ(testing::error_text(
                [] { render_text_mask(settings_with("\u200b", default_text_font_family())); }),
            "所选字体没有生成可见文字，请更换字体或降低阈值");
  // 20 lines of a 600 px font with 200 px spacing exceed the canvas before anything is painted.
  TextROISettings tall = settings_with("", default_text_font_family());
  // The line break goes before every A but the first, giving 20 lines and 19 gaps. Counting 600 px
  // a line, that is 20 * 600 + 19 * 200 = 15800 px, far above the limit of 8192.
  for (int i = 0; i < 20; ++i) tall.text += i ? "\nA" : "A";
  tall.font_size_px = 600;
  tall.line_spacing_px = 200;
  EXPECT_EQ(testing::error_text([&] { render_text_mask(tall); }),
            "文字栅格尺寸过大，请减小字号、内容或行间距");
  // The render validates its settings itself, so a caller gets the same message as from direct
  // validation.
  EXPECT_EQ(testing::error_text([] { render_text_mask(settings_with("A", "")); }), "必须选择字体");
}

}  // namespace
}  // namespace dlpc900::pattern_model
