/*
 * Checks the mask codec from both sides: frames are encoded to parameter maps and inflated again
 * by independent zlib helpers, and hand-packed bytes go through the decoders to be compared pixel
 * by pixel. Two formats are covered, one tied to the 1920x1080 frame and one that carries its own
 * canvas size. The rejection tests start from one valid map, change an entry or two per row and
 * compare the exact message, so they also pin which check wins when several would fail. A further
 * test pins that repeated decodes share one image.
 */
#include "dlpc900/pattern_model/mask_codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/base64.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::mask_codec_test {
namespace {

using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

// The buffer caps the output at 1 MiB. `size` goes in as that capacity and comes back as the
// inflated length, which the resize then applies. The Base64 must be valid, because the decoded
// result is dereferenced directly.
std::vector<std::uint8_t> inflate_all(const std::string& b64) {
  auto raw = support::base64_decode_strict(b64);
  std::vector<std::uint8_t> out(1 << 20);
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, raw->data(), raw->size()), Z_OK);
  out.resize(size);
  return out;
}

// compressBound gives the worst-case length, and compress2 lowers `size` to what it really wrote.
// Level 9 matters: one test compares this text with the encoder's output byte for byte.
std::string deflate_b64(const std::vector<std::uint8_t>& bytes) {
  uLongf size = compressBound(bytes.size());
  std::vector<std::uint8_t> out(size);
  compress2(out.data(), &size, bytes.data(), bytes.size(), 9);
  out.resize(size);
  return support::base64_encode(out);
}

// Gives the zlib stream before Base64, so that a test can damage single bytes and encode the
// result again.
std::vector<std::uint8_t> deflate_raw(const std::vector<std::uint8_t>& bytes) {
  auto b = support::base64_decode_strict(deflate_b64(bytes));
  return *b;
}

Image frame() { return Image(1920, 1080, ImageMode::Bit1); }

// An empty string means that nothing was thrown. An exception other than ValueError is not caught
// here and fails the calling test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(MaskCodec, EncodesTheCropOfTheOnPixels) {
  Image f = frame();
  f.set(5, 7, 1);
  const Map p = _encode_mask_params(f);
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p.items()[0].first.as_text(), "encoding");
  EXPECT_EQ(p.at("encoding").as_text(), "zlib-base64-1");
  EXPECT_EQ(p.at("x").as_int(), 5);
  EXPECT_EQ(p.at("y").as_int(), 7);
  EXPECT_EQ(p.at("w").as_int(), 1);
  EXPECT_EQ(p.at("h").as_int(), 1);
  // Pixels are packed from the high bit down, so a lone pixel in a one-wide crop is 0x80.
  EXPECT_EQ(inflate_all(p.at("data").as_text()), std::vector<std::uint8_t>{0x80});
  // Level 9 output of zlib itself.
  EXPECT_EQ(p.at("data").as_text(), deflate_b64({0x80}));

  // Width 9: two bytes per row, padding bits written as zero.
  Image g = frame();
  // Pixels 100 to 108 fill nine columns: the first row packs to FF 80, and the second, with only
  // its first pixel on, to 80 00.
  for (int x = 100; x < 109; ++x) g.set(x, 50, 1);
  g.set(100, 51, 1);
  const Map q = _encode_mask_params(g);
  EXPECT_EQ(q.at("w").as_int(), 9);
  EXPECT_EQ(inflate_all(q.at("data").as_text()), (std::vector<std::uint8_t>{0xFF, 0x80, 0x80, 0}));
  // Set padding bits read the same pixels.
  const auto decoded = _decode_mask_payload(9, 2, deflate_b64({0xFF, 0xFF, 0x80, 0x7F}));
  // Beyond the ninth bit of each row nothing counts: FF FF reads like FF 80, and 80 7F like 80 00.
  EXPECT_EQ(*decoded, *_mask_image_from_params(q));

  EXPECT_EQ(error_of([] { _encode_mask_params(frame()); }), "布尔运算结果为空，未创建 ROI");
  EXPECT_EQ(error_of([] { _encode_mask_params(Image(1920, 1079, ImageMode::Bit1)); }),
            "布尔运算蒙版必须是 1920x1080 DMD 原生尺寸");
}

