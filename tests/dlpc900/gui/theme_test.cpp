// The style sheet's rules and what they paint, and the badge colours.
#include "dlpc900/gui/theme.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyleOption>
#include <QStyleOptionButton>
#include <QtTest/QTest>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using namespace dlpc900::gui;

// Checks the application's style sheet both as text and as paint. The text side cuts the sheet
// into rules and compares their selectors in order; the paint side shows one widget at a time in a
// window that carries the sheet, grabs a picture and reads colours from chosen pixels. The spin
// arrow test goes one step further and reduces each button's picture to row widths and a colour,
// which are then judged for shape. Badge styles are compared as strings, and the font test asks Qt
// which family it resolved. The two tests that only compare strings do without the GuiTest fixture
// that the others use.
struct Rule {
  QString selector;
  QString body;
};

// Splitting at the closing brace leaves one chunk per rule, with the selector before the opening
// brace and the body after it. Whitespace runs collapse to one space, so re-indenting the sheet
// does not break the comparisons. This holds for flat rules only: a nested block or a brace inside
// a string would be cut in the wrong place.
std::vector<Rule> parse_rules(const QString& sheet) {
  std::vector<Rule> rules;
  for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
    const int open = chunk.indexOf(QLatin1Char('{'));
    // A chunk without an opening brace may only be the whitespace left after the last rule; other
    // text there is reported and dropped.
    if (open < 0) {
      EXPECT_TRUE(chunk.trimmed().isEmpty()) << chunk.toStdString();
      continue;
    }
    rules.push_back({chunk.left(open).simplified(), chunk.mid(open + 1).simplified()});
  }
  return rules;
}

// Order is part of the contract because, between selectors of equal weight, the later rule wins. A
// plain button's :disabled rule comes before the primary variant's rule, for example, so the
// variant needs a :disabled rule of its own further down.
TEST(Theme, TheStyleSheetHoldsItsRulesInOrder) {
  const char* selectors[] = {
      "QMainWindow, QWidget",
      "QLabel, QCheckBox, QRadioButton",
      "QFrame#ProductHeader",
      "QLabel#ProductTitle",
      "QLabel#ProductSubtitle",
      "QLabel[role=\"badge\"]",
      "QLabel#DeviceBadge, QLabel#VersionBadge",
      "QLabel#ProjectBadge",
      "QComboBox#InterfaceLevelCombo",
      "QTabWidget::pane",
      "QTabBar::tab",
      "QTabBar::tab:hover",
      "QTabBar::tab:selected",
      "QGroupBox",
      "QGroupBox::title",
      "QPushButton",
      "QPushButton:hover",
      "QPushButton:pressed",
      "QPushButton:disabled",
      "QPushButton[variant=\"primary\"]",
      "QPushButton[variant=\"primary\"]:hover",
      "QPushButton[variant=\"primary\"]:disabled",
      "QPushButton[variant=\"danger\"]",
      "QPushButton[variant=\"danger\"]:hover",
      "QPushButton[variant=\"danger\"]:disabled",
      "QPushButton[variant=\"warning\"]",
      "QPushButton[variant=\"warning\"]:disabled",
      "QComboBox, QSpinBox, QDoubleSpinBox, QLineEdit",
      "QGroupBox#ROIPropertiesPanel QComboBox, QGroupBox#ROIPropertiesPanel QSpinBox, "
      "QGroupBox#ROIPropertiesPanel QLineEdit",
      "QGroupBox#ROIPropertiesPanel QPushButton",
      "QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QLineEdit:focus",
      "QComboBox::drop-down",
      "QCheckBox, QRadioButton",
      "QSlider::groove:horizontal",
      "QSlider::sub-page:horizontal",
      "QSlider::handle:horizontal",
      "QListWidget, QTableWidget, QTextEdit",
      "QHeaderView::section",
      "QProgressBar",
      "QProgressBar::chunk",
      "QStatusBar",
      "QMenuBar",
      "QMenuBar::item",
      "QMenu",
      "QMenu::item",
      "QMenu::separator",
      "QMenuBar::item:selected, QMenu::item:selected",
      "QToolTip",
      "QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QLineEdit:disabled",
      "QSpinBox::up-button:disabled, QSpinBox::down-button:disabled, "
      "QDoubleSpinBox::up-button:disabled, QDoubleSpinBox::down-button:disabled",
      "QSpinBox, QDoubleSpinBox",
      "QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, "
      "QDoubleSpinBox::down-button",
      "QSpinBox::up-button:pressed, QSpinBox::down-button:pressed, "
      "QDoubleSpinBox::up-button:pressed, QDoubleSpinBox::down-button:pressed",
      "QSpinBox::up-arrow, QDoubleSpinBox::up-arrow",
      "QSpinBox::down-arrow, QDoubleSpinBox::down-arrow",
      "QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, QDoubleSpinBox::up-arrow:disabled, "
      "QDoubleSpinBox::up-arrow:off",
      "QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off, "
      "QDoubleSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:off",
  };
  const std::vector<Rule> rules = parse_rules(QString::fromUtf8(APP_STYLESHEET));
  // Must be an ASSERT: the loop and the fixed indices below, up to 50, would read past the end of
  // a shorter list.
  ASSERT_EQ(rules.size(), std::size(selectors));
  for (size_t i = 0; i < rules.size(); ++i)
    EXPECT_EQ(rules[i].selector, QString::fromUtf8(selectors[i])) << "rule " << i + 1;
  // A few bodies where one wrong character would change the look.
  EXPECT_EQ(rules[0].body,
            "background: #F4F7FB; color: #172033; font-family: \"Microsoft YaHei UI\", "
            "\"Segoe UI\"; font-size: 13px;");
  // Index 21 is the disabled primary button, and its background is the colour the painting test
  // below expects on screen. The fixed indices shift when a rule is inserted before them.
  EXPECT_EQ(rules[21].body, "background: #DDE3EC; color: #8A99AD; border-color: #D2D9E3;");
  EXPECT_EQ(rules[50].body, "padding-right: 25px;");
}

