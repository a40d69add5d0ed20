// The version of the running library, for programs that check what they got.
#include "vemi.h"

extern "C" const char *qx_dlversion(void) { return QX_VERSION_STRING; }
