/*
 * Builds the page for making, auditing and deploying a complete firmware image and for keeping the
 * list of pattern images already on the board. No firmware is built or written here: the click
 * handlers gather paths, ticks and the typed phrase into a support::Map and emit it as a request,
 * and the outcome comes back through the set_..._busy and set_..._result setters. The chosen paths
 * and the built image's path and digest are shared state, and code that changes one of them then
 * calls _refresh_program_gate, which decides whether the two write buttons are on. The pattern
 * list lives in catalog_, is rebuilt as a whole for each edit and is replaced through
 * set_prestored_catalog, which redraws the list before it signals the change. A hidden raw-Flash
 * panel is built as well, with its dry-run box ticked and locked.
 */
#include "dlpc900/gui/burn_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <optional>

#include "dlpc900/experiment.hpp"
#include "dlpc900/firmware_bridge.hpp"
#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/programming.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace {

// QSpinBox holds an int, so this has to stay under 2147483647. It bounds only what can be typed; a
// value the catalogue records refuse is caught in _on_upsert_prestored.
constexpr int MAX_PRESTORED_EXPOSURE_SPIN_US = 2000000000;

// The bridge program as the operator finds it on this system: a Windows console program there,
// a program without an extension elsewhere.
#ifdef Q_OS_WIN
const QString BRIDGE_PROGRAM = QStringLiteral("dlpc900-firmware-bridge.exe");
// Goes between the brackets of the file dialog's filter in _on_select_bridge, so it must be a
// wildcard pattern and not a description.
const QString BRIDGE_FILTER = QStringLiteral("*.exe");
#else
// Text for the field's placeholder only. It ends in a Chinese word and so cannot serve as a file
// name.
const QString BRIDGE_PROGRAM = QStringLiteral("dlpc900-firmware-bridge 程序");
// The trailing star also admits a name with a suffix, since there is no fixed extension to filter
// on here.
const QString BRIDGE_FILTER = QStringLiteral("dlpc900-firmware-bridge*");
#endif

// Both directions use UTF-8, so Chinese names and paths come through the round trip between Qt and
// the rest of the library unchanged.
QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }
std::filesystem::path fs_path(const QString& text) {
  return std::filesystem::path(text.toStdString());
}

// Formats with the "," specifier, which groups by thousands: 1234567 becomes 1,234,567.
QString grouped(std::int64_t value) { return q(support::format_value(value, ",")); }

// The style sheet is assembled from the colour and an optional weight. With bold false the second
// placeholder is filled with an empty string, which leaves just the colour rule.
QLabel* note_label(const QString& text, const char* colour, bool bold, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;%2")
                           .arg(QLatin1String(colour))
                           .arg(bold ? QStringLiteral(" font-weight: bold;") : QString()));
  return label;
}

// Read-only, so the text changes only from code. The handlers store the chosen path in a member
// and then show it here; the requests are built from the member, not from this text.
QLineEdit* path_field(const QString& placeholder, const QString& text, QWidget* parent) {
  auto* field = new QLineEdit(text, parent);
  field->setReadOnly(true);
  field->setPlaceholderText(placeholder);
  return field;
}

// Starts disabled, and _refresh_program_gate is what turns such a button on. The "variant"
// property gives style sheets something to select on.
QPushButton* danger_button(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("variant", QStringLiteral("danger"));
  button->setEnabled(false);
  return button;
}

// A missing key and a null value both give an empty string, which the callers treat as "not
// there". Any other type is shown in its Python-style text form.
QString map_text(const support::Map& map, std::string_view key) {
  const support::Value* value = map.find(key);
  if (!value || value->is_null()) return {};
  return q(support::py_str(*value));
}

// Gives 0 for a missing key and also for a value of another type, so a number that arrives as text
// shows as 0 and raises nothing.
std::int64_t map_int(const support::Map& map, std::string_view key) {
  const support::Value* value = map.find(key);
  return value && value->is_int() ? value->as_int() : 0;
}

// The initial text of firmware_project_status, written as HTML for its anchor. The URL is passed
// with its length, so it does not depend on a terminating zero.
const QString PROJECT_LINK_TEXT =
    QStringLiteral("<a href=\"%1\">TI DLPC900REF-SW 官方下载</a> · 生成后请在下方执行只读固件审计")
        .arg(QLatin1String(TI_DLPC900_REFERENCE_SOFTWARE_URL.data(),
                           TI_DLPC900_REFERENCE_SOFTWARE_URL.size()));

}  // namespace

// The groups are built from top to bottom. _refresh_program_gate is not called here, so
// deployment_status keeps its introductory text until a choice, a tick or a keystroke triggers the
// gate.
BurnTab::BurnTab(QWidget* parent) : Page(parent) {
  // Discovery runs before the widgets exist so that the fields start with what was found.
  bridge_path_ = q(discover_bridge_path());
  // Used twice: it fills flash_parameters_edit at build time and counts as a chosen path in the
  // gate. If discovery returns an empty text, the gate lists the Flash parameters as missing until
  // a file is picked.
  flash_parameters_path_ = q(discover_flash_parameters_path());

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(build_project_group());
  layout->addWidget(build_deployment_group());
  layout->addWidget(build_prestored_group());

  // The range is a percentage and not bytes, because set_progress scales byte counts down to
  // 0..100. The bar must exist before reset_progress, which writes to it.
  progress = new QProgressBar(this);
  progress->setObjectName(QStringLiteral("burn_progress"));
  progress->setRange(0, 100);
  reset_progress();
  layout->addWidget(progress);

  auto* log_group = new QGroupBox(QStringLiteral("烧录日志"), this);
  auto* log_layout = new QVBoxLayout(log_group);
  log_view = new QPlainTextEdit(log_group);
  log_view->setObjectName(QStringLiteral("burn_log"));
  log_view->setReadOnly(true);
  log_view->setStyleSheet(QStringLiteral("font-family: Consolas, monospace; font-size: 11px"));
  log_layout->addWidget(log_view);
  // The stretch factor of 1 gives the log the page's spare height; the groups above it have none.
  layout->addWidget(log_group, 1);

  // Comes before the two calls that take the whole page, so that the hidden panel's spin boxes and
  // combo box already exist when those run.
  build_legacy_guard();
  normalize_tree(this);
  harden_spin_arrows(this);
}

