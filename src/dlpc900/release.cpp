/*
 * Holds the run-time side of the release record: a mutex-guarded reported version, the about text
 * built from it, and the command that prints the release constants. The command prints the
 * compile-time VERSION, so a changed APP_VERSION shows in about_text but not in the command's
 * output. Arguments are all sorted first, and only then is an error or a value printed.
 */
#include "dlpc900/release.hpp"

#include <ostream>

namespace dlpc900::release {

namespace {

constexpr std::string_view kProgram = "quorvel-release";
constexpr std::string_view kUsage = "usage: quorvel-release [-h] [--batch]\n";

}  // namespace

std::string ReportedVersion::get() const {
  // Returns a copy made under the lock, so a later set cannot alter the caller's text.
  std::lock_guard lock(mutex_);
  return version_;
}

void ReportedVersion::set(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

std::string about_text() {
  static constexpr std::string_view kPlaceholder = "<version>";
  std::string headline(ABOUT_HEADLINE);
  // ABOUT_HEADLINE must contain the placeholder: otherwise find gives npos and replace throws
  // std::out_of_range. With "1.2.0" reported, "<version>" becomes "v1.2.0".
  headline.replace(headline.find(kPlaceholder), kPlaceholder.size(), "v" + APP_VERSION.get());
  return headline + "\n\n" + std::string(ABOUT_BODY);
}

std::vector<std::pair<std::string_view, std::string_view>> exported_fields() {
  return {
      {"VERSION", VERSION},
      {"PRODUCT_NAME", PRODUCT_NAME},
      {"PRODUCT_ID", PRODUCT_ID},
      {"APP_EXE_NAME", APP_EXE_NAME},
      {"PACKAGE_SLUG", PACKAGE_SLUG},
      {"PUBLISHER_URL", PUBLISHER_URL},
      {"SUPPORT_URL", SUPPORT_URL},
      {"UPDATE_CHANNEL", UPDATE_CHANNEL},
      {"UPDATE_MANIFEST_URL", UPDATE_MANIFEST_URL},
      {"UPDATE_ARTIFACT_BASE_URL", UPDATE_ARTIFACT_BASE_URL},
      {"UPDATE_WEB_URL", UPDATE_WEB_URL},
      {"UPDATE_BASE_URL", UPDATE_BASE_URL},
  };
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool batch = false;
  std::vector<std::string> unknown;
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      out << kUsage << "\noptions:\n"
          << "  -h, --help  show this help message and exit\n"
          << "  --batch     print KEY=VALUE lines for the packaging script\n";
      // Help wins over unknown arguments before it: "--bogus -h" still returns 0.
      return 0;
    }
    if (arg == "--batch")
      batch = true;
    else
      unknown.push_back(arg);
  }
  if (!unknown.empty()) {
    err << kUsage << kProgram << ": error: unrecognized arguments:";
    for (const auto& arg : unknown) err << ' ' << arg;
    err << '\n';
    return 2;
  }
  if (!batch) {
    out << VERSION << '\n';
    return 0;
  }
  for (const auto& [name, value] : exported_fields()) out << name << '=' << value << '\n';
  return 0;
}

}  // namespace dlpc900::release
