// The launcher object: finds and loads the embedded runtime, picks the application
// script and runs the interpreter in this process.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace zolvane {

// Process exit statuses of the launcher's own failures.
constexpr int kExitResolvePaths = 1;
constexpr int kExitLoadRuntime = 2;
constexpr int kExitFindScript = 3;

class Zolvane {
 public:
  using MainEntry = int (*)(int, wchar_t**);

  // Returns only when the runtime was found and loaded; otherwise it has shown the
  // reason and ends the process with status 1 or 2.
  explicit Zolvane(const char* runtimeName);
  virtual ~Zolvane();
  Zolvane(const Zolvane&) = delete;
  Zolvane& operator=(const Zolvane&) = delete;

  static std::wstring ToWide(const char* text);

  bool ResolvePaths(const wchar_t* runtimeName);
  bool LoadRuntime();
  int FindScript();
  int RunInterpreter(const wchar_t* commandText);

  MainEntry mainEntry = nullptr;
  platform::Library runtimeLibrary = nullptr;
  std::wstring startDirectory;
  std::wstring commandLine;
  std::wstring launcherPath;
  std::wstring runtimeDirectory;
  std::wstring homeDirectory;
  std::wstring scriptPath;
  std::vector<std::wstring> arguments;
  std::vector<std::wstring> interpreterArguments;
  std::vector<wchar_t*> interpreterArgv;
};

// The whole start-up sequence; its result is the process exit status.
int RunLauncher();

}  // namespace zolvane
