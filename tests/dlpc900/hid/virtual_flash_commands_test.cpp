// The virtual DLPC900's boot loader and Flash behave like the board: NOR semantics, sector
// erase, and refusals that leave the Flash alone.

#include "dlpc900/hid/virtual_flash_commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/programming.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900::hid {
namespace {

using Data = std::vector<std::uint8_t>;

constexpr std::uint32_t BASE = 0xF9240000;

class VirtualFlash : public ::testing::Test {
 protected:
  void SetUp() override { flash = VirtualFlashCommands::install(*v.board); }

  void write(std::uint16_t opcode, const Data& data = {}) { dlp->write_command(opcode, data); }
  // Program mode, start address and a declared size of `size`.
  void prepare(std::uint32_t address, std::int64_t size) {
    // The order matters: a start address is refused outside program mode, and data is refused
    // until a size has been declared.
    enter_program_mode(*dlp);
    set_flash_start_address(*dlp, address);
    set_download_size(*dlp, size);
  }

  testing::VirtualBoard v;
  // A reference into v, so it has to stay declared after it.
  std::unique_ptr<DLPC900>& dlp = v.device;
  std::shared_ptr<VirtualFlashCommands> flash;
};

TEST_F(VirtualFlash, ProgrammingOnlyClearsBitsAndEraseClearsTheWholeSector) {
  flash->store(BASE + 0x100, Data{0xF0, 0xF0, 0xF0, 0xF0});
  prepare(BASE + 0x100, 4);
  // Programming ANDs each new byte into the old one: 0xF0 & 0x0F = 0x00, 0xF0 & 0x1F = 0x10, and
  // 0xF0 & 0xFF stays 0xF0.
  download_data_chunk(*dlp, Data{0x0F, 0x1F, 0xFF, 0xF0});
  EXPECT_EQ(flash->read(BASE + 0x100, 4), (Data{0x00, 0x10, 0xF0, 0xF0}));

  // An erase at a misaligned start takes the bytes before it too.
  set_flash_start_address(*dlp, BASE + 0x100);
  erase_flash_sector(*dlp);
  EXPECT_EQ(flash->read(BASE + 0x100, 4), Data(4, 0xFF));
  // The record holds the start of the erased sector, not the address that was given.
  EXPECT_EQ(flash->state().erased, std::vector<std::uint32_t>{BASE});

  set_download_size(*dlp, 4);
  download_data_chunk(*dlp, Data{0x0F, 0x1F, 0xFF, 0xF0});
  trigger_checksum_calculation(*dlp);
  // The sum is 541, more than one byte can hold, so the answer must not be cut to 8 bits.
  EXPECT_EQ(read_flash_checksum(*dlp), 0x0Fu + 0x1F + 0xFF + 0xF0);
  EXPECT_EQ(dlp->get_error_code(), 0);
}

TEST_F(VirtualFlash, RefusedCommandsLeaveTheFlashAlone) {
  struct Case {
    const char* what;
    std::function<void()> commands;
    int error;
  };
  const std::vector<Case> cases = {
      {"outside program mode",
       [&] {
         // These are the bytes of BASE, low byte first; the address itself is valid, so only the
         // missing program mode can cause the refusal.
         write(CMD_START_ADDRESS, {0x00, 0x00, 0x24, 0xF9});
       },
       VirtualDlpc900::ERROR_NOT_ALLOWED},
      {"data before a size",
       [&] {
         enter_program_mode(*dlp);
         set_flash_start_address(*dlp, BASE);
         download_data_chunk(*dlp, Data{1, 2, 3, 4});
       },
       VirtualDlpc900::ERROR_NOT_ALLOWED},
      {"wrong checksum byte",
       [&] {
         prepare(BASE, 4);
         // The data sum to 0x0A, or 0x0E with the length bytes, so 0x0F is wrong either way.
         write(CMD_DOWNLOAD_DATA, {0x04, 0x00, 1, 2, 3, 4, 0x0F});
       },
       VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {"length field disagrees",
       [&] {
         prepare(BASE, 4);
         // Here 0x0F equals 5 + 0 + 1 + 2 + 3 + 4, so only the count of 5 against four data bytes
         // is out of step.
         write(CMD_DOWNLOAD_DATA, {0x05, 0x00, 1, 2, 3, 4, 0x0F});
       },
       VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {"more than declared",
       [&] {
         prepare(BASE, 4);
         download_data_chunk(*dlp, Data{1, 2, 3, 4, 5});
       },
       VirtualDlpc900::ERROR_INVALID_PARAMETER},
      {"no memory there",
       [&] {
         enter_program_mode(*dlp);
         set_flash_start_address(*dlp, 0x10000000);
       },
       17},
      {"after leaving program mode",
       [&] {
         prepare(BASE, 4);
         exit_program_mode(*dlp);
         download_data_chunk(*dlp, Data{1, 2, 3, 4});
       },
       VirtualDlpc900::ERROR_NOT_ALLOWED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.commands();
    EXPECT_EQ(dlp->get_error_code(), c.error);
    // 0xFF is the erased state, and programming 1, 2, 3, 4 would clear bits, so a write that got
    // through would show here.
    EXPECT_EQ(flash->read(BASE, 4), Data(4, 0xFF));
    // The cases share one board, so each one leaves program mode before the next begins.
    exit_program_mode(*dlp);
  }
  // The checksum item has nothing to answer before a calculation.
  enter_program_mode(*dlp);
  EXPECT_THROW(read_flash_checksum(*dlp), DLPC900ResponseError);
}

}  // namespace
}  // namespace dlpc900::hid
