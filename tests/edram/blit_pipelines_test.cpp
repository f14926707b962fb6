/*
 * Checks how the anti-aliasing level is chosen, which blit pipelines exist afterwards and what
 * those pipelines draw. The selection tests put a forwarding device with scripted sample-count
 * answers in front of the real one and compare return values, queries and log lines; creation
 * failures end the process, so they run in child processes. The drawing tests share a fixture that
 * uploads sources, draws a triangle through a blit into a new target and compares the bytes read
 * back. The configuration, the level and the pipelines are global, so the settings must be in
 * place before the pipelines are created. Within one test, SetUp runs again before each further
 * draw.
 */
#include "edram/blit_pipelines.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <ostream>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "presenter/device.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"
#include "support/d3d12_upload.h"
#include "support/forwarding_device.h"
#include "support/log_text.h"
#include "support/text_lines.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::ForwardingDevice;
using quab2gpu::BlitConstants;
using quab2gpu::BlitKind;
using quab2gpu::BlitPipeline;
using quab2gpu::GetConfig;
using quab2gpu::GetDevice;
using quab2gpu::SupportedSampleCount;

// A device over Wine's that claims the given sample counts for the surfaces' colour format and
// for their depth format, and notes the counts asked for the colour format.
struct SampleClaims {
  // Sample counts reported as supported. A count missing from either set must not be chosen, since
  // colour and depth are drawn together.
  std::set<uint32_t> colour;
  std::set<uint32_t> depth;
  // Filled in the order of the queries, which lets a test see the fallback sequence as well as its
  // result.
  std::vector<uint32_t> askedColour;
  HRESULT answer = S_OK;  // a failure answer claims nothing
};

// The hook keeps a reference to claims, so claims must outlive the queries made through the
// device. Calling this again replaces the hook, which is how one device serves several cases.
void ClaimSamples(ForwardingDevice& device, SampleClaims& claims) {
  device.checkFeatureSupport = [&claims](D3D12_FEATURE feature, void* data, UINT size) {
    if (feature != D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS ||
        size != sizeof(D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS))
      return E_INVALIDARG;
    auto* levels = static_cast<D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS*>(data);
    // Rejecting other flags makes sure that the ordinary quality-level query is the one being
    // answered.
    if (levels->Flags != D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE) return E_INVALIDARG;
    const std::set<uint32_t>* counts = nullptr;
    if (levels->Format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
      counts = &claims.colour;
      claims.askedColour.push_back(levels->SampleCount);
    } else if (levels->Format == DXGI_FORMAT_D32_FLOAT_S8X24_UINT) {
      counts = &claims.depth;
    } else {
      levels->NumQualityLevels = 1;  // a format the surfaces do not use: must not matter
      return S_OK;
    }
    if (FAILED(claims.answer)) {
      // The failed query still writes a quality level of 1. A caller that looks at the number
      // without checking the HRESULT would accept the count, and the expected level of 1 would not
      // come out.
      levels->NumQualityLevels = 1;
      return claims.answer;
    }
    // Direct3D reports an unsupported count through zero quality levels together with S_OK, so
    // both outcomes here are successful calls.
    levels->NumQualityLevels = counts->count(levels->SampleCount) != 0 ? 1 : 0;
    return S_OK;
  };
}

struct LevelCase {
  const char* name;
  uint32_t setting;
  uint32_t upscaler;
  std::set<uint32_t> colour;
  std::set<uint32_t> depth;
  uint32_t level;
  // An empty list means that the answer must come without a single colour query, as for settings 0
  // and 1 or a temporal upscaler.
  std::vector<uint32_t> asked;  // colour-format counts asked, in order
  HRESULT answer = S_OK;
};

