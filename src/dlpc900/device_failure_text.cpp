/*
 * Turns a captured exception into Chinese text for the operator. The exception is rethrown and
 * sorted by its type, and for two types also by its exact message; refusals by the board add the
 * meaning of their error code. What is not recognised yields no text, and the caller then falls
 * back to the general error text.
 */
#include "dlpc900/device_failure_text.hpp"

#include <string_view>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/hid_device.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900 {

// Codes without a case of their own, such as 18 to 254 or a negative one, share the default text.
std::string board_error_code_text(int code) {
  switch (code) {
    case 0:
      return "无错误";
    case 1:
      return "批处理文件校验和错误";
    case 2:
      return "设备故障";
    case 3:
      return "无效的命令编号";
    case 4:
      return "控制器与 DMD 不兼容";
    case 5:
      return "当前模式下不允许该命令";
    case 6:
      return "无效的命令参数";
    case 7:
      return "参数所指的项目不存在";
    case 8:
      return "资源不足（RAM 或 Flash）";
    case 9:
      return "无效的 BMP 压缩类型";
    case 10:
      return "Pattern 位号超出范围";
    case 11:
      return "Flash 中没有该 Pattern BMP";
    case 12:
      return "Pattern 暗场时间超出范围";
    case 13:
      return "信号延时参数超出范围";
    case 14:
      return "Pattern 曝光时间超出范围";
    case 15:
      return "Pattern 编号超出范围";
    case 16:
      return "无效的 Pattern 定义";
    case 17:
      return "Pattern 图像内存地址超出范围";
    case 255:
      return "控制器内部错误";
    default:
      return "未知错误码";
  }
}

std::optional<std::string> device_failure_text(const std::exception_ptr& error) {
  try {
    // A null pointer throws nothing, so it skips the handlers and ends at nullopt.
    if (error) std::rethrow_exception(error);
  } catch (const hid::HidError&) {
    return "与 DLPC900 的 USB 连接已断开：命令未能送达设备";
  } catch (const DLPC900TimeoutError&) {
    return "DLPC900 没有按时回复：USB 通信已重置，需要重新连接；该命令是否已在设备上生效未知";
  } catch (const DLPC900ResponseError& e) {
    // The board's reply arrived but says nothing usable: what the command did is not known.
    if (std::string_view(e.what()) == DLPC900::FLAGGED_REPLY)
      return "DLPC900 的回复带有协议错误标志：该命令是否已在设备上生效未知，请重新读取设备状态";
    return "DLPC900 的回复无法识别（报告格式不符）：该命令是否已在设备上生效未知，"
           "请重新读取设备状态";
  } catch (const DLPC900CommandError& e) {
    const std::string meaning =
        support::format("错误码 %d：%s", e.code(), board_error_code_text(e.code()));
    // With command 0x1234 and code 6 the text reads "DLPC900 拒绝了命令 0x1234（错误码 6：无效的命令参数）"; without
    // a command only the code and its meaning are given.
    if (e.command())
      return support::format("DLPC900 拒绝了命令 0x%04X（%s）", *e.command(), meaning);
    return "DLPC900 报告命令错误（" + meaning + "）";
  } catch (const DLPC900OpenError&) {
    return "已找到 DLPC900，但无法打开其 USB HID 控制接口（MI_00）：请关闭 TI GUI "
           "和其他 DMD 控制程序后重试";
  } catch (const DLPC900NotFoundError&) {
    return "未找到可用的 DLPC900 USB HID 设备：请检查 USB 线缆和电源，并关闭其他 Quorvel 或 TI "
           "GUI 后重试";
  } catch (const RuntimeError& e) {
    // Matched by message, since the type alone does not say that the link is missing. Any other
    // RuntimeError leaves the handler without returning and reaches nullopt, which keeps its own
    // text.
    if (std::string_view(e.what()) == DLPC900::NOT_CONNECTED)
      return "与 DLPC900 的 USB 连接已断开：命令未发送";
  } catch (...) {
  }
  return std::nullopt;
}

std::string shown_failure_text(const std::exception_ptr& error) {
  if (std::optional<std::string> text = device_failure_text(error)) return *std::move(text);
  return support::error_text(error);
}

}  // namespace dlpc900
