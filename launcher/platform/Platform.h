// The operations the launcher needs from its host, behind one narrow interface.
// Windows/Platform.cpp implements them on the Windows API; Unix/Platform.cpp provides
// stand-ins that a POSIX user finds natural (the controlling terminal as the console,
// standard error as the message box, dlopen as the library loader).
#pragma once

#include <cstdio>

#include "../Text.h"

namespace zolvane {

enum class PathStyle { Windows, Posix };

namespace platform {

#ifdef _WIN32
constexpr PathStyle kPathStyle = PathStyle::Windows;
#else
constexpr PathStyle kPathStyle = PathStyle::Posix;
#endif
// The separator the launcher writes when it joins a folder and a name.
constexpr wchar_t kSeparator = kPathStyle == PathStyle::Windows ? L'\\' : L'/';

using Library = void*;

// Converts `count` bytes of 8-bit text (the ANSI code page; UTF-8 on POSIX) to wide
// characters. With no output buffer it returns the number needed; 0 when the text does
// not convert.
int MultiByteToWide(const char* bytes, int count, wchar_t* out, int outCount);

Text CommandLine();
// Splits a command line as the platform does; false when it cannot be split.
bool SplitCommandLine(const Text& commandLine, TextList& arguments);

// Path queries return the whole path however long it is: never a truncated one.
Text CurrentDirectory();
bool ChangeDirectory(const Text& path);
Text OwnExecutablePath();
Text FullPath(const Text& path);
bool PathExists(const Text& path);

void SetEnvironment(const Text& name, const Text& value);
void SetEnvironmentNarrow(const char* name, const char* value);

void SetLibraryDirectory(const Text& path);
Library LoadLibraryByName(const char* fileName);
void* FindEntry(Library library, const char* name);
void FreeLibrary(Library library);

// A box with an OK button and no owner; returns when it is closed.
void ShowMessage(const Text& text, const Text& title);
void ShowMessageNarrow(const char* text, const char* title);

bool AttachParentConsole();
// Reopens a standard stream on the console device for writing.
void ReopenOnConsole(std::FILE* stream);
// The stream's descriptor number, negative when it has none.
int Descriptor(std::FILE* stream);

// The bootstrap script: launcher/bootstrap.py, embedded at build time (Bootstrap.cpp).
extern const char kBootstrapScript[];

}  // namespace platform
}  // namespace zolvane