TEST(SupportedSampleCount, TakesTheLargestCountBothSurfaceFormatsSupport) {
  // With this variable set, the FSR 3, DLSS and FSR 4 cases would keep their level instead of
  // dropping to 1, so the table holds only without it.
  ASSERT_EQ(std::getenv("MOVRA_TEMPORAL_MSAA"), nullptr);
  // The expected search starts at the setting, at most 8, and halves until both formats agree or 1
  // is reached. Setting 8 asks 8, 4, 2. Setting 6 asks 6 and 3, and 3 / 2 is 1, so 2 is never
  // tried even though both formats have it.
  const LevelCase cases[] = {
      {"setting 0", 0, quab2gpu::kUpscalerOff, {2, 4, 8}, {2, 4, 8}, 1, {}},
      {"setting 1", 1, quab2gpu::kUpscalerOff, {2, 4, 8}, {2, 4, 8}, 1, {}},
      {"2 supported", 2, quab2gpu::kUpscalerOff, {2}, {2}, 2, {2}},
      {"8 falls to 4", 8, quab2gpu::kUpscalerOff, {2, 4}, {2, 4}, 4, {8, 4}},
      {"8 with depth short of 8", 8, quab2gpu::kUpscalerOff, {2, 4, 8}, {2, 4}, 4, {8, 4}},
      {"colour short of 4", 4, quab2gpu::kUpscalerOff, {2, 8}, {2, 4, 8}, 2, {4, 2}},
      {"neither 4 nor 2", 8, quab2gpu::kUpscalerOff, {}, {}, 1, {8, 4, 2}},
      {"3 tries only 3", 3, quab2gpu::kUpscalerOff, {2, 4}, {2, 4}, 1, {3}},
      {"3 supported", 3, quab2gpu::kUpscalerOff, {3}, {3}, 3, {3}},
      {"above 8 starts at 8", 16, quab2gpu::kUpscalerOff, {8, 16}, {8, 16}, 8, {8}},
      {"6 halves to 3", 6, quab2gpu::kUpscalerOff, {2, 4}, {2, 4}, 1, {6, 3}},
      {"failed query claims nothing", 4, quab2gpu::kUpscalerOff, {2, 4}, {2, 4}, 1, {4, 2},
       E_FAIL},
      {"spatial upscaler keeps it", 4, quab2gpu::kUpscalerFsr1, {4}, {4}, 4, {4}},
      {"FSR 3 turns it off", 4, quab2gpu::kUpscalerFsr3, {4}, {4}, 1, {}},
      {"DLSS turns it off", 4, quab2gpu::kUpscalerDlss, {4}, {4}, 1, {}},
      {"FSR 4 turns it off", 4, quab2gpu::kUpscalerFsr4, {4}, {4}, 1, {}},
  };
  ForwardingDevice device(GetDevice());
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New claims for each case start with an empty query list, so the counts asked in one case do
    // not run into the next.
    SampleClaims claims{c.colour, c.depth, {}, c.answer};
    ClaimSamples(device, claims);
    // The upscaler is read from the global configuration, not passed as an argument, so it has to
    // be set before the call.
    GetConfig().upscaler = c.upscaler;
    EXPECT_EQ(SupportedSampleCount(&device, c.setting), c.level);
    EXPECT_EQ(claims.askedColour, c.asked);
  }
  // Puts the shared setting back, because a temporal upscaler left here would force later tests in
  // this process to level 1.
  GetConfig().upscaler = quab2gpu::kUpscalerOff;
}

// Runs in a process of its own so that the environment variable is in place from the start. The
// level goes to standard output, where the parent compares it.
MOVRA_CHILD(TemporalMsaaLevel) {
  ForwardingDevice device(GetDevice());
  SampleClaims claims{{2, 4}, {2, 4}, {}, S_OK};
  ClaimSamples(device, claims);
  // A temporal upscaler makes the variable decide the result: the claimed counts allow 4, and
  // without the variable the level is 1.
  GetConfig().upscaler = quab2gpu::kUpscalerDlss;
  std::printf("%u\n", SupportedSampleCount(&device, 4));
  return 0;
}

TEST(SupportedSampleCount, TemporalMsaaKeepsItWithATemporalUpscaler) {
  movratest::ChildResult on =
      movratest::RunChild("TemporalMsaaLevel", {}, {{"MOVRA_TEMPORAL_MSAA", "1"}});
  EXPECT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "4\n");
  // The second run differs only in having no value for the variable, which shows that the 4 above
  // came from it and not from the claims alone.
  movratest::ChildResult off =
      movratest::RunChild("TemporalMsaaLevel", {}, {{"MOVRA_TEMPORAL_MSAA", std::nullopt}});
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(off.out, "1\n");
}

// Reads the shared recent log, so lines from earlier creations in the same process appear too,
// oldest first. Callers must allow for that.
std::vector<std::string> RendererLines() {
  return movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000), "renderer: ");
}

TEST(CreateBlitPipelines, BuildsTheSingleSampleBlitsOnWinesDevice) {
  GetConfig().msaaSamples = 1;
  quab2gpu::CreateBlitPipelines();
  EXPECT_EQ(quab2gpu::AntiAliasingLevel(), 1u);
  EXPECT_NE(quab2gpu::BlitRootSignature(), nullptr);
  for (BlitKind kind : {BlitKind::kDepth, BlitKind::kDepthPack, BlitKind::kColour8,
                        BlitKind::kColour16}) {
    EXPECT_NE(BlitPipeline(kind, 1), nullptr) << static_cast<int>(kind);
    // A count of 0 is treated as single-sampled and gives the very same pipeline object.
    EXPECT_EQ(BlitPipeline(kind, 0), BlitPipeline(kind, 1));
    // Counts without a pipeline give null, so the result must be checked before it is bound.
    for (uint32_t samples : {2u, 3u, 4u, 8u}) EXPECT_EQ(BlitPipeline(kind, samples), nullptr);
  }
  // The full list is compared, so this expects no earlier renderer lines in the recent log.
  EXPECT_EQ(RendererLines(),
            (std::vector<std::string>{
                "renderer: anti-aliasing 1x (setting 1)",
                "renderer: no multisampled blits under Wine (anti-aliasing stays off)"}));
}

