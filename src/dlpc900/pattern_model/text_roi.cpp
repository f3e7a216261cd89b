/*
 * Renders operator text to a tightly cropped one-bit mask with Qt, and lists the fonts to choose
 * from. A render validates a copy of the settings, measures each line, lets a layout step that
 * needs no Qt objects place the lines, paints them in grey levels and then applies the threshold.
 * Font listing and rendering need a running QGuiApplication; validation and layout do not check
 * for one.
 */
#include "dlpc900/pattern_model/text_roi.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstring>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;

namespace {

// The faces operators expect at the top of the font list, in this order.
constexpr const char* kPreferredFamilies[] = {"Microsoft YaHei UI",
                                              "Microsoft YaHei",
                                              "微软雅黑",
                                              "SimHei",
                                              "黑体",
                                              "SimSun",
                                              "宋体",
                                              "Arial",
                                              "Times New Roman",
                                              "Consolas"};

// The code points that count as white space when a text is tested for blankness or trimmed
// (control separators, the Unicode space separators, line and paragraph separators).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes to whole code points, so a character outside the basic plane counts once and not as two
// UTF-16 units.
QList<uint> code_points(const std::string& text) { return QString::fromStdString(text).toUcs4(); }

// For all-blank text the first loop reaches the end, the second does not run, and the result is
// empty.
std::string trimmed(const std::string& text) {
  const QList<uint> cps = code_points(text);
  qsizetype first = 0, last = cps.size();
  while (first < last && is_space(cps[first])) ++first;
  while (last > first && is_space(cps[last - 1])) --last;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()) + first, last - first)
      .toStdString();
}

// CR LF pairs, then lone CRs, become LF.
std::string normalised_line_ends(const std::string& text) {
  // Working on bytes is sound for UTF-8, since CR and LF bytes never occur inside a multi-byte
  // character. For example, CR LF CR becomes two LFs.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

void require_gui_application() {
  // Without a GUI application Qt's font database aborts the process instead of failing.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw RuntimeError("text rendering needs a running QGuiApplication");
}

QFont text_font(const TextROISettings& settings) {
  QFont font(QString::fromStdString(settings.font_family));
  // A pixel size, unlike a point size, does not depend on the screen resolution.
  font.setPixelSize(settings.font_size_px);
  font.setBold(settings.bold);
  return font;
}

}  // namespace

// Installed preferred faces come first in their fixed order, then the rest sorted without regard
// to case. Names are returned in the spelling Qt reports.
std::vector<std::string> available_text_font_families() {
  require_gui_application();
  const QStringList installed = QFontDatabase::families();
  // Marks the families already listed, so none appears again in the sorted remainder.
  std::vector<bool> taken(installed.size(), false);
  std::vector<std::string> out;
  for (const char* preferred : kPreferredFamilies) {
    const QString key = QString::fromUtf8(preferred).toCaseFolded();
    for (qsizetype i = 0; i < installed.size(); ++i) {
      if (installed[i].toCaseFolded() != key) continue;
      if (!taken[i]) {
        taken[i] = true;
        out.push_back(installed[i].toStdString());
      }
      // Only the first installed family that matches is considered for each preferred name.
      break;
    }
  }
  std::vector<std::pair<QString, QString>> rest;  // (case-folded, own name)
  for (qsizetype i = 0; i < installed.size(); ++i)
    if (!taken[i]) rest.emplace_back(installed[i].toCaseFolded(), installed[i]);
  // A stable sort keeps Qt's order for names that differ only in case.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [folded, name] : rest) out.push_back(name.toStdString());
  return out;
}

std::string default_text_font_family() {
  const std::vector<std::string> families = available_text_font_families();
  if (!families.empty()) return families.front();
  // With no installed family reported, the family of Qt's default font is used.
  return QFont().family().toStdString();
}

// Returns a normalised copy or throws; the caller's settings stay untouched. Only the font family
// is trimmed, since leading spaces in the text can be deliberate indentation.
TextROISettings _validated_settings(const TextROISettings& settings) {
  TextROISettings out = settings;
  // Must come before the length check, so that a CR LF pair counts as one character.
  out.text = normalised_line_ends(out.text);
  const QList<uint> cps = code_points(out.text);
  // all_of is true for an empty list, so empty text is rejected here too.
  if (std::all_of(cps.begin(), cps.end(), [](uint c) { return is_space(c); }))
    throw ValueError("文字内容不能为空");
  if (cps.size() > MAX_TEXT_CHARACTERS)
    throw ValueError(support::format("文字内容不能超过 %d 个字符", MAX_TEXT_CHARACTERS));
  if (out.font_size_px < MIN_FONT_SIZE_PX || out.font_size_px > MAX_FONT_SIZE_PX)
    throw ValueError(
        support::format("字体大小必须位于 %d..%d 像素", MIN_FONT_SIZE_PX, MAX_FONT_SIZE_PX));
  if (out.alignment != "left" && out.alignment != "right" && out.alignment != "center")
    throw ValueError("文字对齐方式无效");
  // At 0 every background pixel would pass the threshold and the mask would be a full rectangle.
  if (out.threshold < 1 || out.threshold > 254) throw ValueError("文字二值化阈值必须位于 1..254");
  if (out.line_spacing_px < 0 || out.line_spacing_px > 200)
    throw ValueError("行间距必须位于 0..200 像素");
  out.font_family = trimmed(out.font_family);
  if (out.font_family.empty()) throw ValueError("必须选择字体");
  return out;
}

