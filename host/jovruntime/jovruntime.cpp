// Video mode, console variables and the runtime with its optional window.
#include <windows.h>

#include <bit>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "jovruntime/standin.h"

// Supplies a runtime's video mode, its console variables and at most one current runtime with an
// optional window. Three separate process-wide states carry this: an atomic refresh rate, a flag
// registry behind a mutex, and a runtime state whose mutex guards start and stop while an atomic
// pointer serves lookups. The jovstandin functions set these states up, and the jov functions
// mostly read them back. Variables come from two places, registered flags and plain host
// variables, and a registered flag hides a host variable of the same name.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Kept as the float's bits, so the video-mode query can byte-swap it like an integer: 60.0f is
// 0x42700000 and is stored there as 0x00007042.
std::atomic<uint32_t> gRefreshRateBits{std::bit_cast<uint32_t>(60.0f)};

uint32_t BigEndian(uint32_t value) { return __builtin_bswap32(value); }

// A registered variable owns its strings: the caller's entry may point at temporaries.
struct Flag {
  std::string name;
  std::string category;
  std::string description;
  std::string default_text;
  // Its text pointers refer to the strings above, so a Flag must stay at one address once they are
  // set.
  jov::cvar::FlagEntry entry;
};

struct FlagRegistry {
  std::mutex lock;
  // Held by pointer so that growing the vector does not move a Flag and break its entry's text
  // pointers.
  std::vector<std::unique_ptr<Flag>> flags;  // in registration order
  std::map<std::string, std::string> host_variables;
  uint64_t next_id = 1;

  // The caller must hold the lock, and may use the result only while it does, since UnregisterFlag
  // can free the Flag.
  Flag* Find(const std::string& name) {
    for (auto& flag : flags)
      if (flag->name == name) return flag.get();
    return nullptr;
  }
};

FlagRegistry& Flags() {
  static FlagRegistry registry;
  return registry;
}

// Null becomes an empty string; building a std::string from a null pointer is undefined.
std::string CopyText(const char* text) { return text ? text : ""; }

}  // namespace

namespace jov::kernel::xboxkrnl {

void VdQueryVideoMode(system::X_VIDEO_MODE* video_mode) {
  *video_mode = {};
  video_mode->display_width = BigEndian(1280);
  video_mode->display_height = BigEndian(720);
  video_mode->is_interlaced = 0;
  video_mode->is_widescreen = BigEndian(1);
  video_mode->is_hi_def = BigEndian(1);
  video_mode->refresh_rate = BigEndian(gRefreshRateBits.load(std::memory_order_relaxed));
  video_mode->video_standard = BigEndian(1);
}

}  // namespace jov::kernel::xboxkrnl

namespace jov::cvar {

// Gives nullopt for a null or already registered name, without using up an id. Ids start at 1 and
// are not reused after a flag is unregistered.
std::optional<uint64_t> RegisterFlag(const FlagEntry& entry) {
  if (!entry.name) return std::nullopt;
  FlagRegistry& registry = Flags();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (registry.Find(entry.name)) return std::nullopt;
  auto flag = std::make_unique<Flag>();
  flag->name = entry.name;
  flag->category = CopyText(entry.category);
  flag->description = CopyText(entry.description);
  flag->default_text = CopyText(entry.default_text);
  // Copies the callbacks and other fields along with the caller's text pointers, so the pointers
  // must be redirected after this line, not before.
  flag->entry = entry;
  flag->entry.name = flag->name.c_str();
  flag->entry.category = flag->category.c_str();
  flag->entry.description = flag->description.c_str();
  flag->entry.default_text = flag->default_text.c_str();
  flag->entry.id = registry.next_id++;
  uint64_t id = flag->entry.id;
  registry.flags.push_back(std::move(flag));
  return id;
}

// The callbacks run outside the lock: a variable's callback may read other variables.
std::string GetFlagByName(const std::string& name) {
  FormatCallback format = nullptr;
  {
    FlagRegistry& registry = Flags();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (Flag* flag = registry.Find(name)) {
      // A flag without a format callback reads as its default text.
      if (!flag->entry.format) return flag->default_text;
      format = flag->entry.format;
    } else {
      auto it = registry.host_variables.find(name);
      return it != registry.host_variables.end() ? it->second : std::string();
    }
  }
  return format();
}

// False for an unknown name or a flag without a parse callback; otherwise a flag's result is
// whatever its callback returns. It does not create host variables, which SetHostVariable does.
bool SetFlagByName(const std::string& name, const std::string& value) {
  ParseCallback parse = nullptr;
  {
    FlagRegistry& registry = Flags();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (Flag* flag = registry.Find(name)) {
      parse = flag->entry.parse;
      if (!parse) return false;
    } else {
      auto it = registry.host_variables.find(name);
      if (it == registry.host_variables.end()) return false;
      it->second = value;
      return true;
    }
  }
  return parse(value.c_str());
}

void UnregisterFlag(const std::string& name) {
  FlagRegistry& registry = Flags();
  std::lock_guard<std::mutex> guard(registry.lock);
  std::erase_if(registry.flags, [&](const std::unique_ptr<Flag>& flag) { return flag->name == name; });
}

}  // namespace jov::cvar

struct jov::Window::Impl {
  HWND hwnd = nullptr;
};

