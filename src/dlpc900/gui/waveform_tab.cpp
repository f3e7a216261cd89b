/*
 * Keeps the waveform library and its on-screen list in step, row for row, and moves one entry at a
 * time through the editor. show_waveform fills the widgets from library_, and commit_editor reads
 * them back, validates a copy and stores it, after which preview and summary are redrawn from the
 * stored entry. Programmatic widget changes raise the same signals as the operator's, so loading_
 * is set around them to keep commit_editor and the list handler quiet. Handlers that need the
 * latest edit call commit_editor before they touch library_, and those that change the library end
 * with announce_library_change.
 */
#include "dlpc900/gui/waveform_tab.hpp"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <filesystem>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/pulse_table_model.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/waveform_preview.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/random.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {

namespace {

using domain::AdvancedWaveform;
using domain::WaveformTarget;

// Takes a Python-style format spec: "," turns 10000 into "10,000", and ",.3f" turns 19.0 into
// "19.000".
QString grouped(const support::FormatArg& value, std::string_view spec) {
  return utf8(support::format_value(value, spec));
}

std::filesystem::path to_path(const QString& path) {
  return std::filesystem::path(path.toStdString());
}

constexpr std::int64_t MAX_SEGMENT = domain::MAX_SEGMENT_US;
constexpr std::size_t MAX_WAVEFORM_NAME_CHARS = 256;
const char* const SUMMARY_STYLE = "color: #486581;";
const char* const INVALID_STYLE = "color: #b42318;";

// Handed to RecordTexts::text in name_or as the function that turns typed text into a name.
std::string stripped(const QString& text) { return support::py_strip(text.toStdString()); }

// The name the field gives its waveform: the stored name while the field still shows it, else the
// typed name stripped, or `fallback` when nothing is left of it.
std::string name_or(const RecordTexts& shown, const QLineEdit* field, const std::string& fallback) {
  const std::string name = shown.text(field, stripped);
  return name.empty() ? fallback : name;
}

// " Copy" appended, shortening the base so the copy still fits the name limit.
std::string copy_name(const std::string& name) {
  // The suffix is plain ASCII, so its byte size is also its character count: 5. The base is cut to
  // 256 - 5 = 251 characters, and the cut goes through char_prefix so that it counts characters,
  // not bytes.
  static const std::string suffix = " Copy";
  return support::char_prefix(name, MAX_WAVEFORM_NAME_CHARS - suffix.size()) + suffix;
}

}  // namespace

// "Random" here means "not all equal", judged from the pulses themselves and not from how they
// were generated, so a hand-edited pulse train can also read 是.
QString waveform_summary(const AdvancedWaveform& waveform) {
  const auto& pulses = waveform.pulses;
  bool random_width = false;
  // front() is evaluated inside the loop only, so an empty list never reaches it. Widths 1000,
  // 1000, 1200 set the flag; one pulse alone cannot.
  for (const auto& pulse : pulses) random_width |= pulse.width_us != pulses.front().width_us;
  // The first delay is the initial delay, so intervals compare from the third pulse on.
  bool random_interval = false;
  // Delays 0, 1000, 1000 count as fixed although the first differs. With fewer than three pulses
  // there is at most one interval, the loop does not run and the answer is 否.
  for (size_t i = 2; i < pulses.size(); ++i)
    random_interval |= pulses[i].delay_before_us != pulses[1].delay_before_us;
  const auto flag = [](bool on) { return on ? QStringLiteral("是") : QStringLiteral("否"); };
  // The texts go into one arg() call, which replaces all markers in a single pass, so a value is
  // not searched for markers itself. Times are stored in microseconds: a cycle of 19000 shows as
  // "19.000" ms and a total of 57000 as "0.057" s.
  return QStringLiteral(
             "%1 个脉冲 · 周期 %2 ms · 重复 %3 次 · 总时长 %4 s · 随机脉宽 %5 · "
             "随机间隔 %6 · SHA-256 %7…")
      .arg(grouped(static_cast<std::int64_t>(pulses.size()), ","),
           grouped(static_cast<double>(waveform.cycle_us()) / 1000.0, ",.3f"),
           grouped(waveform.repeat_count, ","),
           grouped(static_cast<double>(waveform.total_us()) / 1e6, ",.6g"), flag(random_width),
           flag(random_interval), utf8(domain::waveform_fingerprint(waveform).substr(0, 12)));
}

