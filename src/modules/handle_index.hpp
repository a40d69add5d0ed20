// An index of the open handles, by file name and by address, kept in step
// with the open list so that the duplicate test of an open and the check of
// a handle given to a close cost a small constant, however many handles are
// open: the index grows with the list.
#pragma once

#include "vemi.h"

namespace vemi {

// Links a new handle at the head of the open list.
void link_open_handle(qx_dlhandle *handle) noexcept;
// Takes a handle off the open list (it must be on it).
void unlink_open_handle(qx_dlhandle *handle) noexcept;
// Takes every handle off the open list, leaving it empty.
void clear_open_handles() noexcept;

// The open handle whose file name equals `filename` (null: the program), or null.
qx_dlhandle *find_open_handle(const char *filename) noexcept;
// True when `handle` is on the open list. Never reads through `handle`.
bool is_open_handle(const qx_dlhandle *handle) noexcept;

// The number of slots of the index's table; 0 while the list is walked
// instead (nothing open, or no memory for a table large enough).
unsigned open_handle_index_capacity() noexcept;

} // namespace vemi
