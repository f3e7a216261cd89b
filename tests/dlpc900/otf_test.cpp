/*
 * Checks the OTF image format from frame to wire: the 48-byte header, the raw and run-length
 * encoders, the choice between them, and the split into upload payloads. A separate decoder in
 * this test turns run-length data back into pixels, so the encoders are compared with the source
 * frame and not with themselves. Small frames are also compared byte for byte, and seeded random
 * frames cover other sizes. The optimized encoder must return exactly the run-length image when
 * that is strictly smaller, and the raw image otherwise.
 */
#include "dlpc900/otf.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;
using Bytes = std::vector<std::uint8_t>;

Bytes to_vec(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Independent reading of the run-length code: records until the image-end mark, 4-byte aligned
// rows. Returns the 3-byte pixels row by row; fails the test on malformed data.
std::vector<Bytes> decode_rle(std::span<const std::uint8_t> data, int width, int height) {
  // A record is a count byte followed by three pixel bytes. A count of 0 starts a mark instead,
  // whose second byte is 0 at the end of a row and 1 at the end of the image.
  std::vector<Bytes> rows;
  Bytes row;
  std::size_t i = 0;
  for (;;) {
    EXPECT_LT(i + 1, data.size());
    // EXPECT_LT only records the failure and carries on, and ASSERT macros need a void function,
    // so the early return is what stops reading past the data.
    if (i + 1 >= data.size()) return rows;
    if (data[i] == 0) {
      EXPECT_EQ(row.size(), static_cast<std::size_t>(width) * 3);
      rows.push_back(row);
      row.clear();
      const bool end = data[i + 1] == 1;
      EXPECT_TRUE(data[i + 1] <= 1);
      // Records are four bytes long, so a mark starts on a multiple of 4 and takes two zero bytes
      // of padding to reach the next one.
      i += 2;
      while (i % 4) EXPECT_EQ(data[i++], 0);
      if (end) break;
      continue;
    }
    for (int k = 0; k < data[i]; ++k) row.insert(row.end(), &data[i + 1], &data[i + 4]);
    i += 4;
  }
  // Nothing may follow the image-end mark and its padding.
  EXPECT_EQ(i, data.size());
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(height));
  return rows;
}

Bytes frame_pixels(const Image& im) {  // 3 stream bytes per pixel, row by row
  // RGB frames are sent in memory order. In other modes one stored byte becomes three equal stream
  // bytes, with any non-zero value as 0xFF.
  if (im.mode() == ImageMode::RGB) return Bytes(im.data(), im.data() + im.size_bytes());
  Bytes out;
  out.reserve(im.size_bytes() * 3);
  for (std::size_t i = 0; i < im.size_bytes(); ++i)
    out.insert(out.end(), 3, im.data()[i] ? 0xFF : 0);
  return out;
}

Bytes flatten(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Values are read row by row, and the list must hold w * h of them because the iterator is not
// checked against its end.
Image bits(int w, int h, std::initializer_list<int> on) {
  Image im(w, h, ImageMode::Bit1);
  auto it = on.begin();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) im.set(x, y, *it++);
  return im;
}

