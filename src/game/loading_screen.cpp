/*
 * Paints a boot loading screen on the CPU and hands it back as RGBA pixels. A call stores the
 * screen size and scale in a shared static, copies a cached background (the darkened boot picture
 * or a blue vignette) into a GDI bitmap, then combines GDI text with directly written pixels for
 * the bar and the brand dot. GDI batches its drawing, so GdiFlush has to come before direct writes
 * that follow text and before the final read. The helpers share the size and the cached
 * backgrounds, so drawings have to run one after another.
 */
#include "game/loading_screen.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "game/boot_art.h"
#include "game/boot_music.h"
#include "game/game_location.h"

namespace quab2gpu {
namespace {

// The online service's brand line (two words with a dot between) and its address line.
constexpr wchar_t kBrandFirst[] = L"VENDRA";
constexpr wchar_t kBrandSecond[] = L"CONNECT";
constexpr wchar_t kServiceAddress[] = L"connect.ostravendra.example";
constexpr wchar_t kGameTitle[] = L"OSTRA VENDRA";
constexpr wchar_t kBarlow[] = L"Barlow Condensed ExtraBold";
constexpr wchar_t kCinzel[] = L"Cinzel ExtraBold";
constexpr wchar_t kMusicCaption[] = L"MUSIC: BRAKKON OPENING";

// The scale is height / 720 and ignores the width: 1080 lines give 1.5, and a layout length of 40
// becomes 60 pixels.
struct ScreenSize {
  uint32_t width = 1280;
  uint32_t height = 720;
  float scale = 1.0f;
};
// PaintLoadingScreenOver sets this before it calls a helper; fonts, bar and backgrounds read it
// instead of taking the size as a parameter.
ScreenSize& LoadingScreenSize() {
  static ScreenSize size;
  return size;
}

// The blue vignette of the size it was made for, in GDI's blue, green, red, x bytes.
struct Vignette {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};
Vignette& VignetteCache() {
  static Vignette cache;
  return cache;
}

// v + 0.5 truncated toward zero: every length of the layout.
int P(float v) { return static_cast<int>(v + 0.5f); }

void VignetteBackground() {
  const ScreenSize& size = LoadingScreenSize();
  Vignette& cache = VignetteCache();
  if (cache.width == size.width && cache.height == size.height && !cache.pixels.empty()) return;
  const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
  cache.pixels.resize(size_t{size.width} * size.height * 4);
  for (uint32_t y = 0; y < size.height; ++y) {
    const float fy = (static_cast<float>(y) - 0.44f * h) / (0.72f * h);
    uint8_t* row = cache.pixels.data() + size_t{y} * size.width * 4;
    for (uint32_t x = 0; x < size.width; ++x) {
      const float fx = (static_cast<float>(x) - 0.5f * w) / (0.62f * w);
      float g = std::clamp(1.0f - std::sqrt(fx * fx + fy * fy), 0.0f, 1.0f);
      // Squaring makes the glow die away gently at its rim. At the centre g is 1 and the bytes are
      // 196, 95, 29; outside the ellipse g is 0 and they are 74, 22, 5.
      g *= g;
      row[x * 4 + 0] = static_cast<uint8_t>(74.0f + 122.0f * g);
      row[x * 4 + 1] = static_cast<uint8_t>(22.0f + 73.0f * g);
      row[x * 4 + 2] = static_cast<uint8_t>(5.0f + 24.0f * g);
      row[x * 4 + 3] = 255;
    }
  }
  // Recorded after the pixels are complete, because the early return above trusts these two
  // values.
  cache.width = size.width;
  cache.height = size.height;
}

// The boot picture scaled to the screen and darkened toward its edges and bottom, for the size
// and picture it was made for.
struct Still {
  uint32_t width = 0;
  uint32_t height = 0;
  // Only the address is compared, never the content: a picture rewritten in place would keep its
  // old still.
  const uint8_t* source = nullptr;
  std::vector<uint8_t> pixels;
};
Still& StillBackground() {
  static Still cache;
  return cache;
}

// Scales the picture with bilinear filtering and multiplies in two falloffs, one toward the bottom
// and one toward the edges. This per-pixel work is done once for a size and picture; later screens
// only copy the result.
void BuildStillBackground(const BootPicture& art) {
  const ScreenSize& size = LoadingScreenSize();
  Still& still = StillBackground();
  if (still.width == size.width && still.height == size.height && still.source == art.pixels &&
      !still.pixels.empty()) {
    return;
  }
  const uint32_t W = size.width, H = size.height;
  const int w = art.width, h = art.height;
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  still.pixels.resize(size_t{W} * H * 4);
  const float yStart = fh * 430.0f / 720.0f;
  for (uint32_t y = 0; y < H; ++y) {
    // Maps pixel centres onto pixel centres. With a picture of 1440 rows on 720 lines, row 0 gives
    // 0.5 * 2 - 0.5 = 0.5, an even mix of source rows 0 and 1. The clamp keeps the border rows
    // inside the picture.
    const float sy = std::clamp((y + 0.5f) * h / fh - 0.5f, 0.0f, static_cast<float>(h - 1));
    // The second row stops at the last one, so the bottom edge blends with itself instead of
    // reading past the picture.
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, h - 1);
    const float fy = sy - y0;
    const float b = (y - fh / 2) / (fh / 2 * 1.25f);
    const float vertical = y > yStart ? 1.0f - (y - yStart) * 0.92f / (fh - yStart) : 1.0f;
    const uint8_t* row0 = art.pixels + size_t(y0) * w * 4;
    const uint8_t* row1 = art.pixels + size_t(y1) * w * 4;
    uint8_t* out = still.pixels.data() + size_t{y} * W * 4;
    for (uint32_t x = 0; x < W; ++x, out += 4) {
      const float sx = std::clamp((x + 0.5f) * w / fw - 0.5f, 0.0f, static_cast<float>(w - 1));
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, w - 1);
      const float fx = sx - x0;
      const float a = (x - fw / 2) / (fw / 2 * 1.15f);
      // No edge darkening up to a distance of 0.55, then a linear drop to 0.53 at 1.15 and beyond.
      // A distance of 0.85 gives r = 0.5 and a factor of 0.765.
      const float r = (std::sqrt(a * a + b * b) - 0.55f) / 0.6f;
      const float radial = r > 1 ? 0.53f : 1.0f - 0.47f * std::max(r, 0.0f);
      const float f = vertical * radial;
      for (int c = 0; c < 3; ++c) {
        const float top = row0[x0 * 4 + c] * (1 - fx) + row0[x1 * 4 + c] * fx;
        const float bottom = row1[x0 * 4 + c] * (1 - fx) + row1[x1 * 4 + c] * fx;
        const uint8_t scaled = static_cast<uint8_t>(top * (1 - fy) + bottom * fy + 0.5f);
        // Fades toward a very dark red, not pure black. Index 2 is red because these bytes reach
        // the GDI bitmap unchanged, so the picture has to come in blue, green, red order.
        out[c] = static_cast<uint8_t>(scaled * f + (1 - f) * (c == 2 ? 8.0f : 4.0f));
      }
      out[3] = 255;
    }
  }
  still.width = W;
  still.height = H;
  still.source = art.pixels;
}

