// The guest's sample-count reports: the ZPD event packet points, through register 0x2325, at a
// 32-byte sample record in guest memory. A record prepared with end markers asks for the result
// of the query begun at the previous report; any other record begins one. Host occlusion queries
// are begun and answered through the renderer's entries and the counts are written back into
// the record: total samples at byte 0 and passed samples at byte 16 (little-endian), the rest
// zeroed. When draws are recorded into segments, the query's steps are recorded with them; with
// the draw worker running, or MOVRA_FAKE_OCCLUSION on, no host query is made and every query
// reports 1000 of 1000 samples, as does a query the renderer cannot answer.
//
// Threads: the command-processor thread executes the packets and owns the state below.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kRegZpdRecord = 0x2325;
constexpr uint32_t kSegmentRecordQuery = 4;  // lead 0: begin {number}; lead 1: end {kind, sequence}
constexpr uint32_t kUnansweredSamples = 1000;

// Command-processor thread: one ZPD event packet on `context`'s registers.
void HandleZpdEvent(DrawContext& context);

// Whether the record's bytes ask for a result: the end marker (bytes FF FF FE ED) in both dwords
// at bytes 16 and 20, or in both at bytes 8 and 12.
bool IsEndRecord(const uint8_t record[32]);

// Command-processor thread. A query was begun directly on this thread (draws are then drawn
// directly, not recorded); the begin of a query is in the run being recorded and its end is not
// (no new segment begins inside the run; the run's flush ends it).
bool DirectQueryOpen();
bool SegmentQueryOpen();
// The run's flush, with a segment query still open: its end record {kind 0, sequence 0} is
// appended and the query counts as closed.
void CloseSegmentQuery();

// Tests: the state and trace counts as at load.
void ResetOcclusionPacketsForTest();

}  // namespace quab2gpu
