// The directory search: one base name looked up in every directory of a path
// list, and the standard search order.
#pragma once

#include <cstdio>

#include "foundation/function_ref.hpp"
#include "foundation/memory.hpp"
#include "vemi.h"

namespace vemi {

// A worker: called with each candidate (a writable buffer of the driver's).
// 0 goes on, anything else ends the search.
using search_worker_fn = FunctionRef<int(char *filename)>;

// Calls `func` with directory '/' base_name for every directory of `path`
// (the directories themselves when base_name is null or empty). Returns the
// first non-zero worker result, else 0. A null or empty `path` sets "file not found".
int foreach_dirinpath(const char *path, const char *base_name, search_worker_fn func) noexcept;

// Worker: opens the first readable candidate that is a regular file as a
// text stream (see open_descriptor_file). `dir` receives the directory part
// (the old string is freed), `file` the stream (null when none opened). 0 not
// opened, 1 found, -1 found but no memory for the directory copy.
int find_file(char *filename, owned_str &dir, std::FILE *&file) noexcept;

// What a file name stands for once symbolic links are followed. Only a
// regular file counts as found: a directory or a device named like a module
// is passed over by a search, and a FIFO would block whoever opened it.
enum class FileKind {
  missing,
  regular,
  directory,
  fifo,
  character_device,
  block_device,
  socket,
  other
};

FileKind file_kind(const char *filename) noexcept;
FileKind file_kind_of_mode(unsigned mode) noexcept;
// "a directory", "a FIFO", ...: what a file that is not a regular one is.
const char *describe_file_kind(FileKind kind) noexcept;

// True when `filename` is a regular file (after links) that can be read: the
// test every module candidate of a search passes before a loader sees it.
bool is_readable_regular_file(const char *filename) noexcept;

// The built-in system path, searched last; under the native profile the
// fallback for when the host's loader configuration cannot be read.
inline constexpr const char sys_dlsearch_path[] = QX_SYS_SEARCH_PATH;

// The path lists of the standard search order, in that order.
enum : int {
  search_list_user = 0,        // the user search path
  search_list_library_var = 1, // QX_LIBRARY_PATH_VAR
  search_list_module_var = 2,  // QX_MODULE_PATH_VAR
  search_list_run_path = 3,    // the program's own run path
  search_list_system = 4,      // the system path
};
inline constexpr int search_list_count = 5;
// The list `index` of the standard order, read afresh; null when not set.
const char *search_list(int index) noexcept;

} // namespace vemi
