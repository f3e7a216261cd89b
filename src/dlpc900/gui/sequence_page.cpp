// The sequence page: its layout, the pattern names and thumbnails, the block-load target with the
// device read-back, the grey-level strategy, the summary line, the empty-table guide and software
// single-stepping. The table's rows and checks are in sequence_table.cpp.

#include "dlpc900/gui/sequence_page.hpp"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringListModel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/sequence_preview.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

using support::format;
using support::format_value;

namespace {

// The style sheet has no selector, so it holds just a colour declaration for this label. The
// colour goes in as Latin-1, so pass plain ASCII such as "#888".
QLabel* colored_label(const QString& text, const char* color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(color)));
  return label;
}

// The name becomes the object name, by which findChild and style sheets can reach the button, so
// changing one can break such a lookup. An empty tip leaves the tool tip unset.
QPushButton* make_button(const QString& text, const char* name, const QString& tip,
                         QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  if (!tip.isEmpty()) button->setToolTip(tip);
  return button;
}

// Titles in column order: entry i labels column i, so the list has to follow the same order as the
// COL_ constants. A missing title would leave a null pointer at the end, which build_table would
// hand to QString::fromUtf8.
const char* const HEADERS[NUM_COLS] = {
    "#",    "图案",       "曝光 (μs)", "暗时间 (μs)", "位深",   "DMD LED通道", "触发模式",
    "反相", "曝光后清屏", "TRIG2输出", "外部光源 %",  "相机帧", "DAQ标记"};

}  // namespace

// Builds the widgets from top to bottom and refreshes them only at the end. The refreshes reach
// across boxes (the PWM hint reads the block-load spins, the summary reads both configurations),
// so none of them may run before every box exists.
LUTSequenceEditor::LUTSequenceEditor(QWidget* parent) : Page(parent) {
  // Makes the type known to Qt under its full name, so that block_load_apply_requested can also
  // carry it over a queued connection.
  qRegisterMetaType<DmdBlockLoadConfig>("dlpc900::DmdBlockLoadConfig");
  // One list model holds the names for the pattern boxes of all rows. set_pattern_names therefore
  // updates a single list instead of refilling each box.
  pattern_names_model_ = new QStringListModel(this);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(6);

  // The content follows the width of the viewport and scrolls only vertically. The table, which
  // has a minimum height, and the boxes above it can then be taller than the window.
  content_scroll = new QScrollArea(this);
  content_scroll->setObjectName(QStringLiteral("SequenceContentScrollArea"));
  content_scroll->setWidgetResizable(true);
  content_scroll->setFrameShape(QFrame::NoFrame);
  content_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Created without a parent on purpose: setWidget() below hands it to the scroll area, which then
  // owns it and everything built on it.
  auto* content = new QWidget();
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(6);

  auto* header =
      colored_label(QStringLiteral("LUT 序列编辑器 — 每一行定义一个播放帧。「图案」列引用「② "
                                   "图案编辑器」中的图案。"),
                    "#888", content);
  header->setWordWrap(true);
  layout->addWidget(header);

  build_guide(content);
  layout->addWidget(guide_frame);
  build_intensity_box(content);
  layout->addWidget(intensity_box);
  // The hint sits below the box, not in it, so build_intensity_box creates it as a child of the
  // content widget. Both must be added here, after that call.
  layout->addWidget(intensity_hint_label);
  build_block_load_box(content);
  layout->addWidget(block_load_box);

  preview_strip = new SequencePreviewStrip(content);
  connect(preview_strip, &SequencePreviewStrip::frame_selected, this,
          &LUTSequenceEditor::_select_frame_from_preview);
  // Scrolling the strip can bring patterns into view that have no thumbnail yet; the slot then
  // asks for them.
  connect(preview_strip, &SequencePreviewStrip::frames_in_view_changed, this,
          &LUTSequenceEditor::on_preview_view_changed);
  layout->addWidget(preview_strip);

  build_table(content);
  // The only stretch factor in this layout, so the table takes the height that the other parts
  // leave over.
  layout->addWidget(table, 1);

  auto* buttons = new QHBoxLayout();
  add_row_btn = make_button(QStringLiteral("+ 添加帧"), "addRowButton", {}, content);
  delete_row_btn = make_button(QStringLiteral("- 删除选中"), "deleteRowButton", {}, content);
  duplicate_row_btn = make_button(QStringLiteral("复制帧"), "duplicateRowButton", {}, content);
  move_up_btn = make_button(QStringLiteral("↑ 上移"), "moveUpButton", {}, content);
  move_down_btn = make_button(QStringLiteral("↓ 下移"), "moveDownButton", {}, content);
  for (QPushButton* button :
       {add_row_btn, delete_row_btn, duplicate_row_btn, move_up_btn, move_down_btn})
    buttons->addWidget(button);
  buttons->addStretch(1);
  summary_label = new QLabel(content);
  summary_label->setObjectName(QStringLiteral("sequenceSummaryLabel"));
  summary_label->setStyleSheet(QStringLiteral("color: #486581; font-weight: 600;"));
  buttons->addWidget(summary_label);
  layout->addLayout(buttons);
  // The lambdas drop the checked flag that clicked() carries, so it can't end up as an argument of
  // the row functions.
  connect(add_row_btn, &QPushButton::clicked, this, [this] { _on_add_row(); });
  connect(delete_row_btn, &QPushButton::clicked, this, [this] { _on_delete_row(); });
  connect(duplicate_row_btn, &QPushButton::clicked, this, [this] { _on_duplicate_row(); });
  // The argument is the distance in rows: -1 moves towards the start of the sequence, 1 towards
  // its end.
  connect(move_up_btn, &QPushButton::clicked, this, [this] { _move_row(-1); });
  connect(move_down_btn, &QPushButton::clicked, this, [this] { _move_row(1); });

  optical_label = new QLabel(content);
  optical_label->setObjectName(QStringLiteral("sequenceOpticalLabel"));
  optical_label->setWordWrap(true);
  set_optical_summary(QStringLiteral("光学剂量：未选择已实测标定；当前仅使用相对灰度。"));
  layout->addWidget(optical_label);

  // The content gets its layout before this call, as QScrollArea requires; a layout set afterwards
  // would leave the content invisible unless it were shown by hand.
  content_scroll->setWidget(content);
  root->addWidget(content_scroll, 1);
  // The run controls belong to the page itself and not to the scrolled content, so stop and pause
  // stay in reach wherever the page is scrolled.
  build_run_group();
  root->addWidget(run_group);

  _refresh_intensity_controls();
  // The table is read once and the result shared by the summary and the period warning, so both
  // describe the same state.
  const EntriesRead read = read_entries();
  _refresh_summary(read);
  _refresh_row_buttons();
  _refresh_period_warning(read);
  // Called with false because building the page is not an edit. With no rows in the table there is
  // no exposure to raise either, so no change is reported.
  _refresh_block_load_controls(false);

  // The page's tool-tip and arrow rules; rows added later get them one by one.
  for (QComboBox* combo : findChildren<QComboBox*>())
    combo->setToolTip(_no_wheel_tooltip(combo->toolTip()));
  // findChildren searches the whole tree below the page, so this has to come after setWidget() and
  // build_run_group(); spin boxes not yet attached to the page would be missed.
  for (QAbstractSpinBox* spin : findChildren<QAbstractSpinBox*>())
    spin->setToolTip(_no_wheel_tooltip(spin->toolTip()));
  harden_spin_arrows(this);
}

