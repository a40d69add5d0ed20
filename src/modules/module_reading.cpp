/*
 * Reads what a module declares and exports without loading it, from a preloaded symbol table or
 * from a file. A preloaded entry in the origin takes precedence; otherwise the path is opened
 * once, recognised as PE or ELF, and handed to the matching reader. Failures of the readers end up
 * as the pending error, with the path in front of their detail. The interface check works only on
 * pairs already collected, so the metadata has to be read before it is judged or a refusal is
 * worded.
 */
#include "modules/module_reading.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/hash.hpp"
#include "loaders/preopen_loader.hpp"
#include "readers/elf_notes.hpp"
#include "readers/elf_symbols.hpp"
#include "readers/pe_tables.hpp"

namespace vemi {

namespace {

using readers::ElfFile;
using readers::FileSource;
using readers::PeFile;
using readers::ReadFailure;
using readers::ReadStatus;

// Running out of memory keeps its own error code, so that callers can tell it from a file that is
// damaged or unsupported.
void report(const char *path, const ReadFailure &failure) noexcept {
  set_error_with_detailf(failure.status == ReadStatus::no_memory ? QX_ERROR_NO_MEMORY
                                                                 : QX_ERROR_CANNOT_OPEN,
                         "%s: %s", path, failure.detail);
}

// A module file opened for reading, as the reader of its kind sees it: PE
// when it begins as one, else ELF.
struct ModuleFile {
  // Both readers are initialised from this member, and members are initialised in declaration
  // order, so it has to stay first.
  FileSource source;
  ElfFile elf{source};
  PeFile pe{source};
  bool is_pe = false;
};

// Opens the file and lets one reader check its headers. On false the error is already pending and
// the caller only has to return.
bool open_file(const char *path, ModuleFile &file) noexcept {
  if (!file.source.open(path)) {
    // Saved at once, because later calls may overwrite errno before it is examined.
    const int error = errno;
    // ENOTDIR means that a leading part of the path is not a directory, so the file cannot exist
    // either. Both cases count as not found, while other failures mean that something is there but
    // cannot be read.
    if (error == ENOENT || error == ENOTDIR) {
      set_error_with_detailf(QX_ERROR_FILE_NOT_FOUND, "%s: no such file", path);
      return false;
    }
    // A host whose file calls take wide names allocates for the conversion.
    if (error == ENOMEM) {
      set_error_with_detailf(QX_ERROR_NO_MEMORY, "%s: no memory to open it for reading", path);
      return false;
    }
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN, "%s: cannot be read: %s", path,
                           error == EINVAL ? "not a regular file" : std::strerror(error));
    return false;
  }
  ReadFailure failure;
  // Only the reader chosen here is opened; callers must test is_pe before they use elf or pe.
  file.is_pe = PeFile::looks_like_pe(file.source);
  if (!(file.is_pe ? file.pe.open(failure) : file.elf.open(failure))) {
    report(path, failure);
    return false;
  }
  return true;
}

// The entries of a preloaded module: those after its module entry, up to the
// next module entry or the end of the table.
template <class F> int each_entry(const qx_dlsymlist *module_entry, F &&f) noexcept {
  // A null address marks the next module entry and a null name the end of the table. With {"m",
  // null}, {"a", &a}, {"b", &b}, {"n", null}, a walk from "m" visits "a" and "b". A non-zero
  // result of the callback ends the walk and is returned.
  for (const qx_dlsymlist *entry = module_entry + 1;
       entry->name != nullptr && entry->address != nullptr; ++entry)
    if (int result = f(*entry))
      return result;
  return 0;
}

// The names reported from a preloaded module, to report each once.
class ReportedNames {
public:
  // 1 when new, 0 when seen, -1 without memory.
  int insert(const char *name) noexcept {
    // Keeps the table at most half full, so the probe below always meets an empty slot and ends.
    // With 64 slots, 32 names fit; the next insertion needs 2 * 33 = 66 and doubles the table
    // first. The initial table is also allocated here, since 2 > 0.
    if (2 * (used_ + 1) > slots_ && !grow())
      return -1;
    // Linear probing; the mask replaces a modulo and needs a power of two, which 64 and its
    // doublings are.
    for (std::size_t i = hash_text(name) & (slots_ - 1);; i = (i + 1) & (slots_ - 1)) {
      const char *&slot = table_.get()[i];
      if (slot == nullptr) {
        // Only the pointer is kept, so the names must outlive this set. Those passed in point into
        // the strings of the preloaded table.
        slot = name;
        ++used_;
        return 1;
      }
      if (std::strcmp(slot, name) == 0)
        return 0;
    }
  }

private:
  // Moves the names to a larger table, since their slots depend on its size. When the allocation
  // fails, the old table and its counts are untouched.
  bool grow() noexcept {
    const std::size_t slots = slots_ == 0 ? 64 : 2 * slots_;
    owned<const char *> grown(static_cast<const char **>(rt_calloc(slots, sizeof(const char *))));
    if (!grown)
      return false;
    for (std::size_t i = 0; i < slots_; ++i) {
      const char *name = table_.get()[i];
      if (name == nullptr)
        continue;
      // The stored names are already distinct, so finding a free slot needs no comparison.
      std::size_t j = hash_text(name) & (slots - 1);
      while (grown.get()[j] != nullptr)
        j = (j + 1) & (slots - 1);
      grown.get()[j] = name;
    }
    table_ = static_cast<owned<const char *> &&>(grown);
    slots_ = slots;
    return true;
  }
  owned<const char *> table_;
  std::size_t slots_ = 0, used_ = 0;
};

// The local part of `name` when it is `<module>_QXX_<sym>`, else `name`.
const char *local_part(const char *name, const char *module_name) noexcept {
  // For module "m", "m_QXX_run" gives "run", while "n_QXX_run" and a bare "m_QXX_" come back
  // whole. The result points into the given name; nothing is copied.
  if (module_name == nullptr)
    return name;
  const std::size_t length = std::strlen(module_name);
  if (std::strncmp(name, module_name, length) == 0 &&
      std::strncmp(name + length, "_QXX_", 5) == 0 && name[length + 5] != '\0')
    return name + length + 5;
  return name;
}

// Reads an "interface" value ID/VERSION (split at its last '/'): false
// unless ID is not empty and VERSION decimal digits from 0 to INT_MAX.
bool parse_declaration(const char *value, std::size_t &id_length, long &version) noexcept {
  // Splitting at the last slash lets the ID contain slashes itself: "a/b/3" gives an ID length of
  // 3 and version 3. The outputs may have been written even when the result is false.
  const char *slash = std::strrchr(value, '/');
  if (slash == nullptr || slash == value || slash[1] == '\0')
    return false;
  id_length = static_cast<std::size_t>(slash - value);
  version = 0;
  for (const char *p = slash + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    version = version * 10 + (*p - '0');
    if (version > INT_MAX)
      return false;
  }
  return true;
}

} // namespace

