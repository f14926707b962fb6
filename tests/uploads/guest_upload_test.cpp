// Vertex and index uploads from guest memory into the frame's ring: in-frame reuse, footprints,
// the hashes that decide reuse, stable reuse, and guest pages that cannot be read, over a
// physical view of the real size whose pages each case commits as it needs.
#include "uploads/guest_upload.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/host_table.h"
#include "common/log.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "support/child_process.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "uploads/guest_heap.h"
#include "uploads/upload_ring.h"

namespace {

using namespace quab2gpu;
using movratest::LinesSince;
using movratest::LiveSwitchOn;
using movratest::LogMark;
using movratest::Message;
using movratest::RunChild;
using movratest::Text;

constexpr uint32_t kHostPage = 0x10000;  // the 64 KiB pages readability is kept for
constexpr uint64_t kRingBytes = 16 << 20;
constexpr uint8_t kUntouched = 0xEE;

uint8_t* View() {
  static uint8_t* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestPhysicalSize, MEM_RESERVE, PAGE_NOACCESS));
  return view;
}

// Guest address of view offset `offset`.
constexpr uint32_t At(uint32_t offset) { return kGuestPhysicalBase + offset; }

// Commits the 64 KiB pages holding `bytes` at view offset `offset` read-write, as the host
// commits guest memory, and fills the bytes with a pattern of `seed`.
void CommitGuest(uint32_t offset, uint32_t bytes, uint32_t seed) {
  const uint32_t begin = offset & ~(kHostPage - 1);
  const uint32_t end = (offset + std::max(bytes, 1u) + kHostPage - 1) & ~(kHostPage - 1);
  ASSERT_NE(VirtualAlloc(View() + begin, end - begin, MEM_COMMIT, PAGE_READWRITE), nullptr);
  for (uint32_t i = 0; i < bytes; ++i)
    View()[offset + i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
}

void Decommit(uint32_t offset, uint32_t bytes) { VirtualFree(View() + offset, bytes, MEM_DECOMMIT); }


// A physical view and an empty ring in the current slot, filled with kUntouched. Every case
// starts on a frame where all readability the thread remembers has expired.
class GuestUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHost(Host{.guestBase = View() - kGuestPhysicalBase});
    ring_.assign(kRingBytes, kUntouched);
    FrameSlot& slot = CurrentFrameSlot();
    slot.ringBase = ring_.data();
    slot.ringSize = ring_.size();
    slot.ringUsed.store(0);
    NextFrames(400);
  }
  void TearDown() override {
    VirtualFree(View(), kGuestPhysicalSize, MEM_DECOMMIT);
    FrameSlot& slot = CurrentFrameSlot();
    slot.ringBase = nullptr;
    slot.ringSize = 0;
  }

  static void NextFrames(uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) AdvanceFrameCounter();
  }
  std::vector<uint8_t> RingBytes(uint64_t offset, uint32_t bytes) const {
    return std::vector<uint8_t>(ring_.begin() + offset, ring_.begin() + offset + bytes);
  }
  static std::vector<uint8_t> GuestBytes(uint32_t offset, uint32_t bytes) {
    return std::vector<uint8_t>(View() + offset, View() + offset + bytes);
  }

  std::vector<uint8_t> ring_;
};

const char* ModeName(GuestReadMode mode) {
  return mode == GuestReadMode::kCopy ? "copy mode" : "zero-copy mode";
}

