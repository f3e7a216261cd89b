#include "dlpc900/hid/virtual_dlpc900.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace dlpc900::hid {
namespace {

using Report = std::vector<std::uint8_t>;

// Collects input reports of one open handle and lets the test wait for a number of them.
struct Inbox {
  std::mutex mutex;  // guards reports
  std::condition_variable arrived;
  std::vector<Report> reports;

  InputReportHandler handler() {
    return [this](std::span<const std::uint8_t> r) {
      std::lock_guard lock(mutex);
      reports.emplace_back(r.begin(), r.end());
      arrived.notify_all();
    };
  }
  std::vector<Report> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return reports.size() >= count; });
    return reports;
  }
};

Report command_report(std::uint8_t flags, std::uint8_t seq, std::uint16_t opcode,
                      std::size_t data_bytes, std::uint8_t fill) {
  Report r(65, 0);
  r[1] = flags;
  r[2] = seq;
  r[3] = static_cast<std::uint8_t>((data_bytes + 2) & 0xFF);
  r[4] = static_cast<std::uint8_t>((data_bytes + 2) >> 8);
  r[5] = static_cast<std::uint8_t>(opcode & 0xFF);
  r[6] = static_cast<std::uint8_t>(opcode >> 8);
  std::fill_n(r.begin() + 7, std::min<std::size_t>(data_bytes, 58), fill);
  return r;
}

std::shared_ptr<HidDevice> open_control(const std::shared_ptr<VirtualDlpc900>& board,
                                        Inbox& inbox) {
  auto devices = board->enumerate(0x0451, 0xC900);
  EXPECT_EQ(devices.size(), 1u);
  devices[0]->set_raw_data_handler(inbox.handler());
  devices[0]->open();
  return devices[0];
}

TEST(VirtualDlpc900, EnumeratesLikeTheBoard) {
  auto board = VirtualDlpc900::create({.interfaces = {0, 1}});
  EXPECT_TRUE(board->enumerate(0x0451, 0xC901).empty());
  auto devices = board->enumerate(0x0451, 0xC900);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->info().instance_id,
            "HID\\VID_0451&PID_C900&MI_00\\virtual-dlpc900/VIRTUAL0001/0");
  EXPECT_EQ(devices[1]->info().interface_number, 1);
  EXPECT_EQ(make_instance_id(0x0451, 0xC900, -1, "/dev/hidraw2"),
            "HID\\VID_0451&PID_C900\\/dev/hidraw2");
}

TEST(VirtualDlpc900, ReassemblesCommandsAndAnswersWithContinuations) {
  auto board = VirtualDlpc900::create();
  board->add_register(0x1A32, {});
  Inbox inbox;
  auto device = open_control(board, inbox);

  // A 130-byte write: 58 bytes in the first report, then 64 and 8 in continuations.
  device->send_output_report(command_report(0x00, 1, 0x1A32, 130, 0x11));
  Report cont(65, 0x22);
  cont[0] = 0;
  device->send_output_report(cont);
  EXPECT_TRUE(board->command_log().empty());  // still waiting for the rest
  device->send_output_report(cont);
  auto log = board->command_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data.size(), 130u);
  EXPECT_EQ(log[0].data[57], 0x11);
  EXPECT_EQ(log[0].data[58], 0x22);
  EXPECT_EQ(board->state().registers.at(0x1A32).size(), 130u);

  // Reading it back: 60 data bytes in the first reply report, 64 and 6 after it.
  device->send_output_report(command_report(0xC0, 9, 0x1A32, 0, 0));
  auto replies = inbox.wait_for(3);
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) EXPECT_EQ(r.size(), 65u);
  EXPECT_EQ(Report(replies[0].begin(), replies[0].begin() + 5), (Report{0, 0xC0, 9, 130, 0}));
  EXPECT_EQ(replies[0][62], 0x11);
  EXPECT_EQ(replies[0][63], 0x22);
  EXPECT_EQ(replies[1][0], 0);
  EXPECT_EQ(replies[2][6], 0x22);
  EXPECT_EQ(replies[2][7], 0);
}

TEST(VirtualDlpc900, ErrorRegisterAndInjectedErrors) {
  auto board = VirtualDlpc900::create();
  Inbox inbox;
  auto device = open_control(board, inbox);
  device->send_output_report(command_report(0x00, 1, 0x7777, 0, 0));  // unknown command
  EXPECT_EQ(board->state().error_code, VirtualDlpc900::ERROR_INVALID_COMMAND);
  EXPECT_EQ(board->state().error_description, "Invalid command number");

  device->send_output_report(command_report(0xC0, 1, 0x0100, 0, 0));
  EXPECT_EQ(inbox.wait_for(1)[0][5], 3);
  EXPECT_EQ(board->state().error_code, 0);  // reading the code clears it

  board->inject_error_after(0x1A0A, 8, "custom");
  device->send_output_report(command_report(0xC0, 2, 0x1A0A, 0, 0));
  auto replies = inbox.wait_for(2);
  EXPECT_EQ(replies[1][1], 0xE0);  // a refused read is answered with the error flag
  EXPECT_EQ(board->state().error_code, 8);
  EXPECT_EQ(board->state().error_description, "custom");
}

