/* vemi: load modules and plug-ins at run time, look up their symbols and
   unload them, with the same calls whatever the host offers.

   The whole public interface of the library. Compiles as C99 and as C++.

   Threads. The library starts no threads of its own. As it comes (the
   default build, QX_THREAD_SAFE 1 in vemi/config.h) it may be called from
   any thread at any time:
   - Every call holds one lock for the whole process while it works on the
     library's state, so calls run one after another. The lock is recursive:
     loaders, filters and map functions of handle walks, enumeration
     callbacks, preload callbacks and init entries, and the constructors and
     destructors of the modules it loads, may call the library again on the
     same thread. The calls on the last error (qx_dlerror,
     qx_dlerror_detail, qx__get_last_error, qx__set_last_error,
     qx__error_string) touch only the calling thread's own state and take
     no lock.
   - The last-error message and its detail belong to the calling thread.
     qx_dlerror, qx__get_last_error, qx__set_last_error, qx_dlseterror and
     every failure of a call read or set that thread's own message only: a
     failure on one thread never replaces, hides or clears the message
     another thread is about to read, and a program that serialises its
     calls itself and reads qx_dlerror on another thread gets that thread's
     message, not the failing one's. Messages of the host's loader are
     copied for the thread that met them. A thread's storage is allocated
     on its first need (when that allocation fails, the message is "not
     enough memory") and freed when the thread ends, or when the library is
     unloaded; a thread that never fails costs nothing, and nothing is
     reserved in any thread's stack. Registered messages (qx_dladderror) and
     their codes are shared by every thread.
   - fork: the library's fork handlers make a fork wait until no other
     thread is inside the library, so the child finds the state whole and
     the lock free; a fork from inside the library on the same thread (from
     a callback) goes ahead, and the child goes on where its parent was.
   Built with -DVEMI_THREAD_SAFE=OFF (QX_THREAD_SAFE 0), the library takes
   no lock and keeps one last error for the whole process, and a program
   calls it from one thread at a time.
   The one rule: code that the library runs (the callbacks, loaders and
   module constructors and destructors above) must not wait for another
   thread that is itself inside the library, since that thread waits for the
   lock the waiting code holds. The same goes for a module constructor or
   destructor that calls the library when the program loads or unloads the
   module with dlopen or dlclose directly: the host's loader holds its own
   lock while it runs them, and a thread inside the library may be waiting
   for it. Open such modules through the library. The rule covers fork: a
   thread that forks is inside the library while its fork waits for the
   lock, so code the library runs must not wait for a thread that may be
   forking.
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
/**
 * @file vemi.h
 * @brief The public C interface of vemi: opening modules, looking up their
 * symbols, closing them, and everything around it.
 *
 * Conventions that hold for every call unless its entry says otherwise:
 * - Failure is a return value (a non-zero count, -1 or a null pointer) plus
 *   the pending error message, which qx_dlerror() reads and clears. A call
 *   that succeeds leaves the pending message as it found it.
 * - Message texts are constant: the library's own table, a caller's text
 *   registered with qx_dladderror(), or the library's copy of a host message.
 *   None is the caller's to free.
 * - Callbacks return 0 to go on and non-zero to stop; the first non-zero
 *   value is passed up unchanged.
 * - A precondition that a call states as "must not be null" is checked by an
 *   assertion that prints the expression and stops the process: it catches
 *   misuse, not ordinary input.
 * - Memory the library hands out belongs to it unless the entry says the
 *   caller frees it, and then with free().
 */
/* clang-format off */
#ifndef VEMI_H
#define VEMI_H

#include <stddef.h>
#include <stdint.h>

#include "vemi/config.h"

/** Marks the public functions: exported from the shared library, which
 *  hides everything else. */
#if defined(QX_BUILDING_VEMI) && defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ------------------------------------------------------------ */

/** @name Errors
 *  One pending message per process (per thread in the thread-safe build);
 *  codes 0 to 19 are built in, codes from 20 up are registered by callers.
 *  @{ */

/** The built-in error codes; the message of each is qx__error_string(code).
 *  QX_ERROR_MAX (20) is their number and the first code qx_dladderror()
 *  hands out. */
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

/** The version of the running library, "MAJOR.MINOR.PATCH" (compare with
 *  QX_VERSION_STRING of the header a program was built with).
 *  @return static storage, never null. Sets no error. @since 1.1 */
QX_API const char *qx_dlversion(void);

/** Takes the pending error message: returns it and clears it.
 *  @return the message, or null when none is pending. A table message or a
 *  registered one lives for the process. The library's copy of a host
 *  message is at most 1023 bytes (a longer text keeps its start and ends in
 *  "...") and stays valid until 256 more host failures of the same thread;
 *  failures the library throws away itself (the module-local attempt of a
 *  lookup, a loader's answer that another replaces) do not count, and a
 *  pending copy reads the same after any number of successful calls. */
