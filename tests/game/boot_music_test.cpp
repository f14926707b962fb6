// The boot music's passes on a fake clock, decoder and voice: the fades, the 75-second cut, the
// repeat, the end after booting or the 12-second limit, the end after a pass without samples, and
// the one start per process.
#include "game/boot_music.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <atomic>
#include <thread>
#include <vector>

#include "game/boot_art.h"
#include "game/game_location.h"

namespace {

using namespace quab2gpu;

constexpr int64_t kTenth = 1000000;  // 0.1 s in 100 ns units

// A movie of `count` samples 0.1 s apart, each of 10 bytes (cut to 8 when queued).
class FakeDecoder final : public MusicDecoder {
 public:
  explicit FakeDecoder(int count, bool opens = true) : count_(count), opens_(opens) {}
  bool Open() override {
    ++opened;
    next_ = 0;
    return opens_;
  }
  bool Next(int64_t* time, const uint8_t** bytes, size_t* length) override {
    if (next_ >= count_) return false;
    *time = next_ * kTenth;
    ++next_;
    ++read;
    const bool locked = !unlockable || !unlockable(next_ - 1);
    *bytes = locked ? data_ : nullptr;
    *length = locked ? 10 : 0;
    return true;
  }
  void Close() override { ++closed; }
  std::function<bool(int)> unlockable;
  int opened = 0, closed = 0, read = 0;

 private:
  int count_;
  bool opens_;
  int next_ = 0;
  uint8_t data_[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
};

// Plays one queued buffer every 100 ms of the clock; checks that the player never frees a buffer
// the voice still counts.
class FakeVoice final : public MusicVoice {
 public:
  explicit FakeVoice(std::deque<std::vector<uint8_t>>& queue) : queue_(queue) {}
  void Submit(const uint8_t* bytes, uint32_t length) override {
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(bytes, queue_.back().data());
    held_.push_back(bytes);
    ++submitted;
  }
  uint32_t BuffersQueued() override { return static_cast<uint32_t>(held_.size()); }
  void SetVolume(float volume) override {
    // Every buffer the voice holds is still in the player's queue, in the same order.
    EXPECT_GE(queue_.size(), held_.size());
    for (size_t k = 0; k < held_.size(); ++k)
      EXPECT_EQ(held_[held_.size() - 1 - k], queue_[queue_.size() - 1 - k].data());
    volumes.push_back(volume);
  }
  void Play() {
    if (!held_.empty()) held_.erase(held_.begin());
  }
  std::vector<float> volumes;
  int submitted = 0;

 private:
  std::deque<std::vector<uint8_t>>& queue_;
  std::vector<const uint8_t*> held_;
};

class FakeClock final : public MusicClock {
 public:
  explicit FakeClock(FakeVoice& voice) : voice_(voice) {}
  int64_t NowMs() override { return now; }
  void Pause20Ms() override {
    now += 20;
    if (now % 100 == 0) voice_.Play();
    if (onPause) onPause(now);
  }
  int64_t now = 0;
  std::function<void(int64_t)> onPause;

