// The presenter's window: the own window as configured, its closing, sizing to a client area,
// the black-bar child, full screen at run time and the characters handed to the host. Cases that
// open the presenter's one window (process-wide state) or end the process run in children.
#include "presenter/presenter_window.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "support/child_process.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;
using movratest::ChildResult;
using movratest::Lines;
using movratest::MessagesWithPrefix;
using movratest::RunChild;

// Windows of the first class hand their messages to DefWindowProcW, those of the second to
// PresenterWndProc, so a test picks the window procedure it exercises by class name.
constexpr wchar_t kPlainClass[] = L"movra_test_plain";
constexpr wchar_t kPresenterProcClass[] = L"movra_test_presenter_proc";

// The static's initialiser registers both classes once per process, however many TestWindow
// objects are made; registering a name again would fail. Each child process registers them for
// itself.
void RegisterTestClasses() {
  static const bool registered = [] {
    WNDCLASSEXW plain{};
    plain.cbSize = sizeof(plain);
    plain.lpfnWndProc = DefWindowProcW;
    plain.hInstance = GetModuleHandleW(nullptr);
    plain.lpszClassName = kPlainClass;
    RegisterClassExW(&plain);
    WNDCLASSEXW presenter = plain;
    presenter.lpfnWndProc = PresenterWndProc;
    presenter.lpszClassName = kPresenterProcClass;
    RegisterClassExW(&presenter);
    return true;
  }();
  (void)registered;
}

// A top-level window of this thread, destroyed with the object.
class TestWindow {
 public:
  // The window belongs to the constructing thread, so that thread has to pump its messages. If
  // creation fails, get() returns null, which is why several tests assert on it first.
  TestWindow(const wchar_t* windowClass, DWORD style, int x = 100, int y = 100, int w = 400,
             int h = 300) {
    RegisterTestClasses();
    window_ = CreateWindowExW(0, windowClass, L"test", style, x, y, w, h, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  }
  ~TestWindow() {
    if (!window_) return;
    // Wine destroys a visible framed window only after about 2 s of waiting for the X server
    // when no window manager runs; a bare popup goes at once.
    SetWindowLongPtrW(window_, GWL_STYLE, WS_POPUP);
    // DestroyWindow works only on the thread that created the window, so a TestWindow has to go
    // out of scope on the thread that made it.
    DestroyWindow(window_);
  }
  HWND get() const { return window_; }

 private:
  HWND window_ = nullptr;
};

RECT WindowRect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

SIZE ClientSize(HWND window) {
  // A client rectangle starts at 0,0 by definition, so right and bottom are already the width and
  // height.
  RECT r{};
  GetClientRect(window, &r);
  return {r.right, r.bottom};
}

RECT WorkArea(HWND window) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // The nearest monitor is asked for, so a window moved off the screen still gets a work area.
  // cbSize has to be set before the call or GetMonitorInfoW fails.
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
  return info.rcWork;
}

void PumpMessages() {
  MSG msg;
  // The null filter takes messages for all of this thread's windows. The loop ends as soon as the
  // queue is empty, so it never blocks, but a message posted later needs another call.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Pumps this thread's messages until `done` holds or about 5 s have passed.
template <typename Done>
bool PumpUntil(Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the deadline and before pumping, so one that already holds
  // returns true at once. The one-millisecond sleep leaves time to the other threads whose work
  // may be awaited.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    PumpMessages();
    Sleep(1);
  }
  return true;
}

// Gives "left,top,WIDTHxHEIGHT": a rectangle with left 0, top 60, right 1920 and bottom 1140
// becomes "0,60,1920x1080". The expected strings in the tests use this form.
std::string Rect(const RECT& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%ld,%ld,%ldx%ld", r.left, r.top, r.right - r.left,
                r.bottom - r.top);
  return text;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  // Each UTF-16 unit is cut to its low byte, which keeps ASCII text intact and garbles the rest.
  // Titles and class names compared through this function therefore have to be ASCII.
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

