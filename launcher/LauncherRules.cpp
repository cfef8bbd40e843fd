/*
 * Plain text work that never asks the file system, so a result may name something that does not
 * exist. A launcher path goes through CutAfterLastSeparator and then FolderFromCut to give its
 * folder, or through ScriptStem to give the base for script names. The functions share no state.
 */
#include "LauncherRules.h"

namespace zolvane {

bool IsSeparator(wchar_t c, PathStyle style) {
  return c == L'/' || (style == PathStyle::Windows && c == L'\\');
}

bool IsAbsoluteName(const Text& name, PathStyle style) {
  if (style == PathStyle::Posix) return !name.empty() && name[0] == L'/';
  // The length test comes first so that indexes 1 and 2 exist; "C:tool" is not absolute.
  return name.size() >= 3 && name[1] == L':' && IsSeparator(name[2], style);
}

Text CutAfterLastSeparator(const Text& path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1], style)) return path.substr(0, i);
  }
  return Text();
}

Text FolderFromCut(const Text& cut, PathStyle style) {
  Text folder = cut;
  // "C:\" keeps its separator, because "C:" alone means the drive's current directory; "C:\Tools\"
  // becomes "C:\Tools".
  bool root = style == PathStyle::Windows ? IsAbsoluteName(folder, style) && folder.size() == 3
                                          : folder.size() == 1;
  if (!root && !folder.empty() && IsSeparator(folder.back(), style)) folder.pop_back();
  return folder;
}

Text ScriptStem(const Text& launcherPath, PathStyle style) {
  for (size_t i = launcherPath.size(); i > 0; --i) {
    wchar_t c = launcherPath[i - 1];
    if (IsSeparator(c, style)) break;
    if (c == L'.') return launcherPath.substr(0, i - 1);
  }
  return launcherPath;
}

Text LexicalFullPath(const Text& path, const Text& currentDirectory) {
  Text whole = IsAbsoluteName(path, PathStyle::Posix) ? path : currentDirectory + L"/" + path;
  TextList parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find(L'/', start);
    if (end == Text::npos) end = whole.size();
    Text part = whole.substr(start, end - start);
    if (part == L"..") {
      // A ".." at the root is dropped: "/a/../../b" gives "/b". Symbolic links are not followed.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  Text full;
  for (const Text& part : parts) full += L"/" + part;
  if (full.empty()) return L"/";
  // Like GetFullPathNameW, keep a trailing separator the caller wrote.
  if (!whole.empty() && whole.back() == L'/') full += L'/';
  return full;
}

TextList InterpreterArguments(const TextList& arguments, const wchar_t* commandText) {
  TextList result;
  // Four options and the command text join the existing arguments.
  result.Reserve(arguments.size() + 5);
  result.push_back(arguments.empty() ? Text() : arguments[0]);
  // -I implies -s; -s is written all the same, so that the command line stays the one the
  // launcher has always passed, which applications may have come to read.
  for (const wchar_t* option : {L"-I", L"-s", L"-S", L"-c"}) result.push_back(option);
  result.push_back(commandText);
  // Python stops reading options after the -c text, so these reach the script even when they begin
  // with a dash.
  for (size_t i = 1; i < arguments.size(); ++i) result.push_back(arguments[i]);
  return result;
}

}  // namespace zolvane
