/*
 * Edits a list of optical calibration profiles, the project's default among them and the DMD
 * output orientation. calibrations_ holds the accepted list, while the form shows one row of it
 * and keeps edits to itself until save. New, delete and save each build a changed copy, put it to
 * the change guard, swap it in, rebuild the default box and the profile list, and then announce
 * it. loading_, showing_profile_ and the applying state keep programmatic updates from being taken
 * for operator input. The sweep group sends out a validated request and later writes the result
 * into the form, where it still has to be saved.
 */
#include "dlpc900/gui/optical_calibration_tab.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QSet>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <utility>

#include "dlpc900/device_failure_text.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/support/random.hpp"

namespace dlpc900::gui {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
// A view need not end in a null character, so its length is passed explicitly.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Why no output can reuse the profile, whatever the sequence uses: a halftone or PWM profile
// stored at another bit depth than the 1-bit frames these outputs are made of, or without its
// algorithm, slot count or arrangement (as earlier releases stored them). Nothing for a profile
// that some output can reuse. Such a profile is kept as stored, and never priced.
std::optional<std::string> unusable_reason(const domain::OpticalCalibration& profile) {
  // Native profiles return before any check and are thus not marked unusable by this function.
  if (profile.intensity_output_mode == "native") return std::nullopt;
  try {
    // The profile is compared with an output configuration filled from its own fields. A choice
    // made for some other output therefore cannot cause the mismatch; what is reported lies in the
    // profile itself.
    IntensityOutputConfig own;
    own.mode = intensity_output_mode_from_value(profile.intensity_output_mode);
    if (profile.halftone_algorithm)
      own.halftone_algorithm = halftone_algorithm_from_value(*profile.halftone_algorithm);
    if (profile.pwm_slots) own.pwm_slots = static_cast<int>(*profile.pwm_slots);
    if (profile.pwm_strategy)
      own.pwm_strategy = temporal_pwm_strategy_from_value(*profile.pwm_strategy);
    return profile.output_config_mismatch(own, std::nullopt);
  } catch (const Error& error) {
    // A stored name that the conversions reject with an Error ends up here, and the error text
    // becomes the reason shown to the operator.
    return std::string(error.what());
  }
}

// Used for both the profile list and the default box, so the two show a profile alike. A measured
// profile that no output can reuse carries both marks: "name · 已实测 · 不可用".
QString profile_entry(const domain::OpticalCalibration& profile) {
  return qtext(profile.name) +
         (profile.verified ? QStringLiteral(" · 已实测") : QStringLiteral(" · 待测量")) +
         (unusable_reason(profile) ? QStringLiteral(" · 不可用") : QString());
}

// Nine significant digits for display: 0.12345678912 becomes "0.123456789". Where the full value
// matters, the cell is made with RecordTexts::number_cell(), which is given the number as well as
// this text.
QString irradiance_text(double value) { return QString::number(value, 'g', 9); }

QLabel* hint_label(const QString& text) {
  // Created without a parent; the layout it is added to hands it to that layout's widget, which
  // then owns it.
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

// Selects the entry whose item data is `value`; false (and no change) when there is none.
bool select_data(QComboBox* combo, const QVariant& value) {
  const int index = combo->findData(value);
  if (index < 0) return false;
  // Sends currentIndexChanged if the index really changes, so callers that must stay silent need a
  // signal blocker or one of the page's flags.
  combo->setCurrentIndex(index);
  return true;
}

// The entries of the closed lists the form offers; a record's value outside them gets an entry of
// its own after them (see show_stored_choice).
constexpr int LISTED_CHANNELS = 4;
// These counts must equal the number of entries that build_editor() adds to each box: four
// channels, three halftones, four slot counts and two arrangements. Adding an entry there means
// raising the count here.
constexpr int LISTED_HALFTONES = 3;
constexpr int LISTED_PWM_SLOTS = 4;
constexpr int LISTED_PWM_STRATEGIES = 2;
const QString NOT_RECORDED = QStringLiteral("未记录");

// Marks a stored value the form does not offer: "WHITE" is shown as "WHITE [列表外]", and an empty
// one as "（空） [列表外]", so that the entry is not blank.
QString outside_list(const QString& value) {
  return (value.isEmpty() ? QStringLiteral("（空）") : value) + QStringLiteral(" [列表外]");
}

// The default halftone, PWM slots and PWM arrangement the form offers for an output chosen on it.
const QString DEFAULT_HALFTONE = QStringLiteral("bayer8");
// Each default must be the item data of an entry in its box; 8 is one of the offered slot counts
// 2, 4, 8 and 16.
constexpr int DEFAULT_PWM_SLOTS = 8;
const QString DEFAULT_PWM_STRATEGY = QStringLiteral("balanced");
constexpr double DEFAULT_WAVELENGTH_NM = 470.0;

// Both overloads return the type that build_editor() stores as item data, a string for names and
// an int for slot counts, so that a stored value can be matched with its entry.
QVariant data_of(const std::string& value) { return qtext(value); }
QVariant data_of(std::int64_t value) { return static_cast<int>(value); }

// Shows the record's halftone algorithm, slot count or arrangement. A profile of that output
// without one shows "未记录" and keeps it so until the operator chooses one: it was measured with
// an unknown one, and must not be priced as if measured with the box's default. A profile of
// another output shows `fallback`, for when the operator chooses that output.
template <class T>
void show_recorded(QComboBox* combo, int listed, const std::optional<T>& value, bool its_output,
                   const QVariant& fallback) {
  // The invalid QVariant given to the "未记录" entry is the marker that build_profile_from_form()
  // tests with isValid(). Giving that entry real data would write a made-up value into the record
  // on the next save.
  if (value)
    show_stored_choice(combo, listed, data_of(*value), outside_list(data_of(*value).toString()));
  else if (its_output)
    show_stored_choice(combo, listed, QVariant(), NOT_RECORDED);
  else
    show_stored_choice(combo, listed, fallback, {});
}

}  // namespace

// Builds the widgets first, then connects the page-level handlers, and last brings the page into
// its empty state. The handlers and load_profile() use widgets from several groups, so the groups
// must all exist by then.
OpticalCalibrationTab::OpticalCalibrationTab(QWidget* parent,
                                             std::optional<std::vector<std::string>> plugin_folders)
    : Page(parent), plugin_folders_(std::move(plugin_folders)) {
  auto* root = new QVBoxLayout(this);
  root->addWidget(build_orientation_group());
  root->addWidget(hint_label(QStringLiteral(
      "绝对光强必须来自样品面实测。每条曲线描述固定 LED 通道、固定全局电流和固定光路条件下，DMD "
      "灰度与辐照度的关系；不会把每帧 LED 通道误当作每帧独立电流。")));

  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->addWidget(build_profile_column());
  auto* scroll = new QScrollArea;
  // The editor follows the width of the view, so no horizontal bar is needed. Its minimum height
  // is what makes the vertical bar appear on low windows.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(build_editor());
  splitter->addWidget(scroll);
  // Extra width goes to the editor; the profile column keeps its size unless the splitter is
  // dragged.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  root->addWidget(splitter, 1);

  auto* default_row = new QHBoxLayout;
  default_row->addWidget(new QLabel(QStringLiteral("本实验默认光学校准")));
  default_combo = new QComboBox;
  default_combo->setObjectName(QStringLiteral("defaultCalibrationCombo"));
  default_row->addWidget(default_combo, 1);
  root->addLayout(default_row);

  // Adds the "not selected" entry before the handler is connected, and sets shown_active_id_, to
  // which a refused change returns.
  rebuild_default_combo(QString());
  connect(default_combo, &QComboBox::currentIndexChanged, this,
          &OpticalCalibrationTab::_on_default_changed);
  connect(profile_list, &QListWidget::currentRowChanged, this,
          &OpticalCalibrationTab::_on_profile_row_changed);
  connect(orientation_combo, &QComboBox::currentIndexChanged, this,
          &OpticalCalibrationTab::_on_orientation_changed);

  // Row -1 clears and disables the form. The scan that follows fills the meter box and evaluates
  // the start button again.
  load_profile(-1);
  _rescan_power_meters();
}

QWidget* OpticalCalibrationTab::build_orientation_group() {
  auto* group = new QGroupBox(QStringLiteral("DMD 全局投影方向"));
  auto* layout = new QHBoxLayout(group);
  layout->addWidget(new QLabel(QStringLiteral("实际输出")));
  orientation_combo = new QComboBox;
  orientation_combo->setObjectName(QStringLiteral("orientationCombo"));
  // The item data is the stored value and the label is for display. Reading and setting the
  // orientation go through the data, so labels can change without touching saved projects.
  for (const auto& [orientation, label] : OUTPUT_ORIENTATION_LABELS)
    orientation_combo->addItem(qtext(label), qtext(output_orientation_value(orientation)));
  // Selected while nothing is connected yet, so the default does not count as a change by the
  // operator.
  select_data(orientation_combo, qtext(output_orientation_value(DEFAULT_OUTPUT_COMPENSATION)));
  orientation_combo->setToolTip(QStringLiteral(
      "设备/光路级设置，只作用于单帧上传、多帧 OTF 和固件输出；图案设计画布、鼠标坐标及 PNG "
      "预览保持原方向。"));
  layout->addWidget(orientation_combo);
  auto* hint =
      hint_label(QStringLiteral("无插值、保持 1920×1080；切换后需重新上传图案才会更新 DMD。"));
  layout->addWidget(hint, 1);
  return group;
}

QWidget* OpticalCalibrationTab::build_profile_column() {
  auto* column = new QWidget;
  column->setMinimumWidth(250);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(QStringLiteral("标定配置")));
  profile_list = new QListWidget;
  profile_list->setObjectName(QStringLiteral("calibrationList"));
  layout->addWidget(profile_list, 1);
  auto* buttons = new QHBoxLayout;
  new_btn = new QPushButton(QStringLiteral("+ 新建标定"));
  new_btn->setObjectName(QStringLiteral("newCalibrationButton"));
  delete_btn = new QPushButton(QStringLiteral("- 删除"));
  delete_btn->setObjectName(QStringLiteral("deleteCalibrationButton"));
  delete_btn->setProperty("variant", QStringLiteral("danger"));
  buttons->addWidget(new_btn);
  buttons->addWidget(delete_btn);
  layout->addLayout(buttons);
  connect(new_btn, &QPushButton::clicked, this, &OpticalCalibrationTab::_on_new_clicked);
  connect(delete_btn, &QPushButton::clicked, this, &OpticalCalibrationTab::_on_delete_clicked);
  return column;
}

