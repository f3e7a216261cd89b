#include "dlpc900/support_bundle.hpp"

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900 {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrivacyNote =
    "此诊断包只保存在本机，不会自动上传。\n"
    "已排除项目文件、实验图案、图像、账户口令和远程控制令牌。\n"
    "发送前仍建议由操作人员查看压缩包内容。\n";
constexpr std::string_view kManifestPrivacy =
    "不包含项目YAML、图案/"
    "图像、账户口令、远程令牌或完整本地路径；日志中的常见凭据赋值和私人路径已脱"
    "敏。";

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The text form of a folder path: trailing separators dropped, as a path object writes it.
std::string path_text(std::string text) {
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower_ascii(text[at + k]) != word[k]) return false;
  return true;
}

bool starts_with_at(std::string_view text, std::size_t at, std::string_view word) {
  return at <= text.size() && text.substr(at).starts_with(word);
}

// Characters the scans below have stepped over on this thread. Every scan that can run ahead of
// the position being looked at, with no fixed bound on how far, adds what it read: a text built
// against one of them shows up as a count far above its length.
thread_local std::uint64_t scan_steps = 0;

void count_steps(std::size_t from, std::size_t to) { scan_steps += to > from ? to - from : 0; }

// End of the run of backslashes that starts at `i` (`i` itself when there is none). Every
// position inside a run has the same end, so a scan that has read a run once goes on after it.
std::size_t backslash_run_end(std::string_view text, std::size_t i) {
  std::size_t k = i;
  while (k < text.size() && text[k] == '\\') ++k;
  count_steps(i, k);
  return k;
}

// Whether a word starts at `at`: after no letter, or a capital after a small letter ("userPin").
bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0 || !is_ascii_letter(text[at - 1])) return true;
  return text[at - 1] >= 'a' && text[at - 1] <= 'z' && text[at] >= 'A' && text[at] <= 'Z';
}

bool is_name_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.';
}

// Whether the name at [at, at + length) stands alone: no name character on either side ("key=x",
// "&key=x", "\"key\": x", but not "hotkey" or "sort_key").
bool is_whole_name(std::string_view text, std::size_t at, std::size_t length) {
  return (at == 0 || !is_name_char(text[at - 1])) &&
         (at + length == text.size() || !is_name_char(text[at + length]));
}

// What a credential keyword starts.
enum class KeywordKind {
  ASSIGNMENT,     // its name's value follows a separator ("password=x"), or a blank ("--token x")
  KEY_QUALIFIER,  // only a name that goes on to end in "key" ("private_key=x")
  COOKIE,         // an assignment whose unquoted value runs to the end of its line
  BEARER,         // the credential after the word and a blank
};

struct Keyword {
  std::size_t length = 0;  // 0: none
  KeywordKind kind = KeywordKind::ASSIGNMENT;
  // An assignment word that is also an authorization scheme ("Token 9f8e7d6c..."): a word after a
  // blank that looks like a credential is one.
  bool scheme = false;
  // The name of an HTTP authorization header, whose value is a scheme of any name and then the
  // credential ("ApiKey X", "Negotiate X", "NTLM X").
  bool schemed_value = false;
};

// The credential keyword at `at`, if any. The long keywords count inside longer words ("MyToken",
// "db_passwd", "X-Amz-Signature"); the short ones only where a word starts, so that "spin",
// "basalt", "signal" or "hotkey" stay readable.
Keyword keyword_at(std::string_view text, std::size_t at) {
  // Most characters of a log start no keyword: one look at the first letter settles them.
  switch (lower_ascii(text[at])) {
    case 'a':
    case 'b':
    case 'c':
    case 'k':
    case 'p':
    case 's':
    case 't':
    case 'v':
      break;
    default:
      return {};
  }
  if (starts_with_nocase(text, at, "token")) return {5, KeywordKind::ASSIGNMENT, true};
  // Any name that holds it ("Proxy-Authorization", "proxyAuthorization", HTTP_AUTHORIZATION)
  // may carry a scheme and a credential. In "checkAuthorization: ok user=ann" that hides a word
  // of prose as well: better than a credential shown after a scheme of an unknown name.
  if (starts_with_nocase(text, at, "authorization"))
    return {13, KeywordKind::ASSIGNMENT, false, true};
  // Views, not C strings: no length is counted again at each character of a log.
  static constexpr std::string_view kLong[] = {"password",   "passwd",   "passphrase",
                                               "secret",     "verifier", "credentials",
                                               "credential", "signature"};
  for (std::string_view word : kLong)
    if (starts_with_nocase(text, at, word)) return {word.size()};
  if (starts_with_nocase(text, at, "cookie")) return {6, KeywordKind::COOKIE};
  if (starts_with_nocase(text, at, "private")) return {7, KeywordKind::KEY_QUALIFIER};
  if (starts_word(text, at)) {
    static constexpr std::string_view kShort[] = {"pin", "salt", "pwd"};
    for (std::string_view word : kShort)
      if (starts_with_nocase(text, at, word)) return {word.size()};
    if (starts_with_nocase(text, at, "bearer")) return {6, KeywordKind::BEARER};
    // "sig=..." of a signed URL, but not "signal" or "sigma".
    if (starts_with_nocase(text, at, "sig") &&
        (at + 3 == text.size() || !is_ascii_letter(text[at + 3])))
      return {3};
  }
  // "key" alone is a name only when nothing joins it to a longer one ("?key=...", "key: ...").
  if (starts_with_nocase(text, at, "key") && is_whole_name(text, at, 3)) return {3};
  if (starts_with_nocase(text, at, "api")) {
    std::size_t k = at + 3;
    if (k < text.size() && (text[k] == '_' || text[k] == '-' || text[k] == ' ')) {
      if (starts_with_nocase(text, k + 1, "key")) return {k + 4 - at};
    }
    if (starts_with_nocase(text, k, "key")) return {6};
  }
  // A cloud access key id ("aws_access_key_id", "accessKeyId", "ACCESS_KEY").
  if (starts_with_nocase(text, at, "access")) {
    std::size_t k = at + 6;
    if (k < text.size() && (text[k] == '_' || text[k] == '-')) ++k;
    if (starts_with_nocase(text, k, "key")) {
      k += 3;
      std::size_t id = k < text.size() && (text[k] == '_' || text[k] == '-') ? k + 1 : k;
      if (starts_with_nocase(text, id, "id")) k = id + 2;
      return {k - at};
    }
  }
  return {};
}

// Length of the rest of a name after a keyword when that name ends in the word "key"
// ("SECRET_KEY", "AWS_SECRET_ACCESS_KEY", "secretKey", "private-key"), else 0.
std::size_t key_tail_length(std::string_view text, std::size_t from) {
  constexpr std::size_t kLongestTail = 64;
  std::size_t end = from;
  while (end < text.size() && end - from < kLongestTail && is_name_char(text[end])) ++end;
  if (end - from < 3 || !starts_with_nocase(text, end - 3, "key")) return 0;
  const std::size_t k = end - 3;
  const bool word = k == from || text[k - 1] == '_' || text[k - 1] == '-' || text[k - 1] == '.' ||
                    (text[k] == 'K' && text[k - 1] >= 'a' && text[k - 1] <= 'z');
  return word ? end - from : 0;
}

// Length of the rest of a name after a keyword, whatever it holds ("_header" of
// "authorization_header", "Header" of "authorizationHeader", ".value" of "authorization.value").
std::size_t name_tail_length(std::string_view text, std::size_t from) {
  constexpr std::size_t kLongestTail = 64;
  std::size_t end = from;
  while (end < text.size() && end - from < kLongestTail && is_name_char(text[end])) ++end;
  return end - from;
}

// Length of a quote mark at `i`, or 0: '"' or "'" after any number of backslashes (quotes escaped
// once or twice in a logged JSON or shell text), or their URL-encoded forms.
std::size_t quote_length(std::string_view text, std::size_t i) {
  const std::size_t k = backslash_run_end(text, i);
  if (k < text.size() && (text[k] == '"' || text[k] == '\'')) return k + 1 - i;
  if (starts_with_nocase(text, i, "%22") || starts_with_nocase(text, i, "%27")) return 3;
  return 0;
}

// Whether a quote mark `quote` found by quote_length is a JSON one: '"', bare or escaped.
bool is_json_quote(std::string_view quote) { return !quote.empty() && quote.back() == '"'; }

// Length of ":", "=" or "=>" at `i`, the first two also URL-encoded or as JSON's escapes
// "\u003a" and "\u003d", or 0.
std::size_t separator_length(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '=' && i + 1 < text.size() && text[i + 1] == '>') return 2;
  if (i < text.size() && (text[i] == ':' || text[i] == '=')) return 1;
  if (starts_with_nocase(text, i, "%3a") || starts_with_nocase(text, i, "%3d")) return 3;
  const std::size_t k = backslash_run_end(text, i);
  if (k > i && (starts_with_nocase(text, k, "u003a") || starts_with_nocase(text, k, "u003d")))
    return k + 5 - i;
  return 0;
}

// Length of the white space at `i`, or 0. Printable ASCII, most of a log, is settled at once.
std::size_t space_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c > ' ' && c < 0x7F) return 0;
  return support::space_length_at(text, i);
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  const std::size_t from = i;
  while (i < text.size()) {
    const std::size_t n = space_length(text, i);
    if (n == 0) break;
    i += n;
  }
  count_steps(from, i);
  return i;
}

// Whether the '"' (escaped or not) at `i` closes the JSON string that an unquoted assignment sits
// in ("url": "https://h/?token=abc", ...): JSON's own punctuation or the line's end follows it.
bool closes_json_string(std::string_view text, std::size_t i) {
  const std::size_t q = quote_length(text, i);
  if (q == 0 || !is_json_quote(text.substr(i, q))) return false;
  std::size_t k = i + q;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  count_steps(i, k);
  return k == text.size() || text[k] == ',' || text[k] == '}' || text[k] == ']' || text[k] == ':' ||
         text[k] == '\r' || text[k] == '\n';
}

// Whether the quote mark at `i` can end a quoted text: no value character follows it.
bool ends_quoted_text(std::string_view text, std::size_t i) {
  const std::size_t k = i + 1;
  return k == text.size() || text[k] == ',' || text[k] == ';' || text[k] == ':' || text[k] == '}' ||
         text[k] == ']' || space_length(text, k) > 0;
}

// End of a run of value characters (anything but white space, "," and ";") starting at `i`.
// After a quoted key the value is a JSON scalar, which also ends at a closing bracket or quote;
// otherwise the value ends where it closes the JSON string around it.
std::size_t value_end(std::string_view text, std::size_t i, bool quoted_key = false) {
  const std::size_t from = i;
  while (i < text.size() && text[i] != ',' && text[i] != ';' && space_length(text, i) == 0) {
    if (quoted_key && (text[i] == '}' || text[i] == ']')) break;
    if (text[i] == '"' || text[i] == '\'' || text[i] == '\\' || text[i] == '%') {
      if (quoted_key ? quote_length(text, i) > 0 : closes_json_string(text, i)) break;
      // A run of backslashes is looked at once, from its start.
      if (text[i] == '\\') i = backslash_run_end(text, i) - 1;
    }
    ++i;
  }
  count_steps(from, i);
  return i;
}

