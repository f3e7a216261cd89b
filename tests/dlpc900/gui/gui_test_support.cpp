/*
 * Renders a widget with grab() into the build tree; a failed save is only a non-fatal test
 * failure, so the path is returned even then.
 */
#include "gui_test_support.hpp"

#include <QApplication>

#include "test_support.hpp"

namespace dlpc900::testing {

std::filesystem::path save_screenshot(QWidget& widget, const std::string& name) {
  QApplication::processEvents();
  const std::filesystem::path folder = build_path("screenshots");
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / (name + ".png");
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(path.string()), "PNG")) << path;
  return path;
}

}  // namespace dlpc900::testing