QWidget* OpticalCalibrationTab::build_editor() {
  editor = new QWidget;
  // Inside the resizable scroll area this makes the editor scroll instead of squeezing its rows
  // together.
  editor->setMinimumHeight(980);
  auto* layout = new QVBoxLayout(editor);

  // The rows sit in a widget of their own, so update_editor_enabled() can switch them with one
  // call. apply_output_strategy_controls() casts this widget's layout to QFormLayout, so the
  // layout type must stay the same.
  form = new QWidget;
  auto* rows = new QFormLayout(form);
  rows->setContentsMargins(0, 0, 0, 0);
  const auto line_edit = [](int max_length, const QString& placeholder = {}) {
    auto* edit = new QLineEdit;
    limit_characters(edit, max_length);
    edit->setPlaceholderText(placeholder);
    return edit;
  };
  id_edit = line_edit(128);
  rows->addRow(QStringLiteral("标定 ID"), id_edit);
  name_edit = line_edit(128);
  rows->addRow(QStringLiteral("名称"), name_edit);

  channel_combo = new QComboBox;
  // The item data is the bare upper-case name. load_profile() upper-cases the record's channel
  // before looking it up, so a stored "green" finds GREEN.
  for (const auto& [label, channel] :
       {std::pair{"红", "RED"}, {"绿", "GREEN"}, {"蓝", "BLUE"}, {"外部光源", "EXTERNAL"}})
    channel_combo->addItem(
        QString::fromUtf8(label) + QStringLiteral(" (") + QLatin1String(channel) + QLatin1Char(')'),
        QLatin1String(channel));
  rows->addRow(QStringLiteral("光源通道"), channel_combo);

  wavelength_spin = new QDoubleSpinBox;
  wavelength_spin->setRange(1.0, 10000.0);
  wavelength_spin->setDecimals(1);
  wavelength_spin->setSuffix(QStringLiteral(" nm"));
  wavelength_spin->setValue(DEFAULT_WAVELENGTH_NM);
  rows->addRow(QStringLiteral("波长"), wavelength_spin);

  current_spin = new QSpinBox;
  current_spin->setRange(0, 255);
  current_spin->setValue(128);
  rows->addRow(QStringLiteral("全局 LED 电流代码"), current_spin);

  bit_depth_spin = new QSpinBox;
  bit_depth_spin->setRange(1, 8);
  bit_depth_spin->setValue(8);
  rows->addRow(QStringLiteral("标定 OTF 位深"), bit_depth_spin);

  output_mode_combo = new QComboBox;
  // The mode strings are the stored values and are compared literally elsewhere on this page.
  // Native must stay first, because clear_form() selects it by index 0.
  output_mode_combo->addItem(QStringLiteral("DLPC900 原生多位深"), QStringLiteral("native"));
  output_mode_combo->addItem(QStringLiteral("空间半色调（1-bit）"),
                             QStringLiteral("spatial_halftone"));
  output_mode_combo->addItem(QStringLiteral("时间 PWM 展开（1-bit）"),
                             QStringLiteral("temporal_pwm"));
  output_mode_combo->setToolTip(
      QStringLiteral("不同灰度生成方式的光学响应可能不同，必须分别实测标定。"));
  rows->addRow(QStringLiteral("灰度输出方式"), output_mode_combo);

  halftone_combo = new QComboBox;
  halftone_combo->addItem(QStringLiteral("Bayer 8×8"), QStringLiteral("bayer8"));
  halftone_combo->addItem(QStringLiteral("Bayer 4×4"), QStringLiteral("bayer4"));
  halftone_combo->addItem(QStringLiteral("Floyd–Steinberg"), QStringLiteral("floyd_steinberg"));
  halftone_combo->setToolTip(
      QStringLiteral("空间点阵会改变样品面平均光强；标定必须绑定到实际使用的算法。"));
  rows->addRow(QStringLiteral("半色调算法"), halftone_combo);

  pwm_slots_combo = new QComboBox;
  // The counts are stored as int, the type that data_of() returns and toInt() reads back.
  for (int count : {2, 4, 8, 16})
    pwm_slots_combo->addItem(QString::number(count) + QStringLiteral(" 槽"), count);
  select_data(pwm_slots_combo, DEFAULT_PWM_SLOTS);
  pwm_slots_combo->setToolTip(
      QStringLiteral("不同槽数具有不同的可实现强度等级，必须分别实测标定。"));
  rows->addRow(QStringLiteral("PWM 子帧数"), pwm_slots_combo);

  pwm_strategy_combo = new QComboBox;
  pwm_strategy_combo->addItem(QStringLiteral("均衡分布"), QStringLiteral("balanced"));
  pwm_strategy_combo->addItem(QStringLiteral("前置脉冲"), QStringLiteral("front_loaded"));
  pwm_strategy_combo->setToolTip(
      QStringLiteral("均衡分布和前置脉冲的瞬态响应可能不同，标定不可混用。"));
  rows->addRow(QStringLiteral("PWM 排列"), pwm_strategy_combo);

  plane_edit = line_edit(128);
  plane_edit->setText(QStringLiteral("sample"));
  rows->addRow(QStringLiteral("测量平面"), plane_edit);

  pixel_pitch_spin = new QDoubleSpinBox;
  pixel_pitch_spin->setRange(0.0, 1000000.0);
  pixel_pitch_spin->setDecimals(6);
  pixel_pitch_spin->setSuffix(QStringLiteral(" µm/像素"));
  // Qt shows this text while the value is at the minimum, here 0. Zero thus stands for "no pitch",
  // and build_profile_from_form() leaves the field unset for it.
  pixel_pitch_spin->setSpecialValueText(QStringLiteral("未标定"));
  rows->addRow(QStringLiteral("样品面像素尺寸"), pixel_pitch_spin);

  instrument_edit = line_edit(256, QStringLiteral("功率计/探头型号与序列号"));
  rows->addRow(QStringLiteral("测量仪器"), instrument_edit);
  date_edit = line_edit(64, QStringLiteral("ISO 8601，例如 2026-07-28"));
  rows->addRow(QStringLiteral("测量日期"), date_edit);
  verified_check = new QCheckBox(QStringLiteral("已在样品面实测并核对单位，允许计算绝对光强"));
  rows->addRow(QStringLiteral("验收状态"), verified_check);
  layout->addWidget(form);

  // Connected after the entries were added, so filling the box does not run it. Going back to
  // native leaves the depth at 1 but lets the operator edit it again.
  connect(output_mode_combo, &QComboBox::currentIndexChanged, this, [this] {
    // Halftone and PWM output is made of 1-bit mirror frames: an output chosen on the form is
    // measured at that depth. A profile being shown keeps the depth it was stored with.
    if (!showing_profile_ &&
        output_mode_combo->currentData().toString() != QStringLiteral("native"))
      bit_depth_spin->setValue(1);
    // Must follow the depth change, because it reads the depth to decide whether that box stays
    // editable. Choosing PWM on a depth of 8 sets 1 first and so locks the box.
    apply_output_strategy_controls();
  });

  // Needed even while it is not visible: the meter scan and apply_access_rules() use its widgets,
  // and the page constructor runs both.
  auto_group = build_auto_group();
  layout->addWidget(auto_group);
  // Built, filled and wired, but no sweep is started from the user interface in this release.
  auto_group->hide();

  layout->addWidget(new QLabel(QStringLiteral("测量点（DMD 灰度 → 辐照度）")));
  points_table = new QTableWidget(0, 2);
  points_table->setObjectName(QStringLiteral("calibrationPointsTable"));
  points_table->setHorizontalHeaderLabels(
      {QStringLiteral("灰度 0..255"), QStringLiteral("辐照度 (mW/mm²)")});
  // A click on either cell selects the whole row, so the remove button works on complete points.
  points_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  points_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  points_table->setMinimumHeight(220);
  layout->addWidget(points_table, 1);

  auto* point_buttons = new QHBoxLayout;
  add_point_btn = new QPushButton(QStringLiteral("+ 添加测量点"));
  remove_point_btn = new QPushButton(QStringLiteral("- 删除测量点"));
  point_buttons->addWidget(add_point_btn);
  point_buttons->addWidget(remove_point_btn);
  point_buttons->addStretch(1);
  layout->addLayout(point_buttons);
  connect(add_point_btn, &QPushButton::clicked, this,
          &OpticalCalibrationTab::_on_add_point_clicked);
  connect(remove_point_btn, &QPushButton::clicked, this,
          &OpticalCalibrationTab::_on_remove_points_clicked);

  notes_edit = new QPlainTextEdit;
  notes_edit->setPlaceholderText(
      QStringLiteral("记录光路、物镜、滤光片、样品面位置、光斑与环境条件"));
  notes_edit->setMaximumHeight(120);
  layout->addWidget(notes_edit);

  auto* bottom = new QHBoxLayout;
  status_label = new QLabel;
  status_label->setObjectName(QStringLiteral("calibrationStatusLabel"));
  status_label->setWordWrap(true);
  bottom->addWidget(status_label, 1);
  save_btn = new QPushButton(QStringLiteral("保存当前标定"));
  save_btn->setObjectName(QStringLiteral("saveCalibrationButton"));
  save_btn->setProperty("variant", QStringLiteral("primary"));
  bottom->addWidget(save_btn);
  layout->addLayout(bottom);
  connect(save_btn, &QPushButton::clicked, this, &OpticalCalibrationTab::_on_save_clicked);
  return editor;
}

