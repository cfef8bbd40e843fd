// A python3.dll stand-in: its Py_Main writes what it was given (every argument, the
// ZOLVANE* variables, the current directory) as JSON to the file named by
// ZOLVANE_STANDIN_RECORD and returns the status in ZOLVANE_STANDIN_STATUS.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Json.h"

namespace {

std::wstring Variable(const wchar_t* name, bool* present) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  *present = size != 0;
  if (!*present) return std::wstring();
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, &value[0], size));
  return value;
}

}  // namespace

extern "C" __declspec(dllexport) int Py_Main(int argc, wchar_t** argv) {
  std::string json = "{\"argv\": [";
  for (int i = 0; i < argc; ++i) json += (i ? ", " : "") + JsonString(argv[i]);
  json += "], \"env\": {";
  const wchar_t* names[] = {L"ZOLVANE",        L"ZOLVANE_HOME",   L"ZOLVANE_RUNTIME",
                            L"ZOLVANE_SCRIPT", L"ZOLVANE_STDOUT", L"ZOLVANE_STDIN"};
  bool first = true;
  for (const wchar_t* name : names) {
    bool present = false;
    std::wstring value = Variable(name, &present);
    json += (first ? "" : ", ") + JsonString(name) + ": " +
            (present ? JsonString(value.c_str()) : "null");
    first = false;
  }
  wchar_t cwd[32768];
  GetCurrentDirectoryW(32768, cwd);
  json += "}, \"cwd\": " + JsonString(cwd) + "}\n";

  bool present = false;
  std::wstring record = Variable(L"ZOLVANE_STANDIN_RECORD", &present);
  if (FILE* out = present ? _wfopen(record.c_str(), L"wb") : nullptr) {
    std::fwrite(json.data(), 1, json.size(), out);
    std::fclose(out);
  }
  std::wstring status = Variable(L"ZOLVANE_STANDIN_STATUS", &present);
  return present ? _wtoi(status.c_str()) : 0;
}
