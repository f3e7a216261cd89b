#pragma once
// The trigger page's panel for the USB-serial adapter that drives one real TRIG_IN_1 pulse, so an
// operator can advance a running, externally triggered sequence by one frame. It only collects
// choices and shows results: the main window runs connect, disconnect and pulse as device jobs
// and decides readiness. The wiring confirmation is never stored.

#include <QGroupBox>
#include <QString>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;

namespace dlpc900::gui {

class NoWheelTriggerComboBox;
class NoWheelTriggerSpinBox;

inline constexpr int MANUAL_TRIGGER_BAUDRATE = 115200;

class ManualTriggerPanel : public QGroupBox {
  Q_OBJECT

 public:
  explicit ManualTriggerPanel(QWidget* parent = nullptr);

  // (device, description) per port; the selected port, or the typed text, is kept.
  void set_ports(const std::vector<std::pair<QString, QString>>& ports);
  void set_adapter_connected(bool connected, const QString& port = {});
  // An empty reason leaves the status line as it is.
  void set_runtime_ready(bool ready, const QString& reason);
  void set_configuration_enabled(bool enabled);
  void show_status(const QString& text, bool error = false);
  void show_pulse_result(int count, int pulse_width_us);
  // The current entry's device name, else the edit text cut before " — " (both trimmed).
  QString selected_port() const;

  bool adapter_connected() const { return adapter_connected_; }
  bool configuration_enabled() const { return configuration_enabled_; }
  bool runtime_ready() const { return runtime_ready_; }
  QString runtime_reason() const { return runtime_reason_; }

  NoWheelTriggerComboBox* port_combo = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* connect_btn = nullptr;
  QPushButton* disconnect_btn = nullptr;
  NoWheelTriggerSpinBox* pulse_width_spin = nullptr;
  QCheckBox* wiring_chk = nullptr;
  QPushButton* pulse_btn = nullptr;
  QLabel* status_label = nullptr;

 signals:
  void refresh_ports_requested();
  void connect_requested(const QString& port, int baudrate);
  void disconnect_requested();
  void pulse_requested(int pulse_width_us);

 private:
  void update_controls();
  void set_status_color(const QString& color);
  // Selects the entry whose device is `port`, or shows `port` as edit text.
  void select_port(const QString& port);

  bool adapter_connected_ = false;
  bool configuration_enabled_ = true;
  bool runtime_ready_ = false;
  QString runtime_reason_;
};

}  // namespace dlpc900::gui
