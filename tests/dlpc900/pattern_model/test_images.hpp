#pragma once
// Small image files for the projected-layer tests, written into a fresh temporary folder.

#include <QTemporaryDir>
#include <string>

#include "dlpc900/support/image.hpp"

namespace dlpc900::pattern_model::testing {

class ImageFolder {
 public:
  std::string write(const std::string& name, const support::Image& image) {
    const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
    support::write_image(image, path, "PNG");
    return path;
  }
  std::string path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

 private:
  QTemporaryDir dir_;
};

// A deterministic gray pattern with every kind of edge.
inline support::Image gradient(int w, int h) {
  support::Image img(w, h, support::ImageMode::L);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.row(y)[x] = std::uint8_t((x * 37 + y * 11 + (x * y) % 7) & 255);
  return img;
}

}  // namespace dlpc900::pattern_model::testing