TEST(CreateBlitPipelines, SetsTheLevelFromTheSetting) {
  struct Case {
    std::set<uint32_t> counts;
    uint32_t setting;
    uint32_t level;
  };
  // Each row gives the counts both formats claim, the setting and the resulting level. With 2 and
  // 8 claimed, setting 4 fails at 4 and falls to 2; the search never goes up to 8.
  const Case cases[] = {{{2, 4, 8}, 8, 8}, {{4}, 8, 4}, {{2, 8}, 4, 2}, {{}, 4, 1}, {{2}, 1, 1}};
  ForwardingDevice device(GetDevice());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    SampleClaims claims{c.counts, c.counts, {}, S_OK};
    ClaimSamples(device, claims);
    GetConfig().msaaSamples = c.setting;
    quab2gpu::CreateBlitPipelines(&device);
    EXPECT_EQ(quab2gpu::AntiAliasingLevel(), c.level);
    std::vector<std::string> lines = RendererLines();
    // The index below counts back from the end, so fewer than two lines must stop the test first.
    ASSERT_GE(lines.size(), 2u);
    // Each creation ends with the level line and then the line about Wine, so this round's level
    // is the last but one, whatever earlier rounds logged.
    EXPECT_EQ(lines[lines.size() - 2],
              movratest::Text("renderer: anti-aliasing %ux (setting %u)", c.level, c.setting));
    // Under Wine a device that claims every count still gets no multisampled blits.
    for (uint32_t samples : {2u, 4u, 8u})
      EXPECT_EQ(BlitPipeline(BlitKind::kColour8, samples), nullptr) << samples;
    EXPECT_NE(BlitPipeline(BlitKind::kColour8, 1), nullptr);
  }
  GetConfig().msaaSamples = 1;
  // The level can also be set directly, with no pipelines created. It then stays at 4 until the
  // next creation works it out again.
  quab2gpu::SetAntiAliasingLevel(4);
  EXPECT_EQ(quab2gpu::AntiAliasingLevel(), 4u);
}

// Makes the n-th pipeline creation (counted from 1; 0 for the root signature) fail with E_FAIL.
MOVRA_CHILD(FailedBlitCreation) {
  // The argument list starts with the first value given to RunChild, not with a program name.
  int failing = std::atoi(argv[0]);
  ForwardingDevice device(GetDevice());
  SampleClaims claims{{2}, {2}, {}, S_OK};
  ClaimSamples(device, claims);
  int created = 0;
  device.beforeRootSignature = [failing] { return failing == 0 ? E_FAIL : S_OK; };
  device.beforeGraphicsPipeline = [&created, failing](const D3D12_GRAPHICS_PIPELINE_STATE_DESC&) {
    // The count is raised before it is compared, so the first pipeline is number 1. With 0 chosen
    // no pipeline matches, and only the root signature fails.
    return ++created == failing ? E_FAIL : S_OK;
  };
  quab2gpu::CreateBlitPipelines(&device);
  // Reached only when no creation ended the process. The resulting exit code 0 would fail the
  // parent's check for 1.
  return 0;
}

TEST(CreateBlitPipelines, EachFailedCreationIsFatalWithItsName) {
  // The position in this list is the number handed to the child, so the order must match the order
  // of creation: root signature, depth, depth pack, colour 8, colour 16.
  const char* const names[] = {
      "CreateRootSignature(blit)",
      "CreateGraphicsPipelineState(depth blit)",
      "CreateGraphicsPipelineState(depth pack blit)",
      "CreateGraphicsPipelineState(colour blit 8)",
      "CreateGraphicsPipelineState(colour blit 16)",
  };
  for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
    SCOPED_TRACE(names[i]);
    movratest::ChildResult child = movratest::RunChild("FailedBlitCreation", {std::to_string(i)});
    EXPECT_EQ(child.exitCode, 1);
    std::vector<std::string> fatal =
        movratest::MessagesWithPrefix(movratest::Lines(child.err), "FATAL: ");
    // 80004005 is E_FAIL in hexadecimal. Comparing with a one-element list also requires that
    // nothing else was reported as fatal.
    EXPECT_EQ(fatal, std::vector<std::string>{
                         movratest::Text("FATAL: renderer: %s failed (80004005)", names[i])});
  }
}

// Drawing through the blits on Wine's device: sources are uploaded, the blit draws its triangle
// into a fresh target, and the target is read back.
uint16_t Half(float value) {
  // Converts a float to half-precision bits with integer arithmetic. For 3.0 the exponent field
  // 128 becomes 16 and the mantissa 0x400000 becomes 0x200, giving 0x4200.
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint32_t sign = (bits >> 16) & 0x8000u;
  // Zero has to leave early: its exponent field is 0, which would come out as -112 and fail the
  // range check below.
  if ((bits & 0x7FFFFFFFu) == 0) return static_cast<uint16_t>(sign);
  int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  EXPECT_TRUE(exponent > 0 && exponent < 31) << value;  // the tests use normal halves only
  uint32_t mantissa = bits & 0x7FFFFFu;
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  uint32_t rest = mantissa & 0x1FFFu;
  // Rounds to nearest and ties to even: 0x1000 is exactly half of the 13 dropped bits. A carry out
  // of the mantissa runs into the exponent field, which is the correct next half.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
  return static_cast<uint16_t>(sign | half);
}

struct Source {
  DXGI_FORMAT format;
  // Must be the size of one texel of the format, since both the upload and the size check in
  // Upload count with it.
  uint32_t texelBytes;
  std::vector<uint8_t> texels;  // rows of width texels, top to bottom
};

