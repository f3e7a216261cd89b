#include "dlpc900/collaboration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/session_user.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/base64.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/random.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/token_table.hpp"

namespace dlpc900 {
namespace fs = std::filesystem;
using support::char_count;
using support::char_prefix;
using support::List;
using support::Map;
using support::py_blank;
using support::py_strip;
using support::raise_os_error;
using support::Value;

namespace {

constexpr std::pair<WorkspaceRole, std::string_view> kRoles[] = {
    {WorkspaceRole::VIEWER, "viewer"},
    {WorkspaceRole::OPERATOR, "operator"},
    {WorkspaceRole::ADMIN, "admin"},
};

constexpr std::pair<WorkspacePermission, std::string_view> kPermissions[] = {
    {WorkspacePermission::VIEW_PROJECT, "view_project"},
    {WorkspacePermission::EDIT_PROJECT, "edit_project"},
    {WorkspacePermission::RUN_DEVICE, "run_device"},
    {WorkspacePermission::EXPORT_DATA, "export_data"},
    {WorkspacePermission::MANAGE_TEMPLATES, "manage_templates"},
    {WorkspacePermission::MANAGE_USERS, "manage_users"},
    {WorkspacePermission::MAINTENANCE, "maintenance"},
    {WorkspacePermission::REMOTE_CONTROL, "remote_control"},
};

constexpr std::size_t kMaxAuditDetails = 40;
constexpr std::size_t kMaxAuditKeyChars = 80;
constexpr std::size_t kMaxAuditTextChars = 500;
constexpr std::string_view kCredentialFragments[] = {"pin",    "salt",     "token",
                                                     "secret", "password", "verifier"};
constexpr std::size_t kHashChunkBytes = 1048576;

const support::Logger& log() { return support::get_logger("dlpc900.collaboration"); }

// Earlier versions left the folder and its files readable by every local user, and the verifiers
// of short PINs inside yield to an offline search: every use takes the other users' bits off again.
void make_private(const fs::path& path) {
  if (!support::restrict_to_owner(path))
    log().warning("Collaboration store path stays readable by other users: %s", path.string());
}

// The same for a file already open, whatever its path names by now.
void make_private(int fd, const fs::path& path) {
  if (!support::restrict_open_file_to_owner(fd))
    log().warning("Collaboration store path stays readable by other users: %s", path.string());
}

// "文件过大：<size> 字节，上限 <limit> 字节", after the file's own prefix.
std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return "文件过大：" + std::to_string(size) + " 字节，上限 " + std::to_string(limit) + " 字节";
}

// A text field of a stored record: absent and null read as `fallback`, other scalars as their
// text (the store itself always writes text).
std::string text_field(const Map& data, std::string_view key, std::string fallback = {}) {
  const Value* value = data.find(key);
  if (!value || value->is_null()) return fallback;
  return support::py_str(*value);
}

std::string time_field(const Map& data, std::string_view key) {
  std::string text = text_field(data, key);
  return text.empty() ? _utc_now() : text;
}

bool flag_field(const Map& data, std::string_view key, bool fallback) {
  const Value* value = data.find(key);
  return value ? value->truthy() : fallback;
}

// Absolute, with links resolved where the path exists (as far as it can be resolved).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

void log_refused_link(const fs::path& path, std::string_view kind = "file") {
  log().error("Collaboration store %s is a symbolic link, not used: %s", kind, path.string());
}

// Refused links are said in the log as well as in the error the caller shows.
template <class F>
auto refusing_links(const fs::path& path, F&& action, std::string_view kind = "file") {
  try {
    return action();
  } catch (const OSError& error) {
    if (error.error_code() == ELOOP) log_refused_link(path, kind);
    throw;
  }
}

// The document is an object whose "schema" equals the current version (as Python compares).
bool has_current_schema(const Value& document) {
  return document.is_map() &&
         document.as_map().get("schema", Value()) == Value(STORE_SCHEMA_VERSION);
}

bool has_folder_part(std::string_view file_name) {
  // Backslashes count too, so a store keeps its meaning on either platform.
  return file_name == "." || file_name == ".." ||
         file_name.find_first_of("/\\") != std::string_view::npos;
}

bool has_yaml_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".yml" || extension == ".yaml";
}

