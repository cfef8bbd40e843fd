#include "Zolvane.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LauncherRules.h"

namespace zolvane {
namespace {

constexpr PathStyle kStyle = platform::kPathStyle;
const wchar_t kLibraryFileName[] = L"python3.dll";
const char kStaticScriptName[] = "_zolvane_static.int";

std::wstring Joined(const std::wstring& folder, const std::wstring& name) {
  return folder + platform::kSeparator + name;
}

}  // namespace

Zolvane::Zolvane(const char* runtimeName) {
  std::wstring name = ToWide(runtimeName);
  if (!ResolvePaths(name.c_str())) std::exit(kExitResolvePaths);
  if (!LoadRuntime()) std::exit(kExitLoadRuntime);
}

Zolvane::~Zolvane() { platform::FreeLibrary(runtimeLibrary); }

std::wstring Zolvane::ToWide(const char* text) {
  int count = static_cast<int>(std::strlen(text));
  int n = platform::MultiByteToWide(text, count, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(n), L'\0');
  platform::MultiByteToWide(text, count, &result[0], n);
  return result;
}

bool Zolvane::ResolvePaths(const wchar_t* runtimeName) {
  commandLine = platform::CommandLine();
  if (!platform::SplitCommandLine(commandLine, arguments)) {
    platform::ShowMessageNarrow("Error in CommandLineToArgvW()", "ERROR");
    return false;
  }
  startDirectory = platform::CurrentDirectory();
  launcherPath = platform::OwnExecutablePath();

  // The platform spells the home folder best as its current directory; where it refuses
  // that folder (a path too long for it), the launcher's own path still names it.
  std::wstring cut = CutAfterLastSeparator(launcherPath, kStyle);
  if (platform::ChangeDirectory(cut)) {
    homeDirectory = platform::CurrentDirectory();
  } else {
    homeDirectory = FolderFromCut(cut, kStyle);
  }
  platform::ChangeDirectory(startDirectory);

  std::wstring name = runtimeName;
  runtimeDirectory = IsAbsoluteName(name, kStyle) ? name : Joined(homeDirectory, name);
  runtimeDirectory = platform::FullPath(runtimeDirectory);

  if (!platform::PathExists(runtimeDirectory)) {
    platform::ShowMessage(L"Missing embedded Python3 in:\n" + runtimeDirectory, L"ERROR");
    return false;
  }
  if (!platform::PathExists(Joined(runtimeDirectory, kLibraryFileName))) {
    platform::ShowMessage(L"Missing python3.dll in:\r\n" + runtimeDirectory, L"ERROR");
    return false;
  }
  platform::SetEnvironment(L"ZOLVANE", launcherPath);
  platform::SetEnvironment(L"ZOLVANE_HOME", homeDirectory);
  platform::SetEnvironment(L"ZOLVANE_RUNTIME", runtimeDirectory);
  return true;
}

bool Zolvane::LoadRuntime() {
  const std::wstring runtimeFolder = runtimeDirectory;
  const std::wstring savedDirectory = platform::CurrentDirectory();
  platform::ChangeDirectory(runtimeFolder);
  platform::SetLibraryDirectory(runtimeFolder);
  runtimeLibrary = platform::LoadLibraryByName("python3.dll");
  if (runtimeLibrary != nullptr) {
    mainEntry = reinterpret_cast<MainEntry>(platform::FindEntry(runtimeLibrary, "Py_Main"));
  }
  platform::ChangeDirectory(savedDirectory);

  if (runtimeLibrary == nullptr) {
    platform::ShowMessage(L"Cannot load python3.dll from:\r\n" + runtimeFolder, L"ERROR");
    return false;
  }
  if (mainEntry == nullptr) {
    platform::ShowMessage(
        L"Cannot find Py_Main() in:\r\n" + Joined(runtimeFolder, kLibraryFileName), L"ERROR");
    return false;
  }
  return true;
}

int Zolvane::FindScript() {
  const std::wstring stem = ScriptStem(launcherPath, kStyle);
  scriptPath.clear();

  const std::wstring staticPath = Joined(homeDirectory, ToWide(kStaticScriptName));
  std::vector<std::wstring> tried;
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
  if (scriptPath.empty()) {
    std::wstring message = L"Can't find either of:\r\n";
    for (const std::wstring& candidate : tried) message += candidate + L"\r\n";
    platform::ShowMessage(message, L"ERROR");
    return -1;
  }
  platform::SetEnvironment(L"ZOLVANE_SCRIPT", scriptPath);
  return 0;
}

int Zolvane::RunInterpreter(const wchar_t* commandText) {
  if (mainEntry == nullptr) return -1;
  interpreterArguments = InterpreterArguments(arguments, commandText);
  // Pointers are taken only now, once the list no longer grows.
  interpreterArgv.clear();
  for (std::wstring& argument : interpreterArguments) interpreterArgv.push_back(&argument[0]);
  return mainEntry(static_cast<int>(interpreterArgv.size()), interpreterArgv.data());
}

namespace {

void PublishDescriptor(const char* name, std::FILE* stream) {
  int fd = platform::Descriptor(stream);
  if (fd >= 0) platform::SetEnvironmentNarrow(name, std::to_string(fd).c_str());
}

}  // namespace

int RunLauncher() {
  Zolvane launcher("runtime");
  if (launcher.FindScript() != 0) return kExitFindScript;
  if (platform::AttachParentConsole()) {
    platform::ReopenOnConsole(stdout);
    platform::ReopenOnConsole(stderr);
    PublishDescriptor("ZOLVANE_STDOUT", stdout);
    PublishDescriptor("ZOLVANE_STDIN", stdin);
  }
  const std::wstring bootstrap = Zolvane::ToWide(platform::kBootstrapScript);
  return launcher.RunInterpreter(bootstrap.c_str());
}

}  // namespace zolvane
