// The manifest fetch and the installer download against a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>

#include "dlpc900/support/hashing.hpp"
#include "dlpc900/update_security.hpp"
#include "test_support.hpp"
#include "update_fixtures.hpp"

namespace dlpc900 {
namespace {

using testing::expect_error;
using testing::HttpTestServer;
using testing::read_file;
using testing::ScriptedResponse;
using testing::serve_signed;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// The real client, given a short overall deadline in place of the one each request asks for.
class ShortDeadlineClient : public HttpsClient {
 public:
  // asked_s is the deadline the code under test is expected to put in its request, and deadline_s
  // is the one the transfer really runs with, both in seconds.
  ShortDeadlineClient(double asked_s, double deadline_s)
      : asked_s_(asked_s), deadline_s_(deadline_s) {}
  void get(const HttpsRequest& request,
           const std::function<void(const HttpsResponseHead&)>& on_head,
           const std::function<bool(std::string_view)>& on_body) override {
    // Swapping the deadline would hide a wrong one from the caller, so the value asked for is
    // checked here first. The expectation runs for each request that passes through, the manifest
    // and its signature alike.
    EXPECT_EQ(request.deadline_s, asked_s_) << request.url;
    // The request arrives const, so the shorter deadline goes into a copy; the URL and the other
    // fields reach the real client unchanged.
    HttpsRequest shorter = request;
    shorter.deadline_s = deadline_s_;
    inner_.get(shorter, on_head, on_body);
  }

 private:
  double asked_s_;
  double deadline_s_;
  CurlHttpsClient inner_;
};

// Ten bytes a second: never slow enough for the per-wait time-out, and the body takes minutes.
constexpr int kTrickleMs = 100;

// Googletest builds a new fixture for each test, so keys, routes and the list of recorded requests
// start fresh and the request counts below need no reset.
class ManifestFetch : public ::testing::Test {
 protected:
  FetchManifestOptions options() const {
    FetchManifestOptions o;
    o.public_keys = signer_.key_set();
    o.expected_channel = "stable";
    o.allowed_hosts = std::vector<std::string>{};
    return o;
  }
  std::string manifest() const {
    // No test in this fixture downloads the installer, so its URL has no route. The last argument
    // stands for the installer's content, from which the size in the manifest comes.
    return testing::manifest_json("1.4.0", server_.url("/dl/Quorvel-v1.4.0-Setup.exe"), "MZ-1.4.0");
  }

  TestSigner signer_;
  HttpTestServer server_;
};

TEST_F(ManifestFetch, SignedManifestWithExactlyTheFourHeaders) {
  serve_signed(server_, signer_, "/m.json", manifest());
  const UpdateManifest m = fetch_manifest(server_.url("/m.json"), options());
  EXPECT_EQ(m.version, "1.4.0");
  // "MZ-1.4.0" is 8 bytes long.
  EXPECT_EQ(m.size, 8);
  // The options named no host, so this one entry was derived during the fetch.
  EXPECT_EQ(m.trusted_hosts, std::vector<std::string>{"127.0.0.1"});

  const auto requests = server_.requests();
  // ASSERT rather than EXPECT, because requests[1] is read next and would be out of range if the
  // signature had not been fetched.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/m.json.sig");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    std::vector<std::string> lines;
    for (const auto& [k, v] : r.headers) lines.push_back(k + ": " + v);
    // The whole list is compared in order, so a header added by the HTTP library, a missing one or
    // a changed order fails the test, not just a wrong value. Host carries the port because the
    // server does not listen on the default one.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Host: 127.0.0.1:" + std::to_string(server_.port()),
                         "Accept: application/json, application/octet-stream;q=0.9, */*;q=0.1",
                         "Accept-Encoding: identity", "Cache-Control: no-cache",
                         "User-Agent: Quorvel-Updater/1"}));
  }
}