// ---- Layout ----

void LUTSequenceEditor::build_guide(QWidget* parent) {
  // Creates the panel without text or visibility. _refresh_guide sets both, from the number of
  // rows and patterns, each time the summary or the names change.
  guide_frame = new QFrame(parent);
  guide_frame->setObjectName(QStringLiteral("SequenceGuide"));
  // The selectors match the frame's object name, so a change to that name must be made here as
  // well. The second rule clears the border and background for labels inside the frame.
  guide_frame->setStyleSheet(QStringLiteral(
      "QFrame#SequenceGuide { background: #f0f7ff; border: 1px solid #b9d6ff;"
      " border-radius: 6px; }"
      "QFrame#SequenceGuide QLabel { color: #184e8e; border: none; background: transparent; }"));
  auto* layout = new QHBoxLayout(guide_frame);
  layout->setContentsMargins(10, 7, 10, 7);
  guide_label = new QLabel(guide_frame);
  guide_label->setObjectName(QStringLiteral("SequenceGuideLabel"));
  guide_label->setWordWrap(true);
  guide_btn = make_button(QStringLiteral("去图案设计"), "SequenceGuideButton", {}, guide_frame);
  layout->addWidget(guide_label, 1);
  layout->addWidget(guide_btn);
  connect(guide_btn, &QPushButton::clicked, this, &LUTSequenceEditor::pattern_editor_requested);
}

// Builds the four boxes of the strategy. The second argument of each addItem is the value that the
// code works with: intensity_config_from_combos turns it into a configuration and
// _refresh_intensity_controls compares it. The visible texts can change freely, while the data
// strings must stay in step with the from_value functions.
void LUTSequenceEditor::build_intensity_box(QWidget* parent) {
  intensity_box = new QGroupBox(QStringLiteral("灰度/强度输出策略"), parent);
  intensity_box->setObjectName(QStringLiteral("sequenceIntensityBox"));
  auto* layout = new QHBoxLayout(intensity_box);

  intensity_mode_combo = new _NoWheelComboBox(intensity_box);
  intensity_mode_combo->setObjectName(QStringLiteral("intensityModeCombo"));
  intensity_mode_combo->addItem(QStringLiteral("DLPC900 原生多位深"), QStringLiteral("native"));
  intensity_mode_combo->addItem(QStringLiteral("空间半色调（强制 1-bit）"),
                                QStringLiteral("spatial_halftone"));
  intensity_mode_combo->addItem(QStringLiteral("时间 PWM 展开（强制 1-bit）"),
                                QStringLiteral("temporal_pwm"));

  halftone_combo = new _NoWheelComboBox(intensity_box);
  halftone_combo->setObjectName(QStringLiteral("halftoneCombo"));
  halftone_combo->addItem(QStringLiteral("Bayer 8×8（默认）"), QStringLiteral("bayer8"));
  halftone_combo->addItem(QStringLiteral("Bayer 4×4（较粗）"), QStringLiteral("bayer4"));
  halftone_combo->addItem(QStringLiteral("Floyd–Steinberg（误差扩散）"),
                          QStringLiteral("floyd_steinberg"));

  pwm_slots_combo = new _NoWheelComboBox(intensity_box);
  pwm_slots_combo->setObjectName(QStringLiteral("pwmSlotsCombo"));
  // The item data is the slot count as an int. N slots can be on in 0 to N of them, which gives N
  // + 1 levels: 4 slots show as 5 levels, 16 as 17.
  for (int slot_count : {4, 8, 16, 2})
    pwm_slots_combo->addItem(QStringLiteral("%1 槽（%2 级）").arg(slot_count).arg(slot_count + 1),
                             slot_count);
  // Index 1 in the order 4, 8, 16, 2 selects 8 slots, so reordering the list also changes the
  // default.
  pwm_slots_combo->setCurrentIndex(1);

  pwm_strategy_combo = new _NoWheelComboBox(intensity_box);
  pwm_strategy_combo->setObjectName(QStringLiteral("pwmStrategyCombo"));
  pwm_strategy_combo->addItem(QStringLiteral("均衡分布（推荐）"), QStringLiteral("balanced"));
  pwm_strategy_combo->addItem(QStringLiteral("前置脉冲"), QStringLiteral("front_loaded"));

  halftone_label = new QLabel(QStringLiteral("半色调"), intensity_box);
  pwm_slots_label = new QLabel(QStringLiteral("PWM 槽"), intensity_box);
  pwm_strategy_label = new QLabel(QStringLiteral("排列"), intensity_box);
  layout->addWidget(new QLabel(QStringLiteral("方式"), intensity_box));
  layout->addWidget(intensity_mode_combo);
  layout->addWidget(halftone_label);
  layout->addWidget(halftone_combo);
  layout->addWidget(pwm_slots_label);
  layout->addWidget(pwm_slots_combo);
  layout->addWidget(pwm_strategy_label);
  layout->addWidget(pwm_strategy_combo);
  layout->addStretch(1);

  // Parented to the content and not to the box, because the constructor places it in the outer
  // layout below the box.
  intensity_hint_label = colored_label(QString(), "#486581", parent);
  intensity_hint_label->setObjectName(QStringLiteral("intensityHintLabel"));
  intensity_hint_label->setWordWrap(true);

  // Connected last: adding the first item to an empty box already changes its index from -1 to 0.
  // Connected earlier, that would run the change handler while the table and the block-load box do
  // not exist yet.
  for (QComboBox* combo :
       {intensity_mode_combo, halftone_combo, pwm_slots_combo, pwm_strategy_combo})
    connect(combo, &QComboBox::currentIndexChanged, this,
            [this] { _on_intensity_combo_changed(); });
}

