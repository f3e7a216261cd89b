#pragma once
// The project-wide physical output orientation, applied last to every finished device frame and
// never to stored geometry. Each transform keeps the 1920 x 1080 size, needs no interpolation and
// is its own inverse.

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

enum class OutputOrientation { ORIGINAL, FLIP_HORIZONTAL, FLIP_VERTICAL, ROTATE_180 };

// The stored value: "original", "flip_horizontal", "flip_vertical", "rotate_180".
std::string_view output_orientation_value(OutputOrientation orientation);

// Combo-box entries in display order.
inline constexpr std::array<std::pair<OutputOrientation, std::string_view>, 4>
    OUTPUT_ORIENTATION_LABELS = {{
        {OutputOrientation::ORIGINAL, "不补偿（原始 DMD 数据）"},
        {OutputOrientation::FLIP_HORIZONTAL, "上传前水平翻转（左右镜像）"},
        {OutputOrientation::FLIP_VERTICAL, "上传前垂直翻转（上下镜像）"},
        {OutputOrientation::ROTATE_180, "上传前旋转 180°（当前设备推荐）"},
    }};

inline constexpr OutputOrientation DEFAULT_OUTPUT_COMPENSATION = OutputOrientation::ROTATE_180;

// A member is returned unchanged; any other value is turned into text (Python's str(), so None
// reads "None") and looked up by value (member names are not values). No match raises ValueError
// "不支持的全局投影方向: '<text>'；允许值：original, flip_horizontal, flip_vertical, rotate_180".
OutputOrientation normalize_output_orientation(OutputOrientation orientation);
OutputOrientation normalize_output_orientation(const support::Value& value);

// The frame transformed for the orientation (any mode). The frame must be 1920 x 1080, else
// ValueError "全局投影方向只能用于 DMD 原生分辨率 1920×1080，当前为 <w>×<h>" (the orientation is
// normalised first). The shared form returns the very same image for ORIGINAL.
support::Image apply_output_orientation(const support::Image& frame, OutputOrientation orientation);
support::Image apply_output_orientation(const support::Image& frame,
                                        const support::Value& orientation);
std::shared_ptr<const support::Image> apply_output_orientation(
    std::shared_ptr<const support::Image> frame, OutputOrientation orientation);

// The point mapping of the orientation (design <-> physical; no range check).
std::pair<int, int> transform_dmd_point(int x, int y, OutputOrientation orientation);
std::pair<int, int> transform_dmd_point(int x, int y, const support::Value& orientation);

}  // namespace dlpc900
