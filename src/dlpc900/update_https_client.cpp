/*
 * Runs a GET over libcurl and follows redirects itself, with a fresh easy handle for each hop.
 * During a transfer libcurl calls the header, body and progress functions, which share one Hop
 * holding the Content-Length text, the bytes not yet passed on and a parked exception. The head
 * reaches the caller with the first body data, or after the transfer when there was none, and body
 * chunks follow it. Once a transfer ends, the order of the tests matters: parked exception, stop
 * by the caller, redirect, transport error, and only then the last flush.
 */
#include "dlpc900/update_https_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

namespace dlpc900 {

namespace {

constexpr std::size_t kChunkBytes = 262'144;

// Owns what one hop allocates. libcurl does not copy the header list, so it must outlive the
// transfer; both clean-up functions accept null, which covers a failed curl_easy_init.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

// Other 3xx codes, such as 304, are handed to the caller as ordinary responses.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop, shared with libcurl's callbacks. No exception may cross libcurl's C frames:
// callbacks park it here and the transfer is aborted.
struct Hop {
  CURL* curl = nullptr;
  std::string url;
  const std::function<void(const HttpsResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  const std::function<void()>* check_abort = nullptr;
  std::optional<std::string> content_length;
  bool head_delivered = false;
  bool redirect = false;  // a redirect whose body is not wanted
  bool stopped = false;   // the caller asked to stop reading
  std::exception_ptr error;
  std::string buffer;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The flag is set before the callback runs, so a head whose callback throws is not offered
  // again.
  void deliver_head() {
    head_delivered = true;
    HttpsResponseHead head;
    head.status = static_cast<int>(status());
    head.final_url = url;
    head.content_length = content_length;
    (*on_head)(head);
  }

  // Hands complete chunks (or, at the end, the rest) to the caller; false once it stopped.
  bool flush(bool all) {
    std::size_t at = 0;
    // With 600,000 bytes buffered, flush(false) hands out two chunks of 262,144 and keeps 75,712;
    // flush(true) would hand those out as well. The consumed front is erased once, after the loop.
    while (!stopped && (buffer.size() - at >= kChunkBytes || (all && at < buffer.size()))) {
      const std::size_t n = std::min(kChunkBytes, buffer.size() - at);
      if (!(*on_body)(std::string_view(buffer).substr(at, n))) stopped = true;
      at += n;
    }
    buffer.erase(0, at);
    return !stopped;
  }
};

// libcurl passes one complete header line at a time, line end included and without a terminating
// zero. "Content-Length: 1024\r\n" is stored as "1024"; if the header is repeated within a
// response, the first value stays.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    hop->content_length.reset();  // a new response (after an interim 1xx)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length" && !hop->content_length) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      hop->content_length = std::string(value);
    }
  }
  return size * count;
}

// Any return value other than n makes libcurl abort the transfer with a write error. Zero is
// therefore used for three cases that get() tells apart by the Hop's flags: an unwanted redirect
// body, a stop by the caller and a parked exception.
size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  try {
    if (!hop->head_delivered) {
      char* location = nullptr;
      curl_easy_getinfo(hop->curl, CURLINFO_REDIRECT_URL, &location);
      // By the first body data the headers are complete, so status and target are settled. A
      // redirect status without a Location is delivered like any other response.
      if (is_followed_redirect(hop->status()) && location) {
        hop->redirect = true;
        return 0;  // the body of a redirect is of no interest
      }
      hop->deliver_head();
    }
    hop->buffer.append(data, n);
    return hop->flush(false) ? n : 0;
  } catch (...) {
    hop->error = std::current_exception();
    return 0;
  }
}

// A non-zero result makes libcurl abort the transfer; get() then rethrows the parked exception.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (!hop->check_abort || !*hop->check_abort) return 0;
  try {
    (*hop->check_abort)();
    return 0;
  } catch (...) {
    hop->error = std::current_exception();
    return 1;
  }
}

}  // namespace

void initialize_https_client() {
  static std::once_flag once;
  // Concurrent first callers wait here until the set-up has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpsClient::CurlHttpsClient(Options options) : options_(std::move(options)) {
  initialize_https_client();
}

void CurlHttpsClient::get(const HttpsRequest& request,
                          const std::function<void(const HttpsResponseHead&)>& on_head,
                          const std::function<bool(std::string_view chunk)>& on_body) {
  using Clock = std::chrono::steady_clock;
  // Fixed once before the loop, so all hops draw on the same time budget.
  const auto deadline =
      request.deadline_s > 0
          ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(request.deadline_s)))
          : std::nullopt;
  std::string url = request.url;
  for (int hops = 0;; ++hops) {
    long timeout_ms = std::lround(request.timeout_s * 1000.0);
    long remaining_ms = 0;  // 0: no overall limit
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      // After a redirect the time left may be gone: libcurl reads 0 as "no limit", 1 ms lets it
      // report the time-out in its own words.
      remaining_ms = std::max(1L, static_cast<long>(left.count()));
      timeout_ms = std::min(timeout_ms, remaining_ms);
    }
    CurlHandle handle;
    if (!handle.curl) throw HttpsTransportError("cannot create a transfer");
    for (std::string_view h : UPDATE_REQUEST_HEADERS)
      handle.headers = curl_slist_append(handle.headers, std::string(h).c_str());
    Hop hop;
    hop.curl = handle.curl;
    hop.url = url;
    hop.on_head = &on_head;
    hop.on_body = &on_body;
    hop.check_abort = &request.check_abort;
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* c = handle.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // libcurl must not follow by itself, or check_redirect would not see the target before it is
    // contacted.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);
    // Keeps libcurl from using signals for time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // No read may wait longer than the time-out: less than one byte per second over that span
    // ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option takes whole seconds, so milliseconds are rounded up: 8000 gives 8, 8001 gives 9.
    // The floor of 1 is needed because 0 would switch the check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining_ms);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    // The progress function, and with it check_abort, runs only while this is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());

    const CURLcode result = curl_easy_perform(c);
    // Must come before the test of result, which in this case only says that a callback aborted
    // the transfer.
    if (hop.error) std::rethrow_exception(hop.error);
    if (hop.stopped) return;

    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // Either the body callback recognised the redirect, and result is then an expected write
    // error, or the redirect had no body and the transfer ended normally.
    const bool redirect = hop.redirect || (result == CURLE_OK && !hop.head_delivered &&
                                           is_followed_redirect(hop.status()) && location);
    if (redirect) {
      // With max_redirects at 5, hops 0 to 4 may redirect and a redirect on hop 5 throws, so at
      // most six requests are sent.
      if (hops >= options_.max_redirects)
        throw HttpsTransportError("too many redirects (more than " +
                                  std::to_string(options_.max_redirects) + ")");
      // The string belongs to the handle, which is destroyed at the end of this pass, so it is
      // copied first.
      url = location;
      if (request.check_redirect) request.check_redirect(url);
      continue;
    }
    if (result != CURLE_OK)
      throw HttpsTransportError(error_text[0] ? error_text : curl_easy_strerror(result));
    // A response without a body, such as a 204, never reached the body callback.
    if (!hop.head_delivered) hop.deliver_head();
    hop.flush(true);
    return;
  }
}

std::shared_ptr<HttpsClient> default_https_client() { return std::make_shared<CurlHttpsClient>(); }

}  // namespace dlpc900
