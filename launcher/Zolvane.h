// The launcher object: finds and loads the embedded runtime, picks the application
// script and runs the interpreter in this process.
#pragma once

#include "platform/Platform.h"

namespace zolvane {

// Process exit statuses of the launcher's own failures.
constexpr int kExitResolvePaths = 1;
constexpr int kExitLoadRuntime = 2;
constexpr int kExitFindScript = 3;

// The one way the launcher fails: shows `message` (a box titled "ERROR" from the GUI
// launcher, a line on standard error from the console one) and ends the process with
// `status`.
[[noreturn]] void Fail(int status, const Text& message);

class Zolvane {
 public:
  using MainEntry = int (*)(int, wchar_t**);

  // Returns only when the runtime was found and loaded; otherwise it fails with status 1
  // or 2.
  explicit Zolvane(const char* runtimeName);
  // Virtual, so that a variant of the launcher (a test double, another runtime's loader)
  // may derive from it and still free the runtime when it is destroyed as a Zolvane.
  virtual ~Zolvane();
  Zolvane(const Zolvane&) = delete;
  Zolvane& operator=(const Zolvane&) = delete;

  static Text ToWide(const char* text);

  // Each returns false (FindScript: -1) with the reason in `failure`.
  bool ResolvePaths(const wchar_t* runtimeName);
  bool LoadRuntime();
  int FindScript();
  // Only ever called on a constructed launcher, whose mainEntry is set.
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
  // The message of the operation that failed last.
  Text failure;
};

// The whole start-up sequence; its result is the process exit status.
int RunLauncher();

}  // namespace zolvane
