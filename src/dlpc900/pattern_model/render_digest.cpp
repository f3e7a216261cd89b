// The digest of what a pattern's 8-bit frame depends on. Every field goes in with its kind and
// length, so two different inputs never feed the same bytes; fields that play no part in the
// frame (names, notes) go in too, which costs a remembered result now and then but can never
// make two different frames share a digest.

#include <bit>
#include <cstring>
#include <filesystem>

#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/pattern_model/pattern.hpp"

namespace dlpc900::pattern_model {

namespace {

class Feed {
 public:
  explicit Feed(support::Sha256& sha) : sha_(sha) {}

  void u64(std::uint64_t v) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    sha_.update(bytes);
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void flag(bool v) { u64(v ? 1 : 0); }
  void text(std::string_view v) {
    u64(v.size());
    sha_.update(v);
  }
  void optional(const std::optional<double>& v) {
    flag(v.has_value());
    if (v) f64(*v);
  }

  void value(const support::Value& v) {
    using Kind = support::Value::Kind;
    if (v.is_big_int()) {
      u64(100);
      text(v.int_text());
      return;
    }
    u64(static_cast<std::uint64_t>(v.kind()));
    switch (v.kind()) {
      case Kind::Null:
        break;
      case Kind::Bool:
        flag(v.as_bool());
        break;
      case Kind::Int:
        i64(v.as_int());
        break;
      case Kind::Float:
        f64(v.as_double());
        break;
      case Kind::Text:
        text(v.as_text());
        break;
      case Kind::List:
        u64(v.as_list().size());
        for (const support::Value& item : v.as_list()) value(item);
        break;
      case Kind::Map:
        u64(v.as_map().size());
        for (const auto& [key, item] : v.as_map()) {
          value(key);
          value(item);
        }
        break;
      case Kind::Timestamp:
        text(v.as_timestamp().text);
        flag(v.as_timestamp().has_time);
        break;
    }
  }

  void layer(const ProjectedImageLayer& l) {
    text(l.path);
    text(l.name);
    i64(l.threshold);
    flag(l.invert);
    i64(l.x);
    i64(l.y);
    i64(l.width);
    i64(l.height);
    flag(l.lock_aspect);
    text(l.resampling);
    text(l.transform_mode);
    f64(l.rotation_deg);
    optional(l.rotation_center_x);
    optional(l.rotation_center_y);
    flag(l.visible);
    flag(l.locked);
    value(l.pixel_paint_mask);
    value(l.pixel_erase_mask);
  }

 private:
  support::Sha256& sha_;
};

}  // namespace

std::optional<support::Sha256Digest> Pattern::render_digest(
    const OrientationArg& output_orientation) const {
  try {
    support::Sha256 sha;
    Feed feed(sha);
    feed.text("quorvel-pattern-frame-v1");
    feed.u64(static_cast<std::uint64_t>(output_orientation.resolve()));

    const std::vector<ProjectedImageLayer> layers = projected_layers_for_render();
    feed.u64(layers.size());
    for (const ProjectedImageLayer& layer : layers) {
      feed.layer(layer);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(layer.path, ec)) return std::nullopt;
      const SourceIdentity identity = _source_cache_identity(layer.path);
      feed.text(identity.path);
      feed.i64(identity.mtime_ns);
      feed.i64(identity.size);
      feed.u64(identity.device);
      feed.u64(identity.inode);
      feed.i64(identity.ctime_ns);
    }

    feed.u64(rois.size());
    for (const ROIPtr& roi : rois) {
      feed.text(roi->shape);
      feed.value(support::Value(roi->snapshot_state()));
    }
    feed.text(live_boolean_operation);
    feed.u64(live_boolean_roi_indexes.size());
    for (const std::int64_t index : live_boolean_roi_indexes) feed.i64(index);
    feed.flag(live_boolean_primary_index.has_value());
    feed.i64(live_boolean_primary_index.value_or(0));
    feed.flag(background_image_path.has_value());
    feed.text(background_image_path.value_or(std::string()));
    return sha.digest();
  } catch (...) {
    // Whatever keeps the inputs from being named also keeps a remembered result from applying.
    return std::nullopt;
  }
}

}  // namespace dlpc900::pattern_model
