// The ZPD event packet's sample records: which records ask for a result, the renderer's query
// entries it calls (played by a stand-in that logs them and answers as told), what it writes
// back into guest memory, and the switches that fake or trace the reports.
#include "command_processor/occlusion_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/renderer_entries.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "jovruntime/standin.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kRecordPhysical = 0x01240000;  // in the stand-in's committed window
constexpr uint32_t kRecordOffset = 0xA0000000 | kRecordPhysical;
constexpr uint8_t kMarker[4] = {0xFF, 0xFF, 0xFE, 0xED};

struct Queries {
  std::vector<std::string> calls;
  bool answers = true;
  uint32_t passed = 37;
  uint32_t covered = 80;
  bool workerRunning = false;
};
Queries& TheQueries() {
  static Queries* queries = new Queries;
  return *queries;
}

using Record = std::array<uint8_t, 32>;

Record Begin() {
  Record r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x11 + i);
  return r;
}
Record EndAt(size_t first, size_t second) {
  Record r = Begin();
  std::memcpy(r.data() + first, kMarker, 4);
  std::memcpy(r.data() + second, kMarker, 4);
  return r;
}

uint32_t WordAt(const Record& r, size_t byte) {
  uint32_t value;
  std::memcpy(&value, r.data() + byte, 4);
  return value;
}

class OcclusionPackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    InstallRenderer(RendererEntries{
        .startOcclusionQuery = [](DrawContext&) { TheQueries().calls.push_back("start"); },
        .reserveOcclusionQuery =
            [](DrawContext&) {
              TheQueries().calls.push_back("reserve");
              return 0u;
            },
        .readOcclusionQuery =
            [](DrawContext&, uint32_t* passed, uint32_t* covered, uint32_t kind) {
              Queries& q = TheQueries();
              char text[32];
              std::snprintf(text, sizeof text, "read %08X", kind);
              q.calls.push_back(text);
              if (!q.answers) return false;
              *passed = q.passed;
              *covered = q.covered;
              return true;
            },
    });
    CpDownstream down;
    down.drawWorkerRunning = [] { return TheQueries().workerRunning; };
    InstallDownstream(down);
  }
  static void TearDownTestSuite() {
    InstallRenderer(DefaultRenderer());
    InstallDownstream(DefaultDownstream());
  }

  void SetUp() override {
    TheQueries() = Queries{};
    ResetOcclusionPacketsForTest();
    registers_.assign(0x8000, 0);
    // The record's address as the guest writes it: with the view's high bits and endian bits.
    registers_[kRegZpdRecord] = __builtin_bswap32(0xC0000000u | kRecordPhysical | 2);
    context_.registerFile = registers_.data();
  }

  Record Play(const Record& record) {
    std::memcpy(jovstandin::GuestPointer(kRecordOffset), record.data(), record.size());
    HandleZpdEvent(context_);
    Record out;
    std::memcpy(out.data(), jovstandin::GuestPointer(kRecordOffset), out.size());
    return out;
  }

  std::vector<uint32_t> registers_;
  DrawContext context_;
};

