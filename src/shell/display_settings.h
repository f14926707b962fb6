// The three display console variables the plug-in registers with the host ("vsync",
// "anisotropic_override", "resolution_scale"), their command-line overrides, and the
// window-dependent size fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct HWND__;

namespace quab2gpu {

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
// display variables, in the order vsync, anisotropic_override, resolution_scale.
void ApplyDisplayOverrides();

// A host or game variable's text with one pair of surrounding quotes removed; empty when absent.
std::string CvarText(std::string_view name);

// The window FitToWindow measures (a copy of Config::hostWindow, set by the set-up).
void SetGameWindow(HWND__* window);
HWND__* GameWindow();

// Set-up thread. For a game window narrower than 16:9 the output keeps its width and takes the
// window's shape; the 16:9 picture then lies between bars.
void FitToWindow(uint32_t& width, uint32_t& height);

}  // namespace quab2gpu
