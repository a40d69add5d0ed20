// What the host's allocator tells about a block it gave out.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace vemi {

// The usable size of a block from malloc, calloc or realloc (not null).
inline std::size_t host_usable_size(void *block) noexcept {
#if defined(_WIN32)
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}

} // namespace vemi
