/*
 * Takes an update from the manifest address to an installer on disk. fetch_manifest downloads the
 * manifest and its detached signature, verifies the signature over the raw bytes before it parses
 * the manifest, then applies the field rules and the policy on channel, hosts and expiry. The host
 * list it settles on travels in the manifest as trusted_hosts to download_installer, which holds
 * redirects to it and writes a partial file that takes its final name only after size and SHA-256
 * match. verify_installer repeats the size and hash checks on a file already on disk.
 */
#include "dlpc900/update_security.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dlpc900/release.hpp"
#include "dlpc900/support/base64.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900 {
namespace fs = std::filesystem;
using support::Map;
using support::Value;

namespace {

const support::Logger& logger() {
  // Looked up on the first call and kept, so no logger is requested during static initialisation.
  static const support::Logger& l = support::get_logger("dlpc900.update_security");
  return l;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The inner cast is needed because std::tolower is undefined for negative values, which the
  // bytes of UTF-8 text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A fully written DNS name may end in a dot. Without this, "host.net." and "host.net" would count
// as different hosts. A host made only of dots becomes empty.
std::string strip_trailing_dots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A refused value as the messages show it: texts quoted, everything else as str() writes it.
std::string literal(const Value& v) {
  return v.is_text() ? support::repr_text(v.as_text()) : support::py_str(v);
}

std::string version_message(std::string_view version) {
  return "版本号必须为 major.minor.patch：" + support::repr_text(version);
}

// ---- URLs ----

struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower-case, without IPv6 brackets
  bool has_user_info = false;
  std::string fragment;
  std::string path;
};

// Owns the libcurl URL handle. part() gives nothing for a component the URL lacks, which lets the
// caller tell an absent user name from a present one.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart which) const {
    char* value = nullptr;
    if (curl_url_get(h, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    // libcurl allocates the string, so it is copied and released here.
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// Parsed with libcurl's own parser, so the host checked here is the host the client contacts.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  CurlUrl url;
  const std::string s(text);
  // The flag lets schemes unknown to libcurl parse too, so check_update_url can refuse them by its
  // scheme rule instead of calling the URL malformed.
  if (!url.h ||
      curl_url_set(url.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // A host is named only by an authority right after "<scheme>://". libcurl also reads
  // "https:///evil.com/x" and "https:/evil.com/x" with the first path segment as the host; such a
  // URL names none.
  const std::size_t scheme_end = s.find(':');
  if (scheme_end == std::string::npos || s.compare(scheme_end + 1, 2, "//") != 0)
    return std::nullopt;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(s.find_first_of("/?#", authority), s.size());
  if (authority_end == authority) return std::nullopt;
  ParsedUrl out;
  auto host = url.part(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  out.host = lower(*host);
  // Turns "[::1]" into "::1", the form inet_pton reads in is_loopback_host.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.scheme = lower(url.part(CURLUPART_SCHEME).value_or(""));
  out.fragment = url.part(CURLUPART_FRAGMENT).value_or("");
  out.path = url.part(CURLUPART_PATH).value_or("");
  // Any "@" in the authority is user information, even with an empty name.
  if (s.find('@', authority) < authority_end) out.has_user_info = true;
  if (url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD)) out.has_user_info = true;
  return out;
}

// Matches the reserved example domains and their subdomains. The dot put before the domain
// matters: "cdn.example.com" is a placeholder, "myexample.com" is not.
bool is_placeholder_host(std::string host) {
  host = strip_trailing_dots(std::move(host));
  for (std::string_view domain : {"example.com", "example.net", "example.org"})
    if (host == domain || ends_with(host, "." + std::string(domain))) return true;
  return ends_with(host, ".invalid") || ends_with(host, ".example") || ends_with(host, ".test");
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// An empty result stands for a URL that cannot be parsed or names no host; check_trusted_host
// refuses it.
std::string host_of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? strip_trailing_dots(parsed->host) : std::string();
}

// ---- Time stamps ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero; the -399 makes it round down for negative years. An era is 400
  // years, after which the calendar repeats.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The last constant makes 1970-01-01 day 0. For that date y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads a text from left to right. Both digits() and take() move the position only when they
// succeed, so a failed take() can be followed by a try for something else.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool digits(int n, int& out) {
    // Needs exactly n digits. For "2024-05" with n = 4 it yields 2024 and stops at the "-"; on a
    // failure `out` may hold a part of the number and must not be used.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    return true;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
};

struct IsoTime {
  // While this is false, utc_us is the written time taken as if it were UTC, which is why
  // manifest_time refuses such a value.
  bool has_offset = false;
  std::int64_t utc_us = 0;
};

// ISO 8601 date-times: YYYY-MM-DD, then "T" or a blank and HH:MM[:SS[.fraction]], then "Z" or
// an offset ±HH:MM[:SS] or ±HHMM. A date alone parses but carries no offset.
std::optional<IsoTime> parse_iso_time(std::string_view text) {
  Cursor c{text};
  int year = 0, month = 0, day = 0;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before the last condition uses it as an index into kDays. February gets
  // its 29th day only in leap years: 2000 and 2024 have one, 1900 does not.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
    return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  IsoTime out;
  if (!c.done()) {
    if (!c.take('T') && !c.take(' ')) return std::nullopt;
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return std::nullopt;
    // Seconds are optional, and a fraction may follow them after a dot or a comma.
    if (c.take(':')) {
      if (!c.digits(2, second)) return std::nullopt;
      if (c.take('.') || c.take(',')) {
        int n = 0;
        while (!c.done() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
          // Keeps microseconds and cuts off further digits without rounding: ".1234567" becomes
          // 123456. The loop below pads shorter fractions, so ".5" becomes 500000.
          if (n < 6) micros = micros * 10 + (c.s[c.i] - '0');
          ++n;
          ++c.i;
        }
        if (n == 0) return std::nullopt;
        for (; n < 6; ++n) micros *= 10;
      }
    }
    // Second 60 is out of range, so a written leap second is refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::int64_t offset_s = 0;
    if (c.take('Z')) {
      out.has_offset = true;
    } else if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
      const int sign = c.s[c.i++] == '-' ? -1 : 1;
      int oh = 0, om = 0, os = 0;
      if (!c.digits(2, oh)) return std::nullopt;
      // Accepts "+05:30", "+0530" and a bare "+05". The first two give 19800 seconds, the last
      // 18000.
      if (c.take(':')) {
        if (!c.digits(2, om)) return std::nullopt;
        if (c.take(':') && !c.digits(2, os)) return std::nullopt;
      } else if (!c.done() && !c.digits(2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59 || os > 59) return std::nullopt;
      out.has_offset = true;
      offset_s = sign * (oh * 3600 + om * 60 + os);
    }
    // Anything left over makes the whole text invalid, so trailing characters are not silently
    // ignored.
    if (!c.done()) return std::nullopt;
    // The offset is subtracted because local time is UTC plus offset: 12:00+05:30 is 06:30 UTC.
    out.utc_us = ((days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                   offset_s) *
                  1'000'000) +
                 micros;
    return out;
  }
  out.utc_us = days_from_civil(year, month, day) * 86400 * 1'000'000;
  return out;
}

// A manifest time field: absent when empty; otherwise an ISO 8601 date-time with its offset.
std::optional<std::int64_t> manifest_time(const std::string& text, std::string_view field) {
  // Absence is not an error here; the callers skip their comparison when no time comes back.
  if (text.empty()) return std::nullopt;
  std::string s = text;
  if (s.back() == 'Z') s = s.substr(0, s.size() - 1) + "+00:00";
  const auto parsed = parse_iso_time(s);
  if (!parsed)
    throw UpdateCheckError("更新清单 " + std::string(field) + " 字段必须是 ISO 8601 时间");
  if (!parsed->has_offset)
    throw UpdateCheckError("更新清单 " + std::string(field) + " 字段必须包含时区");
  return parsed->utc_us;
}

// system_clock counts from 1970-01-01 UTC, the same zero as days_from_civil, so the result
// compares directly with manifest_time.
std::int64_t to_utc_us(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// ---- Manifest fields ----

std::string text_field(const Map& m, std::string_view key, std::string_view field,
                       std::size_t limit) {
  // `key` is what is looked up and `field` is only the name shown in messages. A missing or null
  // value comes back as empty text, and the caller decides whether that is allowed.
  const Value* v = m.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_text()) throw UpdateCheckError("更新清单 " + std::string(field) + " 字段必须是字符串");
  std::string text = support::py_strip(v->as_text());
  // The limit counts characters, not bytes, and applies after the blanks at both ends are gone.
  if (support::char_count(text) > limit)
    throw UpdateCheckError("更新清单 " + std::string(field) + " 字段过长");
  return text;
}

// A JSON integer (never a boolean) that fits 0..2^64-1.
std::optional<std::uint64_t> unsigned_integer(const Value& v) {
  if (!v.is_int()) return std::nullopt;
  return v.as_uint64();
}

// Accepts lower-case digits only, so callers run lower() on the text first.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Looks at the path alone: "/setup.exe?x=1" passes, while "/get?file=setup.exe" does not.
bool path_ends_in_exe(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && ends_with(lower(parsed->path), ".exe");
}

bool same_digest(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the texts differ. It reads a.size() bytes from
  // both, so the lengths must be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An entry must be a bare host name. A slash points to a path or a whole URL, a colon to a scheme
// or a port.
bool is_bad_allow_entry(const std::string& host) {
  return host.empty() || host.find('/') != std::string::npos || host.find(':') != std::string::npos;
}

// ---- Fetching ----

// Reads at most `cap` + 1 bytes of the body: enough to tell an oversized reply.
std::string fetch_bounded(HttpsClient& client, const std::string& url, std::int64_t cap,
                          const std::vector<std::string>& hosts, std::string_view final_label,
                          std::string_view status_text, std::string_view failure_text) {
  std::string body;
  HttpsRequest request;
  request.url = url;
  request.timeout_s = MANIFEST_TIMEOUT_S;
  request.deadline_s = MANIFEST_DEADLINE_S;
  // Runs before the next host is contacted; an exception from either check ends the request.
  request.check_redirect = [&](const std::string& next) {
    check_update_url(next, final_label);
    check_trusted_host(next, hosts, final_label);
  };
  try {
    client.get(
        request,
        [&](const HttpsResponseHead& head) {
          if (head.status < 200 || head.status > 299)
            throw UpdateCheckError(std::string(status_text) + std::to_string(head.status));
          // Tested again on the address that really answered, so the rule also covers a supplied
          // client that follows redirects without calling check_redirect.
          check_update_url(head.final_url, final_label);
          check_trusted_host(head.final_url, hosts, final_label);
        },
        [&](std::string_view chunk) {
          // With a cap of 10 and two chunks of 8 bytes, room is 11 and then 3, and the body ends
          // at 11 bytes. Reading stops as soon as the cap is passed, so room cannot wrap below
          // zero. The caller must compare the size with the cap itself, since stopping is not an
          // error.
          const auto room = static_cast<std::size_t>(cap + 1) - body.size();
          body.append(chunk.substr(0, room));
          return body.size() <= static_cast<std::size_t>(cap);
        });
  } catch (const UpdateCheckError&) {
    // Errors raised by the checks above keep their type and text; the handler below puts the
    // failure text in front of transport errors.
    throw;
  } catch (const OSError& e) {
    throw UpdateCheckError(std::string(failure_text) + e.what());
  }
  return body;
}

// ---- Files ----

[[noreturn]] void raise_os_error(int error_code, const fs::path& path) {
  throw OSError(support::format("[Errno %d] %s: %s", error_code, std::strerror(error_code),
                                support::repr_text(path.string())),
                error_code);
}

// The partial download: created exclusively, removed unless it was renamed into place.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {
    // O_EXCL makes the open fail if anything already has this name, so download_installer unlinks
    // leftovers first. When the open fails the constructor throws and the destructor does not run,
    // so a file created by someone else is not removed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) raise_os_error(errno, path_);
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(std::string_view data) {
    // write() may take only part of the data, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void sync_and_close() {
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd_) != 0) raise_os_error(errno, path_);
    const int fd = fd_;
    // Cleared before close() so that the destructor does not close the same number again if
    // close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) raise_os_error(errno, path_);
  }
  void rename_to(const fs::path& target) {
    // rename() replaces an existing target in one step. Until it succeeds committed_ stays false,
    // and the destructor deletes the partial file.
    if (::rename(path_.c_str(), target.c_str()) != 0) raise_os_error(errno, path_);
    committed_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

bool has_exe_extension(const fs::path& path) { return lower(path.extension().string()) == ".exe"; }

// The length of a regular file, or nothing.
std::optional<std::int64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file counts, while a folder or a missing
  // path gives nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// Gives 0 for a missing or empty header, nothing for text that is not a number, and otherwise the
// value. A negative number is returned as such, so the caller can report it as out of range, not
// as malformed.
std::optional<std::int64_t> parse_content_length(const std::optional<std::string>& header) {
  if (!header) return 0;
  const std::string text = support::py_strip(*header);
  if (text.empty()) return 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Held at one above the limit on each step, so a very long row of digits cannot overflow and
    // still counts as too large.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), MAX_INSTALLER_BYTES + 1);
  }
  return negative ? -value : value;
}

}  // namespace

// ---- Configuration ----

UpdateReleaseConfig release_update_config() {
  UpdateReleaseConfig c;
  c.product_name = release::PRODUCT_NAME;
  c.channel = release::UPDATE_CHANNEL;
  // The branding module's address stands in only when the release record names none.
  c.manifest_url = support::py_strip(release::UPDATE_MANIFEST_URL);
  if (c.manifest_url.empty()) c.manifest_url = release::RELEASE_MANIFEST_URL;
  for (const auto& key : release::UPDATE_MANIFEST_PUBLIC_KEYS)
    c.manifest_public_keys.emplace_back(std::string(key.key_id), std::string(key.public_key));
  for (std::string_view fp : release::UPDATE_APPROVED_PUBLISHER_CERT_SHA256)
    c.approved_publisher_cert_sha256.emplace_back(fp);
  for (std::string_view host : release::UPDATE_ALLOWED_DOWNLOAD_HOSTS)
    c.allowed_download_hosts.emplace_back(host);
  c.packaged = release::FROZEN;
  return c;
}

std::string checked_update_channel(std::string_view channel) {
  std::string c = lower(support::py_strip(channel));
  // An empty setting means "stable". Case and surrounding blanks do not matter: " Stable " is
  // accepted as "stable".
  if (c.empty()) c = "stable";
  if (std::find(SUPPORTED_CHANNELS.begin(), SUPPORTED_CHANNELS.end(), c) ==
      SUPPORTED_CHANNELS.end())
    throw UpdatePolicyError("本地更新通道配置无效：" + support::repr_text(c));
  return c;
}

// ---- Versions ----

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
  // The parts are digit strings without leading zeros, as parse_version leaves them, so the longer
  // one is the larger number: "10" beats "9" by length. Equal lengths compare digit by digit. No
  // conversion to an integer takes place, so long numbers cannot overflow.
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string& a = parts[k];
    const std::string& b = other.parts[k];
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (const int c = a.compare(b); c != 0) return c <=> 0;
  }
  return std::strong_ordering::equal;
}

