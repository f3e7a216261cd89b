#pragma once
// Local laboratory identities and the collaboration store.
//
// Three roles grant eight permissions through one fixed table; an account keeps an scrypt verifier
// of its PIN, never the PIN. The one exception is the operating-system session's administrator,
// which the session itself authenticates. The store keeps the accounts, the shared experiment
// templates (byte copies of saved project files pinned by their SHA-256) and the append-only audit
// trail as plain files under one folder.
//
// Everything here runs on the caller's thread (the GUI thread): the store holds paths only and
// reads its files again for every operation. The folder is owner-only (0700) and every file in it
// owner-only (0600), because the verifiers of short PINs yield to an offline search; a store left
// open to other users by an earlier version is made private again whenever it is used.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/support/crypto.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr std::int64_t STORE_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_ACCOUNT_COUNT = 100;
inline constexpr std::int64_t MAX_TEMPLATE_BYTES = 67108864;
// Largest account list read or written. The store writes at most 100 accounts of about 1 KiB each
// even with every name and id at its longest in four-byte characters, so no list it writes comes
// near; a larger file is damaged or foreign, and reading it whole would hold the window's start.
inline constexpr std::int64_t MAX_ACCOUNTS_FILE_BYTES = 1048576;
// Largest template index read or written. An entry with every name and text at its longest in
// four-byte characters is about 9 KiB and a usual one under 1 KiB, so this holds some 450 of the
// longest and thousands of usual templates; a larger file is damaged or foreign, and the window
// reads the index while it starts.
inline constexpr std::int64_t MAX_TEMPLATE_INDEX_BYTES = 4194304;
inline constexpr support::ScryptCost PIN_SCRYPT_COST{16384, 8, 1};
inline constexpr std::size_t PIN_VERIFIER_BYTES = 32;
inline constexpr std::size_t PIN_SALT_BYTES = 16;

// How the operator is told of the account that the operating system's sign-in proves. Stored names
// ("windows-" account ids, `windows_session`, the audit details) stay as they are on every system,
// so that stored files keep reading.
#ifdef _WIN32
inline constexpr std::string_view SESSION_SIGN_IN = "Windows 会话";
#else
inline constexpr std::string_view SESSION_SIGN_IN = "系统登录会话";
#endif

enum class WorkspaceRole { VIEWER, OPERATOR, ADMIN };

enum class WorkspacePermission {
  VIEW_PROJECT,
  EDIT_PROJECT,
  RUN_DEVICE,
  EXPORT_DATA,
  MANAGE_TEMPLATES,
  MANAGE_USERS,
  MAINTENANCE,
  REMOTE_CONTROL,
};

// The stored values ("viewer", "view_project", ...).
std::string_view role_value(WorkspaceRole role);
std::string_view permission_value(WorkspacePermission permission);
// Exact (case-sensitive) matches of the stored values; anything else raises ValueError.
WorkspaceRole parse_role(std::string_view value);
WorkspacePermission parse_permission(std::string_view value);

// The display names of the roles, shown by the collaboration page and the window's header badge.
inline constexpr std::pair<WorkspaceRole, std::string_view> ROLE_LABELS[] = {
    {WorkspaceRole::VIEWER, "只读观察员"},
    {WorkspaceRole::OPERATOR, "实验操作员"},
    {WorkspaceRole::ADMIN, "实验室管理员"},
};
std::string_view role_label(WorkspaceRole role);

// The fixed grants; stored strings are matched exactly (ValueError for an unknown one).
bool role_has_permission(WorkspaceRole role, WorkspacePermission permission);
bool role_has_permission(std::string_view role, std::string_view permission);
bool role_has_permission(WorkspaceRole role, std::string_view permission);
bool role_has_permission(std::string_view role, WorkspacePermission permission);

// One local account. A value record: construction does not validate (the store validates on
// saving, reading validates through from_dict).
struct WorkspaceAccount {
  std::string account_id;  // "user-" + 32 hex for PIN accounts, "windows-" + 16 hex for the session
  std::string display_name;
  WorkspaceRole role = WorkspaceRole::VIEWER;
  std::string salt_b64;      // URL-safe Base64 with padding; empty for the session account
  std::string verifier_b64;  // the same encoding; empty for the session account
  std::string created_at;
  bool enabled = true;
  bool windows_session = false;

  // ValueError with the first rule broken.
  void validate() const;
  // Enabled and granted by the role. A disabled account answers false before the permission
  // string is looked at.
  bool has_permission(WorkspacePermission permission) const;
  bool has_permission(std::string_view permission) const;
  // Never raises for corrupt stored data: it answers false.
  bool verify_pin(std::string_view pin) const;
  // Validates first. Keys: id, display_name, role, salt, verifier, created_at, enabled,
  // windows_session.
  support::Map to_dict() const;
  // Missing (or null) keys take their defaults, an empty created_at becomes now; other scalars are
  // read as their text, the flags as truth values; then validates.
  static WorkspaceAccount from_dict(const support::Map& data);

  bool operator==(const WorkspaceAccount&) const = default;
};

// A new enabled PIN account: name trimmed to 1..80 characters, PIN of 4..64 characters kept as
// given, a fresh salt and id. Validated, not stored.
WorkspaceAccount create_account(std::string_view display_name, WorkspaceRole role,
                                std::string_view pin);
// A new enabled session administrator for the current session user (not validated).
WorkspaceAccount bootstrap_windows_account();
// "windows-" and the first 16 hex digits of the SHA-256 of the user name (UTF-8).
std::string session_account_id(std::string_view user_name);
// The id that belongs to the current session user.
std::string session_account_id();

