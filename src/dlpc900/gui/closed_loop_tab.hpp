#pragma once
// The closed-loop page (page key "closed_loop", tab "闭环控制"): an ordered list of bounded
// threshold rules, one controller that evaluates measured events against them, and a log of every
// decision, which goes to the main window together with whether it may be carried out.
//
// The page's rule list is the project truth and the controller always holds the same rules. Two
// run-time permissions decide what a decision may do: live execution (unticked by every disarm)
// and accepting simulated events (cleared only when a project is applied); neither is stored.
//
// `ingest_event` runs on the GUI thread once per ROI per analysed camera frame, so it stays cheap
// when nothing fires: no table work, and the event-name list is rebuilt only when a new event name
// appears. A batch of firings refreshes the table once.

#include <QStringList>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTableView;

namespace dlpc900::gui {

class RecordTableModel;

using ClosedLoopDecisionPtr = std::shared_ptr<const domain::ClosedLoopDecision>;

// The combo texts of the stored enumeration members.
QString closed_loop_label(domain::ClosedLoopSource source);
QString closed_loop_label(domain::ClosedLoopOperator op);
QString closed_loop_label(domain::ClosedLoopAction action);
// The table's condition cell: "≥ 0.5", or "区间外 1..2" for the two-sided operators.
QString closed_loop_condition_text(const domain::ClosedLoopRule& rule);

class ClosedLoopTab : public Page {
  Q_OBJECT

 public:
  // The decision log keeps this many lines; older ones are dropped.
  static constexpr int MAX_LOG_LINES = 500;
  enum Column { ENABLED, NAME, SOURCE, CONDITION, SAMPLES, COOLDOWN, LIMIT, ACTION, FIRED };

  explicit ClosedLoopTab(QWidget* parent = nullptr);
  // Empties the table first: its cells read the rules, which go before the child widgets do.
  ~ClosedLoopTab() override;

  // Refills the target choices with the unique names in order, keeping the typed text.
  void set_pattern_names(const QStringList& names);
  // Offers one event to the rules; every decision is logged and announced through
  // `decision_emitted` in rule order, and returned.
  std::vector<ClosedLoopDecisionPtr> ingest_event(const domain::ClosedLoopEvent& event);
  // The `closed_loop` section of the current rules.
  support::Map get_project_state() const;
  // Applies a `closed_loop` section without reporting an edit: disarms and clears both run-time
  // permissions. Raises the section reader's errors and then changes nothing.
  void set_project_state(const support::Map& state);
  // Disarms (and so unticks live execution).
  void shutdown();

  // The slots of "Arm 规则" and "Disarm".
  void arm();
  void disarm();

  const std::vector<domain::ClosedLoopRule>& rules() const { return rules_; }
  const domain::ClosedLoopController& controller() const { return controller_; }
  QStringList pattern_names() const { return pattern_names_; }

  // Widgets (tests drive them by these names).
  QScrollArea* scroll = nullptr;
  QLabel* intro_label = nullptr;
  QLabel* safety_note_label = nullptr;
  RecordTableModel* rule_model = nullptr;
  QTableView* rule_table = nullptr;
  QGroupBox* editor_box = nullptr;
  QLineEdit* name_edit = nullptr;
  QCheckBox* enabled_check = nullptr;
  QComboBox* source_combo = nullptr;
  QComboBox* key_combo = nullptr;
  QComboBox* operator_combo = nullptr;
  QDoubleSpinBox* threshold_spin = nullptr;
  QDoubleSpinBox* threshold_high_spin = nullptr;
  QSpinBox* samples_spin = nullptr;
  QSpinBox* cooldown_spin = nullptr;
  QSpinBox* max_activations_spin = nullptr;
  QCheckBox* retrigger_check = nullptr;
  QComboBox* action_combo = nullptr;
  QComboBox* target_combo = nullptr;
  QPushButton* add_btn = nullptr;
  QPushButton* update_btn = nullptr;
  QPushButton* delete_btn = nullptr;
  QGroupBox* runtime_box = nullptr;
  QPushButton* arm_btn = nullptr;
  QPushButton* disarm_btn = nullptr;
  QCheckBox* live_check = nullptr;
  QCheckBox* simulated_check = nullptr;
  QComboBox* test_source_combo = nullptr;
  QLineEdit* test_key_edit = nullptr;
  QDoubleSpinBox* test_value_spin = nullptr;
  QPushButton* inject_btn = nullptr;
  QLabel* status_label = nullptr;
  QPlainTextEdit* log_view = nullptr;

 signals:
  void decision_emitted(const dlpc900::gui::ClosedLoopDecisionPtr& decision, bool execute);

 private:
  void build_ui();
  void refresh_table(int select_row);
  void refresh_runtime_controls();
  void rebuild_key_list();
  void on_operator_changed();
  void on_action_changed();
  void on_selection_changed();
  // The rule the form describes, with `rule_id`; raises with the form's or the record's message.
  domain::ClosedLoopRule rule_from_form(const std::string& rule_id) const;
  // Checks `rules` as one list (the record's and the list's messages) and hands it to the
  // controller, which keeps the run-time state of surviving rules.
  void commit_rules(std::vector<domain::ClosedLoopRule> rules, int select_row);
  int selected_row() const;
  void on_add_clicked();
  void on_update_clicked();
  void on_delete_clicked();
  void on_inject_clicked();

  std::vector<domain::ClosedLoopRule> rules_;
  // The selected rule's thresholds behind their boxes.
  RecordTexts shown_rule_;
  domain::ClosedLoopController controller_;
  QStringList pattern_names_;
  // Orders (source, key) pairs and finds one from a borrowed key, so a known event costs no copy.
  struct EventNameLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  // Every (source, key) ever ingested; ordered, so one source's keys come out sorted.
  std::set<std::pair<domain::ClosedLoopSource, std::string>, EventNameLess> known_events_;
};

}  // namespace dlpc900::gui

Q_DECLARE_METATYPE(dlpc900::gui::ClosedLoopDecisionPtr)
