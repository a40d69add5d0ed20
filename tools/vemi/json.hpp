// Just enough JSON to print results for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemi_tool::json {

// A JSON string. Bytes that are not valid UTF-8 become U+FFFD.
std::string string(std::string_view text);
// A JSON string, or null for a null pointer.
std::string string_or_null(const char *text);
// A JSON string, or null for no value.
std::string string_or_null(const std::optional<std::string> &text);
// A JSON string, or null for the empty text.
inline std::string nonempty_string(std::string_view text);
inline std::string null() { return "null"; }
inline std::string boolean(bool value) { return value ? "true" : "false"; }
inline std::string number(long long value) { return std::to_string(value); }

// Builds an object member by member; each value is JSON text already.
class Object {
public:
  Object &add(std::string_view key, const std::string &value);
  std::string text() const { return "{" + members_ + "}"; }

private:
  std::string members_;
};

// The elements are JSON text already.
std::string array(const std::vector<std::string> &elements);
// An array of the texts as JSON strings.
std::string string_array(const std::vector<std::string> &texts);

inline std::string nonempty_string(std::string_view text) {
  return text.empty() ? null() : string(text);
}

} // namespace vemi_tool::json
