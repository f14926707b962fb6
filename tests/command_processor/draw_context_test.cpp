/*
 * Exercises two parts of a draw context: the cached draw state, which lets a draw skip values
 * already set on its recorder, and the switch that reads an environment variable at most once a
 * frame. The cache cases tie the cache to a recorder and epoch, spoil its fields with Dirty, then
 * use AtResetValues to see whether the next call kept or reset them. The switch case changes the
 * variable between reads and checks which frame number first notices.
 */
#include "command_processor/draw_context.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_switch.h"

namespace quab2gpu {
namespace {

// Only the addresses matter: the cache never looks inside a recorder.
CommandRecorder* Recorder(uintptr_t tag) { return reinterpret_cast<CommandRecorder*>(tag * 64); }

// One element per array is enough, because AtResetValues compares every element.
void Dirty(CachedDrawState& cache) {
  cache.viewport[2] = 1280.0f;
  cache.scissor[3] = 720;
  cache.stencilRef = 3;
  cache.blendFactor[0] = 0.5f;
  cache.pipeline = reinterpret_cast<ID3D12PipelineState*>(0x1000);
  cache.viewTable = cache.sharedViewTable = cache.samplerTable = 0x2000;
  cache.topology = 4;
  cache.motionTargets = cache.motionRoot = true;
  cache.indexBuffer.address = 0x3000;
}

bool AtResetValues(const CachedDrawState& cache) {
  for (float value : cache.viewport)
    if (value != -1.0f) return false;
  for (int32_t value : cache.scissor)
    if (value != -1) return false;
  for (float value : cache.blendFactor)
    if (value != -1.0f) return false;
  return cache.stencilRef == 0xFFFFFFFFu && cache.pipeline == nullptr && cache.viewTable == 0 &&
         cache.sharedViewTable == 0 && cache.samplerTable == 0 && cache.topology == 0 &&
         !cache.motionTargets && !cache.motionRoot && cache.indexBuffer.address == 0 &&
         cache.indexBuffer.size == 0 && cache.indexBuffer.format == 0;
}

struct CacheCase {
  const char* what;
  uintptr_t recorder;  // the thread's current recorder at the next draw
  uint64_t epoch;      // and its epoch
  bool holds;
};

TEST(CachedDrawState, HoldsOnlyForTheRecorderAndEpochItWasRecordedIn) {
  const CacheCase cases[] = {
      {"same recorder, same epoch", 1, 7, true},
      {"same recorder, new epoch", 1, 8, false},
      {"same recorder, older epoch", 1, 6, false},
      {"other recorder, same epoch", 2, 7, false},
      {"other recorder, other epoch", 2, 0, false},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.what);
    CachedDrawState cache;
    cache.Revalidate(Recorder(1), 7);
    Dirty(cache);
    // Revalidate answers whether the old values held and, if not, resets them and takes the new
    // names. With epoch 8 after 7 it returns false, the fields are back at their reset values, and
    // ValidFor(recorder 1, epoch 8) is then true.
    EXPECT_EQ(cache.Revalidate(Recorder(c.recorder), c.epoch), c.holds);
    EXPECT_EQ(AtResetValues(cache), !c.holds);
    EXPECT_EQ(cache.recorder, Recorder(c.recorder));
    EXPECT_EQ(cache.recorderEpoch, c.epoch);
    EXPECT_TRUE(cache.ValidFor(Recorder(c.recorder), c.epoch));
  }
}

TEST(CachedDrawState, NewThreadStartsFromResetValuesNamingNoRecorder) {
  DrawContext context;
  EXPECT_TRUE(AtResetValues(context.cache));
  EXPECT_FALSE(context.cache.ValidFor(Recorder(1), 0));
  // The first draw on any recorder finds nothing to skip, even at epoch 0.
  EXPECT_FALSE(context.cache.Revalidate(Recorder(1), 0));
}

TEST(CachedDrawState, ResetKeepsTheRecorderItNames) {
  CachedDrawState cache;
  cache.Revalidate(Recorder(3), 2);
  Dirty(cache);
  // Reset clears the values but not the recorder and epoch, so the cache stays valid for that
  // recorder with nothing to skip.
  cache.Reset();
  EXPECT_TRUE(AtResetValues(cache));
  EXPECT_TRUE(cache.ValidFor(Recorder(3), 2));
}

TEST(FrameStringSwitch, ReadsTheEnvironmentOnceAFrameAndKeepsTheTextWhenCleared) {
  movratest::ScopedSwitch unset("MOVRA_SKIP_SHADERS", nullptr);
  DrawContext context;
  FrameStringSwitch& skip = context.skipShaders;
  EXPECT_STREQ(skip.name, "MOVRA_SKIP_SHADERS");
  EXPECT_EQ(skip.Read(0), nullptr);
  EXPECT_FALSE(skip.on);
  {
    movratest::ScopedSwitch set("MOVRA_SKIP_SHADERS", "1234abcd");
    EXPECT_EQ(skip.Read(0), nullptr) << "the same frame does not look again";
    ASSERT_NE(skip.Read(1), nullptr);
    EXPECT_EQ(std::string(skip.Read(1)), "1234abcd");
  }
  EXPECT_NE(skip.Read(1), nullptr) << "still frame 1";
  {
    movratest::ScopedSwitch empty("MOVRA_SKIP_SHADERS", "");
    // An empty variable counts as unset: the result is null and the switch is off, while the text
    // of the last set value stays in place.
    EXPECT_EQ(skip.Read(2), nullptr);
    EXPECT_FALSE(skip.on);
    EXPECT_EQ(skip.value, "1234abcd");
  }
  EXPECT_EQ(skip.Read(3), nullptr);
}

}  // namespace
}  // namespace quab2gpu
