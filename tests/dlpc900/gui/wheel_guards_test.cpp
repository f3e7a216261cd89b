// The application-wide input rules: fields that never take the wheel, the hardware selector's
// scroll snapshot, strong focus everywhere and spin boxes without tooltips.
#include "dlpc900/gui/wheel_guards.hpp"

#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <functional>
#include <memory>

#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using namespace dlpc900::gui;

// A wheel turn as the platform delivers it: spontaneous, so Qt gives the focus by policy and
// hands an ignored event on to the parents.
void turn_wheel(QWidget* target, int angle_delta = -120) {
  // Target centre, given in local and global form because Qt shifts the local point for each
  // parent as an ignored wheel event travels up.
  const QPointF local(target->width() / 2.0, target->height() / 2.0);
  // An angle of 120 is one notch of an ordinary wheel. Negative turns towards the user, which
  // scrolls a page down and steps a value down. The pixel delta stays empty, as with a plain mouse
  // wheel.
  QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(0, angle_delta),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  // As QTest does for keys: sendEvent would clear the spontaneous mark.
  QSpontaneKeyEvent::setSpontaneous(&event);
  // Delivery is synchronous: the target and any parents that get the ignored event have run by the
  // time this returns, so callers can check values at once.
  QCoreApplication::instance()->notify(target, &event);
}

// A tall form in a scroll area with one field of interest near the top.
struct ScrollingForm {
  // The form takes over the field: the layout reparents it to the content widget, which the scroll
  // area owns. Pass a heap widget without another owner and do not delete it; the raw pointers
  // stay valid as long as the form lives.
  explicit ScrollingForm(QWidget* field_widget) : field(field_widget) {
    area.setWidgetResizable(true);
    area.resize(360, 240);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    focus_holder = new QLineEdit;
    layout->addWidget(focus_holder);
    layout->addSpacing(60);
    layout->addWidget(field);
    // The spacing makes the content far taller than the 240 pixel area, so the vertical bar has a
    // range to move in. Without it an ignored wheel would leave no trace.
    layout->addSpacing(2000);
    area.setWidget(content);
    area.show();
    // EXPECT instead of ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&area, kHangTimeoutMs));
    // The focus is parked on another editor, so a field that takes it from the wheel is noticed.
    focus_holder->setFocus();
    QApplication::processEvents();
  }
  int scroll() const { return area.verticalScrollBar()->value(); }

  QScrollArea area;
  QWidget* field;
  QLineEdit* focus_holder = nullptr;
};

// One guarded field: how to build it and how to read it. The reader returns a QVariant so that
// integers, decimals and list indexes go through the same comparison.
struct WheelCase {
  const char* name;
  std::function<QWidget*()> make;
  std::function<QVariant(QWidget*)> value;
};

// The casts in these readers are unchecked, so each case must pair a reader with a widget of the
// matching type.
QVariant spin_value(QWidget* w) { return static_cast<QSpinBox*>(w)->value(); }
QVariant combo_value(QWidget* w) { return static_cast<QComboBox*>(w)->currentIndex(); }

// Index 1 of four entries leaves room on both sides, so a wheel step in either direction would
// show as a changed index.
template <class Combo>
QWidget* make_combo() {
  auto* combo = new Combo;
  combo->addItems({"a", "b", "c", "d"});
  combo->setCurrentIndex(1);
  return combo;
}