// Builds the editor of the target block range and the line with the device's read-back. The check
// box and the two spins are the only store of the target; get_block_load_config reads it from them
// each time.
void LUTSequenceEditor::build_block_load_box(QWidget* parent) {
  block_load_box = new QGroupBox(QStringLiteral("DMD部分活动块（专家）"), parent);
  block_load_box->setObjectName(QStringLiteral("blockLoadBox"));
  // Hidden at first. _refresh_block_load_controls shows it in expert mode, or when the target uses
  // fewer than all blocks.
  block_load_box->setVisible(false);
  auto* grid = new QGridLayout(block_load_box);

  block_load_enable_check =
      new QCheckBox(QStringLiteral("启用DLPC900 Block Load（仅1-bit连续行块）"), block_load_box);
  block_load_enable_check->setObjectName(QStringLiteral("blockLoadEnableCheck"));
  block_load_enable_check->setToolTip(
      QStringLiteral("默认关闭并使用全部15块。启用后，非活动块由控制器强制为OFF；完整1920×1080图像"
                     "仍会上传。"));
  grid->addWidget(block_load_enable_check, 0, 0, 1, 4);

  block_start_spin = new _FocusWheelSpinBox(block_load_box);
  block_start_spin->setObjectName(QStringLiteral("blockLoadStartSpinBox"));
  // Blocks count from 0, so the last possible start is one less than the number of blocks: 0 to 14
  // for 15 blocks.
  block_start_spin->setRange(0, DLP6500_DMD_BLOCKS - 1);
  block_count_spin = new _FocusWheelSpinBox(block_load_box);
  block_count_spin->setObjectName(QStringLiteral("blockLoadCountSpinBox"));
  block_count_spin->setRange(1, DLP6500_DMD_BLOCKS);
  // Together with start 0 this is the full array. The spins begin in a state that satisfies start
  // + count <= number of blocks, the rule that the two change handlers keep from then on.
  block_count_spin->setValue(DLP6500_DMD_BLOCKS);
  grid->addWidget(new QLabel(QStringLiteral("起始块"), block_load_box), 1, 0);
  grid->addWidget(block_start_spin, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("活动块数"), block_load_box), 1, 2);
  grid->addWidget(block_count_spin, 1, 3);

  block_load_summary_label = new QLabel(block_load_box);
  block_load_summary_label->setObjectName(QStringLiteral("blockLoadSummaryLabel"));
  block_load_summary_label->setWordWrap(true);
  grid->addWidget(block_load_summary_label, 2, 0, 1, 4);

  block_load_warning_label = colored_label(
      QStringLiteral("非活动块长时间保持OFF会增加微镜偏置风险；实验间歇请进入DMD Idle。"),
      "#b54708", block_load_box);
  block_load_warning_label->setObjectName(QStringLiteral("blockLoadWarningLabel"));
  block_load_warning_label->setWordWrap(true);
  grid->addWidget(block_load_warning_label, 3, 0, 1, 4);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  block_load_apply_btn =
      make_button(QStringLiteral("应用并读回"), "blockLoadApplyButton",
                  QStringLiteral("将GUI目标配置写入DLPC900，再从设备读回确认。"), block_load_box);
  block_load_read_btn = make_button(
      QStringLiteral("读取当前"), "blockLoadReadButton",
      QStringLiteral("只读取DLPC900当前Block Load配置，不写入GUI目标配置。"), block_load_box);
  actions->addWidget(block_load_apply_btn);
  actions->addWidget(block_load_read_btn);
  grid->addLayout(actions, 4, 0, 1, 4);

  block_load_device_label = new QLabel(block_load_box);
  block_load_device_label->setObjectName(QStringLiteral("blockLoadDeviceStatusLabel"));
  block_load_device_label->setWordWrap(true);
  grid->addWidget(block_load_device_label, 5, 0, 1, 4);
  // No read-back has been stored at this point, so this just gives the label its "not read" text.
  _refresh_device_block_load_label();

  // Passing true marks the toggle as an edit by the user, so the page reports a change.
  connect(block_load_enable_check, &QCheckBox::toggled, this,
          [this] { _refresh_block_load_controls(true); });
  connect(block_start_spin, &QSpinBox::valueChanged, this,
          &LUTSequenceEditor::_on_block_start_changed);
  connect(block_count_spin, &QSpinBox::valueChanged, this,
          &LUTSequenceEditor::_on_block_count_changed);
  // The target is read at the moment of the click and sent along. The page does not write to the
  // device itself; the result comes back through set_device_block_load_status.
  connect(block_load_apply_btn, &QPushButton::clicked, this,
          [this] { emit block_load_apply_requested(get_block_load_config()); });
  connect(block_load_read_btn, &QPushButton::clicked, this,
          &LUTSequenceEditor::block_load_read_requested);
}

