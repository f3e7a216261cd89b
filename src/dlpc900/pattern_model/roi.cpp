#include "dlpc900/pattern_model/roi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/resample.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

using support::char_count;
using support::char_prefix;
using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

namespace {

constexpr std::int64_t kMaxX = DMD_FRAME_WIDTH - 1;
constexpr std::int64_t kMaxY = DMD_FRAME_HEIGHT - 1;

std::int64_t R(double v) { return support::round_half_even_int(v); }

// Runs of white space collapsed to one space, ends trimmed (" ".join(text.split())).
std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = support::space_length_at(s, i)) {
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(s[i++]);
  }
  return out;
}

// A numeric parameter (int or float) as double; missing: KeyError, other kinds: TypeError.
double pnum(const Map& p, std::string_view key) {
  const Value* v = p.find(key);
  if (!v) throw KeyError(std::string(key));
  if (!v->is_number()) throw TypeError("ROI 参数 " + std::string(key) + " 必须是数值");
  return v->as_double();
}

// int() of a numeric parameter.
std::int64_t pint(const Map& p, std::string_view key) {
  const Value* v = p.find(key);
  if (v && v->is_int()) return v->as_int();
  const double d = pnum(p, key);
  if (!std::isfinite(d)) throw ValueError("ROI 参数 " + std::string(key) + " 必须是整数");
  return static_cast<std::int64_t>(std::trunc(d));
}

bool is_pair_of_numbers(const Value& v) {
  return v.is_list() && v.as_list().size() == 2 && v.as_list()[0].is_number() &&
         v.as_list()[1].is_number();
}

Value shifted(const Value& v, std::int64_t d) {
  if (v.is_int()) return Value(v.as_int() + d);
  if (v.is_float()) return Value(v.as_double() + double(d));
  throw TypeError("ROI 坐标必须是数值");
}

std::string shape_repr(const std::string& shape) { return support::repr_value(shape); }

const Value& get(const Map& m, std::string_view key) {
  static const Value null;
  const Value* v = m.find(key);
  return v ? *v : null;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

bool int_in(const Value& v, std::int64_t lo, std::int64_t hi) {
  return v.is_int() && v.as_int() >= lo && v.as_int() <= hi;
}

Image new_frame() { return Image(DMD_FRAME_WIDTH, DMD_FRAME_HEIGHT, ImageMode::Bit1); }

std::optional<double> optional_number(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (!v.is_number()) throw TypeError(std::string("must be a number, not ") + v.type_name());
  return v.as_double();
}

std::int64_t as_int(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    if (!std::isfinite(v.as_double())) throw ValueError("cannot convert float to integer");
    return static_cast<std::int64_t>(std::trunc(v.as_double()));
  }
  if (v.is_text()) {
    try {
      std::size_t used = 0;
      const std::int64_t n = std::stoll(v.as_text(), &used);
      if (used == v.as_text().size()) return n;
    } catch (const std::exception&) {
    }
    throw ValueError("invalid literal for int() with base 10: " + support::repr_value(v.as_text()));
  }
  throw TypeError(std::string("int() argument must be a number, not ") + v.type_name());
}

double as_float(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  throw TypeError(std::string("float() argument must be a number, not ") + v.type_name());
}

Value optional_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

}  // namespace

double gray_to_intensity_percent(std::int64_t gray) {
  if (gray < 0 || gray > 255) throw ValueError("ROI 灰度必须位于 0..255");
  return double(gray) * 100.0 / 255.0;
}

int intensity_percent_to_gray(double percent) {
  if (!std::isfinite(percent) || percent < 0 || percent > 100)
    throw ValueError("ROI 相对强度必须位于 0..100%");
  const double g = std::floor(percent * 255.0 / 100.0 + 0.5);
  return static_cast<int>(std::clamp(g, 0.0, 255.0));
}

ROI::ROI(std::string shape_, Map params_) : shape(std::move(shape_)), params(std::move(params_)) {}

void ROI::set_ui_scale_percent(double value) {
  ui_scale_percent_ = std::isnan(value) ? 100.0 : std::clamp(value, 1.0, 1000.0);
}

// ---- validation ---------------------------------------------------------------------------------

void validate_roi_name(std::string_view name) {
  if (char_count(name) > 128) throw ValueError("ROI 名称不能超过 128 个字符");
}

