// FSR frame generation of movra-upscalers.dll over the scripted FidelityFX loader stand-in. The
// plug-in's frame-generation state lives for the process, so each case is a child process that
// loads the build's plug-in beside the stand-in (test-bin/fsr-plugin/), plays a sequence of
// presenter and scene-step calls and prints, in order, each call's result, the plug-in's log
// lines and the stand-in's trace of that call. The swap chain the stand-in makes is a real one of
// the system's DXGI on a window of the child's, over a Direct3D 12 queue.
#include <windows.h>

#include <d3d12.h>
#include <dxgi1_5.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jovgpu/upscaler_plugin.h"
#include "support/child_process.h"
#include "plugins/described_resource.h"
#include "plugins/fsr_plugin_child.h"

namespace {

// Plugin, Standin, Export, PrintNewTrace, PrintLine; Texture for a resource that answers GetDesc
// only: the plug-in reads the description and takes no reference.
using namespace movratest::fsr_child;

// What a presenter holds: a device, its direct queue, a factory and a window.
struct Presenter {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  IDXGIFactory4* factory = nullptr;
  HWND window = nullptr;
  IDXGISwapChain4* swapChain = nullptr;

  bool Open() {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device))))
      return false;
    D3D12_COMMAND_QUEUE_DESC desc = {};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    if (FAILED(device->CreateCommandQueue(&desc, IID_PPV_ARGS(&queue)))) return false;
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) return false;
    window = CreateWindowExW(0, L"STATIC", L"fg", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320,
                             180, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    return window != nullptr;
  }
};

// "prepare" then '/'-separated items: DWxDH (display), dN (depth inverted), rL,T,W,H
// (rectangle), r (reset). Defaults: display 1920x1080, render 1280x720, the rectangle the whole
// display, depth inverted.
FrameGenInputs Inputs(const std::string& call, ID3D12Resource* depth, ID3D12Resource* motion) {
  FrameGenInputs in = {};
  in.commandList = reinterpret_cast<ID3D12GraphicsCommandList*>(&in);  // never touched
  in.depth = depth;
  in.motionVectors = motion;
  in.renderWidth = 1280;
  in.renderHeight = 720;
  in.displayWidth = 1920;
  in.displayHeight = 1080;
  in.rectWidth = 1920;
  in.rectHeight = 1080;
  in.jitterX = 0.25f;
  in.jitterY = -0.5f;
  in.motionScaleX = 1280.0f;
  in.motionScaleY = 720.0f;
  in.frameTimeMs = 16.5f;
  in.depthInverted = 1;
  size_t start = call.find('/');
  while (start != std::string::npos) {
    const size_t end = call.find('/', start + 1);
    const std::string item =
        call.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    if (item[0] >= '0' && item[0] <= '9') {
      std::sscanf(item.c_str(), "%ux%u", &in.displayWidth, &in.displayHeight);
      in.rectWidth = in.displayWidth;
      in.rectHeight = in.displayHeight;
    } else if (item[0] == 'd') {
      in.depthInverted = static_cast<uint8_t>(std::atoi(item.c_str() + 1));
    } else if (item == "r") {
      in.reset = 1;
    } else if (item[0] == 'r') {
      std::sscanf(item.c_str() + 1, "%u,%u,%u,%u", &in.rectLeft, &in.rectTop, &in.rectWidth,
                  &in.rectHeight);
    }
    start = end;
  }
  return in;
}