// Builds the widgets for exporting a firmware build project. Each widget has the group as parent,
// so Qt deletes it with the page, and the member pointers own nothing.
QWidget* BurnTab::build_project_group() {
  auto* group = new QGroupBox(QStringLiteral("完整固件镜像工程助手（图案 + 启动批处理）"), this);
  auto* grid = new QGridLayout(group);
  grid->addWidget(
      note_label(
          QStringLiteral("用于脱离电脑、上电自动运行。软件会导出基础固件、当前图案、序列参数、"
                         "启动批处理和 SHA-256 清单；最终完整 .img 必须由 TI 官方 "
                         "DLPC900REF-GUI 生成，本软件不会直接拼装或写入固件容器。"),
          "#245a8d", true, group),
      0, 0, 1, 4);

  base_firmware_btn = new QPushButton(QStringLiteral("选择 DLP6500 基础 .img…"), group);
  base_firmware_btn->setObjectName(QStringLiteral("base_firmware_btn"));
  base_firmware_label = new QLabel(QStringLiteral("尚未选择基础固件"), group);
  base_firmware_label->setWordWrap(true);
  grid->addWidget(base_firmware_btn, 1, 0);
  grid->addWidget(base_firmware_label, 1, 1, 1, 3);

  startup_batch_btn = new QPushButton(QStringLiteral("选择 TI 启动批处理…"), group);
  startup_batch_btn->setObjectName(QStringLiteral("startup_batch_btn"));
  startup_batch_label = new QLabel(QStringLiteral("尚未选择启动批处理"), group);
  startup_batch_label->setWordWrap(true);
  grid->addWidget(startup_batch_btn, 2, 0);
  grid->addWidget(startup_batch_label, 2, 1, 1, 3);

  // Read at two moments: when a batch file is picked, to decide how strictly it is audited, and on
  // export, where it makes the batch file mandatory and is sent as "require_auto_start".
  auto_start_check = new QCheckBox(QStringLiteral("上电后自动进入 Pre-Stored 并启动"), group);
  auto_start_check->setObjectName(QStringLiteral("auto_start_check"));
  auto_start_check->setChecked(true);
  auto_start_check->setToolTip(
      QStringLiteral("勾选后会检查批处理中 DISP_MODE : 0x03 位于 PAT_START_STOP : 0x02 之前。"));
  firmware_tag_edit = new QLineEdit(group);
  firmware_tag_edit->setObjectName(QStringLiteral("firmware_tag_edit"));
  firmware_tag_edit->setPlaceholderText(QStringLiteral("例如 DLP6500_stimulus_v1"));
  grid->addWidget(auto_start_check, 3, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("固件标签"), group), 3, 2);
  grid->addWidget(firmware_tag_edit, 3, 3);

  export_project_btn = new QPushButton(QStringLiteral("导出 TI 固件构建工程（不写板）…"), group);
  export_project_btn->setObjectName(QStringLiteral("export_project_btn"));
  firmware_project_status = new QLabel(PROJECT_LINK_TEXT, group);
  firmware_project_status->setObjectName(QStringLiteral("firmware_project_status"));
  firmware_project_status->setWordWrap(true);
  // The label stays in rich text for its whole life because of the initial link. Whatever is shown
  // later therefore has to be escaped first, or a "<" or "&" in a path would be read as markup.
  firmware_project_status->setTextFormat(Qt::RichText);
  firmware_project_status->setOpenExternalLinks(true);
  grid->addWidget(export_project_btn, 4, 0, 1, 2);
  grid->addWidget(firmware_project_status, 4, 2, 1, 2);

  grid->addWidget(note_label(QStringLiteral("安全边界：工程 ZIP ≠ 可刷写固件；只有经 TI "
                                            "固件桥生成并通过独立审计的完整 .img，"
                                            "才可进入下方受安全联锁保护的部署流程。"),
                             "#b45f06", false, group),
                  5, 0, 1, 4);

  connect(base_firmware_btn, &QPushButton::clicked, this, &BurnTab::_on_select_base_firmware);
  connect(startup_batch_btn, &QPushButton::clicked, this, &BurnTab::_on_select_startup_batch);
  connect(export_project_btn, &QPushButton::clicked, this, &BurnTab::_on_export_firmware_project);
  return group;
}

// Builds the deployment form. Grid rows 6 to 10 belong to the confirmation boxes, so a row
// inserted above them means renumbering the rows below as well.
QWidget* BurnTab::build_deployment_group() {
  auto* group = new QGroupBox(QStringLiteral("自定义图案一键离线部署（完整镜像）"), this);
  auto* grid = new QGridLayout(group);
  grid->addWidget(
      note_label(QStringLiteral("流程：固件工程清单校验 → TI 固件桥构建完整 .img → SHA-256 审计 → "
                                "进入编程模式 → 写入 → 回读校验。构建不会连接设备；"
                                "真实写入只有在所有安全联锁通过后才会启用。"),
                 "#245a8d", true, group),
      0, 0, 1, 4);

  manifest_edit = path_field(
      QStringLiteral("选择已导出工程目录中的 firmware-project-manifest.json"), {}, group);
  manifest_edit->setObjectName(QStringLiteral("manifest_edit"));
  manifest_btn = new QPushButton(QStringLiteral("选择…"), group);
  manifest_btn->setObjectName(QStringLiteral("manifest_btn"));
  grid->addWidget(new QLabel(QStringLiteral("工程清单"), group), 1, 0);
  grid->addWidget(manifest_edit, 1, 1, 1, 2);
  grid->addWidget(manifest_btn, 1, 3);

  // Starts with the path that discovery put into bridge_path_; the placeholder shows only when
  // that is empty.
  bridge_edit = path_field(QStringLiteral("选择经审核、协议版本匹配的 ") + BRIDGE_PROGRAM,
                           bridge_path_, group);
  bridge_edit->setObjectName(QStringLiteral("bridge_edit"));
  bridge_btn = new QPushButton(QStringLiteral("选择…"), group);
  bridge_btn->setObjectName(QStringLiteral("bridge_btn"));
  grid->addWidget(new QLabel(QStringLiteral("TI 固件桥"), group), 2, 0);
  grid->addWidget(bridge_edit, 2, 1, 1, 2);
  grid->addWidget(bridge_btn, 2, 3);

  image_edit = path_field(QStringLiteral("尚未构建并审计 .img"), {}, group);
  image_edit->setObjectName(QStringLiteral("image_edit"));
  build_image_btn = new QPushButton(QStringLiteral("构建并审计 .img…"), group);
  build_image_btn->setObjectName(QStringLiteral("build_image_btn"));
  grid->addWidget(new QLabel(QStringLiteral("完整镜像"), group), 3, 0);
  grid->addWidget(image_edit, 3, 1, 1, 2);
  grid->addWidget(build_image_btn, 3, 3);

  // Shows the digest that arrives with the build result. It cannot be typed in, so the displayed
  // value is the one later sent as "expected_sha256".
  image_sha256_edit = path_field(QStringLiteral("构建后由软件独立计算"), {}, group);
  image_sha256_edit->setObjectName(QStringLiteral("image_sha256_edit"));
  grid->addWidget(new QLabel(QStringLiteral("镜像 SHA-256"), group), 4, 0);
  grid->addWidget(image_sha256_edit, 4, 1, 1, 3);

  flash_parameters_edit = path_field(QStringLiteral("TI Flash/FlashDeviceParameters.txt"),
                                     flash_parameters_path_, group);
  flash_parameters_edit->setObjectName(QStringLiteral("flash_parameters_edit"));
  flash_parameters_btn = new QPushButton(QStringLiteral("选择…"), group);
  flash_parameters_btn->setObjectName(QStringLiteral("flash_parameters_btn"));
  grid->addWidget(new QLabel(QStringLiteral("Flash 参数"), group), 5, 0);
  grid->addWidget(flash_parameters_edit, 5, 1, 1, 2);
  grid->addWidget(flash_parameters_btn, 5, 3);

  // The order is a contract with confirmation_fields, which reads the boxes by position: 0 model,
  // 1 power, 2 recovery, 3 exclusive USB, 4 permission to write. Moving a text without changing
  // the indexes there would report one confirmation as another.
  const QString confirmations[] = {
      QStringLiteral("确认目标为单 DLPC900 + DLP6500"),
      QStringLiteral("确认 12 V 稳定供电，写入期间不会断电"),
      QStringLiteral("确认已保存恢复镜像并具备备用板/恢复方案"),
      QStringLiteral("确认已安全断开本 GUI/TI GUI，固件桥独占 USB"),
      QStringLiteral("我明确允许本次真实 Flash 写入"),
  };
  // Box i sits in grid row 6 + i and is named confirm_check_1 to confirm_check_5. The slot
  // connected here uses widgets created further down, such as phrase_edit and the two write
  // buttons, so no box may be toggled before this function has finished.
  for (int i = 0; i < 5; ++i) {
    auto* box = new QCheckBox(confirmations[i], group);
    box->setObjectName(QStringLiteral("confirm_check_%1").arg(i + 1));
    grid->addWidget(box, 6 + i, 0, 1, 4);
    connect(box, &QCheckBox::toggled, this, &BurnTab::_refresh_program_gate);
    confirm_checks[static_cast<std::size_t>(i)] = box;
  }
  // Index 4 is the permission for the real write, which is why this one stands out in red.
  confirm_checks[4]->setStyleSheet(QStringLiteral("color: #b42318; font-weight: bold;"));

  phrase_edit = new QLineEdit(group);
  phrase_edit->setObjectName(QStringLiteral("phrase_edit"));
  // A placeholder is not the field's text: the phrase can be read here, but the gate compares what
  // was typed, so an untouched field does not pass.
  phrase_edit->setPlaceholderText(q(std::string(PROGRAM_CONFIRMATION_PHRASE)));
  program_btn = danger_button(QStringLiteral("写入、回读校验并设置上电运行"), group);
  program_btn->setObjectName(QStringLiteral("program_btn"));
  grid->addWidget(new QLabel(QStringLiteral("确认短语"), group), 11, 0);
  grid->addWidget(phrase_edit, 11, 1, 1, 2);
  grid->addWidget(program_btn, 11, 3);

  // Unlike program_btn this needs no built image, because its request includes the build. The gate
  // asks for a manifest instead.
  one_click_btn = danger_button(QStringLiteral("一键构建、写入、回读校验并启用上电运行…"), group);
  one_click_btn->setObjectName(QStringLiteral("one_click_btn"));
  one_click_btn->setToolTip(
      QStringLiteral("完整执行：校验工程 → 构建完整镜像 → 保留 Bootloader 写入 → Flash "
                     "回读校验。仍需先完成全部安全确认。"));
  grid->addWidget(one_click_btn, 12, 0, 1, 4);

  deployment_status =
      note_label(QStringLiteral("未就绪：先导出固件工程。TI 固件桥仅从本机已安装的 TI "
                                "参考软件构建；软件不会联网下载、内嵌或复制 TI 源码。"),
                 "#b45f06", false, group);
  deployment_status->setObjectName(QStringLiteral("deployment_status"));
  // Plain text, so paths and messages put here appear literally and need no escaping, unlike those
  // in firmware_project_status.
  deployment_status->setTextFormat(Qt::PlainText);
  grid->addWidget(deployment_status, 13, 0, 1, 4);

  connect(manifest_btn, &QPushButton::clicked, this, &BurnTab::_on_select_manifest);
  connect(bridge_btn, &QPushButton::clicked, this, &BurnTab::_on_select_bridge);
  connect(flash_parameters_btn, &QPushButton::clicked, this, &BurnTab::_on_select_flash_parameters);
  connect(build_image_btn, &QPushButton::clicked, this, &BurnTab::_on_build_firmware_image);
  connect(program_btn, &QPushButton::clicked, this, &BurnTab::_on_program_firmware_image);
  connect(one_click_btn, &QPushButton::clicked, this, &BurnTab::_on_one_click_deploy);
  // Runs at each change of the phrase, so removing one character from a correct phrase turns both
  // write buttons off again.
  connect(phrase_edit, &QLineEdit::textChanged, this, &BurnTab::_refresh_program_gate);
  return group;
}

