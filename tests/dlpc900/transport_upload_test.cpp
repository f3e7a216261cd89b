#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stop_token>
#include <thread>

#include "dlpc900/display_board.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/otf.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;
using testing::ScopedLogCapture;

// Counts the output reports that reach the board and can run a hook after each one.
class CountingProvider final : public hid::HidProvider {
 public:
  explicit CountingProvider(std::shared_ptr<hid::HidProvider> inner) : inner_(std::move(inner)) {}

  std::vector<std::shared_ptr<hid::HidDevice>> enumerate(std::uint16_t vid,
                                                         std::uint16_t pid) override {
    auto devices = inner_->enumerate(vid, pid);
    for (auto& d : devices) d = std::make_shared<Device>(d, reports);
    return devices;
  }

  std::shared_ptr<std::atomic<std::size_t>> reports = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  class Device final : public hid::HidDevice {
   public:
    Device(std::shared_ptr<hid::HidDevice> inner, std::shared_ptr<std::atomic<std::size_t>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    const hid::HidDeviceInfo& info() const override { return inner_->info(); }
    void open() override { inner_->open(); }
    void set_raw_data_handler(hid::InputReportHandler h) override {
      inner_->set_raw_data_handler(std::move(h));
    }
    void send_output_report(std::span<const std::uint8_t> report) override {
      inner_->send_output_report(report);
      ++*count_;
    }
    bool is_active() const override { return inner_->is_active(); }
    void close() override { inner_->close(); }

   private:
    std::shared_ptr<hid::HidDevice> inner_;
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };
  std::shared_ptr<hid::HidProvider> inner_;
};

// A board with image memory, a client connected to it through a report counter.
struct UploadRig {
  explicit UploadRig(DLPC900::Options options = {.read_timeout_s = testing::kHangTimeoutS}) {
    memory = hid::VirtualOTFImageMemory::install(*board);
    options.hid = counter;
    device = std::make_unique<DLPC900>(std::move(options));
    device->connect();
    board->clear_command_log();
    counter->reports->store(0);
  }
  std::vector<std::uint16_t> opcodes() const {
    std::vector<std::uint16_t> out;
    for (const auto& c : board->command_log()) out.push_back(c.opcode);
    return out;
  }
  std::size_t count(std::uint16_t opcode) const {
    std::size_t n = 0;
    for (const auto& c : board->command_log()) n += c.opcode == opcode;
    return n;
  }

