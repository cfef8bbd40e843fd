// The widening of paths that the update module and the launcher share, run by itself: the
// tests hold it to the same table as the staging module's twin.
//
// Usage: widen OUTPUT PATH...: writes each PATH as the update module passes it to the
// system, UTF-16 one a line, into OUTPUT.
#include <windows.h>

#include "support/WidePath.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  HANDLE out = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (out == INVALID_HANDLE_VALUE) return 101;
  for (int i = 2; i < argc; ++i) {
    const support::BasicText<wchar_t> wide = support::Widened(argv[i]) + L'\n';
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    if (!WriteFile(out, wide.data(), bytes, &written, nullptr) || written != bytes) return 102;
  }
  CloseHandle(out);
  return 0;
}
