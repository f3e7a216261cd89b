#pragma once
// The home page (page key "home"): product overview, quick starts and the update line.
// Stand-in: the signals and the update-status setter the main window uses; the page itself comes
// with the look-and-navigation work.

#include <QString>

#include "dlpc900/gui/page.hpp"

class QLabel;

namespace dlpc900::gui {

class CommercialHomePage : public Page {
  Q_OBJECT

 public:
  explicit CommercialHomePage(const QString& version, QWidget* parent = nullptr);

  // Shows the update flow's state on the page.
  void set_update_status(const QString& state, const QString& message);
  // The last state and message received (for the window's tests).
  const QString& update_state() const { return update_state_; }
  const QString& update_message() const { return update_message_; }

 signals:
  void navigate_requested(const QString& key);
  void start_experiment_requested();
  void new_experiment_requested();
  void open_experiment_requested();
  void check_update_requested();

 private:
  QLabel* update_label_ = nullptr;
  QString update_state_;
  QString update_message_;
};

using HomePage = CommercialHomePage;

}  // namespace dlpc900::gui
