// DLSS frame generation on the plug-in's own sources. The whole start meets a folder without
// the interposer and one with the unsigned stand-in, and refuses both; the steps after the
// signature check run over the stand-in (test-bin/sl-standin/), which traces every call, with a
// swap chain made on Wine's device and a window of its own.
#include <windows.h>

#include <d3d12.h>
#include <dxgi1_6.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dlss_frame_gen.h"
#include "dlss_identity.h"
#include "upscaler_log.h"

namespace {

using namespace quab2gpu;

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(const char* line) { Lines().push_back(line); }

std::wstring StandinFolder() {
  return std::filesystem::path(MOVRA_TEST_SL_STANDIN_DIR).make_preferred().wstring();
}

HMODULE Standin() {
  static HMODULE module =
      LoadLibraryExW((StandinFolder() + L"\\sl.interposer.dll").c_str(), nullptr,
                     LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}

void Script(const char* text) {
  auto script = reinterpret_cast<void (*)(const char*)>(
      reinterpret_cast<void*>(GetProcAddress(Standin(), "SlStandinScript")));
  script(text);
}

// The stand-in's calls since the last script or the last look.
std::vector<std::string> TakeTrace() {
  static size_t seen = 0;
  static std::string last;
  auto trace = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(Standin(), "SlStandinTrace")));
  const std::string text = trace();
  if (text.size() < seen || text.compare(0, last.size(), last) != 0) seen = 0;
  std::vector<std::string> lines;
  std::istringstream in(text.substr(seen));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  seen = text.size();
  last = text;
  return lines;
}

// Wine's device, its queue, a DXGI factory and a window, made once for the process.
struct Gpu {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  IDXGIFactory2* factory = nullptr;
  HWND window = nullptr;
};
Gpu& TheGpu() {
  static Gpu gpu = [] {
    Gpu g;
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                                 reinterpret_cast<void**>(&g.device))))
      return g;
    D3D12_COMMAND_QUEUE_DESC desc = {};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    g.device->CreateCommandQueue(&desc, __uuidof(ID3D12CommandQueue),
                                 reinterpret_cast<void**>(&g.queue));
    CreateDXGIFactory1(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&g.factory));
    g.window = CreateWindowExW(0, L"STATIC", L"dlssg test", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64,
                               nullptr, nullptr, nullptr, nullptr);
    return g;
  }();
  return gpu;
}

DXGI_SWAP_CHAIN_DESC1 SwapChainDesc() {
  DXGI_SWAP_CHAIN_DESC1 desc = {};
  desc.Width = 64;
  desc.Height = 48;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  return desc;
}

