// The host loader's configuration (ld.so.conf): the directories it searches
// besides its defaults.
#pragma once

#include "location/path_builder.hpp"

namespace vemi {

// Reads the configuration file `path`: directories (separated by blanks, ':'
// or ','), '#' comments, "include" lines whose glob patterns name more such
// files (a relative pattern is taken from the including file's directory;
// a file already read is not read again) and "hwcap" lines, which name no
// directory. The result is a new path list of the directories in the order
// read, followed by those of the path list `defaults` it did not name, each
// once; not ok when `path` is no readable regular file or memory runs out
// (no error set).
BuiltPathList read_loader_config(const char *path, const char *defaults) noexcept;

} // namespace vemi
