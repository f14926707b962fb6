#include "uploads/upload_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"

namespace {

using namespace quab2gpu;
using movratest::Lines;
using movratest::Message;
using movratest::RunChild;
using movratest::ScopedSwitch;

constexpr uint64_t kMiB = 1ull << 20;

// The current slot with a ring of `size` bytes of which `used` are handed out; the ring's
// buffer is never touched by the allocation, so none is made.
FrameSlot& RingOf(uint64_t size, uint64_t used) {
  FrameSlot& slot = CurrentFrameSlot();
  slot.ringSize = size;
  slot.ringUsed.store(used);
  return slot;
}

struct AllocCase {
  const char* name;
  uint64_t ringSize;
  uint64_t used;
  uint64_t size;
  uint64_t alignment;
  uint64_t offset;     // expected result
  uint64_t usedAfter;  // expected bump position
};

TEST(RingAlloc, PlacesAlignedBlocksAndRefusesWhatDoesNotFit) {
  const AllocCase cases[] = {
      {"first block", 4096, 0, 100, 256, 0, 100},
      {"alignment 256 after one byte", 4096, 1, 16, 256, 256, 272},
      {"alignment 16 on an aligned position", 4096, 32, 8, 16, 32, 40},
      {"exactly full", 4096, 256, 3840, 256, 256, 4096},
      {"one byte past full", 4096, 256, 3841, 256, kRingFull, 256},
      {"aligned start past the end", 4096, 4000, 1, 256, kRingFull, 4000},
      {"empty block at the end", 4096, 4096, 0, 1, 4096, 4096},
      {"full ring", 4096, 4096, 4, 16, kRingFull, 4096},
      {"size that wraps past 2^64", 4096, 0, ~0ull - 8, 16, kRingFull, 0},
  };
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSlot& slot = RingOf(c.ringSize, c.used);
    EXPECT_EQ(RingAlloc(c.size, c.alignment), c.offset);
    EXPECT_EQ(slot.ringUsed.load(), c.usedAfter);
  }
}

TEST(RingAlloc, FullRingAsksForTwiceItsSizeOrTheEndUpToTwoGiB) {
  struct Case {
    const char* name;
    uint64_t ringSize;
    uint64_t end;
    uint64_t want;
  } cases[] = {
      {"full 512 MiB ring, 4 more bytes", 512 * kMiB, 512 * kMiB + 4, 1024 * kMiB},
      {"full 1.5 GiB ring", 1536 * kMiB, 1536 * kMiB + 4, 2048 * kMiB},
      {"1.5 GiB more in a full 1.5 GiB ring", 1536 * kMiB, 3072 * kMiB, 2048 * kMiB},
      {"end beyond twice the ring", 16 * kMiB, 40 * kMiB, 40 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GrownRingSize(c.ringSize, c.end), c.want);
  }

  // Through RingAlloc: the request follows the same rule and never comes down.
  const uint64_t before = RequestedRingSize();
  RingOf(512 * kMiB, 512 * kMiB);
  EXPECT_EQ(RingAlloc(4, 16), kRingFull);
  EXPECT_EQ(RequestedRingSize(), std::max(before, 1024 * kMiB));
  RingOf(16 * kMiB, 16 * kMiB);
  EXPECT_EQ(RingAlloc(4, 16), kRingFull);
  EXPECT_EQ(RequestedRingSize(), std::max(before, 1024 * kMiB));
  RingOf(1536 * kMiB, 1536 * kMiB);
  EXPECT_EQ(RingAlloc(4, 16), kRingFull);
  EXPECT_EQ(RequestedRingSize(), 2048 * kMiB);
  RequestRingSize(64 * kMiB);
  EXPECT_EQ(RequestedRingSize(), 2048 * kMiB);
}

// A child with a fresh request: sizes no ring can hold are refused, each with a line, and leave
// the request as it was; the largest ring's size itself still asks for a ring of that size.
MOVRA_CHILD(ring_refusals) {
  RingOf(128 * kMiB, 0);
  const uint64_t sizes[] = {3072 * kMiB, kLargestRing + 1, ~0ull};
  for (uint64_t size : sizes) {
    if (RingAlloc(size, 16) != kRingFull || RequestedRingSize() != 0) return 1;
  }
  RingOf(128 * kMiB, 64 * kMiB);
  if (RingAlloc(kLargestRing, 16) != kRingFull || RequestedRingSize() != kLargestRing) return 2;
  return 0;
}

