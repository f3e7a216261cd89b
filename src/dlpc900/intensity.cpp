/*
 * Reduces gray patterns to on/off images, by spatial halftoning or by splitting each exposure into
 * sub-frames, and rewrites the sequence entries to match; the native mode only brings patterns to
 * 8-bit gray. prepare_intensity_sequence drives this: the plan checks the limits and lays out
 * entries and image sources, then the pixels are rendered from it. Images must come out in the
 * order of the plan's sources, because entries refer to them by index. The pixel loops write into
 * reusable buffers, and Bayer data is cached in tables shared between threads.
 */
#include "dlpc900/intensity.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

using support::format;
using support::Value;

namespace {

constexpr const char* kSlotsMessage = "时间 PWM 子帧数必须是 2、4、8 或 16";

// Matches the text exactly, case included. The ValueError quotes the rejected text, and from_dict
// puts its own prefix in front of it.
template <class E, size_t N>
E lookup(std::string_view text, const std::array<std::pair<E, std::string_view>, N>& table,
         const char* enum_name) {
  for (const auto& [member, value] : table)
    if (value == text) return member;
  throw ValueError(support::repr_value(text) + " is not a valid " + enum_name);
}

// These texts are what to_dict writes and from_dict reads, so changing one makes configurations
// already stored with it unreadable.
constexpr std::array<std::pair<IntensityOutputMode, std::string_view>, 3> kModes{{
    {IntensityOutputMode::NATIVE, "native"},
    {IntensityOutputMode::SPATIAL_HALFTONE, "spatial_halftone"},
    {IntensityOutputMode::TEMPORAL_PWM, "temporal_pwm"},
}};
constexpr std::array<std::pair<HalftoneAlgorithm, std::string_view>, 3> kAlgorithms{{
    {HalftoneAlgorithm::BAYER_4X4, "bayer4"},
    {HalftoneAlgorithm::BAYER_8X8, "bayer8"},
    {HalftoneAlgorithm::FLOYD_STEINBERG, "floyd_steinberg"},
}};
constexpr std::array<std::pair<TemporalPWMStrategy, std::string_view>, 2> kStrategies{{
    {TemporalPWMStrategy::BALANCED, "balanced"},
    {TemporalPWMStrategy::FRONT_LOADED, "front_loaded"},
}};

template <class E, size_t N>
std::string_view value_of(E member, const std::array<std::pair<E, std::string_view>, N>& table) {
  for (const auto& [m, value] : table)
    if (m == member) return value;
  // An enum variable can hold a number that no table row has, for instance after a cast; the error
  // shows that number.
  throw ValueError(format("%d is not a valid member", static_cast<int>(member)));
}

void check_slots(std::int64_t slots) {
  if (!is_valid_pwm_slots(slots)) throw ValueError(kSlotsMessage);
}

// A small least-recently-used table of immutable values shared by every thread that halftones.
// A value is built outside the lock; when two threads build the same key, the first stored wins.
template <class Key, class V>
class LruMemo {
 public:
  explicit LruMemo(size_t capacity) : capacity_(capacity) {}

  template <class Make>
  std::shared_ptr<const V> get(const Key& key, Make make) {
    {
      std::lock_guard lock(mutex_);
      // A hit moves its entry to the front, so even a lookup changes the list and needs the lock.
      if (auto hit = find_locked(key)) return hit;
    }
    // Building unlocked keeps a slow build from holding up lookups of other keys. The make
    // function may use another memo meanwhile, as threshold_image does with the Bayer matrix.
    auto built = std::make_shared<const V>(make());
    std::lock_guard lock(mutex_);
    // Another thread may have stored the key since the first look; without this second look the
    // list could hold it twice.
    if (auto hit = find_locked(key)) return hit;
    entries_.emplace_front(key, built);
    // Eviction drops the table's own share only; a caller still holding the pointer keeps the
    // value alive.
    if (entries_.size() > capacity_) entries_.pop_back();
    return built;
  }

