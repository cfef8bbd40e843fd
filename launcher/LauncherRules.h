// The launcher's text rules: pure functions, free of platform calls, so that both path
// styles can be checked on any host.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace zolvane {

bool IsSeparator(wchar_t c, PathStyle style);

// A runtime name that is taken as it stands instead of being joined to the home folder:
// "X:\..." or "X:/..." on Windows, "/..." on POSIX.
bool IsAbsoluteName(const std::wstring& name, PathStyle style);

// The text up to and including the last separator; empty when there is none.
std::wstring CutAfterLastSeparator(const std::wstring& path, PathStyle style);

// The folder named by a cut path, spelt as a current directory is: no trailing
// separator except at a root.
std::wstring FolderFromCut(const std::wstring& cut, PathStyle style);

// The launcher path without the extension of its file name. A '.' in a folder name
// does not count, so C:\My.App\Tool keeps its whole path.
std::wstring ScriptStem(const std::wstring& launcherPath, PathStyle style);

// POSIX full path: relative paths are taken from `currentDirectory`, and ".", ".."
// and repeated separators are resolved lexically, as GetFullPathNameW does.
std::wstring LexicalFullPath(const std::wstring& path, const std::wstring& currentDirectory);

// The interpreter's argument vector: program name, the four options, the command
// text, then the launcher's own arguments from the second on.
std::vector<std::wstring> InterpreterArguments(const std::vector<std::wstring>& arguments,
                                               const wchar_t* commandText);

}  // namespace zolvane