TEST(VirtualDlpc900, UnplugAndReplug) {
  auto board = VirtualDlpc900::create();
  Inbox inbox;
  auto device = open_control(board, inbox);
  EXPECT_TRUE(device->is_active());
  board->unplug();
  EXPECT_FALSE(device->is_active());
  EXPECT_TRUE(board->enumerate(0x0451, 0xC900).empty());
  EXPECT_THROW(device->send_output_report(command_report(0xC0, 1, 0x0205, 0, 0)), HidError);
  EXPECT_THROW(device->open(), HidError);
  board->replug();
  EXPECT_FALSE(device->is_active());  // the old handle is gone for good
  Inbox fresh;
  auto again = open_control(board, fresh);
  again->send_output_report(command_report(0xC0, 4, 0x0205, 0, 0));
  Report version(65, 0);
  std::copy_n(Report{0, 0xC0, 4, 4, 0, 0, 0, 2, 6}.begin(), 9, version.begin());
  EXPECT_EQ(fresh.wait_for(1)[0], version);
  again->close();
  again->close();
  EXPECT_FALSE(again->is_active());
}

// The log keeps the newest commands up to its limit: the program's board keeps a bounded one,
// or every piece of every image a long session uploads would stay in memory.
TEST(VirtualDlpc900, CommandLogKeepsTheNewestCommandsUpToItsLimit) {
  VirtualDlpc900::Options options;
  options.command_log_limit = 3;
  auto board = VirtualDlpc900::create(options);
  Inbox inbox;
  auto device = open_control(board, inbox);
  for (std::uint8_t seq = 1; seq <= 5; ++seq)
    device->send_output_report(command_report(0x00, seq, 0x1A32, 0, 0));
  std::vector<int> kept;
  for (const VirtualCommand& c : board->command_log()) kept.push_back(c.sequence);
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
  device->close();

  const auto shared = VirtualDlpc900::shared_instance();
  auto control = open_control(shared, inbox);
  for (std::size_t i = 0; i <= VirtualDlpc900::kSharedCommandLogLimit; ++i)
    control->send_output_report(command_report(0x00, 1, 0x1A32, 0, 0));
  EXPECT_EQ(shared->command_log().size(), VirtualDlpc900::kSharedCommandLogLimit);
  control->close();
}

TEST(HidProviders, HidrawReportsGetTheirReportIdBack) {
  struct Case {
    std::size_t delivered;
    std::size_t data_kept;
  };
  for (Case c : {Case{64, 64}, Case{5, 5}, Case{0, 0}, Case{65, 64}}) {
    Report data(c.delivered);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    auto report = input_report_from_hidraw(data);
    EXPECT_EQ(report[0], 0);
    for (std::size_t i = 0; i < 64; ++i)
      EXPECT_EQ(report[i + 1], i < c.data_kept ? data[i] : 0) << c.delivered << " at " << i;
  }
}

TEST(HidProviders, EnvironmentSelectsTheVirtualBoard) {
  const char* saved = std::getenv("QUORVEL_VIRTUAL_DLPC900");
  std::string saved_value = saved ? saved : "";
  setenv("QUORVEL_VIRTUAL_DLPC900", "1", 1);
  EXPECT_EQ(default_provider(), VirtualDlpc900::shared_instance());
  {
    // The application's board answers every command family: display, image load, flash.
    Inbox inbox;
    auto device = open_control(VirtualDlpc900::shared_instance(), inbox);
    for (std::uint16_t opcode : {0x1A1B, 0x1A2A, 0x0032}) {
      device->send_output_report(command_report(0x00, 1, opcode, 0, 0));
      device->send_output_report(command_report(0xC0, 1, 0x0100, 0, 0));
    }
    auto replies = inbox.wait_for(3);
    // Whatever the outcome of a write without data, the command is known.
    for (const auto& r : replies) EXPECT_NE(r[5], VirtualDlpc900::ERROR_INVALID_COMMAND);
    const auto log = VirtualDlpc900::shared_instance()->command_log();
    ASSERT_GE(log.size(), 6u);
    std::vector<std::uint16_t> last;
    for (auto it = log.end() - 6; it != log.end(); ++it) last.push_back(it->opcode);
    EXPECT_EQ(last, (std::vector<std::uint16_t>{0x1A1B, 0x0100, 0x1A2A, 0x0100, 0x0032, 0x0100}));
    device->close();
  }
  unsetenv("QUORVEL_VIRTUAL_DLPC900");
  EXPECT_EQ(default_provider(), hidapi_provider());
  // hidapi works here even without a board attached.
  EXPECT_NO_THROW(hidapi_provider()->enumerate(0x0451, 0xC900));
  if (saved) setenv("QUORVEL_VIRTUAL_DLPC900", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace dlpc900::hid