void ROI::validate() {
  validate_roi_name(name);
  if (gray_value < 0 || gray_value > 255) throw ValueError("ROI 灰度必须位于 0..255");
  if (requested_intensity_percent &&
      !(std::isfinite(*requested_intensity_percent) && *requested_intensity_percent >= 0 &&
        *requested_intensity_percent <= 100))
    throw ValueError("ROI 请求相对强度必须位于 0..100%");
  if (linearize_relative_intensity && !requested_intensity_percent)
    throw ValueError("启用实测线性校正时必须保存请求相对强度");
  if (char_count(calibration_id) > 128) throw ValueError("ROI 光学校准 ID 不能超过 128 个字符");
  if (target_irradiance_mw_mm2 && *target_irradiance_mw_mm2 < 0)
    throw ValueError("目标辐照度不能为负数");
  if (target_power_mw && *target_power_mw < 0) throw ValueError("目标功率不能为负数");
  if (char_count(notes) > 1000) throw ValueError("ROI 备注不能超过 1000 个字符");
  if (char_count(group_id) > 128) throw ValueError("ROI 分组 ID 不能超过 128 个字符");
  if (char_count(group_name) > 128) throw ValueError("ROI 分组名称不能超过 128 个字符");
  if (!group_name.empty() && group_id.empty()) throw ValueError("ROI 分组名称必须关联非空分组 ID");
  rotation_deg = _normalize_angle(rotation_deg);
  if (rotation_center_x && !std::isfinite(*rotation_center_x))
    throw ValueError("旋转中心 X必须是有限数值");
  if (rotation_center_y && !std::isfinite(*rotation_center_y))
    throw ValueError("旋转中心 Y必须是有限数值");
  if (!params.is_map()) throw TypeError("ROI params must be a mapping");
  if (shape == "circle") return validate_circle();
  if (shape == "rect") return validate_rect();
  if (shape == "polygon") return validate_polygon();
  if (shape == "mask") return validate_mask();
  throw ValueError("未知 ROI 类型: " + shape_repr(shape));
}

void ROI::check_rotated_bounds(const char* message) const {
  const Bounds b = _bounds_for_points(transformed_vertices());
  if (b[0] < 0 || b[1] < 0 || b[2] > kMaxX || b[3] > kMaxY) throw ValueError(message);
}

void ROI::validate_circle() const {
  const Map& p = param_map();
  const std::int64_t cx = _require_int(p, "cx");
  const std::int64_t cy = _require_int(p, "cy");
  const std::int64_t r = _require_int(p, "radius");
  if (r < 1) throw ValueError("圆半径必须大于或等于 1 像素");
  // cx - r >= 0 and cx + r <= kMaxX, arranged so that no value a file can hold overflows.
  if (cx < r || cy < r || cx > kMaxX - r || cy > kMaxY - r)
    throw ValueError("圆形 ROI 超出 1920×1080 DMD 有效范围");
}

void ROI::validate_rect() const {
  const Map& p = param_map();
  for (const char* key : {"x", "y", "w", "h"}) _require_int(p, key);
  if (p.at("w").as_int() < 1 || p.at("h").as_int() < 1)
    throw ValueError("矩形宽度和高度必须大于或等于 1 像素");
  check_rotated_bounds("矩形 ROI 超出 1920×1080 DMD 有效范围");
}

void ROI::validate_polygon() const {
  const Value& vertices = get(param_map(), "vertices");
  if (!vertices.is_list() || vertices.as_list().size() < 3)
    throw ValueError("多边形至少需要 3 个顶点");
  int i = 0;
  for (const Value& v : vertices.as_list()) {
    ++i;
    const std::string n = std::to_string(i);
    if (!v.is_list() || v.as_list().size() != 2)
      throw ValueError("第 " + n + " 个顶点必须是 x,y 坐标");
    const Value& x = v.as_list()[0];
    const Value& y = v.as_list()[1];
    if (!x.is_int() || !y.is_int()) throw ValueError("第 " + n + " 个顶点坐标必须是整数");
    if (x.as_int() < 0 || x.as_int() > kMaxX || y.as_int() < 0 || y.as_int() > kMaxY)
      throw ValueError("第 " + n + " 个顶点超出 DMD 有效范围");
  }
  check_rotated_bounds("旋转后的多边形超出 DMD 有效范围");
}

