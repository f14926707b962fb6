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

// Answer of Host::resolveWriteback. The resolve reads all five fields after the call.
struct WritebackPolicy {
  uint32_t mode;  // 0 no write-back asked, 1 write back now, 2 write back behind the frame's fence
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t limit0;
  uint32_t limit1;
};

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
  void (*resolveWriteback)(WritebackPolicy* out, const uint32_t* resolveDescription) = nullptr;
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
