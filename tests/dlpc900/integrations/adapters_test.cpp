/*
 * Drives the simulated adapter through its connect, configure, arm, start, stop and disconnect
 * operations and checks the state, the status and the action log after them. Tables of steps are
 * run by operation name, so legal courses, refusals and injected failures share one loop. Further
 * tests check that a status returns the configuration unchanged, that telemetry never pretends to
 * have measured anything, and that enumeration values convert to and from their text.
 */
#include "dlpc900/integrations/adapters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::integrations {
namespace {

using support::Map;
using support::Value;

// Runs one operation of the contract by name.
IntegrationStatus apply(SimulatedIntegrationAdapter& adapter, const std::string& operation) {
  if (operation == "connect") return adapter.connect();
  // Configure is the one operation that takes an argument; its content does not matter to the
  // state table.
  if (operation == "configure") return adapter.configure(Map{{"exposure_us", 500}});
  if (operation == "arm") return adapter.arm();
  if (operation == "start") return adapter.start();
  if (operation == "stop") return adapter.stop();
  if (operation == "disconnect") return adapter.disconnect();
  // A misspelt name in a table must stop the test, not count as an operation that did nothing.
  throw std::logic_error("no operation " + operation);
}

TEST(SimulatedAdapter, OperationsFollowTheStateTableAndTheFailureInjection) {
  // One call and the state expected after it, whether the call was accepted or not. A refusal
  // leaves the state as it was, while an injected failure moves it to ERROR.
  struct Step {
    const char* operation;
    const char* error;  // empty: accepted
    AdapterState after;
  };
  struct Case {
    const char* name;
    // Names the operation that fails on each permitted call; empty injects nothing. With
    // "configure", a stop leaves ERROR for CONFIGURED, yet the next configure fails again, and
    // only a connect brings the adapter back to CONNECTED.
    const char* fail_on;
    std::vector<Step> steps;
    // Holds accepted operations in call order. Refused and failed calls leave no entry: in the
    // second case two configure calls fail, so the log is connect, stop, connect.
    std::vector<std::string> actions;
  } cases[] = {
      {"normal course, then again without reconnecting",
       "",
       {{"connect", "", AdapterState::CONNECTED},
        {"configure", "", AdapterState::CONFIGURED},
        {"configure", "", AdapterState::CONFIGURED},
        {"arm", "", AdapterState::ARMED},
        {"start", "", AdapterState::RUNNING},
        {"stop", "", AdapterState::CONFIGURED},
        {"arm", "", AdapterState::ARMED},
        {"disconnect", "", AdapterState::DISCONNECTED}},
       {"connect", "configure", "configure", "arm", "start", "stop", "arm", "disconnect"}},
      {"an injected configure failure is permanent",
       "configure",
       {{"connect", "", AdapterState::CONNECTED},
        {"configure", "cam simulated failure during configure", AdapterState::ERROR},
        {"stop", "", AdapterState::CONFIGURED},
        {"configure", "cam simulated failure during configure", AdapterState::ERROR},
        {"connect", "", AdapterState::CONNECTED}},
       {"connect", "stop", "connect"}},
      {"refusals change nothing",
       "",
       {{"configure", "cam: configure not allowed from disconnected", AdapterState::DISCONNECTED},
        {"connect", "", AdapterState::CONNECTED},
        {"arm", "cam: arm not allowed from connected", AdapterState::CONNECTED},
        {"start", "cam: start not allowed from connected", AdapterState::CONNECTED}},
       {"connect"}},
      {"a refusal comes before the injected failure",
       "arm",
       {{"arm", "cam: arm not allowed from disconnected", AdapterState::DISCONNECTED}},
       {}},
      {"stop of a device never connected stays disconnected",
       "",
       {{"stop", "", AdapterState::DISCONNECTED}},
       {"stop"}},
      {"disconnect never fails",
       "disconnect",
       {{"connect", "", AdapterState::CONNECTED}, {"disconnect", "", AdapterState::DISCONNECTED}},
       {"connect", "disconnect"}},
      {"an injected stop failure, left by connect or disconnect",
       "stop",
       {{"stop", "cam simulated failure during stop", AdapterState::ERROR},
        {"disconnect", "", AdapterState::DISCONNECTED}},
       {"disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter for each case keeps state and log from leaking into the next one.
    SimulatedIntegrationAdapter adapter("cam", AdapterKind::CAMERA, c.fail_on);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.operation);
      // Tests the first character, which is the terminator for an empty text.
      if (*step.error == 0) {
        EXPECT_EQ(apply(adapter, step.operation).state, step.after);
      } else {
        testing::expect_error<RuntimeError>([&] { apply(adapter, step.operation); }, step.error);
      }
      // Also runs after a throw, where no returned status could show the state.
      EXPECT_EQ(adapter.state(), step.after);
    }
    EXPECT_EQ(adapter.actions(), c.actions);
  }
}

TEST(SimulatedAdapter, StatusCarriesTheWholeConfigurationAndTelemetryCountsNothing) {
  SimulatedIntegrationAdapter adapter("light-simulator", AdapterKind::LIGHT);
  // Nested maps and an empty list are included because the status must carry the configuration
  // whole, not just the settings a simulator might use.
  const Map config{{"intensity_percent", 12.5},
                   {"hardware_sync_plan", Map{{"schema_version", 1}, {"frames", support::List{}}}},
                   {"advanced_waveform", Map{{"format", "quorvel/advanced-waveform"}}}};
  adapter.connect();
  const IntegrationStatus status = adapter.configure(config);
  EXPECT_EQ(status, (IntegrationStatus{.adapter_id = "light-simulator",
                                       .kind = AdapterKind::LIGHT,
                                       .state = AdapterState::CONFIGURED,
                                       .simulated = true,
                                       .message = "SIMULATOR — 不控制真实硬件",
                                       .details = config}));
  // The status stays readable later and equals what configure returned.
  EXPECT_EQ(adapter.status(), status);

  const Map details{{"source", "simulator"}, {"measured", false}, {"config", config}};
  // The order matters: the adapter is already configured, and each operation is legal only from
  // the state its predecessor left. Output is on only between start and stop.
  for (const auto& [operation, output] : std::vector<std::pair<std::string, bool>>{
           {"arm", false}, {"start", true}, {"stop", false}}) {
    apply(adapter, operation);
    // The simulator offers telemetry in each of these states, so the optional can be dereferenced.
    const IntegrationTelemetry sample = *adapter.telemetry();
    EXPECT_EQ(sample.output_enabled, output) << operation;
    // One sum covers the four counters, which stay zero even while running because no frame,
    // trigger or sample really occurred.
    EXPECT_EQ(sample.frame_count + sample.dropped_frame_count + sample.trigger_count +
                  sample.sample_count,
              0);
    EXPECT_TRUE(sample.simulated);
    EXPECT_GT(sample.monotonic_ns, 0);
    // The details mark the values as not measured and repeat the active configuration.
    EXPECT_EQ(sample.details, details);
  }
}

TEST(SimulatedAdapter, ValuesOfTheEnumerations) {
  EXPECT_EQ(to_value(AdapterKind::DAQ), "daq");
  EXPECT_EQ(to_value(AdapterState::DISCONNECTED), "disconnected");
  EXPECT_EQ(to_value(CoordinationState::STOPPING), "stopping");
  EXPECT_EQ(adapter_kind_from_value("light"), AdapterKind::LIGHT);
  // Matching is case-sensitive: "light" is accepted, "Light" is an error and not a fallback.
  testing::expect_error([] { adapter_kind_from_value("Light"); }, "unknown adapter kind: Light");
}

}  // namespace
}  // namespace dlpc900::integrations
