#include "Zolvane.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Bootstrap.h"
#include "Kind.h"
#include "LauncherRules.h"

namespace zolvane {
namespace {

constexpr PathStyle kStyle = kPathStyle;
const wchar_t kLibraryFileName[] = L"python3.dll";
const char kStaticScriptName[] = "_zolvane_static.int";
const wchar_t* const kLineEnd = kStyle == PathStyle::Windows ? L"\r\n" : L"\n";

Text Joined(const Text& folder, const Text& name) { return folder + kSeparator + name; }

}  // namespace

void Fail(int status, const Text& message) {
  if constexpr (kConsoleLauncher) {
    // The box's text as it stands, ended as a line of its own.
    Text line = message;
    if (line.empty() || line.back() != L'\n') line += kLineEnd;
    platform::WriteError(line);
  } else {
    platform::ShowMessage(message, L"ERROR");
  }
  std::exit(status);
}

Zolvane::Zolvane(const char* runtimeName) {
  Text name = ToWide(runtimeName);
  if (!ResolvePaths(name.c_str())) Fail(kExitResolvePaths, failure);
  if (!LoadRuntime()) Fail(kExitLoadRuntime, failure);
}

Zolvane::~Zolvane() {
  std::free(interpreterArgv);
  platform::FreeLibrary(runtimeLibrary);
}

Text Zolvane::ToWide(const char* text) {
  // One pass into room for `count` characters (see MultiByteToWide); the bootstrap's text
  // is converted at every start.
  int count = static_cast<int>(std::strlen(text));
  Text result;
  int n = platform::MultiByteToWide(text, count, result.Room(static_cast<size_t>(count)), count);
  if (n > 0) result.Grow(static_cast<size_t>(n));
  return result;
}

bool Zolvane::ResolvePaths(const wchar_t* runtimeName) {
  commandLine = platform::CommandLine();
  if (!platform::SplitCommandLine(commandLine, arguments)) {
    failure = ToWide("Error in CommandLineToArgvW()");
    return false;
  }
  startDirectory = platform::CurrentDirectory();
  launcherPath = platform::OwnExecutablePath();

  // The platform spells the home folder best as its current directory; where it refuses
  // that folder (a path too long for it), the launcher's own path still names it.
  Text cut = CutAfterLastSeparator(launcherPath, kStyle);
  if (platform::ChangeDirectory(cut)) {
    homeDirectory = platform::CurrentDirectory();
  } else {
    homeDirectory = FolderFromCut(cut, kStyle);
  }
  platform::ChangeDirectory(startDirectory);

  Text name = runtimeName;
  runtimeDirectory = IsAbsoluteName(name, kStyle) ? name : Joined(homeDirectory, name);
  runtimeDirectory = platform::FullPath(runtimeDirectory);

  // The text of this message is the launcher's oldest and is quoted as it stands, bare
  // line feed and all; the later ones break their lines with CR LF.
  if (!platform::PathExists(runtimeDirectory)) {
    failure = L"Missing embedded Python3 in:\n" + runtimeDirectory;
    return false;
  }
  if (!platform::PathExists(Joined(runtimeDirectory, kLibraryFileName))) {
    failure = L"Missing python3.dll in:\r\n" + runtimeDirectory;
    return false;
  }
  // A child that the application starts through sys.executable inherits ZOLVANE, its
  // launcher's path: the bootstrap, and only it, learns what this start inherited.
  platform::SetEnvironment(L"ZOLVANE_PARENT", platform::EnvironmentValue(L"ZOLVANE"));
  platform::SetEnvironment(L"ZOLVANE", launcherPath);
  platform::SetEnvironment(L"ZOLVANE_HOME", homeDirectory);
  platform::SetEnvironment(L"ZOLVANE_RUNTIME", runtimeDirectory);
  return true;
}

bool Zolvane::LoadRuntime() {
  const Text runtimeFolder = runtimeDirectory;
  const Text savedDirectory = platform::CurrentDirectory();
  // python3.dll only forwards Py_Main to python3X.dll. Some loaders (Wine's among them)
  // resolve such a forward through the current directory alone, not through the folder
  // SetLibraryDirectory names: the runtime folder is both while the library loads.
  platform::ChangeDirectory(runtimeFolder);
  platform::SetLibraryDirectory(runtimeFolder);
  // By its bare name, so that the platform's own search order holds, as for any library:
  // a python3.dll beside the launcher comes before the runtime folder's.
  runtimeLibrary = platform::LoadLibraryByName("python3.dll");
  if (runtimeLibrary != nullptr) {
    mainEntry = reinterpret_cast<MainEntry>(platform::FindEntry(runtimeLibrary, "Py_Main"));
  }
  // Why it failed (a missing C runtime, another architecture, a file policy blocks), in the
  // system's words after the launcher's own.
  const Text why = mainEntry == nullptr ? platform::LoadFailureText(kLibraryFileName) : Text();
  platform::ChangeDirectory(savedDirectory);

  if (runtimeLibrary == nullptr) {
    failure = L"Cannot load python3.dll from:\r\n" + runtimeFolder;
  } else if (mainEntry == nullptr) {
    failure = L"Cannot find Py_Main() in:\r\n" + Joined(runtimeFolder, kLibraryFileName);
  } else {
    return true;
  }
  if (!why.empty()) {
    failure += kLineEnd;
    failure += why;
  }
  return false;
}

int Zolvane::FindScript() {
  const Text stem = ScriptStem(launcherPath, kStyle);
  scriptPath.clear();

  const Text staticPath = Joined(homeDirectory, ToWide(kStaticScriptName));
  TextList tried;
  if (platform::PathExists(staticPath)) {
    scriptPath = staticPath;
  } else {
    for (const wchar_t* suffix : {L".int", L".py", L".pyw"}) {
      tried.push_back(stem + suffix);
      if (platform::PathExists(tried.back())) {
        scriptPath = tried.back();
        break;
      }
    }
  }
  // The static script is the packaging tool's to write, never the user's: the message
  // names the files a user would put beside the launcher.
  if (scriptPath.empty()) {
    failure = L"Can't find either of:\r\n";
    for (const Text& candidate : tried) failure += candidate + L"\r\n";
    return -1;
  }
  platform::SetEnvironment(L"ZOLVANE_SCRIPT", scriptPath);
  return 0;
}

int Zolvane::RunInterpreter(const wchar_t* commandText) {
  interpreterArguments = InterpreterArguments(arguments, commandText);
  // Pointers are taken only now, once the list no longer grows.
  std::free(interpreterArgv);
  const size_t count = interpreterArguments.size();
  interpreterArgv = static_cast<wchar_t**>(std::malloc((count + 1) * sizeof(wchar_t*)));
  if (interpreterArgv == nullptr) return -1;
  for (size_t i = 0; i < count; ++i) interpreterArgv[i] = interpreterArguments[i].data();
  interpreterArgv[count] = nullptr;
  return mainEntry(static_cast<int>(count), interpreterArgv);
}

namespace {

void PublishDescriptor(const char* name, std::FILE* stream) {
  int fd = platform::Descriptor(stream);
  if (fd < 0) return;
  char digits[16];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd != 0);
  platform::SetEnvironmentNarrow(name, p);
}

}  // namespace

