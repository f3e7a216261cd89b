/*
 * Keeps a stack of projected image layers and the placement of the active one on the DMD frame.
 * The active layer is edited through flat source fields, so it exists twice: in those fields,
 * which hold the latest edits, and as an entry of the layer list, which may lag behind. List
 * operations therefore write the fields back before they change the active index and load the
 * newly active entry afterwards. Placement runs from native size through a resolved rectangle to
 * rotated corners and their bounds, which validation tests against the frame. An absent source
 * path means that there is no active image, whatever the other fields hold.
 */
#include "dlpc900/pattern_model/projected_layer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::pattern_model {

using support::Map;
using support::Value;

namespace {

constexpr std::int64_t kFrameW = DMD_FRAME_WIDTH;
constexpr std::int64_t kFrameH = DMD_FRAME_HEIGHT;

// Rounds halves to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
std::int64_t R(double v) { return support::round_half_even_int(v); }

// Text made only of blanks must return early, because substr would throw on a start of npos.
std::string strip(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Booleans and null take their Python spellings, and any type outside these five is refused.
std::string value_text(const Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return support::repr_float(v.as_double());
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_null()) return "None";
  throw TypeError(std::string("cannot convert ") + v.type_name() + " to text");
}

// Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN and infinities are refused
// first because they have no integer value to cast to.
std::int64_t value_int(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    if (!std::isfinite(v.as_double())) throw ValueError("cannot convert float to integer");
    return static_cast<std::int64_t>(std::trunc(v.as_double()));
  }
  throw TypeError(std::string("int() argument must be a number, not ") + v.type_name());
}

// A missing key (null pointer) and a stored null both mean "not set"; a value of the wrong type
// throws instead of being treated as unset.
std::optional<double> value_optional_float(const Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  if (!v->is_number()) throw TypeError(std::string("must be a number, not ") + v->type_name());
  return v->as_double();
}

Value optional_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

bool is_one_of(std::string_view v, auto const& options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// The error_code overload keeps file system errors from throwing their own exception type: a path
// that cannot be examined is reported as not found, like a missing file or a directory.
void require_existing_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw FileNotFoundError("投影图像文件不存在: " + path);
}

}  // namespace

// A blank name falls back to the file name of the path. State notes follow in brackets, joined by
// " / ", and are left out when there are none.
std::string ProjectedImageLayer::label() const {
  std::string text = strip(name);
  if (text.empty()) text = std::filesystem::path(path).filename().string();
  std::vector<std::string> states;
  if (!visible) states.push_back("隐藏");
  if (locked) states.push_back("锁定");
  // Reduced to one turn before display, so -90 shows as 270° and a full turn of 360 shows nothing.
  const double rot = py_mod(rotation_deg, 360.0);
  if (rot != 0) states.push_back(support::format("%g°", rot));
  if (!pixel_paint_mask.is_null() || !pixel_erase_mask.is_null()) states.push_back("像素编辑");
  if (states.empty()) return text;
  text += " [";
  for (std::size_t i = 0; i < states.size(); ++i) text += (i ? " / " : "") + states[i];
  return text + "]";
}

// Floor division matters once the spare space is odd or negative: a spare of -3 pixels gives an
// offset of -2, where plain integer division would give -1.
SourceRect centred_fit_rect(int native_w, int native_h) {
  const auto [w, h] = ImageLayerModel::_fit_size(native_w, native_h);
  return {support::floor_div(kFrameW - w, 2), support::floor_div(kFrameH - h, 2), w, h};
}

// ---- layer list ---------------------------------------------------------------------------------

ProjectedImageLayer ImageLayerModel::layer_from_source_fields() const {
  // Visibility and lock have no source field, so they stay at the defaults of a new layer, and the
  // name is taken from the file stem. Callers that refresh an existing entry must put these three
  // back.
  ProjectedImageLayer l;
  l.path = source_image_path.value_or("");
  l.name = std::filesystem::path(l.path).stem().string();
  l.threshold = source_threshold;
  l.invert = source_invert;
  l.x = source_x;
  l.y = source_y;
  l.width = source_width;
  l.height = source_height;
  l.lock_aspect = source_lock_aspect;
  l.resampling = source_resampling;
  l.transform_mode = source_transform_mode;
  l.rotation_deg = source_rotation_deg;
  l.rotation_center_x = source_rotation_center_x;
  l.rotation_center_y = source_rotation_center_y;
  l.pixel_paint_mask = source_pixel_paint_mask;
  l.pixel_erase_mask = source_pixel_erase_mask;
  return l;
}

