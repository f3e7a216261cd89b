/*
 * Reads, creates, appends to, renames and restricts files through POSIX calls, and reports most
 * failures by raising the exception that fits the errno. The readers open a descriptor, hand it to
 * an owner that closes it, and share one loop that fills a block completely unless the file ends.
 * The variants differ in what they accept in the file's place: the no-follow ones refuse a
 * symbolic link, the regular-file ones refuse folders, pipes and devices. The two permission
 * functions report through a bool instead of raising.
 */
#include "dlpc900/support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t HASH_BLOCK_BYTES = 1048576;

// Owns one descriptor.
class Fd {
 public:
  // When the open fails the constructor throws, so the destructor does not run and no invalid
  // descriptor is closed.
  Fd(const std::filesystem::path& path, int flags, mode_t mode = 0)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) raise_os_error(errno, path);
  }
  // Takes over a descriptor opened elsewhere.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by then perhaps reused for another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to `size` bytes; fewer only at the end of the file.
std::size_t read_some(int fd, char* data, std::size_t size, const std::filesystem::path& path) {
  // read() may return less than asked before the end, on a pipe for example. The loop asks again,
  // which is what lets callers take a short block as the end of the file.
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got = ::read(fd, data + total, size - total);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

// Does not return: each path throws. The code comes in as a value because the calls made while
// building the message may change errno.
void raise_os_error(int error_code, const fs::path& path) {
  std::string message =
      format("[Errno %d] %s: %s", error_code, std::strerror(error_code), repr_text(path.string()));
  if (error_code == ENOENT) throw FileNotFoundError(std::move(message));
  if (error_code == EEXIST) throw FileExistsError(std::move(message));
  if (error_code == EACCES || error_code == EPERM) throw PermissionError(std::move(message));
  throw OSError(std::move(message), error_code);
}

namespace {

// The bytes of the open file to its end.
std::string read_to_end(const Fd& file, const fs::path& path) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const std::size_t got = read_some(file.get(), buffer, sizeof buffer, path);
    data.append(buffer, got);
    // A file of exactly 65536 bytes fills the first block, so a second round reads 0 bytes and
    // ends the loop.
    if (got < sizeof buffer) break;
  }
  return data;
}

}  // namespace

std::string read_file_bytes(const fs::path& path) { return read_to_end(Fd(path, O_RDONLY), path); }

int open_no_follow(const fs::path& path, int flags, unsigned mode) {
  return open_no_follow_at(AT_FDCWD, path, flags, mode);
}

int open_no_follow_at(int folder_fd, const fs::path& path, int flags, unsigned mode) {
  // With a folder descriptor only the last name is looked up, inside that folder, even if the
  // folder's path has since come to name another. The full path then serves the error messages
  // alone.
  const fs::path name = folder_fd == AT_FDCWD ? path : path.filename();
  const int fd =
      ::openat(folder_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  // Saved before fstatat, which may overwrite errno.
  const int error_code = errno;
  struct stat info {};
  // ELOOP also comes from a loop among the folders above; only a link in the file's own place is
  // the refusal. Opening a folder (O_DIRECTORY) fails on a link with ENOTDIR instead.
  const bool link_error = error_code == ELOOP || (error_code == ENOTDIR && (flags & O_DIRECTORY));
  if (link_error && ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode))
    throw OSError(
        format("Refusing to follow the symbolic link in place of %s", repr_text(path.string())),
        ELOOP);
  raise_os_error(error_code, path);
}

std::string read_file_bytes_no_follow(const fs::path& path) {
  return read_to_end(Fd(open_no_follow(path, O_RDONLY)), path);
}

std::string read_file_bytes_no_follow_at(int folder_fd, const fs::path& path) {
  return read_to_end(Fd(open_no_follow_at(folder_fd, path, O_RDONLY)), path);
}

namespace {

// The folder test comes first because a folder would also fail the second test and be reported as
// ENOTSUP.
void refuse_other_than_regular(const struct stat& info, const fs::path& path) {
  if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, path);
  if (!S_ISREG(info.st_mode)) raise_os_error(ENOTSUP, path);
}

}  // namespace

