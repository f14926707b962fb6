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

#include "game/game_location.h"

namespace quab2gpu {
namespace {

// The online service's brand line (two words with a dot between) and its address line.
constexpr wchar_t kBrandFirst[] = L"VENDRA";
constexpr wchar_t kBrandSecond[] = L"CONNECT";
constexpr wchar_t kServiceAddress[] = L"connect.ostravendra.example";
constexpr wchar_t kGameTitle[] = L"OSTRA VENDRA";
constexpr wchar_t kBarlow[] = L"Barlow Condensed ExtraBold";

struct ScreenSize {
  uint32_t width = 1280;
  uint32_t height = 720;
  float scale = 1.0f;
};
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
      g *= g;
      row[x * 4 + 0] = static_cast<uint8_t>(74.0f + 122.0f * g);
      row[x * 4 + 1] = static_cast<uint8_t>(22.0f + 73.0f * g);
      row[x * 4 + 2] = static_cast<uint8_t>(5.0f + 24.0f * g);
      row[x * 4 + 3] = 255;
    }
  }
  cache.width = size.width;
  cache.height = size.height;
}

// The two fonts, registered for this process only, from "resources/fonts" beside the executable
// or, without that folder, "fonts" beside it. A missing file makes GDI substitute a face.
void RegisterFonts() {
  static std::once_flag once;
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
  return CreateFontW(-P(LoadingScreenSize().scale * size), 0, 0, 0, 400, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, 0,
                     face);
}

// One drawing's device context with the fonts it made; deletes them at its end.
class Painter {
 public:
  explicit Painter(HDC dc) : dc_(dc) {}
  ~Painter() {
    if (oldFont_ != nullptr) SelectObject(dc_, oldFont_);
    for (HFONT font : fonts_) DeleteObject(font);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  void Use(const wchar_t* face, float size, COLORREF colour) {
    HFONT font = MakeFont(face, size);
    if (font != nullptr) {
      HGDIOBJ old = SelectObject(dc_, font);
      if (oldFont_ == nullptr) oldFont_ = old;
      fonts_.push_back(font);
    }
    SetTextColor(dc_, colour);
  }
  int Width(const wchar_t* text) const {
    SIZE extent = {};
    GetTextExtentPoint32W(dc_, text, static_cast<int>(std::wcslen(text)), &extent);
    return extent.cx;
  }
  void At(const wchar_t* text, int x, int y) const {
    TextOutW(dc_, x, y, text, static_cast<int>(std::wcslen(text)));
  }
  void Centred(const wchar_t* text, int y) const {
    At(text, (static_cast<int>(LoadingScreenSize().width) - Width(text)) / 2, y);
  }

 private:
  HDC dc_;
  HGDIOBJ oldFont_ = nullptr;
  std::vector<HFONT> fonts_;
};

void FillRows(uint8_t* pixels, int x0, int x1, int y0, int y1, uint8_t r, uint8_t g, uint8_t b) {
  const ScreenSize& size = LoadingScreenSize();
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

uint8_t Toward(uint8_t c, float target, float amount) {
  return static_cast<uint8_t>(c + (target - c) * amount);
}

// The frame, the track, and the fill with its highlight (or the blended empty track for a total
// of 0); the caller writes the counts.
void DrawProgressBar(uint8_t* pixels, uint32_t done, uint32_t total) {
  const ScreenSize& size = LoadingScreenSize();
  const LoadingBar bar = LoadingBarAt(size.scale);
  const int k = bar.frame;
  FillRows(pixels, bar.x0 - k, bar.x1 + k, bar.yTop - k, bar.yBottom + k, 120, 170, 240);
  FillRows(pixels, bar.x0, bar.x1, bar.yTop, bar.yBottom, 8, 30, 80);
  const int x0 = std::max(bar.x0, 0), x1 = std::min(bar.x1, static_cast<int>(size.width));
  const int y0 = std::max(bar.yTop, 0), y1 = std::min(bar.yBottom, static_cast<int>(size.height));
  if (total == 0) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = pixels + (size_t(y) * size.width + x) * 4;
        p[0] = Toward(p[0], 255, 0.28f);
        p[1] = Toward(p[1], 208, 0.28f);
        p[2] = Toward(p[2], 159, 0.28f);
      }
    return;
  }
  const float f = std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f);
  const float span = static_cast<float>(bar.x1 - bar.x0);
  const int filled = static_cast<int>(f * span);
  const int highlight = P(4 * size.scale);
  for (int x = x0; x < std::min(bar.x0 + filled, x1); ++x) {
    const float t = static_cast<float>(x - bar.x0) / span;
    const float m = std::min(t / 0.6f, 1.0f), q = std::max((t - 0.6f) / 0.4f, 0.0f);
    const uint8_t r = static_cast<uint8_t>(63 + 192 * m - 29 * q);
    const uint8_t g = static_cast<uint8_t>(174 + 81 * m - 220 * q);
    const uint8_t b = static_cast<uint8_t>(73 + 182 * m - 229 * q);
    for (int y = y0; y < y1; ++y) {
      uint8_t* p = pixels + (size_t(y) * size.width + x) * 4;
      const bool lit = y < bar.yTop + highlight;
      p[0] = lit ? Toward(b, 255, 0.3f) : b;
      p[1] = lit ? Toward(g, 255, 0.3f) : g;
      p[2] = lit ? Toward(r, 255, 0.3f) : r;
    }
  }
}

}  // namespace