// Sets up an empty table whose rows are filled lazily: a row's values exist apart from its cell
// widgets, and the connections at the end create the widgets for rows that come into view.
void LUTSequenceEditor::build_table(QWidget* parent) {
  table = new QTableWidget(0, NUM_COLS, parent);
  table->setObjectName(QStringLiteral("sequenceTable"));
  QStringList headers;
  for (const char* header : HEADERS) headers << QString::fromUtf8(header);
  table->setHorizontalHeaderLabels(headers);
  table->setMinimumHeight(190);
  // Values are edited in the widgets placed in the cells, so the table's own item editor stays
  // off.
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->verticalHeader()->setVisible(false);
  // Rows have a set height instead of one fitted to their contents. A row without widgets thus
  // takes as much room as a filled one, and the scroll range does not shift as cells are made.
  table->verticalHeader()->setDefaultSectionSize(38);
  QHeaderView* columns = table->horizontalHeader();
  for (int column = 0; column < NUM_COLS; ++column)
    columns->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  // Overrides the mode set just above for these three columns, which share the width that the
  // others leave. The order of the two loops matters.
  for (int column : {COL_PATTERN, COL_LED, COL_TRIGGER})
    columns->setSectionResizeMode(column, QHeaderView::Stretch);
  // Hidden, not removed: the columns keep their indexes, so the COL_ constants and the header
  // titles stay valid.
  for (int column : {COL_LIGHT_PERCENT, COL_CAMERA, COL_DAQ_MARKER})
    table->setColumnHidden(column, true);
  connect(table, &QTableWidget::currentCellChanged, this,
          &LUTSequenceEditor::_on_table_current_cell_changed);
  // Rows get their cells as they come into view: scrolled to, or shown by a taller table.
  const auto make_cells = [this] { make_cells_in_view(); };
  connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, make_cells);
  // The range changes when rows are added or removed or the table's height changes, which can
  // reveal rows while the scroll value stays the same.
  connect(table->verticalScrollBar(), &QScrollBar::rangeChanged, this, make_cells);
  // The viewport is a widget of its own and gets its own events, so a filter on the table alone
  // would not see them. Both send their events through this page's eventFilter.
  table->viewport()->installEventFilter(this);
  table->installEventFilter(this);
}

// Builds the run controls. Apart from single-stepping, which has to choose a frame, the buttons
// only pass their clicks on as signals for the owner of the page to act on.
void LUTSequenceEditor::build_run_group() {
  run_group = new QGroupBox(QStringLiteral("序列运行控制"), this);
  run_group->setObjectName(QStringLiteral("sequenceRunGroup"));
  auto* layout = new QVBoxLayout(run_group);
  layout->setContentsMargins(12, 8, 12, 10);
  layout->setSpacing(8);

  auto* first = new QHBoxLayout();
  repeat_check = new QCheckBox(QStringLiteral("循环播放(repeat)"), run_group);
  repeat_check->setObjectName(QStringLiteral("repeatCheckBox"));
  // Set before toggled is connected further down, so the default does not count as an edit.
  repeat_check->setChecked(true);
  period_spin = new _FocusWheelSpinBox(run_group);
  period_spin->setObjectName(QStringLiteral("externalTriggerPeriodSpinBox"));
  period_spin->setRange(0, static_cast<int>(MAX_EXTERNAL_TRIGGER_PERIOD_US));
  period_spin->setSingleStep(100);
  // Qt shows this text instead of the number at the spin's minimum, which is 0 here and means that
  // the period is not checked.
  period_spin->setSpecialValueText(QStringLiteral("0（不校验）"));
  period_spin->setSuffix(QStringLiteral(" μs"));
  // valueChanged then waits until the entry is finished. Typing 1500 reports one change, not one
  // each for 1, 15, 150 and 1500.
  period_spin->setKeyboardTracking(false);
  step_label = new QLabel(QStringLiteral("软件单步：未开始"), run_group);
  step_label->setObjectName(QStringLiteral("sequenceStepLabel"));
  step_label->setStyleSheet(QStringLiteral("color: #486581; font-weight: 600;"));
  first->addWidget(repeat_check);
  first->addWidget(new QLabel(QStringLiteral("外部触发预计周期 (μs，0=不校验)"), run_group));
  first->addWidget(period_spin);
  first->addStretch(1);
  first->addWidget(step_label);
  layout->addLayout(first);

  period_warning_label = new QLabel(run_group);
  period_warning_label->setObjectName(QStringLiteral("externalTriggerPeriodWarningLabel"));
  period_warning_label->setStyleSheet(QStringLiteral("color: #b45309; font-weight: bold;"));
  period_warning_label->setWordWrap(true);
  period_warning_label->setVisible(false);
  layout->addWidget(period_warning_label);

  auto* actions = new QHBoxLayout();
  run_btn =
      make_button(QStringLiteral("编译、上传并启动 OTF 序列"), "run_btn",
                  QStringLiteral("编译当前所有帧、上传图像与LUT，并从第一帧启动序列。首次运行或"
                                 "修改序列后使用此按钮；多个1-bit图案会打包为24位复合图。"),
                  run_group);
  // font() returns a copy, so the bold flag takes effect only once the font is set back on the
  // button.
  QFont bold = run_btn->font();
  bold.setBold(true);
  run_btn->setFont(bold);
  start_btn = make_button(
      QStringLiteral("▶ 启动"), "start_btn",
      QStringLiteral("启动已驻留在DLPC900中的序列；Stop后从第一帧开始，不重新编译图案。"),
      run_group);
  pause_btn =
      make_button(QStringLiteral("⏸ 暂停"), "pause_btn",
                  QStringLiteral("暂停序列推进；暂停成功后，本按钮自动变为“继续”。"), run_group);
  stop_btn = make_button(QStringLiteral("⏹ 停止"), "stop_btn",
                         QStringLiteral("停止序列；下一次启动将从第一帧重新开始。"), run_group);
  next_hold_btn = make_button(
      QStringLiteral("⏭ 下一帧并保持"), "next_hold_btn",
      QStringLiteral("第一次点击显示第1帧，之后每次点击推进一帧；不点击时持续保持当前帧。这是软件"
                     "更新OTF LUT，不是物理TRIG_IN_1电平。"),
      run_group);
  actions->addWidget(run_btn, 1);
  for (QPushButton* button : {start_btn, pause_btn, stop_btn, next_hold_btn}) {
    actions->addWidget(button);
  }
  // All five start disabled, so none can send a request until something enables it.
  for (QPushButton* button : {run_btn, start_btn, pause_btn, stop_btn, next_hold_btn})
    button->setEnabled(false);
  layout->addLayout(actions);

  // Both of these are part of what the page reports as its state, so a change to either counts as
  // an edit, just like one in the table.
  connect(repeat_check, &QCheckBox::toggled, this, [this] { _notify_changed(); });
  connect(period_spin, &QSpinBox::valueChanged, this, [this] { _notify_changed(); });
  connect(run_btn, &QPushButton::clicked, this, &LUTSequenceEditor::run_requested);
  connect(start_btn, &QPushButton::clicked, this, &LUTSequenceEditor::start_requested);
  connect(pause_btn, &QPushButton::clicked, this, &LUTSequenceEditor::pause_resume_requested);
  connect(stop_btn, &QPushButton::clicked, this, &LUTSequenceEditor::stop_requested);
  // Goes through a handler, unlike the four above, because the request carries the index of the
  // frame to show.
  connect(next_hold_btn, &QPushButton::clicked, this, [this] { _on_next_hold_clicked(); });
}

