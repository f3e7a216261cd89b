/*
 * Exercises the collaboration store against a real temporary folder: accounts and PIN checks,
 * sign-in, shared experiment templates and the audit trail. The first two tests cover roles and
 * single account records without a store; the rest share a fixture that owns the folder, the
 * pretended session user and one store. Tests often write the store's files directly, call the
 * store, then compare error texts, file bytes, folder listings and permission bits, so the stored
 * format and the messages are part of what is pinned down. Step hooks change files in the middle
 * of a call to show which bytes the store really uses.
 */
#include "dlpc900/collaboration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "dlpc900/errors.hpp"
#include "dlpc900/session_user.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/random.hpp"
#include "test_support.hpp"
#include "virtual_board.hpp"

namespace dlpc900 {
namespace {
namespace fs = std::filesystem;
using support::List;
using support::Map;
using support::Value;
using testing::error_text;
using testing::expect_error;
using testing::read_file;
using testing::write_file;

using P = WorkspacePermission;
using R = WorkspaceRole;

// `text` has the shape: '9' stands for a digit, 'x' for a lower-case hex digit, '~' for a sign.
bool shaped(std::string_view text, std::string_view shape) {
  // Equal lengths are required first, so the loop can index `shape` with the position in `text`
  // without leaving its range.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // Upper-case hex digits do not match 'x'. A character of the shape other than the three
    // wildcards stands for itself, so a literal prefix such as "user-" must not contain '9', 'x'
    // or '~'.
    const bool ok = shape[i] == '9'   ? digit
                    : shape[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                    : shape[i] == '~' ? c == '+' || c == '-'
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}
// Whole seconds and a numeric offset are required, as in 2026-01-02T03:04:05+08:00. A stamp ending
// in "Z" or carrying fractions has another length and fails.
bool local_stamp(std::string_view text) { return shaped(text, "9999-99-99T99:99:99~99:99"); }
// This is a shape for `shaped`, not an id: 32 places that each take one lower-case hex digit.
const std::string kHex32(32, 'x');

// Sorted because directory iteration has no defined order, while callers compare with a fixed
// list. A folder that does not exist makes the iterator throw, so callers need the folder to be
// there.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Follows symbolic links, so for a link it reports the target's mode. The mask drops the file type
// and keeps the permission bits; if the call fails, the zeroed struct gives 0, which matches none
// of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A PIN account with random verifier data of the right lengths: valid, but no PIN opens it, and
// it costs no scrypt run.
WorkspaceAccount stored_pin_account(std::string name, R role, bool enabled = true) {
  // Fields are set directly instead of through `create_account`, so no PIN is involved. The
  // 16-byte salt and 32-byte verifier must keep these lengths: a verifier of 31 bytes is refused
  // by `validate`.
  WorkspaceAccount a;
  a.account_id = "user-" + support::uuid4_hex();
  a.display_name = std::move(name);
  a.role = role;
  a.salt_b64 = _encode_bytes(support::secure_random_bytes(16));
  a.verifier_b64 = _encode_bytes(support::secure_random_bytes(32));
  a.created_at = _utc_now();
  a.enabled = enabled;
  return a;
}

// Takes a plain list and a free schema number, so a test can also build documents with a wrong
// version, duplicate ids or entries that are no account records.
std::string accounts_document(const List& entries, int schema = 1) {
  return support::dump_json(Map{{"accounts", entries}, {"schema", schema}});
}

TEST(WorkspaceRoles, GrantTableAndStoredStrings) {
  // The order matters: granted names are joined in this order and compared as one string, so the
  // expected strings below list them the same way. A new permission has to be added here to be
  // checked at all.
  const std::vector<P> all = {P::VIEW_PROJECT, P::EDIT_PROJECT,     P::RUN_DEVICE,
                              P::EXPORT_DATA,  P::MANAGE_TEMPLATES, P::MANAGE_USERS,
                              P::MAINTENANCE,  P::REMOTE_CONTROL};
  const std::map<R, std::string> granted = {
      {R::VIEWER, "view_project export_data"},
      {R::OPERATOR, "view_project edit_project run_device export_data manage_templates"},
      {R::ADMIN,
       "view_project edit_project run_device export_data manage_templates manage_users "
       "maintenance remote_control"},
  };
  for (const auto& [role, expected] : granted) {
    std::string got;
    for (P p : all) {
      const bool by_member = role_has_permission(role, p);
      // The enum overload and the overload for stored strings must agree for each pair, because
      // roles and permissions are also looked up by their written names.
      EXPECT_EQ(role_has_permission(role_value(role), permission_value(p)), by_member);
      // Collecting the granted names into one string makes a failure show the whole set for a
      // role, so a permission too many is caught as well as a missing one.
      if (by_member) got += (got.empty() ? "" : " ") + std::string(permission_value(p));
    }
    EXPECT_EQ(got, expected) << role_value(role);
  }
  EXPECT_EQ(role_label(R::ADMIN), "实验室管理员");
  EXPECT_EQ(role_label(R::VIEWER), "只读观察员");
  // Stored names are matched exactly. Neither "Admin" nor "VIEW_PROJECT" is folded to lower case;
  // both raise an error instead of counting as not granted.
  EXPECT_EQ(error_text([] { role_has_permission("Admin", "view_project"); }),
            "'Admin' is not a valid WorkspaceRole");
  EXPECT_THROW(role_has_permission(R::ADMIN, "VIEW_PROJECT"), ValueError);
}

TEST(WorkspaceAccounts, EdgeCases) {
  // The blanks, one of them the ideographic space U+3000, must be gone from the account made next:
  // its display name is expected to be "alice" and its id that of "alice".
  ScopedSessionUser alice("  alice \u3000");
  const WorkspaceAccount session = bootstrap_windows_account();
  // Created with a PIN that passes the length rule and switched off afterwards, so when "9999" is
  // refused later the reason is the flag and not the PIN.
  WorkspaceAccount disabled = create_account("Dora", R::ADMIN, "9999");
  disabled.enabled = false;
  // The account is taken by value, so each case changes its own copy and `session` and `disabled`
  // stay the same for the cases that follow.
  auto with = [](WorkspaceAccount a, auto change) {
    change(a);
    return a;
  };
  // Turns a ValueError into text, so that results and refusals fit in one table of strings.
  // Another kind of exception passes through and fails the test.
  auto outcome = [](auto call) -> std::string {
    try {
      return call();
    } catch (const ValueError& e) {
      return std::string("error: ") + e.what();
    }
  };
  auto yes_no = [](bool b) -> std::string { return b ? "yes" : "no"; };
  const std::string pin64(64, '7');
  // Each of these characters takes three bytes in UTF-8, so the PIN has 64 code points but 192
  // bytes. A limit counted in bytes would refuse it; the cases below expect it to be accepted and
  // one more character to be refused.
  const std::string chinese64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "密";
    return s;
  }();

  struct Case {
    const char* label;
    std::function<std::string()> run;
    std::string expected;
  };
  // The calls sit in lambdas so that each runs inside `outcome`, where a refusal becomes its
  // expected text. Several answers in one case are simply joined: "yesno" means the first check
  // passed and the second did not.
  const Case cases[] = {
      {"PIN of 3 characters", [&] { return create_account("Ann", R::OPERATOR, "123").account_id; },
       "error: PIN 必须为 4～64 个字符"},
      {"PIN of 65 characters",
       [&] { return create_account("Ann", R::OPERATOR, pin64 + "7").account_id; },
       "error: PIN 必须为 4～64 个字符"},
      {"PIN of 65 code points",
       [&] { return create_account("Ann", R::OPERATOR, chinese64 + "密").account_id; },
       "error: PIN 必须为 4～64 个字符"},
      {"PIN of 4 characters opens its account",
       [&] {
         const auto a = create_account("Ann", R::OPERATOR, "1234");
         return yes_no(a.verify_pin("1234")) + yes_no(a.verify_pin("1235"));
       },
       "yesno"},
      {"PIN of 64 code points opens its account",
       [&] { return yes_no(create_account("Ann", R::VIEWER, chinese64).verify_pin(chinese64)); },
       "yes"},
      {"PIN of 64 characters with a fresh salt and id",
       [&] {
         const auto a = create_account("Ann", R::VIEWER, pin64);
         const auto b = create_account("Ann", R::VIEWER, pin64);
         // The same name and PIN twice must give different salts and verifiers, so equal PINs
         // cannot be recognised by comparing stored records.
         return yes_no(a.salt_b64 != b.salt_b64 && a.verifier_b64 != b.verifier_b64 &&
                       shaped(a.account_id, "user-" + kHex32) && a.enabled && !a.windows_session &&
                       local_stamp(a.created_at));
       },
       "yes"},
      {"blanks around a PIN are kept, around a name dropped",
       [&] {
         // The PIN " 12 " reaches the minimum of four characters only with its blanks. Trimming it
         // would make it too short, or would let "12" open the account.
         const auto a = create_account("  Ann\u3000", R::OPERATOR, " 12 ");
         return a.display_name + " " + yes_no(a.verify_pin(" 12 ")) + yes_no(a.verify_pin("12"));
       },
       "Ann yesno"},
      {"a name of blanks", [&] { return create_account(" \u3000 ", R::ADMIN, "1234").account_id; },
       "error: 账户名称必须为 1～80 个字符"},
      {"a disabled account with its PIN",
       [&] {
         // An administrator would hold these three permissions, so each "no" comes from the
         // disabled flag. The unknown permission name also answers "no" here, although
         // `role_has_permission` raises an error for a name it does not know.
         std::string granted;
         for (P p : {P::VIEW_PROJECT, P::EXPORT_DATA, P::MANAGE_USERS})
           granted += yes_no(disabled.has_permission(p));
         return yes_no(disabled.verify_pin("9999")) + granted +
                yes_no(disabled.has_permission("no_such_permission"));
       },
       "nonononono"},
      {"session account: empty PIN, another PIN",
       [&] {
         // A session account has no PIN: the empty string opens it while the matching user is
         // signed in, and a non-empty PIN is refused even then.
         return session.display_name + " " + yes_no(session.verify_pin("")) +
                yes_no(session.verify_pin("1234"));
       },
       "alice yesno"},
      {"session account under another user",
       [&] {
         // The account was made for "alice". With "bob" as the session user its id no longer fits,
         // so even the empty PIN that just worked is refused.
         ScopedSessionUser bob("bob");
         return yes_no(session.verify_pin(""));
       },
       "no"},
      {"session id follows the trimmed name",
       [&] {
         // The id is "windows-" and the first 16 hex digits of the SHA-256 of the name. It is
         // computed from "alice" without the blanks, so the same user gets the same account
         // however the session name is padded.
         return yes_no(session.account_id == session_account_id("alice")) + " " +
                session_account_id("alice");
       },
       "yes windows-" + support::sha256_hex(std::string_view("alice")).substr(0, 16)},
      {"an empty session name",
       [&] {
         // A name of one blank is empty after trimming, and an account needs a name of at least
         // one character, so a fixed fallback name takes its place.
         ScopedSessionUser nobody(" ");
         return bootstrap_windows_account().display_name;
       },
       "Local Administrator"},
      {"a session record with a salt",
       [&] {
         // The text "valid" is returned only if `validate` lets the record through. A session
         // record holding PIN data is refused because the two ways to sign in exclude each other.
         with(session, [&](auto& a) { a.salt_b64 = disabled.salt_b64; }).validate();
         return std::string("valid");
       },
       "error: 系统登录会话账户不能同时保存 PIN 校验值"},
      {"a verifier of 31 bytes",
       [&] {
         // The data decodes properly and is one byte short of the 32 needed, so this reaches the
         // length check and not the check for damaged text.
         auto a = with(disabled, [](auto& a) {
           a.verifier_b64 = _encode_bytes(std::vector<std::uint8_t>(31, 1));
         });
         a.validate();
         return std::string("valid");
       },
       "error: 账户 PIN 校验数据长度无效"},
      {"a verifier in the standard alphabet",
       [&] {
         // These 44 characters are as long as 32 encoded bytes, so the length does not give the
         // damage away. The account is enabled first, otherwise the flag alone would explain the
         // "no". `verify_pin` answers false for such data, while `validate` raises an error.
         const auto a = with(disabled, [](auto& a) {
           a.enabled = true;
           a.verifier_b64 = std::string(43, '/') + "=";
         });
         return yes_no(a.verify_pin("9999")) + " " + error_text([&] { a.validate(); });
       },
       "no 账户 PIN 校验数据损坏"},
      {"a record without role",
       [&] {
         // The session account is an administrator, yet a record without a role reads as a viewer.
         // A missing field therefore gives few rights, not the ones the account had.
         Map m = session.to_dict();
         m.erase("role");
         return std::string(role_value(WorkspaceAccount::from_dict(m).role));
       },
       "viewer"},
      {"a role written with a capital",
       [&] {
         // The viewer default is for a missing role only. A role that is present but unknown is an
         // error, so a misspelt record is noticed and not quietly downgraded.
         Map m = session.to_dict();
         m.set("role", "Admin");
         return WorkspaceAccount::from_dict(m).account_id;
       },
       "error: 'Admin' is not a valid WorkspaceRole"},
      {"an empty created_at reads as now",
       [&] {
         // The stamp cannot be known in advance, so only its shape is checked.
         Map m = session.to_dict();
         m.set("created_at", "");
         return yes_no(local_stamp(WorkspaceAccount::from_dict(m).created_at));
       },
       "yes"},
      {"a name read from a file is not trimmed",
       [&] {
         // The brackets make the blanks visible in the result. `create_account` trims a name, but
         // `from_dict` keeps what the file says, so reading and saving a record does not alter it.
         Map m = disabled.to_dict();
         m.set("display_name", " Dora ");
         return "[" + WorkspaceAccount::from_dict(m).display_name + "]";
       },
       "[ Dora ]"},
      {"a name of 81 characters read from a file",
       [&] {
         // Names from a file are not trimmed, but they still have to obey the limit of 80
         // characters: 81 are refused.
         Map m = disabled.to_dict();
         m.set("display_name", std::string(81, 'x'));
         return WorkspaceAccount::from_dict(m).display_name;
       },
       "error: 账户名称必须为 1～80 个字符"},
      {"a blank id",
       [&] {
         // The record is checked on its way out too: `to_dict` refuses a blank id, so such a
         // record does not get as far as a file.
         return with(session, [](auto& a) { a.account_id = " "; }).to_dict().at("id").as_text();
       },
       "error: 账户 ID 无效"},
      {"a round trip through the stored form",
       [&] { return yes_no(WorkspaceAccount::from_dict(disabled.to_dict()) == disabled); }, "yes"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.run), c.expected) << c.label;
}

// Each test gets a new folder and a new store. The member order matters: `store_` is built from
// `temp_`, so the folder must be declared before it, and it is also removed after the store has
// been destroyed.
class CollaborationStoreTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  ScopedSessionUser user_{"alice"};
  // The root folder does not exist yet, since building the store creates nothing. Tests that plant
  // files by hand must create the folder first.
  CollaborationStore store_{temp_ / "Collaboration"};

