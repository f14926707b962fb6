// The three display console variables the plug-in registers with the host ("vsync",
// "anisotropic_override", "resolution_scale"), their command-line overrides, and the
// window-dependent size fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct HWND__;

namespace quab2gpu {

struct Config;

// Host callbacks of the display variables (handed over in their FlagEntry).
bool ParseVsyncCvar(const char* text);
std::string FormatVsyncCvar();
void VsyncCvarChanged();
bool ParseAnisoCvar(const char* text);
std::string FormatAnisoCvar();
void AnisoCvarChanged();
bool ParseScaleCvar(const char* text);
std::string FormatScaleCvar();
void ScaleCvarChanged();

// Set-up thread. Applies "--NAME=VALUE" arguments of the process command line to the three
// display variables, in the order vsync, anisotropic_override, resolution_scale. A value the
// variable refuses, and a vsync value that is none, is logged with what is used instead.
void ApplyDisplayOverrides();

// Set-up thread. The output size from "resolution_scale" (n * 1280 by n * 720, n of 1 to 3),
// then from QUAB2GPU_RES when that is set and gives two sides of 1 to kMaxOutputSide. A value
// that cannot be used is logged with the size used instead.
void ChooseOutputSize(Config& config);

// Set-up thread. The texture filtering that "anisotropic_override" asks for at start; a text
// that gives no filtering value is logged with the value used instead.
int32_t TextureFilteringAtStart();

// A host or game variable's text with one pair of surrounding quotes removed; empty when absent.
std::string CvarText(std::string_view name);

// The window FitToWindow measures (a copy of Config::hostWindow, set by the set-up).
void SetGameWindow(HWND__* window);
HWND__* GameWindow();

// Set-up thread. For a game window narrower than 16:9 the output keeps its width and takes the
// window's shape; the 16:9 picture then lies between bars. A shape that would make the height
// pass kMaxOutputSide is logged and leaves the size as it was.
void FitToWindow(uint32_t& width, uint32_t& height);

}  // namespace quab2gpu
