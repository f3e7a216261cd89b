/*
 * Composes a pattern's image layers and ROIs into one 8-bit DMD frame and derives the 1-bit image,
 * packed raster and previews from it. render_intensity_into merges the layers by per-pixel
 * maximum, paints enabled ROIs over them in list order, so later ones overwrite earlier ones, and
 * turns the frame last. A live Boolean is stored only as an operation and ROI positions; it is
 * evaluated from fresh coverage at render time and takes the place of its lowest operand.
 * rois_for_render expresses the same composition as an ROI list. The SSE2 loops hand their
 * remainder to scalar loops with the same result.
 */
#include "dlpc900/pattern_model/pattern.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

namespace {

// Doubles as the validity test for an operation name: set_live_boolean and has_live_boolean treat
// nullopt as unknown.
std::optional<std::string_view> boolean_label(std::string_view operation) {
  for (const auto& [key, label] : BOOLEAN_LABELS)
    if (key == operation) return label;
  return std::nullopt;
}

// int() of a numeric parameter; a missing key is a KeyError, as a dictionary lookup would be.
std::int64_t param_int(const Map& p, std::string_view key) {
  const Value* v = p.find(key);
  if (!v) throw KeyError(std::string(key));
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) {
    const double d = v->as_double();
    // NaN and infinity have no integer form and are refused before the cast. Finite values are cut
    // towards zero, so 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(d)) throw ValueError("ROI 参数 " + std::string(key) + " 必须是整数");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  throw TypeError("ROI 参数 " + std::string(key) + " 必须是数值");
}

// Far outside the frame, so that unvalidated values cannot overflow the drawing arithmetic.
int clamp_coord(std::int64_t v) { return int(std::clamp<std::int64_t>(v, -100000000, 100000000)); }

Image new_frame(ImageMode mode) { return Image(DMD_WIDTH, DMD_HEIGHT, mode); }

// dst = src ? value : dst over n bytes.
void blend_span(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t value) {
  // Shared by both loops, so the scalar one resumes where the vector one stopped: of 37 bytes, 32
  // go by vector and 5 singly.
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i v = _mm_set1_epi8(char(value));
  for (; i + 16 <= n; i += 16) {
    // 0xFF marks the bytes where the source is zero, so any non-zero source byte counts as on.
    const __m128i off =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), zero);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    // Keeps the old byte where `off` is set and takes `value` elsewhere, without a branch per
    // pixel.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_or_si128(_mm_and_si128(off, d), _mm_andnot_si128(off, v)));
  }
#endif
  for (; i < n; ++i) dst[i] = src[i] ? value : dst[i];
}

// Sets `value` wherever `cover` ("1", at (x, y) on the frame) is on; the rest of the frame stays.
void paint_cover(Image& frame, const Image& cover, std::int64_t x, std::int64_t y,
                 std::uint8_t value) {
  // Clips the cover to the frame in 64 bits. A 20-pixel-wide cover at x = -5 paints columns 0 to
  // 14, reading from its own column 5.
  const std::int64_t x0 = std::max<std::int64_t>(0, x);
  const std::int64_t y0 = std::max<std::int64_t>(0, y);
  const std::int64_t x1 = std::min<std::int64_t>(frame.width(), x + cover.width());
  const std::int64_t y1 = std::min<std::int64_t>(frame.height(), y + cover.height());
  // Without this, a cover wholly outside the frame would turn a negative width into a huge
  // unsigned count.
  if (x1 <= x0 || y1 <= y0) return;
  for (std::int64_t row = y0; row < y1; ++row)
    blend_span(frame.row(int(row)) + x0, cover.row(int(row - y)) + (x0 - x), std::size_t(x1 - x0),
               value);
}

// Keeps fractions, unlike param_int, because the placement of a rotated mask is rounded only after
// the turn.
double param_number(const Map& p, std::string_view key) {
  const Value* v = p.find(key);
  if (!v) throw KeyError(std::string(key));
  if (!v->is_number()) throw TypeError("ROI 参数 " + std::string(key) + " 必须是数值");
  return v->as_double();
}