 private:
  std::shared_ptr<const V> find_locked(const Key& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      // splice relinks the node without copying the value, so the entry just found is the one at
      // the front.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return nullptr;
  }

  const size_t capacity_;
  std::mutex mutex_;  // guards entries_ (most recently used first)
  std::list<std::pair<Key, std::shared_ptr<const V>>> entries_;
};

// Doubles the side until it reaches n. A cell of the larger matrix is four times the smaller
// matrix's value at the wrapped position plus the base value of its quadrant, so each number from
// 0 to n*n-1 occurs once when n is a power of two. For n = 4 the first row becomes 0, 8, 2, 10.
std::vector<int> build_bayer_matrix(int n) {
  static constexpr int kBase[2][2] = {{0, 2}, {3, 1}};
  std::vector<int> m{0, 2, 3, 1};
  for (int c = 2; c < n; c *= 2) {
    std::vector<int> next(static_cast<size_t>(4 * c * c));
    for (int y = 0; y < 2 * c; ++y)
      for (int x = 0; x < 2 * c; ++x)
        next[static_cast<size_t>(y * 2 * c + x)] =
            4 * m[static_cast<size_t>((y % c) * c + x % c)] + kBase[y / c][x / c];
    m = std::move(next);
  }
  return m;
}

std::shared_ptr<const std::vector<int>> memo_bayer_matrix(int n) {
  // Only sizes 4 and 8 get here, fewer than the capacity, so a matrix stays cached once built.
  static LruMemo<int, std::vector<int>> memo(4);
  return memo.get(n, [n] { return build_bayer_matrix(n); });
}

std::vector<std::uint8_t> thresholds_of(const std::vector<int>& m, int n) {
  std::vector<std::uint8_t> out(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    // Takes the middle of each matrix step and scales it to 255. For n = 4, value 0 gives 7.97,
    // rounded to 8, and value 15 gives 247.03, rounded to 247. A threshold of at most 254 ensures
    // that gray 255 is lit everywhere under the strict compare.
    const double t = support::round_half_even((m[i] + 0.5) * 255.0 / (n * n));
    out[i] = static_cast<std::uint8_t>(std::clamp(t, 1.0, 254.0));
  }
  return out;
}

// The thresholds tiled over a whole image, so that the halftone itself is one compare per pixel.
std::shared_ptr<const std::vector<std::uint8_t>> threshold_image(int width, int height, int n) {
  // Each cached combination of size and matrix holds one byte per pixel, up to 16 combinations.
  static LruMemo<std::tuple<int, int, int>, std::vector<std::uint8_t>> memo(16);
  return memo.get({width, height, n}, [=] {
    const std::vector<std::uint8_t> tile = thresholds_of(*memo_bayer_matrix(n), n);
    std::vector<std::uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = out.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
      // Tiling starts at the top left corner, so pixel (x, y) uses cell (x % n, y % n) whatever
      // the image size; widths that are no multiple of n cut the last tile.
      const std::uint8_t* tile_row = tile.data() + static_cast<size_t>((y % n) * n);
      for (int x = 0; x < width; ++x) row[x] = tile_row[x % n];
    }
    return out;
  });
}

// The 8-bit gray form of any input; no copy when it already is one.
class GrayView {
 public:
  // image_ points either at the caller's image or at this object's own converted_. The source must
  // therefore outlive the view, and a view should be used in place, not copied.
  explicit GrayView(const support::Image& image) {
    if (image.mode() == support::ImageMode::L) {
      image_ = &image;
    } else {
      converted_ = image.convert(support::ImageMode::L);
      image_ = &converted_;
    }
  }
  const support::Image& operator*() const { return *image_; }
  const support::Image* operator->() const { return image_; }

 private:
  const support::Image* image_ = nullptr;
  support::Image converted_;
};

// `out` as an "L" image of the given size; its buffer is kept when it already is one. Every caller
// writes every pixel, so the old contents need no clearing.
void reuse_gray(support::Image& out, int width, int height) {
  if (out.mode() != support::ImageMode::L || out.width() != width || out.height() != height)
    out = support::Image(width, height, support::ImageMode::L);
}