TEST(RingAlloc, SizeNoRingHoldsIsRefusedWithALineAndLeavesTheRequest) {
  movratest::ChildResult child = RunChild("ring_refusals");
  EXPECT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> refused;
  std::vector<std::string> full;
  for (const std::string& line : Lines(child.err)) {
    std::string message = Message(line);
    if (message.rfind("ring:", 0) == 0) refused.push_back(message);
    if (message.rfind("ring full:", 0) == 0) full.push_back(message);
  }
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0],
            "ring: 3221225472 bytes requested, more than the largest ring of 2048 MB holds; "
            "refused without growing the ring");
  EXPECT_EQ(full.size(), 1u);  // only the one that a grown ring will hold
}

TEST(RingAlloc, ConcurrentAllocationsGetDisjointAlignedRanges) {
  constexpr uint64_t kRing = 1 << 20;
  constexpr int kThreads = 8;
  FrameSlot& slot = RingOf(kRing, 0);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> taken(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      uint32_t state = 0x9E3779B9u * (t + 1);
      for (;;) {
        state = state * 1664525u + 1013904223u;
        uint64_t size = 1 + (state >> 24);  // 1 to 256 bytes
        uint64_t alignment = uint64_t{1} << ((state >> 8) % 9);
        uint64_t offset = RingAlloc(size, alignment);
        if (offset == kRingFull) break;
        EXPECT_EQ(offset % alignment, 0u);
        taken[t].push_back({offset, offset + size});
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (const auto& ranges : taken) all.insert(all.end(), ranges.begin(), ranges.end());
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LE(all[i - 1].second, all[i].first) << i;
  EXPECT_LE(all.back().second, kRing);
  EXPECT_EQ(slot.ringUsed.load(), all.back().second);
}

// A child with fresh line counts: full rings in the frames the arguments give, one failure per
// entry, with the draw trace armed from the frame given by the first argument (0: never).
MOVRA_CHILD(ring_full_lines) {
  uint64_t armFrom = std::stoull(argv[0]);
  uint64_t frame = 0;
  for (int i = 1; i < argc; ++i) {
    uint64_t wanted = std::stoull(argv[i]);
    while (frame < wanted) {
      AdvanceFrameCounter();
      ++frame;
    }
    SetDrawTraceFrame(armFrom != 0 && frame >= armFrom ? frame + 1 : 0);
    FrameSlot& slot = RingOf(1024, 1000);
    slot.uploadCache[7] = {};
    slot.uploadCache[9] = {};
    RingAlloc(100 + i, 16);
  }
  return 0;
}

std::vector<std::string> RingFullLines(const std::vector<std::string>& args) {
  movratest::ChildResult child = RunChild("ring_full_lines", args);
  EXPECT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> found;
  for (const std::string& line : Lines(child.err)) {
    std::string message = Message(line);
    if (message.rfind("ring full:", 0) == 0) found.push_back(message);
  }
  return found;
}

TEST(RingAlloc, FullRingLineAtMostTwentyTimesAndOncePerFrame) {
  std::vector<std::string> frames = {"0"};
  for (int f = 0; f < 21; ++f) frames.push_back(std::to_string(f));
  std::vector<std::string> lines = RingFullLines(frames);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "ring full: 101 bytes requested, 1000 used, 2 uploads cached");

  EXPECT_EQ(RingFullLines({"0", "3", "3", "3", "4"}).size(), 2u);

  // An armed draw trace lets the line past the twenty, still once a frame.
  frames = {"25"};
  for (int f = 0; f < 30; ++f) frames.push_back(std::to_string(f));
  frames.push_back("29");
  EXPECT_EQ(RingFullLines(frames).size(), 25u);
}

// The register file's float constants as the guest stores them: register k, word j holds
// 0x0A0B0C00 + 16 * k + j, big-endian.
std::vector<uint32_t> GuestConstants() {
  std::vector<uint32_t> words(256 * 4);
  for (uint32_t k = 0; k < 256; ++k)
    for (uint32_t j = 0; j < 4; ++j) words[4 * k + j] = __builtin_bswap32(0x0A0B0000 + 16 * k + j);
  return words;
}

constexpr uint32_t kUntouched = 0xEEEEEEEE;

// The registers of a block that were written: those whose words differ from kUntouched, each
// checked to hold its host-order values.
std::vector<uint32_t> CopiedRegisters(const std::vector<uint32_t>& block) {
  std::vector<uint32_t> copied;
  for (uint32_t k = 0; k < 256; ++k) {
    if (block[4 * k] == kUntouched) {
      for (uint32_t j = 1; j < 4; ++j) EXPECT_EQ(block[4 * k + j], kUntouched) << k;
      continue;
    }
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(block[4 * k + j], 0x0A0B0000 + 16 * k + j) << k;
    copied.push_back(k);
  }
  return copied;
}

TEST(CopyUsedConstants, CopiesMaskedOrCountedRegistersByteSwapped) {
  struct Case {
    const char* name;
    uint64_t masks[4];
    uint32_t count;
    bool all;
    bool byCountSwitch;
    std::vector<uint32_t> copied;
  } cases[] = {
      {"mask bits of every word", {0x5, 1ull << 63, 0, 0x2}, 200, false, false, {0, 2, 127, 193}},
      {"only bit 63 of word 3", {0, 0, 0, 1ull << 63}, 0, false, false, {255}},
      {"no bits", {0, 0, 0, 0}, 256, false, false, {}},
      {"all: by count, masks ignored", {0x1, 0, 0, 0}, 3, true, false, {0, 1, 2}},
      {"all with count 0", {~0ull, ~0ull, ~0ull, ~0ull}, 0, true, false, {}},
      {"switch: by count", {1ull << 40, 0, 0, 0}, 2, false, true, {0, 1}},
      {"count past the file stops at 256", {0, 0, 0, 0}, 1000, true, false, {}},
  };
  cases[6].copied.resize(256);
  for (uint32_t k = 0; k < 256; ++k) cases[6].copied[k] = k;

  const std::vector<uint32_t> source = GuestConstants();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSwitch variable("MOVRA_CONSTANTS_BY_COUNT", c.byCountSwitch ? "1" : nullptr);
    SetSwitch("MOVRA_CONSTANTS_BY_COUNT", c.byCountSwitch);
    std::vector<uint32_t> block(256 * 4 + 4, kUntouched);
    CopyUsedConstants(block.data(), source.data(), c.masks, c.count, c.all);
    std::vector<uint32_t> inside(block.begin(), block.begin() + 256 * 4);
    EXPECT_EQ(CopiedRegisters(inside), c.copied);
    for (size_t i = 256 * 4; i < block.size(); ++i) EXPECT_EQ(block[i], kUntouched);
  }
  SetSwitch("MOVRA_CONSTANTS_BY_COUNT", false);
}