  std::shared_ptr<hid::VirtualDlpc900> board = hid::VirtualDlpc900::create();
  std::shared_ptr<hid::VirtualOTFImageMemory> memory;
  std::shared_ptr<CountingProvider> counter = std::make_shared<CountingProvider>(board);
  std::unique_ptr<DLPC900> device;
};

// Stream bytes the board should hold for an image: "1" frames as three equal bytes per pixel,
// composites as their channel bytes.
std::vector<std::uint8_t> stream_pixels(const Image& image) {
  if (image.mode() == ImageMode::RGB) return {image.data(), image.data() + image.size_bytes()};
  std::vector<std::uint8_t> out;
  out.reserve(image.size_bytes() * 3);
  for (std::size_t i = 0; i < image.size_bytes(); ++i) out.insert(out.end(), 3, image.data()[i]);
  return out;
}

Image random_frame(int width, int height, double on_fraction, unsigned seed) {
  Image frame(width, height, ImageMode::Bit1);
  std::mt19937 rng(seed);
  std::bernoulli_distribution on(on_fraction);
  for (std::size_t i = 0; i < frame.size_bytes(); ++i) frame.data()[i] = on(rng) ? 255 : 0;
  return frame;
}

// A composite of short runs of a few colours, so that RLE records carry real colour bytes.
Image run_composite(int width, int height, unsigned seed) {
  Image image(width, height, ImageMode::RGB);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> run(1, 400), colour(0, 255);
  std::uint8_t px[3] = {};
  int left = 0;
  for (std::size_t i = 0; i < image.size_bytes(); i += 3) {
    if (left-- == 0) {
      left = run(rng);
      for (auto& c : px) c = static_cast<std::uint8_t>(colour(rng));
    }
    std::copy(px, px + 3, image.data() + i);
  }
  return image;
}

// 237 x 1 composite of distinct pixels: RLE data of 237 records, a mark and fill = 952 bytes, so
// the blob is 1,000 bytes.
EncodedOTFImage thousand_byte_image() {
  Image image(237, 1, ImageMode::RGB);
  for (int x = 0; x < 237; ++x) image.set_rgba(x, 0, static_cast<std::uint8_t>(x), 1, 2);
  auto encoded = encode_24bit_pattern_rle(image, false);
  EXPECT_EQ(encoded.blob().size(), 1000u);
  return encoded;
}

using Progress = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(OTFUpload, ThousandByteBlobIsThreeCommandsTwoProgressCallsAndOneErrorRead) {
  UploadRig rig;
  const auto image = thousand_byte_image();
  Progress progress;
  const auto sent = rig.device->upload_encoded_otf_image(
      image, 0, {.progress = [&](std::size_t s, std::size_t t) { progress.emplace_back(s, t); }});
  EXPECT_EQ(sent, 1000u);
  EXPECT_EQ(progress, (Progress{{504, 1000}, {1000, 1000}}));
  EXPECT_EQ(rig.opcodes(), (std::vector<std::uint16_t>{0x1A2A, 0x1A2B, 0x1A2B, 0x0100}));
  const auto log = rig.board->command_log();
  EXPECT_EQ(log[0].data, (std::vector<std::uint8_t>{0, 0, 0xE8, 0x03, 0, 0}));
  EXPECT_EQ(log[1].data.size(), 506u);
  EXPECT_EQ(log[2].data.size(), 498u);
  EXPECT_TRUE(log[3].is_read());
  EXPECT_FALSE(rig.device->high_speed_upload_active());
  ASSERT_NE(rig.memory->image(0), nullptr);
  EXPECT_EQ(rig.memory->image(0)->width, 237);
}

// However many images go out, the controller's error code is read once, after the last chunk of
// the last image: what it holds then answers for the whole upload.
TEST(OTFUpload, TheErrorCodeIsReadOnceAfterTheWholeUpload) {
  const auto image = thousand_byte_image();
  for (int images : {1, 2, 18}) {
    SCOPED_TRACE(images);
    UploadRig rig;
    std::vector<std::pair<int, EncodedOTFImage>> uploads;
    for (int i = images - 1; i >= 0; --i) uploads.emplace_back(i, image);
    rig.device->upload_encoded_otf_images(uploads);
    EXPECT_EQ(rig.memory->completed_loads(), static_cast<std::size_t>(images));
    std::vector<std::string> expected;
    for (int i = 0; i < images; ++i) expected.insert(expected.end(), {"w1A2A", "w1A2B x2"});
    expected.push_back("r0100");
    EXPECT_EQ(testing::take_command_trace(*rig.board, true), expected);
  }
}

TEST(OTFUpload, ErrorReadNamesTheUploadAndCanBeLeftToTheCaller) {
  const auto image = thousand_byte_image();
  struct Case {
    std::vector<int> indices;
    std::uint16_t refused;
    const char* text;
  };
  // A refusal of any command of any image, the announcement included, is found by the one read at
  // the end: named after the image when it was the only one, after the whole upload otherwise.
  const Case cases[] = {
      {{0},
       0x1A2B,
       "DLPC900 error 9: Invalid BMP compression type [upload_encoded_otf_image[0], 0x1A2B]"},
      {{5},
       0x1A2A,
       "DLPC900 error 9: Invalid BMP compression type [upload_encoded_otf_image[5], 0x1A2B]"},
      {{1, 0},
       0x1A2B,
       "DLPC900 error 9: Invalid BMP compression type [upload_all_otf_images, 0x1A2B]"},
      {{3, 2, 1},
       0x1A2A,
       "DLPC900 error 9: Invalid BMP compression type [upload_all_otf_images, 0x1A2B]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UploadRig rig;
    std::vector<std::pair<int, EncodedOTFImage>> uploads;
    for (int i : c.indices) uploads.emplace_back(i, image);
    rig.board->inject_error_after(c.refused, 9);
    try {
      rig.device->upload_encoded_otf_images(uploads);
      ADD_FAILURE() << "accepted";
    } catch (const DLPC900CommandError& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.command(), 0x1A2B);
    }
    EXPECT_EQ(rig.count(0x0100), 1u);
    EXPECT_EQ(rig.count(0x1A2B), 2 * c.indices.size());
    EXPECT_EQ(rig.opcodes().end()[-2], 0x0100) << "the read follows the last chunk";
  }
  UploadRig rig;
  rig.device->upload_encoded_otf_image(image, 0, {.verify_error = false});
  EXPECT_EQ(rig.count(0x0100), 0u);
}

TEST(OTFUpload, RawFullImageIsFramedOnceAndDecodedByTheBoard) {
  UploadRig rig;
  const Image frame = random_frame(1920, 1080, 0.5, 7);
  const auto image = encode_single_bit_pattern_uncompressed(frame);
  ASSERT_EQ(image.blob().size(), 6220848u);

  EXPECT_EQ(rig.device->upload_encoded_otf_image(image), 6220848u);
  EXPECT_EQ(rig.counter->reports->load(), 98745u + 1);  // and the error read
  EXPECT_EQ(rig.count(0x1A2B), 12343u);
  EXPECT_EQ(rig.board->command_log()[12343].data.size(), 482u);  // the last piece: 480 bytes
  auto stats = rig.device->prepared_report_cache_stats();
  EXPECT_EQ(stats, (PreparedReportCacheStats{1, 19082390, 134217728, 0, 1}));
  auto decoded = rig.memory->image(0);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->compression, 0);
  EXPECT_EQ(decoded->pixels, stream_pixels(frame));

