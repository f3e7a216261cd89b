/*
 * Simulates programming a Flash through a handful of opcodes that share one handler, handle(). It
 * takes the lock and runs execute_locked(), where a failed check throws a Refusal that handle()
 * turns into an error code. Checks come before changes, so a refused command leaves both state and
 * Flash as they were. A download needs this order: enter program mode, set address and size, then
 * send the data chunks in sequence, as a chunk carries no address of its own. Sectors are kept
 * sparsely, and a missing one reads as erased.
 */
#include "dlpc900/hid/virtual_flash_commands.hpp"

#include <stdexcept>

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t ENTER_PROGRAM_MODE = 0x3001;
constexpr std::uint16_t EXIT_PROGRAM_MODE = 0x0030;
constexpr std::uint16_t START_ADDRESS = 0x0032;
constexpr std::uint16_t ERASE_SECTOR = 0x0028;
constexpr std::uint16_t DOWNLOAD_SIZE = 0x0033;
constexpr std::uint16_t DOWNLOAD_DATA = 0x0025;
constexpr std::uint16_t CALCULATE_CHECKSUM = 0x0026;
constexpr std::uint16_t READ_CONTROL = 0x0015;

// install() registers exactly these, so a new command needs an entry here as well as a case in
// execute_locked().
constexpr std::uint16_t OPCODES[] = {ENTER_PROGRAM_MODE, EXIT_PROGRAM_MODE, START_ADDRESS,
                                     ERASE_SECTOR,       DOWNLOAD_SIZE,     DOWNLOAD_DATA,
                                     CALCULATE_CHECKSUM, READ_CONTROL};

constexpr std::uint32_t MAX_CHUNK = 512;
constexpr std::uint32_t MIN_DOWNLOAD = 4;
constexpr std::uint32_t MAX_DOWNLOAD = 0x2FFFFFF;

constexpr std::uint8_t NOT_ALLOWED = VirtualDlpc900::ERROR_NOT_ALLOWED;
constexpr std::uint8_t INVALID_PARAMETER = VirtualDlpc900::ERROR_INVALID_PARAMETER;
constexpr std::uint8_t INVALID_COMMAND = VirtualDlpc900::ERROR_INVALID_COMMAND;
constexpr std::uint8_t OUT_OF_RANGE = 17;  // "Pattern image memory address is out of range"

// Thrown inside execute_locked() and le32() and caught in handle(); it does not leave this class.
struct Refusal {
  std::uint8_t code;
};

// The board's Flash devices.
bool in_memory(std::uint64_t first, std::uint64_t length) {
  const std::uint64_t last = first + length - 1;
  return length == 0 || (first >= 0x03000000 && last <= 0x07FFFFFF) ||
         (first >= 0xF8000000 && last <= 0xFAFFFFFF);
}

// Accepts exactly four bytes, lowest first: 00 00 01 F9 is 0xF9010000. Shorter or longer data is
// refused.
std::uint32_t le32(const std::vector<std::uint8_t>& d) {
  if (d.size() != 4) throw Refusal{INVALID_PARAMETER};
  return static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
         (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
}

}  // namespace

// The handlers share ownership of the object, so it outlives a caller that ignores the result.
std::shared_ptr<VirtualFlashCommands> VirtualFlashCommands::install(VirtualDlpc900& controller) {
  std::shared_ptr<VirtualFlashCommands> self(new VirtualFlashCommands());
  for (std::uint16_t opcode : OPCODES) {
    controller.on_command(
        opcode, [self, opcode](VirtualCommandContext& ctx) { self->handle(opcode, ctx); });
  }
  return self;
}

VirtualFlashCommands::State VirtualFlashCommands::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::uint8_t> VirtualFlashCommands::read(std::uint32_t address,
                                                     std::size_t length) const {
  std::lock_guard lock(mutex_);
  if (!in_memory(address, length)) throw std::out_of_range("outside the virtual Flash");
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i)
    out[i] = peek_locked(address + static_cast<std::uint32_t>(i));
  return out;
}

void VirtualFlashCommands::store(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!in_memory(address, bytes.size())) throw std::out_of_range("outside the virtual Flash");
  for (std::size_t i = 0; i < bytes.size(); ++i)
    byte_locked(address + static_cast<std::uint32_t>(i)) = bytes[i];
}

// Creates a missing sector filled with 0xFF, then returns a reference into it. The masks rely on
// SECTOR_BYTES being a power of two: 0xF9012345 splits into base 0xF9010000 and offset 0x2345. The
// caller must hold mutex_ and have checked the address.
std::uint8_t& VirtualFlashCommands::byte_locked(std::uint32_t address) {
  auto& sector = sectors_[address & ~(SECTOR_BYTES - 1)];
  if (sector.empty()) sector.assign(SECTOR_BYTES, 0xFF);
  return sector[address & (SECTOR_BYTES - 1)];
}

std::uint8_t VirtualFlashCommands::peek_locked(std::uint32_t address) const {
  auto it = sectors_.find(address & ~(SECTOR_BYTES - 1));
  return it == sectors_.end() ? 0xFF : it->second[address & (SECTOR_BYTES - 1)];
}

