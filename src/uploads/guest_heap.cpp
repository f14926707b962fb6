/*
 * Tries to give the GPU a direct view of the guest's physical memory and falls back to copying
 * when that fails. MapGuestMemory may lift page protections, opens a heap over the view through
 * the first interface that works, places one buffer over it, has the GPU copy back a test pattern,
 * and then restores the protections. The heap and buffer live in one process-wide state that the
 * steps change in place; a non-null buffer is what marks zero-copy mode. Nothing here locks, so
 * mapping and release must not overlap other use of the pointers.
 */
#include "uploads/guest_heap.h"

#include <windows.h>

#include <cstring>
#include <fstream>

#include "common/config.h"
#include "common/environment.h"
#include "common/host_table.h"
#include "common/log.h"
#include "platform/wine.h"
#include "presenter/device.h"
#include "renderer/submission.h"

namespace quab2gpu {

namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kNoAccessBits = PAGE_NOACCESS | PAGE_GUARD;  // 0x101
constexpr size_t kReportedRanges = 8;
constexpr uint32_t kSelfTestWait = 5000;  // ms
constexpr uint32_t kTestConstants[4] = {0x9E3779B9, 0x3C6EF372, 0xDAA66D2B, 0x78DDE6E4};

struct HeapState {
  // Owned references held as raw pointers: a new one may be stored only after ReleaseHeap or
  // ReleaseBuffer, and exit releases nothing by itself.
  ID3D12Heap* heap = nullptr;
  ID3D12Resource* buffer = nullptr;
};

HeapState& State() {
  static HeapState state;
  return state;
}

void ReleaseHeap() {
  HeapState& state = State();
  if (state.heap != nullptr) state.heap->Release();
  state.heap = nullptr;
}

void ReleaseBuffer() {
  HeapState& state = State();
  if (state.buffer != nullptr) state.buffer->Release();
  state.buffer = nullptr;
}

unsigned Code(HRESULT hr) { return static_cast<unsigned>(hr); }

// Gives the ranges back their protection when the function is left by any path.
class ProtectionGuard {
 public:
  // Holds the vector by reference, so ranges appended after construction are covered too, and a
  // vector cleared in the meantime makes the destructor do nothing.
  explicit ProtectionGuard(std::vector<ChangedProtection>& changed) : changed_(changed) {}
  ~ProtectionGuard() { RestoreProtections(changed_.data(), changed_.data() + changed_.size()); }
  ProtectionGuard(const ProtectionGuard&) = delete;
  ProtectionGuard& operator=(const ProtectionGuard&) = delete;

 private:
  std::vector<ChangedProtection>& changed_;
};

// Calls `visit`(region start, clipped size, protection) for each committed region of
// [view, view + kGuestPhysicalSize) without access, from the start on, until it returns false,
// the view ends or VirtualQuery fails.
template <typename Visit>
void WalkNoAccessRegions(const uint8_t* view, Visit visit) {
  const uint8_t* end = view + kGuestPhysicalSize;
  const uint8_t* at = view;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(at, &info, sizeof info) == 0) return;
    const uint8_t* regionEnd = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
    // The last region may run on past the view; clipping keeps callers from reporting or
    // reprotecting memory beyond the 512 MiB.
    if (regionEnd > end) regionEnd = end;
    if (regionEnd <= at) return;  // a region that does not move the walk on
    if (info.State == MEM_COMMIT && (info.Protect & kNoAccessBits) != 0) {
      if (!visit(at, static_cast<size_t>(regionEnd - at), static_cast<uint32_t>(info.Protect)))
        return;
    }
    at = regionEnd;
  }
}

bool OpenThroughDevice13(ID3D12Device13* device13, const uint8_t* view) {
  HeapState& state = State();
  // Logged as 80070057 when the host has no file mapping and the first attempt is skipped.
  HRESULT hr = E_INVALIDARG;
  if (void* mapping = GetHost().fileMapping) {
    // The out parameter overwrites the pointer without releasing it, so a heap from an earlier
    // mapping has to go first.
    ReleaseHeap();
    hr = device13->OpenExistingHeapFromFileMapping(mapping, IID_PPV_ARGS(&state.heap));
    if (SUCCEEDED(hr) && state.heap != nullptr) return true;
    state.heap = nullptr;
  }
  LogPrintf("renderer: OpenExistingHeapFromFileMapping failed %08X; trying the view address",
            Code(hr));
  ReleaseHeap();
  hr = device13->OpenExistingHeapFromAddress1(view, kGuestPhysicalSize,
                                              IID_PPV_ARGS(&state.heap));
  if (SUCCEEDED(hr) && state.heap != nullptr) return true;
  state.heap = nullptr;
  LogPrintf("renderer: mapping guest memory: OpenExistingHeapFromAddress1 failed %08X; trying "
            "ID3D12Device3",
            Code(hr));
  return false;
}

