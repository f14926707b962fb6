// The packet executor against the register file, guest memory and the stages after it:
// packet types, every opcode with a meaning, predication, waits on registers and memory,
// conditional writes, indirect buffers with the tile-replay map, interrupts and the traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/fence_writes.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "shell/host_callbacks.h"
#include "command_processor/interrupts.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/register_file.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/fake_clock.h"
#include "support/pm4_builder.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

using movratest::Text;
using movratest::Message;

using movratest::pm4::LoadBig;
using movratest::pm4::Stream;
using movratest::pm4::StoreBig;
using movratest::pm4::Type3;
using Lines = std::vector<std::string>;

// Packets carry physical addresses while the tests read and write through the view at 0xA0000000,
// so an area's packet address is its offset with the top three bits cleared: 0xA0200000 &
// 0x1FFFFFFF = 0x00200000. A few packets set those top bits again (0xE0300000) to show that they
// are ignored.
constexpr uint32_t kPackets = 0xA0100000;  // where a test's packets are placed
constexpr uint32_t kBuffers = 0xA0200000;  // indirect buffers (guest physical 0x00200000)
constexpr uint32_t kData = 0xA0300000;     // words the packets read and write (physical 0x00300000)
constexpr uint32_t kPolled = 0xA0400000;   // a word waits poll (physical 0x00400000)
// The first data word a 0x64 packet must carry to end the frame. The packet table also runs kSwap
// + 1 and expects no call at all from it.
constexpr uint32_t kSwap = 0x53574150;

// Place, Big and Execute all work from GuestBase(), so this has to run before any of them. The
// fixture does it in SetUp; the child processes have no fixture and call it themselves.
void UseStandinMemory() { SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase()); }

// Takes words in host order and stores them big-endian, as the guest sees them, so a test can
// write 0x11223344 and have the bytes 11 22 33 44 in guest memory. An empty list stores nothing.
void Place(uint32_t offset, const std::vector<uint32_t>& words) {
  StoreBig(GuestBase(), offset, words);
}

// The inverse of Place: a word the executor wrote in endian mode 2 reads back as the value in the
// packet, while one written in mode 0 reads back with its bytes reversed.
uint32_t Big(uint32_t offset) { return LoadBig(GuestBase(), offset); }

// The test thread's DrawContext, standing in for the command processor's.
DrawContext& Context() {
  // One context lives as long as the process and is shared by the tests, so a buffer entry left on
  // its stack would carry over into the next test. That is why several tests end by checking that
  // indirectBuffers is empty.
  static DrawContext context;
  return context;
}

// Places one packet at kPackets, followed by the words a short packet must not take as its own,
// and executes it with `context`.
uint32_t Execute(const std::vector<uint32_t>& packet, const std::vector<uint32_t>& after = {},
                 DrawContext& context = Context()) {
  // Places the packet first and the neighbours right behind it, at 4 bytes a word. The return
  // value is the number of dwords the packet took, header included, which tests compare with
  // packet.size(). Words of an earlier, longer packet stay in memory behind this one unless
  // `after` covers them or the areas are cleared.
  Place(kPackets, packet);
  Place(kPackets + 4 * static_cast<uint32_t>(packet.size()), after);
  return ExecutePacket(context, kPackets);
}

std::vector<uint32_t> Cmd(uint32_t opcode, std::initializer_list<uint32_t> data,
                          bool predicated = false) {
  // Builds a one-packet stream. `predicated` marks the header so that the packet obeys the mask
  // and select; without it the packet runs whatever they hold.
  return Stream().Command(opcode, data, predicated).words;
}

Lines MessagesWithPrefix(const std::string& text, const std::string& prefix) {
  Lines found;
  // rfind with position 0 can only match at the start, so this is a starts-with test on the
  // message once Message() has taken it out of the log line. The child tests use it on a child's
  // whole error output, where LogWatch cannot reach.
  for (const std::string& line : movratest::Lines(text)) {
    std::string message = Message(line);
    if (message.rfind(prefix, 0) == 0) found.push_back(message);
  }
  return found;
}

// The messages logged in this process after the watch was made.
class LogWatch {
 public:
  LogWatch() {
    // The counter gives each watch a mark of its own, so a watch never starts from the mark of an
    // earlier one in the same process.
    static int marks = 0;
    marker_ = "test: mark " + std::to_string(++marks);
    LogPrintf("%s", marker_.c_str());
  }
  Lines Messages(const std::string& prefix = "") const {
    // Only the last 2000 lines are searched. If the mark is no longer among them, `after` never
    // turns true and the result is empty, so a watch should span little logging.
    Lines lines = RecentLogLines(2000);
    Lines found;
    bool after = false;
    for (const std::string& line : lines) {
      std::string message = Message(line);
      if (message == marker_) {
        after = true;
        found.clear();
      } else if (after && message.rfind(prefix, 0) == 0) {
        found.push_back(message);
      }
    }
    return found;
  }

 private:
  std::string marker_;
};

// What the stages after the executor were asked to do.
struct Recorder {
  // One line of text for each call, in the order the calls arrive, so a single comparison checks
  // the arguments and the order together.
  Lines calls;
  // The swap count belongs to the process and keeps growing from test to test. Swap numbers are
  // recorded relative to this base, so the first swap after a reset reads \"+1\" whichever tests
  // ran before.
  uint64_t swapBase = 0;
  // What noteTileRect answers, which decides whether a candidate buffer run counts as a tile
  // replay.
  bool tileAnswer = true;
  bool traceArmed = false;
  bool workerRunning = false;
  bool recordingSegment = false;
  // Runs inside the flushSegments hook, after \"flush\" is recorded. It lets a test make held work
  // land at exactly that moment of a wait.
  void (*onFlush)() = nullptr;
  std::vector<std::vector<IndirectBufferEntry>> stacks;  // at each draw
  std::vector<bool> replayAtDraw;
};

// The hooks below capture nothing, so they reach the recording through this one object.
// ResetExecutorInputs assigns over it in place, which keeps references to it valid.
Recorder& Rec() {
  static Recorder recorder;
  return recorder;
}

CpDownstream RecordingDownstream() {
  // Starting from the defaults leaves the hooks that are not replaced here with their normal
  // behaviour. A test that needs more of them takes this table, changes it and installs it again.
  CpDownstream down = DefaultDownstream();
  down.handleDraw = [](DrawContext& context, uint32_t initiator, uint32_t indexBase,
                       uint32_t indexSize, bool tileReplay) {
    Rec().calls.push_back(Text("draw %X %X %X", initiator, indexBase, indexSize));
    // The stack is copied at the moment of the draw, because the executor goes on moving and
    // popping its entries; looking at the context afterwards would show an empty stack.
    Rec().stacks.push_back(context.indirectBuffers);
    Rec().replayAtDraw.push_back(tileReplay);
  };
  down.routeShaderLoad = [](DrawContext&, uint32_t type, const uint32_t* words, uint32_t count,
                            uint32_t offset) {
    std::string call = Text("shader %u %08X:", type, offset);
    // The words arrive in guest byte order, so each is swapped before it is printed and the
    // expected text can use the values given in the packet.
    for (uint32_t i = 0; i < count; ++i) call += Text(" %X", __builtin_bswap32(words[i]));
    Rec().calls.push_back(call);
  };
  down.loadShaderFromMemory = [](DrawContext&, uint32_t addressAndType, uint32_t size) {
    Rec().calls.push_back(Text("imload %X %X", addressAndType, size));
  };
  down.endFrameAtSwap = [](DrawContext&, uint64_t swaps, uint32_t frontBuffer) {
    // The unsigned difference is cast to match %llu, since uint64_t need not be unsigned long long
    // on each platform.
    Rec().calls.push_back(
        Text("endframe +%llu %X", static_cast<unsigned long long>(swaps - Rec().swapBase),
             frontBuffer));
  };
  down.paceSwap = [](uint64_t swaps) {
    Rec().calls.push_back(
        Text("pace +%llu", static_cast<unsigned long long>(swaps - Rec().swapBase)));
  };
  down.zpdEvent = [](DrawContext&) { Rec().calls.push_back("zpd"); };
  down.storeGammaLut = [](uint32_t index, uint32_t value) {
    Rec().calls.push_back(Text("lut %u %X", index, value));
  };
  down.noteTileRect = [](uint32_t surface, const int32_t* first, const int32_t* current) {
    Rec().calls.push_back(Text("tile %X (%d %d %d %d) (%d %d %d %d)", surface, first[0], first[1],
                               first[2], first[3], current[0], current[1], current[2],
                               current[3]));
    return Rec().tileAnswer;
  };
  // Left, top, right, bottom from the two window scissor registers (x low, y high).
  down.windowScissor = [](const DrawContext& context, int32_t out[4]) {
    // The scissor is read through the context, and the two halves of each word are split here.
    // RunBuffer packs them the same way: top 0xA0 and left 0 make 0x00A00000, which comes back as
    // x 0, y 160.
    uint32_t topLeft = ReadViewRegister(context, reg::kWindowScissorTopLeft);
    uint32_t bottomRight = ReadViewRegister(context, reg::kWindowScissorBottomRight);
    out[0] = static_cast<int32_t>(topLeft & 0xFFFF);
    out[1] = static_cast<int32_t>(topLeft >> 16);
    out[2] = static_cast<int32_t>(bottomRight & 0xFFFF);
    out[3] = static_cast<int32_t>(bottomRight >> 16);
  };
  down.drawTraceArmed = [] { return Rec().traceArmed; };
  down.drawWorkerRunning = [] { return Rec().workerRunning; };
  down.waitDrawWorker = [] { Rec().calls.push_back("waitworker"); };
  down.flushSegments = [] {
    Rec().calls.push_back("flush");
    if (Rec().onFlush) Rec().onFlush();
  };
  return down;
}

// The calls other than segment flushes, which fenced memory writes may add on their own.
Lines CallsBesideFlushes() {
  // Used where the number of flushes does not matter. Tests of waits and interrupts compare
  // Rec().calls itself, because there the flush and its place in the order are the point.
  Lines calls;
  for (const std::string& call : Rec().calls)
    if (call != "flush") calls.push_back(call);
  return calls;
}

// Clears the first 64 KB of each area. Test data must stay inside that range to start from zero in
// the next case; the furthest buffer used begins at kBuffers + 0x4000.
void ClearGuestAreas() {
  for (uint32_t area : {kPackets, kBuffers, kData, kPolled})
    std::memset(GuestPointer(area), 0, 0x10000);
}

