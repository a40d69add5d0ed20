/* plugin-host: finds the plug-ins in a directory, opens each one, calls its
   entry points and prints what happened. It uses nothing but vemi's public
   interface:

     qx_dlforeachfile         lists the plug-ins in the plug-in directory
     qx_dlinspect             reads each one's metadata without loading it
     qx_dladvise_interface    makes the opens refuse a plug-in of another interface
     qx_dladvise_now          binds every symbol at the open: no death at a first call
     qx_dlopenadvise          opens each: a descriptor <name>.qa, else a module file
     qx_dlpreload_default     hands vemi the table of the plug-ins linked into the host
     qx_dlpreload_open        opens every plug-in of that table
     qx_dlsym                 finds the entry points of plugin.h
     qx_dlinterface_register  a key for the host's data on each handle, and filters
     qx_dlcaller_set_data     keeps that data on the handle
     qx_dlhandle_iterate/map  walk the open handles for the report
     qx_dlerror               says why something failed
     qx_dlerror_detail        explains it: what was tried, what was found, the cause

   Usage: plugin-host PLUGIN-DIR [NAME] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vemi.h>

#include "plugin.h"
#include "vemi_preloaded.h"

enum kind { KIND_MODULE_FILE, KIND_DESCRIPTOR, KIND_PRELOADED, KIND_COUNT };

static const char *const kind_text[KIND_COUNT] = {
    "a plain module file",
    "a descriptor file, and the module it names",
    "preloaded: linked into plugin-host, no file on disk",
};

/* What the host keeps on each plug-in's handle. */
struct plugin {
  enum kind kind;
  int number;
};

/* The host's state: one run of the program. */
static struct {
  const char *who;
  qx_dlinterface_id *plugins; /* the key of struct plugin, and a filter */
  qx_dlinterface_id *others;  /* every open handle that is no plug-in */
  qx_dladvise *advise;        /* the extension trial, and the interface it takes */
  int seen;                   /* plug-ins tried */
  int failed;                 /* of those, the ones that could not be used */
} host;

/* The names that qx_dlforeachfile reports, copied in its order. */
static struct {
  char **names;
  size_t count;
} found;

static const char *error_text(void) {
  const char *error = qx_dlerror();
  return error != NULL ? error : "(no message)";
}

/* Filters for qx_dlhandle_iterate and friends: 0 takes the handle. */
static int is_not_plugin(qx_dlhandle *handle, const char *id_string) {
  (void)id_string;
  return qx_dlcaller_get_data(host.plugins, handle) == NULL;
}

static int is_plugin(qx_dlhandle *handle, const char *id_string) {
  return !is_not_plugin(handle, id_string);
}

static int remember_name(const char *filename, void *data) {
  char **grown = realloc(found.names, (found.count + 1) * sizeof *grown);
  char *copy = malloc(strlen(filename) + 1);
  (void)data;
  if (grown != NULL)
    found.names = grown;
  if (grown == NULL || copy == NULL) {
    free(copy);
    fprintf(stderr, "plugin-host: out of memory\n");
    return 1;
  }
  strcpy(copy, filename);
  found.names[found.count++] = copy;
  return 0;
}

/* A symbol address as a function pointer: ISO C has no cast between the two. */
static void *lookup(qx_dlhandle *handle, const char *name, void *function, size_t size) {
  void *address = qx_dlsym(handle, name);
  if (address != NULL)
    memcpy(function, &address, size);
  return address;
}

/* Shows the lines of a descriptor that carry values; false when there is
   no such descriptor. */
static int show_descriptor(const char *path) {
  char line[512];
  FILE *file = fopen(path, "r");
  if (file == NULL)
    return 0;
  printf("    descriptor   %s, which says:\n", path);
  while (fgets(line, sizeof line, file) != NULL) {
    if (line[0] != '#' && line[0] != '\n')
      printf("                   %s", line);
  }
  fclose(file);
  return 1;
}

/* Calls a plug-in that is open and keeps the host's data on its handle.
   Returns 0, or 1 when the module is no plug-in (it is closed again). */