// Building the colour from the plain pixel value gives an opaque QColor, so it compares equal to
// one made from a "#RRGGBB" name.
QColor pixel(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// A styled window with one widget in it, grabbed.
template <class Widget>
QImage grab_styled(Widget* widget, QWidget& window) {
  window.setStyleSheet(QString::fromUtf8(APP_STYLESHEET));
  // The layout belongs to the window and reparents the widget to it, so the window deletes the
  // widget. Callers therefore create the widget with new and must not use it once the window is
  // gone.
  auto* layout = new QHBoxLayout(&window);
  layout->addWidget(widget);
  window.resize(260, 80);
  window.show();
  // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form. After
  // a timeout the grab still runs and the pixel checks fail as well.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, kHangTimeoutMs));
  // Only the widget is grabbed, so pixel (0, 0) is its own top left corner, whatever margins the
  // layout adds.
  return widget->grab().toImage();
}

TEST_F(GuiTest, TheSheetPaintsDisabledFieldsDisabledPrimaryButtonsAndBadges) {
  {
    QWidget window;
    auto* box = new QSpinBox;
    box->setValue(88);
    box->setEnabled(false);
    const QImage image = grab_styled(box, window);
    save_screenshot(*box, "theme_disabled_spin_box");
    // The three samples lie on the middle row: column 0 is the border, column 4 the field's
    // background left of the text, and six pixels from the right edge is inside the step buttons.
    EXPECT_EQ(pixel(image, 0, image.height() / 2), QColor("#D0D5DD"));
    EXPECT_EQ(pixel(image, 4, image.height() / 2), QColor("#F2F4F7"));
    EXPECT_EQ(pixel(image, image.width() - 6, image.height() / 2), QColor("#EAECF0"));
    // The text colour is taken as the darkest pixel in columns 2 to 59, because antialiased glyph
    // edges are lighter than the strokes. The border rows in that range do not disturb it: #D0D5DD
    // has a grey value of 212, against 161 for the expected #98A2B3.
    QColor darkest(Qt::white);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 2; x < 60; ++x)
        if (qGray(image.pixel(x, y)) < qGray(darkest.rgb())) darkest = pixel(image, x, y);
    EXPECT_EQ(darkest, QColor("#98A2B3"));
  }
  {
    // An enabled field stays white, its buttons included.
    QWidget window;
    auto* box = new QSpinBox;
    box->setValue(88);
    const QImage image = grab_styled(box, window);
    EXPECT_EQ(pixel(image, 4, image.height() / 2), QColor("#FFFFFF"));
    EXPECT_EQ(pixel(image, image.width() - 6, image.height() / 2), QColor("#FFFFFF"));
  }
  {
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("上传"));
    // The property is set before the sheet is applied, so the [variant="primary"] selector matches
    // when the button is first styled. Qt does not restyle a widget by itself when such a property
    // changes later.
    button->setProperty("variant", QStringLiteral("primary"));
    button->setEnabled(false);
    const QImage image = grab_styled(button, window);
    save_screenshot(*button, "theme_disabled_primary_button");
    EXPECT_EQ(pixel(image, 5, image.height() / 2), QColor("#DDE3EC"));
  }
  {
    QWidget window;
    auto* badge = new QLabel(QStringLiteral("READY"));
    badge->setProperty("role", QStringLiteral("badge"));
    // The badge's own sheet takes precedence over the window's, so the state colours win over the
    // sheet's badge rule.
    badge->setStyleSheet(state_badge_style(QStringLiteral("ready")));
    const QImage image = grab_styled(badge, window);
    save_screenshot(*badge, "theme_ready_badge");
    EXPECT_EQ(pixel(image, 5, image.height() / 2), QColor("#E7F8EF"));
    // Column 0 at half height lies on the straight part of the left border, clear of the rounded
    // corners.
    EXPECT_EQ(pixel(image, 0, image.height() / 2), QColor("#ABEFC6"));
  }
}