// Grows with the font but is at least 4: size 24 gives 4, size 100 gives 8. The border leaves room
// for glyph parts that reach beyond their measured width.
int _text_margin(int font_size_px) {
  return static_cast<int>(
      std::max<std::int64_t>(4, support::round_half_even_int(0.08 * font_size_px)));
}

// Pure arithmetic on measured sizes. With line height 20, ascent 16, spacing 5 and margin 4, two
// lines get baselines at 20 and 45 on a canvas 53 high.
TextLayout _arrange_text_lines(const std::vector<int>& line_widths, int line_height, int ascent,
                               const TextROISettings& settings) {
  TextLayout layout;
  const auto lines = static_cast<std::int64_t>(line_widths.size());
  layout.margin = _text_margin(settings.font_size_px);
  layout.line_height = line_height;
  layout.widest =
      line_widths.empty() ? 0 : *std::max_element(line_widths.begin(), line_widths.end());
  // Sizes are computed in 64 bits and compared with the limit before they are narrowed to int.
  const std::int64_t width = std::int64_t{layout.widest} + 2 * layout.margin;
  const std::int64_t height = std::int64_t{line_height} * lines +
                              std::int64_t{settings.line_spacing_px} * (lines - 1) +
                              2 * layout.margin;
  if (width > MAX_TEXT_CANVAS_PX || height > MAX_TEXT_CANVAS_PX)
    throw ValueError("文字栅格尺寸过大，请减小字号、内容或行间距");
  layout.canvas_width = static_cast<int>(width);
  layout.canvas_height = static_cast<int>(height);
  for (std::int64_t i = 0; i < lines; ++i) {
    // Space left over beside the widest line. With widths 100 and 61 and margin 4 the slack is 39,
    // so the shorter line starts at 23 when centred and at 43 when right-aligned.
    const int slack = layout.widest - line_widths[i];
    int x = layout.margin;
    if (settings.alignment == "center")
      x += slack / 2;  // the odd half pixel is dropped
    else if (settings.alignment == "right")
      x += slack;
    layout.line_x.push_back(x);
    layout.baseline_y.push_back(layout.margin + ascent +
                                static_cast<int>(i) * (line_height + settings.line_spacing_px));
  }
  return layout;
}

Image render_text_mask(const TextROISettings& requested) {
  // Validation runs before the application check, so bad settings are reported even without a GUI
  // application.
  const TextROISettings settings = _validated_settings(requested);
  require_gui_application();
  const QFont font = text_font(settings);
  const QFontMetrics metrics(font);

  // Empty parts are kept, so a blank line still takes up a row in the layout.
  const QStringList lines = QString::fromStdString(settings.text).split(QLatin1Char('\n'));
  std::vector<int> widths;
  widths.reserve(lines.size());
  // A blank line is measured as one space, and each width is at least 1.
  for (const QString& line : lines)
    widths.push_back(
        std::max(1, metrics.horizontalAdvance(line.isEmpty() ? QStringLiteral(" ") : line)));
  const TextLayout layout =
      _arrange_text_lines(widths, std::max(1, metrics.height()), metrics.ascent(), settings);

  QImage canvas(layout.canvas_width, layout.canvas_height, QImage::Format_Grayscale8);
  // A new QImage has uninitialised pixels, and leftovers above the threshold would appear as ink.
  canvas.fill(0);
  {
    // The inner scope ends the painter before the canvas is read below.
    QPainter painter(&canvas);
    // Smoothed edges give intermediate grey levels, so the threshold controls how thick the
    // strokes come out.
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setPen(QColor(255, 255, 255));
    painter.setFont(font);
    for (qsizetype i = 0; i < lines.size(); ++i)
      painter.drawText(QPoint(layout.line_x[i], layout.baseline_y[i]), lines[i]);
  }

  // Threshold while copying: QImage rows are padded to 32 bits, ours are not.
  const int w = canvas.width(), h = canvas.height();
  const auto level = static_cast<std::uint8_t>(settings.threshold);
  Image mask(w, h, ImageMode::Bit1);
  // Starts as an inverted box that any lit pixel corrects; x1 stays -1 if nothing is lit.
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const uchar* src = canvas.constScanLine(y);
    std::uint8_t* dst = mask.row(y);
    for (int x = 0; x < w; ++x) {
      // A pixel equal to the threshold counts as ink: at 128, level 127 is dropped and 128 is
      // kept.
      if (src[x] < level) continue;
      dst[x] = 255;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      // Rows are visited top to bottom, so the latest lit row is the maximum.
      y1 = y;
    }
  }
  // Reached when no pixel meets the threshold, for instance when the glyphs are too faint.
  if (x1 < 0) throw ValueError("所选字体没有生成可见文字，请更换字体或降低阈值");
  // The box edges are inclusive, hence the + 1: columns 5 to 9 are 5 wide. The crop removes the
  // margin and outer blank space, so the mask size follows the ink and not the layout.
  return mask.crop(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

}  // namespace dlpc900::pattern_model
