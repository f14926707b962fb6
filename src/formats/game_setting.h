// The text rules of the game-location setting ("vendra_game_path"): the folder or disc image it
// names, with one pair of surrounding quotes dropped. Free of Windows headers.
#pragma once

#include <string_view>

namespace quab2gpu {

// Any thread. `text` without its first and last character when it is longer than one
// character and starts and ends with the same character, one of `quotes`; else `text`.
std::string_view StripQuotePair(std::string_view text, std::string_view quotes);

// Any thread. The game-location setting's text as a path (UTF-8): one pair of ' or " dropped.
inline std::string_view GameLocationText(std::string_view setting) {
  return StripQuotePair(setting, "'\"");
}

}  // namespace quab2gpu