bool OpenThroughDevice3(ID3D12Device* device, const uint8_t* view) {
  HeapState& state = State();
  ComPtr<ID3D12Device3> device3;
  HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&device3));
  if (FAILED(hr) || device3 == nullptr) {
    LogPrintf("renderer: mapping guest memory: ID3D12Device3 failed %08X", Code(hr));
    return false;
  }
  ReleaseHeap();
  hr = device3->OpenExistingHeapFromAddress(view, IID_PPV_ARGS(&state.heap));
  if (FAILED(hr) || state.heap == nullptr) {
    state.heap = nullptr;
    LogPrintf("renderer: mapping guest memory: ID3D12Device3 failed %08X", Code(hr));
    return false;
  }
  // This interface takes no size, so the heap's own description gives the figure; PlaceBuffer
  // sizes the buffer from it as well.
  LogPrintf("renderer: guest memory opened through ID3D12Device3, %llu MB",
            static_cast<unsigned long long>(HeapDesc(state.heap).SizeInBytes >> 20));
  return true;
}

void PlaceBuffer(ID3D12Device* device) {
  HeapState& state = State();
  ReleaseBuffer();
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Alignment = 0;
  // Covers the heap from offset 0 to its end, which is what makes a buffer offset equal to a
  // physical address.
  desc.Width = HeapDesc(state.heap).SizeInBytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  // A heap opened over existing memory is shared across adapters, and D3D12 wants buffers placed
  // in such a heap to carry this flag.
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER;
  HRESULT hr = device->CreatePlacedResource(state.heap, 0, &desc, D3D12_RESOURCE_STATE_COMMON,
                                            nullptr, IID_PPV_ARGS(&state.buffer));
  if (FAILED(hr) || state.buffer == nullptr) {
    state.buffer = nullptr;
    LogPrintf("renderer: placing the guest memory buffer failed %08X", Code(hr));
  }
}

// Whether the GPU reads through GuestBuffer what the CPU wrote into guest memory. Anything the
// test cannot set up counts as passed: only a read that differs, or a copy that never
// finishes, fails it.
bool SelfTestPasses(ID3D12Device* device, ID3D12CommandQueue* queue,
                    ReadbackBufferMaker makeReadback) {
  const Host& host = GetHost();
  uint32_t page = host.alloc != nullptr ? host.alloc(true, 4096, 4096) : 0;
  if (page == 0) return true;
  uint32_t written[4];
  // Address and tick count vary the pattern, so bytes left by an earlier test are unlikely to
  // match by chance.
  for (uint32_t i = 0; i < 4; ++i)
    written[i] = page ^ static_cast<uint32_t>(GetTickCount64()) ^ kTestConstants[i];
  std::memcpy(host.guestBase + page, written, sizeof written);

  ComPtr<ID3D12Resource> readback;
  makeReadback(readback, 256);
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            IID_PPV_ARGS(&allocator))) ||
      FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(),
                                       nullptr, IID_PPV_ARGS(&list))) ||
      FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))))
    return true;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return true;

  // The CPU wrote through the guest address, the GPU reads at the physical offset: page 0xA0012000
  // is copied from buffer offset 0x00012000.
  list->CopyBufferRegion(readback.Get(), 0, State().buffer, page & 0x1FFFFFFF, 16);
  list->Close();
  ID3D12CommandList* lists[] = {list.Get()};
  queue->ExecuteCommandLists(1, lists);
  queue->Signal(fence.Get(), 1);
  if (SUCCEEDED(fence->SetEventOnCompletion(1, event))) WaitForSingleObject(event, kSelfTestWait);
  CloseHandle(event);
  // The wait's result is not kept, so the fence decides: made with 0, signalled to 1 behind the
  // copy, it still reads 0 when the copy has not finished in the time given.
  if (fence->GetCompletedValue() == 0) return false;

  uint32_t read[4] = {};
  D3D12_RANGE range{0, 16};
  void* mapped = nullptr;
  if (SUCCEEDED(readback->Map(0, &range, &mapped)) && mapped != nullptr) {
    std::memcpy(read, mapped, sizeof read);
    // An empty range tells D3D12 that the CPU wrote nothing to the mapped memory.
    D3D12_RANGE nothing{0, 0};
    readback->Unmap(0, &nothing);
  }
  if (std::memcmp(read, written, sizeof read) == 0) return true;
  LogPrintf("renderer: guest memory self-test at %08X wrote %08X %08X, the GPU read %08X %08X",
            page, written[0], written[1], read[0], read[1]);
  return false;
}

void WriteZeroCopyFile(bool zeroCopy) {
  if (!CacheFolderWritable()) return;
  // Each mapping attempt replaces the file, so it holds the latest outcome: 1 for zero-copy, 0 for
  // copying.
  std::ofstream file(GetConfig().cacheDir / "zero_copy.txt", std::ios::out | std::ios::trunc);
  if (file) file << (zeroCopy ? '1' : '0');
}

void ReadbackThroughRenderer(ComPtr<ID3D12Resource>& out, uint64_t size) {
  CreateBufferResource(out, size, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
}

}  // namespace

ID3D12Heap* GuestHeap() { return State().heap; }

ID3D12Resource* GuestBuffer() { return State().buffer; }

bool CopyModeTest() {
  static const bool copyMode = RunningUnderWine() || EnvironmentSet("MOVRA_FORCE_COPY");
  return copyMode;
}

