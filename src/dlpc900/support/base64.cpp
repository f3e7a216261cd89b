/*
 * Turns bytes into Base64 text and back, three bytes to four characters of six bits each. Encoder
 * and decoder share one alphabet, from which the reverse table is built at compile time. The
 * URL-safe pair swaps two characters and leaves the rest to the standard functions, so both
 * variants keep the same rules.
 */
#include "dlpc900/support/base64.hpp"

#include <array>

namespace dlpc900::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The table has an entry for each of the 256 byte values, so a character can index it without a
// range check; -1 marks those outside the alphabet, "=" among them. The loop stops at 64 to leave
// out the string's closing NUL.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // The exact length, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) |
                            std::uint32_t(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  // One byte left over fills two characters: 6 bits, then 2 bits followed by four zero bits, which
  // the strict decoder insists on.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string base64_urlsafe_encode(std::span<const std::uint8_t> data) {
  std::string out = base64_encode(data);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // The length check leaves at least four characters here, so size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text[text.size() - 2] == '=') pad = 2;
  }
  const size_t data_chars = text.size() - pad;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also catches "=" before the final padding
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    // After two characters 12 bits are held: the upper 8 go out and 4 stay. Masking off what was
    // written keeps `acc` down to the unused bits, which the check after the loop relies on.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits after the last whole byte must be zero: "PPP=" and "PPM=" would otherwise both
  // decode to the same bytes, and only "PPM=" is what the encoder writes.
  if (acc != 0) return std::nullopt;
  return out;
}

// The URL-safe alphabet maps onto the standard one, so both decode with the same strictness.
std::optional<std::vector<std::uint8_t>> base64_urlsafe_decode_strict(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // Without this refusal "+" and "-" would both decode to the same bits, and two texts would
    // stand for one value.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return base64_decode_strict(standard);
}

}  // namespace dlpc900::support
