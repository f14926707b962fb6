/*
 * Opens the window the picture goes into and keeps its style, size and black-bar child in step
 * with the configuration. OpenPresenterWindow or UseHostPresentsWindow fills one process-wide set
 * of atomics; the later operations take their window handles and mode flags from there, which lets
 * them run on other threads. Messages arrive in PresenterWndProc, which places the child again
 * when the main window changes size. Sizing goes through SizeWindowToClient and the child's
 * placing through PlaceBarsWindow, both with arithmetic from window_geometry.
 */
#include "presenter/presenter_window.h"

#include <atomic>

#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "presenter/window_geometry.h"

namespace quab2gpu {
namespace {

constexpr wchar_t kClassName[] = L"movra";

// Atomic fields, because the presenter thread fills them while other threads read. The mode flags
// are stored before main, so a thread that finds a main window there also finds the flags that
// describe it.
struct WindowState {
  std::atomic<HWND> main{nullptr};
  std::atomic<HWND> bars{nullptr};
  std::atomic<bool> own{false};
  std::atomic<bool> hostPresents{false};
  std::atomic<bool> fullscreen{false};
};

WindowState& State() {
  static WindowState state;
  return state;
}

// A synchronous SetWindowPos on another thread's window waits for that thread to answer; the
// presenter thread may be busy presenting, so callers elsewhere only queue the change.
UINT AsyncFlagFor(HWND window) {
  // On the window's own thread the flag is 0 and the change is complete when SetWindowPos returns;
  // OpenPresenterWindow relies on that to size its window before showing it.
  return GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId() ? 0
                                                                            : SWP_ASYNCWINDOWPOS;
}

// Windows 10 1703 and later; older systems keep the system's default awareness.
void MakeProcessPerMonitorDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  // Looked up at run time, since a direct import of a function that an older user32.dll lacks
  // would keep the module from loading.
  auto setContext = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (setContext) setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

void RegisterWindowClass(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  // The main window and the bar child share this class, so the messages of both arrive in
  // PresenterWndProc.
  windowClass.lpfnWndProc = PresenterWndProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // This brush paints the bars: it fills whatever part of the main window the child leaves
  // uncovered.
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  // An executable without icon 1 gets the system's default icon (null here).
  windowClass.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                    GetSystemMetrics(SM_CXICON),
                                                    GetSystemMetrics(SM_CYICON), 0));
  windowClass.lpszClassName = kClassName;
  // A failure shows at the window's creation, which names it.
  RegisterClassExW(&windowClass);
}

HWND MakeWindow(DWORD style, int x, int y, int width, int height, HWND parent,
                HINSTANCE instance, const wchar_t* title) {
  // CreateWindowExW sends messages to PresenterWndProc before it returns, when the new handle is
  // not in the state yet. A WM_SIZE during that time does not match the stored main window and
  // places nothing.
  HWND window = CreateWindowExW(0, kClassName, title, style, x, y, width, height, parent,
                                nullptr, instance, nullptr);
  if (!window)
    Fatal("presenter: %s failed (%08lX)", "CreateWindowExW",
          static_cast<unsigned long>(HRESULT_FROM_WIN32(GetLastError())));
  return window;
}

}  // namespace

