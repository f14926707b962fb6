// The debug server's shader and capture commands over a loopback client: the override commands
// with a stand-in shader service and their waits on the test's frame ends and clock; hlsl with
// accepted and refused paths; drawstats over one frame and after 2 s without one; rdcapture with
// the stand-in debugger library loaded and without it; capture arming the draw trace.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug_protocol/shader_commands.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_shaders.h"
#include "diagnostics/debug_state.h"
#include "diagnostics/debug_test_client.h"
#include "platform/address_wait.h"
#include "platform/clock.h"
#include "renderer/draw_path.h"
#include "renderer/frame_counters.h"
#include "support/temp_files.h"

namespace quab2gpu {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint64_t kAliasBits = 0xA11A500000000000ull;

std::atomic<int64_t>& FakeNow() {
  static std::atomic<int64_t> now{1000 * kMs};
  return now;
}

// What the stand-in shader service was asked and how it answers.
struct ServiceRecord {
  std::mutex lock;
  std::vector<std::pair<uint64_t, std::string>> overrides;  // (hash, text) per registration
  std::vector<uint64_t> inUseAsked;
  int inUseAnsweredTrue = 0;
  std::atomic<bool> inUse{false};
  std::atomic<int> traceArmed{0};
};
ServiceRecord& Record() {
  static ServiceRecord* record = new ServiceRecord;
  return *record;
}

DebugShaderService FakeService() {
  return DebugShaderService{
      .setShaderOverride =
          [](uint64_t hash, const std::string& text) -> uint64_t {
        std::lock_guard<std::mutex> hold(Record().lock);
        Record().overrides.emplace_back(hash, text);
        return text.empty() ? 0 : hash ^ kAliasBits;
      },
      .isShaderInUse =
          [](uint64_t alias) {
            std::lock_guard<std::mutex> hold(Record().lock);
            Record().inUseAsked.push_back(alias);
            const bool inUse = Record().inUse.load();
            Record().inUseAnsweredTrue += inUse ? 1 : 0;
            return inUse;
          },
      .getShaderSource =
          [](uint64_t hash) -> std::string {
        return hash == 0xABC ? "float4 main() : SV_Target { return 1; }\n" : "";
      },
      .armDrawTrace = [] { Record().traceArmed.fetch_add(1); },
  };
}

// Every case runs in a process of its own, in a fresh working folder, on the test's clock.
class DebugShaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ClockHooks hooks = SystemClock();
    hooks.nowNs = [] { return FakeNow().load(); };
    hooks.sleepMs = [](uint32_t ms) { FakeNow().fetch_add(ms == 0 ? 1 : int64_t{ms} * kMs); };
    InstallClock(hooks);
    InstallDebugShaderService(FakeService());
    work_.emplace("debug_shaders");
    ASSERT_NE(ServerPort(), 0);
  }
  void TearDown() override {
    work_.reset();
    InstallDebugShaderService(SystemDebugShaderService());
  }

  static uint64_t Waits() { return DebugState().signalWaits.load(); }
  // Returns once a command has begun a wait on the frame signal after `before` was read.
  static void AwaitWait(uint64_t before) {
    for (uint64_t now = Waits(); now <= before; now = Waits())
      WaitWhileEqual(DebugState().signalWaits, now);
  }
  static void Frame() {
    FakeNow().fetch_add(16 * kMs);
    DebugOnFrame(++frame_);
  }
  // Sends `line` (nothing when empty: the command was sent before) and plays a frame end each time the command begins a wait, until its reply has
  // come; the reply, and in *frames how many frame ends it took. (A wait that runs out of real
  // time on the test's still clock begins again and gets a frame end too, so *frames is a lower
  // bound of what the command waited for.)
  static std::string ReplyAfterFrames(Client& client, const std::string& line, int* frames) {
    std::atomic<uint64_t> done{0};
    std::string reply;
    uint64_t waits = Waits();
    if (!line.empty()) client.Send(line + "\n");
    std::thread reader([&] {
      reply = client.Line();
      done.store(1);
    });
    *frames = 0;
    while (done.load() == 0) {
      const uint64_t now = Waits();
      if (now > waits) {
        waits = now;
        Frame();
        ++*frames;
      } else {
        WaitWhileEqualFor(DebugState().signalWaits, now, 20);
      }
    }
    reader.join();
    return reply;
  }
  // Plays frame ends as above until the service has been asked `asks` times whether the
  // alias is in use.
  static void FramesUntilAsked(size_t asks) {
    uint64_t waits = Waits();
    while (Asked() < asks) {
      const uint64_t now = Waits();
      if (now > waits) {
        waits = now;
        Frame();
      } else {
        WaitWhileEqualFor(DebugState().signalWaits, now, 20);
      }
    }
  }
  static size_t Asked() {
    std::lock_guard<std::mutex> hold(Record().lock);
    return Record().inUseAsked.size();
  }
  // Moves the clock past a waiting command's deadline and wakes it.
  static void RunOut(int64_t ns) {
    {
      std::lock_guard<std::mutex> hold(DebugState().lock);
      FakeNow().fetch_add(ns);
    }
    DebugState().frameSignal.fetch_add(1);
    WakeAllWaiters(DebugState().frameSignal);
  }

  static inline uint64_t frame_ = 0;
  std::optional<movratest::ScopedWorkingFolder> work_;
};

