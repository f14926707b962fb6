/*
 * Checks the renderer's sizing rules, its root signature layouts and its start-up. Rules and
 * layouts are tested by direct calls, and one test hands the layouts to a D3D12 device. The
 * start-up creates process-wide objects, so it runs in a child: first_draw sends one draw through
 * the entry table and prints what exists afterwards, and the RendererStart tests compare that
 * output and the child's log with what they expect. The creation failure needs a child too,
 * because it ends the process.
 */
#include "renderer/renderer.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "d3d12/d3d12_extra.h"
#include "presenter/presenter.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_slot.h"
#include "renderer/device_failures.h"
#include "renderer/root_signatures.h"
#include "support/child_process.h"
#include "support/log_text.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::ChildResult;
using movratest::EnvChanges;
using movratest::Lines;
using movratest::MessagesWithPrefix;
using movratest::RunChild;

// One row: the four inputs of UploadRingMegabytes and the size it must return. A null ringMb is an
// unset variable, which the rule treats differently from an empty one.
struct RingCase {
  const char* ringMb;  // null: unset
  uint32_t configured;
  bool guestBuffer;
  bool noDirectFetch;
  uint32_t megabytes;
};

// A variable that is set decides alone, and its number is held between 16 and 2048. Without it a
// non-zero setting is used within the same limits, so 5 gives 16 and 4096 gives 2048. With
// neither, the size is 128 when there is a guest buffer and direct fetch is allowed, otherwise
// 384.
TEST(UploadRing, SizeRule) {
  const RingCase cases[] = {
      {"0", 0, true, false, 16},       {"1", 0, true, false, 16},
      {"16", 0, true, false, 16},      {"17", 0, true, false, 17},
      {"5000", 0, true, false, 2048},  {"-1", 0, true, false, 2048},
      {"abc", 0, true, false, 16},     {"", 0, false, false, 16},  // set, though empty
      {"64", 300, false, true, 64},    // the variable before the setting
      {nullptr, 300, false, true, 300}, {nullptr, 5, true, false, 16},
      {nullptr, 4096, true, false, 2048},
      {nullptr, 0, true, false, 128},  {nullptr, 0, true, true, 384},
      {nullptr, 0, false, false, 384}, {nullptr, 0, false, true, 384},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.ringMb ? c.ringMb : "(unset)") << " config "
                                    << c.configured << " buffer " << c.guestBuffer
                                    << " no direct fetch " << c.noDirectFetch);
    EXPECT_EQ(quab2gpu::UploadRingMegabytes(c.ringMb, c.configured, c.guestBuffer,
                                            c.noDirectFetch),
              c.megabytes);
  }
}

TEST(OutputReadback, PitchIsRoundedTo256Bytes) {
  // 1366 pixels of 4 bytes are 5464 bytes, and the next multiple of 256 is 22 × 256 = 5632. D3D12
  // requires this row alignment when a texture is copied to a buffer.
  EXPECT_EQ(quab2gpu::ReadbackRowPitch(1366), 5632u);
  // The padded row times the height: 5632 × 768 = 4325376.
  EXPECT_EQ(quab2gpu::ReadbackSize(1366, 768), 4325376u);
  // 1280 × 4 = 5120 is already 20 × 256, so nothing is added.
  EXPECT_EQ(quab2gpu::ReadbackRowPitch(1280), 5120u);
  EXPECT_EQ(quab2gpu::ReadbackRowPitch(1), 256u);
}