// A rotated mask: the mask turned with expansion and placed about its pivot, exactly as its
// geometry mask places it, but computed only over the part that lands on the frame.
void paint_rotated_mask(Image& frame, const ROI& roi, std::uint8_t value) {
  const Map& p = roi.param_map();
  const ImagePtr mask = _mask_image_from_params(p);
  const double w = mask->width(), h = mask->height();
  // The centre in pixel coordinates: a mask 5 wide at x = 100 covers columns 100 to 104 and is
  // centred on 102.
  const PointF g{param_number(p, "x") + (w - 1) / 2, param_number(p, "y") + (h - 1) / 2};
  const PointF c = roi.rotation_center();
  // Turning a mask about a pivot equals moving its centre around the pivot and turning the mask
  // about that centre, so the raster step needs only the angle and the new corner.
  const PointF turned = _rotate_point(g.x, g.y, c.x, c.y, roi.rotation_deg);
  const auto plan = raster::plan_rotation(mask->width(), mask->height(), roi.rotation_deg);
  const std::int64_t left = support::round_half_even_int(turned.x - plan.width / 2.0);
  const std::int64_t top = support::round_half_even_int(turned.y - plan.height / 2.0);
  const std::int64_t x0 = std::max<std::int64_t>(0, left), y0 = std::max<std::int64_t>(0, top);
  const std::int64_t x1 = std::min<std::int64_t>(frame.width(), left + plan.width);
  const std::int64_t y1 = std::min<std::int64_t>(frame.height(), top + plan.height);
  if (x1 <= x0 || y1 <= y0) return;
  // Holds just the visible part of the turned mask. The offset left - x0 is zero or negative: with
  // left = -40 the window starts at frame column 0 and the turned mask at -40 within it.
  Image window(int(x1 - x0), int(y1 - y0), ImageMode::Bit1);
  raster::paste_rotated(window, mask->width(), mask->height(), roi.rotation_deg, left - x0,
                        top - y0, raster::Sampling::Nearest,
                        [&](int sx0, int sy0, int sx1, int sy1) {
                          return mask->crop(sx0, sy0, sx1 - sx0, sy1 - sy0);
                        });
  paint_cover(frame, window, x0, y0, value);
}

// One ROI's coverage painted straight into the 8-bit frame; only masks touch a frame of their own.
// The same coverage as the ROI's geometry mask, whatever its flags.
void paint_coverage(Image& frame, const ROI& roi, std::uint8_t value) {
  // `value` replaces what is in the frame and is not merged with it, so painting 0 erases.
  // live_boolean_result relies on this for its difference.
  const Map& p = roi.param_map();
  if (roi.shape == "circle") {
    support::fill_disc(frame, clamp_coord(param_int(p, "cx")), clamp_coord(param_int(p, "cy")),
                       clamp_coord(param_int(p, "radius")), value);
  } else if (roi.shape == "rect" && !roi.is_rotated()) {
    // fill_rect is given the last column and row, not one past them: x = 10 with w = 5 fills 10 to
    // 14. The sum is formed in 64 bits and clamped afterwards.
    const std::int64_t x = param_int(p, "x"), y = param_int(p, "y");
    const std::int64_t w = param_int(p, "w"), h = param_int(p, "h");
    support::fill_rect(frame, clamp_coord(x), clamp_coord(y), clamp_coord(x + w - 1),
                       clamp_coord(y + h - 1), value);
  } else if (roi.shape == "rect" || roi.shape == "polygon") {
    // Vertices are taken after the ROI's transform and rounded to whole pixels before the fill, so
    // a rotated rectangle follows the same path as a polygon.
    std::vector<std::pair<double, double>> pts;
    for (const PointF& v : roi.transformed_vertices())
      pts.emplace_back(double(support::round_half_even_int(v.x)),
                       double(support::round_half_even_int(v.y)));
    support::fill_polygon(frame, pts, value);
  } else if (roi.shape == "mask") {
    if (!roi.is_rotated()) {
      const ImagePtr mask = _mask_image_from_params(p);
      paint_cover(frame, *mask, param_int(p, "x"), param_int(p, "y"), value);
    } else {
      paint_rotated_mask(frame, roi, value);
    }
  } else {
    throw ValueError("unknown ROI shape: " + support::repr_value(roi.shape));
  }
}

