#pragma once
// Plain file operations with the failures the system reports: reading with a size bound, hashing
// in blocks, and creating a file that must not exist yet.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace dlpc900::support {

// Raises OSError "[Errno <n>] <reason>: '<path>'" (FileNotFoundError for ENOENT, FileExistsError
// for EEXIST).
[[noreturn]] void raise_os_error(int error_code, const std::filesystem::path& path);

// Whether anything sits at `path`: a file, a folder, or a link (a dangling one included).
bool path_exists(const std::filesystem::path& path);

// At most `max_bytes` bytes from the start of the file; a larger file is never read further.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// Lower-case hexadecimal SHA-256 of the file's bytes, read in blocks of 1 MiB.
std::string sha256_file(const std::filesystem::path& path);

// Creates `path` exclusively and writes `data` unchanged. An existing file (of any kind, a dangling
// link included) raises FileExistsError "[Errno 17] File exists: '<path>'" and stays untouched; a
// failed write removes the new file again, so a caller never leaves half a record behind.
void create_new_file(const std::filesystem::path& path, std::string_view data);

}  // namespace dlpc900::support
