// Caller misuse of the foundation stops the process with the broken condition,
// the source file and the line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "vemi.h"

namespace {

struct Misuse {
  const char *name;
  void (*call)();
  const char *unit; // source file, as the message names it
  const char *text; // the condition, as the message quotes it
};

const Misuse cases[] = {
    {"ErrorStringBelowZero", [] { qx__error_string(-1); }, "error", "errorcode >= 0"},
    {"ErrorStringPastTheTable", [] { qx__error_string(QX_ERROR_MAX); }, "error",
     "errorcode < QX_ERROR_MAX"},
    {"AddErrorWithoutText", [] { qx_dladderror(nullptr); }, "error", "diagnostic"},
    {"FindWithoutCallback",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist_find(&node, nullptr, nullptr);
     },
     "slist", "find"},
    {"FindWithoutCallbackOnTheEmptyList", [] { qx__slist_find(nullptr, nullptr, nullptr); },
     "slist", "find"},
    {"RemoveWithoutCallback",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist *head = &node;
       qx__slist_remove(&head, nullptr, nullptr);
     },
     "slist", "find"},
    {"ForeachWithoutCallback",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist_foreach(&node, nullptr, nullptr);
     },
     "slist", "foreach"},
    {"DeleteWithoutFunction",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist_delete(&node, nullptr);
     },
     "slist", "delete_fct"},
    // A null where the call gives null no meaning.
    {"RegisterWithoutIdString", [] { qx_dlinterface_register(nullptr, nullptr); }, "caller_data",
     "id_string"},
    {"SetDataWithoutKey", [] { qx_dlcaller_set_data(nullptr, nullptr, nullptr); }, "caller_data",
     "key"},
    {"GetDataWithoutKey", [] { qx_dlcaller_get_data(nullptr, nullptr); }, "caller_data", "key"},
    {"FetchWithoutName",
     [] { qx_dlhandle_fetch(qx_dlinterface_register("misuse", nullptr), nullptr); }, "caller_data",
     "module_name"},
    {"MapWithoutFunction",
     [] { qx_dlhandle_map(qx_dlinterface_register("misuse", nullptr), nullptr, nullptr); },
     "caller_data", "func"},
    {"FindLoaderWithoutName", [] { qx_dlloader_find(nullptr); }, "registry", "name"},
    {"RemoveLoaderWithoutName", [] { qx_dlloader_remove(nullptr); }, "loader_removal", "name"},
    {"PreloadOpenWithoutCallback",
     [] {
       qx_dlinit();
       qx_dlpreload_open("vemi", nullptr);
     },
     "preload_open", "func"},
    {"ConsOfALinkedItem",
     [] {
       qx__slist second{nullptr, nullptr};
       qx__slist first{&second, nullptr};
       qx__slist_cons(&first, nullptr);
     },
     "slist", "!item->next"},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Misuse &m, std::ostream *os) { *os << m.name; }

class MisuseDeathTest : public ::testing::TestWithParam<Misuse> {};

std::string escaped(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (std::string("\\.^$|()[]{}*+?").find(*p) != std::string::npos)
      out += '\\';
    out += *p;
  }
  return out;
}

TEST_P(MisuseDeathTest, StopsWithTheConditionText) {
  const Misuse &m = GetParam();
  // "vemi: <file>:<line>: assertion failed: <text>", alone on its line.
  std::string expected = "vemi: ([^:\n]*/)?" + std::string(m.unit) +
                         "\\.cpp:[0-9]+: assertion failed: " + escaped(m.text) + "\n";
  EXPECT_DEATH(m.call(), expected);
}

INSTANTIATE_TEST_SUITE_P(Foundation, MisuseDeathTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Misuse> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
