// Draw routing against a recording renderer: the direct route and the draw-worker ring deliver
// the same calls with the same register views; the ring's wrap marker and full-ring waits, the
// worker's drains and its report, long shader loads, and the worker's memory writes. The worker
// starts once per process, so everything with a running worker happens in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_front.h"
#include "command_processor/draw_routing.h"
#include "command_processor/fence_writes.h"
#include "command_processor/frame_end.h"
#include "common/guest_memory.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "command_processor/pm4_executor.h"
#include "xenos/pm4_packet.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "command_processor/ring_reader.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/pm4_builder.h"

namespace quab2gpu {
namespace {

using movratest::Text;
using movratest::Message;

using movratest::Lines;
using movratest::RunChild;
using movratest::pm4::Stream;

constexpr uint32_t kPackets = 0xA0100000;      // guest offset of the command stream
constexpr uint32_t kWrittenWord = 0x00300000;  // guest physical: the stream's memory write
constexpr uint32_t kScratchWord = 0x00300040;  // guest physical: the scratch write-back
constexpr uint32_t kFencedA = 0x01230000;      // guest physical: writes queued by the tests
constexpr uint32_t kFencedB = 0x01230040;
constexpr uint32_t kSwapMarker = 0x53574150;
constexpr uint32_t kProbe = 0x2100;   // registers the recorder reports at every call
constexpr uint32_t kPreset = 0x2200;  // set before the worker starts, never by the stream
constexpr uint64_t kSlots = kWorkerRingSlots;
constexpr uint64_t kLap = 7 * kSlots;  // a start lap past 32 bits of position

void UseStandinMemory() { SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase()); }

// ---- The recording renderer ----------------------------------------------------------------

// Draws pass a gate: closed, each draw waits for a permit, so the worker can be held inside a
// draw while the command processor runs ahead.
struct DrawGate {
  std::mutex lock;
  std::condition_variable changed;
  bool closed = false;
  int permits = 0;
  int entered = 0;

  void Pass() {
    std::unique_lock<std::mutex> hold(lock);
    ++entered;
    changed.notify_all();
    changed.wait(hold, [&] { return !closed || permits > 0; });
    if (closed) --permits;
  }
  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
  }
  void Permit(int n) {
    {
      std::lock_guard<std::mutex> hold(lock);
      permits += n;
    }
    changed.notify_all();
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(lock);
      closed = false;
    }
    changed.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return entered >= n; });
  }
};

struct Recording {
  std::mutex lock;
  std::vector<std::string> calls;
  std::set<std::thread::id> threads;  // the threads the calls came on
  DrawGate gate;
};

Recording& Rec() {
  static Recording* recording = new Recording;
  return *recording;
}

void Note(const std::string& line) {
  std::lock_guard<std::mutex> hold(Rec().lock);
  Rec().calls.push_back(line);
  Rec().threads.insert(std::this_thread::get_id());
}

// What the registers the calling thread's context draws from and guest memory hold at a call.
std::string Seen(const DrawContext& context) {
  auto view = [&](uint32_t index) { return ReadViewRegister(context, index); };
  return Text("| %08X %08X %08X %08X | surface %08X preset %08X | written %08X scratch %08X",
              view(kProbe), view(kProbe + 1), view(kProbe + 2), view(kProbe + 3),
              view(reg::kSurfaceInfo), view(kPreset), LoadGuestBig(PhysicalOffset(kWrittenWord)),
              LoadGuestBig(PhysicalOffset(kScratchWord)));
}

void RecordDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  Rec().gate.Pass();
  Note(Text("draw %08X %08X %08X ", initiator, indexBase, indexSize) + Seen(context));
}

void RecordSwap(DrawContext& context, uint64_t frame, uint32_t frontBuffer) {
  Note(Text("frame %llu at %08X ", static_cast<unsigned long long>(frame), frontBuffer) +
       Seen(context));
}

// Words in guest order, shown in host order.
void RecordIntake(DrawContext&, uint32_t type, const uint32_t* words, uint32_t count,
                  uint32_t address) {
  Note(Text("shader %u at %08X: %u dwords, first %08X last %08X", type, address, count,
            __builtin_bswap32(words[0]), __builtin_bswap32(words[count - 1])));
}

// The real routes and fronts, wired as the shell wires them but for the pacing, with the
// renderer and the shader intake recorded. Before the worker starts.
void InstallRecorders() {
  UseStandinMemory();
  InstallDownstream(CpDownstream{
      .handleDraw = HandleDraw,
      .routeShaderLoad = RouteShaderLoad,
      .endFrameAtSwap = EndFrameAtSwap,
      .drawWorkerRunning = DrawWorkerRunning,
      .putWorkerRecord = PutWorkerRecord,
      .publishWorkerRecords = PublishWorkerRecords,
      .waitDrawWorker = WaitDrawWorker,
  });
  InstallRouteEnds(RouteEnds{
      .shaderIntake = RecordIntake,
      .drawFront = DrawFront,
      .frameEndFront = FrameEndFront,
  });
  InstallRenderer(RendererEntries{.draw = RecordDraw, .swapFrame = RecordSwap});
}

