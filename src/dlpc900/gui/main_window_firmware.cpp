// MainWindow facet: the firmware jobs of the maintenance page (firmware build project export,
// full-image build, programming with read-back, one-click offline deployment) and the retired
// raw-Flash dry run.
//
// No job uses the device queue: each runs on a detached thread of its own, and the firmware bridge
// child process talks to the controller itself. Programming therefore demands that the window's
// own connection is closed, and while a deployment job runs the status poll stays idle, closing
// is refused and no update is installed (`_firmware_deployment_in_progress`). One export and one
// deployment job may run at a time, side by side. Workers get copies taken here on the GUI
// thread, touch no widget and report through the two signal bridges.

#include <QCoreApplication>
#include <QStatusBar>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/firmware_project.hpp"
#include "dlpc900/gui/burn_tab.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/offline_deployment.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/programming.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::gui {

namespace {

// Rethrowing inside the try is how the stored exception gets its type back: anything derived from
// std::exception gives its what() text, read as UTF-8. A null pointer or any other thrown type
// drops out of the try block and ends at the generic text, so callers always have something to
// show.
QString error_message(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("未知错误");
}

// Starts `body` on a detached thread called `name`.
template <class Body>
std::shared_ptr<FirmwareJobThread> start_firmware_thread(const char* name, Body body) {
  // The handle is shared by the new thread and the caller. The window may therefore reset its own
  // pointer while the thread is still on its last lines, and the `alive` write below still lands
  // in a living object.
  auto thread = std::make_shared<FirmwareJobThread>();
  thread->name = name;
  // The lambda owns the body and everything the body captured, because nobody joins this thread.
  // It is mutable so that a body with a non-const call operator can run too.
  std::thread([thread, body = std::move(body)]() mutable {
    support::set_current_thread_name(thread->name);
    body();
    // Cleared only when the body has returned, so a job has already reported by then. The body
    // must not let an exception out: on a detached thread that ends the process, which is why each
    // job below wraps its work in catch (...).
    thread->alive = false;
  }).detach();
  return thread;
}

// Formats with the "," spec, Python's thousands separator, so 1234567 reads 1,234,567 in the log.
QString grouped(std::int64_t value) {
  return QString::fromStdString(support::format_value(value, ","));
}

// Pads to eight hexadecimal digits and upper-cases only those, so the prefix keeps its small x:
// 0x1a2b becomes 0x00001A2B. Eight is a minimum width; a longer value is not cut.
QString hex_address(std::int64_t value) {
  return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

// Two marks are combined because neither covers the whole job. The flag is raised before the
// thread exists and falls in the result slots, so it also spans the gap between the worker's end
// and the handling of its result. The thread's `alive` covers the worker itself.
bool MainWindow::_firmware_deployment_in_progress() const {
  return _firmware_deployment_busy ||
         (_firmware_deployment_thread && _firmware_deployment_thread->alive);
}

// ---- Project export ----

void MainWindow::_on_firmware_project_requested(const support::Value& request) {
  if (!_require_workspace_permission(WorkspacePermission::MAINTENANCE,
                                     QStringLiteral("firmware_project_export")))
    return;
  // The pointer itself is the gate, not `alive`. Only the succeeded and failed slots reset it, so
  // a second export is refused until the first one's result has been handled on the page.
  if (_firmware_project_thread) {
    information(this, QStringLiteral("固件工程正在导出"),
                QStringLiteral("请等待当前导出完成后再创建新的工程。"));
    return;
  }
  if (!request.is_map()) {
    warning(this, QStringLiteral("固件工程参数无效"), QStringLiteral("导出请求格式无效。"));
    return;
  }
  // These are shared pointers to the patterns being edited. They serve for counting and copying
  // here and are not handed to the worker.
  const std::vector<pattern_model::PatternPtr> live = editor->get_patterns();
  // The sequence is checked against the number of patterns that exist right now, since its rows
  // refer to them. Any issue stops the export before anything is marked busy, and all issues are
  // listed together in one dialog.
  const QStringList issues = sequence->validate_for_upload(static_cast<int>(live.size()));
  if (!issues.isEmpty()) {
    warning(this, QStringLiteral("固件工程预检失败"),
            QStringLiteral("请先修正当前图案/序列：\n- ") + issues.join(QStringLiteral("\n- ")));
    return;
  }

  // The worker renders from copies: editing may go on while it runs.
  std::vector<pattern_model::Pattern> patterns;
  std::vector<PatternLUTEntry> rows;
  IntensityOutputConfig intensity;
  OutputOrientation orientation = OutputOrientation::ORIGINAL;
  bool repeat = true;
  // Everything that can throw while the snapshot is taken sits in this block. No thread runs and
  // the page is not busy yet, so a failure needs only the warning and a return, with nothing to
  // undo.
  try {
    patterns.reserve(live.size());
    // Dereferencing copies the pattern object instead of its pointer; copying the pointer would
    // leave the worker reading an object the editor can still change.
    for (const auto& pattern : live) patterns.push_back(*pattern);
    rows = sequence->get_entries();
    intensity = sequence->get_intensity_config();
    // The editor hands out its orientation as text. Normalizing turns it into the enum value here,
    // so text that is refused ends in the warning below rather than in the worker.
    orientation = normalize_output_orientation(
        support::Value(editor->get_output_orientation().toStdString()));
    repeat = sequence->is_repeat();
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("固件工程预检失败"), QString::fromUtf8(error.what()));
    return;
  }
  burn->set_firmware_project_busy(
      true, QStringLiteral("正在渲染并导出不可变快照；不会连接设备或写入 Flash…"));
  // The capture list has no `this`: the job holds its own relay and bridge handles plus the
  // snapshot, so it does not reach back into the window for input. The two large vectors are moved
  // in, and must not be used in this method afterwards.
  _firmware_project_thread = start_firmware_thread(
      "ti-firmware-project-export",
      [relay = _relay, bridge = _firmware_project_signals, request = request.as_map(),
       patterns = std::move(patterns), rows = std::move(rows), repeat, intensity, orientation] {
        try {
          const FirmwareProjectResult result = _export_editor_firmware_project(
              request, patterns, rows, repeat, intensity, orientation);
          // The result is turned into a generic mapping before it is sent, so the slot and the
          // page read plain values and need no knowledge of the result type.
          relay->emit_guarded([&] { emit bridge->succeeded(support::Value(result.to_dict())); });
        } catch (...) {
          // The exception is taken as a pointer inside the handler, the only place where it is
          // current. That keeps its type and text for error_message() to unpack in the failed
          // slot.
          const std::exception_ptr error = std::current_exception();
          relay->emit_guarded([&] { emit bridge->failed(error); });
        }
      });
}

void MainWindow::_on_firmware_project_succeeded(const support::Value& result) {
  // Dropping the handle is what allows the next export; a result path that skipped it would leave
  // every later request answered with the "still exporting" notice.
  _firmware_project_thread.reset();
  burn->set_firmware_project_busy(false);
  burn->set_firmware_project_result(result.as_map());
  statusBar()->showMessage(
      QStringLiteral("TI 固件构建工程已导出；请用 TI 官方 GUI 生成最终完整 .img。"), 12000);
}

void MainWindow::_on_firmware_project_failed(const std::exception_ptr& error) {
  // Same release as after success. It comes before the dialog at the end, so the page is usable
  // again by the time the message is shown.
  _firmware_project_thread.reset();
  const QString text = error_message(error);
  burn->set_firmware_project_busy(false,
                                  QStringLiteral("导出失败；没有连接设备，也没有写入 Flash。"));
  burn->append_log(QStringLiteral("[FAIL] TI 固件构建工程导出失败：") + text);
  warning(this, QStringLiteral("固件构建工程导出失败"), text);
}

// ---- Full-image build ----

void MainWindow::_on_firmware_image_build_requested(const support::Value& request) {
  if (!_require_workspace_permission(WorkspacePermission::MAINTENANCE,
                                     QStringLiteral("firmware_image_build")))
    return;
  // Build, programming and one-click deployment share this one handle, so any of them blocks the
  // other two. The project export has a handle of its own and is not affected.
  if (_firmware_deployment_thread) {
    information(this, QStringLiteral("离线部署任务正在运行"),
                QStringLiteral("请等待当前镜像构建或写入任务完成。"));
    return;
  }
  if (!request.is_map()) {
    warning(this, QStringLiteral("镜像构建参数无效"), QStringLiteral("请求格式无效。"));
    return;
  }
  FirmwareImageBuildRequest build;
  try {
    // The mapping from the page is turned into a typed request here, on the GUI thread. A missing
    // or unacceptable field that throws becomes a warning, and the previous flow's controller has
    // not been replaced at that point.
    build = FirmwareImageBuildRequest::from_mapping(request.as_map());
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("镜像构建参数无效"), QString::fromUtf8(error.what()));
    return;
  }
  // Every build starts a new flow; programming continues the one a build left in image_built.
  _firmware_deployment_controller = std::make_shared<OfflineDeploymentController>();
  // Raised ahead of the thread start, so _firmware_deployment_in_progress() already answers true
  // while the thread is being created.
  _firmware_deployment_busy = true;
  burn->set_offline_deployment_busy(
      true, QStringLiteral("正在校验工程输入并调用经审核的 TI 固件桥；不会连接或写入设备…"));
  // The worker holds its own shared reference to the controller. A later assignment to the member
  // cannot destroy the object that this job is still working on.
  _firmware_deployment_thread = start_firmware_thread(
      "dlpc900-full-image-build", [relay = _relay, bridge = _firmware_deployment_signals,
                                   controller = _firmware_deployment_controller, build] {
        try {
          const BuiltFirmwareImage image = run_firmware_image_build_job(*controller, build);
          relay->emit_guarded(
              [&] { emit bridge->build_succeeded(support::Value(image.to_dict())); });
        } catch (...) {
          const std::exception_ptr error = std::current_exception();
          // The stage word is the only thing that tells the common failure slot which job this
          // was. It must match one of the words compared in _on_firmware_deployment_failed, or the
          // message falls back to the general name.
          relay->emit_guarded([&] { emit bridge->failed(QStringLiteral("build"), error); });
        }
      });
}