int RunLauncher() {
  Zolvane launcher("runtime");
  if (launcher.FindScript() != 0) Fail(kExitFindScript, launcher.failure);
  // The console is found out here alone, and the bootstrap is told what to bind the
  // streams to: the console this launcher attached to ("attached"), the streams the
  // interpreter made of the inherited handles ("inherited"), or nothing ("").
  bool console = kConsoleLauncher;
  if constexpr (!kConsoleLauncher) {
    console = platform::AttachParentConsole();
    if (console) {
      platform::ReopenOnConsole(stdout);
      platform::ReopenOnConsole(stderr);
    }
  }
  platform::SetEnvironment(L"ZOLVANE_CONSOLE", kConsoleLauncher ? L"inherited"
                                               : console        ? L"attached"
                                                                : L"");
  if (console) {
    // For native code of the application that writes to the console by descriptor.
    PublishDescriptor("ZOLVANE_STDOUT", stdout);
    PublishDescriptor("ZOLVANE_STDIN", stdin);
  }
  const Text bootstrap = Zolvane::ToWide(kBootstrapScript);
  if constexpr (kConsoleLauncher) {
    // A fatal error of the interpreter reaches the inherited standard error by itself.
    return launcher.RunInterpreter(bootstrap.c_str());
  } else {
    // A fatal error of the interpreter's start ends the process inside Py_Main: shown in
    // the box of the launcher's own failures, or on the console.
    platform::WatchFatalErrors(reinterpret_cast<void*>(launcher.mainEntry), console, L"ERROR");
    const int status = launcher.RunInterpreter(bootstrap.c_str());
    platform::EndFatalErrorWatch(status != 0);
    return status;
  }
}

}  // namespace zolvane
