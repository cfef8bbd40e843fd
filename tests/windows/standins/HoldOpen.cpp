// Holds a file open the way another Windows program might: shared for reading and
// writing but not for deletion, so that nothing can replace or remove it meanwhile.
//
// Usage: hold_open FILE READYFILE STOPFILE: opens FILE, creates READYFILE, and keeps FILE
// open until STOPFILE exists (at most a minute).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 100;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 101;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 102;
  CloseHandle(ready);
  for (int waited = 0; GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES && waited < 60000;
       waited += 20) {
    Sleep(20);
  }
  CloseHandle(held);
  return 0;
}