  // Gives one line per record in file order, oldest first. An attempt with an empty account id
  // leaves a line that ends in a blank, as in "sign_in rejected ".
  std::vector<std::string> audit_actions() const {
    std::vector<std::string> out;
    for (const Map& r : store_.read_recent_audit())
      out.push_back(r.at("action").as_text() + " " + r.at("outcome").as_text() + " " +
                    r.at("account_id").as_text());
    return out;
  }
  // A saved project to publish.
  fs::path project(const std::string& name, const std::string& bytes = "name: demo\n") {
    // The source lies beside the store's root, not in it, so it never shows up in listings of the
    // store's folders. Using a name again overwrites the earlier file.
    const fs::path path = temp_ / name;
    write_file(path, bytes);
    return path;
  }
  // Writes the index past the store and its checks, so entries can be planted that `add_template`
  // would not produce. Copies of the projects are not created.
  void write_index(const List& templates) {
    fs::create_directories(store_.templates_dir());
    write_file(store_.templates_index_path(),
               support::dump_json(Map{{"schema", 1}, {"templates", templates}}));
  }
};

TEST_F(CollaborationStoreTest, NewRootGetsOnePrivateSessionAdministratorOnce) {
  const auto accounts = store_.ensure_initialized();
  ASSERT_EQ(accounts.size(), 1u);
  const WorkspaceAccount& admin = accounts[0];
  EXPECT_EQ(admin.account_id, session_account_id("alice"));
  EXPECT_EQ(admin.display_name, "alice");
  EXPECT_EQ(admin.role, R::ADMIN);
  EXPECT_TRUE(admin.enabled && admin.windows_session);
  EXPECT_TRUE(admin.verify_pin(""));

  const std::string file = read_file(store_.accounts_path());
  // The exact bytes are compared: two-space indent, keys in sorted order and a final newline. The
  // time and the id are taken from the returned account, which also shows that the file holds what
  // the caller was given.
  EXPECT_EQ(file, "{\n  \"accounts\": [\n    {\n      \"created_at\": \"" + admin.created_at +
                      "\",\n      \"display_name\": \"alice\",\n      \"enabled\": true,\n"
                      "      \"id\": \"" +
                      admin.account_id +
                      "\",\n      \"role\": \"admin\",\n      \"salt\": \"\",\n"
                      "      \"verifier\": \"\",\n      \"windows_session\": true\n    }\n  ],\n"
                      "  \"schema\": 1\n}\n");
  const std::string audit = read_file(store_.audit_path());
  // The audit trail has a different layout from the account list: one record per line with sorted
  // keys, so a record can be appended without rewriting the file.
  EXPECT_EQ(audit, "{\"account_id\": \"" + admin.account_id +
                       "\", \"action\": \"bootstrap_account\", \"details\": {\"role\": \"admin\", "
                       "\"windows_session\": true}, \"outcome\": \"accepted\", \"timestamp\": \"" +
                       store_.read_recent_audit()[0].at("timestamp").as_text() + "\"}\n");
  // What the files hold yields to an offline search of short PINs: owner-only.
  EXPECT_EQ(mode_of(store_.root()), 0700u);
  EXPECT_EQ(mode_of(store_.accounts_path()), 0600u);
  EXPECT_EQ(mode_of(store_.audit_path()), 0600u);

  // A second call must find the existing list and leave it alone. Equal bytes show that the
  // account was not made again with a new time and that no second bootstrap record was added.
  const auto again = store_.ensure_initialized();
  EXPECT_EQ(again, accounts);
  EXPECT_EQ(read_file(store_.accounts_path()), file);
  EXPECT_EQ(read_file(store_.audit_path()), audit);
  // The full listing also proves that no temporary file is left over from writing, and that the
  // template folder is not created before it is needed.
  EXPECT_EQ(names_in(store_.root()),
            (std::vector<std::string>{"accounts.json", "collaboration-audit.jsonl"}));
}

TEST_F(CollaborationStoreTest, DamagedAccountFilesFailAndStayAsTheyWere) {
  const Map valid = stored_pin_account("Ann", R::ADMIN).to_dict();
  Map second = stored_pin_account("Bob", R::VIEWER).to_dict();
  // The 101 entries are copies of one record, yet the expected error is the one for an invalid
  // list and not the one for repeated ids, so the count is checked first.
  List hundred_one(101, Value(valid));
  // Only the name differs. The record must still count as a duplicate, because accounts are told
  // apart by id.
  Map duplicate = valid;
  duplicate.set("display_name", "Ann again");
  struct Case {
    std::string bytes, error;
  };
  // The order of the checks shows in the texts: a document without a schema fails on its version
  // before its list is looked at. The parser's position is checked too: `{"accounts": [` has 14
  // characters, so the missing value is expected at offset 14, which is column 15.
  const Case cases[] = {
      {accounts_document({valid}, 2), "本地账户库版本无效"},
      {"[]", "本地账户库版本无效"},
      {"{\"accounts\": []}", "本地账户库版本无效"},
      {"{\"accounts\": {}, \"schema\": 1}", "本地账户列表无效"},
      {accounts_document(hundred_one), "本地账户列表无效"},
      {accounts_document({valid, 7}), "本地账户列表包含无效记录"},
      {accounts_document({valid, duplicate}), "本地账户 ID 重复"},
      {accounts_document({second, Map{{"id", "x"}}}), "账户名称必须为 1～80 个字符"},
      {"{\"accounts\": [", "无法读取本地账户库：Expecting value: line 1 column 15 (char 14)"},
      {"\xff{}",
       "无法读取本地账户库：'utf-8' codec can't decode byte 0xff in position 0: "
       "invalid start byte"},
  };
  fs::create_directories(store_.root());
  for (const Case& c : cases) {
    write_file(store_.accounts_path(), c.bytes);
    // `ensure_initialized` must not take a damaged list for a missing one. If it did, it would put
    // a new administrator in place of the accounts that could still be recovered from the file.
    expect_error([&] { store_.ensure_initialized(); }, c.error);
    expect_error([&] { store_.add_account("Cy", R::VIEWER, "1234"); }, c.error);
    EXPECT_EQ(read_file(store_.accounts_path()), c.bytes);
  }
  // Neither the failed start nor the failed `add_account` may leave a trace in the audit trail,
  // not even an empty file.
  EXPECT_FALSE(fs::exists(store_.audit_path()));

  // An empty list is no store yet: it gets the session administrator.
  write_file(store_.accounts_path(), accounts_document({}));
  EXPECT_EQ(store_.ensure_initialized().at(0).account_id, session_account_id("alice"));
  EXPECT_EQ(audit_actions(),
            std::vector<std::string>{"bootstrap_account accepted " + session_account_id("alice")});
}

// A link in place of the account list or the audit trail is never read, trusted, appended to or
// made private, wherever it points (nowhere included): the store refuses it and says so.
TEST_F(CollaborationStoreTest, LinksInPlaceOfTheAccountsAndTheAuditAreRefused) {
  // Must exist before the first refusal, because the warnings are looked up in it at the end of
  // the test.
  testing::ScopedLogCapture log;
  fs::create_directories(store_.root());
  // An account list written by someone else, with an administrator whose PIN they know.
  const fs::path foreign = temp_ / "foreign.json";
  const std::string foreign_bytes =
      accounts_document({stored_pin_account("Mallory", R::ADMIN).to_dict()});
  write_file(foreign, foreign_bytes);
  // Readable by others on purpose. The store tightens its own files to 0600, so a mode still at
  // 0644 at the end shows that no permission change went through the link.
  fs::permissions(foreign, fs::perms(0644));
  const fs::path nowhere = temp_ / "nowhere";
  auto refusal = [](const fs::path& link) {
    return "Refusing to follow the symbolic link in place of '" + link.string() + "'";
  };

  // A link to nothing needs its own pass: a check that follows links would report the file as
  // missing, and the store might then create it at the far end.
  for (const fs::path& target : {foreign, nowhere}) {
    SCOPED_TRACE(target);
    fs::create_symlink(target, store_.accounts_path());
    const std::string error = "无法读取本地账户库：" + refusal(store_.accounts_path());
    // Reading, starting up and signing in all load the account list, so all three must stop at the
    // link. In particular `ensure_initialized` must not treat it as a new store.
    expect_error([&] { store_.load_accounts(); }, error);
    expect_error([&] { store_.ensure_initialized(); }, error);
    expect_error([&] { store_.authenticate("x", "1234"); }, error);
    EXPECT_TRUE(fs::is_symlink(store_.accounts_path()));
    // Removing the path takes away the link itself, not its target. The name has to be free again
    // before the next pass puts another link there.
    fs::remove(store_.accounts_path());

    fs::create_symlink(target, store_.audit_path());
    // The audit trail reports the refusal as an OSError with the bare text, whereas the account
    // list wraps it in its own "cannot read" message.
    expect_error<OSError>([&] { store_.record_audit("a", "sign_in", "rejected"); },
                          refusal(store_.audit_path()));
    expect_error<OSError>([&] { store_.read_recent_audit(); }, refusal(store_.audit_path()));
    EXPECT_TRUE(fs::is_symlink(store_.audit_path()));
    fs::remove(store_.audit_path());
  }
  EXPECT_EQ(read_file(foreign), foreign_bytes);
  EXPECT_EQ(mode_of(foreign), 0644u);
  // Nothing was created through the dangling link, neither by the attempted start of a new store
  // nor by the attempted audit record.
  EXPECT_FALSE(fs::exists(nowhere));
  for (const fs::path& link : {store_.accounts_path(), store_.audit_path()})
    EXPECT_TRUE(
        log->contains("Collaboration store file is a symbolic link, not used: " + link.string()))
        << link;
}

TEST_F(CollaborationStoreTest, AccountCountAndAdministratorRules) {
  std::vector<WorkspaceAccount> accounts;
  // All hundred accounts carry the same name but have ids of their own, so a repeated name is
  // allowed and only the count is tested here.
  for (int i = 0; i < 100; ++i) accounts.push_back(stored_pin_account("u", R::ADMIN));
  store_.save_accounts(accounts);
  // The hundred stored accounts are valid, and so are this name and PIN; the only thing left to
  // refuse is the 101st place.
  expect_error([&] { store_.add_account("one more", R::VIEWER, "1234"); }, "账户数量不能超过 100");
  accounts.push_back(stored_pin_account("u", R::ADMIN));
  expect_error([&] { store_.save_accounts(accounts); }, "账户数量必须为 1～100");
  expect_error([&] { store_.save_accounts({}); }, "账户数量必须为 1～100");
  const WorkspaceAccount viewer = stored_pin_account("v", R::VIEWER);
  // The same viewer twice breaks two rules at once. The text shows that the missing administrator
  // is reported before the repeated id; the next case adds an administrator to get to the
  // duplicate check.
  expect_error([&] { store_.save_accounts({viewer, viewer}); }, "至少保留一个已启用的管理员账户");
  const WorkspaceAccount admin = stored_pin_account("a", R::ADMIN);
  expect_error([&] { store_.save_accounts({admin, viewer, admin}); }, "本地账户 ID 重复");
  // The refused saves in between have not touched the file: it still holds the hundred accounts
  // from the start.
  EXPECT_EQ(store_.load_accounts().size(), 100u);

  // Disabling the last enabled administrator changes nothing.
  const WorkspaceAccount disabled_admin = stored_pin_account("b", R::ADMIN, false);
  // Two administrators are stored but only one is enabled. The disabled one does not count, so
  // switching off the other must fail.
  store_.save_accounts({admin, viewer, disabled_admin});
  const std::string before = read_file(store_.accounts_path());
  expect_error([&] { store_.set_account_enabled(admin.account_id, false); },
               "至少保留一个已启用的管理员账户");
  expect_error([&] { store_.set_account_enabled("user-none", true); }, "找不到指定账户");
  EXPECT_EQ(read_file(store_.accounts_path()), before);
  // The order is what makes this legal: the second administrator is enabled first, so one is still
  // active when the first is switched off. The other way round is the refusal tested above.
  store_.set_account_enabled(disabled_admin.account_id, true);
  store_.set_account_enabled(admin.account_id, false);
  const auto now = store_.load_accounts();
  // Changing an account keeps its place in the list, so index 0 is still the first administrator
  // and index 2 the second.
  EXPECT_FALSE(now[0].enabled);
  EXPECT_TRUE(now[2].enabled);
}

TEST_F(CollaborationStoreTest, SignInVerifiesAndRecordsEveryAttempt) {
  const std::string admin_id = store_.ensure_initialized().at(0).account_id;
  // The name comes back trimmed, and the comparison with the loaded list shows that the returned
  // account equals the stored one, salt and verifier included.
  const WorkspaceAccount ann = store_.add_account("  Ann  ", R::OPERATOR, "2468");
  EXPECT_EQ(store_.load_accounts().at(1), ann);
  EXPECT_EQ(store_.authenticate(ann.account_id, "2468"), ann);
  expect_error<PermissionError>([&] { store_.authenticate(ann.account_id, "2469"); },
                                "PIN 错误或账户已停用");
  // An unknown id has its own message, and the attempt is still recorded, with the id as it was
  // given: empty.
  expect_error<PermissionError>([&] { store_.authenticate("", ""); }, "找不到指定账户");
  EXPECT_EQ(store_.authenticate(admin_id, "").account_id, admin_id);
  {
    // The inner block limits the change of user to this one attempt. The session administrator is
    // refused because the signed-in user is no longer the one the id was made from.
    ScopedSessionUser bob("bob");
    expect_error<PermissionError>([&] { store_.authenticate(admin_id, ""); },
                                  "PIN 错误或账户已停用");
  }
  store_.set_account_enabled(ann.account_id, false);
  // The PIN is right this time. A disabled account gets the same message as a wrong PIN, so the
  // message does not tell the two apart.
  expect_error<PermissionError>([&] { store_.authenticate(ann.account_id, "2468"); },
                                "PIN 错误或账户已停用");
  // One record per sign-in attempt, in order, whether accepted or rejected. `add_account` and
  // `set_account_enabled` were called in between and add no records of their own.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{
                                 "bootstrap_account accepted " + admin_id,
                                 "sign_in accepted " + ann.account_id,
                                 "sign_in rejected " + ann.account_id,
                                 "sign_in rejected ",
                                 "sign_in accepted " + admin_id,
                                 "sign_in rejected " + admin_id,
                                 "sign_in rejected " + ann.account_id,
                             }));
  // The record of the refused attempt has empty details, so neither the PIN tried nor the reason
  // for the refusal is written down.
  EXPECT_EQ(store_.read_recent_audit().back().at("details"), Value(Map{}));
}