bool names_credential(const std::string& key) {
  const std::string lower = QString::fromStdString(key).toLower().toStdString();
  return std::any_of(std::begin(kCredentialFragments), std::end(kCredentialFragments),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

// The record a line of the audit trail holds, if any. A line that is no JSON text (a torn or
// foreign write) holds none, unless an earlier version appended a record right after a failed
// append's fragment: that record starts at one of the later places where a record's first key
// begins (which a text value or key, its quotes escaped, never holds unescaped; a details object
// may), and runs to the line's end.
std::optional<Map> audit_record_in(std::string_view line) {
  constexpr std::string_view kRecordStart = "{\"account_id\": ";
  auto parse = [](std::string_view text) -> std::optional<Map> {
    try {
      // Checked line by line: a write torn inside a character must not hide every other record.
      support::check_utf8(text);
      Value record = support::parse_json(text);
      if (record.is_map()) return record.as_map();
    } catch (const ValueError&) {
    }
    return std::nullopt;
  };
  if (std::optional<Map> record = parse(line)) return record;
  for (std::size_t at = line.rfind(kRecordStart); at != std::string_view::npos && at > 0;
       at = line.rfind(kRecordStart, at - 1)) {
    if (std::optional<Map> record = parse(line.substr(at))) return record;
  }
  return std::nullopt;
}

// Writes every byte or raises; `path` names the file in the error.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Closes the descriptor when the scope ends.
class FileDescriptor {
 public:
  FileDescriptor(const fs::path& path, int flags, mode_t mode = 0) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd_ < 0) raise_os_error(errno, path);
  }
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Reads up to `size` bytes; 0 at the end of the file.
  size_t read_some(char* buffer, size_t size, const fs::path& path) {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) raise_os_error(errno, path);
    }
  }
  void close(const fs::path& path) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) raise_os_error(errno, path);
  }

 private:
  int fd_ = -1;
};

// The whole open file when it holds at most `limit` bytes, else nothing (`size` tells what it
// held). A larger file is refused from its size before any of it is read, and one that grows
// meanwhile is never read past the limit.
std::optional<std::string> read_within(FileDescriptor& file, std::uint64_t limit,
                                       const fs::path& path, std::uint64_t& size) {
  const auto current_size = [&] {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) raise_os_error(errno, path);
    return static_cast<std::uint64_t>(info.st_size);
  };
  size = current_size();
  if (size > limit) return std::nullopt;
  std::string bytes;
  bytes.reserve(size);
  std::vector<char> buffer(kHashChunkBytes);
  while (
      const size_t n = file.read_some(
          buffer.data(), std::min<std::uint64_t>(buffer.size(), limit + 1 - bytes.size()), path)) {
    bytes.append(buffer.data(), n);
    if (bytes.size() > limit) {
      size = std::max<std::uint64_t>(bytes.size(), current_size());
      return std::nullopt;
    }
  }
  size = bytes.size();
  return bytes;
}

// The JSON document of the open store file. A file over `limit` bytes is refused with
// ValueError("文件过大：...") as unreadable, the way a damaged one is.
Value read_json(FileDescriptor& file, const fs::path& path, std::uint64_t limit) {
  std::uint64_t size = 0;
  const std::optional<std::string> text = read_within(file, limit, path, size);
  if (!text) throw ValueError(too_large(size, limit));
  support::check_utf8(*text);
  return support::parse_json(*text);
}

// A folder of the store itself, opened without following a link in its place (refused, and said
// in the log). Files inside are then opened relative to it, so they stay in that folder.
FileDescriptor open_store_folder(const fs::path& folder) {
  return FileDescriptor(refusing_links(
      folder, [&] { return support::open_no_follow(folder, O_RDONLY | O_DIRECTORY); }, "folder"));
}

struct CopiedBytes {
  std::string sha256;  // lower-case hex, of exactly the bytes copied
  std::uint64_t size = 0;
};

