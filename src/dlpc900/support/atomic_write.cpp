#include "dlpc900/support/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::string_view kHexAlphabet = "0123456789abcdef";
constexpr std::size_t kNameRandomChars = 8;

timespec now_realtime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Taken while the program loads. A temporary last modified before it cannot belong to a write of
// this process, and the single-instance lock keeps every other writer of our files away, so such a
// temporary was left by a write that never finished (a crash or a kill).
const timespec g_process_start = now_realtime();

// Guards g_swept: (folder, target name, random-part kind) whose stale temporaries are gone.
std::mutex g_swept_mutex;
std::set<std::string> g_swept;

[[noreturn]] void raise_os_error(int error_code, const fs::path& path) {
  throw OSError(
      format("[Errno %d] %s: %s", error_code, std::strerror(error_code), repr_text(path.string())),
      error_code);
}

std::string random_part(int hex_digits) {
  const bool hex = hex_digits > 0;
  const std::string_view alphabet = hex ? kHexAlphabet : kNameAlphabet;
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out(hex ? static_cast<size_t>(hex_digits) : kNameRandomChars, ' ');
  for (char& c : out) c = alphabet[pick(engine)];
  return out;
}

// Whether `random` is a random part of the kind that `hex_digits` asks for.
bool is_random_part(std::string_view random, int hex_digits) {
  const bool hex = hex_digits > 0;
  const std::size_t random_chars = hex ? static_cast<std::size_t>(hex_digits) : kNameRandomChars;
  const std::string_view alphabet = hex ? kHexAlphabet : kNameAlphabet;
  return random.size() == random_chars &&
         random.find_first_not_of(alphabet) == std::string_view::npos;
}

// Whether `entry` is exactly what TempFile would name a temporary of `target_name`.
bool is_temp_name_of(std::string_view entry, std::string_view target_name, int hex_digits) {
  if (entry.size() < 1 + target_name.size() + 1 + 1 + 4) return false;
  if (entry[0] != '.' || entry.substr(1, target_name.size()) != target_name) return false;
  entry.remove_prefix(1 + target_name.size());
  if (entry[0] != '.' || !entry.ends_with(".tmp")) return false;
  return is_random_part(entry.substr(1, entry.size() - 5), hex_digits);
}

bool modified_before_process_start(const struct stat& info) {
  const timespec& m = info.st_mtim;
  return m.tv_sec < g_process_start.tv_sec ||
         (m.tv_sec == g_process_start.tv_sec && m.tv_nsec < g_process_start.tv_nsec);
}

// Owns the descriptor of the folder a write works in.
class FolderHandle {
 public:
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderHandle& operator=(FolderHandle&&) = delete;
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

FolderHandle open_folder(const fs::path& folder, bool refuse_link) {
  if (refuse_link) return FolderHandle(open_no_follow(folder, O_RDONLY | O_DIRECTORY));
  // A path descriptor needs no read permission, as writing into the folder by name did not.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, folder);
  return FolderHandle(fd);
}

// Removes the temporaries that interrupted writes of `target` left beside it. Runs once per
// target and process, so a hot writer lists its folder only the first time.
void remove_stale_temporaries(const fs::path& folder, int folder_fd, const fs::path& target,
                              int hex_digits) {
  const std::string name = target.filename().string();
  {
    std::lock_guard lock(g_swept_mutex);
    if (!g_swept.insert(folder.string() + '\0' + name + '\0' + std::to_string(hex_digits)).second)
      return;
  }
  const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return;  // an unreadable folder keeps its leftovers; the write itself may still succeed
  }
  const int dir_fd = ::dirfd(dir);
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name_of(entry->d_name, name, hex_digits)) continue;
    struct stat info {};
    // Our own regular files only, never through a link; what cannot be examined or removed
    // stays. Another user's temporary (a shared folder's project) is theirs to finish.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        !modified_before_process_start(info))
      continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  if (removed > 0)
    get_logger("dlpc900.support.atomic_write")
        .info("Removed %d stale temporary file(s) of %s", removed, target.string());
}

