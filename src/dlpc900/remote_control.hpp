#pragma once
// The remote-control HTTP service: a small JSON-over-HTTP/1.0 server through which another
// program reads the application's status and asks for one of five sequence commands. It never
// acts on a command itself: it answers 202 and hands the request to a sink, which the
// remote-control page turns into a queued signal for the main window.
//
// Threads: start() and stop() run on one controlling thread. The serve thread "dmd-remote-api"
// accepts connections and reads every request head (and an authenticated command's body) itself,
// with poll, so an idle or slow socket costs no thread. It also answers a health check and a
// request without the token itself (401, or 429 over the budget of such requests), so a flood of
// them never takes a request thread; any other complete request goes to a detached request thread
// of its own.
// Request threads hold the server's state through a shared pointer, so they may finish after
// stop() and after the server object is gone; the sinks they call must be safe from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr int API_VERSION = 1;
inline constexpr std::string_view API_PREFIX = "/api/v1";
inline constexpr std::int64_t MAX_REQUEST_BYTES = 65536;
inline constexpr int DEFAULT_RATE_LIMIT_PER_SECOND = 20;
inline constexpr std::size_t MIN_REMOTE_TOKEN_CHARS = 16;
inline constexpr std::size_t MAX_REQUEST_ID_CHARS = 128;
// A client must deliver its request head within this time of connecting, and its whole request
// (head and body) within the request deadline, else it is closed unanswered. The request deadline
// also bounds the writing of a reply.
inline constexpr std::chrono::milliseconds REMOTE_HEAD_DEADLINE{3000};
inline constexpr std::chrono::milliseconds REMOTE_REQUEST_DEADLINE{10000};
// Request heads (request line and headers) larger than this are refused as malformed.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 16384;
// Complete requests are answered by at most this many request threads at once; a request that
// finds them all taken is answered 503.
inline constexpr int MAX_REMOTE_REQUEST_THREADS = 32;
// Connections whose request is still arriving; a new one beyond this many makes the server answer
// 503 and close one of them that has been read at least once and has not shown the token: the
// oldest that has sent nothing, else the oldest whose head has begun. While heads that have begun
// outnumber the connections that have sent nothing within their first-bytes grace, those young
// ones are passed over until their grace ends. A connection whose head holds the token (in its
// first Authorization line, as soon as that line has arrived) is never closed to make room, while
// the rest of its head or its body is coming.
inline constexpr int MAX_REMOTE_OPEN_CONNECTIONS = 128;
// How long after the server took it a connection that has sent nothing may still be a client
// whose first write is on its way: on a busy machine that write can come some milliseconds after
// the connect, when the server has already taken and read the connection.
inline constexpr std::chrono::milliseconds REMOTE_FIRST_BYTES_GRACE{100};

enum class RemoteCommand {
  SEQUENCE_START,
  SEQUENCE_PAUSE,
  SEQUENCE_RESUME,
  SEQUENCE_STOP,
  SOFTWARE_TRIGGER
};

// The five commands in the order start, pause, resume, stop, trigger.
inline constexpr RemoteCommand REMOTE_COMMANDS[] = {
    RemoteCommand::SEQUENCE_START, RemoteCommand::SEQUENCE_PAUSE, RemoteCommand::SEQUENCE_RESUME,
    RemoteCommand::SEQUENCE_STOP, RemoteCommand::SOFTWARE_TRIGGER};

// "sequence.start", ..., "trigger.software".
std::string_view remote_command_value(RemoteCommand command);
// The member stored as `value`; ValueError for any other text.
RemoteCommand remote_command_from_value(std::string_view value);
// "/api/v1/sequence/start", ... (COMMAND_PATHS).
std::string_view remote_command_path(RemoteCommand command);
// The command whose path is exactly `path`, or nothing.
std::optional<RemoteCommand> remote_command_for_path(std::string_view path);

// Server settings as the project stores them (section `remote_control`); never the token.
struct RemoteApiConfig {
  std::string host = "127.0.0.1";
  std::int64_t port = 8765;
  bool allow_lan = false;
  std::int64_t rate_limit_per_second = DEFAULT_RATE_LIMIT_PER_SECOND;

  // ValueError with the operator text of the first rule broken.
  void validate() const;
  // host, port, allow_lan, rate_limit_per_second, auto_start (always false); validates first.
  support::Map to_dict() const;
  // Not a mapping: the defaults. Absent keys take defaults, `auto_start` is ignored; port and rate
  // are read as Python's int() reads them, allow_lan as a truth value; the result is validated.
  static RemoteApiConfig from_dict(const support::Value& raw);

