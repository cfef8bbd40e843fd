// The launcher's platform operations on the Windows API.
#include "../Platform.h"

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zolvane::platform {
namespace {

const char kConsoleDevice[] = "CONOUT$";

// Runs a query that writes a path into a buffer and returns its length, or the size it
// needs when the buffer is too small, until the whole path fits.
template <typename Query>
Text GrowingPathQuery(Query query) {
  Text buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = query(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Text();
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n > buffer.size() ? n : buffer.size() * 2);
  }
}

}  // namespace

int MultiByteToWide(const char* bytes, int count, wchar_t* out, int outCount) {
  if (count <= 0) return 0;
  return ::MultiByteToWideChar(CP_ACP, 0, bytes, count, out, outCount);
}

Text CommandLine() { return ::GetCommandLineW(); }

bool SplitCommandLine(const Text& commandLine, TextList& arguments) {
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(commandLine.c_str(), &count);
  if (split == nullptr) return false;
  arguments.clear();
  for (int i = 0; i < count; ++i) arguments.push_back(split[i]);
  ::LocalFree(split);
  return true;
}

Text CurrentDirectory() {
  return GrowingPathQuery(
      [](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
}

bool ChangeDirectory(const Text& path) { return ::SetCurrentDirectoryW(path.c_str()) != 0; }

Text OwnExecutablePath() {
  // GetModuleFileNameW truncates silently and returns the buffer size: grow and ask again.
  return GrowingPathQuery([](wchar_t* buffer, DWORD size) -> DWORD {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer, size);
    return n >= size ? size : n;
  });
}

Text FullPath(const Text& path) {
  return GrowingPathQuery([&path](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
}

bool PathExists(const Text& path) {
  // PathFileExistsW keeps the system from asking the user to insert a disk when the path
  // names an empty removable drive; it stops at MAX_PATH, where the attribute query takes
  // longer paths.
  if (path.size() < MAX_PATH) return ::PathFileExistsW(path.c_str()) != 0;
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Text EnvironmentValue(const Text& name) {
  return GrowingPathQuery([&name](wchar_t* buffer, DWORD size) {
    return ::GetEnvironmentVariableW(name.c_str(), buffer, size);
  });
}

void SetEnvironment(const Text& name, const Text& value) {
  ::SetEnvironmentVariableW(name.c_str(), value.c_str());
}

void SetEnvironmentNarrow(const char* name, const char* value) {
  ::SetEnvironmentVariableA(name, value);
}

void SetLibraryDirectory(const Text& path) { ::SetDllDirectoryW(path.c_str()); }

Library LoadLibraryByName(const char* fileName) {
  return reinterpret_cast<Library>(::LoadLibraryA(fileName));
}

void* FindEntry(Library library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeLibrary(Library library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

void ShowMessage(const Text& text, const Text& title) {
  ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK);
}

bool AttachParentConsole() {
  return ::AttachConsole(ATTACH_PARENT_PROCESS) != 0 || ::GetLastError() == ERROR_ACCESS_DENIED;
}

void ReopenOnConsole(std::FILE* stream) { std::freopen(kConsoleDevice, "w", stream); }

int Descriptor(std::FILE* stream) { return _fileno(stream); }

}  // namespace zolvane::platform
