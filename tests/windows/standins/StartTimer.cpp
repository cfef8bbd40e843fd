// Times program starts inside Wine, where starting `wine` itself from Linux would swamp
// the difference: each command line is started as the desktop starts a program (no
// console, the standard handles on NUL), in turn, and its wall time to exit is written.
//
// Usage: start_timer ROUNDS DIRECTORY REPORT COMMANDLINE...: REPORT gets one line per
// start, "round command milliseconds exitcode".
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return 100;
  const int rounds = _wtoi(argv[1]);
  FILE* report = _wfopen(argv[3], L"w");
  if (report == nullptr) return 101;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const int commands = argc - 4;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < commands; ++k) {
      // Alternate the order each round, so that neither command always runs first.
      const int command = round % 2 == 0 ? k : commands - 1 - k;
      STARTUPINFOW startup = {};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
      PROCESS_INFORMATION process = {};
      wchar_t commandLine[32768];
      lstrcpynW(commandLine, argv[4 + command], 32768);
      LARGE_INTEGER started, ended;
      QueryPerformanceCounter(&started);
      if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                          argv[2], &startup, &process)) {
        return 102;
      }
      WaitForSingleObject(process.hProcess, INFINITE);
      QueryPerformanceCounter(&ended);
      DWORD exitCode = 0;
      GetExitCodeProcess(process.hProcess, &exitCode);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      std::fprintf(
          report, "%d %d %.3f %lu\n", round, command,
          1000.0 * static_cast<double>(ended.QuadPart - started.QuadPart) / frequency.QuadPart,
          exitCode);
    }
  }
  std::fclose(report);
  return 0;
}
