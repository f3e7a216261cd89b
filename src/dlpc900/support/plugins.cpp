/*
 * Finds the plug-in libraries of one group, loads them and passes their root objects to a
 * callback. For each file the metadata is read first, then the group is compared, and only a match
 * is instantiated; a failure at these steps becomes a line in the caller's error list and a
 * warning in the log. The default folders depend on a root text guarded by a mutex, so changing it
 * affects later lookups but not folder lists already returned.
 */
#include "dlpc900/support/plugins.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QString>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/type_name.hpp"

namespace dlpc900::support {

namespace {

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::mutex plugin_root_mutex;  // guards plugin_root
std::string plugin_root;       // empty: beside the executable

}  // namespace

std::vector<std::string> default_plugin_folders(std::string_view group) {
  {
    // The lock covers building the result too, as set_plugin_root may replace the text at the same
    // time.
    const std::lock_guard lock(plugin_root_mutex);
    if (!plugin_root.empty()) return {plugin_root + "/" + std::string(group)};
  }
  // Qt needs the application object to work out the executable's folder.
  if (QCoreApplication::instance() == nullptr) return {};
  return {(QCoreApplication::applicationDirPath() + "/plugins/" + qtext(group)).toStdString()};
}

void set_plugin_root(std::string root) {
  const std::lock_guard lock(plugin_root_mutex);
  plugin_root = std::move(root);
}

std::string error_kind(const std::exception_ptr& failure) {
  // Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be
  // null. Error is tried first so that its own type name wins over the demangled C++ one.
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.type_name();
  } catch (const std::exception& e) {
    return demangled_name(typeid(e));
  } catch (...) {
    return "unknown exception";
  }
}

std::string error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

std::string casefold(std::string_view text) { return qtext(text).toCaseFolded().toStdString(); }

bool is_blank(std::string_view text) { return qtext(text).trimmed().isEmpty(); }

void for_each_plugin(std::string_view group, const std::vector<std::string>& folders,
                     const std::function<void(const std::string& name, QObject& root)>& take,
                     std::vector<std::string>& errors) {
  const Logger& log = get_logger("dlpc900.plugins");
  const QString wanted = qtext(group);
  for (const std::string& folder : folders) {
    QDir dir(QString::fromStdString(folder));
    // A folder that does not exist is passed over without an error, so a group with no add-ons
    // installed is a normal case.
    if (!dir.exists()) continue;
    // Symbolic links could lead out of the installation folder, so only real files count.
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Readable, QDir::Name);
    for (const QFileInfo& file : files) {
      const QString path = file.absoluteFilePath();
      if (!QLibrary::isLibrary(path)) continue;
      QPluginLoader loader(path);
      const QJsonObject meta = loader.metaData().value("MetaData").toObject();
      const QString key = meta.value("key").toString().trimmed();
      // Set before the try block because the handler needs it. Without a key, "door.v2.so" is
      // named "door.v2".
      std::string name = (key.isEmpty() ? file.completeBaseName() : key).toStdString();
      try {
        if (loader.metaData().isEmpty())
          throw RuntimeError("not a Qt plug-in: " + path.toStdString());
        const QString declared = meta.value("group").toString();
        // Compared before instance(), which loads the library and runs its code; reading metadata
        // does not. A missing "group" reads as empty text and so fails to match an ordinary group
        // name. The mismatch is logged but not added to errors.
        if (declared != wanted) {
          log.warning("plug-in %s declares group %s, not %s; skipped", path.toStdString(),
                      declared.toStdString(), std::string(group));
          continue;
        }
        // The loader's destructor does not unload the library, so the root object outlives this
        // loop pass and what take keeps of it remains usable.
        QObject* root = loader.instance();
        if (root == nullptr) throw RuntimeError(loader.errorString().toStdString());
        take(name, *root);
      } catch (...) {
        // Catches exceptions of any type, those thrown by take included, so one bad plug-in does
        // not stop the loop.
        const std::exception_ptr failure = std::current_exception();
        errors.push_back(name + ": " + error_kind(failure) + ": " + error_text(failure));
        log.warning("plug-in %s of %s failed: %s", name, std::string(group), errors.back());
      }
    }
  }
}

}  // namespace dlpc900::support