TEST_F(GuestUpload, UnchangedRangeIsCopiedOncePerFrameAndAChangedByteCopiesAgain) {
  struct Case {
    GuestReadMode mode;
    uint32_t length;
    uint32_t changedByte;
  } cases[] = {
      {GuestReadMode::kCopy, 1, 0},
      {GuestReadMode::kCopy, 100, 57},
      {GuestReadMode::kZeroCopy, 100, 99},
      {GuestReadMode::kCopy, 16384, 5000},  // the largest range hashed whole
      {GuestReadMode::kZeroCopy, 300000, 123457},
  };
  uint32_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ModeName(c.mode) << ", " << c.length << " bytes");
    CommitGuest(offset, c.length, c.length);
    const uint64_t first = UploadGuestRange(At(offset), c.length, c.mode);
    ASSERT_NE(first, kRingFull);
    EXPECT_EQ(RingBytes(first, c.length), GuestBytes(offset, c.length));
    EXPECT_EQ(UploadGuestRange(At(offset), c.length, c.mode), first);

    View()[offset + c.changedByte] ^= 0x5A;
    const uint64_t second = UploadGuestRange(At(offset), c.length, c.mode);
    EXPECT_NE(second, first);
    EXPECT_EQ(RingBytes(second, c.length), GuestBytes(offset, c.length));
    EXPECT_EQ(UploadGuestRange(At(offset), c.length, c.mode), second);

    // A new frame copies again: the cache holds one frame's uploads.
    NextFrames(1);
    EXPECT_NE(UploadGuestRange(At(offset), c.length, c.mode), second);
    // The same bytes at another address are another range.
    CommitGuest(offset + 0x100000, c.length, c.length);
    const uint64_t elsewhere = UploadGuestRange(At(offset + 0x100000), c.length, c.mode);
    EXPECT_NE(elsewhere, UploadGuestRange(At(offset), c.length, c.mode));
    offset += 0x400000;
  }
}

TEST_F(GuestUpload, CopiesTakeTheirFootprintAtSixteenByteBoundaries) {
  CommitGuest(0, kHostPage, 3);
  struct Case {
    uint32_t source;
    uint32_t length;
    uint64_t offset;      // in a ring that starts empty, uploads in this order
    uint64_t usedAfter;
  } cases[] = {
      {0, 1, 0, 32},
      {16, 100, 32, 148},
      {200, 16, 160, 192},
      {300, 17, 192, 225},
      {400, 0, 240, 272},
      {500, 4096, 272, 4384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes");
    EXPECT_EQ(UploadFootprint(c.length), c.usedAfter - c.offset);
    EXPECT_EQ(UploadGuestRange(At(c.source), c.length, GuestReadMode::kCopy), c.offset);
    EXPECT_EQ(CurrentFrameSlot().ringUsed.load(), c.usedAfter);
    EXPECT_EQ(RingBytes(c.offset, c.length), GuestBytes(c.source, c.length));
    // The ring bytes behind the copy are not written.
    const std::vector<uint8_t> behind = RingBytes(c.offset + c.length, c.usedAfter - c.offset - c.length);
    EXPECT_TRUE(std::all_of(behind.begin(), behind.end(), [](uint8_t b) { return b == kUntouched; }));
  }
}

TEST_F(GuestUpload, FullRingReturnsAllOnesAndCachesNothing) {
  CommitGuest(0, kHostPage, 9);
  CurrentFrameSlot().ringUsed.store(kRingBytes - 100);
  EXPECT_EQ(UploadGuestRange(At(0), 100, GuestReadMode::kCopy), kRingFull);
  EXPECT_EQ(CurrentFrameSlot().ringUsed.load(), kRingBytes - 100);
  CurrentFrameSlot().ringUsed.store(0);
  EXPECT_EQ(UploadGuestRange(At(0), 100, GuestReadMode::kCopy), 0u);
}

// Which byte changes a range's hash within a frame: ranges above the full-hash limit (16 KiB)
// are hashed by sixteen samples in copy mode, or with MOVRA_UPLOAD_SAMPLED; that switch takes
// every 256th word and the last 64 bytes of smaller ones.
TEST_F(GuestUpload, HashThatDecidesReuseFollowsModeLengthAndSwitch) {
  EXPECT_EQ(UploadFullHashLimit(), 16384u);
  constexpr uint32_t k20K = 20 * 1024;
  constexpr uint32_t kSample7 = 7 * (k20K - 8) / 15;  // the eighth sample's first byte
  struct Case {
    const char* what;
    GuestReadMode mode;
    bool sampledSwitch;
    uint32_t length;
    uint32_t changedByte;
    bool noticed;
  } cases[] = {
      {"20 KiB, copy mode, a byte no sample covers", GuestReadMode::kCopy, false, k20K, 100, false},
      {"20 KiB, copy mode, a sampled byte", GuestReadMode::kCopy, false, k20K, kSample7 + 3, true},
      {"20 KiB, copy mode, the last byte", GuestReadMode::kCopy, false, k20K, k20K - 1, true},
      {"20 KiB, copy mode, the first byte", GuestReadMode::kCopy, false, k20K, 0, true},
      {"20 KiB, zero-copy mode: every byte", GuestReadMode::kZeroCopy, false, k20K, 100, true},
      {"20 KiB, zero-copy mode, sampled", GuestReadMode::kZeroCopy, true, k20K, 100, false},
      {"16 KiB, copy mode: every byte", GuestReadMode::kCopy, false, 16384, 100, true},
      {"1000 bytes, sampled, an unsampled byte", GuestReadMode::kCopy, true, 1000, 5, false},
      {"1000 bytes, sampled, a sampled word", GuestReadMode::kCopy, true, 1000, 257, true},
      {"1000 bytes, sampled, the last 64 bytes", GuestReadMode::kCopy, true, 1000, 940, true},
  };
  uint32_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetNamedSwitch("MOVRA_UPLOAD_SAMPLED", c.sampledSwitch);
    CommitGuest(offset, c.length, 11);
    const uint64_t first = UploadGuestRange(At(offset), c.length, c.mode);
    View()[offset + c.changedByte] ^= 0x01;
    const uint64_t second = UploadGuestRange(At(offset), c.length, c.mode);
    EXPECT_EQ(second != first, c.noticed);
    offset += 0x100000;
  }
  SetNamedSwitch("MOVRA_UPLOAD_SAMPLED", false);
}

