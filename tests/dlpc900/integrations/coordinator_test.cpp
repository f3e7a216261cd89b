/*
 * Runs the coordinator against simulators and compares two records: the coordinator's own log and
 * the log kept by each adapter. Preparation and start go through DAQ, camera and light in that
 * order, while stop and rollback go light first. A failed preparation or start rolls back by
 * itself and leaves ERROR; a stop carries on past failures and reports them together. Other tests
 * cover the armed light level, slot changes, telemetry, and state reads from another thread during
 * a blocked adapter call.
 */
#include "dlpc900/integrations/coordinator.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "test_support.hpp"

namespace dlpc900::integrations {
namespace {

using Actions = std::vector<std::string>;
constexpr auto CAMERA = AdapterKind::CAMERA;
constexpr auto LIGHT = AdapterKind::LIGHT;
constexpr auto DAQ = AdapterKind::DAQ;

// One simulator per installed kind ("<kind>-simulator"), with its failure injection.
struct Rig {
  // The map gives the operation at which each simulator fails, empty for none. Kinds not named get
  // no adapter, which some cases rely on.
  explicit Rig(const std::map<AdapterKind, std::string>& installed) {
    for (const auto& [kind, fail_on] : installed) {
      auto adapter = std::make_shared<SimulatedIntegrationAdapter>(
          std::string(to_value(kind)) + "-simulator", kind, fail_on);
      // The rig keeps its own pointer with the concrete type, so the log stays readable even after
      // the coordinator has dropped the adapter.
      adapters[kind] = adapter;
      coordinator->set_adapter(kind, adapter);
    }
  }
  // Copies the logs. An adapter that was never called appears with an empty log, so comparing
  // whole maps also proves that it was left alone.
  std::map<AdapterKind, Actions> actions() const {
    std::map<AdapterKind, Actions> out;
    for (const auto& [kind, adapter] : adapters) out[kind] = adapter->actions();
    return out;
  }

