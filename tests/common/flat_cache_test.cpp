// The flat caches: generations, the growth boundary, probing across the end of the array, the
// per-thread and shared tables and the two-level lookup.
#include "common/flat_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace quab2gpu;

struct Upload {  // a 16-byte value like the upload-reuse table's
  uint64_t offset;
  uint64_t hash;
  // Compares both fields; the EXPECT_EQ checks on whole values need it.
  bool operator==(const Upload&) const = default;
};
using Cache = FlatCache<Upload>;

// The start of a key's probe sequence, as the table mixes it.
uint64_t StartSlot(uint64_t key, uint64_t capacity) {
  // Has to stay the same as the table's own mixing, or the keys picked for the wrap test no longer
  // meet at the last entry. The mask in the next line works as a remainder only while the capacity
  // is a power of two.
  uint64_t m = (key ^ (key >> 31)) * 0x9E3779B97F4A7C15ull;
  return (m ^ (m >> 29)) & (capacity - 1);
}

// A table that has never been filled already answers Find, with null, and reports the free mark as
// its generation.
TEST(FlatCache, StartsEmptyWithRoomForHalfItsEntries) {
  Cache cache;
  EXPECT_EQ(cache.Capacity(), 4096u);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.Generation(), Cache::kNoGeneration);
  EXPECT_EQ(cache.Find(0, 1), nullptr);
  EXPECT_EQ(cache.Find(12345, 1), nullptr);
}

// Only an insert moves the table on to a new generation. Find with 11 misses but leaves both
// entries of generation 10 in place, so Count is still 2; Insert with 11 then drops them and
// leaves a count of 1.
TEST(FlatCache, FindsAnEntryOnlyInItsGenerationAndANewGenerationEmptiesTheTable) {
  Cache cache;
  cache.Insert(7, 10, {1, 2});
  cache.Insert(8, 10, {3, 4});
  ASSERT_NE(cache.Find(7, 10), nullptr);
  // The parentheses around the value are needed: the macro would otherwise split its arguments at
  // the comma inside the braces.
  EXPECT_EQ(*cache.Find(7, 10), (Upload{1, 2}));
  EXPECT_EQ(cache.Find(7, 11), nullptr);
  EXPECT_EQ(cache.Count(), 2u);

  cache.Insert(9, 11, {5, 6});
  EXPECT_EQ(cache.Generation(), 11u);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Capacity(), 4096u);
  EXPECT_EQ(cache.Find(7, 11), nullptr);
  EXPECT_EQ(cache.Find(8, 11), nullptr);
  EXPECT_EQ(*cache.Find(9, 11), (Upload{5, 6}));
  // The old generation's slots are free again: its keys go in anew.
  cache.Insert(7, 11, {9, 9});
  EXPECT_EQ(*cache.Find(7, 11), (Upload{9, 9}));
  EXPECT_EQ(cache.Count(), 2u);
}

// Key, generation and value are all 0 here, so the table must tell a stored entry from a free one
// by something other than zeros. The lookup before the insert checks the free side.
TEST(FlatCache, KeyZeroIsAKeyLikeAnyOther) {
  Cache cache;
  EXPECT_EQ(cache.Find(0, 0), nullptr);
  cache.Insert(0, 0, {0, 0});
  ASSERT_NE(cache.Find(0, 0), nullptr);
  EXPECT_EQ(*cache.Find(0, 0), (Upload{0, 0}));
  EXPECT_EQ(cache.Find(0, 1), nullptr);
}

TEST(FlatCache, InsertingAKeyAgainKeepsOneEntryWithTheLastValue) {
  Cache cache;
  cache.Insert(42, 3, {1, 1});
  cache.Insert(42, 3, {2, 2});
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(*cache.Find(42, 3), (Upload{2, 2}));
}

TEST(FlatCache, DoublesWhenTheNextKeyWouldFillMoreThanHalf) {
  Cache cache;
  for (uint64_t key = 0; key < 2048; ++key) cache.Insert(key * 977, 5, {key, ~key});
  // The 2048th key needed 2 × 2047 + 2 = 4096 entries: it still fitted.
  EXPECT_EQ(cache.Capacity(), 4096u);
  EXPECT_EQ(cache.Count(), 2048u);
  // The 2049th key needs 2 * 2048 + 2 = 4098 entries, more than 4096, so the array doubles before
  // it goes in.
  cache.Insert(2048 * 977, 5, {2048, ~uint64_t{2048}});
  EXPECT_EQ(cache.Capacity(), 8192u);
  EXPECT_EQ(cache.Count(), 2049u);
  // Reads back every key, because doubling changes the mask and so the place where many of them
  // start.
  for (uint64_t key = 0; key <= 2048; ++key) {
    const Upload* value = cache.Find(key * 977, 5);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, (Upload{key, ~key})) << key;
  }
  // A table never shrinks: the next generation starts in the doubled array.
  cache.Insert(1, 6, {1, 1});
  EXPECT_EQ(cache.Capacity(), 8192u);
  EXPECT_EQ(cache.Count(), 1u);
}