VersionKey parse_version(std::string_view version) {
  // Accepts exactly three numbers, with one optional "v" in front. "v1.02.0" gives 1, 2, 0; "1.2"
  // and "1.2.3-rc1" throw ValueError. Leading zeros are dropped down to the last digit, because
  // the comparison of VersionKey relies on it.
  const std::string text = support::py_strip(version);
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  VersionKey key;
  for (std::size_t k = 0; k < 3; ++k) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) throw ValueError(version_message(version));
    std::string_view digits = s.substr(0, n);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    key.parts[k] = std::string(digits);
    s.remove_prefix(n);
    if (k < 2) {
      if (s.empty() || s[0] != '.') throw ValueError(version_message(version));
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) throw ValueError(version_message(version));
  return key;
}

// Equal versions are not newer. Numbers compare as numbers, so 1.10.0 is newer than 1.9.9.
// Malformed text on either side throws ValueError.
bool is_newer(std::string_view remote_version, std::string_view local_version) {
  return parse_version(remote_version) > parse_version(local_version);
}

bool update_is_mandatory(const UpdateManifest& manifest, std::string_view local_version) {
  // The flag decides alone, and local_version is then not parsed. Otherwise a minimum of 2.0.0
  // makes the update mandatory for 1.9.9 but not for 2.0.0.
  if (manifest.mandatory) return true;
  return !manifest.minimum_supported_version.empty() &&
         parse_version(local_version) < parse_version(manifest.minimum_supported_version);
}