std::string Alias(uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash ^ kAliasBits));
  return text;
}

// ---------------------------------------------------------------------------------------------
// ps and vs

TEST_F(DebugShaders, OverrideWithoutAReadableHashIsRefused) {
  Client client;
  const std::string usage = "{\"ok\":false,\"error\":\"ps HASH [EXPR | tint R,G,B]\"}";
  for (const char* line : {"ps", "ps zz", "vs", "VS zz tint 1,0,0", "ps 0 x", "ps 0x0",
                           "ps 1ffffffffffffffff x"}) {
    client.Send(std::string(line) + "\n");
    EXPECT_EQ(client.Line(), usage) << line;
  }
  std::lock_guard<std::mutex> hold(Record().lock);
  EXPECT_TRUE(Record().overrides.empty());
}

TEST_F(DebugShaders, RemovingAnOverrideAnswersAfterThreeFrames) {
  Client client;
  int frames = 0;
  EXPECT_EQ(ReplyAfterFrames(client, "ps 00c0ffee", &frames),
            "{\"ok\":true,\"alias\":\"0000000000000000\",\"ready\":true}");
  EXPECT_GE(frames, 3);
  std::lock_guard<std::mutex> hold(Record().lock);
  ASSERT_EQ(Record().overrides.size(), 1u);
  EXPECT_EQ(Record().overrides[0], std::make_pair(uint64_t{0xC0FFEE}, std::string()));
  EXPECT_TRUE(Record().inUseAsked.empty());
}

TEST_F(DebugShaders, OverrideTextsPerStage) {
  struct Case {
    const char* line;
    uint64_t hash;
    const char* text;
  } cases[] = {
      {"ps 12 tint 1,0,0", 0x12, "float4(1,0,0, 1)"},
      {"vs 12 tint 1,0,0", 0x12, "tint 1,0,0"},
      {"PS 0xAB   r0.x * 2  ", 0xAB, "r0.x * 2  "},
      {"ps 00ff @oC[0] =|oC[0].g = 0;", 0xFF, "@oC[0] =|oC[0].g = 0;"},
      {"ps 7g tintx", 0x7, "tintx"},
  };
  Record().inUse.store(true);
  Client client;
  for (const Case& c : cases) {
    int frames = 0;
    EXPECT_EQ(ReplyAfterFrames(client, c.line, &frames),
              "{\"ok\":true,\"alias\":\"" + Alias(c.hash) + "\",\"ready\":true}")
        << c.line;
    // One frame to look at the alias, three more once it is drawn.
    EXPECT_GE(frames, 4) << c.line;
    std::lock_guard<std::mutex> hold(Record().lock);
    ASSERT_FALSE(Record().overrides.empty());
    EXPECT_EQ(Record().overrides.back(), std::make_pair(c.hash, std::string(c.text))) << c.line;
    ASSERT_FALSE(Record().inUseAsked.empty());
    EXPECT_EQ(Record().inUseAsked.back(), c.hash ^ kAliasBits) << c.line;
  }
}