// Builds the catalogue editor and the buttons to show or run patterns already on the board.
// Editing the catalogue changes a list held by this program and sends nothing to the device.
QWidget* BurnTab::build_prestored_group() {
  auto* group = new QGroupBox(QStringLiteral("Pre-Stored 板载图案库（安全读取与运行）"), this);
  auto* grid = new QGridLayout(group);
  grid->addWidget(note_label(QStringLiteral("这里管理 TI 固件中已经存在的 Flash "
                                            "图像索引。显示和运行不会写入 Flash；"
                                            "任意栅格字节不是有效的 TI 固件图案目录。"),
                             "#245a8d", false, group),
                  0, 0, 1, 6);

  audit_firmware_btn = new QPushButton(QStringLiteral("审计基础/生成后的 TI .img…"), group);
  audit_firmware_btn->setObjectName(QStringLiteral("audit_firmware_btn"));
  firmware_audit_label = new QLabel(QStringLiteral("固件指纹：未选择（不会写入设备）"), group);
  firmware_audit_label->setObjectName(QStringLiteral("firmware_audit_label"));
  firmware_audit_label->setWordWrap(true);
  grid->addWidget(audit_firmware_btn, 1, 0);
  grid->addWidget(firmware_audit_label, 1, 1, 1, 5);

  import_catalog_btn = new QPushButton(QStringLiteral("导入目录 JSON…"), group);
  import_catalog_btn->setObjectName(QStringLiteral("import_catalog_btn"));
  export_catalog_btn = new QPushButton(QStringLiteral("导出目录 JSON…"), group);
  export_catalog_btn->setObjectName(QStringLiteral("export_catalog_btn"));
  catalog_status = new QLabel(QStringLiteral("目录：0 项；未绑定固件指纹"), group);
  catalog_status->setObjectName(QStringLiteral("catalog_status"));
  grid->addWidget(import_catalog_btn, 2, 0);
  grid->addWidget(export_catalog_btn, 2, 1);
  grid->addWidget(catalog_status, 2, 2, 1, 4);

  prestored_index_spin = new ClickArmedWheelSpinBox(group);
  prestored_index_spin->setObjectName(QStringLiteral("prestored_index_spin"));
  // The box starts at 0, which is what the name field's initial "Pattern 0" refers to. The name
  // does not follow the index while it is being changed.
  prestored_index_spin->setRange(0, 255);
  prestored_name_edit = new QLineEdit(QStringLiteral("Pattern 0"), group);
  prestored_name_edit->setObjectName(QStringLiteral("prestored_name_edit"));
  prestored_exposure_spin = new ClickArmedWheelSpinBox(group);
  prestored_exposure_spin->setObjectName(QStringLiteral("prestored_exposure_spin"));
  // The range has to come before the value: a fresh QSpinBox ends at 99, so setting 50000 first
  // would be cut down to 99.
  prestored_exposure_spin->setRange(105, MAX_PRESTORED_EXPOSURE_SPIN_US);
  prestored_exposure_spin->setValue(50000);
  grid->addWidget(new QLabel(QStringLiteral("Flash 图像索引"), group), 3, 0);
  grid->addWidget(prestored_index_spin, 3, 1);
  grid->addWidget(new QLabel(QStringLiteral("名称"), group), 3, 2);
  grid->addWidget(prestored_name_edit, 3, 3);
  grid->addWidget(new QLabel(QStringLiteral("曝光 (µs)"), group), 3, 4);
  grid->addWidget(prestored_exposure_spin, 3, 5);

  prestored_upsert_btn = new QPushButton(QStringLiteral("添加 / 更新目录项"), group);
  prestored_upsert_btn->setObjectName(QStringLiteral("prestored_upsert_btn"));
  prestored_remove_btn = new QPushButton(QStringLiteral("删除目录项"), group);
  prestored_remove_btn->setObjectName(QStringLiteral("prestored_remove_btn"));
  grid->addWidget(prestored_upsert_btn, 4, 0, 1, 2);
  grid->addWidget(prestored_remove_btn, 4, 2);

  prestored_list = new QListWidget(group);
  prestored_list->setObjectName(QStringLiteral("prestored_list"));
  // The list covers grid rows 5 and 6, so the next widgets start in row 7.
  grid->addWidget(prestored_list, 5, 0, 2, 6);

  prestored_preview_btn = new QPushButton(QStringLiteral("显示所选板载图案（0x1A39）"), group);
  prestored_preview_btn->setObjectName(QStringLiteral("prestored_preview_btn"));
  prestored_repeat_check = new QCheckBox(QStringLiteral("循环运行目录顺序"), group);
  prestored_repeat_check->setObjectName(QStringLiteral("prestored_repeat_check"));
  prestored_repeat_check->setChecked(true);
  prestored_run_btn = new QPushButton(QStringLiteral("运行目录顺序（Pre-Stored LUT）"), group);
  prestored_run_btn->setObjectName(QStringLiteral("prestored_run_btn"));
  grid->addWidget(prestored_preview_btn, 7, 0, 1, 3);
  grid->addWidget(prestored_repeat_check, 7, 3);
  grid->addWidget(prestored_run_btn, 7, 4, 1, 2);

  grid->addWidget(note_label(QStringLiteral("本区域只读取和运行板载图案，不执行写入。"
                                            "需要更新板载图案时，请使用上方受安全联锁保护的"
                                            "完整镜像部署流程。"),
                             "#b45f06", true, group),
                  8, 0, 1, 6);

  connect(audit_firmware_btn, &QPushButton::clicked, this, &BurnTab::_on_audit_firmware);
  connect(import_catalog_btn, &QPushButton::clicked, this, &BurnTab::_on_import_catalog);
  connect(export_catalog_btn, &QPushButton::clicked, this, &BurnTab::_on_export_catalog);
  connect(prestored_upsert_btn, &QPushButton::clicked, this, &BurnTab::_on_upsert_prestored);
  connect(prestored_remove_btn, &QPushButton::clicked, this, &BurnTab::_on_remove_prestored);
  // Selecting a row loads it into the three edit fields. _refresh_prestored_list sets the current
  // row from code and so can trigger this as well.
  connect(prestored_list, &QListWidget::currentRowChanged, this,
          &BurnTab::_on_prestored_selection_changed);
  connect(prestored_preview_btn, &QPushButton::clicked, this, &BurnTab::_on_preview_prestored);
  connect(prestored_run_btn, &QPushButton::clicked, this, &BurnTab::_on_run_prestored);
  return group;
}