// Each limit is tested with input that is otherwise acceptable, so the size is the one thing left
// to object to.
TEST_F(ManifestFetch, SizeLimitIsCheckedBeforeTheSignature) {
  std::string body = manifest();
  // Exactly at the limit, which must still be accepted; the push_back further down makes it one
  // byte too long.
  body.resize(MAX_MANIFEST_BYTES, ' ');  // trailing white space keeps it valid JSON
  serve_signed(server_, signer_, "/m.json", body);
  EXPECT_EQ(fetch_manifest(server_.url("/m.json"), options()).version, "1.4.0");

  body.push_back(' ');
  // The oversized body is signed as well. A signature error would therefore mean the checks ran in
  // the wrong order.
  serve_signed(server_, signer_, "/big.json", body);
  expect_error<UpdateCheckError>([&] { fetch_manifest(server_.url("/big.json"), options()); },
                                 "更新清单超过大小限制");
  // The newest request is still the manifest itself: the fetch gave up without asking for
  // /big.json.sig.
  EXPECT_EQ(server_.requests().back().target, "/big.json");

  // The signature is a real one for this manifest, padded with spaces to 8193 bytes, one more than
  // 8 KiB. The subtraction below is unsigned, so it relies on the signature text being shorter
  // than that.
  std::string sig = signer_.signature_file(manifest());
  server_.route("/s.json", ScriptedResponse{.body = manifest()});
  server_.route("/s.json.sig", ScriptedResponse{.body = sig + std::string(8193 - sig.size(), ' ')});
  expect_error<UpdateCheckError>([&] { fetch_manifest(server_.url("/s.json"), options()); },
                                 "更新清单签名超过大小限制");
}

TEST_F(ManifestFetch, RedirectsAreCheckedBeforeTheyAreFollowed) {
  HttpTestServer other;
  // The second server offers a correctly signed manifest too. Had the redirect been followed, the
  // fetch could have succeeded, so the refusal must come from the host check.
  serve_signed(other, signer_, "/m.json", manifest());
  serve_signed(server_, signer_, "/m.json", manifest());
  // A hop to another host is refused, and that host never hears of it.
  server_.route("/away.json", ScriptedResponse::redirect(other.url("/m.json", "localhost")));
  expect_error<UpdatePolicyError>([&] { fetch_manifest(server_.url("/away.json"), options()); },
                                  "更新清单最终地址跳转到了未授权主机：localhost");
  // Plain HTTP is accepted for the loopback server used here but not for this address, which lies
  // in a range reserved for documentation. The scheme is reported, not the unknown host.
  server_.route("/plain.json", ScriptedResponse::redirect("http://192.0.2.7/m.json"));
  expect_error<UpdateCheckError>([&] { fetch_manifest(server_.url("/plain.json"), options()); },
                                 "更新清单最终地址必须使用 HTTPS");
  // Checking the final address after the transfer would give the same error texts, but the count
  // would then be above zero.
  EXPECT_EQ(other.request_count(), 0u);

  // Five hops on the trusted host are followed, a sixth is not.
  for (int i = 1; i <= 6; ++i)
    server_.route("/hop" + std::to_string(i),
                  ScriptedResponse::redirect(i == 1 ? "/m.json" : "/hop" + std::to_string(i - 1),
                                             i % 2 ? 301 : 307));
  FetchManifestOptions o = options();
  // Set explicitly because the default name is the manifest's address with .sig added, and the
  // /hop routes have no signature beside them.
  o.signature_url = server_.url("/m.json.sig");
  // /hop5 leads through /hop4, /hop3, /hop2 and /hop1 to /m.json, which makes five redirects,
  // alternating between 301 and 307. Starting at /hop6 adds the sixth.
  EXPECT_EQ(fetch_manifest(server_.url("/hop5"), o).version, "1.4.0");
  expect_error<UpdateCheckError>([&] { fetch_manifest(server_.url("/hop6"), o); },
                                 "无法获取更新清单：too many redirects (more than 5)");
}

