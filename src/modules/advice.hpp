// The advice record as the library allocates it: the public flag word, then
// the members that only records made by qx_dladvise_init of 1.1 carry.
#pragma once

#include "vemi.h"

namespace vemi {

struct AdviceRecord {
  qx_dladvise flags;
  // The interface an open must find declared (qx_dladvise_interface), or null.
  char *interface_id;
  int min_version;
  int max_version;
};

// The tail of `advise`, or null for a record without one (made by a 1.0
// program itself) or a null record.
inline AdviceRecord *advice_tail(qx_dladvise *advise) noexcept {
  return advise != nullptr && advise->has_tail ? reinterpret_cast<AdviceRecord *>(advise) : nullptr;
}

} // namespace vemi
