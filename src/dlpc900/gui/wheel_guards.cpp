/*
 * Keeps the mouse wheel from changing field values by accident and keeps the page still around
 * combo box popups. Field classes pass wheel events on by ignoring them, with exceptions for a
 * focused FocusedWheelSpinBox and an open HardwareSelectionComboBox list. Separate helpers strip
 * tooltips from spin boxes and lower the focus policy of spin and combo boxes so that the wheel
 * cannot give them focus. That last step can run once over a widget tree or through an
 * application-wide event filter, whose single instance is held in g_filter.
 */
#include "dlpc900/gui/wheel_guards.hpp"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

namespace dlpc900::gui {

// Contains "滚轮" and has its only "。" at the end, so _without_old_wheel_hint removes it as one
// sentence.
const char _NO_WHEEL_NOTE[] = "为防止误触，鼠标滚轮不会修改此数值；请键盘输入或使用上下箭头。";

// Drops each sentence that mentions the wheel and joins the rest with "。". "曝光时间。滚轮可调整。" becomes
// "曝光时间。"; if nothing is left, the result is an empty string and not a lone stop.
QString _without_old_wheel_hint(const QString& text) {
  const QString stop = QStringLiteral("。");
  QStringList kept;
  for (const QString& piece : text.split(stop)) {
    const QString trimmed = piece.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(QStringLiteral("滚轮"))) continue;
    kept << trimmed;
  }
  return kept.isEmpty() ? QString() : kept.join(stop) + stop;
}

// Applying this to its own result changes nothing, because the earlier note is stripped before it
// is added again.
QString _no_wheel_tooltip(const QString& text) {
  return _without_old_wheel_hint(text) + QString::fromUtf8(_NO_WHEEL_NOTE);
}

// ---- Field classes ----

void IntentionalCurrentSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

// An ignored wheel event goes on to the parent widget, so a surrounding scroll area scrolls
// instead of the value changing.
void ClickArmedWheelSpinBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

ClickArmedWheelSpinBox* make_click_armed_spin(QWidget* parent, const char* name, int minimum,
                                              int maximum, int value, const char* suffix) {
  auto* box = new ClickArmedWheelSpinBox(parent);
  box->setObjectName(QString::fromUtf8(name));
  // The range must be set before the value: a new spin box allows 0 to 99 and would clamp a start
  // value of 1000 to 99.
  box->setRange(minimum, maximum);
  box->setValue(value);
  box->setSuffix(QString::fromUtf8(suffix));
  return box;
}

// The wheel changes the value only while the field has focus; otherwise the event goes on to the
// parent.
void FocusedWheelSpinBox::wheelEvent(QWheelEvent* event) {
  if (hasFocus())
    QSpinBox::wheelEvent(event);
  else
    event->ignore();
}

void ClickArmedWheelDoubleSpinBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

void ClickArmedWheelComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

void HardwareSelectionComboBox::wheelEvent(QWheelEvent* event) {
  // With the list open the wheel is handled as usual; with it closed it would switch the
  // selection, so it is ignored.
  const QAbstractItemView* list = view();
  if (list && list->isVisible()) {
    QComboBox::wheelEvent(event);
    return;
  }
  event->ignore();
}

void HardwareSelectionComboBox::mousePressEvent(QMouseEvent* event) {
  // Taken before the base class handles the press, because that may open the list and move the
  // page.
  capture_scroll_position();
  QComboBox::mousePressEvent(event);
  restore_scroll_position_later();
}

void HardwareSelectionComboBox::showPopup() {
  capture_scroll_position();
  popup_open_ = true;
  QComboBox::showPopup();
  restore_scroll_position_later();
}

void HardwareSelectionComboBox::hidePopup() {
  // Qt also calls this when the selector is disabled (every device job disables it) with no list
  // open: the page must then stay where the operator has scrolled it since.
  const bool was_open = popup_open_;
  popup_open_ = false;
  QComboBox::hidePopup();
  if (was_open) restore_scroll_position_later();
}

// Remembers the scroll position of the nearest enclosing scroll area. The old snapshot is cleared
// first, so without such an area the later restore does nothing.
void HardwareSelectionComboBox::capture_scroll_position() {
  snapshot_area_.clear();
  QScrollArea* area = nullptr;
  for (QWidget* parent = parentWidget(); parent && !area; parent = parent->parentWidget())
    area = qobject_cast<QScrollArea*>(parent);
  if (!area || !area->horizontalScrollBar() || !area->verticalScrollBar()) return;
  snapshot_area_ = area;
  snapshot_horizontal_ = area->horizontalScrollBar()->value();
  snapshot_vertical_ = area->verticalScrollBar()->value();
}

