#include "dlpc900/gui/home_page.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace dlpc900::gui {

CommercialHomePage::CommercialHomePage(const QString& version, QWidget* parent) : Page(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Quorvel v") + version, this));
  update_label_ = new QLabel(QStringLiteral("更新状态：启动后自动检查"), this);
  layout->addWidget(update_label_);
  layout->addStretch(1);
}

void CommercialHomePage::set_update_status(const QString& state, const QString& message) {
  update_state_ = state;
  update_message_ = message;
  update_label_->setText(QStringLiteral("更新状态：") + message);
}

}  // namespace dlpc900::gui