void ResetExecutorInputs() {
  // Zeroes the register array directly instead of writing each register. Expectations such as
  // \"register 0x103 is 0\" rely on this to prove that a packet did not write past its range.
  std::memset(LiveRegisterFile(), 0, 4 * kRegisterCount);
  // The gamma cases expect their table writes to count up from entry 0 (\"lut 0 A\", \"lut 1 B\"),
  // so the index is also set by a register store on top of the memset.
  StoreRegister(reg::kGammaIndex, 0);
  ClearGuestAreas();
  // The recorder is replaced after the stores above, which drops anything they recorded. It also
  // puts its flags back to their defaults, so a test sets workerRunning, onFlush and the like
  // after this call, not before. The base is then taken afresh, because the assignment has just
  // zeroed it.
  Rec() = Recorder{};
  Rec().swapBase = SwapCount();
}

// Sets both values with real packets: 0x50 carries the mask and 0x51 the select, high word first.
// Neither is predicated, so they work even when the present mask and select would skip a
// predicated packet. They overwrite the start of kPackets.
void SetPredication(uint64_t mask, uint64_t select) {
  Execute(Cmd(0x50, {static_cast<uint32_t>(mask >> 32), static_cast<uint32_t>(mask)}));
  Execute(Cmd(0x51, {static_cast<uint32_t>(select >> 32), static_cast<uint32_t>(select)}));
}

class Pm4Executor : public testing::Test {
 protected:
  // The order matters. Guest memory must be in place before SetPredication puts its packets there,
  // and the reset comes last so that those packets and their traces in the recorder are gone when
  // the test body starts. All-ones values let predicated packets run until a test says otherwise.
  void SetUp() override {
    UseStandinMemory();
    InstallDownstream(RecordingDownstream());
    SetPredication(~uint64_t{0}, ~uint64_t{0});
    ResetExecutorInputs();
  }
  // Puts the default table back, so code that runs after this fixture does not call into the
  // recorder.
  void TearDown() override { InstallDownstream(DefaultDownstream()); }
};

// ---- packets against registers, guest memory and the later stages ----

struct RegValue {
  uint32_t index, value;
};
struct MemValue {
  uint32_t offset, value;  // a big-endian word at a guest offset
};

// Each field after the packet may be left out. Leaving out registers or memory checks nothing
// there, but leaving out calls is itself an expectation: no call other than flushes may be
// recorded.
struct PacketCase {
  const char* what;
  std::vector<uint32_t> packet;
  std::vector<uint32_t> after = {};  // guest words just past the packet
  std::vector<RegValue> presetRegisters = {};
  std::vector<MemValue> presetMemory = {};
  std::vector<RegValue> registers = {};  // expected afterwards
  std::vector<MemValue> memory = {};     // expected afterwards
  Lines calls = {};                      // expected, in order
};

TEST_F(Pm4Executor, PacketsActOnRegistersMemoryAndLaterStages) {
  // Microcode of a 0x2B packet follows the header, the type word and the size word: three dwords,
  // or 12 bytes, past the packet's start.
  const uint32_t shaderWords = kPackets + 12;
  // Some expected values worked out. For 0x21 the index 0xE123 & 0x1FFF is 0x123, and (0xF0F0 &
  // 0xFF00) | 0x000F is 0xF00F. For 0x2D the upper half of the first word picks the block:
  // 0x00030001 lands at 0x4908 + 1, and 0x0005F805 at 0xF805 & 0x7FF = 5. For 0x2F the count
  // 0xF003 copies three words. For 0x2B the smaller of the size word and the words really present
  // wins: 0x10005 with two words gives two.
  const PacketCase cases[] = {
      {.what = "type 0 writes consecutive registers",
       .packet = Stream().Registers(0x100, {1, 2, 3}).words,
       .after = {9},
       .registers = {{0x100, 1}, {0x101, 2}, {0x102, 3}, {0x103, 0}}},
      {.what = "type 0 in one-register mode writes every word to its base, in order",
       .packet = Stream().Registers(reg::kGammaTableData, {0xA, 0xB, 0xC}, true).words,
       .registers = {{0x1925, 0xC}, {0x1926, 0}, {0x1927, 0}},
       .calls = {"lut 0 A", "lut 1 B", "lut 2 C"}},
      {.what = "type 0 range stops at the end of the file",
       .packet = Stream().Registers(0x7FFE, {1, 2, 3}).words,
       .registers = {{0x7FFE, 1}, {0x7FFF, 2}, {0, 0}, {1, 0}}},
      {.what = "type 1 writes its two registers",
       .packet = Stream().TwoRegisters(0x10, 5, 0x7FF, 6).words,
       .registers = {{0x10, 5}, {0x7FF, 6}}},
      {.what = "type 2 is filler", .packet = Stream().Filler().words, .after = {0x00010005, 1}},
      {.what = "0x21 masks and ors the live register, index in 13 bits",
       .packet = Cmd(0x21, {0xE123, 0xFF00, 0x000F}),
       .presetRegisters = {{0x123, 0xF0F0}},
       .registers = {{0x123, 0xF00F}, {0x6123, 0}}},
      {.what = "0x22 with index base and size",
       .packet = Cmd(0x22, {0x11, 0xC0DE, 0x1000, 0x20}),
       .calls = {"draw C0DE 1000 20"}},
      {.what = "0x22 with three words has no index size",
       .packet = Cmd(0x22, {0x11, 0xC0DE, 0x1000}),
       .after = {0x20},
       .calls = {"draw C0DE 1000 0"}},
      {.what = "0x22 with two words has neither",
       .packet = Cmd(0x22, {0x11, 0xC0DE}),
       .after = {0x1000, 0x20},
       .calls = {"draw C0DE 0 0"}},
      {.what = "an opcode field of 0xA2 is 0x22",
       .packet = {Type3(0xA2, 4), 0x11, 0xC0DE, 1, 2},
       .calls = {"draw C0DE 1 2"}},
      {.what = "0x36 draws with its one word",
       .packet = Cmd(0x36, {0xD1}),
       .after = {5, 6},
       .calls = {"draw D1 0 0"}},
      {.what = "0x27 loads a shader from guest memory",
       .packet = Cmd(0x27, {0x00400001, 0x80}),
       .calls = {"imload 400001 80"}},
      {.what = "0x2B routes its microcode",
       .packet = Cmd(0x2B, {0x5, 3, 0xA1, 0xA2, 0xA3}),
       .calls = {Text("shader 1 %08X: A1 A2 A3", shaderWords)}},
      {.what = "0x2B takes no more than the packet holds",
       .packet = Cmd(0x2B, {0x2, 0x10005, 0xA1, 0xA2}),
       .after = {0xA3},
       .calls = {Text("shader 2 %08X: A1 A2", shaderWords)}},
      {.what = "0x2B takes no more than its size",
       .packet = Cmd(0x2B, {0x0, 1, 0xA1, 0xA2}),
       .calls = {Text("shader 0 %08X: A1", shaderWords)}},
      {.what = "0x2B with a size word and no microcode",
       .packet = Cmd(0x2B, {0x1, 4}),
       .after = {0xA1, 0xA2},
       .calls = {Text("shader 1 %08X:", shaderWords)}},
      {.what = "0x2B of one word loads nothing", .packet = Cmd(0x2B, {0x1}), .after = {4, 0xA1}},
      {.what = "0x2D block 0",
       .packet = Cmd(0x2D, {0x00000010, 7, 8}),
       .registers = {{0x4010, 7}, {0x4011, 8}, {0x4012, 0}}},
      {.what = "0x2D block 1", .packet = Cmd(0x2D, {0x00010002, 7}), .registers = {{0x4802, 7}}},
      {.what = "0x2D block 2", .packet = Cmd(0x2D, {0x00020003, 7}), .registers = {{0x4903, 7}}},
      {.what = "0x2D block 3", .packet = Cmd(0x2D, {0x00030001, 7}), .registers = {{0x4909, 7}}},
      {.what = "0x2D block 4", .packet = Cmd(0x2D, {0x00040005, 7}), .registers = {{0x2005, 7}}},
      {.what = "0x2D block 5 starts at 0, offset in 11 bits",
       .packet = Cmd(0x2D, {0x0005F805, 7}),
       .registers = {{0x0005, 7}, {0x7805, 0}}},
      {.what = "0x2D without values writes nothing",
       .packet = Cmd(0x2D, {0x00000010}),
       .after = {7},
       .registers = {{0x4010, 0}}},
      {.what = "0x2F copies constants from guest physical memory",
       .packet = Cmd(0x2F, {0xE0300000, 0x00010004, 0xF003}),
       .presetMemory =
           {{kData, 0x111}, {kData + 4, 0x222}, {kData + 8, 0x333}, {kData + 12, 0x444}},
       .registers = {{0x4804, 0x111}, {0x4805, 0x222}, {0x4806, 0x333}, {0x4807, 0}}},
      {.what = "0x2F block 5",
       .packet = Cmd(0x2F, {0x00300000, 0x00050010, 2}),
       .presetMemory = {{kData, 0x111}, {kData + 4, 0x222}, {kData + 8, 0x333}},
       .registers = {{0x10, 0x111}, {0x11, 0x222}, {0x12, 0}}},
      {.what = "0x3D writes its values big-endian in mode 2",
       .packet = Cmd(0x3D, {0x00300002, 0x11223344, 0x55667788}),
       .memory = {{kData, 0x11223344}, {kData + 4, 0x55667788}, {kData + 8, 0}}},
      {.what = "0x3D in mode 0 writes little-endian",
       .packet = Cmd(0x3D, {0x00300000, 0x11223344}),
       .memory = {{kData, 0x44332211}, {kData + 4, 0}}},
      {.what = "0x55 takes its index in 16 bits and keeps it in the file",
       .packet = Cmd(0x55, {0x18010, 1, 2}),
       .registers = {{0x10, 1}, {0x11, 2}}},
      {.what = "0x55 stops at the end of the file",
       .packet = Cmd(0x55, {0x7FFF, 1, 2}),
       .registers = {{0x7FFF, 1}, {0, 0}}},
      {.what = "0x58 without bit 31 writes its value",
       .packet = Cmd(0x58, {0x7FFFFFFF, 0x00300002, 0x1234}),
       .memory = {{kData, 0x1234}}},
      {.what = "0x5A stores the fixed extent at a dword address",
       .packet = Cmd(0x5A, {0xE0300005}),
       .presetMemory = {{kData, 0xDEADBEEF}, {kData + 16, 0xFEEDFACE}},
       .memory = {{kData, 0xDEADBEEF},
                  {kData + 4, 0x400},
                  {kData + 8, 0x400},
                  {kData + 12, 1},
                  {kData + 16, 0xFEEDFACE}}},
      {.what = "0x5B is the ZPD event", .packet = Cmd(0x5B, {0}), .calls = {"zpd"}},
      {.what = "0x64 with its marker ends the frame",
       .packet = Cmd(0x64, {kSwap, 0x1234FFFF}),
       .calls = {"endframe +1 1234F000", "pace +1"}},
      {.what = "0x64 of one word does nothing", .packet = Cmd(0x64, {kSwap}), .after = {0x1000}},
      {.what = "0x64 without its marker does nothing", .packet = Cmd(0x64, {kSwap + 1, 0x1000})},
      {.what = "0x10 does nothing", .packet = Cmd(0x10, {0x123, 5})},
      {.what = "an opcode without a meaning is consumed",
       .packet = Cmd(0x7E, {0x00000100, 1, 2}),
       .registers = {{0x100, 0}}},
  };
  // The cases share one process-wide register file and memory, so each starts with a full reset
  // and none may rely on what the one before it wrote.
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetExecutorInputs();
    for (const RegValue& r : c.presetRegisters) WriteRegister(r.index, r.value);
    for (const MemValue& m : c.presetMemory) Place(m.offset, {m.value});
    // Presets go through WriteRegister, which may call later stages, so the calls are cleared
    // again just before the packet runs.
    Rec().calls.clear();

    // The packet's whole length must be reported even when it does nothing, stops at the end of
    // the register file or has no meaning; otherwise the stream would go on in the middle of a
    // packet.
    EXPECT_EQ(Execute(c.packet, c.after), c.packet.size());
    for (const RegValue& r : c.registers)
      EXPECT_EQ(ReadRegister(r.index), r.value) << Text("register %X", r.index);
    for (const MemValue& m : c.memory)
      EXPECT_EQ(Big(m.offset), m.value) << Text("at %08X", m.offset);
    EXPECT_EQ(CallsBesideFlushes(), c.calls);
    // Counts the recorded frame ends and compares them with the growth of the swap count, so this
    // checks both that a valid 0x64 adds exactly one and that the other packets add none.
    uint64_t frames = 0;
    for (const std::string& call : Rec().calls) frames += call.rfind("endframe", 0) == 0;
    EXPECT_EQ(SwapCount() - Rec().swapBase, frames);
  }
}

