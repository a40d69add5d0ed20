// The import that keeps a DLL from loading, found as the host's loader would
// look for it: the module's import table read by the PE readers, each import
// looked for in the host's order.
#include "host/windows/missing_import.hpp"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/memory.hpp"
#include "host/paths.hpp"
#include "host/program.hpp"
#include "host/windows/wide.hpp"
#include "readers/pe_tables.hpp"

namespace vemi {
namespace {

// How far the imports of imports are followed.
constexpr int deepest = 6;
constexpr std::size_t most_modules = 64;

// Texts one after the other in one block, each NUL-ended.
class TextList {
public:
  bool add(const char *text, std::size_t n) noexcept {
    if (length_ + n + 1 > capacity_) {
      std::size_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
      while (capacity < length_ + n + 1)
        capacity *= 2;
      auto *grown = static_cast<char *>(rt_realloc(data_.get(), capacity));
      if (grown == nullptr)
        return false;
      data_.release();
      data_.reset(grown);
      capacity_ = capacity;
    }
    std::memcpy(data_.get() + length_, text, n);
    data_.get()[length_ + n] = '\0';
    length_ += n + 1;
    ++count_;
    return true;
  }
  bool add(const char *text) noexcept { return add(text, std::strlen(text)); }
  std::size_t count() const noexcept { return count_; }
  // The text at `index`, walked to from the first.
  const char *at(std::size_t index) const noexcept {
    const char *p = data_.get();
    for (; index > 0; --index)
      p += std::strlen(p) + 1;
    return p;
  }

private:
  owned<char> data_;
  std::size_t length_ = 0, capacity_ = 0, count_ = 0;
};

char *copy_of(const char *text) noexcept {
  const std::size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(rt_malloc(n));
  if (copy != nullptr)
    std::memcpy(copy, text, n);
  return copy;
}

bool is_file(const char *path) noexcept {
  const ShortWideText wide(path);
  if (!wide)
    return false;
  const DWORD attributes = GetFileAttributesW(wide.get());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The places the host searches, in its order; the first `system_end` after
// the first one are the system's own.
struct SearchPlaces {
  TextList dirs;
  std::size_t system_begin = 0, system_end = 0;
};

// Adds the UTF-8 form of a host text of `length` units.
bool add_wide(TextList &list, const wchar_t *text, std::size_t length) noexcept {
  if (length == 0)
    return true;
  char *utf8 = to_utf8(text, length);
  if (utf8 == nullptr)
    return false;
  const bool added = list.add(utf8);
  rt_free(utf8);
  return added;
}

bool search_places(const char *name, bool altered_search, SearchPlaces &places) noexcept {
  // The module's own directory for an altered search, else the program's.
  if (altered_search) {
    const char *end = name + std::strlen(name);
    while (end > name && end[-1] != '\\' && end[-1] != '/' && end[-1] != ':')
      --end;
    if (end > name + 1 && end[-1] != ':' && end[-2] != ':')
      --end; // the directory without its last separator, but for a root
    if (end > name && !places.dirs.add(name, static_cast<std::size_t>(end - name)))
      return false;
  } else {
    char *program = program_directory();
    const bool added = program == nullptr || places.dirs.add(program);
    rt_free(program);
    if (!added)
      return false;
  }
  constexpr std::size_t units = 32768;
  owned<wchar_t> buffer(static_cast<wchar_t *>(rt_malloc(units * sizeof(wchar_t))));
  if (!buffer)
    return false;
  wchar_t *b = buffer.get();
  places.system_begin = places.dirs.count();
  UINT length = GetSystemDirectoryW(b, units);
  if (length < units && !add_wide(places.dirs, b, length))
    return false;
  length = GetWindowsDirectoryW(b, units - 8);
  if (length > 0 && length < units - 8) {
    std::memcpy(b + length, L"\\System", 8 * sizeof(wchar_t));
    if (!add_wide(places.dirs, b, length + 7) || !add_wide(places.dirs, b, length))
      return false;
  }
  places.system_end = places.dirs.count();
  // SetDllDirectory's directory, where one is set, takes the current
  // directory's place.
  length = GetDllDirectoryW(units, b);
  if (length == 0 || length >= units)
    length = GetCurrentDirectoryW(units, b);
  if (length < units && !add_wide(places.dirs, b, length))
    return false;
  length = GetEnvironmentVariableW(L"PATH", b, units);
  if (length >= units)
    length = 0;
  for (UINT start = 0; start < length;) {
    UINT stop = start;
    while (stop < length && b[stop] != L';')
      ++stop;
    UINT first = start, last = stop;
    if (last - first >= 2 && b[first] == L'"' && b[last - 1] == L'"') {
      ++first;
      --last;
    }
    if (!add_wide(places.dirs, b + first, last - first))
      return false;
    start = stop + 1;
  }
  return true;
}

// Where the host finds the module `dll`: a new path (rt_free), or null.
char *find_module(const char *dll, const SearchPlaces &places, bool &system) noexcept {
  system = false;
  if (last_dir_separator(dll) != nullptr)
    return is_file(dll) ? copy_of(dll) : nullptr;
  for (std::size_t i = 0; i < places.dirs.count(); ++i) {
    const char *dir = places.dirs.at(i);
    const std::size_t length = std::strlen(dir) + std::strlen(dll) + 2;
    auto *path = static_cast<char *>(rt_malloc(length));
    if (path == nullptr)
      return nullptr;
    const bool separated =
        dir[0] != '\0' && (dir[std::strlen(dir) - 1] == '\\' || dir[std::strlen(dir) - 1] == '/');
    std::snprintf(path, length, "%s%s%s", dir, separated ? "" : "\\", dll);
    if (is_file(path)) {
      system = i >= places.system_begin && i < places.system_end;
      return path;
    }
    rt_free(path);
  }
  return nullptr;
}

// Satisfied without a file: a module loaded already (under its base name,
// as the host matches it), or an API set, which the host resolves itself.
bool met_without_a_file(const char *dll) noexcept {
  if (_strnicmp(dll, "api-ms-", 7) == 0 || _strnicmp(dll, "ext-ms-", 7) == 0)
    return true;
  const ShortWideText wide(dll);
  return wide && GetModuleHandleW(wide.get()) != nullptr;
}

struct Search {
  const SearchPlaces &places;
  TextList visited;
  const char *chain[deepest + 1];
  char *out;
  std::size_t size;
};

// True when the module at `path` (the chain's `depth`-th) cannot load for a
// missing import, with the chain written.
bool misses_an_import(const char *path, int depth, Search &search) noexcept {
  TextList imports;
  {
    readers::FileSource source;
    if (!source.open(path))
      return false;
    readers::PeFile pe(source);
    readers::ReadFailure failure;
    auto add = [](const char *dll, void *data) {
      return static_cast<TextList *>(data)->add(dll) ? 0 : 1;
    };
    if (!pe.open(failure) || readers::walk_pe_imports(pe, add, &imports, failure) != 0)
      return false;
  }
  for (std::size_t i = 0; i < imports.count(); ++i) {
    const char *dll = imports.at(i);
    if (met_without_a_file(dll))
      continue;
    search.chain[depth] = dll;
    bool system = false;
    owned<char> found(find_module(dll, search.places, system));
    if (!found) {
      int written = std::snprintf(search.out, search.size, "it imports %s", search.chain[0]);
      for (int level = 1; level <= depth && written >= 0; ++level)
        written += std::snprintf(search.out + written,
                                 static_cast<std::size_t>(written) < search.size
                                     ? search.size - static_cast<std::size_t>(written)
                                     : 0,
                                 ", which imports %s", search.chain[level]);
      if (written >= 0 && static_cast<std::size_t>(written) < search.size)
        std::snprintf(search.out + written, search.size - static_cast<std::size_t>(written),
                      ", which is in none of the places the host searches");
      return true;
    }
    if (system || depth + 1 > deepest || search.visited.count() >= most_modules)
      continue;
    bool seen = false;
    for (std::size_t v = 0; v < search.visited.count() && !seen; ++v)
      seen = same_file_name(search.visited.at(v), dll);
    if (seen || !search.visited.add(dll))
      continue;
    if (misses_an_import(found.get(), depth + 1, search))
      return true;
  }
  return false;
}

} // namespace

bool explain_missing_import(const char *name, bool altered_search, char *out,
                            std::size_t size) noexcept {
  if (size == 0)
    return false;
  out[0] = '\0';
  const DWORD code = GetLastError();
  SearchPlaces places;
  bool missing = false;
  if (search_places(name, altered_search, places)) {
    owned<char> module;
    if (altered_search || last_dir_separator(name) != nullptr) {
      module.reset(copy_of(name));
    } else {
      // The host adds ".dll" to a bare name without an extension.
      const char *dot = std::strrchr(name, '.');
      owned<char> full(static_cast<char *>(rt_malloc(std::strlen(name) + 5)));
      if (full) {
        std::strcpy(full.get(), name);
        if (dot == nullptr)
          std::strcat(full.get(), ".dll");
        bool system = false;
        module.reset(find_module(full.get(), places, system));
      }
    }
    Search search{places, {}, {}, out, size};
    missing = module && misses_an_import(module.get(), 0, search);
  }
  if (!missing)
    out[0] = '\0';
  SetLastError(code);
  return missing;
}

} // namespace vemi