TEST(OtfHeader, FieldsInOrder) {
  const Bytes h = build_image_header(1920, 1080, 38880, COMPRESSION_RLE, {1, 2, 3});
  // After the four letters come width 1920 = 0x0780, height 1080 = 0x0438 and data size 38880 =
  // 0x97E0, low byte first. The background colour sits in bytes 20..22 and the compression type in
  // byte 25.
  const Bytes expected = {'S',  'p',  'l',  'd',  0x80, 0x07, 0x38, 0x04, 0xE0, 0x97, 0x00, 0x00,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1,    2,    3,    0,
                          0,    1,    1,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(h, expected);
}

TEST(OtfHeader, ValidationOrderAndTexts) {
  struct Case {
    // The 64-bit fields let the cases carry negative values and 4294967296, which is one above the
    // 32-bit limit.
    std::int64_t w, h, n, c;
    std::vector<std::int64_t> bg;
    const char* message;
  };
  // The first row breaks every rule and reports only the width. Later rows mend one field at a
  // time, which fixes the order as width, height, data size, compression, background.
  const Case cases[] = {
      {0, 0, -1, 9, {}, "width must be 1..65535, got 0"},
      {65536, 1, 0, 0, {0, 0, 0}, "width must be 1..65535, got 65536"},
      {1, 0, -1, 9, {}, "height must be 1..65535, got 0"},
      {1, 65536, 0, 0, {0, 0, 0}, "height must be 1..65535, got 65536"},
      {1, 1, -1, 9, {}, "encoded_data_bytes must be 0..4294967295, got -1"},
      {1, 1, 4294967296, 0, {0, 0, 0}, "encoded_data_bytes must be 0..4294967295, got 4294967296"},
      {1, 1, 0, 3, {}, "unsupported compression type: 3"},
      {1, 1, 0, 2, {0, 0}, "background_bgr must contain three values in 0..255"},
      {1, 1, 0, 2, {0, 256, 0}, "background_bgr must contain three values in 0..255"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testing::error_text([&] { build_image_header(c.w, c.h, c.n, c.c, c.bg); }),
              c.message);
  // The limit follows from the byte count: two bytes hold at most 65535. The name passed in is
  // used only to word the error.
  EXPECT_EQ(testing::error_text([] { uint_le(65536, 2, "piece"); }),
            "piece must be 0..65535, got 65536");
  EXPECT_EQ(uint_le(0x1234, 2, "x"), (Bytes{0x34, 0x12}));
}

TEST(OtfEncode, AllOffFrameIsRle) {
  const EncodedOTFImage e = encode_single_bit_pattern_optimized(solid_field(false));
  EXPECT_EQ(e.image_data().size(), 38880u);
  EXPECT_EQ(e.header()[25], 1);
  EXPECT_EQ(e.compression_name(), "RLE");
  // A count is one byte, so 1920 equal pixels split into 7 * 255 + 135. Eight records and a padded
  // mark make 36 bytes a row, and 36 * 1080 = 38880.
  Bytes row;
  for (int i = 0; i < 7; ++i) row.insert(row.end(), {0xFF, 0, 0, 0});
  row.insert(row.end(), {135, 0, 0, 0, 0, 0, 0, 0});
  const Bytes data = to_vec(e.image_data());
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 36), row);
  // Byte 32 is the zero count that opens the mark, and byte 33 tells the end of a row from the end
  // of the image.
  row[33] = 1;  // image end instead of row end
  EXPECT_EQ(Bytes(data.end() - 36, data.end()), row);
  EXPECT_EQ(e, encode_single_bit_pattern_rle(solid_field(false)));
}

TEST(OtfEncode, AlternatingColumnsKeepRaw) {
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
  for (int y = 0; y < DMD_HEIGHT; ++y)
    for (int x = 1; x < DMD_WIDTH; x += 2) frame.row(y)[x] = 255;
  // Each run is a single pixel, so a row takes 1920 * 4 + 4 = 7684 bytes against 5760 raw, and the
  // optimized encoder must fall back to raw.
  const EncodedOTFImage rle = encode_single_bit_pattern_rle(frame);
  EXPECT_EQ(rle.image_data().size(), 7684u * 1080);
  const EncodedOTFImage best = encode_single_bit_pattern_optimized(frame);
  EXPECT_EQ(best.header()[25], 0);
  EXPECT_EQ(best.compression_name(), "uncompressed");
  EXPECT_EQ(best, encode_single_bit_pattern_uncompressed(frame));
  EXPECT_EQ(to_vec(best.image_data()), frame_pixels(frame));
}