// An ROI that is not `on` still paints, with 0, and so blacks out what lies under it; only
// `enabled` makes the renderer skip an ROI. Gray values outside the range are clamped, so 300
// becomes 255.
std::uint8_t fill_value(const ROI& roi) {
  return roi.on ? std::uint8_t(std::clamp<std::int64_t>(roi.gray_value, 0, 255)) : std::uint8_t(0);
}

void paint_roi(Image& frame, const ROI& roi) { paint_coverage(frame, roi, fill_value(roi)); }

// dst = dst op src over whole frames, eight pixels at a time.
template <class Op>
void combine_frames(Image& dst, const Image& src, Op op) {
  // Both frames must have the same size, since the source is read up to the length of the
  // destination.
  std::uint8_t* d = dst.data();
  const std::uint8_t* s = src.data();
  const std::size_t n = dst.size_bytes();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, d + i, 8);
    // memcpy loads the word without alignment or aliasing trouble. Byte order does not matter
    // because the operations passed in are bitwise.
    std::memcpy(&b, s + i, 8);
    a = op(a, b);
    std::memcpy(d + i, &a, 8);
  }
  for (; i < n; ++i) d[i] = std::uint8_t(op(std::uint64_t(d[i]), std::uint64_t(s[i])));
}

// Needs frames of equal size. The unsigned byte maximum matters: with signed bytes, 200 would
// count as negative and lose to 100.
void max_into(Image& dst, const Image& src) {
  std::uint8_t* d = dst.data();
  const std::uint8_t* s = src.data();
  const std::size_t n = dst.size_bytes();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
#endif
  for (; i < n; ++i) d[i] = std::max(d[i], s[i]);
}

// The vector threshold is cut to one byte, so an unchecked 256 would become 0 there and switch
// every pixel on.
void check_threshold(std::int64_t threshold) {
  if (threshold < 0 || threshold > 255)
    throw ValueError(support::format("source_threshold must be 0..255, got %d", threshold));
}

#if defined(__SSE2__)
// The sixteen bytes in reverse order.
inline __m128i reversed16(__m128i v) {
  // Reverses in three stages: the four 32-bit groups, the 16-bit halves in each group, then the
  // two bytes in each half. Bytes 0, 1, 2, 3 ... become 12, 13, 14, 15 ..., then 14, 15, 12, 13
  // ..., then 15, 14, 13, 12 ...
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
#endif

// std::reverse over bytes, sixteen at a time from both ends: a byte at a time, turning the frames
// of a 400-pattern run cost more than rendering them.
void reverse_bytes(std::uint8_t* first, std::uint8_t* last) {
#if defined(__SSE2__)
  // With at least 32 bytes left the two blocks cannot overlap, and both are loaded before either
  // is stored. A row of 1920 bytes takes 60 passes and leaves nothing over.
  while (last - first >= 32) {
    last -= 16;
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first), reversed16(tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), reversed16(head));
    first += 16;
  }
#endif
  // Turns the middle part of fewer than 32 bytes, or the whole range when SSE2 is not available.
  std::reverse(first, last);
}

