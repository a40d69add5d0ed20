// A loader of the tests' own: it serves every file name that starts with its
// prefix, keeps its modules in fixed storage (so a module left loaded leaks
// nothing) and records every close, so that a test can watch the order in
// which the library unloads modules.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vemi.h"

namespace vemi_test {

class RecordingLoader {
public:
  struct Module {
    char name[128];
    bool used;
  };

  explicit RecordingLoader(const char *prefix = "/vemi-fake/") : prefix_(prefix) {}
  RecordingLoader(const RecordingLoader &) = delete;
  RecordingLoader &operator=(const RecordingLoader &) = delete;

  // A new heap record for this loader, named `name`. The library frees a
  // record that is still registered at its final shutdown, so it must come
  // from malloc.
  qx_dlvtable *make_record(const char *name = "recorder",
                           qx_dlloader_priority priority = QX_DLLOADER_PREPEND) {
    auto *record = static_cast<qx_dlvtable *>(std::calloc(1, sizeof(qx_dlvtable)));
    record->name = name;
    record->module_open = open_fn;
    record->module_close = close_fn;
    record->find_sym = sym_fn;
    record->loader_exit = exit_fn;
    record->loader_data = this;
    record->priority = priority;
    return record;
  }

  // Makes a record and registers it; the record is returned as well.
  qx_dlvtable *add(const char *name = "recorder",
                   qx_dlloader_priority priority = QX_DLLOADER_PREPEND) {
    qx_dlvtable *record = make_record(name, priority);
    if (qx_dlloader_add(record) != 0) {
      std::free(record);
      return nullptr;
    }
    return record;
  }

  // The file name that this loader serves as module `stem`.
  std::string path(const std::string &stem) const { return prefix_ + stem; }

  // The base names of the modules closed so far, in order.
  std::vector<std::string> closed;
  // Runs at each close, with the base name, before the close is recorded.
  std::function<void(const std::string &)> on_close;
  // What module_close answers; non-zero sets `close_error` as the last error.
  int close_result = 0;
  const char *close_error = "recording loader: close failed";
  // Calls of loader_exit so far, what it answers, and the error it sets then.
  int exit_calls = 0;
  int exit_result = 0;
  const char *exit_error = "recording loader: exit refused";

private:
  static RecordingLoader &self(qx_user_data data) { return *static_cast<RecordingLoader *>(data); }

  static qx_module open_fn(qx_user_data data, const char *filename, qx_dladvise *) {
    RecordingLoader &loader = self(data);
    if (filename == nullptr ||
        std::strncmp(filename, loader.prefix_.c_str(), loader.prefix_.size()) != 0) {
      qx_dlseterror(QX_ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    for (Module &module : loader.modules_) {
      if (!module.used) {
        module.used = true;
        std::snprintf(module.name, sizeof module.name, "%s", filename + loader.prefix_.size());
        return &module;
      }
    }
    qx_dlseterror(QX_ERROR_CANNOT_OPEN);
    return nullptr;
  }

  static int close_fn(qx_user_data data, qx_module module) {
    RecordingLoader &loader = self(data);
    auto *slot = static_cast<Module *>(module);
    std::string name = slot->name;
    if (loader.on_close)
      loader.on_close(name);
    loader.closed.push_back(name);
    slot->used = false;
    if (loader.close_result != 0)
      qx__set_last_error(loader.close_error);
    return loader.close_result;
  }

  static void *sym_fn(qx_user_data, qx_module module, const char *) {
    // Any name resolves, to the module itself.
    return module;
  }

  static int exit_fn(qx_user_data data) {
    RecordingLoader &loader = self(data);
    ++loader.exit_calls;
    if (loader.exit_result != 0)
      qx__set_last_error(loader.exit_error);
    return loader.exit_result;
  }

  std::string prefix_;
  Module modules_[32]{};
};

} // namespace vemi_test
