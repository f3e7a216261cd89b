#include "dlpc900/remote_control.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/logging.hpp"
#include "raw_http_client.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using namespace std::chrono_literals;
using support::Map;
using support::Value;
using testing::connect_to;
using testing::expect_error;
using testing::parse_reply;
using testing::read_to_end;
using testing::refuses_connections;
using testing::Reply;
using testing::round_trip;
using testing::send_all;

const std::string kToken = "test-token-0123456789abcdef";

std::string http(std::string_view method, std::string_view path, std::string_view headers = "",
                 std::string_view body = "") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) +
         "\r\n" + std::string(body);
}

std::string auth(const std::string& token = kToken) {
  return "Authorization: Bearer " + token + "\r\n";
}

std::string post(std::string_view path, std::string_view body, const std::string& extra = "") {
  return http("POST", path,
              auth() + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool is_http_date(std::string_view d) {
  static const std::set<std::string_view> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const std::set<std::string_view> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto digits = [&](std::size_t at, std::size_t n) {
    return std::all_of(d.begin() + at, d.begin() + at + n,
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  return d.size() == 29 && days.count(d.substr(0, 3)) && d.substr(3, 2) == ", " && digits(5, 2) &&
         d[7] == ' ' && months.count(d.substr(8, 3)) && d[11] == ' ' && digits(12, 4) &&
         d[16] == ' ' && digits(17, 2) && d[19] == ':' && digits(20, 2) && d[22] == ':' &&
         digits(23, 2) && d.substr(25) == " GMT";
}

// The headers of every answer that the service writes, in their order.
void expect_fixed_headers(const Reply& r) {
  ASSERT_EQ(r.headers.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"Server", "QuorvelRemote/1 "},
      {"Date", r.headers[1].second},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Content-Length", std::to_string(r.body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"}};
  EXPECT_EQ(r.headers, fixed);
  EXPECT_TRUE(is_http_date(r.headers[1].second)) << r.headers[1].second;
}

bool is_uuid4(std::string_view id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "2026-12-13T20:34:56.789+08:00"
bool is_local_iso_ms(std::string_view t) {
  return t.size() == 29 && t[4] == '-' && t[10] == 'T' && t[19] == '.' &&
         (t[23] == '+' || t[23] == '-') && t[26] == ':';
}

int count_entries(const char* folder) {
  int n = 0;
  DIR* dir = ::opendir(folder);
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}
int thread_count() { return count_entries("/proc/self/task"); }
int descriptor_count() { return count_entries("/proc/self/fd"); }

// Waits for a fact that the system settles shortly after our own threads signalled their end
// (a finished thread leaves the task list a moment after its last instruction).
template <class F>
bool settles(F&& fact, std::chrono::milliseconds limit = testing::kHangTimeout) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fact()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Bytes the peer has not acknowledged yet: zero once everything sent has reached its socket.
int unacknowledged(int fd) {
  int n = -1;
  ::ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// Whether the server has answered (or closed) the connection: something waits to be read.
bool answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// ---- a server with recording sinks and a hand-set clock ----------------------------------

// The sinks share the recorder's ownership: request threads call the audit sink after the reply
// has gone out and are not waited for by stop(), so they may still run when a test has ended.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RemoteCommandRequest> commands;
  std::vector<RemoteAuditEvent> audits;

  RemoteControlServer::CommandSink command_sink() {
    return [self = shared_from_this()](const RemoteCommandRequest& r) {
      if (r.payload.contains("fail")) throw RuntimeError("dispatch refused");
      std::lock_guard lock(self->mutex);
      self->commands.push_back(r);
    };
  }
  RemoteControlServer::AuditSink audit_sink() {
    return [self = shared_from_this()](const RemoteAuditEvent& e) {
      std::lock_guard lock(self->mutex);
      self->audits.push_back(e);
      self->changed.notify_all();
    };
  }
  bool wait_audits(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kHangTimeout, [&] { return audits.size() >= n; });
  }
};

struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> now_ns =
      std::make_shared<std::atomic<std::int64_t>>(0);
  void set(std::chrono::nanoseconds t) { now_ns->store(t.count()); }
  std::function<std::chrono::nanoseconds()> function() const {
    return [now = now_ns] { return std::chrono::nanoseconds(now->load()); };
  }
};

RemoteApiConfig loopback_config(std::int64_t rate = 20) {
  RemoteApiConfig config;
  config.port = 0;
  config.rate_limit_per_second = rate;
  return config;
}

class RemoteServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteControlServer> make_server(RemoteApiConfig config,
                                                   RemoteServerOptions options = {}) {
    if (!options.monotonic_clock) options.monotonic_clock = clock_.function();
    auto server = std::make_unique<RemoteControlServer>(config, kToken, rec_->command_sink(),
                                                        rec_->audit_sink(), options);
    server->start();
    return server;
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  ManualClock clock_;
};

Map sample_snapshot() {
  return Map{{"connected", true},
             {"dmd_ready", true},
             {"device_state", "ready"},
             {"display_mode", "pattern_on_the_fly"},
             {"busy", false},
             {"project", "视觉实验"},
             {"operator", Value()},
             {"firmware_version", Value()},
             {"sequences", support::List{Map{{"name", "视觉实验"},
                                             {"frames", 2},
                                             {"repeat", true},
                                             {"patterns", support::List{"A", "B"}}}}},
             {"capabilities", support::List{"sequence.start"}},
             {"updated_at", "2026-01-02T03:04:05.678+08:00"}};
}

// ---- the status matrix -------------------------------------------------------------------

TEST_F(RemoteServerTest, AnswersEveryStatusWithExactBodyHeadersAndAudit) {
  // A limit of 1 per second and a clock moved on before each row: only the 429 row, which sends
  // its request twice at one instant, meets the limit.
  auto server = make_server(loopback_config(1));
  server->update_snapshot(sample_snapshot());
  const std::string snapshot_json =
      R"({"connected":true,"dmd_ready":true,"device_state":"ready","display_mode":"pattern_on_the_fly","busy":false,"project":"视觉实验","operator":null,"firmware_version":null,"sequences":[{"name":"视觉实验","frames":2,"repeat":true,"patterns":["A","B"]}],"capabilities":["sequence.start"],"updated_at":"2026-01-02T03:04:05.678+08:00"})";
  const std::string long_id(129, 'x');

  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string body;           // "{uuid}" stands for a generated request id
    std::string audit_message;  // empty: no audit event
    std::string audit_path = "";
    std::string audit_command = "";
    bool twice = false;
    bool half_close = false;  // the client closes its sending side after the request
  };
  const std::string start = "/api/v1/sequence/start";
  const std::vector<Row> rows = {
      {"health without token", http("GET", "/api/v1/health"), 200,
       R"({"status":"ok","api_version":1,"authentication":"bearer"})", "health", "/api/v1/health"},
      {"status", http("GET", "/api/v1/status?verbose=1#x", auth()), 200,
       "{\"status\":" + snapshot_json + "}", "status", "/api/v1/status"},
      {"sequences", http("GET", "/api/v1/sequences", auth()), 200,
       R"({"sequences":[{"name":"视觉实验","frames":2,"repeat":true,"patterns":["A","B"]}]})",
       "sequences", "/api/v1/sequences"},
      {"command", post(start, R"({"request_id":"r-1","dose":1.5})"), 202,
       R"({"accepted":true,"request_id":"r-1","command":"sequence.start","completion":"asynchronous"})",
       "command accepted for GUI-thread validation", start, "sequence.start"},
      {"command without body", http("POST", "/api/v1/trigger/software", auth()), 202,
       R"({"accepted":true,"request_id":"{uuid}","command":"trigger.software","completion":"asynchronous"})",
       "command accepted for GUI-thread validation", "/api/v1/trigger/software",
       "trigger.software"},
      {"the same length twice",
       http("POST", start, auth() + "Content-Length: 2\r\ncontent-length:  2\r\n", "{}"), 202,
       R"({"accepted":true,"request_id":"{uuid}","command":"sequence.start","completion":"asynchronous"})",
       "command accepted for GUI-thread validation", start, "sequence.start"},
      {"length not a number", http("POST", start, auth() + "Content-Length: 12x\r\n", "{}"), 400,
       R"({"error":"invalid_content_length"})", "invalid Content-Length", start, "sequence.start"},
      {"invalid json", post(start, "{\"a\":"), 400, R"({"error":"invalid_json"})",
       "request body is not valid UTF-8 JSON", start, "sequence.start"},
      {"invalid utf-8", post(start, "{\"a\":\"\xff\"}"), 400, R"({"error":"invalid_json"})",
       "request body is not valid UTF-8 JSON", start, "sequence.start"},
      {"array body", post(start, "[1,2]"), 400, R"({"error":"json_object_required"})",
       "request body must be a JSON object", start, "sequence.start"},
      {"NaN value", post(start, R"({"a":NaN})"), 400, R"({"error":"unsupported_json_value"})",
       "request contains unsupported JSON values", start, "sequence.start"},
      {"number beyond double", post(start, R"({"a":[1e999]})"), 400,
       R"({"error":"unsupported_json_value"})", "request contains unsupported JSON values", start,
       "sequence.start"},
      {"unpaired surrogate", post(start, R"({"request_id":"\ud800"})"), 400,
       R"({"error":"unsupported_json_value"})", "request contains unsupported JSON values", start,
       "sequence.start"},
      {"request id too long", post(start, "{\"request_id\":\"" + long_id + "\"}"), 400,
       R"({"error":"invalid_request_id"})", "request_id exceeds 128 characters", start,
       "sequence.start"},
      {"no token", http("GET", "/api/v1/status"), 401, R"({"error":"unauthorized"})",
       "authentication failed", "/api/v1/status"},
      {"scheme in lower case",
       http("GET", "/api/v1/status", "authorization: bearer " + kToken + "\r\n"), 401,
       R"({"error":"unauthorized"})", "authentication failed", "/api/v1/status"},
      {"two blanks", http("GET", "/api/v1/status", "Authorization: Bearer  " + kToken + "\r\n"),
       401, R"({"error":"unauthorized"})", "authentication failed", "/api/v1/status"},
      {"token with a prefix of the right one",
       http("GET", "/api/v1/status", auth(kToken.substr(0, 20))), 401,
       R"({"error":"unauthorized"})", "authentication failed", "/api/v1/status"},
      {"non-ASCII token", http("GET", "/api/v1/status", auth(kToken + "é")), 401,
       R"({"error":"unauthorized"})", "authentication failed", "/api/v1/status"},
      {"unknown path without token", http("GET", "/api/v1/nothing"), 401,
       R"({"error":"unauthorized"})", "authentication failed", "/api/v1/nothing"},
      {"trailing slash", http("GET", "/api/v1/status/", auth()), 404,
       R"({"error":"unknown_endpoint"})", "unknown endpoint", "/api/v1/status/"},
      {"POST to health", http("POST", "/api/v1/health", auth()), 404,
       R"({"error":"unknown_endpoint"})", "unknown endpoint", "/api/v1/health"},
      {"too large", http("POST", start, auth() + "Content-Length: 65537\r\n"), 413,
       R"({"error":"request_too_large"})", "request body exceeds limit", start, "sequence.start"},
      {"negative length", http("POST", start, auth() + "Content-Length: -1\r\n"), 413,
       R"({"error":"request_too_large"})", "request body exceeds limit", start, "sequence.start"},
      {"body cut short by a half-close",
       http("POST", start, auth() + "Content-Length: 10\r\n", "{}"), 400,
       R"({"error":"invalid_content_length"})", "invalid Content-Length", start, "sequence.start",
       false, true},
      {"length beyond 64 bits",
       http("POST", start, auth() + "Content-Length: 99999999999999999999999\r\n"), 413,
       R"({"error":"request_too_large"})", "request body exceeds limit", start, "sequence.start"},
      {"rate", http("GET", "/api/v1/sequences", auth()), 429, R"({"error":"rate_limit_exceeded"})",
       "rate limit exceeded", "/api/v1/sequences", "", true},
      {"failing sink", post(start, R"({"request_id":7,"fail":true})"), 500,
       R"({"error":"command_dispatch_failed"})", "command dispatch failed", start,
       "sequence.start"},
      {"other method", http("PUT", "/api/v1/status", auth()), 501,
       R"({"error":"unsupported_method"})", ""},
      {"method in lower case", http("get", "/api/v1/health"), 501,
       R"({"error":"unsupported_method"})", ""},
      {"transfer coding",
       http("POST", start, auth() + "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 501,
       R"({"error":"unsupported_transfer_encoding"})", ""},
      {"transfer coding beside a length",
       http("POST", start, auth() + "Content-Length: 2\r\ntransfer-encoding: identity\r\n", "{}"),
       501, R"({"error":"unsupported_transfer_encoding"})", ""},
      {"two lengths that differ",
       http("POST", start, auth() + "Content-Length: 2\r\nContent-Length: 12\r\n", "{}"), 400,
       R"({"error":"invalid_content_length"})", ""},
      {"two lengths that differ on a health check",
       http("GET", "/api/v1/health", "Content-Length: 0\r\ncontent-length: 1\r\n"), 400,
       R"({"error":"invalid_content_length"})", ""},
      {"malformed request line", "HELLO\r\n\r\n", 400, R"({"error":"bad_request"})", ""},
      {"header without colon", http("GET", "/api/v1/health", "Broken header\r\n"), 400,
       R"({"error":"bad_request"})", ""},
  };

  const std::map<int, std::string> reasons = {{200, "OK"},
                                              {202, "Accepted"},
                                              {400, "Bad Request"},
                                              {401, "Unauthorized"},
                                              {404, "Not Found"},
                                              {413, "Request Entity Too Large"},
                                              {429, "Too Many Requests"},
                                              {500, "Internal Server Error"},
                                              {501, "Not Implemented"}};
  // The rows whose answers are audited, in the order of their events; null marks the first
  // request of a row sent twice.
  std::vector<const Row*> audited;
  std::int64_t second = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock_.set(std::chrono::seconds(second += 10));
    if (row.twice) {
      round_trip(server->port(), row.request);
      audited.push_back(nullptr);
      ASSERT_TRUE(rec_->wait_audits(audited.size()));
    }
    const Reply r =
        parse_reply(row.half_close ? testing::half_closed_round_trip(server->port(), row.request)
                                   : round_trip(server->port(), row.request));
    ASSERT_EQ(r.status, row.status);
    EXPECT_EQ(r.status_line,
              "HTTP/1.0 " + std::to_string(row.status) + " " + reasons.at(row.status));

    const std::size_t uuid_at = row.body.find("{uuid}");
    if (uuid_at == std::string::npos) {
      EXPECT_EQ(r.body, row.body);
    } else {
      EXPECT_EQ(r.body.substr(0, uuid_at), row.body.substr(0, uuid_at));
      EXPECT_TRUE(is_uuid4(r.body.substr(uuid_at, 36))) << r.body;
      EXPECT_EQ(r.body.substr(uuid_at + 36), row.body.substr(uuid_at + 6));
    }
    expect_fixed_headers(r);

    if (!row.audit_message.empty()) {
      audited.push_back(&row);
      ASSERT_TRUE(rec_->wait_audits(audited.size()));
    }
  }
  ASSERT_TRUE(server->wait_request_threads_idle(testing::kHangTimeout));

  std::lock_guard lock(rec_->mutex);
  ASSERT_EQ(rec_->audits.size(), audited.size());  // the HTTP layer's own answers are not audited
  for (std::size_t i = 0; i < audited.size(); ++i) {
    const Row* row = audited[i];
    if (!row) continue;
    SCOPED_TRACE(row->name);
    const RemoteAuditEvent& event = rec_->audits[i];
    EXPECT_EQ(event.status_code, row->status);
    EXPECT_EQ(event.message, row->audit_message);
    EXPECT_EQ(event.path, row->audit_path);
    EXPECT_EQ(event.command, row->audit_command);
    EXPECT_EQ(event.client_address, "127.0.0.1");
    EXPECT_EQ(event.method, row->request.substr(0, row->request.find(' ')));
    EXPECT_TRUE(is_local_iso_ms(event.timestamp)) << event.timestamp;
    const bool has_id = row->status == 202 || row->status == 500;
    EXPECT_EQ(!event.request_id.empty(), has_id) << event.request_id;
  }
  EXPECT_EQ(rec_->audits[3].request_id, "r-1");
  EXPECT_EQ(rec_->audits.back().request_id, "7");  // the failing sink's row
  ASSERT_EQ(rec_->commands.size(), 3u);            // only the three 202 rows reached the sink
}

