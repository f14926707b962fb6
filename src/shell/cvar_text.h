// Text rules of console variables and command-line overrides. Free of Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quab2gpu {

// "1", "yes" and "true" (exact, lower case) are true; every other text is false.
bool ParseCvarBool(const char* text);

// An optional leading minus and decimal digits up to the first other character. False (value
// untouched) without a digit or when the value does not fit a signed 32-bit integer.
bool ParseCvarInt(const char* text, int32_t* value);

// The game's variable texts are compared after one pair of surrounding double quotes is removed.
std::string_view Unquote(std::string_view text);

// Decimal integer of a variable's text (after Unquote), or `fallback` when it has none.
int32_t CvarInt(std::string_view text, int32_t fallback);

// The override of variable `name` in the program's arguments (the program itself excluded):
// the rest of every argument that begins with "--name=", joined, each UTF-16 unit narrowed to
// its low 8 bits. Empty when no argument gives one.
std::string OverrideValue(const std::vector<std::wstring>& args, std::string_view name);

}  // namespace quab2gpu

namespace quab2gpu {

// Texture filtering of an "anisotropic_override" text: -1 (the game's own) when empty, 0 or
// below as it is, else the anisotropy 1 << (v - 1), at most 16: 1 gives 1x, 5 and more 16x. A
// text without a number gives -1. `note`, when given, receives what was ignored and what is used
// instead (a log line's text without its component word), or is emptied.
int32_t TextureFilteringFromText(std::string_view text, std::string* note = nullptr);

// The filtering a change of "anisotropic_override" asks for while the game runs: -1 for an
// empty text, a value below 1 as it is (0 for no number), else 1 << (value - 1) up to 16x
// (1 gives 1x, 5 and above 16x).
int32_t LiveTextureFilteringFromText(std::string_view text);

// The output scale of a "resolution_scale" text: its decimal integer clamped to 1 to 3, 1 when
// it has none. `note` receives what was ignored and what is used instead, or is emptied.
uint32_t ResolutionScaleFromText(std::string_view text, std::string& note);

// The texts a vsync value is written as: "1", "yes", "true", "0", "no" and "false". Every other
// text also turns vsync off, but is no vsync value.
bool KnownVsyncText(std::string_view text);

}  // namespace quab2gpu