TEST_F(CollaborationStoreTest, PublishesVerifiesAndDeletesTemplates) {
  // The upper-case suffix is accepted, but the copy is named after the new id with a lower-case
  // ".yaml". Neither the source's name nor its spelling reaches the store.
  const fs::path source = project("Baseline.YAML", "name: 四帧基线\n");
  const SharedExperimentTemplate t =
      store_.add_template(source, "  四帧蓝光基线  ", " 物镜 20x ", "user-abc");
  EXPECT_TRUE(shaped(t.template_id, "tpl-" + kHex32));
  EXPECT_EQ(t.project_file, t.template_id + ".yaml");
  EXPECT_EQ(t.name, "四帧蓝光基线");
  EXPECT_EQ(t.description, "物镜 20x");
  EXPECT_EQ(t.created_by, "user-abc");
  // The digest is that of the file's bytes, which pins the copy's content from now on; the checks
  // below depend on it.
  EXPECT_EQ(t.sha256, support::sha256_hex(std::string_view("name: 四帧基线\n")));
  EXPECT_EQ(store_.list_templates(), std::vector<SharedExperimentTemplate>{t});
  const VerifiedTemplate verified = store_.resolve_template(t.template_id);
  const fs::path copy = verified.path;
  EXPECT_EQ(copy, store_.templates_dir() / t.project_file);
  EXPECT_EQ(verified.content, "name: 四帧基线\n");
  EXPECT_EQ(read_file(copy), "name: 四帧基线\n");
  EXPECT_EQ(mode_of(store_.root()), 0700u);
  EXPECT_EQ(mode_of(store_.templates_dir()), 0700u);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(mode_of(store_.templates_index_path()), 0600u);
  // Just the index and the copy may be there; anything else would be a temporary file left by
  // publishing.
  EXPECT_EQ(names_in(store_.templates_dir()),
            (std::vector<std::string>{"index.json", t.project_file}));

  // One edited byte breaks the pin; the template stays listed.
  write_file(copy, "name: 四帧基线!\n");
  expect_error([&] { store_.resolve_template(t.template_id); },
               "共享模板文件 SHA-256 与索引不一致");
  // Listing reads the index and not the copies, so a damaged template can still be seen and
  // deleted.
  EXPECT_EQ(store_.list_templates().size(), 1u);
  fs::remove(copy);
  expect_error([&] { store_.resolve_template(t.template_id); }, "共享模板文件缺失或路径无效");
  expect_error([&] { store_.resolve_template("tpl-none"); }, "找不到指定共享模板");

  // A missing copy does not stop the deletion.
  store_.delete_template(t.template_id);
  EXPECT_TRUE(store_.list_templates().empty());
  expect_error([&] { store_.delete_template(t.template_id); }, "找不到指定共享模板");
  // The suffix ".yml" is accepted as well. This time the copy is still there when the template is
  // deleted, so the listing below shows that deletion removes the file and not just the entry.
  const auto second = store_.add_template(project("b.yml"), "B", "", "user-abc");
  store_.delete_template(second.template_id);
  EXPECT_EQ(names_in(store_.templates_dir()), std::vector<std::string>{"index.json"});
}