// ---- URL rule, endpoint and hosts ----

std::string check_update_url(std::string_view url, std::string_view label) {
  // The stripped text is what gets checked and returned, so callers that go on to request the
  // address should use the result and not their argument.
  const std::string text = support::py_strip(url);
  const std::string l(label);
  const auto parsed = text.empty() ? std::nullopt : parse_url(text);
  if (!parsed) throw UpdateCheckError(l + "不是有效的绝对 URL");
  if (parsed->has_user_info) throw UpdateCheckError(l + "不得包含用户名或密码");
  if (!parsed->fragment.empty()) throw UpdateCheckError(l + "不得包含 URL fragment");
  // Tested before the scheme, so a placeholder address is reported as a disabled endpoint even
  // when it uses plain HTTP.
  if (is_placeholder_host(parsed->host))
    throw UpdateEndpointDisabled(l + "仍是占位地址，自动更新已安全禁用");
  if (parsed->scheme == "https") return text;
  // Plain HTTP is allowed only to this machine itself.
  if (parsed->scheme == "http" && is_loopback_host(parsed->host)) return text;
  throw UpdateCheckError(l + "必须使用 HTTPS");
}

bool is_update_endpoint_configured(std::string_view url) {
  try {
    check_update_url(url, "更新清单地址");
    return true;
  } catch (const UpdateCheckError&) {
    return false;
  }
}

