/*
 * Lets the user edit the key sequences of the commands in SHORTCUT_DEFINITIONS and refuses a set
 * that clashes. Sequences are compared as trimmed portable text, case-folded, so spelling
 * differences do not hide a conflict. The dialog builds one table row and one key field per
 * definition in the same order, and later methods rely on that shared index to pair a field with
 * its command. Pressing OK runs each field through shortcut_problem() against the protected keys
 * and the rows before it, and closes the dialog only when none reports a problem. The dialog
 * stores nothing itself: the result is read with shortcut_values().
 */
#include "dlpc900/gui/shortcuts.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "dlpc900/gui/prompts.hpp"

namespace dlpc900::gui {

QString normalized_sequence(const QKeySequence& sequence) {
  return sequence.toString(QKeySequence::PortableText).trimmed();
}

// Parses and prints the text again, so different spellings meet in one form: " ctrl+s " becomes
// "Ctrl+S". Empty text stays empty.
QString normalized_sequence(const QString& text) {
  return normalized_sequence(QKeySequence::fromString(text.trimmed(), QKeySequence::PortableText));
}

// Returns the message to show, or nullopt when the value is acceptable. Expects a value already
// normalized and protected_keys already folded; the caller passes the same `used` map for a whole
// pass, since it collects the sequences claimed so far.
std::optional<QString> shortcut_problem(const QString& value,
                                        const std::map<QString, QString>& protected_keys,
                                        std::map<QString, QString>& used, const QString& label) {
  // Empty means no shortcut. It is not entered in `used`, so several commands can be without one.
  if (value.isEmpty()) return std::nullopt;
  // Only a bare character has length 1: "A" is refused, while "F1" and "Ctrl+A" go on to the
  // conflict checks.
  if (value.size() == 1 && value.at(0).isLetterOrNumber())
    return QStringLiteral(
        "不能把单独的字母或数字分配给全局命令；请使用 Ctrl、Alt 或 Shift 组合键。");
  const QString folded = value.toCaseFolded();
  if (const auto it = protected_keys.find(folded); it != protected_keys.end())
    return QStringLiteral("快捷键 ") + value + QStringLiteral(" 已固定用于“") + it->second +
           QStringLiteral("”。");
  if (const auto it = used.find(folded); it != used.end())
    return QStringLiteral("快捷键 ") + value + QStringLiteral(" 已分配给“") + it->second +
           QStringLiteral("”。");
  // Claimed only after every check has passed, so a refused value does not block later rows.
  used.emplace(folded, label);
  return std::nullopt;
}

std::map<QString, QString> fold_protected_shortcuts(
    const std::map<QString, QString>& protected_keys) {
  std::map<QString, QString> folded;
  for (const auto& [sequence, label] : protected_keys) {
    const QString key = normalized_sequence(sequence).toCaseFolded();
    // Keys that normalize to nothing are dropped; if two fold to the same sequence, the later one
    // in map order supplies the label.
    if (!key.isEmpty()) folded[key] = label;
  }
  return folded;
}

// The base class collects several combinations into one sequence; this keeps the first alone, as
// each command takes a single combination.
void SingleShortcutEdit::keyPressEvent(QKeyEvent* event) {
  QKeySequenceEdit::keyPressEvent(event);
  // Setting the sequence ends the recording, so the next combination starts a new one.
  const QKeySequence sequence = keySequence();
  // The count is 0 while just a modifier is held, and the recording must then go on undisturbed.
  if (sequence.count() > 0) setKeySequence(QKeySequence(sequence[0]));
}

ShortcutPreferencesDialog::ShortcutPreferencesDialog(
    const std::map<QString, QString>& current, const std::map<QString, QString>& protected_keys,
    QWidget* parent)
    : QDialog(parent), protected_(fold_protected_shortcuts(protected_keys)) {
  setWindowTitle(QStringLiteral("首选项 — 键盘快捷键"));
  setModal(true);
  resize(680, 560);
  auto* layout = new QVBoxLayout(this);

  auto* intro = new QLabel(
      QStringLiteral("可自定义页面导航和文件操作。设备上传、运行、固件写入等硬件动作不在此处开放，"
                     "以避免误触发；设置按当前本地账户保存。"),
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  table_ = new QTableWidget(int(SHORTCUT_DEFINITIONS.size()), 3, this);
  table_->setObjectName(QStringLiteral("shortcut_table"));
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("分类"), QStringLiteral("功能"), QStringLiteral("快捷键")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->setVisible(false);
  // Room for the key fields, which the window's style sheet makes 30 px tall.
  table_->verticalHeader()->setDefaultSectionSize(38);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setColumnWidth(0, 105);
  table_->setColumnWidth(1, 230);
  int row = 0;
  for (const ShortcutDefinition& definition : SHORTCUT_DEFINITIONS) {
    for (int column : {0, 1}) {
      auto* item = new QTableWidgetItem(
          QString::fromUtf8(column == 0 ? definition.category : definition.label));
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      table_->setItem(row, column, item);
    }
    // A missing entry gets the default, but a stored empty string is kept, so a shortcut the user
    // cleared stays cleared.
    const auto it = current.find(QString::fromLatin1(definition.command_id));
    const QString value =
        it != current.end() ? it->second : QString::fromLatin1(definition.default_sequence);
    auto* edit =
        new SingleShortcutEdit(QKeySequence::fromString(value, QKeySequence::PortableText), table_);
    edit->setObjectName(QStringLiteral("shortcut_") + QString::fromLatin1(definition.command_id));
    edit->setClearButtonEnabled(true);
    // The table takes ownership of the field; editors_ keeps it reachable by row number.
    table_->setCellWidget(row, 2, edit);
    editors_.push_back(edit);
    ++row;
  }
  layout->addWidget(table_, 1);

  auto* buttons_row = new QHBoxLayout();
  auto* clear_button = new QPushButton(QStringLiteral("清除所选快捷键"), this);
  clear_button->setObjectName(QStringLiteral("clear_shortcut_btn"));
  auto* defaults_button = new QPushButton(QStringLiteral("恢复默认设置"), this);
  defaults_button->setObjectName(QStringLiteral("restore_defaults_btn"));
  connect(clear_button, &QPushButton::clicked, this,
          &ShortcutPreferencesDialog::clear_selected_shortcut);
  connect(defaults_button, &QPushButton::clicked, this,
          &ShortcutPreferencesDialog::restore_defaults);
  buttons_row->addWidget(clear_button);
  buttons_row->addWidget(defaults_button);
  buttons_row->addStretch(1);
  layout->addLayout(buttons_row);

  auto* note = new QLabel(
      QStringLiteral("固定保留：Esc 取消绘制；Ctrl+. 停止DMD输出。单独字母键用于绘图工具，"
                     "不能分配给这里的命令。"),
      this);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #627D98;"));
  layout->addWidget(note);

  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  box->setObjectName(QStringLiteral("shortcut_buttons"));
  connect(box, &QDialogButtonBox::accepted, this, &ShortcutPreferencesDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &ShortcutPreferencesDialog::reject);
  layout->addWidget(box);
}

// Reads the fields as they stand, without conflict checks. Cleared commands are included with an
// empty string.
std::map<QString, QString> ShortcutPreferencesDialog::shortcut_values() const {
  std::map<QString, QString> values;
  for (size_t row = 0; row < SHORTCUT_DEFINITIONS.size(); ++row)
    values[QString::fromLatin1(SHORTCUT_DEFINITIONS[row].command_id)] =
        normalized_sequence(editors_[row]->keySequence());
  return values;
}

void ShortcutPreferencesDialog::clear_selected_shortcut() {
  const int row = table_->currentRow();
  // currentRow() is -1 when no cell is current.
  if (row < 0 || row >= int(editors_.size())) return;
  editors_[size_t(row)]->clear();
}

// Changes only the fields; the defaults still pass through the checks in accept().
void ShortcutPreferencesDialog::restore_defaults() {
  for (size_t row = 0; row < SHORTCUT_DEFINITIONS.size(); ++row)
    editors_[row]->setKeySequence(
        QKeySequence::fromString(QString::fromLatin1(SHORTCUT_DEFINITIONS[row].default_sequence),
                                 QKeySequence::PortableText));
}

void ShortcutPreferencesDialog::accept() {
  // Starts empty on each attempt, so claims from a refused attempt do not linger. With "Ctrl+O" in
  // rows 0 and 3, row 0 claims it and row 3 is selected and reported.
  std::map<QString, QString> used;
  for (size_t row = 0; row < SHORTCUT_DEFINITIONS.size(); ++row) {
    const QString value = normalized_sequence(editors_[row]->keySequence());
    const auto problem = shortcut_problem(value, protected_, used,
                                          QString::fromUtf8(SHORTCUT_DEFINITIONS[row].label));
    if (!problem) continue;
    table_->selectRow(int(row));
    warning(this, QStringLiteral("快捷键冲突"), *problem);
    // Leaving before QDialog::accept() keeps the dialog open with the user's edits intact.
    return;
  }
  QDialog::accept();
}

}  // namespace dlpc900::gui
