#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). The decoder is strict: stored
// payloads must round-trip byte for byte, so white space, stray or excess padding and trailing text
// are refused instead of being skipped as lenient decoders do.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dlpc900::support {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/"), "=" padding kept.
std::string base64_urlsafe_encode(std::span<const std::uint8_t> data);

// The decoded bytes, or nothing when `text` is not canonical Base64: its length must be a multiple
// of four, every character from the alphabet, "=" only as the one or two final characters that
// the length of the data needs, and the unused bits of the last character zero.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// As base64_decode_strict, over the URL-safe alphabet: "+" and "/" are refused.
std::optional<std::vector<std::uint8_t>> base64_urlsafe_decode_strict(std::string_view text);

}  // namespace dlpc900::support