// The two fonts, registered for this process only, from "resources/fonts" beside the executable
// or, without that folder, "fonts" beside it. A missing file makes GDI substitute a face.
void RegisterFonts() {
  static std::once_flag once;
  // Runs once per process, and an attempt that finds no executable folder counts as that one run.
  std::call_once(once, [] {
    const std::filesystem::path exe = ExecutableFolder();
    if (exe.empty()) return;
    std::filesystem::path folder = exe / L"resources" / L"fonts";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) folder = exe / L"fonts";
    for (const wchar_t* file : {L"BarlowCondensed-ExtraBold.ttf", L"Cinzel-ExtraBold.ttf"})
      AddFontResourceExW((folder / file).c_str(), FR_PRIVATE, nullptr);
  });
}

// A font of `size` pixels of character height at 720 lines.
HFONT MakeFont(const wchar_t* face, float size) {
  // The negative height asks GDI for character height instead of cell height, which would include
  // the internal leading. A size of 30 at 1080 lines gives -45.
  return CreateFontW(-P(LoadingScreenSize().scale * size), 0, 0, 0, 400, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, 0,
                     face);
}

// One drawing's device context with the fonts it made; deletes them at its end.
class Painter {
 public:
  // The device context is borrowed: it must outlive the painter, and the caller deletes it.
  explicit Painter(HDC dc) : dc_(dc) {}
  ~Painter() {
    // The original font goes back first, since a font must not be deleted while it is selected
    // into a device context.
    if (oldFont_ != nullptr) SelectObject(dc_, oldFont_);
    for (HFONT font : fonts_) DeleteObject(font);
  }
  // A copy would delete the same fonts twice.
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Selects a font and colour for the calls that follow, Width included, so it has to come before
  // measuring. If no font can be made, the previous one stays selected and only the colour
  // changes.
  void Use(const wchar_t* face, float size, COLORREF colour) {
    HFONT font = MakeFont(face, size);
    if (font != nullptr) {
      HGDIOBJ old = SelectObject(dc_, font);
      // Only the first replaced font is kept, because later ones are the painter's own.
      if (oldFont_ == nullptr) oldFont_ = old;
      fonts_.push_back(font);
    }
    SetTextColor(dc_, colour);
  }
  int Width(const wchar_t* text) const {
    // Starts at zero, so a failed measurement counts as width 0.
    SIZE extent = {};
    GetTextExtentPoint32W(dc_, text, static_cast<int>(std::wcslen(text)), &extent);
    return extent.cx;
  }
  void At(const wchar_t* text, int x, int y) const {
    TextOutW(dc_, x, y, text, static_cast<int>(std::wcslen(text)));
  }
  // Text wider than the screen gets a negative x and is cut at both sides.
  void Centred(const wchar_t* text, int y) const {
    At(text, (static_cast<int>(LoadingScreenSize().width) - Width(text)) / 2, y);
  }

