/*
 * Checks the shader intake: loaded dwords become the current vertex or pixel shader of a
 * DrawContext, while a store shared by the whole process keeps the full contents under content
 * keys. Cases load generated programs, then look at the context, at the stored blob or at the log
 * messages written since a mark. Because store, trace and counters outlive a case, in-process
 * cases draw unused program ids, and cases that depend on untouched counters or on switches set at
 * process start run in child processes whose output the parent compares. A hash planted in a
 * stored blob shows whether a later load was answered from it.
 */
#include "command_processor/shader_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/config.h"
#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/sample_shaders.h"
#include "support/temp_files.h"
#include "common/switches.h"

namespace {

using movratest::Text;

using namespace quab2gpu;
namespace fs = std::filesystem;
using movratest::ChildResult;
using movratest::RunChild;

// The shader hash and the current microcode cover this many dwords, while a load may carry more.
// Several cases depend on the surplus being stored but not hashed.
constexpr uint32_t kLength = movratest::kSampleShaderLength;
constexpr uint32_t kTag = 0x7A6;  // planted as a blob's hash to see who answered
constexpr uint32_t kMarker = 0xFEEDF00D;
constexpr size_t kStampLength = 12;  // "[   12.3456] "

std::vector<uint32_t> Program(uint32_t id, uint32_t count = 24) {
  return movratest::SampleShader(id, count);
}

// Contents no other case of this process has loaded.
uint32_t NextId() {
  // A plain counter without synchronisation, so ids are drawn on the test thread. The parallel
  // case reserves its whole range before it starts its threads.
  static uint32_t next = 0x10000;
  return next++;
}

// Needs n to be at most words.size(), since the end iterator is not checked.
std::vector<uint32_t> Prefix(const std::vector<uint32_t>& words, uint32_t n) {
  return std::vector<uint32_t>(words.begin(), words.begin() + n);
}

// Hashes kLength dwords whatever the size of `words`, so contents that differ only after them get
// the same hash.
uint64_t HashOf(const std::vector<uint32_t>& words, uint32_t type) {
  return ShaderHash(words.data(), kLength, type);
}

// Takes in the whole load, unlike HashOf: two loads with one shader hash can still have different
// keys.
uint64_t KeyOf(const std::vector<uint32_t>& words, uint32_t type) {
  return MicrocodeContentKey(words.data(), static_cast<uint32_t>(words.size()), type);
}

void Load(DrawContext& context, uint32_t type, const std::vector<uint32_t>& words,
          uint32_t address) {
  ShaderIntake(context, type, words.data(), static_cast<uint32_t>(words.size()), address);
}

// The context of loads whose current shaders a case does not look at.
DrawContext& Scratch() {
  static DrawContext context;
  return context;
}

std::string TraceLine(const char* kind, uint64_t hash, uint32_t address, uint32_t length,
                      uint32_t first, uint32_t second) {
  return Text("shader: %s %016llx at %08X, %u dwords (first dwords %08X %08X)", kind,
              static_cast<unsigned long long>(hash), address, length, first, second);
}

// Log messages (without their stamps) of the lines in `lines` that start with `prefix`.
std::vector<std::string> MessagesOf(const std::vector<std::string>& lines,
                                    std::string_view prefix) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    // Skips lines without a stamp, such as other output in a child's standard error. The size test
    // comes first, so that substr never starts past the end of the line.
    if (line.size() < kStampLength || line[0] != '[') continue;
    std::string message = line.substr(kStampLength);
    if (message.starts_with(prefix)) messages.push_back(message);
  }
  return messages;
}

// The messages this process logs from its construction on.
class LogWatch {
 public:
  // Writes a numbered mark into the log, and the messages after it belong to this watch. Construct
  // it before the loads to be observed.
  LogWatch() {
    static int marks = 0;
    mark_ = "test: mark " + std::to_string(++marks);
    LogPrintf("%s", mark_.c_str());
  }

  std::vector<std::string> Messages(std::string_view prefix) const {
    std::vector<std::string> lines = RecentLogLines(2000);
    // If the mark is no longer among the fetched lines, `after` stays at the beginning and
    // messages from before the watch are counted too.
    auto after = lines.begin();
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if (it->ends_with(mark_)) after = std::next(it);
    return MessagesOf(std::vector<std::string>(after, lines.end()), prefix);
  }

