// Opening the module that a descriptor file describes, after the modules it
// depends on.
#include "modules/descriptor_branch.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "host/files.hpp"
#include "location/dependency_list.hpp"
#include "location/path_list.hpp"
#include "location/run_path.hpp"
#include "modules/handle_index.hpp"
#include "modules/handles.hpp"
#include "modules/interface_check.hpp"
#include "modules/observer.hpp"
#include "modules/resolve.hpp"
#include "modules/trial.hpp"
#include "state.hpp"

namespace vemi {

namespace {

// Marks a descriptor file as being opened for as long as the object lives,
// so that a chain of dependency opens that comes back to it is cut.
class OpenDescriptorGuard {
public:
  // False when the file is already being opened further up the chain, or
  // when the chain is as deep as it may go.
  bool enter(std::FILE *file) noexcept {
    if (state.descriptor_nesting >= max_descriptor_nesting)
      return false;
    if (host_file_identity(fileno(file), self_.device, self_.inode)) {
      known_ = true;
      for (int i = 0; i < state.descriptor_nesting; ++i)
        if (state.open_descriptors[i].device == self_.device &&
            state.open_descriptors[i].inode == self_.inode)
          return false;
    }
    state.open_descriptors[state.descriptor_nesting++] = self_;
    entered_ = true;
    return true;
  }
  ~OpenDescriptorGuard() {
    if (entered_)
      --state.descriptor_nesting;
  }
  // The file's device and inode, when they could be learned.
  bool known() const noexcept { return known_; }
  const OpenDescriptor &identity() const noexcept { return self_; }

private:
  OpenDescriptor self_{};
  bool known_ = false;
  bool entered_ = false;
};

} // namespace

// The descriptors that the open under way has met, by device and inode, and
// what each gave: one open reads every descriptor at most once, and one whose
// module is open already (from an earlier open too) is taken as it is, its
// dependencies not resolved again. Without memory for the table the open
// goes on without it, reading descriptors as often as they are named.
class DescriptorMemo {
public:
  struct Entry {
    OpenDescriptor file;
    bool used;
    bool done;                 // false while the descriptor is being opened
    qx_dlhandle *handle;       // what it opened, while open and still of `serial`
    unsigned long long serial; //
    const char *message;       // with a null handle: the error it failed with
    Detail *detail;
  };

  DescriptorMemo() noexcept = default;
  DescriptorMemo(const DescriptorMemo &) = delete;
  DescriptorMemo &operator=(const DescriptorMemo &) = delete;
  ~DescriptorMemo() {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (entries_[i].used)
        release_detail(entries_[i].detail);
    rt_free(entries_);
  }

  // The entry of `file`, added (not done, no result) when it is new; null
  // without memory. Entries move when the table grows: look them up again
  // after anything that may add one.
  Entry *find_or_add(const OpenDescriptor &file) noexcept {
    if (!seeded_) {
      seeded_ = true;
      // Descriptors whose modules earlier opens left open.
      for (qx_dlhandle *h = state.open_handles; h != nullptr; h = h->next)
        if (h->from_descriptor)
          if (Entry *e = add({h->descriptor_device, h->descriptor_inode}))
            *e = Entry{e->file, true, true, h, h->serial, nullptr, nullptr};
    }
    return add(file);
  }

  // The handle a done entry opened, when it is still open.
  static qx_dlhandle *open_result(const Entry &entry) noexcept {
    if (entry.handle == nullptr || !is_open_handle(entry.handle))
      return nullptr;
    return entry.handle->serial == entry.serial ? entry.handle : nullptr;
  }

private:
  static std::size_t hash(const OpenDescriptor &file) noexcept {
    auto x = static_cast<unsigned long long>(file.device) * 0x9e3779b97f4a7c15ULL ^
             static_cast<unsigned long long>(file.inode);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(x ^ (x >> 29));
  }

  Entry *slot(const OpenDescriptor &file) noexcept {
    for (std::size_t i = hash(file) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      Entry &e = entries_[i];
      if (!e.used || (e.file.device == file.device && e.file.inode == file.inode))
        return &e;
    }
  }

  Entry *add(const OpenDescriptor &file) noexcept {
    if (2 * (count_ + 1) > capacity_ && !grow())
      return nullptr;
    Entry *e = slot(file);
    if (!e->used) {
      *e = Entry{file, true, false, nullptr, 0, nullptr, nullptr};
      ++count_;
    }
    return e;
  }

  bool grow() noexcept {
    const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    auto *entries = static_cast<Entry *>(rt_calloc(capacity, sizeof(Entry)));
    if (entries == nullptr)
      return false;
    Entry *old = entries_;
    const std::size_t old_capacity = capacity_;
    entries_ = entries;
    capacity_ = capacity;
    for (std::size_t i = 0; i < old_capacity; ++i)
      if (old[i].used)
        *slot(old[i].file) = old[i];
    rt_free(old);
    return true;
  }