// The CRT's environment, which the plug-in reads with getenv; null removes the name.
void SetEnv(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

auto* const kList = reinterpret_cast<ID3D12GraphicsCommandList*>(0x1000);
auto* const kDepth = reinterpret_cast<ID3D12Resource*>(0x2000);
auto* const kMotion = reinterpret_cast<ID3D12Resource*>(0x3000);

FrameGenInputs FrameInputs() {
  FrameGenInputs inputs = {};
  inputs.commandList = kList;
  inputs.depth = kDepth;
  inputs.motionVectors = kMotion;
  inputs.renderWidth = 1280;
  inputs.renderHeight = 640;
  inputs.jitterX = 0.25f;
  inputs.jitterY = -0.5f;
  inputs.motionScaleX = 640.0f;
  inputs.motionScaleY = 320.0f;
  inputs.reset = 1;
  inputs.depthInverted = 1;
  return inputs;
}

const std::string kConstants =
    "slSetConstants token viewport=0 matrices=identity,identity,identity,identity,identity "
    "jitter=0.25,-0.5 mvec=0.5,0.5 pinhole=0,0 pos=0,0,0 up=0,1,0 right=1,0,0 fwd=0,0,1 "
    "near=0.1 far=10000 fov=1 aspect=2 invalid=0 depthInverted=1 cameraMotion=1 mv3d=0 reset=1 "
    "ortho=0 dilated=0 jittered=0 separation=40";
const std::string kTags =
    "slSetTagForFrame token viewport=0 count=2 list=1000 [buffer=0 life=0 "
    "res=2000 type=1 state=0x40 extent=0,0,1280x640] [buffer=1 life=0 "
    "res=3000 type=1 state=0x40 extent=0,0,1280x640]";

class Dlssg : public ::testing::Test {
 protected:
  void SetUp() override {
    Lines().clear();
    SetUpscalerLogSink(&Capture);
    ASSERT_NE(TheGpu().queue, nullptr);
    ASSERT_NE(TheGpu().factory, nullptr);
    ASSERT_NE(TheGpu().window, nullptr);
  }
  void TearDown() override {
    if (swapChain) swapChain->Release();
    SetUpscalerLogSink(nullptr);
  }
  // The start past the signature check, over the stand-in scripted with script.
  bool Open(const char* script) {
    EXPECT_NE(Standin(), nullptr);
    Script(script);
    TakeTrace();
    const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
    return StartDlssgWithInterposer(state, Standin(), StandinFolder(), TheGpu().factory,
                                    TheGpu().queue, TheGpu().window, &desc, &swapChain);
  }
  // Opened, with the start's lines and trace taken away.
  void OpenQuietly() {
    ASSERT_TRUE(Open(""));
    Lines().clear();
    TakeTrace();
  }
  StreamlineState state;
  IDXGISwapChain4* swapChain = nullptr;
};

// No interposer beside the plug-in: one line; every later try answers false without one.
TEST_F(Dlssg, MissingInterposerIsOneLine) {
  const std::wstring folder = std::filesystem::temp_directory_path().wstring();
  ASSERT_FALSE(std::filesystem::exists(folder + L"\\sl.interposer.dll"));
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(StartDlssg(state, folder, TheGpu().factory, TheGpu().queue, TheGpu().window,
                            &desc, &swapChain));
    EXPECT_EQ(swapChain, nullptr);
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"dlssg: sl.interposer.dll not found beside the "
                                              "renderer: DLSS frame generation unavailable"});
}

// The stand-in carries no signature: the start refuses it without loading it.
TEST_F(Dlssg, UnsignedInterposerIsNotLoaded) {
  const bool loadedBefore = GetModuleHandleW(L"sl.interposer.dll") != nullptr;
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  EXPECT_FALSE(InterposerSignedByNvidia(StandinFolder() + L"\\sl.interposer.dll"));
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(StartDlssg(state, StandinFolder(), TheGpu().factory, TheGpu().queue,
                            TheGpu().window, &desc, &swapChain));
  EXPECT_EQ(swapChain, nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "dlssg: sl.interposer.dll is not signed by NVIDIA: not loaded"});
  if (!loadedBefore) {
    EXPECT_EQ(GetModuleHandleW(L"sl.interposer.dll"), nullptr);
  }
  EXPECT_FALSE(state.ready);
}

TEST_F(Dlssg, CutModuleFolderLooksForNothing) {
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  EXPECT_FALSE(StartDlssg(state, L"", TheGpu().factory, TheGpu().queue, TheGpu().window, &desc,
                          &swapChain));
  EXPECT_FALSE(StartDlssg(state, L"", TheGpu().factory, TheGpu().queue, TheGpu().window, &desc,
                          &swapChain));
  EXPECT_EQ(Lines(), std::vector<std::string>{"dlssg: the path of this module cannot be had "
                                              "whole: sl.interposer.dll not loaded"});
}

TEST_F(Dlssg, NoQueueOrNoOutIsRefusedBeforeTheStart) {
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  EXPECT_FALSE(StartDlssgWithInterposer(state, Standin(), StandinFolder(), TheGpu().factory,
                                        nullptr, TheGpu().window, &desc, &swapChain));
  EXPECT_FALSE(StartDlssgWithInterposer(state, Standin(), StandinFolder(), TheGpu().factory,
                                        TheGpu().queue, TheGpu().window, &desc, nullptr));
  EXPECT_FALSE(state.attempted);
  EXPECT_TRUE(Lines().empty());
}