 private:
  HDC dc_;
  HGDIOBJ oldFont_ = nullptr;
  std::vector<HFONT> fonts_;
};

// Fills the half-open rectangle x0 to x1, y0 to y1. Colours are passed as red, green, blue but
// stored in GDI's order, and the fourth byte is left alone.
void FillRows(uint8_t* pixels, int x0, int x1, int y0, int y1, uint8_t r, uint8_t g, uint8_t b) {
  const ScreenSize& size = LoadingScreenSize();
  // Clipping matters because the layout scales with the height alone: on a narrow screen the bar
  // can reach past the right edge, and unclipped columns would spill into the next row.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, static_cast<int>(size.width));
  y1 = std::min(y1, static_cast<int>(size.height));
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = pixels + (size_t(y) * size.width + x0) * 4;
    for (int x = x0; x < x1; ++x, p += 4) {
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
}

// Moves c toward the target by a share that must lie in 0 to 1, so the result stays within a byte.
// For example 80 toward 255 by 0.28 gives 129.
uint8_t Toward(uint8_t c, float target, float amount) {
  return static_cast<uint8_t>(c + (target - c) * amount);
}

// The frame, the track, and the fill with its highlight (or the blended empty track for a total
// of 0), in the colours of the layout over the boot picture (`warm`) or over the vignette; the
// caller writes the counts.
void DrawProgressBar(uint8_t* pixels, uint32_t done, uint32_t total, bool warm) {
  const ScreenSize& size = LoadingScreenSize();
  const LoadingBar bar = warm ? PictureLoadingBarAt(size.scale) : LoadingBarAt(size.scale);
  const int k = bar.frame;
  // The frame is a larger rectangle painted first; the track then covers all of it but the rim of
  // k pixels.
  if (warm) {
    FillRows(pixels, bar.x0 - k, bar.x1 + k, bar.yTop - k, bar.yBottom + k, 120, 70, 40);
    FillRows(pixels, bar.x0, bar.x1, bar.yTop, bar.yBottom, 28, 8, 8);
  } else {
    FillRows(pixels, bar.x0 - k, bar.x1 + k, bar.yTop - k, bar.yBottom + k, 120, 170, 240);
    FillRows(pixels, bar.x0, bar.x1, bar.yTop, bar.yBottom, 8, 30, 80);
  }
  const int x0 = std::max(bar.x0, 0), x1 = std::min(bar.x1, static_cast<int>(size.width));
  const int y0 = std::max(bar.yTop, 0), y1 = std::min(bar.yBottom, static_cast<int>(size.height));
  // With no total there is no fraction to show, and returning here also keeps the division below
  // from dividing by zero.
  if (total == 0) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = pixels + (size_t(y) * size.width + x) * 4;
        p[0] = Toward(p[0], warm ? 96 : 255, 0.28f);
        p[1] = Toward(p[1], warm ? 178 : 208, 0.28f);
        p[2] = Toward(p[2], warm ? 232 : 159, 0.28f);
      }
    return;
  }
  // Capped at 1, so a done count above the total fills the bar exactly and cannot run past it.
  const float f = std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f);
  const float span = static_cast<float>(bar.x1 - bar.x0);
  // Cut down to whole pixels: 50 of 200 on a span of 500 fills 125 columns.
  const int filled = static_cast<int>(f * span);
  const int highlight = P((warm ? 3 : 4) * size.scale);
  for (int x = x0; x < std::min(bar.x0 + filled, x1); ++x) {
    // Measured against the whole bar and not the filled part, so a column keeps its colour as
    // progress grows and the end colour shows only near completion.
    const float t = static_cast<float>(x - bar.x0) / span;
    uint8_t r, g, b;
    if (warm) {
      r = static_cast<uint8_t>(214 + 33 * t);
      g = static_cast<uint8_t>(146 + 54 * t);
      b = static_cast<uint8_t>(82 + 58 * t);
    } else {
      // Two ramps joined at 60%: m runs from green (63, 174, 73) to white, then q runs from white
      // to red (226, 35, 26).
      const float m = std::min(t / 0.6f, 1.0f), q = std::max((t - 0.6f) / 0.4f, 0.0f);
      r = static_cast<uint8_t>(63 + 192 * m - 29 * q);
      g = static_cast<uint8_t>(174 + 81 * m - 220 * q);
      b = static_cast<uint8_t>(73 + 182 * m - 229 * q);
    }
    const float amount = warm ? 0.35f : 0.3f;
    const float litR = 255, litG = warm ? 236 : 255, litB = warm ? 200 : 255;
    for (int y = y0; y < y1; ++y) {
      uint8_t* p = pixels + (size_t(y) * size.width + x) * 4;
      // The top rows of the fill are lightened as a highlight: at 720 lines, 3 of 12 over the
      // picture and 4 of 16 over the vignette.
      const bool lit = y < bar.yTop + highlight;
      p[0] = lit ? Toward(b, litB, amount) : b;
      p[1] = lit ? Toward(g, litG, amount) : g;
      p[2] = lit ? Toward(r, litR, amount) : r;
    }
  }
}