QX_API const char *qx_dlerror(void);
/** Explains the pending message, or, once qx_dlerror() has cleared it, the
 *  message qx_dlerror() last returned. A failed open explains itself with one
 *  line per candidate in the order tried (the path, what was found there and
 *  each loader's answer), then one line with the cause; other failures where
 *  there is more to say than the message. The candidates a search passed over
 *  are looked at again when the open fails, so a search list or a file that
 *  changed during the open shows as it is then. Lines are separated by '\n', with no
 *  trailing newline; at most 16 KiB, the rest replaced by a last line
 *  "... N more". Whenever the pending error is set, its detail is set with
 *  it; a call that restores a saved error restores its detail too.
 *  @return the detail, or null when the message has no explanation. The text
 *  is the calling thread's and stays valid until that thread's pending error
 *  next changes. @since 1.1 */
QX_API const char *qx_dlerror_detail(void);
/** Registers a message of the caller's under a new code.
 *  @param diagnostic the text; must not be null. Kept by pointer, never
 *         copied: it must stay alive while the code may be set.
 *  @return the new code (20 for the first registration, then 21, ...), or -1
 *          when out of memory (the out-of-memory hook has reported it). */
QX_API int         qx_dladderror(const char *diagnostic);
/** Makes the message of a code the pending error.
 *  @param errorcode a built-in code (0 to 19) or one from qx_dladderror().
 *  @return 0; 1 for a code below 0 or not yet handed out, which makes
 *          "invalid errorcode" pending instead. */
QX_API int         qx_dlseterror(int errorcode);
/** The message of a built-in code, always at the same address, so that the
 *  pending message can be compared with it as a pointer.
 *  @param errorcode 0 to 19 (asserted). @return never null; sets no error. */
QX_API const char *qx__error_string(int errorcode);
/** The pending error message, left pending. @return the message or null. */
QX_API const char *qx__get_last_error(void);
/** Sets the pending error message (null clears it) without copying it.
 *  @param errormsg constant text that outlives its time as the message.
 *  @return @p errormsg. */
QX_API const char *qx__set_last_error(const char *errormsg);
/** @} */

/* ---- Memory ------------------------------------------------------------ */

/** @name Memory helpers
 *  The allocator the library uses. On failure each calls the out-of-memory
 *  hook and returns null: before the first qx_dlinit() the hook writes "Out
 *  of memory." to standard error and ends the process with status 1; from
 *  then on it makes "not enough memory" the pending error. Blocks belong to
 *  the caller, who frees them with free().
 *  @{ */

/** malloc() of @p n bytes. @return the block, or null. */
QX_API void *qx__malloc(size_t n);
/** calloc() of @p n bytes, zero-filled. @return the block, or null. */
QX_API void *qx__zalloc(size_t n);
/** realloc() of @p mem (may be null) to @p n bytes. @return the block, or
 *  null, in which case @p mem is untouched and still the caller's. */
QX_API void *qx__realloc(void *mem, size_t n);
/** A new block holding a copy of @p n bytes from @p mem. @return the block, or null. */
QX_API void *qx__memdup(const void *mem, size_t n);
/** A copy of a NUL-terminated string. @param string must not be null.
 *  @return the copy, or null. */
QX_API char *qx__strdup(const char *string);
/** Makes "not enough memory" the pending error; the hook that qx_dlinit()
 *  installs. Allocates nothing. */
QX_API void  qx__alloc_die_callback(void);
/** The same entry point as qx__alloc_die_callback(), under a second name. */
QX_API void  qx__alloc_die(void);
/** @} */

/* ---- List -------------------------------------------------------------- */

/** @name Singly-linked list
 *  A list is a pointer to its first node; null is the empty list. Nodes are
 *  the caller's: only qx__slist_box() allocates one (with malloc(), without
 *  the out-of-memory hook) and only qx__slist_unbox() frees one. No call sets
 *  an error; none locks.
 *  @{ */

/** One node: the following node (null in the last) and the item it carries. */
typedef struct qx__slist {
  struct qx__slist *next;     /**< the following node, or null */
  const void       *userdata; /**< the item; never dereferenced by the list */
} qx__slist;
/** Called with a node and the caller's data; non-null means "this one" (or "stop"). */
typedef void *qx__slist_callback(qx__slist *item, void *userdata);
/** Greater than zero when @p item1 must come after @p item2. */
typedef int   qx__slist_compare(const qx__slist *item1, const qx__slist *item2, void *userdata);

/** Calls @p delete_fct (not null) with each node, reading next first, so the
 *  function may free the node. @return null. */
QX_API qx__slist *qx__slist_delete (qx__slist *head, void (*delete_fct)(void *item));
/** Unlinks the first node for which @p find (not null) returns non-null; the
 *  head variable @p phead points to is updated when that is the first node.
 *  @return that result (not the node, unless @p find returns it), or null. */
QX_API void      *qx__slist_remove (qx__slist **phead, qx__slist_callback *find, void *matchdata);
/** @return the first non-null result of @p find (not null), or null. */
QX_API void      *qx__slist_find   (qx__slist *slist, qx__slist_callback *find, void *matchdata);
/** Appends @p tail to @p head. @return @p head, or @p tail when @p head is empty. */
QX_API qx__slist *qx__slist_concat (qx__slist *head, qx__slist *tail);
/** Puts @p item (whose next must be null) in front. @return @p item, or
 *  @p slist when @p item is null. */
