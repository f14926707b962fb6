/*
 * Handles the packets that bracket an occlusion query. HandleZpdEvent copies a 32-byte record from
 * guest memory, tells an end from a begin by its markers, starts or reads the renderer's query,
 * and writes the record back. With parallel segments enabled, a begin met while recording reserves
 * a query number and goes into the segment log, and its end is answered by that number. QueryState
 * carries what a begin chose over to its end.
 */
#include "command_processor/occlusion_packets.h"

#include <cstring>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "platform/guarded_copy.h"

namespace quab2gpu {
namespace {

constexpr uint8_t kEndMarker[4] = {0xFF, 0xFF, 0xFE, 0xED};
constexpr uint32_t kTracedPackets = 12;
constexpr uint32_t kTracedResults = 40;

struct PacketSwitches {
  Switch traceZpd{"MOVRA_TRACE_ZPD"};
  Switch fakeOcclusion{"MOVRA_FAKE_OCCLUSION"};
  Switch noLoggedQueries{"MOVRA_NO_LOGGED_QUERIES"};
  Switch fakeAnswer{"MOVRA_FAKE_OCCLUSION_ANSWER"};
  Switch traceResults{"MOVRA_TRACE_ZPD_RESULTS"};
};

PacketSwitches& Switches() {
  static PacketSwitches* switches = new PacketSwitches;  // switches live for the process
  return *switches;
}

// Command-processor thread only.
struct QueryState {
  // Set only by a direct start with parallel segments enabled; the start without them leaves it
  // alone.
  bool directQueryOpen = false;
  bool loggedQueryOpen = false;
  uint32_t loggedQuery = 0;
  // May drop before loggedQueryOpen does: CloseSegmentQuery ends the segment's part while the
  // logged query still waits for its end packet.
  bool segmentQueryOpen = false;
  uint32_t tracedPackets = 0;
  uint32_t tracedResults = 0;
};

QueryState& State() {
  static QueryState state;
  return state;
}

bool Marker(const uint8_t* at) { return std::memcmp(at, kEndMarker, 4) == 0; }

// Lead 0 opens a query, with its reserved number as the only word; lead 1 closes it with the
// record's address and the answer's sequence, or two zeros from CloseSegmentQuery.
void AppendQueryRecord(uint32_t lead, const uint32_t* words, uint32_t count) {
  Downstream().appendSegmentRecord(kSegmentRecordQuery, lead, words, count);
}

}  // namespace

// One marker is not enough: both dwords at bytes 16 to 23, or both at 8 to 15, must hold it.
bool IsEndRecord(const uint8_t record[32]) {
  return (Marker(record + 16) && Marker(record + 20)) || (Marker(record + 8) && Marker(record + 12));
}

bool DirectQueryOpen() { return State().directQueryOpen; }
bool SegmentQueryOpen() { return State().segmentQueryOpen; }

void CloseSegmentQuery() {
  QueryState& state = State();
  if (!state.segmentQueryOpen) return;
  const uint32_t words[2] = {0, 0};
  AppendQueryRecord(1, words, 2);
  state.segmentQueryOpen = false;
}

void HandleZpdEvent(DrawContext& context) {
  PacketSwitches& s = Switches();
  QueryState& state = State();
  // Drops the top three and the low two bits, then moves the address into the 0xA0000000 view:
  // 0x00012347 becomes 0xA0012344.
  const uint32_t q = (ReadViewRegister(context, kRegZpdRecord) & 0x1FFFFFFCu) | 0xA0000000u;
  uint8_t record[32];
  if (GuestBase() == nullptr ||
      !GuardedCopy(record, GuestPointer(q), sizeof record / 4)) {
    static LogBudget unreadable;
    if (unreadable.Take(4))
      LogPrintf("zpd: the sample record at %08X cannot be read; the report is left out", q);
    // The open flags stay as they were, so a later readable end can still finish the query.
    return;
  }
  const bool end = IsEndRecord(record);
  if (s.traceZpd.on && state.tracedPackets < kTracedPackets) {
    ++state.tracedPackets;
    uint32_t d[8];
    std::memcpy(d, record, sizeof d);
    LogPrintf("zpd: %08X %08X %08X %08X %08X %08X %08X %08X%s", d[0], d[1], d[2], d[3], d[4],
              d[5], d[6], d[7], end ? " (end)" : "");
  }

  // These values stand as the answer when the condition below skips the renderer.
  uint32_t zpass = kUnansweredSamples;
  uint32_t total = kUnansweredSamples;
  const CpDownstream& down = Downstream();
  const RendererEntries& renderer = Renderer();
  if (!s.fakeOcclusion.on && !down.drawWorkerRunning()) {
    const bool par = ParallelSegmentsEnabled();
    if (par && !end) {
      bool direct = true;
      if (down.recording()) {
        if (s.noLoggedQueries.on) {
          down.flushSegments();
        } else {
          const uint32_t number = renderer.reserveOcclusionQuery(context);
          state.loggedQuery = number;
          AppendQueryRecord(0, &number, 1);
          state.loggedQueryOpen = true;
          state.segmentQueryOpen = true;
          direct = false;
        }
      }
      if (direct) {
        state.directQueryOpen = true;
        // Without this, the next end would ask for an older logged number instead of reading the
        // query started here.
        state.loggedQueryOpen = false;
        renderer.startOcclusionQuery(context);
      }
    } else if (par && state.loggedQueryOpen) {
      uint32_t sequence = 0;
      if (!renderer.answerFor(context, &zpass, &total, q, state.loggedQuery, &sequence))
        zpass = total = kUnansweredSamples;
      // If CloseSegmentQuery already wrote the closing record, a second one must not follow.
      if (state.segmentQueryOpen) {
        const uint32_t words[2] = {q, sequence};
        AppendQueryRecord(1, words, 2);
      }
      state.loggedQueryOpen = false;
      state.segmentQueryOpen = false;
    } else if (end) {
      if (!renderer.readOcclusionQuery(context, &zpass, &total, q))
        zpass = total = kUnansweredSamples;
    } else {
      renderer.startOcclusionQuery(context);
    }
  }
  if (end) state.directQueryOpen = false;
  if (s.fakeAnswer.on) zpass = total = kUnansweredSamples;

  // A begin leaves the record all zero; an end adds total at byte 0 and zpass at byte 16.
  std::memset(record, 0, sizeof record);
  if (end) {
    const uint32_t totalLe = total;
    const uint32_t zpassLe = zpass;
    std::memcpy(record, &totalLe, 4);
    std::memcpy(record + 16, &zpassLe, 4);
    if (s.traceResults.on) {
      if (state.tracedResults < kTracedResults) {
        ++state.tracedResults;
        LogPrintf("zpd result: zpass %u total %u", zpass, total);
      }
    } else {
      // An end met with the switch off renews the allowance, so switching it on again logs up to
      // 40 more results.
      state.tracedResults = 0;
    }
  }
  std::memcpy(GuestPointer(q), record, sizeof record);
}

void ResetOcclusionPacketsForTest() { State() = QueryState{}; }

}  // namespace quab2gpu