// Lean fetch adds one parameter, a sampler table at index 4. The motion constants go last in both
// forms, so they sit at index 5 with lean fetch and at 4 without, and the indices before them do
// not move.
TEST(RootSignatureLayout, ParameterCountsWithAndWithoutLeanFetch) {
  for (bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "lean fetch" : "no lean fetch");
    quab2gpu::RootSignatureLayout layout;
    quab2gpu::BuildDrawRootSignature(layout, lean, true);
    EXPECT_EQ(layout.desc.NumParameters, lean ? 5u : 4u);
    quab2gpu::AppendMotionParameter(layout);
    // An assertion that stops the test, since the next line indexes the array by this count.
    ASSERT_EQ(layout.desc.NumParameters, lean ? 6u : 5u);
    const D3D12_ROOT_PARAMETER& motion = layout.parameters[lean ? 5 : 4];
    EXPECT_EQ(motion.ParameterType, D3D12_ROOT_PARAMETER_TYPE_CBV);
    EXPECT_EQ(motion.Descriptor.ShaderRegister, 2u);
    EXPECT_EQ(motion.ShaderVisibility, D3D12_SHADER_VISIBILITY_VERTEX);
    if (lean) {
      const D3D12_ROOT_PARAMETER& samplers = layout.parameters[4];
      EXPECT_EQ(samplers.ShaderVisibility, D3D12_SHADER_VISIBILITY_PIXEL);
      EXPECT_EQ(samplers.DescriptorTable.pDescriptorRanges[0].RangeType,
                D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER);
      // Sampler registers are numbered apart from the other register types, so space 1 here does
      // not clash with the space 1 of the texture table.
      EXPECT_EQ(samplers.DescriptorTable.pDescriptorRanges[0].RegisterSpace, 1u);
    }
    const D3D12_ROOT_PARAMETER& textures = layout.parameters[3];
    ASSERT_EQ(textures.DescriptorTable.NumDescriptorRanges, 3u);
    // The three ranges differ in their register space, 1 to 3, but all start at offset 0 of the
    // table. They overlap on purpose: one index names the same heap slot whichever range the
    // shader goes through.
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(textures.DescriptorTable.pDescriptorRanges[i].RegisterSpace, i + 1);
      EXPECT_EQ(textures.DescriptorTable.pDescriptorRanges[i].NumDescriptors, 65536u);
      EXPECT_EQ(textures.DescriptorTable.pDescriptorRanges[i].OffsetInDescriptorsFromTableStart, 0u);
    }
  }
}

// The flag swaps s0 between 16x anisotropic and plain trilinear filtering. Both rounds check the
// same values for s1 to s7, which shows that the flag reaches no other sampler.
TEST(RootSignatureLayout, AnisotropySwitchesChangeOnlyS0) {
  for (bool trilinear : {false, true}) {
    quab2gpu::RootSignatureLayout layout;
    quab2gpu::BuildDrawRootSignature(layout, false, trilinear);
    EXPECT_EQ(layout.samplers[0].Filter,
              trilinear ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_ANISOTROPIC);
    EXPECT_EQ(layout.samplers[0].MaxAnisotropy, trilinear ? 0u : 16u);
    // What s1, s2 and s3 must hold, in register order, so both arrays are read at reg - 1.
    const D3D12_FILTER filters[] = {D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_FILTER_MIN_MAG_MIP_POINT,
                                    D3D12_FILTER_MIN_MAG_MIP_POINT};
    const D3D12_TEXTURE_ADDRESS_MODE modes[] = {D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
                                                D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
                                                D3D12_TEXTURE_ADDRESS_MODE_WRAP};
    for (uint32_t reg = 1; reg < 4; ++reg) {
      EXPECT_EQ(layout.samplers[reg].Filter, filters[reg - 1]);
      EXPECT_EQ(layout.samplers[reg].AddressU, modes[reg - 1]);
      EXPECT_EQ(layout.samplers[reg].MaxAnisotropy, 0u);
    }
    for (uint32_t reg = 4; reg < 8; ++reg) {
      EXPECT_EQ(layout.samplers[reg].Filter, D3D12_FILTER_ANISOTROPIC);
      // Doubles from register to register: 2, 4, 8 and 16 for s4 to s7.
      EXPECT_EQ(layout.samplers[reg].MaxAnisotropy, 2u << (reg - 4));
    }
    for (uint32_t reg = 0; reg < 8; ++reg) {
      EXPECT_EQ(layout.samplers[reg].ShaderRegister, reg);
      // The largest finite float, which leaves the mip level without an upper limit.
      EXPECT_EQ(layout.samplers[reg].MaxLOD, 3.402823466e+38f);
    }
  }
}

