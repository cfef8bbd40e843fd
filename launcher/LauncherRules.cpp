#include "LauncherRules.h"

namespace zolvane {

bool IsSeparator(wchar_t c, PathStyle style) {
  return c == L'/' || (style == PathStyle::Windows && c == L'\\');
}

bool IsAbsoluteName(const std::wstring& name, PathStyle style) {
  if (style == PathStyle::Posix) return !name.empty() && name[0] == L'/';
  return name.size() >= 3 && name[1] == L':' && IsSeparator(name[2], style);
}

std::wstring CutAfterLastSeparator(const std::wstring& path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1], style)) return path.substr(0, i);
  }
  return std::wstring();
}

std::wstring FolderFromCut(const std::wstring& cut, PathStyle style) {
  std::wstring folder = cut;
  bool root = style == PathStyle::Windows ? IsAbsoluteName(folder, style) && folder.size() == 3
                                          : folder.size() == 1;
  if (!root && !folder.empty() && IsSeparator(folder.back(), style)) folder.pop_back();
  return folder;
}

std::wstring ScriptStem(const std::wstring& launcherPath, PathStyle style) {
  for (size_t i = launcherPath.size(); i > 0; --i) {
    wchar_t c = launcherPath[i - 1];
    if (IsSeparator(c, style)) break;
    if (c == L'.') return launcherPath.substr(0, i - 1);
  }
  return launcherPath;
}

std::wstring LexicalFullPath(const std::wstring& path, const std::wstring& currentDirectory) {
  std::wstring whole = IsAbsoluteName(path, PathStyle::Posix) ? path : currentDirectory + L"/" + path;
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find(L'/', start);
    if (end == std::wstring::npos) end = whole.size();
    std::wstring part = whole.substr(start, end - start);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring full;
  for (const std::wstring& part : parts) full += L"/" + part;
  if (full.empty()) return L"/";
  // Like GetFullPathNameW, keep a trailing separator the caller wrote.
  if (!whole.empty() && whole.back() == L'/') full += L'/';
  return full;
}

std::vector<std::wstring> InterpreterArguments(const std::vector<std::wstring>& arguments,
                                               const wchar_t* commandText) {
  std::vector<std::wstring> result;
  result.reserve(arguments.size() + 5);
  result.push_back(arguments.empty() ? std::wstring() : arguments[0]);
  for (const wchar_t* option : {L"-I", L"-s", L"-S", L"-c"}) result.push_back(option);
  result.push_back(commandText);
  for (size_t i = 1; i < arguments.size(); ++i) result.push_back(arguments[i]);
  return result;
}

}  // namespace zolvane