void ROI::validate_mask() const {
  const Map& p = param_map();
  for (const char* key : {"x", "y", "w", "h"}) _require_int(p, key);
  const ImagePtr mask = _mask_image_from_params(p);
  const Value& kind = get(p, "source_kind");
  if (!kind.is_null()) {
    if (kind.is_text() && kind.as_text() == "text") {
      const Value& text = get(p, "text");
      if (!text.is_text() || support::py_blank(text.as_text()))
        throw ValueError("文字 ROI 内容不能为空");
      if (char_count(text.as_text()) > 500) throw ValueError("文字 ROI 内容不能超过 500 个字符");
      const Value& font = get(p, "font_family");
      if (!font.is_text() || support::py_blank(font.as_text()) || char_count(font.as_text()) > 128)
        throw ValueError("文字 ROI 字体名称无效");
      if (!int_in(get(p, "font_size_px"), 4, 600))
        throw ValueError("文字 ROI 字号必须位于 4..600 像素");
      if (!get(p, "bold").is_bool()) throw ValueError("文字 ROI 粗体状态无效");
      const Value& align = get(p, "alignment");
      if (!align.is_text() ||
          (align.as_text() != "left" && align.as_text() != "right" && align.as_text() != "center"))
        throw ValueError("文字 ROI 对齐方式无效");
      if (!int_in(get(p, "threshold"), 1, 254)) throw ValueError("文字 ROI 阈值必须位于 1..254");
      if (!int_in(get(p, "line_spacing_px"), 0, 200))
        throw ValueError("文字 ROI 行间距必须位于 0..200");
    } else {
      if (!kind.is_text() ||
          (kind.as_text() != "line" && kind.as_text() != "point" && kind.as_text() != "freehand"))
        throw ValueError("像素蒙版轨迹类型无效");
      if (!int_in(get(p, "stroke_width"), 1, 511)) throw ValueError("轨迹 ROI 笔宽必须位于 1..511");
      const Value& pts = get(p, "path_points");
      if (!pts.is_list() || pts.as_list().empty() ||
          static_cast<std::int64_t>(pts.as_list().size()) > MAX_FREEHAND_POINTS)
        throw ValueError("轨迹 ROI 中心线点数无效");
      const double w = double(mask->width()), h = double(mask->height());
      int i = 0;
      for (const Value& pt : pts.as_list()) {
        ++i;
        const std::string n = std::to_string(i);
        if (!is_pair_of_numbers(pt) || !std::isfinite(pt.as_list()[0].as_double()) ||
            !std::isfinite(pt.as_list()[1].as_double()))
          throw ValueError("轨迹 ROI 第 " + n + " 个中心线点无效");
        const double x = pt.as_list()[0].as_double(), y = pt.as_list()[1].as_double();
        if (!(x >= 0 && x < w && y >= 0 && y < h))
          throw ValueError("轨迹 ROI 第 " + n + " 个中心线点超出像素蒙版范围");
      }
      if (kind.as_text() == "line" && pts.as_list().size() != 2)
        throw ValueError("线段 ROI 必须保存两个端点");
    }
  }
  check_rotated_bounds("像素蒙版 ROI 超出 1920×1080 DMD 有效范围");
}

// ---- label and snapshots ------------------------------------------------------------------------

std::string ROI::label() const {
  const Map& p = param_map();
  std::string geometry;
  auto s = [&](std::string_view key) { return support::py_str(get(p, key)); };
  if (shape == "circle") {
    geometry = "圆  (" + s("cx") + "," + s("cy") + ")  r=" + s("radius");
  } else if (shape == "rect") {
    geometry = "矩形 (" + s("x") + "," + s("y") + ")  " + s("w") + "×" + s("h");
  } else if (shape == "polygon") {
    const Value& v = get(p, "vertices");
    geometry = "多边形 " + std::to_string(v.is_list() ? v.as_list().size() : 0) + " 顶点";
  } else if (shape == "mask") {
    const Value& kind = get(p, "source_kind");
    const std::string k = kind.is_text() ? kind.as_text() : "";
    const std::string width = p.contains("stroke_width") ? s("stroke_width") : "1";
    const std::string box = " (" + s("x") + "," + s("y") + ")  " + s("w") + "×" + s("h");
    if (k == "point") {
      geometry = "单点 ROI  笔宽 " + width + "px";
    } else if (k == "line") {
      geometry = "线段 ROI  笔宽 " + width + "px";
    } else if (k == "freehand") {
      const Value& pts = get(p, "path_points");
      geometry = "自由曲线 " + std::to_string(pts.is_list() ? pts.as_list().size() : 0) +
                 " 点  笔宽 " + width + "px";
    } else if (k == "text") {
      const std::string text = collapse_spaces(support::py_str(get(p, "text")));
      std::string preview = char_prefix(text, 18);
      if (preview.size() < text.size()) preview += "…";
      geometry = "文字“" + preview + "”" + box;
    } else {
      geometry = "像素蒙版" + box;
    }
  } else {
    geometry = "未知 " + shape;
  }
  std::vector<std::string> states;
  if (!enabled) states.push_back("禁用");
  if (locked) states.push_back("锁定");
  if (!on)
    states.push_back("清除");
  else if (gray_value != 255)
    states.push_back("灰度 " + std::to_string(gray_value));
  if (!calibration_id.empty()) states.push_back("标定 " + calibration_id);
  if (!group_id.empty())
    states.push_back(!group_name.empty() ? group_name : "分组 " + char_prefix(group_id, 8));
  const double rot = py_mod(rotation_deg, 360.0);
  if (shape != "circle" && rot != 0) states.push_back(support::format("旋转 %g°", rot));
  std::string out = name.empty() ? "" : name + " · ";
  out += geometry;
  if (!states.empty()) {
    out += " [";
    for (std::size_t i = 0; i < states.size(); ++i) out += (i ? " / " : "") + states[i];
    out += "]";
  }
  return out;
}