// Builds the old raw-Flash controls so that the methods reading them, such as get_target_address
// and get_source_kind, have widgets to work on although the operator does not see them.
void BurnTab::build_legacy_guard() {
  legacy_guard = new QWidget(this);
  legacy_guard->setObjectName(QStringLiteral("legacyRawFlashDryRunGuard"));
  auto* row = new QGridLayout(legacy_guard);
  flash_offset_spin = new ClickArmedWheelSpinBox(legacy_guard);
  flash_offset_spin->setRange(0, 33554432);
  flash_offset_spin->setSingleStep(65536);
  flash_address_label = new QLabel(legacy_guard);
  dry_run_check = new QCheckBox(QStringLiteral("DRY RUN"), legacy_guard);
  // Ticked and then disabled, so user input cannot clear it. on_legacy_burn checks this box before
  // it emits anything.
  dry_run_check->setChecked(true);
  dry_run_check->setEnabled(false);
  source_combo = new ClickArmedWheelComboBox(legacy_guard);
  // The second argument is the item's data, which get_source_kind reads; the visible text is just
  // a label. The items are added before the signal is connected, because the first one moves the
  // index from -1 to 0 and would otherwise call on_source_changed during construction.
  source_combo->addItem(QStringLiteral("editor"), QLatin1String(SOURCE_EDITOR));
  source_combo->addItem(QStringLiteral("images"), QLatin1String(SOURCE_IMAGES));
  source_combo->addItem(QStringLiteral("yaml"), QLatin1String(SOURCE_YAML));
  source_combo->addItem(QStringLiteral("binary"), QLatin1String(SOURCE_BINARY));
  source_label = new QLabel(QStringLiteral("(使用 Tab② 编辑器图案)"), legacy_guard);
  source_file_btn = new QPushButton(QStringLiteral("选择文件…"), legacy_guard);
  source_file_btn->setEnabled(false);
  burn_btn = new QPushButton(QStringLiteral("烧录"), legacy_guard);
  burn_btn->setEnabled(false);
  row->addWidget(flash_offset_spin, 0, 0);
  row->addWidget(flash_address_label, 0, 1);
  row->addWidget(dry_run_check, 0, 2);
  row->addWidget(source_combo, 1, 0);
  row->addWidget(source_label, 1, 1);
  row->addWidget(source_file_btn, 1, 2);
  row->addWidget(burn_btn, 2, 0);
  // Called by hand because the spin box already stands at 0: no change signal comes for the
  // starting value, and the address label would stay empty.
  on_flash_offset_changed(0);
  connect(flash_offset_spin, &QSpinBox::valueChanged, this, &BurnTab::on_flash_offset_changed);
  connect(source_combo, &QComboBox::currentIndexChanged, this, &BurnTab::on_source_changed);
  connect(source_file_btn, &QPushButton::clicked, this, &BurnTab::on_source_file);
  connect(burn_btn, &QPushButton::clicked, this, &BurnTab::on_legacy_burn);
  // In no layout and never shown: the raw-Flash path stays unreachable.
  legacy_guard->hide();
}

// ---- Firmware build project ----

void BurnTab::_on_select_base_firmware() {
  // A cancelled dialog and a failed audit both return before any member is written, so the earlier
  // selection stays in force.
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("选择单 DLPC900 / DLP6500 基础固件"), {},
                         QStringLiteral("TI firmware image (*.img);;All files (*)"));
  if (!choice.chosen()) return;
  FirmwareImageAudit audit;
  try {
    // Runs while the operator waits, and reports a refusal by throwing. The path is stored after
    // it, so a non-empty firmware_base_path_ means the file passed this audit when it was picked.
    audit = audit_firmware_image(fs_path(choice.path), "", "DLP6500");
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("基础固件审计失败"), QString::fromUtf8(error.what()));
    return;
  }
  firmware_base_path_ = choice.path;
  // Shows the first 16 characters of the digest to fit the label; the ellipsis marks the cut.
  base_firmware_label->setText(QFileInfo(choice.path).fileName() + QStringLiteral(" · ") +
                               grouped(audit.size) + QStringLiteral(" 字节 · SHA-256 ") +
                               q(audit.sha256.substr(0, 16)) + QStringLiteral("…"));
}

// Picks and audits the start-up batch. As with the base image, the path is kept only once the
// audit has passed, so cancelling or picking a wrong file leaves the earlier batch selected.
void BurnTab::_on_select_startup_batch() {
  const FileChoice choice = get_open_file_name(
      this, QStringLiteral("选择 TI GUI Command Log / Batch 文件"), {},
      QStringLiteral("TI 启动批处理 / Command Log (*.txt *.log *.bat);;TI 启动模板 "
                     "(startup*.txt;*.bat;*.log);;所有文本 (*.txt *.log *.bat);;All files (*)"));
  if (!choice.chosen()) return;
  // Judged by name alone and without regard to case: "Readme.txt" and "README_startup.log" are
  // turned away here with a specific hint, before the audit could give a more general one.
  if (QFileInfo(choice.path).fileName().toLower().contains(QStringLiteral("readme"))) {
    warning(this, QStringLiteral("文件类型不匹配"),
            QStringLiteral("你选择的是说明文件（Readme），不是“TI 启动批处理”。\n请在 TI "
                           "DLPC900REF-GUI 的 Command Log/Batch 里导出或保存 startup.txt / "
                           "startup.batch 后再选择。"));
    return;
  }
  StartupBatchAudit audit;
  try {
    // The second argument is the tick at this moment: with it set, the start-up order is demanded
    // and not merely reported.
    audit = audit_startup_batch(fs_path(choice.path), auto_start_check->isChecked());
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("启动批处理预检失败"),
            QString::fromUtf8(error.what()) +
                QStringLiteral("\n\n常见原因：\n1) 选中了 Readme/说明文件；\n2) 文件没有 "
                               "DISP_MODE : 0x03 和 PAT_START_STOP : 0x02 的顺序；\n3) "
                               "文件并非 TI GUI 生成的 Command Log。"));
    return;
  }
  startup_batch_path_ = choice.path;
  // With the tick off, a batch without the start-up sequence can still be accepted; the label then
  // calls it an ordinary batch.
  startup_batch_label->setText(QFileInfo(choice.path).fileName() + QStringLiteral(" · ") +
                               QString::number(audit.command_count) + QStringLiteral(" 行命令 · ") +
                               (audit.auto_start_ready() ? QStringLiteral("上电自动启动锚点通过")
                                                         : QStringLiteral("仅作为普通批处理")) +
                               QStringLiteral(" · SHA-256 ") + q(audit.sha256.substr(0, 16)) +
                               QStringLiteral("…"));
}