QX_API qx__slist *qx__slist_cons   (qx__slist *item, qx__slist *slist);
/** @return the list without its first node; null for the empty list. */
QX_API qx__slist *qx__slist_tail   (qx__slist *slist);
/** @return the node at 1-based position @p n (0 and 1 both give the first),
 *  or null past the end. */
QX_API qx__slist *qx__slist_nth    (qx__slist *slist, size_t n);
/** @return the number of nodes. */
QX_API size_t     qx__slist_length (qx__slist *slist);
/** Reverses the list in place. @return the new first node. */
QX_API qx__slist *qx__slist_reverse(qx__slist *slist);
/** Calls @p foreach (not null) with each node, reading next first, until one
 *  returns non-null. @return that result, or null. */
QX_API void      *qx__slist_foreach(qx__slist *slist, qx__slist_callback *foreach, void *userdata);
/** Stable merge sort by relinking; allocates nothing. @p compare must not be
 *  null for two nodes or more. @return the new first node. */
QX_API qx__slist *qx__slist_sort   (qx__slist *slist, qx__slist_compare *compare, void *userdata);
/** A new node carrying @p userdata, from malloc(). @return it, or null when
 *  out of memory (no hook is called and no error set). */
QX_API qx__slist *qx__slist_box    (const void *userdata);
/** Frees a node made by qx__slist_box(). @return its userdata; null for null. */
QX_API void      *qx__slist_unbox  (qx__slist *item);
/** @} */

/* ---- Loaders ----------------------------------------------------------- */

/** @name Loaders
 *  Back ends that open modules, find symbols and close modules, kept in an
 *  ordered registry: an open that names no loader offers the file to each in
 *  turn and keeps the first that succeeds. After qx_dlinit() the registry
 *  holds "qx_dlopen" (the host's dynamic loader) first and "qx_preopen" (the
 *  preloaded-symbol loader) second.
 *  @{ */

/** Opaque data of a loader, handed to each of its operations. */
typedef void *qx_user_data;
/** What a loader's open returns for an open module; null means failure. */
typedef void *qx_module;
/** An advice record (see Advice). */
typedef struct qx_dladvise qx_dladvise;
/** One open module. Opaque; valid from the open that returned it to the
 *  qx_dlclose() that releases it. */
typedef struct qx_dlhandle qx_dlhandle;

/** Opens @p filename (null: the program itself) with the request's advice
 *  (may be null). @return the module, or null after setting the pending error.
 *  Loaders written for 1.0 know only the five advice bits of 1.0. */
typedef qx_module qx_module_open  (qx_user_data data, const char *filename, qx_dladvise *advise);
/** Closes a module. @return 0, or an error count with the pending error set. */
typedef int       qx_module_close (qx_user_data data, qx_module module);
/** Finds a symbol (its name already carries the loader's sym_prefix).
 *  @return the address, or null with the pending error set. */
typedef void     *qx_find_sym     (qx_user_data data, qx_module module, const char *symbolname);
/** Runs once after the loader is registered by qx_dlinit(). @return 0 on
 *  success; non-zero fails with "loader initialization failed". */
typedef int       qx_dlloader_init(qx_user_data data);
/** Runs before the loader leaves the registry. @return 0; non-zero keeps it
 *  registered, with the pending error this function set. */
typedef int       qx_dlloader_exit(qx_user_data data);

/** Where qx_dlloader_add() puts a loader: in front of the others or behind them. */
#ifdef __cplusplus
enum qx_dlloader_priority : int { QX_DLLOADER_PREPEND = 0, QX_DLLOADER_APPEND = 1 };
#else
enum qx_dlloader_priority { QX_DLLOADER_PREPEND = 0, QX_DLLOADER_APPEND = 1 };
#endif
/** Where qx_dlloader_add() puts a loader. */
typedef enum qx_dlloader_priority qx_dlloader_priority;
/* 32 bits either way. In C++ the fixed underlying type makes every int a valid
   value, so the library can read and refuse a record whose priority is 2 or -1
   without undefined behaviour. */

/** A loader's record. The registry keeps it by pointer: it belongs to whoever
 *  registered it until qx_dlloader_remove() hands it back, and one still
 *  registered at the last qx_dlexit() is released with free(), so such a
 *  record must come from the heap. */
typedef struct {
  const char           *name;         /**< not null; lookups compare it with strcmp */
  const char           *sym_prefix;   /**< put in front of every symbol name, or null */
  qx_module_open       *module_open;  /**< required */
  qx_module_close      *module_close; /**< required */
  qx_find_sym          *find_sym;     /**< required */
  qx_dlloader_init     *loader_init;  /**< or null */
  qx_dlloader_exit     *loader_exit;  /**< or null */
  qx_user_data          loader_data;  /**< first argument of every operation */
  qx_dlloader_priority  priority;     /**< QX_DLLOADER_PREPEND or QX_DLLOADER_APPEND */
} qx_dlvtable;

/** A cursor into the loader registry, opaque. */
typedef void *qx_dlloader;
/** A loader's entry point ("get_vtable" in a loader module).
 *  @return its record, or null with the pending error set. */