// The orientation transforms of a finished 8-bit frame, done in place: a fresh 2 MB frame costs
// more in page faults than the transposition itself.
void orient_in_place(Image& frame, OutputOrientation orientation) {
  const int w = frame.width(), h = frame.height();
  switch (orientation) {
    // Reversing the whole buffer reverses the row order and the pixels in each row at once, which
    // is a half turn. This needs the rows to lie back to back without padding.
    case OutputOrientation::ROTATE_180:
      reverse_bytes(frame.data(), frame.data() + frame.size_bytes());
      break;
    case OutputOrientation::FLIP_HORIZONTAL:
      for (int y = 0; y < h; ++y) reverse_bytes(frame.row(y), frame.row(y) + w);
      break;
    case OutputOrientation::FLIP_VERTICAL:
      // Stops at half the height, since going on would swap the rows back. With an odd height the
      // middle row stays put.
      for (int y = 0; y < h / 2; ++y)
        std::swap_ranges(frame.row(y), frame.row(y) + w, frame.row(h - 1 - y));
      break;
    case OutputOrientation::ORIGINAL:
      break;
  }
}

#if defined(__SSE2__)
// 0xFF where the unsigned byte is >= t, else 0.
inline __m128i at_least(__m128i pixels, __m128i t) {
  // SSE2 has no unsigned "greater or equal" for bytes, but max(p, t) equals p exactly when p >= t:
  // 200 against 128 stays 200 and matches, while 100 becomes 128 and does not.
  return _mm_cmpeq_epi8(_mm_max_epu8(pixels, t), pixels);
}
#endif

// The threshold must already have passed check_threshold. The test is inclusive, so 0 turns every
// pixel on and 255 keeps only full white.
Image threshold_bits(const Image& frame, std::int64_t threshold) {
  Image out(frame.width(), frame.height(), ImageMode::Bit1);
  const std::uint8_t* s = frame.data();
  std::uint8_t* d = out.data();
  const std::size_t n = out.size_bytes();
  const int t = int(threshold);
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i tv = _mm_set1_epi8(char(t));
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                     at_least(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), tv));
#endif
  for (; i < n; ++i) d[i] = s[i] >= t ? 255 : 0;
  return out;
}

// The raster of the thresholded frame, packed straight from the 8-bit pixels (the layout of
// to_dmd_raster: rows top to bottom, most significant bit = leftmost pixel).
std::vector<std::uint8_t> threshold_raster(const Image& frame, std::int64_t threshold) {
  // The frame must hold eight pixels for each raster byte, because the loops are bounded by the
  // raster's size and not by the frame's.
  std::vector<std::uint8_t> raster(DMD_RASTER_BYTES);
  const std::uint8_t* s = frame.data();
  const int t = int(threshold);
  std::size_t k = 0;
#if defined(__SSE2__)
  // movemask gives the first pixel in the lowest bit; the raster wants it in the highest.
  static const auto reversed = [] {
    // Entry b is b with its bits mirrored, so 0x01 gives 0x80 and 0x06 gives 0x60. It is built
    // once, on first use.
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) table[std::size_t(b)] |= std::uint8_t(0x80 >> i);
    return table;
  }();
  const __m128i tv = _mm_set1_epi8(char(t));
  for (; k + 2 <= raster.size(); k += 2, s += 16) {
    // Sixteen pixels yield sixteen bits, the low eight for the left half. If only the first pixel
    // is on, bits is 1 and raster[k] becomes 0x80.
    const int bits =
        _mm_movemask_epi8(at_least(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), tv));
    raster[k] = reversed[std::size_t(bits & 0xFF)];
    raster[k + 1] = reversed[std::size_t((bits >> 8) & 0xFF)];
  }
#endif
  // Does the whole job without SSE2. Shifting left pushes the first pixel to the top bit, so no
  // mirroring is needed.
  for (; k < raster.size(); ++k, s += 8) {
    unsigned byte = 0;
    for (int b = 0; b < 8; ++b) byte = (byte << 1) | unsigned(s[b] >= t);
    raster[k] = std::uint8_t(byte);
  }
  return raster;
}

bool any_on(const Image& mask) {
  const std::uint8_t* d = mask.data();
  return std::any_of(d, d + mask.size_bytes(), [](std::uint8_t v) { return v != 0; });
}

}  // namespace

// Gives other code the painter without the `enabled` and `on` rules; the caller's value is used as
// it stands.
void paint_roi_coverage(Image& frame, const ROI& roi, std::uint8_t value) {
  paint_coverage(frame, roi, value);
}

