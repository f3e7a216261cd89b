#include "dlpc900/support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {
namespace fs = std::filesystem;

void raise_os_error(int error_code, const fs::path& path) {
  std::string message =
      format("[Errno %d] %s: %s", error_code, std::strerror(error_code), repr_text(path.string()));
  if (error_code == ENOENT) throw FileNotFoundError(std::move(message));
  if (error_code == EACCES || error_code == EPERM) throw PermissionError(std::move(message));
  throw OSError(std::move(message), error_code);
}

std::string read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      raise_os_error(error, path);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  const char* home = std::getenv("HOME");
  if (!home || text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return path;
  return fs::path(home + text.substr(1));
}

void create_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) raise_os_error(ec.value(), folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, folder);
  if (!fs::is_directory(folder, ec)) raise_os_error(ec ? ec.value() : ENOTDIR, folder);
}

}  // namespace dlpc900::support