void PrintRecording() {
  std::lock_guard<std::mutex> hold(Rec().lock);
  for (const std::string& call : Rec().calls) std::printf("call=%s\n", call.c_str());
  bool onMain = Rec().threads.count(std::this_thread::get_id()) != 0;
  std::printf("threads=%zu main=%d\n", Rec().threads.size(), onMain ? 1 : 0);
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The test thread's context: it stands in for the command processor.
DrawContext& Cp() {
  static DrawContext context;
  return context;
}

[[noreturn]] void ExitChild(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Waits up to 10 s for a flag another thread sets.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string Value(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(missing)";
}

std::vector<std::string> Values(const std::string& out, const std::string& name) {
  std::vector<std::string> values;
  for (const std::string& line : Lines(out))
    if (line.rfind(name + "=", 0) == 0) values.push_back(line.substr(name.size() + 1));
  return values;
}

// ---- One command stream on both routes ---------------------------------------------------

struct RouteStream {
  Stream stream;
  std::vector<std::string> expected;  // the recorder's calls, in order
};

uint32_t NextDataOffset(const Stream& s, uint32_t word) { return kPackets + 4 * (s.size() + word); }

RouteStream BuildRouteStream() {
  using namespace pm4;
  RouteStream r;
  Stream& s = r.stream;
  s.Registers(kProbe, {1, 2, 3, 4});
  const uint32_t vertex = NextDataOffset(s, 3);
  s.Command(kImLoadImmediate, {0, 3, 0x11223344, 0x55667788, 0x99AABBCC});
  const uint32_t pixel = NextDataOffset(s, 3);
  s.Command(kImLoadImmediate, {1, 2, 0x0A0B0C0D, 0x01020304});
  s.Registers(reg::kSurfaceInfo, {0x111});
  s.Command(kDrawIndex, {0, 0x00040004, 0x00500000, 0x40});
  s.Command(kMemWrite, {kWrittenWord | 2, 0xBEEF0001});
  s.Registers(kProbe, {9});
  s.Command(kDrawIndexAuto, {0x00030008});
  s.Command(kSwap, {kSwapMarker, 0x1F000123});
  s.Registers(reg::kScratchMask, {1, kScratchWord});
  s.Registers(reg::kScratch0, {0xCAFE0002});
  const uint32_t vertex2 = NextDataOffset(s, 3);
  s.Command(kImLoadImmediate, {0, 1, 0x31323334});
  s.Registers(kProbe + 3, {0x44});
  s.Command(kDrawIndex, {0, 0x00060004, 0x00600000, 0x80});
  s.Command(kSwap, {kSwapMarker, 0x1F100000});

  const char* first = "| 00000001 00000002 00000003 00000004 | surface 00000111 preset 00000077";
  const char* later = "| 00000009 00000002 00000003 00000004 | surface 00000111 preset 00000077";
  const char* last = "| 00000009 00000002 00000003 00000044 | surface 00000111 preset 00000077";
  r.expected = {
      Text("shader 0 at %08X: 3 dwords, first 11223344 last 99AABBCC", vertex),
      Text("shader 1 at %08X: 2 dwords, first 0A0B0C0D last 01020304", pixel),
      Text("draw 00040004 00500000 00000040 %s | written 00000000 scratch 00000000", first),
      Text("draw 00030008 00000000 00000000 %s | written BEEF0001 scratch 00000000", later),
      Text("frame 1 at 1F000000 %s | written BEEF0001 scratch 00000000", later),
      Text("shader 0 at %08X: 1 dwords, first 31323334 last 31323334", vertex2),
      Text("draw 00060004 00600000 00000080 %s | written BEEF0001 scratch CAFE0002", last),
      Text("frame 2 at 1F100000 %s | written BEEF0001 scratch CAFE0002", last),
  };
  return r;
}

void ExecuteStream(const Stream& s) {
  movratest::pm4::StoreBig(GuestBase(), kPackets, s.words);
  uint32_t offset = kPackets;
  const uint32_t end = kPackets + 4 * s.size();
  while (offset < end) offset += 4 * ExecutePacket(Cp(), offset);
}

// Child: the route stream, argv[0] "direct" or "worker". On the worker route the first draw is
// held until the command processor has queued the whole stream, so the worker runs behind it.
MOVRA_CHILD(route_stream) {
  const bool worker = argc > 0 && std::strcmp(argv[0], "worker") == 0;
  InstallRecorders();
  StoreRegister(kPreset, 0x77);
  if (worker) {
    Rec().gate.Close();
    StartDrawWorker();
  }
  ExecuteStream(BuildRouteStream().stream);
  if (worker) {
    Rec().gate.Open();
    WaitDrawWorker();
  }
  PrintRecording();
  ExitChild(0);
}

TEST(DrawRouting, DirectAndWorkerRoutesDeliverTheSameCallsAndRegisterViews) {
  const std::vector<std::string> expected = BuildRouteStream().expected;
  for (const char* route : {"direct", "worker"}) {
    movratest::ChildResult child = RunChild("route_stream", {route});
    ASSERT_EQ(child.exitCode, 0) << route << "\n" << child.err;
    EXPECT_EQ(Values(child.out, "call"), expected) << route;
    // The direct route draws on the command processor's thread, the worker route only on the
    // worker's.
    EXPECT_EQ(Value(child.out, "threads"),
              std::string(route) == std::string("direct") ? "1 main=1" : "1 main=0")
        << route;
  }
}

TEST(DrawRouting, WorkerStartIsLogged) {
  movratest::ChildResult child = RunChild("route_stream", {"worker"});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_NE(child.err.find("gpu: draw worker thread started"), std::string::npos) << child.err;
}

// ---- Shader loads longer than a ring record takes ----------------------------------------

// Child: one shader load of argv[1] dwords on route argv[0].
MOVRA_CHILD(long_shader) {
  const bool worker = std::strcmp(argv[0], "worker") == 0;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  InstallRecorders();
  if (worker) StartDrawWorker();
  std::vector<uint32_t> words(count);
  for (uint32_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(0x5A000000 | i);
  RouteShaderLoad(Cp(), 1, words.data(), count, 0x00ABC000);
  WaitDrawWorker();
  PrintRecording();
  ExitChild(0);
}

TEST(DrawRouting, LongShaderLoadIsCutToARecordOnlyOnTheWorkerRoute) {
  const struct {
    const char* route;
    const char* count;
    const char* call;
  } cases[] = {
      {"worker", "70000", "shader 1 at 00ABC000: 65536 dwords, first 5A000000 last 5A00FFFF"},
      {"direct", "70000", "shader 1 at 00ABC000: 70000 dwords, first 5A000000 last 5A01116F"},
      {"worker", "65536", "shader 1 at 00ABC000: 65536 dwords, first 5A000000 last 5A00FFFF"},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("long_shader", {c.route, c.count});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Values(child.out, "call"), std::vector<std::string>{c.call})
        << c.route << " " << c.count;
  }
}

// ---- The ring's end ------------------------------------------------------------------------

TEST(WorkerRing, RecordThatWouldCrossTheEndStartsTheNextLapBehindAWrapMarker) {
  // Producer side only: no worker runs in this process.
  const struct {
    uint32_t slot;
    uint32_t n;
    std::optional<uint32_t> marker;  // the header written at `slot`, when the record moves
  } cases[] = {
      {0xFFFFFE, 4, 1},            // five dwords at two before the end: marker over two slots
      {0xFFFFFC, 4, 3},
      {0xFFFFFF, 3, 0},            // a marker of no payload
      {0xFFFFFB, 4, std::nullopt}, // ends exactly at the ring's end: stays
      {0xFFFFFF, 0, std::nullopt}, // a lone header in the last slot
  };
  uint32_t* slots = WorkerRingSlotsForTest();
  for (const auto& c : cases) {
    const uint64_t start = kLap + c.slot;
    StartWorkerRingAtForTest(start);
    std::memset(slots + c.slot, 0xEE, 4 * (kSlots - c.slot));
    slots[0] = 0xEEEEEEEE;
    uint32_t* payload = ReserveWorkerRecord(kRecordDraw, c.n);
    const uint64_t recordAt = c.marker ? kLap + kSlots : start;
    SCOPED_TRACE(Text("slot %06X, %u payload dwords", c.slot, c.n));
    EXPECT_EQ(payload, slots + ((recordAt + 1) % kSlots));
    EXPECT_EQ(slots[recordAt % kSlots], (kRecordDraw << 24) | c.n);
    // Without a move the slot asked for holds the record itself.
    EXPECT_EQ(slots[c.slot], c.marker.value_or((kRecordDraw << 24) | c.n));
    // The marker is published with the wrap; the record only when its caller publishes it.
    EXPECT_EQ(WorkerRingPositionsNow().producer, recordAt);
    PublishWorkerRecord(c.n);
    EXPECT_EQ(WorkerRingPositionsNow().producer, recordAt + c.n + 1);
    EXPECT_EQ(WorkerRingPositionsNow().consumer, start);
  }
}

// Child: the ring starts at slot argv[0] of a lap; a three-register record that must wrap, then
// a draw. The slot after a two-slot marker holds a draw header, which a worker stepping over
// the marker wrongly would perform.
MOVRA_CHILD(wrap_skip) {
  const uint32_t slot = static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 0));
  uint32_t* slots = WorkerRingSlotsForTest();
  if (slot + 1 < kSlots) slots[slot + 1] = (kRecordDraw << 24) | 3;
  StartWorkerRingAtForTest(kLap + slot);
  InstallRecorders();
  StartDrawWorker();
  const uint32_t values[3] = {__builtin_bswap32(0xA1), __builtin_bswap32(0xA2),
                              __builtin_bswap32(0xA3)};
  PutWorkerRecord(kRecordRegisters, kProbe, values, 3);
  HandleDraw(Cp(), 0xD0, 0, 0, false);
  WaitDrawWorker();
  PrintRecording();
  const WorkerRingPositions at = WorkerRingPositionsNow();
  std::printf("marker=%08X\n", slots[slot]);
  std::printf("first=%08X\n", slots[0]);
  std::printf("producer=%llX\n", static_cast<unsigned long long>(at.producer));
  std::printf("consumer=%llX\n", static_cast<unsigned long long>(at.consumer));
  ExitChild(0);
}

