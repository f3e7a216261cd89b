/*
 * Lets a user edit a 1-bit picture by mouse and returns the outcome as override masks against an
 * unedited base. The dialog thresholds the source, keeps that base packed, applies the stored
 * masks and hands the result to the canvas, which changes it through brush strokes, Boolean edits,
 * contours and whole-image replacement. Samples are held as 0 or 255, which both the equality
 * tests and the bit packer rely on. An edit stores the previous picture in the undo stack before
 * it emits `image_changed`, so listeners see the stacks already up to date. Source coordinates
 * drive the edits, while two lookup tables translate them to the smaller or larger display
 * picture.
 */
#include "dlpc900/gui/editor/bitmap_pixel_editor.hpp"

#include <zlib.h>

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/editor_fields.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using support::Image;
using support::ImageMode;

namespace {

// Display colours: white / black, and both blended 45 % toward cyan (0, 210, 255) where selected.
constexpr QRgb blend(int r, int g, int b) {
  // The added 50 rounds the division by 100 to nearest. Black becomes (0, 95, 115) and white
  // becomes (140, 235, 255), so on and off pixels stay distinguishable inside a selection.
  return qRgb((r * 55 + 0 * 45 + 50) / 100, (g * 55 + 210 * 45 + 50) / 100,
              (b * 55 + 255 * 45 + 50) / 100);
}
// Indexed by two flags: 1 for an on pixel plus 2 for a selected one. Index 3 is therefore a white
// pixel inside the selection.
constexpr QRgb COLOURS[4] = {qRgb(0, 0, 0), qRgb(255, 255, 255), blend(0, 0, 0),
                             blend(255, 255, 255)};

// Brings an image to "1" mode with samples of exactly 0 or 255. `pack8` reads just the top bit of
// a sample, so a stray value such as 1 would be lost from the history, and comparing two images
// would report differences that nobody can see.
Image binary_of(Image image) {
  if (image.mode() == ImageMode::Bit1) {
    // Normalised where it lies: an image handed over by move costs no second buffer. Whole
    // blocks of a fixed size become vector code.
    std::uint8_t* p = image.data();
    const std::size_t n = image.size_bytes();
    constexpr std::size_t kBlock = 32;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock)
      for (std::size_t k = 0; k < kBlock; ++k) p[i + k] = p[i + k] ? 255 : 0;
    // Handles the remainder that fills no whole block: 70 bytes leave 6 after two blocks of 32.
    for (; i < n; ++i) p[i] = p[i] ? 255 : 0;
    return image;
  }
  Image out(image.width(), image.height(), ImageMode::Bit1);
  if (image.mode() == ImageMode::L) {
    const std::uint8_t* s = image.data();
    std::uint8_t* d = out.data();
    for (std::size_t i = 0; i < out.size_bytes(); ++i) d[i] = s[i] ? 255 : 0;
    return out;
  }
  return pm::nonzero_bits(image);
}

// An image without a buffer has no bytes to visit and counts as 0, which is how an untouched
// selection passes for an empty one.
std::int64_t count_on(const Image& image) {
  const std::uint8_t* p = image.data();
  return std::count_if(p, p + image.size_bytes(), [](std::uint8_t v) { return v != 0; });
}

}  // namespace

// ---- History entries ----

namespace {

// Eight "1" samples (0 or 255) to one byte, the first sample in the most significant bit.
inline std::uint8_t pack8(const std::uint8_t* src) {
  // Copying through memcpy permits a source address of any alignment. The swap below presumes a
  // little-endian host, where the first sample arrives in the lowest byte.
  std::uint64_t v;
  std::memcpy(&v, src, 8);
  // Byte-swapping puts the first sample on top; the multiply gathers the eight sign bits.
  v = __builtin_bswap64(v) & 0x8080808080808080ULL;
  // The kept bits sit at 63, 55, ... 7 and the multiplier shifts them by 0, 7, ... 49, landing
  // them at 63, 62, ... 56. No two partial products share a bit position, so no carry can disturb
  // the result. Samples 255, 0, 0, 0, 0, 0, 0, 255 give 0x81.
  return std::uint8_t((v * 0x0002040810204081ULL) >> 56);
}

// The eight samples of every byte value, first sample from the most significant bit.
const std::array<std::array<std::uint8_t, 8>, 256>& unpack_table() {
  // Built once, on the first call, and shared by later ones; it takes 2048 bytes.
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i) t[std::size_t(b)][std::size_t(i)] = (b & (0x80 >> i)) ? 255 : 0;
    return t;
  }();
  return table;
}

}  // namespace

