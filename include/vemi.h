/* vemi: load modules and plug-ins at run time, look up their symbols and
   unload them, with the same calls whatever the host offers.

   The whole public interface of the library. Compiles as C99 and as C++.

   Threads. The library starts no threads of its own. Built as it comes, it
   keeps all of its state (open handles, loaders, preloaded tables, search
   path, last error) for the whole process, and a program calls it from one
   thread at a time.

   Built with the CMake option VEMI_THREAD_SAFE, it may be called from any
   thread at any time:
   - Every call holds one lock for the whole process while it works on the
     library's state, so calls run one after another. The lock is recursive:
     loaders, filters and map functions of handle walks, enumeration
     callbacks, preload callbacks and init entries, and the constructors and
     destructors of the modules it loads, may call the library again on the
     same thread.
   - The last-error message belongs to the calling thread. qx_dlerror,
     qx__get_last_error, qx__set_last_error, qx_dlseterror and every failure
     of a call read or set that thread's own message only: a failure on one
     thread never replaces, hides or clears the message another thread is
     about to read. Messages of the host's loader are copied for the thread
     that met them. A thread's storage is allocated on its first failure
     and freed when it ends (or when the library is unloaded); a thread
     that never fails costs nothing. Registered messages (qx_dladderror)
     and their codes are shared by every thread.
   The one rule: code that the library runs (the callbacks, loaders and
   module constructors and destructors above) must not wait for another
   thread that is itself inside the library, since that thread waits for the
   lock the waiting code holds. The same goes for a module constructor or
   destructor that calls the library when the program loads or unloads the
   module with dlopen or dlclose directly: the host's loader holds its own
   lock while it runs them, and a thread inside the library may be waiting
   for it. Open such modules through the library.
   What the calls hand out stays shared, and using it across threads is the
   program's to order, as for any shared object: a handle must stay open
   while any thread passes it to a call or walks on from it with
   qx_dlhandle_iterate; an interface key must not be freed while another
   thread uses it; the qx_dlinfo block of a handle (whose reference count
   other threads' opens and closes change), loader records and the cursors
   of qx_dlloader_next, and the string that qx_dlgetsearchpath returns (the
   position given to qx_dlinsertsearchdir points into it) are read without
   the lock, and stay valid and unchanged only while no other thread opens
   or closes that module, changes the loaders or changes the search path. */
/* clang-format off */
#ifndef VEMI_H
#define VEMI_H

#include <stddef.h>
#include <stdint.h>

#include "vemi/config.h"

#if defined(QX_BUILDING_VEMI) && defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ------------------------------------------------------------ */

enum {
  QX_ERROR_UNKNOWN = 0, QX_ERROR_DLOPEN_NOT_SUPPORTED, QX_ERROR_INVALID_LOADER,
  QX_ERROR_INIT_LOADER, QX_ERROR_REMOVE_LOADER, QX_ERROR_FILE_NOT_FOUND,
  QX_ERROR_DEPLIB_NOT_FOUND, QX_ERROR_NO_SYMBOLS, QX_ERROR_CANNOT_OPEN,
  QX_ERROR_CANNOT_CLOSE, QX_ERROR_SYMBOL_NOT_FOUND, QX_ERROR_NO_MEMORY,
  QX_ERROR_INVALID_HANDLE, QX_ERROR_BUFFER_OVERFLOW, QX_ERROR_INVALID_ERRORCODE,
  QX_ERROR_SHUTDOWN, QX_ERROR_CLOSE_RESIDENT_MODULE, QX_ERROR_CODE_WITHDRAWN,
  QX_ERROR_INVALID_POSITION, QX_ERROR_CONFLICTING_FLAGS,
  QX_ERROR_MAX /* 20 */
};

/* Returns the pending error message and clears it; null when none is pending. */
/* "MAJOR.MINOR.PATCH" of the running library, static storage. (1.1) */
QX_API const char *qx_dlversion(void);

QX_API const char *qx_dlerror(void);
/* Registers a message of the caller's (kept by pointer, never copied) under a
   new code, 20 upward; -1 when out of memory. */
QX_API int         qx_dladderror(const char *diagnostic);
/* Makes the message of a code the pending error; 1 for an unknown code. */
QX_API int         qx_dlseterror(int errorcode);
QX_API const char *qx__error_string(int errorcode);
QX_API const char *qx__get_last_error(void);
QX_API const char *qx__set_last_error(const char *errormsg);

/* ---- Memory ------------------------------------------------------------ */

QX_API void *qx__malloc(size_t n);
QX_API void *qx__zalloc(size_t n);
QX_API void *qx__realloc(void *mem, size_t n);
QX_API void *qx__memdup(const void *mem, size_t n);
QX_API char *qx__strdup(const char *string);
QX_API void  qx__alloc_die_callback(void);
QX_API void  qx__alloc_die(void); /* the same entry point, a second exported name */