// Whether a short name or item, not empty, quoted with `quote` starts at `k` ('"n"', '\"user\"',
// "'id'") and something that ends a JSON key or item follows it: ":", ",", a closing bracket or the
// line's end.
bool quoted_item_at(std::string_view text, std::size_t k, std::string_view quote) {
  constexpr std::size_t kLongestItem = 64;
  if (!starts_with_at(text, k, quote)) return false;
  const std::size_t q = quote.size();
  std::size_t e = k + q;
  while (e < text.size() && e - (k + q) < kLongestItem && is_name_char(text[e])) ++e;
  if (e == k + q || !starts_with_at(text, e, quote)) {
    count_steps(k, e);
    return false;
  }
  e += q;
  while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
  count_steps(k, e);
  return e == text.size() || text[e] == ':' || text[e] == ',' || text[e] == '}' || text[e] == ']' ||
         text[e] == ')' || text[e] == '\r' || text[e] == '\n';
}

// Whether what follows a quote mark, from `k` on, reads as the end of a text quoted with `quote` in
// JSON, a list or a line: blanks, then the end of the line, closing brackets, or a comma or
// semicolon that the line's end or a short name or item quoted the same way follows, also inside
// objects or lists that open there ('", "n": 1}', '"}, {"n": 1}'). A value character after the
// quote mark
// ('"ab"cd', '"ab",cd', '"ab",[.x', '"ab","x@h', '"ab",\'n\':') keeps the text open.
bool closes_quoted_text_at(std::string_view text, std::size_t k, std::string_view quote) {
  const std::size_t from = k;
  bool closes = false;
  for (;;) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k == text.size() || text[k] == '\r' || text[k] == '\n') {
      closes = true;
      break;
    }
    if (text[k] == '}' || text[k] == ']' || text[k] == ')') {
      ++k;
      continue;
    }
    if (text[k] == ',' || text[k] == ';') {
      ++k;
      bool opens = false;  // an object or list that the next item opens
      for (;;) {
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (k == text.size() || (text[k] != '{' && text[k] != '[')) break;
        opens = true;
        ++k;
      }
      closes = k == text.size() || text[k] == '\r' || text[k] == '\n' ||
               (opens && (text[k] == '}' || text[k] == ']')) || quoted_item_at(text, k, quote);
    }
    break;
  }
  count_steps(from, k);
  return closes;
}

// Whether a quote mark after a run of `run` backslashes is written at the level of a text opened
// by the same mark after `opened` backslashes (see closes_after_run).
bool may_close_after_run(std::size_t run, std::size_t opened) {
  return run == opened || (run > opened && (run - opened) % (2 * (opened + 1)) == 0);
}

// Whether a quote mark after a run of `run` backslashes closes a text opened by `quote`, the same
// mark after `opened` backslashes; `after` is where the text goes on after the mark. A run as long
// as the opening's closes the text; a shorter one belongs to a text further out, so the text goes
// on (too much hidden rather than a secret cut). Each level of JSON logged inside a JSON string
// writes a quote mark of the level below with 2 * opened + 1 backslashes and a backslash with two:
// inside
// '\"..\"' the inner JSON's own quote mark is '\\\"' and '\\\\\"' an escaped backslash and then
// the closing mark. An even opening (none, or a Python string's doubled backslashes) may be read
// two ways: '"ab\\"' closes the text 'ab\' in JSON, but is a quote mark of the value where the
// JSON stands in a Python string ('{"password": "ab\\"cd"}'). There it closes only where what
// follows ends the text.
bool closes_after_run(std::string_view text, std::size_t run, std::string_view quote,
                      std::size_t after) {
  const std::size_t opened = quote.size() - 1;
  if (run == opened) return true;
  if (!may_close_after_run(run, opened)) return false;
  return opened % 2 == 1 || closes_quoted_text_at(text, after, quote);
}

// Where the quoted value that starts after the opening `quote` at `from` ends (at its closing
// quote). A value left open runs to the end of its line, a CR before the line feed kept: better
// too much hidden than a secret cut in half. Between single quotes a doubled "''" is a quote mark
// of the value, as YAML writes it ('it''s'). A quote mark after backslashes closes the value as
// closes_after_run says; a run is read once.
std::size_t quoted_value_end(std::string_view text, std::size_t from, std::string_view quote) {
  std::size_t k = from;
  if (quote.front() == '%') {
    while (k < text.size() && text[k] != '\n' && !starts_with_at(text, k, quote)) ++k;
  } else {
    const char mark = quote.back();
    const std::size_t opened = quote.size() - 1;
    while (k < text.size() && text[k] != '\n') {
      if (text[k] == mark) {
        if (opened > 0) {
          ++k;  // of a text further out
        } else if (mark == '\'' && k + 1 < text.size() && text[k + 1] == '\'') {
          k += 2;
        } else {
          break;
        }
      } else if (text[k] != '\\') {
        ++k;
      } else {
        const std::size_t run_end = backslash_run_end(text, k);
        if (run_end < text.size() && text[run_end] == mark) {
          if (closes_after_run(text, run_end - k, quote, run_end + 1)) {
            count_steps(from, k);
            return run_end - opened;
          }
          k = run_end + 1;  // a quote mark of the value
        } else {
          k = run_end;
        }
      }
    }
  }
  count_steps(from, k);
  if (k < text.size() && text[k] != '\n') return k;  // the closing quote
  if (k > from && text[k - 1] == '\r') --k;
  return k;
}

// Whether the word of a value breaks at `k`: at the end of the text, white space, a comma, a
// semicolon, or, where `escaped_breaks` says the value stands in logged JSON, a line break or tab
// that the JSON text escapes ("\n"). Anywhere else a backslash before "n", "r" or "t" is two
// characters of the word ("C:\temp", a password holding "\t").
bool breaks_value(std::string_view text, std::size_t k, bool escaped_breaks) {
  if (k == text.size()) return true;
  switch (text[k]) {
    case ',':
    case ';':
      return true;
    case '\\': {
      if (!escaped_breaks) return false;
      const std::size_t run_end = backslash_run_end(text, k);
      return run_end < text.size() &&
             (text[run_end] == 'n' || text[run_end] == 'r' || text[run_end] == 't');
    }
    default:
      return space_length(text, k) > 0;
  }
}

// Whether a word of a value ends at `k`: where it breaks (see breaks_value), or at punctuation that
// ends a value or closes the text, the brackets or the JSON around it.
bool ends_value_word(std::string_view text, std::size_t k, bool escaped_breaks) {
  if (breaks_value(text, k, escaped_breaks)) return true;
  switch (text[k]) {
    case ':':
    case '}':
    case ']':
    case ')':
    case '>':
      return true;
    default:
      return false;
  }
}

// End of the characters and quoted texts that follow `from` with nothing between them, which a
// shell joins into one word with what stands before (ab"cd"'ef' is abcdef), so that they are part
// of that value: `from` when none follow, else the end of the last part that holds a character.
// A quote mark that the word's end follows closes the text around the word and is none of it; a
// part left open runs to the end of its line.
std::size_t joined_word_end(std::string_view text, std::size_t from, bool escaped_breaks) {
  std::size_t end = from;
  std::size_t k = from;
  while (!ends_value_word(text, k, escaped_breaks)) {
    if (const std::size_t q = quote_length(text, k); q > 0) {
      if (ends_value_word(text, k + q, escaped_breaks)) break;
      const std::size_t close = quoted_value_end(text, k + q, text.substr(k, q));
      const std::size_t close_length = quote_length(text, close);
      if (close_length == 0) {
        end = close;
        break;
      }
      if (close > k + q) end = close + close_length;
      k = close + close_length;
    } else {
      // A run of backslashes with no quote mark after it is read once.
      k = text[k] == '\\' ? backslash_run_end(text, k) : k + 1;
      end = k;
    }
  }
  count_steps(from, k);
  return end;
}

// Length of a closing quote mark or bracket at `k` (a quote mark as quote_length reads one, ")",
// "]", "}" or ">"), or 0.
std::size_t closing_mark_length(std::string_view text, std::size_t k) {
  switch (text[k]) {
    case ')':
    case ']':
    case '}':
    case '>':
      return 1;
    default:
      return quote_length(text, k);
  }
}

// The closing marks from `k` on: where the first other character (or the word's break) stands.
std::size_t closing_marks_end(std::string_view text, std::size_t k, bool escaped_breaks) {
  const std::size_t from = k;
  while (!breaks_value(text, k, escaped_breaks)) {
    const std::size_t mark = closing_mark_length(text, k);
    if (mark == 0) break;
    k += mark;
  }
  count_steps(from, k);
  return k;
}

// The rest of a value's word after the place where the rules above end the value.
struct ValueRest {
  std::size_t from = 0;
  std::size_t end = 0;       // after the last character that is no closing mark, `from` if none
  std::size_t word_end = 0;  // the word's break
  bool escaped_breaks = false;
};

// A value runs to the break of its word; quote marks and brackets end it earlier only where they
// close the text, the brackets or the JSON around it, that is where nothing but more of them
// stands before the break ("x"}, ok). Anything else after them ('ab"]cd', "ab":cd, [ab]cd) is
// still the value: its end moves past the last such character, and the closing marks after that
// stay. `known`, the rest found last in the same text: a value that ends inside that word has
// the same rest, which is not read again.
ValueRest value_rest(std::string_view text, std::size_t from, bool escaped_breaks,
                     const ValueRest& known = {}) {
  if (from >= known.from && from < known.word_end && escaped_breaks == known.escaped_breaks)
    return ValueRest{from, std::max(from, known.end), known.word_end, escaped_breaks};
  std::size_t k = from;
  std::size_t last = from;
  while (!breaks_value(text, k, escaped_breaks)) {
    if (const std::size_t mark = closing_mark_length(text, k); mark > 0) {
      k += mark;
      continue;
    }
    // A run of backslashes with no quote mark or escaped break after it is read once.
    k = text[k] == '\\' ? backslash_run_end(text, k) : k + 1;
    last = k;
  }
  count_steps(from, k);
  return ValueRest{from, last, k, escaped_breaks};
}

bool is_auth_scheme(std::string_view word) {
  static constexpr std::string_view kSchemes[] = {"bearer", "basic", "digest", "token"};
  for (std::string_view scheme : kSchemes)
    if (word.size() == scheme.size() && starts_with_nocase(word, 0, scheme)) return true;
  return false;
}

// A part of the text to hide. `quote` is written on both sides of the marker: a JSON value that
// was no string becomes the string "<redacted>", so the logged JSON still parses.
struct Hidden {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view quote;
};
using Span = std::optional<Hidden>;

// Length of the keyword of a credential assignment at `at`, or 0: "authorization", "password",
// "passwd", "token", "secret", or "api" and "key" joined directly or by one "_", "-" or blank, in
// any letter case and also inside longer words. Fewer names than keyword_at knows: these are the
// ones whose values are always hidden.
std::size_t assignment_keyword_length(std::string_view text, std::size_t at) {
  switch (lower_ascii(text[at])) {
    case 'a':
    case 'p':
    case 's':
    case 't':
      break;
    default:
      return 0;
  }
  static constexpr std::string_view kWords[] = {"authorization", "password", "passwd", "token",
                                                "secret"};
  for (std::string_view word : kWords)
    if (starts_with_nocase(text, at, word)) return word.size();
  if (!starts_with_nocase(text, at, "api")) return 0;
  const std::size_t k = at + 3;
  if (k < text.size() && (text[k] == '_' || text[k] == '-' || text[k] == ' ') &&
      starts_with_nocase(text, k + 1, "key"))
    return 7;
  return starts_with_nocase(text, k, "key") ? 6 : 0;
}

