// Advice records: a caller's wishes for open requests.
#include "foundation/alloc_seam.hpp"
#include "foundation/assert.hpp"
#include "state.hpp"

extern "C" {

int qx_dladvise_init(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise);
  *padvise = static_cast<qx_dladvise *>(qx__zalloc(sizeof(qx_dladvise)));
  return *padvise == nullptr ? 1 : 0;
}

int qx_dladvise_destroy(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  if (padvise != nullptr) {
    vemi::rt_free(*padvise);
    *padvise = nullptr;
  }
  return 0;
}

int qx_dladvise_ext(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->try_ext = 1;
  return 0;
}

int qx_dladvise_resident(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->is_resident = 1;
  return 0;
}

int qx_dladvise_global(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->is_symglobal = 1;
  return 0;
}

int qx_dladvise_local(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->is_symlocal = 1;
  return 0;
}

int qx_dladvise_preload(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->try_preload_only = 1;
  return 0;
}

} // extern "C"
