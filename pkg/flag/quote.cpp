#include "pkg/flag/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace flag {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its width, or width 0
// when the sequence is invalid (overlong forms and surrogates included).
struct Decoded {
  char32_t rune;
  size_t width;
};

Decoded DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t width;
  char32_t rune;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, width};
}

// Non-ASCII code points shown as escapes. Unassigned code points are not tracked: telling them
// apart needs the Unicode tables, and a default is only ever shown to a person.
bool IsPrintableNonAscii(char32_t r) {
  if (r <= 0xA0 || r == 0xAD) return false;               // C1 controls, no-break space, soft hyphen
  if (r == 0x1680 || r == 0x180E || r == 0x3000) return false;  // spaces and a format character
  if (r >= 0x2000 && r <= 0x200F) return false;           // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;           // separators, embeddings, narrow space
  if (r >= 0x205F && r <= 0x206F) return false;           // medium space, invisible operators
  if (r >= 0xE000 && r <= 0xF8FF) return false;           // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;           // noncharacters
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;               // U+xxFFFE and U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;         // tags
  if (r >= 0xF0000) return false;                         // supplementary private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = DecodeRune(s);
    if (d.width == 0) {
      out += fmt::format("\\x{:02x}", c);
      s.remove_prefix(1);
      continue;
    }
    if (IsPrintableNonAscii(d.rune)) {
      out.append(s.substr(0, d.width));
    } else if (d.rune < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(d.rune));
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace flag
