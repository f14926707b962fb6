// UTF-8 to the system's wide text and back.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quab2gpu {
namespace {

TEST(Text, RoundTripsEveryPlane) {
  const std::string texts[] = {
      "",
      "plain ASCII",
      "\xC3\xA9t\xC3\xA9",                      // é, two bytes each
      "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD",        // Cyrillic
      "\xE2\x82\xAC 100",                        // €, three bytes
      "\xF0\x9F\x98\x80 beyond the first plane",  // U+1F600, four bytes
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  }
  EXPECT_EQ(Utf8ToWide("\xC3\xA9"), std::wstring(1, static_cast<wchar_t>(0xE9)));
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), std::wstring(1, static_cast<wchar_t>(0x20AC)));
  // One character beyond the first plane: a surrogate pair in UTF-16, one unit in UTF-32.
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80").size(), sizeof(wchar_t) == 2 ? 2u : 1u);
}

TEST(Text, InvalidBytesBecomeReplacementCharacters) {
  const std::wstring replacement(1, static_cast<wchar_t>(0xFFFD));
  const struct {
    const char* what;
    std::string text;
    std::wstring wide;
  } cases[] = {
      {"a lone continuation byte", "a\x80z", L"a" + replacement + L"z"},
      {"a lead byte at the end", "a\xC3", L"a" + replacement},
      {"a byte that never starts a sequence", "\xFF", replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Utf8ToWide(c.text), c.wide);
  }
}

}  // namespace
}  // namespace quab2gpu
