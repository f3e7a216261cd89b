#pragma once
// Resident memory of the benchmark process: now, and the high-water mark since the last reset, so
// that one benchmark's peak is not hidden by an earlier benchmark's in the same process.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dlpc900::bench::memory {

// Resident memory now, in MiB.
inline double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Starts a new high-water mark at the memory resident now (Linux's clear_refs "5").
inline void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The high-water mark of resident memory since the last reset (or the start), in MiB.
inline double peak_mib() {
  double kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
    std::fclose(f);
  }
  return kib / 1024.0;
}

}  // namespace dlpc900::bench::memory