// Each argument is one call: "swapchain" (MovraFgCreateSwapChain, 1920 x 1080 on the window),
// "prepare..." (MovraFgPrepare, see Inputs), "present" (MovraFgBeforePresent, then Present of the
// swap chain), "generate" (the stand-in calls the registered generation callback), "close"
// (MovraFgDestroySwapChain, then the swap chain's reference released).
MOVRA_CHILD(fg_calls) {
  if (!Plugin() || !Standin()) {
    std::printf("plugin not loaded (%lu)\n", GetLastError());
    return 1;
  }
  Presenter p;
  if (!p.Open()) {
    std::printf("no device, queue or window\n");
    return 1;
  }
  Export<MovraUpscalersSetLogFn>(Plugin(), "MovraUpscalersSetLog")(&PrintLine);
  auto create = Export<MovraCreateSwapChainFn>(Plugin(), "MovraFgCreateSwapChain");
  auto destroy = Export<MovraFgDestroySwapChainFn>(Plugin(), "MovraFgDestroySwapChain");
  auto prepare = Export<MovraFgPrepareFn>(Plugin(), "MovraFgPrepare");
  auto beforePresent = Export<MovraFgBeforePresentFn>(Plugin(), "MovraFgBeforePresent");
  auto generate = Export<uint32_t (*)()>(Standin(), "MovraFfxStandinGenerate");
  movratest::DescribedResource depth(Texture(1280, 720, DXGI_FORMAT_R32_FLOAT));
  movratest::DescribedResource motion(Texture(1280, 720, DXGI_FORMAT_R16G16_FLOAT));

  for (int i = 0; i < argc; ++i) {
    const std::string call = argv[i];
    if (call == "swapchain") {
      DXGI_SWAP_CHAIN_DESC1 desc = {};
      desc.Width = 1920;
      desc.Height = 1080;
      desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
      desc.SampleDesc.Count = 1;
      desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
      desc.BufferCount = 3;
      desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
      // The plug-in keeps no reference of a swap chain it handed out; the window takes one
      // flip-model swap chain at a time.
      if (p.swapChain) p.swapChain->Release();
      p.swapChain = nullptr;
      IDXGISwapChain4* made = reinterpret_cast<IDXGISwapChain4*>(&desc);  // must become null
      const bool ok = create(p.factory, p.queue, p.window, &desc, &made) != 0;
      std::printf("swapchain %d%s\n", ok ? 1 : 0, made ? " made" : "");
      p.swapChain = made;
    } else if (call.rfind("prepare", 0) == 0) {
      const FrameGenInputs in = Inputs(call, &depth, &motion);
      std::printf("%s %d\n", call.c_str(), prepare(p.device, &in) ? 1 : 0);
    } else if (call == "present") {
      beforePresent();
      const HRESULT hr = p.swapChain ? p.swapChain->Present(0, 0) : S_OK;
      std::printf("present %s\n", SUCCEEDED(hr) ? "ok" : "failed");
    } else if (call == "generate") {
      std::printf("generate %u\n", generate());
    } else if (call == "close") {
      destroy();
      std::printf("close\n");
      if (p.swapChain) p.swapChain->Release();
      p.swapChain = nullptr;
    }
    PrintNewTrace();
  }
  std::printf("references %lu %lu\n", depth.references(), motion.references());
  std::fflush(stdout);
  return 0;
}

std::vector<std::string> RunCase(const std::vector<std::string>& calls, const std::string& script,
                                 const char* debug = nullptr) {
  const movratest::EnvChanges env = {
      {"MOVRA_FFX_SCRIPT", script},
      {"MOVRA_FFX_TRACE", std::nullopt},
      {"MOVRA_FG_DEBUG", debug ? std::optional<std::string>(debug) : std::nullopt}};
  const movratest::ChildResult child = movratest::RunChild("fg_calls", calls, env);
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  return movratest::Lines(child.out);
}

const char* kReleased = "references 1 1";

