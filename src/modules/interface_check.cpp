/*
 * Decides whether a module declares the interface an open asks for, by reading its metadata pairs
 * without loading it. A module about to be opened is first screened for cases that cannot be read
 * or are left to the loaders; then its pairs are read and judged, and on success handed to the new
 * record. For an open module the pairs kept on the handle are used, and are read first if no
 * earlier check did so. The record owns the kept block, which free_handle_record frees.
 */
#include "modules/interface_check.hpp"

#include <cerrno>
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "host/files.hpp"
#include "host/paths.hpp"
#include "loaders/preopen_loader.hpp"
#include "loaders/registry.hpp"
#include "modules/handle_record.hpp"
#include "modules/module_reading.hpp"

namespace vemi {

namespace {

// The module name of a file name with no other to go by: its base name up
// to the last '.', every byte that is not a letter or digit made '_'.
void derive_module_name(const char *filename, char *out, std::size_t size) noexcept {
  // For "/opt/foo-1.2.so" the base is "foo-1.2.so" and its last dot is at offset 7, so "foo-1.2"
  // is kept and comes out as "foo_1_2".
  const char *base = file_part(filename);
  const char *dot = std::strrchr(base, '.');
  std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - base) : std::strlen(base);
  // Leaves room for the terminator: with the 256 bytes read_pairs passes, a longer name is cut to
  // 255 characters. `size` must not be 0, or the subtraction would wrap.
  if (length >= size)
    length = size - 1;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = base[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out[i] = alnum ? c : '_';
  }
  out[length] = '\0';
}

// Reads the pairs of the module at `filename` (through the preloaded
// tables when `preloaded`) for `module_name` into `metadata`. False with
// the error pending.
bool read_pairs(const char *filename, bool preloaded, const char *module_name,
                readers::Metadata &metadata) noexcept {
  // Declared at function level because `module_name` may point into it until the read below is
  // done.
  char derived[256];
  if (module_name == nullptr && filename != nullptr) {
    derive_module_name(filename, derived, sizeof derived);
    module_name = derived;
  }
  ModuleOrigin origin;
  origin.module_name = module_name;
  if (preloaded) {
    origin.preloaded_entry = find_preloaded_module(filename);
    if (origin.preloaded_entry == nullptr) // the loader will say it has no such module
      return true;
  } else {
    origin.path = filename;
  }
  return read_module_metadata(origin, metadata) == 0;
}

bool decide(const AdviceRecord &request, const char *what, const char *block,
            std::size_t count) noexcept {
  readers::Metadata metadata;
  // The handle keeps a bare block and a count, while the judgement takes a Metadata, so the pairs
  // are added to a fresh one. The lambda returns 1 only when an add fails, which is why a non-zero
  // result is reported as lack of memory.
  if (readers::Metadata::each_pair(block, count, [&](const char *key, const char *value) {
        return metadata.add(key, std::strlen(key), value, std::strlen(value)) ? 0 : 1;
      }) != 0) {
    set_error_with_detail(QX_ERROR_NO_MEMORY, "no memory for the module's metadata");
    return false;
  }
  if (declares_interface(metadata, request))
    return true;
  refuse_interface(what, metadata, request);
  return false;
}

} // namespace

bool check_new_module(const AdviceRecord &request, const char *filename, const qx_dlvtable *vtable,
                      qx_dlhandle *record) noexcept {
  if (filename == nullptr) {
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "the program itself declares no metadata the library reads; asked "
                           "for interface %s, versions %d to %d",
                           request.interface_id, request.min_version, request.max_version);
    return false;
  }
  // A null vtable stands for every loader and is handled as a file on disk.
  const bool preloaded = vtable != nullptr && std::strcmp(vtable->name, preopen_loader_name) == 0;
  // file_part returns its argument unchanged when there is no directory part: "foo.so" is refused
  // here, "./foo.so" goes on. Preloaded modules are exempt, since they are found by name in the
  // tables.
  if (!preloaded && file_part(filename) == filename) {
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s was found by no search list, and the library cannot read what "
                           "only the host's own search would find; asked for interface %s, "
                           "versions %d to %d",
                           filename, request.interface_id, request.min_version,
                           request.max_version);
    return false;
  }
  // A file that is not there is for the loaders to report, as without the check.
  if (const int error = preloaded ? 0 : host_access(filename, false);
      error == ENOENT || error == ENOTDIR)
    return true;
  readers::Metadata metadata;
  if (!read_pairs(filename, preloaded, state.checked_module_name, metadata))
    return false;
  if (!declares_interface(metadata, request)) {
    refuse_interface(filename, metadata, request);
    return false;
  }
  // The count is taken before release() gives up the block. The record is written only after the
  // interface was accepted, so a refusal leaves it as it was.
  record->metadata_count = metadata.count();
  record->metadata = metadata.release();
  record->metadata_read = true;
  return true;
}

bool check_open_module(const AdviceRecord &request, qx_dlhandle *handle) noexcept {
  const char *what = handle->info.filename != nullptr ? handle->info.filename : "the program";
  if (!handle->metadata_read) {
    // With no file name this call ends in its first branch, which sets the error and returns false
    // without touching the handle.
    if (handle->info.filename == nullptr)
      return check_new_module(request, nullptr, nullptr, handle);
    const bool preloaded =
        handle->vtable != nullptr && std::strcmp(handle->vtable->name, preopen_loader_name) == 0;
    readers::Metadata metadata;
    if (!read_pairs(handle->info.filename, preloaded, handle->info.name, metadata))
      return false;
    // Stored before the decision, so even a refused request leaves the pairs for the next one. A
    // failed read returns earlier with metadata_read still false, and the next check reads again.
    handle->metadata_count = metadata.count();
    handle->metadata = metadata.release();
    handle->metadata_read = true;
  }
  return decide(request, what, handle->metadata, handle->metadata_count);
}

} // namespace vemi