void apply_table_into(const support::Image& gray, const std::array<std::uint8_t, 256>& table,
                      support::Image& out) {
  reuse_gray(out, gray.width(), gray.height());
  // A local copy cannot alias the output, so the compiler keeps it out of the store path.
  const std::array<std::uint8_t, 256> t = table;
  // __restrict promises that input and output do not overlap, so a caller must not pass the same
  // image as both.
  const std::uint8_t* __restrict in = gray.data();
  std::uint8_t* __restrict o = out.data();
  const size_t n = gray.size_bytes();
  for (size_t i = 0; i < n; ++i) o[i] = t[in[i]];
}

support::Image apply_table(const support::Image& gray, const std::array<std::uint8_t, 256>& table) {
  support::Image out;
  apply_table_into(gray, table, out);
  return out;
}

void bayer_halftone_into(const support::Image& gray, int n, support::Image& out) {
  reuse_gray(out, gray.width(), gray.height());
  // Holding the shared pointer for the whole loop keeps the thresholds alive even if another
  // thread's request evicts them from the memo.
  const auto thresholds = threshold_image(gray.width(), gray.height(), n);
  const std::uint8_t* __restrict in = gray.data();
  const std::uint8_t* __restrict t = thresholds->data();
  std::uint8_t* __restrict o = out.data();
  const size_t count = gray.size_bytes();
  // The compare is strict: over a threshold of 8, gray 8 stays off and gray 9 turns on. One flat
  // index serves all three buffers, which relies on one byte per pixel and the same row layout.
  for (size_t i = 0; i < count; ++i) o[i] = in[i] > t[i] ? 255 : 0;
}

// Error diffusion with the classic 7/16, 3/16, 5/16, 1/16 weights, rows top to bottom, left to
// right. Errors are kept in sixteenths so the weights stay exact.
void floyd_steinberg_into(const support::Image& gray, support::Image& out) {
  const int w = gray.width(), h = gray.height();
  reuse_gray(out, w, h);
  // Pixel x keeps its carried error at index x + 1. The spare cell at each end takes what spills
  // over the image edge, so the loop needs no border tests, and no pixel reads those cells.
  std::vector<int> current(static_cast<size_t>(w) + 2, 0), next(static_cast<size_t>(w) + 2, 0);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = gray.row(y);
    std::uint8_t* o = out.row(y);
    for (int x = 0; x < w; ++x) {
      // Two neighbouring pixels of 100 with nothing carried in: the first gives 1600 sixteenths,
      // so value 100, off, error 100. It passes 700 to the right, so the second has 2300
      // sixteenths, value 144, on, error -111.
      const int sixteenths = in[x] * 16 + current[static_cast<size_t>(x) + 1];
      // Adding 8 before the shift rounds to the nearest whole gray value. The clamp cuts off
      // carried error beyond black or white, which keeps the error passed on within -127 to 127.
      const int value = std::clamp((sixteenths + 8) >> 4, 0, 255);
      const int on = value > 127 ? 255 : 0;
      const int error = value - on;
      o[x] = static_cast<std::uint8_t>(on);
      // The four shares add up to 16 sixteenths, so the whole error is passed on except for what
      // falls off the image edges.
      current[static_cast<size_t>(x) + 2] += error * 7;
      next[static_cast<size_t>(x)] += error * 3;
      next[static_cast<size_t>(x) + 1] += error * 5;
      next[static_cast<size_t>(x) + 2] += error;
    }
    // The errors collected for the row below become the ones to read. The other buffer must be
    // zeroed, or the finished row's errors would be counted again two rows down.
    std::swap(current, next);
    std::fill(next.begin(), next.end(), 0);
  }
}