TEST_F(GuiTest, UntickedCheckAndRadioIndicatorsShowUnderTheSheet) {
  // Returns how much darker the darkest indicator pixel is than the window background. #F4F7FB has
  // a grey value of 246, so a contrast above 40 needs a pixel below 206, and the disabled box's
  // limit of 20 needs one below 226. The button dies with the local window, so each call needs a
  // new one.
  const auto indicator_contrast = [](QAbstractButton* button, const char* screenshot) {
    // The window, not the button: a transparent button grabbed alone has no background.
    QWidget window;
    // Called for its side effects of styling, laying out and showing; the picture it returns is
    // not used.
    grab_styled(button, window);
    const QImage image = window.grab().toImage();
    save_screenshot(window, screenshot);
    QStyleOptionButton option;
    option.initFrom(button);
    // The style reports the indicator in the button's coordinates, while the picture is of the
    // window, hence the translation.
    const QRect indicator =
        button->style()
            ->subElementRect(qobject_cast<QRadioButton*>(button) ? QStyle::SE_RadioButtonIndicator
                                                                 : QStyle::SE_CheckBoxIndicator,
                             &option, button)
            .translated(button->mapTo(&window, QPoint()));
    int darkest = 255;
    for (int y = indicator.top(); y <= indicator.bottom(); ++y)
      for (int x = indicator.left(); x <= indicator.right(); ++x)
        darkest = std::min(darkest, qGray(image.pixel(x, y)));
    return qGray(QColor("#F4F7FB").rgb()) - darkest;
  };
  auto* check = new QCheckBox(QStringLiteral("自动连接"));
  EXPECT_GT(indicator_contrast(check, "theme_unticked_check_box"), 40);
  auto* radio = new QRadioButton(QStringLiteral("单帧"));
  EXPECT_GT(indicator_contrast(radio, "theme_unticked_radio_button"), 40);
  auto* disabled = new QCheckBox(QStringLiteral("禁用"));
  disabled->setEnabled(false);
  EXPECT_GT(indicator_contrast(disabled, "theme_disabled_check_box"), 20);
}