// Expects samples of 0 or 255. Throws when zlib reports an error, and callers pack before they
// alter the picture or the stacks, so such a failure leaves their state as it was.
PackedBitmap PackedBitmap::pack(const Image& image) {
  PackedBitmap out;
  out.width = image.width();
  out.height = image.height();
  // Rounded up to whole bytes. A width of 13 needs 2 bytes: one full group of eight samples, then
  // columns 8 to 12 through the bitwise loop, with the last three bits left at zero.
  const std::size_t row_bytes = (std::size_t(out.width) + 7) / 8;
  const int whole = out.width / 8;
  std::vector<std::uint8_t> packed(row_bytes * std::size_t(out.height), 0);
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* src = image.row(y);
    std::uint8_t* dst = packed.data() + row_bytes * std::size_t(y);
    for (int i = 0; i < whole; ++i) dst[i] = pack8(src + 8 * i);
    for (int x = whole * 8; x < out.width; ++x)
      if (src[x]) dst[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
  }
  // The bound is the worst case for this input length, so the output cannot run out of room.
  // `compress2` then replaces `size` with the length really used.
  uLongf size = compressBound(uLong(packed.size()));
  out.deflated.resize(size);
  // Level 1: edits are mostly large uniform areas, which deflate well even at the fastest level.
  if (compress2(out.deflated.data(), &size, packed.data(), uLong(packed.size()), 1) != Z_OK)
    throw RuntimeError("cannot pack the pixel-edit history entry");
  out.deflated.resize(size);
  // Without this the entry would go on holding its worst-case capacity, although `bytes()` reports
  // just the used length.
  out.deflated.shrink_to_fit();
  return out;
}

// Inflates into a temporary buffer first, so corrupt data or a wrong length throws before `image`
// is touched. The loops then overwrite each pixel, and old content needs no clearing.
void PackedBitmap::unpack_into(Image& image) const {
  const std::size_t row_bytes = (std::size_t(width) + 7) / 8;
  std::vector<std::uint8_t> packed(row_bytes * std::size_t(height));
  uLongf size = uLongf(packed.size());
  if (uncompress(packed.data(), &size, deflated.data(), uLong(deflated.size())) != Z_OK ||
      size != packed.size())
    throw RuntimeError("cannot restore the pixel-edit history entry");
  // Makes a default-constructed image acceptable as a target, which `base_image` depends on. With
  // matching dimensions the existing buffer is reused.
  if (image.width() != width || image.height() != height)
    image = Image(width, height, ImageMode::Bit1);
  const auto& table = unpack_table();
  const int whole = width / 8;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = packed.data() + row_bytes * std::size_t(y);
    std::uint8_t* dst = image.row(y);
    for (int i = 0; i < whole; ++i) std::memcpy(dst + 8 * i, table[src[i]].data(), 8);
    for (int x = whole * 8; x < width; ++x) dst[x] = (src[x >> 3] & (0x80u >> (x & 7))) ? 255 : 0;
  }
}

// ---- Canvas ----

