#include "dlpc900/gui/burn_tab.hpp"

#include <QPushButton>
#include <QVBoxLayout>

namespace dlpc900::gui {

BurnTab::BurnTab(QWidget* parent) : Page(parent) {
  auto* layout = new QVBoxLayout(this);
  prestored_preview_btn = new QPushButton(QStringLiteral("预览 Flash 图案"), this);
  prestored_preview_btn->setObjectName(QStringLiteral("prestored_preview_btn"));
  prestored_run_btn = new QPushButton(QStringLiteral("运行 Pre-Stored 序列"), this);
  prestored_run_btn->setObjectName(QStringLiteral("prestored_run_btn"));
  layout->addWidget(prestored_preview_btn);
  layout->addWidget(prestored_run_btn);
  layout->addStretch(1);
}

PreStoredCatalog BurnTab::get_prestored_catalog() const { return catalog_; }

void BurnTab::append_log(const QString& line) { log_lines_ << line; }

}  // namespace dlpc900::gui