typedef const qx_dlvtable *qx_get_vtable_fn(qx_user_data loader_data);

/** Registers a loader, in front of or behind the others as its priority says.
 *  Duplicates are not refused. @param vtable kept by pointer, not copied.
 *  @return 0; 1 with "invalid loader" for a null record, a missing required
 *  operation or another priority, or 1 when out of memory. */
QX_API int                qx_dlloader_add   (const qx_dlvtable *vtable);
/** @param loader a cursor, or null for the first loader.
 *  @return the next cursor, or null after the last. Sets no error. */
QX_API qx_dlloader        qx_dlloader_next  (qx_dlloader loader);
/** @return the record of a cursor (read-only), or null for null. */
QX_API const qx_dlvtable *qx_dlloader_get   (qx_dlloader loader);
/** @param name must not be null.
 *  @return the registered record nearest the front with that name (read-only),
 *  or null; sets no error. */
QX_API const qx_dlvtable *qx_dlloader_find  (const char *name);
/** Takes the loader of that name out of the registry, after its loader_exit.
 *  @param name must not be null.
 *  @return the record, now the caller's; null with "invalid loader" when no
 *  loader has the name, with "loader removal failed" when open modules use
 *  it (the pending error unchanged when one of those is resident), or with
 *  what loader_exit set when that refused. */
QX_API qx_dlvtable       *qx_dlloader_remove(const char *name);

/** The entry point of the preloaded-symbol loader "qx_preopen".
 *  @return its one record; null with "loader initialization failed" when
 *  called again with other loader data, or when out of memory. */
QX_API const qx_dlvtable *preopen_QXX_get_vtable(qx_user_data loader_data);
/** The entry point of the host's dynamic loader "qx_dlopen"; as
 *  preopen_QXX_get_vtable(). */
QX_API const qx_dlvtable *dlopen_QXX_get_vtable (qx_user_data loader_data);
/** @} */

/* ---- Preloaded tables -------------------------------------------------- */

/** @name Preloaded tables
 *  Modules linked into the program, served by "qx_preopen" from tables of
 *  names and addresses: the originator's name, optionally "@INIT@" with a
 *  function to call at registration, then each module's archive name
 *  (address null) followed by its symbols, then a null terminator. The
 *  helper vemi_add_preloaded() of the CMake package writes such tables.
 *  @{ */

/** One entry of a preloaded table. */
typedef struct {
  const char *name;    /**< entry name; null only in the terminator */
  void       *address; /**< symbol address; null for the originator, modules and the terminator */
} qx_dlsymlist;
/** Called by qx_dlpreload_open() with each handle it opened; returns an error count. */
typedef int qx_dlpreload_callback_func(qx_dlhandle *handle);

/** Registers a table (null: forget every table and register the default one
 *  again). A table is kept by pointer, never copied: it must stay alive and
 *  unchanged while registered (its "@INIT@" function may still fill it in).
 *  Registering one twice does nothing. Tables registered before qx_dlinit()
 *  are forgotten by it. @return 0; 1 when out of memory. */
QX_API int qx_dlpreload        (const qx_dlsymlist *preloaded);
/** Sets (null: clears) the table that every reset of the chain, qx_dlinit()
 *  included, registers again; may be called before qx_dlinit(). @return 0. */
QX_API int qx_dlpreload_default(const qx_dlsymlist *preloaded);
/** Opens every module of the tables whose originator is @p originator (null:
 *  "@PROGRAM@") with qx_dlopen() and calls @p func with each handle; the
 *  handles stay open. @p func must not be null when a module can open.
 *  @return the number of opens that failed plus the sum of @p func's results;
 *  1 with "can't open the module" when no table is registered or none has
 *  that originator. */
QX_API int qx_dlpreload_open   (const char *originator, qx_dlpreload_callback_func *func);

/** The library's own table: originator "vemi", one module "dlopen.a" with the
 *  entry point of the host's dynamic loader. */
QX_API extern const qx_dlsymlist qx_vemi_QXX_preloaded_symbols[];
/** @} */

/* ---- Lifecycle, handles, opening, symbols ------------------------------ */

/** @name Lifecycle
 *  @{ */

/** Brings the library up; calls nest, and only the first does the work: it
 *  installs the out-of-memory hook, registers "qx_preopen" and "qx_dlopen"
 *  and forgets any handles and user search path left from an earlier run.
 *  A failed first call still counts: call qx_dlexit() to return to the start.
 *  @return 0 (also for every nested call); else the error count of the step
 *  that failed, with its message. */
QX_API int qx_dlinit(void);
/** Ends one qx_dlinit(). The last one closes every non-resident handle (those
 *  with fewer references first), removes every loader not still used by a
 *  resident module and frees the user search path; handles are not to be
 *  used afterwards. @return 0; 1 with "library already shutdown" without a
 *  matching qx_dlinit(); else the number of closes and removals that failed,
 *  the last failure's message pending. */
QX_API int qx_dlexit(void);
/** @} */

/** @name Handles
 *  @{ */

