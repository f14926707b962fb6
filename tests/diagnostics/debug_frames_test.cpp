// The debug server's frame record and screenshot hand-over over loopback clients, with the test
// as the frame end and a clock of its own: status, frame times, waits and output; shot and
// shots with written and failed files, withdrawn requests, and clients whose shots overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/live_mailboxes.h"
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_frames.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_state.h"
#include "diagnostics/debug_test_client.h"
#include "platform/address_wait.h"
#include "platform/clock.h"
#include "support/temp_files.h"

namespace quab2gpu {
namespace {

constexpr int64_t kMs = 1000000;

std::atomic<int64_t>& FakeNow() {
  static std::atomic<int64_t> now{1000 * kMs};
  return now;
}

// Every case runs in a process of its own: the clock is the test's, its sleeps move it on, and
// the working folder is a fresh one so the shots' "out" folder starts empty.
class DebugFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ClockHooks hooks = SystemClock();
    hooks.nowNs = [] { return FakeNow().load(); };
    hooks.sleepMs = [](uint32_t ms) { FakeNow().fetch_add(ms == 0 ? 1 : int64_t{ms} * kMs); };
    InstallClock(hooks);
    work_.emplace("debug_frames");
    ASSERT_NE(ServerPort(), 0);
  }
  void TearDown() override {
    work_.reset();
  }

  static void Advance(int64_t ns) { FakeNow().fetch_add(ns); }
  // The frame end: one frame after `ns` of the clock.
  static void Frame(uint64_t frame, int64_t ns = 16 * kMs) {
    Advance(ns);
    DebugOnFrame(frame);
  }
  static uint64_t Waits() { return DebugState().signalWaits.load(); }
  // Returns once a command has begun a wait on the frame signal after `before` was read.
  static void AwaitWait(uint64_t before) {
    for (uint64_t now = Waits(); now <= before; now = Waits())
      WaitWhileEqual(DebugState().signalWaits, now);
  }
  // Moves the clock past a waiting command's deadline and wakes it.
  static void RunOut(int64_t ns) {
    {
      std::lock_guard<std::mutex> hold(DebugState().lock);
      Advance(ns);
    }
    DebugState().frameSignal.fetch_add(1);
    WakeAllWaiters(DebugState().frameSignal);
  }
  // The frame end's side of one shot: takes the pending path and reports it.
  static std::string WriteShot(bool written = true) {
    std::string path;
    if (!TakePendingShot(&path)) return "<none>";
    ShotWritten(path, written);
    return path;
  }

  std::optional<movratest::ScopedWorkingFolder> work_;
};

std::string Error(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}";
}

TEST_F(DebugFrames, StatusBeforeAndAfterFrames) {
  Client client;
  client.Send("status\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":0,\"fps\":0,\"draws\":0}");
  SetLastFrameDraws(321);
  // A steady 60 frames a second: the frames of the last second count.
  for (uint64_t f = 1; f <= 120; ++f) Frame(f, 16666667);
  client.Send("status\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":120,\"fps\":60,\"draws\":321}");
  // 2500 frame ends within a second keep 2000 stamps.
  for (uint64_t f = 121; f <= 2620; ++f) Frame(f, 100000);
  client.Send("status\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":2620,\"fps\":2000,\"draws\":321}");
  Advance(2000 * kMs);
  client.Send("status\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":2620,\"fps\":0,\"draws\":321}");
}

TEST_F(DebugFrames, FrameTimesReportTheIntervalsSinceTheLastCall) {
  Client client;
  client.Send("frametimes\n");
  EXPECT_EQ(client.Line(), Error("no frames"));
  Frame(1);  // the first frame end records no interval
  client.Send("frametimes\n");
  EXPECT_EQ(client.Line(), Error("no frames"));
  Frame(2, 10 * kMs);
  Frame(3, 20 * kMs);
  Frame(4, 40 * kMs);
  client.Send("frametimes list\n");
  EXPECT_EQ(client.Line(),
            "{\"ok\":true,\"frames\":3,\"avg\":23.333,\"p50\":20.000,\"p99\":40.000,"
            "\"p999\":40.000,\"max\":40.000,\"over20\":1,\"over33\":1,\"list\":[10.0,20.0,40.0]}");
  client.Send("frametimes\n");
  EXPECT_EQ(client.Line(), Error("no frames"));
  Frame(5, 5 * kMs);
  client.Send("FRAMETIMES LIST\n");  // the word list is lower case only
  EXPECT_EQ(client.Line(),
            "{\"ok\":true,\"frames\":1,\"avg\":5.000,\"p50\":5.000,\"p99\":5.000,"
            "\"p999\":5.000,\"max\":5.000,\"over20\":0,\"over33\":0}");
}