TEST(OtfEncode, SmallFramesByteForByte) {
  struct Case {
    Image frame;
    Bytes rle;
    int optimized_compression;
  };
  // The first frame needs 12 + 8 = 20 bytes as run-length code against 3 * 2 * 3 = 18 raw, so raw
  // is kept there.
  const Case cases[] = {
      // 3 x 2: off off on / on on on.
      {bits(3, 2, {0, 0, 1, 1, 1, 1}),
       {2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0},
       COMPRESSION_NONE},
      // 4 x 1 with two runs: RLE 12 bytes = raw 12 bytes, raw wins the tie.
      {bits(4, 1, {0, 0, 1, 1}), {2, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}, COMPRESSION_NONE},
      // Width 1: one record and a mark per row, 8 bytes per row.
      {bits(1, 3, {1, 0, 0}),
       {1, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0},
       COMPRESSION_NONE},
      // 5 x 1 all on: RLE 8 bytes beats raw 15.
      {bits(5, 1, {1, 1, 1, 1, 1}), {5, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}, COMPRESSION_RLE},
  };
  for (const Case& c : cases) {
    // Passing false turns off the 1920x1080 check, which lets frames this small through.
    const EncodedOTFImage rle = encode_single_bit_pattern_rle(c.frame, false);
    EXPECT_EQ(to_vec(rle.image_data()), c.rle);
    EXPECT_EQ(to_vec(rle.header()),
              build_image_header(c.frame.width(), c.frame.height(), c.rle.size(), 1));
    const EncodedOTFImage raw = encode_single_bit_pattern_uncompressed(c.frame, false);
    EXPECT_EQ(to_vec(raw.image_data()), frame_pixels(c.frame));
    const EncodedOTFImage best = encode_single_bit_pattern_optimized(c.frame, false);
    EXPECT_EQ(best.compression(), c.optimized_compression);
    // The compression code serves as the condition, which works because uncompressed is code 0.
    EXPECT_EQ(best, c.optimized_compression ? rle : raw);
  }
}

TEST(OtfEncode, InputChecks) {
  const Image gray(DMD_WIDTH, DMD_HEIGHT, ImageMode::L);
  const Image small_bits(1919, 1080, ImageMode::Bit1);
  const Image rgb_small(10, 10, ImageMode::RGB);
  EXPECT_EQ(testing::error_text([&] { encode_single_bit_pattern_optimized(gray); }),
            "pattern must use mode '1', got 'L'");
  EXPECT_EQ(testing::error_text([&] { encode_single_bit_pattern_rle(small_bits); }),
            "DLP6500 pattern must be 1920x1080, got (1919, 1080)");
  EXPECT_EQ(testing::error_text([&] { encode_24bit_pattern_rle(solid_field()); }),
            "composite image must use mode 'RGB', got '1'");
  EXPECT_EQ(testing::error_text([&] { encode_24bit_pattern_uncompressed(rgb_small); }),
            "DLP6500 composite must be 1920x1080, got (10, 10)");
  // Even with the panel size check off, the header limits still refuse a width of 0.
  EXPECT_EQ(testing::error_text([&] {
              encode_single_bit_pattern_uncompressed(Image(0, 3, ImageMode::Bit1), false);
            }),
            "width must be 1..65535, got 0");
  // The same 10x10 image refused above is accepted once the size check is off.
  EXPECT_EQ(encode_24bit_pattern_optimized(rgb_small, false).width(), 10);
}

TEST(OtfEncode, RandomFramesRoundTrip) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    // The first two trials use the full panel; the rest use small sizes, including widths that are
    // not a multiple of 8 or 64.
    const int w = trial < 2 ? DMD_WIDTH : 1 + rng() % 700;
    const int h = trial < 2 ? DMD_HEIGHT : 1 + rng() % 5;
    const double density = std::uniform_real_distribution<>(0, 1)(rng);
    const int mean_run = 1 + rng() % 600;  // long runs cross the 255 split and word edges
    Image frame(w, h, ImageMode::Bit1);
    // The state is not reset at a new row, so runs often continue over the row edge. The encoder
    // must still close its record there, as the decoder checks the width of each row.
    bool on = rng() % 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (rng() % mean_run == 0) on = std::uniform_real_distribution<>(0, 1)(rng) < density;
        frame.row(y)[x] = on ? 255 : 0;
      }
    const EncodedOTFImage rle = encode_single_bit_pattern_rle(frame, false);
    const EncodedOTFImage raw = encode_single_bit_pattern_uncompressed(frame, false);
    EXPECT_EQ(flatten(decode_rle(rle.image_data(), w, h)), frame_pixels(frame)) << trial;
    EXPECT_EQ(to_vec(raw.image_data()), frame_pixels(frame));
    // The comparison is strict: equal sizes must give raw.
    EXPECT_EQ(encode_single_bit_pattern_optimized(frame, false),
              rle.image_data().size() < raw.image_data().size() ? rle : raw);
  }
}