/** The public block of a handle, from qx_dlgetinfo(). Read-only for the
 *  caller; valid while the handle is open. */
typedef struct {
  char         *filename;            /**< the file name it was opened under; null for the program */
  char         *name;                /**< the module name (prefix of module-local symbols), or null */
  int           ref_count;           /**< opens not yet matched by closes */
  unsigned int  is_resident  : 1;    /**< never unloaded */
  unsigned int  is_symglobal : 1;    /**< opened with global symbol visibility */
  unsigned int  is_symlocal  : 1;    /**< opened with local symbol visibility */
} qx_dlinfo;

/** Drops one reference; the last one unloads the module through its loader
 *  and closes the modules its descriptor named with it.
 *  @param handle an open handle; anything else (null, or a handle closed
 *  already) fails with "invalid module handle".
 *  @return 0; 1 with "can't close resident module" for a resident handle
 *  (whose count still goes down); else the failures of the loader's close and
 *  the dependency closes added up (the handle is released all the same). */
QX_API int              qx_dlclose       (qx_dlhandle *handle);
/** Makes the module resident: never unloaded, passed over by qx_dlexit().
 *  @return 0; 1 with "invalid module handle" for a handle that is not open. */
QX_API int              qx_dlmakeresident(qx_dlhandle *handle);
/** @return 1 resident, 0 not; -1 with "invalid module handle" for a handle
 *  that is not open. */
QX_API int              qx_dlisresident  (qx_dlhandle *handle);
/** @return the handle's information block (read-only, valid while the handle
 *  is open); null with "invalid module handle" for a handle that is not open. */
QX_API const qx_dlinfo *qx_dlgetinfo     (qx_dlhandle *handle);
/** @} */

/** @name Opening
 *  A name with a directory part is opened from there; a bare name is looked
 *  for in the user search path, "VEMI_LIBRARY_PATH", QX_MODULE_PATH_VAR, the
 *  program's own run path (DT_RUNPATH, else DT_RPATH) and the system path
 *  (QX_SYS_SEARCH_PATH), in that order, after the preloaded tables; a name
 *  ending in QX_DESCRIPTOR_EXT is read as a descriptor, whose dependencies
 *  open first. A module open already is handed out again with one more
 *  reference. A successful open leaves the pending error as it was; a failed
 *  one sets its reason, and qx_dlerror_detail() explains it.
 *  @{ */

/** Opens a module by file name, or the program itself for null.
 *  @return the handle, or null with the reason ("file not found" when no file
 *  was found; the host's own text when a file was found and refused). */
QX_API qx_dlhandle *qx_dlopen      (const char *filename);
/** As qx_dlopen(), with the extension trial: a name without a known
 *  extension is tried with QX_DESCRIPTOR_EXT, then QX_MODULE_EXT.
 *  @return the handle, or null with the reason. */
QX_API qx_dlhandle *qx_dlopenext   (const char *filename);
/** Opens a module as the advice says.
 *  @param filename the file name, or null for the program itself.
 *  @param advise a record from qx_dladvise_init(), or null (as qx_dlopen()).
 *  @return the handle; null with "symbol visibility can be global or local"
 *  when the advice asks for both; null without a message when it asks for
 *  preloaded modules only and none matched; else null with the reason. */
QX_API qx_dlhandle *qx_dlopenadvise(const char *filename, qx_dladvise *advise);
/** @} */

/** @name Symbols
 *  @{ */

/** Looks a symbol up in an open module: first its module-local form
 *  ("<module name>_QXX_<name>"), then the plain name. A failed first attempt
 *  leaves no trace.
 *  @param handle an open handle, else null with "invalid module handle".
 *  @param name the symbol name; null gives null with "symbol not found".
 *  @return the address, or null with the loader's message for the plain
 *  name (the host's text for a module of the host's loader). */
QX_API void *qx_dlsym(qx_dlhandle *handle, const char *name);
/** @} */

/* ---- Advice ------------------------------------------------------------ */

/** @name Advice
 *  A caller's wishes for opens. Create the record with qx_dladvise_init(),
 *  set bits with the setters, pass it to any number of qx_dlopenadvise()
 *  calls and free it with qx_dladvise_destroy(). The setters return 0, set
 *  no error and need a record (asserted: "padvise && *padvise").
 *  @{ */

/** The advice record: public so that loaders can read it; callers create it
 *  only with qx_dladvise_init(). */
struct qx_dladvise {                 /* one 32-bit flag word */
  unsigned int try_ext          : 1; /**< bit 0: try the extensions (qx_dladvise_ext) */
  unsigned int is_resident      : 1; /**< bit 1: make the module resident */
  unsigned int is_symglobal     : 1; /**< bit 2: global symbol visibility */
  unsigned int is_symlocal      : 1; /**< bit 3: local symbol visibility */
  unsigned int try_preload_only : 1; /**< bit 4: preloaded modules only */
  unsigned int bind_now         : 1; /**< bit 5: resolve every symbol at open (1.1) */
  unsigned int no_delete        : 1; /**< bit 6: keep the code mapped after the last close (1.1) */
  unsigned int no_load          : 1; /**< bit 7: open only what the process has loaded already (1.1) */
  unsigned int deep_bind        : 1; /**< bit 8: the module's own symbols before the program's (1.1) */
  unsigned int                  : 22; /**< reserved, zero */
  unsigned int has_tail         : 1; /**< bit 31: set by qx_dladvise_init(); members follow the flag word */
  /* members after the flag word, read only when has_tail is set */
};
/** Allocates a record with every bit clear (but has_tail) into @p *padvise.
 *  @param padvise must not be null.
 *  @return 0; 1 when out of memory, with null stored. */