 private:
  std::string mark_;
};

// A live switch turned on for one scope.
class SwitchOn {
 public:
  // Keeps the pointer, not a copy of the name, so the string must outlive the object. The callers
  // pass literals.
  explicit SwitchOn(const char* name) : name_(name) { SetNamedSwitch(name_, true); }
  // Turns the switch off rather than back to an earlier value, so nested use on one name would end
  // with it off.
  ~SwitchOn() { SetNamedSwitch(name_, false); }

 private:
  const char* name_;
};

TEST(ShaderIntake, MakesTheProgramTheCurrentShaderOfItsType) {
  DrawContext context;
  const std::vector<uint32_t> words = Program(NextId(), 64);

  Load(context, 0, words, 0x1A000100);
  // 64 dwords were loaded, but the context gets the program's kLength dwords; the full load is
  // checked on the blob below.
  EXPECT_EQ(context.vertexMicrocode, Prefix(words, kLength));
  EXPECT_EQ(context.vertexHash, HashOf(words, 0));
  EXPECT_TRUE(context.pixelMicrocode.empty());

  Load(context, 1, words, 0x1A000100);
  EXPECT_EQ(context.pixelMicrocode, Prefix(words, kLength));
  // The type goes into the hash by exclusive or: the same words as type 0 and type 1 differ in the
  // lowest bit alone.
  EXPECT_EQ(context.pixelHash, context.vertexHash ^ 1);
  EXPECT_EQ(context.vertexHash, HashOf(words, 0));

  // Both are kept, under different content keys, each holding the whole load.
  ASSERT_NE(KeyOf(words, 0), KeyOf(words, 1));
  MicrocodeBlob* vertex = FindMicrocodeBlob(KeyOf(words, 0));
  MicrocodeBlob* pixel = FindMicrocodeBlob(KeyOf(words, 1));
  ASSERT_NE(vertex, nullptr);
  ASSERT_NE(pixel, nullptr);
  EXPECT_NE(vertex, pixel);
  EXPECT_EQ(vertex->words, words);
  EXPECT_EQ(vertex->length, kLength);
  EXPECT_EQ(vertex->hash, HashOf(words, 0));
  EXPECT_EQ(pixel->hash, HashOf(words, 1));
}

TEST(ShaderIntake, IgnoresLoadsOfNoOrTooManyDwords) {
  // With the trace on, an accepted new shader leaves a log line, so the message count below shows
  // whether a refused load got that far.
  SwitchOn trace("MOVRA_TRACE_SHADER_ADDR");
  DrawContext context;
  LogWatch log;
  const std::vector<uint32_t> before = Program(NextId());
  Load(context, 0, before, 0x1A000200);
  // One dword over the largest accepted load of 65536, so the same buffer serves both sides of the
  // limit.
  const std::vector<uint32_t> huge = Program(NextId(), 65537);

  for (uint32_t count : {0u, 65537u}) {
    ShaderIntake(context, 0, huge.data(), count, 0x1A000300);
    EXPECT_EQ(context.vertexHash, HashOf(before, 0)) << count;
    EXPECT_EQ(context.vertexMicrocode, Prefix(before, kLength)) << count;
  }
  EXPECT_EQ(FindMicrocodeBlob(KeyOf(huge, 0)), nullptr);
  // The one message is from the load of `before`; neither the empty nor the oversized load adds
  // another.
  EXPECT_EQ(log.Messages("shader: ").size(), 1u);

  // Exactly 65536 dwords are accepted. HashOf(huge, 0) still fits although the buffer holds one
  // dword more, because the hash stops at kLength.
  ShaderIntake(context, 0, huge.data(), 65536, 0x1A000300);
  EXPECT_EQ(context.vertexHash, HashOf(huge, 0));
}

