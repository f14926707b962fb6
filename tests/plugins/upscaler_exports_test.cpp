// movra-upscalers.dll as the build makes it: its export table, what its exports answer while no
// vendor runtime works (the loader stand-in makes no context), and the plug-in's log with its
// 1,024-byte buffer.
#include <windows.h>

#include <d3d12.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "jovgpu/upscaler_plugin.h"
#include "upscaler_log.h"

namespace {

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(const char* line) { Lines().push_back(line); }

const std::vector<std::string> kExports = {
    "MovraDlssEvaluate",      "MovraDlssInit",         "MovraDlssgCall",
    "MovraDlssgCreateSwapChain", "MovraFgBeforePresent", "MovraFgCreateSwapChain",
    "MovraFgDestroySwapChain",   "MovraFgPrepare",       "MovraFsr3Evaluate",
    "MovraFsr4Evaluate",         "MovraUpscalersSetLog", "MovraUpscalersVersion"};

HMODULE Plugin() {
  // The plug-in sits beside the FidelityFX loader stand-in, scripted to list nothing and make no
  // context, as a machine without the provider DLLs answers.
  static const bool scripted = SetEnvironmentVariableA("MOVRA_FFX_SCRIPT", "query=1;create=1");
  (void)scripted;
  static HMODULE module =
      LoadLibraryExW(std::filesystem::path(MOVRA_TEST_UPSCALERS_DLL).make_preferred().c_str(),
                     nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}

template <typename Fn>
Fn Export(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Plugin(), name)));
}

// The names in the module's export directory, as the loader sees them.
std::vector<std::string> ExportedNames(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (entry.Size == 0) return names;
  const auto* directory =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* rvas = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
  for (DWORD i = 0; i < directory->NumberOfNames; ++i)
    names.emplace_back(reinterpret_cast<const char*>(base + rvas[i]));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpscalerExports, TheTwelveNamesAndNoOthers) {
  ASSERT_NE(Plugin(), nullptr) << GetLastError();
  for (const std::string& name : kExports)
    EXPECT_NE(GetProcAddress(Plugin(), name.c_str()), nullptr) << name;
  EXPECT_EQ(ExportedNames(Plugin()), kExports);
  EXPECT_EQ(Export<MovraUpscalersVersionFn>("MovraUpscalersVersion")(), MOVRA_UPSCALERS_VERSION);
}