QX_API int qx_dladvise_init    (qx_dladvise **padvise);
/** Frees the record (and what it holds) and sets @p *padvise to null; a null
 *  @p padvise or record is fine. @return 0. */
QX_API int qx_dladvise_destroy (qx_dladvise **padvise);
/** Sets try_ext: the extension trial of qx_dlopenext(). @return 0. */
QX_API int qx_dladvise_ext     (qx_dladvise **padvise);
/** Sets is_resident: the opened module is made resident. @return 0. */
QX_API int qx_dladvise_resident(qx_dladvise **padvise);
/** Sets is_symglobal: the host's loader makes the module's symbols available
 *  to modules opened later. @return 0. */
QX_API int qx_dladvise_global  (qx_dladvise **padvise);
/** Sets is_symlocal (recorded in the handle; together with is_symglobal
 *  every open fails). @return 0. */
QX_API int qx_dladvise_local   (qx_dladvise **padvise);
/** Sets try_preload_only: only the preloaded tables are asked. @return 0. */
QX_API int qx_dladvise_preload (qx_dladvise **padvise);
/** Sets bind_now: every symbol is resolved at open, so a module with an
 *  unresolved symbol is refused with the host's text, which names it; also
 *  for the dependencies a descriptor names. @return 0. @since 1.1 */
QX_API int qx_dladvise_now     (qx_dladvise **padvise);
/** Sets no_delete: the module's code stays mapped after its last close (the
 *  named module only). @return 0. @since 1.1 */
QX_API int qx_dladvise_nodelete(qx_dladvise **padvise);
/** Sets no_load: only a module the process has loaded already is opened;
 *  otherwise "file not found" with the detail "not loaded"; also for the
 *  dependencies a descriptor names. @return 0. @since 1.1 */
QX_API int qx_dladvise_noload  (qx_dladvise **padvise);
/** Sets deep_bind: the module's own symbols come before the program's (the
 *  named module only); refused with a message where the host cannot do it.
 *  A built-in loader that cannot honour one of the bits of 1.1 refuses the
 *  open; a loader written for 1.0 cannot know them. @return 0. @since 1.1 */
QX_API int qx_dladvise_deepbind(qx_dladvise **padvise);
/** @} */

/* ---- Caller data and iteration ----------------------------------------- */

/** @name Caller data and handle walks
 *  An interface is a key for one data pointer per handle and a filter for
 *  walks over the open handles, newest first. None of these calls sets an
 *  error of its own; the filter and the map function may.
 *  @{ */

/* A walk over the open handles (qx_dlhandle_iterate, qx_dlhandle_fetch,
   qx_dlhandle_map) must not close handles while it runs, neither in the
   filter nor in the map function: a close may release further handles (the
   modules the closed one depended on), including the one the walk visits next. */
/** A registered interface, opaque; the caller's until qx_dlinterface_free(). */
typedef struct qx_dlinterface_id qx_dlinterface_id;
/** A walk's filter: 0 when the handle belongs to the interface, non-zero to
 *  pass over it. */
typedef int qx_dlhandle_interface(qx_dlhandle *handle, const char *id_string);

/** Registers an interface. @param id_string copied; handed to the filter.
 *  @param iface the filter, or null for every handle.
 *  @return the key, or null when out of memory. */
QX_API qx_dlinterface_id *qx_dlinterface_register(const char *id_string, qx_dlhandle_interface *iface);
/** Frees an interface; data stored under it stays in the handles (the key is
 *  only ever compared). */
QX_API void               qx_dlinterface_free    (qx_dlinterface_id *key);
/** Stores @p data under @p key in an open handle; the data is never followed
 *  or freed by the library. @return the data stored before under that key,
 *  or null (also when the handle's table could not grow: then "not enough
 *  memory" is pending and nothing was stored). */
QX_API void              *qx_dlcaller_set_data   (qx_dlinterface_id *key, qx_dlhandle *handle, void *data);
/** @return the data stored under @p key in the handle, or null. */
QX_API void              *qx_dlcaller_get_data   (qx_dlinterface_id *key, qx_dlhandle *handle);
/** @param iface must not be null. @param place an open handle to go on from,
 *  or null to start at the newest.
 *  @return the next open handle that belongs to the interface, or null. */
QX_API qx_dlhandle       *qx_dlhandle_iterate    (qx_dlinterface_id *iface, qx_dlhandle *place);
/** @param iface must not be null. @param module_name the module name to find.
 *  @return the newest open handle of the interface with that module name (not
 *  file name), or null. */