std::array<std::uint8_t, 256> pwm_levels(int slots) {
  std::array<std::uint8_t, 256> levels{};
  // Evaluates the level for all 256 gray values once, so that an image needs just one table lookup
  // per pixel.
  for (int v = 0; v < 256; ++v)
    levels[static_cast<size_t>(v)] = static_cast<std::uint8_t>(temporal_pwm_level(v, slots));
  return levels;
}

}  // namespace

std::string_view to_value(IntensityOutputMode mode) { return value_of(mode, kModes); }
std::string_view to_value(HalftoneAlgorithm algorithm) { return value_of(algorithm, kAlgorithms); }
std::string_view to_value(TemporalPWMStrategy strategy) { return value_of(strategy, kStrategies); }

IntensityOutputMode intensity_output_mode_from_value(std::string_view text) {
  return lookup(text, kModes, "IntensityOutputMode");
}
HalftoneAlgorithm halftone_algorithm_from_value(std::string_view text) {
  return lookup(text, kAlgorithms, "HalftoneAlgorithm");
}
TemporalPWMStrategy temporal_pwm_strategy_from_value(std::string_view text) {
  return lookup(text, kStrategies, "TemporalPWMStrategy");
}

bool is_valid_pwm_slots(std::int64_t slots) {
  // All four are powers of two, which the bit reversal in temporal_pwm_slot_ranks depends on.
  return slots == 2 || slots == 4 || slots == 8 || slots == 16;
}

void IntensityOutputConfig::validate() const { check_slots(pwm_slots); }

Value IntensityOutputConfig::to_dict() const {
  // Refuses to write a slot count that from_dict would reject on reading it back.
  validate();
  return support::Map{{"mode", to_value(mode)},
                      {"halftone_algorithm", to_value(halftone_algorithm)},
                      {"pwm_slots", pwm_slots},
                      {"pwm_strategy", to_value(pwm_strategy)}};
}

IntensityOutputConfig IntensityOutputConfig::from_dict(const Value& raw) {
  static const Value kNull;
  static const support::Map kEmpty;
  // Null, or a falsy value that is not a map, such as 0, counts as an empty map and gives the
  // default configuration; a truthy one raises.
  if (!raw.is_null() && !raw.is_map() && raw.truthy())
    throw TypeError(format("'%s' object has no attribute 'get'", raw.type_name()));
  const support::Map& data = raw.is_map() ? raw.as_map() : kEmpty;
  IntensityOutputConfig config;
  try {
    // A key that is absent leaves the struct's default in place, here and for the three fields
    // below.
    if (const Value* v = data.find("mode"))
      config.mode = intensity_output_mode_from_value(support::py_str(*v));
    if (const Value* v = data.find("halftone_algorithm"))
      config.halftone_algorithm = halftone_algorithm_from_value(support::py_str(*v));
    if (const Value* v = data.find("pwm_slots")) {
      // Kept in 64 bits until it is checked: cast straight to a 32-bit int, 4294967300 would turn
      // into 4.
      const std::int64_t slots = support::py_int(Value(support::py_str(*v)));
      // Out-of-range counts must still fail the slot check below, never wrap into a valid one.
      config.pwm_slots = is_valid_pwm_slots(slots) ? static_cast<int>(slots) : 0;
    }
    if (const Value* v = data.find("pwm_strategy"))
      config.pwm_strategy = temporal_pwm_strategy_from_value(support::py_str(*v));
  } catch (const ValueError& exc) {
    throw ValueError(std::string("灰度输出策略无效：") + exc.what());
  }
  // Runs outside the handler, so a readable but disallowed count such as 3 is reported by the slot
  // message alone, without the prefix added above.
  config.validate();
  return config;
}

std::vector<int> bayer_matrix(int n) {
  // Checked before the memo is asked, because the builder knows only doubled sides: asked for 5 it
  // would return the 64 values of an 8 by 8 matrix. The caller gets a copy, so changing it leaves
  // the cached matrix alone.
  if (n != 4 && n != 8) throw ValueError(format("unsupported Bayer matrix size %d", n));
  return *memo_bayer_matrix(n);
}

std::vector<std::uint8_t> bayer_thresholds(int n) { return thresholds_of(bayer_matrix(n), n); }

