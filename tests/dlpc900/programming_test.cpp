// Flash programming: address guards, the dry run, and real writes into the virtual controller's
// Flash, including the ways out of program mode when something fails.

#include "dlpc900/programming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/virtual_flash_commands.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/virtual_board.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using hid::VirtualFlashCommands;

using testing::expect_error;

// Byte i is (i * 31 + seed) modulo 256. As 31 is odd, a run of 256 bytes holds every byte value
// once, so a lost or shifted byte shows up when the data is compared.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, int seed = 1) {
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return data;
}

// What this module logged (the transport and the board may log too).
std::vector<support::LogRecord> programming_log(const testing::ScopedLogCapture& log) {
  // The records keep their logged order, so the tests can check the count first and then read
  // records[0].
  std::vector<support::LogRecord> out;
  for (const auto& r : log->records())
    if (r.logger == "dlpc900.programming") out.push_back(r);
  return out;
}

// The sum the tests expect from the controller: the plain total of the data bytes, kept modulo
// 2^32. The largest plan here, 70000 bytes of at most 255, stays below 17,850,000, so nothing
// wraps.
std::uint32_t byte_sum(const std::vector<std::uint8_t>& data) {
  std::uint32_t sum = 0;
  for (auto b : data) sum += b;
  return sum;
}

// The messages also pin the order of the checks. A range that reaches into the boot loader is
// reported as such even where it breaks other rules, and one that leaves the valid ranges is
// reported as outside before the pattern block rule is considered.
TEST(FlashGuards, AddressAlignmentAndMemoryBlockRules) {
  const std::string outside = " is outside the three valid Flash ranges (DLPU018J §2.2.5)";
  const std::string block =
      " must remain inside one TI physical Flash memory block and outside firmware/reserved "
      "regions";
  // The fields are 64 bits wide and signed so that the table can hold negative starts and ranges
  // that end past 32 bits.
  struct Case {
    std::int64_t start;
    std::int64_t length;
    std::string error;  // empty: accepted
  };
  // Ranges are printed with an inclusive end, start + length - 1: 0xF9FF0000 with 131072 bytes
  // ends at 0xFA00FFFF. The accepted 0xFAE00000 row ends at 0xFAEFFFFF, one byte before the
  // refused 0xFAF00000. In the last row the end is -0x10000 + 15 = -0xFFF1, so its message shows
  // the separating dash followed by a minus sign.
  const std::vector<Case> cases = {
      {0xF9240000, 259200, ""},
      {0xF9240100, 16, "Flash start address must be 0x10000-byte sector aligned; got 0xf9240100"},
      {0xF9000000, 16,
       "refuse to write boot loader region (0xf9000000-0xf901ffff); requested "
       "0xf9000000-0xf900000f"},
      // From below, inside the second valid range, reaching into the boot loader.
      {0xF8FF0000, 0x20000,
       "refuse to write boot loader region (0xf9000000-0xf901ffff); requested "
       "0xf8ff0000-0xf900ffff"},
      {0xF9FF0000, 131072, "pattern data 0xf9ff0000-0xfa00ffff" + block},
      // Inside memory block 2, but past the valid ranges.
      {0xFAF00000, 16, "requested 0xfaf00000-0xfaf0000f" + outside},
      {0xFAE00000, 0x100000, ""},
      // Valid for a write, but application firmware, not a pattern block.
      {0xF9020000, 16, "pattern data 0xf9020000-0xf902000f" + block},
      {0x03FF0000, 0x20000, "pattern data 0x03ff0000-0x0400ffff" + block},
      {0x07000000, 0x1000000, ""},
      {0x02FF0000, 0x20000, "requested 0x02ff0000-0x0300ffff" + outside},
      {0xF9240000, 0, "non-positive length: 0"},
      {0xF9240000, -5, "non-positive length: -5"},
      {0xFFFF0000, 0x20000, "address out of 32-bit range: 0xffff0000-0x10000ffff"},
      {-0x10000, 16, "address out of 32-bit range: -0x0010000--0x000fff1"},
  };
  for (const Case& c : cases) {
    // Just a label for failures: the cast shows a negative start as its 64-bit two's complement.
    SCOPED_TRACE(support::hex(static_cast<std::uint64_t>(c.start), 8));
    if (c.error.empty())
      EXPECT_NO_THROW(assert_pattern_address_safe(c.start, c.length));
    else
      expect_error<FlashAddressForbiddenError>(
          [&] { assert_pattern_address_safe(c.start, c.length); }, c.error);
  }
  // The plain address guard takes what the block and alignment rules refuse.
  EXPECT_NO_THROW(assert_address_safe(0xF9020000, 16));
  // The same start was refused above for its alignment, which shows that alignment belongs to the
  // pattern guard and not to this one.
  EXPECT_NO_THROW(assert_address_safe(0xF9240100, 16));
}