std::string resolve_update_endpoint(std::string_view default_url,
                                    std::optional<bool> allow_environment_override) {
  // An explicit argument decides; without one, only a build that is not packaged reads the
  // environment variable.
  const bool allowed = allow_environment_override.value_or(!release_update_config().packaged);
  std::string candidate(default_url);
  if (allowed) {
    // A variable that is set but empty also replaces the default, and then fails the URL check
    // below.
    if (const char* value = std::getenv(std::string(UPDATE_ENDPOINT_ENV).c_str()))
      candidate = value;
  }
  try {
    return check_update_url(candidate, "更新清单地址");
  } catch (const Error&) {
    // The empty string tells the caller that there is no usable endpoint.
    return {};
  }
}

std::vector<std::string> trusted_hosts_for(
    std::string_view endpoint, const std::optional<std::vector<std::string>>& allowed_hosts) {
  // The endpoint's own host comes first, whatever the list says. No list at all means the
  // release's list, while a given but empty list adds nothing.
  std::vector<std::string> hosts{host_of(endpoint)};
  const std::vector<std::string> extra =
      allowed_hosts ? *allowed_hosts : release_update_config().allowed_download_hosts;
  for (const std::string& value : extra) {
    const std::string host = strip_trailing_dots(lower(support::py_strip(value)));
    // One bad entry fails the whole call, so a mistyped list does not go unnoticed as a shorter
    // one.
    if (is_bad_allow_entry(host))
      throw UpdatePolicyError("更新主机白名单配置无效：" + support::repr_text(value));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  return hosts;
}

void check_trusted_host(std::string_view url, const std::vector<std::string>& hosts,
                        std::string_view label) {
  // Hosts must match exactly: an entry "a.net" does not cover "cdn.a.net". The port plays no part,
  // since host_of leaves it out.
  const std::string host = host_of(url);
  if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return;
  throw UpdatePolicyError(std::string(label) + "跳转到了未授权主机：" +
                          (host.empty() ? "(空)" : host));
}

// ---- Manifest ----

UpdateManifest parse_manifest(const Value& payload) {
  if (!payload.is_map()) throw UpdateCheckError("更新清单格式无效（根节点必须为对象）");
  const Map& root = payload.as_map();

  // The mere presence of "schema" selects the strict form, in which product and installer.size are
  // required. A null schema therefore fails instead of falling back to the loose form.
  const bool formal = root.contains("schema");
  if (formal) {
    const Value& schema = root.at("schema");
    if (!schema.is_int() || unsigned_integer(schema) != 1u)
      throw UpdateCheckError("不支持的更新清单 schema：" + literal(schema));
  }

  const std::string product = text_field(root, "product", "product", 80);
  if (formal && product.empty()) throw UpdateCheckError("正式更新清单必须包含 product 字段");
  if (!product.empty() && product != release::PRODUCT_ID && product != "Quorvel" &&
      product != release_update_config().product_name)
    throw UpdateCheckError("更新清单产品不匹配：" + product);

  const Map* installer = &root;
  if (const Value* inst = root.find("installer")) {
    if (!inst->is_map()) throw UpdateCheckError("更新清单 installer 字段必须为对象");
    installer = &inst->as_map();
  }
  // Chooses for each key on its own: an installer object holding only "url" still takes "sha256"
  // from the root. A key present in the installer object wins even when its value is null.
  auto installer_key = [&](std::string_view key) -> const Map& {
    return installer->contains(key) ? *installer : root;
  };

  UpdateManifest m;
  m.version = text_field(root, "version", "version", 40);
  try {
    // Run only for its check; the text itself is kept. A missing version arrives as empty text and
    // fails here, too.
    parse_version(m.version);
  } catch (const ValueError& e) {
    throw UpdateCheckError(e.what());
  }

  m.url = text_field(installer_key("url"), "url", "installer.url", 2048);
  check_update_url(m.url, "安装程序地址");
  if (!path_ends_in_exe(m.url)) throw UpdateCheckError("安装程序地址必须指向 .exe 文件");

  // Lowered first, so a digest written in capitals is accepted and stored in the form that later
  // comparisons use.
  m.sha256 = lower(text_field(installer_key("sha256"), "sha256", "installer.sha256", 64));
  if (!is_hex64(m.sha256)) throw UpdateCheckError("更新清单 installer.sha256 字段无效");

  const Value* size = installer_key("size").find("size");
  // Without a schema the size may be missing. m.size then stays unset, and the download has only
  // Content-Length and the hash to go by.
  if (!size || size->is_null()) {
    if (formal) throw UpdateCheckError("正式更新清单必须包含 installer.size 字段");
  } else {
    if (!size->is_int()) throw UpdateCheckError("更新清单 installer.size 字段必须是整数");
    const auto n = unsigned_integer(*size);
    // Compared as unsigned, so a huge value is refused before the cast to a signed number.
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(MAX_INSTALLER_BYTES))
      throw UpdateCheckError("更新清单 installer.size 超出允许范围");
    m.size = static_cast<std::int64_t>(*n);
  }

  m.notes = text_field(root, "notes", "notes", 32000);
  m.published_at = text_field(root, "published_at", "published_at", 80);
  m.expires_at = text_field(root, "expires_at", "expires_at", 80);
  const auto published = manifest_time(m.published_at, "published_at");
  const auto expires = manifest_time(m.expires_at, "expires_at");
  // Equal times are refused as well. The test needs both times; one alone is accepted.
  if (published && expires && *expires <= *published)
    throw UpdateCheckError("更新清单 expires_at 必须晚于 published_at");

  m.manual_url = text_field(root, "manual_url", "manual_url", 2048);
  // Checks the form of the address only; validate_manifest_policy checks its host.
  if (!m.manual_url.empty()) check_update_url(m.manual_url, "手动下载地址");

  // Only a missing key means "stable". An empty or null channel is looked up as empty text.
  m.channel = root.contains("channel") ? lower(text_field(root, "channel", "channel", 40))
                                       : std::string("stable");
  if (std::find(SUPPORTED_CHANNELS.begin(), SUPPORTED_CHANNELS.end(), m.channel) ==
      SUPPORTED_CHANNELS.end())
    throw UpdateCheckError("更新清单 channel 字段无效：" + support::repr_text(m.channel));

  if (const Value* seq = root.find("sequence")) {
    const auto n = unsigned_integer(*seq);
    if (!n || *n > MAX_MANIFEST_SEQUENCE)
      throw UpdateCheckError("更新清单 sequence 字段必须是非负整数");
    m.sequence = *n;
  }

  m.minimum_supported_version =
      text_field(root, "minimum_supported_version", "minimum_supported_version", 40);
  if (!m.minimum_supported_version.empty()) {
    VersionKey minimum;
    try {
      minimum = parse_version(m.minimum_supported_version);
    } catch (const ValueError& e) {
      throw UpdateCheckError(e.what());
    }
    // A minimum above the offered version would leave a user still below the minimum after
    // installing it.
    if (minimum > parse_version(m.version))
      throw UpdateCheckError("更新清单 minimum_supported_version 不得高于发布版本");
  }

  if (const Value* mandatory = root.find("mandatory")) {
    // Numbers and null are refused, so 1 does not pass for true.
    if (!mandatory->is_bool()) throw UpdateCheckError("更新清单 mandatory 字段必须是布尔值");
    m.mandatory = mandatory->as_bool();
  }
  return m;
}