std::vector<int> temporal_pwm_slot_ranks(int slots, TemporalPWMStrategy strategy) {
  check_slots(slots);
  std::vector<int> ranks(static_cast<size_t>(slots));
  // Becomes the number of bits in a slot number, 3 for 8 slots.
  int bits = 0;
  while ((1 << bits) < slots) ++bits;
  for (int k = 0; k < slots; ++k) {
    // With rank equal to slot, a pixel of level 3 is lit in slots 0, 1 and 2, and its light sits
    // at the start of the exposure.
    if (strategy == TemporalPWMStrategy::FRONT_LOADED) {
      ranks[static_cast<size_t>(k)] = k;
      continue;
    }
    // Mirrors the bits of the slot number, which spreads the low ranks over the exposure: 8 slots
    // get the ranks 0, 4, 2, 6, 1, 5, 3, 7. A pixel of level 2 is then lit in slots 0 and 4 rather
    // than in two adjacent ones.
    int reversed = 0;
    for (int b = 0; b < bits; ++b)
      if (k & (1 << b)) reversed |= 1 << (bits - 1 - b);
    ranks[static_cast<size_t>(k)] = reversed;
  }
  return ranks;
}

std::vector<std::int64_t> split_pwm_exposure(std::int64_t exposure_us, int slots,
                                             std::int64_t minimum_subframe_us) {
  check_slots(slots);
  if (minimum_subframe_us < 24) throw ValueError("1-bit子帧下限不得小于24 μs");
  // The product is computed in 64 bits. With 16 slots and a minimum of 24 μs the exposure must be
  // at least 384 μs.
  const std::int64_t minimum_total = slots * minimum_subframe_us;
  if (exposure_us < minimum_total)
    throw ValueError(format(
        "%d 槽时间 PWM 至少需要 %d μs 曝光（DLP6500 每个 1-bit 子帧至少 %d μs），当前为 %d μs",
        slots, minimum_total, minimum_subframe_us, exposure_us));
  // The remainder goes to the first r slots, one microsecond each, so the parts add up to the
  // exposure exactly: 1003 μs over 4 slots gives 251, 251, 251, 250. The check above ensures that
  // the shortest part still meets the minimum.
  const std::int64_t q = exposure_us / slots, r = exposure_us % slots;
  std::vector<std::int64_t> out(static_cast<size_t>(slots), q);
  for (std::int64_t k = 0; k < r; ++k) out[static_cast<size_t>(k)] = q + 1;
  return out;
}

support::Image spatial_halftone(const support::Image& image, HalftoneAlgorithm algorithm) {
  support::Image out;
  spatial_halftone_into(image, algorithm, out);
  return out;
}

void spatial_halftone_into(const support::Image& image, HalftoneAlgorithm algorithm,
                           support::Image& out) {
  const GrayView gray(image);
  switch (algorithm) {
    case HalftoneAlgorithm::BAYER_4X4:
      return bayer_halftone_into(*gray, 4, out);
    case HalftoneAlgorithm::BAYER_8X8:
      return bayer_halftone_into(*gray, 8, out);
    case HalftoneAlgorithm::FLOYD_STEINBERG:
      return floyd_steinberg_into(*gray, out);
  }
  // Reached only by a number that matches no enumerator, since every case above returns.
  throw ValueError(format("%d is not a valid HalftoneAlgorithm", static_cast<int>(algorithm)));
}

support::Image spatial_halftone(const support::Image& image, std::string_view algorithm) {
  return spatial_halftone(image, halftone_algorithm_from_value(algorithm));
}

std::vector<support::Image> temporal_pwm_frames(const support::Image& image, int slots,
                                                TemporalPWMStrategy strategy) {
  const std::vector<int> ranks = temporal_pwm_slot_ranks(slots, strategy);
  // Levels once, then one plain compare per pixel and slot (vectorised).
  support::Image levels;
  temporal_pwm_levels_into(image, slots, levels);
  std::vector<support::Image> frames(ranks.size());
  // frames[k] is the image shown in slot k. Every rank from 0 to slots - 1 occurs once, so a pixel
  // of level 3 is lit in exactly three frames, and the strategy decides which.
  for (size_t k = 0; k < ranks.size(); ++k) temporal_pwm_frame_into(levels, ranks[k], frames[k]);
  return frames;
}

