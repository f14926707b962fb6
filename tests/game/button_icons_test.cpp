// Button-icon replacement: the switch's grammar and key, sheet identification by content, the
// glyph table's layout, the "ps" copy with its alpha rule and the key caps' shapes (GDI's text
// pixels differ between fonts, so text is only checked loosely).
#include "game/button_icons.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quab2gpu;

TEST(ButtonIcons, SwitchGrammar) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
    std::map<std::string, std::string> bindings;  // for "kb:" values
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, {}},
      {"ps", true, {}},
      {"PS", false, {}},
      {"ps ", false, {}},
      {"kb", false, {}},
      {"kb:", true, {}},
      {"kb:a=Space;", true, {{"a", "Space"}}},
      {"kb:a=Space;b=Tab", true, {{"a", "Space"}}},
      {"kb:a=Space;a=Tab;", true, {{"a", "Tab"}}},
      {"kb:a=;b=Return;", true, {{"a", ""}, {"b", "Return"}}},
      {"kb:a;b=Tab;", true, {}},
      {"kb:x=Q;junk;y=E;", true, {{"x", "Q"}}},
      {"kb:A=Q;a=W;", true, {{"A", "Q"}, {"a", "W"}}},
      {"kb:start=a=b;", true, {{"start", "a=b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(ButtonIconsEnabledFor(c.value), c.enabled);
    if (c.value && c.value->rfind("kb:", 0) == 0) {
      EXPECT_EQ(ParseKeyBindings(std::string_view(*c.value).substr(3)), c.bindings);
    }
  }
}

TEST(ButtonIcons, KeyPerValue) {
  EXPECT_EQ(ButtonIconsKeyFor(std::nullopt), 0u);
  EXPECT_EQ(ButtonIconsKeyFor(std::string("off")), 0u);
  EXPECT_EQ(ButtonIconsKeyFor(std::string("ps")), 0x5053000000000000ull);
  const std::string kb = "kb:a=Space;";
  const uint64_t key = ButtonIconsKeyFor(kb);
  EXPECT_EQ(key, Fnv1a64(reinterpret_cast<const uint8_t*>(kb.data()), kb.size()) | 1u);
  EXPECT_EQ(key & 1u, 1u);
  EXPECT_NE(ButtonIconsKeyFor(std::string("kb:a=Tab;")), key);
  // The published FNV-1a 64 test vectors.
  EXPECT_EQ(Fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(Fnv1a64(reinterpret_cast<const uint8_t*>("a"), 1), 0xAF63DC4C8601EC8Cull);
}

TEST(ButtonIcons, SwitchIsReadAtEveryCallAndLongValuesCountAsUnset) {
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", "ps");
  EXPECT_TRUE(ButtonIconsEnabled());
  EXPECT_EQ(ButtonIconsKey(), 0x5053000000000000ull);
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", "kb:a=Space;");
  EXPECT_TRUE(ButtonIconsEnabled());
  EXPECT_EQ(ButtonIconsKey(), ButtonIconsKeyFor(std::string("kb:a=Space;")));
  const std::string fits = "kb:" + std::string(1020, 'x');
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", fits.c_str());
  EXPECT_EQ(ButtonIconsValue(), fits);
  const std::string tooLong = "kb:" + std::string(1021, 'x');
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", tooLong.c_str());
  EXPECT_EQ(ButtonIconsValue(), std::nullopt);
  EXPECT_FALSE(ButtonIconsEnabled());
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", "");
  EXPECT_EQ(ButtonIconsValue(), std::nullopt);
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", nullptr);
  EXPECT_EQ(ButtonIconsKey(), 0u);
}

TEST(ButtonIcons, KeyCapLabels) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"Return", u"Enter"}, {"Backspace", u"Bksp"}, {"LShift", u"Shift"}, {"RAlt", u"Alt"},
      {"Up", u"\u2191"},    {"Left", u"\u2190"},    {"Q", u"Q"},          {"F12", u"F12"},
      {"Insert", u"Inser"}, {"PageDown", u"PageD"}, {"Home5", u"Home5"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(KeyCapLabel(key), label) << key;
}

// Fixtures of the sheets' sizes, each with its own content hash held by a table.
std::vector<uint8_t> Fixture(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size_t(size) * size * 2);  // more bytes than the hash reads
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + seed * 7 + (i >> 9));
  return bytes;
}

