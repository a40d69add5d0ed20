/* libtextutil: a shared helper module, not a plug-in. It lies outside the
   plug-in directory; libgreet's descriptor names it, so that vemi opens it
   before libgreet. */
#include <ctype.h>

#include "textutil.h"

char *textutil_shout(const char *text, char *out, size_t size) {
  size_t i = 0;
  if (size == 0)
    return out;
  for (; text[i] != '\0' && i + 1 < size; ++i)
    out[i] = (char)toupper((unsigned char)text[i]);
  out[i] = '\0';
  return out;
}
