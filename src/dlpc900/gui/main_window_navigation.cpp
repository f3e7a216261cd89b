// MainWindow facet: the product header, the page registry, interface levels and navigation.
// Levels only change which tabs are visible; every menu entry, home card and page request reaches
// a page through `_navigate_to_page`.

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <set>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/release.hpp"

namespace dlpc900::gui {

namespace {

// Builds the window's header strip, fills the tab bar and decides which tabs the current interface
// level shows. `_configure_interface_pages` fills `_interface_pages`, which the level, listing and
// navigation methods all look pages up in; until it has run they find nothing and a page request
// has no effect. The level combo and `set_interface_level` drive each other: a choice in the combo
// enters through `_on_interface_level_changed`, and the method writes the selection back with
// `_syncing_interface_level` raised. Navigating to a page outside the current level switches the
// level first.
QLabel* badge(const QString& text, QWidget* parent, const char* object_name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setProperty("role", QStringLiteral("badge"));
  if (object_name) label->setObjectName(QString::fromLatin1(object_name));
  return label;
}

}  // namespace

QWidget* MainWindow::_build_product_header() {
  auto* header = new QFrame(this);
  product_header = header;
  header->setObjectName(QStringLiteral("ProductHeader"));
  header->setMinimumHeight(82);
  auto* layout = new QHBoxLayout(header);
  layout->setContentsMargins(20, 12, 20, 12);
  layout->setSpacing(10);

  // The nested layouts are created without a parent and belong to nothing until addLayout takes
  // them, while the labels are children of `header` from the start.
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* title = new QLabel(QStringLiteral("Quorvel"), header);
  title->setObjectName(QStringLiteral("ProductTitle"));
  auto* subtitle =
      new QLabel(QStringLiteral("DLPC900 / DLP6500 · 科研图案光刺激与时序实验平台"), header);
  subtitle->setObjectName(QStringLiteral("ProductSubtitle"));
  titles->addWidget(title);
  titles->addWidget(subtitle);
  layout->addLayout(titles);
  layout->addStretch(1);

  auto* right = new QVBoxLayout();
  right->setSpacing(5);
  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  header_project_badge = badge(QStringLiteral("未保存项目"), header, "ProjectBadge");
  header_mode_badge = badge(QStringLiteral("模式 —"), header);
  header_mode_badge->setStyleSheet(mode_badge_style(false));
  header_state_badge = badge(QStringLiteral("DISCONNECTED"), header);
  header_state_badge->setStyleSheet(state_badge_style(QStringLiteral("disconnected")));
  header_connection_badge = badge(QStringLiteral("● 未连接"), header);
  header_connection_badge->setStyleSheet(connection_badge_style(false));
  header_user_badge = badge(QStringLiteral("用户 —"), header);
  header_user_badge->setToolTip(QStringLiteral("当前本地实验室身份与角色"));
  header_version_badge =
      badge(QStringLiteral("v") + QString::fromStdString(release::APP_VERSION.get()), header,
            "VersionBadge");
  for (QLabel* label : {header_project_badge, header_mode_badge, header_state_badge,
                        header_connection_badge, header_user_badge, header_version_badge})
    top->addWidget(label);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(8);
  bottom->addStretch(1);
  header_device_badge = badge(QStringLiteral("DLP6500 · 1920×1080"), header, "DeviceBadge");
  bottom->addWidget(header_device_badge);
  auto* level_title = new QLabel(QStringLiteral("界面"), header);
  level_title->setObjectName(QStringLiteral("ProductSubtitle"));
  bottom->addWidget(level_title);
  interface_level_combo = new HardwareSelectionComboBox(header);
  interface_level_combo->setObjectName(QStringLiteral("InterfaceLevelCombo"));
  interface_level_combo->setMinimumWidth(210);
  // Each entry carries the level's value as item data. Lookups go by that value through findData
  // and itemData, so the visible label can change without affecting stored settings.
  for (InterfaceLevel level : INTERFACE_LEVELS)
    interface_level_combo->addItem(interface_level_label(level), interface_level_value(level));
  // findData returns -1 for a level the combo does not list; the first entry is then selected
  // instead of leaving the combo empty.
  const int stored = interface_level_combo->findData(interface_level_value(_interface_level));
  interface_level_combo->setCurrentIndex(stored >= 0 ? stored : 0);
  // Connected only after the initial selection. Connected earlier, building the header could run a
  // level change with persist set and write the settings back.
  connect(interface_level_combo, &QComboBox::currentIndexChanged, this,
          &MainWindow::_on_interface_level_changed);
  bottom->addWidget(interface_level_combo);
  header_last_seen = new QLabel(QStringLiteral("等待设备"), header);
  header_last_seen->setObjectName(QStringLiteral("ProductSubtitle"));
  bottom->addWidget(header_last_seen);

  right->addLayout(top);
  right->addLayout(bottom);
  layout->addLayout(right);
  return header;
}

// Rebuilds the tab bar from the page registry. The page members must already be constructed, as
// their pointers are copied here, and the tabs must exist.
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
  std::map<QString, std::pair<QWidget*, QString>> pages;
  for (const auto& [key, entry] : registry)
    pages[QString::fromLatin1(key)] = {entry.first, QString::fromUtf8(entry.second)};
  const QStringList keys = all_page_keys();
  // Compared as sets, so a key missing on either side is caught, whatever the order. The check
  // throws before the first tab is removed, which leaves the existing tabs as they were.
  std::set<QString> wanted(keys.begin(), keys.end());
  std::set<QString> built;
  for (const auto& [key, entry] : pages) built.insert(key);
  if (wanted != built) throw RuntimeError("Interface page registry and level map differ");