  Entry *entries_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  bool seeded_ = false;
};

namespace {

// The memo of the open under way, made by its outermost descriptor open.
class MemoScope {
public:
  MemoScope() noexcept {
    if (state.descriptor_memo == nullptr) {
      state.descriptor_memo = &own_;
      owner_ = true;
    }
  }
  ~MemoScope() {
    if (owner_)
      state.descriptor_memo = nullptr;
  }
  MemoScope(const MemoScope &) = delete;
  MemoScope &operator=(const MemoScope &) = delete;
  DescriptorMemo &memo() const noexcept { return *state.descriptor_memo; }

private:
  DescriptorMemo own_;
  bool owner_ = false;
};

// Notes what the descriptor `file` gave, for the rest of the open.
void remember(DescriptorMemo &memo, const OpenDescriptor &file, const LoadResult &result) noexcept {
  DescriptorMemo::Entry *e = memo.find_or_add(file);
  if (e == nullptr)
    return;
  release_detail(e->detail);
  *e = DescriptorMemo::Entry{file,
                             true,
                             true,
                             result.handle,
                             result.handle != nullptr ? result.handle->serial : 0,
                             result.handle != nullptr ? nullptr : qx__get_last_error(),
                             result.handle != nullptr ? nullptr : retain_detail(pending_detail())};
}

// A token's text with $ORIGIN expanded to the descriptor's directory `dir`:
// expanded after the list is split, so that a directory with blanks works.
owned_str with_origin(owned_str text, const char *dir) noexcept {
  if (!text || !mentions_origin(text.get()))
    return text;
  return expand_origin(text.get(), dir);
}

// Keeps a copy of the user search path and puts it back in place when it
// goes: a descriptor's directories are part of the path only while its
// dependencies open, and without an earlier path there is none again.
class SearchPathKeeper {
public:
  SearchPathKeeper() noexcept
      : had_path_(state.user_search_path != nullptr),
        kept_(had_path_ ? qx__strdup(state.user_search_path) : nullptr) {}
  ~SearchPathKeeper() {
    if (!failed())
      replace_user_search_path(kept_);
  }
  SearchPathKeeper(const SearchPathKeeper &) = delete;
  SearchPathKeeper &operator=(const SearchPathKeeper &) = delete;

  // True when there was a path and no memory for its copy: then nothing is
  // to be added to it, and nothing is put back.
  bool failed() const noexcept { return had_path_ && kept_ == nullptr; }

private:
  bool had_path_;
  char *kept_;
};

// What the first pass over a dependency list gave.
struct DependencyCount {
  bool ok;             // every directory was added
  std::size_t modules; // the number of module tokens
};

// Adds the directories of the -L and -R tokens to the user search path in
// order, $ORIGIN expanded to the descriptor's directory `dir`, and counts the
// module tokens.
DependencyCount add_search_dirs(char *dependency_libs, const char *dir) noexcept {
  std::size_t modules = 0;
  const bool ok = for_each_dependency(dependency_libs, [&](const DependencyToken &token) {
    if (token.kind == DependencyToken::Kind::module) {
      ++modules;
      return true;
    }
    if (*token.value == '\0')
      return true;
    if (!mentions_origin(token.value))
      return insert_search_dir(nullptr, token.value) == 0;
    owned_str search_dir = expand_origin(token.value, dir);
    if (!search_dir)
      return false;
    return *search_dir == '\0' || insert_search_dir(nullptr, search_dir.get()) == 0;
  });
  return DependencyCount{ok, modules};
}

// The module names of a dependency list in order, $ORIGIN expanded, each in
// a heap string of its own.
class DependencyNames {
public:
  DependencyNames() noexcept = default;
  DependencyNames(const DependencyNames &) = delete;
  DependencyNames &operator=(const DependencyNames &) = delete;
  ~DependencyNames() {
    for (std::size_t i = 0; i < made_; ++i)
      rt_free(names_[i]);
    rt_free(names_);
  }

  // Makes the `count` names of `dependency_libs`. False without memory.
  bool make(char *dependency_libs, const char *dir, std::size_t count) noexcept {
    names_ = static_cast<char **>(qx__zalloc(count * sizeof(char *)));
    if (names_ == nullptr)
      return false;
    return for_each_dependency(dependency_libs, [&](const DependencyToken &token) {
      if (token.kind != DependencyToken::Kind::module)
        return true;
      char *name = with_origin(dependency_module_name(token), dir).release();
      if (name == nullptr)
        return false;
      names_[made_++] = name;
      return true;
    });
  }

