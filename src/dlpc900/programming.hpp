#pragma once
// Writing the controller's Flash through its boot loader.
//
// A write to a wrong Flash address can leave the board unable to boot, and recovering it needs
// JTAG tools. So every write is checked against the valid ranges and the boot loader before the
// first command, and `burn_to_flash` is a dry run unless the caller explicitly asks for a real
// write. None of these commands is followed by an error-code read: the boot loader keeps none.
//
// A real write must own the client for the whole sequence: between entering and leaving program
// mode no other command may reach the controller (the device queue serialises the jobs).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900 {

class DLPC900;

inline constexpr std::uint16_t CMD_ENTER_PROGRAM_MODE = 0x3001;
inline constexpr std::uint16_t CMD_EXIT_PROGRAM_MODE = 0x0030;
inline constexpr std::uint16_t CMD_START_ADDRESS = 0x0032;
inline constexpr std::uint16_t CMD_ERASE_SECTOR = 0x0028;
inline constexpr std::uint16_t CMD_DOWNLOAD_SIZE = 0x0033;
inline constexpr std::uint16_t CMD_DOWNLOAD_DATA = 0x0025;
inline constexpr std::uint16_t CMD_CALCULATE_CHECKSUM = 0x0026;
inline constexpr std::uint16_t CMD_READ_CONTROL = 0x0015;

// The Flash map.
inline constexpr std::int64_t BOOTLOADER_START = 0xF9000000;
inline constexpr std::int64_t BOOTLOADER_END = 0xF901FFFF;
inline constexpr std::int64_t APP_FIRMWARE_START = 0xF9020000;
inline constexpr std::int64_t APP_FIRMWARE_END = 0xF913FFFF;
inline constexpr std::int64_t RESERVED_START = 0xF9140000;
inline constexpr std::int64_t RESERVED_END = 0xF923FFFF;
inline constexpr std::int64_t PATTERN_FLASH_START = 0xF9240000;
inline constexpr std::int64_t FLASH_END = 0xF9FFFFFF;
inline constexpr std::int64_t SECTOR_SIZE = 0x10000;
inline constexpr std::int64_t MAX_DOWNLOAD_CHUNK = 512;
inline constexpr std::int64_t MIN_DOWNLOAD_SIZE = 4;
inline constexpr std::int64_t MAX_DOWNLOAD_SIZE = 0x2FFFFFF;

// An inclusive address range.
struct FlashRange {
  std::int64_t first;
  std::int64_t last;
  constexpr bool contains(std::int64_t start, std::int64_t end) const {
    return first <= start && end <= last;
  }
};

// Where a write may go at all (the third lies inside the second).
inline constexpr FlashRange VALID_RANGES[] = {
    {0x03000000, 0x07FFFFFF},
    {0xF8000000, 0xFAEFFFFF},
    {0xF9000000, 0xF9FFFFFF},
};

// The physical memory blocks that pattern data must stay within. Block 2 reaches beyond the
// second valid range; the valid-range guard, which runs first, refuses its last 1 MiB.
inline constexpr FlashRange PATTERN_MEMORY_BLOCKS[] = {
    {0xF9240000, 0xF9FFFFFF}, {0xFA000000, 0xFAFFFFFF}, {0xF8000000, 0xF8EFFFFF},
    {0x03000000, 0x03FFFFFF}, {0x04000000, 0x04FFFFFF}, {0x05000000, 0x05FFFFFF},
    {0x06000000, 0x06FFFFFF}, {0x07000000, 0x07FFFFFF},
};

// The target lies outside the allowed ranges, inside the boot loader, or is misaligned.
DLPC900_ERROR_KIND(FlashAddressForbiddenError, RuntimeError);
// The device's checksum of the written bytes differs from the local one.
DLPC900_ERROR_KIND(FlashChecksumError, RuntimeError);

// ---- Commands (plain writes and one read; no error-code read) ----
void enter_program_mode(DLPC900& client);
void exit_program_mode(DLPC900& client);
void set_flash_start_address(DLPC900& client, std::int64_t address);
// Erases the 64 KiB sector at the current start address.
void erase_flash_sector(DLPC900& client);
// ValueError outside 4..0x2FFFFFF, before anything is sent.
void set_download_size(DLPC900& client, std::int64_t size);
// ValueError for more than 512 bytes, before anything is sent.
void download_data_chunk(DLPC900& client, std::span<const std::uint8_t> chunk);
void trigger_checksum_calculation(DLPC900& client);
std::uint32_t read_flash_checksum(DLPC900& client);

// The download-data payload: length (2 bytes, little-endian), the data, then the sum of every
// preceding payload byte modulo 256. ValueError for more than 512 bytes.
std::vector<std::uint8_t> encode_download_data(std::span<const std::uint8_t> chunk);

// ---- Guards (raise FlashAddressForbiddenError) ----
void assert_address_safe(std::int64_t start, std::int64_t length);
void assert_sector_aligned(std::int64_t start);
// Both of the above, then the whole span must lie in one physical memory block. Addresses only:
// it does not make raw raster bytes a valid firmware pattern container.
void assert_pattern_address_safe(std::int64_t start, std::int64_t length);

struct BurnPlan {
  std::int64_t start_address = 0;
  std::vector<std::uint8_t> data;
  std::int64_t end_address() const {
    return start_address + static_cast<std::int64_t>(data.size()) - 1;
  }
};

struct BurnOptions {
  // Data bytes per download command, 1..512.
  std::int64_t chunk_size = MAX_DOWNLOAD_CHUNK;
  bool dry_run = true;
  bool verify_checksum = true;
  // (bytes written so far, total bytes) after each chunk, in the dry run too.
  std::function<void(std::int64_t, std::int64_t)> progress_callback;
};

struct BurnResult {
  std::int64_t bytes_written = 0;
  std::int64_t chunks = 0;
  bool dry_run = true;
  std::uint32_t checksum_local = 0;
  std::optional<std::uint32_t> checksum_device;  // absent when not read
  bool checksum_ok = false;
  bool operator==(const BurnResult&) const = default;
};

// The guarded programming sequence: guards, program mode, sector erase, chunked download and the
// checksum check; program mode is left on every way out of a real write. A dry run sends nothing
// and needs no client. A failed exit from program mode is logged as a warning and never passes
// silently: it is added as a recovery note to the error already on its way out, or raised itself
// when the sequence had succeeded.
BurnResult burn_to_flash(DLPC900* client, const BurnPlan& plan, const BurnOptions& options = {});

}  // namespace dlpc900
