/*
 * Narrows the caller's view without copying, so the result is valid only while that text lives.
 */
#include "formats/game_setting.h"

namespace quab2gpu {

std::string_view StripQuotePair(std::string_view text, std::string_view quotes) {
  if (text.size() > 1 && text.front() == text.back() &&
      quotes.find(text.front()) != std::string_view::npos) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace quab2gpu