// Copies the open `in` (read once: the digest is of the bytes written) to a new `target`
// (created owner-only inside the folder open at `folder_fd`, never over anything already there)
// and forces the copy to disk. A source that turns out longer than `limit` is not copied further:
// the size returned is then limit + 1. On failure the partial target is removed; the caller
// removes it for a size it refuses.
CopiedBytes copy_file_synced(FileDescriptor& in, const fs::path& source, int folder_fd,
                             const fs::path& target, std::uint64_t limit) {
  FileDescriptor out(
      support::open_no_follow_at(folder_fd, target, O_WRONLY | O_CREAT | O_EXCL, 0600));
  try {
    support::Sha256 hash;
    CopiedBytes copied;
    std::vector<char> buffer(kHashChunkBytes);
    while (copied.size <= limit) {
      const size_t n = in.read_some(
          buffer.data(), std::min<std::uint64_t>(buffer.size(), limit + 1 - copied.size), source);
      if (n == 0) break;
      const std::string_view bytes(buffer.data(), n);
      hash.update(bytes);
      write_all(out.get(), bytes, target);
      copied.size += n;
    }
    if (::fsync(out.get()) != 0) raise_os_error(errno, target);
    out.close(target);
    copied.sha256 = hash.hexdigest();
    return copied;
  } catch (...) {
    ::unlinkat(folder_fd, target.filename().c_str(), 0);
    throw;
  }
}

}  // namespace

// ---- roles and permissions ----------------------------------------------------------------------

std::string_view role_value(WorkspaceRole role) { return support::enum_token(role, kRoles); }

std::string_view permission_value(WorkspacePermission permission) {
  return support::enum_token(permission, kPermissions);
}

WorkspaceRole parse_role(std::string_view value) {
  for (const auto& [role, text] : kRoles)
    if (text == value) return role;
  throw ValueError(support::repr_text(value) + " is not a valid WorkspaceRole");
}

WorkspacePermission parse_permission(std::string_view value) {
  for (const auto& [permission, text] : kPermissions)
    if (text == value) return permission;
  throw ValueError(support::repr_text(value) + " is not a valid WorkspacePermission");
}

std::string_view role_label(WorkspaceRole role) { return support::enum_token(role, ROLE_LABELS); }

bool role_has_permission(WorkspaceRole role, WorkspacePermission permission) {
  using P = WorkspacePermission;
  switch (role) {
    case WorkspaceRole::ADMIN:
      return true;
    case WorkspaceRole::OPERATOR:
      return permission == P::VIEW_PROJECT || permission == P::EDIT_PROJECT ||
             permission == P::RUN_DEVICE || permission == P::EXPORT_DATA ||
             permission == P::MANAGE_TEMPLATES;
    case WorkspaceRole::VIEWER:
      return permission == P::VIEW_PROJECT || permission == P::EXPORT_DATA;
  }
  return false;
}

bool role_has_permission(std::string_view role, std::string_view permission) {
  return role_has_permission(parse_role(role), parse_permission(permission));
}

bool role_has_permission(WorkspaceRole role, std::string_view permission) {
  return role_has_permission(role, parse_permission(permission));
}

bool role_has_permission(std::string_view role, WorkspacePermission permission) {
  return role_has_permission(parse_role(role), permission);
}

// ---- accounts -----------------------------------------------------------------------------------

std::string _utc_now() { return _local_iso_now(); }

std::string _encode_bytes(std::span<const std::uint8_t> data) {
  return support::base64_urlsafe_encode(data);
}

std::vector<std::uint8_t> _decode_bytes(std::string_view text) {
  auto bytes = support::base64_urlsafe_decode_strict(text);
  if (!bytes) throw ValueError("Invalid URL-safe Base64 text");
  return std::move(*bytes);
}

std::vector<std::uint8_t> _pin_verifier(std::string_view pin, std::span<const std::uint8_t> salt) {
  return support::scrypt(pin, salt, PIN_SCRYPT_COST, PIN_VERIFIER_BYTES);
}

std::string session_account_id(std::string_view user_name) {
  return "windows-" + support::sha256_hex(user_name).substr(0, 16);
}

std::string session_account_id() { return session_account_id(session_user_name()); }