TEST(MaskCodec, BoundedDecodeChecksInOrder) {
  const std::vector<std::uint8_t> two_rows{0xFF, 0x80, 0x80, 0x00};  // 9 x 2
  const std::string good = deflate_b64(two_rows);
  // A null value removes the key, so a null row below tests a missing entry.
  auto with = [&](std::initializer_list<std::pair<std::string, Value>> changes) {
    Map p{{"encoding", "zlib-base64-1"}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 2}, {"data", good}};
    for (const auto& [k, v] : changes) {
      if (v.is_null())
        p.erase(k);
      else
        p.set(k, v);
    }
    return p;
  };
  auto z = deflate_raw(two_rows);
  auto bad_adler = z;
  // A zlib stream ends with its Adler-32 checksum, so this flip leaves the compressed data intact
  // and breaks only the check over it.
  bad_adler.back() ^= 1;
  auto truncated = z;
  // Five bytes take away the four-byte checksum and the last byte of the deflate data, so the
  // stream stops unfinished. That is reported as a size mismatch, not as corruption.
  truncated.resize(z.size() - 5);
  auto trailing = z;
  trailing.push_back(0);
  // One byte over the limit. Zeros are no valid zlib stream either, so the limit message shows
  // that the length is checked before inflating.
  std::vector<std::uint8_t> oversize(MAX_MASK_ROI_COMPRESSED_BYTES + 1, 0);

  // Rows with two faults fix the order: a missing w is reported before a non-integer h, and a
  // width of 1921 before unreadable Base64.
  const std::vector<std::pair<Map, std::string>> cases = {
      {with({{"encoding", "zlib-base64-2"}}), "不支持的像素蒙版编码"},
      {with({{"encoding", nullptr}}), "不支持的像素蒙版编码"},
      {with({{"w", true}}), "ROI 参数 w 必须是整数"},
      {with({{"w", nullptr}, {"h", 1.0}}), "ROI 参数 w 必须是整数"},
      {with({{"h", 2.0}}), "ROI 参数 h 必须是整数"},
      {with({{"data", 5}}), "像素蒙版 data 必须是文本"},
      {with({{"w", 1921}, {"data", "!"}}), "像素蒙版宽度必须位于 1..1920"},
      {with({{"w", 0}}), "像素蒙版宽度必须位于 1..1920"},
      {with({{"h", 1081}}), "像素蒙版高度必须位于 1..1080"},
      {with({{"data", ""}}), "像素蒙版数据不能为空"},
      {with({{"data", good + "\n"}}), "像素蒙版不是有效的 Base64 数据"},
      {with({{"data", good.substr(0, good.size() - 1)}}), "像素蒙版不是有效的 Base64 数据"},
      {with({{"data", support::base64_encode(oversize)}}), "像素蒙版压缩数据超过安全上限"},
      {with({{"data", "AAAA"}}), "像素蒙版压缩数据损坏"},
      {with({{"data", support::base64_encode(bad_adler)}}), "像素蒙版压缩数据损坏"},
      {with({{"data", deflate_b64({0xFF, 0x80, 0x80, 0x00, 0x00})}}),
       "像素蒙版解压尺寸与声明尺寸不一致"},
      {with({{"data", deflate_b64({0xFF, 0x80, 0x80})}}), "像素蒙版解压尺寸与声明尺寸不一致"},
      {with({{"data", support::base64_encode(trailing)}}), "像素蒙版解压尺寸与声明尺寸不一致"},
      {with({{"data", support::base64_encode(truncated)}}), "像素蒙版解压尺寸与声明尺寸不一致"},
  };
  for (const auto& [params, message] : cases)
    EXPECT_EQ(error_of([&params = params] { _mask_image_from_params(params); }), message)
        << message;
  // The unchanged map must pass, or the rows above would prove nothing about their own change.
  EXPECT_EQ(error_of([&] { _mask_image_from_params(with({})); }), "");
}

TEST(MaskCodec, DecodedMasksAreSharedThroughTheCache) {
  // Three pixels per row: 0xA0 is on, off, on and 0x40 is off, on, off.
  const std::string data = deflate_b64({0xA0, 0x40});
  const auto a = _decode_mask_payload(3, 2, data);
  const auto b = _decode_mask_payload(3, 2, data);
  // Compares addresses, not pixels: the second call must return the very same image.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->get(0, 0), 255);
  EXPECT_EQ(a->get(1, 0), 0);
  EXPECT_EQ(a->get(1, 1), 255);
  // Another declared size is another entry (and here a size mismatch).
  EXPECT_THROW(_decode_mask_payload(9, 2, data), ValueError);
}

