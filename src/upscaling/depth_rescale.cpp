#include "upscaling/depth_rescale.h"

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/pipeline_desc.h"
#include "d3d12/resource_desc.h"
#include "edram/blit_pipelines.h"
#include "pipelines/shader_compilers.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// At this render scale and above the scene is taken as drawn at output size.
constexpr float kFullScale = 0.999f;
constexpr uint32_t kCopyViews = 2;      // depth plane, stencil plane
constexpr uint32_t kConstantWords = 6;  // scale, bit and four unused words of Blit
constexpr uint32_t kStencilBits = 8;
constexpr uint32_t kDepthPipeline = 0;

// Built by the first call that passes the step's conditions. Not locked: the scene step runs on
// the one thread that records the frame.
struct RescaleState {
  Switch off{"MOVRA_NO_DEPTH_RESCALE"};
  bool built = false;
  bool ready = false;
  bool scaledLogged = false;
  ComPtr<ID3D12PipelineState> pipelines[kDepthRescalePipelineCount];
  // Rests in COPY_DEST between frames; replaced when the surface's size or format changes.
  ComPtr<ID3D12Resource> copy;
};

RescaleState& State() {
  static RescaleState state;
  return state;
}

ComPtr<ID3DBlob> Compile(std::string_view text, const char* entry, const char* target) {
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  const HRESULT hr = CallD3DCompile(text.data(), text.size(), nullptr, nullptr, nullptr, entry,
                                    target, 0, 0, &code, &errors);
  if (FAILED(hr)) return nullptr;
  return code;
}

// No colour targets; the depth-stencil target is the surface's D32_FLOAT_S8X24_UINT view. Every
// pixel passes the stencil test and takes the reference in the bits the write mask lets through.
D3D12_GRAPHICS_PIPELINE_STATE_DESC RescaleDesc(ID3D12RootSignature* rootSignature, ID3DBlob* vs,
                                               ID3DBlob* ps) {
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = rootSignature;
  desc.VS = Bytecode(vs);
  desc.PS = Bytecode(ps);
  desc.SampleMask = 0xFFFFFFFFu;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 0;
  desc.DSVFormat = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
  desc.SampleDesc.Count = 1;
  D3D12_DEPTH_STENCIL_DESC& ds = desc.DepthStencilState;
  ds.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  ds.StencilEnable = TRUE;
  ds.StencilReadMask = 0xFF;
  ds.StencilWriteMask = 0xFF;
  const D3D12_DEPTH_STENCILOP_DESC face = {D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP,
                                           D3D12_STENCIL_OP_REPLACE,
                                           D3D12_COMPARISON_FUNC_ALWAYS};
  ds.FrontFace = face;
  ds.BackFace = face;
  return desc;
}

uint32_t ViewIndexOffset(uint32_t index) { return index * RendererState().viewDescriptorSize; }

// The copy's two planes as views at heap indices `first` and `first + 1`: depth as R32_FLOAT,
// stencil as the green channel of X32_G8X24_UINT.
void WriteCopyViews(ID3D12Resource* copy, uint32_t first) {
  RendererObjects& objects = RendererState();
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = 1;
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(objects.viewHeap.Get());
  at.ptr += ViewIndexOffset(first);
  view.Format = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
  objects.device->CreateShaderResourceView(copy, &view, at);
  at.ptr += objects.viewDescriptorSize;
  view.Format = DXGI_FORMAT_X32_TYPELESS_G8X24_UINT;
  view.Texture2D.PlaneSlice = 1;
  objects.device->CreateShaderResourceView(copy, &view, at);
}

// The copy for a surface of description `surface`: the kept one when its size and format match,
// else a new one (the old one to the slot's deferred releases). Null when it cannot be made.
ID3D12Resource* EnsureCopy(RescaleState& state, const D3D12_RESOURCE_DESC& surface) {
  if (state.copy != nullptr) {
    const D3D12_RESOURCE_DESC kept = ResourceDesc(state.copy.Get());
    if (kept.Width == surface.Width && kept.Height == surface.Height &&
        kept.Format == surface.Format)
      return state.copy.Get();
    DeferRelease(std::move(state.copy));
  }
  D3D12_RESOURCE_DESC desc = surface;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  ComPtr<ID3D12Resource> copy;
  if (FAILED(RendererState().device->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
          IID_PPV_ARGS(&copy))) ||
      copy == nullptr)
    return nullptr;
  CountResourceCreated("depth rescale copy");
  state.copy = std::move(copy);
  return state.copy.Get();
}