TEST(ButtonIcons, SheetsAreIdentifiedByTheHashOfTheirFirstBytes) {
  std::vector<std::vector<uint8_t>> fixtures;
  uint64_t hashes[kButtonSheetCount];
  for (uint32_t sheet = 0; sheet < kButtonSheetCount; ++sheet) {
    const uint32_t size = sheet == 0 ? 256 : 128;
    fixtures.push_back(Fixture(size, uint8_t(sheet)));
    hashes[sheet] = Fnv1a64(fixtures.back().data(), size_t(size) * size);
  }
  for (uint32_t sheet = 0; sheet < kButtonSheetCount; ++sheet) {
    const uint32_t size = sheet == 0 ? 256 : 128;
    std::vector<uint8_t>& bytes = fixtures[sheet];
    EXPECT_EQ(IdentifyButtonSheetWith(bytes.data(), size, size, 20, hashes), int32_t(sheet));
    // Bytes past width x height are not part of the content.
    bytes[size_t(size) * size] ^= 1;
    EXPECT_EQ(IdentifyButtonSheetWith(bytes.data(), size, size, 20, hashes), int32_t(sheet));
    EXPECT_EQ(IdentifyButtonSheetWith(bytes.data(), size, size, 19, hashes), -1);
    EXPECT_EQ(IdentifyButtonSheetWith(bytes.data(), size, size / 2, 20, hashes), -1);
    bytes[size_t(size) * size / 2] ^= 0x40;
    EXPECT_EQ(IdentifyButtonSheetWith(bytes.data(), size, size, 20, hashes), -1);
  }
  // Sheet 0's hash only counts at 256 x 256, the others only at 128 x 128.
  std::vector<uint8_t> large = Fixture(256, 9);
  uint64_t swapped[kButtonSheetCount] = {0, Fnv1a64(large.data(), 256 * 256), 0, 0, 0, 0};
  EXPECT_EQ(IdentifyButtonSheetWith(large.data(), 256, 256, 20, swapped), -1);
  EXPECT_EQ(IdentifyButtonSheetWith(nullptr, 128, 128, 20, hashes), -1);
  EXPECT_EQ(IdentifyButtonSheet(large.data(), 256, 256, 20), -1);
}

TEST(ButtonIcons, GlyphTableHoldsEverySlotInOrder) {
  size_t offset = 0;
  for (uint32_t sheet : {0u, 1u, 3u, 4u}) {
    const ButtonSheet& table = ButtonSheetAt(sheet);
    for (uint32_t s = 0; s < table.slotCount; ++s) {
      EXPECT_EQ(table.slots[s].glyphOffset, offset) << "sheet " << sheet << " slot " << s;
      offset += size_t(table.slots[s].width) * table.slots[s].height * 4;
    }
  }
  EXPECT_EQ(offset, kButtonGlyphTableBytes);
  // Each glyph is opaque at its centre and transparent in its corners.
  const uint8_t* glyphs = ButtonGlyphTable();
  for (uint32_t sheet : {0u, 1u, 3u, 4u}) {
    const ButtonSheet& table = ButtonSheetAt(sheet);
    for (uint32_t s = 0; s < table.slotCount; ++s) {
      const ButtonSlot& slot = table.slots[s];
      const uint8_t* glyph = glyphs + slot.glyphOffset;
      EXPECT_EQ(glyph[3], 0);
      EXPECT_EQ(glyph[(size_t(slot.height / 2) * slot.width + slot.width / 2) * 4 + 3], 255);
    }
  }
}

