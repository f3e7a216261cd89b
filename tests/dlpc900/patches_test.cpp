/*
 * Exercises the patch layer registry from outside: apply_all runs the layers, a test hook watches
 * or breaks single layers, and the tests compare returned labels, layers in force, log records and
 * the reported version. Ten layers come back as four labels, because those from 0.17.10 to 0.18.6
 * form one chain. The applied marks and the hook outlive a single test, so the fixture resets them
 * around each one.
 */
#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"
#include "dlpc900/patches/layers.hpp"
#include "dlpc900/patches/registry.hpp"
#include "dlpc900/release.hpp"
#include "test_support.hpp"
#include "virtual_board.hpp"

namespace dlpc900::patches {
namespace {

using Labels = std::vector<std::string>;
// Stands for seven layers at once, 0.17.10 and 0.18.1 to 0.18.6, which succeed or fail as one
// entry in results and log messages.
const std::string kChain = "0.17.10+chain\u21920.18.6";
const Labels kAll = {"0.17.7", "0.17.8", "0.17.9", kChain};

// Every test starts and ends as a fresh process would.
class FixLayers : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_testing(); }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    set_layer_hook_for_testing({});
    reset_for_testing();
  }

  // Records which layers apply their own changes, with the version reported meanwhile, and
  // fails the layers numbered in `failing`.
  void hook(std::vector<std::string> failing = {}) {
    // `failing` is captured by value because the hook runs after this call has returned. Recording
    // comes before the throw, so a failing layer appears in `seen_` too.
    set_layer_hook_for_testing([this, failing](const Layer& layer) {
      seen_.push_back(std::string(layer.version) + "@" + release::APP_VERSION.get());
      for (const auto& version : failing)
        if (layer.version == version) throw RuntimeError("broken " + version);
    });
  }

  std::vector<std::string> in_force() const {
    std::vector<std::string> out;
    for (const auto& layer : LAYERS)
      if (layer_applied(layer.name)) out.emplace_back(layer.version);
    return out;
  }

  std::vector<std::string> messages(const testing::ScopedLogCapture& capture) const {
    std::vector<std::string> out;
    for (const auto& r : capture->records())
      if (r.logger == "dlpc900.patches") out.push_back(r.message);
    return out;
  }

  std::vector<std::string> seen_;
};

TEST_F(FixLayers, ApplyAllRunsTenLayersInReleaseOrderOnce) {
  hook();
  testing::ScopedLogCapture capture;
  EXPECT_EQ(apply_all(), kAll);
  // While a layer applies itself, the reported version is that layer's own; afterwards it is
  // 0.19.3 again.
  EXPECT_EQ(seen_, (std::vector<std::string>{"0.17.7@0.17.7", "0.17.8@0.17.8", "0.17.9@0.17.9",
                                             "0.17.10@0.17.10", "0.18.1@0.18.1", "0.18.2@0.18.2",
                                             "0.18.3@0.18.3", "0.18.4@0.18.4", "0.18.5@0.18.5",
                                             "0.18.6@0.18.6"}));
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "Applied vendor patch layer 0.17.7", "Applied vendor patch layer 0.17.8",
                "Applied vendor patch layer 0.17.9", "Applied vendor patch layer " + kChain}));
  EXPECT_EQ(in_force().size(), 10u);
  EXPECT_TRUE(_v0186_roi_absolute_scale_fix_applied.load());
  EXPECT_EQ(release::APP_VERSION.get(), "0.19.3");
  EXPECT_TRUE(registry_applied());

  // Again: nothing applied, nothing logged, every label.
  seen_.clear();
  EXPECT_EQ(apply_all(), kAll);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(messages(capture).size(), 4u);
}

