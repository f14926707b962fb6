/*
 * Builds the D3D12 renderer in one pass and hands out the objects, sizes and function table
 * through which other code reaches it. InitRenderer takes the presenter's device and queue, runs
 * the Make helpers in a fixed order over the single RendererObjects, and sets the ready flag last.
 * A failed creation goes through Check or Fatal, while the debug hooks and the pipeline library
 * may be absent. The output size sits in a cache of its own, which can be filled or stored before
 * the start-up has run.
 */
#include "renderer/renderer.h"

#include <cstdlib>
#include <fstream>

#include "common/config.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/switches.h"
#include "edram/blit_pipelines.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_files.h"
#include "pipelines/shader_scan.h"
#include "pipelines/warmup.h"
#include "presenter/device.h"
#include "presenter/present.h"
#include "presenter/presenter.h"
#include "renderer/submission.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/draw_pieces.h"
#include "renderer/draw_path.h"
#include "renderer/frame_slot.h"
#include "renderer/occlusion_queries.h"
#include "renderer/perf_report.h"
#include "renderer/renderer_globals.h"
#include "translator/shader_translator.h"
#include "uploads/guest_heap.h"
#include "uploads/sampler_bank.h"
#include "uploads/texture_descriptors.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// The renderer's one static initialiser: its switches and first values exist before any
// export is called.
[[maybe_unused]] const bool kGlobalsAtLoad = (InitRendererGlobals(), true);

// Zero means not filled yet. The two numbers are separate atomics, so a reader on another thread
// can briefly pair a new width with the old height.
struct OutputSizeCache {
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
};

OutputSizeCache& OutputCache() {
  static OutputSizeCache cache;
  return cache;
}

// Stores both dimensions whichever one was missing. If the presenter reports 0, the cache still
// counts as unfilled and the next reader asks again.
void FillOutputSize() {
  uint32_t width = 0;
  uint32_t height = 0;
  GetOutputSize(&width, &height);
  StoreOutputSize(width, height);
}


// Callers use the created object straight after this, so they rely on RendererCreationFailed not
// returning.
void Check(HRESULT hr, const char* call) {
  if (FAILED(hr)) RendererCreationFailed(call, hr);
}

// D3D12 allows shader visibility only for view and sampler heaps, so RTV and DSV heaps must pass
// false. `call` is the name reported when the creation fails.
ComPtr<ID3D12DescriptorHeap> MakeHeap(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type,
                                      uint32_t count, bool shaderVisible, const char* call) {
  D3D12_DESCRIPTOR_HEAP_DESC desc = {};
  desc.Type = type;
  desc.NumDescriptors = count;
  desc.Flags = shaderVisible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE
                             : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  desc.NodeMask = 0;
  ComPtr<ID3D12DescriptorHeap> heap;
  Check(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap)), call);
  return heap;
}

// Serialises the layout and makes the root signature; a layout that does not serialise is a
// fault of this code, not of the device, so it skips the device report.
void MakeRootSignature(ID3D12Device* device, const RootSignatureLayout& layout,
                       const char* serialiseFormat, const char* call,
                       ComPtr<ID3D12RootSignature>& out) {
  ComPtr<ID3DBlob> blob;
  ComPtr<ID3DBlob> error;
  const HRESULT serialised =
      D3D12SerializeRootSignature(&layout.desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error);
  if (FAILED(serialised)) {
    // Serialisation can fail without giving a message blob. The text belongs to `error`, so it is
    // used before that pointer goes out of scope.
    const char* text = error ? static_cast<const char*>(error->GetBufferPointer()) : "?";
    Fatal(serialiseFormat, text);
  }
  out.Reset();
  Check(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                    IID_PPV_ARGS(&out)),
        call);
}