  bool operator==(const RemoteApiConfig&) const = default;
};

// One accepted command, handed to the command sink.
struct RemoteCommandRequest {
  std::string request_id;  // at most 128 characters
  RemoteCommand command = RemoteCommand::SEQUENCE_START;
  support::Map payload;  // the request's JSON object without request_id
  std::string client_address;
  std::string received_at;  // local ISO 8601 with milliseconds and offset
};

// One answered request, handed to the audit sink after the reply was written. Method and path
// come from the client and may hold any character: escape them before they reach a log line.
struct RemoteAuditEvent {
  std::string timestamp;  // local ISO 8601 with milliseconds and offset
  std::string client_address;
  std::string method;
  std::string path;
  int status_code = 0;
  std::string message;
  std::string request_id;  // empty when none is known
  std::string command;     // the command value, empty when none is known
};

// 32 bytes from the secure random source in URL-safe Base64 without padding (43 characters).
std::string generate_remote_token();
// First 12 lower-case hexadecimal digits of the token's SHA-256; empty for an empty token. The
// only form of the token that may reach a log.
std::string remote_token_fingerprint(std::string_view token);

// Limits and clocks of a server; tests shorten the deadlines and inject the monotonic clock.
struct RemoteServerOptions {
  // Monotonic time of the rate limiter; the steady clock when empty.
  std::function<std::chrono::nanoseconds()> monotonic_clock;
  std::chrono::milliseconds head_deadline = REMOTE_HEAD_DEADLINE;
  std::chrono::milliseconds request_deadline = REMOTE_REQUEST_DEADLINE;
  int max_request_threads = MAX_REMOTE_REQUEST_THREADS;
  int max_open_connections = MAX_REMOTE_OPEN_CONNECTIONS;
  std::chrono::milliseconds first_bytes_grace = REMOTE_FIRST_BYTES_GRACE;
};

class RemoteControlServer {
 public:
  using CommandSink = std::function<void(const RemoteCommandRequest&)>;
  using AuditSink = std::function<void(const RemoteAuditEvent&)>;

  // Validates the configuration (its ValueError passes through) and refuses a token shorter than
  // 16 characters. Binds nothing yet. An empty audit sink means no audit. The audit sink runs on
  // the request's thread, and on the serve thread for health checks and the refusals of requests
  // without the token: it must return quickly, or it delays every connection.
  RemoteControlServer(RemoteApiConfig config, std::string token, CommandSink command_sink,
                      AuditSink audit_sink = {}, RemoteServerOptions options = {});
  // Stops the server; request threads still running finish on their own.
  ~RemoteControlServer();
  RemoteControlServer(const RemoteControlServer&) = delete;
  RemoteControlServer& operator=(const RemoteControlServer&) = delete;

  const RemoteApiConfig& config() const { return config_; }
  // The serve thread exists and is alive.
  bool running() const;
  // The bound port while a listening socket exists, else the configured port.
  int port() const;
  // "http://<host>:<port>/api/v1".
  std::string base_url() const;

  // Stores a deep copy; a time stamp value (TypeError) or a non-finite number (ValueError) is
  // refused and the old snapshot stays. Safe from any thread.
  void update_snapshot(const support::Map& snapshot);
  support::Map snapshot() const;

  // The bound port. Returns at once when already running; otherwise binds the configured address
  // (address reuse allowed) and starts the serve thread. A bind failure raises OSError with the
  // system's text ("[Errno 98] Address already in use") and nothing starts.
  int start();
  // Stops accepting, closes the listening socket and every connection whose request is still
  // arriving (unanswered), waits up to 2.0 s for the serve thread and clears the rate table.
  // Request threads already running are not waited for. Safe when stopped.
  void stop();

  // Request threads alive now (they outlive stop()).
  int active_request_threads() const;
  // Waits until no request thread is alive; false when `timeout` passed first.
  bool wait_request_threads_idle(std::chrono::milliseconds timeout) const;
  // Client addresses the rate limiter remembers now, in the budgets of authenticated and of
  // unauthenticated requests together.
  std::size_t rate_table_size() const;

  struct State;

 private:
  RemoteApiConfig config_;
  std::shared_ptr<State> state_;
  // Touched only by the controlling thread (start, stop, running, port).
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace dlpc900
