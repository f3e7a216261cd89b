#pragma once
// The operating system's secure random source (through OpenSSL) and what is drawn from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dlpc900::support {

// `count` bytes from the secure random source; RuntimeError when it fails.
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);

// A random (version 4) UUID in its 36-character text form, lower-case hexadecimal with hyphens.
std::string uuid4();
// The same as 32 lower-case hexadecimal digits without hyphens (Python's uuid4().hex).
std::string uuid4_hex();

}  // namespace dlpc900::support