// Owns the temporary file until it has been renamed over the target. Works inside the folder
// open at `folder_fd`, which must stay open for the temporary's life.
class TempFile {
 public:
  TempFile(const fs::path& folder, int folder_fd, const fs::path& target, int hex_digits)
      : folder_fd_(folder_fd) {
    // Collisions are astronomically rare, but an existing leftover must never be reused.
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = atomic_temp_name(target, random_part(hex_digits));
      path_ = folder / name_;
      fd_ = ::openat(folder_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
      if (errno != EEXIST) raise_os_error(errno, path_);
    }
    raise_os_error(EEXIST, path_);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlinkat(folder_fd_, name_.c_str(), 0);  // cleaning up may fail quietly
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_all(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, path_);
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void set_mode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) raise_os_error(errno, path_);
  }
  void sync_and_close() {
    if (::fsync(fd_) != 0) raise_os_error(errno, path_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) raise_os_error(errno, path_);
  }
  void rename_to(const fs::path& target) {
    if (::renameat(folder_fd_, name_.c_str(), folder_fd_, target.filename().c_str()) != 0)
      raise_os_error(errno, target);
    committed_ = true;
  }

 private:
  int folder_fd_;
  std::string name_;
  fs::path path_;  // names the temporary in errors
  int fd_ = -1;
  bool committed_ = false;
};

void sync_folder(int folder_fd) {
  // The rename is durable only once the folder entry is on disk. Some file systems refuse fsync on
  // a folder; the data itself is already safe then, so that is not treated as a failure.
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The file a write of `target` replaces: `target` itself, or, when a symbolic link stands in its
// place, the file at the end of the link chain (a relative link read from the link's own folder).
// A chain longer than the system follows is refused with ELOOP, as open(2) refuses it.
fs::path file_behind_links(const fs::path& target) {
  constexpr int kMaxLinks = 40;
  fs::path current = target;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::error_code ec;
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) raise_os_error(ec.value(), current);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  raise_os_error(ELOOP, target);
}

// What a write needs before its data: the file to replace, its folder (made when asked) and
// open, stale temporaries swept, the permissions to keep.
struct Prepared {
  fs::path target;
  fs::path folder;
  FolderHandle folder_handle;
  std::optional<mode_t> kept_mode;
};

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// Whether the permission bits that apply to us (the owner's when the file is ours, the group's
// when it is one of our groups, the others' otherwise) let us write `info`'s file. Read from the
// bits, not asked of the system: a privileged process may write anything, yet a file marked
// read-only is still one its owner did not want replaced.
bool mode_lets_us_write(const struct stat& info) {
  if (info.st_uid == ::geteuid()) return (info.st_mode & S_IWUSR) != 0;
  bool in_group = info.st_gid == ::getegid();
  if (!in_group) {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
    for (int i = 0; i < got && !in_group; ++i) in_group = groups[i] == info.st_gid;
  }
  return (info.st_mode & (in_group ? S_IWGRP : S_IWOTH)) != 0;
}

// Refuses what the write must not replace, from what sits at the target's name: a folder (as the
// rename would), anything else that is not a regular file (a pipe, a device, a socket: a save there
// would put a file in its place, or hand the data to whatever reads it) and a file whose bits do
// not let us write it. A link is only seen here when it is to be replaced. True when `previous` is
// a regular file.
bool refuse_unwritable_entry(const struct stat& previous, const fs::path& requested,
                             const AtomicWriteOptions& options) {
  if (S_ISLNK(previous.st_mode) && options.replace_link) return false;
  if (S_ISDIR(previous.st_mode)) raise_os_error(EISDIR, requested);
  if (!S_ISREG(previous.st_mode)) raise_os_error(ENOTSUP, requested);
  // Replacing a file needs only the folder's permission; a file we may not write is refused all
  // the same, before any temporary exists, as opening it for writing would be.
  if (!options.replace_link && !mode_lets_us_write(previous)) raise_os_error(EACCES, requested);
  return true;
}

Prepared prepare(const fs::path& requested, const AtomicWriteOptions& options) {
  if (options.create_parents && !requested.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(requested.parent_path(), ec);
    if (ec) raise_os_error(ec.value(), requested.parent_path());
  }
  const fs::path target = options.replace_link ? requested : file_behind_links(requested);
  const fs::path folder = folder_of(target);
  Prepared out{target, folder, open_folder(folder, options.refuse_linked_folder), std::nullopt};
  remove_stale_temporaries(folder, out.folder_handle.get(), target, options.temp_hex_digits);
  struct stat previous {};
  // The entry itself: a link left here is to be replaced, and its own bits mean nothing.
  if (::fstatat(out.folder_handle.get(), target.filename().c_str(), &previous,
                AT_SYMLINK_NOFOLLOW) != 0)
    return out;
  if (refuse_unwritable_entry(previous, requested, options) && options.keep_permissions)
    out.kept_mode = previous.st_mode & 07777;
  return out;
}

void finish(TempFile& temp, const Prepared& prepared) {
  if (prepared.kept_mode) temp.set_mode(*prepared.kept_mode);
  temp.sync_and_close();
  temp.rename_to(prepared.target);
  sync_folder(prepared.folder_handle.get());
}

