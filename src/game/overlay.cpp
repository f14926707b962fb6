/*
 * Draws the game's recorded UI over a back buffer just before it is presented, through Direct3D 12
 * objects held in one process-wide state. DrawOverlay asks the game's callback, takes the
 * published recording, and under the device lock sets up the device objects and pipeline, frees
 * retired textures and replays the recording. Replay rotates through upload slots and marks each
 * submission with a rising fence value. That value tells when a slot's memory may be written again
 * and when a retired texture may be released. Texture retirement takes only its own lock, so
 * textures can go on other threads while a drawing is in progress.
 */
#include "game/overlay.h"

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_budget.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/pipeline_desc.h"
#include "d3d12/resource_desc.h"
#include "game/overlay_log_lines.h"
#include "game/overlay_recording.h"
#include "game/overlay_texts.h"
#include "pipelines/shader_compilers.h"

namespace quab2gpu {

namespace {

using Microsoft::WRL::ComPtr;

// One command allocator and one upload buffer per slot. With three, a present first has to wait
// for the GPU when the submission three presents back is still unfinished.
constexpr uint32_t kSlots = 3;
// Size of the shader-visible descriptor heap, and so the limit on textures on the GPU at once, the
// white one included. With no slot free, UploadTexture leaves a texture without a GPU copy and its
// draws use the white one.
constexpr uint32_t kTextureSlots = 512;
constexpr uint64_t kMinUploadBytes = 1048576;
constexpr uint64_t kBufferAlignment = 256;
// Direct3D 12 requires the offset of a texture's data in an upload buffer to be a multiple of 512,
// while its rows need a pitch that is a multiple of 256.
constexpr uint64_t kTextureAlignment = 512;

// Rounds up to the next multiple: with 256, 257 becomes 512, while 256 and 0 stay as they are. The
// alignment must not be zero.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct RetiredTexture {
  ID3D12Resource* resource;  // owned reference, may be null
  // Index in the texture heap, or -1 when there is none to give back.
  int32_t slot;
  // The entry may be freed once the overlay's fence has reached this value.
  uint64_t fenceValue;
};

struct UploadSlot {
  // Value signalled after the slot's latest submission. Zero means never submitted, which the
  // fence's initial value of 0 already satisfies, so a fresh slot never waits.
  uint64_t lastFenceValue = 0;
  ComPtr<ID3D12Resource> buffer;
  uint64_t size = 0;
};

// Never destroyed: textures may die in other objects' destructors while the process ends.
struct OverlayGpu {
  // Where both locks are needed this one is taken first and retireLock inside it. Keep that order,
  // or two threads can block each other.
  std::mutex deviceLock;  // everything below but the retire list
  // Stays set after a failed setup, so later presents give up at once instead of repeating it.
  bool setupTried = false;
  bool setupDone = false;
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12RootSignature> rootSignature;
  ComPtr<ID3D12PipelineState> pipeline;
  DXGI_FORMAT pipelineFormat = DXGI_FORMAT_UNKNOWN;
  ComPtr<ID3D12DescriptorHeap> textureHeap;
  ComPtr<ID3D12DescriptorHeap> targetHeap;
  uint32_t descriptorIncrement = 0;
  std::vector<int32_t> freeSlots;
  ComPtr<ID3D12CommandAllocator> allocators[kSlots];
  // A single list serves all slots, because a list may be reset as soon as it has been submitted.
  // Only the allocator behind it must wait for the GPU.
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HANDLE event = nullptr;
  UploadSlot slots[kSlots];
  uint32_t presentCounter = 0;
  std::shared_ptr<TextureData> white;
  uint32_t fenceWaitLimit = 1000;

  // Value the next submission will signal. It starts at 1 because the fence starts at 0, and is
  // atomic because RetireOverlayTexture reads it without the device lock.
  std::atomic<uint64_t> nextFenceValue{1};