  // Again at the same index: a cache hit, nothing framed; at another index: a new entry.
  rig.memory->clear();
  rig.device->upload_encoded_otf_image(image);
  stats = rig.device->prepared_report_cache_stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_EQ(rig.memory->image(0)->pixels, decoded->pixels);
  rig.device->upload_encoded_otf_image(image, 1);
  stats = rig.device->prepared_report_cache_stats();
  EXPECT_EQ(stats.misses, 2u);
  EXPECT_EQ(stats.entries, 2u);
}

TEST(OTFUpload, SeveralImagesInOrderDecodeToTheirFrames) {
  UploadRig rig;
  ScopedLogCapture log;
  const Image sparse = random_frame(1920, 1080, 0.0005, 11);
  const Image composite = run_composite(1920, 1080, 12);
  const Image small = run_composite(40, 3, 13);
  const std::vector<std::pair<int, EncodedOTFImage>> uploads{
      {2, encode_single_bit_pattern_optimized(sparse)},
      {1, encode_24bit_pattern_rle(composite)},
      {0, encode_24bit_pattern_uncompressed(small, false)},
  };
  ASSERT_EQ(uploads[0].second.compression(), COMPRESSION_RLE);
  std::size_t total = 0;
  for (const auto& u : uploads) total += u.second.blob().size();
  Progress progress;
  const auto sent = rig.device->upload_encoded_otf_images(
      uploads, {.progress = [&](std::size_t s, std::size_t t) { progress.emplace_back(s, t); }});
  EXPECT_EQ(sent, total);
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  EXPECT_EQ(rig.count(0x0100), 1u);

  std::vector<int> announced;
  for (const auto& c : rig.board->command_log())
    if (c.opcode == 0x1A2A) announced.push_back(c.data[0]);
  EXPECT_EQ(announced, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(rig.memory->image(2)->pixels, stream_pixels(sparse));
  EXPECT_EQ(rig.memory->image(1)->compression, 1);
  EXPECT_EQ(rig.memory->image(1)->pixels, stream_pixels(composite));
  EXPECT_EQ(rig.memory->image(0)->pixels, stream_pixels(small));

  bool prepared_ahead = false;
  for (const auto& r : log->records()) prepared_ahead |= r.thread == "dlpc900-hid-prepare";
  EXPECT_TRUE(prepared_ahead);
}

TEST(OTFUpload, CancellationStopsBeforeTheNextCommand) {
  UploadRig rig;
  const auto image = encode_single_bit_pattern_uncompressed(random_frame(1920, 1080, 0.5, 3));
  std::stop_source cancel;
  try {
    rig.device->upload_encoded_otf_image(
        image, 0,
        {.progress = [&](std::size_t, std::size_t) { cancel.request_stop(); },
         .cancel_event = cancel.get_token()});
    FAIL() << "not cancelled";
  } catch (const InterruptedError& e) {
    EXPECT_STREQ(e.what(), "OTF image upload was cancelled");
  }
  // The first piece reported progress; nothing followed it, not even an error read.
  EXPECT_EQ(rig.opcodes(), (std::vector<std::uint16_t>{0x1A2A, 0x1A2B}));
  EXPECT_FALSE(rig.device->high_speed_upload_active());

  // A flag set before the upload: nothing at all is sent.
  rig.board->clear_command_log();
  EXPECT_THROW(rig.device->upload_encoded_otf_image(image, 0, {.cancel_event = cancel.get_token()}),
               InterruptedError);
  EXPECT_TRUE(rig.board->command_log().empty());
  EXPECT_FALSE(rig.device->high_speed_upload_active());
  EXPECT_TRUE(rig.device->is_connected());
}

TEST(OTFUpload, RefusedIndicesAndAnEmptyUpload) {
  UploadRig rig;
  const auto image = thousand_byte_image();
  struct Case {
    int index;
    const char* text;
  };
  for (const Case& c : {Case{256, "OTF image_index must be 0..255, got 256"},
                        Case{-1, "OTF image_index must be 0..255, got -1"},
                        Case{18, "image_index must be 0..17, got 18"}}) {
    try {
      rig.device->upload_encoded_otf_image(image, c.index);
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(rig.device->upload_encoded_otf_images({}), 0u);
  EXPECT_TRUE(rig.board->command_log().empty());

  // A later image's failure surfaces when the upload reaches it, after the earlier ones were sent.
  const std::vector<std::pair<int, EncodedOTFImage>> uploads{{0, image}, {300, image}};
  EXPECT_THROW(rig.device->upload_encoded_otf_images(uploads), ValueError);
  EXPECT_EQ(rig.opcodes(), (std::vector<std::uint16_t>{0x1A2A, 0x1A2B, 0x1A2B}));
  EXPECT_FALSE(rig.device->high_speed_upload_active());
}

TEST(OTFUpload, LostReplyOrBoardEndsTheUploadAndLeavesNoScope) {
  {
    UploadRig rig({.read_timeout_s = 0.5});
    rig.board->inject_reply_fault(hid::ReplyFault::DROP);
    EXPECT_THROW(rig.device->upload_encoded_otf_image(thousand_byte_image()), DLPC900TimeoutError);
    EXPECT_FALSE(rig.device->is_connected());
    EXPECT_FALSE(rig.device->high_speed_upload_active());
  }
  {
    UploadRig rig;
    bool active_during_upload = false;
    const auto image = encode_single_bit_pattern_uncompressed(random_frame(1920, 1080, 0.5, 5));
    EXPECT_ANY_THROW(rig.device->upload_encoded_otf_image(
        image, 0, {.progress = [&](std::size_t, std::size_t) {
          active_during_upload = rig.device->high_speed_upload_active();
          rig.board->unplug();
        }}));
    EXPECT_TRUE(active_during_upload);
    EXPECT_FALSE(rig.device->high_speed_upload_active());
    EXPECT_EQ(rig.count(0x0100), 0u);
  }
}

TEST(OTFUpload, UploadsStatusReadsAndDisconnectsFromTwoThreads) {
  UploadRig rig;
  const auto image = thousand_byte_image();
  const auto big = encode_24bit_pattern_rle(run_composite(1920, 1080, 21));
  std::atomic<bool> done{false};
  std::atomic<int> uploads_completed{0};
  std::thread uploader([&] {
    for (int i = 0; i < 40; ++i) {
      try {
        const std::vector<std::pair<int, EncodedOTFImage>> batch{{1, big}, {0, image}};
        rig.device->upload_encoded_otf_images(batch);
        ++uploads_completed;
      } catch (const Error&) {
        // Disconnected underneath: the next round finds it connected again.
      }
    }
    done = true;
  });
  int polls = 0;
  while (!done) {
    try {
      rig.device->get_hardware_status();
      (void)rig.device->high_speed_upload_active();
      if (++polls % 3 == 0) {
        rig.device->disconnect();
        rig.device->connect();
      }
    } catch (const Error&) {
    }
  }
  uploader.join();
  EXPECT_FALSE(rig.device->high_speed_upload_active());
  EXPECT_GT(uploads_completed.load() + polls, 0);
  rig.device->connect();
  EXPECT_NO_THROW(rig.device->upload_encoded_otf_image(image));
}

TEST(PreparedReportCache, BudgetAndLeastRecentlyUsedEviction) {
  auto upload = [](const std::string& key, std::size_t memory_bytes) {
    auto u = std::make_shared<PreparedOTFUpload>();
    u->cache_key = key;
    u->commands.push_back({0x1A2A, std::vector<std::uint8_t>(memory_bytes - 130),
                           DLPC900::build_prepared_command(FLAG_WRITE, 0x1A2A), 0});
    EXPECT_EQ(u->memory_bytes(), memory_bytes);
    return std::shared_ptr<const PreparedOTFUpload>(u);
  };

  PreparedReportCache none(0);
  none.put(upload("a", 200));
  EXPECT_EQ(none.stats().entries, 0u);
  EXPECT_EQ(PreparedReportCache(-5).stats().max_bytes, 0u);

  PreparedReportCache cache(1000);
  const auto too_big = upload("huge", 1001);
  EXPECT_EQ(cache.put(too_big), too_big);
  EXPECT_EQ(cache.stats().entries, 0u);

  cache.put(upload("a", 400));
  cache.put(upload("b", 400));
  EXPECT_NE(cache.get("a"), nullptr);  // a is now the most recently used
  cache.put(upload("c", 400));         // evicts b
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_NE(cache.get("c"), nullptr);
  cache.put(upload("a", 500));  // replaces a; c (400) + a (500) fit
  EXPECT_EQ(cache.stats(), (PreparedReportCacheStats{2, 900, 1000, 2, 1}));
  cache.clear();
  EXPECT_EQ(cache.stats(), (PreparedReportCacheStats{0, 0, 1000, 2, 1}));
  // The default budget holds seven raw full images (19,082,390 bytes each), not eight.
  EXPECT_EQ(DEFAULT_PREPARED_REPORT_CACHE_BYTES / 19082390, 7);
}

TEST(PreparedReportCache, KeyCoversIndexAndBlob) {
  const std::vector<std::uint8_t> blob(100, 7);
  const auto key = prepared_otf_cache_key(blob, 0);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, prepared_otf_cache_key(blob, 1));
  EXPECT_NE(key, prepared_otf_cache_key(std::vector<std::uint8_t>(100, 8), 0));
  // SHA-256 of "dlpc900-prepared-otf-v1" NUL 00 00 and the blob.
  std::string text = "dlpc900-prepared-otf-v1";
  text.push_back('\0');
  text.append(2, '\0');
  text.append(100, '\7');
  EXPECT_EQ(key, support::sha256_hex(std::string_view(text)));
}

TEST(ProgressThrottle, FirstLastAndAtMostOnePerInterval) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  ProgressThrottle throttle([&] { return now; });
  std::vector<bool> due;
  for (int ms : {0, 10, 74, 75, 100, 149, 150}) {
    now = steady_clock::time_point{} + milliseconds(ms);
    due.push_back(throttle.due(false));
  }
  EXPECT_EQ(due, (std::vector<bool>{true, false, false, true, false, false, true}));
  EXPECT_TRUE(throttle.due(true));  // the last report always passes
}

}  // namespace
}  // namespace dlpc900