class BlitDraw : public ::testing::Test {
 public:
  // Public because the helpers outside the class build and index their rows with it. Sources and
  // targets all have this width.
  static constexpr uint32_t kWidth = 4;

 protected:

  // GoogleTest calls this before each test, and tests that draw more than once call it again. That
  // second call releases the old heaps, allocator, list and fence and starts with a newly opened
  // list.
  void SetUp() override {
    device_ = GetDevice();
    // A descriptor table can only point into a shader-visible heap. The blits use slots 0 and 1 of
    // it.
    D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 64,
                                     D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&views, IID_PPV_ARGS(&views_)));
    // Level 1 keeps the fixture on single-sampled pipelines. This also replaces a level left
    // behind by an earlier test.
    GetConfig().msaaSamples = 1;
    quab2gpu::CreateBlitPipelines();
    // A new command list is already open for recording, so no Reset is needed before the first
    // command.
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                             IID_PPV_ARGS(&allocator_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                        allocator_.Get(), nullptr,
                                                        IID_PPV_ARGS(&list_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)));
    D3D12_DESCRIPTOR_HEAP_DESC targets{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                       D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&targets, IID_PPV_ARGS(&targets_)));
  }

  ComPtr<ID3D12Resource> Texture(DXGI_FORMAT format, uint32_t height, D3D12_RESOURCE_FLAGS flags,
                                 D3D12_RESOURCE_STATES state) {
    const D3D12_HEAP_PROPERTIES heap = quab2gpu::HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    D3D12_RESOURCE_DESC desc = quab2gpu::Texture2DDesc(kWidth, height, format, 1, flags);
    ComPtr<ID3D12Resource> texture;
    // No optimised clear value is given. A failure is reported but does not end the test, and the
    // caller then receives a null pointer.
    EXPECT_HRESULT_SUCCEEDED(device_->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&texture)));
    return texture;
  }

  // Records the upload of `source` and returns the texture, ready to be read by a shader.
  ComPtr<ID3D12Resource> Upload(const Source& source, uint32_t height) {
    ComPtr<ID3D12Resource> texture = Texture(source.format, height, D3D12_RESOURCE_FLAG_NONE,
                                             D3D12_RESOURCE_STATE_COPY_DEST);
    // The copy reads every row of the source.
    if (source.texels.size() != size_t{kWidth} * source.texelBytes * height) {
      // Copying would read past the end of a source that is too short. The returned texture holds
      // no uploaded data, but the test has already failed here.
      ADD_FAILURE() << source.texels.size() << " bytes for " << height << " rows";
      return texture;
    }
    ComPtr<ID3D12Resource> buffer;
    EXPECT_HRESULT_SUCCEEDED(movratest::RecordTextureUpload(
        device_, list_.Get(), texture.Get(), source.format, kWidth, height, source.texelBytes,
        source.texels.data(), &buffer));
    // Recorded after the copy, so the texture changes to its shader-readable state only once its
    // data has been written.
    Transition(texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // The copy happens when the list executes, long after this function returns, and a command
    // list holds no reference to its resources. The fixture therefore keeps the upload buffer
    // alive.
    keep_.push_back(buffer);
    return texture;
  }

  void Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                  D3D12_RESOURCE_STATES after) {
    quab2gpu::Transition(list_.Get(), resource, before, after);
  }

  // A null resource is allowed and gives a null view, which reads as zero. Direct3D then has no
  // resource to take the format from, so it must be given explicitly.
  void View(uint32_t slot, ID3D12Resource* resource, DXGI_FORMAT format) {
    D3D12_SHADER_RESOURCE_VIEW_DESC desc{};
    desc.Format = format;
    desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    // This must be set: the zeroed description would not stand for the usual red, green, blue,
    // alpha mapping.
    desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    desc.Texture2D.MipLevels = 1;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = CpuHeapStart(views_.Get());
    handle.ptr += slot * device_->GetDescriptorHandleIncrementSize(
                             D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    device_->CreateShaderResourceView(resource, &desc, handle);
  }

  // Blits t0 (and t1 when given) into a target of `format` cleared to `clear` (zero by default),
  // with the scissor over rows top to bottom (exclusive); returns the target's rows, tightly
  // packed.
  std::vector<uint8_t> Run(BlitKind kind, const BlitConstants& constants, const Source& t0,
                           const Source* t1, DXGI_FORMAT t1View, DXGI_FORMAT format,
                           uint32_t targetBytes, uint32_t height, uint32_t top, uint32_t bottom,
                           float clear = 0.0f) {
    ComPtr<ID3D12Resource> source = Upload(t0, height);
    View(0, source.Get(), t0.format);
    // Declared outside the condition so that the texture lives until the readback at the end,
    // where the recorded commands are executed.
    ComPtr<ID3D12Resource> stencil;
    if (t1 != nullptr) stencil = Upload(*t1, height);
    // Slot 1 is filled even without a second source, so the table never points at an uninitialised
    // descriptor. The integer format serves the null view.
    View(1, stencil.Get(), t1 != nullptr ? t1View : DXGI_FORMAT_R32G32_UINT);

    ComPtr<ID3D12Resource> target = Texture(format, height,
                                            D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                            D3D12_RESOURCE_STATE_RENDER_TARGET);
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = CpuHeapStart(targets_.Get());
    device_->CreateRenderTargetView(target.Get(), nullptr, rtv);
    const float clearColour[4] = {clear, clear, clear, clear};
    // Pixels the triangle misses or the scissor cuts off keep this value, so choosing a clear
    // value unlike the expected result exposes gaps in the coverage.
    list_->ClearRenderTargetView(rtv, clearColour, 0, nullptr);
    ID3D12DescriptorHeap* heaps[] = {views_.Get()};
    // The heap must be set before the table that points into it, and the root signature before the
    // table and constants, since setting a different one discards them.
    list_->SetDescriptorHeaps(1, heaps);
    list_->SetGraphicsRootSignature(quab2gpu::BlitRootSignature());
    list_->SetPipelineState(BlitPipeline(kind, 1));
    list_->SetGraphicsRootDescriptorTable(quab2gpu::kBlitTableParameter, GpuHeapStart(views_.Get()));
    // The structure is copied as consecutive 32-bit values, so the order of its members is the
    // order in which the shader receives them.
    list_->SetGraphicsRoot32BitConstants(quab2gpu::kBlitConstantsParameter,
                                         quab2gpu::kBlitConstantCount, &constants, 0);
    list_->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // The viewport spans the full height even when the scissor is narrower. Excluding rows
    // therefore does not shift or stretch the picture in the others.
    D3D12_VIEWPORT viewport{0, 0, float(kWidth), float(height), 0, 1};
    list_->RSSetViewports(1, &viewport);
    D3D12_RECT scissor{0, LONG(top), LONG(kWidth), LONG(bottom)};
    list_->RSSetScissorRects(1, &scissor);
    list_->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    // No vertex or index buffer is bound, so the three corners have to come from the vertex number
    // alone.
    list_->DrawInstanced(3, 1, 0, 0);
    Transition(target.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
               D3D12_RESOURCE_STATE_COPY_SOURCE);

    std::vector<uint8_t> rows;
    // The list is handed over here with the queue and the fence. The local textures must stay
    // alive until the call has returned the rows.
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(device_, quab2gpu::GetCommandQueue(),
                                                        list_.Get(), fence_.Get(), target.Get(),
                                                        format, kWidth, height, targetBytes, &rows));
    return rows;
  }

  // A plain pointer taken from GetDevice; the fixture never releases it.
  ID3D12Device* device_ = nullptr;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Fence> fence_;
  ComPtr<ID3D12DescriptorHeap> views_;
  ComPtr<ID3D12DescriptorHeap> targets_;
  // Grows with each upload and is not emptied by SetUp, so the buffers live until the test ends.
  std::vector<ComPtr<ID3D12Resource>> keep_;
};