TEST(ShaderIntake, KnownWordsAreAnsweredFromTheStoreWithoutRehashing) {
  DrawContext context;
  // At the same address the intake can use what it remembers for that address; at another one it
  // has to find the blob by content. Both ways must lead to the same blob.
  for (bool sameAddress : {true, false}) {
    SCOPED_TRACE(sameAddress ? "same address" : "other address");
    const std::vector<uint32_t> words = Program(NextId());
    Load(context, 0, words, 0x1A000400);
    MicrocodeBlob* blob = FindMicrocodeBlob(KeyOf(words, 0));
    ASSERT_NE(blob, nullptr);
    // A recomputed hash would differ from the planted one, so seeing kTag in the context means the
    // blob's stored hash was used.
    blob->hash = kTag;
    Load(context, 0, words, sameAddress ? 0x1A000400 : 0x1A000500);
    EXPECT_EQ(context.vertexHash, kTag);
    EXPECT_EQ(context.vertexMicrocode, Prefix(words, kLength));
    // The blob stays in the process-wide store after the case, so its real hash is put back.
    blob->hash = HashOf(words, 0);
  }
}

TEST(ShaderIntake, OtherWordsAtAKnownAddressAreNeverAnsweredFromItsOldBlob) {
  DrawContext context;
  const std::vector<uint32_t> first = Program(NextId());
  const std::vector<uint32_t> second = Program(NextId());
  Load(context, 0, first, 0x1A000600);
  Load(context, 0, second, 0x1A000600);
  EXPECT_EQ(context.vertexHash, HashOf(second, 0));
  EXPECT_EQ(context.vertexMicrocode, Prefix(second, kLength));

  // The first blob stays and still answers its own words there.
  MicrocodeBlob* old = FindMicrocodeBlob(KeyOf(first, 0));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->words, first);
  old->hash = kTag;
  // The address last held `second`, so the intake has to notice the change back and find the older
  // blob again; kTag shows that it did.
  Load(context, 0, first, 0x1A000600);
  EXPECT_EQ(context.vertexHash, kTag);
  old->hash = HashOf(first, 0);
  Load(context, 0, second, 0x1A000600);
  EXPECT_EQ(context.vertexHash, HashOf(second, 0));
}

TEST(ShaderIntake, TracesEachShaderHashTheFirstTimeOnly) {
  SwitchOn trace("MOVRA_TRACE_SHADER_ADDR");
  DrawContext context;
  LogWatch log;
  const std::vector<uint32_t> words = Program(NextId());
  std::vector<uint32_t> twin = words;  // differs past the program's end: same shader hash
  twin[20] ^= 0xFFFF;
  // A load of a single dword has no second one to print, and its trace line shows 0 in that place.
  const std::vector<uint32_t> single = {0xA5000000u | NextId()};

  Load(context, 0, words, 0x1A000700);
  Load(context, 0, words, 0x1A000800);
  Load(context, 0, twin, 0x1A000900);
  Load(context, 1, words, 0x1A000700);
  Load(context, 1, single, 0x1A000A00);

  const uint64_t hash = HashOf(words, 0);
  // The trace prints the dwords byte-swapped from the way they lie in the loaded buffer.
  const uint32_t first = __builtin_bswap32(words[0]), second = __builtin_bswap32(words[1]);
  // Five loads give three lines. The second load repeats a hash at a new address and the twin
  // shares that hash, so both are silent; the pixel load of the same words has a hash of its own
  // and is traced.
  EXPECT_EQ(log.Messages("shader: "),
            (std::vector<std::string>{
                TraceLine("vs", hash, 0x1A000700, kLength, first, second),
                TraceLine("ps", hash ^ 1, 0x1A000700, kLength, first, second),
                TraceLine("ps", ShaderHash(single.data(), 1, 1), 0x1A000A00, 1,
                          __builtin_bswap32(single[0]), 0),
            }));

  // The twin is content of its own, stored under its own key with the shared hash.
  MicrocodeBlob* twinBlob = FindMicrocodeBlob(KeyOf(twin, 0));
  ASSERT_NE(twinBlob, nullptr);
  EXPECT_NE(twinBlob, FindMicrocodeBlob(KeyOf(words, 0)));
  EXPECT_EQ(twinBlob->hash, hash);
}

struct SkipCase {
  const char* name;
  bool noSkipSwitch;
  bool sameShader;
  bool rewritten;
};