TEST(SixteenSampleHash, ShortRangesAreTheirLengthAndSamplesAreSpreadToTheEnd) {
  std::vector<uint8_t> bytes(4096, 0);
  for (uint32_t length : {0u, 1u, 7u}) EXPECT_EQ(SixteenSampleHash(bytes.data(), length), length);
  // Eight bytes: all sixteen samples are the same word.
  uint64_t h = 8;
  for (int k = 0; k < 16; ++k) h = (h ^ 0) * 0x100000001B3ull;
  EXPECT_EQ(SixteenSampleHash(bytes.data(), 8), h);
  const uint64_t before = SixteenSampleHash(bytes.data(), 4096);
  bytes[4095] = 1;  // the last sample is the final 8 bytes
  EXPECT_NE(SixteenSampleHash(bytes.data(), 4096), before);
  bytes[4095] = 0;
  bytes[4096 / 2] = 1;  // between samples 7 (bytes 1907 to 1914) and 8 (from 2180 on)
  EXPECT_EQ(SixteenSampleHash(bytes.data(), 4096), before);
}

// The guest's second 64 KiB page of the range is not committed.
TEST_F(GuestUpload, PartlyCommittedRangeGetsItsReadablePrefixAndZerosAndOneLine) {
  constexpr uint32_t kBase = 0x200000;
  constexpr uint32_t kStart = kBase + 0x8000;
  constexpr uint32_t kLength = 0x20000;
  CommitGuest(kBase, kHostPage, 21);
  CommitGuest(kBase + 2 * kHostPage, kHostPage, 22);
  const size_t mark = LogMark();
  std::vector<uint64_t> offsets;
  for (GuestReadMode mode : {GuestReadMode::kCopy, GuestReadMode::kCopy, GuestReadMode::kZeroCopy}) {
    SCOPED_TRACE(ModeName(mode));
    const uint64_t offset = UploadGuestRange(At(kStart), kLength, mode);
    ASSERT_NE(offset, kRingFull);
    EXPECT_EQ(RingBytes(offset, 0x8000), GuestBytes(kStart, 0x8000));
    const std::vector<uint8_t> rest = RingBytes(offset + 0x8000, kLength - 0x8000);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
    offsets.push_back(offset);
  }
  EXPECT_NE(offsets[1], offsets[0]);  // nothing cached
  const std::string line = Text(
      "upload: %08X (131072 bytes) is not all readable guest memory: 32768 bytes copied, zeros "
      "after",
      At(kStart));
  EXPECT_EQ(LinesSince(mark, "upload:"), std::vector<std::string>(3, line));

  // The page is committed now, but for 30 frames its readability is not asked again: the range
  // takes the partly readable path, which finds it all readable (no line) and caches nothing.
  CommitGuest(kBase + kHostPage, kHostPage, 23);
  const size_t later = LogMark();
  NextFrames(29);
  const uint64_t stillPartly = UploadGuestRange(At(kStart), kLength, GuestReadMode::kCopy);
  EXPECT_EQ(RingBytes(stillPartly, kLength), GuestBytes(kStart, kLength));
  EXPECT_NE(UploadGuestRange(At(kStart), kLength, GuestReadMode::kCopy), stillPartly);
  NextFrames(1);
  const uint64_t readable = UploadGuestRange(At(kStart), kLength, GuestReadMode::kCopy);
  EXPECT_EQ(RingBytes(readable, kLength), GuestBytes(kStart, kLength));
  EXPECT_EQ(UploadGuestRange(At(kStart), kLength, GuestReadMode::kCopy), readable);
  EXPECT_TRUE(LinesSince(later, "upload:").empty());
}