void WorkspaceAccount::validate() const {
  if (py_blank(account_id) || char_count(account_id) > 128) throw ValueError("账户 ID 无效");
  if (py_blank(display_name) || char_count(display_name) > 80)
    throw ValueError("账户名称必须为 1～80 个字符");
  if (windows_session) {
    if (!salt_b64.empty() || !verifier_b64.empty())
      throw ValueError(std::string(SESSION_SIGN_IN) + "账户不能同时保存 PIN 校验值");
    return;
  }
  std::vector<std::uint8_t> salt, verifier;
  try {
    salt = _decode_bytes(salt_b64);
    verifier = _decode_bytes(verifier_b64);
  } catch (const ValueError&) {
    throw ValueError("账户 PIN 校验数据损坏");
  }
  if (salt.size() != PIN_SALT_BYTES || verifier.size() != PIN_VERIFIER_BYTES)
    throw ValueError("账户 PIN 校验数据长度无效");
}

bool WorkspaceAccount::has_permission(WorkspacePermission permission) const {
  return enabled && role_has_permission(role, permission);
}

bool WorkspaceAccount::has_permission(std::string_view permission) const {
  return enabled && role_has_permission(role, permission);
}

bool WorkspaceAccount::verify_pin(std::string_view pin) const {
  if (!enabled) return false;
  // The operating system's sign-in is the session account's proof of identity.
  if (windows_session) return pin.empty() && account_id == session_account_id();
  std::vector<std::uint8_t> salt, expected;
  try {
    salt = _decode_bytes(salt_b64);
    expected = _decode_bytes(verifier_b64);
  } catch (const ValueError&) {
    return false;
  }
  return support::constant_time_equal(_pin_verifier(pin, salt), expected);
}

Map WorkspaceAccount::to_dict() const {
  validate();
  return Map{{"id", account_id},   {"display_name", display_name},      {"role", role_value(role)},
             {"salt", salt_b64},   {"verifier", verifier_b64},          {"created_at", created_at},
             {"enabled", enabled}, {"windows_session", windows_session}};
}

WorkspaceAccount WorkspaceAccount::from_dict(const Map& data) {
  WorkspaceAccount account;
  account.account_id = text_field(data, "id");
  account.display_name = text_field(data, "display_name");
  account.role = parse_role(text_field(data, "role", "viewer"));
  account.salt_b64 = text_field(data, "salt");
  account.verifier_b64 = text_field(data, "verifier");
  account.created_at = time_field(data, "created_at");
  account.enabled = flag_field(data, "enabled", true);
  account.windows_session = flag_field(data, "windows_session", false);
  account.validate();
  return account;
}

WorkspaceAccount create_account(std::string_view display_name, WorkspaceRole role,
                                std::string_view pin) {
  std::string name = py_strip(display_name);
  if (name.empty() || char_count(name) > 80) throw ValueError("账户名称必须为 1～80 个字符");
  const std::size_t pin_chars = char_count(pin);
  if (pin_chars < 4 || pin_chars > 64) throw ValueError("PIN 必须为 4～64 个字符");
  const std::vector<std::uint8_t> salt = support::secure_random_bytes(PIN_SALT_BYTES);
  WorkspaceAccount account;
  account.account_id = "user-" + support::uuid4_hex();
  account.display_name = std::move(name);
  account.role = role;
  account.salt_b64 = _encode_bytes(salt);
  account.verifier_b64 = _encode_bytes(_pin_verifier(pin, salt));
  account.created_at = _utc_now();
  account.validate();
  return account;
}

WorkspaceAccount bootstrap_windows_account() {
  WorkspaceAccount account;
  account.display_name = session_user_name();
  account.account_id = session_account_id(account.display_name);
  account.role = WorkspaceRole::ADMIN;
  account.created_at = _utc_now();
  account.windows_session = true;
  return account;
}

// ---- templates ----------------------------------------------------------------------------------

void SharedExperimentTemplate::validate() const {
  if (py_blank(template_id) || char_count(template_id) > 128) throw ValueError("模板 ID 无效");
  if (py_blank(name) || char_count(name) > 120) throw ValueError("模板名称必须为 1～120 个字符");
  if (char_count(description) > 2000) throw ValueError("模板说明不能超过 2000 个字符");
  if (has_folder_part(project_file)) throw ValueError("模板项目文件名不能包含路径");
  if (char_count(sha256) != 64) throw ValueError("模板 SHA-256 无效");
}

Map SharedExperimentTemplate::to_dict() const {
  validate();
  return Map{{"id", template_id},          {"name", name},
             {"description", description}, {"project_file", project_file},
             {"sha256", sha256},           {"created_by", created_by},
             {"created_at", created_at}};
}

