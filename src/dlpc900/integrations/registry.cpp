/*
 * Keeps one table of adapter descriptors per kind and turns a chosen key into a checked adapter.
 * The simulators and the discovered plug-ins both enter through register_descriptor, so the same
 * validation and duplicate check apply to them. create then runs the stored factory and rejects an
 * adapter that contradicts its descriptor.
 */
#include "dlpc900/integrations/registry.hpp"

#include <utility>

#include "dlpc900/errors.hpp"

namespace dlpc900::integrations {

namespace {

std::size_t table_of(AdapterKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

void AdapterDescriptor::validate() const {
  if (support::is_blank(key)) throw ValueError("adapter key cannot be empty");
  if (support::is_blank(label)) throw ValueError("adapter label cannot be empty");
}

// An empty folder list passed in is kept as it is; leaving the argument out is what selects the
// default folders.
AdapterRegistry::AdapterRegistry(bool include_simulators,
                                 std::optional<std::vector<std::string>> plugin_folders)
    : plugin_folders_(plugin_folders ? std::move(*plugin_folders)
                                     : support::default_plugin_folders(ENTRY_POINT_GROUP)) {
  if (!include_simulators) return;
  for (AdapterKind kind : ADAPTER_KINDS) {
    // The three simulators can share one key because each kind has its own table. The factory
    // captures the kind by value, since it runs long after this loop.
    register_descriptor({.key = std::string(SIMULATOR_KEY),
                         .label = std::string(SIMULATOR_LABEL),
                         .kind = kind,
                         .factory =
                             [kind] {
                               return std::make_shared<SimulatedIntegrationAdapter>(
                                   std::string(to_value(kind)) + "-simulator", kind);
                             },
                         .simulated = true,
                         .vendor = "built-in"});
  }
}

void AdapterRegistry::register_descriptor(AdapterDescriptor descriptor, bool replace) {
  descriptor.validate();
  // Copied before the descriptor is moved into the table, because the error message still needs
  // both.
  const AdapterKind kind = descriptor.kind;
  const std::string key = descriptor.key;
  if (!tables_[table_of(kind)].add(std::move(descriptor), replace))
    throw ValueError("adapter already registered: " + std::string(to_value(kind)) + "/" + key);
}

std::vector<AdapterDescriptor> AdapterRegistry::descriptors(AdapterKind kind) const {
  return tables_[table_of(kind)].sorted_by_label();
}

std::shared_ptr<IntegrationAdapter> AdapterRegistry::create(AdapterKind kind,
                                                            const std::string& key) const {
  const AdapterDescriptor* descriptor = tables_[table_of(kind)].find(key);
  if (descriptor == nullptr)
    throw ValueError("未安装 " + std::string(to_value(kind)) + " 适配器：" + key);
  // Calling an empty std::function would throw its own error, so a missing factory becomes null
  // and ends in the TypeError below.
  std::shared_ptr<IntegrationAdapter> adapter =
      descriptor->factory ? descriptor->factory() : nullptr;
  if (!adapter) throw TypeError("适配器 " + key + " 未实现完整接口");
  if (adapter->kind() != kind)
    throw TypeError("适配器 " + key + " 返回了错误类型：" + std::string(to_value(adapter->kind())));
  // Keeps a descriptor from presenting a simulator as real hardware, or the reverse.
  if (adapter->simulated() != descriptor->simulated)
    throw TypeError("适配器 " + key + " 的 simulated 声明不一致");
  return adapter;
}

std::vector<AdapterDescriptor> AdapterRegistry::discover_plugins() {
  return support::discover_descriptors<AccessoryAdapterPlugin>(
      ENTRY_POINT_GROUP, plugin_folders_,
      "accessory adapter plug-in must return an AdapterDescriptor or an iterable of "
      "AdapterDescriptor",
      [this](const AdapterDescriptor& descriptor) { register_descriptor(descriptor); },
      discovery_errors_);
}

}  // namespace dlpc900::integrations