LoadingBar LoadingBarAt(float scale) {
  return LoadingBar{P(340 * scale), P(940 * scale), P(444 * scale), P(460 * scale),
                    std::max(P(2 * scale), 1)};
}

void FillCircle(uint8_t* pixels, uint32_t width, uint32_t height, float cx, float cy,
                float radius, uint8_t green, uint8_t blue) {
  const int yFirst = static_cast<int>(cy - radius - 1), yLast = static_cast<int>(cy + radius + 1);
  const int xFirst = static_cast<int>(cx - radius - 1), xLast = static_cast<int>(cx + radius + 1);
  for (int y = std::max(yFirst, 0); y <= yLast && y < static_cast<int>(height); ++y) {
    for (int x = std::max(xFirst, 0); x <= xLast && x < static_cast<int>(width); ++x) {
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

bool PaintLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                        uint32_t height, std::vector<uint32_t>* picture) {
  if (width == 0 || height == 0) return false;
  ScreenSize& size = LoadingScreenSize();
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
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(dc);
    return false;
  }
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  uint8_t* pixels = static_cast<uint8_t*>(bits);

  // No boot picture in this build: the vignette layout.
  VignetteBackground();
  std::memcpy(pixels, VignetteCache().pixels.data(), VignetteCache().pixels.size());

  std::wstring heading = title != nullptr ? title : L"";
  std::wstring subtitle = L"Only on the first start, and once after an update. The next starts skip this.";
  if (heading == L"PREPARING SHADERS") {
    heading = L"PREPARING THE GAME";
    subtitle = L"Looking for the shaders in your game files. This takes a few seconds.";
  }
  {
    Painter text(dc);
    SetBkMode(dc, TRANSPARENT);
    text.Use(kBarlow, 84, RGB(255, 255, 255));
    text.Centred(kGameTitle, P(150 * s));
    text.Use(kBarlow, 30, RGB(245, 240, 232));
    const int brandX = P(40 * s), brandY = P(28 * s);
    const int firstWidth = text.Width(kBrandFirst);
    text.At(kBrandFirst, brandX, brandY);
    text.At(kBrandSecond, brandX + firstWidth + P(16 * s), brandY);
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    GdiFlush();
    FillCircle(pixels, width, height, static_cast<float>(brandX + firstWidth) + P(16 * s) / 2.0f,
               brandY + 0.55f * static_cast<float>(metrics.tmAscent) + P(s), 3.5f * s, 35, 26);

    text.Use(kBarlow, 40, RGB(255, 255, 255));
    text.Centred(heading.c_str(), P(318 * s));
    text.Use(kBarlow, 26, RGB(159, 208, 255));
    text.Centred(subtitle.c_str(), P(384 * s));
    GdiFlush();
    DrawProgressBar(pixels, done, total);
    if (total != 0) {
      const float f = std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f);
      wchar_t counts[96];
      std::swprintf(counts, 96, L"%u / %u   \u00B7   %u%%", done, total,
                    static_cast<unsigned>(f * 100 + 0.5f));
      text.Use(kBarlow, 26, RGB(207, 227, 255));
      text.Centred(counts, P(478 * s));
    }
    text.Use(kBarlow, 22, RGB(120, 170, 240));
    text.Centred(kServiceAddress, P(660 * s));
    GdiFlush();
  }

  // GDI's blue, green, red, x into the picture's red, green, blue, alpha 255.
  picture->resize(size_t{width} * height);
  const uint32_t* source = static_cast<const uint32_t*>(bits);
  for (size_t k = 0; k < picture->size(); ++k) {
    const uint32_t p = source[k];
    (*picture)[k] = 0xFF000000u | (p & 0xFFu) << 16 | (p & 0xFF00u) | (p >> 16 & 0xFFu);
  }
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return true;
}

}  // namespace quab2gpu
