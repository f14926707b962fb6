// One real draw on Wine's device, the way the draw path makes it: the renderer objects a draw
// uses, made as the renderer's start-up and frame begin leave them, over the process's device;
// a small shader pair of the test's own in the shader model this machine compiles (5.0, every
// register in space 0), which reads its b0 and b1 blocks as the translated shaders do and
// samples a texture through the shared texture table at the index its slot's tbias y names;
// the guest state a DrawImpl call reads; and the EDRAM surface the pass binds, read back after
// the frame.
//
// What stands in for what:
//   RendererState()         device, queue, rootSignature (the test's form of the draw root
//                           signature, below), viewHeap of the full 90112 descriptors and its
//                           descriptor size, rtvHeap and dsvHeap (the EDRAM surfaces' views),
//                           and the sampler heap (bank 0 filled by CreateSamplerBank, as at
//                           start-up) when the layout has lean fetch; the texture descriptor
//                           table pointed at the view heap's texture area, the output size
//                           1280 x 720 (host scale 1, surfaces of 1280 x 1024)
//   CurrentFrameSlot()      uploadRing (an upload buffer mapped once), ringBase, ringSize,
//                           ringUsed (0 at each frame), viewBase (the slot's first descriptor)
//   recorder, state         an immediate CommandRecorder over the fixture's command list (seen
//                           through a tee that logs every call, see Recorded), and the
//                           RecordingState that names it and the pass's bound surfaces (an
//                           8 x 8 RGBA8 target of the fixture's until a pass binds its own)
//   context                 a DrawContext whose recordingState is `state`, whose register file
//                           is the fixture's own (0x8000 words in guest byte order, written
//                           with SetRegister), and, after PrepareDraws, whose current shaders
//                           are the two records of kTestVertexHash and kTestPixelHash
//   shaders                 (PrepareDraws) records in the shader map made ready by the fixture
//                           (no compile runs): translations that name only what the pair reads
//                           (vertex and pixel c0, texture slot 3 in the pixel shader, no
//                           vertex fetch)
//   pipelines               (PrepareDraws) GetPipeline's steps as the system's, but the
//                           pipeline map's lookup answers every key with a ready entry of the
//                           layout's pipeline
//   textures                (PrepareDraws) Upload2DTexture's test hook gives the texture
//                           UseTexture named
//   start-up, frame begin   the renderer counts as started (its ready flag) and, from
//                           OpenFrame on, the frame as open, so InitRenderer and BeginFrame do
//                           not run over these objects; OpenFrame records what the frame begin
//                           records on a new list (heaps, root signature, the pass's surfaces,
//                           topology) and clears the bound colour surface
//
// The test's root signature is BuildDrawRootSignature's, changed only where shader model 5.0
// must differ: the texture table is one range of kTestTextureRange views at t2-t17 in space 0
// (below the 128 views a range read here may hold) instead of three ranges in spaces 1 to 3,
// and lean fetch's sampler table sits at s8-s15 in space 0 instead of s0-s7 in space 1. Every
// parameter keeps its index, kind and visibility, so the draw path's records bind it unchanged:
// b0 at 0, b1 at 1, the slot's two views at 2, the table at texture area descriptor 24576 at 3,
// the sampler bank at 4.
//
// Test thread only; the objects live for the process (the renderer's records name them).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
// Before d3dcompiler.h: its d3dcommon.h then comes from the DirectX headers d3d12_extra.h uses.
#include "d3d12/d3d12_extra.h"
#include "d3d12/resource_desc.h"
#include <d3dcompiler.h>
#include <wrl/client.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/config.h"
#include "d3d12/d3d12_transition.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/shader_compilers.h"
#include "platform/wine.h"
#include "presenter/device.h"
#include "edram/pass_surfaces.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/root_signatures.h"
#include "uploads/sampler_bank.h"
#include "uploads/texture_descriptors.h"
#include "uploads/texture_uploads.h"
#include "support/d3d12_readback.h"
#include "support/mock_command_list.h"
#include "support/tee_command_list.h"
#include "support/ucode_assembler.h"