TEST(SetCurrentShader, LeavesAnUnchangedShaderAloneUnlessTheSwitchSaysSo) {
  const SkipCase cases[] = {
      {"same shader again", false, true, false},
      {"same shader with MOVRA_NO_SAME_SHADER_SKIP", true, true, true},
      {"another shader of the same length", false, false, true},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    DrawContext context;
    const std::vector<uint32_t> words = Program(NextId());
    Load(context, 0, words, 0x1A000B00);
    // Changes the context's copy behind the intake's back. The marker survives if the next load
    // leaves the microcode alone and disappears if it is written again.
    context.vertexMicrocode[0] = kMarker;
    {
      // Constructed just for the case that needs it, and destroyed at the end of the inner block
      // so that the switch does not stay on for the next case.
      std::optional<SwitchOn> noSkip;
      if (c.noSkipSwitch) noSkip.emplace("MOVRA_NO_SAME_SHADER_SKIP");
      Load(context, 0, c.sameShader ? words : Program(NextId()), 0x1A000B00);
    }
    EXPECT_EQ(context.vertexMicrocode[0] != kMarker, c.rewritten);
  }
}

TEST(SetCurrentShader, WritesOnlyTheContextItIsGiven) {
  const std::vector<uint32_t> mainWords = Program(NextId());
  const std::vector<uint32_t> threadWords = Program(NextId());
  DrawContext mainContext;
  Load(mainContext, 0, mainWords, 0x1A000C00);
  EXPECT_EQ(mainContext.vertexHash, HashOf(mainWords, 0));

  DrawContext threadContext;
  // Joined at once, so nothing runs in parallel here: the point is that a load on another thread
  // changes the context passed to it and leaves the main thread's untouched.
  std::thread([&] {
    Load(threadContext, 0, threadWords, 0x1A000D00);
    Load(threadContext, 1, threadWords, 0x1A000D00);
  }).join();
  EXPECT_EQ(threadContext.vertexHash, HashOf(threadWords, 0));
  EXPECT_EQ(threadContext.vertexMicrocode, Prefix(threadWords, kLength));
  EXPECT_EQ(threadContext.pixelHash, HashOf(threadWords, 1));
  EXPECT_EQ(mainContext.vertexHash, HashOf(mainWords, 0));
  EXPECT_EQ(mainContext.vertexMicrocode, Prefix(mainWords, kLength));
  EXPECT_TRUE(mainContext.pixelMicrocode.empty());
}

TEST(SetCurrentShaderHashed, MeasuresStoresAndHashesEveryTimeWithoutTheStore) {
  DrawContext context;
  const std::vector<uint32_t> words = Program(NextId(), 40);
  // Type 3 shows that any non-zero type in the list lands in the pixel slot, while the hash still
  // uses the type value itself.
  for (uint32_t type : {0u, 1u, 3u}) {
    SetCurrentShaderHashed(context, type, words.data(), 40);
    EXPECT_EQ(type ? context.pixelMicrocode : context.vertexMicrocode, Prefix(words, kLength));
    EXPECT_EQ(type ? context.pixelHash : context.vertexHash, HashOf(words, type));
  }
  // The hash in the context still matches the words, yet the marker must be overwritten: this path
  // has no skip for an unchanged shader.
  context.vertexMicrocode[0] = kMarker;
  SetCurrentShaderHashed(context, 0, words.data(), 40);
  EXPECT_EQ(context.vertexMicrocode, Prefix(words, kLength));
  EXPECT_EQ(FindMicrocodeBlob(KeyOf(words, 0)), nullptr);
}