// Pairs added before a failure stay in the output. The imports are left alone for preloaded
// modules and ELF files.
int read_module_metadata(const ModuleOrigin &origin, readers::Metadata &out,
                         readers::Metadata *imports) noexcept {
  if (origin.preloaded_entry != nullptr) {
    return each_entry(origin.preloaded_entry, [&](const qx_dlsymlist &entry) {
      if (std::strcmp(entry.name, metadata_entry_name) != 0)
        return 0;
      // The entry's address is a flat array of alternating keys and values, ended by a null in
      // either place.
      const auto *pairs = static_cast<const char *const *>(entry.address);
      for (; pairs[0] != nullptr && pairs[1] != nullptr; pairs += 2)
        if (!out.add(pairs[0], std::strlen(pairs[0]), pairs[1], std::strlen(pairs[1]))) {
          set_error_with_detail(QX_ERROR_NO_MEMORY, "no memory for the module's metadata");
          return 1;
        }
      return 0;
    });
  }
  ModuleFile file;
  if (!open_file(origin.path, file))
    return 1;
  ReadFailure failure;
  if (!(file.is_pe ? readers::read_pe_metadata(file.pe, origin.module_name, out, failure)
                   : readers::read_metadata_notes(file.elf, origin.module_name, out, failure))) {
    report(origin.path, failure);
    return 1;
  }
  if (imports == nullptr || !file.is_pe)
    return 0;
  // The walker takes a plain function pointer, so the lambda captures nothing and receives the
  // collection through its data argument. The 10 is the length of "dependency".
  auto add = [](const char *dll, void *data) {
    auto *pairs = static_cast<readers::Metadata *>(data);
    return pairs->add("dependency", 10, dll, std::strlen(dll)) ? 0 : 1;
  };
  const int result = readers::walk_pe_imports(file.pe, add, imports, failure);
  // A result of 1 comes from the callback when a pair could not be added, and the failure record
  // says nothing of it; other results are described there.
  if (result == 1)
    set_error_with_detail(QX_ERROR_NO_MEMORY, "no memory for the module's imports");
  else if (result != 0)
    report(origin.path, failure);
  return result == 0 ? 0 : 1;
}