std::optional<ProjectedImageLayer> ImageLayerModel::_legacy_layer_snapshot() const {
  if (!source_image_path) return std::nullopt;
  return layer_from_source_fields();
}

// Must copy the same fields that layer_from_source_fields reads. A field missing from either side
// would be lost or carried over to another layer when the selection changes.
void ImageLayerModel::_load_layer_into_legacy(const ProjectedImageLayer& l) {
  source_image_path = l.path;
  source_threshold = l.threshold;
  source_invert = l.invert;
  source_x = l.x;
  source_y = l.y;
  source_width = l.width;
  source_height = l.height;
  source_lock_aspect = l.lock_aspect;
  source_resampling = l.resampling;
  source_transform_mode = l.transform_mode;
  source_rotation_deg = l.rotation_deg;
  source_rotation_center_x = l.rotation_center_x;
  source_rotation_center_y = l.rotation_center_y;
  source_pixel_paint_mask = l.pixel_paint_mask;
  source_pixel_erase_mask = l.pixel_erase_mask;
}

// Turns a pattern that has only source fields into a list of one layer. It does nothing when a
// list exists or no image is set, so each list operation can call it first.
void ImageLayerModel::ensure_image_layer_model() {
  if (!image_layers.empty() || !source_image_path) return;
  image_layers.push_back(layer_from_source_fields());
  active_image_layer_index_ = 0;
}

// Requires a non-empty list, since the clamp needs an upper bound of at least 0. Everything comes
// from the source fields except name, visibility and lock, which only the list entry knows.
ProjectedImageLayer ImageLayerModel::synced_active_entry() const {
  const int index = std::clamp(active_image_layer_index_, 0, int(image_layers.size()) - 1);
  const ProjectedImageLayer& entry = image_layers[std::size_t(index)];
  ProjectedImageLayer fresh = layer_from_source_fields();
  fresh.name = entry.name;
  fresh.visible = entry.visible;
  fresh.locked = entry.locked;
  return fresh;
}

void ImageLayerModel::sync_active_image_layer() {
  // Without a source path the fields describe no image, and writing them back would replace a real
  // entry with one that has an empty path.
  if (image_layers.empty() || !source_image_path) return;
  const int index = std::clamp(active_image_layer_index_, 0, int(image_layers.size()) - 1);
  image_layers[std::size_t(index)] = synced_active_entry();
}

void ImageLayerModel::select_image_layer(std::int64_t index) {
  ensure_image_layer_model();
  // Checked before anything is written back, so a bad index leaves the selection and the fields as
  // they were.
  if (index < 0 || index >= std::int64_t(image_layers.size()))
    throw IndexError("image layer index out of range: " + std::to_string(index));
  // Has to run while the index still names the outgoing layer; after the change its edits would
  // land in the wrong entry.
  sync_active_image_layer();
  active_image_layer_index_ = int(index);
  _load_layer_into_legacy(image_layers[std::size_t(index)]);
}

int ImageLayerModel::add_image_layer(const ProjectedImageLayer& layer) {
  ensure_image_layer_model();
  sync_active_image_layer();
  image_layers.push_back(layer);
  const int index = int(image_layers.size()) - 1;
  // Selecting makes the new layer active and loads its fields. If the list was empty and no path
  // was set, the write-back inside the selection is skipped, so the new entry is not overwritten
  // by blank fields.
  select_image_layer(index);
  return index;
}

bool ImageLayerModel::remove_active_image_layer() {
  ensure_image_layer_model();
  if (image_layers.empty()) return false;
  sync_active_image_layer();
  const int index = std::clamp(active_image_layer_index_, 0, int(image_layers.size()) - 1);
  image_layers.erase(image_layers.begin() + index);
  if (image_layers.empty()) {
    // Clearing the path is what marks the model as having no image. The masks go with it, while
    // position, size and the other settings keep their last values.
    source_image_path.reset();
    source_pixel_paint_mask = Value();
    source_pixel_erase_mask = Value();
    active_image_layer_index_ = 0;
    return true;
  }
  // The layer that moves into the gap becomes active, or the new last one if the end was removed:
  // from three layers, removing index 0 keeps 0, removing index 2 gives 1.
  active_image_layer_index_ = std::min(index, int(image_layers.size()) - 1);
  // Loaded directly rather than through select_image_layer, whose write-back would copy the
  // removed layer's fields over its neighbour.
  _load_layer_into_legacy(image_layers[std::size_t(active_image_layer_index_)]);
  return true;
}

