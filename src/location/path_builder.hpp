// A path list built up one directory at a time, each directory once.
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/memory.hpp"

namespace vemi {

class PathBuilder {
public:
  // Appends `dir` unless the list holds it already; false when out of memory.
  // An empty `dir` is dropped.
  bool add(std::string_view dir) noexcept;
  // Appends each directory of the ':' separated `list` as add() does.
  bool add_list(std::string_view list) noexcept;
  bool contains(std::string_view dir) const noexcept;
  bool empty() const noexcept { return length_ == 0; }
  // The list, ':' between the directories, or null when it holds none; the
  // builder is empty again.
  owned_str take() noexcept;

private:
  owned_str text_;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

// A path list the library made, or the failure to make one.
struct BuiltPathList {
  bool ok = false;
  owned_str list; // ':' between the directories; null when it holds none
};

} // namespace vemi