// ---- records of register writes ----

// The records as the segment or the worker was handed them, values shown in host order.
std::string RecordCall(const char* where, uint32_t type, uint32_t lead, const uint32_t* words,
                       uint32_t count) {
  // `lead` is the first register index of the record, and the words are in guest byte order:
  // registers 0x300 and 0x301 written with 7 and 8 give \"worker 1 300: 7 8\".
  std::string call = Text("%s %u %X:", where, type, lead);
  for (uint32_t i = 0; i < count; ++i) call += Text(" %X", __builtin_bswap32(words[i]));
  return call;
}

// Each record is published by the ring as it is put: the executor makes no call of its own at a
// packet's end (the worker is woken where the command processor stops producing).
TEST_F(Pm4Executor, RegisterRecordsOfAPacketAreHandedOnWithNoPublicationAtItsEnd) {
  const struct {
    const char* what;
    std::vector<uint32_t> packet;
    bool worker, segment;
    // The expected calls show how writes are grouped. Consecutive registers share a record, but
    // one-register mode needs a record for each word, since a single record would spread them over
    // neighbours. Type 1 writes are joined only if the second index is the first plus one: 0x300
    // then 0x301 joins, 0x301 then 0x300 does not, because a record runs upwards and the order
    // must be kept.
    Lines calls;
  } cases[] = {
      {"one-register form: a record a word",
       Stream().Registers(0x2100, {1, 2, 3}, true).words, true, false,
       {"worker 1 2100: 1", "worker 1 2100: 2", "worker 1 2100: 3"}},
      {"range: one record", Stream().Registers(0x2100, {1, 2, 3}).words, true, false,
       {"worker 1 2100: 1 2 3"}},
      {"type 1 neighbours: one record", Stream().TwoRegisters(0x300, 7, 0x301, 8).words, true,
       false, {"worker 1 300: 7 8"}},
      {"type 1 neighbours into a segment", Stream().TwoRegisters(0x300, 7, 0x301, 8).words,
       false, true, {"segment 1 300: 7 8"}},
      {"type 1 apart: a record a register, in order",
       Stream().TwoRegisters(0x305, 7, 0x300, 8).words, true, false,
       {"worker 1 305: 7", "worker 1 300: 8"}},
      {"type 1 the higher first: a record a register",
       Stream().TwoRegisters(0x301, 7, 0x300, 8).words, true, false,
       {"worker 1 301: 7", "worker 1 300: 8"}},
      {"constants", Cmd(0x2D, {0x00000004, 5, 6}), true, false,
       {"worker 1 4004: 5 6"}},
      {"filler", Stream().Filler().words, true, false, {}},
      {"segment only", Stream().Registers(0x2100, {1, 2}).words, false,
       true, {"segment 1 2100: 1 2"}},
      {"neither", Stream().Registers(0x2100, {1, 2}).words, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetExecutorInputs();
    // The record targets are taken from the table at its install.
    Rec().workerRunning = c.worker;
    Rec().recordingSegment = c.segment;
    // A fresh table is built for each case with the record hooks added, so the flags set just
    // above are already in force when it is installed.
    CpDownstream down = RecordingDownstream();
    down.recording = [] { return Rec().recordingSegment; };
    down.putWorkerRecord = [](uint32_t type, uint32_t lead, const uint32_t* words,
                              uint32_t count) {
      Rec().calls.push_back(RecordCall("worker", type, lead, words, count));
    };
    down.appendSegmentRecord = [](uint32_t type, uint32_t lead, const uint32_t* words,
                                  uint32_t count) {
      Rec().calls.push_back(RecordCall("segment", type, lead, words, count));
    };
    // No case expects this call. The hook is here so that a publication at a packet's end would
    // show up in the list and fail the comparison.
    down.publishWorkerRecords = [] { Rec().calls.push_back("publish"); };
    InstallDownstream(down);
    EXPECT_EQ(Execute(c.packet), c.packet.size());
    EXPECT_EQ(CallsBesideFlushes(), c.calls);
  }
}

// ---- the top of memory ----

constexpr uint32_t kViewStart = 0xA0000000;  // guest physical 0
constexpr uint32_t kViewTop = 0xC0000000;    // just past the last physical byte

// The guest offset of dword i from `offset` in the physical view: past its top, physical 0 on.
uint32_t ViewDword(uint32_t offset, uint32_t i) {
  // Adding first and masking afterwards gives the wrap. From 0xBFFFFFF8, dword 1 is 0xBFFFFFFC,
  // and dword 2 is 0xC0000000 & 0x1FFFFFFF = 0, which is 0xA0000000 in the view.
  return kViewStart | ((offset + 4 * i) & 0x1FFFFFFF);
}

// Stores word by word, since each word needs its own wrapped offset; a single Place would run
// straight on past the top of the view.
void PlaceInView(uint32_t offset, const std::vector<uint32_t>& words) {
  for (uint32_t i = 0; i < words.size(); ++i) Place(ViewDword(offset, i), {words[i]});
}

// The cases below use the first and last 4 KB of the view, which ClearGuestAreas does not touch.
// Without this a later case would find words of an earlier one there.
void ClearViewEnds() {
  std::memset(GuestPointer(kViewStart), 0, 0x1000);
  std::memset(GuestPointer(kViewTop - 0x1000), 0, 0x1000);
}

// Like PacketCase, with the packet's own start added, so that either the packet or the memory it
// points at can lie across the top.
struct TopCase {
  const char* what;
  uint32_t at;  // where the packet starts
  std::vector<uint32_t> packet;
  std::vector<MemValue> presetMemory = {};
  std::vector<RegValue> registers = {};
  std::vector<MemValue> memory = {};
  Lines calls = {};
};

TEST_F(Pm4Executor, PacketsAndTheirAddressesGoOnAtPhysicalZeroPastTheTopOfMemory) {
  constexpr uint32_t kLastTwo = kViewTop - 8;  // a packet's header and first word at the top
  // With the packet at the last two dwords, a type 0 header sits at 0xBFFFFFF8, its first value at
  // 0xBFFFFFFC and the rest from 0xA0000000. Addresses inside packets wrap the same way: 0x2F with
  // 0x1FFFFFFA drops the low two bits, reads two words at 0x1FFFFFF8 and goes on with two at
  // physical 0.
  const TopCase cases[] = {
      {.what = "type 0 range across the top",
       .at = kLastTwo,
       .packet = Stream().Registers(0x4000, {1, 2, 3, 4}).words,
       .registers = {{0x4000, 1}, {0x4001, 2}, {0x4002, 3}, {0x4003, 4}, {0x4004, 0}}},
      {.what = "type 0 range across the top into the gamma registers",
       .at = kLastTwo,
       .packet = Stream().Registers(reg::kGammaIndex, {5, 0, 0, 0xAB}).words,
       .calls = {"lut 5 AB"}},
      {.what = "type 0 in one-register mode across the top",
       .at = kLastTwo,
       .packet = Stream().Registers(reg::kGammaTableData, {0xA, 0xB, 0xC}, true).words,
       .calls = {"lut 0 A", "lut 1 B", "lut 2 C"}},
      {.what = "type 1 across the top",
       .at = kViewTop - 4,
       .packet = Stream().TwoRegisters(0x10, 5, 0x11, 6).words,
       .registers = {{0x10, 5}, {0x11, 6}}},
      {.what = "0x2D values across the top",
       .at = kLastTwo,
       .packet = Cmd(0x2D, {0x00000010, 7, 8, 9}),
       .registers = {{0x4010, 7}, {0x4011, 8}, {0x4012, 9}}},
      {.what = "0x2B microcode after the top",
       .at = kLastTwo,
       .packet = Cmd(0x2B, {0x1, 3, 0xA1, 0xA2, 0xA3}),
       .calls = {"shader 1 A0000004: A1 A2 A3"}},
      {.what = "0x2B microcode across the top, in one piece",
       .at = kViewTop - 16,
       .packet = Cmd(0x2B, {0x0, 3, 0xA1, 0xA2, 0xA3}),
       .calls = {"shader 0 BFFFFFFC: A1 A2 A3"}},
      {.what = "0x2F constants across the top, from a dword",
       .at = kPackets,
       .packet = Cmd(0x2F, {0x1FFFFFFA, 0x00010004, 4}),
       .presetMemory = {{kViewTop - 8, 0x111},
                        {kViewTop - 4, 0x222},
                        {kViewStart, 0x333},
                        {kViewStart + 4, 0x444}},
       .registers = {{0x4804, 0x111}, {0x4805, 0x222}, {0x4806, 0x333}, {0x4807, 0x444}}},
      {.what = "0x3D values across the top",
       .at = kPackets,
       .packet = Cmd(0x3D, {0x1FFFFFFA, 1, 2, 3}),
       .memory = {{kViewTop - 8, 1}, {kViewTop - 4, 2}, {kViewStart, 3}}},
      {.what = "0x5A extent across the top",
       .at = kPackets,
       .packet = Cmd(0x5A, {0xFFFFFFFD}),
       .memory = {{kViewTop - 4, 0x400}, {kViewStart, 0x400}, {kViewStart + 4, 1}}},
      {.what = "0x37 buffer across the top",
       .at = kPackets,
       .packet = Cmd(0x37, {0x1FFFFFF8, 4}),
       .presetMemory = {{kViewTop - 8, movratest::pm4::Type0(0x100, 1)},
                        {kViewTop - 4, 0x77},
                        {kViewStart, Type3(0x36, 1)},
                        {kViewStart + 4, 0xD7}},
       .registers = {{0x100, 0x77}},
       .calls = {"draw D7 0 0"}},
  };
  for (const TopCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetExecutorInputs();
    ClearViewEnds();
    for (const MemValue& m : c.presetMemory) Place(m.offset, {m.value});
    // The presets are placed first, then the packet. Execute cannot be used here because it puts
    // its packet at kPackets.
    PlaceInView(c.at, c.packet);
    Rec().calls.clear();

    EXPECT_EQ(ExecutePacket(Context(), c.at), c.packet.size());
    for (const RegValue& r : c.registers)
      EXPECT_EQ(ReadRegister(r.index), r.value) << Text("register %X", r.index);
    for (const MemValue& m : c.memory)
      EXPECT_EQ(Big(m.offset), m.value) << Text("at %08X", m.offset);
    EXPECT_EQ(CallsBesideFlushes(), c.calls);
  }
  // The buffer's stack entry names guest offsets in the view too.
  ASSERT_EQ(Rec().stacks.size(), 1u);
  // The recorder is replaced for each case, so these stacks belong to the last one, and the 0x37
  // case has to stay at the end of the table. Its four dwords start 8 bytes below the top and so
  // end at physical 8. The draw is the buffer's last packet, so `next` already equals `end`.
  ASSERT_EQ(Rec().stacks[0].size(), 1u);
  EXPECT_EQ(Rec().stacks[0][0].next, kViewStart + 8);
  EXPECT_EQ(Rec().stacks[0][0].end, kViewStart + 8);
}

TEST_F(Pm4Executor, EventWriteWithBit31StoresTheSwapCount) {
  // One swap first makes the count at least 1. With a count of 0 the check below would also pass
  // if the packet had written nothing into the cleared memory.
  Execute(Cmd(0x64, {kSwap, 0}));
  // Bit 31 of the first word selects the swap count in place of the packet's own value, so 0x1234
  // must not appear. The address ends in 2, which stores the word big-endian as Big reads it.
  Execute(Cmd(0x58, {0x80000000, 0x00300002, 0x1234}));
  EXPECT_GE(SwapCount(), 1u);
  EXPECT_EQ(Big(kData), static_cast<uint32_t>(SwapCount()));
}

// ---- predication ----

TEST_F(Pm4Executor, PredicationPacketsSetMaskAndSelect) {
  // The steps build on each other, starting from the all-ones values of SetUp, so their order
  // matters. 0x60 and 0x61 replace the low and high half of the mask, and 0x62 and 0x63 those of
  // the select, leaving the other half alone. 0x50 and 0x51 replace a whole value: {1, 2} gives
  // 0x0000000100000002.
  const struct {
    std::vector<uint32_t> packet;
    uint64_t mask, select;
  } steps[] = {
      {Cmd(0x60, {0x12345678}), 0xFFFFFFFF12345678, ~uint64_t{0}},
      {Cmd(0x61, {0x9ABCDEF0}), 0x9ABCDEF012345678, ~uint64_t{0}},
      {Cmd(0x62, {0x11}), 0x9ABCDEF012345678, 0xFFFFFFFF00000011},
      {Cmd(0x63, {0x22}), 0x9ABCDEF012345678, 0x0000002200000011},
      {Cmd(0x50, {1, 2}), 0x0000000100000002, 0x0000002200000011},
      {Cmd(0x51, {3, 4}), 0x0000000100000002, 0x0000000300000004},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Execute(step.packet), step.packet.size());
    EXPECT_EQ(PredicationMask(), step.mask);
    EXPECT_EQ(PredicationSelect(), step.select);
  }
}