// Length of an opening quote mark or bracket at `k` (a quote mark as quote_length reads one, "(",
// "[", "{" or "<"), or 0.
std::size_t opening_mark_length(std::string_view text, std::size_t k) {
  switch (text[k]) {
    case '(':
    case '[':
    case '{':
    case '<':
      return 1;
    default:
      return quote_length(text, k);
  }
}

// The values of the credential assignments, each a keyword (assignment_keyword_length), white
// space, ":" or "=", white space, and then the characters up to the next white space, comma or
// semicolon, found one after the other from the start of the text, as the rule that defines an
// assignment finds them; a name inside a value belongs to that value. The readings of a value
// further on may hide more than these values, never less, and a part that they hide does not keep
// an assignment after it from being found here.
class AssignedValues {
 public:
  explicit AssignedValues(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t keyword = assignment_keyword_length(text, i);
      if (keyword == 0) {
        ++i;
        continue;
      }
      const std::size_t separator = skip_spaces(text, i + keyword);
      if (separator == text.size() || (text[separator] != ':' && text[separator] != '=')) {
        ++i;
        continue;
      }
      const std::size_t begin = skip_spaces(text, separator + 1);
      std::size_t end = begin;
      while (end < text.size() && text[end] != ',' && text[end] != ';' &&
             space_length(text, end) == 0)
        ++end;
      count_steps(begin, end);
      if (end == begin) {
        ++i;
        continue;
      }
      values_.push_back(Hidden{begin, end});
      i = end;
    }
  }

  // Whether one of the values holds [at, end) and goes on after it.
  bool goes_on_past(std::size_t at, std::size_t end) const {
    const auto next = std::upper_bound(values_.begin(), values_.end(), at,
                                       [](std::size_t k, const Hidden& v) { return k < v.begin; });
    return next != values_.begin() && end < std::prev(next)->end;
  }

  const std::vector<Hidden>& values() const { return values_; }

 private:
  std::vector<Hidden> values_;  // in the order of the text, none inside another
};

// What of an assignment's value is to be hidden: all of it but the quote marks and brackets that
// open it and those that close it with nothing else of the value after them, which the text around
// the value may own ('"x"}' of a JSON string, '[a]'); nothing when the value holds nothing else.
Span value_content(std::string_view text, const Hidden& value) {
  std::size_t begin = value.begin;
  // "=>" is one separator, as hashes in logs write it ("password => x", "token=>'x'").
  if (text[begin] == '>' && text[begin - 1] == '=') ++begin;
  while (begin < value.end) {
    const std::size_t mark = opening_mark_length(text, begin);
    if (mark == 0 || begin + mark > value.end) break;
    begin += mark;
  }
  if (begin == value.end) return std::nullopt;
  const ValueRest rest = value_rest(text, begin, false);
  if (rest.end == begin) return std::nullopt;
  return Hidden{begin, rest.end};
}

// End of a line: the next line break at or after `i`, or the end of the text.
std::size_t line_end(std::string_view text, std::size_t i) {
  const std::size_t lf = text.find('\n', i);
  const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
  count_steps(i, end);
  return end;
}

// The inside of a bracketed list that opens at `open` ("[\"x\", \"y\"]"), up to its closing
// bracket or the end of its line (a CR before the line feed kept); quoted items may hold
// brackets. Nothing when it is empty.
Span list_value(std::string_view text, std::size_t open) {
  std::size_t k = open + 1;
  while (k < text.size() && text[k] != ']' && text[k] != '\n') {
    if (const std::size_t q = quote_length(text, k); q > 0) {
      k = quoted_value_end(text, k + q, text.substr(k, q));
      const std::size_t close = quote_length(text, k);
      if (close == 0) break;  // an item left open, which runs to the end of the line
      k += close;
    } else if (text[k] == '\\') {
      k = backslash_run_end(text, k);  // no quote mark after it, so none inside it either
    } else {
      ++k;
    }
  }
  count_steps(open, k);
  const bool at_line_end = k == text.size() || text[k] == '\n';
  if (at_line_end && k > open + 1 && text[k - 1] == '\r') --k;
  if (k == open + 1) return std::nullopt;
  return Hidden{open + 1, k};
}

// State of one pass over a text. Looking for the end of a JSON object or list that is never
// closed reads on to the end of the text; `bracket_budget` bounds what all such searches read
// together, so that a log full of cut-off JSON still takes linear time.
//
// The pass also follows the JSON strings of each line, so that a credential written inside one
// ("msg": "Cookie: a=1; b=2") ends with the string and the line stays valid JSON. It follows
// them forward only: the pass asks about positions that never go back.
struct Scan {
  std::string_view text;
  std::size_t bracket_budget = 0;
  std::size_t followed = 0;  // the strings are followed up to here
  bool in_string = false;
  bool json_string = false;  // the open string starts where JSON has one (a key or a value)
  std::size_t string_end = std::string_view::npos;  // the open string's end, once looked for
};

// Whether the character at `i` is escaped: an odd run of backslashes stands before it.
bool is_escaped(std::string_view text, std::size_t i) {
  std::size_t k = i;
  while (k > 0 && text[k - 1] == '\\') --k;
  count_steps(k, i);
  return (i - k) % 2 == 1;
}

// Where the JSON string that holds `at` closes (its closing quote), or npos when `at` lies in no
// string that opens where JSON has one (after "{", "[", ",", ":" or at the start of a line) and
// closes on its line.
std::size_t json_string_end(Scan& scan, std::size_t at) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::string_view text = scan.text;
  // Only quote marks change the state, and line breaks inside a string: the characters between
  // are passed over at once, and what stands before a quote mark is read back from it.
  for (std::size_t k = scan.followed; k < at;) {
    const void* quote = std::memchr(text.data() + k, '"', at - k);
    const std::size_t next = quote ? static_cast<const char*>(quote) - text.data() : at;
    if (scan.in_string && std::memchr(text.data() + k, '\n', next - k)) scan.in_string = false;
    count_steps(k, next);
    if (next == at) break;
    if (!is_escaped(text, next)) {
      scan.in_string = !scan.in_string;
      scan.string_end = npos;
      if (scan.in_string) {
        std::size_t b = next;
        while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) --b;
        count_steps(b, next);
        const char before = b == 0 ? '\n' : text[b - 1];
        scan.json_string =
            before == '\n' || before == '{' || before == '[' || before == ',' || before == ':';
      }
    }
    k = next + 1;
  }
  scan.followed = std::max(scan.followed, at);
  if (!scan.in_string || !scan.json_string) return npos;
  if (scan.string_end == npos) {
    std::size_t k = at;
    bool escaped = is_escaped(text, at);
    while (k < text.size() && text[k] != '\n' && (text[k] != '"' || escaped)) {
      escaped = text[k] == '\\' && !escaped;
      ++k;
    }
    count_steps(at, k);
    // Left open on its line: no JSON string after all.
    scan.string_end = k < text.size() && text[k] == '"' ? k : text.size();
  }
  return scan.string_end == text.size() ? npos : scan.string_end;
}

// Whether the credential whose name starts at `at` stands in logged JSON, whose texts hold their
// line breaks and tabs escaped ("\n"): inside a JSON string, or after a key that the text holds
// escaped (\"token\": \"x\"). Asked in the order of the pass, as json_string_end is.
bool in_logged_json(Scan& scan, std::size_t at) {
  if (json_string_end(scan, at) != std::string_view::npos) return true;
  constexpr std::size_t kLongestName = 64;
  const std::string_view text = scan.text;
  std::size_t k = at;
  while (k > 0 && at - k < kLongestName && is_name_char(text[k - 1])) --k;
  count_steps(k, at);
  return k >= 2 && text[k - 1] == '"' && text[k - 2] == '\\';
}

// End (one past the closing bracket) of the JSON object or list that opens at `open`, whose
// strings are quoted with `quote` ('"' or an escaped form of it), or nothing when it does not
// close within reach. A pretty-printed value may span lines.
std::optional<std::size_t> balanced_json_end(Scan& scan, std::string_view text, std::size_t open,
                                             std::string_view quote) {
  constexpr std::size_t kLongestValue = 65'536;
  const std::size_t stop =
      std::min({text.size(), open + kLongestValue, open + scan.bracket_budget});
  const std::size_t escapes = quote.size() - 1;
  std::size_t depth = 0;
  std::size_t k = open;
  while (k < stop) {
    const char c = text[k];
    if (c == '\\' && escapes > 0) {
      // An escaped quote mark stands at the end of a run of backslashes: the run is read once.
      const std::size_t run_end = backslash_run_end(text, k);
      if (run_end == text.size() || text[run_end] != quote.back() || run_end - k < escapes) {
        k = run_end;
        continue;
      }
      k = run_end - escapes;
    }
    if (starts_with_at(text, k, quote)) {
      k = quoted_value_end(text, k + quote.size(), quote);
      if (k >= stop || !starts_with_at(text, k, quote)) break;
      k += quote.size();
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      count_steps(open, k);
      return k + 1;
    }
    ++k;
  }
  count_steps(open, k);
  scan.bracket_budget -= std::min(scan.bracket_budget, k - open);
  return std::nullopt;
}

// How to read the value of one credential.
struct ValueRules {
  // A value that begins before this is of no use to the caller, and its end is not looked for.
  std::size_t min_begin = 0;
  // An unquoted value runs to the end of its line (a cookie header lists its pairs with blanks and
  // semicolons between them).
  bool to_line_end = false;
  // The value is an HTTP authorization: a scheme of any name, then the credential.
  bool any_scheme = false;
  // What follows the value with nothing between joins it, as a shell reads "ab"cd.
  bool joined = true;
  // The value stands in logged JSON, whose escaped line breaks and tabs end its words.
  bool escaped_breaks = false;
};

// End of a word of value characters from `i`, with what joins it when the rules say so.
std::size_t value_word_end(std::string_view text, std::size_t i, bool quoted_key,
                           const ValueRules& rules) {
  const std::size_t end = value_end(text, i, quoted_key);
  return rules.joined ? joined_word_end(text, end, rules.escaped_breaks) : end;
}

// Whether a word can name an HTTP authorization scheme ("ApiKey", "NTLM", "AWS4-HMAC-SHA256").
bool is_scheme_name(std::string_view word) {
  if (word.empty() || !is_ascii_letter(word[0])) return false;
  return std::all_of(word.begin(), word.end(), is_name_char);
}

// End of a value whose first word is [begin, end): "Authorization: Bearer abc" holds the
// credential after its scheme word, which alone is no secret. `rules.any_scheme`: a scheme of any
// name, else only the common ones.
std::size_t end_after_scheme(std::string_view text, std::size_t begin, std::size_t end,
                             bool quoted_key, const ValueRules& rules) {
  const std::string_view word = text.substr(begin, end - begin);
  if (!is_auth_scheme(word) && !(rules.any_scheme && is_scheme_name(word))) return end;
  std::size_t k = end;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  const std::size_t cred_end = value_word_end(text, k, quoted_key, rules);
  return k > end && cred_end > k ? cred_end : end;
}

// End of a value [begin, end) that starts like an option after an empty quoted text. When the
// word names a credential option ("token=''--password s3cr3t" is an empty token and an option,
// or the token "--password"), the option's own value after a blank ends it, as either may be the
// secret.
std::size_t option_like_value_end(std::string_view text, std::size_t begin, std::size_t end,
                                  const ValueRules& rules) {
  bool credential = false;
  for (std::size_t k = begin + 2; k < end && !credential; ++k) {
    const Keyword keyword = keyword_at(text, k);
    credential = keyword.length > 0 && k + keyword.length <= end;
  }
  count_steps(begin, end);
  if (!credential) return end;
  std::size_t j = end;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == end || j == text.size() || text[j] == '-') return end;
  if (const std::size_t q = quote_length(text, j); q > 0) {
    const std::size_t close = quoted_value_end(text, j + q, text.substr(j, q));
    const std::size_t after = close + quote_length(text, close);
    return rules.joined ? joined_word_end(text, after, rules.escaped_breaks) : after;
  }
  const std::size_t own_end = value_word_end(text, j, true, rules);
  return own_end > j ? own_end : end;
}