void HardwareSelectionComboBox::restore_scroll_position_later() {
  // After the event that opened or closed the list has finished moving the page.
  QTimer::singleShot(0, this, [this] { restore_scroll_position(); });
}

void HardwareSelectionComboBox::restore_scroll_position() {
  if (!snapshot_area_) return;
  snapshot_area_->horizontalScrollBar()->setValue(snapshot_horizontal_);
  snapshot_area_->verticalScrollBar()->setValue(snapshot_vertical_);
}

// ---- Tooltip blocker and spin arrows ----

SpinTooltipBlocker* SpinTooltipBlocker::instance() {
  // Lives until the process ends; watched widgets may outlive any owner we could give it.
  static SpinTooltipBlocker* blocker = new SpinTooltipBlocker();
  return blocker;
}

// Returning true stops the tooltip event here, and hideText removes a tooltip that is already on
// screen. Other events pass through.
bool SpinTooltipBlocker::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QObject::eventFilter(watched, event);
  QToolTip::hideText();
  return true;
}

namespace {

void harden_one(QAbstractSpinBox* box) {
  box->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  // Through QWidget, so a field class that adds a note to every tooltip adds none here.
  static_cast<QWidget*>(box)->setToolTip(QString());
  // Qt keeps one entry per filter object, so hardening twice adds nothing.
  box->installEventFilter(SpinTooltipBlocker::instance());
  // The text part of a spin box is a child widget that receives its own tooltip events, so it
  // needs the same treatment as the box.
  if (auto* edit = box->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) {
    edit->setToolTip(QString());
    edit->installEventFilter(SpinTooltipBlocker::instance());
  }
}

}  // namespace

// findChildren does not include the root, so that is checked separately. Spin boxes added to the
// tree later are not covered.
void harden_spin_arrows(QWidget* root) {
  if (!root) return;
  if (auto* box = qobject_cast<QAbstractSpinBox*>(root)) harden_one(box);
  for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>()) harden_one(box);
}

// ---- Focus normalisation ----

bool normalize_widget(QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return false;
  if (!qobject_cast<QAbstractSpinBox*>(widget) && !qobject_cast<QComboBox*>(widget)) return false;
  // Only the exact WheelFocus policy is changed, so a field set to NoFocus, for example, keeps it.
  // StrongFocus still accepts Tab and click. True means that the policy was changed, so a second
  // call returns false.
  if (widget->focusPolicy() != Qt::WheelFocus) return false;
  widget->setFocusPolicy(Qt::StrongFocus);
  return true;
}

// Returns how many widgets were changed. No widget is both a spin box and a combo box, so the two
// searches count none twice.
int normalize_tree(QWidget* root) {
  if (!root) return 0;
  int changed = normalize_widget(root) ? 1 : 0;
  for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>())
    changed += normalize_widget(box) ? 1 : 0;
  for (QComboBox* combo : root->findChildren<QComboBox*>())
    changed += normalize_widget(combo) ? 1 : 0;
  return changed;
}

// Acts when a widget is polished and again at each show, which catches a policy set in between.
// False lets the event continue to its widget.
bool GlobalWheelFocusNormalizer::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::Polish || type == QEvent::Show) && watched->isWidgetType())
    normalize_widget(watched);
  return false;
}

namespace {
// The installed filter (owned by the application) and the application whose about-to-quit
// removes it. GUI thread only.
QPointer<GlobalWheelFocusNormalizer> g_filter;
// Kept apart from g_filter because the filter can be removed and installed again under one
// application; the quit connection must then not be made twice.
QPointer<QCoreApplication> g_quit_hooked;
}  // namespace

// Can be called repeatedly: an existing filter is returned as it is. Without an application object
// there is nothing to install on, and the result is null.
GlobalWheelFocusNormalizer* install_global_filter() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return nullptr;
  if (!g_filter) {
    g_filter = new GlobalWheelFocusNormalizer(app);
    app->installEventFilter(g_filter);
  }
  if (g_quit_hooked != app) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { uninstall_global_filter(); });
    g_quit_hooked = app;
  }
  return g_filter;
}

// Does nothing harmful when no filter is installed, so a call before quitting and the one at quit
// can both happen. Fields already normalised keep their new focus policy.
void uninstall_global_filter() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app && g_filter) {
    app->removeEventFilter(g_filter);
    delete g_filter.data();
  }
  g_filter.clear();
}

}  // namespace dlpc900::gui
