/*
 * Builds compact JSON text by appending to strings. Raw text is quoted and escaped in string(),
 * which object keys and string_array also go through, while member values and array elements are
 * pasted in unchanged and must be finished JSON.
 */
#include "json.hpp"

#include <cstdio>

namespace vemi_tool::json {

namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// not a valid one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so the text must not be empty; string() calls this only with a
  // byte left.
  const unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t value;
  if (lead < 0x80)
    return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u)
      return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    value = (value << 6) | (byte(i) & 0x3fu);
  }
  // Catches what the lead byte alone cannot: e0 80 80 gives 0, ed a0 80 gives 0xd800 and f4 90 80
  // 80 gives 0x110000.
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10ffff ||
      (value >= 0xd800 && value <= 0xdfff))
    return 0;
  return length;
}

} // namespace

std::string string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        // Skips one byte only, so that valid text right after a broken sequence survives: e2 82 41
        // gives two replacements and then A.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // JSON requires escapes below 0x20; 0x7f is escaped as well, though JSON would allow it raw.
      if (c < 0x20 || c == 0x7f) {
        // The escape takes six characters and a NUL, so eight bytes are enough.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      } else {
        out += static_cast<char>(c);
      }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string string_or_null(const char *text) { return text != nullptr ? string(text) : null(); }

std::string string_or_null(const std::optional<std::string> &text) {
  return text ? string(*text) : null();
}

Object &Object::add(std::string_view key, const std::string &value) {
  // Keys are not compared with earlier ones, so adding a key twice writes it twice.
  if (!members_.empty())
    members_ += ',';
  members_ += string(key);
  members_ += ':';
  members_ += value;
  return *this;
}

std::string array(const std::vector<std::string> &elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0)
      out += ',';
    out += elements[i];
  }
  return out + "]";
}

std::string string_array(const std::vector<std::string> &texts) {
  std::vector<std::string> elements;
  elements.reserve(texts.size());
  for (const std::string &text : texts)
    elements.push_back(string(text));
  return array(elements);
}

} // namespace vemi_tool::json
