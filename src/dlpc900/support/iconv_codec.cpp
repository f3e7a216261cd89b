#include "dlpc900/support/iconv_codec.hpp"

#include <iconv.h>

#include <cerrno>

#include "dlpc900/support/text.hpp"

namespace dlpc900::support {

namespace {

// One conversion descriptor into UTF-8.
class Converter {
 public:
  explicit Converter(const char* codec) : cd_(::iconv_open("UTF-8", codec)) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as possible, appending to `out`; returns the number of input bytes used,
  // which is less than the input when an illegal or incomplete sequence stops the conversion.
  std::size_t convert(std::string_view in, std::string& out) {
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char buffer[4096];
    while (src_left > 0) {
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t rc = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (rc != static_cast<std::size_t>(-1)) continue;
      if (errno != E2BIG) break;
    }
    // Flush any shift state.
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    ::iconv(cd_, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    return in.size() - src_left;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::optional<std::string> decode_strict(std::string_view bytes, const char* codec) {
  Converter converter(codec);
  if (!converter.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  if (converter.convert(bytes, out) != bytes.size()) return std::nullopt;
  return out;
}

std::string decode_replace(std::string_view bytes, const char* codec) {
  Converter converter(codec);
  if (!converter.ok()) return decode_utf8_replace(bytes);
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t used = converter.convert(bytes, out);
    bytes.remove_prefix(used);
    if (bytes.empty()) break;
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(1);
  }
  return out;
}

}  // namespace dlpc900::support