SharedExperimentTemplate SharedExperimentTemplate::from_dict(const Map& data) {
  SharedExperimentTemplate t;
  t.template_id = text_field(data, "id");
  t.name = text_field(data, "name");
  t.description = text_field(data, "description");
  t.project_file = text_field(data, "project_file");
  t.sha256 = text_field(data, "sha256");
  t.created_by = text_field(data, "created_by");
  t.created_at = time_field(data, "created_at");
  t.validate();
  return t;
}

// ---- store --------------------------------------------------------------------------------------

CollaborationStore::CollaborationStore(const fs::path& root)
    : root_(resolved(support::expand_user(root))),
      accounts_path_(root_ / "accounts.json"),
      templates_dir_(root_ / "Templates"),
      templates_index_path_(templates_dir_ / "index.json"),
      audit_path_(root_ / "collaboration-audit.jsonl") {}

std::vector<WorkspaceAccount> CollaborationStore::ensure_initialized() const {
  if (support::path_exists(accounts_path_)) {
    std::vector<WorkspaceAccount> accounts = load_accounts();
    if (!accounts.empty()) return accounts;
  }
  const WorkspaceAccount account = bootstrap_windows_account();
  save_accounts({account});
  record_audit(account.account_id, "bootstrap_account", "accepted",
               Map{{"role", "admin"}, {"windows_session", true}});
  return {account};
}

std::vector<WorkspaceAccount> CollaborationStore::load_accounts() const {
  restrict_modes();
  // A link in the file's place (a dangling one too) is refused: the account list is trusted.
  if (!support::path_exists(accounts_path_)) return {};
  Value document;
  try {
    FileDescriptor file(refusing_links(
        accounts_path_, [&] { return support::open_no_follow(accounts_path_, O_RDONLY); }));
    document = read_json(file, accounts_path_, MAX_ACCOUNTS_FILE_BYTES);
  } catch (const Error& e) {
    throw ValueError(std::string("无法读取本地账户库：") + e.what());
  }
  if (!has_current_schema(document)) throw ValueError("本地账户库版本无效");
  const Value entries = document.as_map().get("accounts", List{});
  if (!entries.is_list() || entries.as_list().size() > MAX_ACCOUNT_COUNT)
    throw ValueError("本地账户列表无效");
  std::vector<WorkspaceAccount> accounts;
  std::set<std::string> ids;
  for (const Value& entry : entries.as_list()) {
    if (!entry.is_map()) throw ValueError("本地账户列表包含无效记录");
    accounts.push_back(WorkspaceAccount::from_dict(entry.as_map()));
    if (!ids.insert(accounts.back().account_id).second) throw ValueError("本地账户 ID 重复");
  }
  return accounts;
}

void CollaborationStore::save_accounts(const std::vector<WorkspaceAccount>& accounts) const {
  if (accounts.empty() || accounts.size() > MAX_ACCOUNT_COUNT)
    throw ValueError(support::format("账户数量必须为 1～%d", MAX_ACCOUNT_COUNT));
  if (std::none_of(accounts.begin(), accounts.end(), [](const WorkspaceAccount& a) {
        return a.enabled && a.role == WorkspaceRole::ADMIN;
      }))
    throw ValueError("至少保留一个已启用的管理员账户");
  std::set<std::string> ids;
  for (const WorkspaceAccount& a : accounts)
    if (!ids.insert(a.account_id).second) throw ValueError("本地账户 ID 重复");
  List entries;
  for (const WorkspaceAccount& a : accounts) entries.push_back(a.to_dict());
  _atomic_json_write(accounts_path_,
                     Map{{"accounts", std::move(entries)}, {"schema", STORE_SCHEMA_VERSION}},
                     MAX_ACCOUNTS_FILE_BYTES, "本地账户库");
}

WorkspaceAccount CollaborationStore::add_account(std::string_view display_name, WorkspaceRole role,
                                                 std::string_view pin) const {
  std::vector<WorkspaceAccount> accounts = ensure_initialized();
  if (accounts.size() >= MAX_ACCOUNT_COUNT)
    throw ValueError(support::format("账户数量不能超过 %d", MAX_ACCOUNT_COUNT));
  WorkspaceAccount account = create_account(display_name, role, pin);
  accounts.push_back(account);
  save_accounts(accounts);
  return account;
}