// "key=value" lines of a child's standard output.
std::map<std::string, std::string> Facts(const std::string& out) {
  std::map<std::string, std::string> facts;
  for (const std::string& line : Lines(out)) {
    // The split is at the first '=', so a value may itself contain one. Lines without '=' are
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

// The presenter's log messages of a child, in order.
std::vector<std::string> PresenterMessages(const ChildResult& child) {
  return MessagesWithPrefix(Lines(child.err), "presenter: ");
}

int Count(const std::vector<std::string>& messages, const std::string& message) {
  int n = 0;
  // The comparison is of the whole message, and its result adds 0 or 1.
  for (const std::string& m : messages) n += m == message;
  return n;
}

// Child checks: a failed one prints a line and makes the child's exit code non-zero.
int g_childFailures = 0;
// The child carries on after a failed check, so one run can report several. The line goes to
// standard output, which the parent shows when the exit code is not zero.
#define CHILD_CHECK(condition)                                                  \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::printf("FAIL line %d: %s\n", __LINE__, #condition);                  \
      ++g_childFailures;                                                        \
    }                                                                           \
  } while (0)

// Writes the process-wide configuration, so it has to run before OpenPresenterWindow for the
// window to take these values.
void SetOutput(int fullscreen, uint32_t width, uint32_t height) {
  Config& config = GetConfig();
  config.fullscreen = static_cast<uint8_t>(fullscreen);
  config.outputWidth = width;
  config.outputHeight = height;
  config.windowTitle = L"Movra test";
}

// args: fullscreen (0/1), output width, output height. Opens the presenter's window and prints
// what came of it.
MOVRA_CHILD(open_window) {
  if (argc < 3) return 2;
  SetOutput(std::atoi(argv[0]), std::atoi(argv[1]), std::atoi(argv[2]));
  HWND target = OpenPresenterWindow();
  // Messages left in the queue by the opening are handled before anything is measured.
  PumpMessages();
  HWND main = PresenterMainWindow();
  HWND bars = PresenterBarsWindow();
  LONG_PTR style = GetWindowLongPtrW(main, GWL_STYLE);
  wchar_t text[64] = {};
  std::printf("screen=%dx%d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  std::printf("own=%d\n", PresenterOwnsWindow() ? 1 : 0);
  std::printf("fullscreen=%d\n", PresenterFullscreen() ? 1 : 0);
  std::printf("visible=%d\n", IsWindowVisible(main) ? 1 : 0);
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME together. Comparing with the full mask keeps
  // a window that has just a border from counting as captioned; WS_POPUP is a single bit and needs
  // no such care.
  std::printf("caption=%d\n", (style & WS_CAPTION) == WS_CAPTION ? 1 : 0);
  std::printf("popup=%d\n", (style & WS_POPUP) ? 1 : 0);
  SIZE client = ClientSize(main);
  std::printf("client=%ldx%ld\n", client.cx, client.cy);
  std::printf("window=%s\n", Rect(WindowRect(main)).c_str());
  GetWindowTextW(main, text, 64);
  std::printf("title=%s\n", Narrow(text).c_str());
  GetClassNameW(main, text, 64);
  std::printf("class=%s\n", Narrow(text).c_str());
  std::printf("target=%s\n", target == bars ? "bars" : target == main ? "main" : "other");
  if (bars) {
    RECT r = WindowRect(bars);
    // The RECT is passed as two points, its top-left and bottom-right corners, and moved from
    // screen to client coordinates of the main window. The printed position is thus relative to
    // the parent.
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&r), 2);
    std::printf("bars=%s\n", Rect(r).c_str());
    std::printf("bars_parent=%d\n", GetParent(bars) == main ? 1 : 0);
  } else {
    std::printf("bars=none\n");
  }
  std::fflush(stdout);
  return 0;
}