  std::mutex retireLock;
  std::vector<RetiredTexture> retired;
};

OverlayGpu& Gpu() {
  static OverlayGpu* gpu = new OverlayGpu;
  return *gpu;
}

// Succeeds only with both a good result and a code blob. The log shows the compiler's text, or "?"
// when it gave none.
bool Compile(const char* entry, const char* target, ComPtr<ID3DBlob>* code) {
  const std::string_view text = OverlayShaderText();
  ComPtr<ID3DBlob> errors;
  HRESULT hr = CallD3DCompile(text.data(), text.size(), "tq5_overlay", nullptr, nullptr, entry,
                              target, 0x8000, 0, code->ReleaseAndGetAddressOf(), &errors);
  if (SUCCEEDED(hr) && *code) return true;
  std::string message = "?";
  // The length is bounded by the blob's size, so text without a terminating zero is not read past
  // its end.
  if (errors && errors->GetBufferSize() != 0)
    message.assign(static_cast<const char*>(errors->GetBufferPointer()),
                   strnlen(static_cast<const char*>(errors->GetBufferPointer()),
                           errors->GetBufferSize()));
  CORE_LOG_ERROR("overlay: {} failed to compile: {}", entry, message);
  return false;
}

// The parameter order is a contract with Replay: index 0 holds the four projection constants for
// the vertex shader, index 1 the table with the one texture for the pixel shader. The sampler is
// static, so no sampler heap has to be bound.
bool CreateRootSignature(OverlayGpu& gpu) {
  D3D12_DESCRIPTOR_RANGE range{};
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  range.NumDescriptors = 1;
  range.BaseShaderRegister = 0;
  range.RegisterSpace = 0;
  range.OffsetInDescriptorsFromTableStart = 0;
  D3D12_ROOT_PARAMETER parameters[2]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants.ShaderRegister = 0;
  parameters[0].Constants.Num32BitValues = 4;
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable.NumDescriptorRanges = 1;
  parameters[1].DescriptorTable.pDescriptorRanges = &range;
  parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = D3D12_FLOAT32_MAX;
  sampler.ShaderRegister = 0;
  sampler.RegisterSpace = 0;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = 2;
  desc.pParameters = parameters;
  desc.NumStaticSamplers = 1;
  desc.pStaticSamplers = &sampler;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
  ComPtr<ID3DBlob> blob;
  ComPtr<ID3DBlob> errors;
  HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
  if (SUCCEEDED(hr))
    hr = gpu.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                         IID_PPV_ARGS(&gpu.rootSignature));
  if (FAILED(hr)) {
    CORE_LOG_ERROR("overlay: root signature failed");
    return false;
  }
  return true;
}

// Runs its steps once, on the device that owns the first back buffer seen. Every early return
// after setupTried is set makes the failure permanent for the process.
bool InitGpu(OverlayGpu& gpu, ID3D12Resource* backBuffer) {
  if (gpu.setupDone) return true;
  if (gpu.setupTried) return false;
  gpu.setupTried = true;
  if (FAILED(backBuffer->GetDevice(IID_PPV_ARGS(&gpu.device)))) return false;
  if (!CreateRootSignature(gpu)) return false;
  D3D12_DESCRIPTOR_HEAP_DESC heap{};
  heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap.NumDescriptors = kTextureSlots;
  heap.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  if (FAILED(gpu.device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&gpu.textureHeap)))) return false;
  heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  heap.NumDescriptors = 1;
  heap.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  if (FAILED(gpu.device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&gpu.targetHeap)))) return false;
  gpu.descriptorIncrement =
      gpu.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  gpu.freeSlots.clear();
  // Pushed from 511 down to 0, so that taking from the back hands out slot 0 first.
  for (int32_t slot = kTextureSlots - 1; slot >= 0; --slot) gpu.freeSlots.push_back(slot);
  for (auto& allocator : gpu.allocators)
    if (FAILED(gpu.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                  IID_PPV_ARGS(&allocator))))
      return false;
  // A new command list is open for recording, but PrepareSlot's Reset needs a closed one, so it is
  // closed here.
  if (FAILED(gpu.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           gpu.allocators[0].Get(), nullptr,
                                           IID_PPV_ARGS(&gpu.list))) ||
      FAILED(gpu.list->Close()))
    return false;
  if (FAILED(gpu.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&gpu.fence))))
    return false;
  // Auto-reset, so each wait that succeeds also clears it for the next one.
  gpu.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!gpu.event) return false;
  gpu.white = std::make_shared<TextureData>();
  gpu.white->width = 1;
  gpu.white->height = 1;
  // One opaque white texel, four bytes of 0xFF. It reaches the GPU in Replay like any other
  // texture, since no command list is being recorded here.
  gpu.white->pixels.assign(4, 0xFF);
  gpu.setupTried = false;
  gpu.setupDone = true;
  CORE_LOG_INFO("overlay: Movra UI overlay ready");
  return true;
}

