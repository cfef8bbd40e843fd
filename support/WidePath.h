// Paths as every wide Windows call takes them whatever their length, for the launcher and the
// update module alike. Where the registry's long-path switch is off, as it is by default,
// Windows refuses a path of MAX_PATH characters or more, whatever a program's
// longPathAware manifest says, unless it has the \\?\ prefix.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "support/Text.h"

namespace support {

// CreateDirectoryW's limit (MAX_PATH less room for an 8.3 name), the lowest of the calls made.
constexpr size_t kWidenFrom = 248;

// A path whose full form, or the path as given, has kWidenFrom characters or more, made
// absolute and normalised, with the \\?\ prefix (\\?\UNC\ for a share); any other path
// as it is.
inline BasicText<wchar_t> Widened(const BasicText<wchar_t>& path) {
  const wchar_t* text = path.c_str();
  if (path.size() >= 4 && text[0] == L'\\' && text[1] == L'\\' &&
      (text[2] == L'?' || text[2] == L'.') && text[3] == L'\\') {
    return path;  // already a path the system takes as it is
  }
  // Its full form counts, a relative path's with the current folder; so does the path as
  // given, which the system may refuse before it normalises it.
  DWORD needed = GetFullPathNameW(text, 0, nullptr, nullptr);  // counting its terminator
  if (needed == 0 || (needed - 1 < kWidenFrom && path.size() < kWidenFrom)) return path;
  BasicText<wchar_t> full;
  DWORD got = GetFullPathNameW(text, needed, full.Room(needed), nullptr);
  if (got == 0 || got >= needed) return path;
  full.Grow(got);
  const wchar_t* rest = full.c_str();
  if (full.size() >= 2 && rest[0] == L'\\' && rest[1] == L'\\') {
    return BasicText<wchar_t>(L"\\\\?\\UNC\\") + full.substr(2);  // from \\server\share\...
  }
  return BasicText<wchar_t>(L"\\\\?\\") + full;
}

}  // namespace support
#endif
