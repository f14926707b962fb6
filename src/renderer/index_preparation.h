// The renderer's index preparation: guest indices converted into lists the translated vertex
// shader decodes, host index buffers made from guest index data, and the draw call itself.
#pragma once

#include <cstdint>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct DrawContext;

// One converted list of a thread's list map. The draw path keeps the frame and ring offset of
// its copy in the frame's upload ring (one copy a frame).
struct IndexListEntry {
  uint8_t valid = 0;
  uint8_t ok = 0;  // the last build succeeded
  uint64_t dataHash = 0;
  std::vector<uint32_t> entries;
  int64_t ringFrame = -1;  // frame of the last ring copy, -1 for none
  uint64_t ringOffset = 0;
};

// Drawing thread. The converted list of the draw, or null when it cannot be prepared (index
// source 1 or 3, an unsupported primitive type, quad patches while tessellation is off).
IndexListEntry* PrepareIndices(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                               uint32_t indexSize);

// Drawing thread. A view of `count` guest indices at physical `address` (aligned to the index
// size) in the host index buffer; false when none can be made.
bool GetIndexBuffer(DrawContext& context, uint32_t address, uint32_t count, bool indices32,
                    uint32_t endian, D3D12_INDEX_BUFFER_VIEW& out);

// What EmitDraw draws: indexed when indexCount is not 0, else the explicit vertex count of
// indices read in place, else the converted list's entries.
struct EmitDrawArgs {
  uint32_t indexCount = 0;
  bool indicesInPlace = false;
  uint32_t inPlaceCount = 0;
  const IndexListEntry* converted = nullptr;
};

// Drawing thread. Records the draw call on the thread's recorder, after the recorder's draw
// hook.
void EmitDraw(DrawContext& context, const EmitDrawArgs& draw);

// Frame-ending thread. Records the queued copies into the shared index buffer and empties the
// queue.
void RecordPendingIndexCopies(DrawContext& context);

// Any thread, for reports and tests: the index buffer's bookkeeping as it stands.
struct IndexBufferStats {
  uint64_t bumpOffset = 0;     // where the next new block starts
  uint64_t ranges = 0;         // ranges holding a block
  uint64_t pendingCopies = 0;  // block copies queued for the frame end
  bool resetPending = false;   // the buffer was full: the next call starts it again
  ID3D12Resource* buffer = nullptr;  // null until the first GetIndexBuffer that needs it
};
IndexBufferStats IndexBufferStatsNow();

// Tests, with no drawing thread running: forgets every range, block and queued copy (the
// buffer itself is kept).
void ResetIndexBufferForTest();

}  // namespace quab2gpu