// Collects the export request. The base image is required in every case, the batch file only when
// automatic start is ticked.
void BurnTab::_on_export_firmware_project() {
  if (firmware_base_path_.isEmpty()) {
    information(this, QStringLiteral("尚未选择基础固件"),
                QStringLiteral("请先选择与单 DLPC900 / DLP6500 匹配的 TI 基础 .img。"));
    return;
  }
  const bool auto_start = auto_start_check->isChecked();
  if (auto_start && startup_batch_path_.isEmpty()) {
    information(this, QStringLiteral("尚未选择启动批处理"),
                QStringLiteral("上电自动运行需要 TI GUI Command Log/Batch 文件。"));
    return;
  }
  const FileChoice choice =
      get_save_file_name(this, QStringLiteral("导出 TI 完整固件构建工程"),
                         QStringLiteral("TI-DLPC900-DLP6500-firmware-project.zip"),
                         QStringLiteral("Firmware build project (*.zip)"));
  if (!choice.chosen()) return;
  // A batch that was not chosen goes out as null and not as an empty string, so the receiver can
  // tell "none" from a path. The firmware tag is trimmed and may be empty.
  support::Map request{
      {"destination_zip", s(with_default_suffix(choice.path, QStringLiteral(".zip")))},
      {"base_firmware", s(firmware_base_path_)},
      {"startup_batch",
       startup_batch_path_.isEmpty() ? support::Value() : support::Value(s(startup_batch_path_))},
      {"require_auto_start", auto_start},
      {"firmware_tag", s(firmware_tag_edit->text().trimmed())},
  };
  // The work is the receiver's. It answers through set_firmware_project_busy and
  // set_firmware_project_result; this handler changes no button itself.
  emit firmware_project_requested(support::Value(std::move(request)));
}

// ---- Offline deployment ----

void BurnTab::_on_select_manifest() {
  const FileChoice choice = get_open_file_name(
      this, QStringLiteral("选择离线固件工程清单"), {},
      QStringLiteral("Firmware project manifest (firmware-project-manifest.json);;JSON (*.json)"));
  if (!choice.chosen()) return;
  // Just the path is taken; the manifest's content is not read here, so a wrong file is not
  // noticed at this point. The gate follows because one_click_btn depends on this path.
  manifest_path_ = choice.path;
  manifest_edit->setText(manifest_path_);
  _refresh_program_gate();
}

void BurnTab::_on_select_bridge() {
  const FileChoice choice = get_open_file_name(
      this, QStringLiteral("选择经审核的 TI 固件桥"), {},
      QStringLiteral("Firmware bridge (") + BRIDGE_FILTER + QStringLiteral(");;All files (*)"));
  if (!choice.chosen()) return;
  // Replaces what discovery found. The gate must run afterwards because both write buttons need a
  // bridge.
  bridge_path_ = choice.path;
  bridge_edit->setText(bridge_path_);
  _refresh_program_gate();
}

void BurnTab::_on_select_flash_parameters() {
  const FileChoice choice = get_open_file_name(
      this, QStringLiteral("选择 TI Flash 参数文件"), {},
      QStringLiteral("Flash parameters (FlashDeviceParameters.txt);;Text (*.txt)"));
  if (!choice.chosen()) return;
  // Also replaces a discovered path. This file is required for writing but not for building, so
  // _on_build_firmware_image does not ask for it.
  flash_parameters_path_ = choice.path;
  flash_parameters_edit->setText(flash_parameters_path_);
  _refresh_program_gate();
}

// Needs a manifest and a bridge but none of the confirmations, since a build does not write to the
// board. build_image_btn stays clickable without them, so what is missing is explained in a box.
void BurnTab::_on_build_firmware_image() {
  if (manifest_path_.isEmpty()) {
    information(this, QStringLiteral("缺少工程清单"),
                QStringLiteral("请先选择 firmware-project-manifest.json。"));
    return;
  }
  if (bridge_path_.isEmpty()) {
    information(this, QStringLiteral("缺少 TI 固件桥"),
                QStringLiteral("请先选择经审核且支持 build 的固件桥程序。"));
    return;
  }
  const FileChoice choice = get_save_file_name(this, QStringLiteral("保存完整 DLP6500 离线固件"),
                                               QStringLiteral("DLP6500-offline-autostart.img"),
                                               QStringLiteral("TI firmware image (*.img)"));
  if (!choice.chosen()) return;
  // The result comes back through set_firmware_image_result, which stores the image's path and
  // digest. Until then the page does not count output_path as a built image.
  support::Map request{
      {"manifest_path", s(manifest_path_)},
      {"bridge_path", s(bridge_path_)},
      {"output_path", s(with_default_suffix(choice.path, QStringLiteral(".img")))},
      {"compression", "auto"},
  };
  emit firmware_image_build_requested(support::Value(std::move(request)));
}

// Shared by both write requests, so the two cannot name or read the confirmations differently. The
// indexes follow the order of the texts in build_deployment_group.
support::Map BurnTab::confirmation_fields() const {
  return support::Map{
      {"allow_real_program", confirm_checks[4]->isChecked()},
      {"device_model_confirmed", confirm_checks[0]->isChecked()},
      {"stable_power_confirmed", confirm_checks[1]->isChecked()},
      {"recovery_plan_confirmed", confirm_checks[2]->isChecked()},
      {"exclusive_usb_confirmed", confirm_checks[3]->isChecked()},
  };
}

// Checks nothing itself and relies on the gate having enabled the button. The phrase and the ticks
// still travel in the request, so the receiver has them at hand for its own decision.
void BurnTab::_on_program_firmware_image() {
  // The digest is the one stored with the build result and is not recomputed here. It ties the
  // request to the image that was built, even if the file at that path has changed since.
  support::Map request{
      {"image_path", s(built_firmware_path_)},
      {"expected_sha256", s(built_firmware_sha256_)},
      {"bridge_path", s(bridge_path_)},
      {"flash_parameters_path", s(flash_parameters_path_)},
      {"confirmation_text", s(phrase_edit->text())},
  };
  // Adds the five confirmations to the five fields above, giving a flat map of ten.
  for (const auto& [key, value] : confirmation_fields()) request.set_item(key, value);
  emit firmware_image_program_requested(support::Value(std::move(request)));
}

// Asks where to keep the image before anything starts, so cancelling the dialog means no request
// at all. Like the separate write, it relies on the gate for its preconditions.
void BurnTab::_on_one_click_deploy() {
  const FileChoice choice = get_save_file_name(
      this, QStringLiteral("保存并部署完整 DLP6500 离线固件"),
      QStringLiteral("DLP6500-offline-autostart.img"), QStringLiteral("TI firmware image (*.img)"));
  if (!choice.chosen()) return;
  // Carries a manifest and an output path where the separate write has an image path and a digest,
  // because the image does not exist yet.
  support::Map request{
      {"manifest_path", s(manifest_path_)},
      {"output_path", s(with_default_suffix(choice.path, QStringLiteral(".img")))},
      {"bridge_path", s(bridge_path_)},
      {"flash_parameters_path", s(flash_parameters_path_)},
      {"confirmation_text", s(phrase_edit->text())},
      {"compression", "auto"},
  };
  for (const auto& [key, value] : confirmation_fields()) request.set_item(key, value);
  emit firmware_offline_deploy_requested(support::Value(std::move(request)));
}