TEST_F(DebugFrames, WaitsCountFramesOrTime) {
  Frame(41);
  Client client;
  // Zero frames, or a word that is no number, answer at once.
  client.Send("wait 0\nwait abc\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":41}");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":41}");
  // Seconds sleep on the clock without the lock.
  const int64_t before = FakeNow().load();
  client.Send("wait 0.5s\n");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":41}");
  EXPECT_GE(FakeNow().load() - before, 500 * kMs);
  // Two frames: the answer comes with the second.
  uint64_t waits = Waits();
  client.Send("wait 2\n");
  AwaitWait(waits);
  waits = Waits();
  Frame(42);
  AwaitWait(waits);  // woken by the first, waiting again
  Frame(43);
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":43}");
  // No frame within 60 s: the frame number as it is.
  waits = Waits();
  client.Send("wait\n");
  AwaitWait(waits);
  RunOut(61000 * kMs);
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"frame\":43}");
}

TEST_F(DebugFrames, OutputPostsTheSizeAndWaitsThreeFrames) {
  Client client;
  for (const char* refused : {"output", "output 1920", "output 1920 0", "output 0 1080",
                              "output -5 1080", "output 1920 100000"}) {
    client.Send(std::string(refused) + "\n");
    EXPECT_EQ(client.Line(), Error("output WIDTH HEIGHT")) << refused;
  }
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(TakeOutputSize(&w, &h));
  const uint64_t waits = Waits();
  client.Send("output 1280 720\n");
  AwaitWait(waits);
  ASSERT_TRUE(TakeOutputSize(&w, &h));
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
  for (uint64_t f = 1; f <= 3; ++f) Frame(f);
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"output\":\"1280x720\"}");
}

TEST_F(DebugFrames, ShotAnswersWithItsPathOnceWritten) {
  Frame(9);
  Client client;
  EXPECT_EQ(WriteShot(), "<none>");
  uint64_t waits = Waits();
  client.Send("shot\n");
  AwaitWait(waits);
  Frame(10);
  EXPECT_EQ(WriteShot(), "out/live.png");
  EXPECT_EQ(client.Line(), "{\"ok\":true,\"path\":\"out/live.png\",\"frame\":10}");
  EXPECT_EQ(WriteShot(), "<none>");
  // A failed write is answered as one.
  waits = Waits();
  client.Send("shot out/a b.raw\n");
  AwaitWait(waits);
  EXPECT_EQ(WriteShot(false), "out/a b.raw");
  EXPECT_EQ(client.Line(), Error("can't write out/a b.raw"));
  // No frame end within 15 s: withdrawn, and a later frame end writes nothing for it.
  waits = Waits();
  client.Send("shot out/late.png\n");
  AwaitWait(waits);
  RunOut(16000 * kMs);
  EXPECT_EQ(client.Line(), Error(kNoShotFrame));
  EXPECT_EQ(WriteShot(), "<none>");
}

TEST_F(DebugFrames, ShotPathsOutsideTheOutputFolderAreRefused) {
  Client client;
  for (const char* path : {"/etc/passwd", "C:\\x.png", "..\\x.png", "out/../x.png",
                           "\\\\server\\share\\x.png", "out/con.png", "out", "x.png",
                           "out/a\"b.png"}) {
    client.Send(std::string("shot ") + path + "\n");
    EXPECT_EQ(client.Line(), Error(kShotUsage)) << path;
    EXPECT_EQ(WriteShot(), "<none>") << path;
  }
}

TEST_F(DebugFrames, TwoClientsShotsAreAnsweredWithTheirOwnPaths) {
  Client first, second;
  uint64_t waits = Waits();
  first.Send("shot out/first.png\n");
  AwaitWait(waits);
  waits = Waits();
  second.Send("shot out/second.png\n");
  AwaitWait(waits);
  // The second request queues behind the first instead of replacing it.
  Frame(1);
  EXPECT_EQ(WriteShot(), "out/first.png");
  EXPECT_EQ(first.Line(), "{\"ok\":true,\"path\":\"out/first.png\",\"frame\":1}");
  Frame(2);
  EXPECT_EQ(WriteShot(false), "out/second.png");
  EXPECT_EQ(second.Line(), Error("can't write out/second.png"));
}

