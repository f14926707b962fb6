#include "uploads/overwrite_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/guest_memory.h"
#include "common/log.h"
#include "jovruntime/standin.h"
#include "renderer/renderer.h"
#include "support/fake_fence.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "uploads/content_hash_workers.h"

namespace {

using namespace quab2gpu;
using movratest::FakeFence;
using movratest::LiveSwitchOn;
using movratest::MessagesWithPrefix;

constexpr uint32_t kWaitMs = 30000;  // a safety net only

// Guest memory of the stand-in, and a frame fence the test completes.
FakeFence& UseStandinMemoryAndFakeFence() {
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  static FakeFence* fence = new FakeFence;  // the checker keeps using it
  RendererState().frameFence = fence;
  return *fence;
}

void Rewrite(uint32_t address, uint32_t length) {
  uint8_t* bytes = GuestPointer(PhysicalOffset(address));
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + 1);
}

std::vector<std::string> OverwriteLines() {
  return MessagesWithPrefix(RecentLogLines(2000), "overwrite:");
}

// The checker waits for the frame's fence before it hashes again: a range rewritten while the
// GPU still reads the frame is reported, with its kind, size, shader and frame.
TEST(OverwriteCheck, ReportsWhatChangedBeforeTheFence) {
  FakeFence& fence = UseStandinMemoryAndFakeFence();
  LiveSwitchOn trace("MOVRA_TRACE_OVERWRITE");
  TraceOverwrite(0x00100000, 256, false, 0x1122334455667788);
  TraceOverwrite(0x00200000, 96, true, 0x99);
  TraceOverwrite(0x00300000, 64, false, 0x77);  // left as it is
  HandOffUploadRanges(5, 41);
  fence.WaitUntilArmed(1);
  EXPECT_EQ(fence.Armed(), std::vector<uint64_t>{5});
  Rewrite(0x00100000, 256);
  Rewrite(0x00200000, 96);
  fence.Complete(5);
  ASSERT_TRUE(WaitForOverwriteChecks(1, kWaitMs));
  EXPECT_EQ(OverwriteLines(),
            (std::vector<std::string>{
                "overwrite: vertices 00100000 256 bytes rewritten before the GPU finished (vs "
                "1122334455667788, frame 41)",
                "overwrite: indices 00200000 96 bytes rewritten before the GPU finished (vs "
                "0000000000000099, frame 41)"}));
}

// A range read by several draws of a frame is recorded once; the next frame records it again.
TEST(OverwriteCheck, RecordsARangeOncePerFrame) {
  FakeFence& fence = UseStandinMemoryAndFakeFence();
  fence.Complete(100);  // the GPU is ahead: no waits
  LiveSwitchOn trace("MOVRA_TRACE_OVERWRITE");
  for (int draw = 0; draw < 3; ++draw) TraceOverwrite(0x00400000, 128, false, 1);
  Rewrite(0x00400000, 128);
  HandOffUploadRanges(6, 50);
  ASSERT_TRUE(WaitForOverwriteChecks(1, kWaitMs));
  EXPECT_EQ(OverwritesFound(), 1u);

  for (int draw = 0; draw < 2; ++draw) TraceOverwrite(0x00400000, 128, false, 1);
  TraceOverwrite(0x00400000, 64, false, 1);  // another length is another range
  Rewrite(0x00400000, 128);
  HandOffUploadRanges(7, 51);
  ASSERT_TRUE(WaitForOverwriteChecks(2, kWaitMs));
  EXPECT_EQ(OverwritesFound(), 3u);
  EXPECT_EQ(OverwriteLines().size(), 3u);
}

// Ten rewritten ranges in one frame: eight lines, all ten counted.
TEST(OverwriteCheck, ReportsEightLinesABatch) {
  FakeFence& fence = UseStandinMemoryAndFakeFence();
  fence.Complete(100);
  LiveSwitchOn trace("MOVRA_TRACE_OVERWRITE");
  for (uint32_t i = 0; i < 10; ++i) TraceOverwrite(0x00500000 + i * 0x1000, 512, i % 2 == 1, i);
  for (uint32_t i = 0; i < 10; ++i) Rewrite(0x00500000 + i * 0x1000, 512);
  HandOffUploadRanges(8, 60);
  ASSERT_TRUE(WaitForOverwriteChecks(1, kWaitMs));
  EXPECT_EQ(OverwriteLines().size(), 8u);
  EXPECT_EQ(OverwritesFound(), 10u);
}

// With the switch off nothing is recorded: the frame after it checks only its own ranges.
TEST(OverwriteCheck, SwitchOffRecordsNothing) {
  FakeFence& fence = UseStandinMemoryAndFakeFence();
  fence.Complete(100);
  TraceOverwrite(0x00600000, 256, false, 0);
  Rewrite(0x00600000, 256);
  HandOffUploadRanges(9, 70);
  {
    LiveSwitchOn trace("MOVRA_TRACE_OVERWRITE");
    TraceOverwrite(0x00700000, 256, false, 0);
    TraceOverwrite(0x00700100, 0, false, 0);  // empty: nothing to check
  }
  Rewrite(0x00700000, 256);
  Rewrite(0x00600000, 256);
  HandOffUploadRanges(10, 71);
  ASSERT_TRUE(WaitForOverwriteChecks(1, kWaitMs));
  EXPECT_EQ(OverwriteBatchesChecked(), 1u);
  EXPECT_EQ(OverwritesFound(), 1u);
  const std::vector<std::string> lines = OverwriteLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("00700000 256 bytes"), std::string::npos) << lines[0];
}

}  // namespace