int walk_module_symbols(const ModuleOrigin &origin, int (*func)(const char *symbol, void *data),
                        void *data) noexcept {
  if (origin.preloaded_entry != nullptr) {
    ReportedNames names;
    return each_entry(origin.preloaded_entry, [&](const qx_dlsymlist &entry) {
      // The metadata entry is data for the library, not a symbol to report.
      if (std::strcmp(entry.name, metadata_entry_name) == 0)
        return 0;
      const char *name = local_part(entry.name, origin.module_name);
      // Two entries can shorten to the same name, as "m_QXX_run" and "run" do in module "m"; only
      // the first is reported.
      const int fresh = names.insert(name);
      if (fresh < 0) {
        set_error_with_detail(QX_ERROR_NO_MEMORY, "no memory for the names listed");
        return -1;
      }
      return fresh != 0 ? func(name, data) : 0;
    });
  }
  ModuleFile file;
  if (!open_file(origin.path, file))
    return -1;
  ReadFailure failure;
  const int result =
      file.is_pe ? readers::walk_pe_exports(file.pe, origin.module_name, func, data, failure)
                 : readers::walk_dynamic_symbols(file.elf, origin.module_name, func, data, failure);
  // The callback may return -1 itself, so the failure record decides whether the reader has an
  // error to report.
  if (result == -1 && failure.failed()) {
    report(origin.path, failure);
    return -1;
  }
  return result;
}

bool declares_interface(const readers::Metadata &metadata, const AdviceRecord &advice) noexcept {
  const std::size_t wanted = std::strlen(advice.interface_id);
  return metadata.each([&](const char *key, const char *value) {
    std::size_t id_length = 0;
    long version = 0;
    // The ID inside the value is not terminated, so its length is compared too: "abc/1" does not
    // satisfy a request for "ab". Both version bounds are inclusive, and one matching declaration
    // among several is enough.
    return std::strcmp(key, "interface") == 0 && parse_declaration(value, id_length, version) &&
                   id_length == wanted && std::strncmp(value, advice.interface_id, wanted) == 0 &&
                   version >= advice.min_version && version <= advice.max_version
               ? 1
               : 0;
  }) != 0;
}

void refuse_interface(const char *what, const readers::Metadata &metadata,
                      const AdviceRecord &advice) noexcept {
  char declared[2048];
  std::size_t used = 0;
  declared[0] = '\0';
  metadata.each([&](const char *key, const char *value) {
    if (std::strcmp(key, "interface") != 0)
      return 0;
    std::size_t id_length = 0;
    long version = 0;
    const bool valid = parse_declaration(value, id_length, version);
    // Malformed values are listed too, with a note, so that the message shows why they did not
    // count.
    const int n = std::snprintf(declared + used, sizeof declared - used, "%s%s%s",
                                used != 0 ? ", " : "", value, valid ? "" : " (not ID/VERSION)");
    // snprintf returns the length the whole text would need. On truncation the position is pinned
    // to the last byte: with 2040 used and 20 needed, only 8 bytes remain, so it becomes 2047.
    // Later calls then have one byte left and write just the terminator.
    if (n > 0)
      used = static_cast<std::size_t>(n) < sizeof declared - used
                 ? used + static_cast<std::size_t>(n)
                 : sizeof declared - 1;
    return 0;
  });
  if (metadata.count() == 0)
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s declares no metadata; asked for interface %s, versions %d to %d",
                           what, advice.interface_id, advice.min_version, advice.max_version);
  else if (used == 0)
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s declares no interface; asked for interface %s, versions %d to %d",
                           what, advice.interface_id, advice.min_version, advice.max_version);
  else
    set_error_with_detailf(
        QX_ERROR_CANNOT_OPEN, "%s declares interface %s; asked for interface %s, versions %d to %d",
        what, declared, advice.interface_id, advice.min_version, advice.max_version);
}

} // namespace vemi
