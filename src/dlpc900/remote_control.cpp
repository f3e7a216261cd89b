#include "dlpc900/remote_control.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/base64.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/random.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "dlpc900/support/time_format.hpp"
#include "dlpc900/support/token_table.hpp"

// Locks: State::snapshot_mutex, State::rate_mutex and State::threads_mutex are each taken alone;
// none is held while another is taken, while a sink runs or during socket I/O.

namespace dlpc900 {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using support::Map;
using support::Value;

constexpr std::pair<RemoteCommand, std::string_view> kCommandValues[] = {
    {RemoteCommand::SEQUENCE_START, "sequence.start"},
    {RemoteCommand::SEQUENCE_PAUSE, "sequence.pause"},
    {RemoteCommand::SEQUENCE_RESUME, "sequence.resume"},
    {RemoteCommand::SEQUENCE_STOP, "sequence.stop"},
    {RemoteCommand::SOFTWARE_TRIGGER, "trigger.software"},
};

constexpr std::pair<RemoteCommand, std::string_view> kCommandPaths[] = {
    {RemoteCommand::SEQUENCE_START, "/api/v1/sequence/start"},
    {RemoteCommand::SEQUENCE_PAUSE, "/api/v1/sequence/pause"},
    {RemoteCommand::SEQUENCE_RESUME, "/api/v1/sequence/resume"},
    {RemoteCommand::SEQUENCE_STOP, "/api/v1/sequence/stop"},
    {RemoteCommand::SOFTWARE_TRIGGER, "/api/v1/trigger/software"},
};

constexpr std::string_view kHealthPath = "/api/v1/health";
constexpr std::string_view kStatusPath = "/api/v1/status";
constexpr std::string_view kSequencesPath = "/api/v1/sequences";
constexpr milliseconds kServePollInterval{100};
constexpr milliseconds kServeThreadWait{2000};
constexpr nanoseconds kRateWindow = std::chrono::seconds(1);

std::string os_error_text(int error_code) {
  return "[Errno " + std::to_string(error_code) + "] " + std::strerror(error_code);
}

// What the HTTP layer hands on: header values and the request line are read as ISO-8859-1, so
// every byte becomes one character and the texts stay valid UTF-8 whatever the client sent.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank_byte(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_byte(text.back())) text.remove_suffix(1);
  return text;
}

// Text that Python's int() would read as a (possibly huge) integer: optional sign, digits with
// single underscores between them, surrounding white space.
bool is_integer_literal(std::string_view text) {
  const std::string stripped = support::py_strip(text);
  std::string_view t = stripped;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  bool digit_before = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '_' && digit_before && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      digit_before = false;
    } else {
      return false;
    }
  }
  return true;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string compact_json(const Value& value) {
  support::JsonDumpOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  options.allow_nan = false;
  return support::dump_json(value, options);
}

std::string error_body(std::string_view code) { return compact_json(Map{{"error", code}}); }

// One answer: status, error or reply body, and the audit message.
struct Answer {
  int status = 0;
  std::string body;
  std::string message;
};

Answer error_answer(int status, std::string_view code, std::string_view message) {
  return {status, error_body(code), std::string(message)};
}

