#include "uploads/dynamic_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/guest_memory.h"
#include "common/log.h"
#include "jovruntime/standin.h"
#include "renderer/frame_counters.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;
using movratest::LiveSwitchOn;
using movratest::MessagesWithPrefix;

void UseStandinMemory() { SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase()); }

void AdvanceTo(uint64_t frame) {
  ASSERT_LE(FrameCounter(), frame);
  while (FrameCounter() < frame) AdvanceFrameCounter();
}

// A range's first word changes, which the sampled hash reads.
void Rewrite(uint32_t address) {
  uint32_t word;
  std::memcpy(&word, GuestPointer(PhysicalOffset(address)), 4);
  word += 0x01010101;
  std::memcpy(GuestPointer(PhysicalOffset(address)), &word, 4);
}

// The frames a range counts as dynamic, as "a-b" runs: asked twice in every frame from `first`
// to `last`, its first word rewritten at the start of each frame of `writes`. The second answer
// of a frame must be the first's and must not hash again.
std::string DynamicRuns(uint32_t address, uint32_t length, uint64_t first, uint64_t last,
                        const std::vector<uint64_t>& writes) {
  AdvanceTo(first);
  std::string runs;
  uint64_t runStart = 0;
  bool inRun = false;
  for (uint64_t frame = first; frame <= last; ++frame) {
    AdvanceTo(frame);
    for (uint64_t at : writes)
      if (at == frame) Rewrite(address);
    const bool dynamic = IsDynamicBuffer(address, length);
    const uint64_t hashes = DynamicBufferStats().hashes;
    EXPECT_EQ(IsDynamicBuffer(address, length), dynamic) << "frame " << frame;
    EXPECT_EQ(DynamicBufferStats().hashes, hashes) << "frame " << frame;
    if (dynamic && !inRun) runStart = frame;
    if (!dynamic && inRun)
      runs += (runs.empty() ? "" : " ") + std::to_string(runStart) + "-" +
              std::to_string(frame - 1);
    inRun = dynamic;
  }
  if (inRun)
    runs += (runs.empty() ? "" : " ") + std::to_string(runStart) + "-" + std::to_string(last);
  return runs;
}

struct TimelineCase {
  const char* name;
  const char* switchOn;  // null: none
  uint64_t first;        // the frame the range is first asked about
  uint64_t last;
  std::vector<uint64_t> writes;
  const char* dynamicRuns;
};

TEST(IsDynamicBuffer, TimelineOverFrames) {
  UseStandinMemory();
  const TimelineCase cases[] = {
      {"a new range is copied for 16 frames, then read in place", nullptr, 100, 180, {},
       "100-116"},
      {"with new buffers in place it is never copied", "MOVRA_NEW_BUFFERS_IN_PLACE", 200, 260,
       {}, ""},
      {"a static range changed between checks is noticed at the next one, then for good",
       nullptr, 300, 600, {320}, "300-316 332-600"},
      {"a change while new makes it dynamic for good", nullptr, 700, 800, {705}, "700-800"},
      {"with expiry a change copies it for 120 frames", "MOVRA_DYNAMIC_EXPIRE", 900, 1100,
       {920}, "900-916 932-1052"},
      {"with expiry each further change extends it", "MOVRA_DYNAMIC_EXPIRE", 1200, 1500,
       {1220, 1300}, "1200-1216 1232-1420"},
  };
  uint32_t address = 0x01000000;
  for (const TimelineCase& c : cases) {
    std::unique_ptr<LiveSwitchOn> on;
    if (c.switchOn != nullptr) on = std::make_unique<LiveSwitchOn>(c.switchOn);
    EXPECT_EQ(DynamicRuns(address, 0x8000, c.first, c.last, c.writes), c.dynamicRuns) << c.name;
    address += 0x10000;
  }
}

TEST(IsDynamicBuffer, DirectDynamicAnswersFalseAndHashesNothing) {
  UseStandinMemory();
  LiveSwitchOn direct("MOVRA_DIRECT_DYNAMIC");
  AdvanceTo(100);
  for (uint64_t frame = 100; frame < 140; ++frame) {
    AdvanceTo(frame);
    if (frame == 120) Rewrite(0x02000000);
    EXPECT_FALSE(IsDynamicBuffer(0x02000000, 0x8000)) << frame;
    EXPECT_FALSE(IsDynamicBuffer(0x02100000, 0x40000)) << frame;
  }
  EXPECT_EQ(DynamicBufferStats().records, 0u);
  EXPECT_EQ(DynamicBufferStats().hashes, 0u);
}

// The key keeps 26 bits of the length and 29 of the address: a fetch size and its value with
// bits above them set name one range.
TEST(IsDynamicBuffer, KeyTakesTheFetchSizeAndPhysicalAddress) {
  UseStandinMemory();
  AdvanceTo(100);
  EXPECT_TRUE(IsDynamicBuffer(0x03000000, 0x8000));
  EXPECT_TRUE(IsDynamicBuffer(0x03000000, 0x8000 | 0x4000000));
  EXPECT_TRUE(IsDynamicBuffer(0xA3000000, 0x8000));
  EXPECT_EQ(DynamicBufferStats().records, 1u);
  EXPECT_EQ(DynamicBufferStats().hashes, 1u);
}

// Another drawing thread asking in the same frame finds the record hashed this frame: same
// answer, no second hash.
TEST(IsDynamicBuffer, OtherThreadsShareTheFramesDecision) {
  UseStandinMemory();
  AdvanceTo(100);
  ASSERT_TRUE(IsDynamicBuffer(0x04000000, 0x8000));
  std::vector<std::thread> threads;
  std::vector<int> answers(4, -1);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&answers, i] { answers[i] = IsDynamicBuffer(0x04000000, 0x8000); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answers, std::vector<int>(4, 1));
  EXPECT_EQ(DynamicBufferStats().hashes, 1u);
}

// Every 600 frames a call that hashes walks the records: the first 12 dynamic ones by name, then
// the totals.
TEST(IsDynamicBuffer, TraceReportsDynamicBuffersEvery600Frames) {
  UseStandinMemory();
  AdvanceTo(590);
  for (uint32_t i = 0; i < 14; ++i) IsDynamicBuffer(0x05000000 + i * 0x1000, 4096);
  LiveSwitchOn trace("MOVRA_TRACE_DYNAMIC");
  AdvanceTo(599);
  IsDynamicBuffer(0x05000000, 4096);  // hashed, but before frame 600: no report
  AdvanceTo(600);
  for (uint32_t i = 0; i < 14; ++i) IsDynamicBuffer(0x05000000 + i * 0x1000, 4096);
  AdvanceTo(610);  // static now and not due for a check: nothing hashed, nothing reported
  IsDynamicBuffer(0x05000000, 4096);
  const std::vector<std::string> lines = MessagesWithPrefix(RecentLogLines(2000), "dynamic:");
  ASSERT_EQ(lines.size(), 13u);
  for (uint32_t i = 0; i < 12; ++i)
    EXPECT_EQ(lines[i].rfind("dynamic: buffer 050", 0), 0u) << lines[i];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 11), " 4096 bytes");
  EXPECT_EQ(lines[12], "dynamic: 14 of 14 large buffers copied, 56 KB");
}

}  // namespace