// A pipeline is bound to its render target format, so it is rebuilt when the back buffer's format
// changes. After a failed creation the pipeline is null, so the next present tries again whatever
// format was noted.
bool EnsurePso(OverlayGpu& gpu, DXGI_FORMAT format) {
  if (gpu.pipeline && gpu.pipelineFormat == format) return true;
  ComPtr<ID3DBlob> vs;
  ComPtr<ID3DBlob> ps;
  if (!Compile("vs_main", "vs_5_0", &vs) || !Compile("ps_main", "ps_5_0", &ps)) return false;
  // Position at byte 0, texture coordinates at 8 and colour at 16, so a vertex takes 20 bytes. The
  // recorded vertices and the stride kOverlayVertexBytes must agree with this.
  const D3D12_INPUT_ELEMENT_DESC layout[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
       0},
  };
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = AlphaBlendedTrianglePassDesc(
      gpu.rootSignature.Get(), Bytecode(vs.Get()), Bytecode(ps.Get()), format);
  desc.InputLayout = {layout, 3};
  gpu.pipeline.Reset();
  if (FAILED(gpu.device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&gpu.pipeline)))) {
    gpu.pipeline.Reset();
    CORE_LOG_ERROR("overlay: pipeline for format {} failed", int(format));
    return false;
  }
  gpu.pipelineFormat = format;
  return true;
}

// Holds the device lock.
void ReleaseRetiredTextures(OverlayGpu& gpu) {
  // Read once before the list is walked. Submissions that finish meanwhile are picked up at the
  // next present.
  const uint64_t completed = gpu.fence->GetCompletedValue();
  std::vector<ID3D12Resource*> released;
  {
    std::lock_guard<std::mutex> guard(gpu.retireLock);
    auto kept = gpu.retired.begin();
    // Compacts in place: entries still in use move forward over the freed ones and the leftover
    // tail is erased. Slots return to the free list only here, because the GPU reads descriptors
    // while it executes and a slot reused too early would change a draw already submitted.
    for (RetiredTexture& entry : gpu.retired) {
      if (entry.fenceValue <= completed) {
        if (entry.slot != -1) gpu.freeSlots.push_back(entry.slot);
        released.push_back(entry.resource);
      } else {
        *kept++ = entry;
      }
    }
    gpu.retired.erase(kept, gpu.retired.end());
  }
  // Released after retireLock is dropped, so threads that retire textures do not wait for it.
  for (ID3D12Resource* resource : released)
    if (resource) resource->Release();
}

// Upper bound of the bytes Replay will place. The 4096 covers the white texture, and each 512
// covers alignment padding. One batch with 80 vertex bytes, 6 indices and a new 100 x 50 texture
// gives 4096 + 80 + 12 + 512 + 50 * 512 + 512 = 30812. A new texture used by several draws is
// counted for each, which only makes the bound larger.
uint64_t UploadNeed(const Recording& recording) {
  uint64_t need = 4096;
  for (const RecordedBatch& batch : recording.batches) {
    need += batch.vertices.size() + batch.indices.size() * sizeof(uint16_t) + 512;
    for (const RecordedDraw& draw : batch.draws)
      if (draw.texture && !draw.texture->resource)
        need += uint64_t(draw.texture->height) * AlignUp(uint64_t(draw.texture->width) * 4, 256) +
                512;
  }
  return need;
}