// build_ui has to come first, because appending and selecting use its widgets. The list type is
// registered as a metatype so that waveforms_changed can also cross queued connections. Neither
// append_waveform nor select_waveform announces anything, so construction emits no
// waveforms_changed.
AdvancedWaveformTab::AdvancedWaveformTab(QWidget* parent) : Page(parent) {
  qRegisterMetaType<AdvancedWaveformList>();
  build_ui();
  loading_ = true;
  append_waveform(domain::generate_pulse_train(support::uuid4_hex(), "Waveform 1",
                                               WaveformTarget::EXTERNAL_LIGHT,
                                               domain::PulseTrainSpec{}));
  loading_ = false;
  select_waveform(0);
}

void AdvancedWaveformTab::build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content takes the viewport's width, which lets the word-wrapped labels wrap instead of
  // forcing a sideways scroll.
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  scroll->setWidget(content);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(12, 10, 12, 16);
  layout->setSpacing(10);

  auto* intro = new QLabel(
      QStringLiteral(
          "高级波形：生成固定或随机脉宽/随机间隔 Pulse Train，以可编辑脉冲表和阶梯图预览，"
          "并支持 CSV / AWF 导入导出。波形必须由支持硬件缓冲的真实光源或 DAQ 适配器在 "
          "Arm 阶段预装载；本页不会在 PC 上用软件延时模拟微秒级输出。"),
      content);
  intro->setObjectName(QStringLiteral("waveform_intro"));
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("color: #b45309;"));
  layout->addWidget(intro);

  auto* splitter = new QSplitter(Qt::Horizontal, content);
  splitter->addWidget(build_library_group());
  auto* right = new QWidget(splitter);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  right_layout->addWidget(build_properties_group());
  right_layout->addWidget(build_generator_group());
  right_layout->addStretch(1);
  splitter->addWidget(right);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 3);
  layout->addWidget(splitter);

  // The table group connects its selection to the preview, which is created just below. That
  // lambda reads the member when it runs, so no pulse row may become current before the preview
  // exists.
  layout->addWidget(build_table_group());

  preview = new WaveformPreview(content);
  preview->setObjectName(QStringLiteral("waveform_preview"));
  layout->addWidget(preview);

  summary_label = new QLabel(content);
  summary_label->setObjectName(QStringLiteral("waveform_summary"));
  summary_label->setWordWrap(true);
  summary_label->setStyleSheet(QString::fromUtf8(SUMMARY_STYLE));
  layout->addWidget(summary_label);

  auto* files = new QHBoxLayout();
  import_btn = named_button(content, "导入 CSV / AWF…", "waveform_import_btn");
  export_csv_btn = named_button(content, "导出 CSV…", "waveform_export_csv_btn");
  export_awf_btn = named_button(content, "导出 AWF…", "waveform_export_awf_btn");
  files->addWidget(import_btn);
  files->addWidget(export_csv_btn);
  files->addWidget(export_awf_btn);
  files->addStretch(1);
  layout->addLayout(files);

  connect(import_btn, &QPushButton::clicked, this, &AdvancedWaveformTab::_on_import_clicked);
  // The lambda drops the checked flag that clicked carries. Connected directly, the handler would
  // receive that flag as its awf argument.
  connect(export_csv_btn, &QPushButton::clicked, this, [this] { _on_export_clicked(false); });
  connect(export_awf_btn, &QPushButton::clicked, this, [this] { _on_export_clicked(true); });
  connect(preview, &WaveformPreview::pulse_selected, this, &AdvancedWaveformTab::select_pulse_row);
}

