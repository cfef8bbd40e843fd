/*
 * Exercises the owned text and the list where storage is replaced, shared with the source or
 * handed over. Changes run first, then the content is compared, and for text ExpectZeroEnded often
 * confirms the ending zero as well.
 */
#include <gtest/gtest.h>

#include <cwchar>

#include "Text.h"

namespace zolvane {
namespace {

// What c_str() hands the system: the characters, then a zero.
void ExpectZeroEnded(const Text& text) {
  // The second check fails when a zero sits before the end, so this suits only text without
  // embedded zeros.
  EXPECT_EQ(text.c_str()[text.size()], L'\0');
  EXPECT_EQ(std::wcslen(text.c_str()), text.size());
}

// Digits come out lowest first, so 120 gives "021"; the list test needs only a distinct text for
// each number. Zero still gives "0".
Text Number(size_t n) {
  Text text;
  do {
    text.push_back(static_cast<wchar_t>(L'0' + n % 10));
    n /= 10;
  } while (n != 0);
  return text;
}

TEST(Text, TakesItsOwnCharacters) {
  struct Case {
    const char* what;
    size_t reserved;  // room made first: 0 has the text grow while it reads itself
    void (*change)(Text&);
    const wchar_t* expected;
  };
  // "abcd" fills its capacity of 4, so unreserved appends move to new storage while their source
  // lies in the old one. With 64 reserved, source and target share one block.
  const Case cases[] = {
      {"appends itself, growing", 0, [](Text& t) { t += t; }, L"abcdabcd"},
      {"appends itself, in place", 64, [](Text& t) { t += t; }, L"abcdabcd"},
      {"appends its own c_str", 0, [](Text& t) { t += t.c_str(); }, L"abcdabcd"},
      {"appends its middle", 0, [](Text& t) { t.append(t.c_str() + 1, 2); }, L"abcdbc"},
      {"assigns its middle", 0, [](Text& t) { t.assign(t.c_str() + 1, 2); }, L"bc"},
      {"assigns its start", 0, [](Text& t) { t.assign(t.c_str(), 3); }, L"abc"},
      {"copies itself", 0,
       [](Text& t) {
         Text& same = t;
         t = same;
       },
       L"abcd"},
      {"joins itself", 0, [](Text& t) { t = t + t; }, L"abcdabcd"},
  };
  for (const Case& c : cases) {
    Text text(L"abcd");
    if (c.reserved != 0) text.Reserve(c.reserved);
    c.change(text);
    EXPECT_EQ(text, Text(c.expected)) << c.what;
    ExpectZeroEnded(text);
  }
}

TEST(Text, GrowsAcrossManyPushes) {
  Text text;
  for (size_t i = 0; i < 5000; ++i) text.push_back(static_cast<wchar_t>(L'a' + i % 26));
  ASSERT_EQ(text.size(), 5000u);
  for (size_t i = 0; i < text.size(); ++i) ASSERT_EQ(text[i], static_cast<wchar_t>(L'a' + i % 26));
  ExpectZeroEnded(text);
  // Shrinking keeps the storage, so the zero must be written over the old `d` at index 3.
  text.resize(3);
  EXPECT_EQ(text, Text(L"abc"));
  ExpectZeroEnded(text);
}

// How the update module reads a file: room for a chunk, then as much of it as arrived.
TEST(Text, CountsOnlyTheRoomUsed) {
  support::BasicText<char> bytes("head");
  for (int chunk = 0; chunk < 300; ++chunk) {
    // Room only reserves; Grow counts 2 of the 100 characters, so the next pass writes right
    // behind them.
    char* room = bytes.Room(100);
    room[0] = 'x';
    room[1] = 'y';
    bytes.Grow(2);
  }
  ASSERT_EQ(bytes.size(), 4u + 600u);
  EXPECT_TRUE(bytes.HasAt(0, "headxyxy"));
  EXPECT_TRUE(bytes.HasAt(602, "xy"));
  // The size is 604, so only one character is left at 603 and the match must fail.
  EXPECT_FALSE(bytes.HasAt(603, "xy"));
  EXPECT_EQ(bytes.c_str()[bytes.size()], '\0');
}

TEST(Text, MoveLeavesTheSourceEmpty) {
  Text source(L"runtime");
  Text moved(std::move(source));
  EXPECT_EQ(moved, Text(L"runtime"));
  EXPECT_TRUE(source.empty());  // NOLINT: the moved-from text is still usable
  EXPECT_STREQ(source.c_str(), L"");
  // The emptied source has no storage left and must allocate again.
  source += L"again";
  Text target(L"old");
  target = std::move(source);
  EXPECT_EQ(target, Text(L"again"));
  EXPECT_TRUE(source.empty());  // NOLINT
  EXPECT_STREQ(source.c_str(), L"");

  TextList list{L"a", L"b"};
  TextList movedList(std::move(list));
  EXPECT_EQ(movedList, (TextList{L"a", L"b"}));
  EXPECT_TRUE(list.empty());  // NOLINT
  list.push_back(L"c");
  TextList targetList{L"x"};
  targetList = std::move(list);
  EXPECT_EQ(targetList, TextList{L"c"});
  EXPECT_TRUE(list.empty());  // NOLINT
}

TEST(TextList, KeepsItsItemsAcrossGrowth) {
  TextList list;
  for (size_t i = 0; i < 1000; ++i) {
    list.push_back(Number(i));
    // An item of the list itself, pushed while the list moves its items to more room.
    if (i % 100 == 0) list.push_back(list[0]);
  }
  ASSERT_EQ(list.size(), 1010u);
  size_t at = 0;
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(list[at++], Number(i)) << i;
    if (i % 100 == 0) ASSERT_EQ(list[at++], Number(0)) << i;
  }
  TextList copy(list);
  EXPECT_EQ(copy, list);
  // Changing the copy must leave the original alone, which shows that the two share no storage.
  copy.pop_back();
  EXPECT_FALSE(copy == list);
  copy = list;
  EXPECT_EQ(copy, list);
}

}  // namespace
}  // namespace zolvane
