#pragma once
// The home page (page key "home", always visible): a scrollable product overview with a hero
// banner, four getting-started steps, six feature cards and the software-update status. It is
// presentation only: every button emits a signal that the main window routes, and the window
// pushes update states into it.

#include <QString>
#include <map>
#include <vector>

#include "dlpc900/gui/page.hpp"

class QFrame;
class QLabel;
class QPushButton;

namespace dlpc900::gui {

// One card: what it says and the page key its button leads to.
struct _HomeItem {
  const char* title;        // UTF-8
  const char* description;  // UTF-8
  const char* destination;
};

class CommercialHomePage : public Page {
  Q_OBJECT

 public:
  // `version`: the version the page shows; empty means the release version.
  explicit CommercialHomePage(const QString& version = {}, QWidget* parent = nullptr);

  const QString& version() const { return version_; }
  // Shows the update flow's state ("更新状态：" and a text per state).
  void set_update_status(const QString& state, const QString& message);
  // The last state and message received.
  const QString& update_state() const { return update_state_; }
  const QString& update_message() const { return update_message_; }
  QLabel* update_status_label() const { return update_label_; }

  std::vector<QFrame*> step_cards;
  std::vector<QFrame*> feature_cards;
  // The feature cards' buttons by destination.
  std::map<QString, QPushButton*> feature_buttons;
  QPushButton* start_button = nullptr;
  QPushButton* new_button = nullptr;
  QPushButton* open_button = nullptr;
  QPushButton* update_button = nullptr;

 signals:
  void navigate_requested(const QString& key);
  void start_experiment_requested();
  void new_experiment_requested();
  void open_experiment_requested();
  void check_update_requested();

 private:
  QWidget* build_hero();
  QFrame* build_card(const _HomeItem& item, const QString& number);

  QString version_;
  QLabel* update_label_ = nullptr;
  QString update_state_;
  QString update_message_;
};

using HomePage = CommercialHomePage;

}  // namespace dlpc900::gui