  // Removing a tab keeps its page alive; the pages come back in navigation order.
  while (tabs->count() > 0) tabs->removeTab(0);
  _interface_pages.clear();
  _interface_page_keys.clear();
  // The order of `keys` gives the tab order; the `pages` map is sorted by key and serves only for
  // lookup. A newly added tab is visible, so a level has to be applied afterwards to hide the
  // pages outside it.
  for (const QString& key : keys) {
    const auto& [page, title] = pages.at(key);
    tabs->addTab(page, title);
    _interface_pages[key] = page;
    _interface_page_keys[page] = key;
  }
}

void MainWindow::set_interface_level(const QVariant& level, bool persist) {
  set_interface_level(interface_level_from_value(level), persist);
}

// Applies a level to whatever widgets exist so far: the sequence page, the tabs and the combo are
// each checked for null. With `persist` false nothing is saved and no status message appears.
void MainWindow::set_interface_level(InterfaceLevel level, bool persist) {
  _interface_level = level;
  if (sequence)
    sequence->set_block_load_expert_available(
        interface_level_includes(level, InterfaceLevel::EXPERT));

  if (tabs) {
    // Taken before any tab is hidden, because Qt picks another current tab by itself when the
    // current one disappears. If the remembered page ends up hidden, home is shown instead of Qt's
    // choice.
    QWidget* current = tabs->currentWidget();
    const QStringList visible = visible_page_keys(level);
    for (const auto& [key, page] : _interface_pages)
      tabs->setTabVisible(tabs->indexOf(page), visible.contains(key));
    const int current_index = current ? tabs->indexOf(current) : -1;
    if (current_index < 0 || !tabs->isTabVisible(current_index)) tabs->setCurrentWidget(home);
  }

  const QString label = interface_level_label(level);
  if (interface_level_combo) {
    const int index = interface_level_combo->findData(interface_level_value(level));
    if (index >= 0 && index != interface_level_combo->currentIndex()) {
      // setCurrentIndex emits its signal synchronously. Without the flag the handler would call
      // back into this method with persist set, saving a level that the caller wanted applied
      // without saving.
      _syncing_interface_level = true;
      interface_level_combo->setCurrentIndex(index);
      _syncing_interface_level = false;
    }
    interface_level_combo->setToolTip(
        QStringLiteral("当前为") + label +
        QStringLiteral("。仅改变导航可见性，不改变设备、序列或实验状态。"));
  }

  if (persist) {
    _settings->setValue(QStringLiteral("ui/interface_level"), interface_level_value(level));
    _settings->sync();
    statusBar()->showMessage(
        QStringLiteral("已切换到") + label + QStringLiteral("；设备和实验状态保持不变。"), 5000);
  }

  for (const auto& [entry_level, action] : interface_level_actions)
    action->setChecked(entry_level == level);
  _sync_view_menu_actions(tabs ? tabs->currentIndex() : -1);
}

// Reads visibility from the tabs themselves, so the answer reflects what is on screen. Keys come
// back in navigation order, and those without a registered page are skipped.
QStringList MainWindow::visible_interface_page_keys() const {
  QStringList keys;
  for (const QString& key : all_page_keys()) {
    const auto it = _interface_pages.find(key);
    if (it == _interface_pages.end()) continue;
    const int index = tabs->indexOf(it->second);
    if (index >= 0 && tabs->isTabVisible(index)) keys << key;
  }
  return keys;
}

// Ignores the change made by `set_interface_level` itself and the index -1 that a combo reports
// when nothing is selected. Any other change is saved.
void MainWindow::_on_interface_level_changed(int index) {
  if (_syncing_interface_level || index < 0) return;
  set_interface_level(interface_level_combo->itemData(index), true);
}

// The deployment check comes first, so a refused page can neither raise the level nor save it. An
// unknown key is ignored without a message.
void MainWindow::_navigate_to_page(const QString& key) {
  if (deployment_hidden_page_keys().contains(key)) {
    statusBar()->showMessage(QStringLiteral("当前硬件版本未配置相机、DAQ或软件控制外部光源。"),
                             5000);
    return;
  }
  const auto it = _interface_pages.find(key);
  if (it == _interface_pages.end()) return;
  const InterfaceLevel required = required_level_for_page(key);
  // The level goes first because its tab must be visible before it can be selected.
  // `set_interface_level` may itself jump to home, and the selection below then overrides that.
  if (!interface_level_includes(_interface_level, required)) set_interface_level(required, true);
  tabs->setCurrentWidget(it->second);
}

}  // namespace dlpc900::gui
