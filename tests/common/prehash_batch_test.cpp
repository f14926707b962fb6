#include "common/prehash_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "common/content_hash.h"

namespace {

using namespace quab2gpu;

std::vector<uint8_t> Counting(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

struct ProbeCase {
  uint64_t length;
  uint64_t expected;  // of the bytes 0, 1, 2, ... (mod 256)
};

TEST(ProbeHash, FoldsThirtyTwoWordsSpreadOverTheRange) {
  const ProbeCase cases[] = {
      {0, 0},
      {3, 3},
      {7, 7},
      {8, 0xBC02226DEA5F8408},  // every read at offset 0
      {9, 0x3ED53D25A20C2BD6},
      {39, 0xB928D29B37531FE7},  // offsets k, k = 0..31: one a byte
      {100, 0xFE5BE8790E7FBA7B},
      {4096, 0x6AC959153723574F},
  };
  for (const ProbeCase& c : cases) {
    const std::vector<uint8_t> bytes = Counting(c.length + 1);
    EXPECT_EQ(ProbeHash(bytes.data(), c.length), c.expected) << c.length;
  }
}

TEST(ProbeHash, SeesTheWordsItReadsAndNothingElse) {
  std::vector<uint8_t> bytes = Counting(4096);
  const uint64_t before = ProbeHash(bytes.data(), bytes.size());
  // Reads sit at k * 4088 / 31: 0, 131, 263, ... and the last word at 4088.
  bytes[100] ^= 1;
  EXPECT_EQ(ProbeHash(bytes.data(), bytes.size()), before);
  for (size_t at : {size_t{0}, size_t{131}, size_t{138}, size_t{4095}}) {
    std::vector<uint8_t> changed = Counting(4096);
    changed[at] ^= 1;
    EXPECT_NE(ProbeHash(changed.data(), changed.size()), before) << at;
  }
}

// Texture-like ranges in one buffer that outlives every batch of a case.
struct Textures {
  explicit Textures(uint32_t count, uint64_t size = 4096) : bytes(count * size), size(size) {
    std::mt19937_64 random(count);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  }
  const uint8_t* At(uint32_t i) const { return bytes.data() + i * size; }
  PrehashHashes Expected(uint32_t i, uint64_t stride) const {
    return {ProbeHash(At(i), size), ContentHash(At(i), size, stride)};
  }
  std::vector<uint8_t> bytes;
  uint64_t size;
};

// The batch with its three workers, stopped and joined at the end.
struct Workers {
  explicit Workers(PrehashBatch& batch, uint32_t count = 3) : batch(batch) {
    for (uint32_t i = 0; i < count; ++i) threads.emplace_back([&batch] { batch.Work(); });
  }
  ~Workers() {
    batch.Stop();
    for (std::thread& thread : threads) thread.join();
  }
  PrehashBatch& batch;
  std::vector<std::thread> threads;
};

TEST(PrehashBatch, TakeFindsAnItemOnlyForTheSameBytes) {
  Textures textures(2);
  PrehashBatch batch;  // no workers: every item is hashed by the one who takes it
  batch.PushJob({10, textures.At(0), textures.size, 256});
  batch.PushJob({11, textures.At(1), textures.size, 64});
  batch.Post(false);
  ASSERT_EQ(batch.ItemCount(), 2u);

  struct TakeCase {
    const char* name;
    uint64_t key;
    const uint8_t* data;
    uint64_t length;
    uint64_t stride;
    bool found;
  };
  const TakeCase cases[] = {
      {"unknown key", 12, textures.At(0), textures.size, 256, false},
      {"other pointer", 10, textures.At(1), textures.size, 256, false},
      {"other length", 10, textures.At(0), textures.size - 4, 256, false},
      {"other stride", 10, textures.At(0), textures.size, 64, false},
      {"same bytes", 10, textures.At(0), textures.size, 256, true},
      {"same bytes again", 10, textures.At(0), textures.size, 256, true},
      {"second item", 11, textures.At(1), textures.size, 64, true},
  };
  for (const TakeCase& c : cases) {
    PrehashHashes hashes{};
    EXPECT_EQ(batch.Take(c.key, c.data, c.length, c.stride, hashes), c.found) << c.name;
    if (!c.found) continue;
    const PrehashHashes expected = textures.Expected(c.key == 10 ? 0 : 1, c.stride);
    EXPECT_EQ(hashes.probeHash, expected.probeHash) << c.name;
    EXPECT_EQ(hashes.contentHash, expected.contentHash) << c.name;
  }
  EXPECT_EQ(batch.HashedByTakers(), 2u);  // once an item, whoever asks again

  // The next batch holds only what was queued since.
  batch.Post(false);
  PrehashHashes hashes{};
  EXPECT_EQ(batch.ItemCount(), 0u);
  EXPECT_FALSE(batch.Take(10, textures.At(0), textures.size, 256, hashes));
}

TEST(PrehashBatch, WorkersHashEveryItemOnce) {
  Textures textures(64);
  PrehashBatch batch;
  Workers workers(batch);
  for (uint32_t i = 0; i < 64; ++i) batch.PushJob({i, textures.At(i), textures.size, 256});
  batch.Post(false);
  // Taking each item waits for a worker that has it or hashes it here.
  for (uint32_t i = 0; i < 64; ++i) {
    PrehashHashes hashes{};
    ASSERT_TRUE(batch.Take(i, textures.At(i), textures.size, 256, hashes));
    EXPECT_EQ(hashes.contentHash, textures.Expected(i, 256).contentHash) << i;
    EXPECT_EQ(hashes.probeHash, textures.Expected(i, 256).probeHash) << i;
  }
  EXPECT_EQ(batch.HashedByWorkers() + batch.HashedByTakers(), 64u);
  EXPECT_EQ(batch.Generation(), 1u);
}

// With the prehash switch on the frame end posts empty batches: the queue is dropped, workers
// find nothing to claim and every texture is hashed by its upload.
TEST(PrehashBatch, EmptyPostsDropTheQueue) {
  Textures textures(4);
  PrehashBatch batch;
  Workers workers(batch);
  for (uint32_t round = 1; round <= 3; ++round) {
    for (uint32_t i = 0; i < 4; ++i) batch.PushJob({i, textures.At(i), textures.size, 256});
    batch.Post(true);
    EXPECT_EQ(batch.ItemCount(), 0u);
    EXPECT_EQ(batch.Generation(), round);
    PrehashHashes hashes{};
    EXPECT_FALSE(batch.Take(0, textures.At(0), textures.size, 256, hashes));
  }
  batch.Post(false);  // nothing left of the empty rounds' queues
  EXPECT_EQ(batch.ItemCount(), 0u);
  EXPECT_EQ(batch.HashedByWorkers(), 0u);
}

// Frames of many textures: consumers on eight threads take every key while three workers hash;
// each item is hashed exactly once, every answer is right.
TEST(PrehashBatch, HandOverUnderManyThreads) {
  constexpr uint32_t kItems = 96;
  constexpr uint32_t kConsumers = 8;
  constexpr uint32_t kRounds = 40;
  Textures textures(kItems, 2048);
  PrehashBatch batch;
  Workers workers(batch);
  std::atomic<uint32_t> wrong{0};
  std::atomic<uint32_t> missing{0};
  uint64_t hashedBefore = 0;
  for (uint32_t round = 0; round < kRounds; ++round) {
    const uint64_t stride = round % 2 == 0 ? 256 : 64;
    for (uint32_t i = 0; i < kItems; ++i)
      batch.PushJob({round * 1000u + i, textures.At(i), textures.size, stride});
    batch.Post(false);
    std::vector<std::thread> consumers;
    for (uint32_t c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&, c] {
        for (uint32_t n = 0; n < kItems; ++n) {
          const uint32_t i = (n * 7 + c * 13) % kItems;
          PrehashHashes hashes{};
          if (!batch.Take(round * 1000u + i, textures.At(i), textures.size, stride, hashes)) {
            missing.fetch_add(1);
            continue;
          }
          const PrehashHashes expected = textures.Expected(i, stride);
          if (hashes.probeHash != expected.probeHash ||
              hashes.contentHash != expected.contentHash)
            wrong.fetch_add(1);
        }
      });
    for (std::thread& consumer : consumers) consumer.join();
    const uint64_t hashed = batch.HashedByWorkers() + batch.HashedByTakers();
    EXPECT_EQ(hashed - hashedBefore, kItems) << "round " << round;
    hashedBefore = hashed;
  }
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(missing.load(), 0u);
}

// The frame end posts while the next frame's uploads still take items: a post waits for every
// hand-over in progress, and no take ever sees an item of a replaced batch.
TEST(PrehashBatch, PostsWhileConsumersTake) {
  constexpr uint32_t kItems = 32;
  Textures textures(kItems, 8192);
  PrehashBatch batch;
  Workers workers(batch);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> wrong{0};
  std::vector<std::thread> consumers;
  for (uint32_t c = 0; c < 6; ++c)
    consumers.emplace_back([&, c] {
      uint32_t n = c;
      while (!done.load()) {
        const uint32_t i = n++ % kItems;
        PrehashHashes hashes{};
        if (!batch.Take(i, textures.At(i), textures.size, 256, hashes)) continue;
        if (hashes.contentHash != textures.Expected(i, 256).contentHash) wrong.fetch_add(1);
      }
    });
  for (uint32_t round = 0; round < 300; ++round) {
    for (uint32_t i = 0; i < kItems; ++i) batch.PushJob({i, textures.At(i), textures.size, 256});
    batch.Post(round % 5 == 4);
  }
  done.store(true);
  for (std::thread& consumer : consumers) consumer.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