TEST(ShaderIntake, ParallelLoadersEachGetTheirOwnShaders) {
  // Together more new contents than one generation holds, so rotations happen under load.
  constexpr uint32_t kThreads = 4, kNewPerThread = 2600, kShared = 8;
  std::vector<std::vector<uint32_t>> shared;
  for (uint32_t i = 0; i < kShared; ++i) shared.push_back(Program(NextId(), 16));
  // The first id of a block of 4 * 2600 = 10400. The loop below starts at 1 because this call
  // already took one, and the threads compute their ids from `base` instead of calling NextId.
  const uint32_t base = NextId();
  for (uint32_t i = 1; i < kThreads * kNewPerThread; ++i) NextId();

  std::atomic<uint32_t> wrong{0}, ready{0};
  auto loader = [&](uint32_t t) {
    DrawContext context;
    // All start together, or thread start-up under Wine lets them run one after another.
    ++ready;
    while (ready.load() < kThreads) std::this_thread::yield();
    // Compares with a hash computed afresh, and counts mismatches in an atomic so that the test
    // thread makes the one assertion after joining.
    auto check = [&](const std::vector<uint32_t>& words, uint32_t type) {
      const std::vector<uint32_t>& stored = type ? context.pixelMicrocode : context.vertexMicrocode;
      uint64_t hash = type ? context.pixelHash : context.vertexHash;
      if (hash != HashOf(words, type) || stored != Prefix(words, kLength)) ++wrong;
    };
    for (uint32_t i = 0; i < kNewPerThread; ++i) {
      const std::vector<uint32_t> fresh = Program(base + t * kNewPerThread + i, 16);
      // Each thread has its own address range: thread 2 at i = 3 loads at 0x220000C0. The 2600
      // steps of 0x40 bytes stay well below the 0x1000000 between threads.
      Load(context, 0, fresh, 0x20000000 + (t << 24) + i * 0x40);
      check(fresh, 0);
      // Every thread's content at one address: the memo entry there keeps changing hands.
      Load(context, 0, fresh, 0x40000000);
      check(fresh, 0);
      const std::vector<uint32_t>& common = shared[i % kShared];
      // The eight shared programs keep fixed addresses, 0x30000000 to 0x30000700, so all threads
      // ask for the same contents at the same places.
      Load(context, 1, common, 0x30000000 + (i % kShared) * 0x100);
      check(common, 1);
      // Loads the program of five rounds ago at its old address. Program gives the same words for
      // the same id, so it can be rebuilt instead of kept.
      if (i >= 5) {
        const std::vector<uint32_t> earlier = Program(base + t * kNewPerThread + i - 5, 16);
        Load(context, 0, earlier, 0x20000000 + (t << 24) + (i - 5) * 0x40);
        check(earlier, 0);
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(loader, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Cases that need the process's intake state from its start, in child processes.

// Checks inside a child: failures go to standard output, which the parent expects empty.
class ChildChecks {
 public:
  void Check(bool ok, const char* what) {
    if (ok) return;
    std::printf("FAIL: %s\n", what);
    ++failures_;
  }
  int ExitCode() const { return failures_ == 0 ? 0 : 1; }

 private:
  int failures_ = 0;
};

void ExpectChildPassed(const ChildResult& result) {
  // The child's standard error carries its log, so it is shown when the exit code is wrong, cut to
  // 4000 characters.
  EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 4000);
  EXPECT_EQ(result.out, "");
}

MOVRA_CHILD(distinct_counts) {
  for (uint32_t i = 0; i < 101; ++i) {
    const std::vector<uint32_t> words = Program(i + 1);
    std::vector<uint32_t> twin = words;
    // Dword 20 lies past the program's end, so the twin is new content with a known shader hash
    // and must not raise the count.
    twin[20] ^= 1;
    Load(Scratch(), 0, words, 0x1B000000 + i * 0x100);
    Load(Scratch(), 0, twin, 0x1C000000 + i * 0x100);
    Load(Scratch(), 0, words, 0x1D000000 + i * 0x100);
  }
  return 0;
}

TEST(ShaderIntake, CountsDistinctShaderHashesEveryFifty) {
  ChildResult result = RunChild("distinct_counts");
  ExpectChildPassed(result);
  std::vector<std::string> lines = movratest::Lines(result.err);
  // The child makes 303 loads but has 101 distinct hashes. The message appears for the first and
  // then after each further fifty: 1, 51, 101.
  EXPECT_EQ(
      MessagesOf(lines, "gpu: "),
      (std::vector<std::string>{"gpu: 1 distinct shaders seen", "gpu: 51 distinct shaders seen",
                                "gpu: 101 distinct shaders seen"}));
}

// Starts 0x1000 below the first high shader, so the 96 bytes dumped ahead of that shader are
// inside the buffer.
constexpr uint32_t kGuestWindow = 0x8000F000;
constexpr uint32_t kFirstHigh = 0x80010000;

uint8_t GuestByte(uint32_t address) {
  return static_cast<uint8_t>((address - kGuestWindow) * 7 + 3);
}

MOVRA_CHILD(hex_dumps) {
  // Covers 0x8000F000 up to 0x80017000. The sixth shader, at 0x80015000, is dumped up to
  // 0x80015080 and so stays inside.
  static std::vector<uint8_t> memory(0x8000);
  for (uint32_t i = 0; i < memory.size(); ++i) memory[i] = GuestByte(kGuestWindow + i);
  // Shifts the base so that base plus guest address falls into the buffer: 0x80010000 becomes
  // memory[0x1000]. Addresses outside the window must not be read through it.
  InstallHost({.guestBase = reinterpret_cast<uint8_t*>(
                   reinterpret_cast<uintptr_t>(memory.data()) - kGuestWindow)});
  Load(Scratch(), 0, Program(1), 0x00100000);  // below the top bit: neither dumped nor counted
  // Seven new programs, one more than the six that get a dump.
  for (uint32_t k = 0; k < 7; ++k) Load(Scratch(), 0, Program(10 + k), kFirstHigh + k * 0x1000);
  Load(Scratch(), 0, Program(10), kFirstHigh + 0x7000);  // seen before
  return 0;
}

TEST(ShaderIntake, HexDumpsTheFirstSixNewShadersAtHighAddresses) {
  ChildResult result = RunChild("hex_dumps", {}, {{"MOVRA_HEXDUMP_SHADERS", "1"}});
  ExpectChildPassed(result);
  std::vector<std::string> expected;
  for (uint32_t k = 0; k < 6; ++k) {
    const uint32_t address = kFirstHigh + k * 0x1000;
    for (uint32_t line = 0; line < 14; ++line) {
      // A dump is 14 lines of 16 bytes, 96 bytes before the shader and 128 from its start. For
      // 0x80010000 the lines run from 0x8000FFA0 to 0x80010070.
      const uint32_t at = address - 96 + 16 * line;
      std::string bytes;
      for (uint32_t b = 0; b < 16; ++b) bytes += Text("%02X ", GuestByte(at + b));
      expected.push_back(Text("hex %08X: %s", at, bytes.c_str()));
    }
    expected.push_back(Text("hex --- (shader starts at %08X)", address));
  }
  EXPECT_EQ(MessagesOf(movratest::Lines(result.err), "hex "), expected);
}

// Shaders at the ends of the physical view, in the stand-in's guest memory, where the bytes just
// outside the view are not mapped: the dump shows only what lies in the view.
constexpr uint32_t kViewStart = 0xA0000000;
constexpr uint32_t kViewTop = 0xC0000000;
// The first dump would begin before the view, the second has the start of the view in the middle
// of a line, and the third would run 64 bytes past the top.
constexpr uint32_t kEdgeShaders[] = {kViewStart, kViewStart + 8, kViewTop - 64};

uint8_t ViewByte(uint32_t address) { return static_cast<uint8_t>(address * 5 + 1); }

MOVRA_CHILD(hex_dumps_at_the_view_edges) {
  uint8_t* base = jovstandin::Dispatcher()->memory()->virtual_membase();
  // 256 bytes at each end are enough: the dumps reach at most 136 bytes into the view from its
  // start and 160 bytes down from its top.
  for (uint32_t i = 0; i < 256; ++i) {
    base[kViewStart + i] = ViewByte(kViewStart + i);
    base[kViewTop - 256 + i] = ViewByte(kViewTop - 256 + i);
  }
  InstallHost({.guestBase = base});
  for (uint32_t k = 0; k < 3; ++k) Load(Scratch(), 0, Program(30 + k), kEdgeShaders[k]);
  return 0;
}

TEST(ShaderIntake, HexDumpShowsOnlyTheBytesInThePhysicalView) {
  ChildResult result =
      RunChild("hex_dumps_at_the_view_edges", {}, {{"MOVRA_HEXDUMP_SHADERS", "1"}});
  ExpectChildPassed(result);
  std::vector<std::string> expected;
  for (uint32_t address : kEdgeShaders) {
    for (uint32_t line = 0; line < 14; ++line) {
      const uint64_t at = uint64_t{address} - 96 + 16 * line;
      if (at + 16 <= kViewStart || at >= kViewTop) continue;
      std::string bytes;
      for (uint32_t b = 0; b < 16; ++b)
        bytes += at + b < kViewStart || at + b >= kViewTop
                     ? std::string("-- ")
                     : Text("%02X ", ViewByte(static_cast<uint32_t>(at + b)));
      expected.push_back(Text("hex %08X: %s", static_cast<uint32_t>(at), bytes.c_str()));
    }
    expected.push_back(Text("hex --- (shader starts at %08X)", address));
  }
  // 8 lines from the start of the view, 9 with one half outside, 10 up to its top.
  EXPECT_EQ(expected.size(), 8u + 9u + 10u + 3u);
  EXPECT_EQ(MessagesOf(movratest::Lines(result.err), "hex "), expected);
}

MOVRA_CHILD(dump_shaders) {
  for (int i = 1; i < argc; ++i) {
    // Set when the process is already running, which is what the case "switched on after load"
    // needs: it expects no dump from this.
    if (std::string_view(argv[i]) == "late") SetEnvironmentValue("MOVRA_DUMP_SHADERS", "1");
    if (std::string_view(argv[i]) == "read-only") GetConfig().cacheReadOnly = true;
  }
  // argv[0] is the cache folder given by the parent. It has to be in the configuration before the
  // first load below.
  GetConfig().cacheDir = fs::path(argv[0]);
  const std::vector<uint32_t> words = Program(1);
  Load(Scratch(), 0, words, 0x1E000000);
  Load(Scratch(), 1, words, 0x1E000000);
  // Known words at a new address: the parent still expects just one file per shader type.
  Load(Scratch(), 0, words, 0x1E001000);
  return 0;
}

using movratest::FileBytes;

struct DumpCase {
  const char* name;
  bool onAtLoad;
  bool onLate;
  bool existingFile;
  bool dumped;
  // Defaulted, so the rows that do not name it use a writable folder.
  bool readOnly = false;  // the cache folder is read-only (written nowhere, made never)
};

TEST(ShaderIntake, DumpsNewMicrocodeToTheCacheFolderWhenAskedAtLoad) {
  const DumpCase cases[] = {
      {"on, cache folder not there yet", true, false, false, true},
      {"on, an older dump is replaced", true, false, true, true},
      {"off", false, false, false, false},
      {"switched on after load", false, true, false, false},
      {"on, a read-only cache folder", true, false, false, false, true},
  };
  const std::vector<uint32_t> words = Program(1);
  // A dump holds the program's kLength dwords as they lie in memory, not the longer load. The
  // parent builds the same Program(1) as the child to know the contents and the file names.
  const std::string program(reinterpret_cast<const char*>(words.data()), kLength * 4);
  const std::string vsName =
      Text("vs_%016llx.bin", static_cast<unsigned long long>(HashOf(words, 0)));
  const std::string psName =
      Text("ps_%016llx.bin", static_cast<unsigned long long>(HashOf(words, 1)));
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes running at the same time out of each other's folders.
    const fs::path root =
        fs::temp_directory_path() / Text("movra_intake_%d", movratest::CurrentProcessId());
    fs::remove_all(root);
    // Two levels that do not exist yet, so a dump has to create the parent folders as well.
    const fs::path cache = root / "cache" / "nested";
    const fs::path shaders = cache / "shaders";
    if (c.existingFile) {
      fs::create_directories(shaders);
      // Longer than the program, so a dump written over the old file without truncating it would
      // leave a tail of x and fail the comparison.
      std::ofstream(shaders / vsName, std::ios::binary) << std::string(500, 'x');
    }
    movratest::EnvChanges env = {{"MOVRA_DUMP_SHADERS", std::nullopt}};
    if (c.onAtLoad) env[0].second = "1";
    std::vector<std::string> args = {cache.string()};
    if (c.onLate) args.push_back("late");
    if (c.readOnly) args.push_back("read-only");
    ExpectChildPassed(RunChild("dump_shaders", args, env));

    if (c.dumped) {
      std::vector<std::string> names;
      // With the error code a missing folder yields an empty list and a failed comparison instead
      // of an exception.
      std::error_code missing;
      for (const fs::directory_entry& entry : fs::directory_iterator(shaders, missing))
        names.push_back(entry.path().filename().string());
      // Directory order is unspecified; sorted, the ps file comes before the vs file.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{psName, vsName}));
      EXPECT_EQ(FileBytes(shaders / vsName), program);
      EXPECT_EQ(FileBytes(shaders / psName), program);
    } else {
      // Without a dump not even the folder may appear, which also covers the read-only case.
      EXPECT_FALSE(fs::exists(shaders));
    }
    fs::remove_all(root);
  }
}

}  // namespace
