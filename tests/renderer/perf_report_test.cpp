// The performance report's window on a fake clock: a report closes the first frame end at least
// a second after the window opened, with the window's averages; slow frames have their own line
// and host hook. Each case runs in a child, whose log the parent reads.
#include "renderer/perf_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/command_recorder.h"
#include "renderer/renderer_globals.h"
#include "renderer/resource_counts.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"

namespace {

using namespace quab2gpu;
using movratest::ChildResult;
using movratest::FakeClock;
using movratest::Lines;
using movratest::MessagesWithPrefix;
using movratest::RunChild;

void Frames(DrawContext& context, uint64_t& frame, int count, int64_t ms) {
  for (int i = 0; i < count; ++i) {
    FakeClock::Advance(ms * 1'000'000);
    SwapFrame(context, ++frame, 0x1F000000);
  }
}

// Frames of 90 ms for 0.9 s, one of 100 ms, then ten of 100 ms; "mark:" lines say where the
// report may come.
MOVRA_CHILD(report_window) {
  FakeClock clock;
  SetSwitch("MOVRA_PERF", true);
  InstallHost(Host{.onSlowFrame = [](double ms) { LogPrintf("mark: slow frame hook %.1f", ms); }});
  RendererGlobalValues().reportWindowStart = FakeClock::Now();
  DrawContext context;
  uint64_t frame = 0;
  Frames(context, frame, 10, 90);
  LogPrintf("mark: ten frames in 0.9 s");
  CountResourceCreated("buffer");
  CountResourceCreated("texture");
  CountResourceCreated("buffer");
  Frames(context, frame, 1, 100);
  LogPrintf("mark: eleventh frame");
  Frames(context, frame, 9, 100);
  LogPrintf("mark: nine more");
  Frames(context, frame, 1, 100);
  LogPrintf("mark: the next second");
  WaitLogDrained();
  return 0;
}

std::vector<std::string> ReportAndMarks(const ChildResult& result) {
  std::vector<std::string> kept;
  for (const std::string& line : Lines(result.err)) {
    const std::string message = movratest::Message(line);
    if (message.rfind("mark:", 0) == 0 || message.find(" fps, ") != std::string::npos ||
        message.rfind("perf:   cpu", 0) == 0 || message.rfind("perf:   resources", 0) == 0 ||
        message.rfind("perf: slow frame", 0) == 0)
      kept.push_back(message);
  }
  return kept;
}

TEST(PerfReport, WindowClosesAtTheFirstFrameEndASecondLater) {
  const ChildResult result =
      RunChild("report_window", {}, {{"MOVRA_SLOW_MS", "95"}, {"MOVRA_PERF", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string slowTail =
      " (worst draw 0.0; shaders 0.0 indices 0.0 pipeline 0.0 constants 0.0 textures 0.0 submit "
      "0.0), waited 0.0 ms on 0 builds, 0 pipelines started, ";
  std::vector<std::string> expected = {
      "mark: ten frames in 0.9 s",
      "mark: slow frame hook 102.0",
      "perf: slow frame 11: 100.0 ms | draw 0.0 ms" + slowTail + "3 resources created",
      "perf: 11.0 fps, 90.91 ms/frame | renderer draw 0.00 ms, swap 0.00 ms per frame | 0 "
      "draws/frame",
      "perf:   cpu | slowest frame 100.0 ms, 10 over 20 ms",
      "perf:   resources created this second: buffer:2 texture:1",
      "mark: eleventh frame",
  };
  for (int i = 12; i <= 20; ++i) {
    expected.push_back("mark: slow frame hook 102.0");
    expected.push_back("perf: slow frame " + std::to_string(i) + ": 100.0 ms | draw 0.0 ms" +
                       slowTail + "0 resources created");
  }
  expected.push_back("mark: nine more");
  expected.push_back("mark: slow frame hook 102.0");
  expected.push_back("perf: slow frame 21: 100.0 ms | draw 0.0 ms" + slowTail +
                     "0 resources created");
  expected.push_back(
      "perf: 10.0 fps, 100.00 ms/frame | renderer draw 0.00 ms, swap 0.00 ms per frame | 0 "
      "draws/frame");
  expected.push_back("perf:   cpu | slowest frame 100.0 ms, 10 over 20 ms");
  expected.push_back("mark: the next second");
  EXPECT_EQ(ReportAndMarks(result), expected) << result.err;
}

// The switch off: the window still closes, but nothing is logged.
MOVRA_CHILD(report_off) {
  FakeClock clock;
  RendererGlobalValues().reportWindowStart = FakeClock::Now();
  DrawContext context;
  uint64_t frame = 0;
  Frames(context, frame, 30, 100);
  WaitLogDrained();
  return 0;
}

TEST(PerfReport, NothingIsLoggedWhileTheSwitchIsOff) {
  const ChildResult result = RunChild("report_off", {}, {{"MOVRA_PERF", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(MessagesWithPrefix(Lines(result.err), "perf:").empty()) << result.err;
}

// Ten frames in a second, recording 15 one-barrier records and 5 draws: the draws, fewer than
// one a frame, are left out of the per-frame text but cleared all the same.
MOVRA_CHILD(report_ops) {
  FakeClock clock;
  movratest::CallLog log;
  movratest::MockCommandList list(log, "list");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  RendererGlobalValues().reportWindowStart = FakeClock::Now();
  DrawContext context;
  uint64_t frame = 0;
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  for (int i = 0; i < 15; ++i) recorder.ResourceBarrier(1, &barrier);
  for (int i = 0; i < 5; ++i) recorder.DrawInstanced(3, 1, 0, 0);
  Frames(context, frame, 10, 100);
  for (int i = 0; i < 5; ++i) recorder.DrawInstanced(3, 1, 0, 0);
  Frames(context, frame, 10, 100);
  WaitLogDrained();
  return 0;
}

TEST(PerfReport, OpsUsedLessThanOnceAFrameAreLeftOutButCleared) {
  const ChildResult result =
      RunChild("report_ops", {}, {{"MOVRA_PERF", "1"}, {"MOVRA_SLOW_MS", "1000"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "perf:   recorded"),
            (std::vector<std::string>{"perf:   recorded per frame: barrier 1 | 1 barriers",
                                      "perf:   recorded per frame: | 0 barriers"}))
      << result.err;
}

}  // namespace