TEST_F(RemoteServerTest, CommandRequestsCarryPayloadAndTheirRequestId) {
  auto server = make_server(loopback_config(1000));
  struct Case {
    std::string body;
    std::string id;  // "{uuid}": generated
  };
  const std::string id128(128, 'i');
  const Case cases[] = {
      {R"({"request_id":"abc"})", "abc"},
      {R"({"request_id":42})", "42"},
      {R"({"request_id":[1,"二"]})", R"([1,"二"])"},
      {R"({"request_id":{"k":true}})", R"({"k":true})"},
      {R"({"request_id":1.5})", "1.5"},
      {"{\"request_id\":\"" + id128 + "\"}", id128},
      {R"({"request_id":"行\r\n[DISPATCH] forged"})", "行\r\n[DISPATCH] forged"},
      {R"({"request_id":""})", "{uuid}"},
      {R"({"request_id":0})", "{uuid}"},
      {R"({"request_id":false})", "{uuid}"},
      {R"({"request_id":null})", "{uuid}"},
      {R"({"request_id":[]})", "{uuid}"},
      {"", "{uuid}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = parse_reply(round_trip(server->port(), post("/api/v1/sequence/stop", c.body)));
    ASSERT_EQ(r.status, 202);
    const Map body = support::parse_json(r.body).as_map();
    std::lock_guard lock(rec_->mutex);
    const RemoteCommandRequest& req = rec_->commands.back();
    EXPECT_EQ(body.at("request_id").as_text(), req.request_id);
    if (c.id == "{uuid}") {
      EXPECT_TRUE(is_uuid4(req.request_id)) << req.request_id;
    } else {
      EXPECT_EQ(req.request_id, c.id);
    }
    EXPECT_EQ(req.command, RemoteCommand::SEQUENCE_STOP);
    EXPECT_TRUE(req.payload.empty());
    EXPECT_EQ(req.client_address, "127.0.0.1");
    EXPECT_TRUE(is_local_iso_ms(req.received_at)) << req.received_at;
  }

  // The payload keeps every other key in its order and its non-ASCII text.
  parse_reply(round_trip(
      server->port(),
      post("/api/v1/sequence/pause", R"({"z":1,"request_id":"p","a":{"名":"值"},"m":[null]})")));
  std::lock_guard lock(rec_->mutex);
  EXPECT_EQ(support::dump_json(Value(rec_->commands.back().payload),
                               {.ensure_ascii = false, .compact = true}),
            R"({"z":1,"a":{"名":"值"},"m":[null]})");
  EXPECT_EQ(rec_->commands.back().command, RemoteCommand::SEQUENCE_PAUSE);
}

TEST_F(RemoteServerTest, ARequestIdWithLineBreaksStaysOneSessionEventRow) {
  // The id is recorded as received; the session export keeps it inside the JSON cell of one row.
  auto server = make_server(loopback_config());
  const Reply r = parse_reply(round_trip(
      server->port(), post("/api/v1/sequence/start", R"({"request_id":"a\r\nforged,row","n":1})")));
  ASSERT_EQ(r.status, 202);
  RemoteCommandRequest request;
  {
    std::lock_guard lock(rec_->mutex);
    request = rec_->commands.at(0);
  }
  EXPECT_EQ(request.request_id, "a\r\nforged,row");

  domain::SessionRecorder session;
  session.start();
  session.record_event("remote_api", std::string(remote_command_value(request.command)),
                       {.success = false,
                        .message = "Pause 仅允许 RUNNING，当前为 ready",
                        .details = Map{{"request_id", request.request_id},
                                       {"client_address", request.client_address},
                                       {"payload", request.payload}}});
  testing::TempDir dir;
  const auto paths = session.export_to(dir.path());
  const std::string csv = testing::read_file(paths.at(1));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);  // header, session start, remote_api
  EXPECT_NE(csv.find(R"(""request_id"": ""a\r\nforged,row"")"), std::string::npos) << csv;
  EXPECT_EQ(domain::load_session(paths.at(0)).events.at(1).details.at("request_id").as_text(),
            "a\r\nforged,row");
}

