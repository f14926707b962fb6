/*
 * Plays the movie's sound on a background thread while the game boots. StartBootMusic finds the
 * movie and launches BootMusicThread, which builds the XAudio2 voices and hands a decoder, a voice
 * and a clock to PlayBootMusic; that loop copies each decoded sample into a queue, submits it and
 * sets the volume. Other threads steer it only through the atomics in BootMusicState: finishing
 * the boot or letting the start time grow old begins the final fade. The queued bytes must outlive
 * the voice, and COM must outlive the decoder and the engine, which fixes the teardown order.
 */
#include "game/boot_music.h"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mmdeviceapi.h>
#include <xaudio2.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <deque>
#include <thread>
#include <vector>

#include "game/boot_art.h"
#include "game/boot_movie.h"

namespace quab2gpu {
namespace {

// One unit short of 75 s and compared with <=, so a sample stamped 750000000 already ends the
// pass.
constexpr int64_t kPassEnd = 749999999;  // 75 s in 100 ns units
constexpr int64_t kMusicLimitMs = 12000;
// Taken off the gain at each check of the voice, so about 75 checks reach silence: roughly 1.5 s
// when each is followed by the 20 ms pause.
constexpr float kFadeStep = 0.0133333f;
constexpr uint32_t kQueuedAhead = 6;
constexpr float kLevel = 0.55f;

using SampleQueue = std::deque<std::vector<uint8_t>>;

// Takes the pointer by reference and nulls it, so releasing the same variable twice does nothing
// the second time.
template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// The movie's sound through a source reader: the English audio stream when one is tagged so,
// else the first, as float stereo at 48 kHz.
class MediaFoundationMusic final : public MusicDecoder {
 public:
  explicit MediaFoundationMusic(std::filesystem::path movie) : movie_(std::move(movie)) {}
  ~MediaFoundationMusic() override { Close(); }

  // Each pass calls this again: a new reader is how the movie gets back to its start.
  bool Open() override {
    Close();
    if (FAILED(MFCreateSourceReaderFromURL(movie_.c_str(), nullptr, &reader_))) {
      reader_ = nullptr;
      return false;
    }
    DWORD chosen = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    bool audioSeen = false;
    // Asking for a stream index past the last one fails, which ends the scan. With video at 0,
    // Japanese sound at 1 and English at 2, `chosen` becomes 1 and then 2.
    for (DWORD index = 0; index < 32; ++index) {
      IMFMediaType* native = nullptr;
      if (FAILED(reader_->GetNativeMediaType(index, 0, &native))) break;
      GUID major = GUID_NULL;
      const bool audio = SUCCEEDED(native->GetGUID(MF_MT_MAJOR_TYPE, &major)) &&
                         major == MFMediaType_Audio;
      Release(native);
      if (!audio) continue;
      if (!audioSeen) chosen = index;
      audioSeen = true;
      if (IsEnglish(index)) {
        chosen = index;
        break;
      }
    }
    // Everything is deselected first, because the reader would otherwise also queue samples of
    // streams nobody reads.
    reader_->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
    reader_->SetStreamSelection(chosen, TRUE);
    IMFMediaType* type = nullptr;
    // The sizes depend on each other: 2 channels of 4-byte floats make 8-byte frames, and 48000
    // frames a second make 384000 bytes. PlaybackFormat must describe the same layout.
    const bool accepted =
        SUCCEEDED(MFCreateMediaType(&type)) &&
        SUCCEEDED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio)) &&
        SUCCEEDED(type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float)) &&
        SUCCEEDED(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2)) &&
        SUCCEEDED(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000)) &&
        SUCCEEDED(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32)) &&
        SUCCEEDED(type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 8)) &&
        SUCCEEDED(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 384000)) &&
        SUCCEEDED(reader_->SetCurrentMediaType(chosen, nullptr, type));
    Release(type);
    if (!accepted) {
      Close();
      return false;
    }
    stream_ = chosen;
    return true;
  }

  // Dropping the previous sample first is what ends the life of the bytes handed out by the last
  // call. A sample whose buffer cannot be read still returns true, so the caller gets its time.
  bool Next(int64_t* time100ns, const uint8_t** bytes, size_t* length) override {
    Drop();
    if (reader_ == nullptr) return false;
    DWORD flags = 0;
    LONGLONG time = 0;
    if (FAILED(reader_->ReadSample(stream_, 0, nullptr, &flags, &time, &sample_)) ||
        (flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0 || sample_ == nullptr) {
      return false;
    }
    *time100ns = time;
    *bytes = nullptr;
    *length = 0;
    BYTE* data = nullptr;
    DWORD current = 0;
    if (SUCCEEDED(sample_->ConvertToContiguousBuffer(&buffer_))) {
      if (SUCCEEDED(buffer_->Lock(&data, nullptr, &current))) {
        // The buffer stays locked after returning, since `bytes` points into it; Drop unlocks it.
        locked_ = true;
        *bytes = data;
        *length = current;
      }
    }
    return true;
  }

  void Close() override {
    Drop();
    Release(reader_);
  }

 private:
  // Compares only the first two letters, ignoring case, so "en", "en-US" and "ENG" all match. The
  // second letter is read only after the first proved to be an e, so an empty tag is not read past
  // its end.
  bool IsEnglish(DWORD index) {
    PROPVARIANT language;
    PropVariantInit(&language);
    bool english = false;
    if (SUCCEEDED(reader_->GetPresentationAttribute(index, MF_SD_LANGUAGE, &language))) {
      english = language.vt == VT_LPWSTR && language.pwszVal != nullptr &&
                std::towlower(language.pwszVal[0]) == L'e' && language.pwszVal[0] != 0 &&
                std::towlower(language.pwszVal[1]) == L'n';
    }
    PropVariantClear(&language);
    return english;
  }

  // The unlock has to come before the release, while the buffer still exists.
  void Drop() {
    if (locked_) buffer_->Unlock();
    locked_ = false;
    Release(buffer_);
    Release(sample_);
  }

  std::filesystem::path movie_;
  IMFSourceReader* reader_ = nullptr;
  DWORD stream_ = 0;
  IMFSample* sample_ = nullptr;
  IMFMediaBuffer* buffer_ = nullptr;
  bool locked_ = false;
};

