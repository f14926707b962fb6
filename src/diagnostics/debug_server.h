// The debug server's frame hooks: frame numbers and intervals for its clients, pending
// screenshots, and the draw-pair collection it asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quab2gpu {

// Frame-ending thread, every frame end.
void DebugOnFrame(uint64_t frame);
// Frame-ending thread. The path of a pending screenshot; false when none is pending.
bool TakePendingShot(std::string* path);
// Frame-ending thread, once the shot's file is written (or failed).
void ShotWritten(const std::string& path);

// 0 idle, 1 requested (debug server), 2 collecting (one frame, set by the frame end).
std::atomic<int32_t>& DrawPairCollection();

}  // namespace quab2gpu
