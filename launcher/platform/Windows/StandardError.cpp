// WriteError on Windows, a file of its own: the linker takes a file of the launcher's
// library whole or not at all, and only the console launcher writes its failures here.
#include "../Platform.h"

#include <windows.h>

#include <cstdlib>

namespace zolvane::platform {

void WriteError(const Text& text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  DWORD mode = 0;
  if (::GetConsoleMode(error, &mode)) {
    ::WriteConsoleW(error, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  // A file or a pipe gets UTF-8, which carries any path; the code page may not.
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  char* bytes = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
  if (bytes == nullptr) return;
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), size, bytes, n, nullptr, nullptr);
  for (DWORD done = 0; done < static_cast<DWORD>(n); done += written) {
    if (!::WriteFile(error, bytes + done, static_cast<DWORD>(n) - done, &written, nullptr) ||
        written == 0)
      break;
  }
  std::free(bytes);
}

}  // namespace zolvane::platform