UpdateManifest validate_manifest_policy(
    const UpdateManifest& manifest, std::string_view endpoint,
    const std::optional<std::string>& expected_channel,
    const std::optional<std::vector<std::string>>& allowed_hosts,
    std::optional<std::chrono::system_clock::time_point> now) {
  const std::string channel =
      checked_update_channel(expected_channel.value_or(release_update_config().channel));
  if (manifest.channel != channel)
    throw UpdatePolicyError("更新清单通道不匹配：需要 " + channel + "，收到 " + manifest.channel);
  const std::vector<std::string> hosts = trusted_hosts_for(endpoint, allowed_hosts);
  check_trusted_host(manifest.url, hosts, "安装程序地址");
  if (!manifest.manual_url.empty()) check_trusted_host(manifest.manual_url, hosts, "版本公告地址");
  const auto expires = manifest_time(manifest.expires_at, "expires_at");
  // A manifest expires at the very moment given, not after it; one without expires_at does not
  // expire. `now` can be supplied to test against a fixed time.
  if (expires && *expires <= to_utc_us(now.value_or(std::chrono::system_clock::now())))
    throw UpdatePolicyError("更新清单已过期，请联系软件支持人员");
  UpdateManifest out = manifest;
  // Works on a copy, which carries the host list on to download_installer.
  out.trusted_hosts = hosts;
  return out;
}

UpdateManifest fetch_manifest(std::string_view url, const FetchManifestOptions& options) {
  const std::string manifest_url = check_update_url(url, "更新清单地址");
  const std::vector<std::string> hosts = trusted_hosts_for(manifest_url, options.allowed_hosts);
  std::shared_ptr<HttpsClient> client = options.client ? options.client : default_https_client();

  // The bytes are kept exactly as received, because the signature covers them and not the parsed
  // values.
  const std::string manifest_bytes =
      fetch_bounded(*client, manifest_url, MAX_MANIFEST_BYTES, hosts, "更新清单最终地址",
                    "更新服务器返回 HTTP ", "无法获取更新清单：");
  // fetch_bounded lets one byte more than the limit through, and that byte is what reveals an
  // oversized reply.
  if (static_cast<std::int64_t>(manifest_bytes.size()) > MAX_MANIFEST_BYTES)
    throw UpdateCheckError("更新清单超过大小限制");

  // By default the signature lies beside the requested address, not beside the one a redirect
  // ended at. Its host must be on the same list.
  const std::string signature_url = check_update_url(
      options.signature_url.value_or(std::string(url) + ".sig"), "更新清单签名地址");
  check_trusted_host(signature_url, hosts, "更新清单签名地址");
  const std::string signature_bytes = fetch_bounded(
      *client, signature_url, MAX_MANIFEST_SIGNATURE_BYTES, hosts, "更新清单签名最终地址",
      "更新清单签名服务器返回 HTTP ", "无法获取更新清单签名：");
  if (static_cast<std::int64_t>(signature_bytes.size()) > MAX_MANIFEST_SIGNATURE_BYTES)
    throw UpdateCheckError("更新清单签名超过大小限制");

  const ManifestKeyTexts keys =
      options.public_keys ? *options.public_keys : release_update_config().manifest_public_keys;
  // No keys is an error, not a reason to skip the verification; this also holds for an empty list
  // passed in by the caller.
  if (keys.empty()) throw ManifestSignatureError("尚未配置更新清单验证公钥");
  // Throws when the signature does not match, so nothing below sees unverified content.
  verify_detached_manifest(manifest_bytes, signature_bytes, keys);

  Value payload;
  if (!support::is_valid_utf8(manifest_bytes))
    throw UpdateCheckError("更新清单不是有效的 UTF-8 JSON：invalid UTF-8");
  try {
    payload = support::parse_json(manifest_bytes);
  } catch (const ValueError& e) {
    throw UpdateCheckError(std::string("更新清单不是有效的 UTF-8 JSON：") + e.what());
  }
  if (!payload.is_map()) throw UpdateCheckError("更新清单格式无效（根节点必须为对象）");
  // Passing `hosts` on holds the installer and manual addresses to the list that was used for
  // fetching the manifest.
  return validate_manifest_policy(parse_manifest(payload), manifest_url, options.expected_channel,
                                  hosts, options.now);
}

