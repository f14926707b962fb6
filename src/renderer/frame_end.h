// The renderer's frame end: SwapFrameImpl ends one guest frame in a fixed order of steps (the
// frame's background shader and pipeline work, the front image with its passes, overlay and
// blit, captures, hand-offs to the worker threads, query work, execute, present, fence, report,
// slot advance). The calls it makes into other components go through a wired table, so tests
// run the sequence on stand-ins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipelines/pipeline_key.h"

struct ID3D12CommandList;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace quab2gpu {

struct CompiledShader;
struct DrawContext;
struct PipelineEntry;
struct ResolvedImage;

// The record handed to Host::presentImage (72 bytes, little-endian).
struct PresentedImage {
  uint32_t kind;  // 0 a frame, 2 a picture
  uint32_t reserved0;
  uint64_t frame;
  ID3D12Resource* image;
  uint32_t width;
  uint32_t height;
  uint32_t imageState;  // 0xC0 front image, 8 gamma output, 0x800 view output
  uint32_t reserved1;
  ID3D12Resource* overlay;
  int32_t overlayWidth;
  int32_t overlayHeight;
  int32_t overlayX;
  int32_t overlayY;
  uint32_t overlayState;
  uint32_t reserved2;
};
static_assert(sizeof(PresentedImage) == 72);
using HostPresentImage = PresentedImage;

// The frame end and the picture display, for the record they hand to the host. The record's
// image in `state`, with the size its description gives.
void SetPresentedImage(PresentedImage& record, ID3D12Resource* image, uint32_t state);
// The progress overlay's panel on the record: 520 x 140 pixels, 24 from the image's top left,
// a copy source. Nothing for a null overlay.
void SetPresentedOverlay(PresentedImage& record, ID3D12Resource* overlay);

// What the frame end calls outside itself, in the order of its steps.
struct FrameEndSteps {
  bool (*rendererReady)();
  void (*precompile)();
  void (*compilePendingShaders)(double budgetMs, std::vector<CompiledShader*>* out);
  bool (*seedListedPipeline)(uint32_t& built, const PipelineKey& key);
  bool (*knownPipeline)(const PipelineKey& key);
  bool (*loadShaderMicrocode)(uint32_t stage, uint64_t hash, std::vector<uint32_t>& out);
  CompiledShader* (*getShaderCached)(uint64_t hash, const std::vector<uint32_t>& microcode,
                                     bool isPixel, bool background);
  std::shared_ptr<PipelineEntry> (*ensurePipeline)(CompiledShader* vertex, CompiledShader* pixel,
                                                   const PipelineKey& key);
  void (*beginFrame)(DrawContext& context);
  void (*upscaleImageFsr1)(DrawContext& context, uint32_t address);
  const ResolvedImage* (*findResolvedImage)(uint32_t address);
  ID3D12Resource* (*gammaPass)(DrawContext& context, ID3D12Resource* front, uint32_t fmt);
  ID3D12Resource* (*prepareOverlay)(ID3D12GraphicsCommandList* list);
  ID3D12Resource* (*debugViews)(DrawContext& context, ID3D12Resource* shown, uint32_t* state);
  bool (*hostPresents)();
  bool (*blitToBackBuffer)(ID3D12GraphicsCommandList* list, ID3D12Resource* image,
                           ID3D12Resource* overlay);
  void (*captureTriggers)(uint32_t frontBuffer);
  void (*startContentHashWorkers)();
  void (*handOffTexturePrehash)();
  void (*debugOnFrame)(uint64_t frame);
  bool (*takePendingShot)(std::string* path);
  void (*timedDump)(bool frontFound);
  bool (*readBackDecision)(DrawContext& context, ID3D12Resource* shown);
  void (*resolvedImageDumps)(DrawContext& context, bool readBack);
  void (*recordIndexCopies)(DrawContext& context);
  void (*endOcclusionQuery)(DrawContext& context);
  void (*resolveFrameQueries)(DrawContext& context, uint64_t frame);
  ID3D12GraphicsCommandList* (*directList)(DrawContext& context);
  void (*executeLists)(uint32_t count, ID3D12CommandList* const* lists);
  void (*presentFrame)();
  void (*signalFrameFence)(uint64_t value);
  void (*handOffUploadRanges)(uint64_t fenceValue, uint64_t frame);
  void (*clearFrameOpen)();
  void (*waitFrameFence)(DrawContext& context, uint64_t value);
  void (*writeFrameDumps)(uint64_t frameNumber);
};

// Process-wide, any thread: the steps as installed, the system's own until then.
const FrameEndSteps& FrameEndStepHooks();
// Set-up thread or a test, before the wiring is sealed.
void InstallFrameEndSteps(const FrameEndSteps& steps);
FrameEndSteps SystemFrameEndSteps();

// Frame-ending thread (the command processor or the draw worker), once per guest swap, through
// SwapFrame: ends guest frame `frameNumber` whose scan-out address is `frontBuffer`.
void SwapFrameImpl(DrawContext& context, uint64_t frameNumber, uint32_t frontBuffer);

// The frame end's own state, for its feeders (seed pipelines, the start-up) and tests.
// Seed keys whose shaders did not exist when the seed pipelines ran; only the frame end removes.
std::vector<PipelineKey>& SeedWaitingList();
// Any thread. Rebuild-list entries handled by the warm-up and the precompile.
std::atomic<uint32_t>& WarmupProgressCount();
// Frame-recording thread. Draws of the current frame and their skipped part (the draw path).
std::atomic<uint32_t>& FrameDrawCount();
std::atomic<uint32_t>& FrameSkippedDrawCount();
uint32_t LastFrameDrawCount();
// Frame-ending thread. The last front image shown, for the held present; null before the first.
ID3D12Resource* RetainedFrontImage();

// One pass over the seed waiting list when its check interval has passed (100 ms while 49 or
// more keys wait, else 1 s; `lastCheck` 0 checks at once). Returns the builds started.
uint32_t SeedListPass(std::vector<PipelineKey>& list, int64_t& lastCheck);

// One warm-up slice over `rebuild` from `position`: at most 4 ms, while 11 or fewer builds are
// in flight, at most 65 deferrals of keys whose shaders still compile.
void WarmupSlice(std::vector<PipelineKey>& rebuild, uint64_t& position);

}  // namespace quab2gpu
