// The presenter's window: the class "movra", the main window (the host's or one of our own),
// the black-bar child that keeps the picture's aspect in an own full-screen window, and the
// geometry operations on them. The presenter thread owns these windows and pumps their
// messages; the other threads reach them only through the functions below.
#pragma once

#include <windows.h>

#include <cstdint>

namespace quab2gpu {

// Presenter thread, once, before any other function here but the queries. Makes the process
// per-monitor DPI aware (unless Config::hostWindow is set), registers the class "movra", takes
// the host's window or creates an own one as Config says (full screen: a popup over the primary
// screen, else an overlapped window sized to the output) and adds the black-bar child when an
// own full-screen window's aspect differs from the output's. Returns the window the picture
// goes into: the child when there is one, else the main window. A window that cannot be made is
// fatal.
HWND OpenPresenterWindow();

// Host-presents mode: the host's window is the main window, no window of ours exists, and
// SetFullscreen is refused. Called once instead of OpenPresenterWindow.
void UseHostPresentsWindow(HWND hostWindow);

// Any thread. The presenter's windows, null until opened (the bars window stays null when the
// picture fills the main window).
HWND PresenterMainWindow();
HWND PresenterBarsWindow();
// Any thread. True when the main window is one of ours (not the host's).
bool PresenterOwnsWindow();
// Any thread. True in host-presents mode.
bool HostPresentsWindow();
// Any thread. The full-screen state of an own window.
bool PresenterFullscreen();

// Window procedure of the class "movra"; runs on the presenter thread.
LRESULT CALLBACK PresenterWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Any thread. Resizes a captioned, not maximised window so its client area is width × height at
// the window's DPI, kept inside the work area of its nearest monitor. Does nothing for a zero
// size or a missing window.
void SizeWindowToClient(HWND window, uint32_t width, uint32_t height);

// Any thread. Centres the black-bar child inside the main window with the output's aspect (the
// whole client area when windowed); nothing without a child.
void PlaceBarsWindow();

// Any thread. Switches an own main window between full screen on its nearest monitor and an
// overlapped window sized to the output; also sets Config::fullscreen.
void SetFullscreen(bool on);

// Any thread. SizeWindowToClient on the main window.
void SetWindowClientSize(uint32_t width, uint32_t height);

// Any thread. True when there is no main window or the main window is in the foreground.
bool OurWindowInForeground();

}  // namespace quab2gpu
