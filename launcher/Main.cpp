// The program's entry: Windows starts a GUI program at WinMain, a console program and any
// POSIX one at main. Neither uses its arguments; the launcher reads the command line itself.
#include "Kind.h"
#include "Zolvane.h"

#if defined(_WIN32) && !ZOLVANE_CONSOLE
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return zolvane::RunLauncher(); }
#else
int main() { return zolvane::RunLauncher(); }
#endif