void CollaborationStore::set_account_enabled(std::string_view account_id, bool enabled) const {
  std::vector<WorkspaceAccount> accounts = ensure_initialized();
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&](const WorkspaceAccount& a) { return a.account_id == account_id; });
  if (it == accounts.end()) throw ValueError("找不到指定账户");
  it->enabled = enabled;
  save_accounts(accounts);
}

WorkspaceAccount CollaborationStore::authenticate(std::string_view account_id,
                                                  std::string_view pin) const {
  const std::vector<WorkspaceAccount> accounts = ensure_initialized();
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&](const WorkspaceAccount& a) { return a.account_id == account_id; });
  if (it != accounts.end() && it->verify_pin(pin)) {
    record_audit(account_id, "sign_in", "accepted");
    return *it;
  }
  record_audit(account_id, "sign_in", "rejected");
  if (it == accounts.end()) throw PermissionError("找不到指定账户");
  throw PermissionError("PIN 错误或账户已停用");
}

std::vector<SharedExperimentTemplate> CollaborationStore::list_templates() const {
  restrict_modes();
  // Neither the folder nor the index is read through a link in its place (a dangling one
  // included): the copies it lists are trusted by their digests.
  if (!support::path_exists(templates_dir_)) return {};
  Value document;
  try {
    const FileDescriptor folder = open_store_folder(templates_dir_);
    struct stat entry {};
    if (::fstatat(folder.get(), "index.json", &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      raise_os_error(errno, templates_index_path_);
    }
    FileDescriptor file(refusing_links(templates_index_path_, [&] {
      return support::open_no_follow_at(folder.get(), templates_index_path_, O_RDONLY);
    }));
    document = read_json(file, templates_index_path_, MAX_TEMPLATE_INDEX_BYTES);
  } catch (const Error& e) {
    throw ValueError(std::string("无法读取共享模板索引：") + e.what());
  }
  if (!has_current_schema(document)) throw ValueError("共享模板索引版本无效");
  const Value entries = document.as_map().get("templates", List{});
  if (!entries.is_list()) throw TypeError("共享模板索引无效");
  std::vector<SharedExperimentTemplate> templates;
  for (const Value& entry : entries.as_list()) {
    if (!entry.is_map()) throw ValueError("共享模板索引包含无效记录");
    templates.push_back(SharedExperimentTemplate::from_dict(entry.as_map()));
  }
  std::stable_sort(templates.begin(), templates.end(),
                   [](const SharedExperimentTemplate& a, const SharedExperimentTemplate& b) {
                     return a.created_at > b.created_at;
                   });
  return templates;
}

SharedExperimentTemplate CollaborationStore::add_template(const fs::path& project_file,
                                                          std::string_view name,
                                                          std::string_view description,
                                                          std::string_view created_by) const {
  const fs::path source = resolved(project_file);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec) || !has_yaml_extension(source))
    throw ValueError("共享模板源必须是存在的 YAML 项目文件");
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) raise_os_error(ec.value(), source);
  if (size < 1 || size > static_cast<std::uintmax_t>(MAX_TEMPLATE_BYTES))
    throw ValueError("共享模板项目大小必须为 1 字节～64 MiB");
  std::string clean_name = py_strip(name);
  if (clean_name.empty() || char_count(clean_name) > 120)
    throw ValueError("模板名称必须为 1～120 个字符");
  if (char_count(description) > 2000) throw ValueError("模板说明不能超过 2000 个字符");

  // Read once, from this descriptor: the digest is of the very bytes copied, whatever comes to sit
  // at the source's path meanwhile.
  FileDescriptor in(source, O_RDONLY);
  step("template_source_opened");

  SharedExperimentTemplate record;
  record.template_id = "tpl-" + support::uuid4_hex();
  record.name = std::move(clean_name);
  record.description = py_strip(description);
  record.project_file = record.template_id + ".yaml";
  record.created_by = std::string(created_by);
  record.created_at = _utc_now();

  std::vector<SharedExperimentTemplate> templates = list_templates();
  create_folder(templates_dir_);
  const FileDescriptor folder = open_store_folder(templates_dir_);
  const fs::path copy = templates_dir_ / record.project_file;
  const fs::path temporary = templates_dir_ / ("." + record.project_file + ".tmp");
  const CopiedBytes copied = copy_file_synced(in, source, folder.get(), temporary,
                                              static_cast<std::uint64_t>(MAX_TEMPLATE_BYTES));
  if (copied.size < 1 || copied.size > static_cast<std::uint64_t>(MAX_TEMPLATE_BYTES)) {
    ::unlinkat(folder.get(), temporary.filename().c_str(), 0);
    throw ValueError("共享模板项目大小必须为 1 字节～64 MiB");
  }
  record.sha256 = copied.sha256;
  if (::renameat(folder.get(), temporary.filename().c_str(), folder.get(),
                 record.project_file.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), temporary.filename().c_str(), 0);
    raise_os_error(error, copy);
  }
  templates.push_back(record);
  try {
    _save_templates(templates);
  } catch (...) {
    ::unlinkat(folder.get(), record.project_file.c_str(), 0);
    throw;
  }
  return record;
}

