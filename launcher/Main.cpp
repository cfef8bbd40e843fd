// The program's entry: Windows starts a GUI program at WinMain, POSIX at main. Neither
// uses its arguments; the launcher reads the command line itself.
#include "Zolvane.h"

#ifdef _WIN32
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return zolvane::RunLauncher(); }
#else
int main() { return zolvane::RunLauncher(); }
#endif