TEST(FlatCache, DoublingKeepsOnlyTheCurrentGeneration) {
  Cache cache;
  for (uint64_t key = 0; key < 1500; ++key) cache.Insert(key, 1, {key, 1});
  // The first insert of generation 2 resets the count, so it takes 2049 new keys, not 549, to
  // force the doubling.
  for (uint64_t key = 1500; key < 1500 + 2049; ++key) cache.Insert(key, 2, {key, 2});
  EXPECT_EQ(cache.Capacity(), 8192u);
  EXPECT_EQ(cache.Count(), 2049u);
  // Asked under both generations, so an old entry that was carried over and relabelled as current
  // would be noticed too.
  for (uint64_t key = 0; key < 1500; ++key) {
    ASSERT_EQ(cache.Find(key, 1), nullptr) << key;
    ASSERT_EQ(cache.Find(key, 2), nullptr) << key;
  }
  for (uint64_t key = 1500; key < 1500 + 2049; ++key) {
    const Upload* value = cache.Find(key, 2);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, (Upload{key, 2})) << key;
  }
}

// Keys that all start probing at the last entry: the second and later ones wrap to the front,
// past a key that starts there.
TEST(FlatCache, ProbingWrapsAtTheEndOfTheArray) {
  std::vector<uint64_t> atEnd, atFront;
  // Tries keys until three start at entry 4095 and one at entry 0. The 4096 is the starting
  // capacity, which four inserts do not change.
  for (uint64_t key = 1; atEnd.size() < 3 || atFront.empty(); ++key) {
    const uint64_t slot = StartSlot(key, 4096);
    if (slot == 4095 && atEnd.size() < 3) atEnd.push_back(key);
    if (slot == 0 && atFront.empty()) atFront.push_back(key);
  }
  Cache cache;
  // Goes in first so that entry 0 is taken when the later keys wrap round to it.
  cache.Insert(atFront[0], 1, {100, 0});
  for (uint64_t key : atEnd) cache.Insert(key, 1, {key, 1});
  EXPECT_EQ(cache.Count(), 4u);
  EXPECT_EQ(*cache.Find(atFront[0], 1), (Upload{100, 0}));
  for (uint64_t key : atEnd) {
    ASSERT_NE(cache.Find(key, 1), nullptr) << key;
    EXPECT_EQ(*cache.Find(key, 1), (Upload{key, 1})) << key;
  }
}

// An insert under the mark is refused with null, since an entry stored that way could not be told
// from a free one. Key 0 is looked up as well as key 1, because it is the likelier one to match an
// entry nobody has filled.
TEST(FlatCache, TheFreeMarkIsNoGeneration) {
  Cache cache;
  EXPECT_EQ(cache.Insert(1, Cache::kNoGeneration, {1, 1}), nullptr);
  EXPECT_EQ(cache.Find(0, Cache::kNoGeneration), nullptr);
  EXPECT_EQ(cache.Find(1, Cache::kNoGeneration), nullptr);
  EXPECT_EQ(cache.Count(), 0u);
}

// Random inserts and finds over frames against a map of the current frame's entries: keys from
// a small range replace values, long frames make the table grow.
TEST(FlatCache, BehavesLikeAMapOfTheCurrentGeneration) {
  FlatCache<uint64_t> cache;  // an 8-byte value like the dynamic-buffer table's
  // A fixed seed makes a failing frame repeatable.
  std::mt19937_64 random(104);
  std::unordered_map<uint64_t, uint64_t> current;
  for (uint64_t frame = 1; frame <= 40; ++frame) {
    // Matches the table before the frame's first insert as well: its old entries are still there,
    // but Find with the new frame must miss them.
    current.clear();
    // About two thirds of the operations insert. A long frame over the wide key range therefore
    // stores about 6000 keys, far above the 2048 that fit at first, while the range of 300 mostly
    // overwrites.
    const uint64_t operations = random() % 2 ? 500 : 9000;
    const uint64_t keyRange = random() % 2 ? 300 : 1u << 20;
    for (uint64_t i = 0; i < operations; ++i) {
      // Evaluated from the left, as (random() % keyRange) * 0x10001, which copies the low bits
      // into higher ones and keeps different numbers different.
      const uint64_t key = random() % keyRange * 0x10001;
      if (random() % 3 == 0) {
        const uint64_t* found = cache.Find(key, frame);
        auto expected = current.find(key);
        if (expected == current.end()) {
          ASSERT_EQ(found, nullptr) << "frame " << frame << " key " << key;
        } else {
          ASSERT_NE(found, nullptr) << "frame " << frame << " key " << key;
          ASSERT_EQ(*found, expected->second);
        }
      } else {
        const uint64_t value = random();
        cache.Insert(key, frame, value);
        current[key] = value;
      }
    }
    ASSERT_EQ(cache.Count(), current.size()) << frame;
    // At least half of the entries stay free, so a probe for a missing key meets a free one and
    // ends.
    ASSERT_LE(2 * cache.Count(), cache.Capacity()) << frame;
    for (const auto& [key, value] : current) {
      ASSERT_NE(cache.Find(key, frame), nullptr);
      ASSERT_EQ(*cache.Find(key, frame), value);
    }
  }
}

