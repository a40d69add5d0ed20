// The host loader's configuration (ld.so.conf): the directories it searches
// besides its defaults.
#pragma once

namespace vemi {

// Reads the configuration file `path`: directories (separated by blanks, ':'
// or ','), '#' comments, "include" lines whose glob patterns name more such
// files (a relative pattern is taken from the including file's directory;
// a file already read is not read again) and "hwcap" lines, which name no
// directory. Stores in *plist a new path list (rt_free) of the directories in
// the order read, followed by those of the path list `defaults` it did not
// name, each once. 0, or 1 when `path` is no readable regular file or memory
// runs out (nothing stored, no error set).
int read_loader_config(const char *path, const char *defaults, char **plist) noexcept;

} // namespace vemi