BitmapPixelCanvas::BitmapPixelCanvas(Image image, QWidget* parent) : QWidget(parent) {
  // Multiplied in 64 bits, since two large int dimensions could overflow before the comparison.
  if (std::int64_t(image.width()) * image.height() > pm::MAX_BITMAP_EDIT_PIXELS)
    throw ValueError("位图像素编辑最多支持 33,554,432 个源图像像素");
  image_ = binary_of(std::move(image));
  // The selection buffer is made when something is first selected: opening the editor on a
  // large source then touches no memory for it.
  const int w = std::max(1, image_.width()), h = std::max(1, image_.height());
  // Fits the picture into 900 x 540 without enlarging it: 1920 x 1080 gives the scale 0.46875 and
  // a widget of 900 x 506. The minimum of 160 x 120 below can still stretch small sources, and
  // then the two axes scale differently.
  const double scale = std::min({900.0 / w, 540.0 / h, 1.0});
  const int ww = int(std::max<std::int64_t>(160, support::round_half_even_int(w * scale)));
  const int wh = int(std::max<std::int64_t>(120, support::round_half_even_int(h * scale)));
  setFixedSize(ww, wh);
  column_source_.resize(std::size_t(ww));
  row_source_.resize(std::size_t(wh));
  // Floor mapping from display to source: with 1920 source columns on 900 display columns, column
  // 450 reads source column 960. The values never decrease, which the binary searches in
  // `refresh_display` require.
  for (int x = 0; x < ww; ++x)
    column_source_[std::size_t(x)] = std::min(int(std::int64_t(x) * w / ww), w - 1);
  for (int y = 0; y < wh; ++y)
    row_source_[std::size_t(y)] = std::min(int(std::int64_t(y) * h / wh), h - 1);
  display_ = QImage(ww, wh, QImage::Format_RGB32);
  // Needs the image, both tables and the allocated display picture, so it comes after them.
  refresh_display_all();
  // Delivers move events with no button held, so that the coordinates follow a hovering cursor
  // too.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::CrossCursor);
}

// An unknown name throws and leaves the current tool in place. The names are compared again as
// plain text in the drawing and mouse code, so a new tool must be added there as well.
void BitmapPixelCanvas::set_tool(const QString& tool) {
  static const QStringList tools = {"paint", "erase", "mask", "component"};
  if (!tools.contains(tool)) throw ValueError("未知位图编辑工具: " + tool.toStdString());
  tool_ = tool;
}

void BitmapPixelCanvas::set_brush_width(int width) {
  // The dialog's spin box uses the same range, so its values do not reach the exception.
  if (width < 1 || width > 511) throw ValueError("位图编辑笔宽必须位于 1..511");
  brush_width_ = width;
}

std::int64_t BitmapPixelCanvas::selected_pixel_count() const { return count_on(selection_); }

std::size_t BitmapPixelCanvas::history_bytes() const {
  std::size_t total = 0;
  for (const auto& e : undo_) total += e.bytes();
  for (const auto& e : redo_) total += e.bytes();
  return total;
}

// A new edit makes the redo entries meaningless, hence the clear. `undo` and `redo` move entries
// between the stacks without this method, because it would wipe the redo stack; as they keep the
// sum of both stacks unchanged, that sum stays within the limit.
void BitmapPixelCanvas::push_undo(PackedBitmap entry) {
  undo_.push_back(std::move(entry));
  while (undo_.size() > std::size_t(PIXEL_EDIT_HISTORY_LIMIT)) undo_.pop_front();
  redo_.clear();
}

// The path for edits that produce a complete new picture. An identical image adds no history entry
// and sends no signal. With `undoable` false the picture changes while both stacks stay as they
// are.
void BitmapPixelCanvas::set_image(Image image, bool undoable) {
  Image next = binary_of(std::move(image));
  if (next.width() != image_.width() || next.height() != image_.height())
    throw ValueError("替换位图尺寸必须与源图像一致");
  if (next == image_) return;
  // Must precede the move below, which replaces the picture being saved.
  if (undoable) push_undo(PackedBitmap::pack(image_));
  image_ = std::move(next);
  refresh_display_all();
  emit image_changed();
}

