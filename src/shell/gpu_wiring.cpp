#include "shell/gpu_wiring.h"

#include "command_processor/downstream.h"
#include "command_processor/draw_front.h"
#include "command_processor/draw_routing.h"
#include "command_processor/frame_end.h"
#include "command_processor/occlusion_packets.h"
#include "command_processor/segment_stream.h"
#include "command_processor/shader_intake.h"
#include "command_processor/shader_load.h"
#include "edram/pass_placement.h"
#include "edram/tile_merge.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "renderer/front_image_passes.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

void WindowScissorWords(const DrawContext& context, int32_t out[4]) {
  GuestRect rect;
  WindowScissor(context, rect);
  out[0] = rect.left;
  out[1] = rect.top;
  out[2] = rect.right;
  out[3] = rect.bottom;
}

}  // namespace

void WireGpu() {
  InstallClock(SystemClock());
  InstallFrameEndWaits(SystemFrameEndWaits());
  // The command processor's stages that exist: the routes (on its own thread or through the draw
  // worker), the shader loads from guest memory, the frame end and the renderer's fence points
  // with their waits and write-backs, the window scissor, the tile merge and the guest's
  // sample-count reports, segment recording for the parallel pieces, and the display gamma
  // ramp's stores. The draw trace has none yet, so its slot keeps doing nothing.
  InstallDownstream(CpDownstream{
      .handleDraw = HandleDraw,
      .routeShaderLoad = RouteShaderLoad,
      .loadShaderFromMemory = LoadShaderFromMemory,
      .endFrameAtSwap = EndFrameAtSwap,
      .paceSwap = PaceSwap,
      .zpdEvent = HandleZpdEvent,
      .storeGammaLut = StoreGammaLut,
      .storeGammaPwl = StoreGammaPwl,
      .noteTileRect = NoteTileRect,
      .tileDrawFilter = TileDrawFilter,
      .windowScissor = WindowScissorWords,
      .signalFence = SignalFence,
      .waitFence = WaitFence,
      .drainWritebacks = DrainWritebacks,
      .drawWorkerRunning = DrawWorkerRunning,
      .putWorkerRecord = PutWorkerRecord,
      .publishWorkerRecords = PublishWorkerRecords,
      .waitDrawWorker = WaitDrawWorker,
      .recording = SegmentRecording,
      .appendSegmentRecord = AppendSegmentRecord,
      .flushSegments = FlushSegments,
      .endSegmentFrame = EndSegmentFrame,
      .tileMergeMode = TileMergeMode,
      .placePass = PlacePass,
  });
  InstallRouteEnds(RouteEnds{
      .shaderIntake = ShaderIntake,
      .drawFront = DrawFront,
      .frameEndFront = FrameEndFront,
  });
  // The renderer starts at the first draw; it ends no frames yet.
  InstallRenderer(RendererEntryTable());
  SealWiring();
}

}  // namespace quab2gpu
