#pragma once
// The plug-ins the GUI tests build for their pages (an interlock controller, a power meter), as the
// pages' registries loaded them.

#include <QPluginLoader>
#include <QString>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dlpc900/support/plugins.hpp"

namespace dlpc900::testing {

// The root object of the test plug-in `file` of `group`, from the folder the pages search: one
// instance per library in a process, so its properties are those of the pages' adapter.
inline QObject& test_plugin_root(std::string_view group, std::string_view file) {
  const std::string path = support::default_plugin_folders(group).at(0) + "/" + std::string(file);
  QObject* root = QPluginLoader(QString::fromStdString(path)).instance();
  if (root == nullptr) throw std::runtime_error("the test plug-in " + path + " is not installed");
  return *root;
}

}  // namespace dlpc900::testing