TEST(WorkerRing, WorkerSkipsTheWrapMarkerAndPerformsTheRecordAtSlotZero) {
  const struct {
    const char* slot;
    const char* marker;
  } cases[] = {{"0xFFFFFE", "00000001"}, {"0xFFFFFF", "00000000"}};
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("wrap_skip", {c.slot});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(Value(child.out, "marker"), c.marker);
    EXPECT_EQ(Value(child.out, "first"), "01000004");  // registers: index and three values
    EXPECT_EQ(Values(child.out, "call"),
              std::vector<std::string>{
                  "draw 000000D0 00000000 00000000 | 000000A1 000000A2 000000A3 00000000 | "
                  "surface 00000000 preset 00000000 | written 00000000 scratch 00000000"});
    // Next lap: the five-dword record and the four-dword draw, all consumed.
    const std::string end = Text("%llX", static_cast<unsigned long long>(kLap + kSlots + 9));
    EXPECT_EQ(Value(child.out, "producer"), end);
    EXPECT_EQ(Value(child.out, "consumer"), end);
  }
}

// ---- Register records of every length -----------------------------------------------------

// A register record and what it does to the worker's registers: values from `first` on (the
// index as its low 15 bits give it), those past the file's last register dropped.
struct RegisterRecordCase {
  uint32_t first;
  uint32_t count;
};

// Every length the worker copies in its own way (1 to 8 values), longer ones, and records that
// reach past the file's last register, each on a background of other values, so a copy of too
// many values, too few, or one that wraps to register 0 shows.
constexpr RegisterRecordCase kRegisterRecordCases[] = {
    {0x0000, 40},               // the background: registers 0 to 39 ...
    {0x2100, 200},              // ... and 0x2100 to 0x21C7
    {0x7F00, 0x100},            // ... and the file's last 256 registers
    {0x2100, 1}, {0x2110, 2}, {0x2120, 3}, {0x2130, 4}, {0x2140, 5}, {0x2150, 7},
    {0x2160, 8}, {0x2170, 9}, {0x2180, 20},
    {0x8000 | 0x2190, 3},       // an index beyond the file: its low 15 bits
    {0x7FFF, 1}, {0x7FFE, 4}, {0x7FFB, 8}, {0x7FF9, 20},
};

// The worker's registers at the draw against a plain model of the records, all registers.
struct RegisterModel {
  uint32_t words[kRegisterCount];  // guest order
  std::atomic<uint32_t> mismatches{0};
  std::atomic<uint32_t> firstMismatch{kRegisterCount};
  std::atomic<uint32_t> draws{0};
};

RegisterModel& Model() {
  static RegisterModel* model = new RegisterModel;
  return *model;
}

void CompareWithModel(DrawContext& context, uint32_t, uint32_t, uint32_t) {
  RegisterModel& model = Model();
  for (uint32_t i = 0; i < kRegisterCount; ++i) {
    if (ReadViewRegister(context, i) == __builtin_bswap32(model.words[i])) continue;
    if (model.mismatches.fetch_add(1) == 0) model.firstMismatch.store(i);
  }
  model.draws.fetch_add(1);
}

// Child: the records of kRegisterRecordCases from slot argv[0] of a lap, then a draw that
// compares the worker's view of every register with the model.
MOVRA_CHILD(register_lengths) {
  UseStandinMemory();
  StartWorkerRingAtForTest(kLap + std::strtoul(argv[0], nullptr, 0));
  InstallDownstream(CpDownstream{
      .handleDraw = HandleDraw,
      .drawWorkerRunning = DrawWorkerRunning,
      .putWorkerRecord = PutWorkerRecord,
      .publishWorkerRecords = PublishWorkerRecords,
      .waitDrawWorker = WaitDrawWorker,
  });
  InstallRouteEnds(RouteEnds{.drawFront = CompareWithModel});
  RegisterModel& model = Model();
  CopyLiveRegisterFile(model.words);
  StartDrawWorker();
  uint32_t value = 0x10000;
  for (const RegisterRecordCase& c : kRegisterRecordCases) {
    std::vector<uint32_t> values(c.count);
    for (uint32_t& v : values) v = ++value;
    const uint32_t first = c.first & (kRegisterCount - 1);
    for (uint32_t i = 0; i < c.count && first + i < kRegisterCount; ++i)
      model.words[first + i] = values[i];
    PutWorkerRecord(kRecordRegisters, c.first, values.data(), c.count);
  }
  HandleDraw(Cp(), 0xC0, 0, 0, false);
  WaitDrawWorker();
  std::printf("draws=%u\n", model.draws.load());
  std::printf("mismatches=%u\n", model.mismatches.load());
  std::printf("first=%04X\n", model.firstMismatch.load());
  ExitChild(0);
}

TEST(WorkerRing, RegisterRecordsOfEveryLengthReachTheWorkersRegisters) {
  // In the middle of a lap, and from a few dwords before a publication point (the records then
  // cross it) and before the lap's end (they start the next lap behind a wrap marker).
  for (const char* slot : {"0x100", "0x3FFA", "0xFFFFF0"}) {
    movratest::ChildResult child = RunChild("register_lengths", {slot});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    SCOPED_TRACE(slot);
    EXPECT_EQ(Value(child.out, "draws"), "1");
    EXPECT_EQ(Value(child.out, "mismatches"), "0");
    EXPECT_EQ(Value(child.out, "first"), "8000");
  }
}

