// Opening every module of the preloaded tables of one originator.
#include <cstring>

#include "foundation/error.hpp"
#include "loaders/loaders.hpp"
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
  for (symlist_chain *node = state.preloaded_tables; node != nullptr; node = node->next) {
    const qx_dlsymlist *table = node->symlist;
    if (std::strcmp(table[0].name, wanted) != 0)
      continue;
    found = true;
    for (const qx_dlsymlist *entry = table + 1; entry->name != nullptr; ++entry) {
      if (entry->address != nullptr || std::strcmp(entry->name, "@PROGRAM@") == 0)
        continue;
      if (qx_dlhandle *handle = qx_dlopen(entry->name))
        errors += func(handle);
      else
        ++errors;
    }
  }
  if (!found) {
    ++errors;
    vemi::set_error(QX_ERROR_CANNOT_OPEN);
  }
  return errors;
}
