#pragma once
// The network and trust core of the software update, free of any user interface: which manifest
// locations may be contacted, the signed release manifest and its validation against the local
// trust policy, the version arithmetic, the installer download with its hash, and the publisher
// check before an installer may run. Every network operation blocks; callers run them on worker
// threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/update_https_client.hpp"

struct evp_pkey_st;

namespace dlpc900 {

inline constexpr double MANIFEST_TIMEOUT_S = 8.0;
inline constexpr double DOWNLOAD_TIMEOUT_S = 30.0;
// The time-outs above bound each wait; these bound the whole request, redirects included, so that
// a server sending a byte now and then cannot hold the update thread for ever. A manifest or
// signature of at most 256 KiB needs seconds; an installer gets an hour.
inline constexpr double MANIFEST_DEADLINE_S = 60.0;
inline constexpr double DOWNLOAD_DEADLINE_S = 3600.0;
inline constexpr std::int64_t DOWNLOAD_CHUNK_BYTES = 262'144;
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 262'144;
inline constexpr std::int64_t MAX_MANIFEST_SIGNATURE_BYTES = 8'192;
inline constexpr std::int64_t MAX_INSTALLER_BYTES = 2'147'483'648;
inline constexpr std::uint64_t MAX_MANIFEST_SEQUENCE = 9'999'999'999'999'999'999ULL;
inline constexpr std::string_view UPDATE_ENDPOINT_ENV = "QUORVEL_UPDATE_MANIFEST_URL";
// Ends the name of a download under way: "<installer path>" + this.
inline constexpr std::string_view PARTIAL_DOWNLOAD_SUFFIX = ".part";
inline constexpr std::array<std::string_view, 2> SUPPORTED_CHANNELS = {"stable", "beta"};

// Prepended to the manifest bytes before signing, so that a signature made with the update key
// for anything else never verifies as a manifest signature. 34 bytes, the last one NUL; the
// signing tool must use the same bytes.
inline constexpr std::string_view MANIFEST_SIGNATURE_DOMAIN{"quorvel update manifest format v1\0",
                                                            34};

// Update failures an operator can act on; the message is shown as it stands.
DLPC900_ERROR_KIND(UpdateCheckError, RuntimeError);
// A manifest location on a placeholder host: the update function counts as switched off.
DLPC900_ERROR_KIND(UpdateEndpointDisabled, UpdateCheckError);
DLPC900_ERROR_KIND(UpdateCancelled, UpdateCheckError);
DLPC900_ERROR_KIND(UpdateIntegrityError, UpdateCheckError);
DLPC900_ERROR_KIND(UpdatePolicyError, UpdateCheckError);
DLPC900_ERROR_KIND(UpdateReplayError, UpdatePolicyError);

// Trust failures: a family of its own, so a caller that handles every update failure takes both.
DLPC900_ERROR_KIND(UpdateSecurityError, RuntimeError);
DLPC900_ERROR_KIND(ManifestSignatureError, UpdateSecurityError);
DLPC900_ERROR_KIND(AuthenticodeVerificationError, UpdateSecurityError);

// ---- Local trust configuration ----------------------------------------------------------------

// What the update service takes from the release metadata.
struct UpdateReleaseConfig {
  std::string product_name;
  std::string channel;       // as configured (checked where it is used)
  std::string manifest_url;  // before endpoint resolution
  std::vector<std::pair<std::string, std::string>> manifest_public_keys;  // key id, Base64
  std::vector<std::string> approved_publisher_cert_sha256;
  std::vector<std::string> allowed_download_hosts;
  bool packaged = false;  // a packaged release never reads the environment override
};
// From the release record (update channel, manifest address, keys, publishers, hosts).
UpdateReleaseConfig release_update_config();

// The configured channel trimmed and lower-cased, "stable" when empty; an unsupported one raises
// UpdatePolicyError "本地更新通道配置无效：'<channel>'".
std::string checked_update_channel(std::string_view channel);

// ---- Versions --------------------------------------------------------------------------------

// major.minor.patch as three non-negative integers of any length (decimal text without leading
// zeros), compared numerically.
struct VersionKey {
  std::array<std::string, 3> parts;
  std::strong_ordering operator<=>(const VersionKey& other) const;
  bool operator==(const VersionKey& other) const = default;
};

// "1.2.3", " v1.2.3 ", "01.2.3"; anything else raises ValueError
// "版本号必须为 major.minor.patch：'<text>'".
VersionKey parse_version(std::string_view version);
bool is_newer(std::string_view remote_version, std::string_view local_version);

// ---- The manifest ----------------------------------------------------------------------------

// One offered update, validated; it travels unchanged from the check to the launch.
struct UpdateManifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  std::optional<std::int64_t> size;
  std::string published_at;
  bool mandatory = false;
  std::string manual_url;
  std::string channel = "stable";
  std::uint64_t sequence = 0;
  std::string expires_at;
  std::string minimum_supported_version;
  std::vector<std::string> trusted_hosts;  // filled by validate_manifest_policy
};

bool update_is_mandatory(const UpdateManifest& manifest, std::string_view local_version);