// The value quoted with the `q` characters at `open` that closes at `close`: what is between the
// quote marks; or, when what follows the closing one joins the value ("ab"cd), all of the word,
// which is written as one quoted value.
Hidden quoted_word(std::string_view text, std::size_t open, std::size_t q, std::size_t close,
                   const ValueRules& rules) {
  const std::size_t after = close + quote_length(text, close);
  if (rules.joined && after > close) {
    if (const std::size_t end = joined_word_end(text, after, rules.escaped_breaks); end > after)
      return Hidden{open, end, text.substr(open, q)};
  }
  return Hidden{open + q, close};
}

// The value quoted with the `q` characters at `j`, without its quote marks, or the word that
// parts joined to it make (see quoted_word). After an empty quoted text, what follows it is the
// value ("''s3cr3t", "\"\"\"s3cr3t\"\"\"", "''Bearer s3cr3t", "''--s3cr3t").
Span quoted_value(std::string_view text, std::size_t j, std::size_t q, bool quoted_key,
                  const ValueRules& rules) {
  const std::size_t end = quoted_value_end(text, j + q, text.substr(j, q));
  if (end > j + q) return quoted_word(text, j, q, end, rules);
  const std::size_t close = quote_length(text, end);
  if (close == 0) return std::nullopt;  // nothing before the end of the line
  const std::size_t next = end + close;
  if (const std::size_t again = quote_length(text, next); again > 0) {
    const std::size_t inner_end = quoted_value_end(text, next + again, text.substr(next, again));
    if (inner_end == next + again) return std::nullopt;
    return quoted_word(text, next, again, inner_end, rules);
  }
  const std::size_t after = value_word_end(text, next, quoted_key, rules);
  if (after == next) return std::nullopt;
  if (starts_with_at(text, next, "--"))
    return Hidden{next, option_like_value_end(text, next, after, rules)};
  return Hidden{next, end_after_scheme(text, next, after, quoted_key, rules)};
}

// Whether a word is a JSON number ("172162", "-0.5", "1e-3").
bool is_json_number(std::string_view word) {
  std::size_t k = 0;
  const auto digits = [&] {
    const std::size_t from = k;
    while (k < word.size() && is_ascii_digit(word[k])) ++k;
    return k > from;
  };
  if (k < word.size() && word[k] == '-') ++k;
  if (!digits()) return false;
  if (k < word.size() && word[k] == '.') {
    ++k;
    if (!digits()) return false;
  }
  if (k < word.size() && (word[k] == 'e' || word[k] == 'E')) {
    ++k;
    if (k < word.size() && (word[k] == '+' || word[k] == '-')) ++k;
    if (!digits()) return false;
  }
  return k == word.size();
}

// Whether the line goes on as JSON after a value that ends at `end`, its keys quoted with
// `quote`: the object, the list or the line ends, or a comma and then the next key (or the line's
// end, where pretty-printed JSON breaks). In '"Cookie": 123, sid=x; b=y' it does not.
bool ends_json_value(std::string_view text, std::size_t end, std::string_view quote) {
  const auto blanks_end = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  end = blanks_end(end);
  if (end == text.size() || text[end] == '}' || text[end] == ']' || text[end] == '\r' ||
      text[end] == '\n')
    return true;
  if (text[end] != ',') return false;
  end = blanks_end(end + 1);
  return end == text.size() || text[end] == '\r' || text[end] == '\n' ||
         starts_with_at(text, end, quote);
}

// How many backslashes escape the nearest '"' before `at` on its line, within reach (the quote
// mark that opens the string a name sits in, '\"Cookie: a=1'), or npos when there is none.
std::size_t escapes_of_quote_before(std::string_view text, std::size_t at) {
  constexpr std::size_t kReach = 4096;
  std::size_t k = at;
  while (k > 0 && at - k < kReach && text[k - 1] != '"' && text[k - 1] != '\n') --k;
  count_steps(k, at);
  if (k == 0 || text[k - 1] != '"') return std::string_view::npos;
  std::size_t run = k - 1;
  while (run > 0 && text[run - 1] == '\\') --run;
  count_steps(run, k - 1);
  return k - 1 - run;
}

// The value span of a credential assignment whose keyword (with the rest of its name) ends at
// `after_keyword`, or nothing. The keyword may close a quoted key ("token": ..., \"token\": ...),
// the value may be quoted or a bracketed list; the quotes and brackets stay, only what is between
// them is hidden. After a JSON key, a value that is no string (a number, an object, a list) is
// hidden as a whole and becomes a string; true, false and null stay. `text` ends where the JSON
// string around the name ends, if there is one: the value ends there too.
Span assignment_value(Scan& scan, std::string_view text, std::size_t after_keyword,
                      const ValueRules& rules) {
  const bool in_json_string = text.size() < scan.text.size();
  std::size_t j = after_keyword;
  const std::size_t key_quote = quote_length(text, j);
  const std::string_view json_quote =
      is_json_quote(text.substr(j, key_quote)) ? text.substr(j, key_quote) : std::string_view();
  j = skip_spaces(text, j + key_quote);
  const std::size_t separator = separator_length(text, j);
  if (separator == 0) return std::nullopt;
  j = skip_spaces(text, j + separator);
  if (const std::size_t q = quote_length(text, j); q > 0) {
    if (j + q < rules.min_begin) return std::nullopt;
    return quoted_value(text, j, q, key_quote > 0, rules);
  }
  if (j < rules.min_begin) return std::nullopt;
  if (!json_quote.empty() && j < text.size() && (text[j] == '{' || text[j] == '[')) {
    if (const auto end = balanced_json_end(scan, text, j, json_quote))
      return Hidden{j, *end, json_quote};
    // Not closed within reach: the keys inside are looked at one by one after the brace. A brace
    // that more of the word follows ('{"token":', '{ab"]cd') is a value all the same, and the rest
    // of its word goes with it (value_rest).
    if (text[j] == '{') {
      if (breaks_value(text, closing_marks_end(text, j + 1, rules.escaped_breaks),
                       rules.escaped_breaks))
        return std::nullopt;
      return Hidden{j, j + 1, json_quote};
    }
  }
  if (j < text.size() && text[j] == '[') return list_value(text, j);
  const std::size_t word_end = value_word_end(text, j, key_quote > 0, rules);
  const std::string_view word = text.substr(j, word_end - j);
  const bool json_literal =
      !json_quote.empty() && (word == "true" || word == "false" || word == "null");
  // After a JSON key a number is the whole value, a cookie's too ({"Cookie": 172162, "n": 1}),
  // where the line is JSON.
  const bool json_scalar = (json_literal || (!json_quote.empty() && is_json_number(word))) &&
                           ends_json_value(text, word_end, json_quote);
  if (rules.to_line_end && !json_scalar) {
    std::size_t end = j;
    if (in_json_string) {
      // The string ends the cookie, and so does an escaped one inside it that holds JSON
      // ("{\"h\": \"Cookie: a=1\"}"), at the level of the quote mark that opens the string
      // around the name: a quote mark of the cookie, escaped once more, is none of its ends.
      const std::size_t opened = escapes_of_quote_before(text, after_keyword);
      while (end < text.size() && text[end] != '\n') {
        if (text[end] != '"' && text[end] != '\\') {
          ++end;
          continue;
        }
        const std::size_t run_end = backslash_run_end(text, end);
        const bool quote = run_end < text.size() && text[run_end] == '"';
        // A quote mark that the string's own end follows closes the cookie's last value.
        if (quote && closes_json_string(text, end) &&
            (opened == std::string_view::npos || may_close_after_run(run_end - end, opened) ||
             run_end + 1 == text.size()))
          break;
        end = quote ? run_end + 1 : run_end;
      }
      count_steps(j, end);
    } else {
      end = line_end(text, j);
    }
    if (end > j && text[end - 1] == '\r') --end;
    if (end == j) return std::nullopt;
    return Hidden{j, end};
  }
  if (word.empty() || json_literal) return std::nullopt;
  return Hidden{j, end_after_scheme(text, j, word_end, key_quote > 0, rules), json_quote};
}

// The value after a blank of a credential word that closes a name ("--password x", "Bearer x"):
// the next word (or quoted text) on the line, unless it is an option of its own.
Span word_after_blank(std::string_view text, std::size_t after_name, const ValueRules& rules) {
  std::size_t j = after_name;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == after_name || j == text.size() || text[j] == '-') return std::nullopt;
  const std::size_t q = quote_length(text, j);
  if (j + q < rules.min_begin) return std::nullopt;
  if (q > 0) return quoted_value(text, j, q, true, rules);
  const std::size_t end = value_word_end(text, j, true, rules);
  if (end == j) return std::nullopt;
  // "--authorization Basic x": the credential after the scheme goes with it.
  if (rules.any_scheme) return Hidden{j, end_after_scheme(text, j, end, true, rules)};
  return Hidden{j, end};
}

// Whether a word reads as a credential rather than as prose ("9f8e7d6c5b4a", "AbCdEfGhIjKl", but
// not "expired" or "Refreshed"): at least 8 token characters with a digit or an inner capital.
bool looks_like_credential(std::string_view word) {
  if (word.size() < 8) return false;
  bool digit = false;
  bool inner_capital = false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    const char c = word[k];
    if (!is_name_char(c) && c != '+' && c != '/' && c != '=' && c != '~') return false;
    digit = digit || is_ascii_digit(c);
    inner_capital = inner_capital || (k > 0 && is_ascii_upper(c));
  }
  return digit || inner_capital;
}

// The value of a command-line option whose name, ending at `name_end`, starts with "--" and
// holds the keyword at `keyword_at` ("--password x", "--db-password 'x y'").
Span option_value(std::string_view text, std::size_t keyword_at, std::size_t name_end,
                  const ValueRules& rules) {
  constexpr std::size_t kLongestName = 64;
  std::size_t k = keyword_at;
  while (k > 0 && keyword_at - k < kLongestName && is_name_char(text[k - 1])) --k;
  if (k + 2 > keyword_at || !starts_with_nocase(text, k, "--") ||
      (k > 0 && space_length(text, k - 1) == 0 && quote_length(text, k - 1) == 0))
    return std::nullopt;
  // A separator after the blank is an assignment's, whose value is empty ("--token =>;"): the
  // name and separator stay as written.
  std::size_t j = name_end;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j > name_end && separator_length(text, j) > 0) return std::nullopt;
  return word_after_blank(text, name_end, rules);
}