  std::size_t size() const noexcept { return made_; }
  const char *operator[](std::size_t i) const noexcept { return names_[i]; }

private:
  char **names_ = nullptr;
  std::size_t made_ = 0;
};

// Opens the dependencies, the last named first, and keeps those that opened
// as the dependency handles of `handle`. False without memory, or when a
// shutdown under one of the opens closed what opened before it.
bool open_dependencies(qx_dlhandle *handle, const DependencyNames &names,
                       const qx_dladvise *advise) noexcept {
  handle->dep_handles =
      static_cast<qx_dlhandle **>(qx__malloc(names.size() * sizeof(qx_dlhandle *)));
  if (handle->dep_handles == nullptr)
    return false;
  int stored = 0;
  const unsigned long shutdowns = state.shutdowns;
  for (std::size_t i = names.size(); i-- > 0 && state.shutdowns == shutdowns;)
    if (qx_dlhandle *dependency = open_dependency(names[i], advise))
      handle->dep_handles[stored++] = dependency;
  const bool shut_down = state.shutdowns != shutdowns;
  if (shut_down)
    stored = 0;
  handle->dep_count = stored;
  if (stored == 0) {
    rt_free(handle->dep_handles);
    handle->dep_handles = nullptr;
  }
  return !shut_down;
}

// Opens the dependencies that `dependency_libs` lists for `handle`, with the
// directories it names on the user search path while they open. 0 or 1.
int open_dep_handles(qx_dlhandle *handle, char *dependency_libs, const char *dir,
                     const qx_dladvise *advise) noexcept {
  const SearchPathKeeper keeper;
  if (keeper.failed())
    return 1;
  const DependencyCount count = add_search_dirs(dependency_libs, dir);
  if (!count.ok)
    return 1;
  if (count.modules == 0)
    return 0;
  DependencyNames names;
  if (!names.make(dependency_libs, dir, count.modules))
    return 1;
  return open_dependencies(handle, names, advise) ? 0 : 1;
}

// Opens a place of the descriptor's module other than its preloaded copy.
qx_dlhandle *tryall_dlopen_module(qx_dlhandle *record, const ModulePlace &place,
                                  qx_dladvise *advise, bool *was_file) noexcept {
  owned_str filename = module_place_path(place);
  if (!filename)
    return nullptr;
  // Something that is no regular file is passed over for the next place.
  if (refuse_non_regular(filename.get()))
    return nullptr;
  return trial_open_file(record, filename.get(), advise, FileKnown::unchecked, was_file);
}

// "can't open the module" for a descriptor (`path`) that names no module
// the library can open.
void refuse_nameless(const DescriptorValues &values, const char *path) noexcept {
  if (values.old_library)
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s names no module: no dlname, and its old_library %s is not "
                           "preloaded",
                           path, values.old_library.get());
  else
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s names no module: neither dlname nor old_library", path);
}

// Tries the places of the descriptor's module in turn: the handle to hand
// out, or null.
qx_dlhandle *find_module(qx_dlhandle *record, const char *dir, const DescriptorValues &values,
                         qx_dladvise *advise, const char *path, bool *was_file) noexcept {
  qx_dlhandle *opened = nullptr;
  const unsigned long shutdowns = state.shutdowns;
  // The refusal of the first place that is a file is the message.
  const char *refusal = nullptr;
  Detail *refusal_detail = nullptr;
  for_each_module_place(dir, values, [&](const ModulePlace &place) {
    if (state.shutdowns != shutdowns)
      return true; // nothing more is tried once the library is shut down
    const bool file_before = *was_file;
    opened = place.kind == ModulePlace::Kind::preloaded_copy
                 ? trial_open(record, place.dlname, advise, place.loader)
                 : tryall_dlopen_module(record, place, advise, was_file);
    // The first place that is a file is the module: one that does not open
    // ends the search, as in a directory search.
    if (opened == nullptr && *was_file && !file_before) {
      refusal = pending_error();
      refusal_detail = retain_detail(pending_detail());
      return true;
    }
    return opened != nullptr;
  });
  const bool shut_down = state.shutdowns != shutdowns;
  if (opened == nullptr && refusal != nullptr && !shut_down)
    restore_pending_error(refusal, refusal_detail);
  else
    release_detail(refusal_detail);
  // Nothing left to try: the descriptor names no module the library can open.
  if (opened == nullptr && !values.dlname && !shut_down)
    refuse_nameless(values, path);
  return opened;
}

LoadResult failed_load() noexcept {
  LoadResult result;
  result.errors = 1;
  return result;
}

// Reads the descriptor `file` (and closes it), opens its dependencies and
// then its module.
LoadResult open_described(std::FILE *file, WorkingNames &names, qx_dladvise *advise) noexcept {
  LoadResult result;
  DescriptorValues values;
  owned_str path = names.dir ? join_dir(names.dir.get(), names.base_name) : owned_str();
  const char *shown = path ? path.get() : names.attempt.get();
  const bool read = read_descriptor(file, values, shown);
  std::fclose(file);

  result.record = new_handle_record();
  qx_dlhandle *record = result.record.get();
  if (!read || record == nullptr) {
    result.errors = (read ? 0 : 1) + (record == nullptr ? 1 : 0);
    result.record.reset();
    return result;
  }

  if (values.dependency_libs &&
      open_dep_handles(record, values.dependency_libs.get(), names.dir.get(), advise) != 0)
    return failed_load();

  result.handle = find_module(record, names.dir.get(), values, advise, shown, &result.found_file);
  // Without a module, or when it was open already (it keeps its own
  // dependency handles), the dependencies opened for the record are closed.
  if (result.handle != record && record->dep_handles != nullptr)
    close_dep_handles(record);
  if (result.handle == nullptr) {
    result.record.reset();
    result.errors = 1;
  }
  return result;
}

// True when what a descriptor met before gave still stands: its module is
// still open, or it failed. A module closed since is opened again.
bool settled_before(const DescriptorMemo::Entry &known) noexcept {
  return known.handle == nullptr || DescriptorMemo::open_result(known) != nullptr;
}

// The open of a descriptor that this open (or an earlier one, whose module
// is still open) met before: the module it opened, with one more reference,
// or the error it failed with.
LoadResult earlier_result(const DescriptorMemo::Entry &known, const char *attempt_name,
                          qx_dladvise *advise) noexcept {
  qx_dlhandle *open = DescriptorMemo::open_result(known);
  if (open == nullptr) {
    set_pending_error(known.message, retain_detail(known.detail));
    return failed_load();
  }
  // As the trial hands out an open module: only once it passed the check.
  if (const AdviceRecord *request = interface_request(advise);
      request != nullptr && !check_open_module(*request, open))
    return failed_load();
  ++open->info.ref_count;
  observe_already_open(attempt_name, open);
  LoadResult result;
  result.handle = open;
  return result;
}

// Marks a module that the descriptor `file` opened as its own, for the memo
// of later opens, and notes what the descriptor gave.
void remember_descriptor(DescriptorMemo &memo, const OpenDescriptor &file,
                         const LoadResult &result) noexcept {
  if (result.handle == result.record.get() && result.handle != nullptr) {
    qx_dlhandle *record = result.record.get();
    record->from_descriptor = true;
    record->descriptor_device = file.device;
    record->descriptor_inode = file.inode;
  }
  remember(memo, file, result);
}

} // namespace