// The start: Streamline's preferences, the device, the support check with the adapter, Reflex,
// DLSS-G loaded and the factory upgraded, then the swap chain.
TEST_F(Dlssg, StartsStreamlineAndMakesTheSwapChain) {
  SetEnv("MOVRA_DLSSG_VERBOSE", nullptr);
  ASSERT_TRUE(Open(""));
  ASSERT_NE(swapChain, nullptr);
  std::string folder;
  for (wchar_t c : StandinFolder()) folder += static_cast<char>(c);
  const std::vector<std::string> expected = {
      "slInit console=0 level=1 paths=1:" + folder +
          " data=none alloc=none log=set flags=0x85 features=1000,3,4 app=0 engine=0 "
          "version=1.0 project=" + kMovraProjectId + " api=1 sdk=0x0002000E0010FEDC",
      "slSetD3DDevice device",
      "slIsFeatureSupported 1000 luid=8",
      "slReflexSetOptions mode=1 limit=0 markers=0 key=0 thread=0",
      "slSetFeatureLoaded 1000 1",
      "slUpgradeInterface object"};
  EXPECT_EQ(TakeTrace(), expected);
  const std::vector<std::string> lines = {"dlssg: streamline warning: stand-in started",
                                          "dlssg: Streamline ready",
                                          "dlssg: DLSS frame generation swap chain 64x48"};
  EXPECT_EQ(Lines(), lines);
  EXPECT_TRUE(state.ready);
  EXPECT_TRUE(state.swapChainOpen);
  DXGI_SWAP_CHAIN_DESC1 made = {};
  ASSERT_TRUE(SUCCEEDED(swapChain->GetDesc1(&made)));
  EXPECT_EQ(made.Width, 64u);
  EXPECT_EQ(made.Height, 48u);
}

TEST_F(Dlssg, VerboseLogLevelFromTheEnvironment) {
  SetEnv("MOVRA_DLSSG_VERBOSE", "1");
  ASSERT_TRUE(Open(""));
  SetEnv("MOVRA_DLSSG_VERBOSE", nullptr);
  const std::vector<std::string> trace = TakeTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0].rfind("slInit console=0 level=2 ", 0), 0u) << trace[0];
}

// Each failing step of the start: its line, and whether a later request tries again (only once
// Streamline is ready).
TEST_F(Dlssg, StartFailures) {
  struct Case {
    const char* script;
    std::string line;
    bool ready;
    std::string lastCall;
  };
  const Case cases[] = {
      {"init=5", "dlssg: slInit failed (5)", false, "slInit"},
      {"device=3", "dlssg: slSetD3DDevice failed (3)", false, "slSetD3DDevice device"},
      {"supported=2",
       "dlssg: DLSS frame generation not supported here (2): needs an RTX 40/50, a recent driver "
       "and hardware-accelerated GPU scheduling (Windows: Settings > System > Display > Graphics)",
       false, "slIsFeatureSupported 1000 luid=8"},
      {"loaded=4", "dlssg: DLSS-G could not be loaded (4)", true, "slSetFeatureLoaded 1000 1"},
      {"upgrade=6", "dlssg: DXGI factory proxy failed (6)", true, "slSetFeatureLoaded 1000 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    state = StreamlineState{};
    Lines().clear();
    EXPECT_FALSE(Open(c.script));
    EXPECT_EQ(swapChain, nullptr);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), c.line);
    EXPECT_EQ(state.ready, c.ready);
    const std::vector<std::string> trace = TakeTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().rfind(c.lastCall, 0), 0u) << trace.back();
    // A second request: tried again only when ready (and then with the script still failing).
    const size_t lines = Lines().size();
    const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
    EXPECT_FALSE(StartDlssgWithInterposer(state, Standin(), StandinFolder(), TheGpu().factory,
                                          TheGpu().queue, TheGpu().window, &desc, &swapChain));
    EXPECT_EQ(Lines().size(), c.ready ? lines + 1 : lines);
    EXPECT_EQ(TakeTrace().empty(), !c.ready);
  }
}

