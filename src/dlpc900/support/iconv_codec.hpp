#pragma once
// Text in other encodings, decoded to UTF-8 through the C library's iconv.

#include <optional>
#include <string>
#include <string_view>

namespace dlpc900::support {

// The bytes decoded from `codec` (an iconv name such as "GB18030" or "UTF-16LE"), or nothing when
// they are not valid in it: an illegal sequence, a character cut at the end, or a codec that
// iconv does not know.
std::optional<std::string> decode_strict(std::string_view bytes, const char* codec);

// The bytes decoded from `codec`, each byte that starts no valid sequence replaced by U+FFFD. A
// codec that iconv does not know decodes as UTF-8 with replacement.
std::string decode_replace(std::string_view bytes, const char* codec);

}  // namespace dlpc900::support