void AppendConstants(CommandRecorder& recorder, float s0, uint32_t bit) {
  uint32_t words[kConstantWords] = {};
  std::memcpy(&words[0], &s0, 4);
  words[1] = bit;
  recorder.Append(kOpRoot32, rec::Root32{kBlitConstantsParameter, kConstantWords, 0}, words,
                  sizeof words);
}

void AppendPipeline(CommandRecorder& recorder, ID3D12PipelineState* pipeline) {
  recorder.Append(kOpPipeline, rec::Pipeline{pipeline});
  recorder.lastPipeline = pipeline;  // what the draw trace hook reports
}

}  // namespace

bool CreateDepthRescalePipelines(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                 ID3D12PipelineState* pipelines[kDepthRescalePipelineCount]) {
  for (size_t i = 0; i < kDepthRescalePipelineCount; ++i) pipelines[i] = nullptr;
  const std::string_view text = DepthRescaleShaderText();
  const ComPtr<ID3DBlob> vs = Compile(text, "vs", "vs_5_0");
  const ComPtr<ID3DBlob> psDepth = vs ? Compile(text, "psDepth", "ps_5_0") : nullptr;
  const ComPtr<ID3DBlob> psStencil = psDepth ? Compile(text, "psStencil", "ps_5_0") : nullptr;
  if (psStencil == nullptr) return false;

  ComPtr<ID3D12PipelineState> made[kDepthRescalePipelineCount];
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
      RescaleDesc(rootSignature, vs.Get(), psDepth.Get());
  desc.DepthStencilState.DepthEnable = TRUE;
  desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
  bool ready = SUCCEEDED(device->CreateGraphicsPipelineState(
                   &desc, IID_PPV_ARGS(&made[kDepthPipeline]))) &&
               made[kDepthPipeline] != nullptr;
  // psStencil keeps a pixel by giving the depth just drawn there, which the EQUAL test passes,
  // and drops it with a depth that differs: Wine's compiler has no discard. Depth stays as drawn.
  for (uint32_t bit = 0; bit < kStencilBits && ready; ++bit) {
    desc = RescaleDesc(rootSignature, vs.Get(), psStencil.Get());
    desc.DepthStencilState.DepthEnable = TRUE;
    desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ZERO;
    desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_EQUAL;
    desc.DepthStencilState.StencilWriteMask = static_cast<UINT8>(1u << bit);
    ComPtr<ID3D12PipelineState>& pipeline = made[kDepthPipeline + 1 + bit];
    ready = SUCCEEDED(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline))) &&
            pipeline != nullptr;
  }
  if (!ready) return false;
  for (size_t i = 0; i < kDepthRescalePipelineCount; ++i) pipelines[i] = made[i].Detach();
  return true;
}

