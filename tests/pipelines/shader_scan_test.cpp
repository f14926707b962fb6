#include "pipelines/shader_scan.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/draw_path.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/physical_view.h"
#include "support/sample_shaders.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

using movratest::kPhysicalViewCommitted;
using movratest::PhysicalView;
using movratest::SampleShader;
using movratest::kSampleShaderLength;

constexpr uint32_t kPage = 4096;

// Each case plants shaders of its own ids: the shaders any scan has seen stay seen for the whole
// process, so a case never finds another's.
uint32_t FreshId() {
  static uint32_t next = 1000;
  return next += 7;
}

struct Packet {
  uint32_t header;
  uint32_t type;
  uint32_t size;
  std::vector<uint32_t> microcode;  // as stored in guest memory
};

// A shader load with its microcode inline: type 3, opcode 0x2B, count = size + 1.
Packet ShaderLoad(uint32_t type, const std::vector<uint32_t>& microcode) {
  const uint32_t size = static_cast<uint32_t>(microcode.size());
  return {0xC0002B00u | ((size + 1) & 0x3FFF) << 16, type, size, microcode};
}

// Writes the packet's first `limit` dwords (all by default) at physical byte `at` (guest words
// are stored big-endian); the dwords the whole packet takes.
uint32_t Plant(uint32_t at, const Packet& packet, size_t limit = ~size_t{0}) {
  std::vector<uint32_t> stored = {__builtin_bswap32(packet.header),
                                  __builtin_bswap32(packet.type),
                                  __builtin_bswap32(packet.size)};
  stored.insert(stored.end(), packet.microcode.begin(), packet.microcode.end());
  std::memcpy(PhysicalView() + at, stored.data(), std::min(limit, stored.size()) * 4);
  return static_cast<uint32_t>(stored.size());
}

void Clear(uint32_t at, uint32_t bytes) { std::memset(PhysicalView() + at, 0, bytes); }

uint64_t KeyOf(const std::vector<uint32_t>& microcode, uint32_t length, uint32_t type) {
  return ShaderHash(microcode.data(), length, type);
}

uint64_t KeyOf(const FoundShader& shader) {
  return ShaderHash(reinterpret_cast<const uint32_t*>(shader.bytes.data()),
                    static_cast<uint32_t>(shader.bytes.size() / 4), shader.pixel);
}

std::vector<uint8_t> BytesOf(const std::vector<uint32_t>& microcode, uint32_t length) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(microcode.data());
  return {bytes, bytes + size_t{length} * 4};
}

// Everything on the found list, taken off it.
std::vector<FoundShader> TakeAll() {
  std::vector<FoundShader> all;
  while (TakeFoundShaders(all, 64)) {
  }
  return all;
}

// The found shaders among `shaders` whose keys are in `keys`.
std::vector<FoundShader> Among(const std::vector<FoundShader>& shaders,
                               const std::vector<uint64_t>& keys) {
  std::vector<FoundShader> mine;
  for (const FoundShader& shader : shaders)
    if (std::find(keys.begin(), keys.end(), KeyOf(shader)) != keys.end()) mine.push_back(shader);
  return mine;
}

class ShaderScan : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PhysicalView(), nullptr);
    SetGuestBase(movratest::PhysicalViewGuestBase());
  }
};