QWidget* AdvancedWaveformTab::build_library_group() {
  auto* group = new QGroupBox(QStringLiteral("波形库"), this);
  auto* layout = new QVBoxLayout(group);
  library_list = new QListWidget(group);
  library_list->setObjectName(QStringLiteral("waveform_library_list"));
  layout->addWidget(library_list);
  auto* buttons = new QHBoxLayout();
  new_btn = named_button(group, "+ 新建", "waveform_new_btn");
  copy_btn = named_button(group, "复制", "waveform_copy_btn");
  delete_btn = named_button(group, "- 删除", "waveform_delete_btn");
  buttons->addWidget(new_btn);
  buttons->addWidget(copy_btn);
  buttons->addWidget(delete_btn);
  layout->addLayout(buttons);

  // This signal also fires when code changes the current row, so every such change that must not
  // reload the editor runs with loading_ set.
  connect(library_list, &QListWidget::currentRowChanged, this,
          &AdvancedWaveformTab::_on_library_row_changed);
  connect(new_btn, &QPushButton::clicked, this, &AdvancedWaveformTab::_on_new_clicked);
  connect(copy_btn, &QPushButton::clicked, this, &AdvancedWaveformTab::_on_copy_clicked);
  connect(delete_btn, &QPushButton::clicked, this, &AdvancedWaveformTab::_on_delete_clicked);
  return group;
}

QWidget* AdvancedWaveformTab::build_properties_group() {
  auto* group = new QGroupBox(QStringLiteral("波形属性"), this);
  auto* layout = new QGridLayout(group);
  name_edit = new QLineEdit(group);
  name_edit->setObjectName(QStringLiteral("waveform_name_edit"));
  target_combo = new ClickArmedWheelComboBox(group);
  target_combo->setObjectName(QStringLiteral("waveform_target_combo"));
  // Each item carries the target's stored text as its data. commit_editor and show_waveform go
  // through that data and not through the label or position, so labels can be reworded freely;
  // show_nothing does rely on index 0 existing.
  const std::pair<WaveformTarget, const char*> targets[] = {
      {WaveformTarget::EXTERNAL_LIGHT, "外部光源强度（%）"},
      {WaveformTarget::DAQ_ANALOG, "DAQ 模拟输出（%）"},
      {WaveformTarget::TTL_GATE, "TTL 门控（0/100%）"}};
  for (const auto& [target, label] : targets)
    target_combo->addItem(QString::fromUtf8(label),
                          utf8(std::string(domain::waveform_target_value(target))));
  repeat_spin = make_click_armed_spin(group, "waveform_repeat_spin", 1,
                                      static_cast<int>(domain::MAX_REPEAT_COUNT), 1);
  layout->addWidget(new QLabel(QStringLiteral("名称"), group), 0, 0);
  layout->addWidget(name_edit, 0, 1);
  layout->addWidget(new QLabel(QStringLiteral("输出目标"), group), 1, 0);
  layout->addWidget(target_combo, 1, 1);
  layout->addWidget(new QLabel(QStringLiteral("重复次数"), group), 2, 0);
  layout->addWidget(repeat_spin, 2, 1);

  // The name is committed when editing finishes (Enter or loss of focus), not at each keystroke,
  // while target and repeat count commit at each change. The connections come after the initial
  // values are set, so building the group commits nothing.
  connect(name_edit, &QLineEdit::editingFinished, this, &AdvancedWaveformTab::commit_editor);
  connect(target_combo, &QComboBox::currentIndexChanged, this, &AdvancedWaveformTab::commit_editor);
  connect(repeat_spin, &QSpinBox::valueChanged, this, &AdvancedWaveformTab::commit_editor);
  return group;
}