TEST_F(FixLayers, AFailingLayerIsLoggedAndSkippedAndAChainStopsAtIt) {
  struct Case {
    std::vector<std::string> failing;
    Labels applied;
    std::vector<std::string> in_force;
    std::vector<std::string> failed_labels;
  };
  // The first case shows that a failure outside the chain holds nothing else back. In the second,
  // 0.17.10, 0.18.1 and 0.18.2 stay in force although the chain's label counts as failed. In the
  // third, the chain breaks at its first layer, so none of it is in force.
  const Case cases[] = {
      {{"0.17.9"},
       {"0.17.7", "0.17.8", kChain},
       {"0.17.7", "0.17.8", "0.17.10", "0.18.1", "0.18.2", "0.18.3", "0.18.4", "0.18.5", "0.18.6"},
       {"0.17.9"}},
      {{"0.18.3"},
       {"0.17.7", "0.17.8", "0.17.9"},
       {"0.17.7", "0.17.8", "0.17.9", "0.17.10", "0.18.1", "0.18.2"},
       {kChain}},
      {{"0.17.7", "0.17.10"}, {"0.17.8", "0.17.9"}, {"0.17.8", "0.17.9"}, {"0.17.7", kChain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing.front());
    // The cases share one fixture, so marks left by the previous case must go or its layers would
    // be skipped.
    reset_for_testing();
    hook(c.failing);
    testing::ScopedLogCapture capture;
    EXPECT_EQ(apply_all(), c.applied);
    EXPECT_EQ(in_force(), c.in_force);
    EXPECT_EQ(release::APP_VERSION.get(), "0.19.3");
    std::vector<std::string> failed;
    for (const auto& r : capture->records()) {
      if (r.level != support::LogLevel::ERROR) continue;
      EXPECT_EQ(r.logger, "dlpc900.patches");
      EXPECT_TRUE(r.trace.starts_with("RuntimeError: broken ")) << r.trace;
      failed.push_back(r.message);
    }
    std::vector<std::string> expected;
    for (const auto& label : c.failed_labels)
      expected.push_back("Vendor patch layer " + label + " failed");
    EXPECT_EQ(failed, expected);
  }
}

TEST_F(FixLayers, AMarkedChainLayerSkipsItsOwnChangesButGoesOnAlongTheChain) {
  testing::ScopedLogCapture quiet;
  hook({"0.18.3"});
  // Leaves 0.17.10, 0.18.1 and 0.18.2 marked, and 0.18.3 to 0.18.6 still to do.
  apply_all();
  seen_.clear();
  hook();
  v01710_otf_transition_fixes::apply_patches();
  EXPECT_EQ(seen_, (std::vector<std::string>{"0.18.3@0.18.3", "0.18.4@0.18.4", "0.18.5@0.18.5",
                                             "0.18.6@0.18.6"}));
  EXPECT_EQ(in_force().size(), 10u);
  seen_.clear();
  v0177_gui_fixes::apply_patches();
  EXPECT_TRUE(seen_.empty());
}

TEST_F(FixLayers, TheEnvironmentCanFailLayersOfTheRealProgramUnlessItIsPackaged) {
  // The list is separated by commas and takes a layer by its name or by its version.
  testing::ScopedEnv env("QUORVEL_TEST_FAILING_PATCH_LAYERS", "v0178_gui_optimizations,0.18.5");
  testing::ScopedLogCapture capture;
  if (release::FROZEN) {
    EXPECT_EQ(apply_all().size(), 4u);
    EXPECT_TRUE(layer_applied("0.18.5"));
    return;
  }
  // 0.17.8 fails alone, while the failure of 0.18.5 costs the chain its label; 0.18.4 before it
  // remains in force.
  EXPECT_EQ(apply_all(), (Labels{"0.17.7", "0.17.9"}));
  EXPECT_FALSE(layer_applied("0.18.5"));
  EXPECT_TRUE(layer_applied("v0184_global_wheel_focus_fix"));
  EXPECT_FALSE(layer_applied("no-such-layer"));
}

}  // namespace
}  // namespace dlpc900::patches