// Child: the worker is held in a draw recorded at 16 dwords before a lap's start; an unknown
// record of argv[0] payload dwords takes the ring (nearly) full, then a register record of
// argv[1] values follows. Reports whether that reservation waited for the held draw.
MOVRA_CHILD(full_ring) {
  const uint32_t bigN = static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 0));
  const uint32_t values = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  const uint64_t start = kLap - 0x10;
  uint32_t* slots = WorkerRingSlotsForTest();
  StartWorkerRingAtForTest(start);
  InstallRecorders();
  Rec().gate.Close();
  StartDrawWorker();

  std::atomic<bool> bigDone{false}, reserved{false}, finished{false};
  uint64_t consumerAtReturn = 0;
  uint64_t recordAt = 0;  // the producer position when the register record was asked for
  uint64_t headerAt = 0;  // where it landed
  std::thread producer([&] {
    // The command processor here, with a context of its own.
    DrawContext cp;
    HandleDraw(cp, 0xF1, 0, 0, false);
    PublishWorkerRecords();
    Rec().gate.WaitEntered(1);
    // Nothing performs a type-7 record, so its payload need not be written.
    ReserveWorkerRecord(7, bigN);
    PublishWorkerRecord(bigN);
    bigDone = true;
    std::vector<uint32_t> words(values);
    for (uint32_t i = 0; i < values; ++i) words[i] = __builtin_bswap32(0xB0 + i);
    recordAt = WorkerRingPositionsNow().producer;
    PutWorkerRecord(kRecordRegisters, kProbe, words.data(), values);
    // A register record waits for the end of its packet, which comes here.
    PublishWorkerRecords();
    const WorkerRingPositions at = WorkerRingPositionsNow();
    consumerAtReturn = at.consumer;
    headerAt = at.producer - (values + 2);
    reserved = true;
    HandleDraw(cp, 0xF2, 0, 0, false);
    WaitDrawWorker();
    finished = true;
  });
  if (!WaitFor(bigDone)) ExitChild(3);
  // The worker is held: a producer that sleeps until it moves on stays blocked.
  while (WorkerRingPositionsNow().waitingForConsumer == 0 && !reserved) std::this_thread::yield();
  const bool blocked = !reserved;
  std::printf("blocked=%d\n", blocked ? 1 : 0);
  std::printf("consumer_while_held=%lld\n",
              static_cast<long long>(WorkerRingPositionsNow().consumer - start));
  // Nothing the worker has not consumed is overwritten, nor published past.
  std::printf("held_header=%08X\n", slots[start % kSlots]);
  std::printf("producer_while_held=%llX\n",
              static_cast<unsigned long long>(WorkerRingPositionsNow().producer - kLap));
  Rec().gate.Open();
  if (!WaitFor(finished)) ExitChild(4);
  producer.join();
  PrintRecording();
  const WorkerRingPositions at = WorkerRingPositionsNow();
  std::printf("consumer_at_return=%lld\n", static_cast<long long>(consumerAtReturn - kLap));
  std::printf("header=%08X\n", slots[headerAt % kSlots]);
  std::printf("marker=%s\n",
              headerAt == recordAt ? "none" : Text("%08X", slots[recordAt % kSlots]).c_str());
  std::printf("drained=%d\n", at.producer == at.consumer ? 1 : 0);
  ExitChild(0);
}

TEST(WorkerRing, ReservationWaitsWhileTheRingWouldHoldMoreThanItsSize) {
  // The held draw takes 4 dwords from 16 before the lap; the unknown record wraps behind a
  // marker to the lap's start, so the ring then holds bigN + 1 + 16 dwords.
  const struct {
    const char* bigN;
    const char* values;  // of the register record: it takes values + 2 dwords
    const char* blocked;
    // The consumer, from the lap's start, when the reservation returned: a reservation that
    // waits returns only once the worker published past every dword it overwrites.
    long long consumerAtLeast;
    const char* header;  // the register record's, in the slot it landed in
    const char* marker;  // the header at the slot it was asked for, when it moved
    const char* producerWhileHeld;  // from the lap's start
  } cases[] = {
      // Full to the dword; the record must wrap, and the rest of the lap waits for the old
      // lap's draw, the record at the new lap's start for the unknown record's header.
      {"0xFFFFEF", "31", "1", 33, "01000020", "0000000F", "FFFFF0"},
      // 16 dwords short of full; a 17-dword record fits before the end but overfills by one,
      // so the held draw's first dword must be consumed.
      {"0xFFFFDF", "15", "1", -15, "01000010", "none", "FFFFE0"},
      // 16 dwords short of full; a 16-dword record fills it exactly and does not wait.
      {"0xFFFFDF", "14", "0", -16, "0100000F", "none", "FFFFF0"},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("full_ring", {c.bigN, c.values});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    SCOPED_TRACE(std::string(c.bigN) + " then " + c.values + " values");
    EXPECT_EQ(Value(child.out, "blocked"), c.blocked);
    EXPECT_EQ(Value(child.out, "consumer_while_held"), "0");
    EXPECT_EQ(Value(child.out, "held_header"), "03000003");
    EXPECT_EQ(Value(child.out, "producer_while_held"), c.producerWhileHeld);
    EXPECT_GE(std::stoll(Value(child.out, "consumer_at_return")), c.consumerAtLeast);
    EXPECT_EQ(Value(child.out, "header"), c.header);
    EXPECT_EQ(Value(child.out, "marker"), c.marker);
    EXPECT_EQ(Value(child.out, "drained"), "1");
    const std::vector<std::string> calls = Values(child.out, "call");
    ASSERT_EQ(calls.size(), 2u) << child.out;
    EXPECT_EQ(calls[0].rfind("draw 000000F1 ", 0), 0u) << calls[0];
    // The second draw sees the registers the waiting reservation carried.
    EXPECT_EQ(calls[1].rfind("draw 000000F2 00000000 00000000 | 000000B0 000000B1", 0), 0u)
        << calls[1];
  }
}

// Child: from slot argv[0] of a lap, a held draw, then a record of kind argv[1] and a second
// held draw, which the worker takes in one batch. Reports the consumer while the second draw
// is held, from the start.
MOVRA_CHILD(publish_points) {
  const uint64_t start = kLap + std::strtoul(argv[0], nullptr, 0);
  const std::string kind = argv[1];
  StartWorkerRingAtForTest(start);
  InstallRecorders();
  Rec().gate.Close();
  StartDrawWorker();
  HandleDraw(Cp(), 0xE0, 0, 0, false);
  PublishWorkerRecords();
  if (!Rec().gate.WaitEntered(1)) ExitChild(3);
  const uint32_t words[16] = {};
  const uint32_t frame[2] = {0, 0x1F000000};
  const uint32_t value = 0x12345678;
  if (kind == "frame")
    PutWorkerRecord(kRecordFrameEnd, 1, frame, 2);
  else if (kind == "fenced")
    PutWorkerRecord(kRecordFencedWrite, kFencedA | 2, &value, 1);
  else if (kind == "raw")
    PutWorkerRecord(kRecordRawWrite, PhysicalOffset(kFencedA), &value, 1);
  else
    PutWorkerRecord(kRecordRegisters, kProbe, words, std::stoul(kind));
  HandleDraw(Cp(), 0xE1, 0, 0, false);
  PublishWorkerRecords();
  Rec().gate.Permit(1);
  if (!Rec().gate.WaitEntered(2)) ExitChild(4);
  std::printf("published=%llu\n",
              static_cast<unsigned long long>(WorkerRingPositionsNow().consumer - start));
  Rec().gate.Open();
  WaitDrawWorker();
  ExitChild(0);
}

TEST(WorkerRing, WorkerPublishesAfterFrameEndsAndWritesAndAtEvery16384Dwords) {
  // The first held draw ends its own batch, so the consumer stands 4 dwords on before the
  // record; whether it moves past the record depends on the record alone.
  const struct {
    const char* slot;
    const char* kind;
    const char* published;
  } cases[] = {
      {"0x100", "frame", "8"},
      {"0x100", "fenced", "7"},
      {"0x100", "raw", "7"},
      {"0x100", "1", "4"},      // a register record inside a 16384-dword stretch: not yet
      {"0x3FF8", "16", "22"},   // one that runs past a multiple of 16384
      {"0x3FF8", "2", "8"},     // one that ends on it
      {"0x3FF8", "1", "4"},     // one that ends a dword short of it
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("publish_points", {c.slot, c.kind});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, "published"), c.published) << c.kind << " at " << c.slot;
  }
}