// Returns false with nothing to undo. The current picture is packed for redo first, because
// restoring writes straight into its buffer. The selection is not part of the history and stays as
// it is.
bool BitmapPixelCanvas::undo() {
  if (undo_.empty()) return false;
  redo_.push_back(PackedBitmap::pack(image_));
  undo_.back().unpack_into(image_);
  undo_.pop_back();
  refresh_display_all();
  emit image_changed();
  return true;
}

bool BitmapPixelCanvas::redo() {
  if (redo_.empty()) return false;
  // Pushed directly instead of through `push_undo`, which would discard the entry about to be
  // restored.
  undo_.push_back(PackedBitmap::pack(image_));
  redo_.back().unpack_into(image_);
  redo_.pop_back();
  refresh_display_all();
  emit image_changed();
  return true;
}

// Zeroes the buffer but keeps it allocated for the next selection. When nothing is selected, no
// signal is sent.
void BitmapPixelCanvas::clear_selection() {
  if (count_on(selection_) == 0) return;
  selection_.fill(0);
  refresh_display_all();
  emit selection_changed(0);
}

void BitmapPixelCanvas::select_connected_component(std::pair<int, int> seed) {
  // Filled into the selection's own buffer, straight from the edited image.
  const std::int64_t count =
      pm::bitmap_connected_component_into(image_, seed.first, seed.second, selection_);
  refresh_display_all();
  emit selection_changed(count);
}

// Drawing code must obtain the selection here, since `selection_` itself may still have no pixels
// to write to.
Image& BitmapPixelCanvas::selection_buffer() {
  if (selection_.empty()) selection_ = Image(image_.width(), image_.height(), ImageMode::Bit1);
  return selection_;
}

// Returns a copy at full image size even before anything was selected. Being const, it builds a
// blank image rather than allocating the member.
Image BitmapPixelCanvas::selection_mask() const {
  return selection_.empty() ? Image(image_.width(), image_.height(), ImageMode::Bit1) : selection_;
}

// Throws on an empty selection, which the dialog turns into a message box. Going through
// `set_image` makes the edit one undo step, or none if no pixel changes.
void BitmapPixelCanvas::apply_boolean(const QString& operation) {
  if (count_on(selection_) == 0) throw ValueError("请先绘制局部遮罩或选择连通域");
  set_image(pm::bitmap_boolean_edit(image_, selection_, operation.toStdString()));
}

void BitmapPixelCanvas::extract_selection_contour() {
  if (count_on(selection_) == 0) throw ValueError("请先绘制局部遮罩或选择连通域");
  const Image contour = pm::bitmap_component_contour(selection_);
  // A copy, so that `set_image` can still compare with the old picture and save it.
  Image next = image_;
  std::uint8_t* d = next.data();
  const std::uint8_t* s = selection_.data();
  const std::uint8_t* c = contour.data();
  // Inside the selection the picture is replaced by the contour of the selection's shape, whatever
  // was drawn there; outside it stays. A selected white pixel off the contour turns black, while
  // an unselected white one remains white.
  for (std::size_t i = 0; i < next.size_bytes(); ++i) d[i] = (s[i] ? c[i] : d[i]) ? 255 : 0;
  set_image(next);
}

// During a drag the pointer may leave the widget, giving negative or too large positions; clamping
// pins the stroke to the border. The result is a valid pixel index as long as the image is not
// empty.
QPoint BitmapPixelCanvas::map_to_source(QPointF point) const {
  const int w = image_.width(), h = image_.height();
  const int x = int(point.x() * w / std::max(1, width()));
  const int y = int(point.y() * h / std::max(1, height()));
  return {std::clamp(x, 0, std::max(0, w - 1)), std::clamp(y, 0, std::max(0, h - 1))};
}