// The sizes are text because they travel as child arguments. `expected` names just the facts that
// matter to a case, and `pictureLog` has to appear exactly once in the child's log.
struct OpenCase {
  const char* fullscreen;
  const char* width;
  const char* height;
  std::map<std::string, std::string> expected;
  const char* pictureLog;
};

TEST(PresenterWindow, OwnWindowTakesTheConfiguredShape) {
  const char* kGame = "presenter: picture in the game window";
  const char* kBars = "presenter: picture in a child window (black bars)";
  // The bar positions follow from fitting the output into 1920x1200 with its shape kept. 1280x720
  // grows by 1.5 to 1920x1080, leaving (1200-1080)/2 = 60 rows above. 1280x960 is limited by
  // height, grows by 1.25 to 1600x1200 and leaves (1920-1600)/2 = 160 columns at the left.
  // 1920x1200 fits exactly and needs no child window.
  const OpenCase cases[] = {
      {"0", "800", "600",
       {{"own", "1"}, {"fullscreen", "0"}, {"visible", "1"}, {"caption", "1"}, {"popup", "0"},
        {"client", "800x600"}, {"title", "Movra test"}, {"class", "movra"},
        {"target", "main"}, {"bars", "none"}},
       kGame},
      {"1", "1280", "720",
       {{"own", "1"}, {"fullscreen", "1"}, {"visible", "1"}, {"caption", "0"}, {"popup", "1"},
        {"window", "0,0,1920x1200"}, {"title", "Movra test"}, {"target", "bars"},
        {"bars", "0,60,1920x1080"}, {"bars_parent", "1"}},
       kBars},
      {"1", "1280", "960",
       {{"target", "bars"}, {"bars", "160,0,1600x1200"}},
       kBars},
      {"1", "1920", "1200",
       {{"fullscreen", "1"}, {"window", "0,0,1920x1200"}, {"target", "main"}, {"bars", "none"}},
       kGame},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(std::string("fullscreen ") + c.fullscreen + ", output " + c.width + "x" +
                 c.height);
    ChildResult child = RunChild("open_window", {c.fullscreen, c.width, c.height});
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    std::map<std::string, std::string> facts = Facts(child.out);
    // The expected rectangles hold for this one screen size, so the test is skipped on others.
    if (facts["screen"] != "1920x1200") GTEST_SKIP() << "needs a 1920x1200 screen";
    // A key the child did not print reads as an empty string here, so a missing fact fails the
    // comparison instead of passing unnoticed.
    for (const auto& [key, value] : c.expected) EXPECT_EQ(facts[key], value) << key;
    EXPECT_EQ(Count(PresenterMessages(child), c.pictureLog), 1) << child.err;
  }
}

MOVRA_CHILD(close_window) {
  SetOutput(0, 640, 480);
  OpenPresenterWindow();
  // The message is posted, not sent, so it is handled inside the pumping below, as a user's click
  // on the close button would be.
  PostMessageW(PresenterMainWindow(), WM_CLOSE, 0, 0);
  // The condition never holds: either handling the close ends the process during this call, or
  // about 5 s pass and the child returns 3.
  PumpUntil([] { return false; });
  return 3;  // still alive: the close did not end the process
}

TEST(PresenterWindow, ClosingTheOwnWindowEndsTheProcessWithExitCodeZero) {
  ChildResult child = RunChild("close_window");
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  std::vector<std::string> messages = PresenterMessages(child);
  ASSERT_FALSE(messages.empty()) << child.err;
  // Checking the last message also demands that the presenter logs nothing after announcing its
  // exit. The assertion above guards back() against an empty list.
  EXPECT_EQ(messages.back(), "presenter: window closed, exiting");
}