// The rule is mask & select != 0. 0xFF00 & 0x0100 is 0x0100, so the packet runs; 0xFF00 & 0x00FF
// is 0, so it is skipped. The rows with bit 40 show that the high halves take part, and two zero
// values share no bit and skip.
TEST_F(Pm4Executor, PredicatedPacketRunsOnlyWhenMaskAndSelectShareABit) {
  const struct {
    uint64_t mask, select;
    bool runs;
  } cases[] = {
      {0xFF00, 0x00FF, false},
      {0xFF00, 0x0100, true},
      {uint64_t{1} << 40, uint64_t{1} << 40, true},
      {uint64_t{1} << 40, 1, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text("mask %llX select %llX", static_cast<unsigned long long>(c.mask),
                      static_cast<unsigned long long>(c.select)));
    SetPredication(c.mask, c.select);
    Rec().calls.clear();
    // A skipped packet still reports its 4 dwords, one header and three data words. The stream has
    // to step over it exactly as if it had run.
    EXPECT_EQ(Execute(Cmd(0x22, {0, 0xD1, 0x40}, true)), 4u);
    EXPECT_EQ(Rec().calls, c.runs ? Lines{"draw D1 40 0"} : Lines{});
    // Without the predicated bit the packet always runs.
    Rec().calls.clear();
    Execute(Cmd(0x36, {0xD2}));
    EXPECT_EQ(Rec().calls, Lines{"draw D2 0 0"});
  }
}

TEST_F(Pm4Executor, ArmedDrawTraceListsCommandsButNops) {
  // The predication packets go first, so that neither the armed trace nor the watch sees them. The
  // expected list then shows the rules: 0x10 and the type 0 packet are left out, while a command
  // skipped by predication is still listed with a note.
  SetPredication(0xFF00, 0x00FF);
  Rec().traceArmed = true;
  LogWatch watch;
  Execute(Cmd(0x36, {1}));
  Execute(Cmd(0x10, {0}));
  Execute(Cmd(0x22, {0, 1}, true));
  Execute(Stream().Registers(0x100, {1}).words);
  EXPECT_EQ(watch.Messages("pm4:"),
            (Lines{"pm4: op 36 count 1", "pm4: op 22 count 2 (predicated off)"}));
}

// ---- WAIT_REG_MEM ----

uint32_t Elapsed(int64_t since) {
  // The fake clock counts nanoseconds, and the division cuts off what is left below a millisecond.
  // A result of 0 therefore means less than 1 ms, so it allows for short pauses before a wait
  // ends.
  return static_cast<uint32_t>((movratest::FakeClock::Now() - since) / 1000000);
}

constexpr uint32_t kGaveUpMs = 2001;  // the 2 s limit ends on the next 1 ms sleep

TEST_F(Pm4Executor, WaitOnARegisterEndsWhenItsFunctionHoldsOrAfterTwoSeconds) {
  // The wait's time comes from this clock. Eight of the rows never hold, which would cost about 16
  // seconds of real waiting.
  movratest::FakeClock clock;
  // The low three bits of the info word choose the test of (value & mask) against the reference: 0
  // never, 1 less, 2 less or equal, 3 equal, 4 not equal, 5 greater or equal, 6 greater, 7 always.
  // With mask 0xFF the value 0xFFFF0005 compares as 5, so function 1 holds for 6 but not for 5.
  const struct {
    uint32_t info, index, value, mask, reference;
    bool holds;
  } cases[] = {
      {0, 0x100, 5, 0xFF, 5, false},
      {1, 0x100, 0xFFFF0005, 0xFF, 5, false},
      {1, 0x100, 0xFFFF0005, 0xFF, 6, true},
      {1, 0x100, 0xFFFFFFFF, 0xFFFFFFFF, 1, false},  // unsigned
      {2, 0x100, 5, 0xFF, 5, true},
      {2, 0x100, 5, 0xFF, 4, false},
      {3, 0x100, 0xFFFF0005, 0xFF, 5, true},
      {3, 0x100, 0xFFFF0005, 0xFF, 6, false},
      {4, 0x100, 5, 0xFF, 5, false},
      {4, 0x100, 5, 0xFF, 6, true},
      {5, 0x100, 5, 0xFF, 5, true},
      {5, 0x100, 5, 0xFF, 6, false},
      {6, 0x100, 5, 0xFF, 4, true},
      {6, 0x100, 5, 0xFF, 5, false},
      {7, 0x100, 5, 0, 0x1234, true},
      {0x23, 0x100, 5, 0xFF, 5, true},         // the function is the low three bits
      {3, 0x8100, 5, 0xFF, 5, true},           // the index is kept in the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text("fn %X reg %X value %X mask %X ref %X", c.info, c.index, c.value, c.mask,
                      c.reference));
    WriteRegister(0x100, c.value);
    Rec().calls.clear();
    // Taken anew for each case, because the clock is shared by the whole loop and keeps the time
    // of earlier waits.
    int64_t start = movratest::FakeClock::Now();
    // The packet has the reference before the mask, the other way round from the fields of the
    // case.
    EXPECT_EQ(Execute(Cmd(0x3C, {c.info, c.index, c.reference, c.mask})), 5u);
    EXPECT_EQ(Elapsed(start), c.holds ? 0u : kGaveUpMs);
    // Compared with flushes included: a wait on a register must not hand on held work, not even
    // when it runs to its limit.
    EXPECT_EQ(Rec().calls, Lines{});
  }
}