// Without a vendor runtime every feature answers false, each with its own line once (the swap
// chain's on every try), and the DLSS-G call writes its result for operation 3 alone.
TEST(UpscalerExports, AnswerAsWithoutTheirRuntimes) {
  ASSERT_NE(Plugin(), nullptr);
  Lines().clear();
  Export<MovraUpscalersSetLogFn>("MovraUpscalersSetLog")(&Capture);

  auto dlssInit = Export<MovraDlssInitFn>("MovraDlssInit");
  EXPECT_EQ(dlssInit(nullptr), 0);
  EXPECT_EQ(dlssInit(nullptr), 0);
  UpscaleSizes sizes = {1280, 720, 1920, 1080, 2, 0, 1, 0};
  UpscaleInputs inputs = {};
  EXPECT_EQ(Export<MovraDlssEvaluateFn>("MovraDlssEvaluate")(nullptr, &sizes, &inputs), 0);

  auto fsr3 = Export<MovraFsrEvaluateFn>("MovraFsr3Evaluate");
  EXPECT_EQ(fsr3(nullptr, nullptr, &sizes, &inputs, 0.5f), 0);
  EXPECT_EQ(fsr3(nullptr, nullptr, &sizes, &inputs, 0.5f), 0);
  EXPECT_EQ(Export<MovraFsrEvaluateFn>("MovraFsr4Evaluate")(nullptr, nullptr, &sizes, &inputs, 0),
            0);

  auto fgCreate = Export<MovraCreateSwapChainFn>("MovraFgCreateSwapChain");
  IDXGISwapChain4* out = reinterpret_cast<IDXGISwapChain4*>(&sizes);
  EXPECT_EQ(fgCreate(nullptr, nullptr, nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(fgCreate(nullptr, nullptr, nullptr, nullptr, &out), 0);
  FrameGenInputs frame = {};
  EXPECT_EQ(Export<MovraFgPrepareFn>("MovraFgPrepare")(nullptr, &frame), 0);
  Export<MovraFgBeforePresentFn>("MovraFgBeforePresent")();
  Export<MovraFgDestroySwapChainFn>("MovraFgDestroySwapChain")();

  auto dlssgCall = Export<MovraDlssgCallFn>("MovraDlssgCall");
  for (uint32_t operation : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
    MovraBool cell = 0xAA;
    dlssgCall(operation, &frame, &cell);
    EXPECT_EQ(cell, 0xAA) << operation;
  }
  MovraBool cell = 0xAA;
  dlssgCall(MOVRA_DLSSG_SET_FRAME_INPUTS, &frame, &cell);
  EXPECT_EQ(cell, 0);
  dlssgCall(7, nullptr, nullptr);  // nothing to write, nothing written

  const std::vector<std::string> expected = {
      "dlss: NGX init failed (BAD00000): not an NVIDIA RTX GPU or driver, or nvngx_dlss.dll "
      "missing",
      "fsr3: new context (first context): 1280x720 -> 1920x1080",
      "fsr3: create failed (1): amd_fidelityfx_*_dx12.dll missing?",
      "fsr: FSR 4 off by default, using FSR 3 (MOVRA_FSR4=1 to try it)",
      "fg: frame generation swap chain failed (1): amd_fidelityfx_framegeneration_dx12.dll "
      "missing?",
      "fg: frame generation swap chain failed (1): amd_fidelityfx_framegeneration_dx12.dll "
      "missing?"};
  EXPECT_EQ(Lines(), expected);
}

// No Streamline interposer beside the plug-in: one line, then false without one.
TEST(UpscalerExports, DlssgSwapChainWithoutStreamline) {
  ASSERT_NE(Plugin(), nullptr);
  Lines().clear();
  Export<MovraUpscalersSetLogFn>("MovraUpscalersSetLog")(&Capture);
  auto create = Export<MovraCreateSwapChainFn>("MovraDlssgCreateSwapChain");
  // The start asks the queue for its device first: a queue of Wine's device.
  ID3D12Device* device = nullptr;
  ASSERT_TRUE(SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                                          reinterpret_cast<void**>(&device))));
  D3D12_COMMAND_QUEUE_DESC queueDesc = {};
  queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  ID3D12CommandQueue* queue = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->CreateCommandQueue(&queueDesc, __uuidof(ID3D12CommandQueue),
                                                   reinterpret_cast<void**>(&queue))));
  IDXGISwapChain4* out = reinterpret_cast<IDXGISwapChain4*>(&Lines());
  EXPECT_EQ(create(nullptr, queue, nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(create(nullptr, queue, nullptr, nullptr, &out), 0);
  queue->Release();
  device->Release();
  EXPECT_EQ(Lines(), std::vector<std::string>{"dlssg: sl.interposer.dll not found beside the "
                                              "renderer: DLSS frame generation unavailable"});
}

extern "C" uint32_t MovraRecordsCheckC(void);

// The frame-generation rectangle: the output centred in the display, clipped to it per axis.
TEST(PluginRecords, RectangleCentresTheOutputInTheDisplay) {
  struct Case {
    uint32_t displayW, displayH, outputW, outputH;
    uint32_t left, top, width, height;
  };
  for (const Case& c : {Case{3840, 2160, 1920, 1080, 960, 540, 1920, 1080},
                        Case{1920, 1080, 3840, 2160, 0, 0, 1920, 1080},
                        Case{1920, 1080, 1920, 1080, 0, 0, 1920, 1080},
                        Case{1921, 1081, 1280, 720, 320, 180, 1280, 720},
                        Case{2560, 1080, 1920, 1440, 320, 0, 1920, 1080},
                        Case{0, 0, 1280, 720, 0, 0, 0, 0}}) {
    FrameGenInputs inputs = {};
    MovraFrameGenRectangle(c.displayW, c.displayH, c.outputW, c.outputH, &inputs);
    EXPECT_EQ(inputs.rectLeft, c.left) << c.displayW << "x" << c.displayH;
    EXPECT_EQ(inputs.rectTop, c.top) << c.displayW << "x" << c.displayH;
    EXPECT_EQ(inputs.rectWidth, c.width) << c.displayW << "x" << c.displayH;
    EXPECT_EQ(inputs.rectHeight, c.height) << c.displayW << "x" << c.displayH;
  }
  EXPECT_EQ(MovraRecordsCheckC(), 960u);
}

// The log's own buffer, on the plug-in's source.
TEST(UpscalerLog, CutsAtTheBufferAndAddsNoLineEnd) {
  struct Case {
    size_t length;
    size_t delivered;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{1022, 1022}, Case{1023, 1023},
                        Case{1024, 1023}, Case{5000, 1023}}) {
    Lines().clear();
    quab2gpu::SetUpscalerLogSink(&Capture);
    const std::string text(c.length, 'x');
    quab2gpu::UpscalerLog("%s", text.c_str());
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], std::string(c.delivered, 'x')) << c.length;
  }
  Lines().clear();
  quab2gpu::UpscalerLog("fsr: %d %s", 3, "words");
  EXPECT_EQ(Lines(), std::vector<std::string>{"fsr: 3 words"});
  // Without a sink nothing is delivered, and nothing fails.
  quab2gpu::SetUpscalerLogSink(nullptr);
  Lines().clear();
  quab2gpu::UpscalerLog("fg: %s", "dropped");
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