// "done / total   ·   percent%" for a total that is not 0.
void ProgressText(uint32_t done, uint32_t total, wchar_t (&counts)[96]) {
  // The percentage is capped at 100 while the counts are printed as given. It is also rounded, so
  // 999 of 1000 already reads 100%.
  const float f = std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f);
  std::swprintf(counts, 96, L"%u / %u   \u00B7   %u%%", done, total,
                static_cast<unsigned>(f * 100 + 0.5f));
}

// Where the dot between the brand line's two words goes.
struct BrandDot {
  float x;
  float y;
};

// The brand line at the top left, the same in both layouts. The dot is filled into the pixels
// afterwards, once GDI's text is flushed.
BrandDot DrawBrandWords(HDC dc, Painter& text) {
  const float s = LoadingScreenSize().scale;
  text.Use(kBarlow, 30, RGB(245, 240, 232));
  const int brandX = P(40 * s), brandY = P(28 * s);
  // Measured after Use has selected the brand font, because the second word and the dot are both
  // placed from this width.
  const int firstWidth = text.Width(kBrandFirst);
  text.At(kBrandFirst, brandX, brandY);
  text.At(kBrandSecond, brandX + firstWidth + P(16 * s), brandY);
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  // The middle of the gap between the words. At 720 lines with a first word 100 pixels wide, x is
  // 40 + 100 + 8 = 148. The height comes from the font's ascent, so it follows a substituted face.
  return BrandDot{static_cast<float>(brandX + firstWidth) + P(16 * s) / 2.0f,
                  brandY + 0.55f * static_cast<float>(metrics.tmAscent) + P(s)};
}

// The brand line's dot, in the layout's green and blue.
void FillBrandDot(uint8_t* pixels, const BrandDot& dot, uint8_t green, uint8_t blue) {
  const ScreenSize& size = LoadingScreenSize();
  FillCircle(pixels, size.width, size.height, dot.x, dot.y, 3.5f * size.scale, green, blue);
}