class XAudio2Music final : public MusicVoice {
 public:
  // Borrows the voice; BootMusicThread destroys it.
  explicit XAudio2Music(IXAudio2SourceVoice* voice) : voice_(voice) {}
  void Submit(const uint8_t* bytes, uint32_t length) override {
    XAUDIO2_BUFFER buffer = {};
    buffer.AudioBytes = length;
    buffer.pAudioData = bytes;
    voice_->SubmitSourceBuffer(&buffer, nullptr);
  }
  uint32_t BuffersQueued() override {
    XAUDIO2_VOICE_STATE state = {};
    // The flag leaves out the played-sample count, which is not needed here and makes the call
    // slower.
    voice_->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    return state.BuffersQueued;
  }
  void SetVolume(float volume) override { voice_->SetVolume(volume, XAUDIO2_COMMIT_NOW); }

 private:
  IXAudio2SourceVoice* voice_;
};

class SteadyMusicClock final : public MusicClock {
 public:
  int64_t NowMs() override { return SteadyMs(); }
  void Pause20Ms() override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

using CreateWithVersion = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR, DWORD);
using CreatePlain = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);

// At most one of the two is set. Both stay null when the library or its exports are not found, and
// the music then ends before any voice exists.
struct XAudio2Entry {
  CreateWithVersion withVersion = nullptr;
  CreatePlain plain = nullptr;
};
// "xaudio2_9.dll" from the system folder, looked up once and never freed.
const XAudio2Entry& XAudio2Library() {
  static const XAudio2Entry entry = [] {
    XAudio2Entry found;
    HMODULE library = LoadLibraryExA("xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return found;
    found.withVersion = reinterpret_cast<CreateWithVersion>(
        reinterpret_cast<void*>(GetProcAddress(library, "XAudio2CreateWithVersionInfo")));
    if (found.withVersion == nullptr) {
      found.plain = reinterpret_cast<CreatePlain>(
          reinterpret_cast<void*>(GetProcAddress(library, "XAudio2Create")));
    }
    return found;
  }();
  return entry;
}

WAVEFORMATEX PlaybackFormat() {
  WAVEFORMATEX format = {};
  format.wFormatTag = 3;  // IEEE float
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.nAvgBytesPerSec = 384000;
  format.nBlockAlign = 8;
  format.wBitsPerSample = 32;
  format.cbSize = 0;
  return format;
}

// Whether the system has a default output device. Without one, Wine's XAudio2 faults inside
// CreateMasteringVoice instead of failing, so the music does not try.
bool HasOutputDevice() {
  IMMDeviceEnumerator* devices = nullptr;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&devices)))) {
    return false;
  }
  IMMDevice* device = nullptr;
  const bool found = SUCCEEDED(devices->GetDefaultAudioEndpoint(eRender, eConsole, &device)) &&
                     device != nullptr;
  Release(device);
  Release(devices);
  return found;
}

