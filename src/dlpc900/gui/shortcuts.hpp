#pragma once
// Keyboard shortcuts that each local account may change: the file commands and the page
// navigation. Device, run and drawing keys are fixed and protected.
//
// Values are stored per account and command under `shortcuts/<account>/<command>` in Qt's
// portable text form; an absent key means the command's default, an empty value no shortcut.
// The rules that refuse a value (a lone letter or digit, a protected key, a key an earlier command
// already uses) are the same for the preferences dialog and for loading stored values, so a
// stored value the dialog would refuse never makes a fixed key ambiguous.

#include <QDialog>
#include <QKeySequence>
#include <QKeySequenceEdit>
#include <QString>
#include <array>
#include <map>
#include <optional>
#include <vector>

class QTableWidget;

namespace dlpc900::gui {

struct ShortcutDefinition {
  const char* command_id;
  const char* category;  // UTF-8
  const char* label;     // UTF-8
  const char* default_sequence;
};

// In the preferences dialog's row order.
inline constexpr std::array<ShortcutDefinition, 16> SHORTCUT_DEFINITIONS{{
    {"file.new", "文件", "新建实验方案", "Ctrl+N"},
    {"file.open", "文件", "打开实验方案", "Ctrl+O"},
    {"file.save", "文件", "保存实验方案", "Ctrl+S"},
    {"file.save_as", "文件", "另存为", "Ctrl+Shift+S"},
    {"view.home", "页面导航", "首页", "Alt+1"},
    {"view.device", "页面导航", "设备控制", "Alt+2"},
    {"view.pattern", "页面导航", "图案设计", "Alt+3"},
    {"view.sequence", "页面导航", "序列编排", "Alt+4"},
    {"view.trigger", "页面导航", "触发同步", "Alt+5"},
    {"view.session", "页面导航", "运行与数据", "Alt+6"},
    {"view.optics", "高级页面", "光学校准与投影方向", ""},
    {"view.safety", "高级页面", "安全限制", ""},
    {"view.maintenance", "专家页面", "离线部署与维护", ""},
    {"view.workflow", "专家页面", "工作流设计与模拟", ""},
    {"view.remote", "专家页面", "远程控制", ""},
    {"view.collaboration", "专家页面", "本地账户与模板", ""},
}};

inline constexpr const char* SHORTCUTS_SETTINGS_PREFIX = "shortcuts";

// A key sequence (or its text) in Qt's portable text form, trimmed: "ctrl+n" gives "Ctrl+N", an
// empty text an empty string.
QString normalized_sequence(const QKeySequence& sequence);
QString normalized_sequence(const QString& text);

// Why `value` (normalised) may not be given to a configurable command, or nothing when it may.
// `protected_keys` maps case-folded normalised sequences to the label of their fixed command;
// `used` maps the case-folded sequences of earlier rows to their labels and is extended with
// `value` when it passes. An empty value always passes and uses nothing.
std::optional<QString> shortcut_problem(const QString& value,
                                        const std::map<QString, QString>& protected_keys,
                                        std::map<QString, QString>& used, const QString& label);

// `protected_keys` brought to portable text and case-folded; keys that normalise to empty are
// dropped.
std::map<QString, QString> fold_protected_shortcuts(
    const std::map<QString, QString>& protected_keys);

// A key-sequence field that holds one key combination: each new combination replaces the last.
class SingleShortcutEdit : public QKeySequenceEdit {
  Q_OBJECT

 public:
  using QKeySequenceEdit::QKeySequenceEdit;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The "首选项 — 键盘快捷键" dialog: one row per configurable command. OK checks the rows in order
// and, at the first refused value, selects its row and explains in the warning "快捷键冲突" while
// the dialog stays open.
class ShortcutPreferencesDialog : public QDialog {
  Q_OBJECT

 public:
  // `current`: command id -> sequence text (a missing id shows its default); `protected_keys`:
  // sequence text -> label of the fixed command that owns it.
  explicit ShortcutPreferencesDialog(const std::map<QString, QString>& current,
                                     const std::map<QString, QString>& protected_keys = {},
                                     QWidget* parent = nullptr);

  // Every command id with its normalised sequence (empty for none).
  std::map<QString, QString> shortcut_values() const;

  QTableWidget* table() const { return table_; }
  SingleShortcutEdit* editor(int row) const { return editors_.at(size_t(row)); }
  void clear_selected_shortcut();
  void restore_defaults();
  // Validates and accepts; see the class comment.
  void accept() override;

 private:
  QTableWidget* table_ = nullptr;
  std::vector<SingleShortcutEdit*> editors_;
  std::map<QString, QString> protected_;
};

}  // namespace dlpc900::gui