QWidget* AdvancedWaveformTab::build_generator_group() {
  auto* group =
      new QGroupBox(QStringLiteral("Pulse Train 生成器（最小值=最大值时为固定参数）"), this);
  auto* layout = new QGridLayout(group);
  // Spin boxes work in int, so the 64-bit segment limit is narrowed here and has to fit in an int.
  const int segment = static_cast<int>(MAX_SEGMENT);
  // The generator's fields are not connected to commit_editor. Changing them has no effect on the
  // waveform until _on_generate_clicked collects them into a spec.
  pulse_count_spin =
      make_click_armed_spin(group, "waveform_pulse_count_spin", 1, domain::MAX_WAVEFORM_PULSES, 10);
  amplitude_spin = new ClickArmedWheelDoubleSpinBox(group);
  amplitude_spin->setObjectName(QStringLiteral("waveform_amplitude_spin"));
  amplitude_spin->setDecimals(3);
  amplitude_spin->setRange(0.0, 100.0);
  amplitude_spin->setValue(100.0);
  amplitude_spin->setSuffix(QStringLiteral(" %"));
  initial_delay_spin =
      make_click_armed_spin(group, "waveform_initial_delay_spin", 0, segment, 0, " μs");
  // A width starts at 1 μs, so a pulse has a length, while an interval may be 0, which puts pulses
  // back to back. Minimum and maximum are separate fields, and the generator receives them as
  // entered.
  width_min_spin = make_click_armed_spin(group, "waveform_width_min_spin", 1, segment, 1000, " μs");
  width_max_spin = make_click_armed_spin(group, "waveform_width_max_spin", 1, segment, 1000, " μs");
  interval_min_spin =
      make_click_armed_spin(group, "waveform_interval_min_spin", 0, segment, 1000, " μs");
  interval_max_spin =
      make_click_armed_spin(group, "waveform_interval_max_spin", 0, segment, 1000, " μs");
  seed_spin = make_click_armed_spin(group, "waveform_seed_spin", 0, 2147483647, 1);
  const std::pair<const char*, QWidget*> inputs[] = {
      {"脉冲数", pulse_count_spin},     {"幅值", amplitude_spin},
      {"初始延时", initial_delay_spin}, {"最小脉宽", width_min_spin},
      {"最大脉宽", width_max_spin},     {"最小间隔", interval_min_spin},
      {"最大间隔", interval_max_spin},  {"随机种子", seed_spin}};
  // Eight inputs fill two rows of four label and field pairs. Input 5 lands in row 5 / 4 = 1, its
  // label in column (5 % 4) * 2 = 2 and its field in column 3. The bound must match the array
  // above, and the button below spans the same 4 * 2 = 8 columns.
  for (int i = 0; i < 8; ++i) {
    const int row = i / 4;
    const int column = (i % 4) * 2;
    layout->addWidget(new QLabel(QString::fromUtf8(inputs[i].first), group), row, column);
    layout->addWidget(inputs[i].second, row, column + 1);
  }
  generate_btn = named_button(group, "生成并替换当前波形", "waveform_generate_btn");
  generate_btn->setProperty("variant", QStringLiteral("primary"));
  layout->addWidget(generate_btn, 2, 0, 1, 8);
  connect(generate_btn, &QPushButton::clicked, this, &AdvancedWaveformTab::_on_generate_clicked);
  return group;
}

QWidget* AdvancedWaveformTab::build_table_group() {
  auto* group = new QGroupBox(
      QStringLiteral("图形化编辑（表格数值修改会实时更新阶梯图；点击阶梯脉冲可定位行）"), this);
  auto* layout = new QVBoxLayout(group);
  pulse_model = new PulseTableModel(this);
  pulse_table = new QTableView(group);
  pulse_table->setObjectName(QStringLiteral("waveform_pulse_table"));
  // setModel gives the view its selection model, so the currentRowChanged connection further down
  // has to come after it. Setting another model later would replace the selection model and leave
  // the preview unconnected.
  pulse_table->setModel(pulse_model);
  // A cell opened and left alone keeps its pulse's number, finer than the editor's decimals.
  pulse_table->setItemDelegate(new RecordCellDelegate(pulse_table));
  pulse_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  pulse_table->setSelectionMode(QAbstractItemView::SingleSelection);
  pulse_table->setAlternatingRowColors(true);
  // The "#" column numbers the pulses.
  pulse_table->verticalHeader()->hide();
  pulse_table->horizontalHeader()->setStretchLastSection(true);
  pulse_table->setMinimumHeight(220);
  layout->addWidget(pulse_table);
  auto* buttons = new QHBoxLayout();
  add_pulse_btn = named_button(group, "+ 添加脉冲", "waveform_add_pulse_btn");
  remove_pulse_btn = named_button(group, "- 删除脉冲", "waveform_remove_pulse_btn");
  move_up_btn = named_button(group, "↑ 上移", "waveform_move_up_btn");
  move_down_btn = named_button(group, "↓ 下移", "waveform_move_down_btn");
  for (QPushButton* b : {add_pulse_btn, remove_pulse_btn, move_up_btn, move_down_btn})
    buttons->addWidget(b);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  // Table edits reach the library by this route: the model changes first, then commit_editor reads
  // the whole pulse list back from it.
  connect(pulse_model, &PulseTableModel::content_changed, this,
          &AdvancedWaveformTab::commit_editor);
  connect(pulse_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // An invalid index means that no row is current, which clears the preview's mark.
            preview->set_selected_pulse(current.isValid() ? current.row() : -1);
          });
  connect(add_pulse_btn, &QPushButton::clicked, this, &AdvancedWaveformTab::_on_add_pulse_clicked);
  connect(remove_pulse_btn, &QPushButton::clicked, this,
          &AdvancedWaveformTab::_on_remove_pulse_clicked);
  connect(move_up_btn, &QPushButton::clicked, this, [this] { _on_move_clicked(-1); });
  connect(move_down_btn, &QPushButton::clicked, this, [this] { _on_move_clicked(1); });
  return group;
}