TEST_F(ShaderScan, PlantedShadersAreFoundOnceWithTheDwordsTheirProgramsUse) {
  TakeAll();
  const uint64_t before = FoundShaderCount();
  // 24 dwords carried, 15 used: keyed and copied with the 15.
  const std::vector<uint32_t> vertex = SampleShader(FreshId(), 24);
  const std::vector<uint32_t> pixel = SampleShader(FreshId(), 16);
  const uint64_t vertexKey = KeyOf(vertex, kSampleShaderLength, 0);
  const uint64_t pixelKey = KeyOf(pixel, kSampleShaderLength, 1);
  // The same microcode loaded as a pixel shader too is another shader.
  const uint64_t vertexAsPixelKey = KeyOf(vertex, kSampleShaderLength, 1);
  EXPECT_FALSE(FoundByScan(vertexKey));

  Plant(0x100000, ShaderLoad(0, vertex));
  Plant(0x180010, ShaderLoad(1, pixel));
  Plant(0x1C0000, ShaderLoad(1, vertex));
  Plant(0x1FFFF00, ShaderLoad(0, vertex));  // the same shader at a second address
  ScanGuestShaders(3);
  std::vector<FoundShader> found =
      Among(TakeAll(), {vertexKey, pixelKey, vertexAsPixelKey});
  ASSERT_EQ(found.size(), 3u);
  // Slice order, then address order within a slice.
  EXPECT_EQ(KeyOf(found[0]), vertexKey);
  EXPECT_EQ(found[0].pixel, 0);
  EXPECT_EQ(found[0].bytes, BytesOf(vertex, kSampleShaderLength));
  EXPECT_EQ(KeyOf(found[1]), pixelKey);
  EXPECT_EQ(found[1].pixel, 1);
  EXPECT_EQ(found[1].bytes, BytesOf(pixel, kSampleShaderLength));
  EXPECT_EQ(KeyOf(found[2]), vertexAsPixelKey);
  EXPECT_EQ(FoundShaderCount(), before + 3);
  EXPECT_TRUE(FoundByScan(vertexKey));
  EXPECT_TRUE(FoundByScan(pixelKey));
  // The draw path's statistics ask the same.
  const DrawPathSteps drawSteps = SystemDrawPathSteps();
  EXPECT_TRUE(drawSteps.foundByScan(pixelKey));
  EXPECT_FALSE(drawSteps.foundByScan(pixelKey ^ 1));
  EXPECT_EQ(drawSteps.foundShaderCount(), before + 3);

  // Taken and scanned again: still known, not found again.
  ScanGuestShaders(1);
  EXPECT_TRUE(Among(TakeAll(), {vertexKey, pixelKey, vertexAsPixelKey}).empty());
  EXPECT_EQ(FoundShaderCount(), before + 3);
  EXPECT_TRUE(FoundByScan(vertexKey));
  for (uint32_t at : {0x100000u, 0x180010u, 0x1C0000u, 0x1FFFF00u}) Clear(at, 0x100);
}