QGroupBox* OpticalCalibrationTab::build_auto_group() {
  auto* group = new QGroupBox(QStringLiteral("自动功率计采集（可选真实适配器）"));
  group->setObjectName(QStringLiteral("automaticCalibrationGroup"));
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(hint_label(QStringLiteral(
      "逐灰度显示 DMD 测试场并从已安装功率计 SDK 读取样品面辐照度。没有真实适配器时不会生成或验收"
      "绝对光强。")));
  auto* rows = new QFormLayout;

  auto* meter_row = new QHBoxLayout;
  meter_combo = new QComboBox;
  meter_combo->setObjectName(QStringLiteral("powerMeterCombo"));
  rescan_btn = new QPushButton(QStringLiteral("重新扫描"));
  meter_row->addWidget(meter_combo, 1);
  meter_row->addWidget(rescan_btn);
  rows->addRow(QStringLiteral("功率计"), meter_row);
  connect(rescan_btn, &QPushButton::clicked, this, &OpticalCalibrationTab::_rescan_power_meters);

  // Kept as plain text and parsed when a sweep is started, so a malformed list is reported then
  // and not while typing.
  gray_points_edit = new QLineEdit(QStringLiteral("0,16,32,64,96,128,160,192,224,255"));
  gray_points_edit->setPlaceholderText(
      QStringLiteral("严格递增，例如 0,32,64,96,128,160,192,224,255"));
  rows->addRow(QStringLiteral("灰度点"), gray_points_edit);

  auto* sampling = new QHBoxLayout;
  samples_spin = new QSpinBox;
  samples_spin->setRange(1, 100);
  samples_spin->setValue(5);
  settle_spin = new QSpinBox;
  settle_spin->setRange(0, 60000);
  settle_spin->setValue(500);
  settle_spin->setSuffix(QStringLiteral(" ms 稳定"));
  interval_spin = new QSpinBox;
  interval_spin->setRange(0, 10000);
  interval_spin->setValue(50);
  interval_spin->setSuffix(QStringLiteral(" ms 间隔"));
  max_cv_spin = new QDoubleSpinBox;
  max_cv_spin->setRange(0.01, 100.0);
  max_cv_spin->setDecimals(2);
  max_cv_spin->setValue(5.0);
  max_cv_spin->setSuffix(QStringLiteral("% 最大 CV"));
  for (QWidget* box :
       std::initializer_list<QWidget*>{samples_spin, settle_spin, interval_spin, max_cv_spin})
    sampling->addWidget(box);
  rows->addRow(QStringLiteral("采样"), sampling);

  auto* checks = new QHBoxLayout;
  subtract_dark_check = new QCheckBox(QStringLiteral("扣除灰度 0 暗电平"));
  subtract_dark_check->setChecked(true);
  monotonic_check = new QCheckBox(QStringLiteral("要求曲线严格递增"));
  monotonic_check->setChecked(true);
  checks->addWidget(subtract_dark_check);
  checks->addWidget(monotonic_check);
  checks->addStretch(1);
  rows->addRow(QString(), checks);
  layout->addLayout(rows);

  auto* buttons = new QHBoxLayout;
  auto_start_btn = new QPushButton(QStringLiteral("开始自动采集"));
  auto_start_btn->setObjectName(QStringLiteral("automaticCalibrationStartButton"));
  auto_start_btn->setProperty("variant", QStringLiteral("primary"));
  auto_cancel_btn = new QPushButton(QStringLiteral("取消并安全停止"));
  auto_cancel_btn->setObjectName(QStringLiteral("automaticCalibrationCancelButton"));
  auto_cancel_btn->setProperty("variant", QStringLiteral("danger"));
  buttons->addWidget(auto_start_btn);
  buttons->addWidget(auto_cancel_btn);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(auto_start_btn, &QPushButton::clicked, this,
          &OpticalCalibrationTab::_on_automatic_start_clicked);
  // The button's signal is passed straight on. The page stays busy after a cancel until
  // finish_automatic_calibration() is called, so the receiver has to report the end of the run in
  // that case too.
  connect(auto_cancel_btn, &QPushButton::clicked, this,
          &OpticalCalibrationTab::automatic_calibration_cancel_requested);

  auto_progress = new QProgressBar;
  // A range of 0 to 0 would make Qt show a moving busy bar, so an idle bar uses 0 to 1 with the
  // value 0.
  auto_progress->setRange(0, 1);
  auto_progress->setValue(0);
  auto_progress->setTextVisible(true);
  auto_progress->setFormat(QStringLiteral("尚未开始"));
  layout->addWidget(auto_progress);

  auto_status_label = hint_label(QStringLiteral(
      "自动结果只会填入待审核测量点；必须人工核对单位、光路和曲线后，才能勾选“已实测”。"));
  auto_status_label->setObjectName(QStringLiteral("automaticCalibrationStatusLabel"));
  auto_status_label->setStyleSheet(QStringLiteral("color: #486581;"));
  layout->addWidget(auto_status_label);
  return group;
}