// List rows and library_ indexes are the same numbers, but the two containers are changed in
// separate steps. The check against library_ keeps a row that exists in the list alone from being
// used as an index.
int AdvancedWaveformTab::current_row() const {
  const int row = library_list->currentRow();
  return row >= 0 && row < static_cast<int>(library_.size()) ? row : -1;
}

// Not a plain getter: the commit may replace the current entry and emit waveforms_changed before
// the copy is returned. If the editor holds an invalid edit, the copy contains the last valid
// entry instead.
AdvancedWaveformList AdvancedWaveformTab::get_waveforms() {
  commit_editor();
  return library_;
}

support::Value AdvancedWaveformTab::get_project_state() {
  return domain::waveforms_to_dict(get_waveforms());
}

// The editor is not committed first, since its content belongs to the library being replaced.
// Clearing the list can change the current row, so loading_ stays set until list and library_
// match again.
void AdvancedWaveformTab::set_project_state(const AdvancedWaveformList& waveforms) {
  loading_ = true;
  library_ = waveforms;
  library_list->clear();
  for (const auto& waveform : library_) library_list->addItem(utf8(waveform.name));
  loading_ = false;
  if (library_.empty())
    show_nothing();
  else
    select_waveform(0);
  emit waveforms_changed(library_);
}

// Builds a candidate from a copy of the stored entry, so that fields without a widget, such as
// waveform_id, carry over and a rejected edit leaves the entry untouched. Does nothing while
// widgets are being filled or when no row is selected.
void AdvancedWaveformTab::commit_editor() {
  const int row = current_row();
  if (loading_ || row < 0) return;
  const AdvancedWaveform& stored = library_[static_cast<size_t>(row)];
  AdvancedWaveform candidate = stored;
  // A name that is blank after stripping falls back to the stored one, so typing only spaces
  // leaves "Waveform 1" named as it was.
  candidate.name = name_or(shown_name_, name_edit, stored.name);
  candidate.target =
      domain::waveform_target_from_value(target_combo->currentData().toString().toStdString());
  candidate.repeat_count = repeat_spin->value();
  candidate.pulses = pulse_model->pulse_list();
  // Once the pulses differ, the recorded generator settings no longer describe them, so the record
  // is replaced. A change of name, target or repeat count keeps it.
  if (candidate.pulses != stored.pulses)
    candidate.generator = support::Map{{"type", "manual_edit"}};
  try {
    candidate.validate();
  } catch (const ValueError& error) {
    // Returning here leaves entry, list text and preview at the last valid state, while the editor
    // keeps what was typed.
    set_summary(QStringLiteral("波形无效：") + QString::fromUtf8(error.what()), true);
    return;
  }
  // Nothing to store, but the refresh is still needed: if an invalid edit was just put back to its
  // stored value, it replaces the error text with the normal summary.
  if (candidate == stored) {
    refresh_preview_and_summary();
    return;
  }
  // From here on `stored` refers to the new record. List text, preview and summary are updated
  // before the announcement, so a slot that reads the page sees one consistent state.
  library_[static_cast<size_t>(row)] = std::move(candidate);
  library_list->item(row)->setText(utf8(library_[static_cast<size_t>(row)].name));
  refresh_preview_and_summary();
  announce_library_change();
}

