#include "dlpc900/hardware/simulation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "dlpc900/errors.hpp"

namespace dlpc900::hardware {
namespace {

using domain::DeviceState;
using S = DeviceState;
using Patterns = std::vector<std::vector<std::uint8_t>>;

template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(SimulatedDmdController, ConnectAndStateRefusals) {
  SimulatedDmdController sim;
  EXPECT_EQ(error_text<DmdConnectionError>([&] { sim.get_firmware_version(); }),
            "No simulated DMD is connected.");
  auto info = sim.connect();
  EXPECT_EQ(info.device_id, "sim-dlpc900-0");
  EXPECT_EQ(info.product, "Simulated DLPC900EVM");
  EXPECT_EQ(sim.get_firmware_version(), "6.2.0");
  EXPECT_EQ(sim.state(), S::READY);
  EXPECT_THROW(sim.connect(), DmdStateError);

  EXPECT_EQ(error_text<DmdValidationError>([&] { sim.set_display_mode(4); }),
            "Unsupported simulated display mode: 4.");
  sim.set_display_mode(3);
  EXPECT_EQ(sim.display_mode(), 3);

  sim.enter_idle();
  EXPECT_EQ(error_text<DmdStateError>([&] { sim.stop(); }),
            "Stop is not allowed while DMD is idle.");
  sim.exit_idle();
  sim.stop();
  EXPECT_EQ(sim.state(), S::READY);

  sim.enter_standby();
  EXPECT_TRUE(sim.get_main_status().dmd_parked);
  sim.exit_standby();

  sim.disconnect();
  sim.disconnect();
  EXPECT_EQ(sim.state(), S::DISCONNECTED);
}

TEST(SimulatedDmdController, ConnectFailuresEndInErrorAndCanRetry) {
  SimulatedDmdController sim;
  sim.set_connect_failure();
  EXPECT_EQ(error_text<DmdConnectionError>([&] { sim.connect(); }),
            "Simulated DLPC900 connection failed.");
  EXPECT_EQ(sim.state(), S::ERROR);
  EXPECT_FALSE(sim.is_connected());
  sim.set_connect_failure(false);
  domain::DeviceInfo other;
  other.device_id = "real";
  EXPECT_EQ(error_text<DmdConnectionError>([&] { sim.connect(other); }),
            "The selected device is not available in this simulator.");
  sim.inject_disconnect_once("connect");
  EXPECT_THROW(sim.connect(), DmdConnectionError);
  EXPECT_EQ(sim.state(), S::DISCONNECTED);
  sim.connect();
  EXPECT_EQ(sim.state(), S::READY);
}

TEST(SimulatedDmdController, UploadFailureKeepsEarlierPatterns) {
  SimulatedDmdController sim;
  sim.connect();
  sim.upload_patterns(Patterns{{1}});
  sim.stop();
  EXPECT_EQ(sim.uploaded_pattern_count(), 1);

  sim.set_upload_failure(2);
  std::vector<std::pair<int, int>> calls;
  EXPECT_EQ(error_text<DmdConnectionError>([&] {
              sim.upload_patterns(Patterns{{1}, {2}, {3}},
                                  [&](int done, int total) { calls.emplace_back(done, total); });
            }),
            "Simulated connection failed during pattern upload.");
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));
  EXPECT_EQ(sim.state(), S::ERROR);
  EXPECT_EQ(sim.uploaded_pattern_count(), 1);
  EXPECT_THROW(sim.set_upload_failure(-1), ValueError);
  EXPECT_EQ(error_text<DmdValidationError>([&] { sim.upload_patterns({}); }),
            "At least one pattern is required.");
}

TEST(SimulatedDmdController, StopFromAnotherThreadCancelsUpload) {
  SimulatedDmdController sim;
  sim.connect();
  std::string text = error_text<DmdCancelledError>([&] {
    sim.upload_patterns(Patterns{{1}, {2}, {3}}, [&](int done, int) {
      if (done == 1) std::thread([&] { sim.stop(); }).join();
    });
  });
  EXPECT_EQ(text, "Simulated pattern upload was cancelled.");
  EXPECT_EQ(sim.state(), S::READY);
  EXPECT_EQ(sim.uploaded_pattern_count(), 0);
}

TEST(SimulatedDmdController, OneShotFaultsTriggersAndDeviceErrors) {
  SimulatedDmdController sim;
  sim.connect();
  sim.inject_timeout_once("get_main_status");
  EXPECT_EQ(error_text<DmdTimeoutError>([&] { sim.get_main_status(); }),
            "The simulated DMD operation timed out.");
  EXPECT_NO_THROW(sim.get_main_status());

  sim.set_lut_invalid();
  EXPECT_EQ(error_text<DmdValidationError>([&] { sim.configure_lut({support::Value(1)}); }),
            "The simulator was configured to reject this LUT.");
  sim.set_lut_invalid(false);
  EXPECT_EQ(error_text<DmdValidationError>([&] { sim.configure_lut({}); }),
            "At least one LUT entry is required.");

  sim.configure_trigger_inputs(support::Map{{"enabled", true}});
  sim.upload_patterns(Patterns{{1}});
  sim.start();
  EXPECT_EQ(sim.state(), S::ARMED);
  EXPECT_TRUE(sim.awaiting_external_trigger());
  sim.emit_external_trigger();
  EXPECT_EQ(sim.state(), S::RUNNING);
  EXPECT_TRUE(sim.get_main_status().sequencer_running);
  EXPECT_THROW(sim.emit_external_trigger(), DmdStateError);
  sim.pause();
  sim.resume();
  sim.stop();

  EXPECT_EQ(error_text<ValueError>([&] { sim.inject_device_error(300, "x"); }),
            "simulated device error code must fit in one byte");
  sim.inject_device_error(5, "boom");
  EXPECT_EQ(sim.state(), S::ERROR);
  EXPECT_EQ(sim.get_error().code, 5);
  EXPECT_FALSE(sim.get_device_status().healthy());

  sim.inject_disconnect_once("get_error");
  EXPECT_EQ(error_text<DmdConnectionError>([&] { sim.get_error(); }),
            "The simulated DMD disconnected unexpectedly.");
  EXPECT_EQ(sim.state(), S::DISCONNECTED);
}

}  // namespace
}  // namespace dlpc900::hardware