// ---- State from and to the window ----

OpticalCalibrationList OpticalCalibrationTab::get_calibrations() const { return calibrations_; }

// Empty when the first entry, "not selected", is current, because that entry carries an empty ID
// as its data.
QString OpticalCalibrationTab::get_active_id() const {
  return default_combo->currentData().toString();
}

QString OpticalCalibrationTab::get_output_orientation() const {
  // The box's value goes through the normaliser and back to text, so callers get the canonical
  // spelling.
  return qtext(output_orientation_value(normalize_output_orientation(
      support::Value(orientation_combo->currentData().toString().toStdString()))));
}

// Replaces the whole list from outside, selects the first profile and drops unsaved form edits.
// The applying state and loading_ are both set, so the handlers return early and nothing is
// announced as an operator change.
void OpticalCalibrationTab::set_calibrations(const OpticalCalibrationList& calibrations,
                                             const QString& active_id) {
  const ApplyingState applying(*this);
  // The earlier value is put back at the end rather than false, so a call nested in another load
  // does not end that load early.
  const bool was_loading = std::exchange(loading_, true);
  calibrations_ = calibrations;
  rebuild_default_combo(active_id);
  rebuild_profile_list(calibrations_.empty() ? -1 : 0);
  loading_ = was_loading;
}

void OpticalCalibrationTab::set_output_orientation(const QString& value) {
  const OutputOrientation orientation =
      normalize_output_orientation(support::Value(value.toStdString()));
  const QString stored = qtext(output_orientation_value(orientation));
  const int index = orientation_combo->findData(stored);
  // Thrown before any flag or widget is touched, so a rejected value leaves the page as it was.
  if (index < 0) throw ValueError("投影方向选项不存在: " + stored.toStdString());
  const ApplyingState applying(*this);
  const bool was_loading = std::exchange(loading_, true);
  orientation_combo->setCurrentIndex(index);
  loading_ = was_loading;
}

// Returns the selected row if it is also a valid index into calibrations_, otherwise -1. Callers
// test for a negative result before indexing.
int OpticalCalibrationTab::current_row() const {
  const int row = profile_list->currentRow();
  return row >= 0 && row < static_cast<int>(calibrations_.size()) ? row : -1;
}

bool OpticalCalibrationTab::change_allowed(const OpticalCalibrationList& calibrations,
                                           const QString& active_id) const {
  // Without a guard each change is allowed. The handlers pass the proposed list and default, not
  // the current ones, and give up without touching calibrations_ when the answer is false.
  return !change_guard_ || change_guard_(calibrations, active_id);
}