Map ROI::snapshot_state() const {
  Map m;
  m.set("name", name);
  m.set("enabled", enabled);
  m.set("locked", locked);
  m.set("on", on);
  m.set("gray_value", gray_value);
  m.set("requested_intensity_percent", optional_value(requested_intensity_percent));
  m.set("linearize_relative_intensity", linearize_relative_intensity);
  m.set("calibration_id", calibration_id);
  m.set("target_irradiance_mw_mm2", optional_value(target_irradiance_mw_mm2));
  m.set("target_power_mw", optional_value(target_power_mw));
  m.set("notes", notes);
  m.set("rotation_deg", rotation_deg);
  m.set("rotation_center_x", optional_value(rotation_center_x));
  m.set("rotation_center_y", optional_value(rotation_center_y));
  m.set("group_id", group_id);
  m.set("group_name", group_name);
  m.set("params", params);
  m.set("ui_scale_percent", ui_scale_percent_);
  return m;
}

void ROI::restore_state(const Map& state) {
  const ROI defaults;
  auto text = [&](std::string_view key, const std::string& def) {
    const Value* v = state.find(key);
    return v ? support::py_str(*v) : def;
  };
  auto flag = [&](std::string_view key, bool def) {
    const Value* v = state.find(key);
    return v ? v->truthy() : def;
  };
  auto optional = [&](std::string_view key) {
    const Value* v = state.find(key);
    return v ? optional_number(*v) : std::nullopt;
  };
  // Everything is converted before anything is assigned, so a bad snapshot changes nothing.
  const Value& new_params = state.at("params");
  const Value* gray = state.find("gray_value");
  const std::int64_t new_gray = gray ? as_int(*gray) : defaults.gray_value;
  const Value* rot = state.find("rotation_deg");
  const double new_rotation = _normalize_angle(rot ? as_float(*rot) : 0.0);
  const auto requested = optional("requested_intensity_percent");
  const auto irradiance = optional("target_irradiance_mw_mm2");
  const auto power = optional("target_power_mw");
  const auto pivot_x = optional("rotation_center_x");
  const auto pivot_y = optional("rotation_center_y");
  double scale = 100.0;
  if (const Value* v = state.find("ui_scale_percent"); v && v->is_number()) scale = v->as_double();

  name = text("name", defaults.name);
  enabled = flag("enabled", defaults.enabled);
  locked = flag("locked", defaults.locked);
  on = flag("on", defaults.on);
  gray_value = new_gray;
  requested_intensity_percent = requested;
  linearize_relative_intensity =
      flag("linearize_relative_intensity", defaults.linearize_relative_intensity);
  calibration_id = text("calibration_id", defaults.calibration_id);
  target_irradiance_mw_mm2 = irradiance;
  target_power_mw = power;
  notes = text("notes", defaults.notes);
  rotation_deg = new_rotation;
  rotation_center_x = pivot_x;
  rotation_center_y = pivot_y;
  group_id = text("group_id", defaults.group_id);
  group_name = text("group_name", defaults.group_name);
  params = new_params;
  set_ui_scale_percent(scale);
}

// ---- pivot and vertices -------------------------------------------------------------------------

bool ROI::is_rotated() const { return py_mod(rotation_deg, 360.0) != 0.0; }

std::vector<PointF> ROI::polygon_vertices() const {
  std::vector<PointF> out;
  const Value& v = get(param_map(), "vertices");
  if (!v.is_list()) return out;
  for (const Value& pt : v.as_list()) {
    if (!is_pair_of_numbers(pt)) throw ValueError("多边形顶点必须是 x,y 坐标");
    out.push_back({pt.as_list()[0].as_double(), pt.as_list()[1].as_double()});
  }
  return out;
}

PointF ROI::geometry_center() const {
  const Map& p = param_map();
  if (shape == "circle") return {pnum(p, "cx"), pnum(p, "cy")};
  if (shape == "rect" || shape == "mask")
    return {pnum(p, "x") + (pnum(p, "w") - 1) / 2, pnum(p, "y") + (pnum(p, "h") - 1) / 2};
  if (shape == "polygon") {
    const auto vs = polygon_vertices();
    if (vs.empty()) return {0, 0};
    double sx = 0, sy = 0;
    for (const auto& v : vs) {
      sx += v.x;
      sy += v.y;
    }
    return {sx / double(vs.size()), sy / double(vs.size())};
  }
  return {0, 0};
}

