#include "platform/cache.h"

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace garrowin::platform {

void evictFromCaches(const void* data, std::size_t size) {
#if defined(__x86_64__) || defined(_M_X64)
  // CLFLUSH is in every x86-64 processor (SSE2); a line is 64 bytes.
  constexpr std::uintptr_t kLine = 64;
  const auto* p = static_cast<const char*>(data);
  const auto first = reinterpret_cast<std::uintptr_t>(p) & ~(kLine - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(p) + size;
  for (std::uintptr_t at = first; at < end; at += kLine) _mm_clflush(reinterpret_cast<const void*>(at));
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace garrowin::platform