TEST_F(RemoteServerTest, JudgesDeclaredLengthBeforeAnyBodyArrives) {
  auto server = make_server(loopback_config());
  // The client sends the head only and keeps its side open: the answer must come without a body.
  const int fd = connect_to(server->port());
  send_all(fd, http("POST", "/api/v1/sequence/start", auth() + "Content-Length: 65537\r\n"));
  const Reply r = parse_reply(read_to_end(fd, testing::kHangTimeout));
  ::close(fd);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"request_too_large"})");

  // 65,536 bytes are accepted; the length may come in any letter case and wrapped in blanks.
  std::string big = R"({"pad":")" + std::string(65536 - 10, 'p') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  const Reply ok =
      parse_reply(round_trip(server->port(), http("POST", "/api/v1/sequence/start",
                                                  auth() + "content-LENGTH:  65_536 \r\n", big)));
  EXPECT_EQ(ok.status, 202);
}

TEST_F(RemoteServerTest, RateLimitEdgesOnTheInjectedClock) {
  auto server = make_server(loopback_config(20));
  const std::string status = http("GET", "/api/v1/status", auth());
  auto status_code = [&](const std::string& request, const char* from = "127.0.0.1") {
    return parse_reply(round_trip(server->port(), request, from)).status;
  };

  clock_.set(100s);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status_code(status), 200) << i;
  EXPECT_EQ(status_code(status), 429);                         // the 21st
  EXPECT_EQ(status_code(http("GET", "/api/v1/health")), 200);  // never counted
  EXPECT_EQ(status_code(status, "127.0.0.2"), 200);            // another address
  clock_.set(101s);
  EXPECT_EQ(status_code(status), 429);  // a time exactly 1.0 s old still counts
  clock_.set(101s + 1ns);
  EXPECT_EQ(status_code(status), 200);  // one second later the address is served again

  // Requests without the right token are limited in a budget of their own: they never spend the
  // budget of the client that holds the token. Refused requests are not added to either.
  const std::string no_token = http("GET", "/api/v1/status");
  const std::string wrong_token = http("GET", "/api/v1/status", auth(kToken + "x"));
  clock_.set(200s);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status_code(i % 2 ? no_token : wrong_token), 401) << i;
  EXPECT_EQ(status_code(no_token), 429);
  EXPECT_EQ(status_code(wrong_token), 429);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status_code(status), 200) << i;
  clock_.set(200s + 500ms);
  EXPECT_EQ(status_code(status), 429);
  EXPECT_EQ(status_code(no_token), 429);
  clock_.set(201s + 1ns);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status_code(status), 200) << i;
  EXPECT_EQ(status_code(no_token), 401);

  // Addresses that went quiet are dropped; stopping clears the table.
  for (int i = 3; i < 40; ++i) {
    const std::string from = "127.0.0." + std::to_string(i);
    status_code(status, from.c_str());
  }
  EXPECT_GE(server->rate_table_size(), 37u);
  clock_.set(203s);
  EXPECT_EQ(status_code(status, "127.0.0.2"), 200);
  EXPECT_EQ(server->rate_table_size(), 1u);
  server->stop();
  EXPECT_EQ(server->rate_table_size(), 0u);
}

TEST_F(RemoteServerTest, WritesNothingToTheLogAndNeverTheToken) {
  struct Capture : support::LogSink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const support::LogRecord& r) override {
      std::lock_guard lock(mutex);
      lines.push_back(r.logger + " " + r.message);
    }
  };
  auto capture = std::make_shared<Capture>();
  support::add_log_sink(capture);
  {
    auto server = make_server(loopback_config(1000));
    round_trip(server->port(), http("GET", "/api/v1/status", auth()));
    round_trip(server->port(), http("GET", "/api/v1/status", auth(kToken + "x")));
    round_trip(server->port(), post("/api/v1/sequence/start", R"({"fail":1})"));
    round_trip(server->port(), post("/api/v1/sequence/start", "{}"));
    ASSERT_TRUE(rec_->wait_audits(4));
    server->stop();
  }
  support::remove_log_sink(capture);
  EXPECT_TRUE(capture->lines.empty()) << capture->lines.front();

  std::lock_guard lock(rec_->mutex);
  for (const RemoteAuditEvent& e : rec_->audits) {
    for (const std::string* field : {&e.method, &e.path, &e.message, &e.request_id, &e.command})
      EXPECT_EQ(field->find(kToken), std::string::npos);
  }
  EXPECT_EQ(remote_token_fingerprint(kToken).size(), 12u);
}

// ---- slow clients and the thread cap -----------------------------------------------------

TEST_F(RemoteServerTest, ClosesStalledClientsUnansweredAndServesPatientOnes) {
  // Stalled clients meet a short deadline: they never send the rest, so the outcome does not
  // depend on how long the machine takes to get there.
  RemoteServerOptions short_deadline;
  short_deadline.request_deadline = 300ms;
  auto stalling = make_server(loopback_config(), short_deadline);

  // Half a request line, then silence.
  int fd = connect_to(stalling->port());
  send_all(fd, "GET /api/v1/hea");
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);

  // A complete head, but only half the declared body: closed unanswered, nothing dispatched.
  fd = connect_to(stalling->port());
  send_all(fd, http("POST", "/api/v1/sequence/start", auth() + "Content-Length: 10\r\n", "{\"a\""));
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  ASSERT_TRUE(stalling->wait_request_threads_idle(testing::kHangTimeout));

  // Patient clients get the default deadline, which a loaded machine cannot use up before they
  // have sent everything.
  auto server = make_server(loopback_config());

  // A head that never ends within the size limit is refused as malformed.
  fd = connect_to(server->port());
  send_all(fd, "GET /api/v1/health HTTP/1.0\r\nX-Pad: " + std::string(17000, 'x'));
  EXPECT_EQ(parse_reply(read_to_end(fd)).body, R"({"error":"bad_request"})");
  ::close(fd);

  // A head delivered in pieces within the deadline is served.
  fd = connect_to(server->port());
  const std::string request = http("GET", "/api/v1/health");
  for (std::size_t i = 0; i < request.size(); i += 7) send_all(fd, request.substr(i, 7));
  EXPECT_EQ(parse_reply(read_to_end(fd)).status, 200);
  ::close(fd);

  ASSERT_TRUE(rec_->wait_audits(1));  // the health check's, which the serve thread reports
  ASSERT_TRUE(server->wait_request_threads_idle(testing::kHangTimeout));
  std::lock_guard lock(rec_->mutex);
  EXPECT_TRUE(rec_->commands.empty());
  ASSERT_EQ(rec_->audits.size(), 1u);  // only the health request was answered by the service
}