// Child: many laps of draws between records that fill a sixteenth of a lap each, so the
// producer keeps finding the ring full and the worker keeps finding it empty; every wake-up
// that went missing would hang one side.
MOVRA_CHILD(many_laps) {
  static std::atomic<uint32_t> next{0};
  static std::atomic<bool> inOrder{true};
  InstallRecorders();
  RouteEnds ends = WiredRouteEnds();
  ends.drawFront = [](DrawContext&, uint32_t initiator, uint32_t, uint32_t) {
    if (initiator != next.fetch_add(1)) inOrder = false;
  };
  InstallRouteEnds(ends);
  StartWorkerRingAtForTest(kLap - 0x123);
  StartDrawWorker();
  constexpr uint32_t kDraws = 4000;
  const WorkerRingPositions begin = WorkerRingPositionsNow();
  for (uint32_t i = 0; i < kDraws; ++i) {
    HandleDraw(Cp(), i, 0, 0, false);
    ReserveWorkerRecord(7, kWorkerRingSlots / 16 + i % 7);
    PublishWorkerRecord(kWorkerRingSlots / 16 + i % 7);
    if (i % 500 == 499) WaitDrawWorker();
  }
  WaitDrawWorker();
  const WorkerRingPositions end = WorkerRingPositionsNow();
  std::printf("draws=%u in_order=%d\n", next.load(), inOrder.load() ? 1 : 0);
  std::printf("laps=%llu\n", static_cast<unsigned long long>((end.producer - begin.producer) / kSlots));
  std::printf("drained=%d\n", end.producer == end.consumer ? 1 : 0);
  ExitChild(0);
}

TEST(WorkerRing, ManyLapsOfAFullRingDeliverEveryDrawInOrder) {
  movratest::ChildResult child = RunChild("many_laps");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "draws"), "4000 in_order=1");
  EXPECT_GE(std::stoull(Value(child.out, "laps")), 200u);
  EXPECT_EQ(Value(child.out, "drained"), "1");
}

// ---- Records with no packet after them -----------------------------------------------------

// Yields until `done` holds; false when it still does not after 10 s.
bool YieldUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `step` on a thread of its own; false when it has not returned after 10 s, so a step that
// never returns ends the child with a code instead of a time-out.
bool ReturnsWithin10s(void (*step)()) {
  std::packaged_task<void()> task(step);
  std::future<void> returned = task.get_future();
  std::thread(std::move(task)).detach();
  return returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Starts the worker and returns once it sleeps on its empty ring; false when it does not sleep
// within 10 s.
bool StartWorkerAsleep() {
  StartDrawWorker();
  return YieldUntil([] { return WorkerRingPositionsNow().workerWaiting != 0; });
}

// Register records of `words` until the producer stands `dwords` past `from`.
void PutRecordsPast(uint64_t from, uint64_t dwords, const std::vector<uint32_t>& words) {
  while (WorkerRingPositionsNow().producer - from < dwords)
    PutWorkerRecord(kRecordRegisters, kProbe, words.data(), static_cast<uint32_t>(words.size()));
}

std::promise<std::string>& FrameSeen() {
  static std::promise<std::string>* seen = new std::promise<std::string>;
  return *seen;
}

// Child: the worker asleep on an empty ring, then a register record, published but with no
// wake: put alone, or (argv[0] "ring") written by a register packet the ring reader runs. Then
// the command processor stops producing as argv[0] says: "wait" (WaitDrawWorker), "frame" (a
// frame end), "idle" or "ring" (the ring reader finding its ring empty). Reports whether the
// worker still slept behind the record before the hand-over and whether it took it after.
MOVRA_CHILD(hand_over) {
  const std::string how = argv[0];
  InstallRecorders();
  RouteEnds ends = WiredRouteEnds();
  ends.frameEndFront = [](DrawContext& context, uint64_t frame, uint32_t) {
    FrameSeen().set_value(Text("frame %llu ", static_cast<unsigned long long>(frame)) +
                          Seen(context));
  };
  InstallRouteEnds(ends);
  constexpr uint32_t kRingAt = 0x00700000;
  InitRing(kRingAt, 4);  // empty
  if (!StartWorkerAsleep()) ExitChild(3);

  if (how == "ring") {
    Stream packet;
    packet.Registers(kProbe, {0x51, 0x52});
    movratest::pm4::StoreBig(GuestBase(), 0xA0000000 | kRingAt, packet.words);
    StoreRegister(reg::kRingWritePointer, static_cast<uint32_t>(packet.size()));
    std::printf("packet_turn_worked=%d\n", ProcessRing(Cp()) ? 1 : 0);
  } else {
    const uint32_t values[2] = {__builtin_bswap32(0x51), __builtin_bswap32(0x52)};
    PutWorkerRecord(kRecordRegisters, kProbe, values, 2);
  }
  const WorkerRingPositions before = WorkerRingPositionsNow();
  std::printf("asleep_behind=%d\n",
              before.workerWaiting != 0 && before.consumer < before.written ? 1 : 0);

  // Each hand-over runs on a thread of its own, so one that never returns ends the child with a
  // code.
  static std::string kind;
  kind = how;
  const bool returned = ReturnsWithin10s([] {
    if (kind == "wait") {
      WaitDrawWorker();
    } else if (kind == "frame") {
      EndFrameAtSwap(Cp(), 1, 0x1F000000);
    } else {
      std::printf("idle_turn_worked=%d\n", ProcessRing(Cp()) ? 1 : 0);
    }
  });
  if (!returned) ExitChild(4);
  const WorkerRingPositions after = WorkerRingPositionsNow();
  if (how == "frame") {
    std::future<std::string> frame = FrameSeen().get_future();
    if (frame.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ExitChild(5);
    std::printf("frame=%s\n", frame.get().c_str());
  }
  if (!YieldUntil([&] { return WorkerRingPositionsNow().consumer >= after.written; }))
    ExitChild(6);
  std::printf("taken=1\n");
  ExitChild(0);
}

TEST(WorkerRing, RecordsWithNoPacketAfterThemReachAWorkerAsleep) {
  // Records are published without a wake while the command processor produces; each way it
  // stops producing must wake the worker, or it would sleep with the record published.
  for (const char* how : {"ring", "wait", "frame", "idle"}) {
    movratest::ChildResult child = RunChild("hand_over", {how});
    ASSERT_EQ(child.exitCode, 0) << how << "\n" << child.err;
    SCOPED_TRACE(how);
    EXPECT_EQ(Value(child.out, "asleep_behind"), "1");
    EXPECT_EQ(Value(child.out, "taken"), "1");
    if (std::string(how) == "frame") {
      EXPECT_EQ(Value(child.out, "frame"),
                "frame 1 | 00000051 00000052 00000000 00000000 | surface 00000000 preset "
                "00000000 | written 00000000 scratch 00000000");
    }
    const std::string kind = how;
    if (kind == "ring") {
      EXPECT_EQ(Value(child.out, "packet_turn_worked"), "1");
    }
    if (kind == "ring" || kind == "idle") {
      EXPECT_EQ(Value(child.out, "idle_turn_worked"), "0");
    }
  }
}

// Child: argv[0] rounds of a draw (every third behind a register record), each followed by the
// hand-over argv[1] names: "idle" (the ring reader's, the child then waiting for the draw
// without one), "wait" (WaitDrawWorker) or "frame" (a frame end, waited for likewise). The
// worker runs dry after each round and falls asleep as the next records arrive; a wake that went
// missing leaves a round unperformed and ends the child with a code.
MOVRA_CHILD(no_lost_wake) {
  static std::atomic<uint32_t> draws{0}, frames{0};
  const uint32_t rounds = static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 0));
  const std::string how = argv[1];
  InstallRecorders();
  InstallRouteEnds(RouteEnds{
      .drawFront = [](DrawContext&, uint32_t, uint32_t, uint32_t) { ++draws; },
      .frameEndFront = [](DrawContext&, uint64_t, uint32_t) { ++frames; },
  });
  StartDrawWorker();
  const uint32_t value = __builtin_bswap32(0x61);
  for (uint32_t i = 0; i < rounds; ++i) {
    if (i % 3 == 0) PutWorkerRecord(kRecordRegisters, kProbe, &value, 1);
    HandleDraw(Cp(), i, 0, 0, false);
    if (how == "wait") {
      WaitDrawWorker();
      if (draws.load() != i + 1) ExitChild(3);
    } else if (how == "frame") {
      EndFrameAtSwap(Cp(), i + 1, 0x1F000000);
      if (!YieldUntil([&] { return frames.load() == i + 1; })) ExitChild(4);
      if (draws.load() != i + 1) ExitChild(5);
    } else {
      PublishWorkerRecords();
      if (!YieldUntil([&] { return draws.load() == i + 1; })) ExitChild(6);
    }
  }
  std::printf("draws=%u\n", draws.load());
  // The worker publishes its position once it has performed a record, a moment after the count.
  const bool drained = YieldUntil([] {
    const WorkerRingPositions at = WorkerRingPositionsNow();
    return at.consumer == at.producer;
  });
  std::printf("drained=%d\n", drained ? 1 : 0);
  ExitChild(0);
}