// Create, prepare and generate, a frame without a prepare, a second prepare in one frame, close.
TEST(FsrFrameGen, LifeCycleOfSwapChainAndContext) {
  const std::vector<std::string> expected = {
      "log: fg: frame generation swap chain 1920x1080",
      "swapchain 1 made",
      "ffx: create swapchain #1 1920x1080 windowed 1 version 0x1000000",
      "log: fg: frame generation 1920x1080",
      "prepare 1",
      "ffx: create framegen #2 flags 0x8 display 1920x1080 max render 1920x1080 format 10 "
      "version 0x1000002",
      "ffx: configure #2 on rect 0,0 1920x1080 frame 1 flags 0 callback: 0",
      "ffx: dispatch prepare #2 frame 1 render 1280x720 jitter 0.25,-0.50 mv 1280x720 16.5 ms "
      "reset 0 depth 1280x720 state 4 mv 1280x720 state 4: 0",
      // The swap chain's pacing generates a frame: the callback dispatches on the context.
      "generate 0",
      "ffx: dispatch generate #2: 0",
      // This frame was prepared: its present leaves generation on.
      "present ok",
      // A frame without a scene step switches generation off at its present ...
      "present ok",
      "ffx: configure #2 off rect 0,0 1920x1080 frame 2 flags 0: 0",
      "generate 4294967295",
      "ffx: generate: no callback",
      // ... and the next prepare on again; a second prepare of that frame answers the same
      // without dispatching.
      "prepare/r 1",
      "ffx: configure #2 on rect 0,0 1920x1080 frame 3 flags 0 callback: 0",
      "ffx: dispatch prepare #2 frame 3 render 1280x720 jitter 0.25,-0.50 mv 1280x720 16.5 ms "
      "reset 1 depth 1280x720 state 4 mv 1280x720 state 4: 0",
      "prepare 1",
      "present ok",
      "log: fg: frame generation swap chain closed",
      "close",
      "ffx: configure #2 off rect 0,0 1920x1080 frame 4 flags 0: 0",
      "ffx: destroy #2",
      "ffx: dispatch #1 0x30007: 0",
      "ffx: destroy #1",
      // Without a swap chain nothing is prepared, and the present hook does nothing.
      "prepare 0",
      "present ok",
      kReleased};
  EXPECT_EQ(RunCase({"swapchain", "prepare", "generate", "present", "present", "generate",
                     "prepare/r", "prepare", "present", "close", "prepare", "present"},
                    ""),
            expected);
}

// The context is keyed on the display size and the depth direction; the rectangle and a new
// swap chain's frame ids follow.
TEST(FsrFrameGen, ContextRemadeWhenDisplayOrDepthChanges) {
  const std::vector<std::string> lines =
      RunCase({"swapchain", "prepare", "present", "prepare/2560x1440/r320,180,1920,1080",
               "present", "prepare/2560x1440/d0/r320,180,1920,1080", "present",
               "prepare/2560x1440/d0/r320,180,1920,1080", "present", "swapchain", "prepare"},
              "");
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (line.rfind("ffx: dispatch prepare", 0) != 0) kept.push_back(line);
  const std::vector<std::string> expected = {
      "log: fg: frame generation swap chain 1920x1080",
      "swapchain 1 made",
      "ffx: create swapchain #1 1920x1080 windowed 1 version 0x1000000",
      "log: fg: frame generation 1920x1080",
      "prepare 1",
      "ffx: create framegen #2 flags 0x8 display 1920x1080 max render 1920x1080 format 10 "
      "version 0x1000002",
      "ffx: configure #2 on rect 0,0 1920x1080 frame 1 flags 0 callback: 0",
      "present ok",
      // A new display size: the old context off and destroyed, a new one made.
      "log: fg: frame generation 2560x1440",
      "prepare/2560x1440/r320,180,1920,1080 1",
      "ffx: configure #2 off rect 0,0 1920x1080 frame 2 flags 0: 0",
      "ffx: destroy #2",
      "ffx: create framegen #3 flags 0x8 display 2560x1440 max render 2560x1440 format 10 "
      "version 0x1000002",
      "ffx: configure #3 on rect 320,180 1920x1080 frame 3 flags 0 callback: 0",
      "present ok",
      // Depth no longer inverted: made again without the flag.
      "log: fg: frame generation 2560x1440",
      "prepare/2560x1440/d0/r320,180,1920,1080 1",
      "ffx: configure #3 off rect 0,0 2560x1440 frame 4 flags 0: 0",
      "ffx: destroy #3",
      "ffx: create framegen #4 flags 0x0 display 2560x1440 max render 2560x1440 format 10 "
      "version 0x1000002",
      "ffx: configure #4 on rect 320,180 1920x1080 frame 5 flags 0 callback: 0",
      "present ok",
      // The same key: kept.
      "prepare/2560x1440/d0/r320,180,1920,1080 1",
      "ffx: configure #4 on rect 320,180 1920x1080 frame 6 flags 0 callback: 0",
      "present ok",
      // A second swap chain closes the first (and its context) and counts frames from 0 again.
      "log: fg: frame generation swap chain closed",
      "log: fg: frame generation swap chain 1920x1080",
      "swapchain 1 made",
      "ffx: configure #4 off rect 0,0 2560x1440 frame 7 flags 0: 0",
      "ffx: destroy #4",
      "ffx: dispatch #1 0x30007: 0",
      "ffx: destroy #1",
      "ffx: create swapchain #5 1920x1080 windowed 1 version 0x1000000",
      "log: fg: frame generation 1920x1080",
      "prepare 1",
      "ffx: create framegen #6 flags 0x8 display 1920x1080 max render 1920x1080 format 10 "
      "version 0x1000002",
      "ffx: configure #6 on rect 0,0 1920x1080 frame 1 flags 0 callback: 0",
      kReleased};
  EXPECT_EQ(kept, expected);
}