TEST(RootSignatureLayout, TemplateCopiesTheStaticSamplers) {
  quab2gpu::RootSignatureLayout layout;
  quab2gpu::BuildDrawRootSignature(layout, true, false);
  // Static samplers have a struct of their own, while a descriptor heap takes this one, so the
  // fields have to be carried over one by one. The array is left unset, so the values compared
  // below must come from the conversion.
  D3D12_SAMPLER_DESC samplers[8];
  quab2gpu::StaticSamplersToTemplate(layout.samplers, samplers);
  for (uint32_t reg = 0; reg < 8; ++reg) {
    EXPECT_EQ(samplers[reg].Filter, layout.samplers[reg].Filter);
    EXPECT_EQ(samplers[reg].AddressW, layout.samplers[reg].AddressW);
    EXPECT_EQ(samplers[reg].MaxAnisotropy, layout.samplers[reg].MaxAnisotropy);
    EXPECT_EQ(samplers[reg].MaxLOD, layout.samplers[reg].MaxLOD);
    EXPECT_EQ(samplers[reg].MinLOD, 0.0f);
  }
}

// Both layouts serialise and make root signatures on Wine's device.
TEST(RootSignatureLayout, DeviceAcceptsBothForms) {
  ComPtr<ID3D12Device> device;
  // A null adapter picks the default one. Nothing below can run without a device, so a failure
  // ends the test here.
  ASSERT_HRESULT_SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)));
  for (bool lean : {false, true}) {
    quab2gpu::RootSignatureLayout layout;
    quab2gpu::BuildDrawRootSignature(layout, lean, false);
    for (bool motion : {false, true}) {
      SCOPED_TRACE(testing::Message() << "lean " << lean << " motion " << motion);
      // The inner loop goes from false to true on one layout, so the parameter is appended once,
      // after the plain form has been through the device. A second append would need a layout
      // built afresh.
      if (motion) quab2gpu::AppendMotionParameter(layout);
      ComPtr<ID3DBlob> blob;
      ComPtr<ID3DBlob> error;
      ASSERT_HRESULT_SUCCEEDED(
          D3D12SerializeRootSignature(&layout.desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error));
      ComPtr<ID3D12RootSignature> signature;
      EXPECT_HRESULT_SUCCEEDED(device->CreateRootSignature(0, blob->GetBufferPointer(),
                                                           blob->GetBufferSize(),
                                                           IID_PPV_ARGS(&signature)));
    }
  }
}

// The out-parameter form of GetDesc names the address the struct is written to, so the call does
// not depend on how the compiler returns structs from methods.
D3D12_DESCRIPTOR_HEAP_DESC Desc(ID3D12DescriptorHeap* heap) {
  D3D12_DESCRIPTOR_HEAP_DESC desc = {};
  heap->GetDesc(&desc);
  return desc;
}

// Prints the heap's size and whether shaders can see it, or "none" for a null heap. RendererStart
// matches these lines word for word.
void PrintHeap(const char* name, ID3D12DescriptorHeap* heap) {
  if (heap == nullptr) {
    std::printf("%s none\n", name);
    return;
  }
  const D3D12_DESCRIPTOR_HEAP_DESC desc = Desc(heap);
  std::printf("%s %u%s\n", name, desc.NumDescriptors,
              (desc.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) ? " visible" : "");
}

