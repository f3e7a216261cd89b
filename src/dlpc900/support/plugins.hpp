#pragma once
// Add-on plug-ins that the operator installs: Qt plug-in libraries, one folder per plug-in group,
// by default "plugins/<group>/" beside the executable. A library belongs to a group when its
// metadata says so ({"group": "<group>", "key": "<name>"} in Q_PLUGIN_METADATA); its root object
// then implements the group's own interface, which the group's registry checks.
//
// Only the named folders are searched, never the library path or the working directory: loading a
// plug-in runs its code, so it must come from the place the operator installed it to.

#include <QObject>
#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

// "<application folder>/plugins/<group>"; empty when no application object exists. A program
// that has set a plug-in root of its own gets "<root>/<group>" instead.
std::vector<std::string> default_plugin_folders(std::string_view group);

// Makes `root` the folder whose group folders default_plugin_folders names; an empty text goes
// back to the "plugins" folder beside the executable. Test programs call it before any page is
// built, so that the plug-ins they build (an interlock that always reports a closed door) are
// loaded from a folder of their own and never lie where the program looks. The program never
// calls it, and no setting or environment variable leads to it: what the program loads is only
// ever what was installed beside it.
void set_plugin_root(std::string root);

// Loads every plug-in library of `group` lying directly in `folders` (folders in the given order,
// files in name order) and hands its root object to `take`, together with the plug-in's name (its
// metadata "key", else the file's base name). Libraries of another group are skipped. A plug-in
// that fails anywhere (loading, no metadata, `take` throwing) appends "<name>: <error kind>:
// <message>" to `errors`, and the next one is tried; nothing is raised.
void for_each_plugin(std::string_view group, const std::vector<std::string>& folders,
                     const std::function<void(const std::string& name, QObject& root)>& take,
                     std::vector<std::string>& errors);

// for_each_plugin for a group whose root objects implement the interface `Plugin` with a
// `descriptors()` list: hands each descriptor to `register_one` (which may refuse it by raising,
// ending that plug-in) and returns those it took, in order, including the ones a failing plug-in
// offered before it failed. A root object without the interface fails with TypeError
// `wrong_type`.
template <class Plugin, class Register>
auto discover_descriptors(std::string_view group, const std::vector<std::string>& folders,
                          const char* wrong_type, Register&& register_one,
                          std::vector<std::string>& errors) {
  using Descriptor = typename decltype(std::declval<Plugin&>().descriptors())::value_type;
  std::vector<Descriptor> discovered;
  for_each_plugin(
      group, folders,
      [&](const std::string&, QObject& root) {
        auto* plugin = qobject_cast<Plugin*>(&root);
        if (plugin == nullptr) throw TypeError(wrong_type);
        for (Descriptor& descriptor : plugin->descriptors()) {
          register_one(descriptor);
          discovered.push_back(std::move(descriptor));
        }
      },
      errors);
  return discovered;
}

// The kind of a caught failure as operators see it: `Error::type_name()`, else the C++ type.
std::string error_kind(const std::exception_ptr& failure);
// The text of a caught failure.
std::string error_text(const std::exception_ptr& failure);

// Case-folded UTF-8 text, so that labels sort without regard to case.
std::string casefold(std::string_view text);
// True when the text is empty after trimming white space.
bool is_blank(std::string_view text);

// Descriptors of one plug-in group by key, in registration order. `Descriptor` has `key` and
// `label` texts.
template <class Descriptor>
class DescriptorTable {
 public:
  const Descriptor* find(std::string_view key) const {
    for (const auto& item : items_)
      if (item.key == key) return &item;
    return nullptr;
  }

  // Appends, or with `replace` puts the descriptor in the place of the one with its key. False
  // (and nothing changes) when the key is taken and `replace` is off.
  bool add(Descriptor descriptor, bool replace) {
    for (auto& item : items_) {
      if (item.key != descriptor.key) continue;
      if (!replace) return false;
      item = std::move(descriptor);
      return true;
    }
    items_.push_back(std::move(descriptor));
    return true;
  }

  // Sorted by case-folded label; equal labels keep registration order.
  std::vector<Descriptor> sorted_by_label() const {
    std::vector<std::pair<std::string, const Descriptor*>> keyed;
    keyed.reserve(items_.size());
    for (const auto& item : items_) keyed.emplace_back(casefold(item.label), &item);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Descriptor> out;
    out.reserve(keyed.size());
    for (const auto& [label, item] : keyed) out.push_back(*item);
    return out;
  }

 private:
  std::vector<Descriptor> items_;
};

}  // namespace dlpc900::support