// Copies the pixels into the mapped buffer at `offset`, records the copy to a new GPU texture and
// gives it a descriptor. A texture that already has a resource returns at once, so repeated draws
// and later presents cost nothing. Each early return leaves the texture without a resource, so a
// later draw can try again.
void UploadTexture(OverlayGpu& gpu, TextureData& texture, uint64_t& offset, uint8_t* mapped,
                   ID3D12Resource* buffer, uint64_t size) {
  if (texture.resource || gpu.freeSlots.empty()) return;
  // Rows in the buffer are padded, while the source rows are tight: a width of 100 has 400 bytes
  // per row at a pitch of 512.
  const uint64_t pitch = AlignUp(uint64_t(texture.width) * 4, 256);
  offset = AlignUp(offset, kTextureAlignment);
  const uint64_t bytes = pitch * texture.height;
  if (offset + bytes > size) return;
  // Keeps the row copies below from reading past the end of the pixels.
  if (texture.pixels.size() < size_t(texture.width) * texture.height * 4) return;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc =
      Texture2DDesc(texture.width, texture.height, DXGI_FORMAT_R8G8B8A8_UNORM);
  ID3D12Resource* resource = nullptr;
  if (FAILED(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                 D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                 IID_PPV_ARGS(&resource))))
    return;
  const size_t rowBytes = size_t(texture.width) * 4;
  for (uint32_t row = 0; row < texture.height; ++row)
    std::memcpy(mapped + offset + row * pitch, texture.pixels.data() + row * rowBytes, rowBytes);
  D3D12_TEXTURE_COPY_LOCATION from{buffer, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  from.PlacedFootprint.Offset = offset;
  from.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, texture.width, texture.height, 1,
                                    uint32_t(pitch)};
  D3D12_TEXTURE_COPY_LOCATION to{resource, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  to.SubresourceIndex = 0;
  gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  Transition(gpu.list.Get(), resource, D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  offset += bytes;
  const int32_t slot = gpu.freeSlots.back();
  gpu.freeSlots.pop_back();
  D3D12_CPU_DESCRIPTOR_HANDLE handle = CpuHeapStart(gpu.textureHeap.Get());
  handle.ptr += size_t(slot) * gpu.descriptorIncrement;
  gpu.device->CreateShaderResourceView(resource, nullptr, handle);
  // The reference from creation passes to the texture. It comes back through RetireOverlayTexture,
  // and ReleaseRetiredTextures drops it.
  texture.resource = resource;
  texture.descriptorSlot = slot;
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<uint8_t>().swap(texture.pixels);
}

// Holds the device lock. False when this present draws nothing.
bool PrepareSlot(OverlayGpu& gpu, UploadSlot& slot, uint32_t slotIndex, uint64_t need,
                 uint8_t** mapped) {
  if (gpu.fence->GetCompletedValue() < slot.lastFenceValue) {
    // The fence is read again after the wait, whatever the wait returned. It can time out, and the
    // event is shared by all slots, so a signal left over from an earlier timeout can end it
    // early.
    if (SUCCEEDED(gpu.fence->SetEventOnCompletion(slot.lastFenceValue, gpu.event)))
      WaitForSingleObject(gpu.event, gpu.fenceWaitLimit);
    // The slot's allocator and upload buffer may still be read by the GPU: leave both alone and
    // draw nothing at this present.
    if (gpu.fence->GetCompletedValue() < slot.lastFenceValue) {
      static LogBudget timeouts;
      if (timeouts.Take(8))
        CORE_LOG_WARN("overlay: submission {} not done after {} ms: not drawn at this present",
                      slot.lastFenceValue, gpu.fenceWaitLimit);
      return false;
    }
  }
  // The buffer may be replaced because the fence has shown the GPU is done with it. Doubling the
  // need avoids a new buffer for each small growth: a need of 700000 bytes makes 1400000, and
  // 30812 makes the minimum of 1048576. After a failure the size of 0 forces a new attempt at the
  // slot's next turn.
  if (slot.size < need) {
    slot.buffer.Reset();
    const uint64_t bytes = std::max<uint64_t>(2 * need, kMinUploadBytes);
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC desc = BufferDesc(bytes);
    if (FAILED(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                   D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                   IID_PPV_ARGS(&slot.buffer)))) {
      slot.buffer.Reset();
      slot.size = 0;
      return false;
    }
    slot.size = bytes;
  }
  // An empty read range tells the driver that the CPU will only write.
  const D3D12_RANGE none{0, 0};
  if (FAILED(slot.buffer->Map(0, &none, reinterpret_cast<void**>(mapped)))) return false;
  if (FAILED(gpu.allocators[slotIndex]->Reset()) ||
      FAILED(gpu.list->Reset(gpu.allocators[slotIndex].Get(), nullptr))) {
    slot.buffer->Unmap(0, nullptr);
    return false;
  }
  return true;
}