// The first draw (registers all zero: left out as "edram mode" once the renderer has started),
// then what the start-up left, one fact a line.
MOVRA_CHILD(first_draw) {
  // Must come before the draw: the draw starts the renderer, which reads the pipeline manifest
  // from this folder.
  if (argc > 0) quab2gpu::GetConfig().cacheDir = argv[0];
  quab2gpu::DrawContext context;
  quab2gpu::RendererEntryTable().draw(context, 0, 0, 0);
  std::printf("ready %d\n", quab2gpu::RendererReady() ? 1 : 0);
  // A renderer that did not start leaves the objects below unmade, and some of them are used
  // without a null check. The run with MOVRA_NO_RENDER ends here.
  if (!quab2gpu::RendererReady()) return 0;
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  std::printf("root signatures %d %d\n", objects.rootSignature ? 1 : 0,
              objects.motionRootSignature ? 1 : 0);
  PrintHeap("sampler heap", objects.samplerHeap.Get());
  PrintHeap("view heap", objects.viewHeap.Get());
  PrintHeap("staging heap", objects.stagingViewHeap.Get());
  PrintHeap("rtv heap", objects.rtvHeap.Get());
  PrintHeap("dsv heap", objects.dsvHeap.Get());
  PrintHeap("blit rtv heap", objects.blitRtvHeap.Get());
  // A D3D12 buffer carries its length in bytes in the Width field.
  std::printf("readback %llu\n", static_cast<unsigned long long>(
                                     ResourceDesc(objects.outputReadback.Get()).Width));
  std::printf("rebuild %u\n", objects.rebuildCount.load());
  for (uint32_t i = 0; i < quab2gpu::kFrameSlotCount; ++i) {
    quab2gpu::FrameSlot& slot = quab2gpu::FrameSlotAt(i);
    std::printf("slot %u allocator %d ring %llu mapped %d view base %u\n", i,
                slot.allocator ? 1 : 0, static_cast<unsigned long long>(slot.ringSize),
                slot.ringBase != nullptr ? 1 : 0, slot.viewBase);
  }
  // Shows that the main recorder writes to the main command list and that the main recording state
  // points to that recorder.
  std::printf("main list %d recorder bound %d default %d\n",
              objects.mainList && objects.mainList->GetType() == D3D12_COMMAND_LIST_TYPE_DIRECT,
              quab2gpu::MainRecorder().commandList == objects.mainList.Get(),
              quab2gpu::MainRecordingState().recorder == &quab2gpu::MainRecorder());
  std::printf("fence %d value %llu event %d\n", objects.frameFence ? 1 : 0,
              static_cast<unsigned long long>(objects.frameFence->GetCompletedValue()),
              objects.fenceEvent != nullptr ? 1 : 0);
  std::printf("taken over %d\n", quab2gpu::TakeOverPresenting() ? 1 : 0);
  std::printf("output %ux%u\n", quab2gpu::OutputWidth(), quab2gpu::OutputHeight());
  return 0;
}

