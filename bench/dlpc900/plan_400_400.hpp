#pragma once
// The largest project the sequence allows, as the window benchmarks and the project file's own
// benchmarks use it: 400 rows over 400 distinct patterns of 50 circles and rectangles each
// (about 11.9 MB of YAML).

#include <memory>
#include <string>
#include <vector>

#include "dlpc900/experiment.hpp"

namespace dlpc900::bench {

inline ExperimentPlan plan_400_400() {
  namespace pm = pattern_model;
  using support::Map;
  ExperimentPlan plan;
  plan.name = "400 rows over 400 patterns";
  plan.created = "2026-12-13T20:41:25+08:00";
  for (int p = 0; p < 400; ++p) {
    std::vector<pm::ROIPtr> rois;
    for (int r = 0; r < 50; ++r) {
      const std::int64_t x = 60 + (r % 10) * 180 + p % 40;
      const std::int64_t y = 80 + (r / 10) * 200 + p / 40;
      pm::ROIPtr roi;
      if (r % 2)
        roi = std::make_shared<pm::ROI>(
            "circle", Map{{"cx", x}, {"cy", y}, {"radius", std::int64_t(40 + r % 7)}});
      else
        roi = std::make_shared<pm::ROI>(
            "rect",
            Map{{"x", x - 40}, {"y", y - 30}, {"w", std::int64_t(90)}, {"h", std::int64_t(60)}});
      roi->name = "Cell " + std::to_string(p + 1) + "." + std::to_string(r + 1);
      roi->gray_value = 55 + (p * 7 + r * 13) % 201;
      rois.push_back(roi);
    }
    plan.patterns.push_back(
        std::make_shared<pm::Pattern>("Pattern " + std::to_string(p + 1), std::move(rois)));
    plan.entries.emplace_back(PatternLUTEntryFields{
        .pattern_index = p, .exposure_us = 20000 + 10 * p, .dark_time_us = (p % 4) * 250});
  }
  return plan;
}

}  // namespace dlpc900::bench
