/* Checks shared by the test programs. */
#ifndef COMMON_H
#define COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vemi.h>

/* CHECK prints the failed condition with any pending library message, then exits with status 1.
   The two helpers return null when they find nothing, so a test can CHECK for absence as well as
   presence. The do and while wrapper makes the macro a single statement, which keeps it usable in
   an if without braces. */
#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      const char *error_ = qx_dlerror();                                                           \
      fprintf(stderr, "%s:%d: %s failed (%s)\n", __FILE__, __LINE__, #condition,                   \
              error_ != NULL ? error_ : "no error pending");                                       \
      exit(1);                                                                                     \
    }                                                                                              \
  } while (0)

typedef int int_fn(void);

/* A function symbol of a module, or a null pointer. */
static inline int_fn *function(qx_dlhandle *handle, const char *name) {
  void *address = qx_dlsym(handle, name);
  int_fn *result = NULL;
  /* ISO C defines no conversion from an object pointer to a function pointer, so the address is
     copied as bytes. */
  if (address != NULL)
    memcpy(&result, &address, sizeof result);
  return result;
}

/* The handle of the open module with that module name, or null. */
static inline qx_dlhandle *open_module_named(const char *name) {
  qx_dlinterface_id *all = qx_dlinterface_register("modules test", NULL);
  qx_dlhandle *handle;
  CHECK(all != NULL);
  handle = qx_dlhandle_fetch(all, name);
  /* The id serves this one lookup and is freed before the return, so repeated calls do not pile up
     registrations. */
  qx_dlinterface_free(all);
  return handle;
}

#endif
