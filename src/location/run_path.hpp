// A run path as the host's loader reads it for a program.
#pragma once

#include "foundation/memory.hpp"
#include "location/path_builder.hpp"

namespace vemi {

// What the tokens of a run path stand for. A null member makes every entry
// that uses its token go.
struct RunPathTokens {
  const char *origin;   // $ORIGIN: the program's directory
  const char *platform; // $PLATFORM: the host's platform name
  bool secure;          // secure execution: entries with $ORIGIN go
};

// Expands the ':' separated `raw` into a new path list (null when no entry
// is left). $NAME and ${NAME} are tokens when NAME is ORIGIN,
// PLATFORM or LIB and, without braces, no letter, digit or '_' follows; any
// other '$' is kept as it is. Entries go when they are empty, when they use
// $LIB (whose value the host's C library fixed when it was built) or a token
// without a value, and when their expansion holds ':'. Each directory is kept
// once. Not ok when out of memory.
BuiltPathList expand_run_path(const char *raw, const RunPathTokens &tokens) noexcept;

// True when `text` holds $ORIGIN or ${ORIGIN}, read as expand_run_path reads them.
bool mentions_origin(const char *text) noexcept;

// `text` with every $ORIGIN and ${ORIGIN} replaced by `origin` (a
// descriptor's own directory), in a new string from qx__malloc; empty when
// out of memory. With a null `origin` the text is copied as it is.
owned_str expand_origin(const char *text, const char *origin) noexcept;

} // namespace vemi