// Empty types that serve only as template arguments, to select separate tables for the same value
// type.
struct TagA {};
struct TagB {};

TEST(ThreadFlatCache, EachThreadHasItsOwnTablePerKind) {
  FlatCache<Upload>& mine = ThreadFlatCache<TagA, Upload>();
  EXPECT_EQ(&mine, &(ThreadFlatCache<TagA, Upload>()));
  EXPECT_NE(static_cast<void*>(&mine), static_cast<void*>(&ThreadFlatCache<TagB, Upload>()));
  mine.Insert(5, 1, {5, 5});
  const void* other = nullptr;
  // Starts as true so that the check below fails unless the thread really did the lookup.
  bool otherSaw = true;
  // Joined in the same statement, so the locals captured by reference outlive the thread and are
  // read only after it has ended. The other table's address is only compared afterwards, never
  // followed.
  std::thread([&] {
    FlatCache<Upload>& theirs = ThreadFlatCache<TagA, Upload>();
    other = &theirs;
    otherSaw = theirs.Find(5, 1) != nullptr;
  }).join();
  EXPECT_NE(other, static_cast<void*>(&mine));
  EXPECT_FALSE(otherSaw);
  EXPECT_NE(mine.Find(5, 1), nullptr);
  SharedFlatCache<Upload>* process = &ProcessFlatCache<TagA, Upload>();
  EXPECT_EQ(process, (&ProcessFlatCache<TagA, Upload>()));
}

TEST(SharedFlatCache, ThreadsFillAndFindItTogether) {
  SharedFlatCache<Upload> shared;
  constexpr uint64_t kPerThread = 3000;  // four threads' keys make the table double twice
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counts need no lock. Failures are counted and
  // checked on the main thread, after the joins.
  std::vector<int> misses(4, 0);
  for (uint64_t t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        // The thread number fills the upper 32 bits, so no two threads share a key.
        const uint64_t key = t << 32 | i;
        shared.Insert(key, 9, {key, t});
        Upload found{};
        if (!shared.Find(key, 9, found) || !(found == Upload{key, t})) ++misses[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(misses, std::vector<int>(4, 0));
  for (uint64_t t = 0; t < 4; ++t) {
    // Looks again after all threads are done, since an entry found right after its insert could
    // still be lost when another thread makes the table double.
    for (uint64_t i = 0; i < kPerThread; i += 7) {
      Upload found{};
      ASSERT_TRUE(shared.Find(t << 32 | i, 9, found));
      EXPECT_EQ(found, (Upload{t << 32 | i, t}));
    }
  }
}

// A piece is a caller that passes recordsPiece as true. Key 1 is put only into the thread's own
// table and key 2 only into the shared one, so each lookup shows which level answered.
TEST(FlatCacheTwoLevel, OnlyAPieceLooksInTheSharedTableAndKeepsWhatItFinds) {
  Cache own;
  SharedFlatCache<Upload> shared;
  Upload found{};
  InsertTwoLevel(own, shared, 1, 4, Upload{1, 1}, /*drawWorkers=*/false);
  EXPECT_FALSE(shared.Find(1, 4, found)) << "filled only while draw workers are configured";

  // A separate own table stands for another thread, so that key 2 reaches the shared table without
  // being in `own`.
  Cache producer;
  InsertTwoLevel(producer, shared, 2, 4, Upload{2, 2}, /*drawWorkers=*/true);
  EXPECT_TRUE(shared.Find(2, 4, found));
  EXPECT_NE(producer.Find(2, 4), nullptr);

  // Without recordsPiece the shared entry is neither returned nor copied, as the next line
  // confirms.
  EXPECT_EQ(FindTwoLevel(own, shared, 2, 4, /*recordsPiece=*/false), nullptr);
  EXPECT_EQ(own.Find(2, 4), nullptr);
  // The pointer returned is to the copy in `own`, not to the shared entry, so later lookups of the
  // key can be answered there.
  Upload* value = FindTwoLevel(own, shared, 2, 4, /*recordsPiece=*/true);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, (Upload{2, 2}));
  EXPECT_EQ(own.Find(2, 4), value) << "copied into the thread's own table";
  EXPECT_EQ(FindTwoLevel(own, shared, 2, 5, /*recordsPiece=*/true), nullptr);
  // A hit in the thread's own table needs no recordsPiece.
  ASSERT_NE(FindTwoLevel(own, shared, 1, 4, /*recordsPiece=*/false), nullptr);
}

}  // namespace
