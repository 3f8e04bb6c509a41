#include "heap_policy.h"

#include <malloc.h>

namespace {

// Blocks below this come from the heap (glibc's largest allowed threshold
// on 64-bit systems), not from a mapping of their own.
constexpr int kMapThreshold = 32 * 1024 * 1024;
// Free memory at the heap's top up to this stays mapped for the next block.
constexpr int kTrimThreshold = 64 * 1024 * 1024;

}  // namespace

void KeepLargeBlocksInHeap() {
  static const bool kept = [] {
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    return true;
  }();
  (void)kept;
}