// Shows the waveform directly instead of through the list's signal, because setCurrentRow emits
// nothing when the row number stays the same, as after deleting row 0 of several. It leaves
// loading_ false whatever it was before, so do not call it inside an outer loading_ block.
void AdvancedWaveformTab::select_waveform(int row) {
  loading_ = true;
  library_list->setCurrentRow(row);
  loading_ = false;
  show_waveform(row);
}

// The list's current row must already be `row`: the editor is filled from the argument, but the
// closing refresh looks up current_row() again. An out-of-range row is ignored.
void AdvancedWaveformTab::show_waveform(int row) {
  if (row < 0 || row >= static_cast<int>(library_.size())) return;
  const AdvancedWaveform& waveform = library_[static_cast<size_t>(row)];
  // Without the guard, the first widget to change would commit a mixture, such as the new name and
  // target with the previous waveform's repeat count and pulses.
  loading_ = true;
  shown_name_.show(name_edit, waveform.name);
  target_combo->setCurrentIndex(
      target_combo->findData(utf8(std::string(domain::waveform_target_value(waveform.target)))));
  repeat_spin->setValue(static_cast<int>(waveform.repeat_count));
  pulse_model->set_pulses(waveform.pulses);
  loading_ = false;
  // The marked index belonged to the pulses shown before and means nothing for the new ones.
  preview->set_selected_pulse(-1);
  refresh_preview_and_summary();
}

void AdvancedWaveformTab::show_nothing() {
  // With no waveform selected the properties are empty, not those of a waveform shown before
  // (another project's included).
  const bool was_loading = std::exchange(loading_, true);
  // The earlier loading_ value is restored afterwards, so this also works inside a caller's own
  // guard.
  name_edit->clear();
  target_combo->setCurrentIndex(0);
  repeat_spin->setValue(1);
  loading_ = was_loading;
  // This runs outside the guard, but no library row is selected whenever this method is called, so
  // commit_editor returns early if the model reports a change.
  pulse_model->set_pulses({});
  preview->set_waveform(std::nullopt);
  preview->set_selected_pulse(-1);
  set_summary(QStringLiteral("尚未创建高级波形"), false);
}

// Draws from the stored entry and not from the editor, so preview and summary describe a record
// that has passed the commit.
void AdvancedWaveformTab::refresh_preview_and_summary() {
  const int row = current_row();
  if (row < 0) {
    show_nothing();
    return;
  }
  const AdvancedWaveform& waveform = library_[static_cast<size_t>(row)];
  preview->set_waveform(waveform);
  set_summary(waveform_summary(waveform), false);
}

void AdvancedWaveformTab::set_summary(const QString& text, bool invalid) {
  summary_label->setText(text);
  // The style is set on every call, so the error colour does not outlast the error text.
  summary_label->setStyleSheet(QString::fromUtf8(invalid ? INVALID_STYLE : SUMMARY_STYLE));
}

// Adds the entry to both containers but does not select, validate or announce it; that is left to
// the callers. push_back may move the vector's storage, so references into library_ must not be
// kept across this call. loading_ is restored, not cleared, because the constructor calls this
// inside its own guard.
void AdvancedWaveformTab::append_waveform(AdvancedWaveform waveform) {
  library_.push_back(std::move(waveform));
  const bool was_loading = loading_;
  loading_ = true;
  library_list->addItem(utf8(library_.back().name));
  loading_ = was_loading;
}

// For changes made by the operator. set_project_state emits the signal itself and leaves out
// mark_changed().
void AdvancedWaveformTab::announce_library_change() {
  emit waveforms_changed(library_);
  mark_changed();
}

// Used for clicks in the preview and after a pulse is added, removed or moved. A row outside the
// table is ignored.
void AdvancedWaveformTab::select_pulse_row(int row) {
  if (row < 0 || row >= pulse_model->rowCount()) return;
  const QModelIndex index = pulse_model->index(row, PulseTableModel::INDEX);
  pulse_table->setCurrentIndex(index);
  pulse_table->scrollTo(index);
  // Set directly as well, because the table's signal stays silent when this row was already
  // current, for instance after show_waveform cleared the mark.
  preview->set_selected_pulse(row);
}

