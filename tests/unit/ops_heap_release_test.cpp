// Freed heap below a live block stays resident until it is given back; the
// release gives it back. Read from this process's own /proc/self/status.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ops/heap_release.h"

namespace dravo::ops {
namespace {

// RssAnon of this process in KiB; -1 when it cannot be read.
std::int64_t RssAnonKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

TEST(OpsHeapRelease, GivesBackFreedPagesThatFreeAloneKeeps) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator, not glibc's heap, serves malloc here";
#endif
  // 64 MiB in blocks of 1,000 bytes (well below the size glibc maps on its
  // own), as a parsed document's nodes would be, then one more block that
  // comes after them and stays: the freed blocks are below it, not at the
  // heap's top, where free() would trim them by itself.
  constexpr std::size_t kBlock = 1000;
  constexpr std::size_t kBlocks = 64 * 1024 * 1024 / kBlock;
  const std::int64_t before = RssAnonKib();
  ASSERT_GT(before, 0);
  std::vector<char*> blocks;
  blocks.reserve(kBlocks + 1);
  for (std::size_t i = 0; i <= kBlocks; ++i) {
    blocks.push_back(new char[kBlock]);
    std::memset(blocks.back(), 1, kBlock);
  }
  const std::int64_t full = RssAnonKib();
  for (std::size_t i = 0; i < kBlocks; ++i) delete[] blocks[i];
  const std::int64_t freed = RssAnonKib();

  ReleaseFreedHeap();
  const std::int64_t released = RssAnonKib();
  delete[] blocks[kBlocks];

  // Generous bounds around 64 MiB: the case is only shown when free() alone
  // kept most of it.
  ASSERT_GT(full - before, 48 * 1024) << "the blocks did not become resident";
  ASSERT_GT(freed - before, 48 * 1024) << "free() gave the pages back by itself";
  EXPECT_LT(released - before, 16 * 1024)
      << "RssAnon " << before << " KiB before, " << full << " with the blocks, " << freed
      << " once freed, " << released << " after the release";
}

}  // namespace
}  // namespace dravo::ops
