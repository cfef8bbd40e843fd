// The launcher's platform operations on the Windows API.
#include "../Platform.h"

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/WidePath.h"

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

// The file name of the library that export `name` of `module` forwards to ("python38.dll"
// for "python38.Py_Main"); empty when the export is the module's own code or is missing.
Text ForwardedLibrary(HMODULE module, const char* name) {
  const BYTE* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return Text();
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& table =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (table.VirtualAddress == 0) return Text();
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + table.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), name) != 0) continue;
    const DWORD at = functions[ordinals[i]];
    // A forwarder's address points into the export table, at its "LIBRARY.NAME" text.
    if (at < table.VirtualAddress || at >= table.VirtualAddress + table.Size) return Text();
    const char* forward = reinterpret_cast<const char*>(base + at);
    const char* dot = std::strrchr(forward, '.');
    if (dot == nullptr) return Text();
    Text file;
    for (const char* c = forward; c != dot; ++c) file += static_cast<wchar_t>(*c);
    return file + L".dll";
  }
  return Text();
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
  // longer paths, widened.
  if (path.size() < MAX_PATH) return ::PathFileExistsW(path.c_str()) != 0;
  return ::GetFileAttributesW(support::Widened(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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
  HMODULE module = static_cast<HMODULE>(library);
  // python3.dll only forwards Py_Main to python3X.dll, which Wine then looks for along the
  // default search path: the launcher's folder and three system folders before the
  // current directory, each miss a listing of its folder (system32 has hundreds of names).
  // Loaded first from python3.dll's own folder, the target is found among the loaded
  // libraries by its name. It stays loaded until the process ends: the entry lives in it,
  // and a forward resolved at run time takes no reference of its own under Wine.
  const Text file = ForwardedLibrary(module, name);
  if (!file.empty()) {
    const Text path = GrowingPathQuery([module](wchar_t* buffer, DWORD size) -> DWORD {
      DWORD n = ::GetModuleFileNameW(module, buffer, size);
      return n >= size ? size : n;
    });
    size_t cut = path.size();
    while (cut > 0 && path[cut - 1] != L'\\') --cut;
    if (cut > 0) {
      ::LoadLibraryExW((path.substr(0, cut) + file).c_str(), nullptr,
                       LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  return reinterpret_cast<void*>(::GetProcAddress(module, name));
}

void FreeLibrary(Library library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

Text LoadFailureText(const Text& name) {
  const DWORD code = ::GetLastError();
  wchar_t* words = nullptr;
  DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  Text text(words != nullptr ? words : L"", words != nullptr ? size : 0);
  if (words != nullptr) ::LocalFree(words);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // The file the message's %1 stands for, as the system's own loader boxes fill it in.
  Text filled;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] == L'1') {
      filled += name;
      ++i;
    } else {
      filled += text[i];
    }
  }
  return filled;
}

void ShowMessage(const Text& text, const Text& title) {
  ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK);
}

bool AttachParentConsole() {
  return ::AttachConsole(ATTACH_PARENT_PROCESS) != 0 || ::GetLastError() == ERROR_ACCESS_DENIED;
}

void ReopenOnConsole(std::FILE* stream) { std::freopen(kConsoleDevice, "w", stream); }

int Descriptor(std::FILE* stream) { return _fileno(stream); }

}  // namespace zolvane::platform