// ---- orientation argument -------------------------------------------------------------------

OutputOrientation OrientationArg::resolve() const {
  if (const auto* o = std::get_if<OutputOrientation>(&value_))
    return normalize_output_orientation(*o);
  return normalize_output_orientation(std::get<Value>(value_));
}

// ---- record -----------------------------------------------------------------------------------

Pattern::Pattern(std::string name_, std::vector<ROIPtr> rois_,
                 std::optional<std::string> background_image_path_)
    : name(std::move(name_)),
      rois(std::move(rois_)),
      background_image_path(std::move(background_image_path_)) {}

// Copies each ROI and not just its pointer, so editing one pattern leaves the other alone. Null
// entries stay as null to keep the positions that the live Boolean indexes refer to.
Pattern::Pattern(const Pattern& other)
    : ImageLayerModel(other),
      name(other.name),
      background_image_path(other.background_image_path),
      live_boolean_operation(other.live_boolean_operation),
      live_boolean_roi_indexes(other.live_boolean_roi_indexes),
      live_boolean_primary_index(other.live_boolean_primary_index) {
  rois.reserve(other.rois.size());
  for (const ROIPtr& roi : other.rois) rois.push_back(roi ? std::make_shared<ROI>(*roi) : nullptr);
}

Pattern& Pattern::operator=(const Pattern& other) {
  // The copy is finished before anything here changes, so a throw while copying leaves this
  // pattern intact. The temporary must bind to a move assignment; without one this line would call
  // itself again.
  if (this != &other) *this = Pattern(other);
  return *this;
}

bool same_roi(const ROI& a, const ROI& b) {
  return a.shape == b.shape && a.snapshot_state() == b.snapshot_state();
}

// Compares field by field, so a field added to the layer must be added here too, or layers
// differing only in it count as equal.
bool same_layer(const ProjectedImageLayer& a, const ProjectedImageLayer& b) {
  return a.path == b.path && a.name == b.name && a.threshold == b.threshold &&
         a.invert == b.invert && a.x == b.x && a.y == b.y && a.width == b.width &&
         a.height == b.height && a.lock_aspect == b.lock_aspect && a.resampling == b.resampling &&
         a.transform_mode == b.transform_mode && a.rotation_deg == b.rotation_deg &&
         a.rotation_center_x == b.rotation_center_x && a.rotation_center_y == b.rotation_center_y &&
         a.visible == b.visible && a.locked == b.locked &&
         a.pixel_paint_mask == b.pixel_paint_mask && a.pixel_erase_mask == b.pixel_erase_mask;
}

bool operator==(const Pattern& a, const Pattern& b) {
  // Lists are equal when they have the same length and each pair is the same object, two nulls, or
  // two ROIs with equal contents.
  auto same_roi_lists = [](const std::vector<ROIPtr>& x, const std::vector<ROIPtr>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const ROIPtr& r, const ROIPtr& s) {
      return r == s || (r && s && same_roi(*r, *s));
    });
  };
  return a.name == b.name && same_roi_lists(a.rois, b.rois) &&
         a.background_image_path == b.background_image_path &&
         a.source_image_path == b.source_image_path && a.source_threshold == b.source_threshold &&
         a.source_invert == b.source_invert && a.source_x == b.source_x &&
         a.source_y == b.source_y && a.source_width == b.source_width &&
         a.source_height == b.source_height && a.source_lock_aspect == b.source_lock_aspect &&
         a.source_resampling == b.source_resampling &&
         a.source_transform_mode == b.source_transform_mode &&
         a.source_rotation_deg == b.source_rotation_deg &&
         a.source_rotation_center_x == b.source_rotation_center_x &&
         a.source_rotation_center_y == b.source_rotation_center_y &&
         a.source_pixel_paint_mask == b.source_pixel_paint_mask &&
         a.source_pixel_erase_mask == b.source_pixel_erase_mask &&
         std::equal(a.image_layers.begin(), a.image_layers.end(), b.image_layers.begin(),
                    b.image_layers.end(), same_layer) &&
         a.live_boolean_operation == b.live_boolean_operation &&
         a.live_boolean_roi_indexes == b.live_boolean_roi_indexes &&
         a.live_boolean_primary_index == b.live_boolean_primary_index;
}