TEST_F(RemoteServerTest, IdleSocketsCostNoThreadAndTheOldestIdleOneMakesRoomFirst) {
  const int threads_before = thread_count();
  const int fds_before = descriptor_count();
  RemoteServerOptions options;
  // Nothing expires during the test.
  options.head_deadline = options.request_deadline = testing::kHangTimeout;
  options.first_bytes_grace = 0ms;  // a socket that has sent nothing is idle from its connect on
  auto server = make_server(loopback_config(), options);
  const int port = server->port();

  // Idle sockets (the even ones) and half-sent requests in turn, beyond the bound of open sockets:
  // the oldest idle ones are answered 503, and no half-sent one while idle ones are there.
  constexpr int kEvicted = 72;
  constexpr int kSockets = MAX_REMOTE_OPEN_CONNECTIONS + kEvicted;
  std::vector<int> clients;
  for (int i = 0; i < kSockets; ++i) {
    clients.push_back(connect_to(port));
    if (i % 2) send_all(clients.back(), "GET /api/v1/hea");
  }
  auto answered_count = [&] { return std::count_if(clients.begin(), clients.end(), answered); };
  ASSERT_TRUE(settles([&] { return answered_count() >= kEvicted; }));
  auto evicted = [](int i) { return i % 2 == 0 && i < 2 * kEvicted; };
  for (int i = 0; i < kSockets; ++i) {
    SCOPED_TRACE(i);
    if (!evicted(i)) {
      ASSERT_FALSE(answered(clients[i]));
      continue;
    }
    const Reply r = parse_reply(read_to_end(clients[i], testing::kHangTimeout));
    EXPECT_EQ(r.status_line, "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(r.body, R"({"error":"server_busy"})");
  }
  EXPECT_EQ(server->active_request_threads(), 0);
  EXPECT_LE(thread_count(), threads_before + 1);  // the serve thread alone holds them all

  // A new client takes the place of the oldest idle one waiting and is served.
  const int patient = connect_to(port);
  constexpr int kNextIdle = 2 * kEvicted;
  ASSERT_TRUE(settles([&] { return answered(clients[kNextIdle]); }));
  EXPECT_EQ(parse_reply(read_to_end(clients[kNextIdle], testing::kHangTimeout)).status, 503);
  send_all(patient, http("GET", "/api/v1/status", auth()));
  EXPECT_EQ(parse_reply(read_to_end(patient, testing::kHangTimeout)).status, 200);
  ::close(patient);
  EXPECT_FALSE(answered(clients[1]));  // the oldest half-sent request
  EXPECT_FALSE(answered(clients[kNextIdle + 2]));

  // Stopping closes every socket still waiting, unanswered, before it returns.
  server->stop();
  for (int i = 0; i < kSockets; ++i) {
    if (evicted(i) || i == kNextIdle) continue;
    ASSERT_EQ(read_to_end(clients[i], testing::kHangTimeout), "") << i;
  }
  for (int fd : clients) ::close(fd);
  ASSERT_TRUE(server->wait_request_threads_idle(testing::kHangTimeout));
  server.reset();
  EXPECT_TRUE(settles([&] { return thread_count() <= threads_before; })) << thread_count();
  EXPECT_TRUE(settles([&] { return descriptor_count() <= fds_before; })) << descriptor_count();
  std::lock_guard lock(rec_->mutex);
  ASSERT_EQ(rec_->audits.size(), 1u);  // 503 is the HTTP layer's answer, never audited
  EXPECT_EQ(rec_->audits[0].status_code, 200);
}

// Slow clients that each send a few bytes (by default one) and connect again whenever the server
// cuts them, until told to stop (or the test is taken for hung). With a gate, each connects (and
// sends its bytes) only while no one holds the gate alone.
class SlowClientFlood {
 public:
  SlowClientFlood(int port, int sockets, std::string first_bytes = "G",
                  std::shared_mutex* gate = nullptr)
      : port_(port), first_bytes_(std::move(first_bytes)), gate_(gate) {
    for (int i = 0; i < sockets; ++i) fds_.push_back(open_one());
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClientFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int cuts() const { return cuts_.load(); }

 private:
  int open_one() const {
    std::shared_lock<std::shared_mutex> lock;
    if (gate_) lock = std::shared_lock(*gate_);
    const int fd = connect_to(port_);
    if (!first_bytes_.empty()) send_all(fd, first_bytes_);
    return fd;
  }
  void run() {
    const auto until = std::chrono::steady_clock::now() + testing::kHangTimeout;
    std::vector<pollfd> polled;
    char buf[512];
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      polled.clear();
      for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0 || ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) > 0)
          continue;  // nothing yet, or a busy answer whose end comes next
        ::close(fds_[i]);
        fds_[i] = open_one();
        ++cuts_;
      }
    }
  }

  int port_;
  std::string first_bytes_;
  std::shared_mutex* gate_;
  std::vector<int> fds_;  // touched by the flood's thread only once it runs
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread thread_;
};

TEST_F(RemoteServerTest, APatientClientIsServedWhileSlowClientsReconnectWhenCut) {
  // Many more slow sockets than request threads; a short head deadline cuts them again and again.
  RemoteServerOptions options;
  options.head_deadline = 300ms;
  auto server = make_server(loopback_config(1000), options);
  const int port = server->port();
  constexpr int kSlowSockets = 100;
  SlowClientFlood flood(port, kSlowSockets);

  // The patient client sends a whole request every 50 ms, until every slow socket was cut twice
  // on average, and waits for each answer.
  const std::vector<std::string> requests = {
      http("GET", "/api/v1/status", auth()), http("GET", "/api/v1/sequences", auth()),
      http("GET", "/api/v1/health"), post("/api/v1/sequence/stop", R"({"request_id":"halt"})")};
  std::chrono::steady_clock::duration slowest{};
  for (int round = 0; round < 10 || flood.cuts() < 2 * kSlowSockets; ++round) {
    ASSERT_LT(round, 100) << "the slow clients were not cut: " << flood.cuts();
    const std::string& request = requests[static_cast<std::size_t>(round) % requests.size()];
    const auto sent = std::chrono::steady_clock::now();
    const int fd = connect_to(port);
    send_all(fd, request);
    const Reply r = parse_reply(read_to_end(fd, testing::kHangTimeout));
    ::close(fd);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    ASSERT_EQ(r.status, request.starts_with("POST") ? 202 : 200) << "round " << round;
    std::this_thread::sleep_until(sent + 50ms);
  }
  {
    std::lock_guard lock(rec_->mutex);
    ASSERT_FALSE(rec_->commands.empty());
    EXPECT_EQ(rec_->commands.back().command, RemoteCommand::SEQUENCE_STOP);
  }
  RecordProperty("slowest_answer_ms",
                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slowest).count()));
  RecordProperty("slow_client_cuts", flood.cuts());
}

TEST_F(RemoteServerTest, AnAuthenticatedCommandStillArrivingIsNeverEvicted) {
  RemoteServerOptions options;
  // Nothing expires during the test.
  options.head_deadline = options.request_deadline = testing::kHangTimeout;
  auto server = make_server(loopback_config(), options);
  const int port = server->port();

  // The client's head with the token has arrived, its body trickles in, while idle sockets
  // without a token go beyond the bound of open connections.
  const std::string body = R"({"request_id":"trickled"})";
  const int client = connect_to(port);
  send_all(client, http("POST", "/api/v1/sequence/start",
                        auth() + "Content-Length: " + std::to_string(body.size()) + "\r\n"));
  std::vector<int> idle;
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    for (int k = 0; k < 8; ++k) idle.push_back(connect_to(port));
    send_all(client, body.substr(i, 1));
  }
  ASSERT_GT(idle.size(), static_cast<std::size_t>(MAX_REMOTE_OPEN_CONNECTIONS));
  // The oldest idle sockets make room, never the client, whose last byte comes after them.
  const std::size_t evicted = idle.size() + 1 - MAX_REMOTE_OPEN_CONNECTIONS;
  ASSERT_TRUE(settles([&] {
    return static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), answered)) >= evicted;
  }));
  send_all(client, body.substr(body.size() - 1));
  const Reply r = parse_reply(read_to_end(client, testing::kHangTimeout));
  ::close(client);
  EXPECT_EQ(r.status, 202) << r.body;
  for (std::size_t i = 0; i < evicted; ++i)
    EXPECT_EQ(parse_reply(read_to_end(idle[i], testing::kHangTimeout)).status, 503) << i;

  server->stop();
  for (int fd : idle) ::close(fd);
  std::lock_guard lock(rec_->mutex);
  ASSERT_EQ(rec_->commands.size(), 1u);
  EXPECT_EQ(rec_->commands[0].request_id, "trickled");
}