// The span to hide for the keyword at `at`, or nothing when it starts no credential. A value that
// begins before `min_begin` is not wanted.
Span credential_value(Scan& scan, std::size_t at, const Keyword& keyword,
                      std::size_t min_begin = 0) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t after = at + keyword.length;
  const std::size_t string_end = json_string_end(scan, at);
  // A quote mark that a value character follows opens the value or stands inside it, whatever
  // stands before the name ("exec: "psql password="x"" or "token: "x""): no string ends there.
  const bool string_closes = string_end != npos && ends_quoted_text(scan.text, string_end);
  // What the value of a name ending at `name_end` may take: in a JSON string, no more than the
  // string; unless the name closes it, as a key does, and the value follows the string.
  const auto value_text = [&](std::size_t name_end) {
    return string_closes && name_end < string_end ? scan.text.substr(0, string_end) : scan.text;
  };
  ValueRules rules;
  rules.min_begin = min_begin;
  rules.escaped_breaks = in_logged_json(scan, at);
  if (keyword.kind == KeywordKind::BEARER) return word_after_blank(value_text(after), after, rules);
  rules.any_scheme = keyword.schemed_value;
  if (keyword.kind != KeywordKind::KEY_QUALIFIER) {
    ValueRules own = rules;
    own.to_line_end = keyword.kind == KeywordKind::COOKIE;
    if (Span value = assignment_value(scan, value_text(after), after, own)) return value;
  }
  // A name that holds "authorization" carries a scheme and a credential whatever letters follow
  // the word ("authorization_header", "AuthorizationValue"); the other keywords go on into a
  // name only when it ends in "key" ("SECRET_KEY").
  const std::size_t tail = keyword.schemed_value ? name_tail_length(scan.text, after)
                                                 : key_tail_length(scan.text, after);
  const std::string_view text = value_text(after + tail);
  if (tail > 0) {
    if (Span value = assignment_value(scan, text, after + tail, rules)) return value;
  } else if (keyword.kind == KeywordKind::KEY_QUALIFIER) {
    return std::nullopt;
  }
  if (Span value = option_value(text, at, after + tail, rules)) return value;
  if (keyword.scheme && tail == 0 && starts_word(text, at)) {
    // The word alone decides; only then is what joins it looked for, so that words of prose
    // after "token" never send a scan to the end of their line.
    ValueRules alone = rules;
    alone.joined = false;
    const Span word = word_after_blank(text, after, alone);
    if (word && looks_like_credential(text.substr(word->begin, word->end - word->begin)))
      return word_after_blank(text, after, rules);
  }
  return std::nullopt;
}

// Where, inside the value just found, the name of another assignment starts whose own value lies
// beyond it ("Bearer token: x", "Authorization: token = x"), or npos. That value is the secret.
std::size_t inner_assignment(Scan& scan, const Hidden& value) {
  constexpr std::size_t kLongestName = 80;
  const std::string_view text = scan.text;
  const std::size_t b = value.end;
  // Only a value that ends like a name before its separator can be one.
  if (!value.quote.empty() || b == value.begin ||
      (text[b - 1] != ':' && text[b - 1] != '=' &&
       separator_length(text, skip_spaces(text, b)) == 0))
    return std::string_view::npos;
  for (std::size_t k = std::max(value.begin, b - std::min(b, kLongestName)); k < b; ++k) {
    const Keyword keyword = keyword_at(text, k);
    if (keyword.length == 0) continue;
    const Span inner = credential_value(scan, k, keyword, b);
    if (inner && inner->begin >= b) return k;
  }
  return std::string_view::npos;
}

// The lines of a YAML block scalar that `value` opens ("password: |" or ">-", then lines indented
// deeper than the key's), from the first character of the first line to the end of the last, or
// nothing when `value` is no block indicator at the end of its line.
Span yaml_block(std::string_view text, std::size_t key_at, const Hidden& value) {
  const std::string_view indicator = text.substr(value.begin, value.end - value.begin);
  if (indicator.empty() || indicator.size() > 3 || (indicator[0] != '|' && indicator[0] != '>'))
    return std::nullopt;
  for (char c : indicator.substr(1))
    if (c != '+' && c != '-' && (c < '1' || c > '9')) return std::nullopt;
  std::size_t k = value.end;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r')) ++k;
  if (k >= text.size() || text[k] != '\n') return std::nullopt;
  // The key's indentation. Only the line that ends in an indicator gets here, so looking back to
  // its start reads every line at most once.
  const std::size_t lf = key_at == 0 ? std::string_view::npos : text.rfind('\n', key_at - 1);
  std::size_t indent = 0;
  for (std::size_t s = lf == std::string_view::npos ? 0 : lf + 1; text[s] == ' '; ++s) ++indent;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t line = k + 1; line < text.size();) {
    const std::size_t end = line_end(text, line);
    std::size_t s = line;
    while (s < end && text[s] == ' ') ++s;
    std::size_t content_end = end;
    while (content_end > s && (text[content_end - 1] == '\r' || text[content_end - 1] == ' '))
      --content_end;
    if (content_end > s) {
      if (s - line <= indent) break;
      if (!first) first = s;
      last = content_end;
    }
    line = end + 1;
  }
  if (!first) return std::nullopt;
  return Hidden{*first, last};
}

bool is_base64url_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_';
}

// A JSON Web Token at `at`: header and payload (both Base64 of a JSON object, so "eyJ...") and a
// signature, joined by dots. It is hidden whole.
Span json_web_token(std::string_view text, std::size_t at) {
  if (!starts_with_at(text, at, "eyJ") || (at > 0 && is_base64url_char(text[at - 1])))
    return std::nullopt;
  std::size_t k = at;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (k >= text.size() || text[k] != '.') return std::nullopt;
      ++k;
      if (part == 1 && !starts_with_at(text, k, "eyJ")) return std::nullopt;
    }
    while (k < text.size() && is_base64url_char(text[k])) ++k;
  }
  return Hidden{at, k};
}

// A cloud access key id ("AKIA" or, for temporary credentials, "ASIA", then 16 capitals and
// digits) standing alone at `at`.
Span cloud_access_key_id(std::string_view text, std::size_t at) {
  constexpr std::size_t kLength = 20;
  if (!starts_with_at(text, at, "AKIA") && !starts_with_at(text, at, "ASIA")) return std::nullopt;
  if (at + kLength > text.size()) return std::nullopt;
  if (at > 0 && (is_ascii_letter(text[at - 1]) || is_ascii_digit(text[at - 1])))
    return std::nullopt;
  for (std::size_t k = at + 4; k < at + kLength; ++k)
    if (!is_ascii_upper(text[k]) && !is_ascii_digit(text[k])) return std::nullopt;
  if (at + kLength < text.size() &&
      (is_ascii_letter(text[at + kLength]) || is_ascii_digit(text[at + kLength])))
    return std::nullopt;
  return Hidden{at, at + kLength};
}

// Length of a line break at `k` as a logged text holds it: written, or escaped once or more in
// JSON ("\n", "\r\n"); 0 when there is none.
std::size_t pem_break_length(std::string_view text, std::size_t k) {
  std::size_t e = k;
  for (int part = 0; part < 2; ++part) {
    if (e < text.size() && (text[e] == '\r' || text[e] == '\n')) {
      ++e;
    } else {
      const std::size_t s = backslash_run_end(text, e);
      if (s == e || s == text.size() || (text[s] != 'r' && text[s] != 'n')) break;
      e = s + 1;
    }
    if (text[e - 1] == 'n' || text[e - 1] == '\n') break;  // a line feed ends the break
  }
  return e - k;
}

bool is_base64_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '/' || c == '=';
}

// The two armours a private key comes in: PEM's ("-----BEGIN RSA PRIVATE KEY-----") and SSH2's
// ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----").
struct Armour {
  std::string_view begin;
  std::string_view label_end;
  std::string_view end;
};
constexpr Armour kArmours[] = {{"-----BEGIN ", "-----", "-----END"},
                               {"---- BEGIN ", " ----", "---- END"}};

bool starts_armour_end(std::string_view text, std::size_t k) {
  return starts_with_at(text, k, kArmours[0].end) || starts_with_at(text, k, kArmours[1].end);
}

// Whether the line at `k` closes the body of a private key: an END line that names one, or the
// line after a PuTTY key's private lines ("Private-MAC: ...", "Private-Hash: ..." of old keys).
bool ends_private_key_body(std::string_view text, std::size_t k) {
  if (starts_with_at(text, k, "Private-MAC: ") || starts_with_at(text, k, "Private-Hash: "))
    return true;
  if (!starts_armour_end(text, k)) return false;
  constexpr std::size_t kLongestLine = 80;
  const std::string_view line = text.substr(k, std::min(text.size() - k, kLongestLine));
  const std::size_t key = line.find("PRIVATE KEY");
  return key != std::string_view::npos && line.substr(0, key).find('\n') == std::string_view::npos;
}

// Whether the line break at `k` is written as itself rather than escaped.
bool is_raw_break(std::string_view text, std::size_t k) {
  return k < text.size() && (text[k] == '\r' || text[k] == '\n');
}

// End of one line of a key's body that starts at `k`: Base64, or a header line ("Proc-Type:
// 4,ENCRYPTED", SSH2's 'Comment: "2048-bit rsa, ann@lab"'). `raw`: the key's lines end in line
// breaks of their own, so a quote mark is part of a header; else they are escaped in a JSON text,
// whose closing quote ends the key. A header whose line ends in a backslash goes on to the next.
std::size_t pem_line_end(std::string_view text, std::size_t k, bool raw) {
  std::size_t e = k;
  while (e < text.size() && (is_ascii_letter(text[e]) || is_ascii_digit(text[e]) || text[e] == '-'))
    ++e;
  if (e > k && e + 1 < text.size() && text[e] == ':' && text[e + 1] == ' ') {
    while (e < text.size() && text[e] != '\r' && text[e] != '\n') {
      if (text[e] == '"') {
        if (!raw) break;
        ++e;
      } else if (text[e] != '\\') {
        ++e;
      } else {
        // Only an escaped "r" or "n" after the whole run makes a line break of it: a run is read
        // once. Escaped, a backslash before the break continues the header ("\\\n"), and a quote
        // mark after an odd run is one of the header's own.
        const std::size_t run_end = backslash_run_end(text, e);
        if (!raw && run_end < text.size() && (text[run_end] == 'r' || text[run_end] == 'n')) {
          if (run_end - e < 3) break;
          e = run_end - 1 + pem_break_length(text, run_end - 1);
          continue;
        }
        const bool own_quote = (run_end - e) % 2 == 1;
        e = run_end;
        if (own_quote && e < text.size() && text[e] == '"') ++e;
      }
      if (raw && is_raw_break(text, e) && text[e - 1] == '\\') e += pem_break_length(text, e);
    }
    count_steps(k, e);
    return e;
  }
  e = k;
  while (e < text.size() && is_base64_char(text[e])) ++e;
  count_steps(k, e);
  return e;
}

// The body of a key written on one line ("-----BEGIN EC PRIVATE KEY----- MHcCAQEE... -----END EC
// PRIVATE KEY-----") from `k`, right after the BEGIN line: its Base64 words between blanks, up to
// the END line or to where the key was cut off (the end of its line, of the text, or of its JSON
// string). Nothing when no word follows or the words go on into prose.
Span one_line_pem_body(std::string_view text, std::size_t k) {
  const auto blanks_end = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  const std::size_t begin = blanks_end(k);
  if (begin == k) return std::nullopt;
  std::size_t end = begin;  // after the last word
  std::size_t e = begin;
  while (e < text.size() && is_base64_char(text[e])) {
    while (e < text.size() && is_base64_char(text[e])) ++e;
    end = e;
    e = blanks_end(e);
  }
  count_steps(k, e);
  if (end == begin) return std::nullopt;
  if (e == text.size() || starts_armour_end(text, e) || text[e] == '"' || text[e] == '\\' ||
      text[e] == '\r' || text[e] == '\n')
    return Hidden{begin, end};
  return std::nullopt;
}

// Where the next line starts when blanks and a line break follow `i`, else npos. Blanks before a
// break are no part of a key (an editor or a paste may leave them).
std::size_t next_line_after(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t length = pem_break_length(text, i);
  return length == 0 ? std::string_view::npos : i + length;
}