// Reflex options that fail (or cannot be had: 21) are logged and the start goes on.
TEST_F(Dlssg, ReflexFailureIsNotFatal) {
  for (const char* script : {"reflex=7", "missing=slReflexSetOptions"}) {
    SCOPED_TRACE(script);
    state = StreamlineState{};
    if (swapChain) swapChain->Release();
    swapChain = nullptr;
    Lines().clear();
    EXPECT_TRUE(Open(script));
    const std::string expected = std::string("dlssg: Reflex options failed (") +
                                 (script[0] == 'r' ? "7" : "21") + ")";
    ASSERT_GE(Lines().size(), 2u);
    EXPECT_EQ(Lines()[1], expected);
    EXPECT_TRUE(state.ready);
  }
}

// An interposer without one of the ten entry points names the first one missing.
TEST_F(Dlssg, MissingEntryPointIsNamed) {
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  EXPECT_FALSE(StartDlssgWithInterposer(state, GetModuleHandleW(L"kernel32.dll"), StandinFolder(),
                                        TheGpu().factory, TheGpu().queue, TheGpu().window, &desc,
                                        &swapChain));
  EXPECT_EQ(Lines(), std::vector<std::string>{"dlssg: sl.interposer.dll has no slInit"});
  EXPECT_FALSE(state.ready);
}

// Two frames through operations 2 to 5: one with the frame data (generation on), one without
// (generation off), then the close and the unload.
TEST_F(Dlssg, FrameOperationsInTheHostsOrder) {
  SetEnv("MOVRA_DLSSG_NO_SLEEP", nullptr);
  OpenQuietly();
  const FrameGenInputs inputs = FrameInputs();

  BeginDlssgFrame(state);
  EXPECT_TRUE(SetDlssgFrameData(state, &inputs));
  EXPECT_TRUE(SetDlssgFrameData(state, &inputs));  // a second scene step sets nothing again
  SetDlssgOptions(state);
  EndDlssgPresent(state);
  const std::vector<std::string> first = {
      "slGetNewFrameToken 1",      "slReflexSleep token",
      "slPCLSetMarker 0 token",    "slPCLSetMarker 1 token",
      "slPCLSetMarker 2 token",    kConstants,
      kTags,                       "slDLSSGSetOptions viewport=0 mode=1 frames=1 flags=0",
      "slPCLSetMarker 3 token",    "slPCLSetMarker 4 token",
      "slPCLSetMarker 5 token"};
  EXPECT_EQ(TakeTrace(), first);

  BeginDlssgFrame(state);
  SetDlssgOptions(state);
  SetDlssgOptions(state);  // the mode is set only when it changes
  EndDlssgPresent(state);
  const std::vector<std::string> second = {
      "slGetNewFrameToken 2",   "slReflexSleep token",
      "slPCLSetMarker 0 token", "slPCLSetMarker 1 token",
      "slPCLSetMarker 2 token", "slDLSSGSetOptions viewport=0 mode=0 frames=1 flags=0",
      "slPCLSetMarker 3 token", "slPCLSetMarker 4 token",
      "slPCLSetMarker 3 token", "slPCLSetMarker 4 token",
      "slPCLSetMarker 5 token"};
  EXPECT_EQ(TakeTrace(), second);
  // After the present marker the frame's flags are clear: no data without a new token.
  EXPECT_FALSE(SetDlssgFrameData(state, &inputs));

  // Unload while open does nothing; close switches generation off; then unload.
  UnloadDlssg(state);
  EXPECT_TRUE(TakeTrace().empty());
  CloseDlssgSwapChain(state);
  CloseDlssgSwapChain(state);
  UnloadDlssg(state);
  const std::vector<std::string> closing = {"slDLSSGSetOptions viewport=0 mode=0 frames=1 flags=0",
                                            "slSetFeatureLoaded 1000 0"};
  EXPECT_EQ(TakeTrace(), closing);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"dlssg: DLSS frame generation swap chain closed"});

  // Closed: the frame operations do nothing.
  BeginDlssgFrame(state);
  EXPECT_FALSE(SetDlssgFrameData(state, &inputs));
  SetDlssgOptions(state);
  EndDlssgPresent(state);
  EXPECT_TRUE(TakeTrace().empty());
}

