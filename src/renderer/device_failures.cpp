/*
 * Turns a lost device, a failed creation call or a debug-layer error into log lines that name the
 * draw and the pipeline involved. Pipeline builds enter their details in a map keyed by the
 * pipeline pointer, and both the draw check and the message callback look them up there. The draw
 * being recorded comes from a per-thread slot, so SetThreadDrawContext must have run on the
 * recording thread for its hashes to appear. The tables have separate mutexes; where two are held
 * together, the message lock is taken before the map lock.
 */
#include "renderer/device_failures.h"

#include <wrl/client.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/environment.h"
#include "common/host_table.h"
#include "common/log.h"
#include "edram/blit_pipelines.h"
#include "platform/thread_slot.h"
#include "renderer/frame_counters.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// FNV-1a 64 over the pointer's eight bytes, least significant first.
struct PointerHash {
  size_t operator()(const ID3D12PipelineState* pipeline) const {
    uint64_t value = reinterpret_cast<uintptr_t>(pipeline);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) {
      // The byte is mixed in before the multiplication, which is what makes this the 1a variant; i
      // = 0 takes bits 0 to 7, i = 7 bits 56 to 63.
      hash ^= (value >> (8 * i)) & 0xFF;
      hash *= 0x100000001b3ull;
    }
    return static_cast<size_t>(hash);
  }
};

// The pointers are plain keys and hold no reference, so an entry may outlive its pipeline. A later
// pipeline at the same address replaces it when its own information is recorded.
struct PipelineInformationMap {
  std::mutex lock;  // the pipeline-information-map lock; after the message lock
  std::unordered_map<const ID3D12PipelineState*, PipelineInformation, PointerHash> entries;
};

// Allocated once and not deleted, so no static destructor can pull it away from a thread that
// still reports during the exit.
PipelineInformationMap& InformationMap() {
  static PipelineInformationMap* map = new PipelineInformationMap;  // used up to the exit
  return *map;
}

// Pairs of finding text and call site that were already logged. The text is stored as a string, so
// equal findings match by content and not by literal address.
struct DrawCheckReports {
  std::mutex lock;
  std::set<std::pair<std::string, const void*>> reported;
};

DrawCheckReports& Reports() {
  static DrawCheckReports* reports = new DrawCheckReports;
  return *reports;
}

// Logged messages per message ID. A count stops at 3, because the callback returns before it would
// add a fourth.
struct MessageCounts {
  std::mutex lock;  // the debug-layer message lock
  std::map<uint32_t, uint32_t> seen;
};

MessageCounts& Messages() {
  static MessageCounts* counts = new MessageCounts;
  return *counts;
}

// The slot is allocated on the first call from any thread and shared as an index; each thread then
// keeps its own value under it.
uint32_t DrawSlot() {
  static const uint32_t slot = AllocateThreadSlot(nullptr);
  return slot;
}

DrawContext* ThreadDrawContext() { return static_cast<DrawContext*>(ThreadSlotValue(DrawSlot())); }

// The table is indexed by the enum's numeric value, so its order must stay that of
// D3D12_AUTO_BREADCRUMB_OP. It holds 21 names, for 0 to 20; a higher value gives "other" and does
// not read past the end.
const char* BreadcrumbName(D3D12_AUTO_BREADCRUMB_OP op) {
  static const char* const kNames[] = {
      "SetMarker",         "BeginEvent",
      "EndEvent",          "DrawInstanced",
      "DrawIndexedInstanced", "ExecuteIndirect",
      "Dispatch",          "CopyBufferRegion",
      "CopyTextureRegion", "CopyResource",
      "CopyTiles",         "ResolveSubresource",
      "ClearRenderTargetView", "ClearUnorderedAccessView",
      "ClearDepthStencilView", "ResourceBarrier",
      "ExecuteBundle",     "Present",
      "ResolveQueryData",  "BeginSubmission",
      "EndSubmission"};
  const auto index = static_cast<uint32_t>(op);
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "other";
}

