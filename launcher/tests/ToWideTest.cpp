/*
 * Checks Zolvane::ToWide against a table of byte strings, from plain ASCII to malformed UTF-8,
 * comparing the wide text exactly.
 */
#include <gtest/gtest.h>

#include "Zolvane.h"

namespace zolvane {
namespace {

TEST(ToWide, ConvertsUtf8AndCarriesStrayBytes) {
  struct Case {
    const char* text;
    Text wide;
  };
  // The encoded surrogate `ed a0 80` and the overlong `c0 af` are not valid UTF-8, so each byte is
  // carried alone: 0xED becomes 0xDC00 + 0xED = 0xDCED.
  const Case cases[] = {
      {"", L""},
      {"runtime", L"runtime"},
      {"_zolvane_static.int", L"_zolvane_static.int"},
      {"\xd0\x9f\xc3\xbc", L"\u041f\u00fc"},
      {"\xf0\x9f\x99\x82", Text(1, static_cast<wchar_t>(0x1F642))},
      // Bytes that are not UTF-8 map to U+DC80..U+DCFF, as the interpreter decodes them.
      {"a\xff"
       "b",
       Text{L'a', static_cast<wchar_t>(0xDCFF), L'b'}},
      {"\xc3", Text(1, static_cast<wchar_t>(0xDCC3))},
      {"\xed\xa0\x80", Text{static_cast<wchar_t>(0xDCED), static_cast<wchar_t>(0xDCA0),
                            static_cast<wchar_t>(0xDC80)}},
      {"\xc0\xaf", Text{static_cast<wchar_t>(0xDCC0), static_cast<wchar_t>(0xDCAF)}},
  };
  for (const Case& c : cases) EXPECT_EQ(Zolvane::ToWide(c.text), c.wide) << c.text;
}

}  // namespace
}  // namespace zolvane