// The counts under the bar, centred at `y`; none for a total of 0.
void DrawCounts(Painter& text, uint32_t done, uint32_t total, float fontSize, COLORREF colour,
                int y) {
  // ProgressText divides by the total, so 0 has to be turned away here.
  if (total == 0) return;
  wchar_t counts[96];
  ProgressText(done, total, counts);
  text.Use(kBarlow, fontSize, colour);
  text.Centred(counts, y);
}

}  // namespace

// The bar of the vignette layout, in screen pixels: at 720 lines it spans 340 to 940 across and
// 444 to 460 down. The frame is at least 1 pixel, so it survives small scales.
LoadingBar LoadingBarAt(float scale) {
  return LoadingBar{P(340 * scale), P(940 * scale), P(444 * scale), P(460 * scale),
                    std::max(P(2 * scale), 1)};
}

// The bar of the boot picture layout, lower and thinner: 390 to 890 across and 640 to 652 down at
// 720 lines.
LoadingBar PictureLoadingBarAt(float scale) {
  return LoadingBar{P(390 * scale), P(890 * scale), P(640 * scale), P(652 * scale),
                    std::max(P(2 * scale), 1)};
}

// Blends an antialiased disc into blue, green, red, x pixels. Red is fixed at 226; the caller
// picks only green and blue. The pixels must hold width x height of 4 bytes each.
void FillCircle(uint8_t* pixels, uint32_t width, uint32_t height, float cx, float cy,
                float radius, uint8_t green, uint8_t blue) {
  // One pixel more than the radius on each side, so the soft rim is not cut off.
  const int yFirst = static_cast<int>(cy - radius - 1), yLast = static_cast<int>(cy + radius + 1);
  const int xFirst = static_cast<int>(cx - radius - 1), xLast = static_cast<int>(cx + radius + 1);
  for (int y = std::max(yFirst, 0); y <= yLast && y < static_cast<int>(height); ++y) {
    for (int x = std::max(xFirst, 0); x <= xLast && x < static_cast<int>(width); ++x) {
      // Coverage falls from 1 to 0 across one pixel around the edge. With a radius of 3.5, pixel
      // centres up to 3 away are fully covered and those 4 or more away are skipped.
      float coverage = radius + 0.5f - std::hypot(x + 0.5f - cx, y + 0.5f - cy);
      if (coverage <= 0) continue;
      coverage = std::min(coverage, 1.0f);
      uint8_t* p = pixels + (size_t(y) * width + x) * 4;
      p[0] = Toward(p[0], blue, coverage);
      p[1] = Toward(p[1], green, coverage);
      p[2] = Toward(p[2], 226, coverage);
    }
  }
}

// Picks the background and drives the boot music around the drawing itself. An empty size is
// refused first, so such a call neither extends nor starts the music.
bool PaintLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                        uint32_t height, std::vector<uint32_t>* picture) {
  if (width == 0 || height == 0) return false;
  // As long as loading screens keep coming, the boot music's limit keeps moving.
  NoteBootScreenShown();
  BootPicture art{nullptr, 0, 0};
  const bool hasArt = DecodeBootArt(&art.pixels, &art.width, &art.height);
  // The music is started only when the picture decodes; the caption below depends on the playing
  // flag, read after this.
  if (hasArt) StartBootMusic();
  return PaintLoadingScreenOver(title, done, total, width, height, hasArt ? &art : nullptr,
                                BootMusic().musicPlaying.load(), picture);
}

