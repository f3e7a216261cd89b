#include "dlpc900/gui/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QProxyStyle>
#include <QStringList>
#include <QStyleOption>

// Resources of a static library are registered by name, outside any namespace.
static void init_theme_assets() { Q_INIT_RESOURCE(gui_assets); }

namespace dlpc900::gui {

// clang-format off
const char APP_STYLESHEET[] =
    // General, header and badges.
    "QMainWindow, QWidget { background: #F4F7FB; color: #172033; "
    "font-family: \"Microsoft YaHei UI\", \"Segoe UI\"; font-size: 13px; }\n"
    "QLabel, QCheckBox, QRadioButton { background: transparent; }\n"
    "QFrame#ProductHeader { background: #FFFFFF; border: 1px solid #DFE6F0; border-radius: 12px; }\n"
    "QLabel#ProductTitle { color: #102A43; font-size: 23px; font-weight: 700; }\n"
    "QLabel#ProductSubtitle { color: #627D98; font-size: 12px; }\n"
    "QLabel[role=\"badge\"] { border-radius: 10px; padding: 5px 10px; font-size: 11px; "
    "font-weight: 600; }\n"
    "QLabel#DeviceBadge, QLabel#VersionBadge { background: #EDF2F7; color: #486581; }\n"
    "QLabel#ProjectBadge { background: #E8F1FF; color: #175CD3; }\n"
    "QComboBox#InterfaceLevelCombo { min-height: 26px; padding: 2px 28px 2px 10px; "
    "background: #FFFFFF; color: #175CD3; border: 1px solid #B8D4FF; border-radius: 8px; "
    "font-size: 11px; font-weight: 600; }\n"
    // Tabs and group boxes.
    "QTabWidget::pane { background: #F4F7FB; border: 0; top: -1px; }\n"
    "QTabBar::tab { background: transparent; color: #627D98; border: 0; "
    "border-bottom: 2px solid transparent; padding: 11px 18px; margin-right: 4px; "
    "font-weight: 600; }\n"
    "QTabBar::tab:hover { color: #175CD3; background: #EAF2FF; }\n"
    "QTabBar::tab:selected { color: #175CD3; border-bottom: 2px solid #2E7CF6; "
    "background: #FFFFFF; }\n"
    "QGroupBox { background: #FFFFFF; border: 1px solid #DFE6F0; border-radius: 10px; "
    "margin-top: 14px; padding: 14px 12px 10px 12px; font-weight: 600; color: #243B53; }\n"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 12px; "
    "padding: 0 5px; color: #334E68; }\n"
    // Push buttons.
    "QPushButton { min-height: 30px; padding: 3px 14px; background: #FFFFFF; color: #243B53; "
    "border: 1px solid #BCCCDC; border-radius: 6px; font-weight: 600; }\n"
    "QPushButton:hover { background: #F0F5FF; border-color: #2E7CF6; color: #175CD3; }\n"
    "QPushButton:pressed { background: #E3ECFA; }\n"
    "QPushButton:disabled { background: #F5F7FA; color: #9FB3C8; border-color: #D9E2EC; }\n"
    "QPushButton[variant=\"primary\"] { background: #2563EB; color: #FFFFFF; "
    "border-color: #2563EB; }\n"
    "QPushButton[variant=\"primary\"]:hover { background: #1D4ED8; border-color: #1D4ED8; "
    "color: #FFFFFF; }\n"
    "QPushButton[variant=\"primary\"]:disabled { background: #DDE3EC; color: #8A99AD; "
    "border-color: #D2D9E3; }\n"
    "QPushButton[variant=\"danger\"] { background: #FFF5F5; color: #C53030; "
    "border-color: #FEB2B2; }\n"
    "QPushButton[variant=\"danger\"]:hover { background: #C53030; color: #FFFFFF; "
    "border-color: #C53030; }\n"
    "QPushButton[variant=\"danger\"]:disabled { background: #F5F7FA; color: #A6B1C0; "
    "border-color: #D9E2EC; }\n"
    "QPushButton[variant=\"warning\"] { background: #FFFAEB; color: #B54708; "
    "border-color: #FEC84B; }\n"
    "QPushButton[variant=\"warning\"]:disabled { background: #F5F7FA; color: #A6B1C0; "
    "border-color: #D9E2EC; }\n"
    // Input fields, sliders, lists, bars and menus.
    "QComboBox, QSpinBox, QDoubleSpinBox, QLineEdit { min-height: 30px; padding: 2px 9px; "
    "background: #FFFFFF; color: #243B53; border: 1px solid #BCCCDC; border-radius: 6px; "
    "selection-background-color: #2E7CF6; }\n"
    "QGroupBox#ROIPropertiesPanel QComboBox, QGroupBox#ROIPropertiesPanel QSpinBox, "
    "QGroupBox#ROIPropertiesPanel QLineEdit { min-height: 24px; padding-top: 0; "
    "padding-bottom: 0; }\n"
    "QGroupBox#ROIPropertiesPanel QPushButton { min-height: 26px; }\n"
    "QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QLineEdit:focus { "
    "border: 1px solid #2E7CF6; }\n"
    "QComboBox::drop-down { border: 0; width: 28px; }\n"
    "QCheckBox, QRadioButton { spacing: 7px; color: #334E68; }\n"
    "QSlider::groove:horizontal { height: 5px; background: #D9E2EC; border-radius: 2px; }\n"
    "QSlider::sub-page:horizontal { background: #2E7CF6; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { width: 15px; margin: -5px 0; background: #FFFFFF; "
    "border: 2px solid #2E7CF6; border-radius: 7px; }\n"
    "QListWidget, QTableWidget, QTextEdit { background: #FFFFFF; "
    "alternate-background-color: #F8FAFC; color: #243B53; border: 1px solid #D9E2EC; "
    "border-radius: 6px; selection-background-color: #DCE9FF; selection-color: #102A43; }\n"
    "QHeaderView::section { background: #EDF2F7; color: #486581; border: 0; "
    "border-bottom: 1px solid #D9E2EC; padding: 7px; font-weight: 600; }\n"
    "QProgressBar { min-height: 18px; background: #E6ECF3; border: 0; border-radius: 8px; "
    "color: #243B53; text-align: center; }\n"
    "QProgressBar::chunk { background: #2E7CF6; border-radius: 8px; }\n"
    "QStatusBar { background: #102A43; color: #F0F4F8; border: 0; min-height: 26px; }\n"
    "QMenuBar { background: #FFFFFF; color: #334E68; border-bottom: 1px solid #E6ECF3; }\n"
    "QMenuBar::item { padding: 7px 12px; background: transparent; }\n"
    "QMenu { background: #FFFFFF; color: #243B53; border: 1px solid #D9E2EC; padding: 5px 0; }\n"
    "QMenu::item { padding: 6px 36px 6px 24px; }\n"
    "QMenu::separator { height: 1px; background: #E6ECF3; margin: 5px 10px; }\n"
    "QMenuBar::item:selected, QMenu::item:selected { background: #EAF2FF; color: #175CD3; }\n"
    "QToolTip { background: #102A43; color: #FFFFFF; border: 0; padding: 5px; }\n"
    // Disabled input fields: clearly greyed, arrow buttons included.
    "QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QLineEdit:disabled { "
    "background: #F2F4F7; color: #98A2B3; border-color: #D0D5DD; }\n"
    // The state goes after the sub-control: Qt reads "QSpinBox:disabled::up-button" as any
    // spin box's button and would grey enabled fields too.
    "QSpinBox::up-button:disabled, QSpinBox::down-button:disabled, "
    "QDoubleSpinBox::up-button:disabled, QDoubleSpinBox::down-button:disabled { "
    "background: #EAECF0; }\n"
    // Keeps the whole area of the up and down arrow buttons clickable.
    "QSpinBox, QDoubleSpinBox { padding-right: 25px; }\n"
    // The up and down buttons and their arrows. A sheet that styles the buttons (their disabled
    // background above) makes Qt draw them from the sheet, and then an arrow that no rule gives an
    // image is not drawn at all; an enabled button left to the platform keeps a bevel that leaves
    // its arrow a box a few pixels wide. Arrows are grey where the field is disabled or cannot
    // step further ("off": at its maximum or minimum).
    "QSpinBox::up-button, QSpinBox::down-button, "
    "QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { background: #FFFFFF; }\n"
    "QSpinBox::up-button:pressed, QSpinBox::down-button:pressed, "
    "QDoubleSpinBox::up-button:pressed, QDoubleSpinBox::down-button:pressed { "
    "background: #E3ECFA; }\n"
    "QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { "
    "image: url(:/dlpc900/gui/assets/spin_up.png); width: 7px; height: 4px; }\n"
    "QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { "
    "image: url(:/dlpc900/gui/assets/spin_down.png); width: 7px; height: 4px; }\n"
    "QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, "
    "QDoubleSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:off { "
    "image: url(:/dlpc900/gui/assets/spin_up_disabled.png); }\n"
    "QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off, "
    "QDoubleSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:off { "
    "image: url(:/dlpc900/gui/assets/spin_down_disabled.png); }\n";
// clang-format on

namespace {

QString badge_style(const char* background, const char* color, const char* border,
                    int font_weight) {
  return QStringLiteral(
             "background: %1; color: %2; border: 1px solid %3; border-radius: 10px; "
             "padding: 5px 10px; font-weight: %4;")
      .arg(QLatin1String(background), QLatin1String(color), QLatin1String(border))
      .arg(font_weight);
}

// Check and radio indicators are left to the platform style. Fusion (Linux) paints them from the
// widget's palette, which the sheet's transparent check-box background empties, so an unticked
// box would not show at all; such indicators get the field colours of the sheet instead.
class IndicatorStyle : public QProxyStyle {
 public:
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if ((element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) &&
        option->palette.base().color().alpha() == 0) {
      // Copied as the option's own type: the check box painting reads the button's fields.
      if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
        QStyleOptionButton visible(*button);
        draw_visible(element, visible, painter, widget);
      } else {
        QStyleOption visible(*option);
        draw_visible(element, visible, painter, widget);
      }
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

