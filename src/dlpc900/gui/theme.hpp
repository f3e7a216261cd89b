#pragma once
// The application's one visual design: the style sheet the main window sets on itself (so it
// reaches every page and every dialog parented to the window) and the colours of the header's
// status badges.
//
// How pages opt in: push buttons carry the dynamic property `variant` ("primary", "danger",
// "warning"), badge labels carry `role` = "badge"; the header and the ROI properties panel are
// addressed by object name. Pages never colour buttons themselves.

#include <QString>

namespace dlpc900::gui {

// The whole style sheet: the base rules, then the disabled-field rules, then the spin-box right
// padding, then the spin buttons' arrows. Order matters: of two rules of equal weight the later one
// wins (spin boxes get 25px of right padding, not the 9px of the generic field rule). The arrows
// are images among the library's resources, which `install_app_style` registers.
extern const char APP_STYLESHEET[];

// Declarations without a selector, for `setStyleSheet` on the one badge label (they override the
// generic badge rule for that label).
QString connection_badge_style(bool connected);
QString mode_badge_style(bool active = true);
// `state` is a device state's lower-case value ("ready"); anything unknown, including the same
// word in capitals, gets the neutral grey.
QString state_badge_style(const QString& state);

// The platform style with visible check and radio indicators under the sheet, and the sheet's
// images registered. Call once, after the QApplication exists.
void install_app_style();

// The style sheet names Windows fonts that Linux lacks; maps both to the CJK sans fonts that ship
// with the program's dependencies, so Chinese never renders as boxes. Safe to call repeatedly.
void install_font_substitutions();

}  // namespace dlpc900::gui