TEST_F(DebugShaders, OverrideIsAnsweredOnceItsShaderIsInUse) {
  Client client;
  client.Send("ps 5 float4(0, 1, 0, 1)\n");
  // Not drawn yet: after each frame the alias is asked about and the wait goes on.
  FramesUntilAsked(3);
  Record().inUse.store(true);
  int frames = 0;
  const std::string reply = ReplyAfterFrames(client, "", &frames);
  EXPECT_EQ(reply, "{\"ok\":true,\"alias\":\"" + Alias(5) + "\",\"ready\":true}");
  EXPECT_GE(frames, 4);
  // Always about the alias; once it is in use, three frames without asking again.
  std::lock_guard<std::mutex> hold(Record().lock);
  EXPECT_GE(Record().inUseAsked.size(), 4u);
  EXPECT_EQ(Record().inUseAsked, std::vector<uint64_t>(Record().inUseAsked.size(), 5 ^ kAliasBits));
  EXPECT_EQ(Record().inUseAnsweredTrue, 1);
}

TEST_F(DebugShaders, OverrideNotDrawnWithinThirtySecondsAnswersNotReadyAndStays) {
  Client client;
  const uint64_t waits = Waits();
  client.Send("vs 6 float4 extra = 0;\n");
  AwaitWait(waits);
  RunOut(30 * 1000 * kMs);
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"alias\":\"" + Alias(6) + "\",\"ready\":false}");
  // The override is left registered: nothing removed it.
  std::lock_guard<std::mutex> hold(Record().lock);
  ASSERT_EQ(Record().overrides.size(), 1u);
  EXPECT_EQ(Record().overrides[0].second, "float4 extra = 0;");
}

// ---------------------------------------------------------------------------------------------
// hlsl

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(DebugShaders, HlslRefusesNamesOutsideTheOutputFolderAndWritesNothing) {
  Client client;
  const std::string usage =
      "{\"ok\":false,\"error\":\"hlsl HASH [PATH] (HASH up to 16 hex digits, PATH a file inside "
      "out/)\"}";
  for (const char* line :
       {"hlsl", "hlsl zz", "hlsl 0", "hlsl 0x12", "hlsl 1ffffffffffffffff", "hlsl ../abc",
        "hlsl abc ../x.hlsl", "hlsl abc x.hlsl", "hlsl abc C:\\x.hlsl", "hlsl abc C:x.hlsl",
        "hlsl abc /tmp/x.hlsl", "hlsl abc \\\\server\\share\\x.hlsl", "hlsl abc \\\\.\\pipe\\x",
        "hlsl abc out/../x.hlsl", "hlsl abc out/a/../../x.hlsl", "hlsl abc out/NUL",
        "hlsl abc out/x.hlsl:stream", "hlsl abc out", "hlsl abc out/"}) {
    client.Send(std::string(line) + "\n");
    EXPECT_EQ(client.Line(), usage) << line;
  }
  EXPECT_TRUE(std::filesystem::is_empty(work_->path()));
  EXPECT_FALSE(std::filesystem::exists(work_->path().parent_path() / "x.hlsl"));
}