std::optional<UpdateManifest> check_for_update(std::string_view url, std::string_view local_version,
                                               const FetchManifestOptions& options) {
  UpdateManifest manifest = fetch_manifest(url, options);
  // The manifest's version has already been parsed by now, so a ValueError from here means that
  // local_version is malformed.
  if (is_newer(manifest.version, local_version)) return manifest;
  return std::nullopt;
}

std::optional<UpdateManifest> check_quietly(std::string_view url, std::string_view local_version,
                                            const FetchManifestOptions& options) {
  // Nothing is returned both when no newer version exists and when the check failed; only the log
  // tells the two apart. Exceptions of other types still reach the caller.
  try {
    return check_for_update(url, local_version, options);
  } catch (const UpdateCheckError& e) {
    logger().info("Update check unavailable: %s", std::string(e.what()));
  } catch (const ValueError& e) {
    logger().info("Update check unavailable: %s", std::string(e.what()));
  }
  return std::nullopt;
}

// ---- Signatures ----

Ed25519PublicKey::Ed25519PublicKey(std::span<const std::uint8_t> raw) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (!key) throw ManifestSignatureError("更新清单公钥必须是 32 字节");
  // Ownership is shared with EVP_PKEY_free as the deleter, so copies of this object use one
  // OpenSSL key, released with the last copy.
  key_.reset(key, EVP_PKEY_free);
}

bool Ed25519PublicKey::verify(std::string_view message,
                              std::span<const std::uint8_t> signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // Ed25519 hashes internally, so no digest is named and the message must be given in one call.
  // OpenSSL may also report errors by values other than 0, hence the test for exactly 1.
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

namespace {

Ed25519PublicKey load_key(const std::string& key_id, const std::string& base64) {
  const std::string id = support::py_strip(key_id);
  const std::size_t n = support::char_count(id);
  if (n < 1 || n > 128) throw ManifestSignatureError("更新清单公钥 key_id 无效");
  const auto raw = support::base64_decode_strict(base64);
  if (!raw)
    throw ManifestSignatureError("更新清单公钥 " + support::repr_text(id) + " 不是有效 Base64");
  // Tested before the key is built, so the message can name the key at fault.
  if (raw->size() != 32)
    throw ManifestSignatureError("更新清单公钥 " + support::repr_text(id) + " 必须是 32 字节");
  return Ed25519PublicKey(*raw);
}

std::string text_of(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (!v) return {};
  // A value that is not text is written out as text: a key_id given as the number 7 is looked up
  // as "7".
  return v->is_text() ? v->as_text() : support::py_str(*v);
}

// Shared by both overloads of verify_detached_manifest. `keys` holds pairs with the id first, and
// `load` turns the matching pair into a usable key. It returns the id of the key that verified the
// manifest, and every other outcome is an exception.
template <class Keys, class Load>
std::string verify_with(std::string_view manifest_bytes, std::string_view signature_bytes,
                        const Keys& keys, Load load) {
  Value doc;
  try {
    if (!support::is_valid_utf8(signature_bytes)) throw ValueError("invalid UTF-8");
    doc = support::parse_json(signature_bytes);
  } catch (const Error&) {
    throw ManifestSignatureError("更新清单签名文件不是有效的 UTF-8 JSON");
  }
  if (!doc.is_map() || !doc.as_map().contains("schema") ||
      unsigned_integer(doc.as_map().at("schema")) != 1u)
    throw ManifestSignatureError("更新清单签名 schema 无效");
  const Map& sig = doc.as_map();
  const Value* algorithm = sig.find("algorithm");
  if (!algorithm || !algorithm->is_text() || algorithm->as_text() != "ed25519")
    throw ManifestSignatureError("更新清单签名算法必须是 ed25519");
  const std::string key_id = support::py_strip(text_of(sig, "key_id"));
  // The id only selects the key and proves nothing by itself. If an id is listed twice, the first
  // entry is used.
  const auto entry = std::find_if(keys.begin(), keys.end(),
                                  [&](const auto& item) { return item.first == key_id; });
  if (entry == keys.end())
    throw ManifestSignatureError("更新清单使用了未知签名密钥：" +
                                 (key_id.empty() ? std::string("(空)") : key_id));
  // Only the selected entry is loaded, so a malformed key elsewhere in the list does not disturb
  // this verification.
  const Ed25519PublicKey key = load(*entry);
  const auto signature = support::base64_decode_strict(text_of(sig, "signature"));
  if (!signature) throw ManifestSignatureError("更新清单签名不是有效 Base64");
  if (signature->size() != 64) throw ManifestSignatureError("Ed25519 更新清单签名必须是 64 字节");
  // The signed message is the domain text followed directly by the manifest bytes, and the signing
  // side must build it the same way. The prefix keeps a signature made with the same key for
  // another purpose from passing here.
  std::string message(MANIFEST_SIGNATURE_DOMAIN);
  message.append(manifest_bytes);
  if (!key.verify(message, *signature)) throw ManifestSignatureError("更新清单数字签名验证失败");
  return key_id;
}

}  // namespace

ManifestKeys load_manifest_public_keys(const ManifestKeyTexts& values) {
  ManifestKeys out;
  // Unlike the text overload of verify_detached_manifest, this loads all keys at once, so a single
  // bad one throws.
  for (const auto& [id, text] : values) out.emplace_back(id, load_key(id, text));
  return out;
}

std::string verify_detached_manifest(std::string_view manifest_bytes,
                                     std::string_view signature_bytes,
                                     const ManifestKeyTexts& public_keys) {
  return verify_with(manifest_bytes, signature_bytes, public_keys,
                     [](const auto& entry) { return load_key(entry.first, entry.second); });
}

std::string verify_detached_manifest(std::string_view manifest_bytes,
                                     std::string_view signature_bytes,
                                     const ManifestKeys& public_keys) {
  return verify_with(manifest_bytes, signature_bytes, public_keys,
                     [](const auto& entry) { return entry.second; });
}

std::set<std::string> normalize_certificate_fingerprints(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const std::string& value : values) {
    std::string hex;
    // Keeps hexadecimal digits and drops the rest, so "AB:CD" and "ab cd" both become "abcd". A
    // SHA-256 fingerprint must then have 64 digits, two for each of its 32 bytes.
    for (char c : value)
      if (std::isxdigit(static_cast<unsigned char>(c)))
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() != 64)
      throw AuthenticodeVerificationError("批准的代码签名证书 SHA-256 指纹无效");
    out.insert(hex);
  }
  return out;
}