// Draws from its arguments without touching the music, so it can be called with a chosen picture
// and caption. On false the output picture is unchanged.
bool PaintLoadingScreenOver(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                            uint32_t height, const BootPicture* art, bool musicCaption,
                            std::vector<uint32_t>* picture) {
  if (width == 0 || height == 0) return false;
  // An unusable picture falls back to the vignette layout, since BuildStillBackground would read
  // through its pointer and sizes.
  if (art != nullptr && (art->pixels == nullptr || art->width <= 0 || art->height <= 0)) {
    art = nullptr;
  }
  ScreenSize& size = LoadingScreenSize();
  // Has to come before the backgrounds, fonts and bar, which all take their size from here.
  size = ScreenSize{width, height, static_cast<float>(height) / 720.0f};
  const float s = size.scale;
  RegisterFonts();

  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return false;
  // Points at the bitmap's own memory, valid until the bitmap is deleted.
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(dc);
    return false;
  }
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  uint8_t* pixels = static_cast<uint8_t*>(bits);

  if (art != nullptr) {
    BuildStillBackground(*art);
    // Whole-block copies work because 32-bit rows have no padding and the cache was just built for
    // this same size.
    std::memcpy(pixels, StillBackground().pixels.data(), StillBackground().pixels.size());
  } else {
    VignetteBackground();
    std::memcpy(pixels, VignetteCache().pixels.data(), VignetteCache().pixels.size());
  }

  // A null title becomes an empty heading, as a wstring cannot be built from null.
  std::wstring heading = title != nullptr ? title : L"";
  std::wstring subtitle = L"Only on the first start, and once after an update. The next starts skip this.";
  // This exact title is a signal from the caller: it swaps in another heading and a subtitle about
  // searching the game files.
  if (heading == L"PREPARING SHADERS") {
    heading = L"PREPARING THE GAME";
    subtitle = L"Looking for the shaders in your game files. This takes a few seconds.";
  }
  if (art != nullptr) {
    // The painter lives in this block so that its fonts are released before the device context is
    // deleted.
    Painter text(dc);
    // Without this GDI would fill a box of background colour behind the letters.
    SetBkMode(dc, TRANSPARENT);
    const BrandDot dot = DrawBrandWords(dc, text);
    if (musicCaption) {
      text.Use(kBarlow, 19, RGB(206, 192, 178));
      text.At(kMusicCaption,
              static_cast<int>(width) - text.Width(kMusicCaption) - P(40 * s), P(34 * s));
    }
    text.Use(kCinzel, 36, RGB(232, 178, 96));
    text.Centred(heading.c_str(), P(556 * s));
    text.Use(kBarlow, 23, RGB(204, 190, 176));
    text.Centred(subtitle.c_str(), P(600 * s));
    // The words must have reached the bitmap before the dot and bar are written straight into its
    // memory.
    GdiFlush();
    FillBrandDot(pixels, dot, 36, 48);
    DrawProgressBar(pixels, done, total, true);
    DrawCounts(text, done, total, 23, RGB(226, 214, 202), P(662 * s));
    GdiFlush();
  } else {
    Painter text(dc);
    SetBkMode(dc, TRANSPARENT);
    text.Use(kBarlow, 84, RGB(255, 255, 255));
    text.Centred(kGameTitle, P(150 * s));
    // Drawn after the game title, so the font metrics read inside belong to the brand line's font.
    const BrandDot dot = DrawBrandWords(dc, text);
    GdiFlush();
    FillBrandDot(pixels, dot, 35, 26);

    text.Use(kBarlow, 40, RGB(255, 255, 255));
    text.Centred(heading.c_str(), P(318 * s));
    text.Use(kBarlow, 26, RGB(159, 208, 255));
    text.Centred(subtitle.c_str(), P(384 * s));
    GdiFlush();
    DrawProgressBar(pixels, done, total, false);
    DrawCounts(text, done, total, 26, RGB(207, 227, 255), P(478 * s));
    text.Use(kBarlow, 22, RGB(120, 170, 240));
    text.Centred(kServiceAddress, P(660 * s));
    // The last text has to be in the bitmap before the copy below reads it.
    GdiFlush();
  }

  // GDI's blue, green, red, x into the picture's red, green, blue, alpha 255.
  picture->resize(size_t{width} * height);
  // Swaps red and blue and forces alpha, as GDI does not keep a meaningful fourth byte. A vignette
  // corner read as 0xFF05164A becomes 0xFF4A1605.
  const uint32_t* source = static_cast<const uint32_t*>(bits);
  for (size_t k = 0; k < picture->size(); ++k) {
    const uint32_t p = source[k];
    (*picture)[k] = 0xFF000000u | (p & 0xFFu) << 16 | (p & 0xFF00u) | (p >> 16 & 0xFFu);
  }
  // The bitmap is taken out of the device context first, because one that is still selected cannot
  // be deleted.
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return true;
}

}  // namespace quab2gpu
