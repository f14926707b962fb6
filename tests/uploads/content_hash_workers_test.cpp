#include "uploads/content_hash_workers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/content_hash.h"
#include "support/live_switch.h"
#include "uploads/texture_lock.h"

namespace {

using namespace quab2gpu;
using movratest::LiveSwitchOn;

// The frame end's hand-over as the texture upload will see it: jobs queued during a frame are
// the next frame's batch, which the three workers hash; with MOVRA_NO_TEXTURE_PREHASH every
// batch is empty.
TEST(ContentHashWorkers, FrameEndPostsTheFramesJobs) {
  StartContentHashWorkers();
  StartContentHashWorkers();  // once
  EXPECT_EQ(ContentHashWorkersRunning(), 3u);
  std::vector<uint8_t> texture(65536);
  for (size_t i = 0; i < texture.size(); ++i) texture[i] = static_cast<uint8_t>(i * 7);

  struct FrameCase {
    const char* name;
    bool noPrehash;
    uint32_t items;
  };
  const FrameCase frames[] = {
      {"jobs of a frame", false, 3},
      {"switch on: empty batch", true, 0},
      {"switch off again", false, 3},
  };
  uint64_t generation = TexturePrehashBatch().Generation();
  for (const FrameCase& frame : frames) {
    for (uint64_t key = 1; key <= 3; ++key) {
      std::lock_guard hold(TextureLock);  // as the upload queues: the job list's lock after it
      PushPrehashJob(key, texture.data() + key * 1024, 8192, 256);
    }
    {
      std::unique_ptr<LiveSwitchOn> on;
      if (frame.noPrehash) on = std::make_unique<LiveSwitchOn>("MOVRA_NO_TEXTURE_PREHASH");
      HandOffTexturePrehash();
    }
    EXPECT_EQ(TexturePrehashBatch().Generation(), ++generation) << frame.name;
    EXPECT_EQ(TexturePrehashBatch().ItemCount(), frame.items) << frame.name;
    for (uint64_t key = 1; key <= 3; ++key) {
      PrehashHashes hashes{};
      const uint8_t* data = texture.data() + key * 1024;
      const bool found = TakePrehashedHashes(key, data, 8192, 256, hashes);
      EXPECT_EQ(found, frame.items != 0) << frame.name;
      if (!found) continue;
      EXPECT_EQ(hashes.contentHash, ContentHash(data, 8192, 256)) << frame.name;
      EXPECT_EQ(hashes.probeHash, ProbeHash(data, 8192)) << frame.name;
    }
  }
}

}  // namespace