TEST(WorkerRing, NoWakeIsLostWhileTheWorkerFallsAsleep) {
  for (const char* how : {"idle", "wait", "frame"}) {
    movratest::ChildResult child = RunChild("no_lost_wake", {"2000", how});
    ASSERT_EQ(child.exitCode, 0) << how << "\n" << child.err;
    EXPECT_EQ(Value(child.out, "draws"), "2000") << how;
    EXPECT_EQ(Value(child.out, "drained"), "1") << how;
  }
}

// Child: the worker asleep, then register records of 1000 words and nothing else, with no
// hand-over, until four look periods are written; reports whether the worker took records while
// the command processor was still producing (it is woken now and then, not only at hand-overs).
MOVRA_CHILD(keeps_producing) {
  InstallRecorders();
  if (!StartWorkerAsleep()) ExitChild(3);
  const uint64_t start = WorkerRingPositionsNow().producer;
  PutRecordsPast(start, 4 * uint64_t{kWorkerLookDwords},
                 std::vector<uint32_t>(1000, __builtin_bswap32(0x71)));
  // Woken at each look, the worker leaves at most a look period behind.
  if (!YieldUntil([&] {
        return WorkerRingPositionsNow().consumer - start >= 2 * uint64_t{kWorkerLookDwords};
      }))
    ExitChild(4);
  std::printf("taken_while_producing=1\n");
  WaitDrawWorker();
  const WorkerRingPositions at = WorkerRingPositionsNow();
  std::printf("drained=%d\n", at.consumer == at.producer ? 1 : 0);
  ExitChild(0);
}

TEST(WorkerRing, WorkerIsWokenWhileTheCommandProcessorKeepsProducing) {
  movratest::ChildResult child = RunChild("keeps_producing");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "taken_while_producing"), "1");
  EXPECT_EQ(Value(child.out, "drained"), "1");
}

// Child: the worker asleep, then rounds of register records of 1000 words, each a quarter of a
// look period and ended by WaitDrawWorker, over eight look periods. Reports the rounds and
// whether the worker was woken no more often than they hand over: a hand-over puts the next
// look a whole period after it, so hand-overs closer together than that need no look.
MOVRA_CHILD(hand_overs_between_looks) {
  InstallRecorders();
  if (!StartWorkerAsleep()) ExitChild(3);
  const WorkerRingPositions start = WorkerRingPositionsNow();
  const std::vector<uint32_t> words(1000, __builtin_bswap32(0x72));
  uint64_t rounds = 0;
  while (WorkerRingPositionsNow().producer - start.producer < 8 * uint64_t{kWorkerLookDwords}) {
    PutRecordsPast(WorkerRingPositionsNow().producer, kWorkerLookDwords / 4, words);
    WaitDrawWorker();
    ++rounds;
  }
  const uint64_t wakes = WorkerRingPositionsNow().workerWakes - start.workerWakes;
  std::printf("rounds=%llu\n", static_cast<unsigned long long>(rounds));
  std::printf("wakes_within_rounds=%d\n", wakes <= rounds ? 1 : 0);
  ExitChild(0);
}

TEST(WorkerRing, HandOversCloserThanALookPeriodWakeTheWorkerWithoutLooks) {
  movratest::ChildResult child = RunChild("hand_overs_between_looks");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "rounds"), "32");
  EXPECT_EQ(Value(child.out, "wakes_within_rounds"), "1");
}

// ---- Waiting for the worker --------------------------------------------------------------

// Child: the worker is held in draw A; WaitDrawWorker starts on a helper thread, draw B is
// queued after it entered; then A is let through.
MOVRA_CHILD(drain) {
  InstallRecorders();
  Rec().gate.Close();
  std::printf("before_start=%llu,%llu\n",
              static_cast<unsigned long long>(DrawWorkerCountersNow().drains),
              static_cast<unsigned long long>(DrawWorkerCountersNow().waited));
  WaitDrawWorker();  // not running yet: no effect
  StartDrawWorker();
  HandleDraw(Cp(), 0xA0, 0, 0, false);
  PublishWorkerRecords();  // the command processor idles: the worker takes A
  if (!Rec().gate.WaitEntered(1)) ExitChild(3);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    WaitDrawWorker();
    returned = true;
  });
  // The waiter has taken its target once it counted the wait.
  for (int i = 0; i < 10000 && DrawWorkerCountersNow().waited == 0; ++i) SleepMs(1);
  HandleDraw(Cp(), 0xB0, 0, 0, false);
  // The worker is held in A: a waiter asleep until it moves on cannot have returned.
  while (WorkerRingPositionsNow().waitingForConsumer == 0 && !returned) std::this_thread::yield();
  std::printf("returned_while_held=%d\n", returned.load() ? 1 : 0);
  Rec().gate.Permit(1);
  const bool returnedAfterA = WaitFor(returned);
  {
    std::lock_guard<std::mutex> hold(Rec().lock);
    std::printf("returned_after_a=%d calls=%zu\n", returnedAfterA ? 1 : 0, Rec().calls.size());
  }
  waiter.join();
  const DrawWorkerCounters counted = DrawWorkerCountersNow();
  std::printf("counted=%llu,%llu\n", static_cast<unsigned long long>(counted.drains),
              static_cast<unsigned long long>(counted.waited));
  Rec().gate.Open();
  WaitDrawWorker();
  const DrawWorkerCounters busy = DrawWorkerCountersNow();
  WaitDrawWorker();  // idle now
  const DrawWorkerCounters idle = DrawWorkerCountersNow();
  std::printf("idle_adds=%llu,%llu\n", static_cast<unsigned long long>(idle.drains - busy.drains),
              static_cast<unsigned long long>(idle.waited - busy.waited));
  PrintRecording();
  ExitChild(0);
}