// Changes pixels and display, but records no history and sends no signal; the mouse release does
// both for the whole stroke. The right button matters for the mask tool alone, so painting with it
// still writes white.
void BitmapPixelCanvas::draw_segment(QPoint from, QPoint to, bool right_button) {
  Image& target = tool_ == QLatin1String("mask") ? selection_buffer() : image_;
  const bool off =
      tool_ == QLatin1String("erase") || (tool_ == QLatin1String("mask") && right_button);
  const std::uint8_t value = off ? 0 : 255;
  const std::vector<pm::IntPoint> points = {{from.x(), from.y()}, {to.x(), to.y()}};
  pm::raster::draw_wide_polyline(target, points, brush_width_, value);
  // The end point is stamped explicitly, so a click, which passes the same point twice, leaves a
  // mark however the polyline treats zero length. At width 1 the pixel is written directly, so
  // `to` must lie inside the image.
  const int r = brush_width_ / 2;
  if (brush_width_ <= 1)
    target.row(to.y())[to.x()] = value;
  else
    support::fill_disc(target, to.x(), to.y(), r, value);
  // Half the brush plus two spare pixels: width 15 gives 9. The extra 1 at the far edges is there
  // because the refreshed box excludes its end.
  const int pad = brush_width_ / 2 + 2;
  refresh_display(std::min(from.x(), to.x()) - pad, std::min(from.y(), to.y()) - pad,
                  std::max(from.x(), to.x()) + pad + 1, std::max(from.y(), to.y()) + pad + 1);
}

void BitmapPixelCanvas::refresh_display(int x0, int y0, int x1, int y1) {
  const int w = image_.width(), h = image_.height();
  // Brush boxes reach past the border near the edges, so they are cut to the image before the rows
  // are indexed.
  x0 = std::clamp(x0, 0, w);
  x1 = std::clamp(x1, 0, w);
  y0 = std::clamp(y0, 0, h);
  y1 = std::clamp(y1, 0, h);
  if (x0 >= x1 || y0 >= y1) return;
  const int ww = display_.width(), wh = display_.height();
  // Display columns whose source column lies in [x0, x1): the mapping is monotonic.
  const auto c0 = std::lower_bound(column_source_.begin(), column_source_.end(), x0);
  // With 1920 source columns on 900, the box [960, 970) yields display columns 450 to 454, because
  // column 455 already reads 970. A narrow box can fall between two sampled columns, as [961, 962)
  // does here; the range is then empty and nothing is recoloured.
  const auto c1 = std::lower_bound(column_source_.begin(), column_source_.end(), x1);
  const auto r0 = std::lower_bound(row_source_.begin(), row_source_.end(), y0);
  const auto r1 = std::lower_bound(row_source_.begin(), row_source_.end(), y1);
  const int dx0 = int(c0 - column_source_.begin()), dx1 = int(c1 - column_source_.begin());
  const int dy0 = int(r0 - row_source_.begin()), dy1 = int(r1 - row_source_.begin());
  for (int dy = dy0; dy < dy1 && dy < wh; ++dy) {
    const int sy = row_source_[std::size_t(dy)];
    const std::uint8_t* img = image_.row(sy);
    // An unallocated selection has no rows to point at, so null stands for "nothing selected
    // here".
    const std::uint8_t* sel = selection_.empty() ? nullptr : selection_.row(sy);
    auto* line = reinterpret_cast<QRgb*>(display_.scanLine(dy));
    for (int dx = dx0; dx < dx1 && dx < ww; ++dx) {
      const int sx = column_source_[std::size_t(dx)];
      line[dx] = COLOURS[(img[sx] ? 1 : 0) + (sel && sel[sx] ? 2 : 0)];
    }
  }
  update(QRect(dx0, dy0, dx1 - dx0, dy1 - dy0));
}