// Recomputes both write buttons from scratch and, where it applies, names what is still missing.
// It keeps no state of its own, so calling it once too often does no harm, while leaving it out
// after a change would leave the buttons outdated.
void BurnTab::_refresh_program_gate() {
  int clear_boxes = 0;
  for (QCheckBox* box : confirm_checks) clear_boxes += box->isChecked() ? 0 : 1;
  // Exactly as typed: a trailing blank or another letter case is a different phrase.
  const bool phrase_ok = s(phrase_edit->text()) == PROGRAM_CONFIRMATION_PHRASE;
  // One unticked box or a phrase that differs in a single character is enough to make this false.
  const bool confirmed = clear_boxes == 0 && phrase_ok;
  const bool common = !bridge_path_.isEmpty() && !flash_parameters_path_.isEmpty() && confirmed;
  // Path and digest are both required, so a build result lacking either one does not unlock
  // writing.
  program_btn->setEnabled(common && !built_firmware_path_.isEmpty() &&
                          !built_firmware_sha256_.isEmpty());
  // Needs the manifest and no built image, so this button can be on while program_btn is still
  // off.
  one_click_btn->setEnabled(common && !manifest_path_.isEmpty());

  // A disabled build button marks a running job, see set_offline_deployment_busy. The status line
  // then belongs to that job's message and is not overwritten with the list below.
  if (!build_image_btn->isEnabled()) return;
  QStringList missing;
  if (manifest_path_.isEmpty()) missing << QStringLiteral("工程清单");
  if (bridge_path_.isEmpty()) missing << QStringLiteral("TI 固件桥");
  if (flash_parameters_path_.isEmpty()) missing << QStringLiteral("Flash 参数");
  // Gives the number of open boxes: with everything else in place and two boxes unticked, the list
  // holds the single entry "安全确认(2 项未勾选)".
  if (clear_boxes > 0) missing << QStringLiteral("安全确认(%1 项未勾选)").arg(clear_boxes);
  if (!phrase_ok) missing << QStringLiteral("确认短语");
  if (missing.isEmpty()) return;
  QString text =
      QStringLiteral("安全门未齐，高危按钮保持禁用；还差：") + missing.join(QStringLiteral("、"));
  // Added as a separate sentence because a built image matters to program_btn alone; one_click_btn
  // makes its own.
  if (built_firmware_path_.isEmpty())
    text += QStringLiteral("。“写入、回读校验”还需先成功构建完整镜像");
  deployment_status->setText(text);
}

// ---- Setters ----

void BurnTab::set_firmware_project_busy(bool busy, const QString& message) {
  export_project_btn->setEnabled(!busy);
  // An empty message keeps the text that is there, so the caller can release the button without
  // wiping the result. It is escaped because the label shows rich text.
  if (!message.isEmpty()) firmware_project_status->setText(message.toHtmlEscaped());
}

// Takes over the manifest of the project just exported, so the operator can go on to the build
// without picking it by hand. A result without a manifest path leaves the earlier choice as it is.
void BurnTab::set_firmware_project_result(const support::Map& result) {
  const QString manifest = map_text(result, "manifest_path");
  if (!manifest.isEmpty()) {
    manifest_path_ = manifest;
    manifest_edit->setText(manifest_path_);
    _refresh_program_gate();
  }
  const QString zip = map_text(result, "zip_path");
  // The count is filled in before the paths are joined on, so a folder name containing "%1" is not
  // taken for a placeholder. Escaping comes last and covers the whole text.
  firmware_project_status->setText(
      (QStringLiteral("已导出 %1 张图案 · 工作目录 ").arg(map_int(result, "pattern_count")) +
       map_text(result, "project_dir") + QStringLiteral(" · ZIP ") + zip)
          .toHtmlEscaped());
  append_log(QStringLiteral("[OK] TI 固件构建工程已导出：") + zip +
             QStringLiteral("；可在下方通过经审核的固件桥构建 .img。"));
}

// The typed result is turned into a map, so both overloads share one implementation and show the
// same text.
void BurnTab::set_firmware_project_result(const FirmwareProjectResult& result) {
  set_firmware_project_result(result.to_dict());
}

void BurnTab::set_offline_deployment_busy(bool busy, const QString& message) {
  // Must come before the gate, which reads this button's state to decide whether it may write the
  // status line.
  build_image_btn->setEnabled(!busy);
  // Off in both cases; when the job has ended, the gate called below turns it on again if its
  // conditions hold.
  one_click_btn->setEnabled(false);
  if (busy)
    program_btn->setEnabled(false);
  else
    _refresh_program_gate();
  // Set after the gate, so a message passed in wins over the gate's list of missing items. An
  // empty one leaves that list visible.
  if (!message.isEmpty()) deployment_status->setText(message);
}

// Records the built image that program_btn will write. A missing path or digest becomes an empty
// string, which also clears the earlier value and keeps that button off.
void BurnTab::set_firmware_image_result(const support::Map& image) {
  built_firmware_path_ = map_text(image, "path");
  built_firmware_sha256_ = map_text(image, "sha256");
  image_edit->setText(built_firmware_path_);
  image_sha256_edit->setText(built_firmware_sha256_);
  deployment_status->setText(
      QStringLiteral("镜像构建与独立审计通过：%1 张图案 · ").arg(map_int(image, "pattern_count")) +
      grouped(map_int(image, "size")) + QStringLiteral(" 字节。真实写入仍需完成全部安全确认。"));
  // Last, because the gate looks at both strings stored above.
  _refresh_program_gate();
}

void BurnTab::set_firmware_image_result(const BuiltFirmwareImage& image) {
  set_firmware_image_result(image.to_dict());
}

// Accepts two shapes: the combined result of a one-click run, with "image" and "program" as nested
// maps, and the plain result of a separate write, where the fields sit at the top level.
void BurnTab::set_offline_deployment_result(const support::Map& result) {
  const support::Value* image = result.find("image");
  // Takes over the image made during a one-click run, so it counts as the built image from here
  // on. This comes first because it writes its own status text, which the final message below must
  // replace.
  if (image && image->is_map()) set_firmware_image_result(image->as_map());
  const support::Value* program_value = result.find("program");
  // Without a nested "program" map the result itself is read as the write result, which lets both
  // shapes share the lines below.
  const support::Map& program =
      program_value && program_value->is_map() ? program_value->as_map() : result;
  deployment_status->setText(
      QStringLiteral("写入与回读校验通过；设备断电重启后应按启动批处理进入 Pre-Stored "
                     "自动运行。审计记录：") +
      map_text(program, "record_path"));
  append_log(QStringLiteral("[OK] 完整固件写入与回读校验通过：") +
             map_text(program, "image_sha256"));
}

void BurnTab::set_offline_deployment_result(const OfflineDeploymentResult& result) {
  set_offline_deployment_result(result.to_dict());
}

void BurnTab::set_offline_deployment_result(const FirmwareProgramResult& result) {
  set_offline_deployment_result(result.to_dict());
}

// ---- Log and progress ----

void BurnTab::append_log(const QString& line) { log_view->appendPlainText(line); }

// The empty case is handled apart because splitting an empty string gives a list with one empty
// entry, which would count as a line.
QStringList BurnTab::log_lines() const {
  const QString text = log_view->toPlainText();
  return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
}

// Multiplies before dividing, in 64 bits: 1 of 3 bytes gives 100 / 3 = 33, while dividing first
// would give 0. A total of 0 or less shows 0 % and avoids the division.
void BurnTab::set_progress(std::int64_t written, std::int64_t total) {
  progress->setValue(total > 0 ? static_cast<int>(written * 100 / total) : 0);
  // The byte counts are fixed text, while %p is filled in by QProgressBar with the current
  // percentage. Each call therefore has to set the format anew.
  progress->setFormat(grouped(written) + QStringLiteral(" / ") + grouped(total) +
                      QStringLiteral(" 字节  %p%"));
}

