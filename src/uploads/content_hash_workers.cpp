/*
 * Keeps one process-wide batch of textures to hash ahead and the threads that work on it. Drawing
 * threads push jobs, the frame end posts them as the next batch, three detached workers run its
 * work loop, and drawing threads later take the hashes back by key, address, length and stride.
 * The upload-range hand-off is passed straight on to the overwrite records.
 */
#include "uploads/content_hash_workers.h"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/switches.h"
#include "platform/thread_name.h"
#include "uploads/overwrite_check.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kContentHashWorkers = 3;

std::atomic<uint32_t>& Running() {
  static std::atomic<uint32_t> running{0};
  return running;
}

void ContentHashWorker(uint32_t index) {
  const std::wstring name = L"movra content hash " + std::to_wstring(index);
  NameThisThread(name.c_str());
  TexturePrehashBatch().Work();
}

}  // namespace

PrehashBatch& TexturePrehashBatch() {
  static PrehashBatch* batch = new PrehashBatch;  // the workers run to the process's end
  return *batch;
}

uint32_t ContentHashWorkersRunning() { return Running().load(std::memory_order_acquire); }

void StartContentHashWorkers() {
  static std::once_flag once;
  // Start failures are caught inside the lambda, so the once flag is spent either way and a worker
  // that failed is not tried again.
  std::call_once(once, [] {
    for (uint32_t i = 0; i < kContentHashWorkers; ++i) {
      try {
        std::thread(ContentHashWorker, i).detach();
        // Reached only when the thread was made: a failed constructor throws past it, so with one
        // failure in three the count ends at 2.
        Running().fetch_add(1, std::memory_order_release);
      } catch (const std::system_error& error) {
        LogPrintf("renderer: content-hash worker %u did not start (%s)%s", i, error.what(),
                  Running().load() == 0 ? "; textures are hashed on the drawing threads" : "");
      }
    }
  });
}

void HandOffTexturePrehash() {
  static Switch noPrehash("MOVRA_NO_TEXTURE_PREHASH");
  TexturePrehashBatch().Post(noPrehash.on || ContentHashWorkersRunning() == 0);
}

void HandOffUploadRanges(uint64_t fenceValue, uint64_t frame) {
  HandOffOverwriteRecords(fenceValue, frame);
}

// The texture map comes with the texture uploads.
size_t TextureMapSize() { return 0; }

void PushPrehashJob(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride) {
  TexturePrehashBatch().PushJob(PrehashJob{key, data, length, stride});
}

bool TakePrehashedHashes(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride,
                         PrehashHashes& out) {
  return TexturePrehashBatch().Take(key, data, length, stride, out);
}

}  // namespace quab2gpu
