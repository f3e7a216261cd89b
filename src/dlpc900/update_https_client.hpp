#pragma once
// The replaceable HTTPS client of the update service, and its libcurl implementation. Every
// request is a GET with exactly the update service's four headers; redirects are followed by the
// client itself, and each new location is shown to the caller before it is contacted, so a hop to
// an untrusted host or to plain HTTP is refused without a byte sent to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dlpc900/errors.hpp"

namespace dlpc900 {

// Connection, TLS, time-out and protocol failures, with the transport's own description.
DLPC900_ERROR_KIND(HttpsTransportError, OSError);

struct HttpsRequest {
  std::string url;
  double timeout_s = 8.0;  // connecting, and the longest wait for data while reading
  // Above 0: the longest the whole request may take, every redirect and the whole body included.
  // The waits above alone never end a server that sends a byte now and then.
  double deadline_s = 0.0;
  // Called with every redirect target before it is contacted; raising refuses it and passes the
  // error to the caller of get().
  std::function<void(const std::string& url)> check_redirect;
  // Called about once a second while the request runs, also while no data comes; raising ends the
  // request and passes the error to the caller of get(). A cancelled download ends through it.
  std::function<void()> check_abort;
};

struct HttpsResponseHead {
  int status = 0;
  std::string final_url;                      // the URL that gave this response
  std::optional<std::string> content_length;  // the header as sent, if any
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // `on_head` sees the final response before any of its body; `on_body` then gets the body in
  // chunks of at most 262,144 bytes and returns false to stop reading (not an error). Errors raised
  // by either callback end the request and reach the caller unchanged; transport failures raise
  // HttpsTransportError.
  virtual void get(const HttpsRequest& request,
                   const std::function<void(const HttpsResponseHead&)>& on_head,
                   const std::function<bool(std::string_view chunk)>& on_body) = 0;
};

class CurlHttpsClient : public HttpsClient {
 public:
  struct Options {
    int max_redirects = 5;
    // A PEM file of certificate authorities trusted instead of the system's (tests only).
    std::string ca_file;
  };
  CurlHttpsClient() : CurlHttpsClient(Options{}) {}
  explicit CurlHttpsClient(Options options);

  void get(const HttpsRequest& request,
           const std::function<void(const HttpsResponseHead&)>& on_head,
           const std::function<bool(std::string_view chunk)>& on_body) override;

 private:
  Options options_;
};

// libcurl's process-wide set-up, done once; it is never undone, since a detached worker may still
// be inside a transfer while the program ends.
void initialize_https_client();

std::shared_ptr<HttpsClient> default_https_client();

// The request headers of the update service, in the order sent (Host comes first, from the client).
inline constexpr std::string_view UPDATE_REQUEST_HEADERS[] = {
    "Accept: application/json, application/octet-stream;q=0.9, */*;q=0.1",
    "Accept-Encoding: identity",
    "Cache-Control: no-cache",
    "User-Agent: Quorvel-Updater/1",
};

}  // namespace dlpc900