VerifiedTemplate CollaborationStore::resolve_template(std::string_view template_id) const {
  const std::vector<SharedExperimentTemplate> templates = list_templates();
  auto it = std::find_if(templates.begin(), templates.end(),
                         [&](const auto& t) { return t.template_id == template_id; });
  if (it == templates.end()) throw ValueError("找不到指定共享模板");
  // The copy is the file in the store's own folder: a link in its place, wherever it points, is
  // not one.
  const fs::path copy = templates_dir_ / it->project_file;
  const FileDescriptor folder = open_store_folder(templates_dir_);
  struct stat entry {};
  const bool found =
      ::fstatat(folder.get(), it->project_file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  if (found && S_ISLNK(entry.st_mode)) log_refused_link(copy);
  if (!found || !S_ISREG(entry.st_mode)) throw ValueError("共享模板文件缺失或路径无效");
  // Everything from here on is about this descriptor: what it reads is what gets verified and
  // handed out. Never blocking: a pipe put in the copy's place meanwhile is refused, not waited on.
  FileDescriptor file(refusing_links(
      copy, [&] { return support::open_no_follow_at(folder.get(), copy, O_RDONLY | O_NONBLOCK); }));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) raise_os_error(errno, copy);
  if (!S_ISREG(opened.st_mode)) throw ValueError("共享模板文件缺失或路径无效");
  make_private(file.get(), copy);
  // No copy the store made is longer, so a longer file cannot match and is never read whole.
  std::uint64_t size = 0;
  std::optional<std::string> content =
      read_within(file, static_cast<std::uint64_t>(MAX_TEMPLATE_BYTES), copy, size);
  if (!content || support::sha256_hex(*content) != it->sha256)
    throw ValueError("共享模板文件 SHA-256 与索引不一致");
  step("template_verified");
  return {copy, std::move(*content)};
}

void CollaborationStore::delete_template(std::string_view template_id) const {
  std::vector<SharedExperimentTemplate> templates = list_templates();
  auto it = std::find_if(templates.begin(), templates.end(),
                         [&](const auto& t) { return t.template_id == template_id; });
  if (it == templates.end()) throw ValueError("找不到指定共享模板");
  const std::string project_file = it->project_file;
  templates.erase(it);
  _save_templates(templates);
  // The copy's own entry goes: a link in its place is removed, never what it points to.
  const FileDescriptor folder = open_store_folder(templates_dir_);
  if (::unlinkat(folder.get(), project_file.c_str(), 0) != 0 && errno != ENOENT)
    raise_os_error(errno, templates_dir_ / project_file);
}

void CollaborationStore::record_audit(std::string_view account_id, std::string_view action,
                                      std::string_view outcome, const Map& details) const {
  const Map record{{"account_id", char_prefix(account_id, 128)},
                   {"action", char_prefix(action, 128)},
                   {"details", _sanitize_audit_details(details)},
                   {"outcome", char_prefix(outcome, 32)},
                   {"timestamp", _utc_now()}};
  support::JsonDumpOptions options;
  options.sort_keys = true;
  options.ensure_ascii = false;
  const std::string line = support::dump_json(record, options) + "\n";
  create_folder(root_);
  restrict_modes();
  // The whole line or nothing: a record reported written is never joined onto what a failed
  // append left. Never through a link in the file's place, which would send the records wherever
  // it points.
  FileDescriptor file(refusing_links(audit_path_, [&] {
    return support::open_no_follow(audit_path_, O_RDWR | O_APPEND | O_CREAT, 0600);
  }));
  support::append_whole_line(file.get(), line, audit_path_);
  file.close(audit_path_);
}