// Without a swap chain nothing is called at all.
TEST_F(Dlssg, OperationsWithoutASwapChainDoNothing) {
  const FrameGenInputs inputs = FrameInputs();
  BeginDlssgFrame(state);
  EXPECT_FALSE(SetDlssgFrameData(state, &inputs));
  SetDlssgOptions(state);
  EndDlssgPresent(state);
  CloseDlssgSwapChain(state);
  UnloadDlssg(state);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(state.frameIndex, 0u);
}

// A frame whose token request fails (or brings no token) makes operations 3, 4 and 5 do nothing.
TEST_F(Dlssg, FrameWithoutATokenDoesNothing) {
  for (const char* script : {"token=9", "nulltoken"}) {
    SCOPED_TRACE(script);
    state = StreamlineState{};
    if (swapChain) swapChain->Release();
    swapChain = nullptr;
    OpenQuietly();
    Script(script);
    TakeTrace();
    const FrameGenInputs inputs = FrameInputs();
    BeginDlssgFrame(state);
    EXPECT_FALSE(SetDlssgFrameData(state, &inputs));
    SetDlssgOptions(state);
    EndDlssgPresent(state);
    EXPECT_EQ(TakeTrace(), std::vector<std::string>{"slGetNewFrameToken 1"});
    EXPECT_TRUE(Lines().empty());
  }
}

TEST_F(Dlssg, NoSleepLeavesOutTheReflexSleep) {
  SetEnv("MOVRA_DLSSG_NO_SLEEP", "1");
  OpenQuietly();
  BeginDlssgFrame(state);
  SetEnv("MOVRA_DLSSG_NO_SLEEP", nullptr);
  BeginDlssgFrame(state);  // read once: still no sleep
  const std::vector<std::string> expected = {
      "slGetNewFrameToken 1", "slPCLSetMarker 0 token", "slPCLSetMarker 1 token",
      "slPCLSetMarker 2 token", "slGetNewFrameToken 2", "slPCLSetMarker 0 token",
      "slPCLSetMarker 1 token", "slPCLSetMarker 2 token"};
  EXPECT_EQ(TakeTrace(), expected);
}

// A height of 0 divides as 1: aspect ratio = width, motion-vector scale y unscaled; a width of 0
// likewise.
TEST_F(Dlssg, ZeroRenderSizeDividesAsOne) {
  OpenQuietly();
  FrameGenInputs inputs = FrameInputs();
  inputs.renderHeight = 0;
  BeginDlssgFrame(state);
  TakeTrace();
  EXPECT_TRUE(SetDlssgFrameData(state, &inputs));
  std::vector<std::string> trace = TakeTrace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_NE(trace[0].find(" mvec=0.5,320 "), std::string::npos) << trace[0];
  EXPECT_NE(trace[0].find(" aspect=1280 "), std::string::npos) << trace[0];
  EndDlssgPresent(state);
  inputs.renderWidth = 0;
  BeginDlssgFrame(state);
  TakeTrace();
  EXPECT_TRUE(SetDlssgFrameData(state, &inputs));
  trace = TakeTrace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_NE(trace[0].find(" mvec=640,320 "), std::string::npos) << trace[0];
  EXPECT_NE(trace[0].find(" aspect=0 "), std::string::npos) << trace[0];
}

// Failed constants, tags and options: false (or generation left as it was), three lines each.
TEST_F(Dlssg, PerFrameFailuresAreLoggedThrice) {
  struct Case {
    const char* script;
    std::string line;
  };
  for (const Case& c : {Case{"constants=3", "dlssg: constants failed (3)"},
                        Case{"tags=4", "dlssg: tags failed (4)"},
                        Case{"options=5", "dlssg: options failed (5)"}}) {
    SCOPED_TRACE(c.script);
    state = StreamlineState{};
    if (swapChain) swapChain->Release();
    swapChain = nullptr;
    OpenQuietly();
    Script(c.script);
    const FrameGenInputs inputs = FrameInputs();
    for (int frame = 0; frame < 5; ++frame) {
      BeginDlssgFrame(state);
      const bool set = SetDlssgFrameData(state, &inputs);
      EXPECT_EQ(set, c.script[0] == 'o');
      SetDlssgOptions(state);
      EndDlssgPresent(state);
    }
    EXPECT_EQ(Lines(), std::vector<std::string>(3, c.line));
    EXPECT_EQ(state.optionsModeLastSet, 0u);
  }
}

