// Draw routing: each draw packet and shader load goes to the renderer directly on the
// command-processor thread, or through the 64 MiB draw-worker ring to the "gpu draw worker"
// thread (segments for parallel pieces come later).
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Command-processor thread, with its context. A draw packet (tileReplay: it lies in an indirect
// buffer that replays another tile's) and a shader load.
void HandleDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize,
                bool tileReplay);
void RouteShaderLoad(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t count,
                     uint32_t address);

// Command-processor thread. The n payload words of a new worker-ring record, to fill and then
// finish (n + 1 dwords). Every finished record is published to the worker at once (a store),
// but a sleeping worker is woken only now and then while the command processor produces (a look
// period after the latest look or hand-over, kWorkerLookDwords) and whenever it stops
// producing: PublishWorkerRecord, the frame ends and memory writes of PutWorkerRecord,
// PublishWorkerRecords, WaitDrawWorker, a full ring.
uint32_t* ReserveWorkerRecord(uint32_t type, uint32_t n);
void FinishWorkerRecord(uint32_t n);
void PublishWorkerRecord(uint32_t n);
// Command-processor thread, when it stops producing for now (its ring is empty): wakes the
// worker if it sleeps with records left.
void PublishWorkerRecords();
// A whole record: a lead word and count words after it. A frame end or a memory write also
// wakes the worker.
void PutWorkerRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count);

// Command-processor thread (or another, for what the command processor queued before it).
// Wakes the worker if it sleeps, then returns once it has performed every record published.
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

// Any thread; fixed at its first use. Whether draws are recorded into segments for parallel
// pieces (never while the draw worker runs).
bool ParallelSegmentsEnabled();
// Any thread; read once. Draw workers are configured (MOVRA_DRAW_WORKERS a number other than
// 0): the parallel draw pieces search the shared caches of the frame (textures, descriptors,
// index views), so every answer goes there too.
bool DrawWorkersConfigured();

// Any thread. The worker's counters since the last perf report: WaitDrawWorker calls while it
// ran, and those that found work still queued.
struct DrawWorkerCounters {
  uint64_t drains;
  uint64_t waited;
};
DrawWorkerCounters DrawWorkerCountersNow();

// What a route end does until one is installed: nothing.
namespace no_route_end {
inline void Shader(DrawContext&, uint32_t, const uint32_t*, uint32_t, uint32_t) {}
inline void Draw(DrawContext&, uint32_t, uint32_t, uint32_t) {}
inline void FrameEnd(DrawContext&, uint64_t, uint32_t) {}
}  // namespace no_route_end

// Where every route ends, on the thread that performs the draw, the load or the frame end: the
// shell installs ShaderIntake, DrawFront and FrameEndFront.
struct RouteEnds {
  void (*shaderIntake)(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t count,
                       uint32_t address) = no_route_end::Shader;
  void (*drawFront)(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                    uint32_t indexSize) = no_route_end::Draw;
  void (*frameEndFront)(DrawContext& context, uint64_t frame,
                        uint32_t frontBuffer) = no_route_end::FrameEnd;
};

// Process-wide, any thread: the route ends as installed, doing nothing until then.
const RouteEnds& WiredRouteEnds();
// Set-up thread, before the wiring is sealed: the shell's wiring, or a test before it starts
// anything.
void InstallRouteEnds(const RouteEnds& ends);

// For tests of the ring's end without 64 MiB of records. Ring slots, positions in dwords since
// start (the slot of position p is p % kWorkerRingSlots).
constexpr uint32_t kWorkerRingSlots = 0x1000000;
// While the command processor keeps producing, it looks whether the worker sleeps (and wakes it)
// this many dwords after the latest look or hand-over (1 MiB of records: a worker faster than
// the command processor runs at most that far behind, and is woken a few times a frame, not
// once a packet; a command processor that hands over more often never needs to look).
constexpr uint32_t kWorkerLookDwords = 0x40000;
// Before StartDrawWorker: both positions start at `position`.
void StartWorkerRingAtForTest(uint64_t position);
// The kWorkerRingSlots slots, which live until the process ends.
uint32_t* WorkerRingSlotsForTest();
struct WorkerRingPositions {
  uint64_t producer;
  uint64_t consumer;
  uint32_t waitingForConsumer;  // threads asleep until the consumer moves on (room, a drain)
  uint64_t written;             // the end of the records finished (all are published)
  uint32_t workerWaiting;       // 1 while the worker sleeps until the producer moves on
  uint64_t workerWakes;         // the times the producer's side woke the worker
};
WorkerRingPositions WorkerRingPositionsNow();

}  // namespace quab2gpu