void BurnTab::reset_progress() {
  progress->setValue(0);
  progress->setFormat(QStringLiteral("等待开始… %p%"));
}

// ---- Pre-Stored catalogue ----

PreStoredCatalog BurnTab::get_prestored_catalog() const { return catalog_; }

// Upsert, removal, import and the binding of a fingerprint all end here. The list is redrawn
// before the signal goes out, so a listener finds the catalogue and the list in step.
void BurnTab::set_prestored_catalog(const PreStoredCatalog& catalog) {
  catalog_ = catalog;
  _refresh_prestored_list();
  emit prestored_catalog_changed();
}

void BurnTab::_refresh_prestored_list() {
  // Read before clear(), which leaves the list without a current row.
  const int noted_row = prestored_list->currentRow();
  prestored_list->clear();
  // Row n of the list is entry n of catalog_.patterns(); selection, removal and preview index the
  // catalogue by row number and depend on it. Indexes are padded to three digits, so 7 appears as
  // [007].
  for (const PreStoredPattern& row : catalog_.patterns())
    prestored_list->addItem(
        QStringLiteral("[%1] ").arg(row.image_index(), 3, 10, QLatin1Char('0')) + q(row.name()) +
        QStringLiteral(" · ") + grouped(row.exposure_us()) +
        QStringLiteral(" µs · %1-bit").arg(row.bit_depth()));
  const std::string& digest = catalog_.firmware_sha256();
  // Shows the first 12 characters of the bound fingerprint, or says that none is bound.
  catalog_status->setText(QStringLiteral("目录：%1 项；").arg(catalog_.patterns().size()) +
                          (digest.empty() ? QStringLiteral("未绑定固件指纹")
                                          : q(digest.substr(0, 12)) + QStringLiteral("…")));
  // An empty list gets no selection. Otherwise the old row is clamped: with the last of three rows
  // removed, row 2 becomes 1, and with nothing selected before, -1 becomes 0. Setting the row also
  // reloads the edit fields from that entry.
  const int count = prestored_list->count();
  // The selection follows the row number, not the catalogue item.
  if (count > 0) prestored_list->setCurrentRow(std::clamp(noted_row, 0, count - 1));
}

void BurnTab::_on_prestored_selection_changed(int row) {
  // Qt reports -1 when no row is current; the edit fields then keep what they hold.
  if (row < 0 || row >= static_cast<int>(catalog_.patterns().size())) return;
  const PreStoredPattern& pattern = catalog_.patterns()[static_cast<std::size_t>(row)];
  // Copies the entry into the editor, so pressing the add/update button next changes this entry
  // unless the index is altered first.
  prestored_index_spin->setValue(static_cast<int>(pattern.image_index()));
  prestored_name_edit->setText(q(pattern.name()));
  prestored_exposure_spin->setValue(static_cast<int>(pattern.exposure_us()));
}

namespace {

// Builds a new catalogue with other rows and the same header, so the constructor's checks apply to
// each edit. A header field added to PreStoredCatalogFields must be copied here too, or an edit
// would reset it to its default. The initialisers have to follow the order in which the fields are
// declared.
PreStoredCatalog with_rows(const PreStoredCatalog& catalog, std::vector<PreStoredPattern> rows) {
  return PreStoredCatalog(PreStoredCatalogFields{
      .patterns = std::move(rows),
      .dmd_model = catalog.dmd_model(),
      .firmware_sha256 = catalog.firmware_sha256(),
      .firmware_tag = catalog.firmware_tag(),
      .firmware_size = catalog.firmware_size(),
      .notes = catalog.notes(),
      .created_utc = catalog.created_utc(),
      .schema_version = catalog.schema_version(),
  });
}

}  // namespace

// Adds an entry or replaces the one with the same image index; that index is the key, not the
// selected row. Changing the index of a selected entry therefore creates a second entry and leaves
// the first.
void BurnTab::_on_upsert_prestored() {
  const int index = prestored_index_spin->value();
  QString name = prestored_name_edit->text().trimmed();
  // A name of blanks alone counts as empty after trimming and gets the default, for example
  // "Pattern 12" for index 12.
  if (name.isEmpty()) name = QStringLiteral("Pattern %1").arg(index);
  // A replaced row loses its other fields: the new row carries the defaults. A row or catalogue
  // the records refuse (an exposure above what a Pre-Stored row takes) is explained in a box and
  // the catalogue stays as it was. Nothing is thrown from here: Qt's own frames between the click
  // and this slot have no unwinding cleanups, so a throw would leak the event they were delivering.
  std::optional<PreStoredCatalog> updated;
  try {
    PreStoredPattern row(PreStoredPatternFields{
        .image_index = index, .name = s(name), .exposure_us = prestored_exposure_spin->value()});
    std::vector<PreStoredPattern> rows;
    // Leaves out the entry being replaced. With indexes 0, 2, 5 and an update of 2 the rows become
    // 0, 5 and then the new 2, which the sort below puts back to 0, 2, 5.
    for (const PreStoredPattern& existing : catalog_.patterns())
      if (existing.image_index() != index) rows.push_back(existing);
    rows.push_back(std::move(row));
    // The order matters beyond the display: _on_run_prestored hands the rows over as they stand,
    // so after an edit the patterns run by ascending index.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.image_index() < b.image_index();
    });
    updated = with_rows(catalog_, std::move(rows));
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("目录项无效"), QString::fromUtf8(error.what()));
    return;
  } catch (...) {
    // Something not derived from std::exception has no message for a box of our own, so it goes to
    // the application-wide report.
    report_uncaught_exception(std::current_exception());
    return;
  }
  // Both handlers above return, so the optional is filled whenever this line is reached.
  set_prestored_catalog(*updated);
}

// Removes the selected entry from the catalogue; the image in the board's Flash is not touched.
// Without a selection nothing happens.
void BurnTab::_on_remove_prestored() {
  const int row = prestored_list->currentRow();
  if (row < 0 || row >= static_cast<int>(catalog_.patterns().size())) return;
  // Works on a copy, so catalog_ stays whole until the rebuilt catalogue replaces it.
  std::vector<PreStoredPattern> rows = catalog_.patterns();
  rows.erase(rows.begin() + row);
  set_prestored_catalog(with_rows(catalog_, std::move(rows)));
}

// Audits an image against the fingerprint and the model held by the catalogue. A catalogue that
// has no fingerprint yet takes over this image's and keeps its patterns, tag and notes.
void BurnTab::_on_audit_firmware() {
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("选择 TI DLPC900 固件镜像（只读审计）"), {},
                         QStringLiteral("TI firmware image (*.img);;All files (*)"));
  if (!choice.chosen()) return;
  FirmwareImageAudit audit;
  try {
    audit = audit_firmware_image(fs_path(choice.path), catalog_.firmware_sha256(),
                                 catalog_.dmd_model());
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("固件审计失败"), QString::fromUtf8(error.what()));
    return;
  }
  // Written before any binding, so the status shown is the outcome against the catalogue as it
  // was. The digest appears in full here, unlike in the other labels.
  firmware_audit_label->setText(QFileInfo(choice.path).fileName() + QStringLiteral(" · ") +
                                grouped(audit.size) + QStringLiteral(" 字节 · SHA-256 ") +
                                q(audit.sha256) + QStringLiteral(" · ") + q(audit.status()));
  // A bound catalogue is never rebound: a different image only shows MISMATCH.
  if (catalog_.firmware_sha256().empty())
    set_prestored_catalog(catalog_from_firmware_audit(audit, catalog_.patterns(),
                                                      catalog_.firmware_tag(), catalog_.notes()));
}