// The lines of a key's body from the line that starts at `k`. `end`: after the last line taken;
// `stop`: where the walk stopped, at the line that closes the body when there is one.
struct BodyLines {
  std::size_t end = 0;
  std::size_t stop = 0;
};

BodyLines body_lines(std::string_view text, std::size_t k, bool raw) {
  constexpr std::size_t kNoBreak = std::string_view::npos;
  BodyLines lines{k, k};
  // A PuTTY key's public part reads like a body too; its private lines are a key of their own.
  while (k < text.size() && !starts_armour_end(text, k) && !ends_private_key_body(text, k) &&
         !starts_with_at(text, k, "Private-Lines:")) {
    const std::size_t line_end = pem_line_end(text, k, raw);
    const std::size_t next_line = next_line_after(text, line_end);
    // A line that ends in anything but a break is taken only where the key was cut off.
    if (next_line == kNoBreak && line_end < text.size() && text[line_end] != '"' &&
        text[line_end] != '\\')
      break;
    if (line_end > k) lines.end = line_end;
    if (next_line == kNoBreak) break;
    k = next_line;
  }
  lines.stop = k;
  return lines;
}

// The body of a private key in either armour ("-----BEGIN RSA PRIVATE KEY-----", "... OPENSSH
// PRIVATE KEY", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----") at `at`: its lines between the
// BEGIN and END lines, the line breaks next to them kept. A key cut off by the end of its log
// entry or JSON text ends at its last whole line, so that the next entry stays readable.
Span pem_private_key(std::string_view text, std::size_t at) {
  constexpr std::size_t kLongestLabel = 64;
  for (const Armour& armour : kArmours) {
    if (!starts_with_at(text, at, armour.begin)) continue;
    const std::size_t label = at + armour.begin.size();
    const std::size_t label_end =
        text.substr(0, std::min(text.size(), label + kLongestLabel + armour.label_end.size()))
            .find(armour.label_end, label);
    if (label_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(label, label_end - label);
    if (name.find("PRIVATE KEY") == std::string_view::npos || name.find('\n') != name.npos)
      return std::nullopt;
    const std::size_t after = label_end + armour.label_end.size();
    const std::size_t k = next_line_after(text, after);
    if (k == std::string_view::npos) return one_line_pem_body(text, after);
    std::size_t blanks = after;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    const BodyLines lines = body_lines(text, k, is_raw_break(text, blanks));
    if (lines.end == k) return std::nullopt;
    return Hidden{k, lines.end};
  }
  return std::nullopt;
}

// The private lines of a PuTTY key at `at` ("Private-Lines: 2" and then as many lines of Base64).
Span putty_private_lines(std::string_view text, std::size_t at) {
  constexpr std::string_view kName = "Private-Lines:";
  constexpr std::size_t kMostLines = 1000;
  if (!starts_with_at(text, at, kName)) return std::nullopt;
  std::size_t k = at + kName.size();
  while (k < text.size() && text[k] == ' ') ++k;
  std::size_t count = 0;
  const std::size_t digits = k;
  for (; k < text.size() && is_ascii_digit(text[k]); ++k)
    if (count <= kMostLines) count = count * 10 + static_cast<std::size_t>(text[k] - '0');
  if (k == digits) return std::nullopt;
  k = next_line_after(text, k);
  if (k == std::string_view::npos) return std::nullopt;
  const std::size_t begin = k;
  std::size_t end = k;
  for (std::size_t line = 0; line < count && k < text.size(); ++line) {
    std::size_t e = k;
    while (e < text.size() && is_base64_char(text[e])) ++e;
    count_steps(k, e);
    if (e == k) break;
    const std::size_t next = next_line_after(text, e);
    // A key cut off announces more lines than follow it, and the log goes on after its last one
    // ("api_key: x"): a line whose Base64 stops inside it is none of the key, unless the text or
    // the JSON string that holds the key ends there.
    if (next == std::string_view::npos && e < text.size() && text[e] != '"' && text[e] != '\\')
      break;
    end = e;
    if (next == std::string_view::npos) break;
    k = next;
  }
  if (end == begin) return std::nullopt;
  return Hidden{begin, end};
}

// The body of a key that the text starts inside of, as the tail of a log does when its cut fell
// between the key's BEGIN and END lines: the lines up to the line that closes the body. The first
// line, which the cut may have shortened (a piece of the BEGIN line), is taken whatever it holds.
Span private_key_body_at_start(std::string_view text) {
  constexpr std::size_t kLongestFirstLine = 256;
  std::size_t second = std::string_view::npos;
  bool raw = true;
  for (std::size_t k = 0; k < std::min(text.size(), kLongestFirstLine);) {
    if ((text[k] == '-' && (starts_with_at(text, k, kArmours[0].begin) ||
                            starts_with_at(text, k, kArmours[1].begin))) ||
        (text[k] == 'P' && starts_with_at(text, k, "Private-Lines:")))
      return std::nullopt;  // a key of its own, which its own rule takes
    if (is_raw_break(text, k) || text[k] == '\\') {
      if (const std::size_t length = pem_break_length(text, k); length > 0) {
        second = k + length;
        raw = is_raw_break(text, k);
        break;
      }
      if (text[k] == '\\') {
        k = backslash_run_end(text, k);
        continue;
      }
    }
    ++k;
  }
  for (const std::size_t from : {std::size_t{0}, second}) {
    if (from == std::string_view::npos) continue;
    const BodyLines lines = body_lines(text, from, raw);
    if (lines.end > from && ends_private_key_body(text, lines.stop)) return Hidden{0, lines.end};
  }
  return std::nullopt;
}

// A secret recognised by its own shape wherever it stands, or nothing.
Span shaped_secret(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '-':
      return pem_private_key(text, at);
    case 'e':
      return json_web_token(text, at);
    case 'A':
      return cloud_access_key_id(text, at);
    case 'P':
      return putty_private_lines(text, at);
    default:
      return std::nullopt;
  }
}

// Where a private key whose body goes on past `value` begins inside it ("private_key: -----BEGIN
// RSA PRIVATE KEY-----" and the lines after it), or npos.
std::size_t private_key_in(std::string_view text, const Hidden& value) {
  std::size_t k = value.begin;
  while (k < value.end && !(text[k] == '-' && (starts_with_at(text, k, kArmours[0].begin) ||
                                               starts_with_at(text, k, kArmours[1].begin))))
    ++k;
  count_steps(value.begin, k);
  if (k == value.end) return std::string_view::npos;
  const Span key = pem_private_key(text, k);
  return key && key->end > value.end ? k : std::string_view::npos;
}

// The span of a value with the rest of its word (value_rest). A quoted value whose word goes on
// after its closing quote mark ("ab":cd) is then written as one quoted value, as a word that parts
// join is.
Hidden whole_value(std::string_view text, const Hidden& value, const ValueRest& rest) {
  const std::size_t end = rest.end;
  if (end == value.end) return value;
  if (value.quote.empty() && value.end < text.size()) {
    const std::size_t q = quote_length(text, value.end);
    const std::string_view quote = text.substr(value.end, q);
    if (q > 0 && value.begin >= q && text.substr(value.begin - q, q) == quote)
      return Hidden{value.begin - q, end, quote};
  }
  return Hidden{value.begin, end, value.quote};
}

// The parts of a text to hide, gathered from every reading, and the text written once with each
// stretch of them in one marker: the union of what the readings hide, so that none of them can
// show what another hides.
class Redacted {
 public:
  explicit Redacted(std::string_view text) : text_(text) {}
  // Each reading hands in its parts in the order of the text; `next_reading` starts the parts of
  // the next one, which hands in at most `most_parts`.
  void hide(const Hidden& span) { spans_.push_back(span); }
  void next_reading(std::size_t most_parts) {
    readings_.push_back(spans_.size());
    spans_.reserve(spans_.size() + most_parts);
  }
  // A private folder, in the order of the text, written as the path marker so that a reader still
  // sees a path there. Folders are kept apart so that the other parts, of which a log full of
  // credentials holds millions, stay as small as they are.
  void hide_folder(std::size_t begin, std::size_t end) { folders_.push_back(Hidden{begin, end}); }
  // Parts that overlap or touch make one stretch, written in the form of the one that starts it
  // (a JSON value that was no string keeps its quote marks), of the earlier reading where two
  // start together, a folder last. The readings' parts are merged, not sorted, so that the time
  // stays in proportion to the text.
  std::string finish() {
    const auto before = [](const Hidden& a, const Hidden& b) { return a.begin < b.begin; };
    readings_.push_back(spans_.size());
    std::size_t merged = 0;
    for (const std::size_t end : readings_) {
      const auto first = spans_.begin();
      const auto mid = first + static_cast<std::ptrdiff_t>(merged);
      const auto last = first + static_cast<std::ptrdiff_t>(end);
      if (!std::is_sorted(mid, last, before)) std::stable_sort(mid, last, before);
      std::inplace_merge(first, mid, last, before);
      merged = end;
    }
    std::string out;
    out.reserve(text_.size());
    std::size_t copied = 0;
    std::size_t k = 0;
    std::size_t f = 0;
    while (k < spans_.size() || f < folders_.size()) {
      const bool folder =
          k == spans_.size() || (f < folders_.size() && folders_[f].begin < spans_[k].begin);
      const Hidden& first = folder ? folders_[f++] : spans_[k++];
      std::size_t end = first.end;
      for (bool more = true; more;) {
        more = false;
        for (; k < spans_.size() && spans_[k].begin <= end; ++k, more = true)
          end = std::max(end, spans_[k].end);
        for (; f < folders_.size() && folders_[f].begin <= end; ++f, more = true)
          end = std::max(end, folders_[f].end);
      }
      out.append(text_.substr(copied, first.begin - copied));
      out.append(first.quote);
      out.append(folder ? PRIVATE_PATH_MARKER : REDACTED_VALUE_MARKER);
      out.append(first.quote);
      copied = end;
    }
    out.append(text_.substr(copied));
    return out;
  }

 private:
  std::string_view text_;
  std::vector<Hidden> spans_;
  std::vector<std::size_t> readings_;  // where the parts of each reading after the first start
  std::vector<Hidden> folders_;
};