TEST_F(GuiTest, AWheelOverAGuardedFieldScrollsThePageAndLeavesValueAndFocus) {
  install_global_filter();
  const WheelCase cases[] = {
      {"click-armed spin box",
       [] {
         auto* box = new ClickArmedWheelSpinBox;
         box->setRange(0, 100);
         box->setValue(50);
         return box;
       },
       spin_value},
      {"click-armed decimal spin box",
       [] {
         auto* box = new ClickArmedWheelDoubleSpinBox;
         box->setRange(0, 100);
         box->setValue(50.5);
         return box;
       },
       [](QWidget* w) { return QVariant(static_cast<QDoubleSpinBox*>(w)->value()); }},
      {"click-armed drop-down", make_combo<ClickArmedWheelComboBox>, combo_value},
      {"focused-wheel spin box without the focus",
       [] {
         auto* box = new FocusedWheelSpinBox;
         box->setRange(0, 100);
         box->setValue(50);
         return box;
       },
       spin_value},
      {"closed hardware selector", make_combo<HardwareSelectionComboBox>, combo_value},
      {"LED current slider",
       [] {
         auto* slider = new IntentionalCurrentSlider(Qt::Horizontal);
         // The range comes before the value because setValue clamps: under the default range of 0
         // to 99, 128 would end up as 99.
         slider->setRange(0, 255);
         slider->setValue(128);
         return slider;
       },
       [](QWidget* w) { return QVariant(static_cast<QSlider*>(w)->value()); }},
  };
  for (const WheelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollingForm form(c.make());
    const QVariant before = c.value(form.field);
    // The page starts at the top, so the downward turn has room to move it and a positive position
    // below shows that the wheel reached it.
    ASSERT_EQ(form.scroll(), 0);
    turn_wheel(form.field);
    EXPECT_EQ(c.value(form.field), before);
    EXPECT_GT(form.scroll(), 0);
    EXPECT_FALSE(form.field->hasFocus());
    EXPECT_TRUE(form.focus_holder->hasFocus());
  }
}

TEST_F(GuiTest, AnUnguardedFieldTakesTheWheelSoTheHarnessReallyDeliversIt) {
  install_global_filter();
  auto* box = new QSpinBox;
  box->setRange(0, 100);
  box->setValue(50);
  ScrollingForm form(box);
  // Strong focus from the application filter: the wheel changes the value but not the focus.
  EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);
  // One notch upwards on a field without a guard steps it from 50 to 51. This is the control for
  // the guarded cases: there an unchanged value means the guard worked, not that the event was
  // lost.
  turn_wheel(box, 120);
  EXPECT_EQ(box->value(), 51);
  EXPECT_EQ(form.scroll(), 0);
  EXPECT_FALSE(box->hasFocus());
  // With Qt's default policy the same wheel would have focused it.
  box->setFocusPolicy(Qt::WheelFocus);
  // The policy was put back after the form was shown, and this second turn focuses the box. That
  // shows turn_wheel triggers Qt's focus-by-wheel rule, which the hasFocus checks depend on.
  turn_wheel(box, 120);
  EXPECT_TRUE(box->hasFocus());
}

TEST_F(GuiTest, AFocusedWheelSpinBoxStepsOnlyWhileItHoldsTheFocus) {
  install_global_filter();
  auto* box = new FocusedWheelSpinBox;
  box->setRange(0, 100);
  box->setValue(50);
  ScrollingForm form(box);
  // The form's constructor gave the focus to its line edit, so the box has to ask for it here. The
  // case without the focus is in the guarded table above.
  box->setFocus();
  QApplication::processEvents();
  turn_wheel(box, 120);
  EXPECT_EQ(box->value(), 51);
  EXPECT_EQ(form.scroll(), 0);
}

TEST_F(GuiTest, AnOpenHardwareSelectorScrollsItsListAndClosingRestoresThePage) {
  auto* combo = new HardwareSelectionComboBox;
  // Sixty entries are more than the list shows at once, so its own scroll bar has somewhere to go.
  for (int i = 0; i < 60; ++i) combo->addItem(QStringLiteral("模式 %1").arg(i));
  ScrollingForm form(combo);
  // A start of 30 tells a restored position from one merely reset to the top.
  form.area.verticalScrollBar()->setValue(30);
  ASSERT_EQ(form.scroll(), 30);
  EXPECT_FALSE(combo->popup_open());

  // A click opens the list; whatever moves the page meanwhile is undone once the click is over.
  QTest::mouseClick(combo, Qt::LeftButton);
  ASSERT_TRUE(combo->popup_open());
  ASSERT_TRUE(combo->view()->isVisible());
  form.area.verticalScrollBar()->setValue(200);
  // The page is compared only after pending events have run, so the restore may be deferred until
  // the click is over.
  QApplication::processEvents();
  EXPECT_EQ(form.scroll(), 30);

  QScrollBar* list_bar = combo->view()->verticalScrollBar();
  const int list_before = list_bar->value();
  // The wheel goes to the viewport, the child of an item view that receives mouse input, and must
  // move the list and not the page behind it.
  turn_wheel(combo->view()->viewport());
  EXPECT_GT(list_bar->value(), list_before);
  EXPECT_EQ(form.scroll(), 30);

  combo->hidePopup();
  EXPECT_FALSE(combo->popup_open());
  // The page is moved after the list has closed and must still return to 30, not 500: the snapshot
  // stays in force until the events pending at the close have run.
  form.area.verticalScrollBar()->setValue(500);
  QApplication::processEvents();
  EXPECT_EQ(form.scroll(), 30);
  // The first added entry became current by itself; scrolling the list and closing it must not
  // select another.
  EXPECT_EQ(combo->currentIndex(), 0);
}

