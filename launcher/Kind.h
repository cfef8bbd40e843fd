// Which of the two launchers a build is. The windowless GUI program attaches to its
// parent's console when there is one and shows its failures in boxes; the console program
// (built from the same sources with ZOLVANE_CONSOLE=1) runs on the console and standard
// handles it inherits, like python.exe, and writes its failures to standard error.
#pragma once

#ifndef ZOLVANE_CONSOLE
#define ZOLVANE_CONSOLE 0
#endif

namespace zolvane {

constexpr bool kConsoleLauncher = ZOLVANE_CONSOLE != 0;

}  // namespace zolvane
