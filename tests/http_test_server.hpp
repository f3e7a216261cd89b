#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of HTTP clients: routes are
// scripted per path, every request that reaches it is recorded, and each connection carries one
// request and is then closed. In TLS mode it serves a self-signed certificate made when the
// server starts; `ca_file()` names its PEM so a client can be told to trust it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dlpc900::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length header: the body's length unless given here; `omit_content_length`
  // sends none and ends the body by closing the connection.
  std::optional<std::string> content_length;
  bool omit_content_length = false;
  // A large body made on the fly instead of `body`: `stream_bytes` bytes, each block filled by
  // `fill(offset, out, n)`.
  std::int64_t stream_bytes = -1;
  std::function<void(std::int64_t offset, char* out, std::size_t n)> fill;
  // Above 0: `body` goes out one byte at a time, this many milliseconds apart, as a server that
  // never quite stops answering. It stops when the client hangs up or the server stops.
  int trickle_interval_ms = 0;

  static ScriptedResponse redirect(const std::string& location, int status = 302);
};

using RouteHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpTestServer {
 public:
  struct Options {
    bool tls = false;
  };
  HttpTestServer() : HttpTestServer(Options{}) {}
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Paths are matched against the request target as sent (query included); unrouted ones get 404.
  void route(const std::string& path, ScriptedResponse response);
  void route(const std::string& path, RouteHandler handler);

  // "http://<host>:<port><path>" ("https" in TLS mode).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);

  Options options_;
  std::unique_ptr<Tls> tls_;
  std::filesystem::path ca_file_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards routes_, requests_ and workers_
  std::map<std::string, RouteHandler> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace dlpc900::testing
