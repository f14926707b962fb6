#include "command_processor/microcode_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "support/sample_shaders.h"

namespace {

using namespace quab2gpu;
using movratest::kSampleShaderLength;
using movratest::SampleShader;

constexpr uint64_t kTag = 0x7A6;  // planted as a blob's hash to see which blob answered

uint64_t KeyOf(const std::vector<uint32_t>& words, uint32_t type) {
  return MicrocodeContentKey(words.data(), static_cast<uint32_t>(words.size()), type);
}

MicrocodeStore::Answer Take(MicrocodeStore& store, uint32_t type,
                            const std::vector<uint32_t>& words, uint32_t address) {
  return store.Take(type, words.data(), static_cast<uint32_t>(words.size()), address);
}

TEST(MicrocodeStore, MeasuresNewContentOnceAndAnswersItFromItsBlob) {
  auto store = std::make_unique<MicrocodeStore>();
  const std::vector<uint32_t> words = SampleShader(1, 64);
  MicrocodeStore::Answer first = Take(*store, 0, words, 0x1A000000);
  EXPECT_TRUE(first.fresh);
  EXPECT_EQ(first.length, kSampleShaderLength);
  EXPECT_EQ(first.hash, ShaderHash(words.data(), kSampleShaderLength, 0));

  MicrocodeBlob* blob = store->Find(KeyOf(words, 0));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->words, words);
  blob->hash = kTag;
  for (uint32_t address : {0x1A000000u, 0x1B000000u}) {
    MicrocodeStore::Answer again = Take(*store, 0, words, address);
    EXPECT_FALSE(again.fresh) << std::hex << address;
    EXPECT_EQ(again.hash, kTag) << std::hex << address;
  }

  // The pixel shader of the same words is content of its own.
  MicrocodeStore::Answer pixel = Take(*store, 1, words, 0x1A000000);
  EXPECT_TRUE(pixel.fresh);
  EXPECT_EQ(pixel.hash, first.hash ^ 1);
  EXPECT_EQ(store->CurrentBlobs(), 2u);
}

TEST(MicrocodeStore, NewWordsAtAKnownAddressAreMeasuredAndTheOldBlobStays) {
  auto store = std::make_unique<MicrocodeStore>();
  const std::vector<uint32_t> first = SampleShader(1), second = SampleShader(2);
  Take(*store, 0, first, 0x1A000000);
  MicrocodeStore::Answer answer = Take(*store, 0, second, 0x1A000000);
  EXPECT_TRUE(answer.fresh);
  EXPECT_EQ(answer.hash, ShaderHash(second.data(), kSampleShaderLength, 0));
  MicrocodeBlob* old = store->Find(KeyOf(first, 0));
  ASSERT_NE(old, nullptr);
  old->hash = kTag;
  EXPECT_EQ(Take(*store, 0, first, 0x1A000000).hash, kTag);
}

// Loads at addresses whose memo slots stay clear of the watched ones, so the watched entries
// keep the generation they were stored in.
class Filler {
 public:
  Filler(MicrocodeStore& store, std::set<uint32_t> watchedSlots)
      : store_(store), watched_(std::move(watchedSlots)) {}

  // One new content; returns its content key.
  uint64_t Load() {
    do address_ += 0x100;
    while (watched_.count(IntakeMemoSlot(ShaderLoadKey(0, address_, 16))) != 0);
    const std::vector<uint32_t> words = SampleShader(0x100000 + next_++, 16);
    EXPECT_TRUE(Take(store_, 0, words, address_).fresh);
    return KeyOf(words, 0);
  }

 private:
  MicrocodeStore& store_;
  std::set<uint32_t> watched_;
  uint32_t address_ = 0x10000000;
  uint32_t next_ = 0;
};

TEST(MicrocodeStore, GenerationsRotateAtTheLimitAndFreedBlobsAreNeverServed) {
  auto store = std::make_unique<MicrocodeStore>();
  constexpr uint32_t kDropped = 0x0A000000, kKept = 0x0B000000, kKeptElsewhere = 0x0B100000;
  Filler filler(*store, {IntakeMemoSlot(ShaderLoadKey(0, kDropped, 16)),
                         IntakeMemoSlot(ShaderLoadKey(0, kKept, 16)),
                         IntakeMemoSlot(ShaderLoadKey(0, kKeptElsewhere, 16))});
  const std::vector<uint32_t> dropped = SampleShader(1, 16), kept = SampleShader(2, 16);
  const uint64_t droppedHash = ShaderHash(dropped.data(), kSampleShaderLength, 0);
  Take(*store, 0, dropped, kDropped);
  Take(*store, 0, kept, kKept);
  store->Find(KeyOf(dropped, 0))->hash = kTag;
  store->Find(KeyOf(kept, 0))->hash = kTag + 1;

  // Generation 0 closes at 8192 blobs: the 8193rd content opens generation 1.
  uint32_t contents = 2;
  uint64_t firstFiller = filler.Load();
  for (++contents; store->Generation() == 0; ++contents) filler.Load();
  EXPECT_EQ(contents, MicrocodeStore::kBlobsPerGeneration + 1);
  EXPECT_EQ(store->CurrentBlobs(), 1u);

  // A memo entry one generation old is trusted as it is: nothing moves.
  EXPECT_EQ(Take(*store, 0, dropped, kDropped).hash, kTag);
  EXPECT_EQ(store->CurrentBlobs(), 1u);
  // Found by content elsewhere, the kept blob moves into generation 1.
  EXPECT_EQ(Take(*store, 0, kept, kKeptElsewhere).hash, kTag + 1);
  EXPECT_EQ(store->CurrentBlobs(), 2u);

  uint64_t ofGeneration1 = filler.Load();
  while (store->Generation() == 1) filler.Load();
  EXPECT_EQ(store->CurrentBlobs(), 1u);

  // Generation 0 is gone; memo entries stored then are looked up again by content: the moved
  // blob answers, the dropped content is measured afresh.
  EXPECT_EQ(store->Find(KeyOf(dropped, 0)), nullptr);
  EXPECT_EQ(store->Find(firstFiller), nullptr);
  EXPECT_NE(store->Find(ofGeneration1), nullptr);
  MicrocodeStore::Answer keptAgain = Take(*store, 0, kept, kKept);
  EXPECT_FALSE(keptAgain.fresh);
  EXPECT_EQ(keptAgain.hash, kTag + 1);
  MicrocodeStore::Answer droppedAgain = Take(*store, 0, dropped, kDropped);
  EXPECT_TRUE(droppedAgain.fresh);
  EXPECT_EQ(droppedAgain.hash, droppedHash);
  MicrocodeBlob* stored = store->Find(KeyOf(dropped, 0));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->words, dropped);
}

}  // namespace