TEST_F(Pm4Executor, WaitOnMemoryReadsInTheAddressEndianModeAndHandsOnHeldWork) {
  movratest::FakeClock clock;
  // Bit 4 of the info word makes the target a guest address, whose low two bits give the endian
  // mode. The bytes 11 22 33 44 read as 0x44332211 in mode 0, 0x33441122 in mode 1, 0x11223344 in
  // mode 2 and 0x22114433 in mode 3. A wait that holds at its first poll calls nothing; otherwise
  // the flush and the wait for the draw worker come once, in that order.
  const struct {
    uint32_t info, address, reference;
    bool holds;
    Lines calls;
  } cases[] = {
      {0x13, 0x00400000, 0x44332211, true, {}},
      {0x13, 0x00400001, 0x33441122, true, {}},
      {0x13, 0x00400002, 0x11223344, true, {}},
      {0x13, 0x00400003, 0x22114433, true, {}},
      {0x13, 0x00400002, 0x44332211, false, {"flush", "waitworker"}},
      {0x10, 0x00400002, 0x11223344, false, {"flush", "waitworker"}},
      {0x17, 0x00400002, 0, true, {}},
  };
  Place(kPolled, {0x11223344});
  for (const auto& c : cases) {
    SCOPED_TRACE(Text("fn %X at %08X ref %08X", c.info, c.address, c.reference));
    Rec().calls.clear();
    int64_t start = movratest::FakeClock::Now();
    EXPECT_EQ(Execute(Cmd(0x3C, {c.info, c.address, c.reference, 0xFFFFFFFF})), 5u);
    EXPECT_EQ(Elapsed(start), c.holds ? 0u : kGaveUpMs);
    EXPECT_EQ(Rec().calls, c.calls);
  }
}

TEST_F(Pm4Executor, FlushThatLandsTheAwaitedWordEndsTheWaitAtOnce) {
  movratest::FakeClock clock;
  // The awaited word is written by the flush itself. The wait must poll again right after
  // flushing, so it ends before the draw worker is waited for and \"flush\" is the one call
  // recorded.
  Rec().onFlush = [] { Place(kPolled, {1}); };
  int64_t start = movratest::FakeClock::Now();
  Execute(Cmd(0x3C, {0x13, 0x00400002, 1, 0xFFFFFFFF}));
  EXPECT_EQ(Elapsed(start), 0u);
  EXPECT_EQ(Rec().calls, Lines{"flush"});
}

// The fake clock, also counting the short waits and letting a test change what a wait polls
// after a number of 1 ms sleeps, as another thread would.
class ObservedClock {
 public:
  // Kept in a static object because the clock hooks capture nothing. The constructor resets it, so
  // the numbers belong to the latest clock made.
  struct Counts {
    uint64_t pauses = 0, yields = 0, sleeps = 0;
    std::string phases;  // P, Y, S: each change of the kind of wait
    int64_t firstSleepAt = 0;
    void (*afterSleep)(uint64_t sleeps) = nullptr;
  };
  static Counts& Seen() {
    static Counts counts;
    return counts;
  }

  ObservedClock() {
    Seen() = Counts{};
    // Runs after fake_ has been constructed, so these hooks take the place of the ones it
    // installed. Each way of waiting moves the time on: 100 ns for a pause, 1 us for a yield or a
    // sleep of 0. A loop that waits for time to pass therefore comes to an end without real delay.
    InstallClock(ClockHooks{
        .nowNs = [] { return movratest::FakeClock::Now().load(); },
        .sleepMs = [](uint32_t ms) {
          Counts& seen = Seen();
          // Only sleeps of exactly 1 ms are counted. The start of the first is noted before the
          // clock moves, so firstSleepAt is the time spent pausing and yielding plus the start
          // time.
          if (ms == 1 && seen.sleeps++ == 0) seen.firstSleepAt = movratest::FakeClock::Now();
          Note('S');
          movratest::FakeClock::Advance(ms == 0 ? 1000 : int64_t{ms} * 1000000);
          // Called once the sleep's time has passed and before the waiter polls again, so a change
          // made here is what the next poll sees.
          if (seen.afterSleep) seen.afterSleep(seen.sleeps);
        },
        .yieldThread = [] {
          Seen().yields += 1;
          Note('Y');
          movratest::FakeClock::Advance(1000);
        },
        .cpuPause = [] {
          Seen().pauses += 1;
          Note('P');
          movratest::FakeClock::Advance(100);
        },
    });
  }

 private:
  static void Note(char kind) {
    std::string& phases = Seen().phases;
    // Adds a letter only when the kind changes, so 200 pauses, then a long run of yields, then
    // sleeps come out as \"PYS\".
    if (phases.empty() || phases.back() != kind) phases += kind;
  }
  movratest::FakeClock fake_;  // installed first and restored last
};

TEST_F(Pm4Executor, ValueThatChangesMidWaitEndsIt) {
  ObservedClock clock;
  // The register is 0 until the fifth sleep, then 1, which is the reference for function 3
  // (equal). Exactly five sleeps show that the value is polled after each sleep and that no
  // further sleep follows once it holds.
  ObservedClock::Seen().afterSleep = [](uint64_t sleeps) {
    if (sleeps == 5) StoreRegister(0x100, 1);
  };
  Execute(Cmd(0x3C, {3, 0x100, 1, 0xFFFFFFFF}));
  EXPECT_EQ(ObservedClock::Seen().sleeps, 5u);
  // The poll after the fifth sleep ends the wait.
  EXPECT_EQ(movratest::FakeClock::Now() - ObservedClock::Seen().firstSleepAt, 5'000'000);
}

TEST_F(Pm4Executor, WaitOnAGuestWordSeesTheGuestWriteMidWait) {
  ObservedClock clock;
  ObservedClock::Seen().afterSleep = [](uint64_t sleeps) {
    if (sleeps == 3) Place(kPolled, {0x80});
  };
  // 0x15 is function 5 (greater or equal) on memory. The word is 0 at first; after the third sleep
  // 0x80 & 0xF0 = 0x80 reaches the reference.
  Execute(Cmd(0x3C, {0x15, 0x00400002, 0x80, 0xF0}));
  EXPECT_EQ(ObservedClock::Seen().sleeps, 3u);
}

// ---- conditional write ----

TEST_F(Pm4Executor, ConditionalWriteTestsARegisterOrGuestWordAndWritesEither) {
  // Packet words are the info word, polled target, reference, mask, written target and value. Bit
  // 4 of the info word polls memory and bit 8 writes memory. Register 0x150 holds 0xAB05, so with
  // mask 0xFF it compares as 5. In the last case 0xFFFF1234 & 0xF000 = 0x1000 is greater than
  // 0x0FFF. The written address has an endian mode too: 0x00300010 is mode 0, so 0x11223344 reads
  // back as 0x44332211.
  const struct {
    const char* what;
    std::vector<uint32_t> packet;
    bool pollsMemory;
    std::vector<RegValue> registers;
    std::vector<MemValue> memory;
  } cases[] = {
      {"register holds, register written",
       Cmd(0x45, {3, 0x150, 5, 0xFF, 0x160, 7}),
       false,
       {{0x160, 7}},
       {}},
      {"register fails, nothing written",
       Cmd(0x45, {3, 0x150, 6, 0xFF, 0x160, 7}),
       false,
       {{0x160, 0}},
       {}},
      {"register indexes kept in the file",
       Cmd(0x45, {3, 0x8150, 5, 0xFF, 0x8160, 7}),
       false,
       {{0x160, 7}},
       {}},
      {"register holds, guest word written",
       Cmd(0x45, {0x103, 0x150, 5, 0xFF, 0x00300010, 0x11223344}),
       false,
       {},
       {{kData + 0x10, 0x44332211}}},
      {"guest word holds, guest word written",
       Cmd(0x45, {0x113, 0x00400002, 0x1234, 0xFFFF, 0x00300012, 0xBEEF}),
       true,
       {},
       {{kData + 0x10, 0xBEEF}}},
      {"guest word fails, nothing written",
       Cmd(0x45, {0x113, 0x00400002, 0x1235, 0xFFFF, 0x00300012, 0xBEEF}),
       true,
       {},
       {{kData + 0x10, 0}}},
      {"guest word holds, register written",
       Cmd(0x45, {0x16, 0x00400002, 0x0FFF, 0xF000, 0x160, 9}),
       true,
       {{0x160, 9}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears register 0x160 and the data area, so that a 0 after a failing case proves that
    // nothing was written.
    ResetExecutorInputs();
    WriteRegister(0x150, 0xAB05);
    Place(kPolled, {0xFFFF1234});
    Rec().calls.clear();
    EXPECT_EQ(Execute(c.packet), 7u);
    for (const RegValue& r : c.registers) EXPECT_EQ(ReadRegister(r.index), r.value);
    for (const MemValue& m : c.memory) EXPECT_EQ(Big(m.offset), m.value);
    // Polling memory hands on held work first whether the test then holds or fails, unlike
    // WAIT_REG_MEM, which does so only when its first poll fails. The first two calls are
    // compared, since a guest memory write may add flushes after them.
    if (c.pollsMemory) {
      ASSERT_GE(Rec().calls.size(), 2u);
      EXPECT_EQ(Lines(Rec().calls.begin(), Rec().calls.begin() + 2),
                (Lines{"flush", "waitworker"}));
    } else {
      EXPECT_EQ(CallsBesideFlushes(), Lines{});
    }
  }
}

// ---- indirect buffers ----

TEST_F(Pm4Executor, NestedIndirectBuffersRunInOrderWithTheirStack) {
  // The outer buffer names this address as 0x00201003, and its size word has the upper 12 bits
  // set; the executor has to reduce them to 0x00201000 and the 4 dwords of innerPackets.
  const uint32_t inner = kBuffers + 0x1000;
  Stream innerPackets = Stream().Registers(0x100, {0x77}).Command(0x36, {2});
  // Address bits 0 and 1 and size bits above 20 are not part of the buffer.
  Stream outerPackets = Stream()
                            .Command(0x36, {1})
                            .Command(0x3F, {0x00201003, 0xFFF00000 | innerPackets.size()})
                            .Command(0x36, {3});
  Place(kBuffers, outerPackets.words);
  Place(inner, innerPackets.words);
  // Two draws of 2 dwords and the 3-dword call make 7 dwords, so the outer buffer ends at kBuffers
  // + 28.
  const uint32_t outerEnd = kBuffers + 4 * outerPackets.size();

  // The result is the length of the calling packet, 3 dwords, and not the length of what ran
  // inside the buffers. The caller goes on right behind the 0x37 packet.
  EXPECT_EQ(Execute(Cmd(0x37, {0xE0200000, outerPackets.size()})), 3u);

  EXPECT_EQ(Rec().calls, (Lines{"draw 1 0 0", "draw 2 0 0", "draw 3 0 0"}));
  EXPECT_EQ(ReadRegister(0x100), 0x77u);
  ASSERT_EQ(Rec().stacks.size(), 3u);
  // Reduces each entry to its next and end offsets, which can be compared as pairs; the entry's
  // remaining field is not checked here.
  auto entries = [](const std::vector<IndirectBufferEntry>& stack) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const IndirectBufferEntry& e : stack) pairs.emplace_back(e.next, e.end);
    return pairs;
  };
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(entries(Rec().stacks[0]), (Pairs{{kBuffers + 8, outerEnd}}));
  // An entry already points past the packet being run. During the inner draw the outer entry
  // stands behind its call (2 + 3 dwords, 20 bytes), and the inner one is at its end, because the
  // draw is its last packet.
  EXPECT_EQ(entries(Rec().stacks[1]), (Pairs{{kBuffers + 20, outerEnd}, {inner + 16, inner + 16}}));
  EXPECT_EQ(entries(Rec().stacks[2]), (Pairs{{outerEnd, outerEnd}}));
  EXPECT_TRUE(Context().indirectBuffers.empty());
}