void MainWindow::_on_firmware_image_build_succeeded(const support::Value& result) {
  // Handle and flag are released together, but the controller stays: a following programming
  // request picks up this same object and continues from the state the build left in it.
  _firmware_deployment_thread.reset();
  _firmware_deployment_busy = false;
  burn->set_offline_deployment_busy(false);
  burn->set_firmware_image_result(result.as_map());
  statusBar()->showMessage(QStringLiteral("完整 .img 已构建并通过 SHA-256 审计；尚未写入设备。"),
                           12000);
}

// ---- Programming with read-back ----

namespace {

// The window holds the controller (connected, a handle, or auto-connect that would open it).
bool holds_controller(const MainWindow& window) {
  // One true condition is enough. Auto-connect counts even with no connection open, because it
  // could take the USB interface in the middle of a programming job.
  return window._connected || window.dmd || window._auto_connect_enabled;
}

// What both programming requests check before the final question: the permission, no running
// deployment job, the window off the controller, and a request record built from the mapping.
template <class Request>
std::optional<Request> checked_programming_request(MainWindow& window,
                                                   const support::Value& request,
                                                   const QString& action,
                                                   const QString& disconnect_text,
                                                   const QString& invalid_title) {
  // Each check shows its own message and returns an empty optional, so the callers only have to
  // stop. Up to here nothing in the window has changed, and a refused request leaves no state
  // behind.
  if (!window._require_workspace_permission(WorkspacePermission::MAINTENANCE, action))
    return std::nullopt;
  if (window._firmware_deployment_thread) {
    information(&window, QStringLiteral("离线部署任务正在运行"),
                QStringLiteral("请等待当前任务完成。"));
    return std::nullopt;
  }
  // Tested before the request is even looked at: the user has to disconnect first whatever the
  // request holds, and the text saying how comes from the caller.
  if (holds_controller(window)) {
    warning(&window, QStringLiteral("请先安全断开控制连接"), disconnect_text);
    return std::nullopt;
  }
  if (!request.is_map()) {
    warning(&window, invalid_title, QStringLiteral("请求格式无效。"));
    return std::nullopt;
  }
  try {
    // from_mapping does the field checks by throwing, and its message goes to the user under the
    // caller's title. On success the record is returned by value inside the optional.
    return Request::from_mapping(request.as_map());
  } catch (const std::exception& error) {
    warning(&window, invalid_title, QString::fromUtf8(error.what()));
    return std::nullopt;
  }
}

}  // namespace

