#pragma once
// Inputs of a firmware build project written into a test's folder: a base image, a start-up
// batch with both auto-start anchors, frames, and a small exported project.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/firmware_project.hpp"
#include "dlpc900/support/image.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

inline constexpr const char* AUTO_START_BATCH =
    "# startup batch saved from the Command Log\n"
    "DISP_MODE : 0x03\n"
    "PAT_START_STOP : 0x02\n";

// A 1920 x 1080 gray frame of `background` with a 100 x 100 block of `block` at the top left.
inline std::shared_ptr<const support::Image> gray_frame(std::uint8_t background,
                                                        std::uint8_t block = 255,
                                                        int height = 1080) {
  support::Image image(1920, height, support::ImageMode::L);
  image.fill(background);
  support::fill_rect(image, 0, 0, 99, 99, block);
  return support::share(std::move(image));
}

struct ProjectInputs {
  std::filesystem::path base;
  std::filesystem::path batch;
};

inline ProjectInputs write_project_inputs(const std::filesystem::path& dir) {
  ProjectInputs inputs{dir / "DLP6500-base.img", dir / "startup.txt"};
  write_file(inputs.base, std::string(4096, '\x5A') + "base firmware");
  write_file(inputs.batch, AUTO_START_BATCH);
  return inputs;
}

// Two frames, one row each, the base and the batch above, auto-start required.
inline FirmwareProjectExport small_export(const ProjectInputs& inputs,
                                          const std::filesystem::path& destination) {
  FirmwareProjectExport request;
  request.destination_zip = destination;
  request.base_firmware = inputs.base;
  request.startup_batch = inputs.batch;
  request.frames = {{"Grid", gray_frame(0, 255)}, {"Ring 2", gray_frame(50, 200)}};
  request.sequence_rows = std::vector<support::Map>{support::Map{{"pattern_index", 0}},
                                                    support::Map{{"pattern_index", 1}}};
  return request;
}

}  // namespace dlpc900::testing
