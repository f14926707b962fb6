/*
 * Guest queries become ranges of D3D12 occlusion queries here, and their answers come from results
 * already read back. Beginning a query takes a host index and records the begin. Ending it records
 * the end and files a record of its host indexes, key and sequence under the current frame slot.
 * When that slot comes round again, ReadSlotQueryResults sums the resolved counts of those records
 * into the answer tables, where QueryAnswer looks them up. A slot's records must therefore be read
 * before new ones are filed there, and the key must be set on the context before the query ends.
 */
#include "renderer/occlusion_queries.h"

#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_placement.h"
#include "renderer/command_recorder.h"
#include "renderer/coverage_queries.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/skip_log.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kSlots = 3;
constexpr uint32_t kHeapQueries = kSlots * kHostQueriesPerSlot;
constexpr uint64_t kSlotBytes = kHostQueriesPerSlot * sizeof(uint64_t);

// Both pointers are set or both are null once AllocOcclusionQuery returns, so a non-null heap
// elsewhere also means there is a buffer to resolve into.
struct QueryObjects {
  ComPtr<ID3D12QueryHeap> heap;
  ComPtr<ID3D12Resource> readback;
};
QueryObjects& Objects() {
  static QueryObjects* objects = new QueryObjects;  // kept for the process
  return *objects;
}

// The reporting thread's numbering of the current frame.
struct Numbering {
  // No real frame counter is expected to equal this start value, so the first allocation takes the
  // new-frame path.
  uint64_t frame = ~0ull;
  uint32_t next = 0;
  // The number given most recently. It outlives the query's end, and ReadOcclusionQuery uses it to
  // label its trace.
  uint32_t last = 0;
  std::unordered_map<uint64_t, uint32_t> occurrences;
};
Numbering& Numbers() {
  static Numbering* numbering = new Numbering;
  return *numbering;
}

struct Answer {
  // -1 means no result, which differs from 0, a result that counted no samples. QueryAnswer
  // reports the first as unanswered and the second as a true answer of 0.
  int64_t passed = -1;
  int64_t covered = -1;
};
struct Answers {
  std::vector<int64_t> passedByNumber;
  std::vector<int64_t> coveredByNumber;
  // Entries are overwritten when the same key and sequence are filed again, not cleared between
  // frames, so a pair that stops appearing keeps its last answer.
  std::map<std::pair<uint64_t, uint32_t>, Answer> byKey;
};
Answers& AnswerTables() {
  static Answers* answers = new Answers;
  return *answers;
}

struct RecordLists {
  std::mutex lock;
  std::vector<QueryRecord> slots[kSlots];
};
RecordLists& Records() {
  static RecordLists* records = new RecordLists;
  return *records;
}

// The unstable-query trace: by the parity of the frame counter, each number's last state (-2 not
// seen, -1 no result, 0 hidden, 1 visible) and the frame it was seen.
struct UnstableTrace {
  std::vector<int32_t> state[2];
  std::vector<uint64_t> frame[2];
};
UnstableTrace& Unstable() {
  static UnstableTrace* trace = new UnstableTrace;
  return *trace;
}

// The result is always odd, so it never equals key 0, which EndQueryWithKey files for kind 0.
// Widening first keeps the top bit: kind 0xFFFFFFFF gives 0x1FFFFFFFF.
uint64_t KeyOf(uint32_t kind) { return 2 * uint64_t{kind} + 1; }

// The next sequence number of `key` in this frame.
uint32_t TakeSequence(uint64_t key) { return Numbers().occurrences[key]++; }

void RecordQuery(DrawContext& context, uint32_t op, uint32_t index) {
  ID3D12QueryHeap* heap = Objects().heap.Get();
  // Before the first successful allocation there is no heap, and nothing is recorded.
  if (heap == nullptr) return;
  CurrentRecorder(context).Append(op, rec::Query{heap, D3D12_QUERY_TYPE_OCCLUSION, index});
}

// Under the record mutex: the thread's query as it stands, into the current slot's list.
void FileRecord(DrawContext& context) {
  QueryRecord record;
  record.number = context.queryGuestId;
  record.passed = context.queryHostIndexes;
  record.coverage = context.coverageQueries;
  record.key = context.queryResultTarget;
  record.sequence = context.queryResultValue;
  RecordLists& lists = Records();
  std::lock_guard<std::mutex> hold(lists.lock);
  lists.slots[CurrentSlotIndex() % kSlots].push_back(std::move(record));
}