namespace movratest {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kDrawTextureSize = 4;     // each test texture, 4 x 4 RGBA8
constexpr uint32_t kTestTextureRange = 16;   // table views the test shaders declare
constexpr uint32_t kTestTextureRegister = 2; // t2: after the slot's two views at t0-t1
constexpr uint32_t kTestSamplerRegister = 8; // s8: after the eight static samplers
constexpr uint32_t kPointClampSampler = 2;   // s2 of the static samplers and of a bank
constexpr uint32_t kDrawTextureSlot = 3;     // the fetch slot the pixel shader samples
constexpr uint64_t kDrawRingBytes = 1u << 20;
constexpr uint32_t kOutputWidth = 1280;      // the output size the fixture stores
constexpr uint32_t kOutputHeight = 720;
constexpr uint32_t kGuestViewportSize = 8;  // SetUpViewportDraw's guest viewport, in pixels
// The draw SetUpViewportDraw sets up: a triangle list (4) of six generated indices (source
// select 2).
constexpr uint32_t kViewportDrawInitiator = 4 | 2u << 6 | 6u << 16;
constexpr uint64_t kTestVertexHash = 0x7E57D4A3000000A1ull;
constexpr uint64_t kTestPixelHash = 0x7E57D4A3000000B2ull;

// The formats of the EDRAM host surfaces (edram/surface_keys.h), which the pipelines draw into.
constexpr DXGI_FORMAT kSurfaceColourFormat = DXGI_FORMAT_R16G16B16A16_FLOAT;
constexpr DXGI_FORMAT kSurfaceDepthFormat = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;

// The pair compiled with Wine's compiler, whose limits shape them: no user functions, no ternary
// operator, no switch, no attributes, and a resource array cannot be indexed by a value, so each
// view of the table is a texture of its own and an if chain picks the one tbias y names.
//
// Vertex shader: vertex i of six (two triangles, corners 0 1 2 and 3 2 1 of the quad whose
// corner c lies at u = c & 1, v = c >> 1) at the rectangle vc[0] = (left, top, right, bottom)
// in the guest's clip space, taken through the guest viewport (vscale, voffset) to guest pixels
// and from there, over the pass (vinfo z, w), to host clip space, as a translated vertex shader
// places its output on the host viewport the draw path sets; the texture coordinate is (u, v).
inline const char kDrawTestVertexShader[] = R"(
cbuffer VSConstants : register(b0)
{
    float4 vc[256];
    uint4 vb[2];
    uint4 vl[8];
    uint4 vf[96];
    uint4 vinfo;
    float4 vpoint;
    float4 vscale;
    float4 voffset;
};
struct VSOut
{
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};
VSOut main(uint id : SV_VertexID)
{
    int i = (int)id;
    int h = (i + 1) >> 2;
    int c = i + h * (6 - 2 * i);
    float u = (float)(c & 1);
    float v = (float)(c >> 1);
    float2 guest = float2(vc[0].x + (vc[0].z - vc[0].x) * u, vc[0].y + (vc[0].w - vc[0].y) * v);
    float2 pixel = guest * vscale.xy + voffset.xy;
    float2 extent = float2((float)vinfo.z, (float)vinfo.w);
    VSOut o;
    o.pos = float4(pixel.x / extent.x * 2.0 - 1.0, 1.0 - pixel.y / extent.y * 2.0, 0.5, 1.0);
    o.uv = float2(u, v);
    return o;
}
)";

// Pixel shader: the texel of the table's view at tbias[3].y (point clamp: the static s2, or s2
// of the bound sampler bank with lean fetch) times pc[0]; an index outside the declared views
// gives zero.
inline std::string DrawTestPixelShader(bool leanFetch) {
  std::string text = R"(
cbuffer PSConstants : register(b1)
{
    float4 pc[256];
    uint4 pb[2];
    uint4 pl[8];
    uint4 pinfo;
    float4 pinfo2;
    uint4 tinfo[32];
    float4 tbias[32];
};
)";
  for (uint32_t i = 0; i < kTestTextureRange; ++i)
    text += "Texture2D<float4> table" + std::to_string(i) + " : register(t" +
            std::to_string(kTestTextureRegister + i) + ");\n";
  const uint32_t sampler = leanFetch ? kTestSamplerRegister + kPointClampSampler
                                     : kPointClampSampler;
  text += "SamplerState pointClamp : register(s" + std::to_string(sampler) + ");\n";
  text += "float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target\n{\n";
  text += "    uint index = asuint(tbias[" + std::to_string(kDrawTextureSlot) + "].y);\n";
  text += "    float4 texel = float4(0.0, 0.0, 0.0, 0.0);\n";
  for (uint32_t i = 0; i < kTestTextureRange; ++i)
    text += "    if (index == " + std::to_string(i) + ") texel = table" + std::to_string(i) +
            ".Sample(pointClamp, uv);\n";
  text += "    return texel * pc[0];\n}\n";
  return text;
}

// The draw root signature as this machine's shaders can use it (see the head of the file).
struct TestRootSignatureLayout {
  quab2gpu::RootSignatureLayout layout;

