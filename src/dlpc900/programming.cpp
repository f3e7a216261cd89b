/*
 * Turns a block of bytes and a start address into the boot loader commands that erase, write and
 * check Flash. The guards work on numbers alone and run before the client is touched.
 * burn_to_flash then sums the plan's bytes, erases sector by sector, sends the data in chunks
 * framed by encode_download_data, and compares its sum with the one read back. The commands depend
 * on each other's order: an erase acts on the start address sent last, and address and size
 * precede both the data and the checksum request.
 */
#include "dlpc900/programming.hpp"

#include <algorithm>
#include <exception>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900 {

using support::format;

namespace {

const support::Logger& logger() {
  static const support::Logger& instance = support::get_logger("dlpc900.programming");
  return instance;
}

constexpr std::int64_t ADDRESS_SPACE_END = 0xFFFFFFFF;
constexpr char EXIT_FAILED[] = "Failed to exit DLPC900 programming mode during recovery";

std::vector<std::uint8_t> le32(std::int64_t value) {
  // The cast keeps the low 32 bits, lowest byte first: 0xF9240000 becomes 00 00 24 F9.
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

void check_download_size(std::int64_t size) {
  if (size < MIN_DOWNLOAD_SIZE || size > MAX_DOWNLOAD_SIZE)
    throw ValueError(format("download size out of range 4..0x2FFFFFF: %d", size));
}

// Leaves program mode; on failure says so in the log and returns the reason.
std::optional<std::string> try_exit_program_mode(DLPC900& client) {
  // An exception here would replace the error that is already on its way out of burn_to_flash, so
  // the failure comes back as text; nullopt means the exit command went through.
  try {
    exit_program_mode(client);
    return std::nullopt;
  } catch (const std::exception& e) {
    // The controller may still be in its boot loader: never let that pass quietly.
    logger().warning("%s: %s", EXIT_FAILED, e.what());
    return std::string(EXIT_FAILED) + ": " + e.what();
  }
}

}  // namespace

// ---- Commands ----

void enter_program_mode(DLPC900& client) { client.write_command(CMD_ENTER_PROGRAM_MODE); }

void exit_program_mode(DLPC900& client) { client.write_command(CMD_EXIT_PROGRAM_MODE); }

// No range check happens here; the guards must have passed the address beforehand, as
// burn_to_flash arranges.
void set_flash_start_address(DLPC900& client, std::int64_t address) {
  client.write_command(CMD_START_ADDRESS, le32(address));
}

void erase_flash_sector(DLPC900& client) { client.write_command(CMD_ERASE_SECTOR); }

void set_download_size(DLPC900& client, std::int64_t size) {
  check_download_size(size);
  client.write_command(CMD_DOWNLOAD_SIZE, le32(size));
}

std::vector<std::uint8_t> encode_download_data(std::span<const std::uint8_t> chunk) {
  if (static_cast<std::int64_t>(chunk.size()) > MAX_DOWNLOAD_CHUNK)
    throw ValueError(format("chunk too large: %d > 512 bytes", chunk.size()));
  // For the chunk 01 02 the payload is 02 00 01 02 05: the length, the data, then 2 + 0 + 1 + 2. A
  // full 512-byte chunk has the length bytes 00 02, which is why one byte would not do.
  std::vector<std::uint8_t> payload;
  payload.reserve(chunk.size() + 3);
  payload.push_back(static_cast<std::uint8_t>(chunk.size() & 0xFF));
  payload.push_back(static_cast<std::uint8_t>(chunk.size() >> 8));
  payload.insert(payload.end(), chunk.begin(), chunk.end());
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  payload.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  return payload;
}

void download_data_chunk(DLPC900& client, std::span<const std::uint8_t> chunk) {
  client.write_command(CMD_DOWNLOAD_DATA, encode_download_data(chunk));
}

void trigger_checksum_calculation(DLPC900& client) { client.write_command(CMD_CALCULATE_CHECKSUM); }

std::uint32_t read_flash_checksum(DLPC900& client) {
  const std::uint8_t checksum_item[] = {0};
  const Bytes reply = client.read_command(CMD_READ_CONTROL, checksum_item);
  const Bytes data = extract_response_payload(reply, CMD_READ_CONTROL, 4);
  // The reply is little-endian: 78 56 34 12 reads as 0x12345678. Each byte is widened before its
  // shift so that the top one stays unsigned.
  return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
         (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

// ---- Guards ----

void assert_address_safe(std::int64_t start, std::int64_t length) {
  if (length <= 0) throw FlashAddressForbiddenError(format("non-positive length: %d", length));
  // The end is inclusive, so a single byte at 0xF9240000 has start and end equal.
  const std::int64_t end = start + length - 1;
  if (start < 0 || start > ADDRESS_SPACE_END || end < 0 || end > ADDRESS_SPACE_END)
    throw FlashAddressForbiddenError(
        format("address out of 32-bit range: %#010x-%#010x", start, end));
  const bool inside = std::any_of(std::begin(VALID_RANGES), std::end(VALID_RANGES),
                                  [&](const FlashRange& r) { return r.contains(start, end); });
  if (!inside)
    throw FlashAddressForbiddenError(
        format("requested %#010x-%#010x is outside the three valid Flash ranges (DLPU018J §2.2.5)",
               start, end));
  // The boot loader lies inside the valid ranges, so it needs its own test. This one catches
  // partial overlap too: 0x20000 bytes from 0xF8FF0000 end at 0xF900FFFF and are refused although
  // they start below it.
  if (start <= BOOTLOADER_END && end >= BOOTLOADER_START)
    throw FlashAddressForbiddenError(
        format("refuse to write boot loader region (%#010x-%#010x); requested %#010x-%#010x",
               BOOTLOADER_START, BOOTLOADER_END, start, end));
}

void assert_sector_aligned(std::int64_t start) {
  // Erasing the sector of a misaligned start would destroy the bytes before it.
  if (start % SECTOR_SIZE != 0)
    throw FlashAddressForbiddenError(format(
        "Flash start address must be %#x-byte sector aligned; got %#010x", SECTOR_SIZE, start));
}

void assert_pattern_address_safe(std::int64_t start, std::int64_t length) {
  assert_address_safe(start, length);
  assert_sector_aligned(start);
  const std::int64_t end = start + length - 1;
  // Stricter than the valid ranges: 0x20000 bytes from 0xF9FF0000 pass the first guard but end at
  // 0xFA00FFFF, in the next block, and are refused here.
  const bool inside =
      std::any_of(std::begin(PATTERN_MEMORY_BLOCKS), std::end(PATTERN_MEMORY_BLOCKS),
                  [&](const FlashRange& r) { return r.contains(start, end); });
  if (!inside)
    throw FlashAddressForbiddenError(
        format("pattern data %#010x-%#010x must remain inside one TI physical Flash memory block "
               "and outside firmware/reserved regions",
               start, end));
}

// ---- The programming sequence ----

BurnResult burn_to_flash(DLPC900* client, const BurnPlan& plan, const BurnOptions& options) {
  // A chunk size of 0 or below would never get through the data.
  if (options.chunk_size <= 0)
    throw ValueError(format("chunk_size must be positive, got %d", options.chunk_size));
  if (options.chunk_size > MAX_DOWNLOAD_CHUNK)
    throw ValueError(
        format("chunk_size must be ≤ %d, got %d", MAX_DOWNLOAD_CHUNK, options.chunk_size));
  const bool real = !options.dry_run;
  if (real && client == nullptr)
    throw ValueError("A connected DLPC900 is required for real Flash writes");
  const std::int64_t total = static_cast<std::int64_t>(plan.data.size());
  // An empty plan ends here, in a dry run as well, because its length of 0 is refused.
  assert_address_safe(plan.start_address, total);
  assert_sector_aligned(plan.start_address);
  // The size limits apply to real writes alone, so a 2-byte plan can pass a dry run and still be
  // refused for real.
  if (real) check_download_size(total);

  // A plain byte sum that wraps modulo 2^32; the bytes 01 FF give 0x100.
  std::uint32_t local_checksum = 0;
  for (std::uint8_t b : plan.data) local_checksum += b;

  BurnResult result;
  result.dry_run = options.dry_run;
  result.checksum_local = local_checksum;

  if (real) enter_program_mode(*client);
  try {
    if (real) {
      // Whole sectors are erased, so bytes after the plan's end in its last sector are lost too.
      // With 0x10001 bytes from 0xF9240000 the end is 0xF9250000, and two sectors go.
      for (std::int64_t address = plan.start_address; address <= plan.end_address();
           address += SECTOR_SIZE) {
        set_flash_start_address(*client, address);
        erase_flash_sector(*client);
      }
      // The erase loop left the start address at the last sector; without this step the download
      // would not begin at the plan's start.
      set_flash_start_address(*client, plan.start_address);
      set_download_size(*client, total);
    }
    const std::span<const std::uint8_t> data(plan.data);
    for (std::int64_t offset = 0; offset < total; offset += options.chunk_size) {
      // The last chunk takes what remains: 1300 bytes at 512 per chunk go out as 512, 512 and 276.
      const auto length = static_cast<std::size_t>(std::min(options.chunk_size, total - offset));
      const auto chunk = data.subspan(static_cast<std::size_t>(offset), length);
      if (real) download_data_chunk(*client, chunk);
      result.bytes_written += static_cast<std::int64_t>(length);
      result.chunks += 1;
      // An exception from the callback aborts the burn; in a real write the handlers below still
      // try to leave program mode first.
      if (options.progress_callback) options.progress_callback(result.bytes_written, total);
    }
    if (real && options.verify_checksum) {
      set_flash_start_address(*client, plan.start_address);
      set_download_size(*client, total);
      trigger_checksum_calculation(*client);
      result.checksum_device = read_flash_checksum(*client);
    }
    // Thrown inside the try block so that a mismatch also goes through the exit from program mode.
    if (result.checksum_device && *result.checksum_device != local_checksum)
      throw FlashChecksumError(format("checksum mismatch — local %#010x vs device %#010x",
                                      local_checksum, *result.checksum_device));
  } catch (Error& e) {
    if (real) {
      if (auto failure = try_exit_program_mode(*client)) {
        // An earlier note is kept and the new reason appended. The error is caught by reference,
        // so the bare throw below carries the note onward.
        const auto& earlier = e.recovery_note();
        e.set_recovery_note(earlier ? *earlier + "; " + *failure : *failure);
      }
    }
    throw;
  } catch (...) {
    // Other exceptions have no recovery note to fill, so a failed exit shows up only in the log.
    if (real) try_exit_program_mode(*client);
    throw;
  }
  if (real) {
    // Placed after the try block above, so that a failure here does not send the exit command a
    // second time.
    try {
      exit_program_mode(*client);
    } catch (const std::exception& e) {
      // Everything was written, but the controller may still run its boot loader: that is not a
      // success to report.
      logger().warning("Failed to exit DLPC900 programming mode: %s", e.what());
      throw;
    }
  }
  // Also true when no device checksum was read, as in a dry run or with verify_checksum off;
  // checksum_device tells whether a comparison took place.
  result.checksum_ok = !result.checksum_device || *result.checksum_device == local_checksum;
  return result;
}

}  // namespace dlpc900