// Call this after calibrations_ and the default box are both up to date, since the signal carries
// the list together with the ID read from that box.
void OpticalCalibrationTab::announce_calibrations() {
  if (loading_) return;
  mark_changed();
  if (!applying_state()) emit calibrations_changed(calibrations_, get_active_id());
}

// ---- Lists ----

void OpticalCalibrationTab::rebuild_profile_list(int row) {
  const int count = static_cast<int>(calibrations_.size());
  const bool was_loading = std::exchange(loading_, true);
  {
    // clear() and setCurrentRow() would otherwise send row changes while the list is half filled.
    // The form is loaded once, explicitly, after the refill.
    const QSignalBlocker block(profile_list);
    profile_list->clear();
    for (const auto& profile : calibrations_) profile_list->addItem(profile_entry(profile));
    if (count > 0) profile_list->setCurrentRow(std::clamp(row < 0 ? 0 : row, 0, count - 1));
  }
  loading_ = was_loading;
  load_profile(count > 0 ? profile_list->currentRow() : -1);
}

// No argument keeps the current default by its ID, while an empty string selects "not selected".
// The two cases are distinct: deleting the default profile passes the empty string.
void OpticalCalibrationTab::rebuild_default_combo(std::optional<QString> active_id) {
  // Must be read before clear(), which removes the current data.
  const QString wanted = active_id.value_or(default_combo->currentData().toString());
  const QSignalBlocker block(default_combo);
  default_combo->clear();
  default_combo->addItem(QStringLiteral("未选择（仅使用相对灰度）"), QString());
  for (const auto& profile : calibrations_)
    default_combo->addItem(profile_entry(profile), qtext(profile.calibration_id));
  const int index = wanted.isEmpty() ? 0 : default_combo->findData(wanted);
  // findData() returns -1 for an ID that is no longer in the list, and the maximum turns that into
  // entry 0, "not selected".
  default_combo->setCurrentIndex(std::max(index, 0));
  shown_active_id_ = default_combo->currentData().toString();
}

void OpticalCalibrationTab::_on_profile_row_changed(int row) {
  if (loading_) return;
  // Reloads the form from the stored profile, so edits not saved in the previous row are
  // discarded.
  load_profile(row);
}

void OpticalCalibrationTab::_on_default_changed(int) {
  if (loading_ || applying_state()) return;
  // The box has already changed when the guard is asked. On refusal it goes back to
  // shown_active_id_ with signals blocked, as otherwise going back would run this handler again.
  if (!change_allowed(calibrations_, get_active_id())) {
    const QSignalBlocker block(default_combo);
    default_combo->setCurrentIndex(std::max(default_combo->findData(shown_active_id_), 0));
    return;
  }
  shown_active_id_ = get_active_id();
  announce_calibrations();
}

// Orientation changes are not put to the change guard; they mark the page as changed and are sent
// out directly.
void OpticalCalibrationTab::_on_orientation_changed(int) {
  if (loading_ || applying_state()) return;
  mark_changed();
  emit orientation_changed(orientation_combo->currentData().toString());
}

// ---- The editor ----

void OpticalCalibrationTab::clear_form() {
  // The values the form is built with, so that a page without profiles shows no other project's.
  const QScopedValueRollback<bool> showing(showing_profile_, true);
  id_edit->clear();
  name_edit->clear();
  show_stored_choice(channel_combo, LISTED_CHANNELS, channel_combo->itemData(0), {});
  profile_texts_.show(wavelength_spin, std::nullopt, DEFAULT_WAVELENGTH_NM);
  current_spin->setValue(128);
  bit_depth_spin->setValue(8);
  output_mode_combo->setCurrentIndex(0);
  show_stored_choice(halftone_combo, LISTED_HALFTONES, DEFAULT_HALFTONE, {});
  show_stored_choice(pwm_slots_combo, LISTED_PWM_SLOTS, DEFAULT_PWM_SLOTS, {});
  show_stored_choice(pwm_strategy_combo, LISTED_PWM_STRATEGIES, DEFAULT_PWM_STRATEGY, {});
  plane_edit->setText(QStringLiteral("sample"));
  profile_texts_.show(pixel_pitch_spin, std::nullopt, 0.0);
  instrument_edit->clear();
  date_edit->clear();
  verified_check->setChecked(false);
  notes_edit->clear();
}

// Shows a stored profile in the form, or the empty state for a row outside the list. The enabled
// state and status line read the list widget's row and not this argument, so the caller must pass
// the row that is already current there.
void OpticalCalibrationTab::load_profile(int row) {
  const bool selected = row >= 0 && row < static_cast<int>(calibrations_.size());
  if (!selected) {
    clear_form();
    points_table->setRowCount(0);
    update_editor_enabled();
    status_label->setText(QStringLiteral("尚未创建光学校准"));
    apply_access_rules();
    return;
  }
  const domain::OpticalCalibration& profile = calibrations_[static_cast<std::size_t>(row)];
  const QScopedValueRollback<bool> showing(showing_profile_, true);
  profile_texts_.show(id_edit, profile.calibration_id);
  profile_texts_.show(name_edit, profile.name);
  // The record takes any light source as text; one the list lacks (WHITE, say) is shown and kept,
  // never saved as the first entry, which would price it with another light's measurement.
  const QString channel = qtext(profile.led_channel).toUpper();
  show_stored_choice(channel_combo, LISTED_CHANNELS, channel, outside_list(channel));
  profile_texts_.show(wavelength_spin, profile.wavelength_nm, DEFAULT_WAVELENGTH_NM);
  current_spin->setValue(static_cast<int>(profile.led_current_code));
  // The depth is set before the mode, which works because showing_profile_ holds back the mode
  // handler. Without the flag, a halftone profile stored at depth 4 would be shown, and saved
  // again, at depth 1.
  bit_depth_spin->setValue(static_cast<int>(profile.bit_depth));
  if (!select_data(output_mode_combo, qtext(profile.intensity_output_mode)))
    output_mode_combo->setCurrentIndex(0);
  const std::string& mode = profile.intensity_output_mode;
  // The fourth argument tells whether the profile is of that output. A PWM profile without a slot
  // count shows "未记录", while a native one gets the default 8 ready in its hidden row.
  show_recorded(halftone_combo, LISTED_HALFTONES, profile.halftone_algorithm,
                mode == "spatial_halftone", DEFAULT_HALFTONE);
  show_recorded(pwm_slots_combo, LISTED_PWM_SLOTS, profile.pwm_slots, mode == "temporal_pwm",
                DEFAULT_PWM_SLOTS);
  show_recorded(pwm_strategy_combo, LISTED_PWM_STRATEGIES, profile.pwm_strategy,
                mode == "temporal_pwm", DEFAULT_PWM_STRATEGY);
  profile_texts_.show(plane_edit, profile.measurement_plane);
  profile_texts_.show(pixel_pitch_spin, profile.projected_pixel_pitch_um, 0.0);
  profile_texts_.show(instrument_edit, profile.instrument);
  profile_texts_.show(date_edit, profile.measured_at);
  verified_check->setChecked(profile.verified);
  profile_texts_.show(notes_edit, profile.notes);

  // Sorts a copy, so showing a profile does not change the stored order. The sort is stable, so
  // points with equal gray values keep their order. A later save stores the points in table order.
  std::vector<domain::CalibrationPoint> points = profile.points;
  std::stable_sort(points.begin(), points.end(),
                   [](const auto& a, const auto& b) { return a.gray_value < b.gray_value; });
  points_table->setRowCount(0);
  for (const auto& point : points) {
    const int r = points_table->rowCount();
    points_table->insertRow(r);
    points_table->setItem(r, 0, new QTableWidgetItem(QString::number(point.gray_value)));
    points_table->setItem(r, 1,
                          RecordTexts::number_cell(point.irradiance_mw_mm2,
                                                   irradiance_text(point.irradiance_mw_mm2)));
  }
  // Also refreshes the mode-dependent controls. Two profiles with the same mode but different
  // depths cause no index change in the mode box, so its handler alone would leave the depth box
  // in the wrong state.
  update_editor_enabled();
  update_status_line();
  apply_access_rules();
}

