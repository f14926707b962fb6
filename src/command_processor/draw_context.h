// The per-thread record of a drawing thread (the command processor, the draw worker, a piece
// worker): the register file it draws from, its current shaders, the indirect buffers it is
// executing, the guest context its interrupt packets run on, and the renderer's per-thread
// state (recording target, the state last recorded on it, pass placement, occlusion-query
// bookkeeping, per-frame string switches, constant staging). Each drawing thread makes its own
// and passes it by reference down the draw path (executor, routing, draw front, renderer); it
// is touched only by that thread. Free of Windows headers: the renderer's Direct3D objects
// appear here only as pointers to declared types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/flat_cache.h"

namespace jov::runtime {
struct PPCContext;
}

struct ID3D12PipelineState;

namespace quab2gpu {

struct CommandRecorder;
struct DrawContext;
struct PipelineThreadMap;
struct RecordingState;
struct TextureSlotMemoEntry;

// An indirect buffer being executed.
struct IndirectBufferEntry {
  uint32_t next;    // guest offset of the next packet at this level
  uint32_t end;     // guest offset just past the buffer
  bool tileReplay;  // it, or a buffer that called it, replays a buffer already drawn in this
                    // frame for another tile
};

// The state last recorded on one recorder by the draw path. It holds only while `recorder` is
// the thread's current recorder and `recorderEpoch` that recorder's binding epoch; any other
// recorder or epoch means every value must be recorded again.
struct CachedDrawState {
  float viewport[6] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};  // x, y, w, h, min, max
  int32_t scissor[4] = {-1, -1, -1, -1};                            // left, top, right, bottom
  uint32_t stencilRef = 0xFFFFFFFFu;
  float blendFactor[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
  ID3D12PipelineState* pipeline = nullptr;
  uint64_t viewTable = 0;  // GPU handles of root tables 2, 3 and 4
  uint64_t sharedViewTable = 0;
  uint64_t samplerTable = 0;
  uint32_t topology = 0;
  bool motionTargets = false;  // colour, motion-vector and reactive targets bound
  bool motionRoot = false;     // the motion root signature bound
  struct {
    uint64_t address = 0;
    uint32_t size = 0;
    uint32_t format = 0;
  } indexBuffer;
  CommandRecorder* recorder = nullptr;
  uint64_t recorderEpoch = 0;

  // Every value back to "unknown", keeping the recorder and epoch it names.
  void Reset();
  bool ValidFor(const CommandRecorder* current, uint64_t epoch) const {
    return recorder == current && recorderEpoch == epoch;
  }
  // Drawing thread, before the draw path compares anything with the cache: when it was made on
  // another recorder or epoch, resets it and names `current` and `epoch`. True when it held.
  bool Revalidate(CommandRecorder* current, uint64_t epoch);
};

// A switch whose value is a string, looked up in the environment again at most once a frame.
struct FrameStringSwitch {
  const char* name;
  std::string value;
  uint64_t frame = ~0ull;  // frame counter of the last lookup
  bool on = false;

  explicit FrameStringSwitch(const char* switchName) : name(switchName) {}
  // Owning thread. At a new `frameCounter` looks the name up: absent or empty turns the switch
  // off and keeps the old text; otherwise on with the new text. The text, or null while off or
  // empty.
  const char* Read(uint64_t frameCounter);
};

// A rectangle in guest pixels; right and bottom exclusive.
struct GuestRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  friend bool operator==(const GuestRect&, const GuestRect&) = default;
};

// Where the pass of a draw recorded into a segment lies (the EDRAM placement's PlacePass
// stores it; the command processor saves it with a segment and restores it on the thread that
// replays the segment). The window offsets are kept negated, and as 0 while the vertex window
// offset is off.
struct PassPlacement {
  int32_t negWindowOffsetY = 0;
  GuestRect passScissor{0, 0, 16384, 16384};
  uint32_t surfaceInfo = 0xFFFFFFFFu;  // RB_SURFACE_INFO
  int32_t negWindowOffsetX = 0;
};

// The placement override of a replayed draw: while active, the pass scissor is `rect` (the
// scissor recorded with the draw) and its merged flag `merged`.
struct PlacementOverride {
  bool active = false;
  bool merged = false;
  GuestRect rect;
};

// The EDRAM placement's per-thread caches: a result holds while every key equals its value now.
struct BigPassWidthCache {
  bool valid = false;
  uint32_t surfaceInfo = 0;
  uint32_t colourBase = 0;
  uint32_t generation = 0;  // MsaaTableGeneration
  uint32_t switches = 0;
  uint32_t result = 0;
};
struct PassScaleCache {
  bool valid = false;
  uint32_t surfaceInfo = 0;
  uint32_t colourBase = 0;
  uint32_t generation = 0;
  uint32_t tallSurfaceInfo = 0;
  int32_t tallBottom = 0;
  uint32_t outputWidth = 0;
  uint32_t outputHeight = 0;
  float renderScale = 0.0f;
  // What else the tall view and the integral scale read: the depth base, RB_DEPTHCONTROL
  // bits 0-2, the tall pass's keys, the surface rows and the switches.
  uint32_t depthBase = 0;
  uint32_t depthBits = 0;
  uint32_t tallColourKey = 0;
  uint32_t tallDepthKey = 0;
  uint32_t surfaceRows = 0;
  uint32_t rowsSetting = 0;
  uint32_t switches = 0;
  float result = 1.0f;
};