TEST(OtfEncode, CompositesRoundTripAndSplitLongRuns) {
  Image row300(300, 1, ImageMode::RGB);
  // 300 equal pixels become records of 255 and 45, followed by the image-end mark and padding.
  row300.fill(7);
  EXPECT_EQ(to_vec(encode_24bit_pattern_rle(row300, false).image_data()),
            (Bytes{255, 7, 7, 7, 45, 7, 7, 7, 0, 1, 0, 0}));

  // Tie (4 x 1, two runs: 12 bytes either way) keeps raw; every pixel different keeps raw even
  // though the data outgrows raw only on the last rows.
  Image tie(4, 1, ImageMode::RGB);
  tie.set_rgba(2, 0, 1, 2, 3);
  tie.set_rgba(3, 0, 1, 2, 3);
  EXPECT_EQ(encode_24bit_pattern_optimized(tie, false).compression(), COMPRESSION_NONE);
  // Neighbours differ in one channel, so each pixel needs its own record. A row costs 64 * 4 + 4 =
  // 260 bytes against 192 raw, and the total passes the raw 1728 only in the seventh of nine rows.
  Image noisy(64, 9, ImageMode::RGB);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 64; ++x) noisy.set(x, y, (x + y) % 2 ? 255 : 0, y % 3);
  EXPECT_EQ(encode_24bit_pattern_optimized(noisy, false),
            encode_24bit_pattern_uncompressed(noisy, false));

  std::mt19937 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const int w = trial == 0 ? DMD_WIDTH : 1 + rng() % 600, h = trial == 0 ? 40 : 1 + rng() % 4;
    Image c(w, h, ImageMode::RGB);
    // The colour carries over from pixel to pixel and row to row, and is redrawn about once in 40
    // pixels, which leaves runs of mixed length.
    std::uint8_t px[3] = {};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (rng() % 40 == 0) {
          // Change one channel only, so equal-looking neighbours differ in a single byte.
          px[rng() % 3] = static_cast<std::uint8_t>(rng() % 3);
        }
        for (int b = 0; b < 3; ++b) c.row(y)[3 * x + b] = px[b];
      }
    const EncodedOTFImage rle = encode_24bit_pattern_rle(c, false);
    const EncodedOTFImage raw = encode_24bit_pattern_uncompressed(c, false);
    EXPECT_EQ(flatten(decode_rle(rle.image_data(), w, h)), frame_pixels(c)) << trial;
    EXPECT_EQ(to_vec(raw.image_data()), Bytes(c.data(), c.data() + c.size_bytes()));
    EXPECT_EQ(encode_24bit_pattern_optimized(c, false),
              rle.image_data().size() < raw.image_data().size() ? rle : raw);
  }
}