// ---- socket I/O --------------------------------------------------------------------------

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool wait_ready(int fd, short events, steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;  // errors and hang-ups show in the following call
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, steady_clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

enum class Arrival { MORE, END, FAILED };

// Appends what the socket holds now to `buffer`, until the buffer has `limit` bytes; never waits.
// MORE: the client may still send.
Arrival read_available(int fd, std::string& buffer, std::size_t limit) {
  char chunk[4096];
  while (buffer.size() < limit) {
    const ssize_t n =
        ::recv(fd, chunk, std::min(sizeof chunk, limit - buffer.size()), MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return Arrival::END;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Arrival::MORE;
    } else if (errno != EINTR) {
      return Arrival::FAILED;
    }
  }
  return Arrival::MORE;
}

std::string format_reply(const Answer& reply) {
  std::string out =
      "HTTP/1.0 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  out += "Server: QuorvelRemote/1 \r\n";
  out += "Date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "X-Frame-Options: DENY\r\n\r\n";
  out += reply.body;
  return out;
}

// ---- request head ------------------------------------------------------------------------

struct RequestHead {
  std::string method;  // bytes as received
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, value bytes

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Where the head ends (just past its empty line), or npos while it is incomplete. A head whose
// request line is already empty ends there: it is malformed and needs nothing more. `scanned`
// bytes were searched before and held no end, so a head that arrives byte by byte costs linear
// time in all.
std::size_t head_end(std::string_view buffer, std::size_t scanned = 0) {
  if (buffer.starts_with("\n")) return 1;
  if (buffer.starts_with("\r\n")) return 2;
  const std::size_t from = scanned > 2 ? scanned - 2 : 0;  // an end may straddle the old edge
  const std::size_t lf = buffer.find("\n\n", from);
  const std::size_t crlf = buffer.find("\n\r\n", from);
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::string_view::npos;
  if (crlf == std::string_view::npos || (lf != std::string_view::npos && lf < crlf)) return lf + 2;
  return crlf + 3;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool is_http_version(std::string_view v) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  const std::size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
  }
  return true;
}

// The parsed head, or nothing when it is malformed.
std::optional<RequestHead> parse_head(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  if (lines.empty()) return std::nullopt;
  const auto words = split_words(lines[0]);
  if (words.size() != 3 || !is_http_version(words[2])) return std::nullopt;
  RequestHead out{std::string(words[0]), std::string(words[1]), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || is_blank_byte(line[0]))
      return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    out.headers.emplace_back(ascii_lower(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return out;
}

// The path part of a request target: query and fragment dropped, nothing decoded.
std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// One client connection: the socket (closed once) and the client's address.
struct Connection {
  int fd = -1;
  std::string client;

  Connection(int socket, std::string address) : fd(socket), client(std::move(address)) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Discards what the client already sent and we did not read, so closing does not reset the
  // connection under a reply the client has yet to read; never waits for more.
  void close() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
    fd = -1;
  }
};

// An answer that the serve thread writes itself (the HTTP layer's, a health check's, and the
// refusals of requests without the token), which must never wait: the reply is small and the
// connection's send buffer still empty, so it fits; anything that does not is dropped with the
// connection.
void reply_now(Connection& connection, const Answer& answer) {
  const std::string out = format_reply(answer);
  std::string_view data = out;
  while (!data.empty()) {
    const ssize_t n = ::send(connection.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  connection.close();
}

Answer busy_answer() { return error_answer(503, "server_busy", ""); }

// A request on its way in. The serve thread reads its head, then, for an authenticated command,
// as many body bytes as it declares; a request thread answers it from what was read, unless the
// serve thread answered it at once (a health check, or a refusal for want of the token).
struct Incoming {
  Connection connection;
  steady_clock::time_point head_deadline;
  steady_clock::time_point request_deadline;
  std::string buffer;               // the head, then the body's bytes
  std::size_t head_scanned = 0;     // how much of `buffer` was searched for the head's end
  std::optional<RequestHead> head;  // once the head is complete
  std::size_t head_bytes = 0;
  std::size_t body_wanted = 0;
  // The head's first Authorization line holds the token. Known as soon as that line has arrived
  // whole, while the rest of the head may still be coming: such a connection is never evicted.
  bool authenticated = false;
  // The search for that line while the head arrives: where the next line to look at starts, how
  // far the buffer was searched for that line's end, and whether the line was found.
  std::size_t line_start = 0;
  std::size_t line_scanned = 0;
  bool authorization_found = false;
  bool ended = false;  // the client closed its sending side
  // The connection went through a poll of the serve loop, which read whatever had arrived by
  // then: only from here on may it be evicted to make room.
  bool polled = false;
  // The end of its first-bytes grace: having sent nothing by then, it counts as idle even beside
  // a flood of heads that have begun.
  steady_clock::time_point idle_from;

  Incoming(int socket, std::string address, steady_clock::time_point head_until,
           steady_clock::time_point request_until, steady_clock::time_point idle_after)
      : connection(socket, std::move(address)),
        head_deadline(head_until),
        request_deadline(request_until),
        idle_from(idle_after) {}

  steady_clock::time_point deadline() const { return head ? request_deadline : head_deadline; }
  std::string_view body() const { return std::string_view(buffer).substr(head_bytes); }
};

// The integer one Content-Length value spells, or nothing when its text is not one that fits.
std::optional<std::int64_t> parsed_length(const std::string& value) {
  try {
    return support::py_int(Value(latin1_to_utf8(value)));
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// The body length a request declares: 0 without the header, nothing when its text is not an
// integer, MAX_REQUEST_BYTES + 1 for an integer beyond 64 bits (too large either way).
std::optional<std::int64_t> declared_length(const RequestHead& head) {
  const std::string* declared = head.header("content-length");
  if (!declared) return 0;
  if (const std::optional<std::int64_t> length = parsed_length(*declared)) return length;
  if (!is_integer_literal(latin1_to_utf8(*declared))) return std::nullopt;
  return MAX_REQUEST_BYTES + 1;
}

// Whether every Content-Length header of the request declares the same length. Repeated
// identical values may be taken as one; differing ones leave the body's end unknown.
bool lengths_agree(const RequestHead& head) {
  const std::string* first = head.header("content-length");
  if (!first) return true;
  const std::optional<std::int64_t> length = parsed_length(*first);
  for (const auto& [name, value] : head.headers) {
    if (name != "content-length" || &value == first) continue;
    const std::optional<std::int64_t> other = parsed_length(value);
    if (length && other ? *length != *other : value != *first) return false;
  }
  return true;
}

}  // namespace

// ---- commands, configuration, token ------------------------------------------------------

std::string_view remote_command_value(RemoteCommand command) {
  return support::enum_token(command, kCommandValues);
}

RemoteCommand remote_command_from_value(std::string_view value) {
  return support::enum_from_token(value, kCommandValues, "unknown remote command: ");
}

std::string_view remote_command_path(RemoteCommand command) {
  return support::enum_token(command, kCommandPaths);
}

std::optional<RemoteCommand> remote_command_for_path(std::string_view path) {
  for (const auto& [command, p] : kCommandPaths) {
    if (p == path) return command;
  }
  return std::nullopt;
}

void RemoteApiConfig::validate() const {
  in_addr v4{};
  in6_addr v6{};
  const bool text_ok = host.find('\0') == std::string::npos;  // the C calls stop at a NUL
  const bool is_v4 = text_ok && ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  bool is_v6 = false;
  if (text_ok && !is_v4) {
    // An IPv6 literal may carry a zone ("fe80::1%eth0").
    const std::size_t zone = host.find('%');
    const bool zone_ok = zone == std::string::npos || zone + 1 < host.size();
    is_v6 = zone_ok && ::inet_pton(AF_INET6, host.substr(0, zone).c_str(), &v6) == 1;
  }
  if (!is_v4 && !is_v6) throw ValueError("远程 API 主机必须是 IPv4 数字地址");
  if (is_v6) throw ValueError("当前远程 API 仅支持 IPv4 监听地址");
  const bool loopback = (ntohl(v4.s_addr) >> 24) == 127;
  if (!loopback && !allow_lan) throw ValueError("非回环地址必须显式启用局域网访问");
  if (port < 0 || port > 65535) throw ValueError("远程 API 端口必须为 0～65535");
  if (rate_limit_per_second < 1 || rate_limit_per_second > 1000)
    throw ValueError("远程 API 速率限制必须为每秒 1～1000 个请求");
}

support::Map RemoteApiConfig::to_dict() const {
  validate();
  return Map{{"host", host},
             {"port", port},
             {"allow_lan", allow_lan},
             {"rate_limit_per_second", rate_limit_per_second},
             {"auto_start", false}};
}

RemoteApiConfig RemoteApiConfig::from_dict(const support::Value& raw) {
  RemoteApiConfig config;
  if (raw.is_map()) {
    const Map& m = raw.as_map();
    if (const Value* v = m.find("host"))
      config.host = support::py_strip(support::py_str_scalar(*v));
    if (const Value* v = m.find("port")) config.port = support::py_int(*v);
    if (const Value* v = m.find("allow_lan")) config.allow_lan = v->truthy();
    if (const Value* v = m.find("rate_limit_per_second"))
      config.rate_limit_per_second = support::py_int(*v);
  }
  config.validate();
  return config;
}

std::string generate_remote_token() {
  std::string text = support::base64_urlsafe_encode(support::secure_random_bytes(32));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string remote_token_fingerprint(std::string_view token) {
  if (token.empty()) return "";
  return support::sha256_hex(token).substr(0, 12);
}

// ---- shared state ------------------------------------------------------------------------

struct RemoteControlServer::State {
  RemoteApiConfig config;
  support::Sha256Digest token_digest{};
  CommandSink command_sink;
  AuditSink audit_sink;
  RemoteServerOptions options;

  mutable std::mutex snapshot_mutex;  // guards snapshot and snapshot_json
  Map snapshot;
  std::string snapshot_json;  // compact text of `snapshot`, what GET status embeds

  // Recent request times per client address, in two budgets: authenticated requests and the
  // others. Every local client is 127.0.0.1, and token-less requests (which any web page can make
  // a browser send) must never spend the budget of the client that holds the token.
  using RateTable = std::unordered_map<std::string, std::deque<nanoseconds>>;
  mutable std::mutex rate_mutex;  // guards rate_tables and last_sweep
  RateTable rate_tables[2];       // [1]: authenticated
  nanoseconds last_sweep{0};

  mutable std::mutex threads_mutex;  // guards request_threads
  mutable std::condition_variable threads_idle;
  int request_threads = 0;

  bool allow_request(const std::string& client, bool authenticated);
  // Whether an Authorization value (nothing: no such header) offers the token.
  bool token_matches(const std::string* authorization) const;
  bool token_matches(std::string_view authorization) const;
  void thread_finished();
  // Answers a complete request, closes its connection and reports the answer (request thread).
  void handle_request(Incoming& request);
  // Answers a complete request that needs no request thread, closes its connection and reports
  // the answer (serve thread): a health check with its fixed reply, and any other request without
  // the token with its short fixed refusal (429 over the budget of such requests, else 401).
  void answer_at_once(Incoming& request);
  // The answer to a complete GET or POST that holds the token, other than a health check.
  Answer answer(const Incoming& request, RemoteAuditEvent& audit);
  // Hands the audit event of an answered request to the audit sink.
  void report(RemoteAuditEvent& audit, const Answer& reply);
};

bool RemoteControlServer::State::allow_request(const std::string& client, bool authenticated) {
  std::lock_guard lock(rate_mutex);
  const nanoseconds now = options.monotonic_clock();
  const nanoseconds oldest = now - kRateWindow;  // a time exactly one window old still counts
  // Addresses that went quiet are forgotten, so the tables cannot grow without end.
  if (now - last_sweep >= kRateWindow) {
    for (RateTable& table : rate_tables)
      std::erase_if(table, [&](const auto& item) { return item.second.back() < oldest; });
    last_sweep = now;
  }
  auto& times = rate_tables[authenticated ? 1 : 0][client];
  while (!times.empty() && times.front() < oldest) times.pop_front();
  if (static_cast<std::int64_t>(times.size()) >= config.rate_limit_per_second) return false;
  times.push_back(now);
  return true;
}

bool RemoteControlServer::State::token_matches(const std::string* authorization) const {
  return authorization && token_matches(std::string_view(*authorization));
}

bool RemoteControlServer::State::token_matches(std::string_view authorization) const {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  const std::string_view offered = authorization.substr(kScheme.size());
  bool ascii = true;
  for (unsigned char c : offered) ascii &= c < 0x80;
  // Digests of equal length make the comparison's duration independent of the offered value.
  const support::Sha256Digest digest = support::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size()));
  const bool equal = CRYPTO_memcmp(digest.data(), token_digest.data(), digest.size()) == 0;
  return ascii && equal;
}

void RemoteControlServer::State::thread_finished() {
  std::lock_guard lock(threads_mutex);
  --request_threads;
  if (request_threads == 0) threads_idle.notify_all();
}

Answer RemoteControlServer::State::answer(const Incoming& request, RemoteAuditEvent& audit) {
  const RequestHead& head = *request.head;
  const std::string_view path = target_path(head.target);
  const std::string& client = request.connection.client;
  const bool get = head.method == "GET";
  // Health checks and requests without the token were answered on the serve thread; this one
  // holds the token.
  if (!allow_request(client, true))
    return error_answer(429, "rate_limit_exceeded", "rate limit exceeded");

  if (get) {
    if (path == kStatusPath) {
      std::lock_guard lock(snapshot_mutex);
      return Answer{200, "{\"status\":" + snapshot_json + "}", "status"};
    }
    if (path == kSequencesPath) {
      Value sequences = support::List{};
      {
        std::lock_guard lock(snapshot_mutex);
        if (const Value* v = snapshot.find("sequences")) sequences = *v;
      }
      return Answer{200, compact_json(Map{{"sequences", sequences}}), "sequences"};
    }
    return error_answer(404, "unknown_endpoint", "unknown endpoint");
  }

  const std::optional<RemoteCommand> command = remote_command_for_path(path);
  if (!command) return error_answer(404, "unknown_endpoint", "unknown endpoint");
  audit.command = std::string(remote_command_value(*command));

  // Judged on the head alone: an unacceptable length never waits for a body.
  const std::optional<std::int64_t> length = declared_length(head);
  if (!length) return error_answer(400, "invalid_content_length", "invalid Content-Length");
  if (*length < 0 || *length > MAX_REQUEST_BYTES)
    return error_answer(413, "request_too_large", "request body exceeds limit");
  const auto wanted = static_cast<std::size_t>(*length);
  // The client ended its side short of the length it declared: a body read exactly that long
  // does not exist, and a part of one is never acted on.
  if (request.body().size() < wanted)
    return error_answer(400, "invalid_content_length", "invalid Content-Length");
  const std::string body =
      wanted == 0 ? std::string("{}") : std::string(request.body().substr(0, wanted));

  Value parsed;
  try {
    if (!support::is_valid_utf8(body)) throw ValueError("not UTF-8");
    parsed = support::parse_json(body, {.allow_unpaired_surrogates = true});
  } catch (const ValueError&) {
    return error_answer(400, "invalid_json", "request body is not valid UTF-8 JSON");
  }
  if (!parsed.is_map())
    return error_answer(400, "json_object_required", "request body must be a JSON object");
  try {
    // Non-finite numbers cannot be written back as JSON; neither can text holding an unpaired
    // surrogate escape, which would reach the sinks and the reply as broken UTF-8.
    if (!support::is_valid_utf8(compact_json(parsed))) throw ValueError("unpaired surrogate");
  } catch (const ValueError&) {
    return error_answer(400, "unsupported_json_value", "request contains unsupported JSON values");
  }

  Map payload = parsed.as_map();
  const Value id_value = payload.get("request_id", Value());
  payload.erase("request_id");
  std::string request_id;
  if (!id_value.truthy()) {
    request_id = support::uuid4();
  } else if (id_value.is_text()) {
    request_id = id_value.as_text();
  } else {
    request_id = compact_json(id_value);
  }
  if (support::char_count(request_id) > MAX_REQUEST_ID_CHARS)
    return error_answer(400, "invalid_request_id", "request_id exceeds 128 characters");
  audit.request_id = request_id;

  RemoteCommandRequest dispatched{request_id, *command, std::move(payload), client,
                                  support::local_iso_ms(std::chrono::system_clock::now())};
  try {
    command_sink(dispatched);
  } catch (...) {
    return error_answer(500, "command_dispatch_failed", "command dispatch failed");
  }
  return Answer{202,
                compact_json(Map{{"accepted", true},
                                 {"request_id", request_id},
                                 {"command", audit.command},
                                 {"completion", "asynchronous"}}),
                "command accepted for GUI-thread validation"};
}

namespace {

bool is_health_check(const RequestHead& head) {
  return head.method == "GET" && target_path(head.target) == kHealthPath;
}

// Fixed, and made of nothing the server holds: the serve thread gives it without a lock.
Answer health_answer() {
  return Answer{200,
                compact_json(Map{
                    {"status", "ok"}, {"api_version", API_VERSION}, {"authentication", "bearer"}}),
                "health"};
}

// The audit event of a complete request, before its answer is known.
RemoteAuditEvent audit_event(const Incoming& request) {
  RemoteAuditEvent audit;
  audit.client_address = request.connection.client;
  audit.method = latin1_to_utf8(request.head->method);
  audit.path = latin1_to_utf8(target_path(request.head->target));
  return audit;
}

}  // namespace

void RemoteControlServer::State::handle_request(Incoming& request) {
  RemoteAuditEvent audit = audit_event(request);
  const Answer reply = answer(request, audit);
  // The reply gets a deadline of its own: a client that stops reading cannot hold the thread.
  write_all(request.connection.fd, format_reply(reply),
            steady_clock::now() + options.request_deadline);
  request.connection.close();
  report(audit, reply);
}

void RemoteControlServer::State::answer_at_once(Incoming& request) {
  // A health check passes no preflight and spends no budget; any other request the same
  // preflight as a request thread's, in its order: the budget first, then the token.
  Answer reply;
  if (is_health_check(*request.head))
    reply = health_answer();
  else if (allow_request(request.connection.client, false))
    reply = error_answer(401, "unauthorized", "authentication failed");
  else
    reply = error_answer(429, "rate_limit_exceeded", "rate limit exceeded");
  reply_now(request.connection, reply);
  RemoteAuditEvent audit = audit_event(request);
  report(audit, reply);
}

void RemoteControlServer::State::report(RemoteAuditEvent& audit, const Answer& reply) {
  if (!audit_sink) return;
  audit.timestamp = support::local_iso_ms(std::chrono::system_clock::now());
  audit.status_code = reply.status;
  audit.message = reply.message;
  try {
    audit_sink(audit);
  } catch (...) {
    // The sink's own failure: the answer has gone out, and nothing is logged for a request.
  }
}

// ---- serve loop --------------------------------------------------------------------------

namespace {

using State = RemoteControlServer::State;

// The listening socket, the wake-up event and the serve thread's life; shared with the serve
// thread, so the descriptors close when the last of the two lets go.
struct ServeLoop {
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> alive{true};
  std::promise<void> ended;

  ~ServeLoop() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// How much body the serve thread reads before a request is complete. Only an authenticated
// command with an acceptable declared length has one; every other request is answered from its
// head, so a client without the token cannot make the server hold a body.
std::size_t body_to_read(const RequestHead& head, bool authenticated) {
  if (!authenticated || head.method != "POST" || !remote_command_for_path(target_path(head.target)))
    return 0;
  const std::optional<std::int64_t> length = declared_length(head);
  if (!length || *length < 0 || *length > MAX_REQUEST_BYTES) return 0;
  return static_cast<std::size_t>(*length);
}

std::size_t open_bound(const RemoteServerOptions& options) {
  return static_cast<std::size_t>(std::max(1, options.max_open_connections));
}

// Gives a complete request a request thread of its own, or answers 503 when none may start. A
// health check or a request without the token is answered here instead: anyone can send those,
// and a flood of them must never take the request threads that a client with the token needs.
void hand_over(const std::shared_ptr<State>& state, std::unique_ptr<Incoming> request) {
  if (!request->authenticated || is_health_check(*request->head)) {
    state->answer_at_once(*request);
    return;
  }
  bool busy = false;
  {
    std::lock_guard lock(state->threads_mutex);
    busy = state->request_threads >= state->options.max_request_threads;
    if (!busy) ++state->request_threads;
  }
  if (busy) {
    reply_now(request->connection, busy_answer());
    return;
  }
  Incoming* const owned = request.get();
  try {
    std::thread([state, owned] {
      std::unique_ptr<Incoming> request(owned);
      try {
        state->handle_request(*request);
      } catch (...) {
        // An answer that failed on its way out (memory); the connection closes below.
      }
      request.reset();
      state->thread_finished();
    }).detach();
    (void)request.release();  // the thread owns it now
  } catch (const std::system_error&) {
    state->thread_finished();
    reply_now(request->connection, busy_answer());
  }
}

// Looks at the lines of a head still arriving that have come whole since the last look, for its
// first Authorization line (the one that counts), read as parse_head reads it, and notes whether
// it offers the token. Each byte is searched once however the head is split.
void find_authorization(const State& state, Incoming& in) {
  const std::string_view buffer = in.buffer;
  while (!in.authorization_found) {
    const std::size_t lf = buffer.find('\n', std::max(in.line_start, in.line_scanned));
    if (lf == std::string_view::npos) {
      in.line_scanned = buffer.size();
      return;
    }
    std::string_view line = buffer.substr(in.line_start, lf - in.line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool request_line = in.line_start == 0;
    in.line_start = in.line_scanned = lf + 1;
    if (request_line) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || ascii_lower(line.substr(0, colon)) != "authorization")
      continue;
    in.authorization_found = true;
    in.authenticated = state.token_matches(trim_blanks(line.substr(colon + 1)));
  }
}

// Reads what the connection holds now and moves its request on. True when the serve thread is
// done with it: handed to a request thread (`request` is then empty), answered by the serve thread
// itself (the HTTP layer's answers, health checks and the refusals of requests without the
// token), or to be closed unanswered.
bool read_request(const std::shared_ptr<State>& state, std::unique_ptr<Incoming>& request) {
  Incoming& in = *request;
  std::string& buffer = in.buffer;
  if (!in.head) {
    const Arrival arrival = read_available(in.connection.fd, buffer, MAX_REQUEST_HEAD_BYTES + 1);
    const std::size_t end = head_end(buffer, in.head_scanned);
    in.head_scanned = buffer.size();
    if (end == std::string::npos) {
      if (buffer.size() > MAX_REQUEST_HEAD_BYTES) {
        reply_now(in.connection, error_answer(400, "bad_request", ""));
        return true;
      }
      find_authorization(*state, in);
      return arrival != Arrival::MORE;  // gone before its head was complete
    }
    std::optional<RequestHead> head;
    if (end <= MAX_REQUEST_HEAD_BYTES) head = parse_head(std::string_view(buffer).substr(0, end));
    // Malformed requests, other methods and transfer codings are answered by the HTTP layer and
    // never audited.
    if (!head) {
      reply_now(in.connection, error_answer(400, "bad_request", ""));
      return true;
    }
    if (head->method != "GET" && head->method != "POST") {
      reply_now(in.connection, error_answer(501, "unsupported_method", ""));
      return true;
    }
    // A body framed by a transfer coding has no length we could read exactly; taking it as
    // Content-Length (or as none) would act on bytes the client meant otherwise.
    if (head->header("transfer-encoding")) {
      reply_now(in.connection, error_answer(501, "unsupported_transfer_encoding", ""));
      return true;
    }
    // Lengths that differ make the message's framing invalid (RFC 9112, 6.3): whichever we took,
    // the client may have meant another body.
    if (!lengths_agree(*head)) {
      reply_now(in.connection, error_answer(400, "invalid_content_length", ""));
      return true;
    }
    if (arrival == Arrival::FAILED) return true;
    in.authenticated = state->token_matches(head->header("authorization"));
    in.body_wanted = body_to_read(*head, in.authenticated);
    in.head_bytes = end;
    in.head = std::move(head);
    in.ended = arrival == Arrival::END;
  }
  const std::size_t complete = in.head_bytes + in.body_wanted;
  if (!in.ended && buffer.size() < complete) {
    const Arrival arrival = read_available(in.connection.fd, buffer, complete);
    if (arrival == Arrival::FAILED) return true;
    in.ended = arrival == Arrival::END;
    if (!in.ended && buffer.size() < complete) return false;
  }
  hand_over(state, std::move(request));
  return true;
}

// Frees a place among the connections whose request is still arriving, at their bound. The one
// evicted has not shown the token and has been through a poll; one that has sent nothing goes
// before one whose head has begun, the oldest first within each kind. A client that pauses inside
// its head thus outlasts idle sockets however fast they come, while heads that have begun, a
// flood's or a client's, go oldest first among themselves. So a head that has begun goes only
// when no connection is idle: an idle one not yet through a poll makes the new connections wait
// for the next poll instead.
// One exception: a connection that has sent nothing within its first-bytes grace may be a client
// whose first write is still on its way, which a flood of heads that have begun would otherwise
// cut before any of theirs, however old. So while heads that have begun outnumber such young
// connections, the young ones are passed over until their grace ends and the heads go first. The
// kind a flood sends holds most places and makes room: a client whose first bytes are late
// outlasts a flood of heads that have begun, as a client that pauses inside its head outlasts a
// flood of idle sockets. No one waits for a grace to end, so a flood of either kind turns over as
// fast as before.
// A connection is always read before it can be evicted, and read once more right before (its
// request may have arrived whole since, its first bytes, or its Authorization line). A connection
// whose head holds the token is never evicted, whether the rest of its head or its body is still
// coming. False when none may go now.
bool make_room(const std::shared_ptr<State>& state,
               std::vector<std::unique_ptr<Incoming>>& incoming) {
  // Reads the connection once more and evicts it unless its request is now complete (a place is
  // made all the same), its head shows the token, or, when only idle ones may go, it has sent
  // its first bytes since.
  auto take = [&](std::vector<std::unique_ptr<Incoming>>::iterator it, bool idle_only) {
    if (read_request(state, *it)) {
      incoming.erase(it);
      return true;
    }
    Incoming& in = **it;
    if (in.authenticated || (idle_only && !in.buffer.empty())) return false;
    reply_now(in.connection, busy_answer());
    incoming.erase(it);
    return true;
  };
  const steady_clock::time_point now = steady_clock::now();
  std::size_t heads_begun = 0;
  std::size_t young = 0;
  for (const auto& in : incoming) {
    if (in->authenticated) continue;
    if (!in->buffer.empty())
      ++heads_begun;
    else if (now < in->idle_from)
      ++young;
  }
  const bool heads_first = heads_begun > young;
  bool idle_unpolled = false;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if ((*it)->authenticated || !(*it)->buffer.empty()) continue;
    if (!(*it)->polled) {
      idle_unpolled = true;
    } else if (!(heads_first && now < (*it)->idle_from) && take(it, true)) {
      return true;
    }
  }
  if (idle_unpolled) return false;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    const Incoming& in = **it;
    if (in.polled && !in.authenticated && !in.buffer.empty() && take(it, false)) return true;
  }
  return false;
}

// Whether the listening socket has a connection to accept now.
bool connection_waiting(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Takes pending connections into `incoming`; one whose request has already arrived in full goes
// straight on. At the bound of open connections a place is made first (make_room): under a flood
// of idle sockets a new client still gets its turn. When no place can be made, the rest stay
// queued in the system until the next poll has read the connections just taken. False when the
// descriptor table is full (the caller stops listening for a poll).
bool accept_pending(const std::shared_ptr<State>& state, int listen_fd,
                    std::vector<std::unique_ptr<Incoming>>& incoming) {
  const RemoteServerOptions& options = state->options;
  const std::size_t bound = open_bound(options);
  // A bounded batch, so the connections already open are read again soon whatever the backlog.
  for (std::size_t taken = 0; taken < bound; ++taken) {
    // Only for a connection that is there to take: a place made for nothing would cost a client.
    if (incoming.size() >= bound && (!connection_waiting(listen_fd) || !make_room(state, incoming)))
      break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const steady_clock::time_point now = steady_clock::now();
    auto request = std::make_unique<Incoming>(
        fd, address, now + std::min(options.head_deadline, options.request_deadline),
        now + options.request_deadline, now + options.first_bytes_grace);
    if (read_request(state, request)) continue;
    incoming.push_back(std::move(request));
  }
  return true;
}

void serve(std::shared_ptr<State> state, std::shared_ptr<ServeLoop> loop) {
  support::set_current_thread_name("dmd-remote-api");
  // Connections whose request is still arriving, oldest first. Only this thread touches them;
  // they close unanswered when the loop ends.
  std::vector<std::unique_ptr<Incoming>> incoming;
  std::vector<pollfd> fds;
  bool listening = true;
  const std::size_t bound = open_bound(state->options);
  while (!loop->stop_requested.load()) {
    steady_clock::time_point now = steady_clock::now();
    milliseconds wait = kServePollInterval;
    // At the bound, new connections wait in the system's queue while every open one has shown
    // the token: none of those may be evicted.
    const bool room =
        incoming.size() < bound || std::any_of(incoming.begin(), incoming.end(),
                                               [](const auto& in) { return !in->authenticated; });
    fds.assign({{loop->wake_fd, POLLIN, 0}, {listening && room ? loop->listen_fd : -1, POLLIN, 0}});
    for (const auto& in : incoming) {
      const auto left = std::chrono::ceil<milliseconds>(in->deadline() - now);
      wait = std::clamp(left, milliseconds(0), wait);
      fds.push_back({in->connection.fd, POLLIN, 0});
    }
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) break;
    if (loop->stop_requested.load()) break;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (r > 0 && fds[i + 2].revents != 0 && read_request(state, incoming[i])) {
        incoming[i].reset();
      } else if (r >= 0) {
        incoming[i]->polled = true;  // whatever had arrived by the poll has been read
      }
    }
    // Too slow: closed unanswered.
    now = steady_clock::now();
    std::erase_if(incoming, [&](const auto& in) { return !in || in->deadline() <= now; });
    if (!listening) {
      listening = true;  // a full descriptor table had a poll's time to drain
    } else if (r > 0 && (fds[1].revents & POLLIN)) {
      listening = accept_pending(state, loop->listen_fd, incoming);
    }
  }
  incoming.clear();
  loop->alive.store(false);
  loop->ended.set_value();
}

}  // namespace

struct RemoteControlServer::Serving {
  std::shared_ptr<ServeLoop> loop;
  std::future<void> ended;
  std::thread thread;
  int bound_port = 0;
};

// ---- server ------------------------------------------------------------------------------

RemoteControlServer::RemoteControlServer(RemoteApiConfig config, std::string token,
                                         CommandSink command_sink, AuditSink audit_sink,
                                         RemoteServerOptions options)
    : config_(std::move(config)) {
  config_.validate();
  if (support::char_count(token) < MIN_REMOTE_TOKEN_CHARS)
    throw ValueError("远程 API 令牌至少需要 16 个字符");
  state_ = std::make_shared<State>();
  state_->config = config_;
  state_->token_digest =
      support::sha256(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  state_->command_sink = std::move(command_sink);
  state_->audit_sink = std::move(audit_sink);
  if (!options.monotonic_clock) {
    options.monotonic_clock = [] {
      return std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
    };
  }
  state_->options = std::move(options);
  update_snapshot(Map{{"connected", false},
                      {"device_state", "disconnected"},
                      {"display_mode", Value()},
                      {"sequences", support::List{}}});
}

RemoteControlServer::~RemoteControlServer() { stop(); }

bool RemoteControlServer::running() const { return serving_ && serving_->loop->alive.load(); }

int RemoteControlServer::port() const {
  return serving_ ? serving_->bound_port : static_cast<int>(config_.port);
}

std::string RemoteControlServer::base_url() const {
  return "http://" + config_.host + ":" + std::to_string(port()) + std::string(API_PREFIX);
}

void RemoteControlServer::update_snapshot(const support::Map& snapshot) {
  std::string text = compact_json(Value(snapshot));  // TypeError / ValueError: the old one stays
  Map copy = support::parse_json(text).as_map();
  std::lock_guard lock(state_->snapshot_mutex);
  state_->snapshot = std::move(copy);
  state_->snapshot_json = std::move(text);
}

support::Map RemoteControlServer::snapshot() const {
  std::string text;
  {
    std::lock_guard lock(state_->snapshot_mutex);
    text = state_->snapshot_json;
  }
  return support::parse_json(text).as_map();
}

int RemoteControlServer::start() {
  if (running()) return serving_->bound_port;
  stop();  // a serve thread that ended on its own leaves its remains behind

  auto loop = std::make_shared<ServeLoop>();
  loop->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (loop->listen_fd < 0) throw OSError(os_error_text(errno), errno);
  const int yes = 1;
  ::setsockopt(loop->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(config_.port));
  ::inet_pton(AF_INET, config_.host.c_str(), &address.sin_addr);
  if (::bind(loop->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(loop->listen_fd, SOMAXCONN) != 0)
    throw OSError(os_error_text(errno), errno);
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(loop->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd < 0) throw OSError(os_error_text(errno), errno);

  auto serving = std::make_unique<Serving>();
  serving->bound_port = ntohs(bound.sin_port);
  serving->ended = loop->ended.get_future();
  serving->loop = loop;
  serving->thread = std::thread(serve, state_, std::move(loop));
  serving_ = std::move(serving);
  return serving_->bound_port;
}

void RemoteControlServer::stop() {
  std::unique_ptr<Serving> serving = std::move(serving_);  // not running from here on
  if (serving) {
    serving->loop->stop_requested.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(serving->loop->wake_fd, &one, sizeof one);
    const bool on_serve_thread = serving->thread.get_id() == std::this_thread::get_id();
    if (!on_serve_thread && serving->ended.wait_for(kServeThreadWait) == std::future_status::ready)
      serving->thread.join();
    else
      serving->thread.detach();  // it holds its loop and closes the socket when it ends
  }
  std::lock_guard lock(state_->rate_mutex);
  for (State::RateTable& table : state_->rate_tables) table.clear();
}

int RemoteControlServer::active_request_threads() const {
  std::lock_guard lock(state_->threads_mutex);
  return state_->request_threads;
}

bool RemoteControlServer::wait_request_threads_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->threads_mutex);
  return state_->threads_idle.wait_for(lock, timeout, [&] { return state_->request_threads == 0; });
}

std::size_t RemoteControlServer::rate_table_size() const {
  std::lock_guard lock(state_->rate_mutex);
  return state_->rate_tables[0].size() + state_->rate_tables[1].size();
}

}  // namespace dlpc900