QX_API qx_dlhandle       *qx_dlhandle_fetch      (qx_dlinterface_id *iface, const char *module_name);
/** Calls @p func with each open handle of the interface, newest first, until
 *  it returns non-zero.
 *  @param iface must not be null.
 *  @param func called with the handle and @p data; must not be null.
 *  @param data handed to @p func.
 *  @return 0, or @p func's first non-zero result. */
QX_API int                qx_dlhandle_map        (qx_dlinterface_id *iface,
                                                  int (*func)(qx_dlhandle *handle, void *data), void *data);
/** @} */

/* ---- Search path and enumeration --------------------------------------- */

/** @name Search path and enumeration
 *  The user search path: directories separated by QX_PATHSEP_CHAR, searched
 *  first for bare names. These calls work before qx_dlinit() too.
 *  @{ */

/** Appends a directory, as given, to the user search path.
 *  @param search_dir null or empty does nothing and is not an error.
 *  @return 0; 1 when out of memory (the path unchanged). */
QX_API int         qx_dladdsearchdir   (const char *search_dir);
/** Inserts a directory in front of the directory that contains @p before.
 *  @param before a position inside the string qx_dlgetsearchpath() returned,
 *  or null to append; any other position fails with "invalid search path
 *  insert position" and changes nothing.
 *  @param search_dir null or empty does nothing.
 *  @return 0, or 1 with the error. */
QX_API int         qx_dlinsertsearchdir(const char *before, const char *search_dir);
/** Replaces the user search path with the normal form of @p search_path (no
 *  empty entries, no runs of '/', no trailing '/'); null or empty clears it.
 *  @return 0; 1 when out of memory (the path is then cleared). */
QX_API int         qx_dlsetsearchpath  (const char *search_path);
/** @return the user search path itself, or null when none is set. Neither
 *  change nor free it; it is valid until the path next changes. */
QX_API const char *qx_dlgetsearchpath  (void);

/** Calls @p func (not null) once for each module name the directories of
 *  @p search_path hold (null: the lists of the standard search order, in
 *  order): "directory/stem", the file name without version suffix and
 *  extension, sorted within each directory, each stem once per directory.
 *  The name is valid only during the call. A directory that cannot be read is
 *  passed over; an empty or unset list leaves "file not found" pending.
 *  @return 0, or @p func's first non-zero result. */
QX_API int qx_dlforeachfile(const char *search_path,
                            int (*func)(const char *filename, void *data), void *data);
/** @} */

/* ---- Module-local names ------------------------------------------------ */

/** The module-local name of @p symbol in @p module, so that one source of a
 *  module serves both loaded and preloaded:
 *  int QX_MODULE_SYMBOL(libfoo, bar)(void) defines libfoo_QXX_bar, which
 *  qx_dlsym(handle, "bar") finds first in the module named libfoo. */
#define QX_MODULE_SYMBOL(module, symbol) module##_QXX_##symbol


/* ---- Reading a module without loading it (1.1) ------------------------- */

/** @name Reading a module without loading it
 *  Module metadata, and the calls that read a module file, find as an open
 *  would, without loading it: no loader maps it, none of its code runs.
 *  @{ */

/** Records the metadata pair @p key = @p value (string literals) for the
 *  module @p module (its module name, as for QX_MODULE_SYMBOL) in the module
 *  file, where qx_dlinspect() reads it without loading the file, and, through
 *  vemi_add_preloaded, in the module's preloaded table. At file scope of a
 *  module's source, as often as needed, followed by a semicolon:
 *  @code
 *  QX_MODULE_METADATA(libfoo, "title", "A codec");
 *  QX_MODULE_METADATA(libfoo, "interface", "org.example.codec/3");
 *  @endcode
 *  Each use defines a static variable named after a counter (__COUNTER__,
 *  which GCC, Clang and MSVC have; elsewhere __LINE__, and there one use per
 *  line). On ELF the pair is a note of the owner "vemi" in the section
 *  ".note.vemi.meta", kept by the linker (attributes used and retain) and
 *  reached from the program headers, so that strip keeps it too. On PE
 *  (GCC or Clang for Windows) the same note goes in the section ".qxmeta",
 *  kept by the attribute used; other compilers record nothing there yet
 *  (MSVC's form would be the pragma section(".qxmeta", read) with
 *  __declspec(allocate(".qxmeta")) and a reference that keeps it). The pair
 *  carries its module's name: a program that links the module's objects
 *  declares nothing of its own through it.
 *  The key "interface" has a meaning to the library: its value is
 *  ID/VERSION, VERSION decimal digits from 0 to INT_MAX (anything else is no
 *  valid declaration); see qx_dladvise_interface(). @since 1.1 */
#define QX_MODULE_METADATA(module, key, value) \
  QX__METADATA_DEFINE(module, key, value, QX__METADATA_ID)

/** @cond */
#if defined(__COUNTER__)
#define QX__METADATA_ID __COUNTER__
#else
#define QX__METADATA_ID __LINE__
#endif
#define QX__METADATA_JOIN2(a, b) a##b
#define QX__METADATA_JOIN(a, b) QX__METADATA_JOIN2(a, b)
#define QX__METADATA_SIZE(module, key, value) (sizeof(#module) + sizeof(key) + sizeof(value))
/* no_reorder keeps the pairs in source order where an optimising compiler
   would emit a unit's variables in another. */