TEST_F(RemoteServerTest, ClientsSendingInOneWriteAreServedAmongReconnectingIdleSockets) {
  // Idle sockets well beyond the bound of open connections connect again whenever they are cut,
  // from several threads: the server evicts one for every connection it takes, and turns the
  // whole bound over within a few milliseconds. A client that sends its whole request in one
  // write is read before its connection could be evicted, however soon the server took the
  // connection, as long as the request has arrived before the next connection comes. That is all
  // the server can promise: the system may hand it the connection while the client's thread is
  // still inside connect(), and a client held up there for longer than the turnover looks like
  // any idle socket. So each client keeps the flood from connecting from before its connect until
  // its request has reached the server.
  auto server = make_server(loopback_config(1000));
  const int port = server->port();
  std::shared_mutex gate;  // a client holds it alone from its connect until its request arrived
  std::vector<std::unique_ptr<SlowClientFlood>> floods;
  for (int i = 0; i < 3; ++i)
    floods.push_back(std::make_unique<SlowClientFlood>(port, 100, "", &gate));

  constexpr int kClients = 4;
  constexpr int kRequests = 100;  // per client; within the limit of the whole run's one second
  std::vector<std::map<int, int>> statuses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        std::unique_lock lock(gate);
        const int fd = connect_to(port);
        send_all(fd, http("GET", "/api/v1/status", auth()));
        const bool arrived = settles([&] { return unacknowledged(fd) == 0; });
        lock.unlock();
        ++statuses[c][arrived ? parse_reply(read_to_end(fd, testing::kHangTimeout)).status : -1];
        ::close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  int cuts = 0;
  for (const auto& flood : floods) cuts += flood->cuts();
  floods.clear();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(statuses[c], (std::map<int, int>{{200, kRequests}}));
  EXPECT_GT(cuts, 0);
  RecordProperty("idle_socket_cuts", cuts);
}

TEST_F(RemoteServerTest, AnswersBusyWhileEveryRequestThreadIsTaken) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RemoteServerOptions options;
  options.max_request_threads = 1;
  RemoteControlServer server(
      loopback_config(), kToken,
      [&entered, released](const RemoteCommandRequest&) {
        entered.set_value();
        released.wait();
      },
      rec_->audit_sink(), options);
  const int port = server.start();
  auto held = std::async(std::launch::async, [port] {
    return parse_reply(round_trip(port, post("/api/v1/sequence/start", "{}")));
  });
  entered.get_future().wait();

  const std::string status = http("GET", "/api/v1/status", auth());
  const Reply busy = parse_reply(round_trip(port, status));
  EXPECT_EQ(busy.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(busy.body, R"({"error":"server_busy"})");
  release.set_value();
  EXPECT_EQ(held.get().status, 202);
  ASSERT_TRUE(server.wait_request_threads_idle(testing::kHangTimeout));
  EXPECT_EQ(parse_reply(round_trip(port, status)).status, 200);

  ASSERT_TRUE(rec_->wait_audits(2));
  ASSERT_TRUE(server.wait_request_threads_idle(testing::kHangTimeout));
  std::lock_guard lock(rec_->mutex);
  ASSERT_EQ(rec_->audits.size(), 2u);  // the busy answer is the HTTP layer's, never audited
  EXPECT_EQ(rec_->audits[0].status_code, 202);
  EXPECT_EQ(rec_->audits[1].status_code, 200);
}

TEST_F(RemoteServerTest, ATokenlessFloodNeverSpendsTheClientsBudget) {
  // The limiter runs on the steady clock: a flood of requests without a token, which any web page
  // can make a browser send from the same address, races the client that holds the token.
  RemoteServerOptions options;
  options.monotonic_clock = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
  auto server = make_server(loopback_config(20), options);
  const int port = server->port();

  std::atomic<bool> done{false};
  std::map<int, int> flood_statuses;  // the flood's thread's until it is joined
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + testing::kHangTimeout;
    for (int i = 0; i < 100000 && !done && std::chrono::steady_clock::now() < until; ++i)
      ++flood_statuses[parse_reply(round_trip(port, http("POST", "/api/v1/sequence/stop"))).status];
  });
  // Start and Stop in turn, ten a second: half of the client's budget.
  std::map<int, int> client_statuses;
  for (int i = 0; i < 20; ++i) {
    const auto next = std::chrono::steady_clock::now() + 100ms;
    const char* path = i % 2 ? "/api/v1/sequence/stop" : "/api/v1/sequence/start";
    ++client_statuses[parse_reply(round_trip(port, post(path, "{}"))).status];
    std::this_thread::sleep_until(next);
  }
  done = true;
  flood.join();
  EXPECT_EQ(client_statuses, (std::map<int, int>{{202, 20}}));
  EXPECT_GT(flood_statuses[401], 0);
  EXPECT_GT(flood_statuses[429], 0);  // the flood is still limited, in its own budget
  RecordProperty("flood_401", flood_statuses[401]);
  RecordProperty("flood_429", flood_statuses[429]);
}

// ---- refusals on the serve thread --------------------------------------------------------

// Commands whose sink blocks until the test releases them, to hold request threads. Shared with
// the sink, which request threads may still run once the test is over.
struct HeldCommands : std::enable_shared_from_this<HeldCommands> {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;

