// The trial of a file name through the loaders.
#include "modules/trial.hpp"

#include "foundation/alloc_seam.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "modules/interface_check.hpp"
#include "modules/observer.hpp"

namespace vemi {

int tryall_dlopen(qx_dlhandle **phandle, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable) noexcept {
  const char *saved_error = qx__get_last_error();

  const AdviceRecord *request = interface_request(advise);

  if (qx_dlhandle *open = find_open_handle(filename)) {
    if (request != nullptr && !check_open_module(*request, open))
      return 1;
    ++open->info.ref_count;
    observe_already_open(filename, open);
    *phandle = open;
    return 0;
  }

  qx_dlhandle *handle = *phandle;
  // Before any loader is asked: none of a refused module's code runs.
  if (request != nullptr && !check_new_module(*request, filename, vtable, handle))
    return 1;
  if (filename != nullptr) {
    handle->info.filename = qx__strdup(filename);
    if (handle->info.filename == nullptr)
      return 1;
  }

  const qx_dlvtable *loader = vtable;
  if (loader != nullptr) {
    handle->module = loader->module_open(loader->loader_data, filename, advise);
    observe_loader(loader, filename, handle->module);
  } else {
    for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
         cursor = qx_dlloader_next(cursor)) {
      loader = qx_dlloader_get(cursor);
      handle->module = loader->module_open(loader->loader_data, filename, advise);
      observe_loader(loader, filename, handle->module);
      if (handle->module != nullptr)
        break;
    }
  }

  if (handle->module == nullptr) {
    rt_free(handle->info.filename);
    handle->info.filename = nullptr;
    return 1;
  }

  if (advise != nullptr) {
    handle->info.is_symglobal = advise->is_symglobal;
    handle->info.is_symlocal = advise->is_symlocal;
    if (advise->is_resident)
      handle->info.is_resident = 1;
  }
  handle->vtable = loader;
  qx__set_last_error(saved_error);
  return 0;
}

} // namespace vemi