void Replay(OverlayGpu& gpu, ID3D12CommandQueue* queue, ID3D12Resource* backBuffer,
            uint32_t width, uint32_t height, const Recording& recording) {
  const uint32_t slotIndex = gpu.presentCounter % kSlots;
  // Advanced even when the slot turns out to be busy, so the next present tries another slot.
  ++gpu.presentCounter;
  UploadSlot& slot = gpu.slots[slotIndex];
  uint8_t* mapped = nullptr;
  if (!PrepareSlot(gpu, slot, slotIndex, UploadNeed(recording), &mapped)) return;
  ID3D12Resource* upload = slot.buffer.Get();
  const D3D12_GPU_VIRTUAL_ADDRESS base = upload->GetGPUVirtualAddress();
  ID3D12GraphicsCommandList* list = gpu.list.Get();
  uint64_t offset = 0;
  // Goes first, so the recording's textures cannot take its descriptor slot or buffer space.
  if (!gpu.white->resource) UploadTexture(gpu, *gpu.white, offset, mapped, upload, slot.size);
  for (const RecordedBatch& batch : recording.batches)
    for (const RecordedDraw& draw : batch.draws)
      if (draw.texture) UploadTexture(gpu, *draw.texture, offset, mapped, upload, slot.size);

  Transition(list, backBuffer, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const D3D12_CPU_DESCRIPTOR_HANDLE target = CpuHeapStart(gpu.targetHeap.Get());
  // The heap's single descriptor is rewritten at every present. That works because
  // OMSetRenderTargets reads it while recording, unlike the texture descriptors.
  gpu.device->CreateRenderTargetView(backBuffer, nullptr, target);
  list->OMSetRenderTargets(1, &target, FALSE, nullptr);
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  list->RSSetViewports(1, &viewport);
  list->SetGraphicsRootSignature(gpu.rootSignature.Get());
  ID3D12DescriptorHeap* heaps[] = {gpu.textureHeap.Get()};
  list->SetDescriptorHeaps(1, heaps);
  list->SetPipelineState(gpu.pipeline.Get());
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  // Two scales and two offsets. For a drawing area of 1280 x 720, x * 2 / 1280 - 1 takes 0..1280
  // to -1..1, and y * -2 / 720 + 1 takes 0..720 to 1..-1, so y points down. DrawOverlay has
  // already refused sizes that are not above zero.
  const float ortho[4] = {2.0f / recording.drawWidth, -2.0f / recording.drawHeight, -1.0f, 1.0f};
  list->SetGraphicsRoot32BitConstants(0, 4, ortho, 0);
  // Scissors are recorded in capture units and need this scale, whereas vertices are in drawing
  // units and go through the constants above.
  const float sx = float(width) / float(recording.captureWidth);
  const float sy = float(height) / float(recording.captureHeight);
  const D3D12_GPU_DESCRIPTOR_HANDLE heapStart = GpuHeapStart(gpu.textureHeap.Get());

  for (const RecordedBatch& batch : recording.batches) {
    if (batch.vertices.empty() || batch.draws.empty()) continue;
    const uint64_t vertexBytes = batch.vertices.size();
    const uint64_t indexBytes = batch.indices.size() * sizeof(uint16_t);
    offset = AlignUp(offset, kBufferAlignment);
    // The extra 256 covers the padding between vertices and indices. A batch that does not fit
    // ends the loop, and the batches before it are still drawn.
    if (offset + vertexBytes + indexBytes + 256 > slot.size) break;
    std::memcpy(mapped + offset, batch.vertices.data(), vertexBytes);
    const D3D12_VERTEX_BUFFER_VIEW vertices{base + offset, uint32_t(vertexBytes),
                                            kOverlayVertexBytes};
    offset = AlignUp(offset + vertexBytes, kBufferAlignment);
    std::memcpy(mapped + offset, batch.indices.data(), indexBytes);
    const D3D12_INDEX_BUFFER_VIEW indices{base + offset, uint32_t(indexBytes),
                                          DXGI_FORMAT_R16_UINT};
    offset += indexBytes;
    list->IASetVertexBuffers(0, 1, &vertices);
    list->IASetIndexBuffer(&indices);
    for (const RecordedDraw& draw : batch.draws) {
      // Draws without a texture, or whose texture got no GPU copy, use the white one, so a single
      // pipeline serves them all.
      const TextureData* texture =
          draw.texture && draw.texture->resource ? draw.texture.get() : gpu.white.get();
      if (!texture->resource) continue;
      const OverlayScissor scaled = ScaleOverlayScissor(
          draw.scissorX, draw.scissorY, draw.scissorWidth, draw.scissorHeight, sx, sy, width, height);
      const D3D12_RECT scissor{scaled.left, scaled.top, scaled.right, scaled.bottom};
      list->RSSetScissorRects(1, &scissor);
      D3D12_GPU_DESCRIPTOR_HANDLE handle = heapStart;
      handle.ptr += uint64_t(texture->descriptorSlot) * gpu.descriptorIncrement;
      list->SetGraphicsRootDescriptorTable(1, handle);
      list->DrawIndexedInstanced(draw.indexCount, 1, draw.firstIndex, draw.baseVertex, 0);
    }
  }

  upload->Unmap(0, nullptr);
  Transition(list, backBuffer, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
  if (FAILED(list->Close())) return;
  ID3D12CommandList* lists[] = {list};
  // The signal is queued after the list on the same queue, so the fence reaches the value only
  // when the GPU has finished the list. The slot remembers it for its next turn.
  queue->ExecuteCommandLists(1, lists);
  const uint64_t value = gpu.nextFenceValue.fetch_add(1);
  slot.lastFenceValue = value;
  queue->Signal(gpu.fence.Get(), value);
}

}  // namespace

OverlayScissor ScaleOverlayScissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                   float scaleX, float scaleY, uint32_t targetWidth,
                                   uint32_t targetHeight) {
  // Computed in float and clamped before conversion: a float outside int's range has no value.
  auto edge = [](float value, uint32_t limit) {
    // Written as a negated comparison so that NaN also becomes 0.
    if (!(value > 0.0f)) return int32_t(0);
    if (value >= float(limit)) return int32_t(limit);
    return int32_t(value);
  };
  OverlayScissor out;
  out.left = edge(float(x) * scaleX, targetWidth);
  out.top = edge(float(y) * scaleY, targetHeight);
  out.right = edge((float(x) + float(width)) * scaleX + 0.5f, targetWidth);
  out.bottom = edge((float(y) + float(height)) * scaleY + 0.5f, targetHeight);
  return out;
}