 private:
  void draw_visible(PrimitiveElement element, QStyleOption& option, QPainter* painter,
                    const QWidget* widget) const {
    option.palette.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xFF));
    option.palette.setColor(QPalette::Disabled, QPalette::Base, QColor(0xF2, 0xF4, 0xF7));
    // The outline is drawn a shade darker than the window colour.
    option.palette.setColor(QPalette::Window, QColor(0xF4, 0xF7, 0xFB));
    QProxyStyle::drawPrimitive(element, &option, painter, widget);
  }
};

}  // namespace

void install_app_style() {
  // The sheet's arrow images are resources of this library.
  init_theme_assets();
  QApplication::setStyle(new IndicatorStyle);
}

QString connection_badge_style(bool connected) {
  return connected ? badge_style("#E7F8EF", "#067647", "#ABEFC6", 700)
                   : badge_style("#FFF1F0", "#B42318", "#FECDCA", 700);
}

QString mode_badge_style(bool active) {
  return active ? badge_style("#EEF4FF", "#3538CD", "#C7D7FE", 600)
                : badge_style("#F2F4F7", "#667085", "#EAECF0", 600);
}

QString state_badge_style(const QString& state) {
  if (state == QLatin1String("armed") || state == QLatin1String("ready") ||
      state == QLatin1String("running"))
    return badge_style("#E7F8EF", "#067647", "#ABEFC6", 700);
  if (state == QLatin1String("uploading") || state == QLatin1String("connecting"))
    return badge_style("#EEF4FF", "#175CD3", "#B2CCFF", 700);
  if (state == QLatin1String("idle") || state == QLatin1String("paused") ||
      state == QLatin1String("standby"))
    return badge_style("#FFFAEB", "#B54708", "#FEC84B", 700);
  if (state == QLatin1String("error")) return badge_style("#FFF1F0", "#B42318", "#FECDCA", 700);
  return badge_style("#F2F4F7", "#667085", "#EAECF0", 700);
}

void install_font_substitutions() {
  // Qt ignores a substitute that is already listed.
  const QStringList cjk{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")};
  QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"), cjk);
  QFont::insertSubstitutions(QStringLiteral("Segoe UI"), cjk);
}

}  // namespace dlpc900::gui
