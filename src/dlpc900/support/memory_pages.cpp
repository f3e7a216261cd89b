/*
 * On Linux, rounds the range inward to whole pages and gives those to madvise; elsewhere does
 * nothing.
 */
#include "dlpc900/support/memory_pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace dlpc900::support {

void release_pages(std::uint8_t* data, std::size_t bytes) {
#if defined(__linux__)
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  // A range inside one page can put end below begin, and the unsigned difference would wrap to a
  // huge length.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace dlpc900::support