// Does not commit: the list already points to the new row, so commit_editor would write the
// previous waveform's fields into the newly selected entry.
void AdvancedWaveformTab::_on_library_row_changed(int row) {
  if (loading_) return;
  if (row < 0)
    show_nothing();
  else
    show_waveform(row);
}

void AdvancedWaveformTab::_on_new_clicked() {
  // Stores a pending edit while its row is still selected; the selection below overwrites the
  // editor.
  commit_editor();
  // With two entries the new one is "Waveform 3". After deletions a number can come up again, so
  // names are not keys; the fresh id tells entries apart.
  append_waveform(domain::generate_pulse_train(
      support::uuid4_hex(), "Waveform " + std::to_string(library_.size() + 1),
      WaveformTarget::EXTERNAL_LIGHT, domain::PulseTrainSpec{}));
  select_waveform(static_cast<int>(library_.size()) - 1);
  announce_library_change();
}

void AdvancedWaveformTab::_on_copy_clicked() {
  commit_editor();
  const int row = current_row();
  if (row < 0) return;
  AdvancedWaveform copy = library_[static_cast<size_t>(row)];
  // The copy needs an id of its own, because get_project_state rejects a library with duplicate
  // ids.
  copy.waveform_id = support::uuid4_hex();
  copy.name = copy_name(copy.name);
  append_waveform(std::move(copy));
  select_waveform(static_cast<int>(library_.size()) - 1);
  announce_library_change();
}

// No commit first, since the edited entry is about to go. takeItem can move the current row, so
// loading_ is set around it, and it hands the item's ownership to the caller, hence the delete.
void AdvancedWaveformTab::_on_delete_clicked() {
  const int row = current_row();
  if (row < 0) return;
  library_.erase(library_.begin() + row);
  loading_ = true;
  delete library_list->takeItem(row);
  loading_ = false;
  if (library_.empty()) {
    library_list->setCurrentRow(-1);
    show_nothing();
  } else {
    // The entry after the deleted one moves into its row and is selected. Deleting row 2 of three
    // gives min(2, 1) = 1, the new last row.
    select_waveform(std::min(row, static_cast<int>(library_.size()) - 1));
  }
  announce_library_change();
}

// Reads name, target and repeat count straight from the editor without committing, so one click
// replaces the whole entry, an invalid pulse table included. The waveform keeps its id.
void AdvancedWaveformTab::_on_generate_clicked() {
  const int row = current_row();
  if (row < 0) return;
  const AdvancedWaveform& stored = library_[static_cast<size_t>(row)];
  // Designated initialisers have to follow the order in which PulseTrainSpec declares its members.
  const domain::PulseTrainSpec spec{.pulse_count = pulse_count_spin->value(),
                                    .amplitude_percent = amplitude_spin->value(),
                                    .initial_delay_us = initial_delay_spin->value(),
                                    .width_min_us = width_min_spin->value(),
                                    .width_max_us = width_max_spin->value(),
                                    .interval_min_us = interval_min_spin->value(),
                                    .interval_max_us = interval_max_spin->value(),
                                    .seed = seed_spin->value()};
  AdvancedWaveform generated;
  try {
    generated = domain::generate_pulse_train(
        stored.waveform_id, name_or(shown_name_, name_edit, stored.name),
        domain::waveform_target_from_value(target_combo->currentData().toString().toStdString()),
        spec, repeat_spin->value());
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("波形生成失败"), QString::fromUtf8(error.what()));
    return;
  }
  // Reached only when generation succeeded; after a ValueError both entry and editor stay as they
  // were. The row is already selected, so show_waveform is enough to reload the table.
  library_[static_cast<size_t>(row)] = std::move(generated);
  library_list->item(row)->setText(utf8(library_[static_cast<size_t>(row)].name));
  show_waveform(row);
  announce_library_change();
}

