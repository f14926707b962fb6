// The host runtime's interface as the GPU plug-in binds to it: classes and functions that
// jovruntime.dll exports by name, and the graphics-system interface the host drives.
// Only what the plug-in calls is declared; the runtime's inner layouts stay behind Impl pointers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Natively (the sanitizer and fuzzer builds) the interface is linked from a stand-in.
#if !defined(_WIN32)
#define JOV_API
#elif defined(JOVRUNTIME_BUILD)
#define JOV_API __declspec(dllexport)
#else
#define JOV_API __declspec(dllimport)
#endif

namespace spdlog {
class logger;
}

namespace jov {

namespace memory {

// Register-window callbacks: the first argument is the context given to AddVirtualMappedRange,
// the second the accessing guest context (unused by the plug-in), then the full guest address.
using MMIOReadCallback = uint32_t (*)(void* context, void* accessor, uint32_t address);
using MMIOWriteCallback = void (*)(void* context, void* accessor, uint32_t address, uint32_t value);

class JOV_API BaseHeap {
 public:
  uint32_t heap_base() const;
  uint32_t heap_size() const;
  uint32_t page_size() const;
  // Reserves and commits a range inside [low_address, high_address]; true with *out_address set.
  bool AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size, uint32_t alignment,
                  uint32_t allocation_type, uint32_t protect, bool top_down, uint32_t* out_address);

  struct Impl;
  explicit BaseHeap(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

class JOV_API Memory {
 public:
  // Host address of guest address 0 (the guest base).
  uint8_t* virtual_membase() const;
  // Every guest access to an address A with (A & mask) == (virtual_address & mask) reaches the callbacks.
  bool AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t size, void* context,
                             MMIOReadCallback read_callback, MMIOWriteCallback write_callback);
  // Guest address of the block, 0 on failure.
  uint32_t SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t system_heap_flags);
  BaseHeap* LookupHeapByType(bool physical, uint32_t page_size);

  struct Impl;
  explicit Memory(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

}  // namespace memory

namespace runtime {

// Guest register context of one guest thread. The plug-in uses the first and fifth 64-bit words
// (the interrupt source and data) and bit 7 of byte 289.
struct PPCContext {
  uint64_t r[32];
  uint64_t lr;
  uint64_t ctr;
  uint64_t xer;
  uint64_t msr;
  uint8_t cr[8];
  uint8_t flags[24];
};
static_assert(offsetof(PPCContext, r[4]) == 32);
static_assert(sizeof(PPCContext) > 289);

class JOV_API ThreadState {
 public:
  PPCContext* context() const;

  struct Impl;
  explicit ThreadState(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

class JOV_API FunctionDispatcher {
 public:
  memory::Memory* memory() const;
  // Runs the guest routine at `routine` on the calling guest thread with the given argument words.
  void ExecuteInterrupt(ThreadState* thread_state, uint32_t routine, const uint64_t* args,
                        size_t arg_count);

  struct Impl;
  explicit FunctionDispatcher(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

}  // namespace runtime

namespace system {

class KernelState;

class JOV_API XObject {
 public:
  void Retain();
  // Drops one reference; the object is freed with its last one.
  void Release();

 protected:
  XObject();
  virtual ~XObject();

 private:
  std::atomic<int> refs_;
};

class JOV_API XThread : public XObject {
 public:
  // The calling guest thread, or null on a thread the runtime did not make.
  static XThread* GetCurrentThread();

  uint32_t thread_block_address() const;
  runtime::ThreadState* thread_state() const;
  void set_name(const std::string& name);
  // Starts the thread; 0 on success.
  int Create();

  struct Impl;

 protected:
  explicit XThread(Impl* impl);
  ~XThread() override;
  Impl* impl_;
};

// A guest-capable thread whose body is host code.
class JOV_API XHostThread : public XThread {
 public:
  XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
              std::function<int()> host_fn);
};

// Video mode as the guest kernel reports it: big-endian words; the refresh rate is a float at byte 20.
struct X_VIDEO_MODE {
  uint32_t display_width;
  uint32_t display_height;
  uint32_t is_interlaced;
  uint32_t is_widescreen;
  uint32_t is_hi_def;
  uint32_t refresh_rate;
  uint32_t video_standard;
  uint32_t pixel_rate;
  uint32_t widescreen_flag;
  uint32_t reserved[3];
};
static_assert(offsetof(X_VIDEO_MODE, refresh_rate) == 20);

// The graphics plug-in as the host drives it, in slot order.
class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  virtual int MarkReady() = 0;
  virtual int SetupGuestGpu(runtime::FunctionDispatcher* dispatcher, KernelState* kernel_state) = 0;
  virtual bool IsReady() = 0;
  virtual int Reserved4() = 0;
  virtual int Reserved5() = 0;
  virtual void SetInterruptCallback(uint32_t callback, uint32_t user_data) = 0;
  virtual void SetRingBuffer(uint32_t address, uint32_t size_log2) = 0;
  virtual void SetRptrWriteback(uint32_t address, uint32_t block_size_log2) = 0;
  virtual void SetStorageRoot(const std::filesystem::path& root) = 0;
  virtual void Shutdown() = 0;
};

}  // namespace system

namespace kernel::xboxkrnl {
JOV_API void VdQueryVideoMode(system::X_VIDEO_MODE* video_mode);
}

namespace cvar {

using ParseCallback = bool (*)(const char* text);
using FormatCallback = std::string (*)();
using ChangeCallback = void (*)();

// One console variable, handed to RegisterFlag.
struct FlagEntry {
  const char* name;
  uint32_t kind;  // 0 boolean, 1 integer
  const char* category;
  const char* description;
  ParseCallback parse;
  FormatCallback format;
  ChangeCallback changed;
  uint32_t revision;
  uint8_t hidden;
  uint8_t read_only;
  std::vector<std::string> aliases;
  uint64_t id;
  const char* default_text;
  uint8_t dirty;
  uint32_t reserved;
};

// The variable's id when it was registered.
JOV_API std::optional<uint64_t> RegisterFlag(const FlagEntry& entry);
// The variable's text, empty when there is no such variable.
JOV_API std::string GetFlagByName(const std::string& name);
// Sets the text through the variable's parse callback; false when absent or refused.
JOV_API bool SetFlagByName(const std::string& name, const std::string& value);
JOV_API void UnregisterFlag(const std::string& name);

}  // namespace cvar

using LogCategoryId = uint32_t;
JOV_API LogCategoryId RegisterLogCategory(const char* name);
// The category's logger, or null.
JOV_API spdlog::logger* GetLoggerRaw(LogCategoryId id);

class JOV_API Window {
 public:
  // The window's HWND.
  void* native_handle() const;

