// Opening every module of the preloaded tables of one originator.
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "loaders/preopen_loader.hpp"
#include "state.hpp"

using vemi::state;

extern "C" int qx_dlpreload_open(const char *originator, qx_dlpreload_callback_func *func) {
  vemi::ApiLock lock;
  if (state.preloaded_tables == nullptr) {
    vemi::set_error(QX_ERROR_CANNOT_OPEN);
    return 1;
  }
  const char *wanted = originator != nullptr ? originator : "@PROGRAM@";
  int errors = 0;
  bool found = false;
  // The callback may reset the chain (qx_dlpreload with null): the walk then
  // ends, since the nodes it stands on are gone.
  const unsigned long generation = state.preload_generation;
  for (symlist_chain *node = state.preloaded_tables; node != nullptr;
       node = state.preload_generation == generation ? node->next : nullptr) {
    const qx_dlsymlist *table = node->symlist;
    if (std::strcmp(table[0].name, wanted) != 0)
      continue;
    found = true;
    for (const qx_dlsymlist *entry = table + 1; entry->name != nullptr; ++entry) {
      if (entry->address != nullptr || std::strcmp(entry->name, "@PROGRAM@") == 0)
        continue;
      VEMI_ASSERT(func);
      if (qx_dlhandle *handle = qx_dlopen(entry->name))
        errors += func(handle);
      else
        ++errors;
      if (state.preload_generation != generation)
        break;
    }
  }
  if (!found) {
    ++errors;
    vemi::set_error(QX_ERROR_CANNOT_OPEN);
  }
  return errors;
}
