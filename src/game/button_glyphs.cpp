// The "ps" glyph table, drawn once from simple shapes rather than kept as an image: per icon a
// dark disc with the button's PlayStation-style symbol, transparent (alpha 0) outside the disc.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "game/button_icons.h"

namespace quab2gpu {

namespace {

struct Colour {
  uint8_t r, g, b;
};

// Distance of (x, y) from the segment (ax, ay)-(bx, by).
float SegmentDistance(float x, float y, float ax, float ay, float bx, float by) {
  const float vx = bx - ax;
  const float vy = by - ay;
  const float length = vx * vx + vy * vy;
  float t = length > 0.0f ? ((x - ax) * vx + (y - ay) * vy) / length : 0.0f;
  t = std::min(std::max(t, 0.0f), 1.0f);
  const float dx = x - (ax + t * vx);
  const float dy = y - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

// True where the button's symbol covers the point (x, y), relative to the disc's centre, in units
// of the disc's radius.
bool SymbolCovers(const std::string& button, float x, float y, float stroke) {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  if (button == "a")  // cross
    return SegmentDistance(x, y, -0.5f, -0.5f, 0.5f, 0.5f) < stroke ||
           SegmentDistance(x, y, -0.5f, 0.5f, 0.5f, -0.5f) < stroke;
  if (button == "b")  // circle
    return std::fabs(std::sqrt(x * x + y * y) - 0.5f) < stroke;
  if (button == "x")  // square
    return std::max(ax, ay) < 0.5f + stroke && std::max(ax, ay) > 0.5f - stroke;
  if (button == "y")  // triangle
    return SegmentDistance(x, y, 0.0f, -0.55f, -0.5f, 0.35f) < stroke ||
           SegmentDistance(x, y, 0.5f, 0.35f, -0.5f, 0.35f) < stroke ||
           SegmentDistance(x, y, 0.0f, -0.55f, 0.5f, 0.35f) < stroke;
  if (button == "left_shoulder" || button == "right_shoulder")  // a flat bar
    return ax < 0.6f && ay < 0.18f;
  if (button == "left_trigger" || button == "right_trigger")  // a tall rounded bar
    return ax < 0.45f && ay < 0.5f && !(ay > 0.3f && ax > 0.3f);
  if (button == "lstick_press" || button == "rstick_press")  // ring with a centre dot
    return std::fabs(std::sqrt(x * x + y * y) - 0.55f) < stroke || x * x + y * y < 0.04f;
  if (button == "start")  // three lines
    return ax < 0.5f && (std::fabs(y) < stroke || std::fabs(ay - 0.35f) < stroke);
  if (button == "back")  // the touch pad
    return ax < 0.6f && ay < 0.35f && (ax > 0.6f - 2 * stroke || ay > 0.35f - 2 * stroke);
  return std::fabs(std::sqrt(x * x + y * y) - 0.5f) < stroke;  // an icon without a button
}

Colour SymbolColour(const std::string& button) {
  if (button == "a") return {124, 178, 232};
  if (button == "b") return {255, 102, 102};
  if (button == "x") return {214, 145, 193};
  if (button == "y") return {64, 226, 160};
  return {235, 235, 235};
}

void DrawGlyph(const ButtonSlot& slot, uint8_t* out) {
  const std::string button = slot.button ? slot.button : "";
  const float cx = float(slot.width) * 0.5f;
  const float cy = float(slot.height) * 0.5f;
  const float radius = std::min(cx, cy) - 1.0f;
  const float stroke = 1.4f / radius;
  const Colour symbol = SymbolColour(button);
  for (uint32_t j = 0; j < slot.height; ++j) {
    for (uint32_t k = 0; k < slot.width; ++k) {
      uint8_t* texel = out + (size_t(j) * slot.width + k) * 4;
      const float x = (float(k) + 0.5f - cx) / radius;
      const float y = (float(j) + 0.5f - cy) / radius;
      if (x * x + y * y > 1.0f) {
        std::memset(texel, 0, 4);
        continue;
      }
      const bool covered = SymbolCovers(button, x, y, stroke);
      texel[0] = covered ? symbol.r : 36;
      texel[1] = covered ? symbol.g : 36;
      texel[2] = covered ? symbol.b : 44;
      texel[3] = 255;
    }
  }
}

}  // namespace

const uint8_t* ButtonGlyphTable() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> glyphs(kButtonGlyphTableBytes, 0);
    // Sheets 1 and 4 carry the slots shared with sheets 2 and 5.
    for (uint32_t sheet : {0u, 1u, 3u, 4u}) {
      const ButtonSheet& table = ButtonSheetAt(sheet);
      for (uint32_t s = 0; s < table.slotCount; ++s) {
        const ButtonSlot& slot = table.slots[s];
        const size_t bytes = size_t(slot.width) * slot.height * 4;
        if (slot.glyphOffset + bytes <= glyphs.size()) DrawGlyph(slot, glyphs.data() + slot.glyphOffset);
      }
    }
    return glyphs;
  }();
  return table.data();
}

}  // namespace quab2gpu
