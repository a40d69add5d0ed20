/* The public header in a strict C99 translation unit. Building this object is
   the check: every type, constant and macro of the header is used once. */
#include "vemi.h"

/* The stubs here have the signatures of the header's callback types, and
   vemi_header_c99_uses_everything assigns each one to a pointer of its type. A signature that
   changes in the header then no longer matches its stub when this is compiled. The structs are
   filled by position, which ties the test to their member order as well. The casts to void count
   as uses of the variables that nothing else reads. */
static void *visit(qx__slist *item, void *userdata) {
  (void)userdata;
  return item;
}

static int compare(const qx__slist *item1, const qx__slist *item2, void *userdata) {
  (void)item1;
  (void)item2;
  (void)userdata;
  return 0;
}

static qx_module open_module(qx_user_data data, const char *filename, qx_dladvise *advise) {
  (void)data;
  (void)filename;
  (void)advise;
  return (qx_module)0;
}

static int close_module(qx_user_data data, qx_module module) {
  (void)data;
  (void)module;
  return 0;
}

static void *find_symbol(qx_user_data data, qx_module module, const char *symbolname) {
  (void)data;
  (void)module;
  (void)symbolname;
  return NULL;
}

static int init_loader(qx_user_data data) {
  (void)data;
  return 0;
}

static int preload_callback(qx_dlhandle *handle) {
  (void)handle;
  return 0;
}

static int interface_filter(qx_dlhandle *handle, const char *id_string) {
  (void)handle;
  (void)id_string;
  return 0;
}

/* The macro stands where a declarator needs a name, so its expansion must be usable as a
   function's identifier. */
int QX_MODULE_SYMBOL(libheader, probe)(void) { return 0; }

int vemi_header_c99_uses_everything(void) {
  qx__slist node = {NULL, NULL};
  qx__slist_callback *cb = visit;
  qx__slist_compare *cmp = compare;
  qx_module_open *mopen = open_module;
  qx_module_close *mclose = close_module;
  qx_find_sym *fsym = find_symbol;
  qx_dlloader_init *linit = init_loader;
  /* The exit callback takes the same signature as the init callback, so one stub serves both. */
  qx_dlloader_exit *lexit = init_loader;
  qx_get_vtable_fn *get_vtable = preopen_QXX_get_vtable;
  qx_dlloader_priority priority = QX_DLLOADER_APPEND;
  /* Filled by position: the name comes first, the priority last, and the seven members between
     them start out null. */
  qx_dlvtable vtable = {"header", NULL, NULL, NULL, NULL, NULL, NULL, NULL, QX_DLLOADER_PREPEND};
  qx_dlloader cursor = NULL;
  qx_dlsymlist symbols[2] = {{"header", NULL}, {NULL, NULL}};
  qx_dlpreload_callback_func *pcb = preload_callback;
  qx_dlinfo info = {NULL, NULL, 0, 0, 0, 0};
  /* Declared through the struct tag, then pointed to through the typedef below, so both names must
     mean the same complete type. */
  struct qx_dladvise advice = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  qx_dladvise *padvise = &advice;
  /* The handle and the interface id appear only as pointers, so the header may leave both types
     incomplete. */
  qx_dlhandle *handle = NULL;
  qx_dlinterface_id *key = NULL;
  qx_dlhandle_interface *iface = interface_filter;
  const char *constants[] = {
      QX_MODULE_EXT,       QX_ARCHIVE_EXT,     QX_LIBPREFIX,       QX_DESCRIPTOR_EXT,
      QX_LIBRARY_PATH_VAR, QX_MODULE_PATH_VAR, QX_SYS_SEARCH_PATH, QX_OBJDIR};
  char separators[] = {QX_PATHSEP_CHAR, QX_DIRSEP_CHAR};
  int codes[] = {QX_ERROR_UNKNOWN, QX_ERROR_CONFLICTING_FLAGS, QX_ERROR_MAX};
  size_t n = qx__slist_length(&node);

  vtable.module_open = mopen;
  vtable.module_close = mclose;
  vtable.find_sym = fsym;
  vtable.loader_init = linit;
  vtable.loader_exit = lexit;
  vtable.priority = priority;
  (void)cb;
  (void)cmp;
  (void)get_vtable;
  (void)cursor;
  (void)symbols;
  (void)pcb;
  (void)info;
  (void)padvise;
  (void)handle;
  (void)key;
  (void)iface;
  (void)constants;
  (void)separators;
  (void)codes;
  (void)vtable;
  /* sizeof does not evaluate its operand, so this needs the table's declaration and a complete
     element type, but no definition of the table. */
  return (int)n + (int)(sizeof qx_vemi_QXX_preloaded_symbols[0]);
}