 private:
  FakeVoice& voice_;
};

struct Rig {
  std::deque<std::vector<uint8_t>> queue;
  FakeVoice voice{queue};
  FakeClock clock{voice};
  BootMusicState state;
  int Play(FakeDecoder& decoder) { return PlayBootMusic(decoder, voice, clock, state, queue); }
};

TEST(BootMusic, APassWithoutSamplesOrAMovieThatDoesNotOpenEndsTheMusic) {
  Rig rig;
  FakeDecoder empty(0);
  EXPECT_EQ(rig.Play(empty), 1);
  EXPECT_EQ(empty.opened, 1);
  EXPECT_EQ(empty.closed, 1);
  Rig other;
  FakeDecoder shut(10, false);
  EXPECT_EQ(other.Play(shut), 0);
  EXPECT_EQ(shut.opened, 1);
  EXPECT_TRUE(other.voice.volumes.empty());
}

TEST(BootMusic, FadesInAndStopsTwelveSecondsAfterItsStart) {
  Rig rig;
  FakeDecoder movie(900);  // 90 s: more than a pass
  EXPECT_EQ(rig.Play(movie), 1);
  const std::vector<float>& v = rig.voice.volumes;
  ASSERT_FALSE(v.empty());
  EXPECT_FLOAT_EQ(v[0], 0.0f);
  EXPECT_LE(*std::max_element(v.begin(), v.end()), 0.55f);
  // The first five samples get one check each; from then on the voice is full and each sample
  // gets 6 checks (100 ms, the time the voice takes to play one buffer). Sample 15 at 1.5 s of
  // a 3-second fade-in stands at half the level.
  EXPECT_NEAR(v[5 + 10 * 6], 0.55f * 1.5f / 3.0f, 1e-5);
  // The fade starts at the first check after 12 s and takes 75 checks down to 0.
  EXPECT_GT(rig.clock.now, 12000);
  EXPECT_LT(rig.clock.now, 12000 + 20 * 80);
  EXPECT_EQ(v.back(), 0.0f);
  size_t falling = 0;
  for (size_t k = v.size() - 1; k > 0 && v[k - 1] > v[k]; --k) ++falling;
  EXPECT_GE(falling, 74u);
  EXPECT_LE(falling, 76u);
  EXPECT_TRUE(rig.queue.size() <= 6u);
}

TEST(BootMusic, PassesOfSeventyFiveSecondsRepeatWithAShorterFadeIn) {
  Rig rig;
  FakeDecoder movie(800);  // 80 s: cut after the sample at 74.9 s
  // Loading screens keep the limit away until 100 s, then stop.
  rig.clock.onPause = [&](int64_t now) {
    if (now < 100000) rig.state.musicStartMs.store(now);
  };
  EXPECT_EQ(rig.Play(movie), 2);
  EXPECT_EQ(movie.opened, 2);
  const std::vector<float>& v = rig.voice.volumes;
  // The second pass begins where the level drops back to 0 (its first sample, at 0 s).
  size_t restart = 0;
  for (size_t k = 1; k < v.size() && restart == 0; ++k)
    if (v[k] == 0.0f && v[k - 1] > 0.0f) restart = k;
  ASSERT_GT(restart, 0u);
  // The first pass ended fading out: its last sample at 74.9 s plays at 0.1 / 3 of the level.
  EXPECT_NEAR(v[restart - 1], 0.55f * 0.1f / 3.0f, 1e-4);
  EXPECT_LE(*std::max_element(v.begin(), v.end()), 0.55f);
  // The voice is full from the second pass's start, so each of its samples gets 6 checks; at
  // 1 s the level stands at half of the 2-second fade-in.
  EXPECT_NEAR(v[restart + 10 * 6], 0.55f * 0.5f, 1e-5);
  EXPECT_EQ(v.back(), 0.0f);
  EXPECT_GT(rig.clock.now, 112000);
}

TEST(BootMusic, BootDoneFadesAtTheNextSampleOrBeforeAPass) {
  {
    Rig rig;
    FakeDecoder movie(900);
    rig.clock.onPause = [&](int64_t now) {
      rig.state.musicStartMs.store(now);
      if (now == 3000) rig.state.bootDone.store(true);
    };
    EXPECT_EQ(rig.Play(movie), 1);
    EXPECT_LT(rig.clock.now, 3000 + 20 * 80);
    EXPECT_EQ(rig.voice.volumes.back(), 0.0f);
  }
  {
    // Done before the first pass: the fade runs over the first samples, from the start.
    Rig rig;
    rig.state.bootDone.store(true);
    FakeDecoder movie(900);
    EXPECT_EQ(rig.Play(movie), 1);
    EXPECT_GE(rig.voice.volumes.size(), 74u);  // about 75 checks (float steps)
    EXPECT_LE(rig.voice.volumes.size(), 76u);
    EXPECT_EQ(rig.voice.volumes.back(), 0.0f);
  }
}

TEST(BootMusic, SamplesThatCannotBeLockedAreSkippedButCount) {
  Rig rig;
  // A 6-second movie none of whose samples can be locked: nothing is queued, so the voice never
  // fills, no check pauses and the clock stands; the passes repeat until booting is done (in the
  // third pass's last sample), and the fade then runs on over two more passes.
  FakeDecoder movie(60);
  int passes = 0;
  movie.unlockable = [&](int k) {
    if (k == 59 && ++passes == 3) rig.state.bootDone.store(true);
    return true;
  };
  EXPECT_EQ(rig.Play(movie), 5);
  EXPECT_EQ(rig.voice.submitted, 0);
  EXPECT_TRUE(rig.queue.empty());
  EXPECT_EQ(rig.voice.volumes.back(), 0.0f);
  EXPECT_EQ(rig.clock.now, 0);
}

TEST(BootMusic, StartsOnceAndNotAfterBooting) {
  {
    BootMusicState state;
    int launches = 0;
    const auto launch = [&](std::filesystem::path movie) {
      EXPECT_EQ(movie, std::filesystem::path(L"m.wmv"));
      ++launches;
    };
    StartBootMusicWith(state, {}, launch);  // no movie: nothing, and a later start may still come
    EXPECT_FALSE(state.musicStarted.load());
    StartBootMusicWith(state, L"m.wmv", launch);
    StartBootMusicWith(state, L"m.wmv", launch);
    EXPECT_EQ(launches, 1);
  }
  {
    BootMusicState state;
    state.bootDone.store(true);
    int launches = 0;
    StartBootMusicWith(state, L"m.wmv", [&](std::filesystem::path) { ++launches; });
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(state.musicStarted.load());
  }
  {
    // Two threads at once: exactly one launch.
    BootMusicState state;
    std::atomic<int> launches{0};
    std::atomic<bool> go{false};
    const auto start = [&] {
      while (!go.load()) std::this_thread::yield();
      StartBootMusicWith(state, L"m.wmv", [&](std::filesystem::path) { ++launches; });
    };
    std::thread a(start), b(start);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(launches.load(), 1);
  }
}

TEST(BootMusic, ExportAfterBootDoneStartsNothing) {
  EXPECT_FALSE(MarkBootDone());
  EXPECT_TRUE(MarkBootDone());
  const int64_t before = SteadyMs();
  EXPECT_FALSE(tq5_movra_boot_music(true));
  EXPECT_FALSE(BootMusic().musicStarted.load());
  EXPECT_GE(BootMusic().musicStartMs.load(), before);
  EXPECT_FALSE(tq5_movra_boot_music(false));
  EXPECT_LE(BootMusic().musicStartMs.load(), SteadyMs() - 6000);
}

}  // namespace

namespace {

// The sample movie's sound as Media Foundation decodes it here: float stereo at 48 kHz.
TEST(BootMusic, DecodesTheSampleMoviesSound) {
  const std::filesystem::path movie = quab2gpu::ExecutableFolder() / L"boot_movie_sample.wmv";
  if (!std::filesystem::exists(movie)) GTEST_SKIP() << "no sample movie (ffmpeg missing)";
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_TRUE(quab2gpu::StartMediaFoundation());
  {
    std::unique_ptr<quab2gpu::MusicDecoder> decoder = quab2gpu::MovieSoundDecoder(movie);
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(decoder->Open());
      int64_t time = 0, last = -1;
      const uint8_t* bytes = nullptr;
      size_t length = 0, total = 0;
      float peak = 0;
      while (decoder->Next(&time, &bytes, &length)) {
        EXPECT_GT(time, last);
        last = time;
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(length % 8, 0u);
        total += length;
        for (size_t k = 0; k + 4 <= length; k += 4) {
          float v;
          std::memcpy(&v, bytes + k, 4);
          peak = std::max(peak, std::fabs(v));
        }
      }
      decoder->Close();
      // About 18 s at 384000 bytes a second, and the tone is there.
      EXPECT_GT(total, 384000u * 17);
      EXPECT_LT(total, 384000u * 19);
      EXPECT_GT(peak, 0.05f);
      EXPECT_GT(last, 170000000);
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
