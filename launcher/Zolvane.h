// The launcher object: finds and loads the embedded runtime, picks the application
// script and runs the interpreter in this process.
#pragma once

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
  // Virtual, so that a variant of the launcher (a test double, another runtime's loader)
  // may derive from it and still free the runtime when it is destroyed as a Zolvane.
  virtual ~Zolvane();
  Zolvane(const Zolvane&) = delete;
  Zolvane& operator=(const Zolvane&) = delete;

  static Text ToWide(const char* text);

  bool ResolvePaths(const wchar_t* runtimeName);
  bool LoadRuntime();
  int FindScript();
  int RunInterpreter(const wchar_t* commandText);

  MainEntry mainEntry = nullptr;
  platform::Library runtimeLibrary = nullptr;
  Text startDirectory;
  Text commandLine;
  Text launcherPath;
  Text runtimeDirectory;
  Text homeDirectory;
  Text scriptPath;
  TextList arguments;
  TextList interpreterArguments;
  // Pointers into interpreterArguments, then a null, as Py_Main is given them.
  wchar_t** interpreterArgv = nullptr;
};

// The whole start-up sequence; its result is the process exit status.
int RunLauncher();

}  // namespace zolvane
