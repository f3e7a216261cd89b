#pragma once
// Application-wide input rules for long scrolling forms of hardware and experiment parameters:
// turning the mouse wheel over a form only scrolls the form.
//
// - Field classes for pages: `ClickArmedWheelSpinBox`, `ClickArmedWheelDoubleSpinBox` and
//   `ClickArmedWheelComboBox` (numeric fields and drop-downs of experiment parameters),
//   `IntentionalCurrentSlider` (LED currents) and `HardwareSelectionComboBox` (hardware
//   selectors). They ignore the wheel (`event->ignore()`), so Qt hands it to the parents and the
//   enclosing scroll area scrolls. The hardware selector takes the wheel only while its list is
//   open and keeps the page's scroll position when the list opens and closes.
//   `FocusedWheelSpinBox` (dialogs, small forms) takes the wheel only while it has the focus.
// - Tree rules: `harden_spin_arrows` (arrow buttons always shown, never a tooltip) runs over the
//   main window after its construction and over the pages that build fields later (ROI panel,
//   editor, trigger page, sequence page rows); `normalize_tree` gives spin boxes and drop-downs
//   strong focus (click or Tab, never the wheel).
// - `install_global_filter` installs one application-wide filter that normalises the focus policy
//   of every spin box and drop-down when it is polished or shown, dialogs included. Start-up calls
//   it right after the release fix layers; it removes itself when the application is about to
//   quit.
// GUI thread only.

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QObject>
#include <QPointer>
#include <QSlider>
#include <QSpinBox>
#include <QString>

class QScrollArea;

namespace dlpc900::gui {

// Appended to the tooltips of fields that never take the wheel (UTF-8).
extern const char _NO_WHEEL_NOTE[];

// `text` without its sentences (split at "。") that mention the wheel, the rest trimmed and joined
// with "。" (and ending in one when anything is left).
QString _without_old_wheel_hint(const QString& text);
// `_without_old_wheel_hint(text)` followed by `_NO_WHEEL_NOTE`; applying it twice changes nothing.
QString _no_wheel_tooltip(const QString& text);

// An LED current slider: dragging, clicking and the arrow keys only.
class IntentionalCurrentSlider : public QSlider {
  Q_OBJECT

 public:
  using QSlider::QSlider;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

// A selector of hardware state (display mode, input source, test pattern, interface level).
class HardwareSelectionComboBox : public QComboBox {
  Q_OBJECT
  Q_PROPERTY(bool popup_open READ popup_open)

 public:
  using QComboBox::QComboBox;

  // True exactly between showing and hiding the list.
  bool popup_open() const { return popup_open_; }

  void showPopup() override;
  void hidePopup() override;

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void capture_scroll_position();
  void restore_scroll_position_later();
  void restore_scroll_position();

  bool popup_open_ = false;
  // The nearest enclosing scroll area and its scroll bar values; kept until the next capture.
  QPointer<QScrollArea> snapshot_area_;
  int snapshot_horizontal_ = 0;
  int snapshot_vertical_ = 0;
};

class ClickArmedWheelSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  using QSpinBox::QSpinBox;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

// A named click-armed integer box with its range, value and suffix already set.
ClickArmedWheelSpinBox* make_click_armed_spin(QWidget* parent, const char* name, int minimum,
                                              int maximum, int value, const char* suffix = "");

class ClickArmedWheelDoubleSpinBox : public QDoubleSpinBox {
  Q_OBJECT

 public:
  using QDoubleSpinBox::QDoubleSpinBox;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

class ClickArmedWheelComboBox : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

// For dialogs and small forms: steps on the wheel only while it holds the keyboard focus;
// otherwise the wheel goes to the enclosing widget.
class FocusedWheelSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  using QSpinBox::QSpinBox;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

// Hides any tooltip on screen and swallows the tooltip events of the widgets it watches. One for
// the whole process, made on first use.
class SpinTooltipBlocker : public QObject {
  Q_OBJECT

 public:
  static SpinTooltipBlocker* instance();
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SpinTooltipBlocker() = default;
};

// For `root` when it is a spin box and every spin box below it: arrow buttons shown, tooltip
// emptied (the box's and its text field's) and the tooltip blocker installed on both. Nothing for
// null.
void harden_spin_arrows(QWidget* root);

// A spin box or drop-down whose focus policy is exactly wheel focus gets strong focus; returns
// whether it changed.
bool normalize_widget(QObject* widget);
// `normalize_widget` over `root` and every spin box and drop-down below it; returns how many
// changed (0 for null).
int normalize_tree(QWidget* root);

// Normalises the focus policy of every object that is polished or shown; never consumes an event.
class GlobalWheelFocusNormalizer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Installs the one application-wide filter (again: nothing new) and removes it on about-to-quit;
// returns it, or null when no Qt application object exists.
GlobalWheelFocusNormalizer* install_global_filter();
// Removes and forgets the filter, when both it and the application exist.
void uninstall_global_filter();

}  // namespace dlpc900::gui