// The payload is a 16-bit little-endian length, the data, then one byte with the sum of all bytes
// before it, modulo 256. For {1, 2, 3} that is 3 + 0 + 1 + 2 + 3 = 9.
TEST(FlashCommands, DownloadPayloadAndSizeLimits) {
  EXPECT_EQ(encode_download_data(std::vector<std::uint8_t>{1, 2, 3}),
            (std::vector<std::uint8_t>{0x03, 0x00, 0x01, 0x02, 0x03, 0x09}));
  // A full chunk makes both the length and the sum leave one byte: 512 is 0x0200, sent as 00 02,
  // and 2 + 512 * 255 leaves 2 modulo 256.
  const std::vector<std::uint8_t> full(512, 0xFF);
  const auto payload = encode_download_data(full);
  // 2 length bytes + 512 data bytes + 1 sum byte. It is an ASSERT because the lines below index
  // into the payload.
  ASSERT_EQ(payload.size(), 515u);
  EXPECT_EQ(payload[0], 0x00);
  EXPECT_EQ(payload[1], 0x02);
  EXPECT_EQ(payload.back(), static_cast<std::uint8_t>(2 + 512 * 0xFF));
  expect_error<ValueError>([] { encode_download_data(std::vector<std::uint8_t>(513)); },
                           "chunk too large: 513 > 512 bytes");
}

// Each test gets a fresh virtual board with a connected device and a simulated Flash. Tests drive
// the programming functions through `v.device`, then look at `flash` for the stored bytes and
// mode, and at the board's command log for what was sent.
class FlashProgramming : public ::testing::Test {
 protected:
  // The options are a parameter so that a derived fixture can choose another read timeout before
  // the device is built. The Flash commands are installed in the body because they need the
  // finished board.
  explicit FlashProgramming(DLPC900::Options options = {.read_timeout_s = testing::kHangTimeoutS})
      : v(options) {
    flash = VirtualFlashCommands::install(*v.board);
  }

  // The parts of a logged command that the tests compare. With the defaulted ==, whole sequences
  // can be compared at once, including whether a command was a read or a write.
  struct Sent {
    bool read;
    std::uint16_t opcode;
    std::vector<std::uint8_t> data;
    bool operator==(const Sent&) const = default;
  };
  // Holds what the board logged since the last clear_command_log(), so a test that clears the log
  // first sees its own traffic alone.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& c : v.board->command_log()) out.push_back({c.is_read(), c.opcode, c.data});
    return out;
  }
  // For long sequences, where the order matters and comparing every chunk's payload would hide it.
  std::vector<std::uint16_t> opcodes() const {
    std::vector<std::uint16_t> out;
    for (const auto& c : v.board->command_log()) out.push_back(c.opcode);
    return out;
  }

  // Declared before `flash`, so the board exists before the commands are installed on it and is
  // destroyed after this handle is released.
  testing::VirtualBoard v;
  std::shared_ptr<VirtualFlashCommands> flash;
};