TEST_F(ShaderScan, CandidatesThatFailATestAreIgnored) {
  constexpr uint32_t kAt = 0x400000;
  const struct {
    const char* name;
    bool found;
    void (*change)(Packet& packet);
  } cases[] = {
      {"a well-formed load (the fixture works)", true, [](Packet&) {}},
      {"size 1", false,
       [](Packet& p) {
         p.microcode.resize(1);
         p = ShaderLoad(p.type, p.microcode);
       }},
      {"size 8193", false,
       [](Packet& p) {
         p.microcode.resize(8193);
         p = ShaderLoad(p.type, p.microcode);
       }},
      {"type word 2", false, [](Packet& p) { p.type = 2; }},
      {"count not size + 1", false, [](Packet& p) { p.header += 1u << 16; }},
      {"count one short", false, [](Packet& p) { p.header -= 1u << 16; }},
      {"low header byte not zero", false, [](Packet& p) { p.header |= 1; }},
      {"another opcode", false, [](Packet& p) { p.header ^= 0x2B00 ^ 0x2D00; }},
      {"type 2 packet", false, [](Packet& p) { p.header ^= 0x40000000; }},
      {"no end of program", false,
       [](Packet& p) { std::fill(p.microcode.begin(), p.microcode.end(), 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet = ShaderLoad(0, SampleShader(FreshId(), 24));
    c.change(packet);
    const uint32_t dwords = Plant(kAt, packet);
    std::vector<FoundShader> out;
    EXPECT_EQ(ScanSlice(PhysicalView(), kAt - kPage, kAt + 0x10000, out), 0u);
    EXPECT_EQ(out.size(), c.found ? 1u : 0u);
    Clear(kAt, dwords * 4);
  }
}

TEST_F(ShaderScan, PacketsPastTheirRegionOrTheScannedBytesAreNotFollowed) {
  // The last page of the committed part: past it the view is reserved only.
  const uint32_t lastPage = kPhysicalViewCommitted - kPage;
  const std::vector<uint32_t> microcode = SampleShader(FreshId(), 24);
  Plant(kPhysicalViewCommitted - 12 * 4, ShaderLoad(0, microcode), 12);
  std::vector<FoundShader> out;
  EXPECT_EQ(ScanSlice(PhysicalView(), lastPage, kPhysicalViewCommitted + 0x10000, out), 0u);
  EXPECT_TRUE(out.empty());
  // A region told to end before the packet does: not followed, and the memory past it is not
  // read.
  Plant(0x500000, ShaderLoad(0, microcode));
  EXPECT_TRUE(ScanRegion(PhysicalView(), 0x500000, 0x500010, 0x500000 + 26 * 4, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ScanRegion(PhysicalView(), 0x500000, 0x500010, 0x500000 + 27 * 4, out));
  EXPECT_EQ(out.size(), 1u);
  Clear(kPhysicalViewCommitted - 12 * 4, 12 * 4);
  Clear(0x500000, 27 * 4);

  // At the top of physical memory: a header whose packet would go on past 512 MiB is not
  // followed, whatever lies beyond the view, and a region's end past it counts as 512 MiB.
  constexpr uint32_t kTop = 0x20000000;
  uint8_t* lastViewPage = PhysicalView() + kTop - kPage;
  ASSERT_NE(VirtualAlloc(lastViewPage, kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
  Plant(kTop - 16, ShaderLoad(0, SampleShader(FreshId(), 24)), 4);
  out.clear();
  EXPECT_EQ(ScanSlice(PhysicalView(), kTop - kPage, kTop, out), 0u);
  EXPECT_TRUE(ScanRegion(PhysicalView(), kTop - kPage, kTop, kTop + 0x10000, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(VirtualFree(lastViewPage, kPage, MEM_DECOMMIT));
}

TEST_F(ShaderScan, SlicesSplitTheViewIn64KiBUnitsAndPacketsMayCrossTheirEnds) {
  EXPECT_EQ(ScanSliceBytes(0), 0x20000000u);
  EXPECT_EQ(ScanSliceBytes(1), 0x20000000u);
  EXPECT_EQ(ScanSliceBytes(2), 0x10000000u);
  EXPECT_EQ(ScanSliceBytes(3), 0xAAB0000u);
  EXPECT_EQ(ScanSliceBytes(16), 0x2000000u);
  EXPECT_EQ(ScanSliceBytes(20), 0x2000000u);
  // Three slices of 0xAAB0000: the third starts at 0x15560000 and would end past 512 MiB.
  EXPECT_GT(3u * 0xAAB0000u, 0x20000000u);

  // A packet whose header lies in the first slice and whose microcode lies in the second, in
  // pages committed for the case around the border.
  constexpr uint32_t kBorder = 0xAAB0000;
  uint8_t* around = PhysicalView() + kBorder - kPage;
  ASSERT_NE(VirtualAlloc(around, 2 * kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
  const std::vector<uint32_t> microcode = SampleShader(FreshId(), 20);
  const uint64_t key = KeyOf(microcode, kSampleShaderLength, 1);
  Plant(kBorder - 8, ShaderLoad(1, microcode));
  std::vector<FoundShader> second;
  ScanSlice(PhysicalView(), kBorder, 2 * kBorder, second);
  EXPECT_TRUE(Among(second, {key}).empty());  // its header is not in the second slice
  TakeAll();
  ScanGuestShaders(3);
  EXPECT_EQ(Among(TakeAll(), {key}).size(), 1u);
  EXPECT_TRUE(VirtualFree(around, 2 * kPage, MEM_DECOMMIT));
}

// The page walk skips what it cannot read; a region that turns unreadable while it is scanned
// (Wine releases guest memory under a running scan) ends at the fault with a line, at most 8 a
// process.
TEST_F(ShaderScan, UnreadablePagesAreSkippedAndFaultsLeaveTheRegion) {
  constexpr uint32_t kAt = 0x600000;
  const std::vector<uint32_t> before = SampleShader(FreshId(), 24);
  const std::vector<uint32_t> after = SampleShader(FreshId(), 24);
  const std::vector<uint32_t> into = SampleShader(FreshId(), 24);
  const uint64_t beforeKey = KeyOf(before, kSampleShaderLength, 0);
  const uint64_t afterKey = KeyOf(after, kSampleShaderLength, 0);
  const uint64_t intoKey = KeyOf(into, kSampleShaderLength, 0);
  Plant(kAt, ShaderLoad(0, before));
  Plant(kAt + 2 * kPage - 12 * 4, ShaderLoad(0, into));  // runs into the no-access page
  Plant(kAt + 3 * kPage, ShaderLoad(0, after));
  DWORD old = 0;
  uint8_t* locked = PhysicalView() + kAt + 2 * kPage;
  ASSERT_TRUE(VirtualProtect(locked, kPage, PAGE_NOACCESS, &old));

  std::vector<FoundShader> out;
  EXPECT_EQ(ScanSlice(PhysicalView(), kAt, kAt + 4 * kPage, out), 0u);
  std::vector<FoundShader> mine = Among(out, {beforeKey, afterKey, intoKey});
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(KeyOf(mine[0]), beforeKey);
  EXPECT_EQ(KeyOf(mine[1]), afterKey);

  // Told the pages are readable, the scan meets the fault, keeps what it found before it and
  // logs the region's guest address.
  const std::vector<uint32_t> last = SampleShader(FreshId(), 24);
  const uint64_t lastKey = KeyOf(last, kSampleShaderLength, 0);
  Plant(kAt + kPage, ShaderLoad(0, last));
  out.clear();
  EXPECT_FALSE(ScanRegion(PhysicalView(), kAt + kPage, kAt + 4 * kPage, kAt + 4 * kPage, out));
  EXPECT_EQ(Among(out, {lastKey}).size(), 1u);
  for (int i = 0; i < 9; ++i)
    EXPECT_FALSE(ScanRegion(PhysicalView(), kAt + 2 * kPage, kAt + 4 * kPage, kAt + 4 * kPage,
                            out));
  const std::vector<std::string> lines =
      movratest::MessagesWithPrefix(RecentLogLines(2000), "scan: ");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0],
            "scan: guest memory at A0601000 went away while it was scanned (Wine frees it); "
            "skipped");
  EXPECT_EQ(lines[1],
            "scan: guest memory at A0602000 went away while it was scanned (Wine frees it); "
            "skipped");

  ASSERT_TRUE(VirtualProtect(locked, kPage, old, &old));
  Clear(kAt, 4 * kPage);
}

TEST_F(ShaderScan, TakeFoundShadersMovesAtMostMaxFrontFirst) {
  TakeAll();
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::vector<uint32_t> microcode = SampleShader(FreshId(), 16);
    keys.push_back(KeyOf(microcode, kSampleShaderLength, 0));
    Plant(0x700000 + i * 0x1000, ShaderLoad(0, microcode));
  }
  ScanGuestShaders(1);
  std::vector<FoundShader> out(1);  // what the list held already stays in front
  EXPECT_TRUE(TakeFoundShaders(out, 8));
  ASSERT_EQ(out.size(), 4u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(KeyOf(out[1 + i]), keys[i]);
  EXPECT_FALSE(TakeFoundShaders(out, 8));
  EXPECT_EQ(out.size(), 4u);
  Clear(0x700000, 0x3000);
}

// Scans may overlap (the background thread, a draw, the precompile): each shader is reported by
// one of them only.
TEST_F(ShaderScan, OverlappingScansReportEachShaderOnce) {
  TakeAll();
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < 8; ++i) {
    const std::vector<uint32_t> microcode = SampleShader(FreshId(), 16);
    keys.push_back(KeyOf(microcode, kSampleShaderLength, i & 1));
    Plant(0x800000 + i * 0x10000, ShaderLoad(i & 1, microcode));
  }
  std::thread a([] { ScanGuestShaders(2); });
  std::thread b([] { ScanGuestShaders(3); });
  ScanGuestShaders(1);
  a.join();
  b.join();
  std::vector<FoundShader> mine = Among(TakeAll(), keys);
  ASSERT_EQ(mine.size(), keys.size());
  std::vector<uint64_t> seen;
  for (const FoundShader& shader : mine) seen.push_back(KeyOf(shader));
  std::sort(seen.begin(), seen.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(seen, keys);
  for (uint32_t i = 0; i < 8; ++i) Clear(0x800000 + i * 0x10000, 0x100);
}

uint32_t ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  uint32_t count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

// Prints how many threads StartShaderScanThread added; with `late`, MOVRA_NO_SHADER_SCAN is
// turned on after the first call, before a second.
MOVRA_CHILD(StartsTheBackgroundScan) {
  const bool late = std::getenv("SCAN_TEST_LATE_SWITCH") != nullptr;
  const uint32_t before = ThreadsOfThisProcess();
  StartShaderScanThread();
  if (late) {
    SetSwitch("MOVRA_NO_SHADER_SCAN", true);
    StartShaderScanThread();
  }
  std::printf("%u\n", ThreadsOfThisProcess() - before);
  return 0;
}

TEST(ShaderScanThread, StartsUnlessTheSwitchIsOnAtStart) {
  const struct {
    const char* name;
    movratest::EnvChanges env;
    const char* added;
  } cases[] = {
      {"switch off", {{"MOVRA_NO_SHADER_SCAN", std::nullopt}}, "1\n"},
      {"switch on at start", {{"MOVRA_NO_SHADER_SCAN", "1"}}, "0\n"},
      {"switch turned on later: the thread goes on",
       {{"MOVRA_NO_SHADER_SCAN", std::nullopt}, {"SCAN_TEST_LATE_SWITCH", "1"}},
       "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const movratest::ChildResult child =
        movratest::RunChild("StartsTheBackgroundScan", {}, c.env);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, c.added);
  }
}

}  // namespace
}  // namespace quab2gpu
