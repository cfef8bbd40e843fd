/*
 * Table-driven checks of the launcher's path and argument rules. Each test hands literal text to
 * one function, or to two in a row, and compares the result exactly. The path style and the
 * current directory go in as arguments, so Windows and POSIX cases run side by side on one system.
 */
#include <gtest/gtest.h>

#include "LauncherRules.h"

namespace zolvane {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

TEST(LauncherRules, AbsoluteName) {
  struct Case {
    PathStyle style;
    const wchar_t* name;
    bool absolute;
  };
  // `C:Python` and `\Python` still depend on a current directory or drive, so they are not
  // absolute. A network share counts as not absolute here too, and the drive character need not be
  // a letter.
  const Case cases[] = {
      {W, L"C:\\Python", true},
      {W, L"D:/Python", true},
      {W, L"?:\\x", true},
      {W, L"C:", false},
      {W, L"C:Python", false},
      {W, L"\\Python", false},
      {W, L"\\\\server\\share", false},
      {W, L"runtime", false},
      {W, L"", false},
      {P, L"/opt/python", true},
      {P, L"runtime", false},
      {P, L"C:/x", false},
      {P, L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAbsoluteName(c.name, c.style), c.absolute) << c.name;
}

TEST(LauncherRules, StemLooksOnlyAtTheFileName) {
  struct Case {
    PathStyle style;
    const wchar_t* path;
    const wchar_t* stem;
  };
  // Only the last dot after the last separator is cut: `Tool.v2.exe` keeps `.v2`, and the dot in
  // `My.App` leaves the path whole.
  const Case cases[] = {
      {W, L"C:\\Apps\\Tool\\Tool.exe", L"C:\\Apps\\Tool\\Tool"},
      {W, L"C:\\My.App\\Tool", L"C:\\My.App\\Tool"},
      {W, L"C:/My.App/Tool", L"C:/My.App/Tool"},
      {W, L"C:\\Apps\\Tool.v2.exe", L"C:\\Apps\\Tool.v2"},
      {W, L"Tool", L"Tool"},
      {P, L"/opt/my.app/tool", L"/opt/my.app/tool"},
      {P, L"/opt/app/tool.bin", L"/opt/app/tool"},
      // A backslash is an ordinary character in a POSIX name.
      {P, L"/opt/a\\b.c", L"/opt/a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptStem(c.path, c.style), c.stem) << c.path;
}

TEST(LauncherRules, HomeFolderFromLauncherPath) {
  struct Case {
    PathStyle style;
    const wchar_t* path;
    const wchar_t* cut;
    const wchar_t* folder;
  };
  // `cut` keeps its trailing separator; `folder` drops it except at a root, where `C:` alone would
  // mean the drive's current directory.
  const Case cases[] = {
      {W, L"C:\\Apps\\Tool\\Tool.exe", L"C:\\Apps\\Tool\\", L"C:\\Apps\\Tool"},
      {W, L"C:\\Tool.exe", L"C:\\", L"C:\\"},
      {W, L"C:/Apps/Tool.exe", L"C:/Apps/", L"C:/Apps"},
      {W, L"Tool.exe", L"", L""},
      {P, L"/opt/app/tool", L"/opt/app/", L"/opt/app"},
      {P, L"/tool", L"/", L"/"},
  };
  for (const Case& c : cases) {
    Text cut = CutAfterLastSeparator(c.path, c.style);
    EXPECT_EQ(cut, c.cut) << c.path;
    EXPECT_EQ(FolderFromCut(cut, c.style), c.folder) << c.path;
  }
}

TEST(LauncherRules, LexicalFullPath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* full;
  };
  // Relative names start from `/cwd/here`, so `../up` drops `here`. A `..` at the root stays
  // there, and a trailing slash survives.
  const Case cases[] = {
      {L"/opt/app//runtime", L"/opt/app/runtime"},
      {L"//runtime", L"/runtime"},
      {L"/opt/app/./x/../runtime", L"/opt/app/runtime"},
      {L"/..", L"/"},
      {L"runtime", L"/cwd/here/runtime"},
      {L"../up", L"/cwd/up"},
      {L"/opt/dir/", L"/opt/dir/"},
  };
  for (const Case& c : cases) EXPECT_EQ(LexicalFullPath(c.path, L"/cwd/here"), c.full) << c.path;
}

TEST(LauncherRules, InterpreterArgumentsKeepEachArgumentWhole) {
  const TextList none = {L"zolvane"};
  // The interpreter stops reading options at the `-c` code, so a user's `-x` placed after it
  // reaches the script.
  EXPECT_EQ(InterpreterArguments(none, L"print(1)"),
            (TextList{L"zolvane", L"-I", L"-s", L"-S", L"-c", L"print(1)"}));

  const TextList some = {L".\\bin\\tool", L"a b", L"-x", L""};
  EXPECT_EQ(InterpreterArguments(some, L"code"),
            (TextList{L".\\bin\\tool", L"-I", L"-s", L"-S", L"-c", L"code", L"a b", L"-x", L""}));
}

}  // namespace
}  // namespace zolvane