// Local time with its UTC offset, whole seconds: 2026-12-13T20:41:25+08:00.
std::string _utc_now();
// URL-safe Base64 with padding; the decoder refuses anything but canonical text (ValueError).
std::string _encode_bytes(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> _decode_bytes(std::string_view text);
// scrypt of the PIN's UTF-8 bytes with the salt, PIN_SCRYPT_COST, PIN_VERIFIER_BYTES long.
std::vector<std::uint8_t> _pin_verifier(std::string_view pin, std::span<const std::uint8_t> salt);

// Metadata of one shared template. A value record like WorkspaceAccount.
struct SharedExperimentTemplate {
  std::string template_id;  // "tpl-" + 32 hex when made by the store
  std::string name;
  std::string description;
  std::string project_file;  // a bare file name inside Templates/
  std::string sha256;        // lower-case hex digest of the copy
  std::string created_by;    // publisher's account id, free text
  std::string created_at;

  void validate() const;
  // Validates first. Keys: id, name, description, project_file, sha256, created_by, created_at.
  support::Map to_dict() const;
  // Missing (or null) keys read as empty text, an absent or empty created_at as now; validates.
  static SharedExperimentTemplate from_dict(const support::Map& data);

  bool operator==(const SharedExperimentTemplate&) const = default;
};

// A template's copy as it was verified against its digest. What is opened is `content`, never the
// file again: whatever comes to sit at `path` afterwards was not verified. `path` names the copy
// in messages.
struct VerifiedTemplate {
  std::filesystem::path path;
  std::string content;
};

// Failures: ValueError with the operator's text, PermissionError for a refused sign-in, TypeError
// for a template index whose list is not a list, OSError (and its kinds) from file access.
class CollaborationStore {
 public:
  // The root is made absolute ("~" expanded, links resolved). Touches no file.
  explicit CollaborationStore(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& accounts_path() const { return accounts_path_; }
  const std::filesystem::path& templates_dir() const { return templates_dir_; }
  const std::filesystem::path& templates_index_path() const { return templates_index_path_; }
  const std::filesystem::path& audit_path() const { return audit_path_; }

  // The account list; on a root without accounts, first stores the session administrator of the
  // current user and appends its bootstrap_account record. A damaged file is never replaced.
  std::vector<WorkspaceAccount> ensure_initialized() const;
  // As stored, in file order; empty when the file is missing.
  std::vector<WorkspaceAccount> load_accounts() const;
  // 1..100 accounts, at least one enabled administrator, unique ids.
  void save_accounts(const std::vector<WorkspaceAccount>& accounts) const;
  // Creates, appends and saves a PIN account.
  WorkspaceAccount add_account(std::string_view display_name, WorkspaceRole role,
                               std::string_view pin) const;
  void set_account_enabled(std::string_view account_id, bool enabled) const;
  // The verified account; every attempt appends a sign_in record under the offered id. A wrong
  // PIN, disabled or unknown account raises PermissionError.
  WorkspaceAccount authenticate(std::string_view account_id, std::string_view pin) const;

  // Newest first (created_at descending, index order among equals).
  std::vector<SharedExperimentTemplate> list_templates() const;
  // Copies a saved ".yml"/".yaml" project of 1 byte..64 MiB and lists it.
  SharedExperimentTemplate add_template(const std::filesystem::path& project_file,
                                        std::string_view name, std::string_view description,
                                        std::string_view created_by) const;
  // The template's copy, read once from the store's own folder and checked against its digest.
  VerifiedTemplate resolve_template(std::string_view template_id) const;
  void delete_template(std::string_view template_id) const;

  // Appends one line; details are sanitised (no credentials, bounded sizes).
  void record_audit(std::string_view account_id, std::string_view action, std::string_view outcome,
                    const support::Map& details = {}) const;
  // The records of the last `count` (1..2000) lines, oldest first; lines that are not UTF-8 JSON
  // objects are skipped, except that a record an earlier version appended right after a failed
  // append's fragment is read from that line.
  std::vector<support::Map> read_recent_audit(int count = 200) const;

  // Removes what writes interrupted by a crash or a kill left in the store's folders: the JSON
  // writer's temporaries and a template copy's (".tpl-<id>.yaml.tmp"). For the program's start,
  // while the single-instance lock is held (support::remove_interrupted_temporaries). Returns how
  // many files were removed.
  std::size_t remove_interrupted_writes() const;

  // At most 40 entries, keys cut to 80 characters, keys naming credentials dropped, scalars kept,
  // everything else as text of at most 500 characters (lists and maps as their JSON text).
  static support::Map _sanitize_audit_details(const support::Map& details);
  // Test seam: runs between the steps of an operation that keeps using what it opened or read
  // first ("template_source_opened" before a published source is read, "template_verified" after
  // a copy passed its digest). Files swapped there must change nothing of the outcome.
  void set_step_hook_for_testing(std::function<void(std::string_view step)> hook) {
    step_hook_ = std::move(hook);
  }

 private:
  // The root, then `folder` inside it, each owner-only when this creates it.
  void create_folder(const std::filesystem::path& folder) const;
  // Takes the other users' bits off the folders and files of the store that exist.
  void restrict_modes() const;
  void _save_templates(const std::vector<SharedExperimentTemplate>& templates) const;
  // Refuses (ValueError "<what>文件过大：...") a document longer than `max_bytes`, which its reader
  // would refuse, before anything is written.
  void _atomic_json_write(const std::filesystem::path& path, const support::Value& document,
                          std::int64_t max_bytes, std::string_view what) const;
  void step(std::string_view name) const {
    if (step_hook_) step_hook_(name);
  }

  std::filesystem::path root_;
  std::filesystem::path accounts_path_;
  std::filesystem::path templates_dir_;
  std::filesystem::path templates_index_path_;
  std::filesystem::path audit_path_;
  std::function<void(std::string_view)> step_hook_;
};

}  // namespace dlpc900
