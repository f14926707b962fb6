// Frame captures and dumps: their triggers at the frame end, the read-back of the shown image
// and the files written once the frame's fence has passed.
#pragma once

#include <cstdint>
#include <string>

struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;

// Frame-ending thread, each before the frame counter moves: the dump frame, F12, tall-pass and
// timed captures.
void CaptureTriggers(uint32_t frontBuffer);
// Frame-ending thread. A debug-server screenshot of this frame to `path` is pending: it is read
// back at this frame end, written once the frame's fence has passed and reported to the debug
// server with its result.
void SetShotPending(bool pending, const std::string& path);
// Frame-ending thread. The timed dump (MOVRA_DUMP_AT).
void TimedDump();
// Frame-ending thread. Whether this frame is read back; when it is, records the copy of `shown`
// (null when no front image was found) into the output read-back buffer.
bool ReadBackDecision(DrawContext& context, ID3D12Resource* shown);
// Frame-ending thread. Releases the previous resolved-image dumps' buffers and starts this
// frame's when it is read back.
void ResolvedImageDumps(DrawContext& context, bool readBack);
// Frame-ending thread, after the fence wait of a read-back frame: writes its dumps.
void WriteFrameDumps(uint64_t frameNumber);

}  // namespace quab2gpu