TEST_F(DebugShaders, HlslWritesTheShaderTextInsideTheOutputFolder) {
  const std::string text = FakeService().getShaderSource(0xABC);
  const std::string size = std::to_string(text.size());
  struct Case {
    const char* line;
    const char* path;  // as the reply gives it
    const char* file;  // where it lands
  } cases[] = {
      {"hlsl abc", "out/hlsl/0000000000000abc.hlsl", "out/hlsl/0000000000000abc.hlsl"},
      {"HLSL 0000000000000ABC", "out/hlsl/0000000000000abc.hlsl", "out/hlsl/0000000000000abc.hlsl"},
      {"hlsl abc out/mine.hlsl", "out/mine.hlsl", "out/mine.hlsl"},
      {"hlsl abc out\\hlsl\\back.txt", "out\\\\hlsl\\\\back.txt", "out/hlsl/back.txt"},
  };
  Client client;
  for (const Case& c : cases) {
    std::filesystem::remove_all(work_->path() / "out");
    client.Send(std::string(c.line) + "\n");
    EXPECT_EQ(client.Line(),
              std::string("{\"ok\":true,\"path\":\"") + c.path + "\",\"bytes\":" + size + "}")
        << c.line;
    EXPECT_EQ(FileText(work_->path() / c.file), text) << c.line;
  }
  // An existing file is replaced whole.
  {
    std::ofstream(work_->path() / "out/mine.hlsl", std::ios::binary) << std::string(500, 'x');
  }
  client.Send("hlsl abc out/mine.hlsl\n");
  client.Line();
  EXPECT_EQ(FileText(work_->path() / "out/mine.hlsl"), text);
}

TEST_F(DebugShaders, HlslOfAnUnknownShaderOrIntoAMissingFolderIsAnError) {
  Client client;
  client.Send("hlsl def\n");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"no such shader (not drawn yet?)\"}");
  EXPECT_TRUE(std::filesystem::is_empty(work_->path()));
  client.Send("hlsl abc out\\none\\x.hlsl\n");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"can't write out\\\\none\\\\x.hlsl\"}");
  EXPECT_FALSE(std::filesystem::exists(work_->path() / "out/none"));
}

// ---------------------------------------------------------------------------------------------
// drawstats

// A clock whose sleeps wait at a gate the test opens: the collection's polls cannot run out
// before the test has played its frame ends.
struct SleepGate {
  std::atomic<uint64_t> sleeps{0};
  std::atomic<uint64_t> open{0};
};
SleepGate& Gate() {
  static SleepGate* gate = new SleepGate;
  return *gate;
}

TEST_F(DebugShaders, DrawstatsCountsTheDrawsOfExactlyOneFrame) {
  ClockHooks hooks = SystemClock();
  hooks.nowNs = [] { return FakeNow().load(); };
  hooks.sleepMs = [](uint32_t ms) {
    Gate().sleeps.fetch_add(1);
    WakeAllWaiters(Gate().sleeps);
    while (Gate().open.load() == 0) WaitWhileEqual(Gate().open, 0);
    FakeNow().fetch_add(int64_t{ms} * kMs);
  };
  InstallClock(hooks);
  // Counts of an earlier collection are not reported.
  DrawPairCollection().store(2);
  CountDrawPair(0x55, 0x66);
  DrawPairCollection().store(0);

  Client client;
  client.Send("drawstats\n");
  while (Gate().sleeps.load() == 0) WaitWhileEqual(Gate().sleeps, 0);
  EXPECT_EQ(DrawPairCollection().load(), 1);
  CountDrawPair(0xA, 0xB);  // the frame before the request's frame end
  AdvanceDrawPairRequest();
  CountDrawPair(0xA, 0xB);
  CountDrawPair(0x1, 0x2);
  CountDrawPair(0xA, 0xB);
  CountDrawPair(0xA, 0xC);
  AdvanceDrawPairRequest();
  CountDrawPair(0x1, 0x2);  // the frame after
  Gate().open.store(1);
  WakeAllWaiters(Gate().open);
  EXPECT_EQ(client.Line(),
            "{\"ok\":true,\"pairs\":["
            "{\"vs\":\"0000000000000001\",\"ps\":\"0000000000000002\",\"draws\":1},"
            "{\"vs\":\"000000000000000a\",\"ps\":\"000000000000000b\",\"draws\":2},"
            "{\"vs\":\"000000000000000a\",\"ps\":\"000000000000000c\",\"draws\":1}]}");
  EXPECT_EQ(DrawPairCollection().load(), 0);
}

