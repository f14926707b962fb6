// The boot music: the opening movie's sound, decoded by Media Foundation as float stereo at
// 48 kHz and played by XAudio2 2.9 on a detached thread of its own, at most once per process.
// It fades in, is cut to 75-second passes that fade out at their end and repeat, and ends with a
// short fade once booting is done or 12 s after its start time (which every loading screen
// moves forward).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace quab2gpu {

// The process's boot state; every field is read and written atomically without a lock.
struct BootMusicState {
  std::atomic<bool> bootDone{false};      // set once, never cleared
  std::atomic<bool> musicStarted{false};  // the music thread was started
  std::atomic<bool> musicPlaying{false};  // the voices exist
  std::atomic<int64_t> musicStartMs{0};   // the 12-second limit counts from here
};
BootMusicState& BootMusic();

// The decoder of one pass over the movie's sound.
class MusicDecoder {
 public:
  virtual ~MusicDecoder() = default;
  // Opens the movie from its start with its sound as float stereo at 48 kHz; false when it does
  // not open or refuses that output (the music then ends).
  virtual bool Open() = 0;
  // The next sample: false at a failed read or the stream's end. `bytes` null when its buffers
  // could not be joined or locked; valid until the next call.
  virtual bool Next(int64_t* time100ns, const uint8_t** bytes, size_t* length) = 0;
  virtual void Close() = 0;
};

// A thread with COM (multithreaded) and Media Foundation started. The movie's sound through a
// source reader: its English audio stream when one is tagged so, else its first.
std::unique_ptr<MusicDecoder> MovieSoundDecoder(const std::filesystem::path& movie);

// The source voice the samples go to.
class MusicVoice {
 public:
  virtual ~MusicVoice() = default;
  // Queues `length` bytes that stay valid until BuffersQueued no longer counts them.
  virtual void Submit(const uint8_t* bytes, uint32_t length) = 0;
  virtual uint32_t BuffersQueued() = 0;
  virtual void SetVolume(float volume) = 0;
};

// The music thread's time: milliseconds on the clock musicStartMs counts on, and the 20 ms pause
// between checks of the voice.
class MusicClock {
 public:
  virtual ~MusicClock() = default;
  virtual int64_t NowMs() = 0;
  virtual void Pause20Ms() = 0;
};

// The music thread, after its voice started at volume 0: plays passes of `decoder` into `voice`
// until the fade ends, or until a pass that does not open or yields no sample. Whether to fade
// (boot done, or more than 12 s since musicStartMs) is checked before each pass and after each
// sample (and at each check of a voice that holds its queue full). `queue` keeps each submitted
// sample's bytes until the voice no longer counts it; the caller frees it after the voice is
// gone. Returns the passes played.
int PlayBootMusic(MusicDecoder& decoder, MusicVoice& voice, MusicClock& clock,
                  BootMusicState& state, std::deque<std::vector<uint8_t>>& queue);

// The loading-screen thread, the game's threads. Starts the music thread once, with its own copy
// of the movie's path, unless it was started or booting is done; `launch` starts the thread.
void StartBootMusicWith(BootMusicState& state, const std::filesystem::path& movie,
                        const std::function<void(std::filesystem::path)>& launch);
// The process's start: the movie from LocateBootMovie, the thread over XAudio2.
void StartBootMusic();

// Any thread. musicStartMs := now, so the 12-second limit starts again.
void NoteBootScreenShown();

// Any thread. Sets bootDone and returns its previous value (Host::bootDone).
bool MarkBootDone();

// The steady clock in milliseconds (nanoseconds / 1000000).
int64_t SteadyMs();

}  // namespace quab2gpu

extern "C" {
// The game's thread. With `start`: the start time becomes now and the music starts (once);
// without: the start time moves 6 s back, so the music ends sooner. Returns musicPlaying.
__declspec(dllexport) bool tq5_movra_boot_music(bool start);
}