TEST_F(GuestUpload, ZeroUnreadableUploadsAPartlyReadableRangeAsZerosInFull) {
  constexpr uint32_t kBase = 0x300000;
  CommitGuest(kBase, kHostPage, 31);
  LiveSwitchOn zeros("MOVRA_UPLOAD_ZERO_UNREADABLE");
  const size_t mark = LogMark();
  const uint64_t offset = UploadGuestRange(At(kBase + 0x100), kHostPage, GuestReadMode::kCopy);
  ASSERT_NE(offset, kRingFull);
  const std::vector<uint8_t> bytes = RingBytes(offset, kHostPage);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(LinesSince(mark, "upload:"),
            std::vector<std::string>{Text("upload: %08X (65536 bytes) is not all readable guest "
                                          "memory: 0 bytes copied, zeros after",
                                          At(kBase + 0x100))});
  // A readable range is not touched by the switch.
  const uint64_t whole = UploadGuestRange(At(kBase), 0x100, GuestReadMode::kCopy);
  EXPECT_EQ(RingBytes(whole, 0x100), GuestBytes(kBase, 0x100));
}

// The readability kept for a page is a hint: a page that went since it was seen readable (or
// became a guard page) is read through the guard, never faulting the process.
TEST_F(GuestUpload, PageThatWentSinceItWasSeenReadableGivesZerosAndALine) {
  struct Case {
    GuestReadMode mode;
    uint32_t length;  // 20 KiB: sixteen samples in copy mode
  } cases[] = {
      {GuestReadMode::kCopy, 1000},
      {GuestReadMode::kCopy, 20 * 1024},
      {GuestReadMode::kZeroCopy, 20 * 1024},
  };
  uint32_t base = 0x1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ModeName(c.mode) << ", " << c.length << " bytes");
    CommitGuest(base, kHostPage, 41);
    ASSERT_NE(UploadGuestRange(At(base), c.length, c.mode), kRingFull);
    NextFrames(1);
    Decommit(base, kHostPage);
    const size_t mark = LogMark();
    const uint64_t offset = UploadGuestRange(At(base), c.length, c.mode);
    ASSERT_NE(offset, kRingFull);
    const std::vector<uint8_t> bytes = RingBytes(offset, c.length);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(LinesSince(mark, "upload:").size(), 1u);
    base += 0x100000;
  }

  // A guard page seen readable before: the read that meets it ends; its guard is gone with that
  // first touch, so the bytes are read again and arrive whole.
  CommitGuest(base, kHostPage, 43);
  ASSERT_NE(UploadGuestRange(At(base), 1000, GuestReadMode::kZeroCopy), kRingFull);
  NextFrames(1);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(View() + base, kHostPage, PAGE_READWRITE | PAGE_GUARD, &old));
  const uint64_t offset = UploadGuestRange(At(base), 1000, GuestReadMode::kZeroCopy);
  ASSERT_NE(offset, kRingFull);
  EXPECT_EQ(RingBytes(offset, 1000), GuestBytes(base, 1000));
}