// Takes the slot's next host index when one is left in its 512.
bool TakeHostIndex(uint32_t& index) {
  std::atomic<uint32_t>& count = HostQueryCount();
  uint32_t seen = count.load(std::memory_order_relaxed);
  do {
    // The limit is tested before each exchange, so a refused caller leaves the count alone. A
    // plain fetch-and-add would push it past 512. A failed exchange reloads `seen`, and the test
    // runs again.
    if (seen >= kHostQueriesPerSlot) return false;
  } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  // The count is relative to the slot while the heap index is absolute: in slot 1, with 5 already
  // taken, this gives 512 + 5 = 517.
  index = CurrentSlotIndex() * kHostQueriesPerSlot + seen;
  return true;
}

const char* StateText(int32_t state) {
  switch (state) {
    case 0:
      return "hidden";
    case 1:
      return "visible";
    default:
      return "no result (visible)";
  }
}

void TraceFlip(uint32_t number, bool answered, uint32_t passed) {
  if (!TraceUnstable()) return;
  const uint64_t frame = FrameCounter();
  UnstableTrace& trace = Unstable();
  std::vector<int32_t>& states = trace.state[frame & 1];
  std::vector<uint64_t>& frames = trace.frame[frame & 1];
  if (states.size() < size_t{number} + 1) states.resize(size_t{number} + 1, -2);
  if (frames.size() < size_t{number} + 1) frames.resize(size_t{number} + 1, 0);
  const int32_t now = !answered ? -1 : passed != 0 ? 1 : 0;
  const int32_t old = states[number];
  // Frames 8 and 10 share a parity table, so a number seen in both is compared, while one last
  // seen in frame 6 is not. TakeUnstableLine comes last so that it is asked only for a real flip.
  if (old != -2 && old != now && frames[number] + 2 == frame && TakeUnstableLine())
    LogPrintf("unstable: frame %llu occlusion query %u: %s -> %s (%u samples)",
              static_cast<unsigned long long>(frame), number, StateText(old), StateText(now),
              answered ? passed : 0u);
  states[number] = now;
  frames[number] = frame;
}

}  // namespace

void BeginHostQuery(DrawContext& context, uint32_t index) {
  RecordQuery(context, kOpBeginQuery, index);
}
void EndHostQuery(DrawContext& context, uint32_t index) { RecordQuery(context, kOpEndQuery, index); }
void ResolveHostQuery(DrawContext& context, uint32_t index) { ResolveQuery(context, index); }

ID3D12QueryHeap* OcclusionQueryHeap() { return Objects().heap.Get(); }
ID3D12Resource* OcclusionReadback() { return Objects().readback.Get(); }

