// MainWindow facet: the device page and the one gating rule of every physical-device control.
// What is here so far: the page's scroll area with the firmware line; the page comes with the
// device page work.

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

QScrollArea* MainWindow::_build_control_tab() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("control_tab"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  fw_label = new QLabel(QStringLiteral("固件版本: —"), page);
  layout->addWidget(fw_label);
  layout->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

void MainWindow::_set_dmd_controls_enabled(bool) {}

}  // namespace dlpc900::gui