void write_impl(const fs::path& target, const char* data, size_t size,
                const AtomicWriteOptions& options) {
  const Prepared prepared = prepare(target, options);
  TempFile temp(prepared.folder, prepared.folder_handle.get(), prepared.target,
                options.temp_hex_digits);
  temp.write_all(data, size);
  finish(temp, prepared);
}

void check_impl(const fs::path& requested, const AtomicWriteOptions& options) {
  const fs::path target = options.replace_link ? requested : file_behind_links(requested);
  struct stat previous {};
  if (::lstat(target.c_str(), &previous) == 0) {
    refuse_unwritable_entry(previous, requested, options);
  } else if (errno != ENOENT) {
    raise_os_error(errno, requested);
  }
  // The temporary is made in the folder: one the system will not let us add to refuses the write.
  fs::path folder = folder_of(target);
  if (options.create_parents) {
    // The first folder of the chain that exists is where the missing ones would be made.
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(folder, ec)) && folder.has_relative_path() &&
           folder.parent_path() != folder)
      folder = folder_of(folder);
  }
  if (options.refuse_linked_folder && folder == folder_of(target))
    (void)open_folder(folder, /*refuse_link=*/true);
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    raise_os_error(errno, folder);
}

}  // namespace

fs::path atomic_write_destination(const fs::path& target, const AtomicWriteOptions& options) {
  return options.replace_link ? target : file_behind_links(target);
}

void check_atomic_write(const fs::path& requested, const AtomicWriteOptions& options) {
  check_impl(requested, options);
}

std::string atomic_temp_name(const fs::path& target, std::string_view random) {
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += random;
  name += ".tmp";
  return name;
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr int kStoreHexDigits = 12;
  // The shortest: ".", a one-character name, ".", 8 random characters, ".tmp".
  if (name.size() < 1 + 1 + 1 + kNameRandomChars + 4 || name[0] != '.' || !name.ends_with(".tmp"))
    return false;
  const std::string_view stem = name.substr(1, name.size() - 5);  // "<target>.<random>"
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view random = stem.substr(dot + 1);
  return is_random_part(random, 0) || is_random_part(random, kStoreHexDigits);
}

std::size_t remove_interrupted_temporaries(
    const fs::path& folder, const std::function<bool(std::string_view)>& is_temporary) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = folder_fd >= 0 ? ::fdopendir(folder_fd) : nullptr;
  if (!dir) {
    if (folder_fd >= 0) ::close(folder_fd);
    return 0;
  }
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        !modified_before_process_start(info))
      continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  if (removed > 0)
    get_logger("dlpc900.support.atomic_write")
        .info("Removed %d temporary file(s) that interrupted writes left in %s",
              static_cast<int>(removed), folder.string());
  return removed;
}

void atomic_write(const fs::path& target, std::string_view data,
                  const AtomicWriteOptions& options) {
  write_impl(target, data.data(), data.size(), options);
}

void atomic_write(const fs::path& target, std::span<const std::uint8_t> data,
                  const AtomicWriteOptions& options) {
  write_impl(target, reinterpret_cast<const char*>(data.data()), data.size(), options);
}

struct AtomicFileWriter::Impl {
  Impl(const fs::path& target, const AtomicWriteOptions& options)
      : prepared(prepare(target, options)),
        temp(prepared.folder, prepared.folder_handle.get(), prepared.target,
             options.temp_hex_digits) {}
  Prepared prepared;
  TempFile temp;
  std::string buffer;
};

namespace {
constexpr std::size_t kWriterBuffer = std::size_t{1} << 20;
}

AtomicFileWriter::AtomicFileWriter(const fs::path& target, const AtomicWriteOptions& options)
    : impl_(std::make_unique<Impl>(target, options)) {
  impl_->buffer.reserve(kWriterBuffer);
}

AtomicFileWriter::~AtomicFileWriter() = default;

void AtomicFileWriter::write(std::string_view data) {
  std::string& buffer = impl_->buffer;
  if (buffer.size() + data.size() > kWriterBuffer) {
    impl_->temp.write_all(buffer.data(), buffer.size());
    buffer.clear();
  }
  if (data.size() >= kWriterBuffer)
    impl_->temp.write_all(data.data(), data.size());
  else
    buffer += data;
}

void AtomicFileWriter::commit() {
  impl_->temp.write_all(impl_->buffer.data(), impl_->buffer.size());
  impl_->buffer.clear();
  finish(impl_->temp, impl_->prepared);
}

}  // namespace dlpc900::support