  explicit TestRootSignatureLayout(bool leanFetch) {
    quab2gpu::BuildDrawRootSignature(layout, leanFetch, true);
    D3D12_DESCRIPTOR_RANGE& textures = layout.textureViews[0];
    textures.NumDescriptors = kTestTextureRange;
    textures.BaseShaderRegister = kTestTextureRegister;
    textures.RegisterSpace = 0;
    layout.parameters[3].DescriptorTable.NumDescriptorRanges = 1;
    layout.samplerBank.BaseShaderRegister = kTestSamplerRegister;
    layout.samplerBank.RegisterSpace = 0;
  }
};

// RGBA8 texels, rows top to bottom.
using Texels = std::vector<uint32_t>;

inline uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

// A read-back surface: its size and its texels, each channel as the nearest 8-bit value.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  Texels texels;
};

// A half float's value (no infinities or NaNs come from these draws).
inline float HalfToFloat(uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                        : std::ldexp(static_cast<float>(mantissa | 0x400),
                                                     exponent - 25);
  return (half & 0x8000) != 0 ? -magnitude : magnitude;
}

// The nearest 8-bit channel of a value in 0..1 (a half float holds x / 255 close enough for
// this to give x back).
inline uint32_t Channel8(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 1.0f) return 255;
  return static_cast<uint32_t>(std::lround(value * 255.0f));
}

class DrawTestDevice {
 public:
  static DrawTestDevice& Get() {
    static DrawTestDevice* device = new DrawTestDevice;
    return *device;
  }

  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ComPtr<ID3D12RootSignature> rootSignatures[2];  // without, with lean fetch
  ComPtr<ID3D12PipelineState> pipelines[2];
  ComPtr<ID3D12DescriptorHeap> samplerHeap;       // lean fetch's, bank 0 filled
  ComPtr<ID3D12Resource> target;  // 8 x 8 RGBA8, named by `state` until a pass binds its own
  D3D12_CPU_DESCRIPTOR_HANDLE targetView = {};
  ComPtr<ID3D12Resource> ring;
  std::vector<ComPtr<ID3D12Resource>> textures;   // kept while their views may be read
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;  // the real list, which the queue executes
  CallLog log;
  MockCommandList observer{log, "list"};
  std::unique_ptr<TeeCommandList> tee;  // the recorder's list: `list`, its calls logged
  quab2gpu::CommandRecorder recorder;
  quab2gpu::RecordingState state;
  quab2gpu::DrawContext context;
  std::unique_ptr<uint32_t[]> registers{new uint32_t[quab2gpu::kRegisterCount]()};
  quab2gpu::CompiledShader* vertexShader = nullptr;
  quab2gpu::CompiledShader* pixelShader = nullptr;
  std::string failure;  // why the set-up failed, empty when it did not

  // The renderer objects as a layout with or without lean fetch has them: the root signature,
  // the sampler heap (none without lean fetch) and the pipeline the map's lookup answers with.
  void UseLayout(bool leanFetch) {
    quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
    objects.rootSignature = rootSignatures[leanFetch];
    objects.samplerHeap = leanFetch ? samplerHeap : nullptr;
    Lookup().pipeline = pipelines[leanFetch].Get();
    ++Lookup().generation;  // the thread's pipeline memo forgets the other layout's pipeline
  }
  ID3D12PipelineState* Pipeline(bool leanFetch) const { return pipelines[leanFetch].Get(); }

  // A register of the fixture's file, given in host order.
  void SetRegister(uint32_t index, uint32_t value) {
    registers[index] = __builtin_bswap32(value);
  }
  void SetFloatRegister(uint32_t index, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    SetRegister(index, bits);
  }