TEST_F(ManifestFetch, FailuresAndTheirTexts) {
  // The reason phrase is deliberately odd: the expected text holds the status code alone, so
  // nothing the server words itself gets into the message.
  server_.route("/500.json", ScriptedResponse{.status = 500, .reason = "Oops"});
  expect_error<UpdateCheckError>([&] { fetch_manifest(server_.url("/500.json"), options()); },
                                 "更新服务器返回 HTTP 500");
  // No route is set for /nosig.json.sig, so the test server answers it with 404. The error names
  // the signature server, to tell it from a missing manifest.
  server_.route("/nosig.json", ScriptedResponse{.body = manifest()});
  expect_error<UpdateCheckError>([&] { fetch_manifest(server_.url("/nosig.json"), options()); },
                                 "更新清单签名服务器返回 HTTP 404");
  // An empty key set fails first, even for a malformed manifest.
  serve_signed(server_, signer_, "/bad.json", "not json");
  // The body behind /bad.json is not JSON, yet the missing keys are what must be reported. The
  // same address with keys, just below, gives the parse error.
  FetchManifestOptions no_keys = options();
  no_keys.public_keys = ManifestKeyTexts{};
  expect_error<ManifestSignatureError>([&] { fetch_manifest(server_.url("/bad.json"), no_keys); },
                                       "尚未配置更新清单验证公钥");
  expect_error<UpdateCheckError>(
      [&] { fetch_manifest(server_.url("/bad.json"), options()); },
      "更新清单不是有效的 UTF-8 JSON：Expecting value: line 1 column 1 (char 0)");
  serve_signed(server_, signer_, "/bom.json", "\xEF\xBB\xBF" + manifest());
  // Only the start of the message is compared, as rfind(text, 0) looks for a match at position 0
  // and nowhere else. The detail after the colon is left open.
  EXPECT_EQ(testing::error_text<UpdateCheckError>([&] {
              fetch_manifest(server_.url("/bom.json"), options());
            }).rfind("更新清单不是有效的 UTF-8 JSON：", 0),
            0u);
  server_.route("/forged.json", ScriptedResponse{.body = manifest()});
  // A genuine signature by the right key, but over "{}" instead of the body served. It is well
  // formed, so the failure can come only from verifying it against the content.
  server_.route("/forged.json.sig", ScriptedResponse{.body = signer_.signature_file("{}")});
  expect_error<ManifestSignatureError>(
      [&] { fetch_manifest(server_.url("/forged.json"), options()); }, "更新清单数字签名验证失败");

  // Nothing listens on port 1.
  const std::string text = testing::error_text<UpdateCheckError>(
      [&] { fetch_manifest("http://127.0.0.1:1/m.json", options()); });
  // What follows the prefix is the HTTP library's own wording for a refused connection, so it is
  // not pinned; it is printed if the check fails.
  EXPECT_EQ(text.rfind("无法获取更新清单：", 0), 0u) << text;
}

TEST_F(ManifestFetch, ATricklingServerMeetsTheOverallDeadline) {
  // The 2000 spaces alone take 200 seconds at one byte per 100 ms, far beyond the one-second
  // deadline used here, and leave the JSON valid.
  const std::string body = manifest() + std::string(2000, ' ');
  server_.route("/slow.json", ScriptedResponse{.body = body, .trickle_interval_ms = kTrickleMs});
  server_.route("/slow.json.sig", ScriptedResponse{.body = signer_.signature_file(body)});
  server_.route("/slowsig.json", ScriptedResponse{.body = body});
  // Here the manifest arrives at once and the signature trickles, which shows that the second
  // request has an overall deadline of its own.
  server_.route("/slowsig.json.sig", ScriptedResponse{.body = signer_.signature_file(body),
                                                      .trickle_interval_ms = kTrickleMs});
  FetchManifestOptions o = options();
  // Both requests must ask for MANIFEST_DEADLINE_S; the wrapper then cuts each of them to one
  // second so that the test ends quickly.
  o.client = std::make_shared<ShortDeadlineClient>(MANIFEST_DEADLINE_S, 1.0);
  const std::pair<const char*, const char*> cases[] = {
      {"/slow.json", "无法获取更新清单：Operation timed out after "},
      {"/slowsig.json", "无法获取更新清单签名：Operation timed out after "},
  };
  for (const auto& [path, error] : cases) {
    // The init-capture copies path into a variable of its own, since not every compiler lets a
    // lambda capture a structured binding directly.
    const std::string text = testing::error_text<UpdateCheckError>(
        [&, path = path] { fetch_manifest(server_.url(path), o); });
    // The message goes on with the elapsed milliseconds and byte counts, which differ from run to
    // run, so only its start is compared.
    EXPECT_EQ(text.rfind(error, 0), 0u) << text;
  }
}