TEST_F(GuestUpload, RangeIsTakenInsideThePhysicalView) {
  constexpr uint32_t kLastPage = static_cast<uint32_t>(kGuestPhysicalSize) - kHostPage;
  CommitGuest(kLastPage, kHostPage, 51);
  CommitGuest(0, kHostPage, 52);
  const size_t mark = LogMark();
  // Past the view's end: the bytes inside it, zeros after (guest memory does not go on there).
  const uint64_t past = UploadGuestRange(At(kLastPage + 0xFF00), 0x200, GuestReadMode::kCopy);
  ASSERT_NE(past, kRingFull);
  EXPECT_EQ(RingBytes(past, 0x100), GuestBytes(kLastPage + 0xFF00, 0x100));
  const std::vector<uint8_t> rest = RingBytes(past + 0x100, 0x100);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(LinesSince(mark, "upload:"),
            std::vector<std::string>{Text("upload: BFFFFF00 (512 bytes) is not all readable guest "
                                          "memory: 256 bytes copied, zeros after")});
  // A guest address outside the view names the same physical bytes, as the same range.
  const uint64_t inView = UploadGuestRange(At(0x40), 64, GuestReadMode::kCopy);
  EXPECT_EQ(UploadGuestRange(0x00000040, 64, GuestReadMode::kCopy), inView);
  EXPECT_EQ(UploadGuestRange(0xE0000040, 64, GuestReadMode::kZeroCopy), inView);
  EXPECT_EQ(RingBytes(inView, 64), GuestBytes(0x40, 64));
}

// With stable reuse, a range unchanged for 600 frames is taken again within a frame on the
// strength of its stride-256 sampled hash alone; before then every byte still counts.
TEST_F(GuestUpload, StableRangeIsReusedOnItsSampledHashAfterSixHundredFrames) {
  LiveSwitchOn stable("MOVRA_UPLOAD_STABLE_REUSE");
  constexpr uint32_t kLength = 1000;
  constexpr uint32_t kOld = 0x510000, kSampled = 0x520000;
  for (uint32_t range : {kOld, kSampled}) CommitGuest(range, kLength, range >> 16);
  auto usedTwice = [](uint32_t range) {
    const uint64_t first = UploadGuestRange(At(range), kLength, GuestReadMode::kCopy);
    EXPECT_EQ(UploadGuestRange(At(range), kLength, GuestReadMode::kCopy), first);
  };
  // Frames 0 to 599 of the ranges' lives, two uses a frame.
  for (int frame = 0; frame < 600; ++frame, NextFrames(1)) {
    usedTwice(kOld);
    usedTwice(kSampled);
  }
  // Frame 600: a byte no sample covers goes unnoticed on the second use; a sampled word does
  // not.
  const uint64_t old = UploadGuestRange(At(kOld), kLength, GuestReadMode::kCopy);
  View()[kOld + 5] ^= 1;
  EXPECT_EQ(UploadGuestRange(At(kOld), kLength, GuestReadMode::kCopy), old);
  const uint64_t sampled = UploadGuestRange(At(kSampled), kLength, GuestReadMode::kCopy);
  View()[kSampled + 256] ^= 1;
  const uint64_t changed = UploadGuestRange(At(kSampled), kLength, GuestReadMode::kCopy);
  EXPECT_NE(changed, sampled);
  EXPECT_EQ(RingBytes(changed, kLength), GuestBytes(kSampled, kLength));
  // Changed once, the range is never again taken on its samples alone.
  View()[kSampled + 5] ^= 1;
  EXPECT_NE(UploadGuestRange(At(kSampled), kLength, GuestReadMode::kCopy), changed);
}

TEST_F(GuestUpload, StableReuseWaitsSixHundredFramesFromTheFirstUse) {
  LiveSwitchOn stable("MOVRA_UPLOAD_STABLE_REUSE");
  constexpr uint32_t kLength = 1000;
  constexpr uint32_t kRange = 0x600000;
  CommitGuest(kRange, kLength, 61);
  for (int frame = 0; frame < 599; ++frame, NextFrames(1)) {
    UploadGuestRange(At(kRange), kLength, GuestReadMode::kCopy);
    UploadGuestRange(At(kRange), kLength, GuestReadMode::kCopy);
  }
  // The 599th frame after the first use: every byte counts.
  const uint64_t first = UploadGuestRange(At(kRange), kLength, GuestReadMode::kCopy);
  View()[kRange + 5] ^= 1;
  EXPECT_NE(UploadGuestRange(At(kRange), kLength, GuestReadMode::kCopy), first);
}