// The URL rule: an absolute URL without user information or fragment, on no placeholder host,
// over HTTPS (plain HTTP only to a loopback host). Returns the trimmed text; refusals raise
// UpdateCheckError (UpdateEndpointDisabled for placeholder hosts) naming `label`.
std::string check_update_url(std::string_view url, std::string_view label);
bool is_update_endpoint_configured(std::string_view url);
// The manifest URL to use, or "" (disabled). Without `allow_environment_override` the variable
// is read only outside a packaged release.
std::string resolve_update_endpoint(std::string_view default_url,
                                    std::optional<bool> allow_environment_override = std::nullopt);

// The endpoint's host first, then the allowed hosts (release metadata by default), normalised.
std::vector<std::string> trusted_hosts_for(
    std::string_view endpoint,
    const std::optional<std::vector<std::string>>& allowed_hosts = std::nullopt);
// Raises UpdatePolicyError "<label>跳转到了未授权主机：<host>" unless the URL's host is one of
// them.
void check_trusted_host(std::string_view url, const std::vector<std::string>& hosts,
                        std::string_view label);

UpdateManifest parse_manifest(const support::Value& payload);
UpdateManifest validate_manifest_policy(
    const UpdateManifest& manifest, std::string_view endpoint,
    const std::optional<std::string>& expected_channel = std::nullopt,
    const std::optional<std::vector<std::string>>& allowed_hosts = std::nullopt,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

using ManifestKeyTexts = std::vector<std::pair<std::string, std::string>>;

struct FetchManifestOptions {
  std::optional<std::string> signature_url;                  // manifest URL + ".sig"
  std::optional<ManifestKeyTexts> public_keys;               // the release's keys
  std::optional<std::string> expected_channel;               // the configured channel
  std::optional<std::vector<std::string>> allowed_hosts;     // the release's extra hosts
  std::optional<std::chrono::system_clock::time_point> now;  // the current time
  std::shared_ptr<HttpsClient> client;                       // libcurl
};

// Downloads the manifest and its detached signature, verifies the signature over the exact bytes,
// then parses and validates the manifest.
UpdateManifest fetch_manifest(std::string_view url, const FetchManifestOptions& options = {});
std::optional<UpdateManifest> check_for_update(std::string_view url, std::string_view local_version,
                                               const FetchManifestOptions& options = {});

// ---- Signatures and publishers ---------------------------------------------------------------

class Ed25519PublicKey {
 public:
  // Raw 32-byte key.
  explicit Ed25519PublicKey(std::span<const std::uint8_t> raw);
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

using ManifestKeys = std::vector<std::pair<std::string, Ed25519PublicKey>>;

// Loads every entry; the first bad one raises ManifestSignatureError.
ManifestKeys load_manifest_public_keys(const ManifestKeyTexts& values);
// The key id whose key verified the signature file over MANIFEST_SIGNATURE_DOMAIN + the manifest
// bytes; ManifestSignatureError otherwise. Only the named key is decoded.
std::string verify_detached_manifest(std::string_view manifest_bytes,
                                     std::string_view signature_bytes,
                                     const ManifestKeyTexts& public_keys);
std::string verify_detached_manifest(std::string_view manifest_bytes,
                                     std::string_view signature_bytes,
                                     const ManifestKeys& public_keys);

// 64 lower-case hexadecimal digits per entry (separators dropped); a bad entry raises
// AuthenticodeVerificationError "批准的代码签名证书 SHA-256 指纹无效".
std::set<std::string> normalize_certificate_fingerprints(const std::vector<std::string>& values);

// Replaceable steps of the publisher check; the defaults exist only on Windows and fail elsewhere
// with "Authenticode 验证仅支持 Windows".
using AuthenticodeTrustStep = std::function<void(const std::filesystem::path&)>;
using SignerFingerprintReader = std::function<std::string(const std::filesystem::path&)>;

// The fingerprint of the installer's actual signer, which must be approved.
std::string verify_authenticode_publisher(const std::filesystem::path& path,
                                          const std::vector<std::string>& approved_sha256,
                                          const AuthenticodeTrustStep& trust_step = {},
                                          const SignerFingerprintReader& read_fingerprint = {});

// ---- Installer download ----------------------------------------------------------------------

// (received bytes, expected total bytes or 0 when unknown), after every chunk.
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;
using CancelRequested = std::function<bool()>;

// Streams the installer into "<destination>.part" while hashing it and renames it over
// `destination` only when length and hash match; a matching file already there is returned
// without a request.
std::filesystem::path download_installer(const UpdateManifest& manifest,
                                         const std::filesystem::path& destination,
                                         const DownloadProgress& progress = {},
                                         const CancelRequested& cancel = {},
                                         std::shared_ptr<HttpsClient> client = nullptr);

// Hashes the file again right before it is started; UpdateIntegrityError when it is not the
// manifest's installer.
std::filesystem::path verify_installer(const UpdateManifest& manifest,
                                       const std::filesystem::path& installer_path);

// Lower-case hexadecimal SHA-256 of the file, read in DOWNLOAD_CHUNK_BYTES chunks.
std::string file_sha256(const std::filesystem::path& path);

// check_for_update with the failures of the update family and value errors logged and dropped;
// signature failures still reach the caller.
std::optional<UpdateManifest> check_quietly(std::string_view url, std::string_view local_version,
                                            const FetchManifestOptions& options = {});

}  // namespace dlpc900
