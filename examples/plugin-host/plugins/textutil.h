/* A helper module that other modules link against. */
#ifndef PLUGIN_HOST_TEXTUTIL_H
#define PLUGIN_HOST_TEXTUTIL_H

#include <stddef.h>

/* Copies `text` into `out` (of `size` bytes) in capitals and returns `out`. */
char *textutil_shout(const char *text, char *out, size_t size);

#endif