TEST(WaitDrawWorker, WaitsOnlyForWhatWasQueuedOnEntryAndCountsDrainsAndWaits) {
  movratest::ChildResult child = RunChild("drain");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "before_start"), "0,0");
  EXPECT_EQ(Value(child.out, "returned_while_held"), "0");
  // Back once A is done, while B (queued after the wait began) is still held.
  EXPECT_EQ(Value(child.out, "returned_after_a"), "1 calls=1");
  EXPECT_EQ(Value(child.out, "counted"), "1,1");
  EXPECT_EQ(Value(child.out, "idle_adds"), "1,0");
  EXPECT_EQ(Values(child.out, "call").size(), 2u);
}

// Child: the worker is held in draw A with B and C queued behind it when the stop begins; the
// stop returns once the worker has performed all three and ended.
MOVRA_CHILD(stop_worker) {
  InstallRecorders();
  StopDrawWorker();  // not running yet: no effect
  Rec().gate.Close();
  StartDrawWorker();
  HandleDraw(Cp(), 0xA0, 0, 0, false);
  PublishWorkerRecords();
  if (!Rec().gate.WaitEntered(1)) ExitChild(3);
  HandleDraw(Cp(), 0xB0, 0, 0, false);
  HandleDraw(Cp(), 0xC0, 0, 0, false);
  // Read before the stopper starts: its stop record moves the producer.
  const uint64_t queued = WorkerRingPositionsNow().producer;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopDrawWorker();
    stopped = true;
  });
  // The stop waits on the worker, which is held.
  while (WorkerRingPositionsNow().producer == queued) std::this_thread::yield();
  std::printf("stopped_while_held=%d\n", stopped.load() ? 1 : 0);
  Rec().gate.Open();
  stopper.join();
  {
    std::lock_guard<std::mutex> hold(Rec().lock);
    std::printf("performed=%zu\n", Rec().calls.size());
  }
  const WorkerRingPositions at = WorkerRingPositionsNow();
  std::printf("consumed_all=%d\n", at.consumer == at.producer ? 1 : 0);
  ExitChild(0);
}

TEST(DrawWorker, StopPerformsWhatIsQueuedThenEndsTheWorker) {
  movratest::ChildResult child = RunChild("stop_worker");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "stopped_while_held"), "0");
  EXPECT_EQ(Value(child.out, "performed"), "3");
  EXPECT_EQ(Value(child.out, "consumed_all"), "1");
}

// ---- The worker's report -----------------------------------------------------------------

// The statistics thread's 2 s pause ends only when the test lets it.
struct StatsTurns {
  std::mutex lock;
  std::condition_variable released;
  int permits = 0;
  std::atomic<int> pauses{0};

  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++permits;
    }
    released.notify_one();
  }
  void Take() {
    std::unique_lock<std::mutex> hold(lock);
    released.wait(hold, [&] { return permits > 0; });
    --permits;
  }
};

StatsTurns& Turns() {
  static StatsTurns* turns = new StatsTurns;
  return *turns;
}

void InstallStatsClock() {
  ClockHooks hooks = SystemClock();
  hooks.sleepMs = [](uint32_t ms) {
    if (ms != 2000) {
      SleepMs(ms);
      return;
    }
    ++Turns().pauses;
    Turns().Take();
  };
  InstallClock(hooks);
}

// The message of a log line after its "[seconds] " stamp.
// Child: one wait that finds the worker busy and one that finds it idle, then one report turn.
MOVRA_CHILD(perf_report) {
  InstallStatsClock();
  InstallRecorders();
  Rec().gate.Close();
  StartDrawWorker();
  HandleDraw(Cp(), 0xC0, 0, 0, false);
  PublishWorkerRecords();
  if (!Rec().gate.WaitEntered(1)) ExitChild(3);
  std::thread waiter([] { WaitDrawWorker(); });
  for (int i = 0; i < 10000 && DrawWorkerCountersNow().waited == 0; ++i) SleepMs(1);
  Rec().gate.Open();
  waiter.join();
  WaitDrawWorker();
  for (int i = 0; i < 10000 && Turns().pauses.load() < 1; ++i) SleepMs(1);
  Turns().Release();
  // The turn is over when the thread pauses again.
  for (int i = 0; i < 10000 && Turns().pauses.load() < 2; ++i) SleepMs(1);
  for (const std::string& line : RecentLogLines(100))
    if (Message(line).rfind("perf: draw worker", 0) == 0)
      std::printf("report=%s\n", Message(line).c_str());
  const DrawWorkerCounters after = DrawWorkerCountersNow();
  std::printf("after=%llu,%llu\n", static_cast<unsigned long long>(after.drains),
              static_cast<unsigned long long>(after.waited));
  ExitChild(0);
}

TEST(DrawWorkerStats, ReportsDrainsAndWaitsEveryTurnOnlyWithPerfAndStartsThemAgain) {
  using Env = std::optional<std::string>;
  const struct {
    Env perf;
    size_t reports;
    const char* after;
  } cases[] = {
      {"1", 1, "0,0"},
      {std::nullopt, 0, "2,1"},  // nothing reported, nothing taken
  };
  const std::regex report(R"(perf: draw worker: -?\d+% busy, 2 drains \(1 waited\) in 2 s)");
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("perf_report", {}, {{"MOVRA_PERF", c.perf}});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    SCOPED_TRACE(c.perf.value_or("MOVRA_PERF unset"));
    const std::vector<std::string> reports = Values(child.out, "report");
    ASSERT_EQ(reports.size(), c.reports) << child.out;
    for (const std::string& r : reports) EXPECT_TRUE(std::regex_match(r, report)) << r;
    EXPECT_EQ(Value(child.out, "after"), c.after);
  }
}

// ---- Memory writes through the worker ----------------------------------------------------

// The renderer's fence: the GPU stands at 5 until the child lets it finish.
struct Gpu {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t reached = 5;
  std::vector<uint64_t> waits;
  int signals = 0;
};

Gpu& TheGpu() {
  static Gpu* gpu = new Gpu;
  return *gpu;
}

// After InstallRecorders, before the worker starts.
void InstallGpu() {
  CpDownstream d = Downstream();
  d.signalFence = [] {
    std::lock_guard<std::mutex> hold(TheGpu().lock);
    ++TheGpu().signals;
    return uint64_t{9};
  };
  d.waitFence = [](uint64_t value, void*) {
    Gpu& gpu = TheGpu();
    std::unique_lock<std::mutex> hold(gpu.lock);
    gpu.waits.push_back(value);
    gpu.changed.wait(hold, [&] { return gpu.reached >= value; });
  };
  d.drainWritebacks = [](uint64_t) {};
  InstallDownstream(d);
}