std::string verify_authenticode_publisher(const fs::path& path,
                                          const std::vector<std::string>& approved_sha256,
                                          const AuthenticodeTrustStep& trust_step,
                                          const SignerFingerprintReader& read_fingerprint) {
  const std::set<std::string> approved = normalize_certificate_fingerprints(approved_sha256);
  // An empty list is refused; it does not mean that any publisher is acceptable.
  if (approved.empty()) throw AuthenticodeVerificationError("尚未配置批准的代码签名证书指纹");
  std::error_code ec;
  // Both steps below receive this same absolute path with symbolic links resolved, so they look at
  // one file.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || !regular_file_size(resolved)) throw AuthenticodeVerificationError("更新安装程序不存在");
  // Authenticode belongs to Windows; elsewhere both steps refuse.
  if (trust_step) {
    // The step reports failure by throwing; a normal return counts as success.
    trust_step(resolved);
  } else {
    throw AuthenticodeVerificationError("Authenticode 验证仅支持 Windows");
  }
  if (!read_fingerprint) throw AuthenticodeVerificationError("Authenticode 验证仅支持 Windows");
  const std::string fingerprint = lower(read_fingerprint(resolved));
  // The approved entries are bare lower-case hexadecimal, so the reader must return its digits
  // without separators.
  if (!approved.contains(fingerprint))
    throw AuthenticodeVerificationError("安装程序签名有效，但发布者证书不在批准列表中");
  return fingerprint;
}

// ---- Installer download ----

std::string file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  support::Sha256 hash;
  // The file is hashed piece by piece, so its size does not affect memory use.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(DOWNLOAD_CHUNK_BYTES));
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      raise_os_error(error, path);
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.hexdigest();
}

