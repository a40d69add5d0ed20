// Advice records: a caller's wishes for open requests.
#include "modules/advice.hpp"
#include "foundation/alloc_seam.hpp"
#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "state.hpp"

extern "C" {

int qx_dladvise_init(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise);
  // Zeroed memory starts the record with no wish set and no interface id.
  auto *record = static_cast<vemi::AdviceRecord *>(qx__zalloc(sizeof(vemi::AdviceRecord)));
  if (record == nullptr) {
    *padvise = nullptr;
    return 1;
  }
  // Marks these flags as part of a full AdviceRecord with room for an interface. The caller is
  // handed the address of the flags, not of the record.
  record->flags.has_tail = 1;
  *padvise = &record->flags;
  return 0;
}

int qx_dladvise_destroy(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  if (padvise != nullptr) {
    // The interface id is a separate heap string the record owns, so it is freed while the record
    // can still be read.
    if (vemi::AdviceRecord *tail = vemi::advice_tail(*padvise))
      vemi::rt_free(tail->interface_id);
    // Frees the whole record through the address of its flags, so they must stay its first member.
    // Nulling the caller's pointer afterwards keeps a second destroy from freeing the record
    // again.
    vemi::rt_free(*padvise);
    *padvise = nullptr;
  }
  return 0;
}

// Like the other flag setters, it only turns a wish on; nothing here turns one off again.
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

// Leaves is_symglobal alone, so a record can carry both wishes at once.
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

int qx_dladvise_now(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->bind_now = 1;
  return 0;
}

int qx_dladvise_nodelete(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->no_delete = 1;
  return 0;
}

int qx_dladvise_noload(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->no_load = 1;
  return 0;
}

int qx_dladvise_deepbind(qx_dladvise **padvise) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  (*padvise)->deep_bind = 1;
  return 0;
}

// The arguments and the record are checked before anything is changed, so a failed call leaves an
// earlier interface and its versions in place.
int qx_dladvise_interface(qx_dladvise **padvise, const char *interface_id, int min_version,
                          int max_version) {
  vemi::ApiLock lock;
  VEMI_ASSERT(padvise && *padvise);
  vemi::AdviceRecord *tail = vemi::advice_tail(*padvise);
  if (interface_id == nullptr || *interface_id == '\0') {
    vemi::set_error_with_detail(QX_ERROR_UNKNOWN, "qx_dladvise_interface: the interface id is "
                                                  "null or empty");
    return 1;
  }
  // Equal bounds are a range of one version: 3 to 3 passes, while 3 to 2 and -1 to 4 fail.
  if (min_version < 0 || min_version > max_version) {
    vemi::set_error_with_detailf(QX_ERROR_UNKNOWN,
                                 "qx_dladvise_interface: the versions %d to %d are no range "
                                 "(0 <= min_version <= max_version)",
                                 min_version, max_version);
    return 1;
  }
  if (tail == nullptr) {
    vemi::set_error_with_detail(QX_ERROR_UNKNOWN,
                                "qx_dladvise_interface: the advice record was not made by "
                                "qx_dladvise_init, and has no room for an interface");
    return 1;
  }
  // Copied before the old id is freed, because the argument may be that very string and because a
  // failed copy must not lose it.
  char *copy = qx__strdup(interface_id);
  if (copy == nullptr)
    return 1;
  vemi::rt_free(tail->interface_id);
  tail->interface_id = copy;
  tail->min_version = min_version;
  tail->max_version = max_version;
  return 0;
}

} // extern "C"
