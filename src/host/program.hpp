// The running program as the host's loader sees it.
#pragma once

namespace vemi {

// The run path written in the program's file: its DT_RUNPATH, or its DT_RPATH
// when it has none; null when it has neither. The text lies in the program's
// loaded image and lasts as long as the process.
const char *program_run_path() noexcept;

// The directory of the program's file, as the host's loader expands $ORIGIN
// for it, in a new string (rt_free); null when it cannot be told.
char *program_directory() noexcept;

// The system path the host names at run time, as a path list in a new
// string (rt_free); null when it names none, and the built-in one is
// searched.
char *host_system_path() noexcept;

// The host's platform name, as the loader expands $PLATFORM; null when the
// kernel gives none.
const char *host_platform() noexcept;

} // namespace vemi