// Owning thread (a segment's start and replay). The placement copied out and back.
inline PassPlacement SavePlacement(const DrawContext& context);
inline void RestorePlacement(DrawContext& context, const PassPlacement& placement);
// Owning thread, around each replayed draw: (true, merged, recorded rectangle), then
// (false, false, null). The rectangle is copied only when active and given.
inline void SetPlacementOverride(DrawContext& context, bool active, bool merged,
                                 const GuestRect* rect);

constexpr uint32_t kVsStagingBytes = 6496;
constexpr uint32_t kPsStagingBytes = 5312;
constexpr uint32_t kTextureFailureChars = 96;

struct DrawContext {
  DrawContext() = default;
  // One per thread: never copied, so its event has one owner.
  DrawContext(const DrawContext&) = delete;
  DrawContext& operator=(const DrawContext&) = delete;
  ~DrawContext();  // closes the fence-wait event, releases the pipeline map and slot memo

  // The register file the thread draws from (kRegisterCount words in guest order): null for the
  // live file; the draw worker and a segment replay point it at a copy of their own.
  const uint32_t* registerFile = nullptr;

  // Current shaders: their first L microcode dwords (L the program length) in guest byte order,
  // and their shader hashes. Written by SetCurrentShader, read by the next draw. They are the
  // thread's own, not its recording state's: the command processor and the draw worker take
  // shader loads at the same time while both record through the main recording state.
  std::vector<uint32_t> vertexMicrocode;
  std::vector<uint32_t> pixelMicrocode;
  uint64_t vertexHash = 0;
  uint64_t pixelHash = 0;

  // The indirect buffers being executed, innermost last (the packet executor's).
  std::vector<IndirectBufferEntry> indirectBuffers;

  // The words of a shader load from guest memory that are copied rather than read in place
  // (shader_load's), valid while the load is routed on.
  std::vector<uint32_t> shaderLoadCopy;

  // The guest context that interrupt packets run the guest's callback on; null on threads that
  // are not the command processor's.
  jov::runtime::PPCContext* guestContext = nullptr;

  // Occlusion queries: the guest query being answered, the host queries whose samples make it
  // up, the coverage draws' queries, the open query's answer key and sequence number.
  uint32_t queryGuestId = 0;
  std::vector<uint32_t> queryHostIndexes;
  std::vector<uint32_t> coverageQueries;
  uint64_t queryResultTarget = 0;
  uint32_t queryResultValue = 0;

  TextureSlotMemoEntry* slotMemo = nullptr;  // 8192 entries, made on first use
  // Set with the table: frees it with the context.
  void (*releaseSlotMemo)(TextureSlotMemoEntry* table) = nullptr;

  uint32_t currentQuery = 0;  // host index of the open query: slot x 512 + running number
  bool queryOpen = false;

  // The EDRAM placement's: the pass placement of segment draws, the override of a replayed
  // draw, and whether the last PassScissor widened the scissor to a merged tile pass.
  PassPlacement placement;
  PlacementOverride placementOverride;
  bool placementMerged = false;
  BigPassWidthCache bigPassWidthCache;

  CachedDrawState cache;

  // Auto-reset event of the thread's fence waits (platform/event.h), made on its first wait.
  void* fenceWaitEvent = nullptr;
  bool fenceWaitEventMade = false;

  FrameStringSwitch polyOffsetScale{"MOVRA_POLY_OFFSET_SCALE"};

  // The renderer's recording target of this thread: null for the main recording state; piece
  // workers point it at their own.
  RecordingState* recordingState = nullptr;

  PassScaleCache passScaleCache;
  bool sampledResolvedScene = false;  // samples a wide image resolved in this frame
  FrameStringSwitch skipShaders{"MOVRA_SKIP_SHADERS"};
  // The draw at hand, as the draw path sets it for the pipeline lookup's policy.
  bool smallDraw = false;  // a screen pass: fewer than 7 indices, or primitive type 8
  bool plainRect = false;  // rectangle list whose pixel shader fetches no texture
  // What the thread's draw waits for, for the wait's reports only: "shader", "pipeline" or
  // "pipeline (depth only)", and the draw's blend control.
  const char* waitSubject = "";
  uint32_t waitWord = 0;
  // GetPipeline's pipelines this thread has seen ready, made at its first call; the release
  // function set with it frees it with the context.
  PipelineThreadMap* pipelineThreadMap = nullptr;
  void (*releasePipelineThreadMap)(PipelineThreadMap* map) = nullptr;

  alignas(16) uint8_t vsStaging[kVsStagingBytes];
  alignas(16) uint8_t psStaging[kPsStagingBytes];

  uint64_t slotMemoFrame = ~0ull;
  uint64_t slotMemoGeneration = ~0ull;
  char textureFailure[kTextureFailureChars] = {};
  FrameStringSwitch freezeResolves{"MOVRA_FREEZE_RESOLVES"};
  // The texture descriptor lookup's answers of this frame (key to index), made at its first
  // lookup on this thread.
  std::unique_ptr<FlatCache<uint64_t>> descriptorCache;
};

inline PassPlacement SavePlacement(const DrawContext& context) { return context.placement; }

inline void RestorePlacement(DrawContext& context, const PassPlacement& placement) {
  context.placement = placement;
}

inline void SetPlacementOverride(DrawContext& context, bool active, bool merged,
                                 const GuestRect* rect) {
  context.placementOverride.active = active;
  context.placementOverride.merged = merged;
  if (active && rect != nullptr) context.placementOverride.rect = *rect;
}

}  // namespace quab2gpu