  // The guest state of a draw into an 8 x 8 guest viewport that samples texture slot
  // kDrawTextureSlot, in the fixture's registers (every other register 0): the pass on a surface
  // of pitch 8 (colour at EDRAM 0, depth at 0x200), the scissor 0,0-8,8 with the window offset
  // off, all colour channels written, the viewport scale 4, -4 and offset 4, 4 (z 0.5, 0.5) with
  // the VTE's scales and offsets on, an opaque blend, EDRAM mode 4; the slot's fetch constant
  // `fetch` (six words, host order); vertex c0 the quad's rectangle `rect` (left, top, right,
  // bottom in guest pixels) in the guest's clip space, and pixel c0 `multiplier`. Drawn with
  // kViewportDrawInitiator.
  void SetUpViewportDraw(const uint32_t fetch[6],
                         const uint32_t (&rect)[4] = {0, 0, kGuestViewportSize, kGuestViewportSize},
                         const float (&multiplier)[4] = {1.0f, 1.0f, 1.0f, 1.0f}) {
    enum : uint32_t {
      kSurfaceInfo = 0x2000,
      kColourInfo = 0x2001,
      kDepthInfo = 0x2002,
      kScissorTopLeft = 0x2081,
      kScissorBottomRight = 0x2082,
      kColourMask = 0x2104,
      kViewportXScale = 0x210F,  // then x offset, y scale, y offset, z scale, z offset
      kBlendControl = 0x2201,
      kVteControl = 0x2206,
      kModeControl = 0x2208,
      kVertexFloats = 0x4000,
      kPixelFloats = 0x4400,
      kFetchConstants = 0x4800,
    };
    constexpr uint32_t size = kGuestViewportSize;
    std::memset(registers.get(), 0, quab2gpu::kRegisterCount * 4);
    SetRegister(kSurfaceInfo, size);
    SetRegister(kColourInfo, 0);
    SetRegister(kDepthInfo, 0x200);
    SetRegister(kScissorTopLeft, 0x80000000u);
    SetRegister(kScissorBottomRight, size | size << 16);
    SetRegister(kColourMask, 0xF);
    const float viewport[6] = {4.0f, 4.0f, -4.0f, 4.0f, 0.5f, 0.5f};
    for (uint32_t i = 0; i < 6; ++i) SetFloatRegister(kViewportXScale + i, viewport[i]);
    SetRegister(kVteControl, 0x43F);
    SetRegister(kBlendControl, 0x00010001);
    SetRegister(kModeControl, 4);
    for (uint32_t i = 0; i < 6; ++i)
      SetRegister(kFetchConstants + 6 * kDrawTextureSlot + i, fetch[i]);
    const float clip[4] = {2.0f * rect[0] / size - 1.0f, 1.0f - 2.0f * rect[1] / size,
                           2.0f * rect[2] / size - 1.0f, 1.0f - 2.0f * rect[3] / size};
    for (uint32_t i = 0; i < 4; ++i) {
      SetFloatRegister(kVertexFloats + i, clip[i]);
      SetFloatRegister(kPixelFloats + i, multiplier[i]);
    }
  }

  // A 4 x 4 RGBA8 texture with these texels, readable by the pixel shader; kept for the
  // process. Null (with `failure` set) when it cannot be made.
  ID3D12Resource* MakeTexture(const Texels& texels) {
    ComPtr<ID3D12Resource> texture = UploadTexture(texels);
    if (texture != nullptr) textures.push_back(texture);
    return texture.Get();
  }
  // What a DrawImpl call on `context` needs beyond the renderer objects, once per process
  // before the first: the shader records of kTestVertexHash and kTestPixelHash, ready without
  // a compile (GetShader makes each from a program the translator refuses, so nothing is
  // queued; then the record gets the translation the test pair stands for: vertex and pixel c0,
  // texture slot 3 in the pixel shader, no vertex fetch) as the context's current shaders;
  // GetPipeline's steps; Upload2DTexture's hook. The shader cache is read-only here, in a
  // folder that is never made.
  void PrepareDraws() {
    if (vertexShader != nullptr) return;
    MakeShaders();
    InstallSteps();
  }

  // What Upload2DTexture gives from now on: `texture` in R8G8B8A8_UNORM (28), or, for null, no
  // texture (the draw samples the placeholder).
  void UseTexture(ID3D12Resource* texture) {
    Uploads().texture = texture;
    Uploads().calls = 0;
  }
  // Upload2DTexture calls that reached the hook since UseTexture.
  uint32_t UploadCalls() const { return Uploads().calls; }

