/*
 * Recognises the game's button-icon sheets by a hash of their data and redraws their icons as
 * PlayStation-style glyphs or keyboard caps. The TQ5_BUTTON_ICONS variable picks the style: "ps"
 * copies from the glyph table, and "kb:" followed by bindings draws a cap for each bound button.
 * IdentifyButtonSheet gives the sheet number that RedrawButtonSheet then takes, along with the
 * texels to overwrite in place. The slot tables tie it together, giving each icon's rectangle on
 * the sheet, its offset in the glyph table and its button's name.
 */
#include "game/button_icons.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace quab2gpu {

namespace {

// Sheet 0: 32 x 32 icons on a 36-texel grid, 12 of them.
constexpr ButtonSlot kTableA[] = {
    {2, 2, 32, 32, 0, "a"},
    {38, 2, 32, 32, 4096, "b"},
    {74, 2, 32, 32, 8192, "x"},
    {110, 2, 32, 32, 12288, "y"},
    {2, 38, 32, 32, 16384, "left_trigger"},
    {38, 38, 32, 32, 20480, "right_trigger"},
    {74, 38, 32, 32, 24576, "left_shoulder"},
    {110, 38, 32, 32, 28672, "right_shoulder"},
    {2, 74, 32, 32, 32768, "rstick_press"},
    {38, 74, 32, 32, 36864, "lstick_press"},
    {74, 74, 32, 32, 40960, "start"},
    {110, 74, 32, 32, 45056, "back"},
};
// Glyph offsets carry on from the previous table: 12 icons of 32 * 32 * 4 bytes end at 49152,
// where this one begins, and its 34 x 34 slot puts the next at 53776. Changing a slot's size
// shifts every offset after it. A null button has a glyph but never gets a key cap.
constexpr ButtonSlot kTableB[] = {
    {0, 0, 34, 34, 49152, nullptr},
    {34, 0, 33, 33, 53776, "right_shoulder"},
    {67, 0, 31, 34, 58132, "lstick_press"},
    {0, 34, 33, 33, 62348, "x"},
    {0, 67, 34, 34, 66704, "left_trigger"},
};
constexpr ButtonSlot kTableC[] = {
    {34, 0, 33, 34, 71328, "y"},
    {34, 67, 33, 34, 75816, "b"},
};
// Shared by two sheets, as is kTableB, so an edit here changes both.
constexpr ButtonSlot kTableD[] = {
    {0, 0, 34, 34, 80304, "a"},
    {34, 0, 33, 33, 84928, "start"},
    {0, 34, 34, 33, 89284, "left_shoulder"},
    {34, 34, 33, 33, 93772, "back"},
    {67, 34, 31, 33, 98128, "rstick_press"},
    {0, 67, 34, 34, 102220, nullptr},
    {34, 67, 33, 34, 106844, "right_trigger"},
    {67, 67, 31, 34, 111332, nullptr},
};

// The order is part of the contract: IdentifyButtonSheetWith compares 256 x 256 data with entry 0
// only and 128 x 128 data with the rest. The last number must match the length of the slot table
// beside it.
constexpr ButtonSheet kSheets[kButtonSheetCount] = {
    {"buttons_xenon", 256, 0x8502F95024E4F418ull, kTableA, 12},
    {"Rthumb_LR", 128, 0xCA21478659709C8Aull, kTableB, 5},
    {"Rthumb_LR_n", 128, 0x473B974943329CC4ull, kTableB, 5},
    {"RUp", 128, 0xBBB66D7542B5FB9Dull, kTableC, 2},
    {"Select", 128, 0x23ADCF472CE026DCull, kTableD, 8},
    {"Select_n", 128, 0x9E81338C0C918AD9ull, kTableD, 8},
};

// Its low bit is clear while every "kb:" key has that bit set, so the two styles never share a
// key; 0 means the icons are off.
constexpr uint64_t kPsKey = 0x5053000000000000ull;

struct KeyLabel {
  const char* key;
  const char16_t* label;
};
constexpr KeyLabel kKeyLabels[] = {
    {"Return", u"Enter"}, {"Backspace", u"Bksp"}, {"Escape", u"Esc"},   {"Space", u"Space"},
    {"Tab", u"Tab"},      {"Right", u"\u2192"},  {"LShift", u"Shift"}, {"RShift", u"Shift"},
    {"LCtrl", u"Ctrl"},   {"RCtrl", u"Ctrl"},    {"LAlt", u"Alt"},     {"RAlt", u"Alt"},
    {"Up", u"\u2191"},    {"Down", u"\u2193"},   {"Left", u"\u2190"},
};

float Clamp01(float value) { return std::min(std::max(value, 0.0f), 1.0f); }

// Written as a negated test so that NaN also gives 0. Fractions are cut off, not rounded.
uint8_t Channel(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return uint8_t(value);
}

// Signed distance to a box with corner radius r: negative inside, 0 on the edge. `dx` and `dy` are
// measured from the box shrunk by r, so 3 and 4 with r = 5 lie exactly on the rounded corner.
float RoundedBoxDistance(float dx, float dy, float r) {
  const float ox = std::max(dx, 0.0f);
  const float oy = std::max(dy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(dx, dy), 0.0f) - r;
}

// The label drawn white on black into a W x H top-down DIB; the green byte of each texel. Stays
// all zero when GDI cannot make its DC or bitmap.
std::vector<uint8_t> TextMask(const std::u16string& label, int w, int h) {
  std::vector<uint8_t> mask(size_t(w) * h, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return mask;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) DeleteObject(bitmap);
    DeleteDC(dc);
    return mask;
  }
  HGDIOBJ previousBitmap = SelectObject(dc, bitmap);
  std::memset(bits, 0, size_t(w) * h * 4);
  const auto* text = reinterpret_cast<const wchar_t*>(label.c_str());
  const int length = int(label.size());
  // Starting size by label length: at h = 32 one character gets 19, two get 14 and longer labels
  // 10.
  int fs = length == 1 ? int(float(h) * 0.6f) : length == 2 ? int(float(h) * 0.46f)
                                                            : int(float(h) * 0.34f);
  HFONT font = nullptr;
  HGDIOBJ previousFont = nullptr;
  // Shrinks by one until the text leaves 8 texels of width free, and keeps the size 7 font even if
  // it does not. A cap too low for size 7 skips the loop and uses the font the DC came with.
  while (fs >= 7) {
    if (font) {
      // A font must not be deleted while it is selected, so the earlier one goes back in first.
      SelectObject(dc, previousFont);
      DeleteObject(font);
    }
    font = CreateFontW(-fs, 0, 0, 0, 700, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
    if (!font) break;
    previousFont = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text, length, &size);
    --fs;
    if (size.cx <= w - 8) break;
  }
  SetTextColor(dc, RGB(255, 255, 255));
  SetBkMode(dc, TRANSPARENT);
  // Shifted up, because the cap's top face leaves two rows at the bottom for its lower edge.
  RECT rect{0, -1, w, h - 2};
  DrawTextW(dc, text, length, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  // GDI may batch its drawing; the pixels can be read directly only after a flush.
  GdiFlush();
  const auto* pixels = static_cast<const uint8_t*>(bits);
  // The text is white on black, so any colour byte is its coverage. Rows of 32-bit pixels have no
  // padding, which lets one index run over the whole bitmap.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = pixels[i * 4 + 1];
  if (font) {
    SelectObject(dc, previousFont);
    DeleteObject(font);
  }
  SelectObject(dc, previousBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return mask;
}

// Draws two rounded boxes, the face and a copy 2 texels lower that shows beneath it as the cap's
// side, and replaces every texel of the clipped slot.
void DrawKeyCap(const std::u16string& label, uint32_t* texels, uint32_t width, uint32_t sheetSize,
                const ButtonSlot& slot) {
  // Clips the slot to the sheet: one 32 wide at x = 110 keeps 18 of a width of 128. The inner
  // minimum stops the unsigned subtraction from wrapping when the slot starts beyond the edge.
  const uint32_t w = slot.x + slot.width > width ? width - std::min<uint32_t>(slot.x, width)
                                                 : slot.width;
  const uint32_t h = slot.y + slot.height > sheetSize
                         ? sheetSize - std::min<uint32_t>(slot.y, sheetSize)
                         : slot.height;
  // Less than 8 texels either way is left as it was.
  if (w < 8 || h < 8) return;
  const std::vector<uint8_t> mask = TextMask(label, int(w), int(h));
  const float W = float(w);
  const float H = float(h);
  const float cx = W * 0.5f;
  const float cy = (H - 2.0f) * 0.5f;
  const float hx = cx - 1.5f;
  const float hy = cy - 1.0f;
  const float r = std::min(hx, hy) * 0.38f;
  for (uint32_t j = 0; j < h; ++j) {
    for (uint32_t k = 0; k < w; ++k) {
      const float px = float(k) + 0.5f;
      const float py = float(j) + 0.5f;
      const float dx = std::fabs(px - cx) - hx + r;
      const float dyT = std::fabs(py - cy) - hy + r;
      const float dyS = std::fabs(py - cy - 2.0f) - hy + r;
      const float sdT = RoundedBoxDistance(dx, dyT, r);
      const float sdS = RoundedBoxDistance(dx, dyS, r);
      // Turns distance into coverage over one texel: 0.5 outside gives 0, the edge itself 0.5, and
      // 0.5 inside gives 1.
      const float cT = Clamp01(0.5f - sdT);
      const float cS = Clamp01(0.5f - sdS);
      uint8_t bytes[4];
      if (std::max(cT, cS) <= 0.0f) {
        bytes[0] = 40;
        bytes[1] = 40;
        bytes[2] = 40;
        bytes[3] = 0;
      } else {
        // The light face starts further in than the cap's outline, leaving a dark rim: t is 0 at
        // 1.1 texels inside and reaches 1 at 2.1.
        const float t = Clamp01(0.5f - (sdT + 1.6f));
        // Darkens the face from top to bottom, down to about 0.78 of its brightness.
        const float g = 1.0f - 0.22f * py / H;
        float c0 = 40.0f;
        float c2 = 44.0f;
        if (cT > 0.0f) {
          c0 = 40.0f + t * (244.0f * g - 40.0f);
          c2 = 44.0f + t * (246.0f * g - 44.0f);
        }
        // Scaled by t so the label appears on the light face only and never on the rim.
        const float m = float(mask[size_t(j) * w + k]) / 255.0f * t;
        const uint8_t rg = Channel(c0 + m * (22.0f - c0));
        bytes[0] = rg;
        bytes[1] = rg;
        bytes[2] = Channel(c2 + m * (26.0f - c2));
        bytes[3] = Channel(255.0f * std::max(cT, cS) + 0.5f);
      }
      std::memcpy(&texels[size_t(slot.y + j) * width + slot.x + k], bytes, 4);
    }
  }
}

void CopyGlyphs(const ButtonSheet& sheet, uint32_t* texels, uint32_t width) {
  const uint8_t* glyphs = ButtonGlyphTable();
  for (uint32_t s = 0; s < sheet.slotCount; ++s) {
    const ButtonSlot& slot = sheet.slots[s];
    if (slot.height == 0) continue;
    // Glyph rows are always slot.width texels long, even where the loops below stop early at the
    // sheet's edge.
    const uint8_t* glyph = glyphs + slot.glyphOffset;
    for (uint32_t row = 0; row < slot.height && slot.y + row < sheet.size; ++row) {
      for (uint32_t column = 0; column < slot.width && slot.x + column < width; ++column) {
        uint8_t bytes[4];
        std::memcpy(bytes, glyph + (size_t(row) * slot.width + column) * 4, 4);
        // Only the hidden colour changes; alpha stays 0.
        if (bytes[3] == 0) {
          bytes[0] = 0x5A;
          bytes[1] = 0x08;
          bytes[2] = 0x08;
        }
        std::memcpy(&texels[size_t(slot.y + row) * width + slot.x + column], bytes, 4);
      }
    }
  }
}

}  // namespace

// A number past the end gives the last sheet rather than reading outside the table.
const ButtonSheet& ButtonSheetAt(uint32_t sheet) { return kSheets[std::min(sheet, 5u)]; }

// The XOR comes before the multiply, as FNV-1a defines it. The content hashes in kSheets and the
// "kb:" keys both depend on this exact result.
uint64_t Fnv1a64(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::optional<std::string> ButtonIconsValue() {
  char buffer[1024];
  const DWORD length = GetEnvironmentVariableA("TQ5_BUTTON_ICONS", buffer, sizeof(buffer));
  // Unset and empty both give length 0. A value that does not fit returns the size it needs, so
  // more than 1023 characters counts as no value.
  if (length == 0 || length >= sizeof(buffer)) return std::nullopt;
  return std::string(buffer, length);
}

bool ButtonIconsEnabledFor(const std::optional<std::string>& value) {
  // rfind with position 0 is a prefix test. A bare "kb:" counts as enabled, though it binds
  // nothing.
  return value && (*value == "ps" || value->rfind("kb:", 0) == 0);
}

uint64_t ButtonIconsKeyFor(const std::optional<std::string>& value) {
  if (!value) return 0;
  if (*value == "ps") return kPsKey;
  // The hash covers the whole value, so any changed binding gives a new key; the bit set below
  // also keeps it from being 0.
  if (value->rfind("kb:", 0) == 0)
    return Fnv1a64(reinterpret_cast<const uint8_t*>(value->data()), value->size()) | 1u;
  return 0;
}

bool ButtonIconsEnabled() { return ButtonIconsEnabledFor(ButtonIconsValue()); }
uint64_t ButtonIconsKey() { return ButtonIconsKeyFor(ButtonIconsValue()); }

// Every binding needs its closing semicolon: "a=Space;b=Return" yields only a. The first malformed
// piece ends the parsing but keeps what came before it, and a button named twice takes its last
// key.
std::map<std::string, std::string> ParseKeyBindings(std::string_view bindings) {
  std::map<std::string, std::string> parsed;
  while (!bindings.empty()) {
    const size_t equals = bindings.find('=');
    const size_t semicolon = bindings.find(';');
    if (equals == std::string_view::npos || semicolon == std::string_view::npos ||
        semicolon < equals)
      break;
    parsed[std::string(bindings.substr(0, equals))] =
        std::string(bindings.substr(equals + 1, semicolon - equals - 1));
    bindings.remove_prefix(semicolon + 1);
  }
  return parsed;
}

std::u16string KeyCapLabel(const std::string& key) {
  for (const KeyLabel& entry : kKeyLabels)
    if (key == entry.key) return entry.label;
  std::u16string label;
  for (unsigned char byte : key) label.push_back(char16_t(byte));
  // "PageDown" becomes "PageD", while five characters or fewer stay whole.
  if (label.size() >= 6) label.resize(5);
  return label;
}

int32_t IdentifyButtonSheetWith(const uint8_t* data, uint32_t width, uint32_t height,
                                uint32_t format, const uint64_t (&hashes)[kButtonSheetCount]) {
  // The cheap tests come first, so only data of the right format and size is hashed, at one byte
  // per texel.
  if (format != kButtonSheetFormat || !data) return -1;
  const bool large = width == 256 && height == 256;
  const bool small = width == 128 && height == 128;
  if (!large && !small) return -1;
  const uint64_t hash = Fnv1a64(data, size_t(width) * height);
  if (large) return hash == hashes[0] ? 0 : -1;
  for (uint32_t sheet = 1; sheet < kButtonSheetCount; ++sheet)
    if (hash == hashes[sheet]) return int32_t(sheet);
  return -1;
}

namespace {

constexpr uint64_t kSheetHashes[kButtonSheetCount] = {
    kSheets[0].contentHash, kSheets[1].contentHash, kSheets[2].contentHash,
    kSheets[3].contentHash, kSheets[4].contentHash, kSheets[5].contentHash};

std::atomic<const uint64_t (*)[kButtonSheetCount]> sheetHashes{&kSheetHashes};

}  // namespace

// Only the pointer is kept, so the array must outlive its use; null brings back the built-in
// hashes. The release here pairs with the acquire in IdentifyButtonSheet, so a reader sees the
// array's contents as they were before the store.
void UseButtonSheetHashes(const uint64_t (*hashes)[kButtonSheetCount]) {
  sheetHashes.store(hashes != nullptr ? hashes : &kSheetHashes, std::memory_order_release);
}

int32_t IdentifyButtonSheet(const uint8_t* data, uint32_t width, uint32_t height,
                            uint32_t format) {
  return IdentifyButtonSheetWith(data, width, height, format,
                                 *sheetHashes.load(std::memory_order_acquire));
}

void RedrawButtonSheetFor(const std::string& value, uint32_t sheet, uint32_t* texels,
                          uint32_t width) {
  if (sheet >= kButtonSheetCount || !texels) return;
  const ButtonSheet& table = kSheets[sheet];
  if (width != table.size) return;
  // Any value without the "kb:" prefix, even an empty one, gets the glyphs; whether the icons are
  // enabled is not checked here.
  if (value.rfind("kb:", 0) != 0) {
    CopyGlyphs(table, texels, width);
    return;
  }
  const std::map<std::string, std::string> bindings =
      ParseKeyBindings(std::string_view(value).substr(3));
  for (uint32_t s = 0; s < table.slotCount && s < 12; ++s) {
    const ButtonSlot& slot = table.slots[s];
    if (!slot.button) continue;
    auto binding = bindings.find(slot.button);
    // Buttons without a key keep the game's own icon.
    if (binding == bindings.end() || binding->second.empty()) continue;
    DrawKeyCap(KeyCapLabel(binding->second), texels, width, table.size, slot);
  }
}

void RedrawButtonSheet(uint32_t sheet, uint32_t* texels, uint32_t width) {
  RedrawButtonSheetFor(ButtonIconsValue().value_or(std::string()), sheet, texels, width);
}

}  // namespace quab2gpu