void RestoreProtections(const ChangedProtection* begin, const ChangedProtection* end) {
  for (const ChangedProtection* range = begin; range != end; ++range) {
    DWORD previous;
    VirtualProtect(range->address, range->size, range->oldProtection, &previous);
  }
}

void ReportNoAccessRanges(const uint8_t* view) {
  size_t reported = 0;
  WalkNoAccessRegions(view, [&](const uint8_t* at, size_t size, uint32_t protection) {
    LogPrintf("renderer: no-access range in guest physical memory at %08X, %zu KB, protect %08X "
              "(left as it is under Wine)",
              kGuestPhysicalBase + static_cast<uint32_t>(at - view), size >> 10, protection);
    // The eighth line makes this false and ends the walk early, whatever ranges remain.
    return ++reported < kReportedRanges;
  });
}

void OpenNoAccessRanges(uint8_t* view, std::vector<ChangedProtection>& changed) {
  WalkNoAccessRegions(view, [&](const uint8_t* at, size_t size, uint32_t) {
    void* address = const_cast<uint8_t*>(at);
    DWORD old;
    // A region from VirtualQuery has one protection throughout, so a single old value is enough to
    // restore it. A range that cannot be changed is left out of the list, and the walk goes on.
    if (VirtualProtect(address, size, PAGE_READWRITE, &old))
      changed.push_back({address, size, static_cast<uint32_t>(old)});
    return true;
  });
}

void MapGuestMemory(ID3D12Device* device) {
  MapGuestMemory(device, GetCommandQueue(), ReadbackThroughRenderer);
}

void MapGuestMemory(ID3D12Device* device, ID3D12CommandQueue* queue,
                    ReadbackBufferMaker makeReadback) {
  const bool copyModeTest = CopyModeTest();
  const bool forceCopy = EnvironmentSet("MOVRA_FORCE_COPY");
  uint8_t* guestBase = GetHost().guestBase;
  std::vector<ChangedProtection> changed;
  ProtectionGuard restore(changed);
  ComPtr<ID3D12Device13> device13;

  if (guestBase != nullptr && device != nullptr) {
    uint8_t* view = guestBase + kGuestPhysicalBase;
    // Copy mode here only keeps the protections untouched; under Wine the heap is still opened and
    // tested below. MOVRA_FORCE_COPY also opens it, then skips the test and drops it.
    if (copyModeTest) {
      ReportNoAccessRanges(view);
    } else if (!EnvironmentSet("MOVRA_NO_MAP_UNGUARD")) {
      OpenNoAccessRanges(view, changed);
      if (!changed.empty())
        LogPrintf("renderer: %zu no-access range(s) in guest physical memory made readable while "
                  "the heap is opened",
                  changed.size());
    }

    bool opened = false;
    if (!EnvironmentSet("MOVRA_FORCE_DEVICE3") &&
        SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&device13))) && device13 != nullptr)
      opened = OpenThroughDevice13(device13.Get(), view);
    // Also reached when ID3D12Device13 is missing or MOVRA_FORCE_DEVICE3 is set, not just when its
    // two attempts failed.
    if (!opened) opened = OpenThroughDevice3(device, view);
    if (!opened) {
      ReleaseHeap();
      ReleaseBuffer();
    } else {
      PlaceBuffer(device);
      // PlaceBuffer returns nothing, so a null buffer is the sign that it failed; there is then
      // nothing to test.
      if (GuestBuffer() != nullptr) {
        bool copy = forceCopy;
        if (!copy && !EnvironmentSet("MOVRA_NO_HEAP_SELFTEST"))
          copy = !SelfTestPasses(device, queue, makeReadback);
        if (copy) {
          LogPrintf("renderer: the GPU does not see guest memory through the mapped heap; vertex "
                    "data is copied instead%s",
                    forceCopy ? " (MOVRA_FORCE_COPY)" : "");
          // Dropped in reverse order of making, since the buffer lies on the heap.
          ReleaseBuffer();
          ReleaseHeap();
        }
      }
    }
  }

  LogPrintf("renderer: guest memory %s", GuestBuffer() != nullptr
                                              ? "mapped for the GPU (zero-copy vertex fetch)"
                                              : "not mappable; vertex data is copied");
  WriteZeroCopyFile(GuestBuffer() != nullptr);
  device13.Reset();
  // The heap attempts and the test are over by now, so the ranges get their protection back;
  // clearing the list keeps the guard from doing it a second time when the function returns.
  RestoreProtections(changed.data(), changed.data() + changed.size());
  changed.clear();
}

bool GuestMapRetryDue(uint64_t frame) {
  if (GuestBuffer() != nullptr || EnvironmentSet("MOVRA_NO_MAP_RETRY")) return false;
  // Exact matches, so each is one attempt: with no buffer, frame 30 is due and 31 is not, and past
  // 2400 no more follow.
  return frame == 30 || frame == 120 || frame == 600 || frame == 2400;
}

void ReleaseGuestMemory() {
  ReleaseBuffer();
  ReleaseHeap();
}

}  // namespace quab2gpu