TEST_F(GuiTest, AHardwareSelectorOutsideAnyScrollAreaOpensAndClosesNormally) {
  HardwareSelectionComboBox combo;
  combo.addItems({"VIDEO", "PATTERN"});
  combo.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&combo, kHangTimeoutMs));
  combo.showPopup();
  EXPECT_TRUE(combo.popup_open());
  // The state is also readable by property name, so the property has to follow the method.
  EXPECT_TRUE(combo.property("popup_open").toBool());
  combo.hidePopup();
  QApplication::processEvents();
  EXPECT_FALSE(combo.popup_open());
  EXPECT_FALSE(combo.view()->isVisible());
}

TEST_F(GuiTest, FocusIsNormalisedOnlyWhereItWasWheelFocus) {
  QWidget root;
  auto* spin = new QSpinBox(&root);
  auto* decimal = new QDoubleSpinBox(&root);
  auto* combo = new QComboBox(&root);
  auto* kept = new QSpinBox(&root);
  // A policy chosen on purpose, here no focus at all, must survive the normalising.
  kept->setFocusPolicy(Qt::NoFocus);
  auto* edit = new QLineEdit(&root);
  edit->setFocusPolicy(Qt::WheelFocus);
  ASSERT_EQ(spin->focusPolicy(), Qt::WheelFocus);

  // Three changes: the spin box, the decimal spin box and the drop-down. The NoFocus spin box does
  // not count, nor does the line edit, although its policy is WheelFocus.
  EXPECT_EQ(normalize_tree(&root), 3);
  EXPECT_EQ(spin->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(decimal->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(kept->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(edit->focusPolicy(), Qt::WheelFocus);
  // The return value counts changes, not widgets seen, so a second pass over the same tree gives
  // 0. A null root is accepted and also gives 0.
  EXPECT_EQ(normalize_tree(&root), 0);
  EXPECT_EQ(normalize_tree(nullptr), 0);
  EXPECT_TRUE(normalize_widget(static_cast<QWidget*>(new QSpinBox(&root))));
}

TEST_F(GuiTest, ASpinBoxOfADialogOpenedLaterGetsStrongFocusAndKeepsItsTooltipAndButtons) {
  // Installing twice must return the same filter, so callers need not know whether it is already
  // there.
  EXPECT_EQ(install_global_filter(), install_global_filter());
  QDialog dialog;
  // Nothing here normalises the dialog explicitly; the strong focus checked below has to come from
  // the application filter when the dialog is shown.
  auto* box = new QSpinBox(&dialog);
  box->setToolTip(QStringLiteral("曝光时间"));
  box->setButtonSymbols(QAbstractSpinBox::NoButtons);
  auto* combo = new QComboBox(&dialog);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kHangTimeoutMs));
  EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(box->toolTip(), QStringLiteral("曝光时间"));
  EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::NoButtons);
}

// Sends the help event directly instead of waiting for a hover delay, then asks whether a tip is
// visible. Hiding on both sides keeps one check's tip out of the next.
bool tooltip_event_shows_tip(QWidget* target) {
  QToolTip::hideText();
  const QPoint local(target->width() / 2, target->height() / 2);
  QHelpEvent event(QEvent::ToolTip, local, target->mapToGlobal(local));
  QApplication::sendEvent(target, &event);
  const bool shown = QToolTip::isVisible();
  QToolTip::hideText();
  return shown;
}

