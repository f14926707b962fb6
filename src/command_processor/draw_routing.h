// Draw routing: each draw packet and shader load goes to the renderer directly on the
// command-processor thread, or through the 64 MiB draw-worker ring to the "gpu draw worker"
// thread (segments for parallel pieces come later).
#pragma once

#include <cstdint>

namespace quab2gpu {

// Worker-ring record types.
enum WorkerRecordType : uint32_t {
  kWorkerWrap = 0,
  kWorkerRegisters = 1,  // register index, then values in guest order
  kWorkerShader = 2,     // shader type, guest address, dword count c, c words
  kWorkerDraw = 3,       // initiator, index base, index size
  kWorkerFrameEnd = 4,   // frame number low, high, front-buffer address
  kWorkerFencedWrite = 5,
  kWorkerRawWrite = 6,
};

// Command-processor thread. A draw packet and a shader load.
void HandleDraw(uint32_t initiator, uint32_t indexBase, uint32_t indexSize);
void RouteShaderLoad(uint32_t type, const uint32_t* words, uint32_t count, uint32_t address);

// Command-processor thread. The n payload words of a new worker-ring record, to fill and then
// publish with PublishWorkerRecord (n + 1 dwords).
uint32_t* ReserveWorkerRecord(uint32_t type, uint32_t n);
void PublishWorkerRecord(uint32_t n);
// A whole record: a lead word and count words after it.
void PutWorkerRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count);

// Command-processor thread. Returns once the worker has performed everything queued so far.
void WaitDrawWorker();
// Any thread. The draw-worker thread was started.
bool DrawWorkerRunning();

// Command-processor thread, at its start when MOVRA_DRAW_THREAD is set: copies the register
// file into the worker's shadow and starts the worker and its statistics thread.
void StartDrawWorker();

// Shutdown, once the command processor has parked (this thread then stands in for it as the
// ring's producer). The worker performs what is queued and ends, and is joined; the statistics
// thread finishes a report it is writing and reports no more. Nothing without the worker.
void StopDrawWorker();

// Plugs the routes into the command processor's downstream slots (draws, shader loads, worker
// records and waits). Called by StartGpu before the command processor runs.
void InstallDrawRouting();

// Any thread; fixed at its first use. Whether draws are recorded into segments for parallel
// pieces (never while the draw worker runs).
bool ParallelSegmentsEnabled();

// Any thread. The worker's counters since the last perf report: WaitDrawWorker calls while it
// ran, and those that found work still queued.
struct DrawWorkerCounters {
  uint64_t drains;
  uint64_t waited;
};
DrawWorkerCounters DrawWorkerCountersNow();

// Where every route ends: ShaderIntake, DrawFront and FrameEndFront. Process-wide; a test may
// put recorders in while no route runs.
struct RouteEnds {
  void (*shaderIntake)(uint32_t type, const uint32_t* words, uint32_t count, uint32_t address);
  void (*drawFront)(uint32_t initiator, uint32_t indexBase, uint32_t indexSize);
  void (*frameEndFront)(uint64_t frame, uint32_t frontBuffer);
};
RouteEnds& RouteEndsForTest();

// For tests of the ring's end without 64 MiB of records. Ring slots, positions in dwords since
// start (the slot of position p is p % kWorkerRingSlots).
constexpr uint32_t kWorkerRingSlots = 0x1000000;
// Before StartDrawWorker: both positions start at `position`.
void StartWorkerRingAtForTest(uint64_t position);
// The kWorkerRingSlots slots, which live until the process ends.
uint32_t* WorkerRingSlotsForTest();
struct WorkerRingPositions {
  uint64_t producer;
  uint64_t consumer;
  uint32_t waitingForConsumer;  // threads asleep until the consumer moves on (room, a drain)
};
WorkerRingPositions WorkerRingPositionsNow();

}  // namespace quab2gpu
