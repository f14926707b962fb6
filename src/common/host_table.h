// The Host table: the entries through which the core reaches the host runtime and the game
// services without linking to them. Filled once by the set-up before the core starts, read-only
// afterwards; every user tests a slot for null before it calls it. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jov::runtime {
struct PPCContext;
}
struct ID3D12CommandQueue;
struct ID3D12Resource;

namespace quab2gpu {

struct StaticShader;
struct PresentedImage;

// What Host::resolveWriteback is told of one resolve, in this order.
struct ResolveInfo {
  uint32_t address;      // the image key; the destination address (29 bits) for a copy into a band
  uint32_t width;        // image width, guest pixels
  uint32_t rows;         // image rows
  uint32_t guestFormat;  // RB_COPY_DEST_INFO bits 7-12
  uint8_t depth;         // the source is depth
  uint32_t samples;      // 4, 2 or 1 (RB_SURFACE_INFO's MSAA field 2, 1 or other)
  uint32_t top;          // first image row the copy wrote
  uint32_t bottom;       // end image row of the copy
};
static_assert(sizeof(ResolveInfo) == 32);
static_assert(offsetof(ResolveInfo, guestFormat) == 12 && offsetof(ResolveInfo, depth) == 16);
static_assert(offsetof(ResolveInfo, samples) == 20 && offsetof(ResolveInfo, bottom) == 28);

// Answer of Host::resolveWriteback: the mode and the guest-pixel rectangle of the image that may
// be written, right and bottom exclusive. The resolve reads all five fields after the call; a
// callback writes these five and nothing after them.
struct WritebackPolicy {
  uint32_t mode;  // 0 no write-back asked, 1 write back now, 2 write back behind the frame's fence
  uint32_t x0;
  uint32_t y0;
  uint32_t x1;
  uint32_t y1;
};
static_assert(sizeof(WritebackPolicy) == 20);

enum WritebackMode : uint32_t {
  kWritebackNone = 0,
  kWritebackNow = 1,
  kWritebackFenced = 2,
};

using GuestThreadFn = void (*)(jov::runtime::PPCContext& context);

// Every slot starts empty, so a table written with designated initializers names only the
// slots it fills.
struct Host {
  uint8_t* guestBase = nullptr;  // host address of guest address 0
  void* fileMapping = nullptr;   // file mapping holding guest physical memory, or null
  uint32_t (*alloc)(bool physical, uint32_t size, uint32_t alignment) = nullptr;
  void (*createThread)(const char* name, GuestThreadFn fn) = nullptr;
  uint32_t (*currentThreadBlock)() = nullptr;
  void (*runInterrupt)(jov::runtime::PPCContext* context, uint32_t routine) = nullptr;
  void (*interruptEnter)(uint32_t cpu) = nullptr;
  void (*interruptLeave)() = nullptr;
  void (*cpuStats)(std::string* out, double windowSeconds) = nullptr;
  std::vector<StaticShader> (*loadStaticShaders)() = nullptr;
  bool (*hasStaticShaders)() = nullptr;
  const char* (*seedPipelineList)() = nullptr;
  bool (*drawLoadingScreen)(const wchar_t* title, uint32_t done, uint32_t total,
                            std::vector<uint32_t>* picture) = nullptr;
  bool (*bootDone)() = nullptr;
  bool (*drawLoadingScreenSized)(const wchar_t* title, uint32_t done, uint32_t total,
                                 uint32_t width, int height,
                                 std::vector<uint32_t>* picture) = nullptr;
  void (*beforePresent)(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer) = nullptr;
  int (*rewriteShader)(uint64_t hash, std::string* hlsl, bool pixelShader) = nullptr;
  void (*resolveWriteback)(WritebackPolicy* out, const ResolveInfo* resolve) = nullptr;
  void (*onDraw)(uint64_t vertexHash, uint64_t pixelHash, uint32_t vertexRewrite,
                 uint32_t pixelRewrite, const void* vertexConstants,
                 const void* pixelConstants) = nullptr;
  int (*clearBeforeDraw)(uint64_t vertexHash, uint64_t pixelHash, uint32_t vertexRewrite,
                         uint32_t pixelRewrite, float clearColor[4]) = nullptr;
  void (*setFrameCounter)(uint64_t frame) = nullptr;
  void (*presentImage)(const PresentedImage* image) = nullptr;
  void (*onChar)(uint32_t character, uint32_t message, uintptr_t wParam,
                 intptr_t lParam) = nullptr;
  void (*logThreadStacks)(const char* reason) = nullptr;
  void (*crashContext)(std::string* out, int count) = nullptr;
  void (*onSlowFrame)(double frameMilliseconds) = nullptr;
};
static_assert(sizeof(Host) == 26 * sizeof(void*), "the Host table has 26 pointer-sized slots");
static_assert(offsetof(Host, seedPipelineList) == 11 * sizeof(void*));
static_assert(offsetof(Host, resolveWriteback) == 17 * sizeof(void*));
static_assert(offsetof(Host, onSlowFrame) == 25 * sizeof(void*));

// Any thread. Zero until InstallHost fills it, unchanged once the core has started.
const Host& GetHost();

// Set-up thread, before the core starts: replaces the whole table. The shell's set-up is the one
// caller in the plug-in (tests install tables of their own). A debug build asserts the table
// is not sealed yet.
void InstallHost(const Host& table);

// Set-up thread, as the core starts: the table is final from here on. A debug build keeps a
// copy for CheckHostUnchanged.
void SealHost();

// Any thread. A debug build asserts that the table still equals its copy taken by SealHost;
// nothing before SealHost and nothing in a release build.
void CheckHostUnchanged();

}  // namespace quab2gpu