TEST_F(Pm4Executor, IndirectBuffersKeepTheirNextPacketOnTheirContextsStack) {
  const uint32_t inner = kBuffers + 0x3000, outer = kBuffers + 0x4000;
  Stream innerStream;
  innerStream.Command(0x36, {1});
  Place(inner, innerStream.words);
  Stream outerStream;
  // The filler shifts the rest by one dword: the call ends at dword 4 and the last draw at dword
  // 6, which are the positions expected below.
  outerStream.Filler().Command(0x3F, {inner & 0x1FFFFFFF, innerStream.size()}).Command(0x36, {2});
  Place(outer, outerStream.words);

  // The stack is the context's: a context of its own sees its buffers, the test thread's none.
  DrawContext own;
  ExecuteIndirectBuffer(own, outer, outerStream.size());
  // A reference to the recorder's list, not a copy, so the size check after the empty buffer sees
  // any draw added since.
  const std::vector<std::vector<IndirectBufferEntry>>& stacks = Rec().stacks;
  ASSERT_EQ(stacks.size(), 2u);
  ASSERT_EQ(stacks[0].size(), 2u);
  EXPECT_EQ(stacks[0][0].next, outer + 4 * 4);  // after the inner buffer's packet
  EXPECT_EQ(stacks[0][1].next, inner + 4 * 2);
  EXPECT_EQ(stacks[0][1].end, inner + 4 * innerStream.size());
  ASSERT_EQ(stacks[1].size(), 1u);
  EXPECT_EQ(stacks[1][0].next, outer + 4 * 6);
  EXPECT_TRUE(own.indirectBuffers.empty());
  EXPECT_TRUE(Context().indirectBuffers.empty());

  // A size of 0 must run no packet and leave no entry on the stack, even though valid packets
  // still lie at that address.
  ExecuteIndirectBuffer(own, outer, 0);  // nothing runs
  EXPECT_EQ(stacks.size(), 2u);
  EXPECT_TRUE(own.indirectBuffers.empty());
}

TEST_F(Pm4Executor, IndirectBuffersThatReachThemselvesStopFourDeep) {
  // Each buffer draws, calls the next (which may be itself) and draws again.
  const uint32_t a = kBuffers, b = kBuffers + 0x1000;
  // The 7 is the length of the buffer built here: draw 2, call 3, draw 2 dwords. A change to these
  // packets has to change it too.
  auto calling = [](uint32_t first, uint32_t callee, uint32_t last) {
    return Stream()
        .Command(0x36, {first})
        .Command(0x3F, {callee & 0x1FFFFFFF, 7})
        .Command(0x36, {last});
  };
  // Four levels run and the fifth call is passed over, after which each level goes on with its
  // second draw. For a and b calling each other the way down is 1, 3, 1, 3 and the way back up is
  // 4, 2, 4, 2. Both cases end normally, so the loop in the buffers cannot hang the executor.
  const struct {
    const char* what;
    std::vector<uint32_t> a, b;
    Lines draws;
  } cases[] = {
      {"a buffer that calls itself", calling(1, a, 2).words, {},
       {"draw 1 0 0", "draw 1 0 0", "draw 1 0 0", "draw 1 0 0", "draw 2 0 0", "draw 2 0 0",
        "draw 2 0 0", "draw 2 0 0"}},
      {"two buffers that call each other", calling(1, b, 2).words, calling(3, a, 4).words,
       {"draw 1 0 0", "draw 3 0 0", "draw 1 0 0", "draw 3 0 0", "draw 4 0 0", "draw 2 0 0",
        "draw 4 0 0", "draw 2 0 0"}},
  };
  // Made once outside the loop, so it covers both cases. Each goes past the limit, yet the message
  // may appear a single time.
  LogWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetExecutorInputs();
    Place(a, c.a);
    Place(b, c.b);
    // The ring's packet calls the first buffer; the stream goes on after it.
    EXPECT_EQ(Execute(Cmd(0x37, {a & 0x1FFFFFFF, 7}), Cmd(0x36, {9})), 3u);
    // The 0x37 packet takes 3 dwords, so the next packet of the stream is at kPackets + 12. It
    // must still run after the skipped call below it.
    EXPECT_EQ(ExecutePacket(Context(), kPackets + 12), 2u);
    Lines expected = c.draws;
    expected.push_back("draw 9 0 0");
    EXPECT_EQ(Rec().calls, expected);
    ASSERT_EQ(Rec().stacks.size(), expected.size());
    EXPECT_EQ(Rec().stacks[3].size(), 4u);  // the deepest draw ran four buffers down
    EXPECT_TRUE(Context().indirectBuffers.empty());
  }
  // Said the first time only.
  EXPECT_EQ(watch.Messages("gpu: indirect buffer"),
            Lines{"gpu: indirect buffer at A0200000 (7 dwords) nested deeper than 4 buffers; "
                  "skipped"});
}

TEST_F(Pm4Executor, IndirectBufferCalledFourDeepFromOutsideIsSkippedToo) {
  Place(kBuffers, Stream().Command(0x36, {1}).words);
  DrawContext deep;
  // Builds a full stack by hand to test the limit where a buffer is entered, without nested
  // packets. The refused call must neither add nor remove an entry. With one entry popped, the
  // same buffer fits as the fourth and runs.
  deep.indirectBuffers.assign(4, IndirectBufferEntry{kPackets, kPackets, false});
  ExecuteIndirectBuffer(deep, kBuffers, 2);
  EXPECT_EQ(Rec().calls, Lines{});
  EXPECT_EQ(deep.indirectBuffers.size(), 4u);
  deep.indirectBuffers.pop_back();
  ExecuteIndirectBuffer(deep, kBuffers, 2);
  EXPECT_EQ(Rec().calls, Lines{"draw 1 0 0"});
}

// Runs the buffer at kBuffers (one draw, then filler) at a window offset on a surface, with
// the window scissor (left, top) and (right, bottom).
void RunBuffer(uint32_t windowOffset, uint32_t surface, uint32_t left, uint32_t top,
               uint32_t right, uint32_t bottom, uint32_t dwords = 2) {
  // The registers are written before the 0x37 packet because the executor looks at them when the
  // buffer starts. The two scissor words hold y in the upper half and x in the lower.
  WriteRegister(reg::kWindowOffset, windowOffset);
  WriteRegister(reg::kSurfaceInfo, surface);
  WriteRegister(reg::kWindowScissorTopLeft, (top << 16) | left);
  WriteRegister(reg::kWindowScissorBottomRight, (bottom << 16) | right);
  Execute(Cmd(0x37, {0x00200000, dwords}));
}

// A valid 0x64 ends the frame, after which the buffers seen so far are forgotten. It also records
// \"endframe\" and \"pace\", so tests clear the calls after it.
void NewFrame() { Execute(Cmd(0x64, {kSwap, 0})); }

// The draw is 2 dwords. The filler behind it lets the same address run with a size of 3 as well,
// still with a single draw.
void PlaceTileBuffer() { Place(kBuffers, Stream().Command(0x36, {0xD0}).Filler().words); }

TEST_F(Pm4Executor, BufferRunAgainAtAnotherWindowOffsetIsATileReplay) {
  PlaceTileBuffer();
  NewFrame();
  Rec().calls.clear();
  RunBuffer(0, 0x1234, 0, 0, 0x100, 0xA0);
  // The same buffer and surface as before, now at a window offset other than 0, so the filter is
  // asked with the scissor of the first run and the present one. 0xA0 and 0x140 appear as 160 and
  // 320. The question comes before the buffer's packets, so the draw already knows the answer.
  RunBuffer(0x00400000, 0x1234, 0, 0xA0, 0x100, 0x140);
  EXPECT_EQ(Rec().calls,
            (Lines{"draw D0 0 0", "tile 1234 (0 0 256 160) (0 160 256 320)", "draw D0 0 0"}));
  EXPECT_EQ(Rec().replayAtDraw, (std::vector<bool>{false, true}));
  // The replay flag holds only while the buffer runs and must be gone once it returns.
  EXPECT_FALSE(TileReplay(Context()));

  // The next frame starts with no buffer known.
  NewFrame();
  Rec().calls.clear();
  Rec().replayAtDraw.clear();
  RunBuffer(0x00400000, 0x1234, 0, 0xA0, 0x100, 0x140);
  // The buffer's first run in this frame was at an offset other than 0. This later run at offset 0
  // does not make up for that, so the third run is not a replay and the filter is not asked.
  RunBuffer(0, 0x1234, 0, 0, 0x100, 0xA0);
  RunBuffer(0x00400000, 0x1234, 0, 0xA0, 0x100, 0x140);
  EXPECT_EQ(Rec().calls, (Lines{"draw D0 0 0", "draw D0 0 0", "draw D0 0 0"}));
  EXPECT_EQ(Rec().replayAtDraw, (std::vector<bool>{false, false, false}));
}