  // Frame begin as far as one draw needs it: the slot's ring empty, the list reset and bound to
  // the recorder (a new epoch), and what the frame begin records on a new list: the heaps, the
  // root signature, the thread's draw cache reset for the recorder, the pass's surfaces bound
  // (from the registers as they stand) and the topology. Then the bound colour surface is
  // cleared to `clear`. The frame counts as open, so the draw path's own frame begin returns at
  // once. The log starts empty after this.
  void OpenFrame(const float clear[4]) {
    quab2gpu::OpenFrameForTest();
    quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
    slot.ringUsed.store(0);
    EXPECT_HRESULT_SUCCEEDED(allocator->Reset());
    EXPECT_HRESULT_SUCCEEDED(list->Reset(allocator.Get(), nullptr));
    recorder.Bind(tee.get());
    quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
    ID3D12DescriptorHeap* heaps[2] = {objects.viewHeap.Get(), objects.samplerHeap.Get()};
    const quab2gpu::rec::Count count{objects.samplerHeap != nullptr ? 2u : 1u};
    recorder.Append(quab2gpu::kOpHeaps, count, heaps, count.count * sizeof(heaps[0]));
    recorder.SetGraphicsRootSignature(objects.rootSignature.Get());
    context.cache = quab2gpu::CachedDrawState{};
    context.cache.recorder = &recorder;
    context.cache.recorderEpoch = recorder.epoch;
    quab2gpu::BindPassSurfaces(context, true);
    // Recorded, not cleared on the list directly: taking the list for a direct call would start
    // a new epoch, and the frame begin's cached state would no longer hold.
    recorder.Append(quab2gpu::kOpClearRtv,
                    quab2gpu::rec::ClearRtv{state.colourView, {clear[0], clear[1], clear[2],
                                                               clear[3]}, 0});
    recorder.Append(quab2gpu::kOpTopology,
                    quab2gpu::rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
    EXPECT_EQ(context.cache.recorderEpoch, recorder.epoch);
    log.Clear();
  }

  // The calls recorded into the list since OpenFrame, one line each as MockCommandList writes
  // them, up to FinishFrame. RecordedNow: up to now (the recorder is immediate, so its records
  // are issued as they are appended; taking the list to drain it would start a new epoch).
  std::vector<std::string> Recorded() const { return recorded_; }
  std::vector<std::string> RecordedNow() { return log.Lines(); }

  // Frame end: the list closed and executed, and the colour surface the recording state names
  // read back whole, rows top to bottom.
  Picture FinishFrame() {
    recorder.DirectList();
    recorded_ = log.Lines();
    ID3D12GraphicsCommandList* direct = list.Get();
    ID3D12Resource* colour = state.colourResource.Get();
    Picture picture;
    if (colour == nullptr) {
      ADD_FAILURE() << "no colour surface is bound";
      return picture;
    }
    const D3D12_RESOURCE_DESC desc = ResourceDesc(colour);
    picture.width = static_cast<uint32_t>(desc.Width);
    picture.height = desc.Height;
    const bool half = desc.Format == kSurfaceColourFormat;
    EXPECT_TRUE(half || desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM) << desc.Format;
    quab2gpu::Transition(direct, colour, D3D12_RESOURCE_STATE_RENDER_TARGET,
                         D3D12_RESOURCE_STATE_COPY_SOURCE);
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    std::vector<uint8_t> bytes;
    EXPECT_HRESULT_SUCCEEDED(ReadTextureRows(device, queue, direct, fence.Get(), colour,
                                             desc.Format, picture.width, picture.height,
                                             half ? 8 : 4, &bytes,
                                             D3D12_RESOURCE_STATE_RENDER_TARGET));
    const size_t count = size_t{picture.width} * picture.height;
    picture.texels.assign(count, 0);
    if (bytes.size() < count * (half ? 8 : 4)) return picture;
    for (size_t i = 0; i < count; ++i) {
      if (!half) {
        std::memcpy(&picture.texels[i], bytes.data() + 4 * i, 4);
        continue;
      }
      uint32_t texel = 0;
      for (uint32_t c = 0; c < 4; ++c) {
        uint16_t h;
        std::memcpy(&h, bytes.data() + 8 * i + 2 * c, 2);
        texel |= Channel8(HalfToFloat(h)) << (8 * c);
      }
      picture.texels[i] = texel;
    }
    return picture;
  }

  D3D12_CPU_DESCRIPTOR_HANDLE ViewAt(uint32_t descriptor) const {
    quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
    D3D12_CPU_DESCRIPTOR_HANDLE handle = CpuHeapStart(objects.viewHeap.Get());
    handle.ptr += SIZE_T{descriptor} * objects.viewDescriptorSize;
    return handle;
  }

 private:
  // What the pipeline lookup's stand-in step answers.
  struct PipelineAnswer {
    ID3D12PipelineState* pipeline = nullptr;
    uint32_t generation = 1;
  };
  static PipelineAnswer& Lookup() {
    static PipelineAnswer answer;
    return answer;
  }
  struct TextureAnswer {
    ID3D12Resource* texture = nullptr;
    uint32_t calls = 0;
  };
  static TextureAnswer& Uploads() {
    static TextureAnswer answer;
    return answer;
  }

  std::vector<std::string> recorded_;

  DrawTestDevice() {
    device = quab2gpu::GetDevice();
    queue = quab2gpu::GetCommandQueue();
    quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
    objects.device = device;
    objects.queue = queue;
    // Started: the draw path does not run the start-up over these objects.
    quab2gpu::RendererGlobalValues().ready.store(true);
    quab2gpu::StoreOutputSize(kOutputWidth, kOutputHeight);
    if (!Check(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              IID_PPV_ARGS(&allocator)),
               "CreateCommandAllocator") ||
        !Check(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(),
                                         nullptr, IID_PPV_ARGS(&list)),
               "CreateCommandList") ||
        !Check(list->Close(), "Close") || !MakeHeaps() || !MakeTarget() || !MakeRing() ||
        !MakePipelines())
      return;
    tee = std::make_unique<TeeCommandList>(list.Get(), &observer);
    quab2gpu::CommandRecorder::Init(&recorder, tee.get(), true);
    state.recorder = &recorder;
    state.colourView = targetView.ptr;
    state.colourResource = target;
    context.recordingState = &state;
    context.registerFile = registers.get();
  }

  bool Check(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return true;
    char text[512];
    std::snprintf(text, sizeof text, "%s failed (%08lX)", what, static_cast<unsigned long>(hr));
    if (failure.empty()) failure = text;
    return false;
  }

  // The view heap laid out as the renderer's, every view the draw can reach a null 2D view, and
  // the texture descriptor table pointed at its texture area; the RTV and DSV heaps of the
  // EDRAM surfaces; the sampler heap with bank 0 of the static samplers' template.
  bool MakeHeaps() {
    quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
    D3D12_DESCRIPTOR_HEAP_DESC views = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                        quab2gpu::kViewHeapDescriptors,
                                        D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (!Check(device->CreateDescriptorHeap(&views, IID_PPV_ARGS(&objects.viewHeap)),
               "CreateDescriptorHeap(srv)"))
      return false;
    objects.viewDescriptorSize =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_SHADER_RESOURCE_VIEW_DESC null = {};
    null.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    null.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    null.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    null.Texture2D.MipLevels = 1;
    const uint32_t slotBase = quab2gpu::CurrentSlotIndex() * quab2gpu::kSlotViewDescriptors;
    for (uint32_t i = 0; i < 2; ++i)
      device->CreateShaderResourceView(nullptr, &null, ViewAt(slotBase + i));
    for (uint32_t i = 0; i < kTestTextureRange; ++i)
      device->CreateShaderResourceView(nullptr, &null, ViewAt(quab2gpu::kTextureAreaBase + i));
    quab2gpu::TextureDescriptors().SetTarget(device, ViewAt(quab2gpu::kTextureAreaBase),
                                             objects.viewDescriptorSize);

    D3D12_DESCRIPTOR_HEAP_DESC rtv = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV,
                                      quab2gpu::kSurfaceViewDescriptors,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    if (!Check(device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&objects.rtvHeap)),
               "CreateDescriptorHeap(rtv)"))
      return false;
    D3D12_DESCRIPTOR_HEAP_DESC dsv = {D3D12_DESCRIPTOR_HEAP_TYPE_DSV,
                                      quab2gpu::kSurfaceViewDescriptors,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    if (!Check(device->CreateDescriptorHeap(&dsv, IID_PPV_ARGS(&objects.dsvHeap)),
               "CreateDescriptorHeap(dsv)"))
      return false;

    D3D12_DESCRIPTOR_HEAP_DESC samplers = {D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER,
                                           quab2gpu::kSamplerHeapDescriptors,
                                           D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (!Check(device->CreateDescriptorHeap(&samplers, IID_PPV_ARGS(&samplerHeap)),
               "CreateDescriptorHeap(sampler)"))
      return false;
    // Bank 0 as the start-up fills it: the static samplers' template, unchanged.
    TestRootSignatureLayout lean(true);
    quab2gpu::StaticSamplersToTemplate(lean.layout.samplers, objects.samplerTemplate);
    objects.samplerHeap = samplerHeap;
    objects.samplerDescriptorSize =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    quab2gpu::CreateSamplerBank(0, -1);
    objects.samplerHeap = nullptr;
    return true;
  }

  bool MakeTarget() {
    const D3D12_HEAP_PROPERTIES heap = quab2gpu::HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = quab2gpu::Texture2DDesc(
        8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 1, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    if (!Check(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                               D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
                                               IID_PPV_ARGS(&target)),
               "CreateCommittedResource(target)"))
      return false;
    // The last view of the RTV heap: the EDRAM surfaces take theirs from the first on.
    targetView = CpuHeapStart(quab2gpu::RendererState().rtvHeap.Get());
    targetView.ptr += SIZE_T{quab2gpu::kSurfaceViewDescriptors - 1} *
                      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    device->CreateRenderTargetView(target.Get(), nullptr, targetView);
    return true;
  }

  // The current slot's upload ring, mapped for its life, and its part of the view heap.
  bool MakeRing() {
    if (!Check(CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, kDrawRingBytes, &ring), "ring")) return false;
    quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
    void* mapped = nullptr;
    const D3D12_RANGE none = {0, 0};
    if (!Check(ring->Map(0, &none, &mapped), "Map(ring)")) return false;
    slot.uploadRing = ring;
    slot.ringBase = static_cast<uint8_t*>(mapped);
    slot.ringSize = kDrawRingBytes;
    slot.ringUsed.store(0);
    slot.viewBase = quab2gpu::CurrentSlotIndex() * quab2gpu::kSlotViewDescriptors;
    return true;
  }

  // See PrepareDraws.
  void MakeShaders() {
    quab2gpu::Config& config = quab2gpu::GetConfig();
    config.cacheReadOnly = true;
    config.cacheDir = std::filesystem::temp_directory_path() / L"movra_draw_device_test_cache";
    movratest::ucode::ProgramBuilder builder;
    builder.Clause({.kind = quab2gpu::kCfExec}, {});
    const std::vector<uint32_t> words = builder.GuestWords();
    std::lock_guard lock(quab2gpu::ShaderLock());
    vertexShader = quab2gpu::GetShader(kTestVertexHash, words, false, true);
    pixelShader = quab2gpu::GetShader(kTestPixelHash, words, true, true);
    for (quab2gpu::CompiledShader* shader : {vertexShader, pixelShader}) {
      quab2gpu::TranslatedShader& translated = shader->translated;
      translated = {};
      translated.ok = true;
      translated.constantCount = 1;  // c0 only
      translated.constantMask[0] = 1;
      if (shader->isPixel) translated.textureSlotMask = 1u << kDrawTextureSlot;
      else translated.outputMask = 1;
      shader->state.store(1);
    }
    context.vertexMicrocode = words;
    context.pixelMicrocode = words;
    context.vertexHash = kTestVertexHash;
    context.pixelHash = kTestPixelHash;
  }

  // GetPipeline's steps: the system's, with the map's lookup answering every key with a ready
  // entry of the current layout's pipeline (a new entry for each lookup: the thread's map keeps
  // the pipeline, not the entry). The 2D upload's hook gives UseTexture's texture.
  void InstallSteps() {
    quab2gpu::PipelineLookupSteps steps = quab2gpu::SystemPipelineLookupSteps();
    steps.pipelineGeneration = [] { return Lookup().generation; };
    steps.findPipelineEntry = [](const quab2gpu::PipelineKey&) {
      auto entry = std::make_shared<quab2gpu::PipelineEntry>();
      entry->pipeline = Lookup().pipeline;
      entry->started.store(true);
      entry->state.store(Lookup().pipeline != nullptr ? 1 : 2);
      return entry;
    };
    quab2gpu::InstallPipelineLookupSteps(steps);
    quab2gpu::SetTexture2DUploadTestHook(
        [](quab2gpu::DrawContext&, const quab2gpu::TextureFetch&, uint32_t& dxgiFormat,
           uint8_t& swizzleInShader) -> ID3D12Resource* {
          TextureAnswer& answer = Uploads();
          ++answer.calls;
          if (answer.texture == nullptr) return nullptr;
          dxgiFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
          swizzleInShader = 0;
          return answer.texture;
        });
  }

  bool Compile(const std::string& text, const char* profile, ComPtr<ID3DBlob>* code) {
    ComPtr<ID3DBlob> errors;
    HRESULT hr = quab2gpu::CallD3DCompile(text.data(), text.size(), "draw_test.hlsl", nullptr,
                                          nullptr, "main", profile, 0, 0, code->GetAddressOf(),
                                          &errors);
    if (SUCCEEDED(hr)) return true;
    std::string what = std::string("D3DCompile(") + profile + ")";
    if (errors != nullptr)
      what += ": " + std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                 errors->GetBufferSize());
    return Check(hr, what.c_str());
  }

  // Pipelines for the EDRAM surfaces: their colour format, their depth format with depth and
  // stencil off, one sample, blending off.
  bool MakePipelines() {
    ComPtr<ID3DBlob> vertex;
    if (!Compile(kDrawTestVertexShader, "vs_5_0", &vertex)) return false;
    for (int lean = 0; lean < 2; ++lean) {
      ComPtr<ID3DBlob> pixel;
      if (!Compile(DrawTestPixelShader(lean != 0), "ps_5_0", &pixel)) return false;
      TestRootSignatureLayout layout(lean != 0);
      ComPtr<ID3DBlob> serialized;
      ComPtr<ID3DBlob> errors;
      if (!Check(D3D12SerializeRootSignature(&layout.layout.desc, D3D_ROOT_SIGNATURE_VERSION_1,
                                             &serialized, &errors),
                 "D3D12SerializeRootSignature") ||
          !Check(device->CreateRootSignature(0, serialized->GetBufferPointer(),
                                             serialized->GetBufferSize(),
                                             IID_PPV_ARGS(&rootSignatures[lean])),
                 "CreateRootSignature"))
        return false;
      D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
      desc.pRootSignature = rootSignatures[lean].Get();
      desc.VS = {vertex->GetBufferPointer(), vertex->GetBufferSize()};
      desc.PS = {pixel->GetBufferPointer(), pixel->GetBufferSize()};
      desc.BlendState.RenderTarget[0].SrcBlend = D3D12_BLEND_ONE;
      desc.BlendState.RenderTarget[0].DestBlend = D3D12_BLEND_ZERO;
      desc.BlendState.RenderTarget[0].BlendOp = D3D12_BLEND_OP_ADD;
      desc.BlendState.RenderTarget[0].SrcBlendAlpha = D3D12_BLEND_ONE;
      desc.BlendState.RenderTarget[0].DestBlendAlpha = D3D12_BLEND_ZERO;
      desc.BlendState.RenderTarget[0].BlendOpAlpha = D3D12_BLEND_OP_ADD;
      desc.BlendState.RenderTarget[0].LogicOp = D3D12_LOGIC_OP_NOOP;
      desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
      desc.SampleMask = 0xFFFFFFFFu;
      desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
      desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
      desc.RasterizerState.DepthClipEnable = TRUE;
      desc.DepthStencilState.DepthEnable = FALSE;
      desc.DepthStencilState.StencilEnable = FALSE;
      desc.DSVFormat = kSurfaceDepthFormat;
      desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
      desc.NumRenderTargets = 1;
      desc.RTVFormats[0] = kSurfaceColourFormat;
      desc.SampleDesc.Count = 1;
      if (!Check(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipelines[lean])),
                 "CreateGraphicsPipelineState"))
        return false;
    }
    return true;
  }

  HRESULT CreateBuffer(D3D12_HEAP_TYPE type, uint64_t bytes, ComPtr<ID3D12Resource>* buffer) {
    const D3D12_HEAP_PROPERTIES heap = quab2gpu::HeapProperties(type);
    const D3D12_RESOURCE_DESC desc = quab2gpu::BufferDesc(bytes);
    return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                           D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                           IID_PPV_ARGS(buffer->ReleaseAndGetAddressOf()));
  }

  // A default-heap texture filled through an upload buffer and a copy, left readable by the
  // pixel shader.
  ComPtr<ID3D12Resource> UploadTexture(const Texels& texels) {
    const uint32_t pitch = ReadbackRowPitch(kDrawTextureSize);
    ComPtr<ID3D12Resource> upload;
    if (!Check(CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, uint64_t{pitch} * kDrawTextureSize, &upload),
               "texture upload buffer"))
      return nullptr;
    uint8_t* mapped = nullptr;
    const D3D12_RANGE none = {0, 0};
    if (!Check(upload->Map(0, &none, reinterpret_cast<void**>(&mapped)), "Map(upload)"))
      return nullptr;
    for (uint32_t y = 0; y < kDrawTextureSize; ++y)
      std::memcpy(mapped + size_t{y} * pitch, texels.data() + y * kDrawTextureSize,
                  kDrawTextureSize * 4);
    upload->Unmap(0, nullptr);

    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = kDrawTextureSize;
    desc.Height = kDrawTextureSize;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    ComPtr<ID3D12Resource> texture;
    if (!Check(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                               D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                               IID_PPV_ARGS(&texture)),
               "CreateCommittedResource(texture)"))
      return nullptr;

    if (!Check(allocator->Reset(), "Reset(allocator)") ||
        !Check(list->Reset(allocator.Get(), nullptr), "Reset(list)"))
      return nullptr;
    D3D12_TEXTURE_COPY_LOCATION to = {texture.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    to.SubresourceIndex = 0;
    D3D12_TEXTURE_COPY_LOCATION from = {upload.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    from.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, kDrawTextureSize,
                                      kDrawTextureSize, 1, pitch};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    quab2gpu::Transition(list.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                         D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    if (!Check(list->Close(), "Close(upload)") || !ExecuteAndWait()) return nullptr;
    return texture;
  }

  // The closed list executed on the queue, and its end waited for.
  bool ExecuteAndWait() {
    ComPtr<ID3D12Fence> fence;
    if (!Check(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)), "CreateFence"))
      return false;
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    if (!Check(queue->Signal(fence.Get(), 1), "Signal")) return false;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    bool ok = Check(fence->SetEventOnCompletion(1, done), "SetEventOnCompletion") &&
              WaitForSingleObject(done, 10000) == WAIT_OBJECT_0;
    CloseHandle(done);
    return ok || Check(HRESULT_FROM_WIN32(WAIT_TIMEOUT), "wait");
  }
};

}  // namespace movratest
