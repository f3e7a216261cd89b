#pragma once
// The diagnostic bundle: one local ZIP that an operator can hand to support. It holds the caller's
// summary and state record, the redacted tails of the log files, a privacy note and a manifest.
// Private folder paths and credential assignments are removed from every text that comes from the
// machine; nothing is uploaded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr std::int64_t MAX_LOG_FILE_BYTES = 5'242'880;
inline constexpr std::string_view PRIVATE_PATH_MARKER = "%PRIVATE_PATH%";
inline constexpr std::string_view REDACTED_VALUE_MARKER = "<redacted>";

// Replaces every private folder path (the home folder is always one), written with "\" or "/" and
// also as the real path behind a link, by the path marker; so are its other spellings: a file URL
// ("file:///home/Ann%20Lee"), JSON's "\/home\/Ann Lee", "." and ".." steps ("/home/./Ann Lee",
// "/home/x/../Ann Lee") and a shell's "/home/Ann\ Lee". Then the user information of URLs
// ("https://user:pw@host") and the value of every credential assignment ("password = x",
// "api-key: y", "Authorization: Bearer z", "Authorization: NTLM z", "authorization_header: Basic
// z", "pin=1234", "SECRET_KEY=k", "sig=s", "key=k", "aws_access_key_id = id", JSON's "token": "v"
// and its escaped form \"token\": \"v\", "token\u003dv", "Cookie: a=b; c=d", "--password x",
// "Bearer z", "Token 9f8e7d6c...", "password=''v", 'exec: "psql password="v""', YAML's 'it''s', a
// YAML block after "password: |") become the value marker, as do the bodies of private keys in
// PEM's or SSH2's armour (also written on one line, given as a value, or cut below their BEGIN
// line by the start of the text), the private lines of PuTTY keys, JSON Web Tokens and cloud
// access key ids wherever they stand. A credential in JSON that is an object, a list or
// a number becomes the string "<redacted>", and a value inside a JSON string ends with the
// string, so logged JSON stays valid. A value runs to the next blank, comma or semicolon: a quote
// mark or bracket ends it earlier only where nothing but more of them stands before that ('"x"}'
// keeps its '"}', but all of 'ab"]cd' and '"ab":cd' goes), and an escaped line break or tab
// ("\n") ends it only in logged JSON. Whatever else reads a text, the value of every assignment
// of "authorization", "password", "passwd", "token", "secret" or an API key ("api_key: x", "x" up
// to the next white space, comma or semicolon) is hidden but for the quote marks and brackets
// around it, and a name inside such a value is a part of it ("token=Q+key= user=ann" keeps
// "user=ann"). These values are read in the text as the plain replacement of the folders leaves
// it: a keyword that is a URL's user name ("https://token:p@ss@host") or a part of a folder's
// other spelling ("/srv/./token=abc") still has its value hidden. A URL's user information runs
// to the last "@" before its host, whatever it holds: quote marks raw, escaped or percent-encoded
// ("pa'ss", "pa%22ss"), JSON's escapes ("p\u00e4ss", "pa\\ss"); a quote mark ends it only where
// it closes the text the URL stands in ('{"a":"https://host","b":"x@y"}'). A quoted value ends at
// its own closing quote mark at any depth of escaping: a quote mark escaped once more (JSON logged
// inside a JSON string, '\"pa\\\"ss\"', or in Python's repr of JSON, '"pa\\"ss"') is one of the
// value. Longer paths are replaced first, so a project folder inside the home folder is hidden as a
// whole. Time and memory grow in proportion to the text.
std::string redact_diagnostic_text(std::string_view text,
                                   const std::vector<std::string>& private_paths = {});

// How many characters the redaction's scans ahead of the position it looks at have read on this
// thread so far, a character once per scan that reads it. For any text it grows in proportion to
// the text's length; tests hold it to that.
std::uint64_t redaction_scan_steps();

// Writes the bundle to `destination` (replacing a file of that name) and returns it. All or
// nothing: the ZIP reaches the folder under a temporary name and is renamed when complete.
// A destination folder that does not exist raises FileNotFoundError "诊断包目录不存在：<folder>";
// unreadable logs and write failures raise OSError.
std::filesystem::path create_diagnostic_bundle(const std::filesystem::path& destination,
                                               std::string_view summary,
                                               const support::Value& safe_state,
                                               const std::filesystem::path& log_directory,
                                               const std::vector<std::string>& private_paths = {});

}  // namespace dlpc900