// Each early return undoes what was set up so far. CoUninitialize is called only when
// CoInitializeEx succeeded, as COM requires the two to balance.
void BootMusicThread(std::filesystem::path movie) {
  BootMusicState& state = BootMusic();
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  StartMediaFoundation();
  if (!HasOutputDevice()) {
    if (com) CoUninitialize();
    return;
  }
  IXAudio2* engine = nullptr;
  IXAudio2MasteringVoice* master = nullptr;
  IXAudio2SourceVoice* source = nullptr;
  const XAudio2Entry& entry = XAudio2Library();
  HRESULT hr = E_FAIL;
  if (entry.withVersion != nullptr) {
    hr = entry.withVersion(&engine, 0, XAUDIO2_DEFAULT_PROCESSOR, 0x0A000010);
  } else if (entry.plain != nullptr) {
    hr = entry.plain(&engine, 0, XAUDIO2_DEFAULT_PROCESSOR);
  }
  if (SUCCEEDED(hr) && engine != nullptr) {
    hr = engine->CreateMasteringVoice(&master, XAUDIO2_DEFAULT_CHANNELS,
                                      XAUDIO2_DEFAULT_SAMPLERATE, 0, nullptr, nullptr,
                                      AudioCategory_GameEffects);
  }
  if (SUCCEEDED(hr) && master != nullptr) {
    const WAVEFORMATEX format = PlaybackFormat();
    hr = engine->CreateSourceVoice(&source, &format, 0, 2.0f, nullptr, nullptr, nullptr);
  }
  if (FAILED(hr) || source == nullptr) {
    if (master != nullptr) master->DestroyVoice();
    Release(engine);
    if (com) CoUninitialize();
    return;
  }
  // Silent before it starts, so nothing is heard until PlayBootMusic sets the first volume.
  source->SetVolume(0.0f, XAUDIO2_COMMIT_NOW);
  source->Start(0, XAUDIO2_COMMIT_NOW);
  state.musicPlaying.store(true);
  // Declared outside the block below because the voice may still read these bytes after
  // PlayBootMusic returns.
  SampleQueue queue;
  {
    // The block's end destroys the decoder, so its Media Foundation objects are released while COM
    // is still up.
    MediaFoundationMusic decoder(std::move(movie));
    XAudio2Music voice(source);
    SteadyMusicClock clock;
    PlayBootMusic(decoder, voice, clock, state, queue);
  }
  source->Stop(0, XAUDIO2_COMMIT_NOW);
  source->FlushSourceBuffers();
  // Source voice first, then the mastering voice it plays into, then the engine. DestroyVoice
  // waits until the audio thread is done with the voice.
  source->DestroyVoice();
  master->DestroyVoice();
  Release(engine);
  state.musicPlaying.store(false);
  if (com) CoUninitialize();
  // The voices are gone: nothing reads the queued bytes any more.
  queue.clear();
}

}  // namespace

std::unique_ptr<MusicDecoder> MovieSoundDecoder(const std::filesystem::path& movie) {
  return std::make_unique<MediaFoundationMusic>(movie);
}

