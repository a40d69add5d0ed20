// The search lists the host gives: the program's own run path, and the
// system path: under the native profile that of the host's loader
// configuration, elsewhere the one the host names (Windows: its system
// directory).
#pragma once

namespace vemi {

// Reads the program's run path and the host's system path into the
// library's state, at every start-up, so that the library follows the
// machine it runs on. A list that cannot be read, or that finds no memory,
// is left out (the run path) or falls back to the built-in one (the system
// path); nothing of it reaches the last error.
void read_host_paths() noexcept;
// Frees what read_host_paths read; the last shutdown calls it.
void forget_host_paths() noexcept;

// The program's run path, expanded; null when it has none, or outside a
// start-up and its shutdown.
const char *run_path_list() noexcept;

// The system path: the host's configuration once start-up has read it, else
// the built-in one.
const char *system_path_list() noexcept;

} // namespace vemi