TEST_F(Pm4Executor, TileReplayNeedsTheSameBufferAndSurfaceAndAFilterThatSaysSo) {
  // Each row after the first two breaks one condition, and then the filter must not even be asked.
  // `asked` and `replay` are separate because the filter can be asked and say no.
  const struct {
    const char* what;
    uint32_t firstOffset, firstSurface, secondOffset, secondSurface, secondDwords;
    bool workerRunning, answer;
    bool asked, replay;
  } cases[] = {
      {"the filter's answer", 0, 7, 0x400000, 7, 2, false, true, true, true},
      {"the filter says no", 0, 7, 0x400000, 7, 2, false, false, true, false},
      {"another surface", 0, 7, 0x400000, 8, 2, false, true, false, false},
      {"another buffer size", 0, 7, 0x400000, 7, 3, false, true, false, false},
      {"first run not at window offset 0", 0x200000, 7, 0x400000, 7, 2, false, true, false, false},
      {"second run at window offset 0", 0, 7, 0, 7, 2, false, true, false, false},
      {"draw worker running", 0, 7, 0x400000, 7, 2, true, true, false, false},
  };
  PlaceTileBuffer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts a frame in which no buffer is known; without it a row would be compared with the
    // buffer run of the row before.
    NewFrame();
    Rec().workerRunning = c.workerRunning;
    Rec().tileAnswer = c.answer;
    RunBuffer(c.firstOffset, c.firstSurface, 0, 0, 64, 64);
    Rec().calls.clear();
    Rec().replayAtDraw.clear();
    RunBuffer(c.secondOffset, c.secondSurface, 0, 64, 64, 128, c.secondDwords);
    // The question can only be the first call here, since the calls were cleared after the first
    // run and it precedes the draw.
    bool asked = !Rec().calls.empty() && Rec().calls.front().rfind("tile", 0) == 0;
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(Rec().replayAtDraw, std::vector<bool>{c.replay});
  }
}

TEST_F(Pm4Executor, IndirectBufferTraceShowsWindowAndSwaps) {
  // Fillers give the buffer content without a draw. The size word 0xFFF00002 must show as 2
  // dwords, and the address appears as the packet gave it, 0xE0200000, not as the view offset.
  Place(kBuffers, Stream().Filler().Filler().words);
  WriteRegister(reg::kWindowOffset, 0x00400000);
  WriteRegister(reg::kWindowScissorTopLeft, 0x10);
  WriteRegister(reg::kWindowScissorBottomRight, 0x00200040);
  // Switches apply to the whole process, so this one is turned off again right after the packet,
  // before anything is checked.
  SetSwitch("MOVRA_TRACE_IB", true);
  LogWatch watch;
  Execute(Cmd(0x37, {0xE0200000, 0xFFF00002}));
  SetSwitch("MOVRA_TRACE_IB", false);
  EXPECT_EQ(watch.Messages("ib:"),
            Lines{Text("ib: E0200000 2 dwords, window offset 00400000 scissor 00000010 00200040, "
                       "swaps %llu",
                       static_cast<unsigned long long>(SwapCount()))});
}

// ---- interrupts ----

TEST_F(Pm4Executor, InterruptOffAGuestThreadHandsOnWorkAndDeliversNothing) {
  // A delivery needs a guest thread's context. The shared test context has none, so the packet
  // still hands on its work but can deliver nothing.
  ASSERT_EQ(Context().guestContext, nullptr);
  LogWatch watch;
  EXPECT_EQ(Execute(Cmd(0x54, {0x21})), 2u);
  EXPECT_EQ(Rec().calls, (Lines{"flush", "waitworker"}));
  Execute(Cmd(0x54, {0x21}));
  // Said once per process.
  static int runs = 0;
  // The message comes once in a process, while a test may be repeated within the same process. The
  // counter expects one message on the first run and none on later ones.
  EXPECT_EQ(watch.Messages("gpu: interrupt packet").size(), runs++ == 0 ? 1u : 0u);
}

// ---- children: process-wide settings and one-time messages ----

// A memory write held behind fence 1, which the GPU reaches once the interrupt packet has
// begun, as it hands its work on ("late"), or only when the test says so ("held"); then an
// interrupt packet.
MOVRA_CHILD(FenceOrderAtInterrupt) {
  UseStandinMemory();
  // Static so that the hooks, which capture nothing, can reach them. `release` is atomic because
  // the thread blocked in waitFence need not be the one that sets it.
  static std::atomic<bool> release{false};
  // argv[0] is the first argument given to RunChild, not a program name.
  static bool late = std::string(argv[0]) == "late";
  CpDownstream down = DefaultDownstream();
  down.signalFence = [] { return uint64_t{1}; };
  down.waitDrawWorker = [] {
    if (late) release = true;
  };
  // Stands for a GPU that has not yet reached the fence: whoever waits on it stays here until
  // `release` is set, so the memory write behind it cannot land earlier.
  down.waitFence = [](uint64_t, void*) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  InstallDownstream(down);
  // The mere presence of a second argument turns the switch on. \"held\" needs it: there nothing
  // releases the fence during the interrupt packet, so with fence order on the packet would never
  // return.
  if (argc > 1) SetSwitch("MOVRA_NO_FENCE_ORDER", true);
  Execute(Cmd(0x3D, {0x00300002, 0x11223344}));
  Execute(Cmd(0x54, {0}));
  std::printf("after interrupt %08X\n", Big(kData));
  // The release must come before the drain, which waits for the held write to land. In the
  // \"late\" case the write has already landed and this changes nothing.
  release = true;
  DrainFenceWrites();
  std::printf("after drain %08X\n", Big(kData));
  std::fflush(stdout);
  return 0;
}