// Child: argv[0] "fenced" (a memory-write packet's write) or "raw" (a scratch write-back),
// argv[1] "queued" when a write behind fence 7 is queued before it.
MOVRA_CHILD(worker_write) {
  const bool raw = std::strcmp(argv[0], "raw") == 0;
  const bool queued = std::strcmp(argv[1], "queued") == 0;
  InstallRecorders();
  InstallGpu();
  StartDrawWorker();
  if (queued) QueueFenceWrite(7, kFencedA | 2, 0xAAAA0001, false);
  if (raw) {
    WriteRegister(reg::kScratchBase, kFencedB);
    WriteRegister(reg::kScratchMask, 1);
    WriteRegister(reg::kScratch0, 0xBBBB0002);
  } else {
    WriteMemoryFenced(kFencedB | 2, 0xBBBB0002);
  }
  WaitDrawWorker();
  std::printf("at_once=%d\n", LoadGuestBig(PhysicalOffset(kFencedB)) == 0xBBBB0002 ? 1 : 0);
  {
    std::lock_guard<std::mutex> hold(TheGpu().lock);
    TheGpu().reached = UINT64_MAX;
  }
  TheGpu().changed.notify_all();
  DrainFenceWrites();
  std::printf("landed=%d\n", LoadGuestBig(PhysicalOffset(kFencedB)) == 0xBBBB0002 ? 1 : 0);
  std::string waits;
  for (uint64_t w : TheGpu().waits) waits += std::to_string(w) + ";";
  std::printf("waits=%s\n", waits.c_str());
  std::printf("signals=%d\n", TheGpu().signals);
  ExitChild(0);
}

TEST(DrawWorker, MemoryWritesTakeTheirFenceOnTheWorker) {
  using Env = std::optional<std::string>;
  const Env on = "1", off = std::nullopt;
  const struct {
    Env early, trueFences, noFenceOrder;
    const char* kind;
    const char* before;
    const char* atOnce;
    const char* waits;
    const char* signals;
  } cases[] = {
      // Early fences: behind nothing the write lands at once; behind a queued write it waits
      // for that write's fence only, not for the renderer's newest.
      {on, off, off, "fenced", "none", "1", "", "1"},
      {on, off, off, "fenced", "queued", "0", "7;7;", "1"},
      // The worker's true fences, or no early fences: the renderer's fence.
      {on, on, off, "fenced", "none", "0", "9;", "1"},
      {off, off, off, "fenced", "none", "0", "9;", "1"},
      // Raw write-backs keep their place behind queued writes, unless ordering is switched off.
      {on, off, off, "raw", "queued", "0", "7;7;", "0"},
      {on, off, on, "raw", "queued", "1", "7;", "0"},
      {off, off, off, "raw", "none", "1", "", "0"},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child =
        RunChild("worker_write", {c.kind, c.before},
                 {{"MOVRA_EARLY_FENCES", c.early},
                  {"MOVRA_TRUTHFUL_FENCES", off},
                  {"MOVRA_WORKER_TRUE_FENCES", c.trueFences},
                  {"MOVRA_NO_FENCE_ORDER", c.noFenceOrder}});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    SCOPED_TRACE(Text("%s behind %s, early %d, true %d, no order %d", c.kind, c.before,
                      c.early ? 1 : 0, c.trueFences ? 1 : 0, c.noFenceOrder ? 1 : 0));
    EXPECT_EQ(Value(child.out, "at_once"), c.atOnce);
    EXPECT_EQ(Value(child.out, "landed"), "1");
    EXPECT_EQ(Value(child.out, "waits"), c.waits);
    EXPECT_EQ(Value(child.out, "signals"), c.signals);
  }
}

// ---- Without a worker ----------------------------------------------------------------------

TEST(DrawRouting, WithoutTheWorkerNothingIsQueuedAndWaitingHasNoEffect) {
  const uint64_t start = kLap + 0x100;
  StartWorkerRingAtForTest(start);
  const RouteEnds saved = WiredRouteEnds();
  static std::vector<std::string>* seen = new std::vector<std::string>;
  seen->clear();
  InstallRouteEnds(RouteEnds{
      .shaderIntake =
          [](DrawContext&, uint32_t type, const uint32_t*, uint32_t count, uint32_t address) {
            seen->push_back(Text("shader %u %X %u", type, address, count));
          },
      .drawFront =
          [](DrawContext&, uint32_t initiator, uint32_t base, uint32_t size) {
            seen->push_back(Text("draw %X %X %X", initiator, base, size));
          },
  });
  const uint32_t words[2] = {1, 2};
  HandleDraw(Cp(), 0x10, 0x20, 0x30, false);
  RouteShaderLoad(Cp(), 0, words, 2, 0x40);
  WaitDrawWorker();
  InstallRouteEnds(saved);
  EXPECT_FALSE(DrawWorkerRunning());
  EXPECT_EQ(*seen, (std::vector<std::string>{"draw 10 20 30", "shader 0 40 2"}));
  EXPECT_EQ(WorkerRingPositionsNow().producer, start);
  EXPECT_EQ(DrawWorkerCountersNow().drains, 0u);
}

TEST(DrawRouting, OnTheDirectRouteTheTileFilterJudgesEachDrawWithItsScissorAndResolveMode) {
  const CpDownstream savedDown = Downstream();
  const RouteEnds savedEnds = WiredRouteEnds();
  static std::vector<std::string>* seen = new std::vector<std::string>;
  seen->clear();
  CpDownstream down = savedDown;
  down.windowScissor = [](const DrawContext&, int32_t out[4]) {
    out[0] = 1, out[1] = 2, out[2] = 3, out[3] = 4;
  };
  down.tileDrawFilter = [](DrawContext&, uint32_t surface, const int32_t* scissor, bool isCopy,
                           uint32_t initiator, bool inLaterTile, uint32_t base, uint32_t size) {
    seen->push_back(Text("filter %X %d,%d-%d,%d copy %d %X later %d %X %X", surface, scissor[0],
                         scissor[1], scissor[2], scissor[3], isCopy ? 1 : 0, initiator,
                         inLaterTile ? 1 : 0, base, size));
    return initiator == 0x11;  // dropped
  };
  InstallDownstream(down);
  InstallRouteEnds(RouteEnds{
      .drawFront =
          [](DrawContext&, uint32_t initiator, uint32_t, uint32_t) {
            seen->push_back(Text("draw %X", initiator));
          },
  });
  WriteRegister(reg::kSurfaceInfo, 0x280);
  WriteRegister(reg::kModeControl, 6);
  HandleDraw(Cp(), 0x10, 0x20, 0x30, true);
  WriteRegister(reg::kModeControl, 4);
  HandleDraw(Cp(), 0x11, 0x21, 0x31, false);
  InstallRouteEnds(savedEnds);
  InstallDownstream(savedDown);
  EXPECT_EQ(*seen, (std::vector<std::string>{"filter 280 1,2-3,4 copy 1 10 later 1 20 30",
                                             "draw 10",
                                             "filter 280 1,2-3,4 copy 0 11 later 0 21 31"}));
}

}  // namespace
}  // namespace quab2gpu