// The debug layer's hooks, when it is there; none of them is needed to start.
void HookDebugLayer(ID3D12Device* device) {
  if (LoadSwitches().d3d12Debug) InstallDrawHook(DrawCheck);
  if (EnvironmentSet("MOVRA_D3D12_DEBUG")) {
    ComPtr<ID3D12InfoQueue> infoQueue;
    // The query succeeds only with the debug layer active; otherwise the break settings are left
    // alone. With breaking off, messages are still queued but do not halt the process.
    if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&infoQueue)))) {
      infoQueue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_CORRUPTION, FALSE);
      infoQueue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_ERROR, FALSE);
      infoQueue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_WARNING, FALSE);
    }
  }
  if (EnvironmentSet("MOVRA_D3D12_STACKS")) {
    ComPtr<ID3D12InfoQueue1> infoQueue;
    if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&infoQueue)))) {
      DWORD cookie = 0;  // never unregistered
      infoQueue->RegisterMessageCallback(D3D12MessageCallback, D3D12_MESSAGE_CALLBACK_FLAG_NONE,
                                         nullptr, &cookie);
    } else {
      LogPrintf("renderer: no ID3D12InfoQueue1 (MOVRA_D3D12_STACKS needs the debug layer)");
    }
  }
}

// The draw root signature and its motion-vector form, with lean fetch's sampler heap and
// first bank.
void MakeRootSignatures(RendererObjects& objects) {
  // Function statics, so these two switches come into being at the first call and not with the
  // load-time set of LiveSwitches.
  static Switch noAniso("MOVRA_NO_ANISO");
  static Switch anisoFromFetch("MOVRA_ANISO_FROM_FETCH");
  const bool leanFetch = LeanFetchEnabled();
  RootSignatureLayout layout;
  BuildDrawRootSignature(layout, leanFetch, noAniso.on || anisoFromFetch.on);
  if (leanFetch) {
    objects.samplerHeap.Reset();
    objects.samplerHeap = MakeHeap(objects.device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER,
                                   kSamplerHeapDescriptors, true, "CreateDescriptorHeap(sampler)");
    objects.samplerDescriptorSize =
        objects.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    // CreateSamplerBank gets neither heap nor template as an argument, so the heap, the descriptor
    // size and the template are all put into the objects before bank 0 is made.
    StaticSamplersToTemplate(layout.samplers, objects.samplerTemplate);
    CreateSamplerBank(0, -1);
  }
  MakeRootSignature(objects.device, layout, "renderer: root signature: %s", "CreateRootSignature",
                    objects.rootSignature);
  // Changes the same layout in place, so the plain root signature has to be made before this line;
  // otherwise it would carry the motion parameter too.
  AppendMotionParameter(layout);
  MakeRootSignature(objects.device, layout, "renderer: motion root signature: %s",
                    "CreateRootSignature(motion)", objects.motionRootSignature);
}

// The view heap with its null views of kind 2D, cube and 3D at the start of the texture area.
void MakeViewHeaps(RendererObjects& objects) {
  ID3D12Device* device = objects.device;
  objects.viewHeap = MakeHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                              kViewHeapDescriptors, true, "CreateDescriptorHeap(srv)");
  objects.viewDescriptorSize =
      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // Not shader-visible, because D3D12 does not allow a shader-visible heap as the source of a
  // descriptor copy.
  objects.stagingViewHeap = MakeHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8, false,
                                     "CreateDescriptorHeap(staging)");

  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  const D3D12_CPU_DESCRIPTOR_HANDLE staging = CpuHeapStart(objects.stagingViewHeap.Get());
  D3D12_CPU_DESCRIPTOR_HANDLE stagingCube = staging;
  stagingCube.ptr += objects.viewDescriptorSize;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MostDetailedMip = 0;
  view.Texture2D.MipLevels = 1;
  // A null resource with a full description makes a null view: shaders that read it get zeros
  // instead of undefined results.
  device->CreateShaderResourceView(nullptr, &view, staging);
  // Assigning a whole new description zeroes the union, so no 2D field is left behind under the
  // cube's fields.
  view = {view.Format, D3D12_SRV_DIMENSION_TEXTURECUBE, view.Shader4ComponentMapping, {}};
  view.TextureCube.MostDetailedMip = 0;
  view.TextureCube.MipLevels = 1;
  device->CreateShaderResourceView(nullptr, &view, stagingCube);

  D3D12_CPU_DESCRIPTOR_HANDLE nullViews = CpuHeapStart(objects.viewHeap.Get());
  nullViews.ptr += static_cast<SIZE_T>(kNullView2D) * objects.viewDescriptorSize;
  // Copies the 2D and cube views together, which works because they are neighbours in both heaps:
  // kNullViewCube is kNullView2D + 1.
  device->CopyDescriptorsSimple(2, nullViews, staging, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  view = {view.Format, D3D12_SRV_DIMENSION_TEXTURE3D, view.Shader4ComponentMapping, {}};
  view.Texture3D.MostDetailedMip = 0;
  view.Texture3D.MipLevels = 1;
  D3D12_CPU_DESCRIPTOR_HANDLE null3D = nullViews;
  // Two descriptors on is kNullView3D. With a descriptor size of 32 bytes, for example, that is 64
  // bytes past the 2D view.
  null3D.ptr += 2 * static_cast<SIZE_T>(objects.viewDescriptorSize);
  device->CreateShaderResourceView(nullptr, &view, null3D);
  // kNullView2D equals kTextureAreaBase, so `nullViews` is also the start of the texture area. It
  // was never advanced; the 3D step used a copy.
  TextureDescriptors().SetTarget(device, nullViews, objects.viewDescriptorSize);
}

