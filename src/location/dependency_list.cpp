/*
 * Splits a dependency list in place and hands each token to a visitor, without allocating. The
 * token's pointers lead into the list itself, so they read as separate strings only during the
 * visit. A visitor that needs a module's name for longer builds an owned copy with
 * dependency_module_name.
 */
#include "location/dependency_list.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "vemi.h"

namespace vemi {

namespace {

// The cast matters: isspace is undefined for negative char values.
bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

DependencyToken classify(const char *token) noexcept {
  using Kind = DependencyToken::Kind;
  if (token[0] == '-' && (token[1] == 'L' || token[1] == 'R'))
    return {Kind::search_dir, token, token + 2, ""};
  if (token[0] == '-' && token[1] == 'l')
    return {Kind::module, token, token + 2, "lib"};
  return {Kind::module, token, token, ""};
}

} // namespace

bool for_each_dependency(char *list, FunctionRef<bool(const DependencyToken &)> visit) noexcept {
  char *p = list;
  while (*p != '\0') {
    while (*p != '\0' && is_space(*p))
      ++p;
    if (*p == '\0')
      break;
    char *end = p;
    while (*end != '\0' && !is_space(*end))
      ++end;
    const char saved = *end;
    *end = '\0';
    const bool go_on = visit(classify(p));
    *end = saved;
    if (!go_on)
      return false;
    // Resumes on the restored separator, or on the final NUL, which ends the loop.
    p = end;
  }
  return true;
}

owned_str dependency_module_name(const DependencyToken &token) noexcept {
  if (*token.prefix == '\0')
    return owned_str(qx__strdup(token.value));
  // For "-lm" this is 3 + 1 + 1 = 5 bytes, "libm" and its NUL.
  std::size_t size = std::strlen(token.prefix) + std::strlen(token.value) + 1;
  owned_str name(static_cast<char *>(qx__malloc(size)));
  if (name)
    std::snprintf(name.get(), size, "%s%s", token.prefix, token.value);
  return name;
}

} // namespace vemi
