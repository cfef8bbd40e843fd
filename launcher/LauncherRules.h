// The launcher's text rules: pure functions, free of platform calls, so that both path
// styles can be checked on any host.
#pragma once

#include "Text.h"

namespace zolvane {

enum class PathStyle { Windows, Posix };

// The style of the host the launcher is built for.
#ifdef _WIN32
constexpr PathStyle kPathStyle = PathStyle::Windows;
#else
constexpr PathStyle kPathStyle = PathStyle::Posix;
#endif
// The separator the launcher writes when it joins a folder and a name.
constexpr wchar_t kSeparator = kPathStyle == PathStyle::Windows ? L'\\' : L'/';

bool IsSeparator(wchar_t c, PathStyle style);

// A runtime name that is taken as it stands instead of being joined to the home folder:
// "X:\..." or "X:/..." on Windows, "/..." on POSIX.
bool IsAbsoluteName(const Text& name, PathStyle style);

// The text up to and including the last separator; empty when there is none.
Text CutAfterLastSeparator(const Text& path, PathStyle style);

// The folder named by a cut path, spelt as a current directory is: no trailing
// separator except at a root.
Text FolderFromCut(const Text& cut, PathStyle style);

// The launcher path without the extension of its file name. A '.' in a folder name
// does not count, so C:\My.App\Tool keeps its whole path.
Text ScriptStem(const Text& launcherPath, PathStyle style);

// POSIX full path: relative paths are taken from `currentDirectory`, and ".", ".."
// and repeated separators are resolved lexically, as GetFullPathNameW does.
Text LexicalFullPath(const Text& path, const Text& currentDirectory);

// The interpreter's argument vector: program name, the four options, the command
// text, then the launcher's own arguments from the second on.
TextList InterpreterArguments(const TextList& arguments, const wchar_t* commandText);

}  // namespace zolvane
