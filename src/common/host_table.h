// The Host table: the entries through which the core reaches the host runtime and the game
// services without linking to them. Filled once by the set-up before the core starts, read-only
// afterwards; every user tests a slot for null before it calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jov::runtime {
struct PPCContext;
}  // namespace jov::runtime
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

struct Host {
  uint8_t* guestBase;  // host address of guest address 0
  void* fileMapping;   // file mapping holding guest physical memory, or null
  uint32_t (*alloc)(bool physical, uint32_t size, uint32_t alignment);
  void (*createThread)(const char* name, GuestThreadFn fn);
  uint32_t (*currentThreadBlock)();
  void (*runInterrupt)(jov::runtime::PPCContext* context, uint32_t routine);
  void (*interruptEnter)(uint32_t cpu);
  void (*interruptLeave)();
  void (*cpuStats)(std::string* out, double windowSeconds);
  std::vector<StaticShader> (*loadStaticShaders)();
  bool (*hasStaticShaders)();
  const char* (*seedPipelineList)();
  bool (*drawLoadingScreen)(const wchar_t* title, uint32_t done, uint32_t total,
                            std::vector<uint32_t>* picture);
  bool (*bootDone)();
  bool (*drawLoadingScreenSized)(const wchar_t* title, uint32_t done, uint32_t total,
                                 uint32_t width, int height, std::vector<uint32_t>* picture);
  void (*beforePresent)(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer);
  int (*rewriteShader)(uint64_t hash, std::string* hlsl, bool pixelShader);
  void (*resolveWriteback)(WritebackPolicy* out, const uint32_t* resolveDescription);
  void (*onDraw)(uint64_t vertexHash, uint64_t pixelHash, uint32_t vertexRewrite,
                 uint32_t pixelRewrite, const void* vertexConstants, const void* pixelConstants);
  int (*clearBeforeDraw)(uint64_t vertexHash, uint64_t pixelHash, uint32_t vertexRewrite,
                         uint32_t pixelRewrite, float clearColor[4]);
  void (*setFrameCounter)(uint64_t frame);
  void (*presentImage)(const PresentedImage* image);
  void (*onChar)(uint32_t character, uint32_t message, uintptr_t wParam, intptr_t lParam);
  void (*logThreadStacks)(const char* reason);
  void (*crashContext)(std::string* out, int count);
  void (*onSlowFrame)(double frameMilliseconds);
};
static_assert(sizeof(Host) == 26 * sizeof(void*), "the Host table has 26 pointer-sized slots");
static_assert(offsetof(Host, seedPipelineList) == 11 * sizeof(void*));
static_assert(offsetof(Host, resolveWriteback) == 17 * sizeof(void*));
static_assert(offsetof(Host, onSlowFrame) == 25 * sizeof(void*));

// Any thread. Zero until the set-up fills it.
Host& GetHost();

}  // namespace quab2gpu
