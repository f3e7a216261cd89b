/*
 * Exercises the adapter registry through its public calls: descriptors go in by constructor flag,
 * by hand or by plugin discovery, and come back out through a sorted listing or through create.
 * The tests build their own registry, so none depends on what another registered. Expected errors
 * are compared by exact text, partly with the error type in front. The discovery test reads a
 * plugin module from the build tree, so that module must be built first.
 */
#include "dlpc900/integrations/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::integrations {
namespace {

// Reduces descriptors to their keys without reordering them, so one comparison checks both
// membership and listing order.
std::vector<std::string> keys(const std::vector<AdapterDescriptor>& descriptors) {
  std::vector<std::string> out;
  for (const AdapterDescriptor& d : descriptors) out.push_back(d.key);
  return out;
}

// The kind the adapter reports is chosen here, apart from the descriptor's own kind, so a test can
// make the two disagree.
std::function<std::shared_ptr<IntegrationAdapter>()> simulator_of(AdapterKind kind) {
  return [kind] { return std::make_shared<SimulatedIntegrationAdapter>("made", kind); };
}

TEST(AdapterRegistry, BuiltInSimulatorsOnePerKind) {
  AdapterRegistry registry(true, std::vector<std::string>{});
  for (AdapterKind kind : ADAPTER_KINDS) {
    const std::vector<AdapterDescriptor> offered = registry.descriptors(kind);
    // An assertion rather than an expectation, because offered[0] is read next and would be out of
    // range on an empty list.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].label, "模拟器（不控制真实硬件）");
    EXPECT_EQ(offered[0].vendor, "built-in");
    EXPECT_TRUE(offered[0].simulated);
    const auto first = registry.create(kind, "simulator");
    EXPECT_EQ(first->adapter_id(), std::string(to_value(kind)) + "-simulator");
    EXPECT_EQ(first->kind(), kind);
    // Pointers are compared while first is still held, so its address cannot be reused: a second
    // create must build a new adapter.
    EXPECT_NE(registry.create(kind, "simulator"), first);
  }
  testing::expect_error([&] { registry.create(AdapterKind::DAQ, "unavailable"); },
                        "未安装 daq 适配器：unavailable");

  // With the flag false no simulators are registered, and "simulator" then fails like an unknown
  // key.
  AdapterRegistry bare(false, std::vector<std::string>{});
  for (AdapterKind kind : ADAPTER_KINDS) EXPECT_TRUE(bare.descriptors(kind).empty());
  testing::expect_error([&] { bare.create(AdapterKind::CAMERA, "simulator"); },
                        "未安装 camera 适配器：simulator");
}

TEST(AdapterRegistry, RegistrationChecksAndLabelOrder) {
  AdapterRegistry registry(true, std::vector<std::string>{});
  const auto light = AdapterKind::LIGHT;
  // Blank means whitespace only, not just empty. The third descriptor is well formed and fails
  // only because the built-in light simulator already holds its key.
  struct Refused {
    AdapterDescriptor descriptor;
    const char* error;
  } refused[] = {
      {{.key = " ", .label = "x", .kind = light}, "adapter key cannot be empty"},
      {{.key = "k", .label = "\t", .kind = light}, "adapter label cannot be empty"},
      {{.key = "simulator", .label = "x", .kind = light},
       "adapter already registered: light/simulator"},
  };
  for (const Refused& r : refused)
    testing::expect_error([&] { registry.register_descriptor(r.descriptor); }, r.error);

  // Keys are per kind; labels sort case-folded, equal labels in registration order, and a
  // replacement keeps its place.
  registry.register_descriptor({.key = "simulator", .label = "Cam", .kind = AdapterKind::CAMERA},
                               true);
  // Replacing "b" changes its label from Beta to zeta, which moves it from second place to fourth,
  // behind both spellings of "same". None of the refused descriptors shows up in the listing.
  registry.register_descriptor({.key = "z", .label = "same", .kind = light});
  registry.register_descriptor({.key = "b", .label = "Beta", .kind = light});
  registry.register_descriptor({.key = "y", .label = "SAME", .kind = light});
  registry.register_descriptor({.key = "a", .label = " Alpha ", .kind = light});
  registry.register_descriptor({.key = "b", .label = "zeta", .kind = light}, true);
  EXPECT_EQ(keys(registry.descriptors(light)),
            (std::vector<std::string>{"a", "z", "y", "b", "simulator"}));
  // The label comes back with its spaces, so registration stores the text as given.
  EXPECT_EQ(registry.descriptors(light).front().label, " Alpha ");
  EXPECT_EQ(keys(registry.descriptors(AdapterKind::CAMERA)),
            (std::vector<std::string>{"simulator"}));
  EXPECT_EQ(registry.descriptors(AdapterKind::CAMERA).front().label, "Cam");
}

TEST(AdapterRegistry, CreateChecksWhatTheFactoryReturns) {
  AdapterRegistry registry(false, std::vector<std::string>{});
  const auto camera = AdapterKind::CAMERA;
  // The simulated flag agrees with the factory's adapter here, which leaves the kind as the only
  // mismatch.
  registry.register_descriptor({.key = "wrong-kind",
                                .label = "l",
                                .kind = camera,
                                .factory = simulator_of(AdapterKind::LIGHT),
                                .simulated = true});
  registry.register_descriptor(
      {.key = "claims-real", .label = "l", .kind = camera, .factory = simulator_of(camera)});
  // Registration accepts a descriptor without a factory; the error comes only at create.
  registry.register_descriptor({.key = "no-factory", .label = "l", .kind = camera});
  registry.register_descriptor({.key = "throws",
                                .label = "l",
                                .kind = camera,
                                .factory = []() -> std::shared_ptr<IntegrationAdapter> {
                                  throw std::out_of_range("no device");
                                }});
  struct Case {
    const char* key;
    const char* error;
  } cases[] = {
      {"wrong-kind", "TypeError: 适配器 wrong-kind 返回了错误类型：light"},
      {"claims-real", "TypeError: 适配器 claims-real 的 simulated 声明不一致"},
      {"no-factory", "TypeError: 适配器 no-factory 未实现完整接口"},
      {"missing", "ValueError: 未安装 camera 适配器：missing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testing::typed_error_text([&] { registry.create(camera, c.key); }), c.error);
  // The factory's own exception type comes through create unchanged, unlike the registry's own
  // checks above.
  EXPECT_THROW(registry.create(camera, "throws"), std::out_of_range);
}

TEST(AdapterRegistry, DiscoveryRecordsEachFailingPluginAndGoesOn) {
  AdapterRegistry registry(true,
                           std::vector<std::string>{dlpc900::testing::build_path("test_plugins/quorvel.adapters").string()});
  // Only the keys that were registered are returned. Failures go to discovery_errors as plugin
  // name, error type and message, and the plugins that work are still registered.
  EXPECT_EQ(keys(registry.discover_plugins()),
            (std::vector<std::string>{"acme.camera", "daq.first", "broken.light"}));
  EXPECT_EQ(registry.discovery_errors(),
            (std::vector<std::string>{
                "duplicate-simulator: ValueError: adapter already registered: camera/simulator",
                "blank-label: ValueError: adapter label cannot be empty"}));

  // The Latin label lists before the simulator; the built-in camera simulator stayed.
  const std::vector<AdapterDescriptor> cameras = registry.descriptors(AdapterKind::CAMERA);
  EXPECT_EQ(keys(cameras), (std::vector<std::string>{"acme.camera", "simulator"}));
  // The vendor shows that the duplicate plugin did not overwrite the built-in entry.
  EXPECT_EQ(cameras[1].vendor, "built-in");
  EXPECT_EQ(keys(registry.descriptors(AdapterKind::DAQ)),
            (std::vector<std::string>{"daq.first", "simulator"}));

  const auto camera = registry.create(AdapterKind::CAMERA, "acme.camera");
  EXPECT_EQ(camera->adapter_id(), "acme-cam-1");
  EXPECT_FALSE(camera->simulated());
  EXPECT_EQ(camera->connect().state, AdapterState::CONNECTED);
  EXPECT_FALSE(camera->telemetry().has_value());
  // Discovery listed this key without error, so a broken factory shows only at create. The
  // explicit failure is needed because a call that throws nothing would skip the catch and pass.
  try {
    registry.create(AdapterKind::LIGHT, "broken.light");
    ADD_FAILURE() << "the factory's error was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "light driver missing");
  }
}

}  // namespace
}  // namespace dlpc900::integrations
