#pragma once
// Python's view of UTF-8 text where records check names and lengths: white space is every code
// point str.isspace() accepts (so ideographic and no-break spaces count), and lengths count code
// points, not bytes. Input is taken as valid UTF-8 (check_utf8 proves it).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dlpc900::support {

// Length in bytes of the white-space code point that starts at byte `i` of `text`, or 0.
std::size_t space_length_at(std::string_view text, std::size_t i);

// str.strip(): white space removed from both ends.
std::string py_strip(std::string_view text);

// not text.strip(): empty or only white space. (plugins.hpp's is_blank trims as Qt does, which
// keeps U+001C..U+001F.)
bool py_blank(std::string_view text);

// str.split() without arguments: the words between runs of white space, none empty.
std::vector<std::string_view> py_split(std::string_view text);

// str.splitlines(): the lines without their ends. A line ends at LF, CR, CR LF, VT, FF, the
// separators U+001C..U+001E, NEL (U+0085) and U+2028/U+2029; a final line end adds no empty line.
std::vector<std::string_view> py_splitlines(std::string_view text);

// The text with only the ASCII letters A-Z / a-z changed (commands, file suffixes, hexadecimal).
std::string ascii_lower(std::string text);
std::string ascii_upper(std::string text);

// len(text): the number of code points.
std::size_t char_count(std::string_view text);

// text[:count]: the first `count` code points (never a part of one).
std::string char_prefix(std::string_view text, std::size_t count);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Length in bytes of the well-formed UTF-8 sequence that starts at byte `i`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Why `text` is not well-formed UTF-8, as Python's decoder words it ("'utf-8' codec can't decode
// byte 0xff in position 2: invalid start byte", "... bytes in position 0-1: unexpected end of
// data"), or nothing when it is.
std::optional<std::string> utf8_error(std::string_view text);
// Nothing when decoding as UTF-8 would succeed; otherwise ValueError with utf8_error's text.
void check_utf8(std::string_view data);

// The code point that starts at byte `i` of well-formed UTF-8; `i` moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// bytes.decode("utf-8", "replace"): each maximal ill-formed part becomes one U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// The text made safe for one line of a log view: line feeds become "\n", every other C0 control,
// DEL and C1 control "\xNN", the line and paragraph separators U+2028 and U+2029 "\uNNNN", and
// bytes that are not well-formed UTF-8 "\xNN" as well. Everything else stays as it is.
std::string escape_control_chars(std::string_view text);

}  // namespace dlpc900::support