TEST_F(GuiTest, AHardenedSpinBoxShowsItsArrowsAndNeverATooltipSetLater) {
  QWidget root;
  auto* layout = new QVBoxLayout(&root);
  auto* box = new QSpinBox;
  box->setButtonSymbols(QAbstractSpinBox::NoButtons);
  box->setToolTip(QStringLiteral("旧提示"));
  auto* plain = new QSpinBox;
  layout->addWidget(box);
  layout->addWidget(plain);
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, kHangTimeoutMs));

  // The box starts with its buttons hidden and an old tooltip, so both effects of hardening show:
  // the arrows return and the text is cleared.
  harden_spin_arrows(&root);
  harden_spin_arrows(&root);  // again: no second filter, no change
  harden_spin_arrows(nullptr);
  EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
  EXPECT_TRUE(box->toolTip().isEmpty());

  // The page sets a tooltip after the window was built: it never appears, over the text field
  // either.
  box->setToolTip(QStringLiteral("页面稍后设置的提示"));
  EXPECT_FALSE(tooltip_event_shows_tip(box));
  // The text field is a child widget that gets its own help events, so a guard on the spin box
  // alone would not cover it.
  auto* edit = box->findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  edit->setToolTip(QStringLiteral("文字框提示"));
  EXPECT_FALSE(tooltip_event_shows_tip(edit));

  // A spin box outside the hardened tree does show its tooltip (the check can fail).
  QWidget other;
  auto* outside = new QSpinBox(&other);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, kHangTimeoutMs));
  outside->setToolTip(QStringLiteral("可见提示"));
  EXPECT_TRUE(tooltip_event_shows_tip(outside));
}

TEST_F(GuiTest, TheGlobalFilterIsRemovedWhenTheApplicationIsAboutToQuit) {
  GlobalWheelFocusNormalizer* filter = install_global_filter();
  ASSERT_NE(filter, nullptr);
  QPointer<GlobalWheelFocusNormalizer> watch(filter);
  // aboutToQuit is a private signal that cannot be emitted from outside, so it is invoked by name.
  // The direct connection runs the handlers before the call returns.
  QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
  // The filter is destroyed, not just detached: QPointer turns null only on destruction, and the
  // raw pointer above must not be used from here on.
  EXPECT_TRUE(watch.isNull());
  QDialog dialog;
  auto* box = new QSpinBox(&dialog);
  dialog.show();
  EXPECT_EQ(box->focusPolicy(), Qt::WheelFocus);
  // Installing again brings a fresh filter back.
  ASSERT_NE(install_global_filter(), nullptr);
  QDialog second;
  auto* again = new QSpinBox(&second);
  second.show();
  EXPECT_EQ(again->focusPolicy(), Qt::StrongFocus);
}

TEST(NoWheelTooltip, DropsWheelSentencesAndAppendsTheNoteOnce) {
  const QString note = QString::fromUtf8(_NO_WHEEL_NOTE);
  // The text is split at the Chinese full stop, parts are trimmed and empty ones dropped, and a
  // sentence mentioning the wheel is removed. So the fourth case loses its blank middle part and
  // gains a final stop, while the last one keeps nothing but the note.
  const struct {
    QString text;
    QString expected;
  } cases[] = {
      {QStringLiteral("曝光时间。可用滚轮调整。"), QStringLiteral("曝光时间。") + note},
      {QString(), note},
      {QStringLiteral("暗时间"), QStringLiteral("暗时间。") + note},
      {QStringLiteral(" 第一句 。 。第二句"), QStringLiteral("第一句。第二句。") + note},
      {QStringLiteral("滚轮会改变数值"), note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(_no_wheel_tooltip(c.text), c.expected);
    // Applying the function to its own result must change nothing, so a tooltip passed through
    // twice does not collect a second note.
    EXPECT_EQ(_no_wheel_tooltip(_no_wheel_tooltip(c.text)), c.expected);
  }
}

}  // namespace
}  // namespace dlpc900::testing