// ---- Pattern names and thumbnails ----

void LUTSequenceEditor::set_pattern_names(const QStringList& names) {
  // Stored first, since the refreshes at the end read the new list. With a list cut from 5 names
  // to 3, a row at index 2 keeps it and a row at index 4 goes to 0.
  pattern_names_ = names;
  // Every row's box lists the shared names; replacing them leaves each box without a selection
  // until its row's index is set again. No box reports any of it.
  std::vector<QSignalBlocker> blockers;
  // The blockers live until the function returns, so they cover both the swap of the list and the
  // new indexes set below. A row without cells has no box to silence; its stored index is still
  // corrected.
  for (const auto& row : rows_)
    if (row->has_cells()) blockers.emplace_back(row->cells.pattern);
  pattern_names_model_->setStringList(names);
  for (const auto& row : rows_) {
    // A row keeps its index where it still exists, else takes the first pattern, if any.
    int& index = row->values.pattern_idx;
    // With no names at all the index becomes -1, which pattern_indices_in_view skips.
    if (index < 0 || index >= names.size()) index = names.isEmpty() ? -1 : 0;
    if (row->has_cells()) row->cells.pattern->setCurrentIndex(index);
  }
  // Both maps are keyed by pattern index, so everything from the new size on is dropped: with 3
  // names left, entries 3 and 4 go. Lower entries stay even if their pattern has another name now;
  // new pictures for them arrive through set_pattern_preview_images.
  thumbnails_.erase(thumbnails_.lower_bound(static_cast<int>(names.size())), thumbnails_.end());
  thumbnail_failures_.erase(thumbnail_failures_.lower_bound(static_cast<int>(names.size())),
                            thumbnail_failures_.end());
  _refresh_preview_strip();
  _refresh_guide();
}

