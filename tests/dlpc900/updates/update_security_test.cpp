/*
 * Checks the rules an update has to pass: version order, URL form, the host list, manifest fields,
 * local policy, the detached signature and the installer's publisher certificate. Larger groups of
 * cases sit in tables that a loop feeds to the function under test, comparing the whole error
 * text, so a reworded message or a changed order of checks shows up here. For manifests,
 * manifest_doc builds JSON, parse_manifest turns it into an UpdateManifest, and
 * validate_manifest_policy then judges that against the manifest's own URL, the local channel and
 * the time. Signatures come from keys generated during the run, and the endpoint test alone
 * changes process-wide state, through an environment variable.
 */
#include "dlpc900/update_security.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"
#include "update_fixtures.hpp"

namespace dlpc900 {
namespace {

using testing::expect_error;
using testing::TempDir;
using testing::TestSigner;
using testing::typed_error_text;

const std::string kSha(64, 'a');

TEST(UpdateVersions, KeysCompareNumerically) {
  // Spaces around the text, one leading v in either case and leading zeros do not change the key.
  EXPECT_EQ(parse_version("v1.2.3"), parse_version("1.2.3"));
  EXPECT_EQ(parse_version(" V01.0.0 "), parse_version("1.0.0"));
  // Compared as text, 0.19.10 would sort below 0.19.9; as numbers, 10 is above 9.
  EXPECT_TRUE(is_newer("0.19.10", "0.19.9"));
  EXPECT_FALSE(is_newer("0.19.3", "v0.19.3"));
  // Both patch numbers are far beyond 64 bits, so a parser that stored them in a fixed-width
  // integer would overflow. Comparing digits as plain text would also fail, since '9' sorts after
  // '1'.
  EXPECT_TRUE(is_newer("1.0.100000000000000000000000", "1.0.99999999999999999999999"));
  EXPECT_FALSE(is_newer("0.9.99", "1.0.0"));
  // Exactly three all-digit parts are required. Suffixes such as -rc1 are refused rather than
  // ignored, and vv shows that just one prefix letter is dropped.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-rc1", "", "v", "1..3", "vv1.2.3", "1.2.x"})
    expect_error([&] { parse_version(bad); },
                 std::string("版本号必须为 major.minor.patch：") + support::repr_text(bad));
}

TEST(UpdateUrlRule, Table) {
  // The text typed_error_text gives when the call does not throw; otherwise it gives the error
  // type, a colon and the message.
  const std::string ok = "no error";
  const struct {
    const char* url;
    std::string result;
  } cases[] = {
      {"https://updates.corvantis.cn/quorvel/v1/m.json", ok},
      {"http://localhost:8080/m.json", ok},
      {"http://LOCALHOST/m.json", ok},
      {"http://127.0.0.1/m.json", ok},
      {"http://127.200.3.4/m.json", ok},
      {"http://[::1]:5/m.json", ok},
      {"https://h.cn/x#", ok},
      {"http://10.0.0.1/m.json", "UpdateCheckError: L必须使用 HTTPS"},
      {"http://localhost.evil.cn/m.json", "UpdateCheckError: L必须使用 HTTPS"},
      {"ftp://h.cn/m.json", "UpdateCheckError: L必须使用 HTTPS"},
      {"http://example.com/m.json", "UpdateEndpointDisabled: L仍是占位地址，自动更新已安全禁用"},
      {"https://www.example.org/m", "UpdateEndpointDisabled: L仍是占位地址，自动更新已安全禁用"},
      {"https://a.b.example.net/m", "UpdateEndpointDisabled: L仍是占位地址，自动更新已安全禁用"},
      {"https://x.invalid/m", "UpdateEndpointDisabled: L仍是占位地址，自动更新已安全禁用"},
      {"https://x.test/m", "UpdateEndpointDisabled: L仍是占位地址，自动更新已安全禁用"},
      {"https://foo.example/m", "UpdateEndpointDisabled: L仍是占位地址，自动更新已安全禁用"},
      {"https://notexample.com/m", ok},
      {"https://user@h.cn/m", "UpdateCheckError: L不得包含用户名或密码"},
      {"https://@h.cn/m", "UpdateCheckError: L不得包含用户名或密码"},
      {"https://:@h.cn/m", "UpdateCheckError: L不得包含用户名或密码"},
      {"https://u:p@example.com/m", "UpdateCheckError: L不得包含用户名或密码"},
      {"https://h.cn/m#frag", "UpdateCheckError: L不得包含 URL fragment"},
      {"", "UpdateCheckError: L不是有效的绝对 URL"},
      {"   ", "UpdateCheckError: L不是有效的绝对 URL"},
      {"h.cn/m.json", "UpdateCheckError: L不是有效的绝对 URL"},
      {"https://", "UpdateCheckError: L不是有效的绝对 URL"},
      {"file:///etc/passwd", "UpdateCheckError: L不是有效的绝对 URL"},
      // No authority: a URL parser may take the first path segment for the host.
      {"https:///x", "UpdateCheckError: L不是有效的绝对 URL"},
      {"https:///evil.com/a.exe", "UpdateCheckError: L不是有效的绝对 URL"},
      {"http:///127.0.0.1/x", "UpdateCheckError: L不是有效的绝对 URL"},
      {"https:/evil.com/a.exe", "UpdateCheckError: L不是有效的绝对 URL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typed_error_text([&] { check_update_url(c.url, "L"); }), c.result) << c.url;
  // The returned URL is the trimmed one, so callers should use the result and not their own input.
  EXPECT_EQ(check_update_url("  https://h.cn/m  ", "L"), "https://h.cn/m");
  EXPECT_TRUE(is_update_endpoint_configured("https://h.cn/m"));
  EXPECT_FALSE(is_update_endpoint_configured("https://updates.example.com/m"));
}

TEST(UpdateEndpoint, EnvironmentOverrideOnlyWhereAllowed) {
  // setenv and unsetenv need a null-terminated name, hence the std::string copy.
  const std::string env(UPDATE_ENDPOINT_ENV);
  // A value inherited from the shell would take the place of the configured URL in the next
  // checks.
  unsetenv(env.c_str());
  EXPECT_EQ(resolve_update_endpoint(" https://h.cn/m ", true), "https://h.cn/m");
  // A placeholder address gives an empty string, meaning no endpoint, and not an exception.
  EXPECT_EQ(resolve_update_endpoint("https://updates.example.com/m", true), "");
  setenv(env.c_str(), "http://127.0.0.1:9/m.json", 1);
  EXPECT_EQ(resolve_update_endpoint("https://h.cn/m", true), "http://127.0.0.1:9/m.json");
  // With the flag false the variable is ignored even though it still holds a valid loopback URL.
  EXPECT_EQ(resolve_update_endpoint("https://h.cn/m", false), "https://h.cn/m");
  setenv(env.c_str(), "", 1);  // set but empty switches the function off in a development run
  EXPECT_EQ(resolve_update_endpoint("https://h.cn/m", true), "");
  setenv(env.c_str(), "http://evil.cn/m.json", 1);
  EXPECT_EQ(resolve_update_endpoint("https://h.cn/m", true), "");
  // The variable belongs to the whole process. It has to go before the default resolution below is
  // checked, and before other tests run in the same process.
  unsetenv(env.c_str());
  // This release: placeholder host, so the default resolution is "disabled".
  EXPECT_EQ(resolve_update_endpoint(release_update_config().manifest_url), "");
}

TEST(UpdateTrustedHosts, NormalisedAndExact) {
  // The manifest's own host comes first, then the extra hosts in the order given. Names are
  // trimmed, put in lower case and lose a trailing dot before duplicates are dropped, so one URL
  // host and four extras come down to three names.
  EXPECT_EQ(
      trusted_hosts_for("https://Updates.Corvantis.CN./m",
                        std::vector<std::string>{" Mirror.Corvantis.NET ", "cdn.x.",
                                                 "mirror.corvantis.net", "updates.corvantis.cn"}),
      (std::vector<std::string>{"updates.corvantis.cn", "mirror.corvantis.net", "cdn.x"}));
  // An entry must be a bare host name: a path, a port or a bracketed IPv6 address is refused. The
  // entry " . " has nothing left once its spaces and trailing dot are gone, so it counts as empty.
  // One bad entry fails the call instead of being skipped.
  for (const char* bad : {"a/b", "h:443", "", " . ", "[::1]"})
    expect_error<UpdatePolicyError>(
        [&] { trusted_hosts_for("https://h.cn/m", std::vector<std::string>{bad}); },
        std::string("更新主机白名单配置无效：") + support::repr_text(bad));
  const std::vector<std::string> hosts{"h.cn"};
  // The URL's host is normalised before the comparison, but the match is exact: h.cn does not
  // cover its subdomain a.h.cn.
  check_trusted_host("https://H.CN./x.exe", hosts, "L");
  expect_error<UpdatePolicyError>([&] { check_trusted_host("https://a.h.cn/x", hosts, "L"); },
                                  "L跳转到了未授权主机：a.h.cn");
  expect_error<UpdatePolicyError>([&] { check_trusted_host("nonsense", hosts, "L"); },
                                  "L跳转到了未授权主机：(空)");
}

// A legacy manifest plus `extra` members (a JSON object's inner text, or "" for none), or, when
// `whole` is given, exactly that document.
support::Value manifest_doc(const std::string& extra, const std::string& root_url = "") {
  // The hash is in upper case so that the parse tests can see it come back in lower case.
  const std::string base = R"("version": "1.2.3", "url": ")" +
                           (root_url.empty() ? "https://h.cn/dl/Quorvel-Setup.exe" : root_url) +
                           R"(", "sha256": ")" + std::string(64, 'A') + "\"";
  // The extra members go last on purpose. When one repeats a base key, the tests rely on the
  // parser keeping the later value: with "version": "1.2" as the extra text, the document holds
  // two versions and the refusal must name 1.2.
  return support::parse_json("{" + base + (extra.empty() ? "" : ", " + extra) + "}");
}

TEST(UpdateManifestParse, LegacyAndFormalForms) {
  const UpdateManifest legacy = parse_manifest(manifest_doc(""));
  EXPECT_EQ(legacy.version, "1.2.3");
  EXPECT_EQ(legacy.sha256, std::string(64, 'a'));
  EXPECT_FALSE(legacy.size.has_value());
  EXPECT_EQ(legacy.channel, "stable");
  EXPECT_EQ(legacy.sequence, 0u);
  // Parsing leaves the host list empty; validate_manifest_policy fills it in.
  EXPECT_TRUE(legacy.trusted_hosts.empty());

  // Several values sit right at a limit. The size is exactly 2 GiB, the largest accepted, and the
  // minimum version equals the release version. The expiry's odd offset puts it at 03:04:06.5 UTC,
  // 1.5 seconds after publication, so the comparison has to apply both the offset's seconds and
  // the date.
  const UpdateManifest formal = parse_manifest(manifest_doc(
      R"("schema": 1, "product": "quorvel", "installer": {"url": "https://h.cn/a.EXE?x=1", "size": 2147483648}, "channel": " Beta ", "sequence": 12, "notes": " <b>n</b> ", "mandatory": true, "minimum_supported_version": "v1.2.3", "published_at": "2026-01-02T03:04:05Z", "expires_at": "2026-01-02T04:04:05.5+00:59:59", "manual_url": null)"));
  EXPECT_EQ(formal.url, "https://h.cn/a.EXE?x=1");  // url from the installer object, sha from root
  EXPECT_EQ(formal.sha256, std::string(64, 'a'));
  EXPECT_EQ(formal.size, 2147483648);
  EXPECT_EQ(formal.channel, "beta");
  EXPECT_EQ(formal.sequence, 12u);
  EXPECT_EQ(formal.notes, "<b>n</b>");
  EXPECT_TRUE(formal.mandatory);
  EXPECT_EQ(formal.manual_url, "");
  // The time is kept as written, not converted to UTC.
  EXPECT_EQ(formal.expires_at, "2026-01-02T04:04:05.5+00:59:59");
}

TEST(UpdateManifestParse, RefusalsInOrder) {
  // Each row adds members to an otherwise valid legacy manifest. Types are strict: true and 1.0 do
  // not pass as the integer 1, and a null size under schema 1 counts as missing. The .exe rule
  // looks at the URL's path, so a.msi?f=a.exe is refused. In the expiry row, 10:00 at +08:00 is
  // 02:00 UTC, equal to the expiry, and equal is not later.
  const struct {
    std::string extra;
    std::string error;
  } cases[] = {
      {R"("schema": 1)", "正式更新清单必须包含 product 字段"},
      {R"("schema": 1, "product": "Quorvel")", "正式更新清单必须包含 installer.size 字段"},
      {R"("schema": 1, "product": "Quorvel", "size": null)",
       "正式更新清单必须包含 installer.size 字段"},
      {R"("schema": true)", "不支持的更新清单 schema：True"},
      {R"("schema": "1")", "不支持的更新清单 schema：'1'"},
      {R"("schema": 2)", "不支持的更新清单 schema：2"},
      {R"("schema": 1.0)", "不支持的更新清单 schema：1.0"},
      {R"("schema": null)", "不支持的更新清单 schema：None"},
      {R"("product": "Other")", "更新清单产品不匹配：Other"},
      {R"("product": 5)", "更新清单 product 字段必须是字符串"},
      {R"("installer": null)", "更新清单 installer 字段必须为对象"},
      {R"("version": "1.2")", "版本号必须为 major.minor.patch：'1.2'"},
      {R"("version": null)", "版本号必须为 major.minor.patch：''"},
      {R"("version": ")" + std::string(41, '1') + "\"", "更新清单 version 字段过长"},
      {R"("url": "https://h.cn/a.msi")", "安装程序地址必须指向 .exe 文件"},
      {R"("url": "https://h.cn/a.msi?f=a.exe")", "安装程序地址必须指向 .exe 文件"},
      {R"("url": "http://h.cn/a.exe")", "安装程序地址必须使用 HTTPS"},
      {R"("sha256": "abc")", "更新清单 installer.sha256 字段无效"},
      {R"("sha256": ")" + std::string(64, 'g') + "\"", "更新清单 installer.sha256 字段无效"},
      {R"("sha256": ")" + std::string(65, 'a') + "\"", "更新清单 installer.sha256 字段过长"},
      {R"("size": 0)", "更新清单 installer.size 超出允许范围"},
      {R"("size": -5)", "更新清单 installer.size 超出允许范围"},
      {R"("size": 2147483649)", "更新清单 installer.size 超出允许范围"},
      {R"("size": "5")", "更新清单 installer.size 字段必须是整数"},
      {R"("size": 5.0)", "更新清单 installer.size 字段必须是整数"},
      {R"("size": true)", "更新清单 installer.size 字段必须是整数"},
      {R"("notes": 1)", "更新清单 notes 字段必须是字符串"},
      {R"("published_at": "2026-01-02")", "更新清单 published_at 字段必须包含时区"},
      {R"("published_at": "2026-01-02T10:00:00")", "更新清单 published_at 字段必须包含时区"},
      {R"("published_at": "yesterday")", "更新清单 published_at 字段必须是 ISO 8601 时间"},
      {R"("expires_at": "2026-02-30T00:00:00Z")", "更新清单 expires_at 字段必须是 ISO 8601 时间"},
      {R"("published_at": "2026-01-02T10:00:00+08:00", "expires_at": "2026-01-02T02:00:00Z")",
       "更新清单 expires_at 必须晚于 published_at"},
      {R"("manual_url": "http://h.cn/notes")", "手动下载地址必须使用 HTTPS"},
      {R"("channel": null)", "更新清单 channel 字段无效：''"},
      {R"("channel": "nightly")", "更新清单 channel 字段无效：'nightly'"},
      {R"("sequence": -1)", "更新清单 sequence 字段必须是非负整数"},
      {R"("sequence": 1.0)", "更新清单 sequence 字段必须是非负整数"},
      {R"("sequence": true)", "更新清单 sequence 字段必须是非负整数"},
      {R"("sequence": 10000000000000000000)", "更新清单 sequence 字段必须是非负整数"},
      {R"("sequence": 18446744073709551616)", "更新清单 sequence 字段必须是非负整数"},
      {R"("sequence": -99999999999999999999)", "更新清单 sequence 字段必须是非负整数"},
      {R"("minimum_supported_version": "1.2.4")",
       "更新清单 minimum_supported_version 不得高于发布版本"},
      {R"("minimum_supported_version": "x")", "版本号必须为 major.minor.patch：'x'"},
      {R"("mandatory": "yes")", "更新清单 mandatory 字段必须是布尔值"},
      {R"("mandatory": null)", "更新清单 mandatory 字段必须是布尔值"},
  };
  for (const auto& c : cases)
    expect_error<UpdateCheckError>([&] { parse_manifest(manifest_doc(c.extra)); }, c.error);
  expect_error<UpdateCheckError>([&] { parse_manifest(support::parse_json("[]")); },
                                 "更新清单格式无效（根节点必须为对象）");
  // The sequence may exceed the signed 64-bit maximum but stops at 19 digits. 9999999999999999999
  // is accepted here, while 10000000000000000000 is refused in the table above, although it would
  // still fit in an unsigned 64-bit integer.
  EXPECT_EQ(parse_manifest(manifest_doc(R"("sequence": 9223372036854775807)")).sequence,
            9223372036854775807u);
  EXPECT_EQ(parse_manifest(manifest_doc(R"("sequence": 9999999999999999999)")).sequence,
            9999999999999999999u);
  // One second past the equal times refused in the table is enough.
  EXPECT_EQ(
      parse_manifest(
          manifest_doc(
              R"("published_at": "2026-01-02T10:00:00+08:00", "expires_at": "2026-01-02T02:00:01Z")"))
          .expires_at,
      "2026-01-02T02:00:01Z");
}

TEST(UpdateManifestPolicy, ChannelHostsAndExpiry) {
  const auto t = [](const char* iso) {
    std::tm tm{};
    strptime(iso, "%Y-%m-%dT%H:%M:%S", &tm);
    // timegm reads the fields as UTC; mktime would shift the expiry checks by the machine's time
    // zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  // Installer and notes page are both on cdn.cn while the manifest comes from h.cn, so the extra
  // host list decides whether they pass.
  UpdateManifest m = parse_manifest(manifest_doc(
      R"("expires_at": "2026-03-01T00:00:00+00:00", "manual_url": "https://cdn.cn/notes")",
      "https://cdn.cn/a.exe"));
  const std::vector<std::string> extra{"cdn.cn"};
  const UpdateManifest ok =
      validate_manifest_policy(m, "https://h.cn/m.json", "stable", extra, t("2026-02-28T23:59:59"));
  EXPECT_EQ(ok.trusted_hosts, (std::vector<std::string>{"h.cn", "cdn.cn"}));
  expect_error<UpdatePolicyError>(
      [&] {
        // The expiry instant itself already counts as expired; one second earlier, above, was
        // still accepted.
        validate_manifest_policy(m, "https://h.cn/m.json", "stable", extra,
                                 t("2026-03-01T00:00:00"));
      },
      "更新清单已过期，请联系软件支持人员");
  expect_error<UpdatePolicyError>(
      [&] {
        validate_manifest_policy(m, "https://h.cn/m.json", "stable", std::vector<std::string>{});
      },
      "安装程序地址跳转到了未授权主机：cdn.cn");
  // The local channel is trimmed and put in lower case before the comparison, so the message says
  // beta.
  expect_error<UpdatePolicyError>(
      [&] { validate_manifest_policy(m, "https://h.cn/m.json", " BETA ", extra); },
      "更新清单通道不匹配：需要 beta，收到 stable");
  expect_error<UpdatePolicyError>(
      [&] { validate_manifest_policy(m, "https://h.cn/m.json", "nightly", extra); },
      "本地更新通道配置无效：'nightly'");
  // With the installer moved to the manifest's own host, its check passes and the notes page on
  // cdn.cn is the one left to be refused.
  m.url = "https://h.cn/a.exe";
  expect_error<UpdatePolicyError>(
      [&] {
        validate_manifest_policy(m, "https://h.cn/m.json", "stable", std::vector<std::string>{});
      },
      "版本公告地址跳转到了未授权主机：cdn.cn");
}

TEST(ManifestSignature, Table) {
  const TestSigner signer("k1");
  const TestSigner other("k2");
  const std::string manifest = R"({"version": "1.0.0"})";
  const std::string good_sig = support::base64_encode(signer.raw_signature(manifest));
  const auto sig_file = [](const std::string& members) { return "{" + members + "}"; };
  const std::string head = R"("schema": 1, "algorithm": "ed25519", )";
  ManifestKeyTexts keys = signer.key_set();
  // This unusable key stays in the set for the successful checks below, which shows that a key
  // text is decoded only when a signature file names it.
  keys.emplace_back("broken", "not base64!");
  // A second valid key lets the table claim k2 for a signature made by k1, so the failure comes
  // from verification and not from an unknown id.
  keys.emplace_back(other.key_id(), other.public_key_base64());

  EXPECT_EQ(verify_detached_manifest(manifest, signer.signature_file(manifest), keys), "k1");
  EXPECT_EQ(verify_detached_manifest(
                manifest, sig_file(head + R"("key_id": "  k1 ", "signature": ")" + good_sig + "\""),
                keys),
            "k1");
  // Keys that were loaded beforehand give the same result as key texts.
  EXPECT_EQ(verify_detached_manifest(manifest, signer.signature_file(manifest),
                                     load_manifest_public_keys(signer.key_set())),
            "k1");

  std::vector<std::uint8_t> raw = signer.raw_signature(manifest);
  // Signatures of 63 and 65 bytes, both valid Base64, so the length check is what refuses them.
  std::vector<std::uint8_t> short_sig(raw.begin(), raw.end() - 1), long_sig = raw;
  long_sig.push_back(0);
  std::string spaced = good_sig;
  // The decoder must be strict: one that skipped spaces would recover the good signature and
  // accept the file.
  spaced.insert(4, " ");
  std::string url_safe = good_sig;
  // The character - belongs to the URL-safe Base64 alphabet, not the standard one.
  url_safe[5] = '-';

  // The signature covers exact bytes, not JSON meaning: one trailing space, or the same object
  // without the space after its colon, fails verification. The algorithm name is case-sensitive,
  // an absent signature is reported as a wrong length, and a byte order mark before the JSON makes
  // the file unreadable.
  const struct {
    std::string manifest, sig, error;
  } cases[] = {
      {manifest,
       R"({"schema": 1, "algorithm": "Ed25519", "key_id": "k1", "signature": ")" + good_sig + "\"}",
       "更新清单签名算法必须是 ed25519"},
      {manifest, sig_file(head + R"("key_id": "", "signature": ")" + good_sig + "\""),
       "更新清单使用了未知签名密钥：(空)"},
      {manifest, sig_file(head + R"("signature": ")" + good_sig + "\""),
       "更新清单使用了未知签名密钥：(空)"},
      {manifest, sig_file(head + R"("key_id": "k9", "signature": ")" + good_sig + "\""),
       "更新清单使用了未知签名密钥：k9"},
      {manifest, sig_file(head + R"("key_id": "broken", "signature": ")" + good_sig + "\""),
       "更新清单公钥 'broken' 不是有效 Base64"},
      {manifest,
       sig_file(head + R"("key_id": "k1", "signature": ")" + support::base64_encode(short_sig) +
                "\""),
       "Ed25519 更新清单签名必须是 64 字节"},
      {manifest,
       sig_file(head + R"("key_id": "k1", "signature": ")" + support::base64_encode(long_sig) +
                "\""),
       "Ed25519 更新清单签名必须是 64 字节"},
      {manifest, sig_file(head + R"("key_id": "k1", "signature": ")" + spaced + "\""),
       "更新清单签名不是有效 Base64"},
      {manifest, sig_file(head + R"("key_id": "k1", "signature": ")" + url_safe + "\""),
       "更新清单签名不是有效 Base64"},
      {manifest, sig_file(head + R"("key_id": "k1")"), "Ed25519 更新清单签名必须是 64 字节"},
      {manifest + " ", signer.signature_file(manifest), "更新清单数字签名验证失败"},
      {R"({"version":"1.0.0"})", signer.signature_file(manifest), "更新清单数字签名验证失败"},
      {R"({"version": "1.0.1"})", signer.signature_file(manifest), "更新清单数字签名验证失败"},
      {manifest, sig_file(head + R"("key_id": "k2", "signature": ")" + good_sig + "\""),
       "更新清单数字签名验证失败"},
      {manifest, R"({"algorithm": "ed25519"})", "更新清单签名 schema 无效"},
      {manifest, R"({"schema": true, "algorithm": "ed25519"})", "更新清单签名 schema 无效"},
      {manifest, "[1]", "更新清单签名 schema 无效"},
      {manifest, "\xEF\xBB\xBF" + signer.signature_file(manifest),
       "更新清单签名文件不是有效的 UTF-8 JSON"},
      {manifest, "{\"schema\": 1, \"x\": \"\xFF\"}", "更新清单签名文件不是有效的 UTF-8 JSON"},
      {manifest, "", "更新清单签名文件不是有效的 UTF-8 JSON"},
  };
  for (const auto& c : cases)
    expect_error<ManifestSignatureError>([&] { verify_detached_manifest(c.manifest, c.sig, keys); },
                                         c.error);
}