PointF ROI::rotation_center() const {
  if (rotation_center_x && rotation_center_y) return {*rotation_center_x, *rotation_center_y};
  const PointF g = geometry_center();
  return {rotation_center_x.value_or(g.x), rotation_center_y.value_or(g.y)};
}

std::vector<PointF> ROI::base_vertices() const {
  if (shape == "rect" || shape == "mask") {
    const Map& p = param_map();
    const double x = pnum(p, "x"), y = pnum(p, "y");
    const double x1 = x + pnum(p, "w") - 1, y1 = y + pnum(p, "h") - 1;
    return {{x, y}, {x1, y}, {x1, y1}, {x, y1}};
  }
  if (shape == "polygon") return polygon_vertices();
  return {};
}

std::vector<PointF> ROI::transformed_vertices() const {
  std::vector<PointF> vs = base_vertices();
  if (!is_rotated() || vs.empty()) return vs;
  const PointF c = rotation_center();
  for (auto& v : vs) v = _rotate_point(v.x, v.y, c.x, c.y, rotation_deg);
  return vs;
}

// ---- geometry
// -------------------------------------------------------------------------------------

std::vector<PointF> ROI::path_points() const {
  std::vector<PointF> out;
  if (shape != "mask") return out;
  const Map& p = param_map();
  const Value& pts = get(p, "path_points");
  if (!pts.is_list()) return out;
  for (const Value& pt : pts.as_list())
    if (!is_pair_of_numbers(pt)) return {};
  const double x = pnum(p, "x"), y = pnum(p, "y");
  for (const Value& pt : pts.as_list())
    out.push_back({x + pt.as_list()[0].as_double(), y + pt.as_list()[1].as_double()});
  if (is_rotated()) {
    const PointF c = rotation_center();
    for (auto& v : out) v = _rotate_point(v.x, v.y, c.x, c.y, rotation_deg);
  }
  return out;
}

Bounds ROI::bbox() const {
  const Map& p = param_map();
  // Saturating sums: a record that was never validated may hold any 64-bit value.
  if (shape == "circle") {
    const std::int64_t cx = pint(p, "cx"), cy = pint(p, "cy"), r = pint(p, "radius");
    return {saturating_sub(cx, r), saturating_sub(cy, r), saturating_add(cx, r),
            saturating_add(cy, r)};
  }
  if (shape == "rect" || shape == "mask") {
    if (is_rotated()) return _bounds_for_points(transformed_vertices());
    const std::int64_t x = pint(p, "x"), y = pint(p, "y");
    return {x, y, saturating_add(x, pint(p, "w")), saturating_add(y, pint(p, "h"))};
  }
  if (shape == "polygon") {
    const auto vs = transformed_vertices();
    if (vs.empty()) return {0, 0, 0, 0};
    return _bounds_for_points(vs);
  }
  return {0, 0, 0, 0};
}

bool ROI::contains(std::int64_t px, std::int64_t py) const {
  const Map& p = param_map();
  if (shape == "circle") {
    const std::int64_t dx = px - pint(p, "cx"), dy = py - pint(p, "cy"), r = pint(p, "radius");
    return dx * dx + dy * dy <= r * r;
  }
  if (shape == "rect") {
    if (is_rotated()) return _point_in_polygon(double(px), double(py), transformed_vertices());
    const std::int64_t x = pint(p, "x"), y = pint(p, "y");
    return x <= px && px < x + pint(p, "w") && y <= py && py < y + pint(p, "h");
  }
  if (shape == "polygon") return _point_in_polygon(double(px), double(py), transformed_vertices());
  if (shape == "mask") {
    double qx = double(px), qy = double(py);
    if (is_rotated()) {
      const PointF c = rotation_center();
      const PointF q = _rotate_point(qx, qy, c.x, c.y, -rotation_deg);
      qx = q.x;
      qy = q.y;
    }
    const std::int64_t lx = R(qx - pnum(p, "x")), ly = R(qy - pnum(p, "y"));
    if (lx < 0 || ly < 0 || lx >= pint(p, "w") || ly >= pint(p, "h")) return false;
    const ImagePtr mask = _mask_image_from_params(p);
    if (lx >= mask->width() || ly >= mask->height()) return false;
    return mask->row(static_cast<int>(ly))[lx] != 0;
  }
  return false;
}