#if defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(no_reorder)
#define QX__METADATA_ORDER __attribute__((no_reorder))
#endif
#if __has_attribute(retain) && !defined(_WIN32) /* retain marks ELF sections only */
#define QX__METADATA_KEEP __attribute__((used, retain)) QX__METADATA_ORDER
#endif
#endif
#ifndef QX__METADATA_ORDER
#define QX__METADATA_ORDER
#endif
#if defined(__GNUC__) && !defined(QX__METADATA_KEEP)
#define QX__METADATA_KEEP __attribute__((used)) QX__METADATA_ORDER
#endif
#if defined(__GNUC__) && defined(_WIN32)
#define QX__METADATA_PLACE __attribute__((section(".qxmeta"), aligned(4))) QX__METADATA_KEEP
#elif defined(__GNUC__)
#define QX__METADATA_PLACE __attribute__((section(".note.vemi.meta"), aligned(4))) QX__METADATA_KEEP
#else
#define QX__METADATA_PLACE
#endif
/* An ELF note: name size, description size, type 1, the owner "vemi"
   padded to 8 bytes, then module, key and value, each ending in NUL. */
#define QX__METADATA_DEFINE(module, key, value, id)                                     \
  QX__METADATA_PLACE static const struct {                                              \
    uint32_t namesz, descsz, type;                                                      \
    char name[8];                                                                       \
    char desc[(QX__METADATA_SIZE(module, key, value) + 3) / 4 * 4];                     \
  } QX__METADATA_JOIN(qx__module_metadata_, id) = {                                    \
      5, (uint32_t)QX__METADATA_SIZE(module, key, value), 1, "vemi",                    \
      #module "\0" key "\0" value}
/** @endcond */

/** The kinds of pair that qx_dlinspect() reports. @since 1.1 */
enum {
  QX_INSPECT_FACT = 0,    /**< what the library found: "file", "module_name", ... */
  QX_INSPECT_METADATA = 1 /**< a pair the module declares (QX_MODULE_METADATA) */
};
/** The callback of qx_dlinspect(): one pair of @p kind, both texts valid
 *  only during the call. @return 0 to go on, non-zero to stop. */
typedef int qx_dlinspect_func(int kind, const char *key, const char *value, void *data);

/** Finds @p filename as qx_dlopenadvise() with @p advise (may be null) would,
 *  up to the point where a loader would be asked (search lists, extension
 *  trial, descriptors, the preloaded tables; a bare name that no list finds
 *  is not found), and reads the module without loading it.
 *  Calls @p func (not null) first with QX_INSPECT_FACT pairs: "file" (the
 *  path that would be opened, or the preloaded archive name), "module_name",
 *  "preloaded" ("yes" or "no"), "descriptor" (when one was read) and
 *  "dependency" (once for each, as the descriptor writes it); then with
 *  QX_INSPECT_METADATA for each pair the module declares, in order.
 *  @return 0 when the walk ended; @p func's first non-zero result; -1 with
 *  "file not found" (also for a null @p filename) or, for a file that cannot
 *  be read as a module, "can't open the module", each with its detail.
 *  @since 1.1 */
QX_API int qx_dlinspect(const char *filename, qx_dladvise *advise, qx_dlinspect_func *func,
                        void *data);
/** Finds @p filename as qx_dlinspect() does and calls @p func (not null) once
 *  for each name a lookup of the module can find, valid only during the
 *  call: for a file, its dynamic symbols that are defined, of global, weak
 *  or unique binding, of a type a lookup returns, under their default
 *  version or none, each once; for a preloaded module, the names of its
 *  entries in its table. A module-local name MODULE_QXX_SYM is reported as
 *  SYM, once.
 *  @return as qx_dlinspect(). @since 1.1 */
QX_API int qx_dlforeachsym(const char *filename, qx_dladvise *advise,
                           int (*func)(const char *symbol, void *data), void *data);

/** Makes every open given this advice refuse, before any loader is asked, a
 *  module whose metadata declares no "interface" pair @p interface_id /
 *  VERSION with VERSION in [@p min_version, @p max_version]; a module without
 *  metadata, and a bare name that only the host's own search could find, are
 *  refused too, and so is a module that is open already. A refusal is "can't
 *  open the module", with a detail naming what the module declares and what
 *  was asked. The id is copied; a second call replaces the first.
 *  @param padvise holds a record made by qx_dladvise_init() (not null).
 *  @param interface_id the ID of the "interface" pairs to look for.
 *  @param min_version the lowest VERSION accepted, 0 or more.
 *  @param max_version the highest VERSION accepted, at least @p min_version.
 *  @return 0; 1 with "unknown error" (and a detail) for a null or empty id,
 *  a negative @p min_version or @p min_version above @p max_version; 1 with
 *  "not enough memory". @since 1.1 */
QX_API int qx_dladvise_interface(qx_dladvise **padvise, const char *interface_id,
                                 int min_version, int max_version);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VEMI_H */