BootMusicState& BootMusic() {
  static BootMusicState state;
  return state;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

// The outer loop runs once per pass, the middle one once per sample, and the inner one waits for
// room in the voice. A pass that opens but yields no sample is still counted; one that fails to
// open is not.
int PlayBootMusic(MusicDecoder& decoder, MusicVoice& voice, MusicClock& clock,
                  BootMusicState& state, SampleQueue& queue) {
  float gain = 1.0f;
  bool fading = false;
  int passes = 0;
  // Latches: once the fade has begun, a newer start time cannot stop it. With musicStartMs at 1000
  // it begins at 13001, not at 13000.
  const auto checkFade = [&] {
    if (fading) return;
    fading = state.bootDone.load() || clock.NowMs() - state.musicStartMs.load() > kMusicLimitMs;
  };
  while (!fading || gain > 0) {
    checkFade();
    if (!decoder.Open()) break;
    const double fadeInSeconds = passes == 0 ? 3.0 : 2.0;
    bool anySample = false;
    int64_t time = 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    while (decoder.Next(&time, &bytes, &length) && time <= kPassEnd) {
      anySample = true;
      if (bytes != nullptr) {
        const size_t whole = length & ~size_t{3};
        // Copied because the decoder's bytes die at the next call. A deque does not move its
        // elements when it grows at the end, so the pointer given to the voice stays good.
        queue.emplace_back(bytes, bytes + whole);
        voice.Submit(queue.back().data(), static_cast<uint32_t>(whole));
      }
      const double o = static_cast<double>(time) / 10000000.0;
      // Halfway through the first pass's 3 s fade-in, at 1.5 s, this is 0.55 * 0.5 = 0.275.
      const float fadeIn =
          o < 0 ? 0.0f : kLevel * static_cast<float>(std::clamp(o / fadeInSeconds, 0.0, 1.0));
      // Full until 72 s, half at 73.5 s, zero at 75 s.
      const float fadeOut = static_cast<float>(std::clamp((75.0 - o) / 3.0, 0.0, 1.0));
      checkFade();
      for (;;) {
        // Buffers finish in the order they were submitted, so whatever the queue holds beyond this
        // count sits at its front: 7 held and 5 queued frees the 2 oldest.
        const uint32_t queued = voice.BuffersQueued();
        while (queue.size() > queued) queue.pop_front();
        if (fading) gain = std::max(gain - kFadeStep, 0.0f);
        voice.SetVolume(fadeIn * fadeOut * gain);
        // Goes back to decoding as soon as fewer than six buffers wait. The volume follows the
        // newest sample submitted, slightly ahead of what is heard.
        if ((fading && gain <= 0) || queued < kQueuedAhead) break;
        clock.Pause20Ms();
        // A voice that stops taking buffers must not hold the music past its limit.
        checkFade();
      }
      if (fading && gain <= 0) break;
    }
    decoder.Close();
    ++passes;
    if (!anySample) break;
  }
  return passes;
}

void StartBootMusicWith(BootMusicState& state, const std::filesystem::path& movie,
                        const std::function<void(std::filesystem::path)>& launch) {
  if (state.musicStarted.load() || state.bootDone.load()) return;
  // Tested before the flag is set, so a movie that is not found yet leaves a later call free to
  // start the music.
  if (movie.empty()) return;
  // The exchange decides between threads that both passed the first check: only one of them gets
  // false back.
  if (state.musicStarted.exchange(true)) return;
  launch(movie);
}

void StartBootMusic() {
  BootMusicState& state = BootMusic();
  // Checked here as well because LocateBootMovie runs before StartBootMusicWith and may copy the
  // whole movie out of the disc image.
  if (state.musicStarted.load() || state.bootDone.load()) return;
  StartBootMusicWith(state, LocateBootMovie(), [](std::filesystem::path movie) {
    std::thread(BootMusicThread, std::move(movie)).detach();
  });
}

void NoteBootScreenShown() { BootMusic().musicStartMs.store(SteadyMs()); }

bool MarkBootDone() { return BootMusic().bootDone.exchange(true); }

}  // namespace quab2gpu

bool tq5_movra_boot_music(bool start) {
  quab2gpu::BootMusicState& state = quab2gpu::BootMusic();
  if (start) {
    state.musicStartMs.store(quab2gpu::SteadyMs());
    quab2gpu::StartBootMusic();
  } else {
    // Counted back from now rather than from the old start, so the fade is due a little over 6 s
    // after the latest such call, unless booting ends first.
    state.musicStartMs.store(quab2gpu::SteadyMs() - 6000);
  }
  // Can still be false right after a start, as the new thread sets it only once its voices exist.
  return state.musicPlaying.load();
}
