#include "dlpc900/pattern_model/layer_render.hpp"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <vector>

#include "dlpc900/pattern_model/image_source.hpp"
#include "dlpc900/pattern_model/lru_cache.hpp"
#include "dlpc900/pattern_model/projected_layer.hpp"
#include "dlpc900/support/byte_scan.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/resample.hpp"

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

// The description, and the decoded image when this call was the one that read the file.
ProjectedSourceInfo source_info(const SourceIdentity& identity, ImagePtr* decoded_out);

namespace {

// Placed images up to this many pixels are resized whole and cached whole; larger placements
// (up to 32767 x 32767) are computed only where they meet the frame.
constexpr std::int64_t kWholeImageBudget = 16 * 1024 * 1024;

struct IdentityHash {
  std::size_t operator()(const SourceIdentity& k) const noexcept {
    std::size_t h = std::hash<std::string>()(k.path);
    h ^= std::hash<std::int64_t>()(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>()(k.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>()(k.inode) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>()(k.ctime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

struct ResizedKey {
  SourceIdentity identity;
  int width, height;
  bool invert;
  std::string resampling;
  std::array<int, 4> window;  // [x0, y0, x1, y1) of the resized image
  bool operator==(const ResizedKey&) const = default;
};

struct ResizedKeyHash {
  std::size_t operator()(const ResizedKey& k) const noexcept {
    std::size_t h = IdentityHash()(k.identity);
    for (std::int64_t v : {std::int64_t(k.width), std::int64_t(k.height), std::int64_t(k.invert),
                           std::int64_t(k.window[0]), std::int64_t(k.window[1]),
                           std::int64_t(k.window[2]), std::int64_t(k.window[3])})
      h ^= std::hash<std::int64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ std::hash<std::string>()(k.resampling);
  }
};

LruCache<SourceIdentity, ProjectedSourceInfo, IdentityHash>& info_cache() {
  static LruCache<SourceIdentity, ProjectedSourceInfo, IdentityHash> cache(
      PROJECTED_SOURCE_INFO_CACHE_SIZE);
  return cache;
}

LruCache<ResizedKey, ImagePtr, ResizedKeyHash>& resized_cache() {
  static LruCache<ResizedKey, ImagePtr, ResizedKeyHash> cache(RESIZED_PROJECTED_CACHE_SIZE);
  return cache;
}

// The sources last decoded whole, most recently used first, within a byte budget; the newest
// stays whatever its size. Adding an image reads its size and threshold, the canvas then renders
// it and the pixel editor opens on it: each of these takes the one decode, and an operator who
// edits two layers in turn finds both still decoded.
class DecodedSources {
 public:
  std::optional<ImagePtr> get(const SourceIdentity& identity) {
    std::lock_guard lock(mutex_);  // guards entries_ and bytes_
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->first == identity)) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return std::nullopt;
  }

  void put(const SourceIdentity& identity, ImagePtr image) {
    std::lock_guard lock(mutex_);  // guards entries_ and bytes_
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->first == identity)) continue;
      bytes_ -= it->second->size_bytes();
      entries_.erase(it);
      break;
    }
    bytes_ += image->size_bytes();
    entries_.emplace_front(identity, std::move(image));
    while (entries_.size() > 1 && bytes_ > DECODED_PROJECTED_CACHE_BYTES) {
      bytes_ -= entries_.back().second->size_bytes();
      entries_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<SourceIdentity, ImagePtr>> entries_;
  std::size_t bytes_ = 0;
};

DecodedSources& decoded_cache() {
  static DecodedSources cache;
  return cache;
}

// Decodes in flight, by the bytes each needs at its peak (the decoder's 32-bit pixels and the
// gray result). Rendering patterns side by side would otherwise decode each pattern's source at
// once: eight large colour files held eight decodes' memory together. A decode waits while others
// hold more than the budget leaves room for; one alone is always let through, however large.
//
// Inside a layer render the decode's share is kept until the render has finished with the source
// (its resize), so the decoded pixels of one render do not pile up beside the next decode; outside
// one, it ends with the decode. A thread that already holds a share never waits, so a render that
// needs a second decode cannot wait for itself.
class DecodeGate {
 public:
  void acquire(std::int64_t bytes, bool wait) {
    std::unique_lock lock(mutex_);  // guards in_flight_
    if (wait)
      room_.wait(lock,
                 [&] { return in_flight_ == 0 || in_flight_ + bytes <= DECODES_IN_FLIGHT_BYTES; });
    in_flight_ += bytes;
  }
  void release(std::int64_t bytes) {
    {
      std::lock_guard lock(mutex_);  // guards in_flight_
      in_flight_ -= bytes;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::int64_t in_flight_ = 0;
};

DecodeGate& decode_gate() {
  static DecodeGate gate;
  return gate;
}

// This thread's share of the gate, and whether a layer render is under way on it.
thread_local std::int64_t held_decode_bytes = 0;
thread_local int layer_renders = 0;

void release_held_decode_bytes() {
  if (held_decode_bytes == 0) return;
  decode_gate().release(held_decode_bytes);
  held_decode_bytes = 0;
}

// Marks a layer render, which keeps the shares of its decodes until it ends.
class LayerRenderScope {
 public:
  LayerRenderScope() { ++layer_renders; }
  ~LayerRenderScope() {
    if (--layer_renders == 0) release_held_decode_bytes();
  }
  LayerRenderScope(const LayerRenderScope&) = delete;
  LayerRenderScope& operator=(const LayerRenderScope&) = delete;
};

// A decode this large leaves the decoder's pixels, freed, with the allocator arena of the thread
// that decoded: renders, which run on any of the pixel workers, would keep one such buffer per
// worker. After a render's decode they go back to the system at once; a decode on its own (an
// import, the pixel editor) leaves them for the work that follows on its thread.
constexpr std::int64_t kLargeDecodeBytes = 8 * 1024 * 1024;

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The most a decode of `path` holds at once, from the file's header: the gray result, and for any
// other format the decoder's 32-bit pixels as well. A header that tells nothing counts as the
// whole budget (the decode then runs alone); one beyond the size limit costs nothing, as it is
// refused before decoding.
std::int64_t decode_bytes(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  const QSize size = reader.size();
  if (!size.isValid()) return DECODES_IN_FLIGHT_BYTES;
  const std::int64_t pixels = std::int64_t(size.width()) * size.height();
  if (pixels > MAX_PROJECTED_SOURCE_PIXELS) return 0;
  return pixels * (reader.imageFormat() == QImage::Format_Grayscale8 ? 1 : 5);
}

bool is_resampling_mode(std::string_view v) { return v == "nearest" || v == "lanczos"; }

void invert_in_place(Image& img) {
  std::uint8_t* p = img.data();
  for (std::size_t i = 0; i < img.size_bytes(); ++i) p[i] = std::uint8_t(255 - p[i]);
}

// The window of the resized (and possibly inverted) source, cached.
// `decoded`, when given, is the source already in hand (a first render decodes the file once).
ImagePtr resized_window(const SourceIdentity& identity, int width, int height, bool invert,
                        const std::string& resampling, std::array<int, 4> window,
                        ImagePtr decoded = nullptr) {
  ResizedKey key{identity, width, height, invert, resampling, window};
  if (auto hit = resized_cache().get(key)) return *hit;
  const ImagePtr source = decoded ? decoded : _decoded_projected_source(identity);
  Image out = raster::resize_window(*source, width, height, window[0], window[1], window[2],
                                    window[3], resampling != "nearest");
  if (invert) invert_in_place(out);
  auto shared = support::share(std::move(out));
  resized_cache().put(key, shared);
  return shared;
}

Image as_gray(const Image& image) {
  return image.mode() == ImageMode::L ? image : image.convert(ImageMode::L);
}

void check_same_size(const Image& a, const Image& b, const char* message) {
  if (a.width() != b.width() || a.height() != b.height()) throw ValueError(message);
}

// The window resampler uses the whole-image resampler's own taps, so both give the same pixels.
constexpr int kPrecisionBits = support::RESAMPLE_PRECISION_BITS;

inline std::uint8_t clip8(std::int64_t acc) { return support::resample_clip8(acc); }

}  // namespace

// ---- files and caches ---------------------------------------------------------------------------

SourceIdentity _source_cache_identity(const std::string& path) {
  std::string expanded = path;
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
    if (const char* home = std::getenv("HOME")) expanded = std::string(home) + expanded.substr(1);
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(expanded, ec);
  if (!ec) {
    auto resolved = std::filesystem::weakly_canonical(p, ec);
    if (!ec) p = resolved;
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int err = errno;
    throw OSError(
        support::format("[Errno %d] %s: %s", err, std::strerror(err), support::repr_text(path)),
        err);
  }
  return {p.string(),
          std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          std::int64_t(st.st_size),
          std::uint64_t(st.st_dev),
          std::uint64_t(st.st_ino),
          std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

Image load_bounded_projected_intensity(const std::string& path) {
  // The header tells the size before anything is decoded; a bomb never reaches the decoder.
  QImageReader reader(QString::fromStdString(path));
  const QSize size = reader.size();
  if (size.isValid() && std::int64_t(size.width()) * size.height() > MAX_PROJECTED_SOURCE_PIXELS) {
    throw ValueError(support::format("投影图像过大：%d×%d 像素，最多支持 67,108,864 个像素",
                                     size.width(), size.height()));
  }
  return load_projected_intensity(path);
}

ImagePtr _decoded_projected_source(const SourceIdentity& identity) {
  if (auto hit = decoded_cache().get(identity)) return *hit;
  const std::int64_t bytes = decode_bytes(identity.path);
  decode_gate().acquire(bytes, held_decode_bytes == 0);
  held_decode_bytes += bytes;
  struct EndOutsideARender {
    ~EndOutsideARender() {
      if (layer_renders == 0) release_held_decode_bytes();
    }
  } end;
  // Another thread may have decoded it while this one waited.
  if (auto hit = decoded_cache().get(identity)) return *hit;
  auto decoded = support::share(load_bounded_projected_intensity(identity.path));
  decoded_cache().put(identity, decoded);
  if (bytes >= kLargeDecodeBytes && layer_renders > 0) return_freed_memory();
  return decoded;
}

ProjectedSourceInfo _projected_source_info(const SourceIdentity& identity) {
  return source_info(identity, nullptr);
}

ProjectedSourceInfo source_info(const SourceIdentity& identity, ImagePtr* decoded_out) {
  if (auto hit = info_cache().get(identity)) return *hit;
  ImagePtr decoded = _decoded_projected_source(identity);
  const Image& gray = *decoded;
  ProjectedSourceInfo info{gray.width(), gray.height(), true};
  const std::uint8_t* p = gray.data();
  for (std::size_t i = 0; i < gray.size_bytes(); ++i) {
    if (p[i] != 0 && p[i] != 255) {
      info.binary = false;
      break;
    }
  }
  info_cache().put(identity, info);
  if (decoded_out) *decoded_out = std::move(decoded);
  return info;
}

ImagePtr _resized_projected_intensity(const SourceIdentity& identity, int width, int height,
                                      bool invert, const std::string& resampling) {
  return resized_window(identity, width, height, invert, resampling, {0, 0, width, height});
}

Image raster::resize_window(const Image& source, int out_w, int out_h, int x0, int y0, int x1,
                            int y1, bool lanczos_filter) {
  if (out_w < 1 || out_h < 1) throw ValueError("resize target must be at least 1x1");
  const int ww = x1 - x0, wh = y1 - y0;
  if (out_w == source.width() && out_h == source.height()) return source.crop(x0, y0, ww, wh);
  Image out(ww, wh, source.mode());
  if (!lanczos_filter || source.mode() == ImageMode::Bit1 || source.mode() != ImageMode::L) {
    if (source.mode() != ImageMode::L && source.mode() != ImageMode::Bit1)
      return support::resize(
                 source, out_w, out_h,
                 lanczos_filter ? support::Resampling::LANCZOS : support::Resampling::NEAREST)
          .crop(x0, y0, ww, wh);
    std::vector<int> xs(static_cast<std::size_t>(ww));
    for (int x = 0; x < ww; ++x)
      xs[std::size_t(x)] = int((2LL * (x + x0) + 1) * source.width() / (2LL * out_w));
    for (int y = 0; y < wh; ++y) {
      const std::uint8_t* s =
          source.row(int((2LL * (y + y0) + 1) * source.height() / (2LL * out_h)));
      std::uint8_t* d = out.row(y);
      for (int x = 0; x < ww; ++x) d[x] = s[xs[std::size_t(x)]];
    }
    return out;
  }
  const support::ResampleTaps tx =
      support::resample_taps(source.width(), out_w, support::Resampling::LANCZOS, x0, x1);
  const support::ResampleTaps ty =
      support::resample_taps(source.height(), out_h, support::Resampling::LANCZOS, y0, y1);
  // Only the source rows that the window's vertical taps read go through the horizontal pass.
  int row0 = source.height(), row1 = 0;
  for (int j = 0; j < wh; ++j) {
    if (ty.count[std::size_t(j)] == 0) continue;
    row0 = std::min(row0, ty.first[std::size_t(j)]);
    row1 = std::max(row1, ty.first[std::size_t(j)] + ty.count[std::size_t(j)]);
  }
  if (row0 >= row1) return out;
  std::vector<std::uint8_t> mid(std::size_t(row1 - row0) * std::size_t(ww));
  for (int r = row0; r < row1; ++r) {
    const std::uint8_t* s = source.row(r);
    std::uint8_t* d = &mid[std::size_t(r - row0) * std::size_t(ww)];
    for (int x = 0; x < ww; ++x) {
      const std::int32_t* k = &tx.fixed[std::size_t(x) * std::size_t(tx.ksize)];
      const std::uint8_t* p = s + tx.first[std::size_t(x)];
      std::int64_t acc = 1 << (kPrecisionBits - 1);
      for (int j = 0; j < tx.count[std::size_t(x)]; ++j) acc += std::int64_t(p[j]) * k[j];
      d[x] = clip8(acc);
    }
  }
  std::vector<std::int64_t> acc(static_cast<std::size_t>(ww));
  for (int y = 0; y < wh; ++y) {
    std::fill(acc.begin(), acc.end(), std::int64_t{1} << (kPrecisionBits - 1));
    const std::int32_t* k = &ty.fixed[std::size_t(y) * std::size_t(ty.ksize)];
    for (int j = 0; j < ty.count[std::size_t(y)]; ++j) {
      const std::uint8_t* s =
          &mid[std::size_t(ty.first[std::size_t(y)] + j - row0) * std::size_t(ww)];
      const std::int64_t w = k[j];
      for (int i = 0; i < ww; ++i) acc[std::size_t(i)] += s[i] * w;
    }
    std::uint8_t* d = out.row(y);
    for (int i = 0; i < ww; ++i) d[i] = clip8(acc[std::size_t(i)]);
  }
  return out;
}

// ---- one layer ----------------------------------------------------------------------------------

Image _render_image_layer(const ProjectedImageLayer& layer,
                          const std::optional<std::string>& resampling_override) {
  const LayerRenderScope scope;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(layer.path, ec))
    throw FileNotFoundError("投影图像文件不存在: " + layer.path);
  const SourceIdentity identity = _source_cache_identity(layer.path);
  ImagePtr decoded;  // set when this render is the first to read the file
  const ProjectedSourceInfo info = source_info(identity, &decoded);
  SourceRect rect = layer.width > 0 && layer.height > 0
                        ? SourceRect{layer.x, layer.y, layer.width, layer.height}
                        : centred_fit_rect(info.width, info.height);
  const std::string resampling = resampling_override.value_or(layer.resampling);
  if (!is_resampling_mode(resampling)) throw ValueError("不支持的图像缩放算法: " + resampling);
  // Placements beyond the editor's limit never pass validation; refusing them here keeps an
  // unvalidated layer from asking for absurd sizes.
  if (rect[2] > MAX_SOURCE_DIMENSION) throw ValueError("投影图像宽度必须为 1..32767");
  if (rect[3] > MAX_SOURCE_DIMENSION) throw ValueError("投影图像高度必须为 1..32767");
  const auto [x, y, w64, h64] = rect;
  const int w = int(w64), h = int(h64);

  const std::pair<std::int64_t, std::int64_t> native{info.width, info.height};
  const auto paint = _bitmap_edit_mask_from_params(layer.pixel_paint_mask, native);
  const auto erase = _bitmap_edit_mask_from_params(layer.pixel_erase_mask, native);
  const bool whole = std::int64_t(w) * h <= kWholeImageBudget;
  ImagePtr whole_image;
  if (whole)
    whole_image = resized_window(identity, w, h, layer.invert, resampling, {0, 0, w, h}, decoded);

  // The placed image (resized, inverted, overrides applied) over a window of its own pixels.
  auto fetch = [&](int x0, int y0, int x1, int y1) {
    Image win = whole ? ((x0 == 0 && y0 == 0 && x1 == w && y1 == h)
                             ? *whole_image
                             : whole_image->crop(x0, y0, x1 - x0, y1 - y0))
                      : *resized_window(identity, w, h, layer.invert, resampling, {x0, y0, x1, y1},
                                        decoded);
    if (!paint && !erase) return win;
    const bool same = info.width == w && info.height == h;
    std::vector<int> xs(static_cast<std::size_t>(x1 - x0));
    for (int u = x0; u < x1; ++u)
      xs[std::size_t(u - x0)] = same ? u : int((2LL * u + 1) * info.width / (2LL * w));
    for (int v = y0; v < y1; ++v) {
      const int sy = same ? v : int((2LL * v + 1) * info.height / (2LL * h));
      std::uint8_t* d = win.row(v - y0);
      if (paint) {
        const std::uint8_t* m = paint->row(sy);
        for (int u = 0; u < x1 - x0; ++u)
          if (m[xs[std::size_t(u)]]) d[u] = 255;
      }
      if (erase) {
        const std::uint8_t* m = erase->row(sy);
        for (int u = 0; u < x1 - x0; ++u)
          if (m[xs[std::size_t(u)]]) d[u] = 0;
      }
    }
    return win;
  };

  Image frame(DMD_FRAME_WIDTH, DMD_FRAME_HEIGHT, ImageMode::L);
  const double rotation = _normalize_angle(layer.rotation_deg);
  if (rotation == 0.0) {
    const std::int64_t wx0 = std::max<std::int64_t>(0, -x), wy0 = std::max<std::int64_t>(0, -y);
    const std::int64_t wx1 = std::min<std::int64_t>(w, DMD_FRAME_WIDTH - x);
    const std::int64_t wy1 = std::min<std::int64_t>(h, DMD_FRAME_HEIGHT - y);
    if (wx0 >= wx1 || wy0 >= wy1) return frame;
    frame.paste(fetch(int(wx0), int(wy0), int(wx1), int(wy1)), int(x + wx0), int(y + wy0));
    return frame;
  }
  const PointF g{double(x) + double(w - 1) / 2, double(y) + double(h - 1) / 2};
  const PointF pivot{layer.rotation_center_x.value_or(g.x), layer.rotation_center_y.value_or(g.y)};
  const PointF moved = _rotate_point(g.x, g.y, pivot.x, pivot.y, rotation);
  const raster::RotationPlan plan = raster::plan_rotation(w, h, rotation);
  raster::paste_rotated(
      frame, w, h, rotation, support::round_half_even_int(moved.x - plan.width / 2.0),
      support::round_half_even_int(moved.y - plan.height / 2.0),
      resampling == "nearest" ? raster::Sampling::Nearest : raster::Sampling::Bicubic, fetch);
  return frame;
}

// ---- pixel editor -------------------------------------------------------------------------------

Image _bitmap_base_binary(Image image, std::int64_t threshold, bool invert) {
  if (threshold < 0 || threshold > 255) throw ValueError("位图阈值必须位于 0..255");
  // Worked in place: a source handed over by move becomes the base without a second buffer.
  Image gray = image.mode() == ImageMode::L ? std::move(image) : as_gray(image);
  if (invert) invert_in_place(gray);
  return std::move(gray).threshold(int(threshold));
}

Image _apply_bitmap_edit_masks(Image image, const std::optional<Image>& paint,
                               const std::optional<Image>& erase) {
  if (paint) check_same_size(*paint, image, "画笔蒙版尺寸与位图不一致");
  if (erase) check_same_size(*erase, image, "橡皮擦蒙版尺寸与位图不一致");
  Image out = std::move(image);
  const std::size_t bpp = std::size_t(out.bytes_per_pixel());
  const std::size_t n = std::size_t(out.width()) * std::size_t(out.height());
  auto apply = [&](const Image& mask, std::uint8_t value) {
    Image converted;  // "1" masks are read as they are, without a full-size copy
    const Image& bits = mask.mode() == ImageMode::Bit1 ? mask : (converted = nonzero_bits(mask));
    for (std::size_t i = 0; i < n; ++i)
      if (bits.data()[i]) std::fill_n(out.data() + i * bpp, bpp, value);
  };
  if (paint) apply(*paint, 255);
  if (erase) apply(*erase, 0);
  return out;
}

std::pair<std::optional<Map>, std::optional<Map>> derive_bitmap_edit_masks(const Image& base,
                                                                           const Image& edited) {
  Image base_bits, edited_bits;  // "1" images are read as they are, without full-size copies
  const Image& b = base.mode() == ImageMode::Bit1 ? base : (base_bits = nonzero_bits(base));
  const Image& e = edited.mode() == ImageMode::Bit1 ? edited : (edited_bits = nonzero_bits(edited));
  check_same_size(b, e, "编辑前后的位图尺寸必须一致");
  Image paint(b.width(), b.height(), ImageMode::Bit1);
  Image erase(b.width(), b.height(), ImageMode::Bit1);
  for (std::size_t i = 0; i < b.size_bytes(); ++i) {
    paint.data()[i] = (e.data()[i] && !b.data()[i]) ? 255 : 0;
    erase.data()[i] = (b.data()[i] && !e.data()[i]) ? 255 : 0;
  }
  return {_encode_bitmap_edit_mask(paint), _encode_bitmap_edit_mask(erase)};
}

std::int64_t bitmap_connected_component_into(const Image& image, std::int64_t x, std::int64_t y,
                                             Image& out) {
  if (image.mode() != ImageMode::Bit1 && image.mode() != ImageMode::L)
    return bitmap_connected_component_into(nonzero_bits(image), x, y, out);
  const int w = image.width(), h = image.height();
  if (x < 0 || y < 0 || x >= w || y >= h) throw ValueError("连通域种子点超出位图范围");
  if (out.mode() != ImageMode::Bit1 || out.width() != w || out.height() != h)
    out = Image(w, h, ImageMode::Bit1);
  else
    out.fill(0);
  // Pixels read as on when non-zero, so "L" sources need no converted copy.
  const bool target = image.row(int(y))[x] != 0;
  // Scan-line flood fill over maximal runs of the seed's value. A run is filled whole or not at
  // all, so one stacked seed per unfilled run of a neighbouring row suffices, and a seed found
  // filled when it comes off the stack is simply dropped.
  std::int64_t count = 0;
  std::vector<std::pair<int, int>> stack{{int(x), int(y)}};
  while (!stack.empty()) {
    const auto [sx, sy] = stack.back();
    stack.pop_back();
    std::uint8_t* dst = out.row(sy);
    if (dst[sx]) continue;
    const std::uint8_t* src = image.row(sy);
    int l = sx;
    while (l > 0 && (src[l - 1] != 0) == target) --l;
    const int r = support::find_byte(src, sx + 1, w, !target);  // one past the run
    std::memset(dst + l, 255, std::size_t(r - l));
    count += r - l;
    for (int ny : {sy - 1, sy + 1}) {
      if (ny < 0 || ny >= h) continue;
      const std::uint8_t* nsrc = image.row(ny);
      const std::uint8_t* ndst = out.row(ny);
      for (int i = l; i < r;) {
        i = support::find_byte(nsrc, i, r, target);
        if (i >= r) break;
        if (!ndst[i]) stack.emplace_back(i, ny);
        i = support::find_byte(nsrc, i + 1, r, !target);
      }
    }
  }
  return count;
}

Image bitmap_connected_component(const Image& image, std::int64_t x, std::int64_t y) {
  Image out;
  bitmap_connected_component_into(image, x, y, out);
  return out;
}

Image bitmap_component_contour(const Image& selection) {
  const Image bits = nonzero_bits(selection);
  const int w = bits.width(), h = bits.height();
  Image out(w, h, ImageMode::Bit1);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* rows[3] = {bits.row(std::max(y - 1, 0)), bits.row(y),
                                   bits.row(std::min(y + 1, h - 1))};
    std::uint8_t* d = out.row(y);
    for (int x = 0; x < w; ++x) {
      if (!rows[1][x]) continue;
      bool eroded = true;  // outside pixels repeat the nearest edge pixel
      for (const std::uint8_t* r : rows)
        eroded = eroded && r[std::max(x - 1, 0)] && r[x] && r[std::min(x + 1, w - 1)];
      d[x] = eroded ? 0 : 255;
    }
  }
  return out;
}

Image bitmap_boolean_edit(const Image& image, const Image& selection, std::string_view operation) {
  const Image a = nonzero_bits(image);
  const Image b = nonzero_bits(selection);
  check_same_size(a, b, "位图与局部遮罩尺寸必须一致");
  int op;
  if (operation == "union")
    op = 0;
  else if (operation == "intersection")
    op = 1;
  else if (operation == "difference")
    op = 2;
  else if (operation == "xor")
    op = 3;
  else
    throw ValueError("未知位图布尔操作: " + std::string(operation));
  Image out(a.width(), a.height(), ImageMode::Bit1);
  for (std::size_t i = 0; i < a.size_bytes(); ++i) {
    const bool p = a.data()[i], q = b.data()[i];
    const bool r = op == 0 ? (p || q) : op == 1 ? (p && q) : op == 2 ? (p && !q) : (p != q);
    out.data()[i] = r ? 255 : 0;
  }
  return out;
}

}  // namespace dlpc900::pattern_model