std::size_t CollaborationStore::remove_interrupted_writes() const {
  // A copy's temporary is named after the copy: "." + "tpl-" + 32 hexadecimal digits + ".yaml.tmp".
  const auto is_copy_temporary = [](std::string_view name) {
    constexpr std::string_view prefix = ".tpl-", suffix = ".yaml.tmp";
    if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      return false;
    const std::string_view id = name.substr(prefix.size(), 32);
    return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  return support::remove_interrupted_temporaries(root_) +
         support::remove_interrupted_temporaries(templates_dir_, [&](std::string_view name) {
           return support::is_atomic_temp_name(name) || is_copy_temporary(name);
         });
}

std::vector<Map> CollaborationStore::read_recent_audit(int count) const {
  if (count < 1 || count > 2000) throw ValueError("审计读取数量必须为 1～2000");
  restrict_modes();
  if (!support::path_exists(audit_path_)) return {};
  const std::string text =
      refusing_links(audit_path_, [&] { return support::read_file_bytes_no_follow(audit_path_); });
  // Records end with a line feed; a line separator inside a text value belongs to the record.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  const size_t first = lines.size() > static_cast<size_t>(count) ? lines.size() - count : 0;
  std::vector<Map> records;
  for (size_t i = first; i < lines.size(); ++i)
    if (std::optional<Map> record = audit_record_in(lines[i]))
      records.push_back(std::move(*record));
  return records;
}

Map CollaborationStore::_sanitize_audit_details(const Map& details) {
  Map clean;
  std::size_t taken = 0;
  for (const auto& [key, value] : details.items()) {
    if (taken++ == kMaxAuditDetails) break;
    std::string cut_key =
        char_prefix(key.is_text() ? key.as_text() : support::py_str(key), kMaxAuditKeyChars);
    if (names_credential(cut_key)) continue;
    const bool scalar = value.is_bool() || value.is_number() || value.is_null();
    clean.set(cut_key,
              scalar ? value : Value(char_prefix(support::py_str(value), kMaxAuditTextChars)));
  }
  return clean;
}

void CollaborationStore::_save_templates(
    const std::vector<SharedExperimentTemplate>& templates) const {
  List entries;
  for (const SharedExperimentTemplate& t : templates) entries.push_back(t.to_dict());
  _atomic_json_write(templates_index_path_,
                     Map{{"schema", STORE_SCHEMA_VERSION}, {"templates", std::move(entries)}},
                     MAX_TEMPLATE_INDEX_BYTES, "共享模板索引");
}

void CollaborationStore::restrict_modes() const {
  for (const fs::path* path :
       {&root_, &templates_dir_, &accounts_path_, &templates_index_path_, &audit_path_})
    make_private(*path);
}

void CollaborationStore::create_folder(const fs::path& folder) const {
  support::create_private_folder(root_);
  if (folder != root_) support::create_private_folder(folder);
}

void CollaborationStore::_atomic_json_write(const fs::path& path, const Value& document,
                                            std::int64_t max_bytes, std::string_view what) const {
  support::JsonDumpOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.ensure_ascii = false;
  support::AtomicWriteOptions write_options;
  write_options.temp_hex_digits = 12;
  // Never into wherever a link in a folder's or the file's place points.
  write_options.refuse_linked_folder = true;
  write_options.replace_link = true;
  // The data reaches the disk before the rename: an emptied account file would refuse every
  // permission after a crash.
  const std::string text = support::dump_json(document, options) + "\n";
  // A file its reader refuses would lock every account or template out until edited by hand.
  if (text.size() > static_cast<std::uint64_t>(max_bytes))
    throw ValueError(std::string(what) + too_large(text.size(), max_bytes));
  create_folder(path.parent_path());
  refusing_links(
      path.parent_path(), [&] { support::atomic_write(path, text, write_options); }, "folder");
}

}  // namespace dlpc900
