#pragma once
// The trigger page's panel for the USB-serial TRIG_IN_1 pulse adapter.
// Stand-in: the setters the main window calls; the panel comes with the trigger page's work.

#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

namespace dlpc900::gui {

class ManualTriggerPanel : public QWidget {
  Q_OBJECT

 public:
  explicit ManualTriggerPanel(QWidget* parent = nullptr);

  // (device, description) per port; the current choice is kept.
  void set_ports(const std::vector<std::pair<QString, QString>>& ports);
  void set_adapter_connected(bool connected, const QString& port = {});
  void set_runtime_ready(bool ready, const QString& reason);
  void show_status(const QString& text, bool error = false);
  void show_pulse_result(int count, int pulse_width_us);
};

}  // namespace dlpc900::gui
