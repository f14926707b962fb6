#include "shell/gpu_wiring.h"

#include "command_processor/downstream.h"
#include "command_processor/draw_front.h"
#include "command_processor/draw_routing.h"
#include "command_processor/frame_end.h"
#include "command_processor/shader_intake.h"
#include "command_processor/shader_load.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"

namespace quab2gpu {

void WireGpu() {
  InstallClock(SystemClock());
  InstallFrameEndWaits(SystemFrameEndWaits());
  // The command processor's stages that exist: the routes (on its own thread or through the draw
  // worker), the shader loads from guest memory, the frame end and the renderer's fence points
  // with their waits and write-backs. The gamma ramp, the tile filter, the draw trace and
  // segment recording have none yet, so their slots keep doing nothing.
  InstallDownstream(CpDownstream{
      .handleDraw = HandleDraw,
      .routeShaderLoad = RouteShaderLoad,
      .loadShaderFromMemory = LoadShaderFromMemory,
      .endFrameAtSwap = EndFrameAtSwap,
      .paceSwap = PaceSwap,
      .signalFence = SignalFence,
      .waitFence = WaitFence,
      .drainWritebacks = DrainWritebacks,
      .drawWorkerRunning = DrawWorkerRunning,
      .putWorkerRecord = PutWorkerRecord,
      .publishWorkerRecords = PublishWorkerRecords,
      .waitDrawWorker = WaitDrawWorker,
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