TEST(Pm4ExecutorProcess, InterruptWaitsForQueuedMemoryWritesUnlessFenceOrderIsOff) {
  const struct {
    std::vector<std::string> args;
    Lines out;
  } cases[] = {
      {{"late"}, {"after interrupt 11223344", "after drain 11223344"}},
      {{"held", "no-fence-order"}, {"after interrupt 00000000", "after drain 11223344"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A child gets a fresh process for settings that apply process-wide. The variables given as
    // nullopt are left unset, so values in the tester's own environment do not change the result.
    movratest::ChildResult child = movratest::RunChild(
        "FenceOrderAtInterrupt", c.args,
        {{"MOVRA_EARLY_FENCES", std::nullopt}, {"MOVRA_NO_FENCE_ORDER", std::nullopt}});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(movratest::Lines(child.out), c.out);
  }
}

constexpr uint32_t kInterruptRoutine = 0x82002000;

struct InterruptRun {
  // The guest thread sets this last, after filling the other fields, and the main thread reads
  // them only once it has seen it true. It is the one atomic field, so that order has to be kept.
  std::atomic<bool> done{false};
  std::thread::id executor;
  Lines deliveries;
};

InterruptRun& Interrupts() {
  static InterruptRun run;
  return run;
}

MOVRA_CHILD(InterruptOrder) {
  InstallHostCallbacks(jovstandin::Dispatcher(), jovstandin::Kernel());
  UseStandinMemory();
  jovstandin::SetGuestRoutine(
      kInterruptRoutine, [](jov::runtime::PPCContext&, const uint64_t* args, size_t count) {
        // The byte at 0x10C of the current thread block gives the processor number the routine
        // sees. Without a block 0xFF is reported, which cannot be mistaken for an expected
        // processor.
        uint32_t block = CurrentThreadBlock();
        unsigned processor = block ? *GuestPointer(block + 0x10C) : 0xFFu;
        bool sameThread = std::this_thread::get_id() == Interrupts().executor;
        // Missing arguments are printed as source 99 and data 0 instead of being read, so a wrong
        // argument count fails the text comparison in the parent.
        Interrupts().deliveries.push_back(
            Text("source %llu data %llX processor %u%s",
                 static_cast<unsigned long long>(count > 0 ? args[0] : 99),
                 static_cast<unsigned long long>(count > 1 ? args[1] : 0), processor,
                 sameThread ? "" : " on another thread"));
      });
  SetInterruptTarget(kInterruptRoutine, 0xCAFE);
  CreateGuestThread("pm4 interrupt test", [](jov::runtime::PPCContext& guest) {
    // Recorded before the packet runs, since the routine compares its own thread with this one
    // during delivery.
    Interrupts().executor = std::this_thread::get_id();
    // A context of its own that carries the guest context, which is what lets the interrupt packet
    // deliver. The shared one from Context() is left alone.
    DrawContext context;
    context.guestContext = &guest;
    Execute(Cmd(0x54, {0x21}), {}, context);
    Interrupts().done = true;
  });
  // Waits at most 500 times 10 ms, about 5 seconds, so a guest thread that hangs ends in exit code
  // 2 and fails the parent's check instead of blocking the test run.
  for (int i = 0; i < 500 && !Interrupts().done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Interrupts().done) return 2;
  for (const std::string& line : Interrupts().deliveries) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

TEST(Pm4ExecutorProcess, InterruptPacketDeliversToEachProcessorInOrderOnItsThread) {
  movratest::ChildResult child = movratest::RunChild("InterruptOrder");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // The packet's word is a bit for each processor: 0x21 is binary 100001, so bits 0 and 5 give one
  // delivery each, the lower processor first.
  EXPECT_EQ(movratest::Lines(child.out),
            (Lines{"source 1 data CAFE processor 0", "source 1 data CAFE processor 5"}));
}

MOVRA_CHILD(GiveUpTwice) {
  UseStandinMemory();
  movratest::FakeClock clock;
  Place(kPolled, {0});
  // Two identical waits on a word that stays 0. Both must last the full time, while the message is
  // expected once; a separate process makes sure no earlier wait has used it up.
  for (int i = 0; i < 2; ++i) {
    int64_t start = movratest::FakeClock::Now();
    Execute(Cmd(0x3C, {0x13, 0x00400002, 1, 0xFFFFFFFF}));
    std::printf("%u\n", Elapsed(start));
  }
  std::fflush(stdout);
  return 0;
}

TEST(Pm4ExecutorProcess, UnsatisfiedWaitGivesUpAfterTwoSecondsAndSaysSoOnce) {
  movratest::ChildResult child = movratest::RunChild("GiveUpTwice");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(movratest::Lines(child.out), (Lines{"2001", "2001"}));
  EXPECT_EQ(MessagesWithPrefix(child.err, "gpu: WAIT_REG_MEM"),
            Lines{"gpu: WAIT_REG_MEM on 00400002 never satisfied; continuing"});
}

MOVRA_CHILD(Backoff) {
  UseStandinMemory();
  ObservedClock clock;
  int64_t start = movratest::FakeClock::Now();
  // Function 0 never holds, so the wait goes through its phases up to the limit. The line printed
  // gives the phases, the pauses, the milliseconds until the first sleep and the milliseconds in
  // all.
  Execute(Cmd(0x3C, {0, 0x100, 0, 0}));
  const ObservedClock::Counts& seen = ObservedClock::Seen();
  std::printf("%s %llu %lld %u\n", seen.phases.c_str(),
              static_cast<unsigned long long>(seen.pauses),
              static_cast<long long>((seen.firstSleepAt - start) / 1000000), Elapsed(start));
  std::fflush(stdout);
  return 0;
}

TEST(Pm4ExecutorProcess, WaitSpinsThenYieldsForTheSpinTimeThenSleeps) {
  // The 200 pauses come first whatever the setting. MOVRA_CP_SPIN_MS then sets how long the wait
  // yields before it starts to sleep, 100 ms when unset. With 0 the yield phase is left out, and Y
  // is missing from the phases.
  const struct {
    std::optional<std::string> spinMs;
    const char* expected;  // phases, pauses, ms until the first sleep, ms waited
  } cases[] = {
      {std::nullopt, "PYS 200 100 2001"},
      {"5", "PYS 200 5 2001"},
      {"0", "PS 200 0 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spinMs.value_or("unset"));
    movratest::ChildResult child =
        movratest::RunChild("Backoff", {}, {{"MOVRA_CP_SPIN_MS", c.spinMs}});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(movratest::Lines(child.out), Lines{c.expected});
  }
}

// A wait whose target takes `value` after its first 1 ms sleep (about 101 ms into it), or one
// that never ends.
void ReleasedWait(uint32_t info, uint32_t target, uint32_t reference, uint32_t value) {
  // Static because the callback captures nothing. Each call overwrites them before its wait
  // begins.
  static uint32_t releasedTarget, releasedValue;
  static bool releasedMemory;
  releasedTarget = target;
  releasedValue = value;
  // Bit 4 of the info word says whether the target is memory, the same bit the executor goes by,
  // so the value is released where the wait is looking.
  releasedMemory = info & 0x10;
  // The callback acts on sleep number 1. The count must restart for each wait, or from the second
  // one on the value would never be released.
  ObservedClock::Seen().sleeps = 0;
  ObservedClock::Seen().afterSleep = [](uint64_t sleeps) {
    if (sleeps != 1) return;
    if (releasedMemory)
      WriteGuestWord(releasedTarget, releasedValue);
    else
      StoreRegister(releasedTarget, releasedValue);
  };
  Execute(Cmd(0x3C, {info, target, reference, 0xFFFFFFFF}));
}

void EndlessWait(uint32_t info, uint32_t target, uint32_t reference) {
  // Takes away the callback the last ReleasedWait left behind, so nothing changes the target
  // during this wait.
  ObservedClock::Seen().afterSleep = nullptr;
  Execute(Cmd(0x3C, {info, target, reference, 0xFFFFFFFF}));
}

MOVRA_CHILD(WaitStatistics) {
  UseStandinMemory();
  ObservedClock clock;
  // The targets are deliberately waited on out of order, to show that the report sorts them. Three
  // waits of about 101 ms and one of 2001 ms pass the two-second reporting interval, so the first
  // report falls at the end of the endless wait.
  ReleasedWait(3, 0x300, 1, 1);
  ReleasedWait(0x13, 0x00400002, 1, 1);
  Execute(Cmd(0x3C, {1, 0x310, 1, 0xFFFFFFFF}));  // holds at once: too short to report
  ReleasedWait(3, 0x100, 1, 1);
  Execute(Cmd(0x3C, {7, 0x330, 0, 0}));
  EndlessWait(4, 0x320, 0);
  LogPrintf("test: between reports");
  Execute(Cmd(0x3C, {2, 0x340, 1, 0xFFFFFFFF}));
  // 0 is not greater than 0, so the wait starts unsatisfied, and the 1 released after the first
  // sleep ends it.
  ReleasedWait(6, 0x350, 0, 1);
  // The earlier memory wait left 1 in the polled word. Function 5 against 0xFFFFFFFF cannot hold
  // for 0, so the next wait runs to its limit and brings on the second report.
  Place(kPolled, {0});
  EndlessWait(0x15, 0x00400002, 0xFFFFFFFF);
  return 0;
}

TEST(Pm4ExecutorProcess, PerfSwitchReportsLongWaitsEveryTwoSecondsInTargetOrder) {
  movratest::ChildResult child = movratest::RunChild(
      "WaitStatistics", {}, {{"MOVRA_PERF", "1"}, {"MOVRA_CP_SPIN_MS", std::nullopt}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  Lines said;
  for (const std::string& line : movratest::Lines(child.err)) {
    std::string message = Message(line);
    // The marker line is kept among the report lines, so the comparison also shows which waits
    // fall into which report.
    if (message.rfind("perf: CP", 0) == 0 || message == "test: between reports")
      said.push_back(message);
  }
  // Lines go by function number, then registers before memory, then target. Waits that held at
  // once do not appear, and the second report starts afresh: the 101 ms on memory from the first
  // is not shown or added again.
  EXPECT_EQ(said, (Lines{
                      "perf: CP waited 101 ms on reg 00000100 (fn 3)",
                      "perf: CP waited 101 ms on reg 00000300 (fn 3)",
                      "perf: CP waited 101 ms on mem 00400002 (fn 3)",
                      "perf: CP waited 2001 ms on reg 00000320 (fn 4)",
                      "test: between reports",
                      "perf: CP waited 2001 ms on mem 00400002 (fn 5)",
                      "perf: CP waited 101 ms on reg 00000350 (fn 6)",
                  }));
}

// Words just past a short packet, which traces must not show as its own.
const std::vector<uint32_t> kNeighbours = {0x1111, 0x2222, 0x3333};

MOVRA_CHILD(LoadTimeTraces) {
  UseStandinMemory();
  ObservedClock clock;
  // A single filler packet, with the pauses printed before others run, because the slowdown adds
  // its pauses to each packet and later ones would raise the number.
  Execute(Stream().Filler().words);
  std::printf("pauses %llu\n", static_cast<unsigned long long>(ObservedClock::Seen().pauses));
  std::fflush(stdout);
  Execute(Cmd(0x22, {0, 0xC0DE}), kNeighbours);
  Execute(Cmd(0x10, {5}), kNeighbours);
  // At load mask and select are all ones, which the predication trace still lists.
  Execute(Cmd(0x36, {1}, true), kNeighbours);
  // Mask and select are now 0x00000000FFFFFFFF, and the packet that follows is not listed by the
  // predication trace, so it does not use up one of its two lines.
  SetPredication(0xFFFFFFFF, 0xFFFFFFFF);
  Execute(Cmd(0x36, {2}, true), kNeighbours);
  SetPredication(0xFF00, 0x00FF);
  Execute(Cmd(0x27, {3, 4}, true), kNeighbours);
  // The same skipped packet again. By now MOVRA_TRACE_PRED_MAX = 2 is reached by the first 0x36
  // and the first 0x27, so this one must not be listed.
  Execute(Cmd(0x27, {3, 4}, true), kNeighbours);
  SetPredication(0xFF00, 0x0100);
  Execute(Cmd(0x2D, {0x00010002, 7}, true), kNeighbours);
  return 0;
}

TEST(Pm4ExecutorProcess, TracesAndSlowdownFollowTheEnvironmentAtLoad) {
  movratest::ChildResult child = movratest::RunChild(
      "LoadTimeTraces", {},
      {{"MOVRA_GPUTRACE", "1"}, {"MOVRA_GPUSLOW", "3"}, {"MOVRA_TRACE_PRED", "1"},
       {"MOVRA_TRACE_PRED_MAX", "2"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(movratest::Lines(child.out), Lines{"pauses 3"});
  // The set-constant line still appears after the two-line limit, so it is not counted against it.
  // It shows places for three values, but the packet holds one: the other two print as 0, not as
  // the neighbours 0x1111 and 0x2222.
  EXPECT_EQ(MessagesWithPrefix(child.err, "pred:"),
            (Lines{
                "pred: op 36 mask FFFFFFFFFFFFFFFF select FFFFFFFFFFFFFFFF -> run",
                "pred: op 27 mask 000000000000FF00 select 00000000000000FF -> skip",
                "pred: set constant 00010002: 00000007 00000000 00000000 (count 2)",
            }));
  Lines traced = MessagesWithPrefix(child.err, "gpu: A0100000 op ");
  EXPECT_EQ(traced.front(), "gpu: A0100000 op 22 count 2: 00000000 0000C0DE 00000000 00000000");
  // The packets of SetPredication are traced as well, so the list is searched for what must and
  // must not be there instead of being compared as a whole.
  for (const std::string& line : traced) {
    EXPECT_EQ(line.find(" op 10 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" op 27 "), std::string::npos) << line;  // predicated off
  }
  for (const char* line : {"gpu: A0100000 op 36 count 1: 00000001 00000000 00000000 00000000",
                           "gpu: A0100000 op 2D count 2: 00010002 00000007 00000000 00000000"})
    EXPECT_NE(std::find(traced.begin(), traced.end(), line), traced.end()) << line;
}

// Runs the same child with the variables unset, which shows that the output and the pauses above
// come from the environment and not from the packets.
TEST(Pm4ExecutorProcess, NoTracesOrSlowdownWithoutTheEnvironment) {
  movratest::ChildResult child = movratest::RunChild(
      "LoadTimeTraces", {},
      {{"MOVRA_GPUTRACE", std::nullopt}, {"MOVRA_GPUSLOW", std::nullopt},
       {"MOVRA_TRACE_PRED", std::nullopt}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(movratest::Lines(child.out), Lines{"pauses 0"});
  EXPECT_EQ(MessagesWithPrefix(child.err, "pred:"), Lines{});
  EXPECT_EQ(MessagesWithPrefix(child.err, "gpu: A0100000"), Lines{});
}

}  // namespace
}  // namespace quab2gpu
