// MainWindow facet: the product header, the page registry, interface levels and navigation.
// What is here so far: the header's badges, the 17 pages in registry order with their titles, and
// switching to a page by key; the level rules and the header's full layout come with the
// look-and-navigation work.

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <utility>

#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"

namespace dlpc900::gui {

QWidget* MainWindow::_build_product_header() {
  product_header = new QFrame(this);
  product_header->setObjectName(QStringLiteral("ProductHeader"));
  auto* layout = new QHBoxLayout(product_header);
  header_project_badge = new QLabel(QStringLiteral("未保存项目"), product_header);
  header_project_badge->setObjectName(QStringLiteral("ProjectBadge"));
  header_user_badge = new QLabel(QStringLiteral("用户 —"), product_header);
  header_user_badge->setToolTip(QStringLiteral("当前本地实验室身份与角色"));
  interface_level_combo = new QComboBox(product_header);
  layout->addWidget(header_project_badge);
  layout->addStretch(1);
  layout->addWidget(header_user_badge);
  layout->addWidget(interface_level_combo);
  return product_header;
}

void MainWindow::_configure_interface_pages() {
  const std::pair<const char*, std::pair<QWidget*, const char*>> registry[] = {
      {"home", {home, "首页"}},
      {"device", {control_tab, "设备控制"}},
      {"pattern", {editor, "图案设计"}},
      {"sequence", {sequence, "序列编排"}},
      {"trigger", {triggers, "触发同步"}},
      {"session", {session_tab, "运行记录"}},
      {"optics", {optics, "光学校准"}},
      {"registration", {registration, "相机标定"}},
      {"integrations", {integrations, "外设协同"}},
      {"waveforms", {waveforms, "波形设计"}},
      {"safety", {safety, "安全限制"}},
      {"maintenance", {burn_scroll, "离线部署与维护"}},
      {"fluorescence", {fluorescence, "荧光分析"}},
      {"closed_loop", {closed_loop, "闭环控制"}},
      {"workflow", {workflow_editor, "工作流设计与模拟"}},
      {"remote", {remote_control, "远程控制"}},
      {"collaboration", {collaboration, "本地账户与模板"}},
  };
  int position = 0;
  for (const auto& [key, entry] : registry) {
    const auto& [page, title] = entry;
    _interface_pages[QString::fromLatin1(key)] = page;
    const int index = tabs->indexOf(page);
    if (index != position) {
      tabs->removeTab(index);
      tabs->insertTab(position, page, QString());
    }
    tabs->setTabText(position, QString::fromUtf8(title));
    ++position;
  }
}

void MainWindow::set_interface_level(InterfaceLevel level, bool persist) {
  _interface_level = level;
  if (persist) {
    _settings->setValue(QStringLiteral("ui/interface_level"), interface_level_value(level));
    _settings->sync();
  }
}

QStringList MainWindow::visible_interface_page_keys() const {
  QStringList keys;
  for (int i = 0; i < tabs->count(); ++i) {
    if (!tabs->isTabVisible(i)) continue;
    for (const auto& [key, page] : _interface_pages)
      if (page == tabs->widget(i)) keys << key;
  }
  return keys;
}

void MainWindow::_navigate_to_page(const QString& key) {
  const auto it = _interface_pages.find(key);
  if (it != _interface_pages.end()) tabs->setCurrentWidget(it->second);
}

void MainWindow::_on_interface_level_changed(int) {}

}  // namespace dlpc900::gui