// Exchanges the active layer with the one `direction` places away and keeps it active. A target
// outside the list changes no order and returns the current index.
int ImageLayerModel::reorder_active_image_layer(int direction) {
  ensure_image_layer_model();
  sync_active_image_layer();
  const int index = active_image_layer_index_;
  const std::int64_t target = std::int64_t(index) + direction;
  if (target < 0 || target >= std::int64_t(image_layers.size())) return index;
  std::swap(image_layers[std::size_t(index)], image_layers[std::size_t(target)]);
  active_image_layer_index_ = int(target);
  _load_layer_into_legacy(image_layers[std::size_t(target)]);
  return int(target);
}

// Returns copies of the visible layers in list order. The active one is built from the source
// fields, so unsynced edits are rendered without changing this const object.
std::vector<ProjectedImageLayer> ImageLayerModel::projected_layers_for_render() const {
  std::vector<ProjectedImageLayer> out;
  if (!image_layers.empty()) {
    const int active = source_image_path
                           ? std::clamp(active_image_layer_index_, 0, int(image_layers.size()) - 1)
                           : -1;
    for (int i = 0; i < int(image_layers.size()); ++i) {
      if (!image_layers[std::size_t(i)].visible) continue;
      out.push_back(i == active ? synced_active_entry() : image_layers[std::size_t(i)]);
    }
  } else if (source_image_path) {
    out.push_back(layer_from_source_fields());
  }
  return out;
}

// ---- placement ----------------------------------------------------------------------------------

std::pair<int, int> ImageLayerModel::source_native_size() const {
  if (!source_image_path) throw ValueError("当前图案没有投影图像");
  require_existing_file(*source_image_path);
  const auto info = _projected_source_info(_source_cache_identity(*source_image_path));
  return {info.width, info.height};
}

bool ImageLayerModel::source_is_binary() const {
  if (!source_image_path) return false;
  require_existing_file(*source_image_path);
  return _projected_source_info(_source_cache_identity(*source_image_path)).binary;
}

// Takes the smaller ratio so that both sides fit. A source twice the frame's width and equal to
// its height gets s = 0.5: full width, half height. The minimum of 1 keeps a very thin image from
// rounding to nothing. Both inputs must be above zero.
std::pair<std::int64_t, std::int64_t> ImageLayerModel::_fit_size(std::int64_t w, std::int64_t h) {
  const double s = std::min(double(kFrameW) / double(w), double(kFrameH) / double(h));
  return {std::max<std::int64_t>(1, R(double(w) * s)), std::max<std::int64_t>(1, R(double(h) * s))};
}

// Takes the larger ratio so that no part of the frame stays bare. The same double-width source
// gets s = 1 and overhangs the frame when centred.
std::pair<std::int64_t, std::int64_t> ImageLayerModel::_cover_size(std::int64_t w, std::int64_t h) {
  const double s = std::max(double(kFrameW) / double(w), double(kFrameH) / double(h));
  return {std::max<std::int64_t>(1, R(double(w) * s)), std::max<std::int64_t>(1, R(double(h) * s))};
}

std::optional<SourceRect> ImageLayerModel::resolved_source_rect() const {
  if (!source_image_path) return std::nullopt;
  // A width or height of zero or less means "not placed yet": the stored position is then ignored
  // too, and the image file must be readable to work out the fit. With a stored size the file is
  // not touched.
  if (source_width > 0 && source_height > 0)
    return SourceRect{source_x, source_y, source_width, source_height};
  const auto [w, h] = source_native_size();
  return centred_fit_rect(w, h);
}

// Each axis falls back on its own to the middle of the pixel centres: x = 10 with w = 5 covers 10
// to 14 and gives 12, and w = 4 gives 11.5.
PointF ImageLayerModel::source_rotation_center() const {
  const auto rect = resolved_source_rect();
  if (!rect) return {0, 0};
  const auto [x, y, w, h] = *rect;
  return {source_rotation_center_x.value_or(double(x) + double(w - 1) / 2),
          source_rotation_center_y.value_or(double(y) + double(h - 1) / 2)};
}

std::vector<PointF> ImageLayerModel::source_transformed_vertices() const {
  const auto rect = resolved_source_rect();
  if (!rect) return {};
  const auto [x, y, w, h] = *rect;
  // The far corners are the last pixels covered, hence the -1, which matches the frame limits of
  // kFrameW - 1 and kFrameH - 1 used in the bounds tests.
  const double x0 = double(x), y0 = double(y), x1 = double(x + w - 1), y1 = double(y + h - 1);
  const PointF c = source_rotation_center();
  std::vector<PointF> out;
  for (const PointF& p : {PointF{x0, y0}, PointF{x1, y0}, PointF{x1, y1}, PointF{x0, y1}})
    out.push_back(_rotate_point(p.x, p.y, c.x, c.y, source_rotation_deg));
  return out;
}