// Stores thumbnails and failures so that a pattern has one or the other. Without replace the new
// entries are merged into the old ones, which lets pictures arrive in portions as the strip is
// scrolled.
void LUTSequenceEditor::set_pattern_preview_images(const std::map<int, QImage>& images,
                                                   bool replace,
                                                   const std::map<int, QString>& failures) {
  if (replace) {
    thumbnails_.clear();
    thumbnail_failures_.clear();
  }
  for (const auto& [index, image] : images) {
    // An index without a pattern or a null image is skipped, and what was stored for that index
    // before stays.
    if (index < 0 || index >= pattern_names_.size() || image.isNull()) continue;
    QImage thumbnail = image.convertToFormat(QImage::Format_RGB32);
    // Every stored thumbnail has exactly this size, at the price of the aspect ratio. Fast scaling
    // takes the nearest pixel and does not blend, so a black and white pattern gets no grey edges.
    if (thumbnail.size() != SEQUENCE_THUMBNAIL_SIZE)
      thumbnail =
          thumbnail.scaled(SEQUENCE_THUMBNAIL_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    thumbnails_[index] = thumbnail;
    // A picture clears an earlier failure, and the loop below does the reverse. As failures come
    // second, an index given in both maps ends up as a failure.
    thumbnail_failures_.erase(index);
  }
  for (const auto& [index, message] : failures) {
    if (index < 0 || index >= pattern_names_.size()) continue;
    thumbnail_failures_[index] = message;
    thumbnails_.erase(index);
  }
  _refresh_preview_strip();
}

// The set removes duplicates and sorts: frames in view with patterns 5, 2, 5, 2 give 2, 5. Rows
// without a pattern (index -1) are left out.
QList<int> LUTSequenceEditor::pattern_indices_in_view() const {
  std::set<int> indexes;
  const auto [first, last] = preview_strip->frames_in_view();
  // The range includes its last frame. It is cut to the existing rows, because the strip may still
  // report a view from before rows were deleted; with no rows the bound is -1.
  for (int frame = first; frame <= std::min(last, row_count() - 1); ++frame)
    if (const int index = rows_[static_cast<size_t>(frame)]->values.pattern_idx; index >= 0)
      indexes.insert(index);
  return QList<int>(indexes.begin(), indexes.end());
}

// A pattern whose preview failed does not count as missing. Otherwise each movement of the strip
// would request it again, with the same outcome.
QList<int> LUTSequenceEditor::missing_pattern_preview_indices() const {
  QList<int> missing;
  for (const int index : pattern_indices_in_view())
    if (index < pattern_names_.size() && !thumbnails_.contains(index) &&
        !thumbnail_failures_.contains(index))
      missing << index;
  return missing;
}

// Only signals the need. The receiver can ask missing_pattern_preview_indices for the list and
// answer through set_pattern_preview_images; until it does, further scrolling emits the signal
// again.
void LUTSequenceEditor::on_preview_view_changed() {
  if (!missing_pattern_preview_indices().isEmpty()) emit pattern_previews_wanted();
}

// The pair is the first row and the number of rows, not the first and the last row.
std::pair<int, int> LUTSequenceEditor::preview_active_rows() const {
  const DmdBlockLoadConfig target = get_block_load_config();
  return {target.first_active_row(), target.active_row_count()};
}

// ---- Block load ----

DmdBlockLoadConfig LUTSequenceEditor::get_block_load_config() const {
  // Put together from the widgets on every call, so there is no second copy to keep in step. The
  // spin values go in even while the feature is off.
  return DmdBlockLoadConfig(block_load_enable_check->isChecked(), block_start_spin->value(),
                            block_count_spin->value());
}

void LUTSequenceEditor::set_block_load_config(const DmdBlockLoadConfig& config) {
  apply_block_load_config(config);
}

// The mapping is converted before any widget is touched, so an exception from from_dict leaves the
// current target as it was.
void LUTSequenceEditor::set_block_load_config(const support::Value& config) {
  apply_block_load_config(DmdBlockLoadConfig::from_dict(config));
}

// Sets all three widgets and then refreshes once. Without the blockers each setter would run its
// handler against a half-applied target, and a row exposure raised to the minimum of such a target
// would stay raised. The suspend object lives on through the refresh, unlike in
// apply_intensity_config.
void LUTSequenceEditor::apply_block_load_config(const DmdBlockLoadConfig& config) {
  ApplyingState suspend(*this);
  {
    const QSignalBlocker enable(block_load_enable_check);
    const QSignalBlocker start(block_start_spin);
    const QSignalBlocker count(block_count_spin);
    block_load_enable_check->setChecked(config.enabled());
    block_start_spin->setValue(config.start_block());
    block_count_spin->setValue(config.block_count());
  }
  _refresh_block_load_controls(false);
}

// Only decides whether the target can be edited. The target itself stays, and a reduced one
// remains visible outside expert mode.
void LUTSequenceEditor::set_block_load_expert_available(bool available) {
  block_load_expert_ = available;
  _refresh_block_load_controls(false);
}

// Applies to the two device buttons alone; the target can still be edited while they are disabled.
void LUTSequenceEditor::set_block_load_actions_enabled(bool enabled) {
  block_load_actions_enabled_ = enabled;
  _refresh_block_load_controls(false);
}

// Keeps start + count within the array when the start moves. With 15 blocks and count 15, a start
// of 12 lowers the count to 3.
void LUTSequenceEditor::_on_block_start_changed(int start) {
  if (block_count_spin->value() > DLP6500_DMD_BLOCKS - start) {
    // The count's own change finishes the work.
    block_count_spin->setValue(DLP6500_DMD_BLOCKS - start);
    // Setting the count has already run _on_block_count_changed, which found the pair valid and
    // refreshed. Carrying on here would refresh and report the same edit twice.
    return;
  }
  _refresh_block_load_controls(true);
}

// The mirror of _on_block_start_changed: the value just edited wins and the other gives way. With
// start 12, a count of 10 moves the start to 5, and the start's handler then does the refresh.
void LUTSequenceEditor::_on_block_count_changed(int count) {
  if (block_start_spin->value() > DLP6500_DMD_BLOCKS - count) {
    block_start_spin->setValue(DLP6500_DMD_BLOCKS - count);
    return;
  }
  _refresh_block_load_controls(true);
}

// Brings everything that depends on the target up to date: the box, both status texts, the
// exposure minimum of the rows, the PWM hint and the preview. Pass notify as true only for edits
// by the user. Even with false a change is reported if a row's exposure had to be raised.
void LUTSequenceEditor::_refresh_block_load_controls(bool notify) {
  const DmdBlockLoadConfig target = get_block_load_config();
  const bool expert = block_load_expert_;
  // A reduced target shows the box outside expert mode too, with its inputs disabled, so a setting
  // that switches off part of the array is not hidden from the operator.
  block_load_box->setVisible(expert || target.reduced());
  block_load_enable_check->setEnabled(expert);
  block_start_spin->setEnabled(expert && block_load_enable_check->isChecked());
  block_count_spin->setEnabled(expert && block_load_enable_check->isChecked());
  block_load_warning_label->setVisible(target.reduced());
  for (QPushButton* button : {block_load_apply_btn, block_load_read_btn}) {
    button->setVisible(expert);
    button->setEnabled(expert && block_load_actions_enabled_);
  }
  if (target.reduced()) {
    block_load_summary_label->setText(utf8(format(
        "GUI目标配置：起始块 %d，活动块数 %d；物理有效区为DMD行 %d～%d （1920×%d，%s个活动微镜）；"
        "1-bit最小曝光/触发延时 %d μs。序列预览会将有效区外显示为黑色。",
        target.effective_start_block(), target.effective_block_count(), target.first_active_row(),
        target.last_active_row(), target.active_row_count(),
        format_value(target.active_mirror_count(), ","), target.minimum_1bit_exposure_us())));
    block_load_summary_label->setStyleSheet(QStringLiteral("color: #b54708; font-weight: 600;"));
  } else {
    block_load_summary_label->setText(QStringLiteral(
        "GUI目标配置：起始块0，活动块数15；安全默认使用全部15块、1920×1080、2,073,600个活动微镜；"
        "1-bit最小曝光/触发延时105 μs。"));
    block_load_summary_label->setStyleSheet(QStringLiteral("color: #486581;"));
  }
  // The read-back label says whether device and target agree, so it depends on the target as well
  // as on the device.
  _refresh_device_block_load_label();
  // Every row's exposure minimum follows the target; an exposure raised to it is an edit.
  bool raised = false;
  for (const auto& row : rows_) {
    // The minimum depends on the row's bit depth as well as on the target. Exposures are only ever
    // raised here: one lifted for one target does not fall back when a later target would allow
    // less.
    const int minimum = minimum_exposure_us(row->values.bit_depth, target);
    if (row->values.exposure_us < minimum) {
      row->values.exposure_us = minimum;
      raised = true;
    }
    if (row->has_cells()) {
      // setMinimum moves a spin box that is below the new minimum up to it and emits valueChanged.
      // The row's value has been raised already, so the signal is held back and the rows are
      // reported together at the end.
      const QSignalBlocker blocker(row->cells.exposure);
      row->cells.exposure->setMinimum(minimum);
    }
  }
  // The PWM hint multiplies the 1-bit minimum of the target by the slot count, so it has to be
  // rebuilt here.
  _refresh_intensity_controls();
  _refresh_preview_strip();
  // Sent on every refresh, also when the number is the same as before, so receivers must cope with
  // repeats.
  emit block_load_changed(target.minimum_1bit_exposure_us());
  if (notify || raised) _notify_changed();
}

void LUTSequenceEditor::set_device_block_load_status(const DmdBlockLoadConfig& status,
                                                     const QString& error) {
  show_device_block_load(status, error);
}

// All overloads end here. The status is stored next to an error, but while an error is set the
// label shows only the error; an empty error text clears the previous one.
void LUTSequenceEditor::show_device_block_load(const std::optional<DmdBlockLoadConfig>& status,
                                               const QString& error) {
  device_block_load_ = status;
  if (error.isEmpty())
    device_block_load_error_.reset();
  else
    device_block_load_error_ = error;
  _refresh_device_block_load_label();
}

// Takes the raw mapping from the controller and works on a copy of it. No mapping means no
// read-back, and the label then says "not read" unless an error is given.
void LUTSequenceEditor::set_device_block_load_status(const std::optional<support::Map>& status,
                                                     const QString& error) {
  std::optional<DmdBlockLoadConfig> config;
  if (status) {
    support::Map mapping = *status;
    if (!mapping.contains("enabled")) {
      // The controller reports a strip; the full array is the feature switched off.
      const support::Value* start = mapping.find("start_block");
      // A missing start counts as 0 and a missing count as all blocks. Start 0 with count 15 thus
      // gives enabled = false, and start 3 with count 5 gives true.
      const support::Value* count = mapping.find("block_count");
      const bool full =
          (start ? support::py_int(*start) : 0) == 0 &&
          (count ? support::py_int(*count) : DLP6500_DMD_BLOCKS) == DLP6500_DMD_BLOCKS;
      mapping.set("enabled", !full);
    }
    config = DmdBlockLoadConfig::from_dict(support::Value(mapping));
  }
  show_device_block_load(config, error);
}

// Chooses one of three texts in order of precedence: the error, then "not read", then the
// comparison with the target.
void LUTSequenceEditor::_refresh_device_block_load_label() {
  QString text;
  const char* color = "#6b7280";
  if (device_block_load_error_) {
    text = QStringLiteral("设备实际读回：失败 — ") + *device_block_load_error_;
    color = "#b91c1c";
  } else if (!device_block_load_) {
    text = QStringLiteral("设备实际读回：未读取");
  } else {
    const DmdBlockLoadConfig& actual = *device_block_load_;
    const DmdBlockLoadConfig target = get_block_load_config();
    // Compares the effective ranges, not the raw fields, so the verdict is about the blocks in use
    // and not about how the two configurations express them.
    const bool match = actual.effective_start_block() == target.effective_start_block() &&
                       actual.effective_block_count() == target.effective_block_count();
    text = utf8(format(
        "%s 设备实际读回：起始块 %d，活动块数 %d，物理行 %d～%d （1920×%d，%s个活动微镜）；%s。",
        match ? "✓" : "⚠", actual.effective_start_block(), actual.effective_block_count(),
        actual.first_active_row(), actual.last_active_row(), actual.active_row_count(),
        format_value(actual.active_mirror_count(), ","),
        match ? "与GUI目标配置一致" : "与GUI目标配置不一致"));
    color = match ? "#15803d" : "#b45309";
  }
  block_load_device_label->setText(text);
  block_load_device_label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(color)));
}

