// The loader registry inside the library: the built-in loaders' names and records.
#pragma once

#include <cstddef>

#include "vemi.h"

namespace vemi {

inline constexpr const char preopen_loader_name[] = "qx_preopen";
inline constexpr const char dlopen_loader_name[] = "qx_dlopen";

// The first registry node, from the front, whose record has this name; null if none.
qx__slist *find_loader_node(const char *name) noexcept;

// The get-vtable step of a built-in loader, which has one record: allocated
// zero-filled on first use, filled from `model` (with `loader_data`) while it
// has no name, and refused with "loader initialization failed" when asked for
// again with other loader data. Null on failure.
const qx_dlvtable *built_in_record(qx_dlvtable *&record, const qx_dlvtable &model,
                                   qx_user_data loader_data) noexcept;

// Lookups of the built-in loaders without a message, for qx_dlsym's first,
// module-local attempt, whose failure it discards: the address, or null and
// nothing reported. A loader record is the system loader's (or the preloaded
// one's) when its find_sym is that loader's own.
bool is_system_find(qx_find_sym *find_sym) noexcept;

// Marks the module that the system dynamic loader opened from `filename` to
// stay mapped after its last close; false when the host cannot.
bool system_keep_mapped(const char *filename) noexcept;
// `name` has `length` bytes; `loader` is the handle's.
void *system_find_quietly(const qx_dlvtable *loader, qx_module module, const char *name,
                          std::size_t length) noexcept;
// The module's own definition of `name` (`length` bytes) where the system
// loader's lookup would return it, read without asking the host (it then
// leaves the host's error state as it was); null: ask.
void *system_find_own(const qx_dlvtable *loader, qx_module module, const char *name,
                      std::size_t length) noexcept;
// True when the host's dynamic loader holds a module under exactly this
// name: an open of it there matches the name and touches no file. False
// when it does not, or when the host cannot tell without opening the file.
bool system_holds_by_name(const char *filename) noexcept;
bool is_preloaded_find(qx_find_sym *find_sym) noexcept;
void *preloaded_find_quietly(qx_module module, const char *name) noexcept;
// The preloaded loader's find_sym without its message: `found` tells a name
// that is there with a null address from one that is not.
void *preloaded_find(qx_module module, const char *name, bool &found) noexcept;

} // namespace vemi
