#pragma once
// The release record: version, product names and identifiers, publisher, the update channel with
// its addresses and trust lists, and the branding texts built from them. Everything here is fixed
// when the program is built; the web addresses and the packaged flag come from CMake settings.
//
// No Qt here: the quorvel-release command that the packaging script runs is built from this
// module alone.

#include <array>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/release_config.hpp"

namespace dlpc900::release {

#define QUORVEL_RELEASE_PRODUCT_NAME "Quorvel"
#define QUORVEL_RELEASE_TAGLINE "DLP6500 图案光刺激与光遗传实验平台"
#define QUORVEL_RELEASE_COMPANY "Corvantis"
#define QUORVEL_RELEASE_CHANNEL "stable"
#define QUORVEL_RELEASE_MANIFEST_URL \
  QUORVEL_RELEASE_UPDATE_SITE_ROOT "/channels/" QUORVEL_RELEASE_CHANNEL "/manifest.json"

inline constexpr std::string_view VERSION = QUORVEL_RELEASE_VERSION;
inline constexpr std::string_view PRODUCT_NAME = QUORVEL_RELEASE_PRODUCT_NAME;
inline constexpr std::string_view PRODUCT_ID = "quorvel";
inline constexpr std::string_view PRODUCT_TAGLINE = QUORVEL_RELEASE_TAGLINE;
inline constexpr std::string_view APP_EXE_NAME = QUORVEL_RELEASE_PRODUCT_NAME ".exe";
inline constexpr std::string_view PACKAGE_SLUG = "Quorvel";
inline constexpr std::string_view COMPANY_NAME = QUORVEL_RELEASE_COMPANY;
inline constexpr std::string_view COMPANY_NAME_EN = QUORVEL_RELEASE_COMPANY;
inline constexpr std::string_view PUBLISHER_URL = QUORVEL_RELEASE_PUBLISHER_URL;
inline constexpr std::string_view SUPPORT_URL = QUORVEL_RELEASE_PUBLISHER_URL "/quorvel/support";
inline constexpr std::string_view UPDATE_CHANNEL = QUORVEL_RELEASE_CHANNEL;
inline constexpr std::string_view UPDATE_SITE_ROOT = QUORVEL_RELEASE_UPDATE_SITE_ROOT;
inline constexpr std::string_view UPDATE_MANIFEST_URL = QUORVEL_RELEASE_MANIFEST_URL;
inline constexpr std::string_view UPDATE_MANIFEST_SIGNATURE_URL =
    QUORVEL_RELEASE_MANIFEST_URL ".sig";

// Ed25519 public key of the manifest signer, by key id.
struct ManifestPublicKey {
  std::string_view key_id;
  std::string_view public_key;
};
// Empty in this release, so the update flow reports itself disabled.
inline constexpr std::array<ManifestPublicKey, 0> UPDATE_MANIFEST_PUBLIC_KEYS{};
// SHA-256 fingerprints of the approved code-signing certificates; empty in this release.
inline constexpr std::array<std::string_view, 0> UPDATE_APPROVED_PUBLISHER_CERT_SHA256{};
inline constexpr std::string_view UPDATE_ARTIFACT_BASE_URL =
    QUORVEL_RELEASE_UPDATE_SITE_ROOT "/releases";
inline constexpr std::string_view UPDATE_WEB_URL = QUORVEL_RELEASE_UPDATE_SITE_ROOT;
// Host names besides the update site's that downloads may come from.
inline constexpr std::array<std::string_view, 0> UPDATE_ALLOWED_DOWNLOAD_HOSTS{};
inline constexpr std::string_view UPDATE_BASE_URL = QUORVEL_RELEASE_UPDATE_SITE_ROOT;
inline constexpr int COPYRIGHT_YEAR = 2026;
// The rights line of the home page's footer.
inline constexpr std::string_view RIGHTS_LINE = "© 2026 " QUORVEL_RELEASE_COMPANY;

// True when this build is the packaged program (CMake option QUORVEL_PACKAGED).
inline constexpr bool FROZEN = QUORVEL_PACKAGED != 0;

// Branding.
inline constexpr std::string_view ABOUT_HEADLINE = QUORVEL_RELEASE_PRODUCT_NAME " <version>";
inline constexpr std::string_view ABOUT_BODY =
    QUORVEL_RELEASE_TAGLINE "\n\n© 2026 " QUORVEL_RELEASE_COMPANY;
inline constexpr std::string_view INSTALLER_APP_NAME = QUORVEL_RELEASE_PRODUCT_NAME;
inline constexpr std::string_view INSTALLER_DEFAULT_DIR = "{autopf}\\" QUORVEL_RELEASE_PRODUCT_NAME;
inline constexpr std::string_view RELEASE_MANIFEST_URL = QUORVEL_RELEASE_MANIFEST_URL;

#undef QUORVEL_RELEASE_PRODUCT_NAME
#undef QUORVEL_RELEASE_TAGLINE
#undef QUORVEL_RELEASE_COMPANY
#undef QUORVEL_RELEASE_CHANNEL
#undef QUORVEL_RELEASE_MANIFEST_URL

// The version the running program reports (window title, about box, diagnostics, update check,
// recovery checkpoints). It starts as VERSION; while a fix layer is applied it names that layer,
// and start-up sets it back to VERSION afterwards. Read it at the moment of use.
class ReportedVersion {
 public:
  std::string get() const;
  void set(std::string version);
  operator std::string() const { return get(); }

 private:
  mutable std::mutex mutex_;  // guards version_
  std::string version_{VERSION};
};

inline ReportedVersion APP_VERSION;

// The about box text: ABOUT_HEADLINE with "<version>" replaced by "v" and the reported version,
// an empty line, and ABOUT_BODY.
std::string about_text();

// The fields that --batch prints, in its order, as (name, value).
std::vector<std::pair<std::string_view, std::string_view>> exported_fields();

// The release command for the packaging script. No arguments: prints VERSION. "--batch": one
// "NAME=VALUE" line per exported field. "-h"/"--help": the usage and options. Anything else: the
// usage and an error on `err`, exit code 2.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace dlpc900::release
