// Starts a program the way the desktop does (no console, nothing on the standard
// handles), answers every message box that it or a process it started shows with OK, and
// writes a JSON report of the boxes' titles and texts and the program's exit code. It
// waits until the processes the program started have ended too.
//
// Usage: box_harness REQUEST REPORT, where REQUEST is a UTF-8 file of three lines: the
// program's full path, its whole command line, and the directory to start it in.
//        box_harness --watch REPORT STOPFILE answers the boxes of every process until
// STOPFILE exists, for programs that Wine can only start itself (long paths).
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "Json.h"

namespace {

// The processes whose boxes are answered: those of the job, or every process.
struct Watch {
  HANDLE job;
  std::set<HWND> answered;
  std::string boxes;
};

bool Watched(const Watch& watch, DWORD processId) {
  if (watch.job == nullptr) return true;
  // Wine answers the job query only with the full query right, not the limited one.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  BOOL inJob = FALSE;
  IsProcessInJob(process, watch.job, &inJob);
  CloseHandle(process);
  return inJob != FALSE;
}

// 0 when the job cannot be asked: then only the program itself is waited for.
DWORD ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr))
    return 0;
  return info.ActiveProcesses;
}

std::wstring WindowText(HWND window) {
  wchar_t text[8192];
  int n = GetWindowTextW(window, text, 8192);
  return std::wstring(text, n > 0 ? n : 0);
}

BOOL CALLBACK AnswerBox(HWND window, LPARAM context) {
  Watch& watch = *reinterpret_cast<Watch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  if (std::wstring(className) != L"#32770" || !IsWindowVisible(window) ||
      watch.answered.count(window) || !Watched(watch, owner)) {
    return TRUE;
  }
  wchar_t text[32768] = {};
  GetDlgItemTextW(window, 0xFFFF, text, 32768);
  std::wstring title = WindowText(window);
  if (!watch.boxes.empty()) watch.boxes += ", ";
  watch.boxes +=
      "{\"title\": " + JsonString(title.c_str()) + ", \"text\": " + JsonString(text) + "}";
  watch.answered.insert(window);
  PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

std::vector<std::wstring> ReadLines(const wchar_t* path) {
  std::string bytes;
  if (FILE* in = _wfopen(path, L"rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, n);
    std::fclose(in);
  }
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    std::wstring wide(line.size(), L'\0');
    wide.resize(MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                    &wide[0], static_cast<int>(wide.size())));
    lines.push_back(wide);
    start = end + 1;
  }
  return lines;
}

bool WriteReport(const wchar_t* path, const std::string& report) {
  FILE* out = _wfopen(path, L"wb");
  if (out == nullptr) return false;
  std::fwrite(report.data(), 1, report.size(), out);
  std::fclose(out);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"--watch") {
    Watch watch{nullptr, {}, {}};
    for (DWORD waited = 0; GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES && waited < 60000;
         waited += 50) {
      EnumWindows(AnswerBox, reinterpret_cast<LPARAM>(&watch));
      Sleep(50);
    }
    return WriteReport(argv[2], "{\"boxes\": [" + watch.boxes + "]}\n") ? 0 : 103;
  }
  if (argc != 3) return 100;
  // An empty report first: it tells the caller that this program ran, so that a start
  // which Wine failed before any of it ran can be tried again, and one that ran is not.
  if (!WriteReport(argv[2], "")) return 103;
  std::vector<std::wstring> request = ReadLines(argv[1]);
  if (request.size() < 3) return 101;

  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION process = {};
  std::wstring commandLine = request[1];
  // Started suspended, so that it is in the job before it can start processes of its own.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return 102;
  // Wine now and then refuses a start that the next attempt makes (seen once in many runs,
  // with a program just copied into a new folder): a few attempts, each failure said.
  bool started = false;
  for (int attempt = 1; !started && attempt <= 3; ++attempt) {
    started = CreateProcessW(request[0].c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                             DETACHED_PROCESS | CREATE_SUSPENDED, nullptr, request[2].c_str(),
                             &startup, &process) != 0;
    if (!started) {
      std::fprintf(stderr, "box_harness: CreateProcessW, attempt %d: error %lu\n", attempt,
                   static_cast<unsigned long>(GetLastError()));
      Sleep(200);
    }
  }
  if (!started) return 102;
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);

  Watch watch{job, {}, {}};
  // Until the program and every process it started have ended; past the cap all of them
  // are ended, so that a program that keeps starting processes cannot hold up the tests.
  for (DWORD waited = 50;; waited += 50) {
    bool running = WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT;
    EnumWindows(AnswerBox, reinterpret_cast<LPARAM>(&watch));
    if (!running && ActiveProcesses(job) == 0) break;
    if (!running) Sleep(50);
    if (waited == 60000) TerminateJobObject(job, 999);
    if (waited > 65000) break;
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);

  std::string report =
      "{\"exit\": " + std::to_string(exitCode) + ", \"boxes\": [" + watch.boxes + "]}\n";
  return WriteReport(argv[2], report) ? 0 : 103;
}
