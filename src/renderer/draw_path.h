// The renderer's per-draw path: Draw times and counts each guest draw, DrawImpl decides whether
// it can be drawn, hands EDRAM copies to the resolve and the scene image to the temporal scene
// step, finds the shaders and the pipeline, runs the draw's steps (constants, vertex and index
// data, fixed-function state, texture slots) and records the draw on the thread's recorder.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace quab2gpu {

struct CompiledShader;
struct DrawContext;

// Drawing thread, once per guest draw packet, with the thread's context.
void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);
void DrawImpl(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);

// Drawing thread: `count` more draws of the frame (one per draw, a piece's when it ends); the
// frame end's FrameDrawCount holds them.
void AddFrameDraws(uint32_t count);

// What the draw path hands to other subsystems, as a wired table so that tests run the path on
// stand-ins: the renderer's start, the resolve of an EDRAM copy, the temporal scene step, the
// frame begin and the pass's surfaces, the list split of MOVRA_SUBMIT_DRAWS and the shader scan
// with what it needs to know of the shader map and the found shaders.
struct DrawPathSteps {
  void (*initRenderer)();
  void (*resolve)(DrawContext& context);
  void (*temporalUpscaleScene)(DrawContext& context, uint32_t address);
  void (*beginFrame)(DrawContext& context);
  void (*bindPassSurfaces)(DrawContext& context, bool force);
  void (*splitPiece)(DrawContext& context);
  bool (*shaderKnown)(uint64_t hash);    // in the shader map (takes the shader lock)
  bool (*foundByScan)(uint64_t hash);    // among the shaders the guest-memory scans found
  uint64_t (*foundShaderCount)();
  bool (*precompileDone)();
  void (*scanGuestShaders)(uint32_t threads);
  void (*compilePendingShaders)(double budgetMs, std::vector<CompiledShader*>* out);
};

// Process-wide, any thread: the steps as installed, the system's own until then.
const DrawPathSteps& DrawPathStepHooks();
// Set-up thread or a test, before the wiring is sealed.
void InstallDrawPathSteps(const DrawPathSteps& steps);
DrawPathSteps SystemDrawPathSteps();

// Any thread. Whether `hash` is listed in a MOVRA_SKIP_SHADERS text: hexadecimal numbers, each
// read up to the first character that is not a hex digit, one character passed over after it;
// reading stops at the end or where no number can be read.
bool SkipListHolds(const char* list, uint64_t hash);

// Any thread. Whether a draw into the surface of RB_SURFACE_INFO `surfaceInfo` may start the
// temporal scene step: below 1280 pixels of pitch without multisampling (any with
// MOVRA_SCENE_STEP_ANY_MSAA); at 1280 or more only without multisampling and when the scene came
// from multisampled tiles.
bool SceneStepTargetQualifies(uint32_t surfaceInfo, bool sceneFromMsaaTiles, bool anyMsaa);

// The temporal statistics the draw path counts while both temporal frame flags are set; the
// statistics line takes and zeroes them.
struct TemporalDrawCounts {
  std::atomic<uint32_t> sceneDraws{0};
  std::atomic<uint32_t> edramMode4{0};
  std::atomic<uint32_t> widePass{0};
  std::atomic<uint32_t> wantMotion{0};
  std::atomic<uint32_t> motionShaderMissing{0};
  std::atomic<uint32_t> motionShaderNotReady{0};
  std::atomic<uint32_t> motionPipelineMissing{0};
  std::atomic<uint32_t> scenesDone{0};
};
// Any thread; lives for the process.
TemporalDrawCounts& TemporalDrawStats();

// The shader pairs counted while the debug server's collection is in its collecting state
// (DrawPairCollection, diagnostics/debug_server.h).
struct DrawPairCount {
  uint64_t vertexHash = 0;
  uint64_t pixelHash = 0;
  uint32_t draws = 0;
};
// Drawing threads, each draw. Counts one draw of the pair while the collection is collecting.
void CountDrawPair(uint64_t vertexHash, uint64_t pixelHash);
// Any thread. The pairs counted so far, in hash order; empties the map.
std::vector<DrawPairCount> TakeDrawPairs();

// Tests only, while no draw runs: the draw path's process-wide state back to its start (the
// scene-step log limit, the last scan time, the draw-dropped pairs, the MOVRA_SUBMIT_DRAWS count
// and its value, read again from the environment at the next draw).
void ResetDrawPathForTest();

}  // namespace quab2gpu