std::optional<Bounds> ImageLayerModel::source_transformed_bbox() const {
  const auto vs = source_transformed_vertices();
  if (vs.empty()) return std::nullopt;
  return _bounds_for_points(vs);
}

// An image that fills the frame exactly is not clipped; its bounds must pass the first or last
// pixel on some side.
bool ImageLayerModel::source_transform_is_clipped() const {
  if (!source_image_path) return false;
  const auto b = source_transformed_bbox();
  return b && ((*b)[0] < 0 || (*b)[1] < 0 || (*b)[2] > kFrameW - 1 || (*b)[3] > kFrameH - 1);
}

// Throws on the first broken rule and stores the normalized angle on the way, so it is not a pure
// check. Callers that need the old state back must save it first, as set_source_transform does.
void ImageLayerModel::validate_source_transform() {
  if (!source_image_path) return;
  if (!is_one_of(source_resampling, SOURCE_RESAMPLING_MODES))
    throw ValueError("不支持的图像缩放算法: " + source_resampling);
  if (!is_one_of(source_transform_mode, SOURCE_TRANSFORM_MODES))
    throw ValueError("不支持的图像布局模式: " + source_transform_mode);
  const SourceRect rect = *resolved_source_rect();
  if (rect[2] < 1 || rect[2] > MAX_SOURCE_DIMENSION)
    throw ValueError("投影图像宽度必须为 1..32767");
  if (rect[3] < 1 || rect[3] > MAX_SOURCE_DIMENSION)
    throw ValueError("投影图像高度必须为 1..32767");
  source_rotation_deg = _normalize_angle(source_rotation_deg);
  // Tested before the corners are computed from it, since comparisons with NaN are false and the
  // overlap test could not reject such a bound.
  if (source_rotation_center_x && !std::isfinite(*source_rotation_center_x))
    throw ValueError("旋转中心 X必须是有限数值");
  if (source_rotation_center_y && !std::isfinite(*source_rotation_center_y))
    throw ValueError("旋转中心 Y必须是有限数值");
  const Bounds b = *source_transformed_bbox();
  // Works on the bounding box of the rotated corners. Sharing just the last column or row is
  // enough, so a left bound of exactly kFrameW - 1 passes.
  if (b[0] > kFrameW - 1 || b[1] > kFrameH - 1 || b[2] < 0 || b[3] < 0)
    throw ValueError("旋转后的投影图像必须与 DMD 工作区至少相交 1 个像素");
}

// Holds placement, resampling and pixel masks, but not path, threshold or invert. The index is
// null when there is no list, which restore_source_transform takes as "keep the selection".
Map ImageLayerModel::source_transform_state() const {
  Map m;
  m.set("active_image_layer_index",
        image_layers.empty() ? Value() : Value(active_image_layer_index_));
  m.set("source_x", source_x);
  m.set("source_y", source_y);
  m.set("source_width", source_width);
  m.set("source_height", source_height);
  m.set("source_lock_aspect", source_lock_aspect);
  m.set("source_resampling", source_resampling);
  m.set("source_transform_mode", source_transform_mode);
  m.set("source_rotation_deg", source_rotation_deg);
  m.set("source_rotation_center_x", optional_value(source_rotation_center_x));
  m.set("source_rotation_center_y", optional_value(source_rotation_center_y));
  m.set("source_pixel_paint_mask", source_pixel_paint_mask);
  m.set("source_pixel_erase_mask", source_pixel_erase_mask);
  return m;
}

