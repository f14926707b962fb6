// The debug server: a TCP listener on 127.0.0.1 that takes one command per line and answers
// each with one line of JSON (StartDebugServer, diagnostics/diagnostics.h, starts it); and its
// frame hooks: frame numbers and intervals for its clients, pending screenshots, and the
// draw-pair collection it asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quab2gpu {

// Frame-ending thread, every frame end.
void DebugOnFrame(uint64_t frame);
// Frame-ending thread. The path of a pending screenshot; false when none is pending.
bool TakePendingShot(std::string* path);
// Frame-ending thread, after each attempt to write the shot taken with TakePendingShot to `path`;
// `written` says whether the file was written.
void ShotWritten(const std::string& path, bool written);

// Client threads. Waits until `count` more frame ends have been seen or `seconds` have passed
// (on the system's clock); the frame number of the last frame end.
uint64_t WaitFrames(uint64_t count, double seconds);

// 0 idle, 1 requested (debug server), 2 collecting (one frame, set by the frame end).
std::atomic<int32_t>& DrawPairCollection();
// Frame-ending thread, every frame end: requested becomes collecting, collecting becomes idle.
// A state changed meanwhile by a new request is left for the next frame end.
void AdvanceDrawPairRequest();

// Connections served at once; a connection beyond them is answered with an error line and
// closed.
constexpr uint32_t kMaxDebugClients = 8;
constexpr int kDefaultDebugPort = 7341;

// Any thread (StartDebugServer's thread, tests, tools). Listens on 127.0.0.1 at `port` (0: a
// free port the system picks) and serves it from a detached "debug server" thread. Returns the
// port listened on, 0 when the listener could not be made (logged).
uint16_t StartDebugListener(uint16_t port);

// Any thread. Connections being served now.
uint32_t DebugClientCount();
// Counts connections whose thread has closed its socket and is about to end, for tests that
// wait on it with WaitWhileEqual (its waiters are woken at every change).
std::atomic<uint64_t>& DebugConnectionsEnded();

}  // namespace quab2gpu