// The readings of credentials: the values of assignments in their richer forms, and the values the
// rule reads literally.
void hide_assignments(std::string_view text, Redacted& out) {
  const AssignedValues assigned(text);
  Scan scan{text, 2 * text.size() + 65'536};
  ValueRest rest;
  std::size_t i = 0;
  if (const Span cut_key = private_key_body_at_start(text)) {
    out.hide(*cut_key);
    i = cut_key->end;
  }
  while (i < text.size()) {
    if (const Span secret = shaped_secret(text, i)) {
      out.hide(*secret);
      i = secret->end;
      continue;
    }
    // A name that the value of an assignment holds with more of its word after it, its separator
    // among them, is a part of that value: "token=Q+key= user=ann" hides "Q+key=", and the word
    // after it stays.
    Keyword keyword = keyword_at(text, i);
    if (keyword.length > 0 && assigned.goes_on_past(i, i + keyword.length)) keyword = {};
    const Span value = keyword.length ? credential_value(scan, i, keyword) : std::nullopt;
    if (!value) {
      ++i;
      continue;
    }
    const bool escaped_breaks = in_logged_json(scan, i);
    if (const std::size_t key = private_key_in(text, *value); key != text.npos) {
      // The key's own rule hides all of its body; what stands before it in the value goes.
      std::size_t lead_end = key;
      while (lead_end > value->begin && (text[lead_end - 1] == ' ' || text[lead_end - 1] == '\t'))
        --lead_end;
      if (lead_end > value->begin) out.hide({value->begin, lead_end});
      i = key;
      continue;
    }
    if (const std::size_t inner = inner_assignment(scan, *value); inner != text.npos) {
      // What stands before the inner name is hidden too, unless it is only a scheme word.
      std::size_t lead_end = inner;
      while (lead_end > value->begin && (text[lead_end - 1] == ' ' || text[lead_end - 1] == '\t'))
        --lead_end;
      const std::string_view lead = text.substr(value->begin, lead_end - value->begin);
      if (!lead.empty() && !is_auth_scheme(lead)) out.hide({value->begin, lead_end});
      i = inner;
      continue;
    }
    rest = value_rest(text, value->end, escaped_breaks, rest);
    out.hide(whole_value(text, *value, rest));
    const std::size_t key_at = i;
    // What the value's rest holds is looked at all the same, outside the values of assignments:
    // in 'pin=ab"]token: x' the assignment after the pin's value is one of its own.
    i = value->end;
    if (const Span block = yaml_block(text, key_at, *value)) {
      out.hide(*block);
      i = block->end;
    }
  }
  out.next_reading(assigned.values().size());
  for (const Hidden& value : assigned.values())
    if (const Span part = value_content(text, value)) out.hide(*part);
}

// A quote mark that a URL may stand between, as written: its character after the backslashes that
// escape it, or its URL-encoded form ("%22", "%27"). Empty: none.
struct UrlQuote {
  std::string_view form;
  bool encoded = false;
};

// The quote mark that stands right before the scheme of the URL whose "://" (in one of its
// forms) starts at `colon`: '"https://', "'https://", '\"https:\\\/\\\/', '%22https%3A%2F%2F'.
UrlQuote url_opening_quote(std::string_view text, std::size_t colon) {
  constexpr std::size_t kLongestScheme = 32;
  std::size_t s = colon;
  while (s > 0 && colon - s < kLongestScheme &&
         (is_ascii_letter(text[s - 1]) || is_ascii_digit(text[s - 1]) || text[s - 1] == '+' ||
          text[s - 1] == '-' || text[s - 1] == '.'))
    --s;
  count_steps(s, colon);
  if (s >= 3 && (starts_with_nocase(text, s - 3, "%22") || starts_with_nocase(text, s - 3, "%27")))
    return UrlQuote{text.substr(s - 3, 3), true};
  if (s == 0 || (text[s - 1] != '"' && text[s - 1] != '\'')) return {};
  std::size_t run = s - 1;
  while (run > 0 && text[run - 1] == '\\') --run;
  count_steps(run, s - 1);
  return UrlQuote{text.substr(run, s - run), false};
}

// Length of the start of a URL's authority at `i`, or 0: "://", also with its slashes escaped
// once or more as JSON writes them (":\/\/", ":\\\/\\\/"), or URL-encoded ("%3A%2F%2F").
std::size_t authority_start_length(std::string_view text, std::size_t i) {
  if (text[i] == '%') return starts_with_nocase(text, i, "%3a%2f%2f") ? 9 : 0;
  // Most colons of a log (times, "key: value") are settled at one look.
  if (i + 1 == text.size() || (text[i + 1] != '/' && text[i + 1] != '\\')) return 0;
  const std::size_t first = backslash_run_end(text, i + 1);
  if (first == text.size() || text[first] != '/') return 0;
  const std::size_t second = backslash_run_end(text, first + 1);
  if (second == text.size() || text[second] != '/' || second - first != first - i) return 0;
  return second + 1 - i;
}

// The user information of every URL ("https://user:pw@host", also with JSON-escaped slashes or
// URL-encoded inside another URL) is hidden; scheme and host stay. It runs to the last "@" before
// the host, as URL readers take it: a password may hold a raw "@", and quote marks, raw, escaped
// or URL-encoded ("pa'ss", "pa%22ss", "pa\"ss"). A quote mark ends the authority only where it
// closes the text the URL stands in: the quote mark before its scheme, or the JSON string that
// holds it, and what follows ends that text (closes_quoted_text_at), as in
// '{"a":"https://host","b":"ann@lab.org"}'.
void hide_url_user_info(std::string_view text, Redacted& out) {
  constexpr std::size_t npos = std::string_view::npos;
  Scan scan{text, 0};
  // Every form starts at a ":" or a "%": the next of each is looked up at once, not character by
  // character.
  const auto next = [&](char c, std::size_t from) {
    if (from >= text.size()) return text.size();
    const void* found = std::memchr(text.data() + from, c, text.size() - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                 : text.size();
  };
  std::size_t colon = next(':', 0);
  std::size_t percent = next('%', 0);
  for (std::size_t i = 0;; ++i) {
    if (colon < i) colon = next(':', i);
    if (percent < i) percent = next('%', i);
    i = std::min(colon, percent);
    if (i == text.size()) break;
    const std::size_t length = authority_start_length(text, i);
    if (length == 0) continue;
    const bool encoded = text[i] == '%';
    const std::size_t start = i + length;
    const UrlQuote opening = url_opening_quote(text, i);
    const std::size_t string_end = opening.form.empty() ? json_string_end(scan, i) : npos;
    // Whether the quote mark `mark` after `escapes` backslashes, or `encoded`, ends at `after`
    // the text that the URL stands in.
    const auto closes = [&](std::size_t at, char mark, std::size_t escapes,
                            std::string_view encoded_mark, std::size_t after) {
      if (at + escapes == string_end) return closes_quoted_text_at(text, after, "\"");
      if (opening.form.empty()) return false;
      const bool same = opening.encoded ? encoded_mark == opening.form
                                        : encoded_mark.empty() && mark == opening.form.back() &&
                                              may_close_after_run(escapes, opening.form.size() - 1);
      return same && closes_quoted_text_at(text, after, opening.form);
    };
    std::size_t k = start;
    std::size_t at_sign = start;  // the last one so far; `start`: none that follows a character
    while (k < text.size() && space_length(text, k) == 0 && text[k] != '<' && text[k] != '>') {
      if (encoded ? starts_with_nocase(text, k, "%2f") || starts_with_nocase(text, k, "%3f") ||
                        starts_with_nocase(text, k, "%23")
                  : text[k] == '/' || text[k] == '?' || text[k] == '#')
        break;
      if (text[k] == '\\') {
        // Only a quote mark or a slash after the whole run can end the authority, and the loop
        // looks at a slash next: a run is read once.
        const std::size_t run_end = backslash_run_end(text, k);
        if (run_end < text.size() && (text[run_end] == '"' || text[run_end] == '\'')) {
          if (closes(k, text[run_end], run_end - k, {}, run_end + 1)) break;
          k = run_end + 1;
        } else {
          k = run_end;
        }
        continue;
      }
      if (text[k] == '"' || text[k] == '\'') {
        if (closes(k, text[k], 0, {}, k + 1)) break;
        ++k;
        continue;
      }
      if (starts_with_nocase(text, k, "%22") || starts_with_nocase(text, k, "%27")) {
        if (closes(k, 0, 0, text.substr(k, 3), k + 3)) break;
        k += 3;
        continue;
      }
      if (encoded ? starts_with_nocase(text, k, "%40") : text[k] == '@') {
        at_sign = k;
        k += encoded ? 3 : 1;
        continue;
      }
      ++k;
    }
    count_steps(start, k);
    if (at_sign == start) continue;
    // The next URL may start inside this one's authority ("https://ann@hhttps://ann@h"), so the
    // search goes on from the next character. Still every form's authorities are read once: each
    // ends at the latest where the next start of its form begins.
    out.hide(Hidden{start, at_sign});
  }
}

// --- Private folders written in other spellings -------------------------------------------------
//
// Besides its own text, a folder reaches a log as a file URL ("file:///home/Ann%20Lee"), in JSON
// ("\/home\/Ann Lee"), with "." or ".." steps ("/home/./Ann Lee", "/home/x/../Ann Lee"), or as a
// shell escapes it ("/home/Ann\ Lee"). Such spellings are read back to the folder's parts one
// character at a time and compared with them; nothing else in the text is touched.

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return lower_ascii(c) - 'a' + 10;
}

// One character of a path as the text spells it at `i`, or a separator: "/", "\" (also doubled,
// as JSON escapes it), "\/" and "%2F" separate; "%XX" is one byte; "\ " is a blank and "\"" a
// quote mark.
struct PathUnit {
  char byte = 0;
  std::size_t length = 1;
  bool separator = false;
};

PathUnit path_unit_at(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '/') return {'/', 1, true};
  if (c == '\\') {
    constexpr std::size_t kLongestRun = 4;
    std::size_t k = i;
    while (k < text.size() && text[k] == '\\' && k - i < kLongestRun) ++k;
    if (k < text.size() && text[k] == '/') return {'/', k + 1 - i, true};
    // An odd run escapes what follows it: a shell's "\ ", and a quote mark of the folder's name
    // as JSON (at any depth) or a shell writes it ('my \"lab\"'), which no Windows name holds.
    if (k < text.size() && (text[k] == ' ' || text[k] == '"') && (k - i) % 2 == 1)
      return {text[k], k + 1 - i, false};
    return {'/', k - i, true};
  }
  if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
    const char byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    if (byte == '/' || byte == '\\') return {'/', 3, true};
    return {byte, 3, false};
  }
  return {c, 1, false};
}

// Whether a character written as itself ends a path's part when it is not the folder's own.
bool ends_path_part(const PathUnit& unit) {
  if (unit.length != 1) return false;
  const auto c = static_cast<unsigned char>(unit.byte);
  return c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' ||
         c == '|' || c == '?' || c == '#' || c == '*';
}

// A private folder as parts: "C:\Users\op" is {"C:", "Users", "op"}, "/home/op" is {"home", "op"}
// after a leading separator. "." steps are dropped and ".." steps go back one part.
struct FolderParts {
  bool absolute = false;
  std::vector<std::string> parts;
  std::size_t text_size = 0;

  bool operator==(const FolderParts&) const = default;
};

FolderParts folder_parts(std::string_view path) {
  FolderParts folder;
  folder.text_size = path.size();
  folder.absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::size_t start = 0;
  for (std::size_t k = 0; k <= path.size(); ++k) {
    if (k < path.size() && path[k] != '/' && path[k] != '\\') continue;
    const std::string_view part = path.substr(start, k - start);
    start = k + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !folder.parts.empty()) {
      folder.parts.pop_back();
      continue;
    }
    folder.parts.emplace_back(part);
  }
  return folder;
}

