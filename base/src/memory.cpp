#include "base/src/memory.hpp"

#include <malloc.h>

namespace base {

void retain_freed_memory() {
    // Blocks below 32 MiB (glibc's largest allowed threshold) come from the
    // heaps, and a heap keeps its free memory until release_freed_memory():
    // a 9 MB file and its encoding touch over 4,000 pages per request.
    constexpr int kMmapThreshold = 32 * 1024 * 1024;
    constexpr int kTrimThreshold = 256 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_freed_memory() { malloc_trim(0); }

}  // namespace base