void VirtualFlashCommands::handle(std::uint16_t opcode, VirtualCommandContext& ctx) {
  std::lock_guard lock(mutex_);
  try {
    execute_locked(opcode, ctx);
    // A write that succeeds clears an earlier error; a read leaves the error code as it was.
    if (!ctx.command().is_read()) ctx.state().error_code = VirtualDlpc900::ERROR_NONE;
  } catch (const Refusal& refusal) {
    ctx.reject(refusal.code);
  }
}

void VirtualFlashCommands::execute_locked(std::uint16_t opcode, VirtualCommandContext& ctx) {
  const std::vector<std::uint8_t>& d = ctx.command().data;
  State& s = state_;
  // READ_CONTROL must come as a read and all other opcodes as writes.
  if (ctx.command().is_read() != (opcode == READ_CONTROL)) throw Refusal{INVALID_COMMAND};
  // Handled before the program-mode check, since this is the way in. Entering again also discards
  // address, size, count and checksum, while the Flash contents and the list of erased sectors
  // stay.
  if (opcode == ENTER_PROGRAM_MODE) {
    s.program_mode = true;
    s.program_mode_entries += 1;
    s.start_address.reset();
    s.download_size.reset();
    s.downloaded = 0;
    s.checksum.reset();
    return;
  }
  // Only the boot loader knows the rest.
  if (!s.program_mode) throw Refusal{NOT_ALLOWED};
  switch (opcode) {
    case EXIT_PROGRAM_MODE:
      s.program_mode = false;
      return;
    case START_ADDRESS: {
      const std::uint32_t address = le32(d);
      if (!in_memory(address, 1)) throw Refusal{OUT_OF_RANGE};
      s.start_address = address;
      // The count is the write offset, so a new address starts again at offset 0. The download
      // size stays valid.
      s.downloaded = 0;
      return;
    }
    case ERASE_SECTOR: {
      if (!s.start_address) throw Refusal{NOT_ALLOWED};
      const std::uint32_t base = *s.start_address & ~(SECTOR_BYTES - 1);
      // Dropping the map entry is the erase, because peek_locked() returns 0xFF for a missing
      // sector. A start address of 0xF9012345 clears 0xF9010000..0xF901FFFF.
      sectors_.erase(base);
      s.erased.push_back(base);
      return;
    }
    case DOWNLOAD_SIZE: {
      const std::uint32_t size = le32(d);
      if (size < MIN_DOWNLOAD || size > MAX_DOWNLOAD) throw Refusal{INVALID_PARAMETER};
      s.download_size = size;
      s.downloaded = 0;
      return;
    }
    case DOWNLOAD_DATA: {
      if (!s.start_address || !s.download_size) throw Refusal{NOT_ALLOWED};
      if (d.size() < 3) throw Refusal{INVALID_PARAMETER};
      const std::uint32_t length = d[0] | (static_cast<std::uint32_t>(d[1]) << 8);
      // The 3 extra bytes are the two of the length field and the trailing checksum.
      if (length > MAX_CHUNK || d.size() != length + 3) throw Refusal{INVALID_PARAMETER};
      unsigned sum = 0;
      // Sums everything but the last byte, length field included, and compares the low 8 bits. For
      // 02 00 10 20 the checksum byte must be 32 (hex).
      for (std::size_t i = 0; i + 1 < d.size(); ++i) sum += d[i];
      if (static_cast<std::uint8_t>(sum) != d.back()) throw Refusal{INVALID_PARAMETER};
      if (s.downloaded + length > *s.download_size) throw Refusal{INVALID_PARAMETER};
      // Chunks land one after another: with start 0xF9000000 and 512 bytes received, the next goes
      // to 0xF9000200. A missing or repeated chunk therefore shifts all that follow.
      const std::uint64_t at = static_cast<std::uint64_t>(*s.start_address) + s.downloaded;
      if (!in_memory(at, length)) throw Refusal{OUT_OF_RANGE};
      // NOR programming only clears bits.
      for (std::uint32_t i = 0; i < length; ++i)
        byte_locked(static_cast<std::uint32_t>(at + i)) &= d[2 + i];
      s.downloaded += length;
      return;
    }
    case CALCULATE_CHECKSUM: {
      if (!s.start_address || !s.download_size) throw Refusal{NOT_ALLOWED};
      if (!in_memory(*s.start_address, *s.download_size)) throw Refusal{OUT_OF_RANGE};
      std::uint32_t sum = 0;
      // Covers the declared size, not the bytes received, so a gap counts as 0xFF per byte. Four
      // erased bytes give 1020 = 0x3FC, and the 32-bit sum wraps for large spans.
      for (std::uint32_t i = 0; i < *s.download_size; ++i) sum += peek_locked(*s.start_address + i);
      s.checksum = sum;
      return;
    }
    case READ_CONTROL: {
      if (d.empty() || d[0] != 0) throw Refusal{INVALID_PARAMETER};
      if (!s.checksum) throw Refusal{NOT_ALLOWED};
      // Answers the stored result, lowest byte first (0x3FC goes out as FC 03 00 00). Data
      // programmed after the calculation does not change it.
      const std::uint32_t v = *s.checksum;
      ctx.reply() = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      return;
    }
  }
  throw Refusal{INVALID_COMMAND};
}

}  // namespace dlpc900::hid