TEST_F(DebugFrames, ShotsWriteASeriesFromConsecutiveFrameEnds) {
  Client client;
  for (const char* refused : {"shots 0 out/caps", "shots 121 out/caps", "shots 3", "shots x y"}) {
    client.Send(std::string(refused) + "\n");
    EXPECT_EQ(client.Line(), Error(kShotsUsage)) << refused;
  }
  for (const char* refused : {"shots 2 caps", "shots 2 ../out", "shots 2 C:\\out"}) {
    client.Send(std::string(refused) + "\n");
    EXPECT_EQ(client.Line(), Error(kShotsFolderUsage)) << refused;
  }
  struct Case {
    const char* command;
    std::vector<std::string> files;
  } cases[] = {
      {"shots 3 out/caps", {"out/caps/s0.png", "out/caps/s1.png", "out/caps/s2.png"}},
      {"shots 2 out/deep/caps raw", {"out/deep/caps/s0.raw", "out/deep/caps/s1.raw"}},
      {"shots 2 out/raw", {"out/raw/s0.png", "out/raw/s1.png"}},
  };
  for (const Case& c : cases) {
    const uint64_t waits = Waits();
    client.Send(std::string(c.command) + "\n");
    AwaitWait(waits);
    const std::string folder = c.files[0].substr(0, c.files[0].rfind('/'));
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << c.command;
    for (const std::string& file : c.files) EXPECT_EQ(WriteShot(), file) << c.command;
    EXPECT_EQ(client.Line(), "{\"ok\":true,\"frames\":" + std::to_string(c.files.size()) + "}");
    EXPECT_EQ(WriteShot(), "<none>") << c.command;
  }
  // A failed file fails the series; a series that runs out of time is withdrawn.
  uint64_t waits = Waits();
  client.Send("shots 2 out/bad\n");
  AwaitWait(waits);
  EXPECT_EQ(WriteShot(), "out/bad/s0.png");
  EXPECT_EQ(WriteShot(false), "out/bad/s1.png");
  EXPECT_EQ(client.Line(), Error("can't write 1 of the 2 files in out/bad"));
  waits = Waits();
  client.Send("shots 3 out/slow\n");
  AwaitWait(waits);
  EXPECT_EQ(WriteShot(), "out/slow/s0.png");
  RunOut(61000 * kMs);
  EXPECT_EQ(client.Line(), Error("not all frames came"));
  EXPECT_EQ(WriteShot(), "<none>");
}

TEST_F(DebugFrames, SingleShotsWaitBehindASeries) {
  Client series, single;
  uint64_t waits = Waits();
  series.Send("shots 2 out/run\n");
  AwaitWait(waits);
  waits = Waits();
  single.Send("shot out/one.png\n");
  AwaitWait(waits);
  EXPECT_EQ(WriteShot(), "out/run/s0.png");
  EXPECT_EQ(WriteShot(), "out/run/s1.png");
  EXPECT_EQ(series.Line(), "{\"ok\":true,\"frames\":2}");
  EXPECT_EQ(WriteShot(), "out/one.png");
  EXPECT_EQ(single.Line(), "{\"ok\":true,\"path\":\"out/one.png\",\"frame\":0}");
}

// Clients taking shots and waiting for frames while a frame-end thread runs freely: every reply
// names the client's own file, and every frame wait ends.
TEST_F(DebugFrames, ConcurrentClientsAgainstARunningFrameEnd) {
  std::atomic<bool> stop{false};
  std::thread frameEnd([&] {
    for (uint64_t f = 1; !stop.load(); ++f) {
      Frame(f, kMs);
      WriteShot(f % 7 != 0);
      std::this_thread::yield();
    }
  });
  constexpr int kClients = 4;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &failures] {
      Client client;
      for (int i = 0; i < 10; ++i) {
        const std::string path = "out/c" + std::to_string(c) + "_" + std::to_string(i) + ".png";
        client.Send("shot " + path + "\nwait 2\n");
        const std::string shot = client.Line();
        const std::string wait = client.Line();
        const bool own = shot.rfind("{\"ok\":true,\"path\":\"" + path + "\",\"frame\":", 0) == 0 ||
                         shot == Error("can't write " + path);
        if (!own) failures[c] += "shot " + path + ": " + shot + "\n";
        if (wait.rfind("{\"ok\":true,\"frame\":", 0) != 0) failures[c] += "wait: " + wait + "\n";
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop.store(true);
  frameEnd.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace quab2gpu