TEST(ZpdRecord, WhichRecordsAskForAResult) {
  struct Case {
    const char* name;
    Record record;
    bool end;
  };
  Record onlySixteen = Begin();
  std::memcpy(onlySixteen.data() + 16, kMarker, 4);
  const Case cases[] = {
      {"markers at 16 and 20", EndAt(16, 20), true},
      {"markers at 8 and 12", EndAt(8, 12), true},
      {"a marker at 16 only", onlySixteen, false},
      {"markers at 12 and 16", EndAt(12, 16), false},
      {"no marker", Begin(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEndRecord(c.record.data()), c.end) << c.name;
}

// A begin record starts a host query and is zeroed; an end record reads it under the record's
// address and gets total samples at byte 0 and passed samples at byte 16; a query the renderer
// cannot answer reports 1000 of 1000.
TEST_F(OcclusionPackets, BeginsAndEndsHostQueriesAndWritesTheCountsBack) {
  EXPECT_EQ(Play(Begin()), Record{});
  Record answered = Play(EndAt(16, 20));
  EXPECT_EQ(WordAt(answered, 0), 80u);
  EXPECT_EQ(WordAt(answered, 16), 37u);
  answered[0] = answered[16] = 0;
  EXPECT_EQ(answered, Record{}) << "every other byte is zeroed";
  EXPECT_EQ(TheQueries().calls, (std::vector<std::string>{"start", "read A1240000"}));

  TheQueries().answers = false;
  Play(Begin());
  const Record unanswered = Play(EndAt(8, 12));
  EXPECT_EQ(WordAt(unanswered, 0), 1000u);
  EXPECT_EQ(WordAt(unanswered, 16), 1000u);
}

// Without host queries (the draw worker runs, or MOVRA_FAKE_OCCLUSION) nothing reaches the
// renderer and every answer is 1000 of 1000; MOVRA_FAKE_OCCLUSION_ANSWER still runs the queries
// but reports 1000 of 1000.
TEST_F(OcclusionPackets, FakedReports) {
  struct Case {
    const char* name;
    bool worker;
    const char* fakeSwitch;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"draw worker", true, nullptr, {}},
      {"MOVRA_FAKE_OCCLUSION", false, "MOVRA_FAKE_OCCLUSION", {}},
      {"MOVRA_FAKE_OCCLUSION_ANSWER", false, "MOVRA_FAKE_OCCLUSION_ANSWER",
       {"start", "read A1240000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TheQueries() = Queries{};
    TheQueries().workerRunning = c.worker;
    if (c.fakeSwitch != nullptr) SetSwitch(c.fakeSwitch, true);
    Play(Begin());
    Record out = Play(EndAt(16, 20));
    if (c.fakeSwitch != nullptr) SetSwitch(c.fakeSwitch, false);
    EXPECT_EQ(TheQueries().calls, c.calls);
    EXPECT_EQ(WordAt(out, 0), 1000u);
    EXPECT_EQ(WordAt(out, 16), 1000u);
    out[0] = out[1] = out[2] = out[3] = 0;
    out[16] = out[17] = out[18] = out[19] = 0;
    EXPECT_EQ(out, Record{});
  }
}

// MOVRA_TRACE_ZPD shows the first 12 packets' records; MOVRA_TRACE_ZPD_RESULTS the first 40
// answers, counted again from 0 once it is off at an end packet.
TEST_F(OcclusionPackets, TracesAreBounded) {
  const size_t mark = movratest::LogMark();
  SetSwitch("MOVRA_TRACE_ZPD", true);
  for (int i = 0; i < 13; ++i) Play(i % 2 == 0 ? Begin() : EndAt(16, 20));
  SetSwitch("MOVRA_TRACE_ZPD", false);
  const std::vector<std::string> packets = movratest::LinesSince(mark, "zpd: ");
  ASSERT_EQ(packets.size(), 12u);
  EXPECT_EQ(packets[0], "zpd: 14131211 18171615 1C1B1A19 201F1E1D 24232221 28272625 2C2B2A29 "
                        "302F2E2D");
  EXPECT_EQ(packets[1], "zpd: 14131211 18171615 1C1B1A19 201F1E1D EDFEFFFF EDFEFFFF 2C2B2A29 "
                        "302F2E2D (end)");

  SetSwitch("MOVRA_TRACE_ZPD_RESULTS", true);
  for (int i = 0; i < 41; ++i) Play(EndAt(16, 20));
  EXPECT_EQ(movratest::LinesSince(mark, "zpd result: ").size(), 40u);
  SetSwitch("MOVRA_TRACE_ZPD_RESULTS", false);
  Play(EndAt(16, 20));
  SetSwitch("MOVRA_TRACE_ZPD_RESULTS", true);
  Play(EndAt(16, 20));
  SetSwitch("MOVRA_TRACE_ZPD_RESULTS", false);
  const std::vector<std::string> results = movratest::LinesSince(mark, "zpd result: ");
  ASSERT_EQ(results.size(), 41u);
  EXPECT_EQ(results.back(), "zpd result: zpass 37 total 80");
}

}  // namespace
}  // namespace quab2gpu
