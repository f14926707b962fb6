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
  // sample-count reports, and segment recording for the parallel pieces. The gamma ramp and the
  // draw trace have none yet, so their slots keep doing nothing.
  InstallDownstream(CpDownstream{
      .handleDraw = HandleDraw,
      .routeShaderLoad = RouteShaderLoad,
      .loadShaderFromMemory = LoadShaderFromMemory,
      .endFrameAtSwap = EndFrameAtSwap,
      .paceSwap = PaceSwap,
      .zpdEvent = HandleZpdEvent,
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