TEST_F(GuestUpload, BigUploadLinesSayWhetherTheRangeWasReusedOrChanged) {
  constexpr uint32_t kLength = 262144;
  CommitGuest(0, kLength + 16, 71);
  LiveSwitchOn big("MOVRA_TRACE_BIG_UPLOADS_LIVE");
  const size_t mark = LogMark();
  const uint64_t frame = FrameCounter();
  UploadGuestRange(At(0), kLength, GuestReadMode::kZeroCopy);
  UploadGuestRange(At(0), kLength, GuestReadMode::kZeroCopy);
  View()[100] ^= 1;
  UploadGuestRange(At(0), kLength, GuestReadMode::kZeroCopy);
  UploadGuestRange(At(16), kLength - 1, GuestReadMode::kZeroCopy);  // below 256 KiB: no line
  const std::vector<std::string> expected = {
      Text("bigupload: frame %llu A0000000 262144 bytes: first use this frame",
           static_cast<unsigned long long>(frame)),
      Text("bigupload: frame %llu A0000000 262144 bytes: reuse",
           static_cast<unsigned long long>(frame)),
      Text("bigupload: frame %llu A0000000 262144 bytes: CHANGED since its last use this frame",
           static_cast<unsigned long long>(frame)),
  };
  EXPECT_EQ(LinesSince(mark, "bigupload:"), expected);
}

TEST_F(GuestUpload, TracedFrameLogsTheCopiesAboveSixteenKiB) {
  CommitGuest(0, 0x20000, 75);
  SetDrawTraceFrame(FrameCounter() + 1);
  ASSERT_TRUE(DrawTraceArmed());
  const size_t mark = LogMark();
  UploadGuestRange(At(0), 16384, GuestReadMode::kCopy);
  const uint64_t used = CurrentFrameSlot().ringUsed.load();
  UploadGuestRange(At(0), 16385, GuestReadMode::kCopy);
  UploadGuestRange(At(0), 16385, GuestReadMode::kCopy);  // a reuse copies nothing: no line
  SetDrawTraceFrame(0);
  UploadGuestRange(At(0x100), 16385, GuestReadMode::kCopy);
  EXPECT_EQ(LinesSince(mark, "upload:"),
            std::vector<std::string>{Text("upload: A0000000 16385 bytes (ring %llu)",
                                          static_cast<unsigned long long>(used))});
}

TEST_F(GuestUpload, TraceReportsTheRangesThatHashedMostEvery240Frames) {
  CommitGuest(0, 0x20000, 81);
  LiveSwitchOn trace("MOVRA_TRACE_UPLOADS_LIVE");
  // Whatever statistics an earlier case left are reported and cleared by this frame's first use.
  NextFrames(240);
  UploadGuestRange(At(0x10000), 16, GuestReadMode::kCopy);
  const size_t mark = LogMark();
  for (int frame = 1; frame < 240; ++frame) {
    NextFrames(1);
    for (int use = 0; use < 3; ++use) UploadGuestRange(At(0), 65536, GuestReadMode::kCopy);
    UploadGuestRange(At(0x10000), 16, GuestReadMode::kCopy);
  }
  EXPECT_TRUE(LinesSince(mark, "uploads:").empty());
  NextFrames(1);
  UploadGuestRange(At(0x10000), 16, GuestReadMode::kCopy);
  const std::vector<std::string> expected = {
      Text("uploads: A0000000 65536 bytes: %.2f MB hashed a frame, %.1f uses a frame",
           65536.0 * 3 * 239 / 240 / (1 << 20), 3.0 * 239 / 240),
      Text("uploads: A0010000 16 bytes: %.2f MB hashed a frame, %.1f uses a frame",
           16.0 * 240 / 240 / (1 << 20), 1.0),
  };
  EXPECT_EQ(LinesSince(mark, "uploads:"), expected);
}

