// Process-wide memory allocator settings.
#pragma once

namespace base {

// Keeps large freed blocks in the allocator's heaps instead of handing them
// back to the kernel, so the next large buffer reuses pages that are already
// mapped. Site files and their encoded answers (up to about 10 MiB) are
// allocated and freed for every request, often on different threads; left to
// glibc's defaults each one is a fresh mapping that faults in every 4 KiB
// page it touches, which on a virtual machine costs more than encoding it.
// Call once at the start of main, before other threads exist.
void retain_freed_memory();

// Hands the free memory kept by retain_freed_memory() back to the kernel;
// for when a burst of large requests is over.
void release_freed_memory();

}  // namespace base