TEST(ButtonIcons, PsCopiesGlyphsWithTransparentTexelsTinted) {
  const uint32_t size = 128;
  std::vector<uint32_t> texels(size * size, 0x11223344u);
  RedrawButtonSheetFor("ps", 3, texels.data(), size);
  const uint8_t* glyphs = ButtonGlyphTable();
  const ButtonSheet& table = ButtonSheetAt(3);
  for (uint32_t s = 0; s < table.slotCount; ++s) {
    const ButtonSlot& slot = table.slots[s];
    for (uint32_t j = 0; j < slot.height; ++j) {
      for (uint32_t k = 0; k < slot.width; ++k) {
        uint8_t expected[4];
        std::memcpy(expected, glyphs + slot.glyphOffset + (size_t(j) * slot.width + k) * 4, 4);
        if (expected[3] == 0) {
          expected[0] = 0x5A;
          expected[1] = 0x08;
          expected[2] = 0x08;
        }
        uint8_t got[4];
        std::memcpy(got, &texels[size_t(slot.y + j) * size + slot.x + k], 4);
        ASSERT_EQ(std::memcmp(got, expected, 4), 0) << "slot " << s << " at " << k << "," << j;
      }
    }
  }
  // Outside the slots the game's texels stay.
  EXPECT_EQ(texels[0], 0x11223344u);
  EXPECT_EQ(texels[size * size - 1], 0x11223344u);
}

TEST(ButtonIcons, RedrawRefusesUnknownSheetsAndOtherWidths) {
  std::vector<uint32_t> texels(256 * 256, 7u);
  RedrawButtonSheetFor("ps", 6, texels.data(), 256);
  RedrawButtonSheetFor("ps", 0, texels.data(), 128);
  RedrawButtonSheetFor("ps", 1, texels.data(), 256);
  EXPECT_EQ(texels, std::vector<uint32_t>(256 * 256, 7u));
}

uint8_t Byte(uint32_t texel, int index) { return uint8_t(texel >> (8 * index)); }

TEST(ButtonIcons, KeyCapsShapeAndShadowOnBoundButtonsOnly) {
  const uint32_t size = 256;
  std::vector<uint32_t> texels(size * size, 0x55555555u);
  // "a" gets Space then Tab (the later wins); "b" has no key; "x" shows its own 3 letters.
  RedrawButtonSheetFor("kb:a=Space;a=Tab;b=;x=Esc;y=Return", 0, texels.data(), size);
  const ButtonSheet& table = ButtonSheetAt(0);
  auto at = [&](const ButtonSlot& slot, uint32_t k, uint32_t j) {
    return texels[size_t(slot.y + j) * size + slot.x + k];
  };
  // Unbound: "b" (empty key) and "y" (no ";" after it) keep the game's icon.
  for (uint32_t s : {1u, 3u, 4u})
    EXPECT_EQ(at(table.slots[s], 16, 16), 0x55555555u) << table.slots[s].button;
  for (uint32_t s : {0u, 2u}) {
    const ButtonSlot& slot = table.slots[s];
    SCOPED_TRACE(slot.button);
    // The corner lies outside cap and shadow: (40, 40, 40, 0).
    EXPECT_EQ(at(slot, 0, 0), 0x00282828u);
    // 32 x 32: cx 16, cy 15, hx 14.5, hy 14, r 5.32; texel (16, 30) lies below the cap's edge
    // (sdT 1.5) inside its shadow (sdS -0.5): cT 0, cS 1, so (40, 40, 44) at full alpha.
    EXPECT_EQ(at(slot, 16, 30), 0xFF2C2828u);
    // A texel on the face near the top edge, clear of the text: light grey-white, opaque.
    const uint32_t face = at(slot, 16, 3);
    EXPECT_EQ(Byte(face, 3), 255);
    EXPECT_GT(Byte(face, 0), 200);
    EXPECT_EQ(Byte(face, 0), Byte(face, 1));
    // Somewhere in the middle rows the text darkens the face.
    uint8_t darkest = 255;
    for (uint32_t j = 8; j < 24; ++j)
      for (uint32_t k = 6; k < 26; ++k) darkest = std::min(darkest, Byte(at(slot, k, j), 0));
    EXPECT_LT(darkest, 120);
  }
}

}  // namespace