  struct Impl;
  explicit Window(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

class JOV_API Runtime {
 public:
  // The running runtime, or null.
  static Runtime* instance();
  // The runtime's window, or null.
  Window* window() const;

  struct Impl;
  explicit Runtime(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

namespace ui {

// The render target a UI frame is drawn for. The host makes one per frame; the plug-in builds an
// AppUIDrawContext on its stack for a capture (no presenter, the capture's size).
class JOV_API UIDrawContext {
 public:
  UIDrawContext(void* presenter, uint32_t render_target_width, uint32_t render_target_height);
  void* presenter() const { return presenter_; }
  uint32_t render_target_width() const { return render_target_width_; }
  uint32_t render_target_height() const { return render_target_height_; }

 private:
  void* presenter_;
  uint32_t render_target_width_;
  uint32_t render_target_height_;
};

class JOV_API AppUIDrawContext : public UIDrawContext {
 public:
  AppUIDrawContext(void* presenter, uint32_t render_target_width, uint32_t render_target_height);
};

// A texture made by a drawer; the drawer's own class derives from it.
class JOV_API ImmediateTexture {
 public:
  virtual ~ImmediateTexture();
  const uint32_t width;
  const uint32_t height;

 protected:
  ImmediateTexture(uint32_t width, uint32_t height);
};

enum class ImmediateTextureFilter : int32_t { kNearest = 0, kLinear = 1 };

// 20 bytes: position in the coordinate space given to Begin (y downwards), texture coordinates,
// colour as bytes R, G, B, A.
struct ImmediateVertex {
  float x, y;
  float u, v;
  uint32_t color;
};
static_assert(sizeof(ImmediateVertex) == 20);

// Vertices and optional indices of one batch; valid only during StartBatch.
struct ImmediateDrawBatch {
  const ImmediateVertex* vertices = nullptr;
  int32_t vertex_count = 0;
  const uint16_t* indices = nullptr;
  int32_t index_count = 0;
};

enum class ImmediatePrimitiveType : int32_t { kLines = 0, kTriangles = 1 };

// One draw of the open batch. The scissor, when on, is in the coordinate space of Begin.
struct ImmediateDraw {
  ImmediatePrimitiveType primitive_type = ImmediatePrimitiveType::kTriangles;
  int32_t count = 0;
  int32_t index_offset = 0;
  int32_t base_vertex = 0;
  ImmediateTexture* texture = nullptr;
  bool scissor = false;
  float scissor_left = 0.0f;
  float scissor_top = 0.0f;
  float scissor_width = 0.0f;
  float scissor_height = 0.0f;
};

// The host's immediate-mode UI drawer. A UI frame is Begin, batches (StartBatch, DrawElements
// any number of times, FinishBatch) and End, all on the thread that draws the UI.
class JOV_API ImmediateDrawer {
 public:
  virtual ~ImmediateDrawer();
  virtual std::unique_ptr<ImmediateTexture> MakeTexture(uint32_t width, uint32_t height,
                                                        ImmediateTextureFilter filter, bool repeat,
                                                        const uint8_t* data) = 0;
  // The base keeps the context and the coordinate space for ScissorToRenderTarget.
  virtual void Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
                     float coordinate_space_height);
  virtual void StartBatch(const ImmediateDrawBatch& batch) = 0;
  virtual void DrawElements(const ImmediateDraw& draw) = 0;
  virtual void FinishBatch() = 0;
  virtual void End();
  virtual void OnLeavePresenter() = 0;
  virtual void OnEnterPresenter() = 0;

 protected:
  ImmediateDrawer();
  UIDrawContext* ui_draw_context() const { return ui_draw_context_; }
  // The draw's scissor in render-target pixels (the whole target when the draw has none);
  // false when it is empty or no frame has begun.
  bool ScissorToRenderTarget(const ImmediateDraw& draw, uint32_t& out_left, uint32_t& out_top,
                             uint32_t& out_width, uint32_t& out_height);

 private:
  UIDrawContext* ui_draw_context_ = nullptr;
  float coordinate_space_width_ = 0.0f;
  float coordinate_space_height_ = 0.0f;
};

}  // namespace ui

}  // namespace jov