TEST(ManifestFetchTls, TrustedThroughTheTestAuthorityOnly) {
  TestSigner signer;
  HttpTestServer server(HttpTestServer::Options{.tls = true});
  serve_signed(server, signer, "/m.json",
               testing::manifest_json("2.0.0", server.url("/Setup.exe"), "bytes"));
  FetchManifestOptions o;
  o.public_keys = signer.key_set();
  o.expected_channel = "stable";
  o.allowed_hosts = std::vector<std::string>{};
  // The test server's certificate is issued by its own authority, which no system store knows.
  // Naming that authority's file is what lets the handshake succeed.
  o.client = std::make_shared<CurlHttpsClient>(
      CurlHttpsClient::Options{.ca_file = server.ca_file().string()});
  EXPECT_EQ(fetch_manifest(server.url("/m.json"), o).url, server.url("/Setup.exe"));
  EXPECT_EQ(server.request_count(), 2u);

  // The same server, keys and manifest with a default client: the authority is the only
  // difference, so the failure shows that certificate checking is on by default.
  o.client = std::make_shared<CurlHttpsClient>();
  const std::string text =
      testing::error_text<UpdateCheckError>([&] { fetch_manifest(server.url("/m.json"), o); });
  EXPECT_EQ(text.rfind("无法获取更新清单：SSL certificate problem", 0), 0u) << text;
  // Still the two requests of the successful fetch. The handshake failed before any HTTP request
  // was sent.
  EXPECT_EQ(server.request_count(), 2u);
}

// ---- Installer download ----