// End of a spelling of `folder` that starts at `start`, or npos. `reached`: how many of the
// folder's parts stand before `start` already (the path marker that replaced an enclosing
// folder, or the folder itself); the text must then go on with a separator.
//
// The spelling is followed part by part: the text's parts so far are the folder's first `depth`
// parts and `extra` others after them. One that differs may still be undone by a ".." later
// ("/home/x/../op"); the spelling ends where the text's parts last were exactly the folder's. Like
// the plain replacement, the folder's last part may go on into a longer name.
std::size_t spelled_folder_end(std::string_view text, std::size_t start, const FolderParts& folder,
                               std::size_t reached) {
  constexpr std::size_t npos = std::string_view::npos;
  constexpr std::size_t kLongestPart = 255;
  // Parts outside the folder that a ".." may still undo ("/home/x/y/../../op").
  constexpr std::size_t kMostExtraParts = 2;
  // What one start may read: the folder percent-encoded whole, and some steps around it.
  const std::size_t limit = std::min(text.size(), start + 3 * folder.text_size + 512);
  const std::size_t count = folder.parts.size();
  std::size_t i = start;
  auto skip_separators = [&] {
    const std::size_t from = i;
    while (i < limit) {
      const PathUnit unit = path_unit_at(text, i);
      if (!unit.separator) break;
      i += unit.length;
    }
    return i > from;
  };
  if ((reached > 0 || folder.absolute) && !skip_separators()) return npos;
  std::size_t depth = reached;
  std::size_t extra = 0;
  std::size_t best = npos;
  while (i < limit) {
    const std::string* wanted = extra == 0 && depth < count ? &folder.parts[depth] : nullptr;
    bool matching = wanted != nullptr;
    std::string part;
    while (i < limit) {
      const PathUnit unit = path_unit_at(text, i);
      if (unit.separator) break;
      if (matching && part.size() < wanted->size() && (*wanted)[part.size()] == unit.byte) {
        part += unit.byte;
        i += unit.length;
        continue;
      }
      const bool whole = matching && part.size() == wanted->size();
      if (whole && ends_path_part(unit)) break;
      // The folder's last part spelled whole, and the text's name goes on: "/home/op2".
      if (whole && depth + 1 == count) return i;
      matching = false;
      // Most starts end here: the first part has to be the folder's.
      if (depth == 0 || ends_path_part(unit)) break;
      part += unit.byte;
      i += unit.length;
      if (part.size() > kLongestPart) return best;
    }
    if (part.empty()) return best;
    if (part == "..") {
      if (extra > 0) {
        --extra;
      } else if (depth > 0) {
        --depth;
      } else {
        return best;
      }
    } else if (part != ".") {
      if (matching && part == *wanted) {
        ++depth;
      } else if (depth == 0 || ++extra > kMostExtraParts) {
        return best;
      }
    }
    if (extra == 0 && depth == count) best = i;
    if (!skip_separators()) return best;
  }
  return best;
}

// Hides every spelling of the folders that the plain replacement left, the steps by which a path
// goes on from a marker back into a hidden folder ("%PRIVATE_PATH%/../op", "%PRIVATE_PATH%
// /lab/./p1" for a project folder inside the home folder), and each of `texts` as it stands.
void hide_spelled_folders(std::string_view text, const std::vector<std::string>& paths,
                          const std::vector<std::string>& texts, Redacted& out) {
  std::vector<FolderParts> folders;
  for (const std::string& path : paths) {
    FolderParts folder = folder_parts(path);
    if (folder.parts.empty()) continue;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  // For the marker: each folder with each folder that holds it (itself included).
  std::vector<std::pair<const FolderParts*, std::size_t>> after_marker;
  for (const FolderParts& inner : folders)
    for (const FolderParts& outer : folders)
      if (outer.absolute == inner.absolute && outer.parts.size() <= inner.parts.size() &&
          std::equal(outer.parts.begin(), outer.parts.end(), inner.parts.begin()))
        after_marker.emplace_back(&inner, outer.parts.size());

  // The bytes a spelling can start with; most of a log is passed over on one look at this.
  std::array<bool, 256> may_start{};
  for (unsigned char c : {'/', '\\', '%'}) may_start[c] = true;
  for (const FolderParts& folder : folders)
    if (!folder.absolute)
      may_start[static_cast<unsigned char>(folder.parts.front().front())] = true;
  for (const std::string& t : texts) may_start[static_cast<unsigned char>(t.front())] = true;

  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!may_start[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    std::size_t end = 0;
    if (c == '%' && starts_with_at(text, i, PRIVATE_PATH_MARKER)) {
      const std::size_t from = i + PRIVATE_PATH_MARKER.size();
      for (const auto& [folder, reached] : after_marker) {
        const std::size_t e = spelled_folder_end(text, from, *folder, reached);
        if (e != std::string_view::npos) end = std::max(end, e);
      }
    }
    const bool separator = c == '/' || c == '\\' || c == '%';
    for (const FolderParts& folder : folders) {
      if (folder.absolute) {
        if (!separator) continue;
        const PathUnit unit = path_unit_at(text, i);
        // A run of separators ("file:///home") is taken from its last one.
        if (!unit.separator ||
            (i + unit.length < text.size() && path_unit_at(text, i + unit.length).separator))
          continue;
      } else if (c != folder.parts.front().front() && c != '%') {
        continue;
      }
      const std::size_t e = spelled_folder_end(text, i, folder, 0);
      if (e != std::string_view::npos) end = std::max(end, e);
    }
    for (const std::string& t : texts)
      if (starts_with_at(text, i, t)) end = std::max(end, i + t.size());
    if (end == 0) {
      ++i;
      continue;
    }
    out.hide_folder(i, end);
    i = end;
  }
}

// The last MAX_LOG_FILE_BYTES of the file, decoded leniently. A multi-byte character cut by the
// start of the tail becomes one replacement character.
std::string log_tail(const fs::path& path) {
  // The file itself, never what a link put in its place points to.
  const support::FileTail tail = support::read_file_tail(path, MAX_LOG_FILE_BYTES);
  const std::string& bytes = tail.bytes;
  std::size_t cut = 0;
  if (tail.offset > 0) {
    while (cut < bytes.size() && cut < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
      ++cut;
  }
  std::string text = cut ? std::string("\xEF\xBF\xBD") : std::string();
  text += support::decode_utf8_replace(std::string_view(bytes).substr(cut));
  return text;
}

std::string pretty_json(const support::Value& value) {
  support::JsonDumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return support::dump_json(value, o) + "\n";
}

// Builds the archive in memory; the caller writes it out in one atomic step.
class ZipBuilder {
 public:
  ZipBuilder() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) fail(&error);
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    if (!archive_) {
      zip_source_free(source_);
      source_ = nullptr;
      fail(&error);
    }
    zip_error_fini(&error);
    now_ = std::time(nullptr);
  }
  ~ZipBuilder() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
  }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  void add(const std::string& name, std::string data) {
    members_.push_back(std::make_unique<std::string>(std::move(data)));
    const std::string& bytes = *members_.back();
    zip_source_t* member = zip_source_buffer(archive_, bytes.data(), bytes.size(), 0);
    if (!member) fail(zip_get_error(archive_));
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), member, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(member);
      fail(zip_get_error(archive_));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_mtime(archive_, at, now_, 0) < 0)
      fail(zip_get_error(archive_));
  }

  std::string finish() {
    if (zip_close(archive_) < 0) fail(zip_get_error(archive_));
    archive_ = nullptr;
    zip_stat_t st;
    if (zip_source_open(source_) < 0) fail(zip_source_error(source_));
    std::string out;
    if (zip_source_stat(source_, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.resize(st.size);
    const zip_int64_t n = zip_source_read(source_, out.data(), out.size());
    zip_source_close(source_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != out.size()) fail(zip_source_error(source_));
    return out;
  }

 private:
  [[noreturn]] static void fail(zip_error_t* error) {
    const int sys = zip_error_code_system(error);
    std::string text = zip_error_strerror(error);
    throw OSError("ZIP: " + text, zip_error_system_type(error) == ZIP_ET_SYS ? sys : 0);
  }

  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::time_t now_ = 0;
  std::vector<std::unique_ptr<std::string>> members_;  // libzip reads them at zip_close
};

}  // namespace

std::string redact_diagnostic_text(std::string_view text,
                                   const std::vector<std::string>& private_paths) {
  // The folders as given, which are replaced as plain text, and the real paths behind linked
  // ones, which are only hidden.
  std::vector<std::string> given;
  std::vector<std::string> linked;
  auto add_text = [&](const std::string& raw, std::vector<std::string>& list) {
    if (raw.empty()) return;
    const std::string form = path_text(raw);
    // The root folder would erase every separator of the text, not hide anything private.
    if (form == "/" || form == "\\") return;
    for (const std::string& f : {form, replace_all(form, "\\", "/")})
      if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  };
  auto add = [&](const std::string& raw) {
    add_text(raw, given);
    // Through a linked folder (a HOME that is a link, a project opened through one) the log shows
    // the real path as often as the given one: hide both.
    if (raw.empty() || raw.front() != '/') return;
    std::error_code ec;
    const fs::path real = fs::canonical(raw, ec);
    if (!ec) add_text(real.string(), linked);
  };
  add(home_folder());
  for (const std::string& p : private_paths) add(p);
  const auto longest_first = [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  };
  std::stable_sort(given.begin(), given.end(), longest_first);
  std::string out(text);
  for (const std::string& g : given) out = replace_all(std::move(out), g, PRIVATE_PATH_MARKER);

  // Every other reading only marks what it hides in this text. One that wrote its markers first
  // would hand the next a text in which a keyword, separator or comma it took is gone, and the
  // value after it would show ("https://token:p@ss@host" with its user information replaced).
  std::vector<std::string> all = given;
  std::vector<std::string> linked_texts;
  for (const std::string& l : linked) {
    if (std::find(given.begin(), given.end(), l) != given.end()) continue;
    all.push_back(l);
    // As the text holds it: the replacement took the given folders out of it ("/mnt" and then
    // the marker, for a home folder "/home/op" that is "/mnt/home/op").
    std::string spelled = l;
    for (const std::string& g : given)
      spelled = replace_all(std::move(spelled), g, PRIVATE_PATH_MARKER);
    if (spelled != PRIVATE_PATH_MARKER) linked_texts.push_back(std::move(spelled));
  }
  std::stable_sort(all.begin(), all.end(), longest_first);
  Redacted redacted(out);
  hide_assignments(out, redacted);
  redacted.next_reading(0);
  hide_url_user_info(out, redacted);
  hide_spelled_folders(out, all, linked_texts, redacted);
  return redacted.finish();
}

std::uint64_t redaction_scan_steps() { return scan_steps; }

fs::path create_diagnostic_bundle(const fs::path& destination, std::string_view summary,
                                  const support::Value& safe_state, const fs::path& log_directory,
                                  const std::vector<std::string>& private_paths) {
  const fs::path folder =
      destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw FileNotFoundError("诊断包目录不存在：" + folder.string());

  ZipBuilder zip;
  zip.add("diagnostic-summary.txt", redact_diagnostic_text(summary, private_paths));
  zip.add("application-state.json", pretty_json(safe_state));

  support::List manifest_logs;
  if (fs::is_directory(log_directory, ec)) {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(log_directory)) {
      const std::string name = entry.path().filename().string();
      // A link named like a log would bring some other file into the bundle.
      if (::fnmatch("*.log*", name.c_str(), 0) == 0 && fs::is_regular_file(entry.symlink_status()))
        logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (const fs::path& log : logs) {
      std::string bytes = redact_diagnostic_text(log_tail(log), private_paths);
      const std::string name = log.filename().string();
      support::Map entry{{"name", name},
                         {"included_bytes", static_cast<std::int64_t>(bytes.size())},
                         {"sha256", support::sha256_hex(std::string_view(bytes))}};
      manifest_logs.emplace_back(std::move(entry));
      zip.add("logs/" + name, std::move(bytes));
    }
  }
  zip.add("README-隐私说明.txt", std::string(kPrivacyNote));
  support::Map manifest{{"schema", 1},
                        {"created_at", support::utc_iso_seconds(std::chrono::system_clock::now())},
                        {"privacy", std::string(kManifestPrivacy)},
                        {"logs", std::move(manifest_logs)}};
  zip.add("manifest.json", pretty_json(manifest));

  support::atomic_write(destination, zip.finish());
  return destination;
}

}  // namespace dlpc900
