#pragma once
// The 400-row experiment's Grid Scan: 20 x 20 rectangles of 80 x 45 pixels, as an operator lays
// it out in the editor's dialog.

#include "dlpc900/pattern_model/scan.hpp"

namespace dlpc900::bench {

inline const pattern_model::GridScanArgs GRID_SCAN_400{.origin_x = 20,
                                                       .origin_y = 20,
                                                       .columns = 20,
                                                       .rows = 20,
                                                       .roi_width = 80,
                                                       .roi_height = 45,
                                                       .gap_x = 12,
                                                       .gap_y = 8};

}  // namespace dlpc900::bench