std::string installer_bytes(std::size_t n, unsigned seed = 1) {
  // The standard fixes the output of mt19937 for a given seed, so the content and its hash are the
  // same on every platform and in every run. Each draw gives 32 bits, of which the cast keeps the
  // low eight.
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Holds a manifest that matches the served file exactly. Tests copy it and spoil one field, or
// replace the route, so that each failure has a single cause.
class InstallerDownload : public ::testing::Test {
 protected:
  // 787,432 bytes: three full chunks of 262,144 and a last one of 1000, so the handling of a
  // partial final chunk is covered too.
  InstallerDownload() : bytes_(installer_bytes(3 * 262'144 + 1000)) {
    server_.route("/Setup.exe", ScriptedResponse{.body = bytes_});
    manifest_.version = "1.4.0";
    manifest_.url = server_.url("/Setup.exe");
    manifest_.sha256 = support::sha256_hex(std::string_view(bytes_));
    manifest_.size = static_cast<std::int64_t>(bytes_.size());
    manifest_.trusted_hosts = {"127.0.0.1"};
    // The version directory is not created here, so the download has to make it.
    dest_ = dir_ / "1.4.0" / "Quorvel-v1.4.0-Setup.exe";
  }
  // Starts with an empty report list, so reports_ describes the latest call alone. Without a
  // cancel flag the callback answers false each time.
  std::filesystem::path download(const UpdateManifest& m, std::atomic<bool>* cancel = nullptr) {
    reports_.clear();
    return download_installer(
        m, dest_, [&](std::int64_t r, std::int64_t t) { reports_.emplace_back(r, t); },
        [cancel] { return cancel && cancel->load(); });
  }
  // Lists every name beside the destination, temporary files included. Passing an error_code makes
  // a directory that does not exist yet give an empty list instead of an exception.
  std::vector<std::string> left() const {
    std::error_code ec;
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dest_.parent_path(), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  HttpTestServer server_;
  TempDir dir_;
  std::string bytes_;
  UpdateManifest manifest_;
  std::filesystem::path dest_;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports_;
};

TEST_F(InstallerDownload, StreamsVerifiesAndReusesWithoutARequest) {
  EXPECT_EQ(download(manifest_), dest_);
  // Compared inside EXPECT_TRUE so that a mismatch does not print several hundred kilobytes of
  // binary data.
  EXPECT_TRUE(read_file(dest_) == bytes_);
  const auto total = static_cast<std::int64_t>(bytes_.size());
  EXPECT_EQ(reports_.front(), std::make_pair(std::int64_t{0}, total));
  EXPECT_EQ(reports_.size(), 5u);  // the start, then one per 256 KiB chunk
  EXPECT_EQ(reports_.back(), std::make_pair(total, total));
  // The temporary .part file has been renamed, not copied and left behind.
  EXPECT_EQ(left(), std::vector<std::string>{"Quorvel-v1.4.0-Setup.exe"});
  EXPECT_EQ(verify_installer(manifest_, dest_), dest_);

  download(manifest_);
  // The file already there matches the manifest, so no request goes out. The caller still gets one
  // report, with everything received, so a progress display can finish.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(reports_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{total, total}}));

  // Same length, other bytes: downloaded again, and the old file stays until it is replaced.
  std::string stale = bytes_;
  // One flipped bit keeps the length, so a reuse test based on size alone would wrongly accept
  // this file. Only the hash tells them apart.
  stale[10] ^= 1;
  write_file(dest_, stale);
  std::string seen_during_transfer;
  server_.route("/Setup.exe", [&](const testing::RecordedRequest&) {
    // Runs while the download waits for its answer, so it records what is on disk in mid-transfer.
    // Deleting the old file before fetching the new one would show here.
    seen_during_transfer = read_file(dest_);
    return ScriptedResponse{.body = bytes_};
  });
  download(manifest_);
  EXPECT_TRUE(seen_during_transfer == stale);
  EXPECT_TRUE(read_file(dest_) == bytes_);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(InstallerDownload, DestinationExtension) {
  // An upper-case extension is accepted, so the comparison ignores case.
  dest_ = dir_ / "Setup.EXE";
  EXPECT_EQ(download(manifest_), dest_);
  dest_ = dir_ / "Setup.msi";
  expect_error<UpdateCheckError>([&] { download(manifest_); },
                                 "安装程序保存路径必须使用 .exe 扩展名");
  EXPECT_TRUE(reports_.empty());
  // The one request belongs to the .EXE download; the .msi path was refused before anything was
  // sent.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(InstallerDownload, RefusalsLeaveNoPartialFile) {
  const auto size = static_cast<std::int64_t>(bytes_.size());
  UpdateManifest wrong_hash = manifest_;
  // Well formed, 64 hexadecimal digits, but not the file's hash, so it is noticed only after the
  // whole download. "xyz" below is malformed and is refused before any byte arrives.
  wrong_hash.sha256 = std::string(64, '0');
  UpdateManifest bad_manifest_hash = manifest_;
  bad_manifest_hash.sha256 = "xyz";
  UpdateManifest away = manifest_;
  away.url = server_.url("/away.exe");
  HttpTestServer other;
  other.route("/Setup.exe", ScriptedResponse{.body = bytes_});
  server_.route("/away.exe", ScriptedResponse::redirect(other.url("/Setup.exe", "localhost")));
  UpdateManifest missing = manifest_;
  missing.url = server_.url("/missing.exe");
  UpdateManifest wrong_size = manifest_;
  // One byte less than the server sends. With no Content-Length to compare, the excess shows only
  // while the body is read.
  wrong_size.size = size - 1;

  const struct {
    const char* name;
    ScriptedResponse response;
    UpdateManifest manifest;
    std::string error;
    // Tells early refusals from late ones: false means the progress callback was not called even
    // for the start, true means that the transfer had begun.
    bool any_progress;
  } cases[] = {
      {"Content-Length above size",
       {.body = bytes_, .content_length = std::to_string(size + 1)},
       manifest_,
       "安装程序大小与更新清单不一致",
       false},
      {"invalid Content-Length",
       {.body = bytes_, .content_length = "12abc"},
       manifest_,
       "安装程序 Content-Length 无效",
       false},
      // libcurl refuses a negative length itself, still before any byte is written.
      {"negative Content-Length",
       {.body = bytes_, .content_length = "-1"},
       manifest_,
       "下载安装程序失败：Invalid Content-Length: value",
       false},
      {"huge Content-Length",
       {.body = bytes_, .content_length = "2147483649"},
       manifest_,
       "安装程序 Content-Length 超出允许范围",
       false},
      {"more bytes than size",
       {.body = bytes_, .omit_content_length = true},
       wrong_size,
       "安装程序大小与更新清单不一致",
       true},
      {"fewer bytes than size",
       {.body = bytes_.substr(1), .omit_content_length = true},
       manifest_,
       "安装程序大小与更新清单不一致",
       true},
      {"other bytes",
       {.body = bytes_},
       wrong_hash,
       "下载的安装程序 SHA-256 与更新清单不一致，已删除",
       true},
      {"manifest hash", {.body = bytes_}, bad_manifest_hash, "更新清单 SHA-256 无效", false},
      {"untrusted redirect",
       {.body = bytes_},
       away,
       "安装程序最终地址跳转到了未授权主机：localhost",
       false},
      {"HTTP status", {.body = bytes_}, missing, "下载服务器返回 HTTP 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect and 404 rows use addresses of their own in the manifest, so the response set
    // here plays no part in them.
    server_.route("/Setup.exe", c.response);
    // An old partial file must neither be continued nor end up in the result.
    write_file(dest_.string() + ".part", "left over from a crash");
    expect_error<UpdateCheckError>([&] { download(c.manifest); }, c.error);
    EXPECT_EQ(!reports_.empty(), c.any_progress);
    // Holds for the surplus row too: its manifest says size - 1, and the chunk that goes beyond it
    // must not be reported.
    for (const auto& [received, total] : reports_) EXPECT_LE(received, *c.manifest.size);
    // Both outcomes are allowed: a refusal before writing starts may leave the old .part
    // untouched, a later one removes it. The finished name must not exist in either case.
    EXPECT_TRUE(left().empty() ||
                left() == std::vector<std::string>{"Quorvel-v1.4.0-Setup.exe.part"})
        << left().size();
    EXPECT_FALSE(std::filesystem::exists(dest_));
    std::filesystem::remove(dest_.string() + ".part");
  }
  EXPECT_EQ(other.request_count(), 0u);

  // A body cut short of its Content-Length is a failed download.
  server_.route("/Setup.exe", ScriptedResponse{.body = bytes_.substr(0, 1000),
                                               .content_length = std::to_string(size)});
  // 1000 bytes arrive where 787,432 were announced. The HTTP library reports this as a transfer
  // error, before the length and hash checks get a say.
  const std::string text = testing::error_text<UpdateCheckError>([&] { download(manifest_); });
  EXPECT_EQ(text.rfind("下载安装程序失败：", 0), 0u) << text;
  EXPECT_TRUE(left().empty());
}

TEST_F(InstallerDownload, CancelAfterTheLastChunkLeavesNothing) {
  std::atomic<bool> cancel{false};
  const auto size = static_cast<std::int64_t>(bytes_.size());
  reports_.clear();
  expect_error<UpdateCancelled>(
      [&] {
        download_installer(
            manifest_, dest_,
            [&](std::int64_t received, std::int64_t) {
              // Sets the flag once the last byte has been reported. The download must ask again
              // after that point, or it would finish and leave an installer the user had
              // cancelled.
              if (received == size) cancel = true;
            },
            [&] { return cancel.load(); });
      },
      "已取消更新下载");
  EXPECT_TRUE(left().empty());
  // Asked before anything happens: no request at all.
  expect_error<UpdateCancelled>([&] { download(manifest_, &cancel); }, "已取消更新下载");
  // The flag is still set from the first part, so the second call stops at once and the count
  // stays at one.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(InstallerDownload, ATricklingServerMeetsTheDeadlineOrACancellation) {
  // Atomic because the server's handler sets it while the download polls it.
  std::atomic<bool> cancel{false};
  bool cancel_on_request = false;
  server_.route("/Setup.exe", [&](const testing::RecordedRequest&) {
    if (cancel_on_request) cancel = true;
    // Announces the full length but sends 3000 bytes, one every 100 ms, which would last five
    // minutes. Neither call below gets to the end of it.
    return ScriptedResponse{.body = bytes_.substr(0, 3000),
                            .content_length = std::to_string(bytes_.size()),
                            .trickle_interval_ms = kTrickleMs};
  });
  auto download_with = [&](double deadline_s) {
    // The empty progress argument shows that a caller may leave the callback out.
    download_installer(
        manifest_, dest_, {}, [&] { return cancel.load(); },
        std::make_shared<ShortDeadlineClient>(DOWNLOAD_DEADLINE_S, deadline_s));
  };
  const std::string text = testing::error_text<UpdateCheckError>([&] { download_with(1.0); });
  EXPECT_EQ(text.rfind("下载安装程序失败：Operation timed out after ", 0), 0u) << text;
  EXPECT_TRUE(left().empty());

  // A cancellation waits neither for a chunk that would take hours to arrive nor for the deadline.
  cancel_on_request = true;
  // The deadline is now long, so a cancellation noticed only at the next full chunk would run into
  // it and give a different error. A chunk of 262,144 bytes at ten a second would take over seven
  // hours.
  expect_error<UpdateCancelled>([&] { download_with(testing::kHangTimeoutS); }, "已取消更新下载");
  EXPECT_TRUE(left().empty());
}

TEST_F(InstallerDownload, LegacyManifestWithoutSizeOrLength) {
  UpdateManifest legacy = manifest_;
  legacy.size.reset();
  legacy.trusted_hosts.clear();  // the installer URL's own host
  server_.route("/Setup.exe", ScriptedResponse{.body = bytes_, .omit_content_length = true});
  download(legacy);
  // Neither the manifest nor the server states a length, so the total is reported as 0, meaning
  // unknown.
  for (const auto& [received, total] : reports_) EXPECT_EQ(total, 0);
  EXPECT_EQ(verify_installer(legacy, dest_), dest_);
  // A Content-Length of 0 counts as not stated: no early refusal, the total is the manifest's
  // size, and the empty body then fails the length check.
  std::filesystem::remove(dest_);
  server_.route("/Setup.exe", ScriptedResponse{.body = bytes_, .content_length = "0"});
  expect_error<UpdateIntegrityError>([&] { download(manifest_); }, "安装程序大小与更新清单不一致");
  EXPECT_EQ(reports_.front(), std::make_pair(std::int64_t{0}, *manifest_.size));
  EXPECT_TRUE(left().empty());
  // Without a size only the limits apply: an empty file is refused.
  write_file(dest_, "");
  // The empty file does not match the hash either, so this text also shows that the size limits
  // are checked before the hash.
  expect_error<UpdateIntegrityError>([&] { verify_installer(legacy, dest_); },
                                     "更新安装程序大小超出允许范围");
}

TEST_F(InstallerDownload, VerificationBeforeLaunch) {
  download(manifest_);
  std::string replaced = bytes_;
  // Changes the last byte and keeps the length, as a swapped file of equal size would, so only
  // reading the file to its end reveals it.
  replaced.back() ^= 0x55;
  write_file(dest_, replaced);
  UpdateManifest short_manifest = manifest_;
  // The file on disk has the wrong hash as well, yet the size must be reported: the cheap check
  // comes before the hashing.
  short_manifest.size = 5;
  UpdateManifest bad_hash = manifest_;
  // Valid hexadecimal, but too short for a SHA-256, so the manifest is blamed and not the file.
  bad_hash.sha256 = "00";
  const struct {
    UpdateManifest manifest;
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {manifest_, dest_, "更新安装程序 SHA-256 校验失败，文件可能已被替换"},
      {short_manifest, dest_, "更新安装程序大小与更新清单不一致"},
      {bad_hash, dest_, "更新清单 SHA-256 无效"},
      {manifest_, dir_ / "gone.exe", "已下载的更新安装程序不存在"},
      {manifest_, dir_.path(), "更新安装程序必须使用 .exe 扩展名"},
      {manifest_, dest_.string() + ".bak", "更新安装程序必须使用 .exe 扩展名"},
  };
  // The order of checks matters in the last row: the .bak file does not exist, but its extension
  // is what gets reported.
  for (const auto& c : cases)
    expect_error<UpdateIntegrityError>([&] { verify_installer(c.manifest, c.path); }, c.error);
}

}  // namespace
}  // namespace dlpc900