void BurnTab::_on_import_catalog() {
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("导入 Pre-Stored 图案目录"), {},
                         QStringLiteral("Pre-Stored catalog (*.json);;All files (*)"));
  if (!choice.chosen()) return;
  // Loaded into a separate value first, so a file that cannot be read leaves the current catalogue
  // alone. A successful import replaces it completely; nothing is merged.
  std::optional<PreStoredCatalog> loaded;
  try {
    loaded = PreStoredCatalog::load(fs_path(choice.path));
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("目录导入失败"), QString::fromUtf8(error.what()));
    return;
  }
  set_prestored_catalog(*loaded);
}

// Passes the suffix rule into the dialog helper and saves to the path as it comes back, where the
// other save dialogs on this page add the suffix afterwards.
void BurnTab::_on_export_catalog() {
  const FileChoice choice = get_save_file_name(
      this, QStringLiteral("导出 Pre-Stored 图案目录"), QStringLiteral("prestored-catalog.json"),
      QStringLiteral("Pre-Stored catalog (*.json)"), QStringLiteral("目录"),
      [](const QString& path) { return with_default_suffix(path, QStringLiteral(".json")); });
  if (!choice.chosen()) return;
  try {
    catalog_.save(fs_path(choice.path));
  } catch (const std::exception& error) {
    warning(this, QStringLiteral("目录导出失败"), QString::fromUtf8(error.what()));
  }
}

void BurnTab::_on_preview_prestored() {
  const int row = prestored_list->currentRow();
  if (row < 0 || row >= static_cast<int>(catalog_.patterns().size())) {
    information(this, QStringLiteral("未选择目录项"), QStringLiteral("请先选择一个板载图案。"));
    return;
  }
  // Sends the entry's image index and not its row: in a catalogue with indexes 4 and 9, selecting
  // the second row sends 9.
  emit prestored_preview_requested(
      static_cast<int>(catalog_.patterns()[static_cast<std::size_t>(row)].image_index()));
}

void BurnTab::_on_run_prestored() {
  if (catalog_.patterns().empty()) {
    information(this, QStringLiteral("目录为空"), QStringLiteral("请先添加或导入板载图案目录。"));
    return;
  }
  // Hands over the complete list in catalogue order, whatever row is selected, together with the
  // repeat choice at this moment.
  emit prestored_sequence_requested(catalog_.patterns(), prestored_repeat_check->isChecked());
}

// ---- The legacy guard ----

std::int64_t BurnTab::get_target_address() const {
  // The spin box holds an offset from the start of the pattern area, so 0 stands for
  // PATTERN_FLASH_START itself.
  return PATTERN_FLASH_START + flash_offset_spin->value();
}

bool BurnTab::is_dry_run() const { return dry_run_check->isChecked(); }

QString BurnTab::get_source_kind() const {
  const QString kind = source_combo->currentData().toString();
  // A combo box without a current item has no data and yields an empty string; the editor source
  // is the fallback.
  return kind.isEmpty() ? QLatin1String(SOURCE_EDITOR) : kind;
}

std::optional<QByteArray> BurnTab::get_external_data() const { return external_data_; }

// Ignores its argument and reads the spin box through get_target_address, so the label and the
// address sent by on_legacy_burn come from one calculation. The "0x" is joined on separately
// because toUpper would make it "0X"; an address of 255 would show as 0x000000FF.
void BurnTab::on_flash_offset_changed(int) {
  flash_address_label->setText(
      QStringLiteral("= 0x") +
      QStringLiteral("%1").arg(get_target_address(), 8, 16, QLatin1Char('0')).toUpper());
}

// Drops the loaded data at once, because bytes read for one kind of source must not be passed on
// under another. The editor source needs no file, hence the disabled button.
void BurnTab::on_source_changed() {
  external_data_.reset();
  external_description_.clear();
  const bool editor = get_source_kind() == QLatin1String(SOURCE_EDITOR);
  source_file_btn->setEnabled(!editor);
  source_label->setText(editor ? QStringLiteral("(使用 Tab② 编辑器图案)")
                               : QStringLiteral("(未选择文件)"));
}

// Several files can be chosen for images, one for the other kinds. Cancelling keeps the data
// loaded earlier, while a failed load discards it.
void BurnTab::on_source_file() {
  const QString kind = get_source_kind();
  QStringList paths;
  if (kind == QLatin1String(SOURCE_IMAGES)) {
    paths = get_open_file_names(this, QStringLiteral("选择图案图片"), {},
                                QStringLiteral("Images (*.png *.bmp *.jpg *.jpeg *.tif *.tiff)"))
                .paths;
  } else {
    const FileChoice choice = get_open_file_name(this, QStringLiteral("选择数据文件"), {},
                                                 kind == QLatin1String(SOURCE_YAML)
                                                     ? QStringLiteral("Project (*.yaml *.yml)")
                                                     : QStringLiteral("All files (*)"));
    if (choice.chosen()) paths << choice.path;
  }
  if (paths.isEmpty()) return;
  try {
    if (kind == QLatin1String(SOURCE_IMAGES))
      external_data_ = load_image_files_as_raster(paths);
    else if (kind == QLatin1String(SOURCE_YAML))
      external_data_ = load_patterns_from_yaml(paths.front());
    else
      external_data_ = load_binary_file(paths.front());
  } catch (const std::exception& error) {
    // Clears data from an earlier successful load, so the label saying that no file is chosen
    // matches what get_external_data returns.
    external_data_.reset();
    external_description_.clear();
    warning(this, QStringLiteral("加载失败"), QString::fromUtf8(error.what()));
    source_label->setText(QStringLiteral("(加载失败,未选择文件)"));
    return;
  }
  // Set after loading has succeeded, so the description and the data are either both present or
  // both absent.
  external_description_ = QStringLiteral("外部数据(%1)").arg(kind);
  source_label->setText(paths.size() == 1 ? QFileInfo(paths.front()).fileName()
                                          : QStringLiteral("%1 个文件").arg(paths.size()));
}

// Starts a dry run, and refuses with a box if the dry-run tick is missing. The log and the bar are
// cleared before the signal, so output from a listener that answers at once is not wiped.
void BurnTab::on_legacy_burn() {
  if (!is_dry_run()) {
    information(this, QStringLiteral("真实 Flash 写入未启用"),
                QStringLiteral("当前版本尚未完成 Flash 真机验收，只允许 DRY RUN，"
                               "不会发送任何 Flash 写命令。"));
    return;
  }
  log_view->clear();
  reset_progress();
  // The flag is a literal true, so this path cannot ask for a real write whatever the widgets say.
  emit burn_requested(support::Value(get_target_address()), true);
}

// Joins the rasters end to end in the order of the paths, with no header or separator; the reader
// must know the raster size to split them. A file that fails to load throws and discards the part
// already collected.
QByteArray load_image_files_as_raster(const QStringList& paths) {
  QByteArray out;
  for (const QString& path : paths) {
    const std::vector<std::uint8_t> raster = to_dmd_raster(load_pattern(s(path)));
    out.append(reinterpret_cast<const char*>(raster.data()), static_cast<qsizetype>(raster.size()));
  }
  return out;
}

// Same layout as for image files, taken from the plan's patterns in their order and in the
// ORIGINAL orientation.
QByteArray load_patterns_from_yaml(const QString& path) {
  const ExperimentPlan plan = load_yaml(fs_path(path), default_pattern_factory());
  QByteArray out;
  for (const auto& pattern : plan.patterns) {
    const std::vector<std::uint8_t> raster = pattern->to_raster(OutputOrientation::ORIGINAL);
    out.append(reinterpret_cast<const char*>(raster.data()), static_cast<qsizetype>(raster.size()));
  }
  return out;
}

// Returns the file's bytes unchanged. The length is passed along, so zero bytes inside the data do
// not cut it short.
QByteArray load_binary_file(const QString& path) {
  const std::string bytes = support::read_file_bytes(fs_path(path));
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace dlpc900::gui
