#include "dlpc900/gui/sequence_page.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace dlpc900::gui {

namespace {
QPushButton* add_button(QWidget* parent, QHBoxLayout* row, const QString& name,
                        const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  row->addWidget(button);
  return button;
}
}  // namespace

LUTSequenceEditor::LUTSequenceEditor(QWidget* parent) : Page(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  run_btn = add_button(this, row, QStringLiteral("run_btn"), QStringLiteral("上传并运行序列"));
  start_btn = add_button(this, row, QStringLiteral("start_btn"), QStringLiteral("启动"));
  pause_btn = add_button(this, row, QStringLiteral("pause_btn"), QStringLiteral("暂停"));
  stop_btn = add_button(this, row, QStringLiteral("stop_btn"), QStringLiteral("停止"));
  next_hold_btn =
      add_button(this, row, QStringLiteral("next_hold_btn"), QStringLiteral("软件单步"));
  layout->addLayout(row);
  layout->addStretch(1);
  connect(run_btn, &QPushButton::clicked, this, &LUTSequenceEditor::run_requested);
  connect(start_btn, &QPushButton::clicked, this, &LUTSequenceEditor::start_requested);
  connect(pause_btn, &QPushButton::clicked, this, &LUTSequenceEditor::pause_resume_requested);
  connect(stop_btn, &QPushButton::clicked, this, &LUTSequenceEditor::stop_requested);
}

std::vector<PatternLUTEntry> LUTSequenceEditor::get_entries() const { return entries_; }
bool LUTSequenceEditor::is_repeat() const { return repeat_; }
void LUTSequenceEditor::set_repeat(bool repeat) { repeat_ = repeat; }
std::int64_t LUTSequenceEditor::get_external_trigger_period_us() const {
  return external_trigger_period_us_;
}
void LUTSequenceEditor::set_external_trigger_period_us(std::optional<std::int64_t> period_us) {
  external_trigger_period_us_ = period_us.value_or(0);
}
QStringList LUTSequenceEditor::validate_for_upload(int) const { return {}; }
QStringList LUTSequenceEditor::validate_external_trigger_period(
    const std::vector<PatternLUTEntry>&) const {
  return {};
}
void LUTSequenceEditor::set_entries(const std::vector<PatternLUTEntry>& entries) {
  entries_ = entries;
}
int LUTSequenceEditor::row_count() const { return static_cast<int>(entries_.size()); }
int LUTSequenceEditor::append_pattern_rows(const QList<int>&) { return 0; }
void LUTSequenceEditor::set_pattern_names(const QStringList& names) { pattern_names_ = names; }
QList<int> LUTSequenceEditor::referenced_pattern_indices() const { return {}; }
QList<int> LUTSequenceEditor::missing_pattern_preview_indices() const { return {}; }
void LUTSequenceEditor::set_pattern_preview_images(const std::map<int, QImage>&, bool) {}
void LUTSequenceEditor::set_optical_summary(const QString& text, bool warning) {
  optical_summary_ = text;
  optical_summary_warning_ = warning;
}
IntensityOutputConfig LUTSequenceEditor::get_intensity_config() const { return {}; }
DmdBlockLoadConfig LUTSequenceEditor::get_block_load_config() const { return DmdBlockLoadConfig(); }
void LUTSequenceEditor::set_block_load_expert_available(bool) {}
void LUTSequenceEditor::set_block_load_actions_enabled(bool) {}
void LUTSequenceEditor::set_device_block_load_status(const std::optional<support::Map>&,
                                                     const QString&) {}
void LUTSequenceEditor::reset_held_frame() { held_frame_.reset(); }
void LUTSequenceEditor::set_held_frame(int frame_index) { held_frame_ = frame_index; }
void LUTSequenceEditor::set_editing_enabled(bool enabled) { editing_enabled_ = enabled; }

}  // namespace dlpc900::gui