void RescaleSceneDepth(DrawContext& context, float s0) {
  RescaleState& state = State();
  RecordingState& list = CurrentRecordingState(context);
  ID3D12Resource* depth = list.depthResource.Get();
  // A render scale of 0 or less (or no number) is no scale to redraw by.
  if (!(s0 > 0.0f && s0 < kFullScale) || state.off.on || AntiAliasingLevel() > 1 ||
      depth == nullptr || CurrentFrameSlot().viewCount.load() + kCopyViews > kSlotViewDescriptors)
    return;

  if (!state.built) {
    state.built = true;
    ID3D12PipelineState* made[kDepthRescalePipelineCount];
    state.ready = CreateDepthRescalePipelines(RendererState().device, BlitRootSignature(), made);
    for (size_t i = 0; i < kDepthRescalePipelineCount; ++i) state.pipelines[i].Attach(made[i]);
    LogPrintf("renderer: scene depth rescale %s",
              state.ready ? "ready" : "unavailable (shader or pipeline failed)");
  }
  if (!state.ready) return;

  const D3D12_RESOURCE_DESC surface = ResourceDesc(depth);
  // The copy's views are single-sample views: a multisampled surface left over from an earlier
  // anti-aliasing level is no source for them.
  if (surface.SampleDesc.Count > 1) return;
  ID3D12Resource* copy = EnsureCopy(state, surface);
  if (copy == nullptr) return;
  // Taken before anything is recorded, so that a slot another thread filled meanwhile leaves
  // the surface and the copy as they were.
  uint32_t first = 0;
  if (!TakeSlotViews(kCopyViews, first)) return;

  CommandRecorder& recorder = *list.recorder;
  CommandRecorder::Barrier(context, depth, D3D12_RESOURCE_STATE_DEPTH_WRITE,
                           D3D12_RESOURCE_STATE_COPY_SOURCE);
  recorder.DirectList()->CopyResource(copy, depth);
  const D3D12_RESOURCE_BARRIER after[2] = {
      TransitionBarrier(depth, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_DEPTH_WRITE),
      TransitionBarrier(copy, D3D12_RESOURCE_STATE_COPY_DEST,
                        D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)};
  recorder.ResourceBarrier(2, after);
  WriteCopyViews(copy, first);

  const uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(OutputWidth(), surface.Width));
  const uint32_t h = std::min<uint32_t>(OutputHeight(), surface.Height);
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = {static_cast<SIZE_T>(list.depthView)};
  const D3D12_GPU_DESCRIPTOR_HANDLE views = {GpuHeapStart(RendererState().viewHeap.Get()).ptr +
                                             ViewIndexOffset(first)};

  // Depth from the copy, and the stencil cleared to 0, over the w x h area.
  recorder.OMSetRenderTargets(0, nullptr, false, &dsv);
  recorder.SetGraphicsRootSignature(BlitRootSignature());
  recorder.Append(kOpTable, rec::Table{kBlitTableParameter, views.ptr});
  recorder.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
  const D3D12_VIEWPORT viewport = {0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h),
                                   0.0f, 1.0f};
  recorder.Append(kOpViewport, rec::Count{1}, &viewport, sizeof viewport);
  const D3D12_RECT scissor = {0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
  recorder.Append(kOpScissor, rec::Count{1}, &scissor, sizeof scissor);
  AppendConstants(recorder, s0, 0);
  AppendPipeline(recorder, state.pipelines[kDepthPipeline].Get());
  recorder.Append(kOpStencilRef, rec::Value{0});
  recorder.DrawInstanced(3, 1, 0, 0);

  // Each stencil bit set where the source pixel has it.
  recorder.Append(kOpStencilRef, rec::Value{0xFF});
  for (uint32_t bit = 0; bit < kStencilBits; ++bit) {
    AppendConstants(recorder, s0, bit);
    AppendPipeline(recorder, state.pipelines[kDepthPipeline + 1 + bit].Get());
    recorder.DrawInstanced(3, 1, 0, 0);
  }

  CommandRecorder::Barrier(context, copy, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                           D3D12_RESOURCE_STATE_COPY_DEST);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = {static_cast<SIZE_T>(list.colourView)};
  recorder.OMSetRenderTargets(list.colourView != 0 ? 1 : 0, &rtv, false, &dsv);
  recorder.SetGraphicsRootSignature(RendererState().rootSignature.Get());
  CurrentDrawCache(context).Reset();

  if (!state.scaledLogged) {
    state.scaledLogged = true;
    LogPrintf("renderer: scene depth and stencil scaled up to %ux%u after the upscale (scene at "
              "%.0f%%)",
              w, h, static_cast<double>(s0) * 100.0);
  }
}

ID3D12Resource* DepthRescaleCopyTexture() { return State().copy.Get(); }

void ResetDepthRescaleForTest() {
  RescaleState& state = State();
  state.built = false;
  state.ready = false;
  state.scaledLogged = false;
  for (ComPtr<ID3D12PipelineState>& pipeline : state.pipelines) pipeline.Reset();
  state.copy.Reset();
}

}  // namespace quab2gpu
