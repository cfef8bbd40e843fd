// The fatal-error watch of the Windows launcher (see WatchFatalErrors in Platform.h): the
// interpreter's C runtime's standard error pointed at the console or at a capture that is
// shown in a box when the interpreter ends the process with a fatal error.
#include "../Platform.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zolvane::platform {
namespace {

// The C runtime functions the fatal-error watch calls in the interpreter's own runtime
// (ucrtbase for every CPython from 3.5 on), not in the launcher's msvcrt.
struct Runtime {
  int (*openHandle)(intptr_t, int) = nullptr;
  int (*dup2)(int, int) = nullptr;
  int (*close)(int) = nullptr;
  int (*fileno)(FILE*) = nullptr;
  FILE* (*reopen)(const wchar_t*, const wchar_t*, FILE*) = nullptr;
  FILE* (*stream)(unsigned) = nullptr;  // __acrt_iob_func: 2 is stderr
  int (*flush)(FILE*) = nullptr;
  int (*atExit)(void (*)()) = nullptr;
  void (*(*signal)(int, void (*)(int)))(int) = nullptr;
};

// What a watch without a console keeps until the process ends.
struct FatalWatch {
  HANDLE capture = INVALID_HANDLE_VALUE;
  const wchar_t* title = nullptr;
  int (*flush)(FILE*) = nullptr;
  bool armed = false;
} fatalWatch;

const char kFatalMark[] = "Fatal Python error";
// The most of the capture a box shows: its end, where the fatal error is.
constexpr DWORD kShownBytes = 32 * 1024;
constexpr int kTextMode = 0x4000;  // _O_TEXT
constexpr int kAbortSignal = 22;   // SIGABRT

HMODULE ModuleOf(const void* address) {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(address), &module);
  return module;
}

// The C runtime that `module` imports its low-level I/O from: the first import that has
// _dup2, followed to the module that implements it (api-ms-win-crt-stdio-l1-1-0 only
// forwards to ucrtbase).
HMODULE RuntimeOf(HMODULE module) {
  if (module == nullptr) return nullptr;
  const BYTE* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (const auto* entry =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    const char* name = reinterpret_cast<const char*>(base + entry->Name);
    HMODULE imported = ::GetModuleHandleA(name);
    if (imported == nullptr) imported = ::LoadLibraryA(name);  // an API set name, on some systems
    if (imported == nullptr) continue;
    FARPROC dup2 = ::GetProcAddress(imported, "_dup2");
    if (dup2 != nullptr) return ModuleOf(reinterpret_cast<const void*>(dup2));
  }
  return nullptr;
}

template <typename Function>
void Bind(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// A file in the temporary folder that is gone once the process ends, or INVALID_HANDLE_VALUE.
// Made in one call under a name of the process's own; a name of the system's choosing, which
// it makes as a file first to be sure of it, only where a file of that name is left over.
HANDLE OpenCapture() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return INVALID_HANDLE_VALUE;
  const UINT own = (::GetCurrentProcessId() & 0xFFFF) | 1;  // 0 asks the system for a name
  for (UINT unique : {own, 0u}) {
    if (::GetTempFileNameW(folder, L"zlv", unique, name) == 0) return INVALID_HANDLE_VALUE;
    HANDLE file = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                unique != 0 ? CREATE_NEW : OPEN_EXISTING,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    if (unique == 0) ::DeleteFileW(name);
  }
  return INVALID_HANDLE_VALUE;
}

bool Contains(const char* text, size_t size, const char* mark) {
  const size_t length = std::strlen(mark);
  for (size_t i = 0; i + length <= size; ++i) {
    if (std::memcmp(text + i, mark, length) == 0) return true;
  }
  return false;
}