void OpticalCalibrationTab::update_status_line() {
  const int row = current_row();
  if (row < 0) {
    status_label->setText(QStringLiteral("尚未创建光学校准"));
    return;
  }
  // Reads the stored profile, not the form, so ticking the verified box does not alter this line
  // until the profile has been saved.
  const domain::OpticalCalibration& profile = calibrations_[static_cast<std::size_t>(row)];
  QString text =
      profile.verified
          ? QStringLiteral("已实测：可在匹配的 LED 电流和光路条件下计算辐照度、功率与光剂量。")
          : QStringLiteral("待测量：配置可保存，但不会用于声称绝对光强。");
  // Added below the verified text and not instead of it, since a profile can be measured and still
  // not match any output.
  if (const std::optional<std::string> reason = unusable_reason(profile))
    text += QStringLiteral("\n不可用：") + qtext(*reason) +
            QStringLiteral("；此标定不会用于任何光剂量计算。");
  status_label->setText(text);
}

// Editing needs both a selected profile and an idle sweep, while the list, the new button and the
// orientation need just the idle sweep. Without that lock a different row could be selected before
// the sweep's result is written into the form.
void OpticalCalibrationTab::update_editor_enabled() {
  const bool selected = current_row() >= 0;
  const bool editable = selected && !busy_;
  for (QWidget* widget : std::initializer_list<QWidget*>{form, points_table, add_point_btn,
                                                         remove_point_btn, notes_edit, save_btn})
    widget->setEnabled(editable);
  delete_btn->setEnabled(editable);
  profile_list->setEnabled(!busy_);
  new_btn->setEnabled(!busy_);
  orientation_combo->setEnabled(!busy_);
  apply_output_strategy_controls();
}

void OpticalCalibrationTab::apply_output_strategy_controls() {
  const QString mode = output_mode_combo->currentData().toString();
  auto* rows = static_cast<QFormLayout*>(form->layout());
  // Hides the label together with the field. A hidden box keeps its value, and
  // build_profile_from_form() ignores it by checking the mode.
  rows->setRowVisible(halftone_combo, mode == QStringLiteral("spatial_halftone"));
  rows->setRowVisible(pwm_slots_combo, mode == QStringLiteral("temporal_pwm"));
  rows->setRowVisible(pwm_strategy_combo, mode == QStringLiteral("temporal_pwm"));
  // The form's own enabled state still governs it. Under halftone and PWM output only a profile
  // stored at another depth than 1 lets the operator set it.
  bit_depth_spin->setEnabled(mode == QStringLiteral("native") || bit_depth_spin->value() != 1);
}

// Turns the form into a profile or throws an Error with a message for the operator. It changes
// neither calibrations_ nor the widgets, so a failed save or sweep start leaves the input in
// place. The field rules run first, then the extra ones for measured profiles, then the ID
// comparison with the other rows.
domain::OpticalCalibration OpticalCalibrationTab::build_profile_from_form() const {
  std::vector<domain::CalibrationPoint> points;
  for (int r = 0; r < points_table->rowCount(); ++r) {
    const QTableWidgetItem* gray_item = points_table->item(r, 0);
    const QTableWidgetItem* irradiance_item = points_table->item(r, 1);
    // Messages count points from 1, as the operator sees them: row 0 is reported as point 1.
    const std::string n = std::to_string(r + 1);
    if (!gray_item || !irradiance_item) throw ValueError("第 " + n + " 个测量点不完整");
    bool gray_ok = false;
    bool irradiance_ok = true;
    // Takes whole numbers only: "12.5" or an empty cell fails and is reported as not numeric.
    const qlonglong gray = gray_item->text().trimmed().toLongLong(&gray_ok);
    // The cell shows nine significant digits; an untouched one gives back the measured number.
    const std::optional<double> shown = RecordTexts::number(irradiance_item);
    const double irradiance =
        shown ? *shown : irradiance_item->text().trimmed().toDouble(&irradiance_ok);
    // The bounds make the cast to int below lossless. 3000000000 parses as a 64-bit number but is
    // refused here instead of wrapping to another gray value.
    if (!gray_ok || !irradiance_ok || gray < INT_MIN || gray > INT_MAX)
      throw ValueError("第 " + n + " 个测量点必须是数值");
    points.push_back({static_cast<int>(gray), irradiance});
  }

  domain::OpticalCalibration profile;
  profile.calibration_id = profile_texts_.text(id_edit);
  profile.name = profile_texts_.text(name_edit);
  profile.led_channel = channel_combo->currentData().toString().toStdString();
  profile.wavelength_nm = profile_texts_.value(wavelength_spin);
  profile.led_current_code = current_spin->value();
  profile.bit_depth = bit_depth_spin->value();
  const QString mode = output_mode_combo->currentData().toString();
  profile.intensity_output_mode = mode.toStdString();
  // An entry without data stands for a value the record lacks.
  if (mode == QStringLiteral("spatial_halftone") && halftone_combo->currentData().isValid())
    profile.halftone_algorithm = halftone_combo->currentData().toString().toStdString();
  // Slot count and arrangement are written for PWM output alone, so values left in the hidden
  // boxes do not get into a halftone or native record.
  if (mode == QStringLiteral("temporal_pwm")) {
    if (pwm_slots_combo->currentData().isValid())
      profile.pwm_slots = pwm_slots_combo->currentData().toInt();
    if (pwm_strategy_combo->currentData().isValid())
      profile.pwm_strategy = pwm_strategy_combo->currentData().toString().toStdString();
  }
  profile.measurement_plane = profile_texts_.text(plane_edit);
  // An empty optional compares as not greater than 0.0, so both a missing and a zero pitch leave
  // the field unset.
  if (const std::optional<double> pitch = profile_texts_.value(pixel_pitch_spin); pitch > 0.0)
    profile.projected_pixel_pitch_um = pitch;
  profile.points = std::move(points);
  profile.verified = verified_check->isChecked();
  profile.instrument = profile_texts_.text(instrument_edit);
  profile.measured_at = profile_texts_.text(date_edit);
  profile.notes = profile_texts_.text(notes_edit);
  // Runs after the points and the other fields are in place, so the record is checked as a whole.
  profile.validate();

  // Unverified profiles may stay incomplete. A verified one needs an instrument, a date and at
  // least one reading above zero, so the points 0 and 255 at 0.0 that a new profile starts with
  // are not enough.
  if (profile.verified) {
    if (profile.instrument.empty()) throw ValueError("标记为已实测前必须填写测量仪器");
    if (profile.measured_at.empty()) throw ValueError("标记为已实测前必须填写测量日期");
    if (std::none_of(profile.points.begin(), profile.points.end(),
                     [](const auto& p) { return p.irradiance_mw_mm2 > 0.0; }))
      throw ValueError("已实测标定至少需要一个大于 0 的辐照度");
  }
  // The profile's own row is skipped; otherwise saving without changing the ID would collide with
  // the stored version of itself.
  const int selected = current_row();
  for (int i = 0; i < static_cast<int>(calibrations_.size()); ++i)
    if (i != selected &&
        calibrations_[static_cast<std::size_t>(i)].calibration_id == profile.calibration_id)
      throw ValueError("光学校准 ID 必须唯一");
  return profile;
}

