// A hint to the processor's caches, for memory that one thread fills and
// another reads: not needed for correctness, only for speed. Any thread.
#pragma once
#include <cstddef>

namespace garrowin::platform {

// Writes `size` bytes at `data` back to memory and drops them from every
// core's caches, so that the next writer of that memory takes its lines
// from memory instead of from the cache of the core that last read them.
// Nothing on processors without such an instruction.
void evictFromCaches(const void* data, std::size_t size);

}  // namespace garrowin::platform
