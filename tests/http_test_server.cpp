/*
 * Scripted responses go out over plain sockets or OpenSSL, with one thread accepting and one
 * thread per connection. The constructor sets up the certificate, listening socket and wake pipe
 * before it starts `accept_loop()`, which hands each accepted socket to `serve()`. There the
 * request head is parsed and recorded, its route looked up, and the reply sent whole, trickled or
 * streamed. Routes, recorded requests and worker threads are shared under `mutex_`. The destructor
 * depends on order: wake, join the acceptor, then join the workers.
 */
#include "http_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace dlpc900::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test server: " + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

ScriptedResponse ScriptedResponse::redirect(const std::string& location, int status) {
  ScriptedResponse r;
  r.status = status;
  r.reason = "Found";
  r.headers.emplace_back("Location", location);
  return r;
}

// A self-signed certificate for 127.0.0.1 and localhost, made for this server alone.
struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }

  // Builds key and certificate in memory, writes the certificate alone to `pem_path`, then loads
  // both into the server context. The private key is not written to disk.
  explicit Tls(const std::filesystem::path& pem_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) fail("key generation");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting the validity an hour back tolerates a small clock difference; it ends a day from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    // Clients match the host they dialled against these names, so a `url()` host other than these
    // two fails name verification in TLS mode.
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signing covers the fields set above, so any change to the certificate has to come before
    // this.
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("certificate signing");

    FILE* f = std::fopen(pem_path.c_str(), "w");
    if (!f) fail("cannot write " + pem_path.string());
    PEM_write_X509(f, cert);
    std::fclose(f);

    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      fail("TLS context");
    // The context holds its own references to certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

HttpTestServer::HttpTestServer(Options options) : options_(options) {
  // A client that hangs up mid-body must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    char templ[] = "/tmp/quorvel-test-ca-XXXXXX";
    const int fd = ::mkstemp(templ);
    if (fd < 0) fail("mkstemp");
    ::close(fd);
    ca_file_ = templ;
    tls_ = std::make_unique<Tls>(ca_file_);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide;
  // getsockname below reads back the number chosen.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    fail("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) fail("pipe");
  // Started last, since the loop uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  const char byte = 0;
  // Nobody reads this byte, so the pipe stays readable for the accept loop and for each trickling
  // worker alike.
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  // Once the acceptor has ended, no further worker can be added, so the swap below gets them all.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock because a worker still in `serve()` may need
    // `mutex_` to record its request.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (!ca_file_.empty()) std::filesystem::remove(ca_file_);
}

void HttpTestServer::route(const std::string& path, ScriptedResponse response) {
  route(path, [response](const RecordedRequest&) { return response; });
}

void HttpTestServer::route(const std::string& path, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  // A second call for the same path replaces the handler; a request already past its lookup keeps
  // the old one.
  routes_[path] = std::move(handler);
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
         path;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can look through it while workers go on recording.
  return requests_;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void HttpTestServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  auto recv_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
  };
  auto send_all = [&](const char* data, std::size_t n) -> bool {
    while (n > 0) {
      // One write takes at most 1 MiB, which keeps the length within the int that SSL_write
      // accepts; the loop also covers partial sends.
      const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
      const int sent = ssl ? SSL_write(ssl, data, chunk)
                           : static_cast<int>(::send(fd, data, chunk, MSG_NOSIGNAL));
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  };
  // Each way out of `serve()` has to call this once, as nothing else releases the connection.
  auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  };

  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
      ERR_clear_error();
      finish();
      return;
    }
  }

  std::string head;
  char buf[4096];
  // A head may arrive in several pieces, so reading goes on until the blank line or the size
  // limit.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = recv_some(buf, sizeof buf);
    if (n <= 0) {
      finish();
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::size_t line_end = head.find("\r\n");
  {
    const std::string line = head.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    const std::size_t a = line.find(' '), b = line.rfind(' ');
    request.method = line.substr(0, a);
    request.target = line.substr(a + 1, b - a - 1);
    request.version = line.substr(b + 1);
  }
  const std::size_t head_end = head.find("\r\n\r\n");
  for (std::size_t at = line_end + 2; at < head_end;) {
    const std::size_t next = head.find("\r\n", at);
    const std::string line = head.substr(at, next - at);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
    at = next + 2;
  }

  RouteHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is made, so a client that has its answer finds the request already
    // counted, unrouted ones included.
    requests_.push_back(request);
    std::string path = request.target;
    if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
  }
  ScriptedResponse response;
  if (handler) {
    // Runs on the connection's thread without `mutex_`: a handler may call `route()` or
    // `requests()`, but must guard its own state against parallel connections.
    response = handler(request);
  } else {
    response.status = 404;
    response.reason = "Not Found";
    response.body = "not found";
  }

  // Any `stream_bytes` from 0 up takes precedence over `body`, and trickling is then ignored.
  const bool streamed = response.stream_bytes >= 0;
  const std::int64_t body_size =
      streamed ? response.stream_bytes : static_cast<std::int64_t>(response.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  if (!response.omit_content_length)
    out +=
        "Content-Length: " + response.content_length.value_or(std::to_string(body_size)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  bool ok = send_all(out.data(), out.size());
  if (ok && !streamed && response.trickle_interval_ms > 0) {
    for (std::size_t at = 0; ok && at < response.body.size(); ++at) {
      // The wake pipe stays readable once the server stops, which ends the trickle at once.
      pollfd wake{wake_pipe_[0], POLLIN, 0};
      // The poll doubles as the pause: 0 means the interval passed and the next byte is due. With
      // 50 ms and a 3-byte body, the bytes leave after about 50, 100 and 150 ms.
      if (::poll(&wake, 1, response.trickle_interval_ms) != 0 || stopping_) break;
      ok = send_all(response.body.data() + at, 1);
    }
  } else if (ok && !streamed) {
    ok = send_all(response.body.data(), response.body.size());
  }
  if (ok && streamed) {
    std::vector<char> block(1 << 20);
    for (std::int64_t offset = 0; ok && offset < body_size;) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), body_size - offset));
      // Offsets rise from 0 without gaps: 2,621,440 bytes are asked for as two blocks of 1,048,576
      // and one of 524,288. The buffer is reused, so `fill` must write all `n` bytes.
      response.fill(offset, block.data(), n);
      ok = send_all(block.data(), n);
      offset += static_cast<std::int64_t>(n);
    }
  }
  finish();
}

}  // namespace dlpc900::testing