  RemoteControlServer::CommandSink sink() {
    return [self = shared_from_this()](const RemoteCommandRequest&) {
      std::unique_lock lock(self->mutex);
      ++self->entered;
      self->changed.notify_all();
      self->changed.wait_for(lock, testing::kHangTimeout, [&] { return self->released; });
    };
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kHangTimeout, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(RemoteServerTest, AnswersHealthAndRefusesTokenlessRequestsWhileEveryRequestThreadIsHeld) {
  // Two commands hold both request threads and spend the budget of two requests a second.
  constexpr int kThreads = 2;
  auto held = std::make_shared<HeldCommands>();
  RemoteServerOptions options;
  options.max_request_threads = kThreads;
  options.monotonic_clock = clock_.function();
  RemoteControlServer server(loopback_config(kThreads), kToken, held->sink(), rec_->audit_sink(),
                             options);
  const int port = server.start();
  clock_.set(10s);
  std::vector<std::future<Reply>> commands;
  for (int i = 0; i < kThreads; ++i) {
    commands.push_back(std::async(std::launch::async, [port] {
      return parse_reply(round_trip(port, post("/api/v1/sequence/start", "{}")));
    }));
  }
  ASSERT_TRUE(held->wait_entered(kThreads));
  // A request with the token finds no request thread.
  EXPECT_EQ(parse_reply(round_trip(port, http("GET", "/api/v1/status", auth()))).status, 503);

  // Health checks are answered and requests without the token refused all the same, with the
  // answers and audit events a request thread would give them. Health checks come first and spend
  // no budget: the two refusals after them are within it, the two after those beyond it.
  struct Expected {
    std::string status_line;
    std::string body;
    std::string message;
  };
  const std::map<int, Expected> expected = {
      {200,
       {"HTTP/1.0 200 OK", R"({"status":"ok","api_version":1,"authentication":"bearer"})",
        "health"}},
      {401, {"HTTP/1.0 401 Unauthorized", R"({"error":"unauthorized"})", "authentication failed"}},
      {429,
       {"HTTP/1.0 429 Too Many Requests", R"({"error":"rate_limit_exceeded"})",
        "rate limit exceeded"}},
  };
  struct Row {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    int status;
  };
  const std::string wrong = auth(kToken + "x");
  const Row rows[] = {
      {"health without a token", "GET", "/api/v1/health", "", 200},
      {"health with a wrong token", "GET", "/api/v1/health", wrong, 200},
      {"health with the token", "GET", "/api/v1/health", auth(), 200},
      {"no token", "GET", "/api/v1/status", "", 401},
      {"a wrong token", "POST", "/api/v1/sequence/stop", wrong + "Content-Length: 2\r\n", 401},
      {"no token, over the budget", "POST", "/api/v1/sequence/stop", "", 429},
      {"a wrong token, over the budget", "GET", "/api/v1/nothing", wrong, 429},
      {"health, over the budget", "GET", "/api/v1/health", "", 200},
  };
  std::size_t audits = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Expected& answer = expected.at(row.status);
    const Reply r = parse_reply(round_trip(
        port, http(row.method, row.path, row.headers, row.method == "POST" ? "{}" : "")));
    EXPECT_EQ(r.status_line, answer.status_line);
    EXPECT_EQ(r.body, answer.body);
    expect_fixed_headers(r);
    ASSERT_TRUE(rec_->wait_audits(++audits));
    std::lock_guard lock(rec_->mutex);
    const RemoteAuditEvent& event = rec_->audits.back();
    EXPECT_EQ(event.status_code, row.status);
    EXPECT_EQ(event.message, answer.message);
    EXPECT_EQ(event.method, row.method);
    EXPECT_EQ(event.path, row.path);
    EXPECT_EQ(event.client_address, "127.0.0.1");
    EXPECT_TRUE(event.request_id.empty() && event.command.empty());
    EXPECT_TRUE(is_local_iso_ms(event.timestamp)) << event.timestamp;
  }
  EXPECT_EQ(server.active_request_threads(), kThreads);

  held->release();
  for (auto& command : commands) EXPECT_EQ(command.get().status, 202);
  ASSERT_TRUE(server.wait_request_threads_idle(testing::kHangTimeout));
  clock_.set(20s);
  EXPECT_EQ(parse_reply(round_trip(port, http("GET", "/api/v1/status", auth()))).status, 200);
}

TEST_F(RemoteServerTest, EveryCommandIsAnsweredUnderATokenlessFlood) {
  // One request thread, which the flood must never take: before each command the previous one's
  // thread has ended, so a command can only be turned away busy by a request of the flood.
  struct Row {
    std::string name;
    int clients;
    std::string request;
    std::set<int> flood_statuses;  // every answer the flood gets
  };
  const Row rows[] = {
      {"commands without the token", 4, http("POST", "/api/v1/sequence/stop"), {401, 429}},
      {"health checks from 16 clients", 16, http("GET", "/api/v1/health"), {200}},
      {"health checks from 64 clients", 64, http("GET", "/api/v1/health"), {200}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteServerOptions options;
    options.max_request_threads = 1;
    auto server = make_server(loopback_config(20), options);
    const int port = server->port();

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable flooding;
    std::map<int, int> flood_statuses;  // under `mutex`
    int flood_answers = 0;              // under `mutex`
    std::vector<std::thread> flood;
    for (int t = 0; t < row.clients; ++t) {
      flood.emplace_back([&] {
        const auto until = std::chrono::steady_clock::now() + testing::kHangTimeout;
        while (!done && std::chrono::steady_clock::now() < until) {
          const int status = parse_reply(round_trip(port, row.request)).status;
          std::lock_guard lock(mutex);
          ++flood_statuses[status];
          ++flood_answers;
          flooding.notify_all();
        }
      });
    }
    {
      // Past the budget of the requests without the token, which the clock standing still
      // never renews.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          flooding.wait_for(lock, testing::kHangTimeout, [&] { return flood_answers > 20; }));
    }
    std::map<int, int> client_statuses;
    for (int i = 0; i < 20; ++i) {  // the client's whole budget
      if (!server->wait_request_threads_idle(testing::kHangTimeout)) break;
      const char* path = i % 2 ? "/api/v1/sequence/stop" : "/api/v1/sequence/start";
      ++client_statuses[parse_reply(round_trip(port, post(path, "{}"))).status];
    }
    done = true;
    for (auto& t : flood) t.join();
    std::set<int> answered;
    for (const auto& [status, count] : flood_statuses) answered.insert(status);
    EXPECT_EQ(client_statuses, (std::map<int, int>{{202, 20}}));
    EXPECT_EQ(answered, row.flood_statuses) << "busy: " << flood_statuses[503];
    if (row.flood_statuses.contains(401)) {
      EXPECT_EQ(flood_statuses[401], 20);  // the flood's own budget, then only 429
    }
  }
}

TEST_F(RemoteServerTest, AHeadThatHasShownTheTokenIsNeverEvictedWhileTheRestComes) {
  // The client sends the first part of its request, then more connections than the bound come,
  // each with the first byte of a head; the client is the oldest, so it goes first unless its
  // head has shown the token.
  const std::string request = http("POST", "/api/v1/sequence/start",
                                   "X-Trace: 1\r\n" + auth() + "Content-Length: 2\r\n", "{}");
  const std::size_t token_line_end = request.find("\r\n", request.find("Authorization")) + 2;
  struct Row {
    std::string name;
    std::string first;  // sent before the other connections come
    bool protected_;
  };
  const Row rows[] = {
      {"the Authorization line, the rest of the head to come", request.substr(0, token_line_end),
       true},
      {"the head, the body to come", request.substr(0, request.size() - 2), true},
      {"half the request line", request.substr(0, 30), false},
      {"the token before its line has ended", request.substr(0, token_line_end - 2), false},
      {"a wrong token", "POST /api/v1/sequence/start HTTP/1.1\r\n" + auth(kToken + "x"), false},
      {"the token in a second Authorization line",
       "POST /api/v1/sequence/start HTTP/1.1\r\n" + auth(kToken + "x") + auth(), false},
  };
  constexpr int kBound = 4;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteServerOptions options;
    // Nothing expires during the test.
    options.head_deadline = options.request_deadline = testing::kHangTimeout;
    options.max_open_connections = kBound;
    auto server = make_server(loopback_config(), options);
    const int port = server->port();

    const int client = connect_to(port);
    send_all(client, row.first);
    std::vector<int> others;
    for (int i = 0; i < 2 * kBound; ++i) {
      others.push_back(connect_to(port));
      send_all(others.back(), "G");
    }
    const std::size_t evicted = others.size() + 1 - kBound;
    ASSERT_TRUE(settles([&] {
      return static_cast<std::size_t>(std::count_if(others.begin(), others.end(), answered)) +
                 answered(client) >=
             evicted;
    }));
    if (row.protected_) {
      ASSERT_FALSE(answered(client));
      send_all(client, request.substr(row.first.size()));
      EXPECT_EQ(parse_reply(read_to_end(client, testing::kHangTimeout)).status, 202);
      for (std::size_t i = 0; i < evicted; ++i)
        EXPECT_EQ(parse_reply(read_to_end(others[i], testing::kHangTimeout)).status, 503) << i;
    } else {
      EXPECT_EQ(parse_reply(read_to_end(client, testing::kHangTimeout)).status, 503);
    }
    ::close(client);
    server->stop();
    for (int fd : others) ::close(fd);
  }
}

TEST_F(RemoteServerTest, AHeadThatPausesInItsRequestLineOutlastsReconnectingIdleSockets) {
  // The client sends the first 30 bytes of a command and pauses, while four times the bound of
  // sockets without a token connect again whenever they are cut; it sends the rest once the flood
  // has been cut eight times the bound over. Idle sockets make room before it; among heads that
  // have begun it is the oldest, and goes first.
  const std::string request = post("/api/v1/sequence/start", "{}");
  constexpr std::size_t kFirstWrite = 30;  // inside the request line
  struct Row {
    std::string name;
    std::string flood_sends;  // right after each connect
    int status;
  };
  const Row rows[] = {
      {"among idle sockets", "", 202},
      {"among heads that have begun", "G", 503},
  };
  constexpr int kBound = 8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteServerOptions options;
    // Only evictions cut anyone.
    options.head_deadline = options.request_deadline = testing::kHangTimeout;
    options.max_open_connections = kBound;
    auto server = make_server(loopback_config(), options);
    const int port = server->port();

    const int client = connect_to(port);
    send_all(client, request.substr(0, kFirstWrite));
    {
      SlowClientFlood flood(port, 4 * kBound, row.flood_sends);
      ASSERT_TRUE(settles([&] { return flood.cuts() >= 8 * kBound || answered(client); }));
      if (row.status == 202) {
        ASSERT_FALSE(answered(client)) << "after " << flood.cuts() << " cuts";
        send_all(client, request.substr(kFirstWrite));
      }
      EXPECT_EQ(parse_reply(read_to_end(client, testing::kHangTimeout)).status, row.status);
    }
    ::close(client);
  }
}

