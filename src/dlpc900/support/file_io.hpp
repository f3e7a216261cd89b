#pragma once
// File access that fails with the system's OSError family and Python's texts
// ("[Errno 2] No such file or directory: '<path>'").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dlpc900::support {

// Raises FileNotFoundError for ENOENT, FileExistsError for EEXIST, PermissionError for EACCES and
// EPERM, else OSError.
[[noreturn]] void raise_os_error(int error_code, const std::filesystem::path& path);

// The whole file's bytes.
std::string read_file_bytes(const std::filesystem::path& path);

// open(2) of the file at `path` itself, never of a link's target (O_NOFOLLOW and O_CLOEXEC are
// added to `flags`): files the program trusts or appends to must not be redirected by a link put
// in their place. A symbolic link there raises OSError with ELOOP and the text "Refusing to follow
// the symbolic link in place of '<path>'" (for a folder opened with O_DIRECTORY too); other
// failures raise as raise_os_error does.
int open_no_follow(const std::filesystem::path& path, int flags, unsigned mode = 0);

// open_no_follow of `path`'s file name inside the folder open at `folder_fd` (the descriptor of
// `path`'s own folder; `path` names the file in errors). Working inside a folder opened once keeps
// every step of an operation in that folder, whatever its name comes to point at meanwhile.
int open_no_follow_at(int folder_fd, const std::filesystem::path& path, int flags,
                      unsigned mode = 0);

// read_file_bytes of the file itself: a symbolic link in its place is refused as open_no_follow
// refuses it.
std::string read_file_bytes_no_follow(const std::filesystem::path& path);
// The same inside the folder open at `folder_fd`, as open_no_follow_at opens.
std::string read_file_bytes_no_follow_at(int folder_fd, const std::filesystem::path& path);

// open(2) for reading of the regular file at `path` (links followed), and of nothing else: a folder
// there raises OSError EISDIR, a pipe, a device node or a socket OSError ENOTSUP. The open never
// waits (a pipe without a writer is opened at once, and refused), so a reader never waits for a
// pipe's writer or reads a device without end. The caller owns the descriptor.
int open_regular_file(const std::filesystem::path& path);
// The whole of the regular file at `path`, as open_regular_file opens it.
std::string read_regular_file_bytes(const std::filesystem::path& path);

// At most `max_bytes` bytes from the start of the file; a larger file is never read further.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

struct FileTail {
  std::string bytes;
  std::uint64_t offset = 0;  // where `bytes` begin in the file
};

// The last `max_bytes` bytes of the file itself (a symbolic link in its place is refused as
// open_no_follow refuses it), all of it when it is smaller. A file that shrinks while it is read
// raises OSError with EIO.
FileTail read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Lower-case hexadecimal SHA-256 of the file's bytes, read in blocks of 1 MiB.
std::string sha256_file(const std::filesystem::path& path);

// Whether anything sits at `path`: a file, a folder, or a link (a dangling one included).
bool path_exists(const std::filesystem::path& path);

// Creates `path` exclusively and writes `data` unchanged. An existing file (of any kind, a dangling
// link included) raises FileExistsError "[Errno 17] File exists: '<path>'" and stays untouched; a
// failed write removes the new file again, so a caller never leaves half a record behind.
void create_new_file(const std::filesystem::path& path, std::string_view data);

// Appends `line` (one record, its line feed included) to the file open at `fd`, which was opened
// for reading and appending (O_RDWR | O_APPEND), so that the file holds the whole record or none of
// it. What part of the record a failed write put into the file (a full disk writes up to the last
// free block, a file-size limit up to the limit) is taken back before the failure is raised; a file
// that ends inside an earlier record (a write torn by a power loss, or one whose taking back failed
// too) has that record ended first, so this one never joins it and is lost with it. Taking back
// assumes that no one else appends meanwhile: each caller appends from one thread at a time, and
// the single-instance lock keeps other processes away. Raises OSError with the errno of the failed
// write.
void append_whole_line(int fd, std::string_view line, const std::filesystem::path& path);

// Moves `from` to `to` unless something already sits at `to` (a dangling link included), which
// raises OSError EEXIST and leaves both as they were.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A leading "~" (alone or before "/") replaced by $HOME; other paths, and every path while HOME is
// unset, unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// Creates `folder` with mode 0700 when it is missing (its missing parents with the usual mode); an
// existing folder keeps its mode.
void create_private_folder(const std::filesystem::path& folder);

// Takes the group and other permission bits off the file or folder at `path`, never through a
// link. True when nothing is there or it is owner-only now; false when it stays open to others (a
// link, another user's file, or a refused change).
bool restrict_to_owner(const std::filesystem::path& path);
// The same for the file open at `fd`: whatever now sits at its path, the file that was opened (and
// read) is the one made owner-only.
bool restrict_open_file_to_owner(int fd);

}  // namespace dlpc900::support