void MainWindow::_on_firmware_image_program_requested(const support::Value& request) {
  const std::optional<FirmwareProgramRequest> checked =
      checked_programming_request<FirmwareProgramRequest>(
          *this, request, QStringLiteral("firmware_image_program"),
          QStringLiteral("真实 Flash 写入前必须点击“安全停止并断开”，关闭自动连接，"
                         "并确保 TI GUI 也已关闭。固件桥需要独占 DLPC900 USB 接口。"),
          QStringLiteral("固件写入参数无效"));
  if (!checked) return;
  // A reference into the optional, valid until this slot returns. The worker lambda captures
  // `program` by copy, which copies the record behind the reference, so the job does not depend on
  // this frame.
  const FirmwareProgramRequest& program = *checked;
  const QString text =
      QStringLiteral(
          "该操作不可中断。断电、错误镜像或错误 Flash 参数可能导致设备无法启动。\n\n"
          "镜像：") +
      QString::fromStdString(program.image_path) + QStringLiteral("\nSHA-256：") +
      QString::fromStdString(program.expected_sha256) +
      QStringLiteral("\n\n只有备用板验收通过后才应在主设备执行。是否继续？");
  // No is the preselected button and everything except an explicit Yes returns. The question comes
  // before the busy flag and the thread, so declining leaves the window as it was.
  if (warning(this, QStringLiteral("最后确认：即将写入完整 Flash 镜像"), text,
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  _firmware_deployment_busy = true;
  burn->set_offline_deployment_busy(
      true, QStringLiteral("正在进入编程模式、写入并回读校验；请勿断电、拔 USB 或关闭软件…"));
  // Continues the flow the last build left: anything but image_built fails before the bridge runs.
  _firmware_deployment_thread = start_firmware_thread(
      "dlpc900-full-image-program", [relay = _relay, bridge = _firmware_deployment_signals,
                                     controller = _firmware_deployment_controller, program] {
        try {
          // Writes and reads back in one call; a thrown error of either step arrives at the
          // handler below, which is why both share the stage word "program".
          const FirmwareProgramResult result = run_firmware_program_job(*controller, program);
          relay->emit_guarded(
              [&] { emit bridge->program_succeeded(support::Value(result.to_dict())); });
        } catch (...) {
          const std::exception_ptr error = std::current_exception();
          relay->emit_guarded([&] { emit bridge->failed(QStringLiteral("program"), error); });
        }
      });
}

void MainWindow::_on_firmware_program_succeeded(const support::Value& result) {
  // The handle goes first, then the flag. With both cleared, the status poll, closing and updates
  // are free again, and a new job may start.
  _firmware_deployment_thread.reset();
  _firmware_deployment_busy = false;
  burn->set_offline_deployment_busy(false);
  burn->set_offline_deployment_result(result.as_map());
  statusBar()->showMessage(
      QStringLiteral("完整固件写入与回读校验通过；请按验收步骤断电重启测试脱机运行。"), 20000);
}

// ---- One-click deployment ----

void MainWindow::_on_firmware_offline_deploy_requested(const support::Value& request) {
  const std::optional<OfflineDeploymentRequest> checked =
      checked_programming_request<OfflineDeploymentRequest>(
          *this, request, QStringLiteral("firmware_offline_deploy"),
          QStringLiteral("一键离线部署需要固件桥独占 DLPC900 USB 接口。请先点击“安全停止并断开”、"
                         "关闭自动连接，并确保 TI GUI 已关闭。"),
          QStringLiteral("离线部署参数无效"));
  if (!checked) return;
  const OfflineDeploymentRequest& deploy = *checked;
  const QString text = QStringLiteral(
                           "软件将校验固件工程，构建完整镜像，保留 Bootloader 写入 Flash，"
                           "并执行回读校验。该过程不可中断。断电、拔 USB、错误基线固件或错误 Flash "
                           "参数可能导致设备无法启动。\n\n工程：") +
                       QString::fromStdString(deploy.manifest_path) + QStringLiteral("\n输出：") +
                       QString::fromStdString(deploy.output_path) +
                       QStringLiteral("\n\n只有备用板验收通过后才应在主设备执行。是否继续？");
  // Asked before the controller below is replaced. Whoever declines here keeps the flow of an
  // earlier build and can still program that image.
  if (warning(this, QStringLiteral("最后确认：构建并写入上电自启动镜像"), text,
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  // This job builds its own image, so it starts a new flow and gives up whatever an earlier build
  // had prepared.
  _firmware_deployment_controller = std::make_shared<OfflineDeploymentController>();
  _firmware_deployment_busy = true;
  burn->set_offline_deployment_busy(true,
                                    QStringLiteral("正在校验工程、构建完整镜像、保留 Bootloader "
                                                   "写入并回读校验；请勿断电、拔 USB 或关闭软件…"));
  _firmware_deployment_thread = start_firmware_thread(
      "dlpc900-one-click-offline-deploy", [relay = _relay, bridge = _firmware_deployment_signals,
                                           controller = _firmware_deployment_controller, deploy] {
        try {
          // One call covers build and programming, each with its own time limit. The controller is
          // passed as a raw pointer; it stays valid because the lambda holds the shared pointer
          // until the call is over.
          const OfflineDeploymentResult result =
              deploy_offline_firmware(deploy, default_bridge_runner(), FIRMWARE_BUILD_TIMEOUT_S,
                                      FIRMWARE_PROGRAM_TIMEOUT_S, controller.get());
          relay->emit_guarded(
              [&] { emit bridge->deploy_succeeded(support::Value(result.to_dict())); });
        } catch (...) {
          const std::exception_ptr error = std::current_exception();
          relay->emit_guarded([&] { emit bridge->failed(QStringLiteral("deploy"), error); });
        }
      });
}

void MainWindow::_on_firmware_offline_deploy_succeeded(const support::Value& result) {
  // The same release as in the other two success slots. The result goes to the same page view as
  // that of a separate programming job.
  _firmware_deployment_thread.reset();
  _firmware_deployment_busy = false;
  burn->set_offline_deployment_busy(false);
  burn->set_offline_deployment_result(result.as_map());
  statusBar()->showMessage(QStringLiteral("一键离线部署完成：完整镜像已写入并通过回读校验；"
                                          "请断电重启验证脱机自动运行。"),
                           25000);
}

// Common end of all three deployment jobs. It releases the handle and the flag before it touches
// the page, so the message box at the end opens with the window already free for another attempt.
void MainWindow::_on_firmware_deployment_failed(const QString& stage,
                                                const std::exception_ptr& error) {
  _firmware_deployment_thread.reset();
  _firmware_deployment_busy = false;
  // Picks the operation name from the stage word the worker sent. For "program" the page, the log
  // and the dialog title all begin with the Flash write and verify text; an unknown word gets the
  // general deployment name.
  const QString operation = stage == QLatin1String("build")     ? QStringLiteral("镜像构建")
                            : stage == QLatin1String("program") ? QStringLiteral("Flash 写入/校验")
                            : stage == QLatin1String("deploy") ? QStringLiteral("一键离线部署")
                                                               : QStringLiteral("离线部署");
  const QString text = error_message(error);
  burn->set_offline_deployment_busy(false, operation + QStringLiteral("失败：") + text);
  burn->append_log(QStringLiteral("[FAIL] ") + operation + QStringLiteral("失败：") + text);
  warning(this, operation + QStringLiteral("失败"), text);
}

// ---- The retired raw-Flash dry run ----

void MainWindow::_on_burn_requested(const support::Value& target_address, bool dry_run) {
  if (!_require_workspace_permission(WorkspacePermission::MAINTENANCE,
                                     QStringLiteral("firmware_maintenance")))
    return;
  // Stops a real write before the address is converted or any data is collected. Everything below
  // can therefore count on dry_run being true.
  if (!dry_run) {
    burn->append_log(QStringLiteral("[BLOCKED] 真实 Flash 写入尚未完成协议与真机验收。"));
    information(
        this, QStringLiteral("真实 Flash 写入未启用"),
        QStringLiteral("当前版本只允许 DRY RUN，不会向 DLPC900 发送擦除、下载或校验命令。"));
    statusBar()->showMessage(QStringLiteral("真实 Flash 写入已安全阻止"));
    return;
  }
  const std::int64_t address = support::py_int(target_address);
  // The plan starts without data; one of the two branches below fills it, and both leave the
  // method early when there is nothing to fill it with.
  BurnPlan plan{.start_address = address, .data = {}};
  QString description;
  if (burn->get_source_kind() == QLatin1String(SOURCE_EDITOR)) {
    const auto patterns = editor->get_patterns();
    if (patterns.empty()) {
      burn->append_log(QStringLiteral("[FAIL] 没有图案可烧。请先在 Tab② 创建。"));
      return;
    }
    try {
      for (const auto& pattern : patterns) {
        // Rasters are appended in editor order with nothing between them, so each pattern starts
        // where the sizes of those before it add up to. The orientation is fixed here and the
        // editor's output setting has no influence on this data.
        const std::vector<std::uint8_t> raster = pattern->to_raster(OutputOrientation::ORIGINAL);
        plan.data.insert(plan.data.end(), raster.begin(), raster.end());
      }
    } catch (const std::exception& error) {
      burn->append_log(QStringLiteral("[FAIL] 图案渲染失败:") + QString::fromUtf8(error.what()));
      return;
    }
    description = QStringLiteral("%1 张图案(Tab② 编辑器)").arg(patterns.size());
  } else {
    // An empty optional means that no file was loaded. That differs from loaded data of zero
    // length, which passes this test and goes on to the checks.
    const std::optional<QByteArray> data = burn->get_external_data();
    if (!data) {
      burn->append_log(QStringLiteral("[FAIL] 还没选文件 — 请先点「选择文件…」加载数据"));
      return;
    }
    // Copies the bytes and turns Qt's char into unsigned values on the way, so a char of -1 is
    // stored as 255.
    plan.data.assign(data->begin(), data->end());
    description = QStringLiteral("外部数据(%1)").arg(burn->get_source_kind());
  }
  const auto total = static_cast<std::int64_t>(plan.data.size());
  burn->append_log(QStringLiteral("准备烧录 ") + description + QStringLiteral(",合计 ") +
                   grouped(total) + QStringLiteral(" 字节 → ") + hex_address(address));
  burn->append_log(QStringLiteral("模式: 🟢 DRY RUN(模拟)"));
  try {
    // Checks the whole range, start address and length together, before the burn routine is
    // called. A refusal is logged and shown, and no progress is reported.
    assert_pattern_address_safe(address, total);
  } catch (const FlashAddressForbiddenError& error) {
    burn->append_log(QStringLiteral("[REJECTED] ") + QString::fromUtf8(error.what()));
    critical(this, QStringLiteral("图案 Flash 地址保护拒绝"), QString::fromUtf8(error.what()));
    return;
  }
  BurnResult result;
  try {
    // No device handle is passed, in line with dry_run being set. The routine runs right here in
    // the slot, not on a worker like the jobs above.
    result = burn_to_flash(
        nullptr, plan,
        BurnOptions{.dry_run = true,
                    .progress_callback = [this](std::int64_t written, std::int64_t all) {
                      // The slot blocks the event loop while the routine runs, so the progress bar
                      // would not be repainted without handling the pending events after each
                      // step.
                      burn->set_progress(written, all);
                      QCoreApplication::processEvents();
                    }});
  } catch (const FlashAddressForbiddenError& error) {
    // The two specific errors are caught ahead of std::exception to get their own titles and log
    // tags; with the general handler first they would never be reached.
    burn->append_log(QStringLiteral("[REJECTED] ") + QString::fromUtf8(error.what()));
    critical(this, QStringLiteral("地址保护拒绝"), QString::fromUtf8(error.what()));
    return;
  } catch (const FlashChecksumError& error) {
    burn->append_log(QStringLiteral("[FAIL] ") + QString::fromUtf8(error.what()));
    critical(this, QStringLiteral("校验和不匹配"), QString::fromUtf8(error.what()));
    return;
  } catch (const std::exception& error) {
    burn->append_log(QStringLiteral("[FAIL] ") + QString::fromUtf8(error.what()));
    critical(this, QStringLiteral("烧录失败"), QString::fromUtf8(error.what()));
    return;
  }
  // Reports the routine's own counts, not the planned ones, and the checksum computed locally over
  // the data. The line after it states again that the board's Flash is unchanged.
  burn->append_log(QStringLiteral("[OK] %1 个 chunk,").arg(result.chunks) +
                   grouped(result.bytes_written) + QStringLiteral(" 字节,本地校验和 ") +
                   hex_address(result.checksum_local));
  burn->append_log(QStringLiteral("🟢 DRY RUN 完成 — 板子上的 Flash 没有任何变化"));
  statusBar()->showMessage(QStringLiteral("烧录完成"));
}

}  // namespace dlpc900::gui