TEST_F(RemoteServerTest,
       AClientWhoseFirstWriteComesLateIsServedAmongReconnectingHeadsThatHaveBegun) {
  // Four times the bound of sockets that each send one byte of a head connect again whenever they
  // are cut, and turn the bound over in a few milliseconds. A client's thread is held up between
  // its connect and its first write, as on a busy machine, so the server takes its connection and
  // reads nothing from it; then the client sends its whole command in one write, or its head up
  // to the Authorization line and the rest 100 ms later. The flood's heads hold most places and
  // make room before the client, whose first bytes are within their grace: every command is
  // answered 202.
  const std::string request = post("/api/v1/sequence/stop", "{}");
  const std::size_t token_line_end = request.find("\r\n", request.find("Authorization")) + 2;
  struct Row {
    std::string name;
    std::size_t first_write;
  };
  const Row rows[] = {
      {"the whole request in one write", request.size()},
      {"the head to its Authorization line, the rest 100 ms later", token_line_end},
  };
  constexpr int kBound = 8;
  constexpr int kCommands = 5;  // per row, all of them within the budget of one second
  RemoteServerOptions options;
  // Only evictions cut anyone.
  options.head_deadline = options.request_deadline = testing::kHangTimeout;
  options.max_open_connections = kBound;
  // Far beyond the client's hold-up, however slow the machine: only the order of evictions counts.
  options.first_bytes_grace = testing::kHangTimeout;
  auto server = make_server(loopback_config(), options);
  const int port = server->port();
  SlowClientFlood flood(port, 4 * kBound);
  // Whatever becomes of it: a client that was cut finds its socket closed.
  auto send_part = [](int fd, std::string_view part) {
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<int, int> statuses;
    for (int i = 0; i < kCommands; ++i) {
      const int client = connect_to(port);
      std::this_thread::sleep_for(30ms);  // the client's hold-up, longer than the flood's turnover
      send_part(client, std::string_view(request).substr(0, row.first_write));
      if (row.first_write < request.size()) {
        std::this_thread::sleep_for(100ms);
        send_part(client, std::string_view(request).substr(row.first_write));
      }
      ++statuses[parse_reply(read_to_end(client, testing::kHangTimeout)).status];
      ::close(client);
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{202, kCommands}}));
  }
  EXPECT_GT(flood.cuts(), 0);
  RecordProperty("flood_cuts", flood.cuts());
  std::lock_guard lock(rec_->mutex);
  EXPECT_EQ(rec_->commands.size(), 2u * kCommands);
}

// Holds the serve thread in the audit sink of chosen refusals until the test lets it go: the
// serve thread reports the refusals of requests without the token itself, so this stops it at a
// known point of its loop.
struct AuditGate : std::enable_shared_from_this<AuditGate> {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> held;     // paths whose refusal waits in the sink
  std::set<std::string> waiting;  // paths whose refusal waits now

  RemoteControlServer::AuditSink sink() {
    return [self = shared_from_this()](const RemoteAuditEvent& event) {
      std::unique_lock lock(self->mutex);
      if (!self->held.count(event.path)) return;
      self->waiting.insert(event.path);
      self->changed.notify_all();
      self->changed.wait_for(lock, testing::kHangTimeout,
                             [&] { return !self->held.count(event.path); });
      self->waiting.erase(event.path);
    };
  }
  bool wait_waiting(const std::string& path) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kHangTimeout, [&] { return waiting.count(path) > 0; });
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex);
    held.erase(path);
    changed.notify_all();
  }
};

TEST_F(RemoteServerTest, AConnectionIsReadOnceMoreRightBeforeItIsEvicted) {
  // The oldest connection's request arrives while the serve thread is between its poll and the
  // eviction that makes room for a new connection: the eviction must read it first and serve it.
  auto gate = std::make_shared<AuditGate>();
  gate->held = {"/api/v1/u", "/api/v1/t"};
  RemoteServerOptions options;
  // Nothing expires during the test.
  options.head_deadline = options.request_deadline = testing::kHangTimeout;
  options.max_open_connections = 4;
  options.monotonic_clock = clock_.function();
  RemoteControlServer server(loopback_config(), kToken, rec_->command_sink(), gate->sink(),
                             options);
  const int port = server.start();

  const int oldest = connect_to(port);
  const int other = connect_to(port);
  const int u = connect_to(port);
  // All three are open connections once a later one has been answered (the system hands
  // connections over in order); from here on each poll of the serve loop takes them in that order.
  EXPECT_EQ(parse_reply(round_trip(port, http("GET", "/api/v1/health"))).status, 200);

  // u's refusal holds the serve thread inside the loop that read it, after its poll: what
  // connects now is there to accept only at the next poll.
  send_all(u, http("GET", "/api/v1/u"));
  ASSERT_TRUE(gate->wait_waiting("/api/v1/u"));
  const int t = connect_to(port);
  send_all(t, http("GET", "/api/v1/t"));
  ASSERT_TRUE(settles([&] { return unacknowledged(t) == 0; }));
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(port));
  gate->release("/api/v1/u");

  // The next poll finds nothing from `oldest` and accepts t first, whose refusal holds the serve
  // thread again; two idle connections then fill the bound and the third needs a place, all in
  // the same batch of accepts.
  ASSERT_TRUE(gate->wait_waiting("/api/v1/t"));
  send_all(oldest, http("GET", "/api/v1/status", auth()));
  ASSERT_TRUE(settles([&] { return unacknowledged(oldest) == 0; }));
  gate->release("/api/v1/t");

  EXPECT_EQ(parse_reply(read_to_end(oldest, testing::kHangTimeout)).status, 200);
  for (int fd : {oldest, other, u, t}) ::close(fd);
  server.stop();
  for (int fd : idle) ::close(fd);
}

// ---- life cycle --------------------------------------------------------------------------

TEST_F(RemoteServerTest, StartsStopsAndRestarts) {
  RemoteControlServer server(loopback_config(), kToken, rec_->command_sink());
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), 0);
  server.stop();  // harmless while stopped

  const int port = server.start();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.start(), port);  // a second start starts nothing
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(port) + "/api/v1");
  // No audit sink: answers still go out.
  EXPECT_EQ(parse_reply(round_trip(port, http("GET", "/api/v1/health"))).status, 200);

  // The port is taken: a second server fails with the system's text and stays stopped.
  RemoteApiConfig same = loopback_config();
  same.port = port;
  RemoteControlServer other(same, kToken, rec_->command_sink());
  const OSError error = testing::expect_throw<OSError>([&] { other.start(); });
  EXPECT_EQ(std::string(error.what()), "[Errno 98] Address already in use");
  EXPECT_FALSE(other.running());
  EXPECT_EQ(other.port(), port);

  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), 0);
  EXPECT_TRUE(refuses_connections(port));
  const int again = server.start();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(parse_reply(round_trip(again, http("GET", "/api/v1/health"))).status, 200);
}

TEST_F(RemoteServerTest, RequestsInFlightOutliveStopAndTheServer) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<Reply> reply;
  {
    RemoteControlServer server(
        loopback_config(), kToken,
        [&entered, released](const RemoteCommandRequest&) {
          entered.set_value();
          released.wait();
        },
        rec_->audit_sink());
    const int port = server.start();
    reply = std::async(std::launch::async, [port] {
      return parse_reply(round_trip(port, post("/api/v1/sequence/start", "{}")));
    });
    entered.get_future().wait();
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.active_request_threads(), 1);
  }  // the server object goes away while its request thread sits in the sink
  release.set_value();
  EXPECT_EQ(reply.get().status, 202);
  ASSERT_TRUE(rec_->wait_audits(1));
  std::lock_guard lock(rec_->mutex);
  EXPECT_EQ(rec_->audits[0].status_code, 202);
}

// ---- a bounded load --------------------------------------------------------------------

