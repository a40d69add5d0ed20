// What the tests of reading modules without loading them share: the facts
// and metadata of one qx_dlinspect with its error and detail, the names of
// one qx_dlforeachsym, advice asking for an interface, and the library
// started for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

namespace vemi_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Library {
  Library() { EXPECT_EQ(qx_dlinit(), 0); }
  ~Library() { qx_dlexit(); }
};

struct Inspected {
  int result = 0;
  Pairs facts, metadata;
  std::string error, detail;
};

// The pending detail, or "" when there is none.
inline std::string detail_now() {
  const char *detail = qx_dlerror_detail();
  return detail != nullptr ? detail : "";
}

// `name` may be null: the library's answer to that is under test too.
inline Inspected inspect(const char *name, qx_dladvise *advise = nullptr) {
  Inspected out;
  out.result = qx_dlinspect(
      name, advise,
      [](int kind, const char *key, const char *value, void *data) {
        auto *into = static_cast<Inspected *>(data);
        (kind == QX_INSPECT_FACT ? into->facts : into->metadata).emplace_back(key, value);
        return 0;
      },
      &out);
  out.detail = detail_now();
  out.error = take_error();
  return out;
}

inline std::vector<std::string> list_names(const char *name, int *result = nullptr) {
  std::vector<std::string> names;
  const int r = qx_dlforeachsym(
      name, nullptr,
      [](const char *symbol, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(symbol);
        return 0;
      },
      &names);
  if (result != nullptr)
    *result = r;
  return names;
}

inline Inspected inspect(const std::string &name, qx_dladvise *advise = nullptr) {
  return inspect(name.c_str(), advise);
}

inline std::vector<std::string> list_names(const std::string &name, int *result = nullptr) {
  return list_names(name.c_str(), result);
}

inline qx_dladvise *interface_advice(const char *id, int min, int max) {
  qx_dladvise *advise = nullptr;
  EXPECT_EQ(qx_dladvise_init(&advise), 0);
  EXPECT_EQ(qx_dladvise_interface(&advise, id, min, max), 0);
  return advise;
}

} // namespace vemi_test