void temporal_pwm_levels_into(const support::Image& image, int slots, support::Image& levels) {
  check_slots(slots);
  // The temporary view lives until the call has returned, so a converted image stays valid while
  // it is read. Being looked up per byte, the levels keep the size of the source image.
  apply_table_into(*GrayView(image), pwm_levels(slots), levels);
}

void temporal_pwm_frame_into(const support::Image& levels, int rank, support::Image& out) {
  reuse_gray(out, levels.width(), levels.height());
  const size_t n = levels.size_bytes();
  const std::uint8_t* __restrict l = levels.data();
  std::uint8_t* __restrict o = out.data();
  const std::uint8_t r = static_cast<std::uint8_t>(rank);
  // The strict compare leaves level 0 dark in every slot, while a level equal to the slot count
  // exceeds even the highest rank and is lit in all of them.
  for (size_t i = 0; i < n; ++i) o[i] = l[i] > r ? 255 : 0;
}

std::vector<support::Image> temporal_pwm_frames(const support::Image& image, int slots,
                                                std::string_view strategy) {
  return temporal_pwm_frames(image, slots, temporal_pwm_strategy_from_value(strategy));
}

support::Image temporal_pwm_average_preview(const support::Image& image, int slots) {
  check_slots(slots);
  const auto levels = pwm_levels(slots);
  std::array<std::uint8_t, 256> table{};
  // Shows each level as its share of full white, with halves rounded to even. With 4 slots, level
  // 1 gives 63.75 and shows as 64; level 2 gives 127.5 and shows as 128.
  for (size_t v = 0; v < 256; ++v)
    table[v] = static_cast<std::uint8_t>(support::round_half_even_int(levels[v] * 255.0 / slots));
  return apply_table(*GrayView(image), table);
}

std::int64_t PreparedIntensitySequence::cycle_us() const {
  std::int64_t total = 0;
  for (const auto& row : entries) total += row.exposure_us + row.dark_time_us;
  return total;
}

IntensitySequenceEstimate estimate_intensity_sequence(const std::vector<PatternLUTEntry>& entries,
                                                      const IntensityOutputConfig& config,
                                                      std::int64_t minimum_1bit_exposure_us) {
  config.validate();
  if (entries.empty()) throw ValueError("灰度输出编译至少需要一个序列帧");
  IntensitySequenceEstimate estimate;
  estimate.logical_frames = static_cast<int>(entries.size());
  for (const auto& row : entries) estimate.cycle_us += row.exposure_us + row.dark_time_us;

  // A pattern used both plain and inverted counts as two planes here, although the plan generates
  // its images just once. Repeated use with the same polarity counts once.
  std::set<std::pair<std::int64_t, bool>> planes;
  for (const auto& row : entries) planes.emplace(row.pattern_index, row.invert_pattern);
  std::int64_t physical = 0, unique_bits = 0;
  switch (config.mode) {
    case IntensityOutputMode::TEMPORAL_PWM:
      // Called for its checks alone: it throws when an exposure is too short for the slots, and
      // the durations are discarded.
      for (const auto& row : entries)
        split_pwm_exposure(row.exposure_us, config.pwm_slots, minimum_1bit_exposure_us);
      // The slot count multiplies both totals. Against the limit of 400 named in the messages
      // below, 25 entries at 16 slots make 400 and pass, while 26 make 416 and fail.
      physical = static_cast<std::int64_t>(entries.size()) * config.pwm_slots;
      unique_bits = static_cast<std::int64_t>(planes.size()) * config.pwm_slots;
      break;
    case IntensityOutputMode::SPATIAL_HALFTONE:
      physical = static_cast<std::int64_t>(entries.size());
      unique_bits = static_cast<std::int64_t>(planes.size());
      break;
    case IntensityOutputMode::NATIVE: {
      physical = static_cast<std::int64_t>(entries.size());
      // The bit depth is part of the identity here: one pattern used at 8 bits and again at 1 bit
      // adds 9 bits, while using it twice at 8 bits adds 8.
      std::set<std::tuple<std::int64_t, int, bool>> triples;
      for (const auto& row : entries)
        triples.emplace(row.pattern_index, row.bit_depth, row.invert_pattern);
      for (const auto& triple : triples) unique_bits += std::get<1>(triple);
      break;
    }
  }
  if (physical > MAX_LUT_ENTRIES)
    throw ValueError(format("输出策略需要 %d 个 LUT 条目，超过 DLP6500 上限 400", physical));
  if (unique_bits > MAX_LUT_ENTRIES)
    throw ValueError(
        format("输出策略需要 %d 个唯一位平面，超过 DLP6500 OTF 容量 400", unique_bits));
  // The limit checks above come first, so these casts to int cannot lose digits.
  estimate.physical_frames = static_cast<int>(physical);
  estimate.unique_pattern_bits = static_cast<int>(unique_bits);
  return estimate;
}