std::pair<std::int64_t, std::int64_t> ROI::constrained_translation(std::int64_t dx,
                                                                   std::int64_t dy) const {
  const Bounds b = bbox();
  const bool exclusive = (shape == "rect" || shape == "mask") && !is_rotated();
  const std::int64_t lx = exclusive ? DMD_FRAME_WIDTH : kMaxX;
  const std::int64_t ly = exclusive ? DMD_FRAME_HEIGHT : kMaxY;
  return {std::max(-b[0], std::min(dx, lx - b[2])), std::max(-b[1], std::min(dy, ly - b[3]))};
}

void ROI::move(std::int64_t dx, std::int64_t dy) {
  Map p = param_map();
  if (shape == "circle") {
    p.set("cx", shifted(p.at("cx"), dx));
    p.set("cy", shifted(p.at("cy"), dy));
  } else if (shape == "rect" || shape == "mask") {
    p.set("x", shifted(p.at("x"), dx));
    p.set("y", shifted(p.at("y"), dy));
  } else if (shape == "polygon") {
    List moved;
    for (const Value& v : p.at("vertices").as_list()) {
      if (!v.is_list() || v.as_list().size() != 2) throw ValueError("多边形顶点必须是 x,y 坐标");
      moved.push_back(List{shifted(v.as_list()[0], dx), shifted(v.as_list()[1], dy)});
    }
    p.set("vertices", std::move(moved));
  }
  params = std::move(p);
  if (rotation_center_x) rotation_center_x = *rotation_center_x + double(dx);
  if (rotation_center_y) rotation_center_y = *rotation_center_y + double(dy);
}

void ROI::uniformly_scale_about(double factor, PointF o) {
  if (!std::isfinite(factor) || !(factor > 0))
    throw ValueError("整体缩放比例必须是大于 0 的有限数值");
  auto S = [&](PointF q) {
    return IntPoint{R(o.x + (q.x - o.x) * factor), R(o.y + (q.y - o.y) * factor)};
  };
  Map p = param_map();
  if (shape == "circle") {
    const IntPoint c = S({pnum(p, "cx"), pnum(p, "cy")});
    p.set("cx", c.x);
    p.set("cy", c.y);
    p.set("radius", std::max<std::int64_t>(1, R(pnum(p, "radius") * factor)));
  } else if (shape == "rect" || shape == "mask") {
    const IntPoint c = S(geometry_center());
    const std::int64_t w = std::max<std::int64_t>(1, R(pnum(p, "w") * factor));
    const std::int64_t h = std::max<std::int64_t>(1, R(pnum(p, "h") * factor));
    const std::int64_t x = R(double(c.x) - double(w - 1) / 2);
    const std::int64_t y = R(double(c.y) - double(h - 1) / 2);
    if (shape == "mask") {
      p = _resize_mask_params(p, x, y, w, h);
    } else {
      p.set("x", x);
      p.set("y", y);
      p.set("w", w);
      p.set("h", h);
    }
  } else if (shape == "polygon") {
    List scaled;
    for (const PointF& v : polygon_vertices()) {
      const IntPoint q = S(v);
      scaled.push_back(List{q.x, q.y});
    }
    p.set("vertices", std::move(scaled));
  } else {
    throw ValueError("未知 ROI 类型: " + shape_repr(shape));
  }
  params = std::move(p);
  if (rotation_center_x) rotation_center_x = o.x + (*rotation_center_x - o.x) * factor;
  if (rotation_center_y) rotation_center_y = o.y + (*rotation_center_y - o.y) * factor;
}

std::vector<IntPoint> ROI::uniformly_scaled_polygon_vertices(double factor) const {
  if (shape != "polygon") throw ValueError("整体等比例缩放仅适用于多边形 ROI");
  return _uniformly_scaled_vertices(polygon_vertices(), factor, rotation_center());
}