// A second swap-chain request while one is open closes it first; the factory is upgraded once.
TEST_F(Dlssg, ReopenClosesTheOpenSwapChainAndKeepsTheUpgradedFactory) {
  OpenQuietly();
  IDXGISwapChain4* first = swapChain;
  first->Release();  // the host releases its swap chain before it asks for a new one
  swapChain = nullptr;
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  ASSERT_TRUE(StartDlssgWithInterposer(state, Standin(), StandinFolder(), TheGpu().factory,
                                       TheGpu().queue, TheGpu().window, &desc, &swapChain));
  const std::vector<std::string> trace = {"slDLSSGSetOptions viewport=0 mode=0 frames=1 flags=0",
                                          "slSetFeatureLoaded 1000 1"};
  EXPECT_EQ(TakeTrace(), trace);
  const std::vector<std::string> lines = {"dlssg: DLSS frame generation swap chain closed",
                                          "dlssg: DLSS frame generation swap chain 64x48"};
  EXPECT_EQ(Lines(), lines);
}

// Streamline's own lines: type 0 dropped, line ends cut, the first 40 forwarded.
TEST_F(Dlssg, StreamlineLogCallbackForwardsTheFirstForty) {
  StreamlineLogCallback(0, "info");
  StreamlineLogCallback(2, "broken\r\n");
  StreamlineLogCallback(1, "careful");
  StreamlineLogCallback(7, "odd\n\n");
  for (int i = 0; i < 40; ++i) StreamlineLogCallback(1, "more");
  ASSERT_EQ(Lines().size(), 40u);
  EXPECT_EQ(Lines()[0], "dlssg: streamline error: broken");
  EXPECT_EQ(Lines()[1], "dlssg: streamline warning: careful");
  EXPECT_EQ(Lines()[2], "dlssg: streamline warning: odd");
  EXPECT_EQ(Lines()[39], "dlssg: streamline warning: more");
}

// Feature functions: asked through slGetFeatureFunction when bound, else 21.
TEST_F(Dlssg, FeatureFunctionWithoutTheInterposerIs21) {
  void* function = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetSlFeatureFunction(state, kSlFeatureReflex, "slReflexSleep", &function), 21);
}

}  // namespace

namespace {

// The shipped plug-in beside the unsigned stand-in: its export refuses the file, once.
TEST(DlssgPlugin, ShippedStartRefusesTheUnsignedInterposer) {
  const std::wstring folder =
      std::filesystem::path(MOVRA_TEST_DLSSG_PLUGIN_DIR).make_preferred().wstring();
  HMODULE plugin = LoadLibraryExW((folder + L"\\movra-upscalers.dll").c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(plugin, nullptr) << GetLastError();
  auto setLog = reinterpret_cast<MovraUpscalersSetLogFn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "MovraUpscalersSetLog")));
  auto create = reinterpret_cast<MovraCreateSwapChainFn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "MovraDlssgCreateSwapChain")));
  ASSERT_NE(setLog, nullptr);
  ASSERT_NE(create, nullptr);
  // Nothing that reaches the start past the check is exported.
  EXPECT_EQ(GetProcAddress(plugin, "StartDlssgWithInterposer"), nullptr);
  Lines().clear();
  setLog(&Capture);
  ASSERT_NE(TheGpu().queue, nullptr);
  const DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  IDXGISwapChain4* out = nullptr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(create(TheGpu().factory, TheGpu().queue, TheGpu().window, &desc, &out), 0);
    EXPECT_EQ(out, nullptr);
  }
  setLog(nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "dlssg: sl.interposer.dll is not signed by NVIDIA: not loaded"});
}

}  // namespace