// Shows the end of the capture when it holds a fatal error; at most once.
void ShowCapturedFatalError() {
  if (!fatalWatch.armed) return;
  fatalWatch.armed = false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(fatalWatch.capture, &size) || size.QuadPart == 0) return;
  const DWORD count = size.QuadPart > kShownBytes ? kShownBytes : static_cast<DWORD>(size.QuadPart);
  const ULONGLONG start = static_cast<ULONGLONG>(size.QuadPart) - count;
  char* bytes = static_cast<char*>(std::malloc(count));
  if (bytes == nullptr) return;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(start);
  at.OffsetHigh = static_cast<DWORD>(start >> 32);
  DWORD got = 0;
  if (::ReadFile(fatalWatch.capture, bytes, count, &got, &at) && Contains(bytes, got, kFatalMark)) {
    // The interpreter writes UTF-8 where it can; anything else is taken in the code page.
    UINT page = CP_UTF8;
    int n =
        ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(got), nullptr, 0);
    if (n <= 0) {
      page = CP_ACP;
      n = ::MultiByteToWideChar(page, 0, bytes, static_cast<int>(got), nullptr, 0);
    }
    if (n > 0) {
      Text text(static_cast<size_t>(n), L'\0');
      ::MultiByteToWideChar(page, 0, bytes, static_cast<int>(got), text.data(), n);
      ::MessageBoxW(nullptr, text.c_str(), fatalWatch.title, MB_OK);
    }
  }
  std::free(bytes);
}

void OnRuntimeExit() {
  // exit() flushes the streams only after its handlers ran.
  if (fatalWatch.armed && fatalWatch.flush != nullptr) fatalWatch.flush(nullptr);
  ShowCapturedFatalError();
}

// abort() may come while a stream is locked: nothing is flushed (stderr has no buffer).
void OnAbort(int) { ShowCapturedFatalError(); }

}  // namespace

void WatchFatalErrors(void* entry, bool console, const wchar_t* title) {
  // A standard error that the parent made a pipe or a file receives the text already,
  // as under python (a child of the application whose errors its parent reads).
  HANDLE standardError = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE) {
    const DWORD type = ::GetFileType(standardError);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return;
  }
  HMODULE module = RuntimeOf(ModuleOf(entry));
  if (module == nullptr) return;
  Runtime crt;
  Bind(module, "_open_osfhandle", crt.openHandle);
  Bind(module, "_dup2", crt.dup2);
  Bind(module, "_close", crt.close);
  Bind(module, "_fileno", crt.fileno);
  Bind(module, "_wfreopen", crt.reopen);
  Bind(module, "__acrt_iob_func", crt.stream);
  Bind(module, "fflush", crt.flush);
  Bind(module, "_crt_atexit", crt.atExit);
  if (crt.atExit == nullptr) Bind(module, "atexit", crt.atExit);
  Bind(module, "signal", crt.signal);
  if (crt.openHandle == nullptr || crt.dup2 == nullptr || crt.close == nullptr) return;

  HANDLE target = INVALID_HANDLE_VALUE;
  if (console) {
    target = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  } else {
    fatalWatch.capture = OpenCapture();
    if (fatalWatch.capture == INVALID_HANDLE_VALUE) return;
    // The runtime owns its own handle; the watch reads through the original.
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, fatalWatch.capture, self, &target, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      target = INVALID_HANDLE_VALUE;
    }
  }
  if (target == INVALID_HANDLE_VALUE) return;
  // Redirecting a descriptor may also move the process's standard error handle, which
  // children inherit: it stays what it was.
  const int fd = crt.openHandle(reinterpret_cast<intptr_t>(target), kTextMode);
  if (fd < 0) {
    ::CloseHandle(target);
    return;
  }
  // A program started without standard handles has its runtime's stderr stream on no
  // descriptor at all: it is reopened on one first, which then writes to the target too.
  if (crt.stream != nullptr && crt.reopen != nullptr && crt.fileno != nullptr) {
    FILE* stream = crt.stream(2);
    if (crt.reopen(L"NUL", L"w", stream) != nullptr) {
      const int streamFd = crt.fileno(stream);
      if (streamFd >= 0 && streamFd != 2) crt.dup2(fd, streamFd);
    }
  }
  crt.dup2(fd, 2);
  crt.close(fd);
  ::SetStdHandle(STD_ERROR_HANDLE, standardError);
  if (console) return;
  fatalWatch.title = title;
  fatalWatch.flush = crt.flush;
  fatalWatch.armed = true;
  // The interpreter ends a failed start with exit() of its runtime, a later fatal error
  // with abort(): neither returns to the launcher.
  if (crt.atExit != nullptr) crt.atExit(OnRuntimeExit);
  if (crt.signal != nullptr) crt.signal(kAbortSignal, OnAbort);
}

void EndFatalErrorWatch(bool failed) {
  if (failed) ShowCapturedFatalError();
  fatalWatch.armed = false;
}

}  // namespace zolvane::platform