// A slow reference for `display_`: it colours the whole source first and samples it afterwards
// through the same lookup tables. A difference between the two means that some change did not
// refresh its full area.
QImage BitmapPixelCanvas::render_display_full() const {
  const Image selection = selection_mask();
  QImage rgb(image_.width(), image_.height(), QImage::Format_RGB32);
  for (int y = 0; y < image_.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(rgb.scanLine(y));
    for (int x = 0; x < image_.width(); ++x)
      line[x] = COLOURS[(image_.row(y)[x] ? 1 : 0) + (selection.row(y)[x] ? 2 : 0)];
  }
  QImage out(display_.size(), QImage::Format_RGB32);
  for (int dy = 0; dy < out.height(); ++dy)
    for (int dx = 0; dx < out.width(); ++dx)
      out.setPixel(dx, dy,
                   rgb.pixel(column_source_[std::size_t(dx)], row_source_[std::size_t(dy)]));
  return out;
}

void BitmapPixelCanvas::mousePressEvent(QMouseEvent* event) {
  const bool left = event->button() == Qt::LeftButton;
  const bool right = event->button() == Qt::RightButton;
  if (!left && !right) return;
  const QPoint p = map_to_source(event->position());
  // Region selection finishes on the press and starts no drag, so the later move and release
  // events do nothing for it. A right click is ignored.
  if (tool_ == QLatin1String("component")) {
    if (left) select_connected_component({p.x(), p.y()});
    return;
  }
  dragging_ = true;
  drag_right_ = right;
  last_point_ = p;
  // Has to be taken before the first dab below, as the release compares the picture with it and
  // stores it for undo.
  snapshot_ = tool_ == QLatin1String("mask") ? selection_buffer() : image_;
  draw_segment(p, p, right);
}

void BitmapPixelCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = map_to_source(event->position());
  emit cursor_changed(p);
  if (!dragging_) return;
  // Joins the previous position to the new one, so a fast move that skips pixels still leaves an
  // unbroken line.
  draw_segment(last_point_, p, drag_right_);
  last_point_ = p;
}

void BitmapPixelCanvas::mouseReleaseEvent(QMouseEvent* event) {
  (void)event;
  if (!dragging_) return;
  dragging_ = false;
  // The snapshot's buffer is kept for the next stroke: refilling it costs no fresh pages.
  if (tool_ == QLatin1String("mask")) {
    // Selection strokes end here with a new count; they create no undo entry.
    emit selection_changed(count_on(selection_));
    return;
  }
  // The stroke already changed the picture in place, so the older state comes from the snapshot,
  // not from `set_image`. A whole drag is one undo step, and painting white over white adds none.
  if (!(image_ == snapshot_)) {
    push_undo(PackedBitmap::pack(snapshot_));
    emit image_changed();
  }
}

void BitmapPixelCanvas::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  // The empty value makes the dialog show a dash instead of coordinates.
  emit cursor_changed(std::nullopt);
}

void BitmapPixelCanvas::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(QStringLiteral("#101820")));
  // The display picture has the widget's own size, so the exposed rectangle serves as source and
  // target alike without scaling.
  painter.drawImage(event->rect().topLeft(), display_, event->rect());
  painter.setPen(QColor(QStringLiteral("#9fb3c8")));
  // A one-pixel outline extends one pixel beyond the rectangle's width and height; without the
  // reduction its right and bottom sides would fall outside the widget.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- Dialog ----