TEST_F(CollaborationStoreTest, AStoreLeftOpenToOtherUsersIsMadePrivateWhenUsed) {
  store_.ensure_initialized();
  // Publishing once is needed to have a template folder and an index whose modes can be loosened.
  const auto t = store_.add_template(project("p.yaml"), "P", "", "user-abc");
  const fs::path copy = store_.templates_dir() / t.project_file;
  const fs::path folders[] = {store_.root(), store_.templates_dir()};
  const fs::path files[] = {store_.accounts_path(), store_.audit_path(),
                            store_.templates_index_path()};
  // Each way in, as an earlier version left the store: folders 0755, files 0644.
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"load_accounts", [&] { store_.load_accounts(); }},
      {"ensure_initialized", [&] { store_.ensure_initialized(); }},
      {"list_templates", [&] { store_.list_templates(); }},
      {"record_audit", [&] { store_.record_audit("unknown", "probe", "accepted"); }},
      {"read_recent_audit", [&] { store_.read_recent_audit(); }},
  };
  // Each use has to repair both folders and all three files, including those it does not need
  // itself: reading the audit trail, for example, must also close the template index.
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    // The modes are loosened again before each use; otherwise the first one would have repaired
    // everything and the others would pass without doing anything.
    for (const fs::path& f : folders) ::chmod(f.c_str(), 0755);
    for (const fs::path& f : files) ::chmod(f.c_str(), 0644);
    use();
    for (const fs::path& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
    for (const fs::path& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  ::chmod(copy.c_str(), 0644);
  // The copies are not among the files checked in the loop. A copy gets its 0600 back when it is
  // resolved.
  EXPECT_EQ(store_.resolve_template(t.template_id).path, copy);
  EXPECT_EQ(mode_of(copy), 0600u);
}

// A link in place of the template folder or its index is never read or written through, wherever
// it points (nowhere included): every template operation refuses it and says so, and nothing
// lands in the link's target.
TEST_F(CollaborationStoreTest, LinksInPlaceOfTheTemplateFolderAndIndexAreRefused) {
  testing::ScopedLogCapture log;
  // Another store's templates, which a link would hand over as this store's own.
  CollaborationStore other(temp_ / "Other");
  const SharedExperimentTemplate foreign =
      other.add_template(project("foreign.yaml"), "Foreign", "", "user-x");
  // Taken before the links are made, so that the end of the test can show that the other store was
  // neither added to nor deleted from.
  const std::vector<std::string> other_names = names_in(other.templates_dir());
  const std::string other_index = read_file(other.templates_index_path());
  const fs::path nowhere = temp_ / "nowhere";
  fs::create_directories(store_.root());

  // `kind` is the word the log uses for what the link replaces. The folder cases must come first:
  // they need the name of the template folder to be free, while the index cases create a real
  // folder there.
  const struct {
    const char* label;
    fs::path link;
    fs::path target;
    const char* kind;
  } cases[] = {
      {"folder to another store's folder", store_.templates_dir(), other.templates_dir(), "folder"},
      {"folder to nothing", store_.templates_dir(), nowhere, "folder"},
      {"index to another store's index", store_.templates_index_path(),
       other.templates_index_path(), "file"},
      {"index to nothing", store_.templates_index_path(), nowhere, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Creates the root for the folder cases and the template folder for the index cases, since a
    // link needs an existing folder to stand in.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    const std::string error =
        "无法读取共享模板索引：Refusing to follow the symbolic link in place of '" +
        c.link.string() + "'";
    // All four operations read the index first and must fail with the same text. Resolving or
    // deleting by the foreign id would find a real entry if the link were followed.
    expect_error([&] { store_.list_templates(); }, error);
    expect_error([&] { store_.add_template(project("mine.yaml"), "Mine", "", "u"); }, error);
    expect_error([&] { store_.resolve_template(foreign.template_id); }, error);
    expect_error([&] { store_.delete_template(foreign.template_id); }, error);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_TRUE(log->contains(std::string("Collaboration store ") + c.kind +
                              " is a symbolic link, not used: " + c.link.string()));
    fs::remove(c.link);
  }
  // The folder is left over from the index cases. It must be empty: the refused `add_template`
  // calls have not left a copy in it.
  EXPECT_EQ(names_in(store_.templates_dir()), std::vector<std::string>{});
  EXPECT_EQ(names_in(other.templates_dir()), other_names);
  EXPECT_EQ(read_file(other.templates_index_path()), other_index);
  // Looks at the name itself without following links, so even a dangling link created there would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  EXPECT_EQ(other.resolve_template(foreign.template_id).path,
            other.templates_dir() / foreign.project_file);
}

// A template copy replaced by a link is not that template's copy, even when the link leads to a
// file of the same digest; deleting the template removes the link and nothing it points to.
TEST_F(CollaborationStoreTest, ALinkInPlaceOfATemplateCopyIsNeitherOpenedNorDeletedThrough) {
  testing::ScopedLogCapture log;
  // Equal bytes give both templates the same digest, so the digest check alone would accept either
  // target of the link.
  const std::string bytes = "name: same\n";
  const SharedExperimentTemplate a = store_.add_template(project("a.yaml", bytes), "A", "", "u");
  const SharedExperimentTemplate b = store_.add_template(project("b.yaml", bytes), "B", "", "u");
  const fs::path a_copy = store_.templates_dir() / a.project_file;
  const fs::path b_copy = store_.templates_dir() / b.project_file;
  const fs::path outside = project("outside.yaml", bytes);
  // The second target lies inside the template folder, so it is not enough for the store to check
  // where the link leads.
  for (const fs::path& target : {outside, b_copy}) {
    SCOPED_TRACE(target);
    // The first pass removes the real copy, the second the link from the pass before; neither
    // removal reaches a target.
    fs::remove(a_copy);
    fs::create_symlink(target, a_copy);
    expect_error([&] { store_.resolve_template(a.template_id); }, "共享模板文件缺失或路径无效");
    EXPECT_TRUE(
        log->contains("Collaboration store file is a symbolic link, not used: " + a_copy.string()));
  }
  // After the loop the link leads to the other template's copy. A deletion that followed it would
  // destroy that copy, which the next checks expect to be intact.
  store_.delete_template(a.template_id);
  EXPECT_EQ(names_in(store_.templates_dir()),
            (std::vector<std::string>{"index.json", b.project_file}));
  EXPECT_EQ(store_.resolve_template(b.template_id).path, b_copy);
  EXPECT_EQ(read_file(outside), bytes);
}

// What opens is the copy as its digest was verified, in one read: a copy or folder swapped once the
// digest has passed changes nothing of what the caller gets.
TEST_F(CollaborationStoreTest, ATemplateOpensAsVerifiedWhateverTakesItsPlaceAfterwards) {
  const std::string published = "name: published\n", other_bytes = "name: other\n";
  const SharedExperimentTemplate t =
      store_.add_template(project("p.yaml", published), "P", "", "u");
  const fs::path copy = store_.templates_dir() / t.project_file;
  const fs::path other = project("other.yaml", other_bytes);
  // Another folder with a file under the copy's name.
  const fs::path decoy = temp_ / "Decoy";
  fs::create_directories(decoy);
  // The same file name in another folder with other content: if the store opened the copy again by
  // its path after the folder swap, it would get these bytes.
  write_file(decoy / t.project_file, other_bytes);
  const fs::path moved = temp_ / "Moved";

  // Each swap has a matching restore, because the cases share one template and the next one needs
  // the published copy back in its place.
  const struct {
    const char* label;
    std::function<void()> swap, restore;
  } cases[] = {
      {"copy rewritten", [&] { write_file(copy, other_bytes); },
       [&] { write_file(copy, published); }},
      {"copy replaced by a link",
       [&] {
         fs::remove(copy);
         fs::create_symlink(other, copy);
       },
       [&] {
         fs::remove(copy);
         write_file(copy, published);
       }},
      {"folder replaced by a link",
       [&] {
         fs::rename(store_.templates_dir(), moved);
         fs::create_symlink(decoy, store_.templates_dir());
       },
       [&] {
         // The link has to go first: a folder cannot be renamed onto a name that a link occupies.
         fs::remove(store_.templates_dir());
         fs::rename(moved, store_.templates_dir());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The swap happens inside `resolve_template`, just after the digest has passed. Other steps
    // are ignored, so the change cannot come too early and cause a digest error.
    store_.set_step_hook_for_testing([&](std::string_view step) {
      if (step == "template_verified") c.swap();
    });
    const VerifiedTemplate verified = store_.resolve_template(t.template_id);
    // The hook is cleared before the files are restored, so later calls do not swap them again. It
    // also refers to the loop's `c`, which it must not outlive.
    store_.set_step_hook_for_testing(nullptr);
    EXPECT_EQ(verified.content, published);
    // The returned path is still the copy's usual name, though it now leads to other bytes.
    // Callers must therefore use `content` and not read the path again.
    EXPECT_EQ(verified.path, copy);
    EXPECT_EQ(read_file(copy), other_bytes);  // the path names something else by now
    c.restore();
  }
  EXPECT_EQ(store_.resolve_template(t.template_id).content, published);
}

// The source of a template is read once, and its digest is taken of the bytes copied: a source
// replaced or rewritten meanwhile still gives a copy that opens, and one that grew past the limit
// or was emptied is refused with nothing left behind.
TEST_F(CollaborationStoreTest, APublishedCopyIsExactlyTheBytesItsDigestWasTakenOf) {
  const std::string first = "name: first\n", second = "name: second, and longer\n";
  // The change comes after the source has been opened. A rename over the path leaves the opened
  // file as it was, so the first bytes are copied; rewriting in place changes that same file, so
  // the second bytes are. Growing or emptying it must be noticed although the file had a valid
  // size before.
  const struct {
    const char* label;
    std::function<void(const fs::path&)> change;
    std::string copied;  // empty: refused
  } cases[] = {
      {"replaced by another file",
       [&](const fs::path& source) { fs::rename(project("other.yaml", second), source); }, first},
      {"rewritten in place", [&](const fs::path& source) { write_file(source, second); }, second},
      {"grown past the limit",
       [&](const fs::path& source) { fs::resize_file(source, MAX_TEMPLATE_BYTES + 1); }, ""},
      {"emptied", [&](const fs::path& source) { fs::resize_file(source, 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each case, because the case before has replaced, rewritten or resized the
    // file.
    const fs::path source = project("source.yaml", first);
    store_.set_step_hook_for_testing([&](std::string_view step) {
      if (step == "template_source_opened") c.change(source);
    });
    const std::size_t listed = store_.list_templates().size();
    if (c.copied.empty()) {
      const std::vector<std::string> names = fs::exists(store_.templates_dir())
                                                 ? names_in(store_.templates_dir())
                                                 : std::vector<std::string>{};
      expect_error([&] { store_.add_template(source, "S", "", "u"); },
                   "共享模板项目大小必须为 1 字节～64 MiB");
      // Compared with the names from just before the call, as copies from the accepted cases are
      // already in the folder.
      EXPECT_EQ(names_in(store_.templates_dir()), names);
      EXPECT_EQ(store_.list_templates().size(), listed);
    } else {
      const SharedExperimentTemplate t = store_.add_template(source, "S", "", "u");
      // The digest must belong to the bytes that were copied, whichever version that was. A digest
      // of one version with a copy of the other would make the template impossible to resolve.
      EXPECT_EQ(t.sha256, support::sha256_hex(c.copied));
      EXPECT_EQ(store_.resolve_template(t.template_id).content, c.copied);
      EXPECT_EQ(store_.list_templates().size(), listed + 1);
    }
    // The hook refers to `c` and `source`, which end with this pass of the loop, so it must be
    // taken out before then.
    store_.set_step_hook_for_testing(nullptr);
  }
}

// Both files are read up to their limits. A larger one is refused as unreadable, stays as it was,
// and blocks every operation that would write over it; the store never writes one its reader
// would refuse, so publishing one template too many leaves the library readable.
TEST_F(CollaborationStoreTest, OversizedAccountListAndTemplateIndexAreRefusedAndKept) {
  // A valid document padded with blanks to `size` bytes.
  const auto padded = [](std::string document, std::int64_t size) {
    // The blanks go in right after the opening brace, where JSON allows white space, so only the
    // size changes and not the meaning. `size` must not be smaller than the document, or the
    // unsigned difference would wrap round.
    document.insert(1, static_cast<std::size_t>(size) - document.size(), ' ');
    return document;
  };
  fs::create_directories(store_.templates_dir());
  const std::string accounts = accounts_document({stored_pin_account("Ann", R::ADMIN).to_dict()});
  const std::string index = support::dump_json(Map{{"schema", 1}, {"templates", List{}}});
  // A file of exactly the limit is still read. The larger ones below have one byte more, so the
  // two together fix where the limit lies.
  write_file(store_.accounts_path(), padded(accounts, MAX_ACCOUNTS_FILE_BYTES));
  write_file(store_.templates_index_path(), padded(index, MAX_TEMPLATE_INDEX_BYTES));
  EXPECT_EQ(store_.ensure_initialized().size(), 1u);
  EXPECT_TRUE(store_.list_templates().empty());

  const std::string big_accounts = padded(accounts, MAX_ACCOUNTS_FILE_BYTES + 1);
  const std::string big_index = padded(index, MAX_TEMPLATE_INDEX_BYTES + 1);
  write_file(store_.accounts_path(), big_accounts);
  write_file(store_.templates_index_path(), big_index);
  // The numbers are spelled out, 1048576 being 1 MiB and 4194304 being 4 MiB, so a change of
  // either constant has to be made in these texts as well.
  const std::string accounts_error =
      "无法读取本地账户库：文件过大：1048577 字节，上限 1048576 字节";
  expect_error([&] { store_.ensure_initialized(); }, accounts_error);
  expect_error([&] { store_.add_account("Cy", R::VIEWER, "1234"); }, accounts_error);
  expect_error([&] { store_.authenticate("x", "1234"); }, accounts_error);
  const std::string index_error = "无法读取共享模板索引：文件过大：4194305 字节，上限 4194304 字节";
  expect_error([&] { store_.list_templates(); }, index_error);
  expect_error([&] { store_.add_template(project("p.yaml"), "P", "", "u"); }, index_error);
  expect_error([&] { store_.delete_template("tpl-x"); }, index_error);
  EXPECT_EQ(read_file(store_.accounts_path()), big_accounts);
  EXPECT_EQ(read_file(store_.templates_index_path()), big_index);
  // The source offered was valid, so it is the unreadable index that stops publishing, and no copy
  // without an entry is left behind.
  EXPECT_EQ(names_in(store_.templates_dir()), std::vector<std::string>{"index.json"});
  EXPECT_FALSE(fs::exists(store_.audit_path()));

  // An index as the store writes it, as full as one more of these entries allows.
  const std::string longest_name(120, 'n');
  std::string longest_description;
  // This character takes four bytes in UTF-8, so 2000 of them keep to the limit in characters and
  // yet make 8000 bytes. Large entries fill the index with fewer of them.
  for (int i = 0; i < 2000; ++i) longest_description += "\U0001D11E";
  const auto entry = [&] {
    SharedExperimentTemplate t;
    t.template_id = "tpl-" + support::uuid4_hex();
    t.name = longest_name;
    t.description = longest_description;
    t.project_file = t.template_id + ".yaml";
    t.sha256 = std::string(64, 'a');
    t.created_by = "u";
    t.created_at = _utc_now();
    return Value(t.to_dict());
  };
  // These options have to give the layout in which the store writes its index, since the sizes
  // worked out below decide how many entries fit.
  support::JsonDumpOptions stored;
  stored.indent = 2;
  stored.sort_keys = true;
  stored.ensure_ascii = false;
  const auto written = [&](const List& templates) {
    return support::dump_json(Map{{"schema", 1}, {"templates", templates}}, stored) + "\n";
  };
  // `step` is what each further entry adds, comma and line break included, and `one - step` is the
  // fixed part around the entries. If `one` were 8600 and `step` 8500, the fixed part would be 100
  // and (4194304 - 100) / 8500 gives 493 entries. This works because ids, times and texts have the
  // same length in each entry.
  const std::size_t one = written({entry()}).size(),
                    step = written({entry(), entry()}).size() - one;
  List full;
  while (full.size() < (MAX_TEMPLATE_INDEX_BYTES - (one - step)) / step) full.push_back(entry());
  const std::string full_index = written(full);
  ASSERT_LE(full_index.size(), MAX_TEMPLATE_INDEX_BYTES);
  write_file(store_.templates_index_path(), full_index);
  EXPECT_EQ(store_.list_templates().size(), full.size());
  // One more entry of the same size no longer fits. Just the start of the message is compared,
  // because the text goes on after it; `rfind` with position 0 tests for a prefix.
  EXPECT_EQ(error_text([&] {
              store_.add_template(project("p.yaml"), longest_name, longest_description, "u");
            }).rfind("共享模板索引文件过大：", 0),
            0u);
  // The old index must survive the refusal byte for byte, and no copy may remain. Had the larger
  // index been written, the reader would refuse it from then on and the whole library would be
  // lost to its users.
  EXPECT_EQ(read_file(store_.templates_index_path()), full_index);
  EXPECT_EQ(names_in(store_.templates_dir()), std::vector<std::string>{"index.json"});
  EXPECT_EQ(store_.list_templates().size(), full.size());
}

TEST_F(CollaborationStoreTest, RefusesTemplateSourcesAndTextsWithoutWriting) {
  const fs::path yaml = project("p.yaml");
  const fs::path too_big = temp_ / "big.yaml";
  write_file(too_big, "");
  // Sets the size without writing the content, so a file just over the limit is made quickly.
  fs::resize_file(too_big, MAX_TEMPLATE_BYTES + 1);
  // Two blanks around 2000 characters make 2002. The description is refused although it would fit
  // once trimmed, so its length is taken before trimming.
  const std::string long_description = " " + std::string(2000, 'd') + " ";
  struct Case {
    fs::path source;
    std::string name, description, error;
  };
  // The source named ".yaml" is refused although it exists: by the rules of std::filesystem such a
  // name has no extension. A folder is refused like a missing file.
  const Case cases[] = {
      {project("notes.txt"), "T", "", "共享模板源必须是存在的 YAML 项目文件"},
      {project(".yaml"), "T", "", "共享模板源必须是存在的 YAML 项目文件"},
      {temp_ / "missing.yaml", "T", "", "共享模板源必须是存在的 YAML 项目文件"},
      {temp_.path(), "T", "", "共享模板源必须是存在的 YAML 项目文件"},
      {project("empty.yaml", ""), "T", "", "共享模板项目大小必须为 1 字节～64 MiB"},
      {too_big, "T", "", "共享模板项目大小必须为 1 字节～64 MiB"},
      {yaml, " \u3000", "", "模板名称必须为 1～120 个字符"},
      {yaml, std::string(121, 'n'), "", "模板名称必须为 1～120 个字符"},
      {yaml, "T", long_description, "模板说明不能超过 2000 个字符"},
  };
  for (const Case& c : cases)
    expect_error([&] { store_.add_template(c.source, c.name, c.description, "u"); }, c.error);
  // The checks come before the first write, so nine refusals have not even created the store's
  // root folder.
  EXPECT_FALSE(fs::exists(store_.root()));

  // The limits themselves are accepted.
  fs::resize_file(too_big, MAX_TEMPLATE_BYTES);
  const auto t = store_.add_template(too_big, std::string(120, 'n'), std::string(2000, 'd'), "u");
  // The whole content is held in memory, so resolving the largest template allowed returns 64 MiB
  // in one string.
  EXPECT_EQ(store_.resolve_template(t.template_id).content.size(), MAX_TEMPLATE_BYTES);
}

TEST_F(CollaborationStoreTest, ReadsTheIndexNewestFirstAndRefusesBadEntries) {
  // The fields `description` and `created_by` are left out on purpose: the checks below expect
  // them to read as empty and not as an error.
  auto entry = [](std::string id, std::string created_at) {
    return Value(Map{{"id", id},
                     {"name", "T " + id},
                     {"project_file", id + ".yaml"},
                     {"sha256", std::string(64, 'a')},
                     {"created_at", created_at}});
  };
  write_index({entry("a", "2020-01-01T10:00:00+08:00"), entry("b", "2020-03-01T10:00:00+08:00"),
               entry("c", "2020-01-01T10:00:00+08:00"), entry("d", "2020-02-01T10:00:00+08:00")});
  std::string order;
  for (const auto& t : store_.list_templates()) order += t.template_id;
  // Newest first gives b (March) and d (February). Entries a and c have the same time and keep
  // their order in the index, so the result is "bdac".
  EXPECT_EQ(order, "bdac");
  EXPECT_EQ(store_.list_templates()[0].description, "");
  EXPECT_EQ(store_.list_templates()[0].created_by, "");

  // A copy published now sorts first; the index keeps the list order with the new one last.
  const auto fresh = store_.add_template(project("n.yaml"), "N", "", "u");
  EXPECT_EQ(store_.list_templates()[0], fresh);
  const Value index = support::parse_json(read_file(store_.templates_index_path()));
  // Sorting is done for the reader only: the new template comes first in the list but last in the
  // file.
  EXPECT_EQ(index.as_map().at("templates").as_list().back().as_map().at("id"),
            Value(fresh.template_id));

  struct Case {
    List templates;
    std::string error;
  };
  Map parent = entry("p", "").as_map();
  parent.set("project_file", "../accounts.json");
  Map backslash = parent;
  // On Linux a backslash is an ordinary character in a file name, but it separates folders
  // elsewhere, so it is refused like the slash.
  backslash.set("project_file", "..\\accounts.json");
  Map short_digest = entry("s", "").as_map();
  short_digest.set("sha256", "abc");
  Map no_id = entry("", "").as_map();
  const Case cases[] = {
      {{Value(parent)}, "模板项目文件名不能包含路径"},
      {{Value(backslash)}, "模板项目文件名不能包含路径"},
      {{Value(short_digest)}, "模板 SHA-256 无效"},
      {{Value(no_id)}, "模板 ID 无效"},
      {{entry("a", ""), Value("tpl")}, "共享模板索引包含无效记录"},
  };
  for (const Case& c : cases) {
    // Each index replaces the one before, so the entry of the template published above is gone
    // from here on while its copy stays in the folder.
    write_index(c.templates);
    // One bad entry fails the whole list, even after a good one, and it blocks publishing too, so
    // the index is not rewritten without the entry that could not be read.
    expect_error([&] { store_.list_templates(); }, c.error);
    expect_error([&] { store_.add_template(project("x.yaml"), "X", "", "u"); }, c.error);
  }
  write_file(store_.templates_index_path(), "{\"schema\": 2, \"templates\": []}");
  expect_error([&] { store_.list_templates(); }, "共享模板索引版本无效");
  write_file(store_.templates_index_path(), "{\"schema\": 1, \"templates\": {}}");
  // A wrong type for the list raises a TypeError, unlike the wrong version just above.
  expect_error<TypeError>([&] { store_.list_templates(); }, "共享模板索引无效");
  write_file(store_.templates_index_path(), "{");
  EXPECT_EQ(error_text([&] { store_.list_templates(); }).rfind("无法读取共享模板索引：", 0), 0u);
  // The `add_template` calls refused above left no copies. The one copy here is from the
  // successful publication, which no longer has an entry.
  EXPECT_EQ(names_in(store_.templates_dir()),
            (std::vector<std::string>{"index.json", fresh.project_file}));
}

TEST_F(CollaborationStoreTest, AuditKeepsCredentialsOutAndBoundsSizes) {
  Map details;
  // Eight of the nine keys must be dropped. The match ignores case and looks inside the key, so
  // "spinning" goes too because it contains "pin"; losing a harmless detail is accepted.
  // "template" contains none of the words and stays.
  for (const char* key : {"pin", "user_PIN", "ApiTokenValue", "Salted", "x_Secret_y", "PassWord2",
                          "verifier_b64", "spinning", "template"})
    details.set(key, "v");
  details.set("flag", true);
  details.set("count", 3);
  details.set("ratio", 0.5);
  details.set("nothing", nullptr);
  details.set("path", List{1, "二"});
  details.set("nested", Map{{"b", 1}, {"a", false}});
  details.set("long", std::string(600, 'x') + "尾");
  // The key has 86 characters and is cut to 80, counted in characters and not in bytes: the first
  // one and 79 of the 85 k's remain.
  details.set("长" + std::string(85, 'k'), 1);
  while (details.size() < 40) details.set("k" + std::to_string(details.size()), 0);
  // Seventeen keys were set by hand and the loop filled up to 40, so this is the 41st. It must be
  // dropped although eight earlier ones are removed as well: the limit counts entries before the
  // credentials are taken out.
  details.set("forty_first", 1);
  // Each text is longer than its field allows: ids and actions are cut to 128 characters and the
  // outcome to 32, with no error raised.
  store_.record_audit(std::string(130, 'i'), std::string(130, 'a'), std::string(40, 'o'), details);

  const Map record = store_.read_recent_audit(1).at(0);
  EXPECT_EQ(record.at("account_id").as_text(), std::string(128, 'i'));
  EXPECT_EQ(record.at("action").as_text(), std::string(128, 'a'));
  EXPECT_EQ(record.at("outcome").as_text(), std::string(32, 'o'));
  EXPECT_TRUE(local_stamp(record.at("timestamp").as_text()));
  const Map& kept = record.at("details").as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : kept.items()) keys.push_back(k.as_text());
  EXPECT_EQ(keys.size(), 40u - 8u);  // the first 40 entries, less the eight that name credentials
  EXPECT_EQ(kept.at("template"), Value("v"));
  EXPECT_EQ(kept.at("flag"), Value(true));
  EXPECT_TRUE(kept.at("count").is_int());
  EXPECT_TRUE(kept.at("ratio").is_float());
  EXPECT_TRUE(kept.at("nothing").is_null());
  // Lists and maps are stored as JSON text, not as nested values. The keys inside that text keep
  // the order in which they were set, b before a.
  EXPECT_EQ(kept.at("path"), Value("[1, \"二\"]"));
  EXPECT_EQ(kept.at("nested"), Value("{\"b\": 1, \"a\": false}"));
  EXPECT_EQ(kept.at("long"), Value(std::string(500, 'x')));
  EXPECT_TRUE(kept.contains("长" + std::string(79, 'k')));
  EXPECT_FALSE(kept.contains("forty_first"));
  // Sorted keys inside details, non-ASCII written as it is.
  const std::string line = read_file(store_.audit_path());
  // `flag` was set before `count`, so finding them the other way round shows that the top-level
  // details are sorted when written.
  EXPECT_NE(line.find("\"count\": 3, \"flag\": true,"), std::string::npos);
  EXPECT_NE(line.find("\"长kkk"), std::string::npos);
}

TEST_F(CollaborationStoreTest, ReadsTheLastLinesAndSkipsWhatIsNotARecord) {
  // A store without an audit file has an empty history; that is not an error.
  EXPECT_TRUE(store_.read_recent_audit().empty());
  expect_error([&] { store_.read_recent_audit(0); }, "审计读取数量必须为 1～2000");
  expect_error([&] { store_.read_recent_audit(2001); }, "审计读取数量必须为 1～2000");
  for (int i = 0; i < 250; ++i) store_.record_audit("u", "step" + std::to_string(i), "accepted");
  // A value holding a line separator stays one record.
  store_.record_audit("u", "line\u2028separator", "accepted");
  std::string text = read_file(store_.audit_path());
  // Adds four lines that are no records: a list, an empty line, a line with a character broken off
  // in the middle, and a last line with neither a proper end nor a line break.
  write_file(store_.audit_path(), text + "[1, 2]\n\n{\"torn\xe5\x9b\n{torn");
  auto records = store_.read_recent_audit();
  // The file has 251 records and four other lines, 255 in all. The last 200 lines start at step55,
  // and without the four they give 195 steps and the separator record, 196 in total.
  ASSERT_EQ(records.size(), 196u);  // 200 lines, of which four are no records
  EXPECT_EQ(records.front().at("action"), Value("step55"));
  EXPECT_EQ(records.back().at("action"), Value("line\u2028separator"));
  EXPECT_EQ(store_.read_recent_audit(2000).size(), 251u);
  // The number asked for counts lines, not records: of the last five, four are skipped and one is
  // returned.
  EXPECT_EQ(store_.read_recent_audit(5).size(), 1u);
}

// The disk fills (here: a file-size limit) while records are appended. A failed append reaches
// its caller and leaves no part of its record; the records written once there is room again are
// whole and read back, and so is a record that an earlier version joined onto a fragment.
TEST_F(CollaborationStoreTest, EveryAuditRecordIsAWholeLineOrNone) {
  store_.record_audit("u", "before", "accepted");
  const std::string kept = read_file(store_.audit_path());
  // No room at all, and room for a part of the record.
  for (const std::uint64_t room : {std::uint64_t{0}, std::uint64_t{10}}) {
    {
      // The limit lies `room` bytes beyond the present size, so the append can write nothing in
      // the first pass and ten bytes in the second. The block ends the limit before the file is
      // compared.
      testing::FileSizeLimit full(kept.size() + room);
      const OSError e = testing::expect_throw<OSError>([&] {
        store_.record_audit("u", "refused", "failed",
                            Map{{"room", static_cast<std::int64_t>(room)}});
      });
      // The caller gets the system's own code for a file that grows past its limit, so the cause
      // of the lost record can be told.
      EXPECT_EQ(e.error_code(), EFBIG) << room;
    }
    // With ten bytes of room a part of the record may already have been written. The file must be
    // cut back to its old length, or the next record would be joined to that part.
    EXPECT_EQ(read_file(store_.audit_path()), kept) << room;
  }
  store_.record_audit("u", "after", "accepted");

  // A file that ends inside a record (a power loss, or an append whose taking back failed): the
  // next record starts on a line of its own.
  write_file(store_.audit_path(), read_file(store_.audit_path()) + "{\"acco");
  store_.record_audit("u", "after_fragment", "accepted");
  // What an earlier version wrote after a failed append: the fragment, then the next record on
  // the same line (one with a details object that starts like a record, too).
  const std::string joined =
      "{\"account_id\": \"u\", \"act" +
      std::string(R"({"account_id": "u", "action": "joined", "details": {"account_id": "x"}, )") +
      R"("outcome": "accepted", "timestamp": "2026-01-02T03:04:05+08:00"})" + "\n";
  write_file(store_.audit_path(), read_file(store_.audit_path()) + joined);
  store_.record_audit("u", "last", "accepted");

  std::vector<std::string> actions;
  for (const Map& r : store_.read_recent_audit()) actions.push_back(r.at("action").as_text());
  // The refused appends and the bare fragment give no entries, while the joined record is
  // recovered from behind its fragment.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"before", "after", "after_fragment", "joined", "last"}));
  const std::string text = read_file(store_.audit_path());
  // The line break after the fragment was added by the next append. The fragment itself stays in
  // the file; it is fenced off, not deleted.
  EXPECT_NE(text.find("{\"acco\n{\"account_id\": \"u\", \"action\": \"after_fragment\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace dlpc900
