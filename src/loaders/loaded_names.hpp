// The names the host's dynamic loader can find: a filter over the symbol
// hash tables of every object it has loaded, which tells for certain that a
// lookup through a module would fail, without asking the host.
#pragma once

#include <cstddef>

#include "vemi.h"

namespace vemi {

// Counts a module the system loader opened; the filter takes in what the
// host loaded for it before it answers for a lookup again.
void note_system_open() noexcept;
void note_system_close() noexcept;

// False only when no object the host has loaded, and so no object in the
// scope of a lookup through `module` (a module the system loader opened),
// defines `name` (`length` bytes): the host's lookup of it there would fail.
// True whenever that cannot be known: the host is not one whose tables are
// read, an object has no hash table the filter can read, no memory, or the
// module is the first of its namespace (the program), whose scope grows.
bool host_may_define(qx_module module, const char *name, std::size_t length) noexcept;

// What can be told of the host's lookup of `name` (`length` bytes) through
// `module` (a module the system loader opened) without asking it: that it
// fails (host_may_define), or the module's own definition that it returns
// (host_own_definition); neither when that cannot be told.
struct HostAnswer {
  bool absent;
  void *address;
};
HostAnswer host_answer(qx_module module, const char *name, std::size_t length) noexcept;

// The address the host's lookup of `name` (`length` bytes) through `module`
// (a module the system loader opened) returns when the module itself defines
// the name plainly, read from the module's own tables; null when it does not
// or when that cannot be told without asking the host.
void *host_own_definition(qx_module module, const char *name, std::size_t length) noexcept;

// Frees the filter; the next lookup that needs it builds it again.
void forget_loaded_names() noexcept;

// For tests: whether the filter is built and covers every module opened so far.
bool loaded_names_ready() noexcept;

} // namespace vemi