BitmapPixelEditorDialog::BitmapPixelEditorDialog(Image source, std::int64_t threshold, bool invert,
                                                 const support::Value& paint_mask,
                                                 const support::Value& erase_mask, QWidget* parent)
    : QDialog(parent) {
  // Checked before thresholding and packing, so an oversized source fails early; the canvas
  // repeats the check for its other users.
  if (std::int64_t(source.width()) * source.height() > pm::MAX_BITMAP_EDIT_PIXELS)
    throw ValueError("位图像素编辑最多支持 33,554,432 个源图像像素");
  // Read now because `source` is moved away below.
  const std::pair<std::int64_t, std::int64_t> size{source.width(), source.height()};
  // One full-size buffer serves throughout: the source becomes the base in place, the base
  // becomes the start image and that the edited image of the canvas. The base itself is kept
  // packed, since only "恢复导入时图像" and the result read it again. Fresh memory is what opening
  // a camera frame of many megapixels costs most.
  Image base = pm::_bitmap_base_binary(std::move(source), threshold, invert);
  const auto paint = pm::_bitmap_edit_mask_from_params(paint_mask, size);
  const auto erase = pm::_bitmap_edit_mask_from_params(erase_mask, size);
  // Must come before the next line gives the buffer away. `cursor_text` also takes its dimensions
  // from here, so the label built later depends on it.
  base_ = PackedBitmap::pack(base);
  Image start = pm::_apply_bitmap_edit_masks(std::move(base), paint, erase);

  setWindowTitle(QStringLiteral("位图像素编辑（非破坏性）"));
  resize(1120, 760);
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(
      QStringLiteral("编辑的是源位图的 1-bit 输出遮罩，不改写原文件。画笔写白，橡皮擦写黑；"
                     "“局部遮罩”用左键添加、右键移除，青色区域可参加布尔运算。"),
      this);
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("color: #486581;"));
  layout->addWidget(intro);

  auto* tools = new QHBoxLayout();
  tool_group = new QButtonGroup(this);
  tool_group->setExclusive(true);
  const std::array<std::pair<const char*, const char*>, 4> tool_items = {
      {{"画笔（写白）", "paint"},
       {"橡皮擦（写黑）", "erase"},
       {"局部遮罩", "mask"},
       {"连通域选择", "component"}}};
  canvas = new BitmapPixelCanvas(std::move(start), this);
  for (const auto& [text, tool] : tool_items) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setCheckable(true);
    b->setObjectName(QStringLiteral("pixel_tool_") + QString::fromUtf8(tool));
    b->setChecked(QLatin1String(tool) == QLatin1String("paint"));
    tool_group->addButton(b);
    tools->addWidget(b);
    connect(b, &QPushButton::clicked, this,
            [this, t = QString::fromUtf8(tool)] { canvas->set_tool(t); });
  }
  tools->addWidget(new QLabel(QStringLiteral("笔宽"), this));
  brush_spin = new NoWheelEditorSpinBox(this);
  brush_spin->setRange(1, 511);
  // Set before the signal is connected, so the canvas is not told; this number has to match its
  // default brush width.
  brush_spin->setValue(15);
  brush_spin->setSuffix(QStringLiteral(" px"));
  tools->addWidget(brush_spin);
  undo_btn = new QPushButton(QStringLiteral("撤销"), this);
  redo_btn = new QPushButton(QStringLiteral("重做"), this);
  tools->addWidget(undo_btn);
  tools->addWidget(redo_btn);
  tools->addStretch(1);
  layout->addLayout(tools);

  auto* scroll = new QScrollArea(this);
  // The canvas has a fixed size that its display tables were built for, so the scroll area must
  // not resize it.
  scroll->setWidgetResizable(false);
  scroll->setAlignment(Qt::AlignCenter);
  scroll->setWidget(canvas);
  layout->addWidget(scroll, 1);

  auto* mask_row = new QHBoxLayout();
  selection_label = new QLabel(QStringLiteral("局部遮罩：未选择"), this);
  mask_row->addWidget(selection_label);
  clear_selection_btn = new QPushButton(QStringLiteral("清除遮罩"), this);
  contour_btn = new QPushButton(QStringLiteral("自动提取轮廓"), this);
  mask_row->addWidget(clear_selection_btn);
  mask_row->addWidget(contour_btn);
  const std::array<std::pair<const char*, const char*>, 4> ops = {
      {{"并集（填白）", "union"},
       {"交集（仅保留）", "intersection"},
       {"差集（删除）", "difference"},
       {"XOR（反相）", "xor"}}};
  for (const auto& [text, op] : ops) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    boolean_buttons.push_back(b);
    mask_row->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, o = QString::fromUtf8(op)] {
      // An exception must not escape from a slot into the Qt event loop, so an empty selection is
      // reported here.
      try {
        canvas->apply_boolean(o);
      } catch (const ValueError& e) {
        information(this, QStringLiteral("位图布尔编辑"), QString::fromUtf8(e.what()));
      }
    });
  }
  mask_row->addStretch(1);
  layout->addLayout(mask_row);

  auto* bottom = new QHBoxLayout();
  cursor_label = new QLabel(cursor_text(std::nullopt), this);
  bottom->addWidget(cursor_label);
  bottom->addStretch(1);
  restore_btn = new QPushButton(QStringLiteral("恢复导入时图像"), this);
  clear_black_btn = new QPushButton(QStringLiteral("全部清黑"), this);
  bottom->addWidget(restore_btn);
  bottom->addWidget(clear_black_btn);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_btn = buttons->button(QDialogButtonBox::Ok);
  ok_btn->setText(QStringLiteral("应用像素编辑"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  bottom->addWidget(buttons);
  layout->addLayout(bottom);

  connect(brush_spin, &QSpinBox::valueChanged, canvas, &BitmapPixelCanvas::set_brush_width);
  connect(undo_btn, &QPushButton::clicked, canvas, &BitmapPixelCanvas::undo);
  connect(redo_btn, &QPushButton::clicked, canvas, &BitmapPixelCanvas::redo);
  connect(canvas, &BitmapPixelCanvas::image_changed, this,
          &BitmapPixelEditorDialog::update_history_buttons);
  connect(canvas, &BitmapPixelCanvas::selection_changed, this, [this](std::int64_t count) {
    selection_label->setText(
        count <= 0 ? QStringLiteral("局部遮罩：未选择")
                   : QStringLiteral("局部遮罩：%1 像素")
                         .arg(QString::fromStdString(support::format_value(count, ","))));
  });
  connect(canvas, &BitmapPixelCanvas::cursor_changed, this,
          [this](std::optional<QPoint> point) { cursor_label->setText(cursor_text(point)); });
  connect(clear_selection_btn, &QPushButton::clicked, canvas, &BitmapPixelCanvas::clear_selection);
  connect(contour_btn, &QPushButton::clicked, this, [this] {
    try {
      canvas->extract_selection_contour();
    } catch (const ValueError& e) {
      information(this, QStringLiteral("自动轮廓提取"), QString::fromUtf8(e.what()));
    }
  });
  // Goes back to the thresholded source, dropping also the stored masks that were applied on
  // opening. As an ordinary `set_image` it can be undone.
  connect(restore_btn, &QPushButton::clicked, this, [this] { canvas->set_image(base_image()); });
  connect(clear_black_btn, &QPushButton::clicked, this,
          [this] { canvas->set_image(Image(base_.width, base_.height, ImageMode::Bit1)); });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // No signal has been sent yet, so the buttons get their first state here: both disabled, as the
  // history is empty.
  update_history_buttons();
}

void BitmapPixelEditorDialog::update_history_buttons() {
  undo_btn->setEnabled(canvas->can_undo());
  redo_btn->setEnabled(canvas->can_redo());
}

QString BitmapPixelEditorDialog::cursor_text(std::optional<QPoint> point) const {
  QString text = QStringLiteral("源图像 %1×%2；坐标 ").arg(base_.width).arg(base_.height);
  return text +
         (point ? QStringLiteral("%1, %2").arg(point->x()).arg(point->y()) : QStringLiteral("—"));
}

// Compares just the base with the final picture, so the order and number of strokes have no
// influence. It changes nothing in the dialog and can be called once the dialog was accepted.
std::pair<std::optional<support::Map>, std::optional<support::Map>>
BitmapPixelEditorDialog::pixel_edit_masks() const {
  return pm::derive_bitmap_edit_masks(base_image(), canvas->image());
}

// Inflates a fresh copy on each call, at one byte per pixel, so up to 33,554,432 bytes for the
// largest source; avoid calling it per mouse event.
Image BitmapPixelEditorDialog::base_image() const {
  Image base;
  base_.unpack_into(base);
  return base;
}

}  // namespace dlpc900::gui