TEST(ManifestSignature, KeyLoading) {
  const TestSigner signer;
  const std::string key = signer.public_key_base64();
  // Dropping four Base64 characters removes three bytes, leaving 29 that still decode, so the
  // length check is reached. That row's message shows the id as 'k', already trimmed.
  const struct {
    std::string id, value, error;
  } cases[] = {
      {"  ", key, "更新清单公钥 key_id 无效"},
      {std::string(129, 'k'), key, "更新清单公钥 key_id 无效"},
      {" k ", key.substr(4), "更新清单公钥 'k' 必须是 32 字节"},
      {"k", key + " ", "更新清单公钥 'k' 不是有效 Base64"},
  };
  for (const auto& c : cases)
    expect_error<ManifestSignatureError>(
        [&] {
          load_manifest_public_keys({{c.id, c.value}});
        },
        c.error);
  // 128 characters is the longest id accepted; the table refuses 129.
  EXPECT_EQ(load_manifest_public_keys({{std::string(128, 'k'), key}}).size(), 1u);
}

TEST(PublisherCheck, FingerprintsAndReplaceableSteps) {
  const std::string fp(64, 'c');
  // Colons and spaces are dropped and letters put in lower case before the length is judged: AB,
  // CD and sixty E make 64 hex digits.
  EXPECT_EQ(normalize_certificate_fingerprints({"AB:CD " + std::string(60, 'E'), fp}),
            (std::set<std::string>{"abcd" + std::string(60, 'e'), fp}));
  expect_error<AuthenticodeVerificationError>(
      [&] {
        // One entry that is a digit short fails the whole list, even beside a good one.
        normalize_certificate_fingerprints({fp, std::string(63, 'a')});
      },
      "批准的代码签名证书 SHA-256 指纹无效");

  TempDir dir;
  const auto exe = dir / "Setup.exe";
  // Two bytes are enough because the trust step and the fingerprint reader are both replaced
  // below, so no real signature is read.
  testing::write_file(exe, "MZ");
  std::filesystem::path trusted;
  const AuthenticodeTrustStep trust = [&](const std::filesystem::path& p) { trusted = p; };
  const SignerFingerprintReader reader = [&](const std::filesystem::path&) {
    return std::string(64, 'C');
  };
  // The approved entry has a colon and the reader answers in upper case, so a match needs both
  // sides normalised. The result is the normalised fingerprint.
  EXPECT_EQ(verify_authenticode_publisher(exe, {"CC:" + std::string(62, 'c')}, trust, reader), fp);
  // The trust step receives the canonical path, not the path as the caller wrote it.
  EXPECT_EQ(trusted, std::filesystem::canonical(exe));

  const struct {
    std::vector<std::string> approved;
    std::filesystem::path path;
    // When false, the call leaves out both replacement steps and uses the built-in ones, which
    // refuse to run outside Windows; that row's expected error therefore depends on the platform.
    bool steps;
    std::string error;
  } cases[] = {
      {{}, exe, true, "尚未配置批准的代码签名证书指纹"},
      {{fp}, dir / "missing.exe", true, "更新安装程序不存在"},
      {{fp}, dir.path(), true, "更新安装程序不存在"},
      {{std::string(64, 'd')}, exe, true, "安装程序签名有效，但发布者证书不在批准列表中"},
      {{fp}, exe, false, "Authenticode 验证仅支持 Windows"},
  };
  for (const auto& c : cases)
    expect_error<AuthenticodeVerificationError>(
        [&] {
          if (c.steps)
            verify_authenticode_publisher(c.path, c.approved, trust, reader);
          else
            verify_authenticode_publisher(c.path, c.approved);
        },
        c.error);
  // The fingerprint is approved here, so the refusal can only come from the trust step, whose
  // error must reach the caller unchanged.
  const AuthenticodeTrustStep refuse = [](const std::filesystem::path&) {
    throw AuthenticodeVerificationError(
        "Windows 不信任更新安装程序的 Authenticode 签名（0x800B0100）");
  };
  expect_error<AuthenticodeVerificationError>(
      [&] { verify_authenticode_publisher(exe, {fp}, refuse, reader); },
      "Windows 不信任更新安装程序的 Authenticode 签名（0x800B0100）");
}

}  // namespace
}  // namespace dlpc900
