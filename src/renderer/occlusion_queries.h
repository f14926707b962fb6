// The guest's occlusion queries on host queries. A guest query is answered at once, without
// waiting for the GPU: from the host result of the matching query of the frame that used the
// same frame slot three frames earlier (read back when the slot is opened again), scaled from
// host samples to the guest's sample count. Queries match across frames by a key (2 x kind + 1
// of the caller's 32-bit kind, in practice the report's guest address) and its sequence number
// among that key's queries in the frame, or, with MOVRA_OCCLUSION_BY_ORDER, by their number in
// the frame. A query that cannot run or has no earlier result is unanswered (false) and the
// caller reports its own value.
//
// Host queries: one heap of 3 x 512 with a read-back buffer of one u64 each; frame slot s owns
// indexes s x 512 to s x 512 + 511, and no host query is ever begun outside them. Allocation
// stops at 509 host queries a frame; a list split or a coverage draw may go on up to the 512th,
// after which the open query is filed with what it has.
//
// Threads: numbering, keys and answers run on the thread that executes the guest's reports (the
// command processor), which also opens frames; each drawing thread's open query lives in its
// DrawContext; the host query count is atomic and the record lists take their own mutex, since
// piece threads begin and end queries at once.
#pragma once

#include <cstdint>
#include <vector>

struct ID3D12QueryHeap;
struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kNoQuery = 0xFFFFFFFFu;
constexpr uint32_t kQueryAllocationLimit = 509;  // host queries a frame after which none is given

// The thread that executes the guest's reports. Starts the renderer when it is not, opens the
// frame, and gives a new query number of the frame; kNoQuery once 509 host queries were begun
// this frame or when the query heap cannot be made (tried again at the next call).
uint32_t AllocOcclusionQuery(DrawContext& context);
// The same thread. With no query open on `context`: a number, and its query begun.
void StartOcclusionQuery(DrawContext& context);
// While a segment is recorded: a number only (ResumeOcclusionQuery begins it on the replay).
uint32_t ReserveOcclusionQuery(DrawContext& context);
// Replay thread. Begins the reserved query `number` when it is not kNoQuery and none is open,
// if the slot still has a host index for it; otherwise the query stays unbegun.
void ResumeOcclusionQuery(DrawContext& context, uint32_t number);
// Drawing thread. Begins query `number` on the next host index of the slot; when the slot's 512
// are used up the query stays unbegun (nothing open).
void BeginOcclusionQuery(DrawContext& context, uint32_t number);
// Drawing thread. Ends the thread's open query and files its record; also the frame end's, for
// a query still open. Nothing when none is open.
void EndOcclusionQuery(DrawContext& context);
// The reporting thread. With a query open: gives it kind's key with the key's next sequence
// number, ends it and answers it (QueryAnswer); false when none is open.
bool FinishOcclusionQuery(DrawContext& context, uint32_t* passed, uint32_t* covered,
                          uint32_t kind);
// FinishOcclusionQuery, and with MOVRA_TRACE_UNSTABLE the visibility flips of a number between
// frames two apart logged ("unstable: frame %llu occlusion query %u: %s -> %s (%u samples)").
bool ReadOcclusionQuery(DrawContext& context, uint32_t* passed, uint32_t* covered, uint32_t kind);
// While a segment is recorded: kind's key takes its next sequence number into `sequence`; then
// the answer for `number` (false for kNoQuery) under that key.
bool AnswerFor(DrawContext& context, uint32_t* passed, uint32_t* covered, uint32_t kind,
               uint32_t number, uint32_t* sequence);
// Replay thread. With a query open: its key (2 x kind + 1, or 0 for kind 0) and sequence set and
// the query ended.
void EndQueryWithKey(DrawContext& context, uint32_t kind, uint32_t sequence);

struct QueryKey {
  uint64_t key = 0;
  uint32_t sequence = 0;
};
// The reporting thread. The answer for query `number` with `key`, scaled to the guest's samples
// (the surface of the thread's registers, the output size, render and pass scale, the host
// sample count); the outputs are written only when it returns true.
bool QueryAnswer(DrawContext& context, uint32_t* passed, uint32_t* covered, uint32_t number,
                 QueryKey key);

// Drawing thread. With MOVRA_RESOLVE_EACH_QUERY, the resolve of host query `index` into the
// read-back buffer; otherwise nothing (the frame end resolves the slot's range at once).
void ResolveQuery(DrawContext& context, uint32_t index);
// Drawing thread. Ends the open host query and resolves it without filing a record.
void EndQueryAndResolve(DrawContext& context);
// Drawing thread, on a new list after a split: the open query goes on under the slot's next
// host index when one is left; otherwise it is filed with the host queries it has and closed.
void ContinueQueryAfterSplit(DrawContext& context);
// Drawing thread, before a split closes the list: the open host query ended and resolved.
void EndQueryBeforeSplit(DrawContext& context);

// Frame-ending thread. Records the resolve of the frame's queries into the read-back buffer
// when they were counted in `frame` (unless each query is resolved where it ends).
void ResolveFrameQueries(DrawContext& context, uint64_t frame);
// Frame begin, after slot `slot`'s fence: reads back the answers of the queries that the slot's
// last frame made.
void ReadSlotQueryResults(uint32_t slot);

// The parts on plain values.
// Host samples to guest samples: guest samples g (1 << RB_SURFACE_INFO bits 16-17) over the
// host sample count times the host scale both ways, sx = (output width / 1280 for a pitch of
// exactly 1280, else output height / 720) x render scale x pass scale, sy = output height / 720
// x render scale x pass scale.
double QueryScaleFactor(uint32_t surfaceInfo, uint32_t outputWidth, uint32_t outputHeight,
                        float renderScale, float passScale, uint32_t hostSamples);
// The scaled pair: passed rounded and clamped to 32 bits; covered the same and at least passed,
// or passed when there were no coverage draws (covered < 0).
void ScaleQuerySamples(int64_t passed, int64_t covered, double factor, uint32_t* outPassed,
                       uint32_t* outCovered);

// One ended query, as the frame begin of its slot reads it.
struct QueryRecord {
  uint32_t number = 0;
  std::vector<uint32_t> passed;    // host indexes whose samples make up the query
  std::vector<uint32_t> coverage;  // host indexes of its coverage draws
  uint64_t key = 0;
  uint32_t sequence = 0;
};
// The reporting thread's tables, from the results of one slot's records: `results` holds the
// slot's 512 u64 results, index 0 being host index slotBase.
void TakeQueryResults(const std::vector<QueryRecord>& records, const uint64_t* results,
                      uint32_t slotBase);

// Any thread (tests and reports). The query heap and its read-back buffer; null before the
// first allocation made them.
ID3D12QueryHeap* OcclusionQueryHeap();
ID3D12Resource* OcclusionReadback();
// Tests: the numbering, the record lists and the answers as at load.
void ResetOcclusionQueriesForTest();

}  // namespace quab2gpu