// What a spin button shows inside its bevel: the count of pixels standing out from the button's
// own background in each row that holds any, top to bottom, and the darkest of them.
struct SpinGlyph {
  std::vector<int> widths;
  QColor colour;
  // Turns false when an empty row lies between two rows that hold pixels, which the widths alone
  // cannot show, as empty rows are not recorded there.
  bool contiguous = true;
};

SpinGlyph spin_glyph(const QImage& image, const QRect& button) {
  // The platform bevel takes the outer two pixels of each side.
  const QRect inside = button.adjusted(3, 3, -3, -3);
  // The most frequent colour inside the button counts as its background, so the same code serves
  // white and grey buttons. This relies on the glyph covering less area than the background.
  std::map<QRgb, int> counts;
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
  const int background =
      qGray(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
              return a.second < b.second;
            })->first);
  SpinGlyph glyph;
  // One above the largest grey value, so the first pixel that stands out is taken whatever its
  // shade. With no such pixel the colour stays invalid and the widths stay empty.
  int darkest = 256;
  int last_row = -1;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    int width = 0;
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const int gray = qGray(image.pixel(x, y));
      // The difference counts in both directions, and the margin of 40 drops faint antialiasing.
      // On a white background (255) a pixel must have a grey value below 215 to count.
      if (std::abs(gray - background) <= 40) continue;
      ++width;
      if (gray < darkest) {
        darkest = gray;
        glyph.colour = QColor(image.pixel(x, y));
      }
    }
    if (width == 0) continue;
    if (last_row >= 0 && y != last_row + 1) glyph.contiguous = false;
    glyph.widths.push_back(width);
    last_row = y;
  }
  return glyph;
}

// An arrow: at least three rows, one or two pixels at the tip, each row wider towards the base.
bool points(const SpinGlyph& glyph, bool up) {
  std::vector<int> widths = glyph.widths;
  // A down arrow is turned over so that both directions are judged from tip to base: {5, 3, 1}
  // becomes {1, 3, 5}.
  if (!up) std::reverse(widths.begin(), widths.end());
  if (!glyph.contiguous || widths.size() < 3 || widths.front() > 2) return false;
  // Looks for a neighbouring pair that does not grow; finding none means strictly rising widths.
  // {1, 3, 5} passes and {2, 2, 4} fails.
  return std::adjacent_find(widths.begin(), widths.end(), std::greater_equal<int>()) ==
         widths.end();
}

TEST_F(GuiTest, SpinButtonsShowTheirArrowsUnderTheSheetGreyWhereTheyCannotStep) {
  struct Case {
    const char* name;
    bool double_box;
    bool enabled;
    int value;  // of 0..99
    // Whether each arrow is expected in the active colour. At 99 of 0..99 only the down arrow can
    // step, so that one box feeds both colour sets.
    bool up_active, down_active;
  };
  const Case cases[] = {
      {"enabled", false, true, 50, true, true},
      {"decimal", true, true, 50, true, true},
      {"disabled", false, false, 50, false, false},
      {"at_maximum", false, true, 99, false, true},
  };
  // Filled across all cases and checked after the loop: five active and three inactive arrows must
  // each collapse to a single colour.
  std::set<QRgb> active, inactive;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    QAbstractSpinBox* box = nullptr;
    if (c.double_box) {
      auto* spin = new QDoubleSpinBox;
      spin->setRange(0, 99);
      spin->setValue(c.value);
      box = spin;
    } else {
      auto* spin = new QSpinBox;
      spin->setRange(0, 99);
      spin->setValue(c.value);
      box = spin;
    }
    box->setEnabled(c.enabled);
    const QImage image = grab_styled(box, window);
    save_screenshot(*box, std::string("theme_spin_arrows_") + c.name);
    // The option is filled by hand because the spin box's own initStyleOption is protected. Frame
    // and button symbols are copied since the style can use them to place the buttons.
    QStyleOptionSpinBox option;
    option.initFrom(box);
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    option.buttonSymbols = box->buttonSymbols();
    option.frame = box->hasFrame();
    for (const bool up : {true, false}) {
      SCOPED_TRACE(up ? "up" : "down");
      const QRect button = box->style()->subControlRect(
          QStyle::CC_SpinBox, &option, up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, box);
      // spin_glyph trims three pixels from each side, so 10 by 10 still leaves 4 by 4 to search.
      // An empty area would leave it without a background colour to dereference.
      ASSERT_GE(button.width(), 10);
      ASSERT_GE(button.height(), 10);
      const SpinGlyph glyph = spin_glyph(image, button);
      EXPECT_TRUE(points(glyph, up)) << ::testing::PrintToString(glyph.widths);
      ((up ? c.up_active : c.down_active) ? active : inactive).insert(glyph.colour.rgb());
    }
  }
  // One look for an arrow that steps and another for one that cannot.
  EXPECT_EQ(active.size(), 1u);
  EXPECT_EQ(inactive.size(), 1u);
  EXPECT_NE(active, inactive);
}