// ---- live Boolean -----------------------------------------------------------------------------

void Pattern::set_live_boolean(std::string_view operation,
                               const std::vector<std::int64_t>& positions,
                               std::optional<std::int64_t> primary) {
  // The checks all come before the first assignment at the end, so a refused call leaves the
  // previous composition in place.
  if (!boolean_label(operation))
    throw ValueError("未知 ROI 布尔运算：" + support::shown_value(operation));
  // The set sorts and removes duplicates: {4, 1, 4} becomes {1, 4}, while {2, 2} shrinks to one
  // entry and is refused.
  const std::set<std::int64_t> unique(positions.begin(), positions.end());
  const std::vector<std::int64_t> sorted(unique.begin(), unique.end());
  if (sorted.size() < 2) throw ValueError("ROI 布尔运算至少需要选择 2 个 ROI");
  // Must come before the loop below, which uses these positions to index the list.
  for (std::int64_t i : sorted)
    if (i < 0 || i >= std::int64_t(rois.size())) throw ValueError("ROI 布尔运算引用了不存在的 ROI");
  // Names are collected first, so one error lists every disabled operand. An ROI without a name is
  // shown by its label.
  std::string disabled;
  for (std::int64_t i : sorted) {
    const ROI& roi = *rois[std::size_t(i)];
    if (roi.enabled) continue;
    disabled += (disabled.empty() ? "" : "、") + (roi.name.empty() ? roi.label() : roi.name);
  }
  if (!disabled.empty()) throw ValueError("选择中包含未参与输出的 ROI：" + disabled);
  // Without a given primary the lowest position is used, which matters for the difference and for
  // whose gray value and flags the result takes.
  const std::int64_t chosen = primary.value_or(sorted.front());
  if (!unique.contains(chosen)) throw ValueError("差集主选 ROI 必须包含在参与运算的 ROI 中");
  live_boolean_operation = std::string(operation);
  live_boolean_roi_indexes = sorted;
  live_boolean_primary_index = chosen;
}

// Reports whether any of the three fields was set, so it must look before clearing. A half-filled
// state that has_live_boolean rejects still counts.
bool Pattern::clear_live_boolean() {
  const bool was_set = !live_boolean_operation.empty() || !live_boolean_roi_indexes.empty() ||
                       live_boolean_primary_index.has_value();
  live_boolean_operation.clear();
  live_boolean_roi_indexes.clear();
  live_boolean_primary_index.reset();
  return was_set;
}

// Checks the stored state afresh on each call, because positions go stale when the ROI list
// becomes shorter. A composition that fails here is ignored by the renderers, which then paint the
// ROIs one by one.
bool Pattern::has_live_boolean() const {
  if (!boolean_label(live_boolean_operation) || live_boolean_roi_indexes.size() < 2 ||
      !live_boolean_primary_index)
    return false;
  const auto& ix = live_boolean_roi_indexes;
  if (std::find(ix.begin(), ix.end(), *live_boolean_primary_index) == ix.end()) return false;
  return std::all_of(ix.begin(), ix.end(),
                     [&](std::int64_t i) { return i >= 0 && i < std::int64_t(rois.size()); });
}