uint32_t AllocOcclusionQuery(DrawContext& context) {
  if (!RendererReady()) InitRenderer();
  BeginFrame(context);
  Numbering& numbers = Numbers();
  // Read after BeginFrame, so that if the call opened a new frame, the numbering restarts for that
  // frame and not the one before.
  const uint64_t frame = FrameCounter();
  if (numbers.frame != frame) {
    numbers.frame = frame;
    // The host count restarts together with the guest numbers. ResolveFrameQueries relies on this
    // when it compares Numbers().frame before trusting the count.
    HostQueryCount().exchange(0);
    numbers.next = 0;
    numbers.occurrences.clear();
  }
  // This counts host queries begun, not numbers handed out, so a reserved number that has not
  // begun does not bring the limit nearer.
  if (HostQueryCount().load(std::memory_order_relaxed) >= kQueryAllocationLimit) return kNoQuery;
  QueryObjects& objects = Objects();
  if (objects.heap == nullptr) {
    D3D12_QUERY_HEAP_DESC desc{};
    desc.Type = D3D12_QUERY_HEAP_TYPE_OCCLUSION;
    desc.Count = kHeapQueries;
    desc.NodeMask = 0;
    ID3D12Device* device = RendererState().device;
    if (device == nullptr || FAILED(device->CreateQueryHeap(&desc, IID_PPV_ARGS(&objects.heap)))) {
      objects.heap = nullptr;
      return kNoQuery;
    }
    // One u64 for each of the 1536 queries, 12288 bytes. D3D12 requires a read-back heap's buffer
    // to be created in the copy-destination state.
    CreateBufferResource(objects.readback, kHeapQueries * sizeof(uint64_t),
                         D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
    if (objects.readback == nullptr) {
      // Dropping the heap as well makes the next call build both again. If it stayed, that call
      // would skip creation and later resolves would have no destination.
      objects.heap = nullptr;
      return kNoQuery;
    }
  }
  // The number is taken after the last failure exit, so a failed allocation leaves no gap in the
  // frame's numbering.
  const uint32_t n = numbers.next++;
  numbers.last = n;
  return n;
}

void BeginOcclusionQuery(DrawContext& context, uint32_t number) {
  context.queryGuestId = number;
  // The previous query's indexes have to go, or its samples would be added to this one's. Swapping
  // with a temporary also releases their storage.
  std::vector<uint32_t>().swap(context.queryHostIndexes);
  std::vector<uint32_t>().swap(context.coverageQueries);
  context.queryResultValue = 0;
  // Piece threads take indexes too, between an allocation and its begin: a query that finds the
  // slot's 512 used up stays unbegun, and its end answers nothing.
  uint32_t h = 0;
  if (!TakeHostIndex(h)) return;
  context.currentQuery = h;
  context.queryHostIndexes.push_back(h);
  RecordQuery(context, kOpBeginQuery, h);
  // Set only after the begin is recorded, since every end path here tests this flag and would
  // otherwise end a query that never began.
  context.queryOpen = true;
}

void StartOcclusionQuery(DrawContext& context) {
  if (context.queryOpen) return;
  const uint32_t n = AllocOcclusionQuery(context);
  if (n == kNoQuery) return;
  BeginOcclusionQuery(context, n);
  if (DrawTraceArmed())
    LogPrintf("occlusion query %u begins (draw #%u next)", n,
              FrameDrawCount().load(std::memory_order_relaxed) + 1);
}

uint32_t ReserveOcclusionQuery(DrawContext& context) { return AllocOcclusionQuery(context); }

void ResumeOcclusionQuery(DrawContext& context, uint32_t number) {
  if (number == kNoQuery || context.queryOpen) return;
  // A reserved query does not count against the 509 until now; with the slot's 512 used up it
  // stays unbegun (BeginOcclusionQuery), and the answer already given stands.
  BeginOcclusionQuery(context, number);
}

void EndOcclusionQuery(DrawContext& context) {
  if (!context.queryOpen) return;
  // Cleared first, so a second end finds nothing open. The rest keeps its order: D3D12 wants a
  // query ended before it is resolved, and FileRecord copies the key and sequence the caller has
  // already put on the context.
  context.queryOpen = false;
  RecordQuery(context, kOpEndQuery, context.currentQuery);
  ResolveQuery(context, context.currentQuery);
  FileRecord(context);
}

bool FinishOcclusionQuery(DrawContext& context, uint32_t* passed, uint32_t* covered,
                          uint32_t kind) {
  if (!context.queryOpen) return false;
  const uint32_t n = context.queryGuestId;
  const uint64_t key = KeyOf(kind);
  context.queryResultTarget = key;
  // A sequence is used up only when a query was open. Two queries of one kind in a frame get 0 and
  // 1, and each is matched with the same position in the earlier frame.
  context.queryResultValue = TakeSequence(key);
  const QueryKey answerKey{key, context.queryResultValue};
  EndOcclusionQuery(context);
  return QueryAnswer(context, passed, covered, n, answerKey);
}

bool ReadOcclusionQuery(DrawContext& context, uint32_t* passed, uint32_t* covered,
                        uint32_t kind) {
  const uint32_t q = Numbers().last;
  // FinishOcclusionQuery closes the query, so the state is saved beforehand; without it the trace
  // could not tell an unanswered query from a call with none open.
  const bool wasOpen = context.queryOpen;
  const bool answered = FinishOcclusionQuery(context, passed, covered, kind);
  if (wasOpen) TraceFlip(q, answered, answered ? *passed : 0);
  return answered;
}

bool AnswerFor(DrawContext& context, uint32_t* passed, uint32_t* covered, uint32_t kind,
               uint32_t number, uint32_t* sequence) {
  const uint64_t key = KeyOf(kind);
  *sequence = TakeSequence(key);
  // The sequence was taken before this test, so a query without a number still holds its place and
  // later ones of the same kind keep matching.
  if (number == kNoQuery) return false;
  return QueryAnswer(context, passed, covered, number, QueryKey{key, *sequence});
}

void EndQueryWithKey(DrawContext& context, uint32_t kind, uint32_t sequence) {
  if (!context.queryOpen) return;
  context.queryResultTarget = kind != 0 ? KeyOf(kind) : 0;
  // The sequence is passed in and not drawn from TakeSequence, so a number already taken by
  // AnswerFor is not counted twice.
  context.queryResultValue = sequence;
  EndOcclusionQuery(context);
}

bool QueryAnswer(DrawContext& context, uint32_t* passed, uint32_t* covered, uint32_t number,
                 QueryKey key) {
  static Switch byOrder("MOVRA_OCCLUSION_BY_ORDER");
  Answers& answers = AnswerTables();
  Answer answer;
  if (byOrder.on) {
    // TakeQueryResults grows both vectors together, so one size check covers both reads. A number
    // beyond the end keeps the default -1 pair.
    if (number < answers.passedByNumber.size())
      answer = {answers.passedByNumber[number], answers.coveredByNumber[number]};
  } else {
    auto it = answers.byKey.find({key.key, key.sequence});
    if (it != answers.byKey.end()) answer = it->second;
  }
  if (DrawTraceArmed())
    LogPrintf("occlusion query %u ends: kind %016llx #%u, answer passed %lld covered %lld (host "
              "samples)",
              number, static_cast<unsigned long long>(key.key), key.sequence,
              static_cast<long long>(answer.passed), static_cast<long long>(answer.covered));
  if (answer.passed < 0) return false;
  const PassSizes sizes = CurrentPassSizes();
  const double factor =
      QueryScaleFactor(ReadPassRegisters(context).surfaceInfo, OutputWidth(), OutputHeight(),
                       RenderScaleFactor(), PassScale(context, sizes), AntiAliasingLevel());
  ScaleQuerySamples(answer.passed, answer.covered, factor, passed, covered);
  return true;
}

double QueryScaleFactor(uint32_t surfaceInfo, uint32_t outputWidth, uint32_t outputHeight,
                        float renderScale, float passScale, uint32_t hostSamples) {
  // The two-bit field is an exponent: 0, 1 and 2 give 1, 2 and 4 samples.
  const uint32_t guestSamples = 1u << ((surfaceInfo >> 16) & 3);
  const uint32_t pitch = surfaceInfo & 0x3FFF;
  const float width = static_cast<float>(outputWidth);
  const float height = static_cast<float>(outputHeight);
  // With output 2560 x 1440 and both scales at 1, a pitch of 1280 gives 2560 / 1280 = 2, and a
  // pitch of 640 gives 1440 / 720 = 2. With sy = 2 and one host sample, host is 4, so a surface of
  // 4 guest samples gets factor 1.0.
  const float sx = (pitch == 1280 ? width / 1280.0f : height / 720.0f) * renderScale * passScale;
  const float sy = height / 720.0f * renderScale * passScale;
  const double host = static_cast<double>(std::max(hostSamples, 1u)) * sx * sy;
  // A zero output size or scale makes host 0; returning 0.0 avoids the division and scales counts
  // to 0.
  return host > 0.0 ? guestSamples / host : 0.0;
}

void ScaleQuerySamples(int64_t passed, int64_t covered, double factor, uint32_t* outPassed,
                       uint32_t* outCovered) {
  // Adding 0.5 and truncating rounds halves up. With factor 0.25, passed 10 becomes 2.5 and then
  // 3, while covered 8 becomes 2 and is raised to 3 to match passed. The clamp comes before the
  // cast because converting a double too large for uint32_t is undefined.
  auto scale = [factor](int64_t samples) {
    return static_cast<uint32_t>(
        std::trunc(std::min(static_cast<double>(samples) * factor + 0.5, 4294967295.0)));
  };
  *outPassed = scale(passed);
  *outCovered = covered >= 0 ? std::max(*outPassed, scale(covered)) : *outPassed;
}

void ResolveQuery(DrawContext& context, uint32_t index) {
  static Switch eachQuery("MOVRA_RESOLVE_EACH_QUERY");
  QueryObjects& objects = Objects();
  if (!eachQuery.on || objects.heap == nullptr) return;
  // The byte offset follows the same layout as the whole-slot resolve: index 517 lands at 4136,
  // which is slot 1's base of 4096 plus 5 x 8.
  CurrentRecorder(context).Append(
      kOpResolveQuery, rec::ResolveQuery{objects.heap.Get(), D3D12_QUERY_TYPE_OCCLUSION, index, 1,
                                         objects.readback.Get(), uint64_t{index} * 8});
}

void EndQueryAndResolve(DrawContext& context) {
  RecordQuery(context, kOpEndQuery, context.currentQuery);
  ResolveQuery(context, context.currentQuery);
}

// D3D12 needs a query's begin and end in the same command list, so the host query cannot span the
// split. queryOpen stays true, which is how ContinueQueryAfterSplit knows to go on.
void EndQueryBeforeSplit(DrawContext& context) {
  if (context.queryOpen) EndQueryAndResolve(context);
}

void ContinueQueryAfterSplit(DrawContext& context) {
  if (!context.queryOpen) return;
  uint32_t index = 0;
  if (TakeHostIndex(index)) {
    context.currentQuery = index;
    // The guest query now has several host indexes; TakeQueryResults adds up their samples, so the
    // split does not change the total.
    context.queryHostIndexes.push_back(index);
    RecordQuery(context, kOpBeginQuery, index);
    return;
  }
  // No host index is left in the slot: the query is filed with what it has.
  context.queryOpen = false;
  FileRecord(context);
}

void ResolveFrameQueries(DrawContext& context, uint64_t frame) {
  QueryObjects& objects = Objects();
  // The count is reset by the frame's first allocation. In a frame without one it still belongs to
  // an earlier frame, and there is nothing new to resolve.
  if (objects.heap == nullptr || Numbers().frame != frame) return;
  const uint32_t count =
      std::min(HostQueryCount().load(std::memory_order_relaxed), kHostQueriesPerSlot);
  if (count == 0) return;
  const uint32_t slot = CurrentSlotIndex();
  // Indexes are handed out from the slot's start without gaps, so one range covers them: slot 2
  // with 7 queries resolves 1024 to 1030 to byte 8192 onward.
  CurrentRecorder(context).Append(
      kOpResolveQuery,
      rec::ResolveQuery{objects.heap.Get(), D3D12_QUERY_TYPE_OCCLUSION, slot * kHostQueriesPerSlot,
                        count, objects.readback.Get(), slot * kSlotBytes});
}

void TakeQueryResults(const std::vector<QueryRecord>& records, const uint64_t* results,
                      uint32_t slotBase) {
  Answers& answers = AnswerTables();
  auto sum = [&](const std::vector<uint32_t>& indexes) {
    int64_t total = 0;
    for (uint32_t index : indexes) {
      // Unsigned subtraction lets one comparison reject both sides. With slotBase 512, index 517
      // gives 5, while index 3 wraps to 4294966787 and is skipped.
      const uint32_t at = index - slotBase;
      if (at < kHostQueriesPerSlot) total += static_cast<int64_t>(results[at]);
    }
    return total;
  };
  for (const QueryRecord& record : records) {
    if (record.number >= answers.passedByNumber.size()) {
      answers.passedByNumber.resize(size_t{record.number} + 1, -1);
      answers.coveredByNumber.resize(size_t{record.number} + 1, -1);
    }
    const int64_t passed = sum(record.passed);
    // No coverage draws is kept apart from coverage draws that counted nothing: -1 makes
    // ScaleQuerySamples report covered as passed.
    const int64_t covered = record.coverage.empty() ? -1 : sum(record.coverage);
    answers.passedByNumber[record.number] = passed;
    answers.coveredByNumber[record.number] = covered;
    answers.byKey[{record.key, record.sequence}] = Answer{passed, covered};
  }
}

void ReadSlotQueryResults(uint32_t slot) {
  RecordLists& lists = Records();
  std::vector<QueryRecord> records;
  {
    std::lock_guard<std::mutex> hold(lists.lock);
    // The swap empties the slot's list and keeps the lock short, with the mapping done outside it.
    // If the map then fails, these records are dropped and the earlier answers stay.
    records.swap(lists.slots[slot % kSlots]);
  }
  if (records.empty()) return;
  ID3D12Resource* readback = Objects().readback.Get();
  if (readback == nullptr) return;
  const D3D12_RANGE range{static_cast<SIZE_T>(slot * kSlotBytes),
                          static_cast<SIZE_T>((slot + 1) * kSlotBytes)};
  uint8_t* mapped = nullptr;
  if (FAILED(readback->Map(0, &range, reinterpret_cast<void**>(&mapped)))) return;
  // Map returns the start of the buffer whatever range is given, so the slot's byte offset is
  // added here.
  TakeQueryResults(records, reinterpret_cast<const uint64_t*>(mapped + slot * kSlotBytes),
                   slot * kHostQueriesPerSlot);
  // An empty written range tells D3D12 that the CPU changed nothing.
  const D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
}

// The heap, its buffer and the host query count are left as they are. The count is zeroed by the
// next allocation, because the fresh Numbering matches no frame.
void ResetOcclusionQueriesForTest() {
  Numbers() = Numbering{};
  AnswerTables() = Answers{};
  Unstable() = UnstableTrace{};
  RecordLists& lists = Records();
  std::lock_guard<std::mutex> hold(lists.lock);
  for (std::vector<QueryRecord>& list : lists.slots) list.clear();
}

}  // namespace quab2gpu
