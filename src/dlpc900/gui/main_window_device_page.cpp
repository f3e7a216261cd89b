// MainWindow facet: the device page (connection and health, display mode and Video input, the
// internal test patterns, the LEDs, the global sequence status and power management) and the one
// gating rule that decides which physical-device controls anywhere in the window may be used.

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/scroll_areas.hpp"
#include "dlpc900/gui/test_pattern_preview_widget.hpp"
#include "dlpc900/gui/wheel_guards.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

// The variant is stored as a dynamic property, which a Qt style sheet can select on. With the
// default null no property is set at all, so a selector on "variant" does not match the button.
// The string is read as Latin-1, so variants must stay plain ASCII.
QPushButton* make_button(const QString& text, QWidget* parent, const char* variant = nullptr) {
  auto* button = new QPushButton(text, parent);
  if (variant) button->setProperty("variant", QString::fromLatin1(variant));
  return button;
}

// The object name lets style sheets and findChild address the label without the member pointer. It
// is read as Latin-1, so it must be ASCII, while the visible text arrives as a QString and may
// hold Chinese.
QLabel* make_label(const QString& text, QWidget* parent, const char* object_name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(object_name));
  return label;
}

// Touches a control only when its enabled state changes, so the rule can run on every snapshot
// without restyling the page.
void set_enabled_if_changed(QWidget* widget, bool enabled) {
  // Null is accepted because _set_dmd_controls_enabled passes buttons of pages that may not exist
  // yet; they are skipped.
  if (widget && widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

// The switch has no default, so a compiler that checks enum switches can point out a state added
// later. ARMED has no wording of its own and breaks out to the fallback.
QString sequence_state_text(DeviceState state) {
  switch (state) {
    case DeviceState::DISCONNECTED:
      return QStringLiteral("未连接");
    case DeviceState::CONNECTING:
      return QStringLiteral("正在连接");
    case DeviceState::READY:
      return QStringLiteral("已停止 / READY");
    case DeviceState::UPLOADING:
      return QStringLiteral("正在上传");
    case DeviceState::RUNNING:
      return QStringLiteral("正在运行");
    case DeviceState::PAUSED:
      return QStringLiteral("已暂停，可在序列编排页继续");
    case DeviceState::IDLE:
      return QStringLiteral("Idle");
    case DeviceState::STANDBY:
      return QStringLiteral("Standby");
    case DeviceState::ERROR:
      return QStringLiteral("错误");
    case DeviceState::ARMED:
      break;
  }
  // Reached for ARMED, and for any value outside the listed states, so the label shows the state's
  // own identifier instead of staying empty.
  return QString::fromLatin1(domain::device_state_value(state));
}

}  // namespace

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference. Iteration follows the key order of DisplayMode, not the order written here, and that
// is the order in which _build_display_mode_box fills its combo box.
const std::map<DisplayMode, QString>& DISPLAY_MODE_LABELS() {
  static const std::map<DisplayMode, QString> labels{
      {DisplayMode::VIDEO, QStringLiteral("VIDEO（外部视频 / 内置测试图案）")},
      {DisplayMode::PRE_STORED, QStringLiteral("PRE STORED（Flash 预存图案）")},
      {DisplayMode::VIDEO_PATTERN, QStringLiteral("VIDEO PATTERN（外部视频位平面）")},
      {DisplayMode::PATTERN_ON_THE_FLY, QStringLiteral("PATTERN ON THE FLY（由上传流程自动管理）")},
  };
  return labels;
}

// Keyed by the same modes as DISPLAY_MODE_LABELS. The combo box is filled from the labels alone,
// so a mode added there needs an entry here as well to have a help text.
const std::map<DisplayMode, QString>& DISPLAY_MODE_HELP() {
  static const std::map<DisplayMode, QString> help{
      {DisplayMode::VIDEO,
       QStringLiteral("用于外部视频或内置测试图案；显示棋盘格时还必须选择“内置测试图案发生器”。")},
      {DisplayMode::PRE_STORED, QStringLiteral("播放 Flash 中已保存的图案；不用于内置棋盘格。")},
      {DisplayMode::VIDEO_PATTERN,
       QStringLiteral("从有效的外部视频同步信号提取位平面；没有视频同步时可能黑屏。")},
      {DisplayMode::PATTERN_ON_THE_FLY,
       QStringLiteral("可先切换到 OTF 待机模式；此时不会自动显示图案。单帧上传仍会完整执行 Stop、"
                      "模式切换、LUT、图案上传、错误检查和 Start。")},
  };
  return help;
}

// _build_display_mode_box reads this map with at(), which throws std::out_of_range for a source
// without a label. A source added to its list must therefore be added here first.
const std::map<InputSource, QString>& INPUT_SOURCE_LABELS() {
  static const std::map<InputSource, QString> labels{
      {InputSource::PARALLEL_VIDEO, QStringLiteral("外部视频输入（HDMI/并行 RGB）")},
      {InputSource::INTERNAL_TEST_PATTERN, QStringLiteral("内置测试图案发生器")},
  };
  return labels;
}

QScrollArea* MainWindow::_build_control_tab() {
  // A device job disables the control just clicked (the stop button at the bottom, say); the page
  // must not scroll to wherever the focus goes next.
  auto* scroll = new SteadyFocusScrollArea(this);
  scroll->setObjectName(QStringLiteral("control_tab"));
  // The horizontal scroll bar is switched off below, so the page has to follow the width of the
  // viewport; at a fixed width its right edge could be cut off with no way to reach it.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Created without a parent; setWidget at the end hands it to the scroll area, which then owns
  // and deletes it.
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("DevicePage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(10, 8, 10, 12);
  layout->setSpacing(10);
  // A braced list is evaluated from left to right, so the builders run in the order in which the
  // numbered boxes appear. Each box is created without a parent and gets the page as its parent
  // when the layout takes it in.
  for (QGroupBox* box :
       {_build_connection_box(), _build_display_mode_box(), _build_test_pattern_box(),
        _build_led_box(), _build_device_sequence_status_box(), _build_power_management_box()})
    layout->addWidget(box);
  // The stretch takes up the spare height in a tall window, so the boxes stay together at the top.
  layout->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

// Every readout starts with a dash as its placeholder, because building the box asks nothing of
// the device. The labels are kept in members so that later updates can rewrite their text in
// place.
QGroupBox* MainWindow::_build_connection_box() {
  auto* box = new QGroupBox(QStringLiteral("① DLPC900 EVM 连接状态（自动检测）"));
  box->setMinimumHeight(216);
  auto* grid = new QGridLayout(box);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(5);
  // Equal stretch gives both columns of readouts the same share of spare width, so a long firmware
  // tag on one side does not take all of it.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  status_dot = make_label(QStringLiteral("● DLPC900 EVM 未连接"), box, "status_dot");
  status_dot->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
  grid->addWidget(status_dot, 0, 0, 1, 2);
  // The wording depends on the same flag that sets the checkbox below, so the hint and the
  // checkbox agree from the start.
  connection_hint = make_label(
      _auto_connect_enabled ? QStringLiteral("每 2 秒自动检测 DLPC900 MI_00 USB/HID 控制接口")
                            : QStringLiteral("自动连接已暂停；可点击“立即刷新 / 连接”手动扫描"),
      box, "connection_hint");
  connection_hint->setStyleSheet(QStringLiteral("color: #666;"));
  grid->addWidget(connection_hint, 1, 0, 1, 2);

  fw_label = make_label(QStringLiteral("固件版本: —"), box, "fw_label");
  firmware_tag_label = make_label(QStringLiteral("固件标签: —"), box, "firmware_tag_label");
  dmd_model_label = make_label(QStringLiteral("固件目标 DMD 型号: —"), box, "dmd_model_label");
  system_status_label = make_label(QStringLiteral("系统自检: —"), box, "system_status_label");
  controller_status_label =
      make_label(QStringLiteral("控制器状态: —"), box, "controller_status_label");
  dmd_status_label = make_label(QStringLiteral("DMD 物理状态: —"), box, "dmd_status_label");
  main_status_label = make_label(QStringLiteral("运行状态: —"), box, "main_status_label");
  display_mode_status_label =
      make_label(QStringLiteral("当前显示模式: —"), box, "display_mode_status_label");
  device_error_label = make_label(QStringLiteral("最近命令错误: —"), box, "device_error_label");
  grid->addWidget(fw_label, 2, 0);
  grid->addWidget(firmware_tag_label, 2, 1);
  grid->addWidget(dmd_model_label, 3, 0);
  grid->addWidget(system_status_label, 3, 1);
  grid->addWidget(controller_status_label, 4, 0);
  grid->addWidget(dmd_status_label, 4, 1);
  grid->addWidget(main_status_label, 5, 0);
  grid->addWidget(display_mode_status_label, 5, 1);
  grid->addWidget(device_error_label, 6, 0, 1, 2);

  auto* row = new QHBoxLayout();
  auto_connect_chk = new QCheckBox(QStringLiteral("自动连接（每 2 秒）"), box);
  auto_connect_chk->setObjectName(QStringLiteral("auto_connect_chk"));
  auto_connect_chk->setChecked(_auto_connect_enabled);
  refresh_device_btn = make_button(QStringLiteral("立即刷新 / 连接"), box);
  refresh_device_btn->setObjectName(QStringLiteral("refresh_device_btn"));
  safe_disconnect_btn = make_button(QStringLiteral("安全停止并断开"), box, "danger");
  safe_disconnect_btn->setObjectName(QStringLiteral("safe_disconnect_btn"));
  row->addWidget(auto_connect_chk);
  row->addStretch(1);
  row->addWidget(refresh_device_btn);
  row->addWidget(safe_disconnect_btn);
  grid->addLayout(row, 7, 0, 1, 2);

  // Set before it is connected: building the page changes no state.
  connect(auto_connect_chk, &QCheckBox::toggled, this, &MainWindow::_on_auto_connect_toggled);
  // The lambda drops the checked flag that clicked carries and passes true instead. A button that
  // is not checkable sends false, so a direct connection would hand over the opposite value.
  connect(refresh_device_btn, &QPushButton::clicked, this,
          [this] { _check_device_connection(true); });
  connect(safe_disconnect_btn, &QPushButton::clicked, this, &MainWindow::_on_safe_disconnect);
  return box;
}

// Choosing an entry and applying it are separate steps: a change of display mode runs
// _on_mode_selection_changed, while _on_set_mode and _on_set_video_source run from the two apply
// buttons.
QGroupBox* MainWindow::_build_display_mode_box() {
  auto* box = new QGroupBox(QStringLiteral("② 显示模式与 Video 输入源"));
  auto* grid = new QGridLayout(box);

  grid->addWidget(new QLabel(QStringLiteral("显示模式"), box), 0, 0);
  mode_combo = new HardwareSelectionComboBox(box);
  mode_combo->setObjectName(QStringLiteral("mode_combo"));
  // Each entry carries the enum value as its item data, so the selected mode can be read without
  // relying on the row number or the translated text.
  for (const auto& [mode, label] : DISPLAY_MODE_LABELS())
    mode_combo->addItem(label, static_cast<int>(mode));
  grid->addWidget(mode_combo, 0, 1);
  mode_apply_btn = make_button(QStringLiteral("应用显示模式"), box, "primary");
  mode_apply_btn->setObjectName(QStringLiteral("mode_apply_btn"));
  grid->addWidget(mode_apply_btn, 0, 2);
  mode_help_label = make_label(QString(), box, "mode_help_label");
  mode_help_label->setWordWrap(true);
  mode_help_label->setStyleSheet(QStringLiteral("color: #555;"));
  grid->addWidget(mode_help_label, 1, 1, 1, 2);

  grid->addWidget(new QLabel(QStringLiteral("Video 输入源"), box), 2, 0);
  input_source_combo = new HardwareSelectionComboBox(box);
  input_source_combo->setObjectName(QStringLiteral("input_source_combo"));
  // The sources are listed by hand, which fixes their order: external video is row 0 and so the
  // initial selection. A new source appears only once it is added to this list.
  for (InputSource source : {InputSource::PARALLEL_VIDEO, InputSource::INTERNAL_TEST_PATTERN})
    input_source_combo->addItem(INPUT_SOURCE_LABELS().at(source), static_cast<int>(source));
  grid->addWidget(input_source_combo, 2, 1);
  input_source_apply_btn = make_button(QStringLiteral("应用 Video 输入源"), box, "primary");
  input_source_apply_btn->setObjectName(QStringLiteral("input_source_apply_btn"));
  grid->addWidget(input_source_apply_btn, 2, 2);
  input_source_status_label =
      make_label(QStringLiteral("Video 输入源状态: —"), box, "input_source_status_label");
  input_source_status_label->setStyleSheet(QStringLiteral("color: #555;"));
  grid->addWidget(input_source_status_label, 3, 1, 1, 2);

  // Connected after the entries are in, because adding the first entry to an empty combo box moves
  // the index from -1 to 0 and emits currentIndexChanged. An earlier connection would run the
  // handler while the box is still being built.
  connect(mode_combo, &QComboBox::currentIndexChanged, this,
          [this](int) { _on_mode_selection_changed(); });
  connect(mode_apply_btn, &QPushButton::clicked, this, &MainWindow::_on_set_mode);
  connect(input_source_apply_btn, &QPushButton::clicked, this, &MainWindow::_on_set_video_source);
  // The initial selection was made before the signal was connected, so the help label, created
  // empty, has to be filled by this explicit call.
  _update_mode_help();
  return box;
}

// The combo box and the preview must start on the same pattern. Both are set to CHECKERBOARD here
// by separate calls, since the signal handler is connected only at the end.
QGroupBox* MainWindow::_build_test_pattern_box() {
  auto* box = new QGroupBox(QStringLiteral("③ 内置测试图案"));
  auto* grid = new QGridLayout(box);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  pattern_combo = new HardwareSelectionComboBox(box);
  pattern_combo->setObjectName(QStringLiteral("pattern_combo"));
  // The loop counts through the integers, so it needs TestPattern to run without gaps from 0 up to
  // NO_PATTERN as the highest value. A pattern numbered above NO_PATTERN would not be offered. The
  // text is the enumerator's name with spaces for underscores: NO_PATTERN is shown as "NO
  // PATTERN".
  for (int value = 0; value <= static_cast<int>(TestPattern::NO_PATTERN); ++value) {
    const TestPattern pattern = static_cast<TestPattern>(value);
    pattern_combo->addItem(
        QString::fromLatin1(enum_name(pattern)).replace(QLatin1Char('_'), QLatin1Char(' ')), value);
  }
  // The row is looked up by its stored value, so the preselection survives a change in the order
  // of the entries.
  pattern_combo->setCurrentIndex(
      pattern_combo->findData(static_cast<int>(TestPattern::CHECKERBOARD)));
  grid->addWidget(pattern_combo, 0, 0);
  pattern_apply_btn = make_button(QStringLiteral("自动配置并显示"), box, "primary");
  pattern_apply_btn->setObjectName(QStringLiteral("pattern_apply_btn"));
  grid->addWidget(pattern_apply_btn, 0, 1);
  pattern_help_label =
      make_label(QStringLiteral("点击后自动执行：停止序列 → VIDEO → 内置测试图案输入源 → RGB → "
                                "白色前景/黑色背景 → 图案选择 → 回读确认。"),
                 box, "pattern_help_label");
  pattern_help_label->setWordWrap(true);
  pattern_help_label->setStyleSheet(QStringLiteral("color: #1f618d;"));
  grid->addWidget(pattern_help_label, 1, 0, 1, 2);
  pattern_preview = new TestPatternPreviewWidget(box);
  // Keep this equal to the preselected entry above; no signal carries that first choice to the
  // preview.
  pattern_preview->set_pattern(TestPattern::CHECKERBOARD);
  grid->addWidget(pattern_preview, 2, 0, 1, 2);

  connect(pattern_apply_btn, &QPushButton::clicked, this, &MainWindow::_on_set_test_pattern);
  // After the initial selection, so building the page marks nothing pending.
  connect(pattern_combo, &QComboBox::currentIndexChanged, this,
          [this](int) { _on_test_pattern_selection_changed(); });
  return box;
}

// The slider is returned without a parent, and the caller has to give it one. The caller also has
// to create the label with the same starting value, because the link between them is made after
// setValue and so passes on later changes only.
IntentionalCurrentSlider* MainWindow::_make_current_slider(int value, QLabel* value_label) {
  auto* slider = new IntentionalCurrentSlider(Qt::Horizontal);
  // The range must be set before the value. A new slider spans 0 to 99 and clamps what it is
  // given, so the blue default of 128 would end up as 99 if setValue came first.
  slider->setRange(0, 255);
  slider->setSingleStep(1);
  // A page step moves by 16 and a single step by 1, so from 128 one page up gives 144. Near the
  // ends the result is clamped: from 250 it gives 255.
  slider->setPageStep(16);
  slider->setValue(value);
  slider->setToolTip(QStringLiteral("请拖动滑块或使用方向键调整；鼠标滚轮始终不会改变 LED 电流"));
  // The label is the context object of the connection, so Qt drops the connection when the label
  // is destroyed and the lambda cannot write through a dangling pointer.
  connect(slider, &QSlider::valueChanged, value_label,
          [value_label](int current) { value_label->setText(QString::number(current)); });
  return slider;
}

// The starting values are only shown in the controls. Moving a slider updates its number label,
// and _on_set_led is run by the apply button alone.
QGroupBox* MainWindow::_build_led_box() {
  auto* box = new QGroupBox(QStringLiteral("④ LED 控制"));
  auto* grid = new QGridLayout(box);

  led_r_chk = new QCheckBox(QStringLiteral("R 红"), box);
  led_g_chk = new QCheckBox(QStringLiteral("G 绿"), box);
  led_b_chk = new QCheckBox(QStringLiteral("B 蓝"), box);
  // Blue starts as the one channel switched on, in step with the table below, where blue has 128
  // and the others 0.
  led_b_chk->setChecked(true);
  led_r_chk->setObjectName(QStringLiteral("led_r_chk"));
  led_g_chk->setObjectName(QStringLiteral("led_g_chk"));
  led_b_chk->setObjectName(QStringLiteral("led_b_chk"));
  grid->addWidget(led_r_chk, 0, 0);
  grid->addWidget(led_g_chk, 0, 1);
  grid->addWidget(led_b_chk, 0, 2);

  // The last two fields are the addresses of MainWindow's pointer members, so one loop can create
  // the widgets and store each in its own member.
  struct Channel {
    const char* label;
    const char* name;
    int value;
    IntentionalCurrentSlider** slider;
    QLabel** value_label;
  };
  const Channel channels[] = {
      {"R 电流", "led_r", 0, &led_r_slider, &led_r_value_label},
      {"G 电流", "led_g", 0, &led_g_slider, &led_g_value_label},
      {"B 电流", "led_b", 128, &led_b_slider, &led_b_value_label},
  };
  // Row 0 holds the checkboxes, the three sliders take rows 1 to 3, and the apply button is fixed
  // in row 4. A fourth channel would land on the button's row unless that number moves too.
  int row = 1;
  for (const Channel& channel : channels) {
    // The label contains Chinese characters and must be decoded as UTF-8; Latin-1 would turn each
    // of their bytes into a separate wrong character. The object name is ASCII, so Latin-1 is
    // enough for it.
    grid->addWidget(new QLabel(QString::fromUtf8(channel.label), box), row, 0);
    *channel.value_label = new QLabel(QString::number(channel.value), box);
    (*channel.value_label)
        ->setObjectName(QString::fromLatin1(channel.name) + QStringLiteral("_value_label"));
    *channel.slider = _make_current_slider(channel.value, *channel.value_label);
    (*channel.slider)->setParent(box);
    (*channel.slider)->setObjectName(QString::fromLatin1(channel.name) + QStringLiteral("_slider"));
    grid->addWidget(*channel.slider, row, 1);
    grid->addWidget(*channel.value_label, row, 2);
    ++row;
  }
  led_apply_btn = make_button(QStringLiteral("应用 LED 设置"), box, "primary");
  led_apply_btn->setObjectName(QStringLiteral("led_apply_btn"));
  grid->addWidget(led_apply_btn, 4, 0, 1, 3);
  connect(led_apply_btn, &QPushButton::clicked, this, &MainWindow::_on_set_led);
  return box;
}

// The text set here is a placeholder until _set_dmd_controls_enabled writes the current state into
// it. That method also gates the stop button, by the same rule as stop_btn.
QGroupBox* MainWindow::_build_device_sequence_status_box() {
  auto* box = new QGroupBox(QStringLiteral("⑤ 全局运行状态与安全控制"));
  auto* row = new QHBoxLayout(box);
  device_sequence_status_label =
      make_label(QStringLiteral("Pattern 序列：等待设备；完整运行控制请前往“序列编排”。"), box,
                 "device_sequence_status_label");
  device_sequence_status_label->setWordWrap(true);
  device_sequence_status_label->setStyleSheet(QStringLiteral("color: #486581;"));
  device_safe_stop_btn = make_button(QStringLiteral("⏹ 安全停止序列"), box, "danger");
  device_safe_stop_btn->setObjectName(QStringLiteral("device_safe_stop_btn"));
  device_safe_stop_btn->setToolTip(
      QStringLiteral("全局停止当前Pattern序列；编辑、编译、启动、暂停和单步请在“序列编排”完成。"));
  // The label takes all the spare width, so its long text wraps later and the button keeps its
  // natural size at the right.
  row->addWidget(device_sequence_status_label, 1);
  row->addWidget(device_safe_stop_btn);
  connect(device_safe_stop_btn, &QPushButton::clicked, this, &MainWindow::_on_pattern_stop);
  return box;
}

// The three buttons only start their handlers. Whether they can be clicked is decided outside this
// builder, through _set_dmd_controls_enabled and _update_power_controls.
QGroupBox* MainWindow::_build_power_management_box() {
  auto* box = new QGroupBox(QStringLiteral("⑥ DMD 保护与电源管理"));
  auto* layout = new QVBoxLayout(box);
  power_status_label = make_label(
      QStringLiteral("Normal：DMD 正常工作。短暂停顿使用 Idle；长时间等待或关机前使用 Standby。"),
      box, "power_status_label");
  power_status_label->setWordWrap(true);
  layout->addWidget(power_status_label);

  power_progress = new QProgressBar(box);
  power_progress->setObjectName(QStringLiteral("power_progress"));
  // The maximum is a number of seconds, so elapsed seconds can be used directly as the value, and
  // the default text shows them as a percentage: half of the wait reads 50%.
  power_progress->setRange(0, STANDBY_PRECONDITION_SECONDS);
  power_progress->setValue(0);
  power_progress->setTextVisible(true);
  // A hidden widget takes no room in the layout, so the box has no gap here until the bar is
  // shown.
  power_progress->hide();
  layout->addWidget(power_progress);

  auto* row = new QHBoxLayout();
  enter_idle_btn = make_button(QStringLiteral("进入 Idle（短暂停顿）"), box);
  enter_idle_btn->setObjectName(QStringLiteral("enter_idle_btn"));
  enter_idle_btn->setToolTip(
      QStringLiteral("先停止 Pattern、关闭 LED，再启用 DMD 50/50 Idle；VIDEO 模式不支持 Idle。"));
  enter_standby_btn = make_button(QStringLiteral("进入 Standby（长等待/关机）"), box, "warning");
  enter_standby_btn->setObjectName(QStringLiteral("enter_standby_btn"));
  enter_standby_btn->setToolTip(QStringLiteral(
      "执行 TI 规定的 123 秒预处理和停放流程；期间暂停状态轮询和其他所有设备命令。"));
  return_normal_btn = make_button(QStringLiteral("恢复 Normal"), box, "primary");
  return_normal_btn->setObjectName(QStringLiteral("return_normal_btn"));
  row->addWidget(enter_idle_btn);
  row->addWidget(enter_standby_btn);
  row->addWidget(return_normal_btn);
  layout->addLayout(row);

  auto* note =
      new QLabel(QStringLiteral("Standby 完成前不要断开硬件电源；完成后可安全关闭软件和板卡"
                                "电源。唤醒后 OTF 图案必须重新上传。"),
                 box);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #8a5a00;"));
  layout->addWidget(note);

  connect(enter_idle_btn, &QPushButton::clicked, this, &MainWindow::_on_enter_idle);
  connect(enter_standby_btn, &QPushButton::clicked, this, &MainWindow::_on_enter_standby);
  connect(return_normal_btn, &QPushButton::clicked, this, &MainWindow::_on_return_normal);
  return box;
}

// The caller's flag is only one condition: the RUN_DEVICE permission is combined with it, so
// passing true cannot enable controls for a user who lacks it. Stop is decided first and
// separately. Then the method either switches the rest off and returns, or works out each control
// from connection, readiness and state.
void MainWindow::_set_dmd_controls_enabled(bool enabled) {
  const bool permitted = _has_workspace_permission(WorkspacePermission::RUN_DEVICE);
  const bool effective = enabled && permitted;
  // This runs before the test for the page, so the connection buttons are brought up to date even
  // when the method returns right after it. A missing permission counts as busy here.
  _update_connection_buttons(!effective || _is_device_busy());
  // mode_combo stands for the whole device page. The code below uses device_sequence_status_label
  // without a null test, so it must not be reached before the page is built.
  if (!mode_combo) return;

  // Stop needs no DMD readiness (it is how an error latch is cleared) and no idle queue: a Stop
  // asked for while a short job runs is queued behind it, and one asked for during an upload or
  // sweep cancels it.
  const DeviceState state = _state_machine.state();
  // UPLOADING alone is not enough; there must be a job that Stop can cancel. If the calibration
  // future is already done and no OTF job is pending, this is false and Stop stays disabled until
  // the state changes.
  const bool cancellable =
      state == DeviceState::UPLOADING &&
      (_otf_job_pending() ||
       (_automatic_calibration_future && !_automatic_calibration_future->done()));
  // Built from permitted and not from effective, so a caller that passes false still leaves Stop
  // usable. _dmd_ready is left out as well. In IDLE, STANDBY and CONNECTING it is false.
  const bool stoppable = permitted && _connected && !_closing &&
                         (state == DeviceState::READY || state == DeviceState::RUNNING ||
                          state == DeviceState::PAUSED || state == DeviceState::ERROR ||
                          cancellable);
  // Both stop buttons are set before the early return below, so they follow the rule on either
  // path.
  set_enabled_if_changed(stop_btn, stoppable);
  set_enabled_if_changed(device_safe_stop_btn, stoppable);

  // The other pages are optional, so their buttons are fetched once as possibly null pointers.
  QWidget* upload_btn = editor ? editor->upload_btn : nullptr;
  QWidget* run_btn = sequence ? sequence->run_btn : nullptr;
  QWidget* next_hold_btn = sequence ? sequence->next_hold_btn : nullptr;
  QWidget* prestored_preview_btn = burn ? burn->prestored_preview_btn : nullptr;
  QWidget* prestored_run_btn = burn ? burn->prestored_run_btn : nullptr;
  // Both paths below loop over this one list, so a control added here is switched off with the
  // others and enabled under the same condition.
  QWidget* const configuration[] = {
      mode_combo,        mode_apply_btn, input_source_combo, input_source_apply_btn,
      pattern_apply_btn, led_r_chk,      led_g_chk,          led_b_chk,
      led_r_slider,      led_g_slider,   led_b_slider,       led_apply_btn};

  if (!effective) {
    for (QWidget* control : configuration) set_enabled_if_changed(control, false);
    // The casts give every element the type QWidget*. A braced list in a range-based for needs one
    // common type and does not convert between pointer types.
    for (QWidget* control :
         {static_cast<QWidget*>(start_btn), static_cast<QWidget*>(pause_btn), upload_btn, run_btn,
          next_hold_btn, static_cast<QWidget*>(enter_idle_btn),
          static_cast<QWidget*>(enter_standby_btn), static_cast<QWidget*>(return_normal_btn),
          prestored_preview_btn, prestored_run_btn})
      set_enabled_if_changed(control, false);
    if (triggers)
      triggers->set_enabled_all(false,
                                QStringLiteral("设备未连接或正在执行任务（上传/烧录/维护）。"));
    if (sequence) sequence->set_block_load_actions_enabled(false);
    _update_power_controls();
    _refresh_collaboration_runtime_lock();
    _sync_menu_actions();
    return;
  }

  // A sequence may be running or paused while settings are changed, but ERROR, IDLE, STANDBY and
  // UPLOADING rule it out. For example, READY with _dmd_ready false gives false, and so does ERROR
  // with _dmd_ready true.
  const bool configurable = _connected && _dmd_ready &&
                            (state == DeviceState::READY || state == DeviceState::RUNNING ||
                             state == DeviceState::PAUSED);
  for (QWidget* control : configuration) set_enabled_if_changed(control, configurable);

  bool pwm = false;
  if (sequence) {
    // Reading the strategy can throw Error. Catching it here lets the method finish; otherwise the
    // controls handled further down would keep their earlier state.
    try {
      pwm = sequence->get_intensity_config().mode == IntensityOutputMode::TEMPORAL_PWM;
    } catch (const Error&) {
      pwm = false;  // an unreadable strategy does not count as PWM
    }
  }
  // ERROR lies outside configurable, so this is the one way to upload from it. It opens the upload
  // button alone and does not ask for _dmd_ready.
  const bool recovery_upload =
      _connected && _otf_error_recovery_allowed && state == DeviceState::ERROR;
  // PWM blocks the upload on both routes: READY with PWM gives false, and so does ERROR with
  // recovery allowed. ERROR with recovery allowed and without PWM gives true.
  set_enabled_if_changed(upload_btn, (configurable || recovery_upload) && !pwm);

  if (start_btn) {
    // _otf_reload_required counts only while the observed mode is PATTERN_ON_THE_FLY. In
    // PRE_STORED mode the flag may be set and the sequence can still be started.
    set_enabled_if_changed(
        start_btn,
        configurable && state == DeviceState::READY &&
            !(_observed_display_mode == DisplayMode::PATTERN_ON_THE_FLY && _otf_reload_required));
    start_btn->setText(QStringLiteral("▶ 启动"));
    start_btn->setToolTip(
        QStringLiteral("启动已驻留在DLPC900中的Pattern序列；Stop后从第一帧开始。"));
  }
  // One button serves for both pausing and resuming. PAUSED gives it the resume text, and every
  // other state gives it the pause text, even where it is disabled, as in READY.
  if (pause_btn) {
    set_enabled_if_changed(
        pause_btn, configurable && (state == DeviceState::RUNNING || state == DeviceState::PAUSED));
    if (state == DeviceState::PAUSED) {
      pause_btn->setText(QStringLiteral("▶ 继续"));
      pause_btn->setToolTip(
          QStringLiteral("继续暂停位置的Pattern序列；当前图案会重新显示后继续。"));
    } else {
      pause_btn->setText(QStringLiteral("⏸ 暂停"));
      pause_btn->setToolTip(
          QStringLiteral("暂停Pattern序列推进；DLPC900可能在当前曝光结束后进入黑场。"));
    }
  }
  device_sequence_status_label->setText(QStringLiteral("Pattern 序列：") +
                                        sequence_state_text(state) +
                                        QStringLiteral("；完整运行控制请前往“序列编排”。"));
  // When configurable is true the reason is empty, because being connected, ready and in READY,
  // RUNNING or PAUSED passes every test in _trigger_disable_reason.
  if (triggers) triggers->set_enabled_all(configurable, _trigger_disable_reason(state));
  if (sequence) sequence->set_block_load_actions_enabled(configurable);
  _refresh_manual_trigger_runtime();
  // Running needs at least one row in the sequence table on top of a usable device. Without a
  // sequence page this is false and both button pointers are null.
  const bool has_rows = sequence && sequence->row_count() > 0;
  set_enabled_if_changed(run_btn, configurable && has_rows);
  set_enabled_if_changed(next_hold_btn, configurable && has_rows);
  if (burn) {
    // The two buttons are used here without a null test, so the burn page must have created them
    // by the time burn is set. An empty catalogue keeps both disabled even when the device is
    // ready.
    const bool has_catalogue = !burn->get_prestored_catalog().patterns().empty();
    burn->prestored_preview_btn->setEnabled(configurable && has_catalogue);
    burn->prestored_run_btn->setEnabled(configurable && has_catalogue);
  }
  // Both exits of the method end with these three calls. A further early return would have to make
  // them too, or power controls, collaboration lock and menu would lag behind the buttons.
  _update_power_controls();
  _refresh_collaboration_runtime_lock();
  _sync_menu_actions();
}

// The first matching reason wins, so the order of the tests matters. The result is empty when none
// applies, which includes ARMED as well as READY, RUNNING and PAUSED.
QString MainWindow::_trigger_disable_reason(DeviceState state) const {
  if (!_connected) return QStringLiteral("设备未连接。请先连接 DLPC900 EVM。");
  // Tested before _dmd_ready, so a device that is in ERROR and also not ready gets the advice on
  // clearing the error, which is the step the user can take.
  if (state == DeviceState::ERROR)
    return QStringLiteral(
        "设备处于错误状态（可能为序列中止/序列错误锁存）。请先点击“停止”清除；若仍禁用，请“安全"
        "停止并断开”后给板卡断电 10 秒重启。");
  if (!_dmd_ready) return QStringLiteral("DMD 未就绪（初始化未完成或硬件状态异常）。");
  if (state == DeviceState::UPLOADING || state == DeviceState::CONNECTING)
    return QStringLiteral("设备任务运行中，请等待完成。");
  // The state's own identifier is inserted untranslated, so one sentence serves both states.
  if (state == DeviceState::IDLE || state == DeviceState::STANDBY)
    return QStringLiteral("设备处于 ") + QString::fromLatin1(domain::device_state_value(state)) +
           QStringLiteral(" 状态；请先恢复 Normal 再配置触发。");
  return QString();
}

}  // namespace dlpc900::gui