struct FailureCase {
  const char* name;
  std::string script;
  std::vector<std::string> calls;
  std::vector<std::string> expected;
};

// Each failure answers false with its line, the per-frame ones logged three times.
TEST(FsrFrameGen, FailuresAnswerFalseAndAreLoggedAsTheySay) {
  const std::vector<FailureCase> cases = {
      {"a swap chain the runtime refuses, every try logged",
       "swapchain=5,throw",
       {"swapchain", "swapchain", "prepare", "present"},
       {"log: fg: frame generation swap chain failed (5): "
        "amd_fidelityfx_framegeneration_dx12.dll missing?",
        "swapchain 0", "ffx: create swapchain failed 5",
        "log: fg: frame generation swap chain failed (1): "
        "amd_fidelityfx_framegeneration_dx12.dll missing?",
        "swapchain 0", "prepare 0", "present ok", kReleased}},
      {"a context that cannot be made ends generation, also for a new swap chain",
       "fgcreate=3",
       {"swapchain", "prepare", "present", "prepare", "prepare/2560x1440", "swapchain",
        "prepare"},
       {"log: fg: frame generation swap chain 1920x1080", "swapchain 1 made",
        "ffx: create swapchain #1 1920x1080 windowed 1 version 0x1000000",
        "log: fg: frame generation context failed (3): "
        "amd_fidelityfx_framegeneration_dx12.dll missing or too old?",
        "prepare 0", "ffx: create framegen failed 3", "present ok", "prepare 0",
        "prepare/2560x1440 0", "log: fg: frame generation swap chain closed",
        "log: fg: frame generation swap chain 1920x1080", "swapchain 1 made",
        "ffx: dispatch #1 0x30007: 0", "ffx: destroy #1",
        "ffx: create swapchain #2 1920x1080 windowed 1 version 0x1000000", "prepare 0",
        kReleased}},
      {"failed prepares switch generation off for their frame, three lines",
       "prepare=7,7,throw,7",
       {"swapchain", "prepare", "present", "prepare", "present", "prepare", "present", "prepare",
        "present", "prepare"},
       {"log: fg: frame generation swap chain 1920x1080", "swapchain 1 made",
        "ffx: create swapchain #1 1920x1080 windowed 1 version 0x1000000",
        "log: fg: frame generation 1920x1080", "log: fg: prepare failed (7)", "prepare 0",
        "ffx: create framegen #2 flags 0x8 display 1920x1080 max render 1920x1080 format 10 "
        "version 0x1000002",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 1 flags 0 callback: 0",
        "ffx: configure #2 off rect 0,0 1920x1080 frame 1 flags 0: 0", "present ok",
        "log: fg: prepare failed (7)", "prepare 0",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 2 flags 0 callback: 0",
        "ffx: configure #2 off rect 0,0 1920x1080 frame 2 flags 0: 0", "present ok",
        "log: fg: prepare failed (1)", "prepare 0",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 3 flags 0 callback: 0",
        "ffx: configure #2 off rect 0,0 1920x1080 frame 3 flags 0: 0", "present ok",
        "prepare 0", "ffx: configure #2 on rect 0,0 1920x1080 frame 4 flags 0 callback: 0",
        "ffx: configure #2 off rect 0,0 1920x1080 frame 4 flags 0: 0", "present ok",
        "prepare 1", "ffx: configure #2 on rect 0,0 1920x1080 frame 5 flags 0 callback: 0",
        kReleased}},
      {"a failed configure: no prepare dispatched, three lines",
       "configure=4,4,4,4",
       {"swapchain", "prepare", "present", "prepare", "present", "prepare", "present", "prepare",
        "present", "prepare"},
       {"log: fg: frame generation swap chain 1920x1080", "swapchain 1 made",
        "ffx: create swapchain #1 1920x1080 windowed 1 version 0x1000000",
        "log: fg: frame generation 1920x1080", "log: fg: configure failed (4)", "prepare 0",
        "ffx: create framegen #2 flags 0x8 display 1920x1080 max render 1920x1080 format 10 "
        "version 0x1000002",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 1 flags 0 callback: 4", "present ok",
        "log: fg: configure failed (4)", "prepare 0",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 2 flags 0 callback: 4", "present ok",
        "log: fg: configure failed (4)", "prepare 0",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 3 flags 0 callback: 4", "present ok",
        "prepare 0", "ffx: configure #2 on rect 0,0 1920x1080 frame 4 flags 0 callback: 4",
        "present ok", "prepare 1",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 5 flags 0 callback: 0", kReleased}},
      {"a generation the runtime fails comes back to it",
       "generate=9",
       {"swapchain", "prepare", "generate"},
       {"log: fg: frame generation swap chain 1920x1080", "swapchain 1 made",
        "ffx: create swapchain #1 1920x1080 windowed 1 version 0x1000000",
        "log: fg: frame generation 1920x1080", "prepare 1",
        "ffx: create framegen #2 flags 0x8 display 1920x1080 max render 1920x1080 format 10 "
        "version 0x1000002",
        "ffx: configure #2 on rect 0,0 1920x1080 frame 1 flags 0 callback: 0", "generate 9",
        "ffx: dispatch generate #2: 9", kReleased}},
  };
  for (const FailureCase& c : cases) {
    std::vector<std::string> lines = RunCase(c.calls, c.script);
    std::vector<std::string> kept;
    for (const std::string& line : lines)
      if (line.rfind("ffx: dispatch prepare", 0) != 0) kept.push_back(line);
    EXPECT_EQ(kept, c.expected) << c.name;
  }
}

// MOVRA_FG_DEBUG, with any value, asks the runtime's debug flags in every configure.
TEST(FsrFrameGen, DebugFlagsInEveryConfigure) {
  const std::vector<std::string> lines =
      RunCase({"swapchain", "prepare", "present", "present"}, "", "0");
  std::vector<std::string> configures;
  for (const std::string& line : lines)
    if (line.rfind("ffx: configure", 0) == 0) configures.push_back(line);
  EXPECT_EQ(configures,
            (std::vector<std::string>{
                "ffx: configure #2 on rect 0,0 1920x1080 frame 1 flags 17 callback: 0",
                "ffx: configure #2 off rect 0,0 1920x1080 frame 2 flags 17: 0"}));
}

}  // namespace
