// Resolution: where a name given to an open would come from (the program, an
// open handle, a preloaded copy, the path as given, a directory of the search
// lists, or a descriptor and one of its places). Nothing here loads a module:
// the open driver and the descriptor branch load what these steps find, and
// a reader of modules can take the same steps without loading. The open's
// observer hears each step where it happens.
#pragma once

#include <climits>
#include <cstdio>

#include "foundation/function_ref.hpp"
#include "foundation/memory.hpp"
#include "location/descriptor_reader.hpp"
#include "location/dir_search.hpp"
#include "vemi.h"

namespace vemi {

// The names one attempt of an open works with.
struct WorkingNames {
  owned_str attempt;               // the name as given, the extension appended
  owned_str canonical;             // its normal form
  owned_str dir;                   // the directory part of `canonical`; null without one
  const char *base_name = nullptr; // what follows the directory part, inside `canonical`
  const char *extension = nullptr; // base_name's last '.' on, or its end
  owned_str module_name;           // the base name up to `extension`, made an identifier

  // Only names without a directory part have a preloaded copy and are searched.
  bool has_dir() const noexcept { return dir != nullptr; }
  bool names_descriptor() const noexcept;
};

// Builds the working names of `filename` with `ext` (may be null) appended,
// and reports the attempt. False with the error set when out of memory, or
// with "file not found" when the name ends in a directory.
bool make_working_names(const char *filename, const char *ext, WorkingNames &names) noexcept;

// False, with "file not found" and a detail, when `filename` with `ext`
// (may be null) appended is longer than any path of the host.
bool name_fits(const char *filename, const char *ext) noexcept;

// The module name of `path`, a name that opens as given (opens_as_given)
// whose last '/' is followed by its base name; empty when out of memory.
owned_str module_name_of_path(const char *path) noexcept;

// True for a descriptor or module file name (versioned ones included): the
// extension trial takes it as given.
bool ends_in_known_extension(const char *filename) noexcept;

// True when an open of `filename` hands it to the trial unchanged: a path
// with a directory part that is its own normal form and names no descriptor.
bool opens_as_given(const char *filename) noexcept;

// The name under which the preloaded-symbol loader knows `module_name`;
// empty when out of memory.
owned_str make_archive_name(const char *module_name) noexcept;

// Looks for `base_name` in the lists of the standard search order (skipping
// those that are not set, reporting each), handing the candidates to
// `worker` as foreach_dirinpath does. True when a list reported a find.
bool search_module_file(const char *base_name, search_worker_fn worker) noexcept;

// A candidate of the module file search: reported, then tested for being a
// regular file that can be read.
bool readable_module_candidate(const char *filename) noexcept;

// For a module file named by path: true, with "can't open the module" and a
// detail saying what it is, when the name stands for something that exists
// but is not a regular file (a directory, a FIFO, a device), which no loader
// is then shown. False for a regular file and for a name that is not there.
bool refuse_non_regular(const char *filename) noexcept;
void refuse_file_kind(const char *filename, FileKind kind) noexcept;

// Names of this length or longer are no file's (PATH_MAX counts the NUL):
// they end as "file not found" before the host sees them.
inline constexpr std::size_t longest_path = PATH_MAX;

// The descriptor of the attempt: `attempt_name` itself when the name has a
// directory part (`dir` non-null), else the first readable file of the
// standard search order, whose directory is stored in `dir`. Reports the
// search and its end. Null, with "file not found" set, when there is none.
std::FILE *locate_descriptor(const char *attempt_name, owned_str &dir,
                             const char *base_name) noexcept;

// Reads the descriptor `file` into `values` and reports what was read. False
// when it could not be parsed, with the error set (a reader that set none
// leaves "file not found"); true leaves the error as it was.
// `path` names the file in the detail of a descriptor that cannot be read
// ("can't open the module", or "internal buffer overflow" for a line too long).
// `dirname` '/' `name`, a trailing '/' of dirname dropped; null without memory.
owned_str join_dir(const char *dirname, const char *name) noexcept;

bool read_descriptor(std::FILE *file, DescriptorValues &values,
                     const char *path = nullptr) noexcept;

// One place where a descriptor's module may be: the preloaded copy, or the
// file `prefix` '/' `dirname` '/' `dlname` (without the prefix when null).
struct ModulePlace {
  enum class Kind { preloaded_copy, installed, build_dir, descriptor_dir };
  Kind kind;
  const qx_dlvtable *loader; // the one loader to ask, or null for all
  const char *prefix;
  const char *dirname;
  const char *dlname; // for the preloaded copy, the archive name
};

// The file name of a place that is not the preloaded copy; empty when out of memory.
owned_str module_place_path(const ModulePlace &place) noexcept;

// Hands the places of a descriptor's module, in the order they are tried,
// to `take` until it accepts one. `dir` is the descriptor's directory (may
// be null). True when a place was accepted.
bool for_each_module_place(const char *dir, const DescriptorValues &values,
                           FunctionRef<bool(const ModulePlace &)> take) noexcept;

} // namespace vemi
