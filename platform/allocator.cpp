#include "platform/allocator.hpp"

#include <malloc.h>

namespace bc::platform {

void keep_freed_memory_for_reuse() {
  // Up to 16 MiB free at the top of a heap stays with the process, and blocks below 4 MiB come
  // from the heaps rather than mappings of their own. Both bound what is kept, unlike the
  // library's own thresholds, which move with what was freed last.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace bc::platform
