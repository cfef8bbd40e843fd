// Asks WinVerifyTrust about each file's Authenticode signature and writes the answers as a
// JSON report: {"FILE": status, ...}, the status as an unsigned number (0 when the
// signature is intact; TRUST_E_NOSIGNATURE 0x800B0100 when there is none,
// TRUST_E_BAD_DIGEST 0x80096010 when a signed byte changed).
//
// Usage: TrustReader REPORT FILE... (a file: the standard output of a program that wine
// starts may be lost).
#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <string>

#include "Json.h"

namespace {

LONG Verify(const wchar_t* path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;  // releases what the verification holds
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: TrustReader REPORT FILE...\n");
    return 2;
  }
  std::string report = "{";
  for (int i = 2; i < argc; ++i) {
    if (i > 2) report += ", ";
    report +=
        JsonString(argv[i]) + ": " + std::to_string(static_cast<unsigned long>(Verify(argv[i])));
  }
  report += "}\n";
  FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) return 3;
  bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size();
  return std::fclose(out) == 0 && written ? 0 : 3;
}
