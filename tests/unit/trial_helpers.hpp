// Helpers for tests that open modules through the trial by hand, as the open
// driver does, and a scriptable loader.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "modules/handle_record.hpp"
#include "modules/trial.hpp"
#include "state.hpp"
#include "vemi.h"

namespace trial {

// Runs the trial on a fresh zero-filled record. A new handle is linked at the
// head of the open list with a count of 1; an already open one is returned as
// it is (the fresh record, which the trial must leave untouched, is checked
// and freed). Null when the trial fails; `untouched` tells the caller whether
// the unused record was still all zero.
inline qx_dlhandle *open(const char *filename, qx_dladvise *advise = nullptr,
                         const qx_dlvtable *vtable = nullptr, bool resident = false,
                         bool *untouched = nullptr) {
  auto *record = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  if (record == nullptr)
    return nullptr;
  record->info.is_resident = resident ? 1 : 0;
  qx_dlhandle *handle = record;
  if (vemi::tryall_dlopen(&handle, filename, advise, vtable) != 0) {
    vemi::rt_free(record);
    return nullptr;
  }
  if (handle != record) {
    qx_dlhandle zero{};
    zero.info.is_resident = record->info.is_resident;
    if (untouched != nullptr)
      *untouched = std::memcmp(&zero, record, sizeof zero) == 0;
    vemi::rt_free(record);
    return handle;
  }
  handle->info.ref_count = 1;
  handle->next = vemi::state.open_handles;
  vemi::state.open_handles = handle;
  return handle;
}

// Gives `handle` the module name the open driver would derive.
inline void name(qx_dlhandle *handle, const char *module_name) {
  handle->info.name = qx__strdup(module_name);
}

// Gives `handle` these dependency handles, in an array of its own.
inline void depend(qx_dlhandle *handle, std::vector<qx_dlhandle *> deps) {
  handle->dep_count = static_cast<int>(deps.size());
  handle->dep_handles =
      static_cast<qx_dlhandle **>(qx__malloc(deps.size() * sizeof(qx_dlhandle *)));
  for (std::size_t i = 0; i < deps.size(); ++i)
    handle->dep_handles[i] = deps[i];
}

inline bool on_list(const qx_dlhandle *handle) {
  for (const qx_dlhandle *h = vemi::state.open_handles; h != nullptr; h = h->next)
    if (h == handle)
      return true;
  return false;
}

// Empties the loader registry, freeing its nodes.
inline void clear_registry() {
  while (qx__slist *node = vemi::state.registered_loaders) {
    vemi::state.registered_loaders = node->next;
    qx__slist_unbox(node);
  }
}

// A loader whose answers the test sets. Its modules are the addresses of the
// `module` member, so a test can tell which loader a module came from.
struct FakeLoader {
  qx_dlvtable vt{};
  bool succeed = true;
  const char *failure = nullptr; // the message set when an open fails
  int close_result = 0;
  const char *close_failure = nullptr; // the message set when close_result != 0
  int module = 0;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> filenames;
  std::vector<qx_dladvise *> advice;

  explicit FakeLoader(const char *loader_name, qx_dlloader_priority priority = QX_DLLOADER_APPEND) {
    vt.name = loader_name;
    vt.module_open = open_fn;
    vt.module_close = close_fn;
    vt.find_sym = sym_fn;
    vt.loader_data = this;
    vt.priority = priority;
  }
  FakeLoader(const FakeLoader &) = delete;
  FakeLoader &operator=(const FakeLoader &) = delete;

  static qx_module open_fn(qx_user_data data, const char *filename, qx_dladvise *advise) {
    auto *self = static_cast<FakeLoader *>(data);
    ++self->opens;
    self->filenames.push_back(filename != nullptr ? filename : "(null)");
    self->advice.push_back(advise);
    if (!self->succeed) {
      if (self->failure != nullptr)
        qx__set_last_error(self->failure);
      return nullptr;
    }
    return &self->module;
  }
  static int close_fn(qx_user_data data, qx_module) {
    auto *self = static_cast<FakeLoader *>(data);
    ++self->closes;
    if (self->close_result != 0 && self->close_failure != nullptr)
      qx__set_last_error(self->close_failure);
    return self->close_result;
  }
  static void *sym_fn(qx_user_data, qx_module module, const char *) { return module; }
};

} // namespace trial