void ReportBreadcrumbs(ID3D12DeviceRemovedExtendedData* dred) {
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT breadcrumbs = {};
  uint32_t logged = 0;
  if (SUCCEEDED(dred->GetAutoBreadcrumbsOutput(&breadcrumbs))) {
    for (const D3D12_AUTO_BREADCRUMB_NODE* node = breadcrumbs.pHeadAutoBreadcrumbNode;
         node != nullptr && logged < 16; node = node->pNext) {
      const uint32_t done = node->pLastBreadcrumbValue ? *node->pLastBreadcrumbValue : 0;
      const uint32_t count = node->BreadcrumbCount;
      // Finished lists are skipped before the counter goes up, so they use up none of the 16
      // places.
      if (done >= count) continue;
      ++logged;
      LogPrintf("renderer: dred: list %p (%s) on queue %p: %u of %u operations done",
                static_cast<void*>(node->pCommandList),
                node->pCommandListDebugNameA ? node->pCommandListDebugNameA : "unnamed",
                static_cast<void*>(node->pCommandQueue), done, count);
      // Shows up to four finished operations and up to four from the first unfinished one on. With
      // done = 10 and count = 12 that is 6 to 11, with the arrow at 10; with done = 2 the start is
      // held at 0, as the unsigned subtraction would wrap.
      const uint32_t first = done > 4 ? done - 4 : 0;
      const uint32_t end = std::min(done + 4, count);
      for (uint32_t i = first; i < end && node->pCommandHistory != nullptr; ++i)
        LogPrintf("renderer: dred:   %s%u %s", i == done ? "> " : "  ", i,
                  BreadcrumbName(node->pCommandHistory[i]));
    }
  }
  if (logged == 0) LogPrintf("renderer: dred: no command list was in flight");

  D3D12_DRED_PAGE_FAULT_OUTPUT fault = {};
  // A successful call with address 0 means no fault was recorded, so both conditions are needed
  // before the allocation lists are walked.
  if (SUCCEEDED(dred->GetPageFaultAllocationOutput(&fault)) && fault.PageFaultVA != 0) {
    LogPrintf("renderer: dred: page fault at GPU VA %016llX",
              static_cast<unsigned long long>(fault.PageFaultVA));
    for (const D3D12_DRED_ALLOCATION_NODE* node = fault.pHeadExistingAllocationNode; node;
         node = node->pNext)
      LogPrintf("renderer: dred:   existing allocation %s (type %d)",
                node->ObjectNameA ? node->ObjectNameA : "unnamed",
                static_cast<int>(node->AllocationType));
    for (const D3D12_DRED_ALLOCATION_NODE* node = fault.pHeadRecentFreedAllocationNode; node;
         node = node->pNext)
      LogPrintf("renderer: dred:   recently freed %s (type %d)",
                node->ObjectNameA ? node->ObjectNameA : "unnamed",
                static_cast<int>(node->AllocationType));
  } else {
    LogPrintf("renderer: dred: no page fault recorded");
  }
}

void ReportStoredMessages(ID3D12InfoQueue* queue) {
  const uint64_t count = queue->GetNumStoredMessages();
  std::vector<uint8_t> space;
  for (uint64_t i = 0; i < count; ++i) {
    // A long queue is cut to its first 15 and last 5 messages. With 100 stored, 0 to 14 are
    // followed by 95 to 99; from 21 on the jump always goes forward, to 16 at the least, so it is
    // taken once.
    if (count >= 21 && i == 15) i = count - 5;
    SIZE_T size = 0;
    // A message has a variable length, since its description lies behind the struct. The first
    // call, with a null buffer, only asks for the size, and the second fills the buffer.
    if (FAILED(queue->GetMessage(i, nullptr, &size)) || size < sizeof(D3D12_MESSAGE)) continue;
    space.assign(size, 0);
    auto* message = reinterpret_cast<D3D12_MESSAGE*>(space.data());
    if (FAILED(queue->GetMessage(i, message, &size))) continue;
    LogPrintf("d3d12: %s", message->pDescription ? message->pDescription : "");
  }
  // Emptied so that a second report does not print the same messages again.
  queue->ClearStoredMessages();
}

}  // namespace