Image ROI::geometry_mask() const {
  Image frame = new_frame();
  const Map& p = param_map();
  if (shape == "circle") {
    // Clamped far beyond the frame so that absurd, unvalidated values cannot overflow.
    auto clamp = [](std::int64_t v) {
      return int(std::clamp<std::int64_t>(v, -100000000, 100000000));
    };
    support::fill_disc(frame, clamp(pint(p, "cx")), clamp(pint(p, "cy")), clamp(pint(p, "radius")),
                       255);
  } else if (shape == "rect" && !is_rotated()) {
    auto clamp = [](std::int64_t v) { return int(std::clamp<std::int64_t>(v, -1, 100000)); };
    const std::int64_t x = pint(p, "x"), y = pint(p, "y");
    support::fill_rect(frame, clamp(x), clamp(y), clamp(x + pint(p, "w") - 1),
                       clamp(y + pint(p, "h") - 1), 255);
  } else if (shape == "rect" || shape == "polygon") {
    std::vector<std::pair<double, double>> pts;
    for (const PointF& v : transformed_vertices()) pts.emplace_back(double(R(v.x)), double(R(v.y)));
    support::fill_polygon(frame, pts, 255);
  } else if (shape == "mask") {
    const ImagePtr mask = _mask_image_from_params(p);
    if (!is_rotated()) {
      const std::int64_t x = pint(p, "x"), y = pint(p, "y");
      if (x < DMD_FRAME_WIDTH && y < DMD_FRAME_HEIGHT && x + mask->width() > 0 &&
          y + mask->height() > 0)
        frame.paste(*mask, static_cast<int>(x), static_cast<int>(y));
    } else {
      const double w = mask->width(), h = mask->height();
      const PointF g{pnum(p, "x") + (w - 1) / 2, pnum(p, "y") + (h - 1) / 2};
      const PointF c = rotation_center();
      const PointF gr = _rotate_point(g.x, g.y, c.x, c.y, rotation_deg);
      const auto plan = raster::plan_rotation(mask->width(), mask->height(), rotation_deg);
      raster::paste_rotated(
          frame, mask->width(), mask->height(), rotation_deg, R(gr.x - plan.width / 2.0),
          R(gr.y - plan.height / 2.0), raster::Sampling::Nearest,
          [&](int x0, int y0, int x1, int y1) { return mask->crop(x0, y0, x1 - x0, y1 - y0); });
    }
  } else {
    throw ValueError("unknown ROI shape: " + shape_repr(shape));
  }
  return frame;
}

FreehandFillAnalysis ROI::freehand_fill_analysis() const {
  const Value& kind = get(param_map(), "source_kind");
  if (shape != "mask" || !kind.is_text() || kind.as_text() != "freehand")
    throw ValueError("只有自由手绘 ROI 可以填充封闭区域");
  const auto pts = path_points();
  std::vector<IntPoint> distinct;
  for (const auto& q : pts) {
    const IntPoint r{R(q.x), R(q.y)};
    if (std::find(distinct.begin(), distinct.end(), r) == distinct.end()) distinct.push_back(r);
    if (distinct.size() >= 3) break;
  }
  if (pts.size() < 3 || distinct.size() < 3)
    throw ValueError("自由手绘轮廓至少需要 3 个不同的轨迹点");
  FreehandFillAnalysis a;
  a.gap_px = std::hypot(pts.back().x - pts.front().x, pts.back().y - pts.front().y);
  for (std::size_t i = 1; i < pts.size(); ++i)
    a.path_length_px += std::hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y);
  const Value& sw = get(param_map(), "stroke_width");
  const double w = sw.is_number() ? sw.as_double() : 1.0;
  a.visibly_closed_px = std::max(1.5, w);
  a.auto_close_limit_px = std::min(160.0, std::max({12.0, 3 * w, 0.05 * a.path_length_px}));
  a.visibly_closed = a.gap_px <= a.visibly_closed_px;
  return a;
}

Map ROI::filled_freehand_params() const {
  const FreehandFillAnalysis a = freehand_fill_analysis();
  Image frame = new_frame();
  std::vector<std::pair<double, double>> outline;
  for (const auto& q : path_points()) outline.emplace_back(double(R(q.x)), double(R(q.y)));
  support::fill_polygon(frame, outline, 255);
  const Image stroke = geometry_mask();
  for (std::size_t i = 0; i < frame.size_bytes(); ++i) frame.data()[i] |= stroke.data()[i];
  Map out = _encode_mask_params(frame);
  out.set("filled_from", "freehand");
  out.set("closure_gap_px", std::nearbyint(a.gap_px * 1000.0) / 1000.0);
  return out;
}

Image ROI::apply(const Image& frame) const {
  if (frame.mode() != ImageMode::Bit1)
    throw ValueError("pattern must be 1-bit ('1' mode), got '" + std::string(frame.mode_name()) +
                     "'");
  if (frame.width() != DMD_FRAME_WIDTH || frame.height() != DMD_FRAME_HEIGHT)
    throw ValueError("pattern must be 1920x1080, got " + frame.size_text());
  if (!enabled) return frame;
  const Image cover = geometry_mask();
  Image out = frame;
  const std::uint8_t value = on ? 255 : 0;
  for (std::size_t i = 0; i < out.size_bytes(); ++i)
    if (cover.data()[i]) out.data()[i] = value;
  return out;
}

// ---- strokes and mask resize
// ----------------------------------------------------------------------