  std::shared_ptr<ExperimentCoordinator> coordinator = std::make_shared<ExperimentCoordinator>();
  std::map<AdapterKind, std::shared_ptr<SimulatedIntegrationAdapter>> adapters;
};

// Makes a kind enabled by giving it an entry. No light level is set, which the light level test
// depends on.
AdapterConfigs configs(const std::vector<AdapterKind>& kinds) {
  AdapterConfigs out;
  for (AdapterKind kind : kinds) out[kind] = support::Map{{"hardware_timed", true}};
  return out;
}

// Must equal the text that testing::error_text gives when nothing is thrown, because tables and
// checks compare against it.
constexpr const char* NO_ERROR = "<no error>";

// The coordinator's log of a complete preparation. One kind is connected, configured and armed
// before the next begins, and the light comes last whatever order the enabled kinds were listed
// in.
const Actions PREPARED_ALL = {"daq.connect",    "daq.configure",    "daq.arm",
                              "camera.connect", "camera.configure", "camera.arm",
                              "light.connect",  "light.configure",  "light.arm"};

// The left operand is taken by value, so appending never changes PREPARED_ALL. Both operands are
// plain standard vectors, so the operator is found only because it is declared in the enclosing
// namespace.
Actions operator+(Actions a, const Actions& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ExperimentCoordinator, PrepareAndStartRollBackEveryInstalledAdapterLightFirst) {
  // The installed and enabled kinds are given separately because a rollback stops every installed
  // adapter. In the failing DAQ arm case the camera is not enabled, yet its log holds one stop.
  struct Case {
    const char* name;
    std::map<AdapterKind, std::string> installed;  // kind -> fail_on
    std::vector<AdapterKind> enabled;
    // False ends the case after the preparation, which must then be the step that fails.
    bool start;
    const char* error;
    CoordinationState state;
    // The coordinator's log, with entries for completed steps. A DAQ that fails to arm leaves
    // connect and configure, followed by the rollback entries. Only a failing rollback stop gets
    // an entry of its own, rollback_failed.
    Actions log;
    // What reached each simulator. A rollback stop appears here as a plain stop, and a failing
    // call does not appear at all, so a light that fails to stop has an empty log.
    std::map<AdapterKind, Actions> adapter_actions;
  } cases[] = {
      {"an empty preparation touches no adapter and starts nothing",
       {{CAMERA, ""}},
       {},
       true,
       NO_ERROR,
       CoordinationState::RUNNING,
       {},
       {{CAMERA, {}}}},
      {"the whole course",
       {{CAMERA, ""}, {LIGHT, ""}, {DAQ, ""}},
       {CAMERA, LIGHT, DAQ},
       true,
       NO_ERROR,
       CoordinationState::RUNNING,
       PREPARED_ALL + Actions{"daq.start", "camera.start", "light.start"},
       {{CAMERA, {"connect", "configure", "arm", "start"}},
        {LIGHT, {"connect", "configure", "arm", "start"}},
        {DAQ, {"connect", "configure", "arm", "start"}}}},
      {"a failing DAQ arm: the light is never connected but still stopped",
       {{CAMERA, ""}, {LIGHT, ""}, {DAQ, "arm"}},
       {DAQ, LIGHT},
       false,
       "daq-simulator simulated failure during arm",
       CoordinationState::ERROR,
       {"daq.connect", "daq.configure", "light.rollback_stop", "camera.rollback_stop",
        "daq.rollback_stop"},
       {{CAMERA, {"stop"}}, {LIGHT, {"stop"}}, {DAQ, {"connect", "configure", "stop"}}}},
      {"a failing light start stops everything again",
       {{CAMERA, ""}, {LIGHT, "start"}, {DAQ, ""}},
       {CAMERA, LIGHT, DAQ},
       true,
       "light-simulator simulated failure during start",
       CoordinationState::ERROR,
       PREPARED_ALL + Actions{"daq.start", "camera.start", "light.rollback_stop",
                              "camera.rollback_stop", "daq.rollback_stop"},
       {{CAMERA, {"connect", "configure", "arm", "start", "stop"}},
        {LIGHT, {"connect", "configure", "arm", "stop"}},
        {DAQ, {"connect", "configure", "arm", "start", "stop"}}}},
      {"a failing rollback stop is logged and the rollback goes on",
       {{CAMERA, "arm"}, {LIGHT, "stop"}},
       {CAMERA, LIGHT},
       false,
       "camera-simulator simulated failure during arm",
       CoordinationState::ERROR,
       {"camera.connect", "camera.configure", "light.rollback_failed", "camera.rollback_stop"},
       {{CAMERA, {"connect", "configure", "stop"}}, {LIGHT, {}}}},
      {"an enabled kind without adapter fails after the rollback",
       {{CAMERA, ""}},
       {CAMERA, DAQ},
       false,
       "未配置 daq 适配器",
       CoordinationState::ERROR,
       {"camera.rollback_stop"},
       {{CAMERA, {"stop"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.installed);
    // Preparation and start share one scope, so an error in either ends the course and becomes the
    // text compared below. The state checks inside run only after a call that succeeded.
    const std::string error = testing::error_text<Error>([&] {
      const CoordinationResult prepared = rig.coordinator->prepare(configs(c.enabled));
      // An empty preparation reaches ARMED too, which is what permits the following start.
      EXPECT_EQ(prepared.state, CoordinationState::ARMED);
      if (c.start) {
        EXPECT_EQ(rig.coordinator->start().state, CoordinationState::RUNNING);
      }
    });
    EXPECT_EQ(error, c.error);
    // The state is ERROR even when the rollback stops all succeeded, because the rollback does not
    // cancel the failure that caused it.
    EXPECT_EQ(rig.coordinator->state(), c.state);
    // The log must outlive the exception, since a failed call returns no result to read it from.
    EXPECT_EQ(rig.coordinator->snapshot().actions, c.log);
    // For an enabled DAQ without adapter, the camera log shows that no connect happened before the
    // error, just the rollback stop.
    EXPECT_EQ(rig.actions(), c.adapter_actions);
  }
}

TEST(ExperimentCoordinator, StopGoesOnPastFailuresAndASecondStopCallsNoAdapter) {
  // Unlike a rollback, an explicit stop covers the enabled kinds only. In the last case the
  // rollback reaches all three adapters and the stop then adds one more entry for light and DAQ,
  // but none for the camera.
  struct Case {
    const char* name;
    std::map<AdapterKind, std::string> installed;
    std::vector<AdapterKind> enabled;  // prepared (and started) before the stop; none: no run
    // With true, each adapter is disconnected right after its own successful stop, before the next
    // kind is stopped. A failed stop skips the disconnect of that adapter only.
    bool disconnect;
    // Each failure is prefixed with its kind, and several are joined by a semicolon in stop order,
    // so light comes before DAQ.
    const char* error;
    // A failed stop leaves no entry here; it shows only in the error text.
    Actions log;  // after the stop
    std::map<AdapterKind, Actions> adapter_actions;
  } cases[] = {
      {"stop in IDLE calls no adapter",
       {{CAMERA, ""}, {LIGHT, ""}, {DAQ, ""}},
       {},
       false,
       NO_ERROR,
       {},
       {{CAMERA, {}}, {LIGHT, {}}, {DAQ, {}}}},
      {"stop and disconnect, light first",
       {{CAMERA, ""}, {LIGHT, ""}, {DAQ, ""}},
       {CAMERA, LIGHT, DAQ},
       true,
       NO_ERROR,
       PREPARED_ALL + Actions{"daq.start", "camera.start", "light.start", "light.stop",
                              "light.disconnect", "camera.stop", "camera.disconnect", "daq.stop",
                              "daq.disconnect"},
       {{CAMERA, {"connect", "configure", "arm", "start", "stop", "disconnect"}},
        {LIGHT, {"connect", "configure", "arm", "start", "stop", "disconnect"}},
        {DAQ, {"connect", "configure", "arm", "start", "stop", "disconnect"}}}},
      {"a failing light stop keeps neither camera nor DAQ running",
       {{CAMERA, ""}, {LIGHT, "stop"}, {DAQ, ""}},
       {CAMERA, LIGHT, DAQ},
       false,
       "light: light-simulator simulated failure during stop",
       PREPARED_ALL +
           Actions{"daq.start", "camera.start", "light.start", "camera.stop", "daq.stop"},
       {{CAMERA, {"connect", "configure", "arm", "start", "stop"}},
        {LIGHT, {"connect", "configure", "arm", "start"}},
        {DAQ, {"connect", "configure", "arm", "start", "stop"}}}},
      {"failures are joined and a failed stop is not followed by its disconnect",
       {{CAMERA, ""}, {LIGHT, "stop"}, {DAQ, "stop"}},
       {CAMERA, LIGHT, DAQ},
       true,
       "light: light-simulator simulated failure during stop; daq: daq-simulator simulated "
       "failure during stop",
       PREPARED_ALL +
           Actions{"daq.start", "camera.start", "light.start", "camera.stop", "camera.disconnect"},
       {{CAMERA, {"connect", "configure", "arm", "start", "stop", "disconnect"}},
        {LIGHT, {"connect", "configure", "arm", "start"}},
        {DAQ, {"connect", "configure", "arm", "start"}}}},
      {"after a failed preparation stop covers the enabled kinds only",
       {{CAMERA, ""}, {LIGHT, ""}, {DAQ, "arm"}},
       {DAQ, LIGHT},
       false,
       NO_ERROR,
       Actions{"daq.connect", "daq.configure", "light.rollback_stop", "camera.rollback_stop",
               "daq.rollback_stop", "light.stop", "daq.stop"},
       {{CAMERA, {"stop"}},
        {LIGHT, {"stop", "stop"}},
        {DAQ, {"connect", "configure", "stop", "stop"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.installed);
    if (!c.enabled.empty()) {
      // The returned text is dropped on purpose, because the last case needs a preparation that
      // fails. Its start is then never reached, and the stop below begins from ERROR.
      testing::error_text<Error>([&] {
        rig.coordinator->prepare(configs(c.enabled));
        rig.coordinator->start();
      });
    }
    // All failures arrive as one exception after the last adapter was tried, so the logs below
    // already show the stops that worked.
    EXPECT_EQ(testing::error_text<Error>([&] { rig.coordinator->stop(c.disconnect); }), c.error);
    // One side is a std::string so that the texts are compared and not their addresses.
    EXPECT_EQ(rig.coordinator->state(), c.error == std::string(NO_ERROR)
                                            ? CoordinationState::IDLE
                                            : CoordinationState::ERROR);
    EXPECT_EQ(rig.coordinator->snapshot().actions, c.log);
    EXPECT_EQ(rig.actions(), c.adapter_actions);

    // After the first stop no kind counts as enabled, even if its stop failed. A light set to fail
    // on stop would throw here if it were called again, so the normal return and the unchanged
    // logs show that it is not.
    const CoordinationResult again = rig.coordinator->stop();
    EXPECT_EQ(again.state, CoordinationState::IDLE);
    EXPECT_EQ(again.actions, c.log);
    EXPECT_EQ(rig.actions(), c.adapter_actions);
  }
}

// What a start can light: the level the light was prepared with, while it is armed or running;
// nothing once it is stopped or rolled back after a failure, or when it was not prepared.
TEST(ExperimentCoordinator, TheArmedLightLevelLastsWhileTheLightIsArmedOrRunning) {
  // The camera is enabled as well, so the level must come from the light configuration and not
  // from whichever kind is first.
  AdapterConfigs lit = configs({CAMERA, LIGHT});
  lit[LIGHT].set("intensity_percent", 90.0);
  {
    Rig rig({{CAMERA, ""}, {LIGHT, ""}});
    ExperimentCoordinator& coordinator = *rig.coordinator;
    EXPECT_EQ(coordinator.armed_light_percent(), std::nullopt);
    coordinator.prepare(lit);
    EXPECT_EQ(coordinator.armed_light_percent(), 90.0);
    coordinator.start();
    EXPECT_EQ(coordinator.armed_light_percent(), 90.0);
    coordinator.stop();
    EXPECT_EQ(coordinator.armed_light_percent(), std::nullopt);
    // A preparation without the light must not bring back the 90 of the earlier run.
    coordinator.prepare(configs({CAMERA}));
    EXPECT_EQ(coordinator.armed_light_percent(), std::nullopt);
    coordinator.stop();
    // A light configuration that does not say its level counts as full light.
    coordinator.prepare(configs({LIGHT}));
    EXPECT_EQ(coordinator.armed_light_percent(), 100.0);
  }
  // The two failures leave at different points: with "arm" the light is never armed, with "start"
  // it was already armed at 90 and is rolled back. Neither may leave a level behind.
  for (const char* fail_on : {"arm", "start"}) {
    SCOPED_TRACE(fail_on);
    Rig rig({{CAMERA, ""}, {LIGHT, fail_on}});
    // Only the fact of a failure matters here; the rollback test checks the texts.
    EXPECT_NE(testing::error_text<Error>([&] {
                rig.coordinator->prepare(lit);
                rig.coordinator->start();
              }),
              NO_ERROR);
    EXPECT_EQ(rig.coordinator->state(), CoordinationState::ERROR);
    EXPECT_EQ(rig.coordinator->armed_light_percent(), std::nullopt);
  }
}

TEST(ExperimentCoordinator, RefusalsAndARetryWithoutReconnecting) {
  Rig rig({{CAMERA, ""}, {LIGHT, ""}});
  auto& coordinator = *rig.coordinator;
  // Start is refused in IDLE, since nothing has been prepared.
  testing::expect_error<RuntimeError>([&] { coordinator.start(); },
                                      "外设必须先完成准备并进入 ARMED");
  coordinator.prepare(configs({LIGHT}));
  // A second preparation needs a stop first, and the text names the state that blocked it.
  testing::expect_error<RuntimeError>([&] { coordinator.prepare(configs({LIGHT})); },
                                      "不能从 armed 状态准备外设");
  auto fresh = std::make_shared<SimulatedIntegrationAdapter>("other", LIGHT);
  // The first pass runs in ARMED, the second in RUNNING. Replacing and removing are both refused
  // in both states, so the adapter that must later be stopped cannot disappear.
  for (bool started : {false, true}) {
    if (started) coordinator.start();
    testing::expect_error<RuntimeError>([&] { coordinator.set_adapter(LIGHT, fresh); },
                                        "协同运行期间不能替换外设适配器");
    testing::expect_error<RuntimeError>([&] { coordinator.set_adapter(LIGHT, nullptr); },
                                        "协同运行期间不能替换外设适配器");
  }
  // The coordinator is RUNNING now, so a second start gets the same refusal as one without
  // preparation.
  testing::expect_error<RuntimeError>([&] { coordinator.start(); },
                                      "外设必须先完成准备并进入 ARMED");
  // Stopping without an argument leaves the light connected. It also returns to IDLE, where slots
  // may change, so the next refusal can only concern the adapter's kind: a light offered for the
  // camera slot.
  coordinator.stop();
  testing::expect_error([&] { coordinator.set_adapter(CAMERA, fresh); },
                        "适配器类型与注册槽位不匹配");

  // Stopped without disconnecting: the next preparation configures and arms again.
  EXPECT_EQ(coordinator.prepare(configs({LIGHT})).actions,
            (Actions{"light.configure", "light.arm"}));
}

// The statuses cover installed adapters, enabled or not, with the camera before the light whatever
// the order of installation.
TEST(ExperimentCoordinator, SnapshotListsEveryInstalledAdapterAndChangesNothing) {
  Rig rig({{LIGHT, ""}, {CAMERA, ""}});
  const CoordinationResult prepared = rig.coordinator->prepare(configs({LIGHT}));
  const CoordinationResult snapshot = rig.coordinator->snapshot();
  // Preparation returns the same view that a later snapshot gives.
  EXPECT_EQ(snapshot, prepared);
  ASSERT_EQ(snapshot.statuses.size(), 2u);
  EXPECT_EQ(snapshot.statuses[0].adapter_id, "camera-simulator");
  // The camera was not enabled, so it is listed in its initial state.
  EXPECT_EQ(snapshot.statuses[0].state, AdapterState::DISCONNECTED);
  EXPECT_EQ(snapshot.statuses[1].state, AdapterState::ARMED);
  // A second snapshot is equal, so taking one neither adds log entries nor moves a state.
  EXPECT_EQ(rig.coordinator->snapshot(), snapshot);
  EXPECT_EQ(rig.actions()[CAMERA], Actions{});
}

TEST(ExperimentCoordinator, RemovingAnAdapterForgetsItsKind) {
  // A failed preparation leaves camera and DAQ enabled (ERROR), where slots may change.
  Rig rig({{CAMERA, ""}, {DAQ, "configure"}});
  // The DAQ is prepared first and fails, so the camera is enabled but never connected. The
  // rollback stops both.
  EXPECT_EQ(testing::error_text<Error>([&] {
              rig.coordinator->prepare(configs({CAMERA, DAQ}));
            }),
            "daq-simulator simulated failure during configure");
  auto replacement = std::make_shared<SimulatedIntegrationAdapter>("camera-2", CAMERA);
  // A null adapter empties the slot and also drops the camera from the enabled kinds. Installing
  // the replacement fills the slot again but does not enable the kind.
  rig.coordinator->set_adapter(CAMERA, nullptr);
  rig.coordinator->set_adapter(CAMERA, replacement);
  EXPECT_EQ(rig.coordinator->snapshot().statuses.front().adapter_id, "camera-2");

  // The stop still covers the DAQ, which remained enabled, while the replacement receives no call.
  EXPECT_EQ(rig.coordinator->stop().actions.back(), "daq.stop");
  EXPECT_EQ(replacement->actions(), Actions{});
  // The replaced adapter was left as the rollback left it, neither stopped again nor released.
  EXPECT_EQ(rig.adapters[CAMERA]->actions(), Actions{"stop"});
}

// Optional telemetry: an adapter that offers none, and one whose sampling fails.
class NoTelemetry : public SimulatedIntegrationAdapter {
 public:
  using SimulatedIntegrationAdapter::SimulatedIntegrationAdapter;
  // An empty optional means that no telemetry is offered, which is not an error.
  std::optional<IntegrationTelemetry> telemetry() override { return std::nullopt; }
};
class BrokenTelemetry : public SimulatedIntegrationAdapter {
 public:
  using SimulatedIntegrationAdapter::SimulatedIntegrationAdapter;
  // Stands for a real sampling failure, which has to stay distinct from offering nothing.
  std::optional<IntegrationTelemetry> telemetry() override { throw RuntimeError("sensor gone"); }
};

TEST(ExperimentCoordinator, TelemetrySamplesEnabledAdaptersThatOfferIt) {
  ExperimentCoordinator coordinator;
  auto camera = std::make_shared<SimulatedIntegrationAdapter>("cam", CAMERA);
  auto light = std::make_shared<NoTelemetry>("lamp", LIGHT);
  auto daq = std::make_shared<SimulatedIntegrationAdapter>("daq", DAQ);
  coordinator.set_adapter(CAMERA, camera);
  coordinator.set_adapter(LIGHT, light);
  coordinator.set_adapter(DAQ, daq);
  // The DAQ is installed but not enabled. Its simulator would supply a sample, so the single
  // result below shows that the coordinator asks enabled kinds only.
  coordinator.prepare(configs({CAMERA, LIGHT}));
  coordinator.start();
  const std::vector<IntegrationTelemetry> samples = coordinator.telemetry();
  // Two kinds are enabled, but the lamp offers nothing and is skipped, leaving the camera's
  // sample.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].adapter_id, "cam");
  EXPECT_TRUE(samples[0].output_enabled);

  coordinator.stop();
  // A stop leaves no kind enabled, so nothing is sampled although the adapters remain installed.
  EXPECT_TRUE(coordinator.telemetry().empty());
  coordinator.set_adapter(LIGHT, std::make_shared<BrokenTelemetry>("lamp-2", LIGHT));
  coordinator.prepare(configs({CAMERA, LIGHT}));
  // Sampling already happens in ARMED, without a start. The exception reaches the caller, and the
  // good camera sample is not returned in its place.
  testing::expect_error<RuntimeError>([&] { coordinator.telemetry(); }, "sensor gone");
}

// Blocks in `arm` until the test lets it go.
class HeldArm : public SimulatedIntegrationAdapter {
 public:
  HeldArm() : SimulatedIntegrationAdapter("held-light", AdapterKind::LIGHT) {}
  // Signals that the call has begun, then blocks the calling thread. Promises can be set and read
  // only once, so one instance supports a single arm call.
  IntegrationStatus arm() override {
    entered.set_value();
    release.get_future().wait();
    return SimulatedIntegrationAdapter::arm();
  }
  // Set by the thread that runs the preparation and awaited by the test.
  std::promise<void> entered;
  // Set by the test and awaited inside arm. Unless it is set, the preparation never ends.
  std::promise<void> release;
};

TEST(ExperimentCoordinator, StateReadsReturnWhileAnAdapterCallHangs) {
  // Shared ownership lets the queued command and the asynchronous start each hold the coordinator
  // for as long as they run.
  auto coordinator = std::make_shared<ExperimentCoordinator>();
  auto light = std::make_shared<HeldArm>();
  coordinator->set_adapter(LIGHT, light);
  // Taken before the preparation, as the reference for what readers may see while it is in
  // progress.
  const CoordinationResult before = coordinator->snapshot();

  hardware::SerialCommandQueue queue("accessory-command-queue");
  auto prepared = queue.submit([coordinator] { return coordinator->prepare(configs({LIGHT})); });
  // Waiting here guarantees that the preparation is inside arm when the reads below run. Without
  // it they could finish before the command even began and prove nothing.
  light->entered.get_future().wait();

  // What the GUI thread does meanwhile: the telemetry tick's state read, a snapshot, and an
  // adapter change, which must give up rather than wait for the lock.
  EXPECT_EQ(coordinator->state(), CoordinationState::IDLE);
  // Connect and configure have already happened on the light, yet readers still get the old
  // snapshot: a running preparation shows none of its steps until it ends.
  EXPECT_EQ(coordinator->snapshot(), before);
  testing::expect_error<RuntimeError>(
      [&] {
        // Even the empty camera slot cannot be filled now, because the refusal concerns the
        // running operation and not the slot.
        coordinator->set_adapter(CAMERA,
                                 std::make_shared<SimulatedIntegrationAdapter>("cam", CAMERA));
      },
      "协同运行期间不能替换外设适配器");
  // The device worker's automatic start waits for the preparation instead.
  auto started = std::async(std::launch::async, [coordinator] { return coordinator->start(); });

  // Must come before both results are awaited: the preparation waits for this signal and the start
  // waits for the preparation.
  light->release.set_value();
  // The wait is bounded, so a preparation that hangs fails the test.
  EXPECT_EQ(prepared.result(testing::kHangTimeoutS).state, CoordinationState::ARMED);
  // Whether the start began early or late, it takes effect after the preparation and finds ARMED
  // instead of being refused.
  EXPECT_EQ(started.get().state, CoordinationState::RUNNING);
  EXPECT_EQ(coordinator->state(), CoordinationState::RUNNING);
  // Only one start was made, and its entry follows the complete preparation, so the two threads
  // did not interleave their steps.
  EXPECT_EQ(coordinator->snapshot().actions,
            (Actions{"light.connect", "light.configure", "light.arm", "light.start"}));
  // The queue is shut down once its only command has delivered its result.
  queue.shutdown();
}

}  // namespace
}  // namespace dlpc900::integrations
