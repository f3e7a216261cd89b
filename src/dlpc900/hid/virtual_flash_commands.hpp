#pragma once
// The virtual DLPC900's boot loader and Flash: program mode, start address, sector erase,
// download size, download data, and the checksum over the downloaded span, into a Flash that
// lives in memory.
//
// The Flash behaves like NOR Flash: a byte never written or freshly erased reads 0xFF, an erase
// clears the whole 64 KiB sector that holds the start address (aligned or not), and programming
// can only turn bits from 1 to 0, so data written over unerased bytes comes out corrupted and the
// checksum tells. Memory exists at 0x03000000..0x07FFFFFF and 0xF8000000..0xFAFFFFFF.
//
// Refusals (kept in the error register; the boot loader's commands have no error read, so the
// host only sees them through a wrong checksum): every programming command but Enter outside
// program mode; a download before a start address and size; data beyond the declared size, a
// length field that disagrees with the data, more than 512 bytes, or a wrong checksum byte; any
// address outside the memory. The checksum read (0x0015, item 0) answers the last calculation.
//
// Locks: mutex_ is a leaf of the controller's one lock order (virtual_dlpc900.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "dlpc900/hid/virtual_dlpc900.hpp"

namespace dlpc900::hid {

class VirtualFlashCommands : public std::enable_shared_from_this<VirtualFlashCommands> {
 public:
  static constexpr std::uint32_t SECTOR_BYTES = 0x10000;

  struct State {
    bool program_mode = false;
    std::optional<std::uint32_t> start_address;
    std::optional<std::uint32_t> download_size;
    std::uint32_t downloaded = 0;           // bytes received since the size or address was set
    std::optional<std::uint32_t> checksum;  // result of the last calculation
    std::vector<std::uint32_t> erased;      // base addresses of erased sectors, in order
    int program_mode_entries = 0;
  };

  // Registers the handlers of every programming opcode with `controller`.
  static std::shared_ptr<VirtualFlashCommands> install(VirtualDlpc900& controller);

  State state() const;

  // The Flash contents (0xFF where nothing was written). Throws std::out_of_range outside memory.
  std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) const;
  // Places bytes in Flash directly, as the firmware builder's image would have: sets them as
  // given, whatever was there. Throws std::out_of_range outside memory.
  void store(std::uint32_t address, std::span<const std::uint8_t> bytes);

 private:
  VirtualFlashCommands() = default;
  void handle(std::uint16_t opcode, VirtualCommandContext& ctx);
  void execute_locked(std::uint16_t opcode, VirtualCommandContext& ctx);
  std::uint8_t& byte_locked(std::uint32_t address);
  std::uint8_t peek_locked(std::uint32_t address) const;

  mutable std::mutex mutex_;  // guards state_ and sectors_
  State state_;
  // Sectors that were ever touched, by base address; the rest are erased.
  std::map<std::uint32_t, std::vector<std::uint8_t>> sectors_;
};

}  // namespace dlpc900::hid