void RecordPipelineInformation(ID3D12PipelineState* pipeline, const PipelineInformation& info) {
  PipelineInformationMap& map = InformationMap();
  std::lock_guard<std::mutex> hold(map.lock);
  map.entries[pipeline] = info;
}

// A null `info` turns this into a mere test for presence. The copy is made under the lock, so the
// caller never holds a reference into a map that another thread may be changing.
bool FindPipelineInformation(ID3D12PipelineState* pipeline, PipelineInformation* info) {
  PipelineInformationMap& map = InformationMap();
  std::lock_guard<std::mutex> hold(map.lock);
  auto found = map.entries.find(pipeline);
  if (found == map.entries.end()) return false;
  if (info) *info = found->second;
  return true;
}

void ReportDeviceRemoved() { ReportDeviceRemoved(RendererState().device); }

void ReportDeviceRemoved(ID3D12Device* device) {
  if (device == nullptr) return;
  LogPrintf("renderer: device removed reason %08lX",
            static_cast<unsigned long>(device->GetDeviceRemovedReason()));
  // The extended data is asked for only when the variable is set; a device that does not offer the
  // interface fails the query, and the report goes on with the stored messages.
  if (EnvironmentSet("MOVRA_DRED")) {
    ComPtr<ID3D12DeviceRemovedExtendedData> dred;
    if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&dred))) && dred)
      ReportBreadcrumbs(dred.Get());
  }
  ComPtr<ID3D12InfoQueue> infoQueue;
  if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&infoQueue))) && infoQueue)
    ReportStoredMessages(infoQueue.Get());
}

// The report has to come first, because Fatal does not come back.
void RendererCreationFailed(const char* call, HRESULT hr) {
  ReportDeviceRemoved();
  Fatal("renderer: %s failed (%08lX)", call, static_cast<unsigned long>(hr));
}

void SetThreadDrawContext(DrawContext* context) { SetThreadSlotValue(DrawSlot(), context); }

bool DebugLayerReportsOn() {
  static const bool on = EnvironmentSet("MOVRA_D3D12_DEBUG") || EnvironmentSet("MOVRA_D3D12_STACKS");
  return on;
}

// Compares pointers only. Null is answered first, so that it cannot match a renderer signature
// that has not been created yet.
const char* RootSignatureName(ID3D12RootSignature* rootSignature) {
  if (rootSignature == nullptr) return "none";
  const RendererObjects& objects = RendererState();
  if (rootSignature == objects.rootSignature.Get()) return "main";
  if (rootSignature == objects.motionRootSignature.Get()) return "motion";
  if (rootSignature == BlitRootSignature()) return "blit";
  return "other";
}