/* ---- List -------------------------------------------------------------- */

typedef struct qx__slist {
  struct qx__slist *next;
  const void       *userdata;
} qx__slist;
typedef void *qx__slist_callback(qx__slist *item, void *userdata);
typedef int   qx__slist_compare(const qx__slist *item1, const qx__slist *item2, void *userdata);

QX_API qx__slist *qx__slist_delete (qx__slist *head, void (*delete_fct)(void *item));
QX_API void      *qx__slist_remove (qx__slist **phead, qx__slist_callback *find, void *matchdata);
QX_API void      *qx__slist_find   (qx__slist *slist, qx__slist_callback *find, void *matchdata);
QX_API qx__slist *qx__slist_concat (qx__slist *head, qx__slist *tail);
QX_API qx__slist *qx__slist_cons   (qx__slist *item, qx__slist *slist);
QX_API qx__slist *qx__slist_tail   (qx__slist *slist);
QX_API qx__slist *qx__slist_nth    (qx__slist *slist, size_t n);
QX_API size_t     qx__slist_length (qx__slist *slist);
QX_API qx__slist *qx__slist_reverse(qx__slist *slist);
QX_API void      *qx__slist_foreach(qx__slist *slist, qx__slist_callback *foreach, void *userdata);
QX_API qx__slist *qx__slist_sort   (qx__slist *slist, qx__slist_compare *compare, void *userdata);
QX_API qx__slist *qx__slist_box    (const void *userdata);
QX_API void      *qx__slist_unbox  (qx__slist *item);

/* ---- Loaders ----------------------------------------------------------- */

typedef void *qx_user_data;
typedef void *qx_module;
typedef struct qx_dladvise qx_dladvise;            /* see Advice */
typedef struct qx_dlhandle qx_dlhandle;            /* opaque */

typedef qx_module qx_module_open  (qx_user_data data, const char *filename, qx_dladvise *advise);
typedef int       qx_module_close (qx_user_data data, qx_module module);
typedef void     *qx_find_sym     (qx_user_data data, qx_module module, const char *symbolname);
typedef int       qx_dlloader_init(qx_user_data data);
typedef int       qx_dlloader_exit(qx_user_data data);

#ifdef __cplusplus
enum qx_dlloader_priority : int { QX_DLLOADER_PREPEND = 0, QX_DLLOADER_APPEND = 1 };
#else
enum qx_dlloader_priority { QX_DLLOADER_PREPEND = 0, QX_DLLOADER_APPEND = 1 };
#endif
typedef enum qx_dlloader_priority qx_dlloader_priority;
/* 32 bits either way. In C++ the fixed underlying type makes every int a valid
   value, so the library can read and refuse a record whose priority is 2 or -1
   without undefined behaviour. */

typedef struct {
  const char           *name;
  const char           *sym_prefix;
  qx_module_open       *module_open;
  qx_module_close      *module_close;
  qx_find_sym          *find_sym;
  qx_dlloader_init     *loader_init;
  qx_dlloader_exit     *loader_exit;
  qx_user_data          loader_data;
  qx_dlloader_priority  priority;
} qx_dlvtable;

typedef void *qx_dlloader;                         /* registry cursor, opaque */
typedef const qx_dlvtable *qx_get_vtable_fn(qx_user_data loader_data);

QX_API int                qx_dlloader_add   (const qx_dlvtable *vtable);
QX_API qx_dlloader        qx_dlloader_next  (qx_dlloader loader);
QX_API const qx_dlvtable *qx_dlloader_get   (qx_dlloader loader);
QX_API const qx_dlvtable *qx_dlloader_find  (const char *name);
QX_API qx_dlvtable       *qx_dlloader_remove(const char *name);

QX_API const qx_dlvtable *preopen_QXX_get_vtable(qx_user_data loader_data);
QX_API const qx_dlvtable *dlopen_QXX_get_vtable (qx_user_data loader_data);

/* ---- Preloaded tables -------------------------------------------------- */

typedef struct {
  const char *name;
  void       *address;
} qx_dlsymlist;
typedef int qx_dlpreload_callback_func(qx_dlhandle *handle);

/* A table is kept by pointer, never copied: it must stay alive, and must not
   change, while it is registered (its "@INIT@" function may still fill it in). */
QX_API int qx_dlpreload        (const qx_dlsymlist *preloaded);
QX_API int qx_dlpreload_default(const qx_dlsymlist *preloaded);
QX_API int qx_dlpreload_open   (const char *originator, qx_dlpreload_callback_func *func);

QX_API extern const qx_dlsymlist qx_vemi_QXX_preloaded_symbols[];

/* ---- Lifecycle, handles, opening, symbols ------------------------------ */

QX_API int qx_dlinit(void);
QX_API int qx_dlexit(void);