// The pipelines the last runs used, to build again ahead of their first draw.
void ReadManifest(RendererObjects& objects) {
  objects.rebuildList.clear();
  LoadManifest(PipelineManifestPath(), ProcessManifest(), objects.rebuildList, ExactDepthBias());
  // Both counts are taken after LoadManifest has returned, so they match the list, and are 0 when
  // nothing was loaded into it.
  objects.rebuildCount.store(static_cast<uint32_t>(objects.rebuildList.size()));
  PrecompilePipelineTotal().store(static_cast<uint32_t>(objects.rebuildList.size()));
  LogPrintf("renderer: manifest lists %zu pipelines to rebuild", objects.rebuildList.size());
}

// The three frame slots with their allocators and mapped upload rings.
void MakeFrameSlots(RendererObjects& objects) {
  const uint32_t megabytes =
      UploadRingMegabytes(std::getenv("MOVRA_RING_MB"), GetConfig().uploadRingMegabytes,
                          GuestBuffer() != nullptr, EnvironmentSet("MOVRA_NO_DIRECT_FETCH"));
  // The size is per slot: 128 MB gives 134217728 bytes, so three slots take 384 MB together.
  objects.uploadRingSize = static_cast<uint64_t>(megabytes) << 20;
  LogPrintf("renderer: upload ring %llu MB per frame", static_cast<unsigned long long>(megabytes));
  for (uint32_t index = 0; index < kFrameSlotCount; ++index) {
    FrameSlot& slot = FrameSlotAt(index);
    slot.allocator.Reset();
    // Each slot has its own allocator, since an allocator may be reset only after the GPU has
    // finished the commands recorded from it.
    Check(objects.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                 IID_PPV_ARGS(&slot.allocator)),
          "CreateCommandAllocator");
    CreateBufferResource(slot.uploadRing, objects.uploadRingSize, D3D12_HEAP_TYPE_UPLOAD,
                         D3D12_RESOURCE_STATE_GENERIC_READ);
    // An empty range tells D3D12 that the CPU will not read through this mapping. The ring stays
    // mapped, which upload heaps permit, and `ringBase` keeps the pointer.
    const D3D12_RANGE nothingRead = {0, 0};
    void* mapped = nullptr;
    slot.uploadRing->Map(0, &nothingRead, &mapped);
    slot.ringBase = static_cast<uint8_t*>(mapped);
    slot.ringSize = objects.uploadRingSize;
    // The slots' view areas lie back to back from descriptor 0: slot 1 starts at
    // kSlotViewDescriptors, slot 2 at twice that.
    slot.viewBase = index * kSlotViewDescriptors;
  }
}

void RendererDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                  uint32_t indexSize) {
  Draw(context, initiator, indexBase, indexSize);
}

}  // namespace

// The language makes the first call thread-safe. As the destructor never runs, none of the held
// COM pointers is released during process exit.
RendererObjects& RendererState() {
  static RendererObjects* objects = new RendererObjects;  // freed only with the process
  return *objects;
}

// The acquire pairs with the release store at the end of InitRenderer: a thread that reads true
// also sees every object made before it.
bool RendererReady() { return RendererGlobalValues().ready.load(std::memory_order_acquire); }

// Relaxed loads are enough for a plain number that guards no other data. A fill from here stores
// the height as well.
uint32_t OutputWidth() {
  OutputSizeCache& cache = OutputCache();
  if (cache.width.load(std::memory_order_relaxed) == 0) FillOutputSize();
  return cache.width.load(std::memory_order_relaxed);
}

uint32_t OutputHeight() {
  OutputSizeCache& cache = OutputCache();
  if (cache.height.load(std::memory_order_relaxed) == 0) FillOutputSize();
  return cache.height.load(std::memory_order_relaxed);
}

// Two separate exchanges, not one atomic pair. Storing 0 makes the next OutputWidth or
// OutputHeight call ask the presenter again.
void StoreOutputSize(uint32_t width, uint32_t height) {
  OutputCache().width.exchange(width);
  OutputCache().height.exchange(height);
}

uint32_t UploadRingMegabytes(const char* ringMbText, uint32_t configuredMb, bool guestBuffer,
                             bool noDirectFetch) {
  if (ringMbText != nullptr || configuredMb != 0) {
    // A set variable wins over the configuration even when its text is no number: "abc" gives 0
    // and ends as 16, not as the default. "-1" becomes 4294967295 as an unsigned number and ends
    // as 2048.
    const uint32_t asked =
        ringMbText != nullptr ? static_cast<uint32_t>(std::atoi(ringMbText)) : configuredMb;
    if (asked < 17) return 16;
    if (asked > 2048) return 2048;
    return asked;
  }
  if (guestBuffer && !noDirectFetch) return 128;
  return 384;
}

// D3D12 wants the rows of a texture copied to a buffer aligned to 256 bytes. Width 1280 gives
// 5120, already a multiple; width 1366 gives 5464, rounded up to 5632.
uint32_t ReadbackRowPitch(uint32_t width) { return (width * 4 + 255) & ~255u; }

// Widened before multiplying, so the product is computed in 64 bits. 1280x720 needs 5120 * 720 =
// 3686400 bytes.
uint64_t ReadbackSize(uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(ReadbackRowPitch(width)) * height;
}

void OpenPipelineLibrary(ID3D12Device* device, const std::filesystem::path& file, bool noCompact,
                         PipelineLibraryState& state) {
  ComPtr<ID3D12Device1> device1;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&device1)))) return;
  {
    // Opened at its end so that tellg gives the size. The inner scope closes the file before the
    // library is made.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (in) {
      const std::streamoff size = in.tellg();
      // tellg gives -1 on failure, which is treated like an empty file.
      state.loadedBytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
      in.seekg(0);
      in.read(reinterpret_cast<char*>(state.loadedBytes.data()),
              static_cast<std::streamsize>(state.loadedBytes.size()));
    }
  }
  state.library.Reset();
  // D3D12 does not copy these bytes, so the vector must stay unchanged while the library lives.
  // Zero bytes ask for a new, empty library.
  if (FAILED(device1->CreatePipelineLibrary(state.loadedBytes.data(), state.loadedBytes.size(),
                                            IID_PPV_ARGS(&state.library)))) {
    state.library.Reset();
    // Bytes the device refused, for instance after a driver change, are dropped. This also keeps
    // the session library below from being made, as the vector is now empty.
    state.loadedBytes.clear();
    if (FAILED(device1->CreatePipelineLibrary(nullptr, 0, IID_PPV_ARGS(&state.library))))
      state.library.Reset();
  }
  LogPrintf("renderer: pipeline library %s (%zu bytes loaded)",
            state.library ? "ready" : "unavailable", state.loadedBytes.size());
  // Compaction only makes sense for a library with earlier contents; one that starts empty holds
  // nothing old to leave out.
  if (state.library && !state.loadedBytes.empty() && !noCompact) {
    state.session.Reset();
    if (FAILED(device1->CreatePipelineLibrary(nullptr, 0, IID_PPV_ARGS(&state.session))))
      state.session.Reset();
  }
}