// Picks at most one finding per draw, the first that applies, since the later tests make sense
// only once both a root signature and a pipeline are set. A draw without a finding returns before
// the report lock is taken.
void DrawCheck(ID3D12RootSignature* rootSignature, ID3D12PipelineState* pipeline,
               const void* site) {
  PipelineInformation info;
  const bool found = pipeline != nullptr && FindPipelineInformation(pipeline, &info);
  const char* status = !found ? "not a draw pipeline"
                       : info.fromLibrary ? "from the library"
                                          : "compiled";
  const RendererObjects& objects = RendererState();
  const char* finding = nullptr;
  if (rootSignature == nullptr)
    finding = "no root signature set on this list";
  else if (pipeline == nullptr)
    finding = "no pipeline set on this list";
  else if (found && info.rootSignature != rootSignature)
    finding = "pipeline made with another root signature";
  else if (!found && (rootSignature == objects.rootSignature.Get() ||
                      rootSignature == objects.motionRootSignature.Get()))
    finding = "not a draw pipeline under the draws' root signature";
  if (finding == nullptr) return;

  DrawCheckReports& reports = Reports();
  std::lock_guard<std::mutex> hold(reports.lock);
  if (reports.reported.size() > 60) return;
  // Entering the pair is also the duplicate test: emplace reports false when this finding was
  // already logged for this site.
  if (!reports.reported.emplace(finding, site).second) return;
  HMODULE module = nullptr;
  // Finds the module that contains the call site, so that the log can give an offset that does not
  // depend on the load address. The flag leaves the module's reference count alone, so there is
  // nothing to release afterwards.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(site), &module);
  const DrawContext* draw = ThreadDrawContext();
  LogPrintf("drawcheck: %s: draw at jovgpu-movra.dll+%llX, frame %llu, vs %016llx ps %016llx; "
            "root %s, pipeline %p (vs %016llx ps %016llx flags %X %s, made with root %s)",
            finding,
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(site) -
                                            reinterpret_cast<uintptr_t>(module)),
            static_cast<unsigned long long>(FrameCounter()),
            static_cast<unsigned long long>(draw ? draw->vertexHash : 0),
            static_cast<unsigned long long>(draw ? draw->pixelHash : 0),
            RootSignatureName(rootSignature), static_cast<void*>(pipeline),
            static_cast<unsigned long long>(info.vertexHash),
            static_cast<unsigned long long>(info.pixelHash), info.flags, status,
            RootSignatureName(found ? info.rootSignature : nullptr));
}

void __stdcall D3D12MessageCallback(D3D12_MESSAGE_CATEGORY, D3D12_MESSAGE_SEVERITY severity,
                                    D3D12_MESSAGE_ID id, LPCSTR description, void*) {
  if (severity != D3D12_MESSAGE_SEVERITY_CORRUPTION && severity != D3D12_MESSAGE_SEVERITY_ERROR)
    return;
  MessageCounts& counts = Messages();
  // Held to the end of the function, which keeps the lines of one message together among callbacks
  // from several threads. The pipeline lookup below takes the map lock inside it, and that order
  // must not be reversed elsewhere.
  std::lock_guard<std::mutex> hold(counts.lock);
  uint32_t& seen = counts.seen[static_cast<uint32_t>(id)];
  if (seen >= 3) return;
  ++seen;
  std::string context = "?";
  if (auto crashContext = GetHost().crashContext) {
    context.clear();
    crashContext(&context, 16);
  }
  LogPrintf("d3d12 error %d: %s\n  at %s", static_cast<int>(id), description ? description : "",
            context.c_str());

  // The callback gets no command list, so the draw is taken from the thread it runs on. Without
  // one, the hashes print as zero and the pipeline as null.
  const DrawContext* draw = ThreadDrawContext();
  ID3D12PipelineState* pipeline = draw ? draw->cache.pipeline : nullptr;
  PipelineInformation info;
  const bool found = pipeline != nullptr && FindPipelineInformation(pipeline, &info);
  LogPrintf("  draw: vs %016llx ps %016llx frame %llu, bound root %s; pipeline %p %s vs %016llx "
            "ps %016llx flags %X %s, made with root %s",
            static_cast<unsigned long long>(draw ? draw->vertexHash : 0),
            static_cast<unsigned long long>(draw ? draw->pixelHash : 0),
            static_cast<unsigned long long>(FrameCounter()),
            draw && draw->cache.motionRoot ? "motion" : "main", static_cast<void*>(pipeline),
            found ? "" : "(not a draw pipeline)",
            static_cast<unsigned long long>(info.vertexHash),
            static_cast<unsigned long long>(info.pixelHash), info.flags,
            info.fromLibrary ? "from the library" : "compiled",
            RootSignatureName(found ? info.rootSignature : nullptr));
}

}  // namespace quab2gpu