HWND OpenPresenterWindow() {
  WindowState& state = State();
  const Config& config = GetConfig();
  HWND hostWindow = config.hostWindow;
  // The host's window keeps the awareness the host chose for its process.
  if (!hostWindow) MakeProcessPerMonitorDpiAware();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterWindowClass(instance);

  HWND main = nullptr;
  if (hostWindow) {
    main = hostWindow;
    state.main.store(main);
    LogPrintf("presenter: presenting into the host's window %p", static_cast<void*>(main));
  } else if (config.fullscreen) {
    state.fullscreen.store(true);
    state.own.store(true);
    // The primary screen starts at 0, 0, and SM_CXSCREEN and SM_CYSCREEN give its size.
    main = MakeWindow(WS_POPUP | WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                      GetSystemMetrics(SM_CYSCREEN), nullptr, instance,
                      config.windowTitle.c_str());
    state.main.store(main);
  } else {
    state.own.store(true);
    // Created without WS_VISIBLE, so the window first appears in its final place and size.
    main = MakeWindow(WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, nullptr, instance, config.windowTitle.c_str());
    state.main.store(main);
    // The corner goes to 0, 0 before the sizing, which starts from the current corner and pulls it
    // into the work area: with a taskbar 40 pixels high at the top, y becomes 40.
    SetWindowPos(main, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SizeWindowToClient(main, config.outputWidth, config.outputHeight);
    ShowWindow(main, SW_SHOW);
  }

  HWND bars = nullptr;
  // A host's window and a windowed one take the picture directly; bars are considered for an own
  // full-screen window alone.
  if (state.own.load() && state.fullscreen.load()) {
    RECT client{};
    GetClientRect(main, &client);
    if (NeedsBars(client.right, client.bottom, config.outputWidth, config.outputHeight)) {
      // The 1 × 1 size lasts until PlaceBarsWindow, which finds the child through the state, so
      // the handle has to be stored before that call.
      bars = MakeWindow(WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, main, instance, L"");
      state.bars.store(bars);
      PlaceBarsWindow();
    }
  }
  LogPrintf("presenter: picture in %s", bars ? "a child window (black bars)" : "the game window");
  return bars ? bars : main;
}

void UseHostPresentsWindow(HWND hostWindow) {
  State().hostPresents.store(true);
  State().main.store(hostWindow);
}

HWND PresenterMainWindow() { return State().main.load(); }
HWND PresenterBarsWindow() { return State().bars.load(); }
bool PresenterOwnsWindow() { return State().own.load(); }
bool HostPresentsWindow() { return State().hostPresents.load(); }
bool PresenterFullscreen() { return State().fullscreen.load(); }

LRESULT CALLBACK PresenterWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      // The child uses this procedure too; the test keeps its own WM_SIZE from placing it again.
      if (window == State().main.load()) PlaceBarsWindow();
      break;
    case WM_CHAR:
      if (auto onChar = GetHost().onChar)
        onChar(static_cast<uint32_t>(wParam), message, static_cast<uintptr_t>(wParam),
               static_cast<intptr_t>(lParam));
      break;
    case WM_CLOSE:
      LogPrintf("presenter: window closed, exiting");
      // TerminateProcess gives no thread a chance to finish its work, so waiting log lines must be
      // written before it.
      WaitLogDrained();
      // At once: the at-exit destructors would release Direct3D objects the renderer's threads
      // may still be using.
      TerminateProcess(GetCurrentProcess(), 0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void SizeWindowToClient(HWND window, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || !window || !IsWindow(window) || IsZoomed(window)) return;
  // WS_CAPTION is made of two bits, one of them WS_BORDER, so the test below compares with the
  // whole mask; a window with just a border would pass a non-zero test.
  DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  // A popup has no frame to size around its client area; full screen keeps its monitor size.
  if ((style & WS_CAPTION) != WS_CAPTION) return;
  UINT dpi = GetDpiForWindow(window);
  // The rectangle starts as the client area and grows outwards, so left and top turn negative.
  // With a frame of 8 at the sides and bottom and 31 at the top, 1280 × 720 becomes (-8, -31,
  // 1288, 728), a window of 1296 × 759.
  RECT frame{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, exStyle, dpi ? dpi : USER_DEFAULT_SCREEN_DPI);
  int windowWidth = frame.right - frame.left;
  int windowHeight = frame.bottom - frame.top;

  RECT current{};
  GetWindowRect(window, &current);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  // With a work area from 0 to 1920 and a window 1296 wide, a left edge at 900 moves to 624 so
  // that the right edge fits.
  int x = ClampToWorkArea(current.left, windowWidth, work.left, work.right);
  int y = ClampToWorkArea(current.top, windowHeight, work.top, work.bottom);
  SetWindowPos(window, nullptr, x, y, windowWidth, windowHeight,
               SWP_NOZORDER | SWP_NOACTIVATE | AsyncFlagFor(window));
  LogPrintf("presenter: window client %ux%u", width, height);
}

void PlaceBarsWindow() {
  HWND bars = State().bars.load();
  HWND main = State().main.load();
  if (!bars || !main) return;
  RECT client{};
  GetClientRect(main, &client);
  const Config& config = GetConfig();
  // The output size and the full-screen flag are read afresh at each call, so a switch of mode
  // takes effect at the next WM_SIZE of the main window.
  PictureRect picture = BarsPlacement(client.right, client.bottom, config.outputWidth,
                                      config.outputHeight, State().fullscreen.load());
  SetWindowPos(bars, nullptr, picture.x, picture.y, picture.width, picture.height,
               SWP_NOZORDER | SWP_NOACTIVATE | AsyncFlagFor(bars));
}

void SetFullscreen(bool on) {
  WindowState& state = State();
  if (state.hostPresents.load()) {
    LogPrintf("presenter: SetFullscreen(%s) ignored: the host presents", on ? "true" : "false");
    return;
  }
  HWND main = state.main.load();
  // The exchange tests and sets in one step: when two threads ask for the same state, one of them
  // makes the switch and the other returns.
  if (!main || !state.own.load() || state.fullscreen.exchange(on) == on) return;
  Config& config = GetConfig();
  config.fullscreen = on ? 1 : 0;
  // The presenter thread may be inside a present: every change is queued to it, not awaited.
  constexpr UINT kFlags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_ASYNCWINDOWPOS;
  if (on) {
    if (IsZoomed(main)) ShowWindowAsync(main, SW_RESTORE);
    // Writing GWL_STYLE replaces all style bits, so WS_VISIBLE has to be named again or the window
    // would lose it.
    SetWindowLongPtrW(main, GWL_STYLE, WS_POPUP | WS_VISIBLE);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &monitor);
    // rcMonitor, not rcWork, so the window covers the taskbar as well. Its corner can be negative
    // on a monitor left of or above the primary one.
    const RECT& area = monitor.rcMonitor;
    // SWP_FRAMECHANGED makes the system work out the frame for the new style; changing the style
    // alone leaves the old frame in place.
    SetWindowPos(main, nullptr, area.left, area.top, area.right - area.left,
                 area.bottom - area.top, kFlags);
  } else {
    // The caption style must be back before SizeWindowToClient runs, as that returns early for a
    // window without one.
    SetWindowLongPtrW(main, GWL_STYLE, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    SetWindowPos(main, nullptr, 0, 0, 0, 0, kFlags | SWP_NOSIZE);
    SizeWindowToClient(main, config.outputWidth, config.outputHeight);
  }
  LogPrintf("presenter: %s (live)", on ? "fullscreen" : "windowed");
}

void SetWindowClientSize(uint32_t width, uint32_t height) {
  SizeWindowToClient(State().main.load(), width, height);
}

bool OurWindowInForeground() {
  HWND main = State().main.load();
  return !main || GetForegroundWindow() == main;
}

}  // namespace quab2gpu
