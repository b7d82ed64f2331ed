#include "base/src/memory.hpp"

#include <malloc.h>

namespace base {

void retain_freed_memory() {
    // Blocks below 32 MiB (glibc's largest allowed threshold) come from the
    // heaps, and a heap keeps up to 32 MiB of free memory at its top.
    constexpr int kLimit = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLimit);
    mallopt(M_TRIM_THRESHOLD, kLimit);
}

}  // namespace base
