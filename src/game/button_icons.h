// Button-icon replacement: the game's sheets of Xbox 360 button icons are found among its
// textures by content and repainted before upload, with PlayStation-style glyphs ("ps") or with
// key caps of the keys bound to the buttons ("kb:button=key;..."), as TQ5_BUTTON_ICONS asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quab2gpu {

// One icon of a sheet, in texels; the glyph offset is the byte offset of its "ps" glyph
// (width x height RGBA8, rows top to bottom) in the glyph table.
struct ButtonSlot {
  uint16_t x;
  uint16_t y;
  uint16_t width;
  uint16_t height;
  uint32_t glyphOffset;
  const char* button;  // null where the icon shows no button
};

struct ButtonSheet {
  const char* texture;
  uint32_t size;  // width and height
  uint64_t contentHash;
  const ButtonSlot* slots;
  uint32_t slotCount;
};

constexpr uint32_t kButtonSheetCount = 6;
constexpr uint32_t kButtonSheetFormat = 20;  // DXT5
constexpr size_t kButtonGlyphTableBytes = 115548;

const ButtonSheet& ButtonSheetAt(uint32_t sheet);

// FNV-1a 64 with the published offset basis and prime.
uint64_t Fnv1a64(const uint8_t* data, size_t size);

// The switch's value as it counts: 1 to 1023 characters; none when unset, empty or longer.
// Any thread; read at every call.
std::optional<std::string> ButtonIconsValue();

// Pure forms of the two switch tests below, for a value as ButtonIconsValue gives it.
bool ButtonIconsEnabledFor(const std::optional<std::string>& value);
uint64_t ButtonIconsKeyFor(const std::optional<std::string>& value);

// Any thread. The switch asks for a repaint ("ps" exactly, or a value beginning with "kb:").
bool ButtonIconsEnabled();
// Any thread. XOR-ed into a sheet's content key so a new switch value makes it change: 0 when
// off, 0x5053000000000000 for "ps", the value's FNV-1a 64 with bit 0 set for "kb:".
uint64_t ButtonIconsKey();

// The bindings of a "kb:" value (the text after "kb:"): button name to key name. A binding counts
// only when a ";" follows it; parsing stops at the first text without "=" before a ";".
std::map<std::string, std::string> ParseKeyBindings(std::string_view bindings);

// The label drawn on a key cap for a key name, as UTF-16: the table's label, else the name's
// bytes one by one, cut to 5 characters when it has 6 or more.
std::u16string KeyCapLabel(const std::string& key);

// Any thread. The sheet number 0 to 5 of a texture's raw guest bytes (the first width x height
// of them), or -1; only DXT5 textures of 256 x 256 or 128 x 128 are hashed. The second form
// compares with the given six hashes instead of the sheets' own.
int32_t IdentifyButtonSheet(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format);
// Test thread, while no upload runs: the six content hashes IdentifyButtonSheet compares with
// from now on (the array must outlive their use); null puts the sheets' own hashes back.
void UseButtonSheetHashes(const uint64_t (*hashes)[kButtonSheetCount]);
int32_t IdentifyButtonSheetWith(const uint8_t* data, uint32_t width, uint32_t height,
                                uint32_t format, const uint64_t (&hashes)[kButtonSheetCount]);

// Any thread. Repaints the decoded RGBA8 texels (byte 0 red) of one whole sheet in place, as the
// switch's current value asks; nothing for a sheet above 5 or a width other than the sheet's.
void RedrawButtonSheet(uint32_t sheet, uint32_t* texels, uint32_t width);
// The same for a given switch value ("ps" glyphs for any value that is not "kb:").
void RedrawButtonSheetFor(const std::string& value, uint32_t sheet, uint32_t* texels,
                          uint32_t width);

// The glyph table: kButtonGlyphTableBytes of RGBA8 glyphs in slot order of the four tables,
// alpha 0 outside each glyph's shape. Made once, at the first use.
const uint8_t* ButtonGlyphTable();

}  // namespace quab2gpu