TEST_F(RemoteServerTest, StaysSoundUnderMixedLoadAndKeepsEveryWindowWithinTheLimit) {
  const int threads_before = thread_count();
  const int fds_before = descriptor_count();
  constexpr int kLimit = 20;

  // The limiter's clock is the steady clock; each request thread notes the time it was given,
  // and the audit sink, called later on the same thread, files it with the event.
  static thread_local std::int64_t limiter_time_ns = -1;
  struct Accepted {
    std::string client;
    std::int64_t t_ns;
  };
  std::mutex mutex;
  std::vector<Accepted> accepted;
  std::map<int, int> statuses;
  RemoteServerOptions options;
  options.monotonic_clock = [] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    limiter_time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return std::chrono::nanoseconds(limiter_time_ns);
  };
  RemoteApiConfig config = loopback_config(kLimit);
  auto server = std::make_unique<RemoteControlServer>(
      config, kToken, rec_->command_sink(),
      [&](const RemoteAuditEvent& e) {
        std::lock_guard lock(mutex);
        ++statuses[e.status_code];
        // A 401 was allowed in the budget of requests without the token, anything else in the
        // budget of the address's authenticated requests.
        if (e.status_code != 429 && e.path != "/api/v1/health")
          accepted.push_back(
              {e.client_address + (e.status_code == 401 ? " without token" : " with token"),
               limiter_time_ns});
      },
      options);
  const int port = server->start();

  const std::vector<std::string> mix = {
      http("GET", "/api/v1/health"),
      http("GET", "/api/v1/status", auth()),
      http("GET", "/api/v1/sequences", auth()),
      http("GET", "/api/v1/status"),
      post("/api/v1/sequence/start", R"({"request_id":"load"})"),
      post("/api/v1/sequence/stop", R"({"fail":true})"),
      post("/api/v1/sequence/pause", "[1]"),
      post("/api/v1/sequence/resume", R"({"x":NaN})"),
      http("POST", "/api/v1/sequence/start", auth() + "Content-Length: 99999\r\n"),
      http("DELETE", "/api/v1/status"),
      "garbage\r\n\r\n",
  };
  constexpr int kClients = 8;
  constexpr int kPerClient = 500;
  std::atomic<int> answered{0};
  std::atomic<int> retries{0};
  std::atomic<int> malformed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string from = c % 2 ? "127.0.0.1" : "127.0.0.3";
      for (int i = 0; i < kPerClient; ++i) {
        const std::string& request = mix[static_cast<std::size_t>(c * 7 + i) % mix.size()];
        // A request turned away busy at the thread cap is tried again.
        for (int attempt = 0; attempt < 100; ++attempt) {
          const std::string raw = round_trip(port, request, from.c_str());
          if (raw.empty() || parse_reply(raw).status == 503) {
            ++retries;
            continue;
          }
          malformed += parse_reply(raw).status == 0;
          ++answered;
          break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kPerClient);
  EXPECT_EQ(malformed.load(), 0);
  ASSERT_TRUE(server->wait_request_threads_idle(testing::kHangTimeout));
  server.reset();

  std::lock_guard lock(mutex);
  EXPECT_GT(statuses[429], 0);
  EXPECT_GT(statuses[202], 0);
  EXPECT_GT(statuses[200], 0);
  // No window of one second (both ends included) holds more accepted requests of one address in
  // one budget than the limit.
  std::map<std::string, std::vector<std::int64_t>> by_client;
  for (const Accepted& a : accepted) {
    ASSERT_GE(a.t_ns, 0);
    by_client[a.client].push_back(a.t_ns);
  }
  EXPECT_EQ(by_client.size(), 4u);
  for (auto& [client, times] : by_client) {
    std::sort(times.begin(), times.end());
    std::size_t lo = 0;
    for (std::size_t hi = 0; hi < times.size(); ++hi) {
      while (times[lo] < times[hi] - 1'000'000'000) ++lo;
      ASSERT_LE(hi - lo + 1, static_cast<std::size_t>(kLimit)) << client << " at " << times[hi];
    }
  }
  EXPECT_TRUE(settles([&] { return thread_count() <= threads_before; })) << thread_count();
  EXPECT_TRUE(settles([&] { return descriptor_count() <= fds_before; })) << descriptor_count();
  RecordProperty("retries_at_thread_cap", retries.load());
}

// ---- snapshot, configuration and token -----------------------------------------------------

TEST(RemoteSnapshot, StartsDisconnectedAndRefusesWhatIsNotJson) {
  RemoteControlServer server(loopback_config(), kToken, [](const RemoteCommandRequest&) {});
  EXPECT_EQ(
      support::dump_json(Value(server.snapshot()), {.compact = true}),
      R"({"connected":false,"device_state":"disconnected","display_mode":null,"sequences":[]})");

  server.update_snapshot(sample_snapshot());
  Map copy = server.snapshot();
  copy.set("project", "changed");
  EXPECT_EQ(server.snapshot().at("project").as_text(), "视觉实验");

  Map bad = sample_snapshot();
  bad.set("busy", std::nan(""));
  EXPECT_THROW(server.update_snapshot(bad), ValueError);
  bad.set("busy", support::Timestamp{"2026-01-02", false});
  EXPECT_THROW(server.update_snapshot(bad), TypeError);
  EXPECT_EQ(server.snapshot(), sample_snapshot());
}

TEST(RemoteConfig, ValidatesInOrderAndRoundTrips) {
  struct Case {
    std::string host;
    std::int64_t port;
    bool allow_lan;
    std::int64_t rate;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"127.0.0.1", 8765, false, 20, ""},
      {"127.8.9.10", 0, false, 1, ""},
      {"127.0.0.1", 65535, false, 1000, ""},
      {"0.0.0.0", 8765, true, 20, ""},
      {"192.168.1.20", 8765, true, 20, ""},
      {"0.0.0.0", 8765, false, 20, "非回环地址必须显式启用局域网访问"},
      {"10.0.0.1", 8765, false, 20, "非回环地址必须显式启用局域网访问"},
      {"localhost", 8765, false, 20, "远程 API 主机必须是 IPv4 数字地址"},
      {"", 8765, false, 20, "远程 API 主机必须是 IPv4 数字地址"},
      {"127.0.0.01", 8765, false, 20, "远程 API 主机必须是 IPv4 数字地址"},
      {"127.0.0", 8765, false, 20, "远程 API 主机必须是 IPv4 数字地址"},
      {std::string("127.0.0.1\0x", 11), 8765, false, 20, "远程 API 主机必须是 IPv4 数字地址"},
      {"::1", 8765, false, 20, "当前远程 API 仅支持 IPv4 监听地址"},
      {"fe80::1%eth0", 8765, true, 20, "当前远程 API 仅支持 IPv4 监听地址"},
      {"127.0.0.1", -1, false, 20, "远程 API 端口必须为 0～65535"},
      {"127.0.0.1", 65536, false, 20, "远程 API 端口必须为 0～65535"},
      {"127.0.0.1", 8765, false, 0, "远程 API 速率限制必须为每秒 1～1000 个请求"},
      {"127.0.0.1", 8765, false, 1001, "远程 API 速率限制必须为每秒 1～1000 个请求"},
      {"10.0.0.1", 70000, false, 0, "非回环地址必须显式启用局域网访问"},  // first rule first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const RemoteApiConfig config{c.host, c.port, c.allow_lan, c.rate};
    if (c.error.empty()) {
      EXPECT_NO_THROW(config.validate());
      EXPECT_EQ(RemoteApiConfig::from_dict(Value(config.to_dict())), config);
    } else {
      expect_error([&] { config.validate(); }, c.error);
      expect_error([&] { config.to_dict(); }, c.error);
      expect_error([&] { RemoteControlServer(config, kToken, {}); }, c.error);
    }
  }

  EXPECT_EQ(
      support::dump_json(Value(RemoteApiConfig{}.to_dict()), {.compact = true}),
      R"({"host":"127.0.0.1","port":8765,"allow_lan":false,"rate_limit_per_second":20,"auto_start":false})");
  EXPECT_EQ(RemoteApiConfig::from_dict(Value()), RemoteApiConfig{});
  EXPECT_EQ(RemoteApiConfig::from_dict(Value("text")), RemoteApiConfig{});
  const RemoteApiConfig read =
      RemoteApiConfig::from_dict(Value(Map{{"host", " 127.0.0.2 "},
                                           {"port", "9000"},
                                           {"allow_lan", 1},
                                           {"auto_start", true},
                                           {"rate_limit_per_second", 5.9}}));
  EXPECT_EQ(read, (RemoteApiConfig{"127.0.0.2", 9000, true, 5}));
  expect_error(
      [&] {
        RemoteApiConfig::from_dict(Value(Map{{"port", "80x"}}));
      },
      "invalid literal for int() with base 10: '80x'");
  EXPECT_THROW(RemoteApiConfig::from_dict(Value(Map{{"port", support::List{}}})), TypeError);
  expect_error(
      [&] {
        RemoteApiConfig::from_dict(Value(Map{{"rate_limit_per_second", 0}}));
      },
      "远程 API 速率限制必须为每秒 1～1000 个请求");
}

TEST(RemoteToken, DrawsUrlSafeTokensAndShowsOnlyAFingerprint) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = generate_remote_token();
    ASSERT_EQ(token.size(), 43u);
    for (char c : token)
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(remote_token_fingerprint("abc"), "ba7816bf8f01");
  EXPECT_EQ(remote_token_fingerprint(""), "");

  expect_error([] { RemoteControlServer(RemoteApiConfig{}, "123456789012345", {}); },
               "远程 API 令牌至少需要 16 个字符");
  EXPECT_NO_THROW(RemoteControlServer(RemoteApiConfig{}, "1234567890123456", {}));
}

TEST(RemoteCommands, ValuesAndPathsInTheirOrder) {
  const char* values[] = {"sequence.start", "sequence.pause", "sequence.resume", "sequence.stop",
                          "trigger.software"};
  const char* paths[] = {"/api/v1/sequence/start", "/api/v1/sequence/pause",
                         "/api/v1/sequence/resume", "/api/v1/sequence/stop",
                         "/api/v1/trigger/software"};
  for (std::size_t i = 0; i < std::size(REMOTE_COMMANDS); ++i) {
    EXPECT_EQ(remote_command_value(REMOTE_COMMANDS[i]), values[i]);
    EXPECT_EQ(remote_command_from_value(values[i]), REMOTE_COMMANDS[i]);
    EXPECT_EQ(remote_command_path(REMOTE_COMMANDS[i]), paths[i]);
    EXPECT_EQ(remote_command_for_path(paths[i]), REMOTE_COMMANDS[i]);
  }
  EXPECT_EQ(remote_command_for_path("/api/v1/sequence/start/"), std::nullopt);
  EXPECT_THROW(remote_command_from_value("sequence.jump"), ValueError);
}

}  // namespace
}  // namespace dlpc900