// args: "same" to switch on the window's thread, "other" to switch from another thread while
// this one pumps the window's messages.
MOVRA_CHILD(toggle_fullscreen) {
  bool otherThread = argc >= 1 && std::string(argv[0]) == "other";
  SetOutput(0, 1024, 576);
  OpenPresenterWindow();
  HWND main = PresenterMainWindow();
  PumpMessages();
  // Changing a window from another thread makes Windows send messages to the thread that owns it.
  // This thread therefore pumps until the call has returned and joins afterwards; joining at once
  // could leave both threads waiting for each other.
  auto switchTo = [&](bool on) {
    if (!otherThread) {
      SetFullscreen(on);
      return;
    }
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      SetFullscreen(on);
      returned = true;
    });
    CHILD_CHECK(PumpUntil([&] { return returned.load(); }));
    caller.join();
  };
  // The monitor's rectangle is read before the first switch and serves as the target for the
  // full-screen checks. It is rcMonitor, not rcWork, because full screen also covers the taskbar.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT full = monitor.rcMonitor;
  auto covers = [&] {
    RECT r = WindowRect(main);
    return EqualRect(&r, &full) != 0;
  };
  auto windowedAtOutputSize = [&] {
    SIZE c = ClientSize(main);
    return c.cx == 1024 && c.cy == 576;
  };

  switchTo(true);
  // The new rectangle is waited for, not expected the moment SetFullscreen returns, and the state
  // and style checks come after it.
  CHILD_CHECK(PumpUntil(covers));
  CHILD_CHECK(PresenterFullscreen());
  CHILD_CHECK(GetConfig().fullscreen == 1);
  LONG_PTR style = GetWindowLongPtrW(main, GWL_STYLE);
  CHILD_CHECK((style & WS_POPUP) != 0);
  CHILD_CHECK((style & WS_CAPTION) != WS_CAPTION);
  CHILD_CHECK(IsWindowVisible(main));
  SIZE fullClient = ClientSize(main);
  // With no frame left, the client area has to be as large as the whole monitor.
  CHILD_CHECK(fullClient.cx == full.right - full.left && fullClient.cy == full.bottom - full.top);
  switchTo(true);  // already on: nothing

  switchTo(false);
  // Going back restores the configured 1024x576 as the client size; the outer window is larger by
  // its frame.
  CHILD_CHECK(PumpUntil(windowedAtOutputSize));
  CHILD_CHECK(!PresenterFullscreen());
  CHILD_CHECK(GetConfig().fullscreen == 0);
  style = GetWindowLongPtrW(main, GWL_STYLE);
  CHILD_CHECK((style & WS_CAPTION) == WS_CAPTION);
  CHILD_CHECK((style & WS_POPUP) == 0);
  CHILD_CHECK(IsWindowVisible(main));
  RECT work = WorkArea(main);
  RECT r = WindowRect(main);
  // The outer frame, not the client area, has to sit at the work area's top-left corner.
  CHILD_CHECK(r.left == work.left && r.top == work.top);
  switchTo(false);  // already off: nothing
  std::fflush(stdout);
  // The exit code is the number of failed checks, so the parent's test for 0 covers them all.
  return g_childFailures;
}

TEST(PresenterWindow, FullscreenSwitchesOnAndOffAtRunTime) {
  for (const char* thread : {"same", "other"}) {
    SCOPED_TRACE(std::string("called on the ") + thread + " thread");
    ChildResult child = RunChild("toggle_fullscreen", {thread});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    std::vector<std::string> messages = PresenterMessages(child);
    // Each direction was requested twice, yet one line each is allowed: a request for the current
    // state must not log or switch again. The client size is expected twice, for the opening and
    // for the return to windowed mode.
    EXPECT_EQ(Count(messages, "presenter: fullscreen (live)"), 1) << child.err;
    EXPECT_EQ(Count(messages, "presenter: windowed (live)"), 1) << child.err;
    EXPECT_EQ(Count(messages, "presenter: window client 1024x576"), 2) << child.err;
  }
}

