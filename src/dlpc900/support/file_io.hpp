#pragma once
// File access that fails with the system's OSError family and Python's texts
// ("[Errno 2] No such file or directory: '<path>'").

#include <filesystem>
#include <string>

namespace dlpc900::support {

// Raises FileNotFoundError for ENOENT, PermissionError for EACCES and EPERM, else OSError.
[[noreturn]] void raise_os_error(int error_code, const std::filesystem::path& path);

// The whole file's bytes.
std::string read_file_bytes(const std::filesystem::path& path);

// A leading "~" (alone or before "/") replaced by $HOME; other paths, and every path while HOME is
// unset, unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// Creates `folder` with mode 0700 when it is missing (its missing parents with the usual mode); an
// existing folder keeps its mode.
void create_private_folder(const std::filesystem::path& folder);

}  // namespace dlpc900::support
