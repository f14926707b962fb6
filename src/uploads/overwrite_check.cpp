/*
 * Finds guest ranges whose bytes changed between a draw's recording and the end of the GPU's work
 * on that frame, by comparing two hashes. TraceOverwrite gathers records in the current frame
 * slot, HandOffOverwriteRecords moves them into a batch tagged with the frame's fence value, and
 * OverwriteCheckThread takes batches in queue order, waits for the fence and compares. All of them
 * share one OverwriteState, whose recording lock and queue lock are separate, so drawing threads
 * never wait for a check in progress. The hand-off has to run while the slot that recorded the
 * frame is still current.
 */
#include "uploads/overwrite_check.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/switches.h"
#include "platform/thread_name.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "uploads/guest_range_hash.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kLinesPerBatch = 8;

struct OverwriteRecord {
  uint32_t guestAddress;  // physical
  uint32_t length;
  uint64_t hash;  // HashMemory when recorded
  uint64_t vertexShaderHash;
  uint8_t isIndexData;
};

struct OverwriteBatch {
  std::vector<OverwriteRecord> records;
  uint64_t fenceValue;
  uint64_t frame;
};

// What each slot's current frame recorded, under one lock.
struct SlotRecords {
  std::unordered_set<uint64_t> keys;
  std::vector<OverwriteRecord> records;
};

struct OverwriteState {
  std::mutex lock;  // the slots' records; a leaf
  SlotRecords slots[kFrameSlotCount];
  std::mutex startLock;
  bool started = false;
  // Written with both startLock and lock held, so holding either one is enough to read it. It is
  // never cleared: a failed start is not tried again.
  bool off = false;  // the checker could not start: nothing is recorded

  std::mutex queueLock;  // the batches and the counts; a leaf
  std::condition_variable queued;
  std::condition_variable checked;
  std::deque<OverwriteBatch> batches;
  uint64_t batchesChecked = 0;
  uint64_t found = 0;
};

OverwriteState& State() {
  static OverwriteState* state = new OverwriteState;  // the checker runs to the process's end
  return *state;
}

Switch& TraceSwitch() {
  static Switch traceOverwrite("MOVRA_TRACE_OVERWRITE");
  return traceOverwrite;
}

// Starts the checker once; false when it could not start, which turns the checks off.
bool EnsureChecker(OverwriteState& state) {
  std::lock_guard hold(state.startLock);
  if (state.started) return true;
  if (state.off) return false;
  try {
    std::thread(OverwriteCheckThread).detach();
  } catch (const std::system_error& error) {
    LogPrintf("overwrite: the checker thread did not start (%s); overwrite checks are off",
              error.what());
    // Taken while startLock is held, so the order is startLock, then lock. A caller that already
    // held lock would deadlock here.
    std::lock_guard records(state.lock);
    state.off = true;
    return false;
  }
  state.started = true;
  return true;
}

// The checker's wait until the GPU has finished the batch's frame.
void WaitForFence(uint64_t value, HANDLE event) {
  ID3D12Fence* fence = RendererState().frameFence.Get();
  // A fence value already reached needs no event, which spares the wait for batches the GPU
  // finished while earlier ones were being checked.
  if (fence == nullptr || fence->GetCompletedValue() >= value) return;
  if (FAILED(fence->SetEventOnCompletion(value, event))) return;
  if (event != nullptr) WaitForSingleObject(event, INFINITE);
}

}  // namespace

void TraceOverwrite(uint32_t guestAddress, uint32_t length, bool isIndexData,
                    uint64_t vertexShaderHash) {
  if (length == 0 || !TraceSwitch().on) return;
  OverwriteState& state = State();
  std::lock_guard hold(state.lock);
  if (state.off) return;
  SlotRecords& slot = state.slots[CurrentSlotIndex()];
  // Address and length together form the key: 0x1000 with length 0x40 gives 0x0000100000000040,
  // and the same address with another length is a record of its own. A repeated range keeps the
  // hash and shader of its first use.
  if (!slot.keys.insert(uint64_t{guestAddress} << 32 | length).second) return;
  slot.records.push_back(OverwriteRecord{guestAddress, length,
                                         HashGuestRange(guestAddress, length), vertexShaderHash,
                                         static_cast<uint8_t>(isIndexData ? 1 : 0)});
}

void HandOffOverwriteRecords(uint64_t fenceValue, uint64_t frame) {
  OverwriteState& state = State();
  std::vector<OverwriteRecord> records;
  {
    std::lock_guard hold(state.lock);
    SlotRecords& slot = state.slots[CurrentSlotIndex()];
    // The swap and the clear go together under the lock: keys left behind would keep the slot's
    // next frame from recording the same ranges. The lock is released before EnsureChecker, which
    // may take it itself.
    records.swap(slot.records);
    slot.keys.clear();
  }
  if (records.empty() || !EnsureChecker(state)) return;
  {
    std::lock_guard hold(state.queueLock);
    state.batches.push_back(OverwriteBatch{std::move(records), fenceValue, frame});
  }
  state.queued.notify_one();
}

void OverwriteCheckThread() {
  NameThisThread(L"movra overwrite check");
  OverwriteState& state = State();
  // Null when the system has none to give: the fence then blocks in SetEventOnCompletion.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (;;) {
    OverwriteBatch batch;
    {
      std::unique_lock hold(state.queueLock);
      // The predicate also catches a batch queued before this wait began, whose notification
      // nobody received.
      state.queued.wait(hold, [&] { return !state.batches.empty(); });
      batch = std::move(state.batches.front());
      state.batches.pop_front();
    }
    WaitForFence(batch.fenceValue, event);
    uint64_t rewritten = 0;
    for (const OverwriteRecord& record : batch.records) {
      if (HashGuestRange(record.guestAddress & 0x1FFFFFFF, record.length) == record.hash)
        continue;
      // The count goes on past the printed lines: with 11 rewritten ranges, 8 are logged and 11
      // are added to the total.
      if (rewritten++ < kLinesPerBatch)
        LogPrintf("overwrite: %s %08X %u bytes rewritten before the GPU finished (vs %016llx, "
                  "frame %llu)",
                  record.isIndexData ? "indices" : "vertices", record.guestAddress,
                  record.length, static_cast<unsigned long long>(record.vertexShaderHash),
                  static_cast<unsigned long long>(batch.frame));
    }
    batch.records = {};
    {
      std::lock_guard hold(state.queueLock);
      // Both totals change under one hold of the lock, so whoever sees this batch counted also
      // sees its rewritten ranges in OverwritesFound.
      ++state.batchesChecked;
      state.found += rewritten;
    }
    state.checked.notify_all();
  }
}

uint64_t OverwriteBatchesChecked() {
  OverwriteState& state = State();
  std::lock_guard hold(state.queueLock);
  return state.batchesChecked;
}

uint64_t OverwritesFound() {
  OverwriteState& state = State();
  std::lock_guard hold(state.queueLock);
  return state.found;
}

bool WaitForOverwriteChecks(uint64_t batches, uint32_t ms) {
  OverwriteState& state = State();
  std::unique_lock hold(state.queueLock);
  // The target is a total since the process started, not a number of further batches: with 5
  // checked, waiting for two more means passing 7, and passing 5 returns at once.
  return state.checked.wait_for(hold, std::chrono::milliseconds(ms),
                                [&] { return state.batchesChecked >= batches; });
}

}  // namespace quab2gpu