Map _stroke_roi_params(const std::vector<PointF>& points, double stroke_width,
                       std::string_view source_kind) {
  if (source_kind != "line" && source_kind != "point" && source_kind != "freehand")
    throw ValueError("轨迹 ROI 类型必须是 point、line 或 freehand");
  if (!std::isfinite(stroke_width) || std::trunc(stroke_width) < 1 ||
      std::trunc(stroke_width) > 511)
    throw ValueError("轨迹 ROI 笔宽必须位于 1..511 DMD 像素");
  const int width = static_cast<int>(std::trunc(stroke_width));
  if (points.empty() || static_cast<std::int64_t>(points.size()) > MAX_FREEHAND_POINTS)
    throw ValueError("轨迹 ROI 必须包含 1..10000 个点");
  std::vector<IntPoint> kept;
  int i = 0;
  for (const PointF& q : points) {
    ++i;
    if (!std::isfinite(q.x) || !std::isfinite(q.y))
      throw ValueError("轨迹第 " + std::to_string(i) + " 个点超出 DMD 工作区");
    const IntPoint r{R(q.x), R(q.y)};
    if (r.x < 0 || r.x > kMaxX || r.y < 0 || r.y > kMaxY)
      throw ValueError("轨迹第 " + std::to_string(i) + " 个点超出 DMD 工作区");
    if (!kept.empty() && kept.back() == r) continue;
    kept.push_back(r);
  }
  if (source_kind == "line" && kept.size() != 2) throw ValueError("线段 ROI 必须包含两个不同端点");
  Image frame = new_frame();
  const int r = width / 2;
  if (kept.size() == 1) {
    if (width == 1)
      frame.row(int(kept[0].y))[kept[0].x] = 255;
    else
      support::fill_disc(frame, int(kept[0].x), int(kept[0].y), r, 255);
  } else {
    raster::draw_wide_polyline(frame, kept, width, 255);
    if (width > 1) {
      support::fill_disc(frame, int(kept.front().x), int(kept.front().y), r, 255);
      support::fill_disc(frame, int(kept.back().x), int(kept.back().y), r, 255);
    }
  }
  Map out = _encode_mask_params(frame);
  const std::int64_t ox = out.at("x").as_int(), oy = out.at("y").as_int();
  out.set("source_kind", std::string(source_kind));
  out.set("stroke_width", width);
  List path;
  for (const IntPoint& k : kept) path.push_back(List{k.x - ox, k.y - oy});
  out.set("path_points", std::move(path));
  return out;
}

Map _resize_mask_params(const Map& params, std::int64_t x, std::int64_t y, std::int64_t width,
                        std::int64_t height) {
  if (width < 1 || height < 1) throw ValueError("像素蒙版宽度和高度必须大于 0");
  // Sizes beyond the DMD would fail validation anyway; refusing them here keeps a runaway scale
  // factor from allocating a huge mask first.
  if (width > DMD_FRAME_WIDTH) throw ValueError("像素蒙版宽度必须位于 1..1920");
  if (height > DMD_FRAME_HEIGHT) throw ValueError("像素蒙版高度必须位于 1..1080");
  const ImagePtr mask = _mask_image_from_params(params);
  const std::int64_t old_w = mask->width(), old_h = mask->height();
  const std::string data = (old_w == width && old_h == height)
                               ? _pack_mask_data(*mask)
                               : _pack_mask_data(support::resize(*mask, int(width), int(height),
                                                                 support::Resampling::NEAREST));
  Map out;
  out.set("encoding", std::string(MASK_ROI_ENCODING));
  out.set("x", x);
  out.set("y", y);
  out.set("w", width);
  out.set("h", height);
  out.set("data", data);
  for (const auto& [k, v] : params) {
    if (k.is_text() && out.contains(k.as_text())) continue;
    out.set_item(k, v);
  }
  if (const Value* pts = out.find("path_points"); pts && pts->is_list()) {
    const double sx = double(width - 1) / double(std::max<std::int64_t>(1, old_w - 1));
    const double sy = double(height - 1) / double(std::max<std::int64_t>(1, old_h - 1));
    List scaled;
    for (const Value& pt : pts->as_list()) {
      if (!is_pair_of_numbers(pt)) continue;
      scaled.push_back(
          List{R(pt.as_list()[0].as_double() * sx), R(pt.as_list()[1].as_double() * sy)});
    }
    out.set("path_points", std::move(scaled));
  }
  if (const Value* sw = out.find("stroke_width"); sw && sw->is_number()) {
    const double f = std::sqrt((double(width) / double(std::max<std::int64_t>(1, old_w))) *
                               (double(height) / double(std::max<std::int64_t>(1, old_h))));
    out.set("stroke_width", std::max<std::int64_t>(1, R(sw->as_double() * f)));
  }
  return out;
}

}  // namespace dlpc900::pattern_model
