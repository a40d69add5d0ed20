// The library's own preloaded table, through which start-up reaches the
// system dynamic loader.
#include "vemi.h"

extern "C" const qx_dlsymlist qx_vemi_QXX_preloaded_symbols[] = {
    {"vemi", nullptr},
    {"dlopen.a", nullptr},
    {"dlopen_QXX_get_vtable", reinterpret_cast<void *>(&dlopen_QXX_get_vtable)},
    {nullptr, nullptr},
};