// Each drawing thread keeps its own uploads: threads never share a copy, and every copy holds
// its range's bytes.
TEST_F(GuestUpload, ThreadsUploadIntoDisjointCopiesOfTheirOwn) {
  constexpr int kThreads = 6;
  constexpr uint32_t kRanges = 40;
  CommitGuest(0, 0x100000, 91);
  LiveSwitchOn trace("MOVRA_TRACE_UPLOADS_LIVE");
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> copies(kThreads);
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t r = 0; r < kRanges; ++r) {
          const uint32_t length = 100 + 997 * r;
          const uint64_t offset = UploadGuestRange(At(r * 0x4000), length, GuestReadMode::kCopy);
          if (offset == kRingFull) {
            ++wrong;
            continue;
          }
          if (round == 0)
            copies[t].push_back({offset, r});
          else if (copies[t][r].first != offset)
            ++wrong;
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& mine : copies) {
    for (const auto& [offset, r] : mine) {
      const uint32_t length = 100 + 997 * r;
      EXPECT_EQ(RingBytes(offset, length), GuestBytes(r * 0x4000, length));
      spans.push_back({offset, offset + UploadFootprint(length)});
    }
  }
  std::sort(spans.begin(), spans.end());
  ASSERT_EQ(spans.size(), size_t{kThreads} * kRanges);
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

// ---- Process-wide settings, in children ----------------------------------------------------

MOVRA_CHILD(full_hash_limit) {
  std::printf("%llu\n", static_cast<unsigned long long>(UploadFullHashLimit()));
  return 0;
}

TEST(UploadFullHashLimit, IsReadInKiBOnce) {
  struct Case {
    const char* value;  // null: unset
    const char* limit;
    bool line;
  } cases[] = {
      {nullptr, "16384", false},
      {"32", "32768", false},
      {"0", "0", false},
      {"99999999999", "4294967296", false},
      {"16k", "16384", true},
      {"-4", "16384", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    movratest::EnvChanges env = {{"MOVRA_UPLOAD_FULL_HASH_KB", std::nullopt}};
    if (c.value) env[0].second = c.value;
    movratest::ChildResult child = RunChild("full_hash_limit", {}, env);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, std::string(c.limit) + "\n");
    const bool line =
        child.err.find(std::string("upload: MOVRA_UPLOAD_FULL_HASH_KB=") + (c.value ? c.value : "") +
                       " is not a decimal number of KiB; ranges above 16 KiB are hashed by "
                       "samples") != std::string::npos;
    EXPECT_EQ(line, c.line) << child.err;
  }
}

// With MOVRA_PERF, the counters of the performance report: a copy, a reuse and a stable
// reuse, with the bytes they hashed and copied.
MOVRA_CHILD(upload_counters) {
  uint8_t* view = View();
  InstallHost(Host{.guestBase = view - kGuestPhysicalBase});
  std::vector<uint8_t> ring(1 << 20);
  FrameSlot& slot = CurrentFrameSlot();
  slot.ringBase = ring.data();
  slot.ringSize = ring.size();
  VirtualAlloc(view, kHostPage, MEM_COMMIT, PAGE_READWRITE);
  AdvanceFrameCounter();
  UploadGuestRange(At(0), 1000, GuestReadMode::kCopy);
  UploadGuestRange(At(0), 1000, GuestReadMode::kCopy);
  UploadGuestRange(At(0), 40000, GuestReadMode::kCopy);  // sixteen samples
  PerfCounters& p = Perf();
  std::printf("copies %llu reused %llu samples %llu copied %llu hashed %llu\n",
              static_cast<unsigned long long>(p.copies.load()),
              static_cast<unsigned long long>(p.reused.load()),
              static_cast<unsigned long long>(p.reusedBySamples.load()),
              static_cast<unsigned long long>(p.bytesCopied.load()),
              static_cast<unsigned long long>(p.bytesHashed.load()));
  return 0;
}

TEST(UploadCounters, CountCopiesReusesAndBytesOnlyWithPerf) {
  movratest::ChildResult on = RunChild("upload_counters", {}, {{"MOVRA_PERF", "1"}});
  EXPECT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "copies 2 reused 1 samples 0 copied 41000 hashed 2128\n");
  movratest::ChildResult off = RunChild("upload_counters", {}, {{"MOVRA_PERF", std::nullopt}});
  EXPECT_EQ(off.out, "copies 0 reused 0 samples 0 copied 0 hashed 0\n");
}

}  // namespace
