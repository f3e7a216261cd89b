#pragma once
// Camera frames are large: a 16-bit scientific sensor or a stitched field easily passes the 128 MB
// that Qt's image readers refuse by default. Pages that decode camera images call this before
// reading; it raises the limit of every QImageReader in the process, once.

namespace dlpc900::support {

// The per-image decode limit, in megabytes, once raised.
inline constexpr int CAMERA_IMAGE_ALLOCATION_LIMIT_MB = 2048;

// Raises QImageReader's allocation limit to CAMERA_IMAGE_ALLOCATION_LIMIT_MB (first call only;
// later calls change nothing, so a test may lower it again). Thread-safe.
void allow_camera_sized_images();

}  // namespace dlpc900::support