// ---- Grey-level strategy ----

IntensityOutputConfig LUTSequenceEditor::intensity_config_from_combos() const {
  // Converts the data of the selected items without checking the combination; get_intensity_config
  // adds the check for callers outside.
  IntensityOutputConfig config;
  config.mode = intensity_output_mode_from_value(
      intensity_mode_combo->currentData().toString().toStdString());
  config.halftone_algorithm =
      halftone_algorithm_from_value(halftone_combo->currentData().toString().toStdString());
  config.pwm_slots = pwm_slots_combo->currentData().toInt();
  config.pwm_strategy =
      temporal_pwm_strategy_from_value(pwm_strategy_combo->currentData().toString().toStdString());
  return config;
}

IntensityOutputConfig LUTSequenceEditor::get_intensity_config() const {
  IntensityOutputConfig config = intensity_config_from_combos();
  config.validate();
  return config;
}

void LUTSequenceEditor::set_intensity_config(const IntensityOutputConfig& config) {
  // Checked before any box changes, so a rejected configuration leaves the current selection in
  // place.
  config.validate();
  apply_intensity_config(config);
}

void LUTSequenceEditor::set_intensity_config(const support::Value& config) {
  apply_intensity_config(IntensityOutputConfig::from_dict(config));
}

void LUTSequenceEditor::apply_intensity_config(const IntensityOutputConfig& config) {
  {
    // Scoped to the selections alone. The boxes are not blocked, so each one that changes still
    // runs its handler while suspend is alive; the refresh and the one report that counts follow
    // after the scope.
    ApplyingState suspend(*this);
    const auto select = [](QComboBox* combo, const QVariant& data) {
      const int index = combo->findData(data);
      // A value without an item leaves the box as it is: the slot list has 2, 4, 8 and 16, so 6
      // would change nothing.
      if (index >= 0) combo->setCurrentIndex(index);
    };
    // The length is passed along with the pointer, so the conversion does not depend on a
    // terminating zero after the text.
    select(intensity_mode_combo, QString::fromUtf8(to_value(config.mode).data(),
                                                   static_cast<int>(to_value(config.mode).size())));
    select(halftone_combo,
           QString::fromUtf8(to_value(config.halftone_algorithm).data(),
                             static_cast<int>(to_value(config.halftone_algorithm).size())));
    select(pwm_slots_combo, config.pwm_slots);
    select(pwm_strategy_combo,
           QString::fromUtf8(to_value(config.pwm_strategy).data(),
                             static_cast<int>(to_value(config.pwm_strategy).size())));
  }
  _refresh_intensity_controls();
  // Reports a change even if the new configuration equals the old one.
  _notify_changed();
}

void LUTSequenceEditor::_on_intensity_combo_changed() {
  _refresh_intensity_controls();
  _notify_changed();
}