// The steps depend on each other: root signatures and heaps come first, the frame slots precede
// the command list that borrows slot 0's allocator, and the ready flag comes last. Run it once, on
// one thread, since it replaces objects without any lock.
void InitRenderer() {
  RendererObjects& objects = RendererState();
  objects.device = GetDevice();
  objects.queue = GetCommandQueue();
  ID3D12Device* device = objects.device;

  // Ahead of the creations below, so the hooks and break settings already apply to messages about
  // them.
  HookDebugLayer(device);
  MakeRootSignatures(objects);
  MakeViewHeaps(objects);

  std::filesystem::path libraryFile;
  PipelineLibraryPath(&libraryFile);
  OpenPipelineLibrary(device, libraryFile, EnvironmentSet("MOVRA_NO_LIBRARY_COMPACT"),
                      objects.pipelineLibrary);
  ReadManifest(objects);

  StartShaderScanThread();
  // Comes before MakeFrameSlots, which picks the ring size by whether GuestBuffer() is there.
  MapGuestMemory(device);

  objects.rtvHeap = MakeHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kSurfaceViewDescriptors,
                             false, "CreateDescriptorHeap(rtv)");
  objects.dsvHeap = MakeHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kSurfaceViewDescriptors,
                             false, "CreateDescriptorHeap(dsv)");
  objects.blitRtvHeap =
      MakeHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, false, "CreateDescriptorHeap(blit rtv)");
  CreateBlitPipelines();

  // One missing dimension refills both, so the read-back buffer is sized from a matching pair.
  if (OutputCache().width.load() == 0 || OutputCache().height.load() == 0) FillOutputSize();
  CreateBufferResource(objects.outputReadback, ReadbackSize(OutputWidth(), OutputHeight()),
                       D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);

  MakeFrameSlots(objects);

  objects.mainList.Reset();
  Check(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                  FrameSlotAt(0).allocator.Get(), nullptr,
                                  IID_PPV_ARGS(&objects.mainList)),
        "CreateCommandList");
  // A new command list starts open, while Reset needs a closed one. Closing it here lets its first
  // use begin with Reset like the later ones.
  objects.mainList->Close();
  CommandRecorder::Init(&MainRecorder(), objects.mainList.Get(), false);

  objects.frameFence.Reset();
  // The fence starts at 0 and nextFenceValue at 1, so the first signalled value is distinct from
  // the untouched fence.
  Check(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&objects.frameFence)),
        "CreateFence");
  objects.fenceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  TakeOverPresenting();
  // Must stay the last step that other threads depend on: once it is visible, they may use any
  // object above without a lock.
  RendererGlobalValues().ready.store(true, std::memory_order_release);
  LogPrintf("renderer: D3D12 renderer ready");
}

// Starts from DefaultRenderer's table, so an entry not replaced here keeps its default. Building
// the table does not start the renderer.
RendererEntries RendererEntryTable() {
  RendererEntries entries = DefaultRenderer();
  entries.draw = RendererDraw;
  entries.swapFrame = SwapFrame;
  entries.startOcclusionQuery = StartOcclusionQuery;
  entries.reserveOcclusionQuery = ReserveOcclusionQuery;
  entries.readOcclusionQuery = ReadOcclusionQuery;
  entries.answerFor = AnswerFor;
  entries.resumeOcclusionQuery = ResumeOcclusionQuery;
  entries.endQueryWithKey = EndQueryWithKey;
  entries.drawWorkerCount = DrawWorkerCount;
  entries.piecesAllowed = PiecesAllowed;
  entries.runPieces = RunPieces;
  return entries;
}

}  // namespace quab2gpu