void OpticalCalibrationTab::_on_new_clicked() {
  domain::OpticalCalibration profile;
  profile.calibration_id = "cal-" + support::uuid4_hex().substr(0, 8);
  // Numbered from the list size, so the fourth profile gets 4. Names may repeat after deletions;
  // the ID is what must be unique.
  profile.name = "新光学校准 " + std::to_string(calibrations_.size() + 1);
  profile.points = {{0, 0.0}, {255, 0.0}};
  // This is the UTC date, which can differ from the local calendar day around midnight.
  profile.measured_at = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toStdString();
  // The change is made on a copy, so a refusal by the guard leaves the list and the form
  // untouched.
  OpticalCalibrationList next = calibrations_;
  next.push_back(std::move(profile));
  if (!change_allowed(next, get_active_id())) return;
  calibrations_ = std::move(next);
  // Without an argument the current default is kept; creating a profile does not make it the
  // default.
  rebuild_default_combo();
  // Selects the new profile, which was appended and is therefore the last row.
  rebuild_profile_list(static_cast<int>(calibrations_.size()) - 1);
  announce_calibrations();
}

void OpticalCalibrationTab::_on_delete_clicked() {
  const int row = current_row();
  if (row < 0) return;
  const QString name = qtext(calibrations_[static_cast<std::size_t>(row)].name);
  // No is the preselected answer, and anything but an explicit Yes keeps the profile.
  if (question(this, QStringLiteral("删除光学校准"),
               QStringLiteral("确定删除“") + name + QStringLiteral("”吗？"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  const QString removed_id = qtext(calibrations_[static_cast<std::size_t>(row)].calibration_id);
  const QString active = get_active_id();
  // Deleting the default profile leaves the project with none instead of moving on to a neighbour.
  const QString next_active = active == removed_id ? QString() : active;
  OpticalCalibrationList next = calibrations_;
  next.erase(next.begin() + row);
  if (!change_allowed(next, next_active)) return;
  calibrations_ = std::move(next);
  rebuild_default_combo(next_active);
  // Keeps the same position, or the new last row if the last one was deleted: removing row 2 of
  // three selects row 1, and removing row 0 stays at 0.
  rebuild_profile_list(calibrations_.empty() ? -1 : std::min(row, int(calibrations_.size()) - 1));
  announce_calibrations();
}

void OpticalCalibrationTab::_on_save_clicked() {
  const int row = current_row();
  if (row < 0) return;
  domain::OpticalCalibration profile;
  try {
    profile = build_profile_from_form();
  } catch (const Error& error) {
    warning(this, QStringLiteral("光学校准无效"), QString::fromUtf8(error.what()));
    // The form is not reloaded, so the operator can correct the rejected entry and save again.
    return;
  }
  const QString old_id = qtext(calibrations_[static_cast<std::size_t>(row)].calibration_id);
  const QString active = get_active_id();
  // The default is tracked by ID. If the default profile's ID was edited, the new ID takes its
  // place; otherwise the rebuilt box would not find the old one and would fall back to "not
  // selected".
  const QString next_active = active == old_id ? qtext(profile.calibration_id) : active;
  OpticalCalibrationList next = calibrations_;
  next[static_cast<std::size_t>(row)] = std::move(profile);
  if (!change_allowed(next, next_active)) return;
  calibrations_ = std::move(next);
  rebuild_default_combo(next_active);
  // Loads the same row again, so the form shows the stored record with its points sorted by gray
  // value.
  rebuild_profile_list(row);
  announce_calibrations();
}

void OpticalCalibrationTab::_on_add_point_clicked() {
  // The point is appended at the end with gray 128 and irradiance 0. It moves to its sorted place
  // when the profile is loaded again after a save.
  const int r = points_table->rowCount();
  points_table->insertRow(r);
  points_table->setItem(r, 0, new QTableWidgetItem(QStringLiteral("128")));
  points_table->setItem(r, 1, new QTableWidgetItem(irradiance_text(0.0)));
}

void OpticalCalibrationTab::_on_remove_points_clicked() {
  // The selection holds one index per cell, so a selected row turns up twice; the set reduces it
  // to one number.
  QSet<int> rows;
  for (const QModelIndex& index : points_table->selectionModel()->selectedIndexes())
    rows.insert(index.row());
  QList<int> ordered(rows.begin(), rows.end());
  // Removing from the bottom up keeps the remaining row numbers valid. For rows 1 and 3, removing
  // 1 first would shift row 3 to 2, and the wrong point would go.
  std::sort(ordered.begin(), ordered.end(), std::greater<>());
  for (int r : ordered) points_table->removeRow(r);
}

// ---- The sweep group ----

void OpticalCalibrationTab::_rescan_power_meters() {
  const QString remembered = meter_combo->currentData().toString();
  registry_ = std::make_unique<PowerMeterRegistry>(plugin_folders_);
  registry_->discover_entry_points();
  meter_combo->clear();
  for (const PowerMeterDescriptor& descriptor : registry_->descriptors())
    meter_combo->addItem(
        qtext(descriptor.label) +
            (descriptor.simulated ? QStringLiteral(" [SIM，不可验收]") : QStringLiteral(" [REAL]")),
        qtext(descriptor.key));
  // The placeholder's empty key is what apply_access_rules() looks for, so the start button stays
  // disabled while there is no adapter.
  if (meter_combo->count() == 0)
    meter_combo->addItem(QStringLiteral("未安装真实功率计适配器"), QString());
  if (!remembered.isEmpty()) select_data(meter_combo, remembered);
  QStringList errors;
  for (const std::string& error : registry_->discovery_errors()) errors << qtext(error);
  // Load failures go into the tooltip and do not stop the scan, so adapters that did load remain
  // selectable.
  meter_combo->setToolTip(errors.isEmpty() ? QString()
                                           : QStringLiteral("部分功率计插件加载失败：\n") +
                                                 errors.join(QLatin1Char('\n')));
  apply_access_rules();
}

void OpticalCalibrationTab::apply_access_rules() {
  // Leaves early while the sweep group's buttons do not exist.
  if (!auto_start_btn) return;
  auto_start_btn->setEnabled(current_row() >= 0 &&
                             !meter_combo->currentData().toString().isEmpty() && !busy_);
  // Cancel is the reverse of the other sweep controls: enabled exactly while a sweep is running.
  auto_cancel_btn->setEnabled(busy_);
  for (QWidget* widget : std::initializer_list<QWidget*>{
           meter_combo, rescan_btn, gray_points_edit, samples_spin, settle_spin, interval_spin,
           max_cv_spin, subtract_dark_check, monotonic_check})
    widget->setEnabled(!busy_);
}

void OpticalCalibrationTab::set_automatic_calibration_busy(bool busy) {
  // Must be set before the two updates, since both read it.
  busy_ = busy;
  update_editor_enabled();
  apply_access_rules();
}

// Checks the form, the plan and the meter before the page turns busy, so a rejected setup needs
// nothing undone. The request carries the form's current values, including unsaved edits, and
// calibrations_ stays unchanged.
void OpticalCalibrationTab::_on_automatic_start_clicked() {
  if (current_row() < 0) return;
  domain::OpticalCalibration profile;
  AutomaticCalibrationPlan plan;
  std::shared_ptr<PowerMeterAdapter> meter;
  try {
    profile = build_profile_from_form();
    // A sweep produces new readings, so a measured mark on the old ones must not go with the
    // request. The form's checkbox keeps its state until the result arrives.
    profile.verified = false;
    plan.gray_values = parse_gray_values(gray_points_edit->text().toStdString());
    plan.samples_per_point = samples_spin->value();
    plan.settle_ms = settle_spin->value();
    plan.sample_interval_ms = interval_spin->value();
    plan.max_cv_percent = max_cv_spin->value();
    plan.subtract_dark = subtract_dark_check->isChecked();
    plan.require_monotonic = monotonic_check->isChecked();
    plan.validate();
    meter = registry_->create(meter_combo->currentData().toString().toStdString());
    // Simulated meters are listed by the scan but refused here, so their readings do not get into
    // a calibration through a sweep.
    if (meter->simulated()) throw ValueError("模拟功率计不能生成或验收绝对光学校准");
  } catch (const Error& error) {
    warning(this, QStringLiteral("自动标定配置无效"), QString::fromUtf8(error.what()));
    return;
  }
  // Set before the signal goes out. A receiver that finishes at once then clears the flag
  // afterwards; in the other order the page would stay locked.
  set_automatic_calibration_busy(true);
  emit automatic_calibration_requested(profile, plan, meter);
}

void OpticalCalibrationTab::update_automatic_calibration_progress(int completed, int total,
                                                                  int gray, const QString& phase) {
  // A total of 0 becomes a maximum of 1, which avoids Qt's endless busy bar. The value is limited
  // as well, so 12 of 10 is shown as a full bar.
  auto_progress->setRange(0, std::max(1, total));
  auto_progress->setValue(std::clamp(completed, 0, std::max(0, total)));
  // A phase name not matched below is shown as received.
  QString phase_text = phase;
  if (phase == QStringLiteral("display")) {
    phase_text = QStringLiteral("显示并等待稳定");
  } else if (phase == QStringLiteral("measure")) {
    phase_text = QStringLiteral("采集功率计");
  } else if (phase == QStringLiteral("accepted")) {
    phase_text = QStringLiteral("测量点通过");
  }
  // For 3 of 10 at gray 64 in the measure phase the text reads "3/10 · 灰度 64 · 采集功率计". The phase
  // goes in last, so a percent sign in it is not taken for a placeholder.
  auto_progress->setFormat(
      QStringLiteral("%1/%2 · 灰度 %3 · %4").arg(completed).arg(total).arg(gray).arg(phase_text));
}

void OpticalCalibrationTab::finish_automatic_calibration(
    const std::optional<AutomaticCalibrationResult>& result, std::exception_ptr error) {
  // Done first on all paths, so a failed or empty run also unlocks the form.
  set_automatic_calibration_busy(false);
  if (error) {
    auto_status_label->setText(QStringLiteral("自动采集未完成：") +
                               qtext(shown_failure_text(error)));
    return;
  }
  // Neither an error nor a missing result touches the table, so the previous points stay in the
  // form.
  if (!result) {
    auto_status_label->setText(QStringLiteral("自动采集未返回结果。"));
    return;
  }
  // The old points are replaced, not merged. This affects the form alone; the stored profile keeps
  // its points until the operator saves.
  points_table->setRowCount(0);
  for (const AutomaticCalibrationPoint& point : result->points) {
    const int r = points_table->rowCount();
    points_table->insertRow(r);
    points_table->setItem(r, 0, new QTableWidgetItem(QString::number(point.gray_value)));
    points_table->setItem(r, 1,
                          RecordTexts::number_cell(point.irradiance_mw_mm2,
                                                   irradiance_text(point.irradiance_mw_mm2)));
  }
  instrument_edit->setText(qtext(result->instrument));
  date_edit->setText(qtext(result->measured_at));
  // Cleared even if the profile was verified before, because that mark belonged to the replaced
  // readings.
  verified_check->setChecked(false);
  QString notes = notes_edit->toPlainText();
  // The plan's hash goes on a line of its own after existing notes, and on the first line if there
  // are none. Repeated sweeps add further lines.
  if (!notes.isEmpty() && !notes.endsWith(QLatin1Char('\n'))) notes += QLatin1Char('\n');
  notes_edit->setPlainText(notes + QStringLiteral("自动采集计划 SHA-256: ") +
                           qtext(result->plan_sha256));
  // Fills the bar to whatever maximum the last progress report set.
  auto_progress->setValue(auto_progress->maximum());
  auto_progress->setFormat(QStringLiteral("采集完成，等待人工审核并保存"));
  auto_status_label->setText(
      QStringLiteral("已由 ") + qtext(result->instrument) + QStringLiteral(" 采集 ") +
      QString::number(result->points.size()) +
      QStringLiteral(" 个测量点。结果尚未标记为已实测；请核对探头面积、单位、测量平面、曲线单调性"
                     "和输出策略后再保存。"));
}

}  // namespace dlpc900::gui