int open_regular_file(const fs::path& path) {
  // O_NONBLOCK changes nothing for a regular file's reads; it only keeps the open of a pipe from
  // waiting for a writer. What was opened is then judged by what it is, not by what the name said.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  struct stat info {};
  try {
    if (::fstat(fd, &info) != 0) raise_os_error(errno, path);
    refuse_other_than_regular(info, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

std::string read_regular_file_bytes(const fs::path& path) {
  return read_to_end(Fd(open_regular_file(path)), path);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link that leads nowhere counts as existing. A
  // path that cannot be examined, for instance inside a folder closed to us, gives false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd file(path, O_RDONLY);
  std::string data;
  // The block is never larger than the request. For 1500000 bytes the loop asks for 1048576 and
  // then 451424. For 0 the file is still opened, so a missing one raises, but nothing is read.
  std::vector<char> block(std::min<std::size_t>(max_bytes, HASH_BLOCK_BYTES));
  while (data.size() < max_bytes) {
    const std::size_t want = std::min(block.size(), max_bytes - data.size());
    const std::size_t got = read_some(file.get(), block.data(), want, path);
    data.append(block.data(), got);
    if (got < want) break;
  }
  return data;
}

FileTail read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd file(open_no_follow(path, O_RDONLY));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) raise_os_error(errno, path);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  FileTail tail;
  // A file of 1000 bytes with a limit of 300 gives offset 700; one of 200 bytes is returned whole
  // from offset 0. Bytes appended after the fstat are left out.
  tail.offset = size > max_bytes ? size - max_bytes : 0;
  if (tail.offset > 0 && ::lseek(file.get(), static_cast<off_t>(tail.offset), SEEK_SET) < 0)
    raise_os_error(errno, path);
  tail.bytes.resize(static_cast<std::size_t>(size - tail.offset));
  // A file cut shorter since the fstat has no tail of the length it showed.
  if (read_some(file.get(), tail.bytes.data(), tail.bytes.size(), path) < tail.bytes.size())
    raise_os_error(EIO, path);
  return tail;
}

std::string sha256_file(const std::filesystem::path& path) {
  Fd file(path, O_RDONLY);
  Sha256 hash;
  std::vector<char> block(HASH_BLOCK_BYTES);
  for (;;) {
    const std::size_t got = read_some(file.get(), block.data(), block.size(), path);
    hash.update(std::string_view(block.data(), got));
    if (got < block.size()) break;
  }
  return hash.hexdigest();
}

void create_new_file(const std::filesystem::path& path, std::string_view data) {
  // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST. It also means that the
  // unlink below removes a file this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) raise_os_error(errno, path);
  int error = 0;
  for (std::size_t written = 0; written < data.size() && error == 0;) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too, but it does
  // not hide an earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    raise_os_error(error, path);
  }
}

// Appends one record and keeps it apart from a fragment left by an earlier append. The descriptor
// must be readable for the pread, and its writes must land at the end, as with O_APPEND. No
// newline is added after `line`, so the caller supplies it. Other writers must be kept away
// meanwhile, since a failure cuts the file back to its starting length.
void append_whole_line(int fd, std::string_view line, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, path);
  const off_t start = info.st_size;
  std::string ended;
  std::string_view data = line;
  if (start > 0) {
    // Starting from '\n' means that a pread which finds no byte adds no line break.
    char last = '\n';
    ssize_t got = 0;
    do got = ::pread(fd, &last, 1, start - 1);
    while (got < 0 && errno == EINTR);
    if (got < 0) raise_os_error(errno, path);
    if (last != '\n') {
      ended.reserve(line.size() + 1);
      ended += '\n';
      ended += line;
      data = ended;
    }
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // Shrinking needs no room, so this works on a full disk; should it fail all the same, the
    // next append ends the fragment before its own record.
    if (written > 0) (void)::ftruncate(fd, start);
    raise_os_error(error, path);
  }
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // Only these two codes lead to the fallback. Others are final, EEXIST for an occupied target
  // among them.
  if (errno != EINVAL && errno != ENOSYS) raise_os_error(errno, to);
  // A file system without the flag: check, then move.
  if (path_exists(to)) raise_os_error(EEXIST, to);
  if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, to);
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  const char* home = std::getenv("HOME");
  // Only "~" alone or "~/..." is expanded; "~name/x" is returned unchanged, as is everything when
  // HOME is unset. With HOME=/h, "~/a" becomes "/h" + "/a".
  if (!home || text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return path;
  return fs::path(home + text.substr(1));
}

void create_private_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is accepted with the permissions it has. Missing parents get the
  // default permissions; only the last folder is made with 0700.
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) raise_os_error(ec.value(), folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, folder);
  // EEXIST above may mean that another process made the folder first, which is fine, or that a
  // file has the name, which ends here as ENOTDIR.
  if (!fs::is_directory(folder, ec)) raise_os_error(ec ? ec.value() : ENOTDIR, folder);
}

bool restrict_to_owner(const fs::path& path) {
  struct stat info {};
  // A missing file has nothing to restrict and counts as success; other lstat failures do not.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (S_ISLNK(info.st_mode)) return false;
  // 077 covers the group and other bits. With none set there is nothing to change, whoever owns
  // the file.
  if ((info.st_mode & 077) == 0) return true;
  if (info.st_uid != ::geteuid()) return false;
  // Without following a link: one put in its place after the lstat is refused, not chmod-ed.
  return ::fchmodat(AT_FDCWD, path.c_str(), info.st_mode & 07700, AT_SYMLINK_NOFOLLOW) == 0;
}

// Does the same through an open descriptor, so no name is looked up and no link can come into
// play. Masking with 07700 keeps the owner's bits: 0644 becomes 0600 and 0755 becomes 0700.
bool restrict_open_file_to_owner(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if ((info.st_mode & 077) == 0) return true;
  if (info.st_uid != ::geteuid()) return false;
  return ::fchmod(fd, info.st_mode & 07700) == 0;
}

}  // namespace dlpc900::support