// Shows just the boxes that matter for the chosen mode and explains that mode in the hint. The
// hidden boxes keep their selection, which still goes into the configuration.
void LUTSequenceEditor::_refresh_intensity_controls() {
  const QString mode = intensity_mode_combo->currentData().toString();
  const bool halftone = mode == QLatin1String("spatial_halftone");
  const bool pwm = mode == QLatin1String("temporal_pwm");
  halftone_label->setVisible(halftone);
  halftone_combo->setVisible(halftone);
  for (QWidget* widget :
       {static_cast<QWidget*>(pwm_slots_label), static_cast<QWidget*>(pwm_slots_combo),
        static_cast<QWidget*>(pwm_strategy_label), static_cast<QWidget*>(pwm_strategy_combo)})
    widget->setVisible(pwm);
  if (pwm) {
    // Each slot is a 1-bit exposure of its own, so the shortest logical exposure is the slot count
    // times the 1-bit minimum. With 8 slots and 105 μs that is 840 μs, with 9 levels.
    const int slot_count = pwm_slots_combo->currentData().toInt();
    const int minimum_1bit = get_block_load_config().minimum_1bit_exposure_us();
    intensity_hint_label->setText(
        QStringLiteral("时间 PWM 将每个逻辑帧展开为 %1 个 1-bit 子帧，可表达 %2 "
                       "个占空比等级；每个逻辑曝光至少 %3 μs（每槽%4 "
                       "μs）。触发/相机/DAQ 标记仅绑定第一个子帧，暗时间绑定最后一个子帧。")
            .arg(slot_count)
            .arg(slot_count + 1)
            .arg(slot_count * minimum_1bit)
            .arg(minimum_1bit));
  } else if (halftone) {
    intensity_hint_label->setText(
        QStringLiteral("空间半色调把每个灰度图案转换为一个 1-bit 点阵；序列表中的位深会在编译时强制"
                       "为 1。较小 ROI 的实际占空比量化误差较大，需在样品面实测。"));
  } else {
    intensity_hint_label->setText(
        QStringLiteral("原生方式保留序列表位深（1～8 bit），由 DLPC900 按位权调制；1-bit "
                       "行仍只有开/关。"));
  }
}

// ---- Summary, guide and optical line ----

void LUTSequenceEditor::_refresh_summary(const EntriesRead& read) {
  // Comes before the early return, because an empty table is the very case in which the guide has
  // to appear.
  _refresh_guide();
  if (rows_.empty()) {
    summary_label->setText(QStringLiteral("尚未添加帧 · 点击“+ 添加帧”开始编排"));
    return;
  }
  // Summed in 64 bits, since the microseconds of a long sequence can exceed the range of an int.
  std::int64_t total_us = 0;
  for (const auto& row : rows_) total_us += row_total_us(row->values);
  QString capacity;
  // If the rows could not be read there are no usable entries, so the reason takes the place of
  // the capacity text.
  if (read.error) {
    capacity = QStringLiteral("预检：") + *read.error;
  } else {
    try {
      // Checking the configuration or computing the capacity can throw for settings the operator
      // is still editing. The two error types become text in the label, so an unfinished edit does
      // not break the refresh.
      capacity =
          sequence_capacity_text(read.entries, get_intensity_config(), get_block_load_config());
    } catch (const ValueError& error) {
      capacity = QStringLiteral("预检：") + utf8(error.what());
    } catch (const TypeError& error) {
      capacity = QStringLiteral("预检：") + utf8(error.what());
    }
  }
  // The count and the period are those of the table rows, before PWM expands them; 1234567 μs
  // shows as 1,234.567 ms. The last arg() fills both remaining places in one pass, so a percent
  // sign followed by a digit in the capacity text is not taken for a placeholder.
  summary_label->setText(
      QStringLiteral("%1/%2 帧（逻辑）· 周期 %3 ms · %4")
          .arg(row_count())
          .arg(MAX_LUT_ENTRIES)
          .arg(utf8(format_value(static_cast<double>(total_us) / 1000.0, ",.3f")), capacity));
}

// Visible only while the table is empty, but the text is set in either case, so it is right as
// soon as the last row is deleted.
void LUTSequenceEditor::_refresh_guide() {
  guide_frame->setVisible(rows_.empty());
  if (!pattern_names_.isEmpty()) {
    guide_label->setText(
        QStringLiteral("已准备 %1 个图案：① 点击“+ 添加帧”；② "
                       "在“图案”列选择本帧图案；③ "
                       "设置曝光、暗时间和触发模式。每点击一次“+ 添加帧”就增加一帧。")
            .arg(pattern_names_.size()));
    guide_btn->setText(QStringLiteral("查看/编辑图案"));
  } else {
    guide_label->setText(
        QStringLiteral("开始编排：① 先到“图案设计”创建或导入至少一个图案；② 返回本页点击“+ "
                       "添加帧”；③ 在“图案”列选择图案并设置曝光和触发。"));
    guide_btn->setText(QStringLiteral("去图案设计创建图案"));
  }
}

void LUTSequenceEditor::set_optical_summary(const QString& text, bool warning) {
  optical_label->setText(text);
  optical_label->setStyleSheet(
      QStringLiteral("color: %1;")
          .arg(warning ? QLatin1String("#b54708") : QLatin1String("#486581")));
}

// ---- Software single-stepping ----

void LUTSequenceEditor::_on_next_hold_clicked() {
  const int count = row_count();
  // With no rows there is no frame to show, and the modulo below would divide by zero if a frame
  // were still held.
  if (count == 0) return;
  // Wraps round: with 4 rows, frame 3 is followed by frame 0, and with nothing held the first
  // click asks for frame 0. held_frame_ changes only in set_held_frame, so a request that is not
  // confirmed there is repeated by the next click.
  emit next_hold_requested(held_frame_ ? (*held_frame_ + 1) % count : 0);
}

// Records the frame that is now on display. An empty table rejects every index; the max() in the
// message keeps its upper bound from reading -1.
void LUTSequenceEditor::set_held_frame(int frame_index) {
  const int count = row_count();
  if (frame_index < 0 || frame_index >= count)
    throw ValueError(
        format("held frame index must be 0..%d, got %d", std::max(0, count - 1), frame_index));
  held_frame_ = frame_index;
  step_label->setText(QStringLiteral("当前保持：帧 %1/%2").arg(frame_index + 1).arg(count));
  // Selects the held row and keeps the operator's column. currentColumn() is -1 when no cell is
  // current, and column 0 is used then.
  table->setCurrentCell(frame_index, std::max(0, table->currentColumn()));
}

// After this the next click starts again at frame 0. The selection in the table stays where it is.
void LUTSequenceEditor::reset_held_frame() {
  held_frame_.reset();
  step_label->setText(QStringLiteral("软件单步：未开始"));
}

}  // namespace dlpc900::gui