// Gives each test an empty cache folder named after the process, passes it to the child as its
// argument and removes it with all its files afterwards.
class RendererStart : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::filesystem::current_path() /
             ("renderer_start_" + std::to_string(movratest::CurrentProcessId()));
    std::filesystem::create_directories(cache_);
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }

  // Unsets the variables that would change the start-up and asks for a small ring of 16 MB, since
  // each of the three frame slots gets its own. Entries in extra come later and take the place of
  // these, as when a test unsets MOVRA_RING_MB to see the default.
  ChildResult Start(const EnvChanges& extra = {}) {
    EnvChanges env = {{"MOVRA_LEAN_FETCH", std::nullopt},   {"MOVRA_NO_RENDER", std::nullopt},
                      {"MOVRA_D3D12_STACKS", std::nullopt}, {"MOVRA_D3D12_DEBUG", std::nullopt},
                      {"MOVRA_RING_MB", "16"},              {"MOVRA_HEADLESS", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunChild("first_draw", {cache_.string()}, env);
  }
  static std::vector<std::string> RendererLines(const ChildResult& result) {
    return MessagesWithPrefix(Lines(result.err), "renderer: ");
  }
  // The added newline makes the fact reach the end of its line, so "rtv heap 6" would not match
  // "rtv heap 64". The start of the line is not tied down.
  static bool Has(const ChildResult& result, const std::string& line) {
    return result.out.find(line + "\n") != std::string::npos;
  }

  std::filesystem::path cache_;
};

TEST_F(RendererStart, FirstDrawMakesEveryObjectAndLogsTheReadyLine) {
  // Four lines, of which two count: the first P line has fewer numbers than the other two, and the
  // V line is of another kind. The log and the rebuild count must therefore both say 2.
  std::ofstream(cache_ / "pipelines.manifest")
      << "P 1 2 0 0 0 0\nV 3 4\nP 5 6 0 0 0 0 0 0\nP 1 2 0 0 0 0 0 0\n";
  const ChildResult result = Start();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The whole list is compared, so the order matters and an extra line fails the test, including
  // one about the skipped draw.
  EXPECT_EQ(RendererLines(result),
            (std::vector<std::string>{"renderer: manifest lists 2 pipelines to rebuild",
                                      "renderer: guest memory not mappable; vertex data is copied",
                                      "renderer: anti-aliasing 1x (setting 1)",
                                      "renderer: no multisampled blits under Wine (anti-aliasing stays off)",
                                      "renderer: upload ring 16 MB per frame",
                                      "renderer: D3D12 renderer ready"}))
      << result.err;
  // The ring of 16 MB is 16 × 1024 × 1024 = 16777216 bytes. View bases lie 8192 apart, so the
  // three slots take the first 24576 of the 90112 views and leave 65536 after them.
  const char* facts[] = {
      "ready 1",
      "root signatures 1 1",
      "sampler heap none",
      "view heap 90112 visible",
      "staging heap 8",
      "rtv heap 64",
      "dsv heap 64",
      "blit rtv heap 1",
      "readback 3686400",  // 1280 × 4 × 720
      "rebuild 2",
      "slot 0 allocator 1 ring 16777216 mapped 1 view base 0",
      "slot 1 allocator 1 ring 16777216 mapped 1 view base 8192",
      "slot 2 allocator 1 ring 16777216 mapped 1 view base 16384",
      "main list 1 recorder bound 1 default 1",
      "fence 1 value 0 event 1",
      "taken over 1",
      "output 1280x720",
  };
  for (const char* fact : facts) EXPECT_TRUE(Has(result, fact)) << fact << "\n" << result.out;
}

TEST_F(RendererStart, LeanFetchAddsTheSamplerHeap) {
  const ChildResult result = Start({{"MOVRA_LEAN_FETCH", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Without lean fetch the same line reads "sampler heap none".
  EXPECT_TRUE(Has(result, "sampler heap 32 visible")) << result.out;
  EXPECT_TRUE(Has(result, "root signatures 1 1")) << result.out;
}

TEST_F(RendererStart, DefaultRingWithoutGuestBufferIs384Megabytes) {
  const ChildResult result = Start({{"MOVRA_RING_MB", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "renderer: upload ring"),
            std::vector<std::string>{"renderer: upload ring 384 MB per frame"});
  // 384 × 1024 × 1024 = 402653184 bytes, checked on the last slot. The size follows from guest
  // memory not being mappable here, which leaves the renderer without a guest buffer.
  EXPECT_TRUE(Has(result, "slot 2 allocator 1 ring 402653184 mapped 1 view base 16384"));
}

TEST_F(RendererStart, NoInfoQueue1IsOneLineAndStartUpGoesOn) {
  const ChildResult result = Start({{"MOVRA_D3D12_STACKS", "1"}, {"MOVRA_D3D12_DEBUG", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = RendererLines(result);
  // Makes sure that front() and back() below exist and are two different lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(),
            "renderer: no ID3D12InfoQueue1 (MOVRA_D3D12_STACKS needs the debug layer)");
  // The draw itself (edram mode 0) is left out after the start-up: no frame begins for it.
  EXPECT_EQ(lines.back(), "renderer: D3D12 renderer ready");
}

TEST_F(RendererStart, NoRenderLeavesTheRendererStopped) {
  const ChildResult result = Start({{"MOVRA_NO_RENDER", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The child prints this line and stops, and the empty log shows that the start-up was not even
  // begun.
  EXPECT_TRUE(Has(result, "ready 0"));
  EXPECT_TRUE(RendererLines(result).empty());
}

}  // namespace

namespace {

TEST(OutputSize, CacheKeepsAStoredSizeAndRefillsAnEmptyOne) {
  quab2gpu::StoreOutputSize(1366, 768);
  EXPECT_EQ(quab2gpu::OutputWidth(), 1366u);
  EXPECT_EQ(quab2gpu::OutputHeight(), 768u);
  // A size of zero marks the cache as empty, so the next getter has to fetch the size from the
  // configuration again.
  quab2gpu::StoreOutputSize(0, 0);
  uint32_t width = 0;
  uint32_t height = 0;
  quab2gpu::GetConfig().OutputSize(&width, &height);
  // Height is asked first this time, the other way round from above, so OutputHeight has to refill
  // the empty cache by itself.
  EXPECT_EQ(quab2gpu::OutputHeight(), height);
  EXPECT_EQ(quab2gpu::OutputWidth(), width);
}

MOVRA_CHILD(creation_fails) {
  // No return value follows because this call ends the process.
  quab2gpu::RendererCreationFailed("CreateFence", E_OUTOFMEMORY);
}

TEST(RendererFailure, CreationFailureEndsTheProcessWithItsLine) {
  const ChildResult result = RunChild("creation_fails");
  EXPECT_EQ(result.exitCode, 1);
  // E_OUTOFMEMORY is 8007000E, printed as eight hex digits without a prefix.
  EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "FATAL: "),
            std::vector<std::string>{"FATAL: renderer: CreateFence failed (8007000E)"});
}

}  // namespace