static int use_plugin(qx_dlhandle *handle, enum kind kind) {
  const qx_dlinfo *info = qx_dlgetinfo(handle);
  plugin_about_fn *about = NULL;
  plugin_greet_fn *greet = NULL;
  struct plugin *data;
  char greeting[256];

  printf("    loaded as    %s\n", kind_text[kind]);
  printf("    file         %s%s\n", info->filename,
         kind == KIND_PRELOADED ? " (an entry of the host's preloaded symbol table)" : "");
  printf("    module name  %s\n", info->name);
  if (lookup(handle, "plugin_about", &about, sizeof about) == NULL ||
      lookup(handle, "plugin_greet", &greet, sizeof greet) == NULL) {
    printf("    not used     no entry point: %s\n", error_text());
    qx_dlclose(handle);
    return 1;
  }
  printf("    about        %s\n", about());
  if (greet(host.who, greeting, sizeof greeting) != 0) {
    printf("    not used     its greeting failed\n");
    qx_dlclose(handle);
    return 1;
  }
  printf("    greeting     %s\n", greeting);

  data = malloc(sizeof *data);
  if (data == NULL) {
    qx_dlclose(handle);
    return 1;
  }
  data->kind = kind;
  data->number = host.seen;
  qx_dlcaller_set_data(host.plugins, handle, data);
  if (qx_dlcaller_get_data(host.plugins, handle) != data) {
    printf("    not used     its data could not be kept: %s\n", error_text());
    free(data);
    qx_dlclose(handle);
    return 1;
  }
  return 0;
}

/* The file name after the directories: the host writes its own separator
   (QX_DIRSEP_CHAR), and '/' is one everywhere. */
static const char *base_name(const char *name) {
  const char *base = name;
  const char *p;
  for (p = name; *p != '\0'; ++p)
    if (*p == '/' || *p == QX_DIRSEP_CHAR)
      base = p + 1;
  return base;
}

static void try_plugin_file(const char *name) {
  char *descriptor = malloc(strlen(name) + sizeof QX_DESCRIPTOR_EXT);
  enum kind kind = KIND_MODULE_FILE;
  qx_dlhandle *handle;

  ++host.seen;
  printf("\n[%d] %s\n", host.seen, base_name(name));
  if (descriptor == NULL) {
    ++host.failed;
    return;
  }
  strcpy(descriptor, name);
  strcat(descriptor, QX_DESCRIPTOR_EXT);
  if (show_descriptor(descriptor))
    kind = KIND_DESCRIPTOR;
  free(descriptor);

  handle = qx_dlopenadvise(name, host.advise);
  if (handle == NULL) {
    /* The detail's last line says why; for a refused plug-in, what it
       declares and what the host asked for. */
    const char *detail = qx_dlerror_detail();
    const char *why = detail != NULL ? strrchr(detail, '\n') : NULL;
    why = why != NULL ? why + 1 : detail;
    if (why != NULL && strncmp(why, "cause: ", 7) == 0)
      why += 7;
    if (why != NULL && strstr(why, "asked for interface") != NULL)
      printf("    refused      %s\n", why);
    else if (why != NULL)
      printf("    because      %s\n", why);
    printf("    not loaded   %s\n", error_text());
    printf("                 (a plug-in that does not open is reported and skipped)\n");
    ++host.failed;
    return;
  }
  host.failed += use_plugin(handle, kind);
}

/* qx_dlinspect's callback: the metadata pairs, one line each. */
static int show_pair(int kind, const char *key, const char *value, void *data) {
  int *pairs = data;
  if (kind == QX_INSPECT_FACT && strcmp(key, "file") == 0)
    printf("        file     %s\n", value);
  if (kind == QX_INSPECT_METADATA) {
    printf("        %-8s %s\n", key, value);
    ++*pairs;
  }
  return 0;
}

/* What a plug-in says of itself, read from its file (or the host's table)
   without loading it: none of its code runs. */
static void show_metadata(const char *name) {
  int pairs = 0;
  printf("    %s\n", base_name(name));
  if (qx_dlinspect(name, host.advise, show_pair, &pairs) != 0) {
    const char *detail = qx_dlerror_detail();
    printf("        cannot be read: %s%s%s\n", error_text(), detail != NULL ? ": " : "",
           detail != NULL ? detail : "");
  } else if (pairs == 0) {
    printf("        (no metadata)\n");
  }
}

/* Called by qx_dlpreload_open for each module of the program's table. */
static int use_preloaded(qx_dlhandle *handle) {
  ++host.seen;
  printf("\n[%d] %s\n", host.seen, qx_dlgetinfo(handle)->name);
  host.failed += use_plugin(handle, KIND_PRELOADED);
  return 0;
}

static int count_kind(qx_dlhandle *handle, void *data) {
  const struct plugin *plugin = qx_dlcaller_get_data(host.plugins, handle);
  ++((int *)data)[plugin->kind];
  return 0;
}

