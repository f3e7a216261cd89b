// What the operator reads about a failure of device work: every failure of the link, of the
// board's reply and the board's refusal, raised for real by the transport on the virtual board, is
// said in Chinese; the exception keeps its type and English text for the log; every other failure
// keeps its own text.
#include "dlpc900/device_failure_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/transport.hpp"
#include "virtual_board.hpp"

namespace dlpc900::testing {
namespace {

const std::string FLAGGED =
    "DLPC900 的回复带有协议错误标志：该命令是否已在设备上生效未知，请重新读取设备状态";
const std::string GARBLED =
    "DLPC900 的回复无法识别（报告格式不符）：该命令是否已在设备上生效未知，请重新读取设备状态";

std::exception_ptr failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "nothing was raised";
  return nullptr;
}

std::string type_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.type_name();
  } catch (...) {
    return "?";
  }
}

TEST(DeviceFailureText, EveryFailureOfTheLinkOrTheBoardsReplyIsSaidInChinese) {
  struct Row {
    const char* name;
    // Makes the board or the link fail the read of the firmware version.
    std::function<void(VirtualBoard&)> fault;
    const char* type;
    std::string said;
    double read_timeout_s = kHangTimeoutS;
  };
  const Row rows[] = {
      {"protocol-error flag",
       [](VirtualBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG); },
       "DLPC900ResponseError", FLAGGED},
      {"refused read (answered with the flag)",
       [](VirtualBoard& b) { b.board->inject_error_after(CMD_GET_VERSION, 6); },
       "DLPC900ResponseError", FLAGGED},
      {"wrong report id",
       [](VirtualBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::WRONG_REPORT_ID); },
       "DLPC900ResponseError", GARBLED},
      {"overlong length",
       [](VirtualBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::OVERLONG_LENGTH); },
       "DLPC900ResponseError", GARBLED},
      {"wrong sequence (no matching reply)",
       [](VirtualBoard& b) { b.board->inject_reply_fault(hid::ReplyFault::WRONG_SEQUENCE); },
       "DLPC900TimeoutError",
       "DLPC900 没有按时回复：USB 通信已重置，需要重新连接；该命令是否已在设备上生效未知", 0.2},
      {"cable pulled", [](VirtualBoard& b) { b.board->unplug(); }, "HIDError",
       "与 DLPC900 的 USB 连接已断开：命令未能送达设备"},
      {"not connected", [](VirtualBoard& b) { b.device->disconnect(); }, "RuntimeError",
       "与 DLPC900 的 USB 连接已断开：命令未发送"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualBoard board(DLPC900::Options{.read_timeout_s = row.read_timeout_s});
    row.fault(board);
    const std::exception_ptr error = failure_of([&] { board.device->get_firmware_version(); });
    EXPECT_EQ(type_of(error), row.type);
    EXPECT_EQ(device_failure_text(error), row.said);
    EXPECT_EQ(shown_failure_text(error), row.said);
  }

  // A board that is not there, or whose interface another program holds.
  {
    VirtualBoard board;
    board.device->disconnect();
    board.board->unplug();
    const std::exception_ptr absent = failure_of([&] { board.device->connect(); });
    EXPECT_EQ(type_of(absent), "DLPC900NotFoundError");
    EXPECT_EQ(device_failure_text(absent),
              "未找到可用的 DLPC900 USB HID 设备：请检查 USB 线缆和电源，并关闭其他 Quorvel 或 "
              "TI GUI 后重试");
    board.board->replug();
    board.board->set_open_failure(true);
    const std::exception_ptr occupied = failure_of([&] { board.device->connect(); });
    EXPECT_EQ(type_of(occupied), "DLPC900OpenError");
    EXPECT_EQ(device_failure_text(occupied),
              "已找到 DLPC900，但无法打开其 USB HID 控制接口（MI_00）：请关闭 TI GUI 和其他 DMD "
              "控制程序后重试");
  }

  // What the board never sends but a report may hold: each refusal of the reassembly, and a
  // reply too short for its command.
  const std::vector<std::vector<std::uint8_t>> reports = {
      {}, {0x01, 0xC0, 1, 0, 0}, {0, 0xC0, 1, 0}, {0, 0x40, 1, 0, 0}};
  for (const auto& report : reports) {
    HIDResponseAssembler assembler(1);
    const std::exception_ptr error = failure_of([&] { (void)assembler.add_report(report); });
    EXPECT_EQ(device_failure_text(error), GARBLED) << support::error_text(error);
  }
  const std::exception_ptr short_reply = failure_of([] {
    const std::vector<std::uint8_t> header{0, 0xC0, 1, 0, 0};
    (void)extract_response_payload(header, CMD_GET_VERSION, 4);
  });
  EXPECT_EQ(device_failure_text(short_reply), GARBLED);
}

TEST(DeviceFailureText, TheBoardsRefusalNamesTheCommandAndWhatItsCodeMeans) {
  VirtualBoard board;
  // The board refuses a write to a read-only command.
  const std::exception_ptr refused = failure_of([&] {
    board.device->write_command_checked(CMD_GET_VERSION, std::vector<std::uint8_t>{1}, "probe");
  });
  EXPECT_EQ(type_of(refused), "DLPC900CommandError");
  EXPECT_EQ(support::error_text(refused),
            "DLPC900 error 3: Invalid command number [probe, 0x0205]");
  EXPECT_EQ(device_failure_text(refused), "DLPC900 拒绝了命令 0x0205（错误码 3：无效的命令编号）");

  EXPECT_EQ(device_failure_text(std::make_exception_ptr(DLPC900CommandError(11, "x", "start"))),
            "DLPC900 报告命令错误（错误码 11：Flash 中没有该 Pattern BMP）");
  EXPECT_EQ(device_failure_text(std::make_exception_ptr(DLPC900CommandError(200, "?"))),
            "DLPC900 报告命令错误（错误码 200：未知错误码）");
}

TEST(DeviceFailureText, OtherFailuresKeepTheirOwnText) {
  for (const std::exception_ptr& error :
       {std::make_exception_ptr(DmdStateError("OTF LUT配置失败。", {.operation = "lut"})),
        std::make_exception_ptr(ValueError("LED 电流超出范围")),
        std::make_exception_ptr(RuntimeError("Not connected"))}) {
    EXPECT_EQ(device_failure_text(error), std::nullopt);
    EXPECT_EQ(shown_failure_text(error), support::error_text(error));
  }
}

}  // namespace
}  // namespace dlpc900::testing