TEST_F(DebugShaders, DrawstatsWithoutAFrameEndAnswersAnEmptyListAfterTwoSeconds) {
  const int64_t start = FakeNow().load();
  Client client;
  client.Send("drawstats\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"pairs\":[]}");
  EXPECT_GE(FakeNow().load() - start, 2000 * kMs);
  EXPECT_LT(FakeNow().load() - start, 2100 * kMs);
  // The request is left for the frame end to finish; a later one starts afresh.
  EXPECT_EQ(DrawPairCollection().load(), 1);
  AdvanceDrawPairRequest();
  EXPECT_EQ(DrawPairCollection().load(), 2);
  AdvanceDrawPairRequest();
  EXPECT_EQ(DrawPairCollection().load(), 0);
}

// ---------------------------------------------------------------------------------------------
// rdcapture and capture

TEST_F(DebugShaders, RdcaptureWithoutTheDebuggerLoadedNeverLoadsIt) {
  ASSERT_EQ(GetModuleHandleW(L"renderdoc.dll"), nullptr);
  Client client;
  client.Send("rdcapture\nrdcapture 5\n");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"not running under RenderDoc\"}");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"not running under RenderDoc\"}");
  EXPECT_EQ(GetModuleHandleW(L"renderdoc.dll"), nullptr);
}

TEST_F(DebugShaders, RdcaptureAsksTheLoadedDebuggerForCaptures) {
  HMODULE fake = LoadLibraryW(L"" MOVRA_FAKE_RENDERDOC);
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(GetModuleHandleW(L"renderdoc.dll"), fake);
  const auto reset =
      reinterpret_cast<void (*)(int)>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeRenderdocReset")));
  const auto calls =
      reinterpret_cast<void (*)(int*)>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeRenderdocCalls")));
  ASSERT_NE(reset, nullptr);
  ASSERT_NE(calls, nullptr);
  const std::string captured = "{\"ok\":true,\"note\":\"captured at the next present\"}";
  const std::string failed = "{\"ok\":false,\"error\":\"RENDERDOC_GetAPI failed\"}";
  struct Case {
    int mode;
    const char* line;
    std::string reply;
    int triggers, multiTriggers, frames;
  } cases[] = {
      {0, "rdcapture", captured, 1, 0, 0},
      {0, "rdcapture 1", captured, 1, 0, 0},
      {0, "rdcapture 0", captured, 1, 0, 0},
      {0, "rdcapture -4", captured, 1, 0, 0},
      {0, "rdcapture many", captured, 1, 0, 0},
      {0, "rdcapture 5", captured, 0, 1, 5},
      {0, "rdcapture 2", captured, 0, 1, 2},
      {0, "rdcapture 4294967296",
       "{\"ok\":false,\"error\":\"rdcapture [N] (N up to 4294967295)\"}", 0, 0, 0},
      {1, "rdcapture 5", failed, 0, 0, 0},
      {2, "rdcapture", failed, 0, 0, 0},
  };
  Client client;
  for (const Case& c : cases) {
    reset(c.mode);
    client.Send(std::string(c.line) + "\n");
    EXPECT_EQ(client.Line(), c.reply) << c.line;
    int seen[4] = {};
    calls(seen);
    EXPECT_EQ(seen[0], 10102) << c.line;
    EXPECT_EQ(seen[1], c.triggers) << c.line;
    EXPECT_EQ(seen[2], c.multiTriggers) << c.line;
    EXPECT_EQ(seen[3], c.frames) << c.line;
  }
  FreeLibrary(fake);
}

TEST_F(DebugShaders, CaptureTracesTheFrameAfterNext) {
  Client client;
  client.Send("capture\n");
  EXPECT_EQ(client.Line(),
            "{\"ok\":true,\"note\":\"traced into out\\\\capture and play log at the next frame\"}");
  EXPECT_EQ(Record().traceArmed.load(), 1);
  // The renderer's own trace: the frame after next is the traced one.
  InstallDebugShaderService(SystemDebugShaderService());
  SetDrawTraceFrame(0);
  client.Send("CAPTURE\n");
  client.Line();
  EXPECT_EQ(DrawTraceFrame(), FrameCounter() + 2);
  EXPECT_EQ(Record().traceArmed.load(), 1);
  SetDrawTraceFrame(0);
}

}  // namespace
}  // namespace quab2gpu