LoadResult open_descriptor(WorkingNames &names, qx_dladvise *advise) noexcept {
  std::FILE *file = locate_descriptor(names.attempt.get(), names.dir, names.base_name);
  if (file == nullptr)
    return failed_load();

  OpenDescriptorGuard guard;
  if (!guard.enter(file)) {
    std::fclose(file);
    set_error(QX_ERROR_DEPLIB_NOT_FOUND);
    return failed_load();
  }

  MemoScope scope;
  if (guard.known()) {
    if (const DescriptorMemo::Entry *known = scope.memo().find_or_add(guard.identity());
        known != nullptr && known->done && settled_before(*known)) {
      std::fclose(file);
      return earlier_result(*known, names.attempt.get(), advise);
    }
  }

  LoadResult result = open_described(file, names, advise);
  if (guard.known())
    remember_descriptor(scope.memo(), guard.identity(), result);
  return result;
}

qx_dlhandle *open_dependency(const char *name, const qx_dladvise *advise) noexcept {
  observe_dependency_begin(name);
  qx_dlhandle *handle;
  if (advise != nullptr && (advise->bind_now || advise->no_load)) {
    qx_dladvise *passed = nullptr;
    if (qx_dladvise_init(&passed) != 0) {
      handle = nullptr;
    } else {
      passed->try_ext = 1;
      passed->bind_now = advise->bind_now;
      passed->no_load = advise->no_load;
      handle = qx_dlopenadvise(name, passed);
      qx_dladvise_destroy(&passed);
    }
  } else {
    handle = qx_dlopenext(name);
  }
  if (wants<&OpenObserver::dependency_end>()) [[unlikely]]
    notify<&OpenObserver::dependency_end>(name, static_cast<const qx_dlhandle *>(handle),
                                          handle != nullptr ? nullptr : pending_error());
  return handle;
}

} // namespace vemi
