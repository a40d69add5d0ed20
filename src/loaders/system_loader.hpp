// The system dynamic loader "qx_dlopen" is one loader record on every host;
// what it calls is the host's: each host family defines these three
// (loaders/dlopen_loader.cpp on POSIX hosts, host/windows/library_loader.cpp
// on Windows), and loaders/system_loader.cpp builds the record around them.
#pragma once

#include "vemi.h"

namespace vemi::system_loader {

qx_module open_with_host(qx_user_data, const char *filename, qx_dladvise *advise);
int close_with_host(qx_user_data, qx_module module);
void *find_with_host(qx_user_data, qx_module module, const char *name);

} // namespace vemi::system_loader