fs::path download_installer(const UpdateManifest& manifest, const fs::path& destination,
                            const DownloadProgress& progress, const CancelRequested& cancel,
                            std::shared_ptr<HttpsClient> client) {
  auto report = [&](std::int64_t received, std::int64_t total) {
    if (progress) progress(received, total);
  };
  auto cancelled = [&] { return cancel && cancel(); };

  if (!has_exe_extension(destination))
    throw UpdateCheckError("安装程序保存路径必须使用 .exe 扩展名");
  const std::string url = check_update_url(manifest.url, "安装程序地址");
  // A manifest that did not go through validate_manifest_policy has no host list; then only the
  // host of its own URL is accepted, for redirects too.
  const std::vector<std::string> hosts = manifest.trusted_hosts.empty()
                                             ? std::vector<std::string>{host_of(url)}
                                             : manifest.trusted_hosts;
  check_trusted_host(url, hosts, "安装程序地址");
  // Checked again here because the manifest is a plain argument and need not come from
  // parse_manifest.
  const std::string expected_sha = lower(manifest.sha256);
  if (!is_hex64(expected_sha)) throw UpdateCheckError("更新清单 SHA-256 无效");
  try {
    parse_version(manifest.version);
  } catch (const ValueError& e) {
    throw UpdateCheckError(e.what());
  }
  if (cancelled()) throw UpdateCancelled("已取消更新下载");

  // A verified installer from an earlier download is reused without a request.
  if (const auto existing = regular_file_size(destination);
      existing && (!manifest.size || *existing == *manifest.size)) {
    // The stated size is compared first, which spares hashing a file that cannot match. If the
    // file cannot be read, it counts as not reusable and a new download starts.
    bool reusable = false;
    try {
      reusable = same_digest(file_sha256(destination), expected_sha);
    } catch (const Error&) {
    }
    if (reusable) {
      // Reports the full size at once, so a progress display still reaches its end.
      report(*existing, *existing);
      return destination;
    }
  }

  fs::path folder = destination.parent_path();
  // A bare file name has no parent folder, and there is then nothing to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) raise_os_error(ec.value(), folder);
  }
  // Lies in the same folder as the destination, so the final rename stays within one file system.
  // The leftover of an interrupted run is removed because PartialFile insists on creating its
  // file.
  const fs::path part = destination.string() + std::string(PARTIAL_DOWNLOAD_SUFFIX);
  ::unlink(part.c_str());

  if (!client) client = default_https_client();
  // Created only once the response head has been accepted, so a refused response leaves no file
  // behind.
  std::unique_ptr<PartialFile> file;
  support::Sha256 hash;
  std::int64_t received = 0;
  std::int64_t stated_length = 0;
  try {
    HttpsRequest request;
    request.url = url;
    request.timeout_s = DOWNLOAD_TIMEOUT_S;
    request.deadline_s = DOWNLOAD_DEADLINE_S;
    // While the server is slow no chunk arrives to notice a cancellation by.
    request.check_abort = [&] {
      if (cancelled()) throw UpdateCancelled("已取消更新下载");
    };
    request.check_redirect = [&](const std::string& next) {
      check_update_url(next, "安装程序最终地址");
      check_trusted_host(next, hosts, "安装程序最终地址");
    };
    std::int64_t total = 0;
    client->get(
        request,
        [&](const HttpsResponseHead& head) {
          if (head.status < 200 || head.status > 299)
            throw UpdateCheckError("下载服务器返回 HTTP " + std::to_string(head.status));
          check_update_url(head.final_url, "安装程序最终地址");
          check_trusted_host(head.final_url, hosts, "安装程序最终地址");
          const auto length = parse_content_length(head.content_length);
          if (!length) throw UpdateCheckError("安装程序 Content-Length 无效");
          if (*length < 0 || *length > MAX_INSTALLER_BYTES)
            throw UpdateCheckError("安装程序 Content-Length 超出允许范围");
          // Zero stands for "not stated", whether the header is missing, empty or really 0, and
          // the length checks then skip it.
          stated_length = *length;
          if (stated_length != 0 && manifest.size && stated_length != *manifest.size)
            throw UpdateIntegrityError("安装程序大小与更新清单不一致");
          // The manifest's size takes precedence. When neither source gives one, the callback
          // receives a total of 0.
          total = manifest.size ? *manifest.size : stated_length;
          report(0, total);
          file = std::make_unique<PartialFile>(part);
        },
        [&](std::string_view chunk) {
          if (cancelled()) throw UpdateCancelled("已取消更新下载");
          // Counted and tested before the write, so a chunk that passes a limit does not reach the
          // disk. With a stated size of 100, the chunk that brings the count to 101 throws at
          // once.
          received += static_cast<std::int64_t>(chunk.size());
          if (received > MAX_INSTALLER_BYTES) throw UpdateCheckError("安装程序超过大小限制");
          if (manifest.size && received > *manifest.size)
            throw UpdateIntegrityError("安装程序大小与更新清单不一致");
          file->write(chunk);
          hash.update(chunk);
          report(received, total);
          return true;
        });
    file->sync_and_close();

    if (cancelled()) throw UpdateCancelled("已取消更新下载");
    // The body callback catches a download that is too long; this test catches one that ended too
    // early.
    if (manifest.size && received != *manifest.size)
      throw UpdateIntegrityError("安装程序大小与更新清单不一致");
    if (stated_length != 0 && received != stated_length)
      throw UpdateIntegrityError("安装程序下载不完整");
    // The hash was fed the same chunks that were written, so the file need not be read again.
    if (!same_digest(hash.hexdigest(), expected_sha))
      throw UpdateIntegrityError("下载的安装程序 SHA-256 与更新清单不一致，已删除");
    // The last step: until here an older file at the destination stays untouched.
    file->rename_to(destination);
    return destination;
  } catch (const UpdateCheckError&) {
    // Closes and deletes the partial file before the error goes on to the caller.
    file.reset();
    throw;
  } catch (const OSError& e) {
    file.reset();
    // File and transport errors become UpdateCheckError here, with the original text kept at the
    // end.
    throw UpdateCheckError(std::string("下载安装程序失败：") + e.what());
  }
}

fs::path verify_installer(const UpdateManifest& manifest, const fs::path& installer_path) {
  if (!has_exe_extension(installer_path))
    throw UpdateIntegrityError("更新安装程序必须使用 .exe 扩展名");
  const std::string expected_sha = lower(manifest.sha256);
  if (!is_hex64(expected_sha)) throw UpdateIntegrityError("更新清单 SHA-256 无效");
  const auto size = regular_file_size(installer_path);
  if (!size) throw UpdateIntegrityError("已下载的更新安装程序不存在");
  // An empty file is refused even when the manifest states no size.
  if (*size < 1 || *size > MAX_INSTALLER_BYTES)
    throw UpdateIntegrityError("更新安装程序大小超出允许范围");
  if (manifest.size && *size != *manifest.size)
    throw UpdateIntegrityError("更新安装程序大小与更新清单不一致");
  std::string actual;
  try {
    // Hashes the file as it is on disk now and does not rely on an earlier check. A read failure
    // is reported as an integrity error, so the caller has no separate case for it.
    actual = file_sha256(installer_path);
  } catch (const OSError& e) {
    throw UpdateIntegrityError(std::string("无法读取更新安装程序：") + e.what());
  }
  if (!same_digest(actual, expected_sha))
    throw UpdateIntegrityError("更新安装程序 SHA-256 校验失败，文件可能已被替换");
  return installer_path;
}

}  // namespace dlpc900