// Changes the model alone; the library entry follows through content_changed and commit_editor. A
// refused append is reported and leaves the selection where it was.
void AdvancedWaveformTab::_on_add_pulse_clicked() {
  int row = -1;
  try {
    row = pulse_model->append_default();
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("不能添加脉冲"), QString::fromUtf8(error.what()));
    return;
  }
  select_pulse_row(row);
}

void AdvancedWaveformTab::_on_remove_pulse_clicked() {
  if (pulse_model->rowCount() <= 1) {
    information(this, QStringLiteral("至少保留一个脉冲"), QStringLiteral("高级波形不能是空波形。"));
    return;
  }
  const int row = pulse_table->currentIndex().isValid() ? pulse_table->currentIndex().row() : -1;
  if (row < 0) return;
  pulse_model->remove(row);
  // The next pulse takes the removed one's row. Removing row 4 of five selects min(4, 3) = 3.
  select_pulse_row(std::min(row, pulse_model->rowCount() - 1));
}

void AdvancedWaveformTab::_on_move_clicked(int offset) {
  const int row = pulse_table->currentIndex().isValid() ? pulse_table->currentIndex().row() : -1;
  if (row < 0) return;
  // move returns the row where the pulse ended up. The same row back means that it did not move,
  // so the selection stays.
  const int moved = pulse_model->move(row, offset);
  if (moved != row) select_pulse_row(moved);
}

void AdvancedWaveformTab::_on_import_clicked() {
  const FileChoice choice = get_open_file_name(this, QStringLiteral("导入高级波形"), {},
                                               QString::fromUtf8(IMPORT_FILTERS));
  if (!choice.chosen()) return;
  const std::filesystem::path path = to_path(choice.path);
  AdvancedWaveform waveform;
  try {
    // The extension decides in any letter case, or else the chosen filter does. The combined
    // filter spells "awf" in lower case and so does not match here: under it "a.csv" is read as
    // CSV, while under the AWF filter the same file is read as AWF.
    const bool awf = choice.path.endsWith(QStringLiteral(".awf"), Qt::CaseInsensitive) ||
                     choice.filter.contains(QStringLiteral("AWF"));
    if (awf) {
      waveform = domain::import_waveform_awf(path);
      // The id from the file is replaced, so importing one file twice gives two distinct entries.
      waveform.waveform_id = support::uuid4_hex();
    } else {
      waveform = domain::import_waveform_csv(path, support::uuid4_hex());
    }
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("波形导入失败"), QString::fromUtf8(error.what()));
    return;
  } catch (const TypeError& error) {
    warning(this, QStringLiteral("波形导入失败"), QString::fromUtf8(error.what()));
    return;
  } catch (const OSError& error) {
    warning(this, QStringLiteral("波形导入失败"), QString::fromUtf8(error.what()));
    return;
  }
  // Each error path above has returned by now, so a failed import leaves library and selection
  // unchanged.
  append_waveform(std::move(waveform));
  select_waveform(static_cast<int>(library_.size()) - 1);
  announce_library_change();
}

void AdvancedWaveformTab::_on_export_clicked(bool awf) {
  // The file gets the stored entry: the pending edit if it is valid, otherwise the last valid
  // state.
  commit_editor();
  const int row = current_row();
  if (row < 0) return;
  // A copy, so that what is written does not depend on changes to library_ while the file dialog
  // is open.
  const AdvancedWaveform waveform = library_[static_cast<size_t>(row)];
  const QString name = utf8(waveform.name);
  const FileChoice choice =
      awf ? get_save_file_name(this, QStringLiteral("导出 QVL AWF"), name + QStringLiteral(".awf"),
                               QStringLiteral("QVL AWF (*.awf)"))
          : get_save_file_name(this, QStringLiteral("导出波形 CSV"), name + QStringLiteral(".csv"),
                               QStringLiteral("CSV (*.csv)"));
  if (!choice.chosen()) return;
  try {
    if (awf)
      domain::export_waveform_awf(waveform, to_path(choice.path));
    else
      domain::export_waveform_csv(waveform, to_path(choice.path));
  } catch (const OSError& error) {
    warning(this, QStringLiteral("波形导出失败"), QString::fromUtf8(error.what()));
  }
}

}  // namespace dlpc900::gui