TEST(Theme, BadgeStylesFollowTheTable) {
  // The first arg call fills %1 to %3 in one pass, and the second fills the remaining %4 with the
  // weight.
  auto expected = [](const char* background, const char* color, const char* border, int weight) {
    return QStringLiteral(
               "background: %1; color: %2; border: 1px solid %3; border-radius: 10px; "
               "padding: 5px 10px; font-weight: %4;")
        .arg(QLatin1String(background), QLatin1String(color), QLatin1String(border))
        .arg(weight);
  };
  EXPECT_EQ(connection_badge_style(true), expected("#E7F8EF", "#067647", "#ABEFC6", 700));
  EXPECT_EQ(connection_badge_style(false), expected("#FFF1F0", "#B42318", "#FECDCA", 700));
  // The default argument gives the active look. Mode badges use weight 600 where connection and
  // state badges use 700.
  EXPECT_EQ(mode_badge_style(), expected("#EEF4FF", "#3538CD", "#C7D7FE", 600));
  EXPECT_EQ(mode_badge_style(false), expected("#F2F4F7", "#667085", "#EAECF0", 600));

  const QString green = expected("#E7F8EF", "#067647", "#ABEFC6", 700);
  const QString blue = expected("#EEF4FF", "#175CD3", "#B2CCFF", 700);
  const QString amber = expected("#FFFAEB", "#B54708", "#FEC84B", 700);
  const QString red = expected("#FFF1F0", "#B42318", "#FECDCA", 700);
  const QString grey = expected("#F2F4F7", "#667085", "#EAECF0", 700);
  // The match is case-sensitive: "ready" is green, while "READY" falls through to the grey that
  // unknown states get.
  const std::pair<const char*, QString> states[] = {
      {"armed", green},     {"ready", green},       {"running", green}, {"uploading", blue},
      {"connecting", blue}, {"idle", amber},        {"paused", amber},  {"standby", amber},
      {"error", red},       {"disconnected", grey}, {"READY", grey},    {"", grey},
  };
  for (const auto& [state, style] : states)
    EXPECT_EQ(state_badge_style(QString::fromLatin1(state)), style) << state;
}

TEST_F(GuiTest, TheWindowsFontsOfTheSheetResolveToAChineseFont) {
  install_font_substitutions();
  // The second call must not add the families again; the exact list below would show duplicates.
  install_font_substitutions();
  // Qt keeps family names in lower case.
  EXPECT_EQ(
      QFont::substitutes(QStringLiteral("Microsoft YaHei UI")),
      (QStringList{QStringLiteral("noto sans cjk sc"), QStringLiteral("wenquanyi micro hei")}));
  // QFontInfo reports the font actually found and not the one asked for, so this passes only where
  // one of the two families is installed.
  const QFontInfo info(QFont(QStringLiteral("Segoe UI")));
  EXPECT_TRUE(info.family().contains(QStringLiteral("Noto Sans CJK")) ||
              info.family().contains(QStringLiteral("WenQuanYi")))
      << info.family().toStdString();
}

}  // namespace
}  // namespace dlpc900::testing