TEST(ConstantReuseSlot, NewKeyIsZeroedAndEntriesStayUntilPruned) {
  PruneConstantReuse(600 * 1000);  // whatever an earlier run left
  ASSERT_EQ(ConstantReuseCount(), 0u);
  ConstantReuseEntry& entry = ConstantReuseSlot(0x1234);
  EXPECT_EQ(entry.frameStamp, 0u);
  EXPECT_EQ(entry.vertexConstants[0], 0u);
  EXPECT_EQ(entry.vertexConstants[1], 0u);
  for (float value : entry.matrix) EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(entry.matrixFrame, 0u);

  entry.frameStamp = 1198;
  entry.vertexConstants[1] = 0xABCD00;
  ConstantReuseEntry& old = ConstantReuseSlot(0x5678);
  old.frameStamp = 1197;
  ConstantReuseEntry& fresh = ConstantReuseSlot(0x9ABC);
  fresh.frameStamp = 1200;
  // Inserting other keys moves no entry, and the same key finds its entry again.
  for (uint64_t key = 1; key < 2000; ++key) ConstantReuseSlot(key << 20);
  EXPECT_EQ(&ConstantReuseSlot(0x1234), &entry);
  EXPECT_EQ(ConstantReuseSlot(0x1234).vertexConstants[1], 0xABCD00u);

  PruneConstantReuse(1199);  // not a multiple of 600: nothing goes
  EXPECT_EQ(&ConstantReuseSlot(0x5678), &old);
  PruneConstantReuse(1200);  // a stamp + 2 below 1200 goes
  EXPECT_EQ(ConstantReuseCount(), 2u);
  EXPECT_EQ(&ConstantReuseSlot(0x1234), &entry);
  EXPECT_EQ(&ConstantReuseSlot(0x9ABC), &fresh);
  EXPECT_EQ(ConstantReuseSlot(0x5678).frameStamp, 0u);  // gone, so new again
}

TEST(FrameCounters, DrawTraceArmsTheFrameAfterNext) {
  const uint64_t frame = FrameCounter();
  ArmDrawTrace();
  EXPECT_EQ(DrawTraceFrame(), frame + 2);
  EXPECT_FALSE(DrawTraceArmed());
  AdvanceFrameCounter();
  EXPECT_TRUE(DrawTraceArmed());
  AdvanceFrameCounter();
  EXPECT_FALSE(DrawTraceArmed());
  SetDrawTraceFrame(0);
}

}  // namespace