LiveBooleanResult Pattern::live_boolean_result() const {
  if (!has_live_boolean()) throw ValueError("当前没有有效的实时布尔运算");
  const std::int64_t primary = *live_boolean_primary_index;
  std::vector<std::int64_t> others;
  for (std::int64_t i : live_boolean_roi_indexes)
    if (i != primary) others.push_back(i);
  std::sort(others.begin(), others.end());

  // Coverage is drawn straight into the result (union and difference) or into one scratch
  // frame reused for every operand, rather than allocating a geometry mask per operand.
  Image mask = new_frame(ImageMode::Bit1);
  // The mask starts as the primary's coverage, and each other operand is then applied to it. The
  // primary's `on` flag and gray value play no part yet.
  paint_coverage(mask, *rois[std::size_t(primary)], 255);
  const std::string_view op = live_boolean_operation;
  if (op == "union" || op == "difference") {
    // Union adds the other operands with 255 and difference erases them with 0, so the difference
    // is the primary minus every other operand.
    for (std::int64_t i : others)
      paint_coverage(mask, *rois[std::size_t(i)], op == "union" ? 255 : 0);
  } else {
    Image scratch = new_frame(ImageMode::Bit1);
    for (std::int64_t i : others) {
      // Painting only touches covered pixels, so without the clear an operand would still carry
      // the coverage of the one before.
      std::fill(scratch.data(), scratch.data() + scratch.size_bytes(), std::uint8_t(0));
      paint_coverage(scratch, *rois[std::size_t(i)], 255);
      // Any remaining operation is taken as exclusive or. Over several operands it keeps pixels
      // covered an odd number of times, so one under three ROIs is on and one under two is off.
      if (op == "intersection")
        combine_frames(mask, scratch, [](std::uint64_t a, std::uint64_t b) { return a & b; });
      else
        combine_frames(mask, scratch, [](std::uint64_t a, std::uint64_t b) { return a ^ b; });
    }
  }
  // The label lookup cannot be empty here, since has_live_boolean has already found this
  // operation.
  return {std::move(mask), rois[std::size_t(primary)], live_boolean_roi_indexes,
          std::string(*boolean_label(op))};
}

// Without a valid composition the caller gets the pattern's own ROI objects, not copies. With one,
// only the combined entry is new, and the others remain shared.
std::vector<ROIPtr> Pattern::rois_for_render() const {
  if (!has_live_boolean()) return rois;
  const LiveBooleanResult result = live_boolean_result();
  const std::set<std::int64_t> operands(result.positions.begin(), result.positions.end());
  ROIPtr combined;
  // An empty result must skip the encoder, which throws for a mask with no on pixel. The operands
  // then simply disappear from the list.
  if (any_on(result.mask)) {
    // Starts from a copy of the primary, so its gray value and its `on` and `enabled` flags carry
    // over.
    combined = std::make_shared<ROI>(*result.primary);
    combined->shape = "mask";
    combined->params = Value(_encode_mask_params(result.mask));
    combined->name = "实时" + result.label + " · " +
                     (result.primary->name.empty() ? std::string("ROI") : result.primary->name);
    // The mask already contains the operands as rotated, so keeping the primary's angle would turn
    // the result a second time.
    combined->rotation_deg = 0.0;
    combined->rotation_center_x.reset();
    combined->rotation_center_y.reset();
    combined->group_id.clear();
    combined->group_name.clear();
  }
  std::vector<ROIPtr> out;
  for (std::int64_t i = 0; i < std::int64_t(rois.size()); ++i) {
    if (!operands.contains(i)) {
      // With five ROIs and operands {1, 3} the list becomes 0, combined, 2, 4: the result takes
      // the lowest position and the other operands drop out.
      out.push_back(rois[std::size_t(i)]);
    } else if (i == *operands.begin() && combined) {
      out.push_back(combined);
    }
  }
  return out;
}

// ---- renderers --------------------------------------------------------------------------------

Image Pattern::to_intensity_image(const std::optional<std::string>& source_resampling_override,
                                  const OrientationArg& output_orientation) const {
  Image frame;
  render_intensity_into(frame, source_resampling_override, output_orientation);
  return frame;
}