TEST(OtfStream, RawFullFrameChunks) {
  const EncodedOTFImage e = encode_single_bit_pattern_uncompressed(solid_field(true));
  EXPECT_EQ(e.blob().size(), 6220848u);
  // The payload is the image index, a zero byte and the whole blob size, header included, in four
  // bytes: 6220848 = 0x005EEC30.
  EXPECT_EQ(e.init_payload(), (Bytes{0x00, 0x00, 0x30, 0xEC, 0x5E, 0x00}));
  EXPECT_EQ(e.init_payload(17)[0], 17);
  EXPECT_EQ(testing::error_text([&] { e.init_payload(18); }), "image_index must be 0..17, got 18");
  const ChunkRange chunks = e.iter_chunk_payloads();
  // 12342 full chunks of 504 bytes cover 6220368 bytes. The remaining 480 go into one more, sent
  // as 482 bytes with its length prefix 0x01E0.
  EXPECT_EQ(chunks.size(), 12343u);
  std::size_t count = 0;
  Bytes reassembled, last;
  for (const Bytes& payload : chunks) {
    ++count;
    // Each payload opens with its data length in two bytes, low byte first, and that length does
    // not count the prefix itself.
    const std::size_t n = payload[0] | (payload[1] << 8);
    EXPECT_EQ(n + 2, payload.size());
    reassembled.insert(reassembled.end(), payload.begin() + 2, payload.end());
    last = payload;
  }
  EXPECT_EQ(count, 12343u);
  EXPECT_EQ(last.size(), 482u);
  EXPECT_EQ(last[0], 0xE0);
  EXPECT_EQ(last[1], 0x01);
  EXPECT_EQ(reassembled, to_vec(e.blob()));
  EXPECT_EQ((*chunks.begin())[0], 0xF8);
  // Chunking starts with the header, so the first data byte is the first letter of the signature.
  EXPECT_EQ((*chunks.begin())[2], 'S');
}

TEST(OtfStream, PayloadErrors) {
  const Bytes big(505, 1);
  const Bytes short_blob(47, 0);
  EXPECT_EQ(testing::error_text([] { encode_init_bmp_load(-1, 48); }),
            "image_index must be 0..17, got -1");
  EXPECT_EQ(testing::error_text([] { encode_init_bmp_load(0, 47); }),
            "total_bytes must be 48..4294967295, got 47");
  EXPECT_EQ(testing::error_text([] { encode_init_bmp_load(0, 4294967296); }),
            "total_bytes must be 48..4294967295, got 4294967296");
  EXPECT_EQ(testing::error_text([] { encode_bmp_load_chunk({}); }),
            "Pattern BMP chunk must not be empty");
  EXPECT_EQ(testing::error_text([&] { encode_bmp_load_chunk(big); }),
            "Pattern BMP chunk must be at most 504 bytes, got 505");
  // 504 data bytes is the largest chunk, and the two-byte length brings it to 506.
  EXPECT_EQ(encode_bmp_load_chunk(std::span(big).first(504)).size(), 506u);
  // The error comes from making the range, before any chunk is asked for.
  EXPECT_EQ(testing::error_text([&] { iter_bmp_load_chunks(short_blob); }),
            "Pattern BMP blob must include a 48-byte header, got 47 bytes");
  // A header with no image data is still a valid blob and fits in one chunk.
  EXPECT_EQ(iter_bmp_load_chunks(Bytes(48, 0)).size(), 1u);
}

TEST(OtfImage, CompressionNames) {
  for (auto [code, name] :
       {std::pair{0, "uncompressed"}, {1, "RLE"}, {2, "enhanced RLE"}, {7, "unknown (7)"}}) {
    Bytes header = build_image_header(1, 1, 0);
    // The name is read back from header byte 25. The byte is overwritten here because
    // build_image_header would refuse a code such as 7.
    header[25] = static_cast<std::uint8_t>(code);
    const EncodedOTFImage e(1, 1, header, {});
    EXPECT_EQ(e.compression_name(), name);
  }
  // Construction accepts a header of the wrong length. Only reading the compression throws, while
  // blob still joins the 47 and 3 bytes.
  const EncodedOTFImage bad(1, 1, Bytes(47, 0), Bytes(3, 0));
  EXPECT_EQ(testing::error_text([&] { bad.compression(); }), "OTF image header must be 48 bytes");
  EXPECT_EQ(bad.blob().size(), 50u);
}

}  // namespace
}  // namespace dlpc900