int main(int argc, char **argv) {
  const char *dir;
  qx_dlhandle *handle;
  int answered[KIND_COUNT] = {0};
  int working;
  size_t i;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s PLUGIN-DIR [NAME]\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  host.who = argc == 3 ? argv[2] : "newcomer";

  /* The table of the plug-ins linked into this program must be known before
     start-up, which registers it. */
  qx_dlpreload_default(VEMI_PRELOADED_SYMBOLS);
  if (qx_dlinit() != 0) {
    fprintf(stderr, "plugin-host: qx_dlinit failed: %s\n", error_text());
    return 1;
  }
  /* Every plug-in is opened with this advice: the extension trial, as
     qx_dlopenext has it, every symbol bound at the open (a plug-in that
     cannot resolve one is refused now, not at its first call), and the
     interface the host was built for. */
  if (qx_dladvise_init(&host.advise) != 0 || qx_dladvise_ext(&host.advise) != 0 ||
      qx_dladvise_now(&host.advise) != 0 ||
      qx_dladvise_interface(&host.advise, PLUGIN_INTERFACE, PLUGIN_INTERFACE_VERSION,
                            PLUGIN_INTERFACE_VERSION) != 0) {
    fprintf(stderr, "plugin-host: cannot make the advice: %s\n", error_text());
    return 1;
  }
  host.plugins = qx_dlinterface_register("plugin-host plug-ins", is_not_plugin);
  host.others = qx_dlinterface_register("plugin-host other modules", is_plugin);
  if (host.plugins == NULL || host.others == NULL) {
    fprintf(stderr, "plugin-host: out of memory\n");
    return 1;
  }

  printf("plugin-host: finds plug-ins, opens them with vemi and calls them.\n\n");
  printf("Plug-in directory: %s\n", dir);
  printf("qx_dlforeachfile lists each module there once, by its name without extension:\n");
  if (qx_dlforeachfile(dir, remember_name, NULL) != 0)
    return 1;
  for (i = 0; i < found.count; ++i)
    printf("    %s\n", found.names[i]);
  if (found.count == 0)
    printf("    (nothing)\n");

  printf("\nWhat each says of itself, read with qx_dlinspect before anything is loaded\n"
         "(the preloaded fortune from the host's own table):\n");
  for (i = 0; i < found.count; ++i)
    show_metadata(found.names[i]);
  show_metadata("fortune");

  printf("\nEach is opened with qx_dlopenadvise, which tries the name with \"%s\" (a\n"
         "descriptor) and then with \"%s\" (a module file), and refuses, before\n"
         "loading it, a plug-in that does not declare interface %s/%d. The\n"
         "host looks up plugin_about and plugin_greet with qx_dlsym, which tries the\n"
         "module-local name <module name>_QXX_<symbol> first, and calls them.\n",
         QX_DESCRIPTOR_EXT, QX_MODULE_EXT, PLUGIN_INTERFACE, PLUGIN_INTERFACE_VERSION);
  for (i = 0; i < found.count; ++i) {
    try_plugin_file(found.names[i]);
    free(found.names[i]);
  }
  free(found.names);

  printf("\nPlug-ins linked into plugin-host itself, opened with qx_dlpreload_open:\n");
  if (qx_dlpreload_open(NULL, use_preloaded) != 0)
    printf("    (none could be opened: %s)\n", error_text());

  printf("\nOther modules open now: dependencies that descriptors named, opened\n"
         "before their plug-ins, and vemi's own loader of module files:\n");
  for (handle = qx_dlhandle_iterate(host.others, NULL); handle != NULL;
       handle = qx_dlhandle_iterate(host.others, handle)) {
    const qx_dlinfo *info = qx_dlgetinfo(handle);
    if (info->name != NULL)
      printf("    %-12s %s\n", info->name, info->filename);
  }

  qx_dlhandle_map(host.plugins, count_kind, answered);
  working = answered[KIND_MODULE_FILE] + answered[KIND_DESCRIPTOR] + answered[KIND_PRELOADED];
  printf("\nSummary, from the data the host kept on each plug-in's handle:\n");
  printf("    %d plug-ins tried, %d answered: %d plain module file, %d descriptor, %d preloaded\n",
         host.seen, working, answered[KIND_MODULE_FILE], answered[KIND_DESCRIPTOR],
         answered[KIND_PRELOADED]);
  printf("    %d could not be used, and said why above\n", host.failed);

  /* Give the data back and close the plug-ins; closing a plug-in that came
     through a descriptor closes its dependencies too. */
  while ((handle = qx_dlhandle_iterate(host.plugins, NULL)) != NULL) {
    free(qx_dlcaller_set_data(host.plugins, handle, NULL));
    if (qx_dlclose(handle) != 0)
      fprintf(stderr, "plugin-host: close failed: %s\n", error_text());
  }
  qx_dlinterface_free(host.plugins);
  qx_dlinterface_free(host.others);
  qx_dladvise_destroy(&host.advise);
  if (qx_dlexit() != 0) {
    fprintf(stderr, "plugin-host: qx_dlexit failed: %s\n", error_text());
    return 1;
  }
  return working > 0 ? 0 : 1;
}