struct jov::Runtime::Impl {
  Window::Impl window_impl;
  // Points at its sibling member, so an Impl must not be copied or moved.
  Window window{&window_impl};
};

namespace {

constexpr wchar_t kWindowClass[] = L"JovRuntimeStandinWindow";

struct RuntimeState {
  std::mutex lock;
  std::unique_ptr<jov::Runtime::Impl> impl;
  // Declared after impl, whose address it was given, so it is also destroyed first at exit.
  std::unique_ptr<jov::Runtime> runtime;
  std::atomic<jov::Runtime*> current{nullptr};
};

RuntimeState& Runtimes() {
  static RuntimeState state;
  return state;
}

HWND OpenWindow(int width, int height) {
  // Registration runs once per process, and a failure is remembered: later calls return null too.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc);
  }();
  if (!atom) {
    std::fprintf(stderr, "jovruntime: RegisterClassExW failed (%lu)\n", GetLastError());
    return nullptr;
  }
  const DWORD style = WS_POPUP;
  RECT frame{0, 0, width, height};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int frameWidth = frame.right - frame.left, frameHeight = frame.bottom - frame.top;
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"jovruntime", style, 0, 0, frameWidth, frameHeight,
                              nullptr, nullptr, reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
  if (!hwnd) {
    std::fprintf(stderr, "jovruntime: CreateWindowExW failed (%lu)\n", GetLastError());
    return nullptr;
  }
  // Shown so that a presented frame reaches the display; the window is never pumped afterwards.
  // Not when it is larger than the screen: Wine then takes 2 s to destroy a shown window, and
  // the part off the screen could not be seen anyway.
  if (frameWidth <= GetSystemMetrics(SM_CXSCREEN) && frameHeight <= GetSystemMetrics(SM_CYSCREEN))
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  // A window manager may change the size the window was given; the client area is what swap
  // chains size themselves by, so correct by the difference.
  RECT client;
  GetClientRect(hwnd, &client);
  int dx = width - (client.right - client.left);
  int dy = height - (client.bottom - client.top);
  // If 1280 was asked for and the client area came out 1270 wide, dx is 10 and the outer width
  // grows by 10.
  if (dx || dy) {
    RECT outer;
    GetWindowRect(hwnd, &outer);
    SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left + dx, outer.bottom - outer.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return hwnd;
}

}  // namespace

void* jov::Window::native_handle() const { return impl_->hwnd; }

jov::Runtime* jov::Runtime::instance() {
  return Runtimes().current.load(std::memory_order_acquire);
}

// Null when the runtime was started without a window or when creating it failed.
jov::Window* jov::Runtime::window() const {
  return impl_->window_impl.hwnd ? &impl_->window : nullptr;
}

namespace jovstandin {

void SetRefreshRate(float hz) {
  gRefreshRateBits.store(std::bit_cast<uint32_t>(hz), std::memory_order_relaxed);
}

const char* SeedPipelineList() {
  // Additive blending, then an opaque draw that writes red, green and blue only.
  return "P 268a91b25ac409ff fa01aa8d76c61ad0 1010101 0 4f000000 2 0 0\r\n"
         "P 268a91b25ac409ff fa01aa8d76c61ad0 10001 0 47000000 2 0 0\r\n"
         "P 268a91b25ac409ff fa01aa8d76c61ad0 1010101 0 4f000000 2 0 0\r\n"
         "P 51ed000000000001 fa01aa8d76c61ad0 10001 0 4f000000 2 0 0\r\n";
}

void SetHostVariable(const std::string& name, const std::string& text) {
  FlagRegistry& registry = Flags();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.host_variables[name] = text;
}

std::vector<std::string> RegisteredFlags() {
  FlagRegistry& registry = Flags();
  std::lock_guard<std::mutex> guard(registry.lock);
  std::vector<std::string> names;
  for (const auto& flag : registry.flags) names.push_back(flag->name);
  return names;
}

void StartRuntime(bool with_window, int client_width, int client_height) {
  // Must come before the guard below, because StopRuntime takes the same non-recursive mutex.
  StopRuntime();
  RuntimeState& state = Runtimes();
  std::lock_guard<std::mutex> guard(state.lock);
  state.impl = std::make_unique<jov::Runtime::Impl>();
  if (with_window) state.impl->window_impl.hwnd = OpenWindow(client_width, client_height);
  state.runtime = std::make_unique<jov::Runtime>(state.impl.get());
  // Published last, with release order, so a thread that gets the pointer from instance() sees a
  // fully built runtime.
  state.current.store(state.runtime.get(), std::memory_order_release);
}

// Does nothing harmful when no runtime exists. With a window open, call it on the thread that
// started the runtime, since Windows lets only the creating thread destroy a window.
void StopRuntime() {
  RuntimeState& state = Runtimes();
  std::lock_guard<std::mutex> guard(state.lock);
  // Cleared before the teardown so that new instance() calls get null; pointers fetched earlier
  // dangle once the runtime is reset.
  state.current.store(nullptr, std::memory_order_release);
  if (state.impl && state.impl->window_impl.hwnd) DestroyWindow(state.impl->window_impl.hwnd);
  state.runtime.reset();
  state.impl.reset();
}

}  // namespace jovstandin