typedef struct {
  char         *filename;
  char         *name;
  int           ref_count;           /* 32-bit */
  unsigned int  is_resident  : 1;    /* bit 0 */
  unsigned int  is_symglobal : 1;    /* bit 1 */
  unsigned int  is_symlocal  : 1;    /* bit 2 */
} qx_dlinfo;

QX_API int              qx_dlclose       (qx_dlhandle *handle);
QX_API int              qx_dlmakeresident(qx_dlhandle *handle);
QX_API int              qx_dlisresident  (qx_dlhandle *handle);
QX_API const qx_dlinfo *qx_dlgetinfo     (qx_dlhandle *handle);

QX_API qx_dlhandle *qx_dlopen      (const char *filename);
QX_API qx_dlhandle *qx_dlopenext   (const char *filename);
QX_API qx_dlhandle *qx_dlopenadvise(const char *filename, qx_dladvise *advise);

QX_API void *qx_dlsym(qx_dlhandle *handle, const char *name);

/* ---- Advice ------------------------------------------------------------ */

/* The record is public so that loaders can read it; callers create it only
   with qx_dladvise_init. */
struct qx_dladvise {                 /* one 32-bit flag word */
  unsigned int try_ext          : 1; /* bit 0 */
  unsigned int is_resident      : 1; /* bit 1 */
  unsigned int is_symglobal     : 1; /* bit 2 */
  unsigned int is_symlocal      : 1; /* bit 3 */
  unsigned int try_preload_only : 1; /* bit 4 */
  unsigned int bind_now         : 1; /* bit 5: resolve every symbol at open (1.1) */
  unsigned int no_delete        : 1; /* bit 6: keep the code mapped after the last close (1.1) */
  unsigned int no_load          : 1; /* bit 7: open only what the process has loaded already (1.1) */
  unsigned int deep_bind        : 1; /* bit 8: the module's own symbols before the program's (1.1) */
  unsigned int                  : 22;
  unsigned int has_tail         : 1; /* bit 31: set by qx_dladvise_init; members follow the flag word */
  /* members after the flag word, read only when has_tail is set */
};
QX_API int qx_dladvise_init    (qx_dladvise **padvise);
QX_API int qx_dladvise_destroy (qx_dladvise **padvise);
QX_API int qx_dladvise_ext     (qx_dladvise **padvise);
QX_API int qx_dladvise_resident(qx_dladvise **padvise);
QX_API int qx_dladvise_global  (qx_dladvise **padvise);
QX_API int qx_dladvise_local   (qx_dladvise **padvise);
QX_API int qx_dladvise_preload (qx_dladvise **padvise);

/* ---- Caller data and iteration ----------------------------------------- */

/* A walk over the open handles (qx_dlhandle_iterate, qx_dlhandle_fetch,
   qx_dlhandle_map) must not close handles while it runs, neither in the
   filter nor in the map function: a close may release further handles (the
   modules the closed one depended on), including the one the walk visits next. */
typedef struct qx_dlinterface_id qx_dlinterface_id;   /* opaque */
typedef int qx_dlhandle_interface(qx_dlhandle *handle, const char *id_string);

QX_API qx_dlinterface_id *qx_dlinterface_register(const char *id_string, qx_dlhandle_interface *iface);
QX_API void               qx_dlinterface_free    (qx_dlinterface_id *key);
QX_API void              *qx_dlcaller_set_data   (qx_dlinterface_id *key, qx_dlhandle *handle, void *data);
QX_API void              *qx_dlcaller_get_data   (qx_dlinterface_id *key, qx_dlhandle *handle);
QX_API qx_dlhandle       *qx_dlhandle_iterate    (qx_dlinterface_id *iface, qx_dlhandle *place);
QX_API qx_dlhandle       *qx_dlhandle_fetch      (qx_dlinterface_id *iface, const char *module_name);
QX_API int                qx_dlhandle_map        (qx_dlinterface_id *iface,
                                                  int (*func)(qx_dlhandle *handle, void *data), void *data);

/* ---- Search path and enumeration --------------------------------------- */

QX_API int         qx_dladdsearchdir   (const char *search_dir);
QX_API int         qx_dlinsertsearchdir(const char *before, const char *search_dir);
QX_API int         qx_dlsetsearchpath  (const char *search_path);
QX_API const char *qx_dlgetsearchpath  (void);

QX_API int qx_dlforeachfile(const char *search_path,
                            int (*func)(const char *filename, void *data), void *data);

/* ---- Module-local names ------------------------------------------------ */

/* So that one source of a module serves both loaded and preloaded:
   int QX_MODULE_SYMBOL(libfoo, bar)(void) defines libfoo_QXX_bar. */
#define QX_MODULE_SYMBOL(module, symbol) module##_QXX_##symbol

#ifdef __cplusplus
}
#endif

#endif /* VEMI_H */
