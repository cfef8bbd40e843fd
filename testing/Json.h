// Just enough JSON writing for the test programs' reports: UTF-16 text escaped to ASCII.
#pragma once

#include <cstdio>
#include <string>

inline std::string JsonString(const wchar_t* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const wchar_t* p = text; *p; ++p) {
    unsigned c = static_cast<unsigned>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out + "\"";
}