void ImageLayerModel::restore_source_transform(const Map& state) {
  if (!image_layers.empty()) {
    const Value* index = state.find("active_image_layer_index");
    // The layer is switched before the fields are assigned, because selecting loads that layer's
    // own path, threshold and placement, which would otherwise overwrite the restored values.
    if (index && index->is_int() && index->as_int() >= 0 &&
        index->as_int() < std::int64_t(image_layers.size()) &&
        index->as_int() != active_image_layer_index_)
      select_image_layer(index->as_int());
  }
  // Converted first, assigned after, so that a malformed state changes nothing.
  const std::int64_t x = value_int(state.at("source_x"));
  const std::int64_t y = value_int(state.at("source_y"));
  const std::int64_t w = value_int(state.at("source_width"));
  const std::int64_t h = value_int(state.at("source_height"));
  const bool lock = state.at("source_lock_aspect").truthy();
  const std::string resampling = value_text(state.at("source_resampling"));
  const std::string mode = value_text(state.at("source_transform_mode"));
  // Rotation and its centre may be missing from a state: the angle then becomes 0 and the centre
  // returns to the middle of the image.
  const Value* rot = state.find("source_rotation_deg");
  const double rotation =
      _normalize_angle(rot && !rot->is_null() ? value_optional_float(rot).value() : 0.0);
  const auto cx = value_optional_float(state.find("source_rotation_center_x"));
  const auto cy = value_optional_float(state.find("source_rotation_center_y"));
  static const Value absent;
  source_x = x;
  source_y = y;
  source_width = w;
  source_height = h;
  source_lock_aspect = lock;
  source_resampling = resampling;
  source_transform_mode = mode;
  source_rotation_deg = rotation;
  source_rotation_center_x = cx;
  source_rotation_center_y = cy;
  source_pixel_paint_mask = state.get("source_pixel_paint_mask", absent);
  source_pixel_erase_mask = state.get("source_pixel_erase_mask", absent);
  // Brings the list entry into line with the restored fields.
  sync_active_image_layer();
}

// Applies all values or none. Absent lock, resampling and rotation keep their present values, but
// an absent centre coordinate resets that axis to the image's middle. On success the list entry is
// not updated here; rendering reads the fields, and the next list operation writes them back.
void ImageLayerModel::set_source_transform(std::int64_t x, std::int64_t y, std::int64_t width,
                                           std::int64_t height, std::optional<bool> lock_aspect,
                                           std::optional<std::string> resampling,
                                           std::optional<double> rotation_deg,
                                           std::optional<double> rotation_center_x,
                                           std::optional<double> rotation_center_y,
                                           const std::string& mode) {
  // Taken before the first assignment, so the handler can undo a half-applied change and pass the
  // original error on.
  const Map undo = source_transform_state();
  try {
    source_x = x;
    source_y = y;
    source_width = width;
    source_height = height;
    if (lock_aspect) source_lock_aspect = *lock_aspect;
    if (resampling) source_resampling = *resampling;
    if (rotation_deg) source_rotation_deg = _normalize_angle(*rotation_deg);
    source_rotation_center_x = rotation_center_x;
    source_rotation_center_y = rotation_center_y;
    source_transform_mode = mode;
    validate_source_transform();
  } catch (...) {
    restore_source_transform(undo);
    throw;
  }
}

// Each preset goes through set_source_transform, so it is validated and undone on failure.
// Rotation and resampling are kept, while the rotation centre returns to the image's middle. The
// native size is read first, so even "stretch" needs an existing file.
void ImageLayerModel::apply_source_preset(std::string_view preset) {
  static constexpr std::array<std::string_view, 5> kPresets = {"fit", "cover", "center", "native",
                                                               "stretch"};
  if (!is_one_of(preset, kPresets))
    throw ValueError("不支持的投影图像预设: " + std::string(preset));
  const auto [nw, nh] = source_native_size();
  auto centred = [&](std::int64_t w, std::int64_t h, std::optional<bool> lock,
                     const std::string& mode) {
    set_source_transform(support::floor_div(kFrameW - w, 2), support::floor_div(kFrameH - h, 2), w,
                         h, lock, std::nullopt, std::nullopt, std::nullopt, std::nullopt, mode);
  };
  if (preset == "fit") {
    const auto [w, h] = _fit_size(nw, nh);
    centred(w, h, true, "fit");
  } else if (preset == "cover") {
    const auto [w, h] = _cover_size(nw, nh);
    centred(w, h, true, "cover");
  } else if (preset == "native") {
    // Never enlarges. Only a side above MAX_SOURCE_DIMENSION brings the scale below 1, and both
    // sides then shrink together; the casts keep the divisions from being done in integers.
    const double s =
        std::min({1.0, double(MAX_SOURCE_DIMENSION) / nw, double(MAX_SOURCE_DIMENSION) / nh});
    centred(std::max<std::int64_t>(1, R(nw * s)), std::max<std::int64_t>(1, R(nh * s)), true,
            "native");
  } else if (preset == "stretch") {
    set_source_transform(0, 0, kFrameW, kFrameH, false, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, "stretch");
  } else {
    // "center" moves the image without resizing it, keeps the aspect lock and records the mode as
    // "custom".
    const SourceRect rect = *resolved_source_rect();
    centred(rect[2], rect[3], std::nullopt, "custom");
  }
}

}  // namespace dlpc900::pattern_model