IntensitySequencePlan plan_intensity_sequence(std::size_t image_count,
                                              const std::vector<PatternLUTEntry>& entries,
                                              const IntensityOutputConfig& config,
                                              std::int64_t minimum_1bit_exposure_us) {
  config.validate();
  if (image_count == 0) throw ValueError("灰度输出编译至少需要一个图案");
  if (entries.empty()) throw ValueError("灰度输出编译至少需要一个序列帧");
  // The estimate itself is dropped; the call is there so that a sequence over the limits fails
  // before anything is laid out.
  estimate_intensity_sequence(entries, config, minimum_1bit_exposure_us);

  IntensitySequencePlan plan;
  plan.mode = config.mode;
  plan.logical_frame_count = static_cast<int>(entries.size());
  if (config.mode == IntensityOutputMode::NATIVE) {
    // Every image gets a source, used or not, so the pattern numbers in the unchanged entries
    // still point at the right image.
    for (size_t i = 0; i < image_count; ++i)
      plan.sources.push_back({.pattern_index = static_cast<std::int64_t>(i)});
    plan.entries = entries;
    plan.physical_frame_count = static_cast<int>(entries.size());
    return plan;
  }

  // Output index of each pattern's first generated frame; inversion is applied later by the
  // packer, so one set of frames serves both polarities.
  std::map<std::int64_t, std::int64_t> generated;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PatternLUTEntry& row = entries[i];
    // prepare_intensity_sequence later uses this number to index the images, so one past the end
    // must be refused here. The message counts frames from 1.
    if (row.pattern_index >= static_cast<std::int64_t>(image_count))
      throw ValueError(format("序列第 %d 帧引用不存在的图案 %d", static_cast<std::int64_t>(i) + 1,
                              row.pattern_index));
    if (config.mode == IntensityOutputMode::SPATIAL_HALFTONE) {
      // The current source count is the index the pattern's image will get, so this has to run
      // before the push_back. For a pattern seen before, try_emplace changes nothing and yields
      // the earlier index.
      auto [it, fresh] =
          generated.try_emplace(row.pattern_index, static_cast<std::int64_t>(plan.sources.size()));
      if (fresh) plan.sources.push_back({.pattern_index = row.pattern_index});
      PatternLUTEntryFields fields = row.fields();
      fields.pattern_index = it->second;
      fields.bit_depth = 1;
      plan.entries.emplace_back(fields);
      continue;
    }
    const std::vector<std::int64_t> durations =
        split_pwm_exposure(row.exposure_us, config.pwm_slots, minimum_1bit_exposure_us);
    // With 4 slots, patterns 5, 2, 5 get the first indexes 0, 4 and again 0: the third entry
    // reuses the four frames of the first.
    auto [it, fresh] =
        generated.try_emplace(row.pattern_index, static_cast<std::int64_t>(plan.sources.size()));
    if (fresh)
      for (int k = 0; k < config.pwm_slots; ++k)
        plan.sources.push_back({.pattern_index = row.pattern_index, .pwm_slot = k});
    // Trigger, camera, DAQ and TRIG_OUT_2 stay with the first sub-frame; only the last one owns
    // the logical dark time and clear request.
    const int slots = config.pwm_slots;
    // An entry of 1000 μs with 50 μs dark time and 4 slots becomes three sub-frames of 250 μs
    // without dark time and a last one of 250 μs with 50 μs. The total stays 1050 μs, so the cycle
    // time is unchanged.
    for (int k = 0; k < slots; ++k) {
      PatternLUTEntryFields fields = row.fields();
      fields.pattern_index = it->second + k;
      fields.exposure_us = durations[static_cast<size_t>(k)];
      fields.bit_depth = 1;
      if (k > 0) {
        // If a later sub-frame kept an external trigger type, it would wait for a trigger of its
        // own, and one logical frame would use up several.
        fields.trigger_type = TriggerType::INTERNAL;
        fields.disable_trigger2 = true;
        fields.external_light_percent.reset();
        // Left set, this would ask for one capture per sub-frame instead of one for the logical
        // frame.
        fields.capture_camera = false;
        fields.daq_marker.reset();
      }
      if (k < slots - 1) {
        // A dark gap here would lengthen the logical frame and separate sub-frames that are meant
        // to add up to one gray value.
        fields.dark_time_us = 0;
        fields.clear_after_exposure = false;
      }
      plan.entries.emplace_back(fields);
    }
  }
  plan.physical_frame_count = static_cast<int>(plan.entries.size());
  return plan;
}

