// The renderer's start-up and its process-wide objects. The renderer starts at the first draw,
// resolve or occlusion query (InitRenderer) and fills the entries of
// command_processor/renderer_entries.h, through which the draw and frame-end fronts reach it.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "command_processor/renderer_entries.h"
#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_key.h"
#include "platform/clock.h"
#include "platform/reader_writer_lock.h"
#include "renderer/root_signatures.h"

namespace quab2gpu {

struct CommandRecorder;

constexpr uint32_t kViewHeapDescriptors = 90112;  // three slot areas, then the texture area
constexpr uint32_t kNullView2D = kTextureAreaBase;
constexpr uint32_t kNullViewCube = kTextureAreaBase + 1;
constexpr uint32_t kNullView3D = kTextureAreaBase + 2;
constexpr uint32_t kSamplerHeapDescriptors = 32;  // four banks of eight
constexpr uint32_t kSurfaceViewDescriptors = 64;  // each of the RTV and DSV heaps

// The pipeline library and the bytes it was opened from, which it reads for its whole life; the
// session library that may replace it; what its saves to "pipelines.bin" need.
struct PipelineLibraryState {
  std::vector<uint8_t> loadedBytes;  // kept also after a compaction replaced the library
  Microsoft::WRL::ComPtr<ID3D12PipelineLibrary> library;
  Microsoft::WRL::ComPtr<ID3D12PipelineLibrary> session;  // empty library for compaction
  // Shared around every load from and store into either library; exclusive while the library
  // or the session library is swapped, dropped or serialized. Never held while another lock
  // is taken.
  ReaderWriterLock libraryLock;
  std::atomic<int32_t> libraryChanges{0};         // stores and compactions since the last save
  std::atomic<uint64_t> sessionPipelineCount{0};  // pipelines stored into the session library
  std::mutex saveLock;                            // one save at a time; before libraryLock
  std::atomic<int64_t> lastSaveNs{NowNs()};       // when the last background save started
  std::atomic<bool> saving{false};                // a background save thread runs
};

// Made by InitRenderer; each lives until the process ends unless its user replaces it (the
// read-back buffer and the rings at a size change, the library by compaction).
struct RendererObjects {
  ID3D12Device* device = nullptr;       // the presenter's; not AddRef'ed
  ID3D12CommandQueue* queue = nullptr;  // the presenter's direct queue
  Microsoft::WRL::ComPtr<ID3D12RootSignature> rootSignature;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> motionRootSignature;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> samplerHeap;  // lean fetch only
  uint32_t samplerDescriptorSize = 0;
  D3D12_SAMPLER_DESC samplerTemplate[kStaticSamplerCount] = {};
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> viewHeap;
  uint32_t viewDescriptorSize = 0;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> stagingViewHeap;
  PipelineLibraryState pipelineLibrary;
  std::vector<PipelineKey> rebuildList;  // the manifest's pipelines, read by the precompile
  std::atomic<uint32_t> rebuildCount{0};
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> rtvHeap;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> dsvHeap;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> blitRtvHeap;
  Microsoft::WRL::ComPtr<ID3D12Resource> outputReadback;  // read-back heap, COPY_DEST
  uint64_t uploadRingSize = 0;                            // bytes, each slot's at start
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> mainList;
  Microsoft::WRL::ComPtr<ID3D12Fence> frameFence;
  HANDLE fenceEvent = nullptr;  // auto-reset
};

// Any thread; the objects exist (empty) from load on.
RendererObjects& RendererState();


// Drawing thread (the first draw, resolve or occlusion query), only while RendererReady() is
// false. Makes every renderer object and sets the ready flag, or ends the process.
void InitRenderer();

// Any thread, no lock.
bool RendererReady();

// Any thread. The output size in pixels, filled from the presenter on first use.
uint32_t OutputWidth();
uint32_t OutputHeight();
// Frame begin, when the output size changes.
void StoreOutputSize(uint32_t width, uint32_t height);

// The renderer's entries for the wiring.
RendererEntries RendererEntryTable();

// The parts of the start-up that decide sizes and contents, for tests.

// Megabytes of each upload ring: MOVRA_RING_MB's text (null: unset) by atoi, else the
// configured size when not 0, both clamped to 16-2048 as unsigned numbers; else 128 with the
// guest-memory buffer (384 with MOVRA_NO_DIRECT_FETCH), 384 without.
uint32_t UploadRingMegabytes(const char* ringMbText, uint32_t configuredMb, bool guestBuffer,
                             bool noDirectFetch);

// Row pitch (width × 4 rounded up to 256) and size of the output read-back buffer.
uint32_t ReadbackRowPitch(uint32_t width);
uint64_t ReadbackSize(uint32_t width, uint32_t height);

// Start-up step of the pipeline library, for a device that may lack ID3D12Device1 (then nothing
// happens and nothing is logged): opens `file`'s bytes as the library, else an empty library,
// and with a non-empty file and without `noCompact` also an empty session library.
void OpenPipelineLibrary(ID3D12Device* device, const std::filesystem::path& file, bool noCompact,
                         PipelineLibraryState& state);

}  // namespace quab2gpu
