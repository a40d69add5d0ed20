/* preloaded [BASE]: libgreet and wave are linked into this program. They
   open by module name without any file, each resolves its own "hello", and
   BASE (libgreet's build-tree descriptor without its extension) yields the
   preloaded copy that its old_library names. */
#include "common.h"

#include "vemi_preloaded.h"

static int opened;

/* The metadata pairs a module declares, "key=value;" each, into `out`. */
static int add_pair(int kind, const char *key, const char *value, void *data) {
  char *out = data;
  if (kind == QX_INSPECT_METADATA)
    sprintf(out + strlen(out), "%s=%s;", key, value);
  return 0;
}
static const char *pairs_of(const char *name) {
  static char out[1024];
  out[0] = '\0';
  CHECK(qx_dlinspect(name, NULL, add_pair, out) == 0);
  return out;
}

static int count_open(qx_dlhandle *handle) {
  ++opened;
  return qx_dlclose(handle);
}

int main(int argc, char **argv) {
  const char *greet_archive = QX_LIBPREFIX "greet." QX_ARCHIVE_EXT;
  const char *wave_archive = "wave." QX_ARCHIVE_EXT;
  qx_dlhandle *greet, *wave;
  int_fn *hello;
  int *counter;
  const char *text;

  CHECK(argc == 2);
  CHECK(&VEMI_PRELOADED_SYMBOLS[0] == &vemi_preloaded_symbols[0]);
  CHECK(strcmp(vemi_preloaded_symbols[0].name, "@PROGRAM@") == 0);
  CHECK(vemi_preloaded_symbols[0].address == NULL);
  CHECK(qx_dlpreload_default(VEMI_PRELOADED_SYMBOLS) == 0);
  CHECK(qx_dlinit() == 0);

  /* The tables carry the pairs of the modules' files; the program, which
     links their objects, declares none of them as its own. */
  CHECK(strcmp(pairs_of("libgreet"),
               "interface=org.vemi.demo/1;title=Greeter;quoted=\"a\\b\" = c;empty=;") == 0);
  CHECK(strcmp(pairs_of("wave"), "title=Wave;interface=org.vemi.demo/2;") == 0);
  CHECK(strcmp(pairs_of(argv[0]), "") == 0);

  greet = qx_dlopenext("libgreet");
  CHECK(greet != NULL);
  CHECK(strcmp(qx_dlgetinfo(greet)->filename, greet_archive) == 0);
  hello = function(greet, "hello");
  CHECK(hello != NULL);
  CHECK(hello() == 42);
  counter = qx_dlsym(greet, "counter");
  CHECK(counter != NULL && *counter == 5);

  wave = qx_dlopenext("wave");
  CHECK(wave != NULL);
  CHECK(strcmp(qx_dlgetinfo(wave)->filename, wave_archive) == 0);
  hello = function(wave, "hello");
  CHECK(hello != NULL);
  CHECK(hello() == 7);
  text = qx_dlsym(wave, "text");
  CHECK(text != NULL && strcmp(text, "wave") == 0);
  /* Only global symbols are listed, and no thread-local one. */
  CHECK(qx_dlsym(wave, "seven") == NULL);
  qx_dlerror();
  CHECK(qx_dlsym(wave, "calls") == NULL);
  qx_dlerror();

  /* The descriptor prefers the preloaded copy: the same handle again. */
  CHECK(qx_dlopenext(argv[1]) == greet);
  CHECK(qx_dlgetinfo(greet)->ref_count == 2);
  CHECK(qx_dlclose(greet) == 0);

  /* Every module of the table opens. */
  CHECK(qx_dlpreload_open(NULL, count_open) == 0);
  CHECK(opened == 2);

  CHECK(qx_dlclose(wave) == 0);
  CHECK(qx_dlclose(greet) == 0);
  CHECK(qx_dlexit() == 0);
  printf("preloaded %s and %s: both answer, and the descriptor chose the preloaded copy\n",
         greet_archive, wave_archive);
  return 0;
}
