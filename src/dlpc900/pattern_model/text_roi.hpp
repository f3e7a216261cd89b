#pragma once
// Renders a short Chinese or Latin text once into an exact, tightly cropped 1-bit mask, which the
// editor then keeps as an ordinary mask ROI: preview, export and upload all use these pixels, and
// there is no second text renderer anywhere.
//
// Glyphs come from Qt's font engine, so every function that measures or paints needs the
// process's QGuiApplication and must run on its thread. Layout arithmetic (margins, line
// positions, canvas size) is ours and fixed; glyph shapes and font fallback are the platform's.

#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/image.hpp"

namespace dlpc900::pattern_model {

inline constexpr int MAX_TEXT_CHARACTERS = 500;
inline constexpr int MIN_FONT_SIZE_PX = 4;
inline constexpr int MAX_FONT_SIZE_PX = 600;
// Neither side of the paint canvas may exceed this.
inline constexpr int MAX_TEXT_CANVAS_PX = 8192;

struct TextROISettings {
  // UTF-8; one or more lines.
  std::string text = "文字 Text";
  // Empty until the dialog fills in the default family; must not be blank when rendering.
  std::string font_family;
  int font_size_px = 96;
  bool bold = false;
  // "left", "center" or "right".
  std::string alignment = "left";
  // Gray level from which a painted pixel is on.
  int threshold = 128;
  // Extra pixels between lines.
  int line_spacing_px = 0;
  // Top-left corner of the mask when not centred.
  int x = 0;
  int y = 0;
  bool center_on_create = true;
};

// Installed families, the usual Chinese and Latin faces first.
std::vector<std::string> available_text_font_families();
// The first of `available_text_font_families`, or the default font's family when none is installed.
std::string default_text_font_family();

// Normalised settings (line ends to LF, family trimmed) or a ValueError.
TextROISettings _validated_settings(const TextROISettings& settings);

// Where each line goes on the paint canvas.
struct TextLayout {
  int margin = 0;
  int line_height = 0;
  int widest = 0;
  int canvas_width = 0;
  int canvas_height = 0;
  // Left edge and baseline of each line.
  std::vector<int> line_x;
  std::vector<int> baseline_y;
};

// The margin around the text: max(4, 8 % of the font size rounded half to even).
int _text_margin(int font_size_px);
// Lays out lines of the given measured widths; raises ValueError when the canvas would exceed
// MAX_TEXT_CANVAS_PX on either side. `settings` must be validated.
TextLayout _arrange_text_lines(const std::vector<int>& line_widths, int line_height, int ascent,
                               const TextROISettings& settings);

// The cropped "1" mask of the text (first and last rows and columns each hold an on pixel), or a
// ValueError.
support::Image render_text_mask(const TextROISettings& settings);

}  // namespace dlpc900::pattern_model