// Submissions already made have smaller values, and one still being recorded will signal this
// value or a later one, so waiting for it covers both. If 6 was the last submitted, the entry gets
// 7 and stays listed until a later drawing finds 7 completed. It must not take the device lock, or
// retiring would wait for a whole drawing.
void RetireOverlayTexture(ID3D12Resource* resource, int32_t slot) {
  OverlayGpu& gpu = Gpu();
  const uint64_t value = gpu.nextFenceValue.load();
  std::lock_guard<std::mutex> guard(gpu.retireLock);
  gpu.retired.push_back({resource, slot, value});
}

void DrawOverlay(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer) {
  if (!queue || !backBuffer) return;
  const D3D12_RESOURCE_DESC desc = ResourceDesc(backBuffer);
  const uint32_t width = uint32_t(desc.Width);
  const uint32_t height = desc.Height;
  const OverlayCallback callback = CurrentOverlayCallback();
  // Called before the device lock is taken, so the callback may run long or use the functions
  // below that take it. When there is no callback or it returns false, the published recording is
  // dropped, so an old one is not shown later.
  if (!callback.fn || !callback.fn(callback.user, width, height)) {
    DropPublishedRecording();
    return;
  }
  std::shared_ptr<const Recording> recording = PublishedRecording();
  // The sizes are divisors in Replay, and the negated comparisons also refuse NaN.
  if (!recording || recording->batches.empty() || recording->captureWidth == 0 ||
      recording->captureHeight == 0 || !(recording->drawWidth > 0.0f) ||
      !(recording->drawHeight > 0.0f) || width == 0 || height == 0)
    return;
  {
    OverlayGpu& gpu = Gpu();
    std::lock_guard<std::mutex> guard(gpu.deviceLock);
    if (!InitGpu(gpu, backBuffer) || !EnsurePso(gpu, desc.Format)) return;
    ReleaseRetiredTextures(gpu);
    Replay(gpu, queue, backBuffer, width, height, *recording);
  }
  // The copy goes after the device lock: it may hold the last references of textures.
  recording.reset();
}

// Waits for a drawing in progress, as that holds the device lock. With 0 a busy slot is checked
// without waiting.
void SetOverlayFenceWaitLimit(uint32_t milliseconds) {
  OverlayGpu& gpu = Gpu();
  std::lock_guard<std::mutex> guard(gpu.deviceLock);
  gpu.fenceWaitLimit = milliseconds;
}

size_t OverlayRetiredTextures() {
  OverlayGpu& gpu = Gpu();
  std::lock_guard<std::mutex> guard(gpu.retireLock);
  return gpu.retired.size();
}

size_t OverlayFreeTextureSlots() {
  OverlayGpu& gpu = Gpu();
  std::lock_guard<std::mutex> guard(gpu.deviceLock);
  // The free list is filled during setup, so before setup has succeeded the answer is 0.
  return gpu.setupDone ? gpu.freeSlots.size() : 0;
}

}  // namespace quab2gpu