PreparedIntensitySequence prepare_intensity_sequence(
    const std::vector<std::shared_ptr<const support::Image>>& images,
    const std::vector<PatternLUTEntry>& entries, const IntensityOutputConfig& config,
    std::int64_t minimum_1bit_exposure_us) {
  // Planning needs just the number of images, so limits are checked before any pixel is converted.
  IntensitySequencePlan plan =
      plan_intensity_sequence(images.size(), entries, config, minimum_1bit_exposure_us);
  PreparedIntensitySequence result;
  result.mode = plan.mode;
  result.logical_frame_count = plan.logical_frame_count;
  result.physical_frame_count = plan.physical_frame_count;
  // Only the entries are moved out; the plan's sources and mode are still read by the loop below.
  result.entries = std::move(plan.entries);
  result.images.reserve(plan.sources.size());
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    const PreparedImageSource& source = plan.sources[i];
    // An image that a source refers to must not be null, as it is dereferenced below in each mode.
    const std::shared_ptr<const support::Image>& image =
        images[static_cast<size_t>(source.pattern_index)];
    switch (plan.mode) {
      case IntensityOutputMode::NATIVE:
        // An image that is already 8-bit gray is shared with the caller instead of copied.
        result.images.push_back(image->mode() == support::ImageMode::L
                                    ? image
                                    : support::share(image->convert(support::ImageMode::L)));
        break;
      case IntensityOutputMode::SPATIAL_HALFTONE:
        result.images.push_back(
            support::share(spatial_halftone(*image, config.halftone_algorithm)));
        break;
      // The source of slot 0 renders all of its pattern's frames in one go, and those of the later
      // slots add nothing. With 4 slots, sources 0 to 3 thus yield images 0 to 3, and the indexes
      // in the entries hold.
      case IntensityOutputMode::TEMPORAL_PWM:
        // A pattern's sub-frames follow one another, slot 0 first.
        if (source.pwm_slot == 0)
          for (auto& frame : temporal_pwm_frames(*image, config.pwm_slots, config.pwm_strategy))
            result.images.push_back(support::share(std::move(frame)));
        break;
    }
  }
  return result;
}

}  // namespace dlpc900