// Takes the caller's frame so that its memory can be used again; its old pixels do not affect the
// result. The first layer replaces the frame by move, and with no layers it is cleared or
// allocated anew.
void Pattern::render_intensity_into(Image& frame,
                                    const std::optional<std::string>& source_resampling_override,
                                    const OrientationArg& output_orientation) const {
  bool have_frame = false;
  for (const ProjectedImageLayer& layer : projected_layers_for_render()) {
    Image rendered = _render_image_layer(layer, source_resampling_override);
    if (!have_frame) {
      frame = std::move(rendered);  // the maximum with an all-zero frame is the layer itself
      have_frame = true;
      continue;
    }
    // The brighter pixel wins, so the order of the layers does not change the picture, unlike that
    // of the ROIs.
    max_into(frame, rendered);
  }
  if (!have_frame) {
    // A frame of the right kind is cleared in place: its pages are already there.
    if (frame.mode() == ImageMode::L && frame.width() == DMD_WIDTH && frame.height() == DMD_HEIGHT)
      std::memset(frame.data(), 0, frame.size_bytes());
    else
      frame = new_frame(ImageMode::L);
  }

  // The combined ROI of a live Boolean covers exactly the composition's on pixels, so it is
  // painted from the composed mask directly rather than through its encoded payload; the other
  // entries are those of rois_for_render, in the same order.
  if (has_live_boolean()) {
    const LiveBooleanResult result = live_boolean_result();
    // The lowest operand, because set_live_boolean stores the positions sorted.
    const std::int64_t first = result.positions.front();
    const std::set<std::int64_t> operands(result.positions.begin(), result.positions.end());
    for (std::int64_t i = 0; i < std::int64_t(rois.size()); ++i) {
      if (!operands.contains(i)) {
        if (rois[std::size_t(i)]->enabled) paint_roi(frame, *rois[std::size_t(i)]);
      } else if (i == first && result.primary->enabled) {
        const ROI& p = *result.primary;
        // The mask is already a full frame, so it goes at (0, 0). The primary's value is used over
        // the whole result, and an empty mask paints nothing.
        paint_cover(frame, result.mask, 0, 0, fill_value(p));
      }
    }
  } else {
    // List order is stacking order: a later ROI overwrites an earlier one where they overlap, even
    // with a darker value.
    for (const ROIPtr& roi : rois)
      if (roi->enabled) paint_roi(frame, *roi);
  }

  // Must come last, since layers and ROIs are placed in unturned frame coordinates.
  orient_in_place(frame, output_orientation.resolve());
}

Image Pattern::to_pil(const std::optional<std::string>& source_resampling_override,
                      const OrientationArg& output_orientation) const {
  // Checked before the costly render, and needed by threshold_bits, which narrows the value
  // without checking it.
  check_threshold(source_threshold);
  return threshold_bits(to_intensity_image(source_resampling_override, output_orientation),
                        source_threshold);
}

std::vector<std::uint8_t> Pattern::to_raster(const OrientationArg& output_orientation) const {
  // Packs straight from the 8-bit frame with the same inclusive test as to_pil, so both give the
  // same bits for the same orientation without a 1-bit image in between.
  check_threshold(source_threshold);
  return threshold_raster(to_intensity_image(std::nullopt, output_orientation), source_threshold);
}

Image Pattern::to_intensity_preview(const IntensityOutputConfig& config,
                                    const std::optional<std::string>& source_resampling_override,
                                    const OrientationArg& output_orientation) const {
  config.validate();
  switch (config.mode) {
    // The only mode here that applies source_threshold; the other two work from the gray frame.
    case IntensityOutputMode::NATIVE:
      return to_pil(source_resampling_override, output_orientation);
    case IntensityOutputMode::SPATIAL_HALFTONE:
      // Only 0 and 255 remain, so the 1-bit form is the exact mirror map.
      return spatial_halftone(to_intensity_image(source_resampling_override, output_orientation),
                              config.halftone_algorithm)
          .convert(ImageMode::Bit1);
    case IntensityOutputMode::TEMPORAL_PWM:
      return temporal_pwm_average_preview(
          to_intensity_image(source_resampling_override, output_orientation), config.pwm_slots);
  }
  // Reached only if the mode holds a value outside the listed cases.
  throw ValueError("unknown intensity output mode");
}

}  // namespace dlpc900::pattern_model