TEST(BitmapEditMask, RoundTripAndAbsentWhenEmpty) {
  Image m(50, 40, ImageMode::L);
  EXPECT_FALSE(_encode_bitmap_edit_mask(m));
  // Two different nonzero values: the crop must take in both, columns 10 to 12 and rows 20 to 21.
  m.set(10, 20, 7);
  m.set(12, 21, 255);
  const auto p = _encode_bitmap_edit_mask(m);
  ASSERT_TRUE(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *p) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"encoding", "canvas_w", "canvas_h", "x", "y", "w", "h",
                                            "data"}));
  EXPECT_EQ(p->at("x").as_int(), 10);
  EXPECT_EQ(p->at("w").as_int(), 3);
  EXPECT_EQ(p->at("h").as_int(), 2);
  const auto back =
      _bitmap_edit_mask_from_params(Value(*p), std::pair<std::int64_t, std::int64_t>{50, 40});
  ASSERT_TRUE(back);
  // The mask keeps only whether a pixel was nonzero, so the 7 comes back as 255.
  EXPECT_EQ(*back, nonzero_bits(m));
  EXPECT_EQ(back->get(10, 20), 255);
  EXPECT_FALSE(_bitmap_edit_mask_from_params(Value()));
  EXPECT_EQ(error_of([] { _encode_bitmap_edit_mask(Image(0, 5, ImageMode::L)); }),
            "位图编辑画布尺寸必须大于 0");
}

TEST(BitmapEditMask, ReadingChecksInOrder) {
  const std::string good = deflate_b64({0x80});
  auto with = [&](std::initializer_list<std::pair<std::string, Value>> changes) {
    // The crop is the last column of the canvas: 3999 + 1 just reaches 4000, so a width of 2
    // already falls outside.
    Map p{{"encoding", "zlib-base64-bitmap-mask-1"},
          {"canvas_w", 4000},
          {"canvas_h", 3000},
          {"x", 3999},
          {"y", 0},
          {"w", 1},
          {"h", 1},
          {"data", good}};
    // Unlike the helper of the frame mask test, a null is stored as the value and the key stays.
    for (const auto& [k, v] : changes) p.set(k, v);
    return Value(p);
  };
  using Size = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const Size native = std::pair<std::int64_t, std::int64_t>{4000, 3000};
  const std::vector<std::tuple<Value, Size, std::string>> cases = {
      {Value(5), native, "位图编辑蒙版必须是映射"},
      {with({{"encoding", "zlib-base64-1"}}), native, "不支持的位图编辑蒙版编码"},
      {with({{"canvas_h", "3000"}}), native, "ROI 参数 canvas_h 必须是整数"},
      {with({{"y", false}}), native, "ROI 参数 y 必须是整数"},
      {with({{"canvas_w", 0}}), native, "位图编辑画布尺寸必须大于 0"},
      {with({{"canvas_w", 8193}, {"canvas_h", 4096}}), std::nullopt,
       "位图编辑画布像素数超过安全上限"},
      {with({}), std::pair<std::int64_t, std::int64_t>{3000, 4000},
       "位图编辑蒙版尺寸与源图像不一致：4000x3000 != 3000x4000"},
      {with({{"x", 3999}, {"w", 2}}), native, "位图编辑蒙版裁剪范围超出源图像"},
      {with({{"x", -1}}), native, "位图编辑蒙版裁剪范围超出源图像"},
      {with({{"h", 0}}), native, "位图编辑蒙版裁剪范围超出源图像"},
      {with({{"data", Value()}}), native, "位图编辑蒙版 data 必须是文本"},
      {with({{"data", ""}}), native, "位图编辑蒙版数据不能为空"},
      {with({{"data", good + "="}}), native, "位图编辑蒙版不是有效的 Base64 数据"},
      {with({{"data", "AAAA"}}), native, "位图编辑蒙版压缩数据损坏"},
      {with({{"data", deflate_b64({0x80, 0})}}), native, "位图编辑蒙版解压尺寸与声明尺寸不一致"},
  };
  for (const auto& [params, size, message] : cases)
    EXPECT_EQ(
        error_of([&params = params, &size = size] { _bitmap_edit_mask_from_params(params, size); }),
        message)
        << message;
  const auto ok = _bitmap_edit_mask_from_params(with({}), native);
  ASSERT_TRUE(ok);
  // The single bit of 0x80 must land at the crop's offset within the full canvas.
  EXPECT_EQ(ok->get(3999, 0), 255);

  std::vector<std::uint8_t> oversize(MAX_BITMAP_EDIT_COMPRESSED_BYTES + 1, 0);
  EXPECT_EQ(error_of([&] { _decode_bitmap_edit_crop(1, 1, support::base64_encode(oversize)); }),
            "位图编辑蒙版压缩数据超过安全上限");
  // "AAAA" is rejected as corrupt data above, so the size messages here and below show that the
  // crop's dimensions are checked before its data is inflated.
  EXPECT_EQ(error_of([] { _decode_bitmap_edit_crop(0, 1, "AAAA"); }),
            "位图编辑蒙版裁剪尺寸必须大于 0");
  EXPECT_EQ(error_of([] { _decode_bitmap_edit_crop(8193, 4096, "AAAA"); }),
            "位图编辑蒙版裁剪像素数超过安全上限");
}

}  // namespace
}  // namespace dlpc900::pattern_model::mask_codec_test