// One complete small write done by hand, in the order the controller needs: enter program mode,
// set the address, erase the sector, announce the size, send the data, calculate the checksum,
// read it, leave. It ties each function to its opcode, which the opcode lists in later tests rely
// on.
TEST_F(FlashProgramming, CommandsOnTheWire) {
  enter_program_mode(*v.device);
  set_flash_start_address(*v.device, 0xF9240000);
  erase_flash_sector(*v.device);
  set_download_size(*v.device, 4);
  download_data_chunk(*v.device, std::vector<std::uint8_t>{1, 2, 3, 4});
  trigger_checksum_calculation(*v.device);
  // 1 + 2 + 3 + 4: this checksum covers the stored data, not the two length bytes, unlike the last
  // byte of the download payload, which is 14 (0x0E).
  EXPECT_EQ(read_flash_checksum(*v.device), 10u);
  exit_program_mode(*v.device);
  // Numbers go out low byte first: 0xF9240000 becomes 00 00 24 F9 and the size 4 becomes 04 00 00
  // 00.
  const std::vector<Sent> expected = {
      {false, 0x3001, {}},
      {false, 0x0032, {0x00, 0x00, 0x24, 0xF9}},
      {false, 0x0028, {}},
      {false, 0x0033, {0x04, 0x00, 0x00, 0x00}},
      {false, 0x0025, {0x04, 0x00, 0x01, 0x02, 0x03, 0x04, 0x0E}},
      {false, 0x0026, {}},
      {true, 0x0015, {0x00}},
      {false, 0x0030, {}},
  };
  EXPECT_EQ(sent(), expected);
  // The fifth byte was never programmed, so it still has the erased value 0xFF.
  EXPECT_EQ(flash->read(0xF9240000, 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF}));
  EXPECT_FALSE(flash->state().program_mode);

  // Size limits are checked before anything leaves.
  v.board->clear_command_log();
  // Both sizes are one step outside the range: 3 is just below the minimum 4, and 0x3000000
  // (50331648) just above 0x2FFFFFF.
  expect_error<ValueError>([&] { set_download_size(*v.device, 3); },
                           "download size out of range 4..0x2FFFFFF: 3");
  expect_error<ValueError>([&] { set_download_size(*v.device, 0x3000000); },
                           "download size out of range 4..0x2FFFFFF: 50331648");
  expect_error<ValueError>([&] { download_data_chunk(*v.device, std::vector<std::uint8_t>(513)); },
                           "chunk too large: 513 > 512 bytes");
  EXPECT_TRUE(sent().empty());
}

// Leaving `dry_run` out must give a dry run: neither call here sets it, and both are expected to
// report one.
TEST_F(FlashProgramming, DryRunWalksTheWholeSequenceAndSendsNothing) {
  // 1300 bytes in default chunks of 512 are 512 + 512 + 276, so three chunks; progress reports the
  // running total after each.
  const BurnPlan plan{PATTERN_FLASH_START, pattern_bytes(1300)};
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const BurnOptions options{.progress_callback = [&](std::int64_t done, std::int64_t total) {
    progress.emplace_back(done, total);
  }};
  // A dry run has no device checksum, yet `checksum_ok` is true: the flag means that no mismatch
  // was found, not that a comparison took place.
  const BurnResult expected{.bytes_written = 1300,
                            .chunks = 3,
                            .dry_run = true,
                            .checksum_local = byte_sum(plan.data),
                            .checksum_device = std::nullopt,
                            .checksum_ok = true};
  v.board->clear_command_log();
  EXPECT_EQ(burn_to_flash(v.device.get(), plan, options), expected);
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {512, 1300}, {1024, 1300}, {1300, 1300}}));
  EXPECT_TRUE(sent().empty());
  // No client is needed for it.
  EXPECT_EQ(burn_to_flash(nullptr, plan), expected);
  // 1300 / 100 divides evenly, so this also checks that no empty fourteenth chunk is added.
  EXPECT_EQ(burn_to_flash(nullptr, plan, {.chunk_size = 100}).chunks, 13);
}

// Several calls break more than one rule, so the message shows which check runs first: chunk size,
// then the client, then the address. One log check at the end covers every refused call.
TEST_F(FlashProgramming, RefusalsComeBeforeAnyCommand) {
  const BurnPlan good{PATTERN_FLASH_START, pattern_bytes(16)};
  const BurnPlan misaligned{0xF9240100, pattern_bytes(16)};
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // The first row has a bad chunk size, no client and a misaligned start; the fourth has the last
  // two. The zero chunk size is refused in a dry run too, as that row leaves `dry_run` at its
  // default.
  const std::vector<Case> value_errors = {
      // The chunk size is checked first, whatever else is wrong.
      {"513", [&] { burn_to_flash(nullptr, misaligned, {.chunk_size = 513, .dry_run = false}); },
       "chunk_size must be ≤ 512, got 513"},
      // Either would never get through the data.
      {"0", [&] { burn_to_flash(v.device.get(), good, {.chunk_size = 0}); },
       "chunk_size must be positive, got 0"},
      {"-1", [&] { burn_to_flash(v.device.get(), good, {.chunk_size = -1, .dry_run = false}); },
       "chunk_size must be positive, got -1"},
      {"no client", [&] { burn_to_flash(nullptr, misaligned, {.dry_run = false}); },
       "A connected DLPC900 is required for real Flash writes"},
      {"3 bytes",
       [&] {
         burn_to_flash(v.device.get(), {PATTERN_FLASH_START, {1, 2, 3}}, {.dry_run = false});
       },
       "download size out of range 4..0x2FFFFFF: 3"},
  };
  v.board->clear_command_log();
  for (const Case& c : value_errors) {
    SCOPED_TRACE(c.what);
    expect_error<ValueError>(c.call, c.message);
  }
  expect_error<FlashAddressForbiddenError>(
      [&] { burn_to_flash(v.device.get(), misaligned, {.dry_run = false}); },
      "Flash start address must be 0x10000-byte sector aligned; got 0xf9240100");
  expect_error<FlashAddressForbiddenError>(
      [&] {
        // This start is sector aligned, so the range rule is what refuses it.
        burn_to_flash(v.device.get(), {0xFAF00000, pattern_bytes(16)}, {.dry_run = false});
      },
      "requested 0xfaf00000-0xfaf0000f is outside the three valid Flash ranges (DLPU018J §2.2.5)");
  EXPECT_TRUE(sent().empty());
  // A dry run of 3 bytes is fine: the download-size limit is the controller's.
  EXPECT_EQ(burn_to_flash(nullptr, {PATTERN_FLASH_START, {1, 2, 3}}).bytes_written, 3);
}

