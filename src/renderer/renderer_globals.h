// The renderer's process-wide values that exist from load on, before the renderer starts: the
// switches read once when the plug-in loads, the live switches registered then, and the initial
// values that start-up, reports and traces rely on. Free of Direct3D.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/switches.h"

namespace quab2gpu {

// Read once at load; "set" means the variable exists, also with an empty value.
struct RendererLoadSwitches {
  bool gpuShaders = false;       // MOVRA_GPU_SHADERS: pass markers, one per draw
  bool gpuPasses = false;        // MOVRA_GPU_PASSES or MOVRA_GPU_SHADERS: pass markers
  bool dumpHlsl = false;         // MOVRA_DUMP_HLSL
  uint64_t traceDraws = 0;       // MOVRA_TRACE_DRAWS, decimal frame number; 0 none
  bool perf = false;             // MOVRA_PERF: stage timers, draw timings
  bool d3d12Debug = false;       // MOVRA_D3D12_DEBUG: draw check, pipeline information
  bool optimizeShaders = false;  // MOVRA_OPTIMIZE_SHADERS
  bool frameEndTimes = false;    // MOVRA_FRAME_END_TIMES: a line per frame end with its times
};

// The live switches registered at load, in this order. Readers test `on` at every use.
struct RendererSwitches {
  Switch noTextureAhead{"MOVRA_NO_TEXTURE_AHEAD"};
  Switch allConstants{"MOVRA_ALL_CONSTANTS"};
  Switch asyncShaders{"MOVRA_ASYNC_SHADERS"};
  Switch constantsByCount{"MOVRA_CONSTANTS_BY_COUNT"};
  Switch constantsInRing{"MOVRA_CONSTANTS_IN_RING"};
  Switch depthAlphaTestAll{"MOVRA_DEPTH_ALPHATEST_ALL"};
  Switch depthAlphaTestEmpty{"MOVRA_DEPTH_ALPHATEST_EMPTY"};
  Switch depthAlphaTestVs{"MOVRA_DEPTH_ALPHATEST_VS"};
  Switch dumpTextures{"MOVRA_DUMP_TEXTURES"};
  Switch fullConstantBlocks{"MOVRA_FULL_CONSTANT_BLOCKS"};
  Switch noDepthAlphaTest{"MOVRA_NO_DEPTH_ALPHATEST"};
  Switch noDirectFetch{"MOVRA_NO_DIRECT_FETCH"};
  Switch noDirectIndex{"MOVRA_NO_DIRECT_INDEX"};
  Switch noFetchBounds{"MOVRA_NO_FETCH_BOUNDS"};
  Switch noGpuSwizzle{"MOVRA_NO_GPU_SWIZZLE"};
  Switch noHudSqueeze{"MOVRA_NO_HUD_SQUEEZE"};
  Switch noIndexed{"MOVRA_NO_INDEXED"};
  Switch noStripCut{"MOVRA_NO_STRIP_CUT"};
  Switch noKillSkip{"MOVRA_NO_KILL_SKIP"};
  Switch noLiveCube{"MOVRA_NO_LIVE_CUBE"};
  Switch noMips{"MOVRA_NO_MIPS"};
  Switch noMsaaScale{"MOVRA_NO_MSAA_SCALE"};
  Switch noNativeBc{"MOVRA_NO_NATIVE_BC"};
  Switch noRectSnap{"MOVRA_NO_RECT_SNAP"};
  Switch noRender{"MOVRA_NO_RENDER"};
  Switch noShaderScan{"MOVRA_NO_SHADER_SCAN"};
  Switch noUnormClamp{"MOVRA_NO_UNORM_CLAMP"};
  Switch oldClamp{"MOVRA_OLD_CLAMP"};
  Switch oldClearShift{"MOVRA_OLD_CLEAR_SHIFT"};
  Switch textureCheckEvery4{"MOVRA_TEXTURE_CHECK_EVERY4"};
  Switch textureCheckStagger{"MOVRA_TEXTURE_CHECK_STAGGER"};
  Switch traceConstantsUsed{"MOVRA_TRACE_CONSTANTS_USED"};
  Switch traceMidsize{"MOVRA_TRACE_MIDSIZE"};
  Switch traceTexchange{"MOVRA_TRACE_TEXCHANGE"};
  Switch traceTiles{"MOVRA_TRACE_TILES"};
  Switch traceTileWiden{"MOVRA_TRACE_TILE_WIDEN"};
  Switch traceColumnTiles{"MOVRA_TRACE_COLUMN_TILES"};
  Switch noForeignTile{"MOVRA_NO_FOREIGN_TILE"};
  Switch writeback8888Only{"MOVRA_WRITEBACK_8888_ONLY"};
  Switch logSkips{"MOVRA_LOG_SKIPS"};
};

// Values other components start from; each is set at load.
struct RendererValues {
  std::atomic<uint64_t> nextFenceValue{1};  // every frame-fence signal takes it and adds 1
  std::atomic<bool> ready{false};           // InitRenderer finished
  int64_t reportWindowStart = 0;            // NowNs at load
  std::atomic<int64_t> lastUnstableCheckFrame{-1};
};

// Runs once while the plug-in loads (a static initialiser of the renderer): reads the load
// switches, registers the live switches and sets the initial values. Later calls do nothing.
void InitRendererGlobals();

// Any thread; all three exist from load on and live until the process ends.
const RendererLoadSwitches& LoadSwitches();
RendererSwitches& LiveSwitches();
RendererValues& RendererGlobalValues();

// MOVRA_TRACE_DRAWS's text as the load reads it: a decimal frame number, 0 for none or text that
// is not a number. Null: unset.
uint64_t ReadTraceDrawsFrame(const char* text);

}  // namespace quab2gpu