struct Rgba8 {
  uint8_t r, g, b, a;
  bool operator==(const Rgba8&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgba8& c) {
  // The casts matter: a stream prints a uint8_t as a character, which would make failure messages
  // unreadable.
  return out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

// A 4 x 4 surface of distinct texels whose channels are even bytes / 255, so that half of one is
// a whole byte too.
constexpr uint32_t kRows = 4;
// Texel 1, 2 has i = 9 and gives 20, 92, 78, 164. At i = 15 green is down to 20 and alpha to 104,
// so nothing wraps below zero or above 255.
Rgba8 SurfaceTexel(uint32_t x, uint32_t y) {
  uint32_t i = x + 4 * y;
  return {uint8_t(16 * x + 2 * y), uint8_t(200 - 12 * i), uint8_t(8 * i + 6), uint8_t(254 - 10 * i)};
}

Source HalfSource(uint32_t rows, const std::function<std::array<float, 4>(uint32_t, uint32_t)>& at) {
  Source source{DXGI_FORMAT_R16G16B16A16_FLOAT, 8, {}};
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < BlitDraw::kWidth; ++x)
      for (float channel : at(x, y)) {
        uint16_t half = Half(channel);
        // The low byte goes first, the order in which the texture format lays out a 16-bit channel
        // in memory. Four channels make the 8 bytes declared above.
        source.texels.push_back(uint8_t(half & 0xFF));
        source.texels.push_back(uint8_t(half >> 8));
      }
  return source;
}

Source Surface() {
  // Half precision keeps byte / 255 well within half an 8-bit step, so writing it to an 8-bit
  // target gives the original byte back.
  return HalfSource(kRows, [](uint32_t x, uint32_t y) {
    Rgba8 c = SurfaceTexel(x, y);
    return std::array<float, 4>{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
  });
}

// Takes four bytes per texel and tightly packed rows, so it suits the 8-bit targets but not the
// 16-bit colour one.
Rgba8 PixelAt(const std::vector<uint8_t>& rows, uint32_t x, uint32_t y) {
  const uint8_t* p = rows.data() + (size_t{y} * BlitDraw::kWidth + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

uint8_t Clamp(uint8_t v, uint8_t low, uint8_t high) { return std::min(std::max(v, low), high); }

// A surface of zeros: the source is 0, so the destination limits alone make the picture. That
// proves the triangle covers the target, the root constants arrive in their order and the
// conversions after the clamp work on the real pipelines, whatever the source reads.
Source ZeroSurface(DXGI_FORMAT format, uint32_t texelBytes, uint32_t rows) {
  return Source{format, texelBytes, std::vector<uint8_t>(size_t{4} * texelBytes * rows, 0)};
}

TEST_F(BlitDraw, ColourBlitDrawsTheDestinationLimitsOverAZeroSurface) {
  struct Case {
    const char* name;
    float limit;  // destMin and destMax
    uint32_t toGamma;
    Rgba8 expected;
  };
  // Equal limits force the value 0.25, and 0.25 × 255 = 63.75 is stored as 64. With gamma on, the
  // colour becomes 127 while alpha stays 64. In the third case alpha 0.75 × 3 = 2.25 goes to step
  // 2 of 3, which is 170.
  const Case cases[] = {
      {"clamped", 0.25f, 0, {64, 64, 64, 64}},
      {"gamma", 0.25f, 1, {127, 127, 127, 64}},
      {"gamma and 2-bit alpha", 0.75f, 3, {223, 223, 223, 170}},
      {"alpha to all channels", 0.625f, 4, {159, 159, 159, 159}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    BlitConstants constants;
    // Scaling and swapping leave a source of zeros unchanged. These values are set so that
    // constants arriving in the wrong order would upset the result.
    constants.scale = 3.0f;
    constants.swapRB = 1;
    constants.clampDest = 1;
    constants.destMin = c.limit;
    constants.destMax = c.limit;
    constants.toGamma = c.toGamma;
    std::vector<uint8_t> rows =
        Run(BlitKind::kColour8, constants, ZeroSurface(DXGI_FORMAT_R16G16B16A16_FLOAT, 8, kRows),
            nullptr, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R8G8B8A8_UNORM, 4, kRows, 0, kRows, 1.0f);
    for (uint32_t y = 0; y < kRows; ++y)
      for (uint32_t x = 0; x < kWidth; ++x)
        EXPECT_EQ(PixelAt(rows, x, y), c.expected) << x << ", " << y;
  }
}

TEST_F(BlitDraw, BlitsCoverTheirTargetOfEachFormat) {
  // Colour 16 keeps a limit above 1; depth and the depth pack of a zero surface write zeros over
  // a target cleared to 1.
  BlitConstants constants;
  // With both limits at 3 the clamp lifts the zero source to 3. A target that cut values at 1
  // could not return that.
  constants.clampDest = 1;
  constants.destMin = 3.0f;
  constants.destMax = 3.0f;
  std::vector<uint8_t> colour16 =
      Run(BlitKind::kColour16, constants, ZeroSurface(DXGI_FORMAT_R16G16B16A16_FLOAT, 8, kRows),
          nullptr, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, kRows, 0, kRows);
  std::vector<uint8_t> three;
  // Builds the expected 128 bytes: sixteen texels of four channels, each the half-precision 3.0
  // with its low byte first.
  for (uint32_t i = 0; i < kWidth * kRows * 4; ++i) {
    uint16_t half = Half(3.0f);
    three.push_back(uint8_t(half & 0xFF));
    three.push_back(uint8_t(half >> 8));
  }
  EXPECT_EQ(colour16, three);

  // The previous draw used up its list, so each further blit in this test starts from a new one.
  SetUp();
  std::vector<uint8_t> depth =
      Run(BlitKind::kDepth, {}, ZeroSurface(DXGI_FORMAT_R32_FLOAT, 4, kRows), nullptr,
          DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R32_FLOAT, 4, kRows, 0, kRows, 1.0f);
  EXPECT_EQ(depth, std::vector<uint8_t>(size_t{kWidth} * kRows * 4, 0));

  SetUp();
  // In the depth pack blit this flag selects the floating-point depth encoding. Depth 0 and
  // stencil 0 must give four zero bytes.
  BlitConstants pack;
  pack.swapRB = 1;
  Source stencil = ZeroSurface(DXGI_FORMAT_R32G32_UINT, 8, kRows);
  std::vector<uint8_t> packed =
      Run(BlitKind::kDepthPack, pack, ZeroSurface(DXGI_FORMAT_R32_FLOAT, 4, kRows), &stencil,
          DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R8G8B8A8_UNORM, 4, kRows, 0, kRows, 1.0f);
  EXPECT_EQ(packed, std::vector<uint8_t>(size_t{kWidth} * kRows * 4, 0));
}

// The tests below read real surfaces through the blit's descriptor table. Wine's Direct3D 12
// keeps tables only on a Vulkan device that lists descriptor indexing; on this machine's CPU
// driver the Wine session's Vulkan layer (tests/standins/vulkan_layer/) provides that. Without
// it every target would hold the blit of zeros.
TEST_F(BlitDraw, ColourBlitCopiesTheSurfaceWithItsConversions) {
  struct Case {
    const char* name;
    // The braces below fill the members in order: scale, red-blue swap, clamp switch, lower limit,
    // upper limit, conversion. Values left out keep their defaults.
    BlitConstants constants;
    Rgba8 (*expected)(Rgba8 source);
  };
  // In the last case texel 3, 3 is 54, 20, 126, 104. Halved it is 27, 10, 63, 52; limited to 40 to
  // 90 it is 40, 40, 63, 52; with red and blue swapped the result is 63, 40, 40, 52.
  const Case cases[] = {
      {"copy", {}, [](Rgba8 c) { return c; }},
      {"swap red and blue", {1.0f, 1}, [](Rgba8 c) { return Rgba8{c.b, c.g, c.r, c.a}; }},
      {"half scale", {0.5f},
       [](Rgba8 c) { return Rgba8{uint8_t(c.r / 2), uint8_t(c.g / 2), uint8_t(c.b / 2),
                                  uint8_t(c.a / 2)}; }},
      {"clamped to the destination", {1.0f, 0, 1, 64 / 255.0f, 128 / 255.0f},
       [](Rgba8 c) { return Rgba8{Clamp(c.r, 64, 128), Clamp(c.g, 64, 128), Clamp(c.b, 64, 128),
                                  Clamp(c.a, 64, 128)}; }},
      {"alpha to all channels", {1.0f, 0, 0, 0, 1, 4},
       [](Rgba8 c) { return Rgba8{c.a, c.a, c.a, c.a}; }},
      {"half scale, clamped, swapped", {0.5f, 1, 1, 40 / 255.0f, 90 / 255.0f},
       [](Rgba8 c) { return Rgba8{Clamp(uint8_t(c.b / 2), 40, 90), Clamp(uint8_t(c.g / 2), 40, 90),
                                  Clamp(uint8_t(c.r / 2), 40, 90), Clamp(uint8_t(c.a / 2), 40, 90)}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<uint8_t> rows = Run(BlitKind::kColour8, c.constants, Surface(), nullptr,
                                    DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R8G8B8A8_UNORM, 4, kRows, 0,
                                    kRows);
    for (uint32_t y = 0; y < kRows; ++y)
      for (uint32_t x = 0; x < kWidth; ++x)
        EXPECT_EQ(PixelAt(rows, x, y), c.expected(SurfaceTexel(x, y))) << x << ", " << y;
  }
}

TEST_F(BlitDraw, ColourBlitTakesItsRowsFromTheBandsSurfaceRow) {
  // srcRow 1: image row y comes from surface row y - 1; the scissor leaves out row 0, whose
  // surface row lies outside. srcRow -1: row y from surface row y + 1, the last row left out.
  for (int32_t srcRow : {1, -1}) {
    SCOPED_TRACE(srcRow);
    SetUp();
    BlitConstants constants;
    constants.srcRow = srcRow;
    // The limits keep y - srcRow between 0 and 3: for 1, rows 1 to 3 read surface rows 0 to 2; for
    // -1, rows 0 to 2 read 1 to 3.
    uint32_t top = srcRow > 0 ? 1 : 0, bottom = srcRow > 0 ? kRows : kRows - 1;
    std::vector<uint8_t> rows = Run(BlitKind::kColour8, constants, Surface(), nullptr,
                                    DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R8G8B8A8_UNORM, 4, kRows,
                                    top, bottom);
    for (uint32_t y = 0; y < kRows; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        // A row outside the scissor must still show the clear value of zero.
        Rgba8 expected{0, 0, 0, 0};
        // The subtraction is signed because srcRow may be -1: row 0 then reads surface row 0 -
        // (-1) = 1.
        if (y >= top && y < bottom) expected = SurfaceTexel(x, uint32_t(int32_t(y) - srcRow));
        EXPECT_EQ(PixelAt(rows, x, y), expected) << x << ", " << y;
      }
  }
}

TEST_F(BlitDraw, ColourBlitEncodesGammaAndTwoBitAlpha) {
  // One input per texel along the row: RGB through the piecewise-linear gamma, alpha to 2 bits.
  const float rgb[2][4] = {{0.0f, 1 / 32.0f, 3 / 32.0f, 0.25f}, {0.5f, 0.75f, 1.0f, 2.0f}};
  // A linear write of 1/32 would store 8, but the curve gives 31, and 0.5 gives 191. The input 2.0
  // lies beyond the range and ends at 255 like 1.0.
  const uint8_t gamma[2][4] = {{0, 31, 79, 127}, {191, 223, 255, 255}};
  const float alpha[2][4] = {{0.0f, 0.125f, 0.375f, 0.625f}, {0.875f, 1.0f, 1.5f, 0.0625f}};
  // Alpha goes to the nearest of four steps: 0.375 × 3 = 1.125 becomes step 1, stored as 85, and
  // 0.625 × 3 = 1.875 becomes step 2, stored as 170. 0.0625 rounds to 0, and 1.5 is held at 255.
  const uint8_t twoBit[2][4] = {{0, 0, 85, 170}, {255, 255, 255, 0}};
  BlitConstants constants;
  constants.toGamma = 3;
  Source source = HalfSource(2, [&](uint32_t x, uint32_t y) {
    return std::array<float, 4>{rgb[y][x], rgb[y][x], rgb[y][x], alpha[y][x]};
  });
  std::vector<uint8_t> rows = Run(BlitKind::kColour8, constants, source, nullptr,
                                  DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 2, 0, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t g = gamma[y][x];
      EXPECT_EQ(PixelAt(rows, x, y), (Rgba8{g, g, g, twoBit[y][x]})) << rgb[y][x];
    }
}

TEST_F(BlitDraw, SixteenBitColourBlitKeepsValuesAboveOne) {
  // Channels of k / 32, exact in half precision, doubled past 1.
  auto channels = [](uint32_t x, uint32_t y, float factor) {
    // The largest numerator is 15 + 48 = 63, so the source reaches 63/32 and its double 3.9375.
    // Doubling only raises the exponent, so no rounding can occur.
    float i = float(x + 4 * y);
    return std::array<float, 4>{factor * (i + 1) / 32, factor * (i + 17) / 32,
                                factor * (i + 33) / 32, factor * (i + 48) / 32};
  };
  BlitConstants constants;
  constants.scale = 2.0f;
  Source source = HalfSource(kRows, [&](uint32_t x, uint32_t y) { return channels(x, y, 1); });
  Source doubled = HalfSource(kRows, [&](uint32_t x, uint32_t y) { return channels(x, y, 2); });
  std::vector<uint8_t> rows = Run(BlitKind::kColour16, constants, source, nullptr,
                                  DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, kRows, 0,
                                  kRows);
  // The comparison is byte for byte, which works because every expected value is exact.
  EXPECT_EQ(rows, doubled.texels);
}

TEST_F(BlitDraw, DepthBlitCopiesDepthExactly) {
  // The values include the largest float below 1, a very small one and one above 1. A detour
  // through a normalised format or a clamp would change at least one of them.
  const float depth[2][4] = {{0.0f, 1.0f, 0.123456789f, 0.99999994f},
                             {1e-7f, 0.5f, 0.333333343f, 2.5f}};
  Source source{DXGI_FORMAT_R32_FLOAT, 4, {}};
  for (const auto& row : depth)
    for (float z : row) {
      // Copies the float's bits unchanged, so the final comparison tests bit equality and not
      // closeness.
      uint8_t bytes[4];
      std::memcpy(bytes, &z, 4);
      source.texels.insert(source.texels.end(), bytes, bytes + 4);
    }
  std::vector<uint8_t> rows = Run(BlitKind::kDepth, {}, source, nullptr, DXGI_FORMAT_UNKNOWN,
                                  DXGI_FORMAT_R32_FLOAT, 4, 2, 0, 2);
  EXPECT_EQ(rows, source.texels);
}

TEST_F(BlitDraw, DepthPackBlitWritesTheGuestsDepthWords) {
  // Depth with the stencil beside it (R32G32_UINT: the stencil in the second component), into
  // bytes (stencil, depth low, middle, high): 20e4 float depth with swapRB set, else 24-bit unorm.
  const float depth[2][4] = {{1.0f, 0.5f, 2.5f, 0.0f}, {0x1p-15f, 0x1p-14f, 0.75f, 0.25f}};
  // From 1.0 at 0xF00000, each halving takes off 0x100000 down to 2^-14 at 0x100000. Below that
  // the exponent is 0 and the mantissa alone shrinks, so 2^-15 is 0x080000. 2.5 is beyond the
  // range and saturates.
  const uint32_t float20e4[2][4] = {{0xF00000, 0xE00000, 0xFFFFFF, 0},
                                    {0x080000, 0x100000, 0xE80000, 0xD00000}};
  // Depth times 0xFFFFFF, rounded to nearest: 0.5 gives 8388607.5 and so 0x800000, 0.75 gives
  // 12582911.25 and so 12582911. 2.5 is held at the maximum.
  const uint32_t unorm24[2][4] = {{0xFFFFFF, 0x800000, 0xFFFFFF, 0}, {512, 1024, 12582911, 0x400000}};
  const uint8_t stencil[2][4] = {{0, 1, 0x7F, 0x80}, {0xFF, 0x55, 0xAA, 3}};
  Source depthSource{DXGI_FORMAT_R32_FLOAT, 4, {}};
  Source stencilSource{DXGI_FORMAT_R32G32_UINT, 8, {}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t bytes[4];
      std::memcpy(bytes, &depth[y][x], 4);
      depthSource.texels.insert(depthSource.texels.end(), bytes, bytes + 4);
      // The first component is filler. If the blit read it instead of the second, the low byte
      // 0xEF would turn up where the stencil belongs.
      uint32_t words[2] = {0xDEADBEEF, stencil[y][x]};
      const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
      stencilSource.texels.insert(stencilSource.texels.end(), w, w + 8);
    }
  for (uint32_t guestFloat : {1u, 0u}) {
    SCOPED_TRACE(guestFloat);
    SetUp();
    BlitConstants constants;
    constants.swapRB = guestFloat;
    std::vector<uint8_t> rows = Run(BlitKind::kDepthPack, constants, depthSource, &stencilSource,
                                    DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 2, 0, 2);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint32_t d = guestFloat != 0 ? float20e4[y][x] : unorm24[y][x];
        // Depth 0.75 with stencil 0xAA is 0xE80000 in the float form, so the bytes are AA, 00, 00,
        // E8; as 24-bit unorm it is 0xBFFFFF, giving AA, FF, FF, BF.
        Rgba8 expected{stencil[y][x], uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16)};
        EXPECT_EQ(PixelAt(rows, x, y), expected) << depth[y][x];
      }
  }
}

}  // namespace