TEST_F(FlashProgramming, RealWriteErasesDownloadsAndVerifiesIntoTheFlash) {
  // Two sectors, the second partly filled; old content everywhere, so that a missing erase would
  // corrupt the data (programming only clears bits).
  const std::int64_t start = 0xF9250000;
  // 70000 = 65536 + 4464, so the data fills the first 0x10000-byte sector and part of the second.
  const BurnPlan plan{start, pattern_bytes(70000, 5)};
  const std::vector<std::uint8_t> old(0x20000, 0x5A);
  flash->store(static_cast<std::uint32_t>(start), old);
  // Four marker bytes directly below the start, which would be lost if the erase began one sector
  // too early.
  flash->store(static_cast<std::uint32_t>(start) - 4, std::vector<std::uint8_t>{7, 7, 7, 7});

  int calls = 0;
  // 70000 / 500 gives 140 chunks. Since 500 does not divide 65536, the chunk that starts at offset
  // 65500 crosses the sector boundary and checks that the write runs on into the second sector.
  const BurnResult result = burn_to_flash(
      v.device.get(), plan,
      {.chunk_size = 500, .dry_run = false, .progress_callback = [&](auto, auto) { ++calls; }});
  EXPECT_EQ(result, (BurnResult{.bytes_written = 70000,
                                .chunks = 140,
                                .dry_run = false,
                                .checksum_local = byte_sum(plan.data),
                                .checksum_device = byte_sum(plan.data),
                                .checksum_ok = true}));
  EXPECT_EQ(calls, 140);
  EXPECT_EQ(flash->read(static_cast<std::uint32_t>(start), plan.data.size()), plan.data);
  // The rest of the last sector is erased; the sector before the start is untouched.
  EXPECT_EQ(flash->read(static_cast<std::uint32_t>(start) + 70000, 2),
            (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(flash->read(static_cast<std::uint32_t>(start) - 4, 4),
            (std::vector<std::uint8_t>{7, 7, 7, 7}));

  const auto state = flash->state();
  // Both sectors are erased once, in rising order, and none beyond the one holding the last byte.
  EXPECT_EQ(state.erased, (std::vector<std::uint32_t>{0xF9250000, 0xF9260000}));
  EXPECT_FALSE(state.program_mode);
  EXPECT_EQ(state.program_mode_entries, 1);

  // Enter, then address and erase for each of the two sectors, then the address again, because the
  // erase loop leaves it at the second sector, and the size. After the 140 data chunks come
  // address, size, checksum trigger, checksum read and exit.
  std::vector<std::uint16_t> expected = {0x3001, 0x0032, 0x0028, 0x0032, 0x0028, 0x0032, 0x0033};
  expected.insert(expected.end(), 140, 0x0025);
  expected.insert(expected.end(), {0x0032, 0x0033, 0x0026, 0x0015, 0x0030});
  EXPECT_EQ(opcodes(), expected);
  // Nothing was refused along the way.
  EXPECT_EQ(v.board->state().error_code, 0);

  // Without verification the checksum is neither calculated nor read.
  v.board->clear_command_log();
  const BurnResult unverified =
      burn_to_flash(v.device.get(), plan, {.dry_run = false, .verify_checksum = false});
  EXPECT_FALSE(unverified.checksum_device.has_value());
  EXPECT_TRUE(unverified.checksum_ok);
  // Kept in a variable because opcodes() returns a new vector on each call, and begin() and end()
  // must come from the same one.
  const auto unverified_opcodes = opcodes();
  EXPECT_EQ(unverified_opcodes.back(), 0x0030);
  EXPECT_EQ(std::count(unverified_opcodes.begin(), unverified_opcodes.end(), 0x0026), 0);
}

// The mismatch has to reach the caller as an exception, but only after the controller was taken
// out of program mode.
TEST_F(FlashProgramming, ChecksumMismatchRaisesAfterLeavingProgramMode) {
  const BurnPlan plan{PATTERN_FLASH_START, pattern_bytes(1024)};
  testing::ScopedLogCapture log;
  // A byte goes bad in Flash once everything was downloaded.
  const BurnOptions options{
      .dry_run = false, .progress_callback = [&](std::int64_t done, std::int64_t total) {
        // The last progress call comes after the last chunk and before the checksum is calculated,
        // so a byte changed here is seen by the device but not by the local sum. Byte 10 is 10 *
        // 31 + 1 = 311, or 55 modulo 256, and becomes 56, so the device sum is exactly local + 1.
        if (done == total)
          flash->store(static_cast<std::uint32_t>(PATTERN_FLASH_START) + 10,
                       std::vector<std::uint8_t>{static_cast<std::uint8_t>(plan.data[10] + 1)});
      }};
  const std::uint32_t local = byte_sum(plan.data);
  try {
    burn_to_flash(v.device.get(), plan, options);
    ADD_FAILURE() << "mismatch accepted";
  } catch (const FlashChecksumError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        support::format("checksum mismatch — local %#010x vs device %#010x", local, local + 1));
    // The note is for a failed exit during recovery; here the exit worked, so there is none, and
    // the module logs nothing.
    EXPECT_FALSE(e.recovery_note().has_value());
  }
  EXPECT_FALSE(flash->state().program_mode);
  EXPECT_EQ(opcodes().back(), 0x0030);
  EXPECT_TRUE(programming_log(log).empty());
}

// The test below has to wait until the read timeout runs out, so it uses one second.
class FlashProgrammingShortTimeout : public FlashProgramming {
 protected:
  FlashProgrammingShortTimeout() : FlashProgramming({.read_timeout_s = 1.0}) {}
};

TEST_F(FlashProgrammingShortTimeout, AFailedChecksumReadReportsThatProgramModeWasNotLeft) {
  // The checksum read gets no reply: the transport gives up on the connection, so the exit
  // cannot be sent either, and the controller stays in its boot loader.
  testing::ScopedLogCapture log;
  // Armed before the burn starts: the checksum read is the one read command in the sequence, so it
  // is the one that loses its reply.
  v.board->inject_reply_fault(hid::ReplyFault::DROP);
  try {
    burn_to_flash(v.device.get(), {PATTERN_FLASH_START, pattern_bytes(600)}, {.dry_run = false});
    ADD_FAILURE() << "lost checksum read accepted";
  } catch (const DLPC900TimeoutError& e) {
    // The caller gets the original timeout, with the failed exit attached as a note, so the second
    // failure does not hide the first.
    ASSERT_TRUE(e.recovery_note().has_value());
    // rfind with position 0 can match at the very start alone, so it tests for a prefix; the rest
    // of the text depends on the transport.
    EXPECT_EQ(
        e.recovery_note()->rfind("Failed to exit DLPC900 programming mode during recovery: ", 0),
        0u)
        << *e.recovery_note();
  }
  EXPECT_TRUE(flash->state().program_mode);
  const auto records = programming_log(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, support::LogLevel::WARNING);
  EXPECT_EQ(records[0].message.rfind("Failed to exit DLPC900 programming mode during recovery", 0),
            0u);
}

TEST_F(FlashProgramming, AFailedExitAfterASuccessfulWriteIsNotReportedAsSuccess) {
  testing::ScopedLogCapture log;
  const BurnPlan plan{PATTERN_FLASH_START, pattern_bytes(600)};
  // The board drops off the bus after the last chunk; nothing after it can be sent.
  const BurnOptions options{.dry_run = false,
                            .verify_checksum = false,
                            .progress_callback = [&](std::int64_t done, std::int64_t total) {
                              if (done == total) v.board->unplug();
                            }};
  EXPECT_THROW(burn_to_flash(v.device.get(), plan, options), Error);
  EXPECT_TRUE(flash->state().program_mode);
  const auto records = programming_log(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, support::LogLevel::WARNING);
  // There was no earlier error, so the message lacks "during recovery" and the exit failure itself
  // is what the caller gets.
  EXPECT_EQ(records[0].message.rfind("Failed to exit DLPC900 programming mode: ", 0), 0u);
}

}  // namespace
}  // namespace dlpc900