// The host's window: ours to present into and to size, never to restyle.
MOVRA_CHILD(host_window) {
  TestWindow host(kPlainClass, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 500, 400);
  // With a window of the presenter's own, these settings give full screen and black bars on a
  // 1920x1200 screen. With a host window set, the checks below expect neither a bars child nor a
  // change of style.
  SetOutput(1, 1280, 720);
  // The handle has to be in the configuration before OpenPresenterWindow runs, since that call
  // decides whose window is used.
  GetConfig().hostWindow = host.get();
  LONG_PTR styleBefore = GetWindowLongPtrW(host.get(), GWL_STYLE);
  CHILD_CHECK(OpenPresenterWindow() == host.get());
  CHILD_CHECK(PresenterMainWindow() == host.get());
  CHILD_CHECK(!PresenterOwnsWindow());
  CHILD_CHECK(PresenterBarsWindow() == nullptr);
  SetFullscreen(false);
  SetFullscreen(true);
  CHILD_CHECK(GetWindowLongPtrW(host.get(), GWL_STYLE) == styleBefore);
  // Sizing remains allowed for a host window, in contrast to the two switches above.
  SetWindowClientSize(640, 360);
  SIZE client = ClientSize(host.get());
  CHILD_CHECK(client.cx == 640 && client.cy == 360);
  std::printf("host=%p\n", static_cast<void*>(host.get()));
  std::fflush(stdout);
  return g_childFailures;
}

TEST(PresenterWindow, HostWindowIsSizedButNeverSwitched) {
  ChildResult child = RunChild("host_window");
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  std::vector<std::string> messages = PresenterMessages(child);
  std::string host = Facts(child.out)["host"];
  ASSERT_FALSE(host.empty()) << child.out;
  void* handle = nullptr;
  // The printed pointer is parsed back so that the expected message can be formatted with %p
  // again. The handle belongs to a window of the finished child and serves here as a number, not
  // as a window.
  std::sscanf(host.c_str(), "%p", &handle);
  EXPECT_EQ(Count(messages, movratest::Text("presenter: presenting into the host's window %p",
                                            handle)),
            1)
      << child.err;
  EXPECT_EQ(Count(messages, "presenter: picture in the game window"), 1) << child.err;
  // No message may contain the mark that a run-time switch leaves, whichever direction was asked
  // for.
  for (const std::string& m : messages) EXPECT_EQ(m.find("(live)"), std::string::npos) << m;
}

