// The texture viewer thread: each frame's census becomes a picture on the presenter's screen.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/png_writer.h"
#include "presenter/presenter.h"
#include "command_processor/texture_census.h"
#include "command_processor/texture_fetch_registers.h"
#include "diagnostics/texture_view_picture.h"
#include "platform/guarded_copy.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

std::atomic<bool>& Suppressed() {
  static std::atomic<bool> suppressed{false};
  return suppressed;
}

// The viewer holds `turn` while it makes and posts a picture; once `stopped` is set under it,
// the viewer makes none again and only waits for lists (none come after the shutdown).
struct ViewerStop {
  std::mutex turn;
  std::condition_variable started;
  bool launched = false;  // StartTextureViewer made the thread
  bool running = false;   // the thread has started
  bool stopped = false;
};

// Never destroyed: the stopped viewer still waits while the process exits.
ViewerStop& Stopping() {
  static ViewerStop* stop = new ViewerStop;
  return *stop;
}

// MOVRA_DUMP_FRAME: the picture (counted from 1) to write as frame.png; 0 for none.
uint64_t DumpFrameSetting() {
  const char* text = std::getenv("MOVRA_DUMP_FRAME");
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || *text == '-' || *text == '+' || *text == ' ') {
    LogPrintf("gpu: MOVRA_DUMP_FRAME=%s is not a picture number; no frame.png is written", text);
    return 0;
  }
  return value;
}

struct ViewerDecode {
  const BoundTexture* texture;
  std::vector<uint8_t>* out;
  bool result;
};

// DecodeTexture reads guest memory in place (clamped to the physical view), where a page may be
// unreadable: a fault fails the texture, whose cell stays background, instead of ending the
// process. The texels are reserved first, so the guarded decode does not allocate them.
bool DecodeGuarded(const BoundTexture& texture, std::vector<uint8_t>& out) {
  out.reserve(size_t{texture.widthMinusOne() + 1} * (texture.heightMinusOne() + 1) * 4);
  ViewerDecode call{&texture, &out, false};
  const bool read = GuardedRead(
      [](void* c) {
        auto* d = static_cast<ViewerDecode*>(c);
        d->result = DecodeTexture(*d->texture, *d->out);
      },
      &call);
  return read && call.result;
}

}  // namespace

void SuppressTextureViewer() { Suppressed().store(true); }

void StartTextureViewer() {
  if (Suppressed().load()) return;
  {
    std::lock_guard<std::mutex> turn(Stopping().turn);
    Stopping().launched = true;
  }
  std::thread(TextureViewThread).detach();
}

void TextureViewThread() {
  NameThisThread(L"gpu texture viewer");
  uint64_t framePictures = 0;
  uint64_t dumpFrame = 0;
  const TextureDecoder decode = DecodeGuarded;
  ViewerStop& stop = Stopping();
  {
    std::lock_guard<std::mutex> turn(stop.turn);
    stop.running = true;
  }
  stop.started.notify_all();
  for (;;) {
    // A census handed over while a picture is being made replaces the one before: the viewer
    // shows the newest frame and skips those it cannot keep up with.
    std::vector<BoundTexture> textures = TakeFrameTextures();
    std::lock_guard<std::mutex> turn(stop.turn);
    if (stop.stopped) continue;
    std::vector<uint8_t> picture = LayOutTexturePicture(std::move(textures), decode);
    if (++framePictures == 1) dumpFrame = DumpFrameSetting();
    if (framePictures == dumpFrame &&
        WritePng(L"frame.png", kViewPictureWidth, kViewPictureHeight, picture.data()))
      LogPrintf("gpu: wrote frame.png");
    PostPicture(kViewPictureWidth, kViewPictureHeight, std::move(picture));
  }
}

void StopTextureViewer() {
  ViewerStop& stop = Stopping();
  {
    // A thread still starting when the process exits can hang the exit: it is waited for.
    std::unique_lock<std::mutex> turn(stop.turn);
    stop.started.wait(turn, [&] { return !stop.launched || stop.running; });
    if (!stop.launched) {
      stop.stopped = true;
      return;
    }
  }
  // The last frame's picture is shown (and written, when asked for) before the stop.
  WaitTextureHandOverIdle();
  std::lock_guard<std::mutex> turn(stop.turn);
  stop.stopped = true;
}

}  // namespace quab2gpu
