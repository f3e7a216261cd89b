/*
 * Sets Qt's process-wide image decode limit through a static once flag, which makes concurrent
 * first callers wait.
 */
#include "dlpc900/support/image_limits.hpp"

#include <QImageReader>
#include <mutex>

namespace dlpc900::support {

void allow_camera_sized_images() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(CAMERA_IMAGE_ALLOCATION_LIMIT_MB); });
}

}  // namespace dlpc900::support
