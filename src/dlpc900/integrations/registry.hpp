#pragma once
// Where accessory adapters come from: one built-in simulator per kind, and the descriptors that
// installed plug-ins of the group "quorvel.adapters" supply, so the user interface needs no
// accessory maker's SDK. Used on the GUI thread only: it is filled when the accessories page is
// built (discovery runs once, so a plug-in installed later needs a restart) and only grows.

#include <QObject>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/integrations/adapters.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::integrations {

// What a plug-in yields for one adapter type.
struct AdapterDescriptor {
  // Identity within the kind; the accessories page stores it as the chosen adapter.
  std::string key;
  std::string label;
  AdapterKind kind = AdapterKind::CAMERA;
  // Makes a new adapter on every call.
  std::function<std::shared_ptr<IntegrationAdapter>()> factory;
  // Must equal the `simulated` flag of the adapters it makes.
  bool simulated = false;
  // For information only.
  std::string vendor;

  // ValueError "adapter key cannot be empty" / "adapter label cannot be empty" when blank after
  // trimming; the stored texts stay untrimmed.
  void validate() const;
};

// The interface of a plug-in library of the group: its root object implements it.
class AccessoryAdapterPlugin {
 public:
  virtual ~AccessoryAdapterPlugin() = default;
  virtual std::vector<AdapterDescriptor> descriptors() = 0;
};

class AdapterRegistry {
 public:
  static constexpr const char* ENTRY_POINT_GROUP = "quorvel.adapters";
  // Key of the built-in simulators, and the page's placeholder for a missing real adapter.
  static constexpr std::string_view SIMULATOR_KEY = "simulator";
  static constexpr std::string_view UNAVAILABLE_KEY = "unavailable";
  static constexpr std::string_view SIMULATOR_LABEL = "模拟器（不控制真实硬件）";

  // Registers the simulators of camera, light and DAQ (ids "<kind>-simulator", vendor
  // "built-in") unless `include_simulators` is off. Plug-ins are looked for in `plugin_folders`,
  // by default the group's folder beside the executable.
  explicit AdapterRegistry(bool include_simulators = true,
                           std::optional<std::vector<std::string>> plugin_folders = {});

  // Validates and stores under (kind, key); ValueError "adapter already registered: <kind>/<key>"
  // when taken and `replace` is off. A replacement keeps the place of the one it replaces.
  void register_descriptor(AdapterDescriptor descriptor, bool replace = false);
  // The kind's descriptors by case-folded label (code points); equal labels keep registration
  // order, so Latin labels come before the CJK simulator label.
  std::vector<AdapterDescriptor> descriptors(AdapterKind kind) const;
  // A new adapter from the factory, checked for its kind and `simulated` flag. ValueError
  // "未安装 <kind> 适配器：<key>" when unregistered; the factory's own errors pass unchanged.
  std::shared_ptr<IntegrationAdapter> create(AdapterKind kind, const std::string& key) const;
  // Registers, without replacement, what every installed plug-in yields and returns those
  // registered by this call, in order. A failing plug-in adds "<name>: <error kind>: <text>" to
  // `discovery_errors` and keeps what it registered before failing; nothing is raised.
  std::vector<AdapterDescriptor> discover_plugins();
  const std::vector<std::string>& discovery_errors() const { return discovery_errors_; }

 private:
  std::vector<std::string> plugin_folders_;
  std::array<support::DescriptorTable<AdapterDescriptor>, 3> tables_;
  std::vector<std::string> discovery_errors_;
};

}  // namespace dlpc900::integrations

#define QUORVEL_ACCESSORY_ADAPTER_PLUGIN_IID "org.quorvel.AccessoryAdapterPlugin/1"
Q_DECLARE_INTERFACE(dlpc900::integrations::AccessoryAdapterPlugin,
                    QUORVEL_ACCESSORY_ADAPTER_PLUGIN_IID)
