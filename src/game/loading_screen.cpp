#include "game/loading_screen.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace quab2gpu {
namespace {

// GDI colours (0x00BBGGRR) of the picture's RGBA pixels.
COLORREF Gdi(uint32_t rgba) { return rgba & 0x00FFFFFFu; }

void Fill(HDC dc, const RECT& rect, uint32_t rgba) {
  HBRUSH brush = CreateSolidBrush(Gdi(rgba));
  if (brush == nullptr) return;
  FillRect(dc, &rect, brush);
  DeleteObject(brush);
}

void Text(HDC dc, const wchar_t* text, int pixelHeight, int weight, const RECT& rect) {
  HFONT font = CreateFontW(-pixelHeight, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                           DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  RECT box = rect;
  DrawTextW(dc, text, -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (old != nullptr) SelectObject(dc, old);
  if (font != nullptr) DeleteObject(font);
}

}  // namespace

LoadingBar LoadingBarOf(uint32_t width, uint32_t height, uint32_t done, uint32_t total) {
  LoadingBar bar{};
  bar.left = width / 4;
  bar.right = width - width / 4;
  bar.top = height * 55 / 100;
  bar.bottom = bar.top + std::max<uint32_t>(4, height / 60);
  const uint64_t span = bar.right - bar.left;
  const uint64_t shown = total == 0 ? 0 : std::min(done, total);
  bar.filledRight = bar.left + static_cast<uint32_t>(total == 0 ? 0 : span * shown / total);
  return bar;
}

bool PaintLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                        uint32_t height, std::vector<uint32_t>* picture) {
  picture->clear();
  if (width == 0 || height == 0) return false;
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

  const RECT whole = {0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  Fill(dc, whole, kLoadingBackground);
  const LoadingBar bar = LoadingBarOf(width, height, done, total);
  Fill(dc, RECT{static_cast<LONG>(bar.left), static_cast<LONG>(bar.top),
                static_cast<LONG>(bar.right), static_cast<LONG>(bar.bottom)},
       kLoadingTrack);
  if (bar.filledRight > bar.left)
    Fill(dc, RECT{static_cast<LONG>(bar.left), static_cast<LONG>(bar.top),
                  static_cast<LONG>(bar.filledRight), static_cast<LONG>(bar.bottom)},
         kLoadingFill);

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(235, 235, 235));
  const int titleHeight = static_cast<int>(height / 18);
  const LONG titleBottom = static_cast<LONG>(bar.top) - titleHeight / 2;
  if (title != nullptr)
    Text(dc, title, titleHeight, FW_BOLD,
         RECT{0, titleBottom - 2 * titleHeight, static_cast<LONG>(width), titleBottom});
  if (total != 0) {
    wchar_t counts[48];
    std::swprintf(counts, sizeof counts / sizeof counts[0], L"%u / %u", std::min(done, total),
                  total);
    const int countsHeight = std::max(8, titleHeight / 2);
    const LONG countsTop = static_cast<LONG>(bar.bottom) + countsHeight / 2;
    Text(dc, counts, countsHeight, FW_NORMAL,
         RECT{0, countsTop, static_cast<LONG>(width), countsTop + 2 * countsHeight});
  }
  GdiFlush();

  // GDI's 0x00RRGGBB into the picture's RGBA bytes, opaque.
  const uint32_t* source = static_cast<const uint32_t*>(bits);
  picture->resize(static_cast<size_t>(width) * height);
  for (size_t k = 0; k < picture->size(); ++k) {
    const uint32_t p = source[k];
    (*picture)[k] =
        0xFF000000u | (p & 0xFFu) << 16 | (p & 0xFF00u) | (p >> 16 & 0xFFu);
  }
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return true;
}

}  // namespace quab2gpu
