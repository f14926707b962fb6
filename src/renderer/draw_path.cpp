#include "renderer/draw_path.h"

#include <atomic>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "edram/pass_surfaces.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/shader_lookup.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_end.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kBlendControlRegister = 0x2201;
constexpr uint32_t kEdramModeRegister = 0x2208;
constexpr uint32_t kEdramModeDepthOnly = 5;
constexpr uint32_t kPrimitivePointList = 1;
constexpr uint32_t kPrimitiveRectangleList = 8;
// An initiator carries its index count from bit 16 on: below this, fewer than 7 indices.
constexpr uint32_t kSevenIndices = 7u << 16;

enum : int32_t { kShaderPending = 0, kShaderReady = 1, kShaderFailed = 2 };

int32_t StateOf(const CompiledShader* shader) {
  return shader->state.load(std::memory_order_acquire);
}

}  // namespace

void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  DrawImpl(context, initiator, indexBase, indexSize);
}

// So far a draw starts the renderer, opens the frame, finds its shaders, binds the pass's
// surfaces and finds its pipeline: nothing else is recorded for it yet.
void DrawImpl(DrawContext& context, uint32_t initiator, uint32_t, uint32_t) {
  if (LiveSwitches().noRender.on) return;
  if (!RendererReady()) InitRenderer();
  BeginFrame(context);
  // No shader loaded yet for a stage: nothing to look up.
  if (context.vertexHash == 0 || context.pixelHash == 0) return;

  CompiledShader* vertex =
      GetShaderCached(context.vertexHash, context.vertexMicrocode, false, false);
  CompiledShader* pixel = GetShaderCached(context.pixelHash, context.pixelMicrocode, true, false);
  const uint32_t primitive = initiator & 0x3F;
  context.smallDraw = primitive == kPrimitiveRectangleList || initiator < kSevenIndices;
  context.plainRect =
      primitive == kPrimitiveRectangleList && pixel->translated.textureSlotMask == 0;
  const bool depthOnly = (ReadViewRegister(context, kEdramModeRegister) & 7) == kEdramModeDepthOnly;

  if (StateOf(vertex) == kShaderFailed || StateOf(pixel) == kShaderFailed) return;
  if (StateOf(vertex) == kShaderPending || StateOf(pixel) == kShaderPending) {
    const uint32_t blend = ReadViewRegister(context, kBlendControlRegister);
    if (MaySkipDraw(context, depthOnly, blend)) {
      std::atomic_ref<uint32_t>(Perf().drawsSkippedForPipelines)
          .fetch_add(1, std::memory_order_relaxed);
      return;
    }
    context.waitSubject = "shader";
    context.waitWord = blend;
    if (!LiveSwitches().asyncShaders.on) {
      auto shadersReady = [vertex, pixel] {
        return StateOf(vertex) != kShaderPending && StateOf(pixel) != kShaderPending;
      };
      WaitWithLookahead(context, shadersReady);
    }
    if (StateOf(vertex) != kShaderReady || StateOf(pixel) != kShaderReady) return;
  }

  BindPassSurfaces(context, false);
  const bool facing = primitive != kPrimitivePointList && primitive != kPrimitiveRectangleList;
  GetPipeline(context, vertex, pixel, depthOnly, facing, false, false, false);
}

void AddFrameDraws(uint32_t count) { FrameDrawCount().fetch_add(count, std::memory_order_acq_rel); }

}  // namespace quab2gpu