MOVRA_CHILD(host_presents) {
  TestWindow host(kPlainClass, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  LONG_PTR styleBefore = GetWindowLongPtrW(host.get(), GWL_STYLE);
  // This replaces OpenPresenterWindow: the presenter learns of the host's window but opens none of
  // its own.
  UseHostPresentsWindow(host.get());
  CHILD_CHECK(HostPresentsWindow());
  CHILD_CHECK(PresenterMainWindow() == host.get());
  SetFullscreen(true);
  SetFullscreen(false);
  CHILD_CHECK(GetWindowLongPtrW(host.get(), GWL_STYLE) == styleBefore);
  CHILD_CHECK(GetConfig().fullscreen == 0);
  std::fflush(stdout);
  return g_childFailures;
}

TEST(PresenterWindow, FullscreenIsRefusedWhenTheHostPresents) {
  ChildResult child = RunChild("host_presents");
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  std::vector<std::string> messages = PresenterMessages(child);
  // Each refused call has to leave its own line with the requested value, so a refusal is visible
  // in the log and not silent.
  EXPECT_EQ(Count(messages, "presenter: SetFullscreen(true) ignored: the host presents"), 1)
      << child.err;
  EXPECT_EQ(Count(messages, "presenter: SetFullscreen(false) ignored: the host presents"), 1)
      << child.err;
}

MOVRA_CHILD(foreground) {
  CHILD_CHECK(OurWindowInForeground());  // no window yet
  SetOutput(0, 640, 480);
  OpenPresenterWindow();
  HWND main = PresenterMainWindow();
  SetForegroundWindow(main);
  PumpUntil([&] { return GetForegroundWindow() == main; });
  CHILD_CHECK(OurWindowInForeground());
  // This second window belongs to the same process, so the check below tells the presenter's
  // window apart from just any window of the process.
  TestWindow other(kPlainClass, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  SetForegroundWindow(other.get());
  PumpUntil([&] { return GetForegroundWindow() == other.get(); });
  // Windows may refuse a change of foreground window. The check demands a false answer only if the
  // other window really came to the front.
  CHILD_CHECK(GetForegroundWindow() != other.get() || !OurWindowInForeground());
  std::fflush(stdout);
  return g_childFailures;
}

TEST(PresenterWindow, ForegroundMeansNoWindowOrOurs) {
  ChildResult child = RunChild("foreground");
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST(SizeWindowToClient, GivesTheExactClientSize) {
  // Odd sizes such as 333x257 and 801x601 would show a rounding to even numbers. The last entry
  // matters twice: the log check after the loop expects it in the newest presenter message.
  const SIZE sizes[] = {{1280, 720}, {640, 480}, {333, 257}, {1600, 900}, {801, 601}, {1024, 1000}};
  TestWindow window(kPlainClass, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  ASSERT_NE(window.get(), nullptr);
  for (const SIZE& size : sizes) {
    SizeWindowToClient(window.get(), size.cx, size.cy);
    SIZE client = ClientSize(window.get());
    EXPECT_EQ(client.cx, size.cx) << size.cx << "x" << size.cy;
    EXPECT_EQ(client.cy, size.cy) << size.cx << "x" << size.cy;
  }
  // This test runs in the test process itself, so the log is read from memory, not from a child's
  // output.
  std::vector<std::string> messages = MessagesWithPrefix(RecentLogLines(20), "presenter: ");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "presenter: window client 1024x1000");
}

TEST(SizeWindowToClient, KeepsTheWindowInsideTheWorkArea) {
  TestWindow window(kPlainClass, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  ASSERT_NE(window.get(), nullptr);
  RECT work = WorkArea(window.get());
  struct Start {
    const char* name;
    int x, y;
  };
  // From the first start, a window 800 wide would reach at least 700 pixels past the right edge of
  // the work area. The second start lies to the left of it and above it, so both directions of
  // correction are covered.
  const Start starts[] = {
      {"near the far corner", work.right - 100, work.bottom - 100},
      {"before the work area", work.left - 300, work.top - 200},
  };
  for (const Start& start : starts) {
    // SWP_NOSIZE moves the window without sizing it. In the second round its client area is
    // already 800x600, so the call has to correct the position even though the size is right.
    SetWindowPos(window.get(), nullptr, start.x, start.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SizeWindowToClient(window.get(), 800, 600);
    RECT r = WindowRect(window.get());
    // The bounds apply to the outer rectangle, frame included, while the size below is that of the
    // client area. Both can hold only if the work area has room for 800x600 plus the frame.
    EXPECT_GE(r.left, work.left) << start.name;
    EXPECT_GE(r.top, work.top) << start.name;
    EXPECT_LE(r.right, work.right) << start.name;
    EXPECT_LE(r.bottom, work.bottom) << start.name;
    SIZE client = ClientSize(window.get());
    EXPECT_EQ(client.cx, 800) << start.name;
    EXPECT_EQ(client.cy, 600) << start.name;
  }
}

TEST(SizeWindowToClient, LeavesAloneWhatItMustNotSize) {
  struct Case {
    const char* name;
    DWORD style;
    bool maximise;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"zero width", WS_OVERLAPPEDWINDOW | WS_VISIBLE, false, 0, 480},
      {"zero height", WS_OVERLAPPEDWINDOW | WS_VISIBLE, false, 640, 0},
      {"maximised", WS_OVERLAPPEDWINDOW | WS_VISIBLE, true, 640, 480},
      {"popup without a caption", WS_POPUP | WS_VISIBLE, false, 640, 480},
  };
  for (const Case& c : cases) {
    // Each case gets a new window, so the maximised state of one cannot reach the next. Its outer
    // size is 400x300 by default, so a wrongly applied 640x480 would show.
    TestWindow window(kPlainClass, c.style);
    ASSERT_NE(window.get(), nullptr) << c.name;
    if (c.maximise) ShowWindow(window.get(), SW_MAXIMIZE);
    RECT before = WindowRect(window.get());
    SizeWindowToClient(window.get(), c.width, c.height);
    RECT after = WindowRect(window.get());
    // EqualRect compares position as well as size, so a window that was merely moved also fails.
    EXPECT_TRUE(EqualRect(&before, &after)) << c.name << ": " << Rect(before) << " became "
                                            << Rect(after);
  }
  SizeWindowToClient(nullptr, 640, 480);  // no window: nothing, and no crash
}

// RecordChar has no state of its own, so the calls land in this list shared by the whole process.
// Each test has to clear it first.
std::vector<std::vector<uintptr_t>>& CharCalls() {
  static std::vector<std::vector<uintptr_t>> calls;
  return calls;
}

void RecordChar(uint32_t character, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // The order is character, message, wParam, lParam, and the tests read the fields by these
  // indexes. lParam is cast to unsigned so that all four fit one vector.
  CharCalls().push_back({character, message, wParam, static_cast<uintptr_t>(lParam)});
}

TEST(PresenterWndProc, CharactersReachTheHostWhenItListens) {
  TestWindow window(kPresenterProcClass, WS_OVERLAPPEDWINDOW);
  ASSERT_NE(window.get(), nullptr);
  struct Case {
    WPARAM character;
    LPARAM lParam;
  };
  // ASCII, Latin-1 and a character beyond it: the window is Unicode end to end.
  const Case cases[] = {{'a', 0x001E0001}, {0x00E9, 0x00000001}, {0x20AC, 0x40000001}};
  CharCalls().clear();
  InstallHost({.onChar = RecordChar});
  // WM_CHAR is posted straight to the window, which is why it needs neither focus nor visibility.
  // Nothing is recorded until PumpMessages dispatches the queue.
  for (const Case& c : cases) PostMessageW(window.get(), WM_CHAR, c.character, c.lParam);
  PumpMessages();
  // The listener is removed before the first assertion: a failed ASSERT leaves the test at once
  // and would otherwise keep it installed for later tests.
  InstallHost({});
  ASSERT_EQ(CharCalls().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // For WM_CHAR the character is the wParam, so fields 0 and 2 have to hold the same value.
    EXPECT_EQ(CharCalls()[i][0], cases[i].character) << i;
    EXPECT_EQ(CharCalls()[i][1], uintptr_t{WM_CHAR}) << i;
    EXPECT_EQ(CharCalls()[i][2], cases[i].character) << i;
    EXPECT_EQ(CharCalls()[i][3], static_cast<uintptr_t>(cases[i].lParam)) << i;
  }
}

TEST(PresenterWndProc, CharactersWithoutAListenerGoOnlyToTheDefault) {
  TestWindow window(kPresenterProcClass, WS_OVERLAPPEDWINDOW);
  ASSERT_NE(window.get(), nullptr);
  CharCalls().clear();
  InstallHost({});
  // Sent from the window's own thread, the message goes straight to the procedure without pumping,
  // so the list can be checked right after.
  EXPECT_EQ(SendMessageW(window.get(), WM_CHAR, 'x', 1), 0);
  EXPECT_TRUE(CharCalls().empty());
  // Other messages still reach the default procedure: the title is set and read back.
  SetWindowTextW(window.get(), L"kept");
  wchar_t text[16] = {};
  GetWindowTextW(window.get(), text, 16);
  EXPECT_STREQ(text, L"kept");
}

}  // namespace
