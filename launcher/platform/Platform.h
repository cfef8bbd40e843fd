// The operations the launcher needs from its host, behind one narrow interface.
// Windows/Platform.cpp implements them on the Windows API; Unix/Platform.cpp provides
// stand-ins that a POSIX user finds natural (the controlling terminal as the console,
// standard error as the message box, dlopen as the library loader).
#pragma once

#include <cstdio>

#include "../Text.h"

namespace zolvane {

namespace platform {

using Library = void*;

// Converts `count` bytes of 8-bit text (the ANSI code page; UTF-8 on POSIX) to wide
// characters in `out`, which must have room for `count` of them (no byte gives more than
// one); returns how many it wrote, 0 when the text does not convert or does not fit.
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

// The variable's value; empty when it is not set.
Text EnvironmentValue(const Text& name);
void SetEnvironment(const Text& name, const Text& value);
void SetEnvironmentNarrow(const char* name, const char* value);

void SetLibraryDirectory(const Text& path);
Library LoadLibraryByName(const char* fileName);
void* FindEntry(Library library, const char* name);
void FreeLibrary(Library library);
// The system's own words for why the last load or lookup above failed, on one or more lines
// without a line end after the last (FormatMessageW of GetLastError() on Windows), the file
// they speak of named `name`; empty when it has none. Asked at once, before another call
// changes the error.
Text LoadFailureText(const Text& name);

// A box with an OK button and no owner; returns when it is closed.
void ShowMessage(const Text& text, const Text& title);
// Writes the text to the process's standard error, whatever that is: the console, a file
// or a pipe; nothing when there is none.
void WriteError(const Text& text);

// True when the process now has a console: it attached to its parent's, or it had one
// already (Wine gives a GUI program started from a terminal one of its own).
bool AttachParentConsole();
// Reopens a standard stream on the console device for writing.
void ReopenOnConsole(std::FILE* stream);
// The stream's descriptor number, negative when it has none.
int Descriptor(std::FILE* stream);

// The interpreter reports a failure of its own start (no standard library, say) on the
// standard error of its C runtime, then ends the process from inside (exit; abort for a
// later fatal error): a GUI program would die without a word. This points that stream, of
// the library holding `entry`, at the console when `console` is set; otherwise at a
// capture whose text, when it holds a fatal error, is shown in a box titled `title` as the
// library ends the process. On POSIX the library writes to the launcher's own standard
// error, the box's stand-in, or to the terminal, and there is nothing to do.
void WatchFatalErrors(void* entry, bool console, const wchar_t* title);
// After the interpreter returned: shows a captured fatal error when `failed`, and stops
// watching, so that the end of a healthy run shows nothing.
void EndFatalErrorWatch(bool failed);

}  // namespace platform
}  // namespace zolvane
