#pragma once
// Shared pieces of the fuzz targets: a scratch folder for readers that take a file, and the one
// way a target reports a broken property (an abort, which the fuzzer records as a crash).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace dlpc900::fuzz {

// A private folder (in memory where the system offers one), removed at exit.
class Scratch {
 public:
  explicit Scratch(std::string_view name) {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir_ = base / ("quorvel-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::filesystem::path path(std::string_view file) const { return dir_ / file; }

  // Writes the input to `file` and returns its path.
  std::filesystem::path write(std::string_view file, std::span<const std::uint8_t> data) const {
    const auto p = path(file);
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", int(property.size()), property.data(),
               int(detail.size()), detail.data());
  std::abort();
}

inline std::string_view text_of(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace dlpc900::fuzz
