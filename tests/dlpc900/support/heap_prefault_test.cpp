#include "dlpc900/support/heap_prefault.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace dlpc900::support {
namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What reading a large document does to the heap: many small records, each written.
long faults_of_small_records(std::size_t bytes) {
  constexpr std::size_t kRecord = 192;
  std::vector<std::unique_ptr<char[]>> records;
  records.reserve(bytes / kRecord);
  const long before = minor_faults();
  for (std::size_t done = 0; done < bytes; done += kRecord) {
    records.emplace_back(new char[kRecord]);
    std::memset(records.back().get(), 1, kRecord);
  }
  return minor_faults() - before;
}

// Pages faulted in ahead (by several threads at once) and freed stay with the allocator, and the
// thread's next allocations find them in place; without them the same work faults in most of its
// pages. Each case runs in a fresh process of its own: malloc's settings are the process's, and a
// forked copy of this one would start with the other tests' heap, shared copy-on-write.
TEST(HeapPrefault, PrefaultedPagesServeTheNextAllocationsWithoutFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kWork = 32 * kMiB;
  const long work_pages = static_cast<long>(kWork / 4096);
  for (const bool prefaulted : {false, true}) {
    EXPECT_EXIT(
        {
          // Pages are counted at 4 KiB: a machine that backs the heap with huge pages would fault
          // the fresh case in a few large pieces.
          prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
          keep_freed_heap();
          if (prefaulted) {
            HeapPrefault pages;
            pages.reserve(kWork + 8 * kMiB);
            std::vector<std::thread> writers;
            for (int t = 0; t < 3; ++t) writers.emplace_back([&] { pages.fault_in(); });
            pages.fault_in();
            for (std::thread& t : writers) t.join();
          }
          const long faults = faults_of_small_records(kWork);
          const bool few = faults < work_pages / 10;
          std::fprintf(stderr, "faults %ld of %ld pages\n", faults, work_pages);
          std::_Exit(few == prefaulted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (prefaulted ? "prefaulted" : "fresh");
  }
}

}  // namespace
}  // namespace dlpc900::support
