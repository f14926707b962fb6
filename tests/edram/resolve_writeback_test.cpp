// The write-back decision on plain values: what the host is told of a resolve, the switches'
// texts, and the policy matrix (host callback or switches, the size limit, the 8_8_8_8 rule).
#include "edram/resolve_writeback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edram/resolve_call.h"

namespace quab2gpu {
namespace {

// Feeds plain values to the decision functions and compares what they return, with no device
// involved. A ResolveCall is turned into a ResolveInfo, the texts of the two switches are parsed,
// and the matrix passes a ResolveInfo, WritebackRules and an optional callback to DecideWriteback
// and checks the WritebackPlan. The callback is a plain function, so it shares its scripted answer
// and its record with the matrix through the static HostAnswer behind Answer(). The matrix resets
// that static before each decision, since a count left by an earlier row would spoil the check of
// one call or none.
TEST(ResolveWritebackPolicy, DescribeResolveNamesTheBandsOwnAddressAndTheRowsCopied) {
  ResolveCall call;
  call.destBase = 0xE0123000;
  call.destFormat = 6;
  // The sample field starts at bit 16 and is a code, not a count: 2 gives 4 samples here, 1 gives
  // 2 further down, and 3 falls back to 1.
  call.surfaceInfo = 1280 | 2 << 16;
  call.rect = {0, 0, 1280, 360};
  call.destination.key = 0x00100000;
  call.destination.width = 1280;
  call.destination.rows = 720;
  ResolveInfo info = DescribeResolve(call);
  EXPECT_EQ(info.address, 0x00100000u);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.rows, 720u);
  EXPECT_EQ(info.guestFormat, 6u);
  EXPECT_EQ(info.depth, 0u);
  EXPECT_EQ(info.samples, 4u);
  EXPECT_EQ(info.top, 0u);
  EXPECT_EQ(info.bottom, 360u);

  // With bandRow at 360 the address comes from destBase without its top bits instead of from the
  // destination's key, and the rectangle's rows move down by the same 360: 0 to 360 is reported as
  // 360 to 720.
  call.destination.bandRow = 360;
  call.depth = true;
  call.surfaceInfo = 1280 | 1 << 16;
  info = DescribeResolve(call);
  EXPECT_EQ(info.address, 0x00123000u) << "a band names its own destination";
  EXPECT_EQ(info.depth, 1u);
  EXPECT_EQ(info.samples, 2u);
  EXPECT_EQ(info.top, 360u);
  EXPECT_EQ(info.bottom, 720u);
  call.surfaceInfo = 3 << 16;
  EXPECT_EQ(DescribeResolve(call).samples, 1u);
}

TEST(ResolveWritebackPolicy, SwitchTexts) {
  EXPECT_TRUE(ParseResolveWriteback(nullptr).empty());
  EXPECT_EQ(ParseResolveWriteback("1280x720,640x360"),
            (std::vector<WritebackSize>{{1280, 720}, {640, 360}}));
  // A bad piece is skipped and the list goes on: no number, an empty piece and a missing height
  // each drop out. A third number is ignored, so 320x240x9 still counts as 320x240.
  EXPECT_EQ(ParseResolveWriteback("junk,,64x,320x240x9,8x8"),
            (std::vector<WritebackSize>{{320, 240}, {8, 8}}));
  EXPECT_EQ(ParseResolveWritebackMax(nullptr), 0u);
  EXPECT_EQ(ParseResolveWritebackMax("921600"), 921600u);
  // Text without a number gives the same 0 as an unset switch, and in the matrix 0 leaves the size
  // limit off.
  EXPECT_EQ(ParseResolveWritebackMax("x"), 0u);
}

// What the host callback of a case answers, and what it was told.
struct HostAnswer {
  WritebackPolicy policy;
  ResolveInfo seen;
  int calls = 0;
};
// The callback's parameters have no room for a context pointer, so its answer and record live in
// this one static.
HostAnswer& Answer() {
  static HostAnswer answer;
  return answer;
}
void AnsweringHost(WritebackPolicy* out, const ResolveInfo* resolve) {
  *out = Answer().policy;
  // Copied by value, so the checks after the decision do not depend on how long the pointed-to
  // info lives.
  Answer().seen = *resolve;
  ++Answer().calls;
}

TEST(ResolveWritebackPolicy, Matrix) {
  const std::vector<WritebackSize> listed = {{1280, 720}, {640, 360}};
  const std::vector<WritebackSize> none;
  // As right and bottom this stands for no bound: a plan that no host has narrowed carries 0, 0,
  // kAll, kAll, even when its path is kNone.
  constexpr uint32_t kAll = 0xFFFFFFFF;
  const struct {
    const char* name;
    uint32_t width, rows;
    bool depth;
    uint32_t destFormat;
    GuestRect rect;
    // Restricts colour to format 6. Format 7 then ends in kNone whether a listed size, the limit
    // or the host asked for the copy, while depth passes whatever its format.
    bool eightOnly;
    // A listed size leads to kNow, but just for colour and a rectangle that starts at 0, 0; depth,
    // a left of 8 or a top of 4 gives kNone.
    bool sizesListed;
    // Compared with width x rows, limit included, and not with the rectangle: 1280 x 720 = 921600
    // fits, 1280 x 721 = 922880 does not, though both rectangles are 720 high. The limit leads to
    // kFenced and accepts depth and a rectangle starting at 8, 8.
    uint64_t maxPixels;
    bool host;
    // A host's kWritebackNone overrules the listed sizes but not the limit: 64 x 64 = 4096 still
    // goes kFenced, with the host's rectangle 1, 2, 3, 4. Depth is refused for now and accepted
    // for fenced, and the unknown mode 3 counts as none.
    WritebackPolicy answer;
    WritebackPath path;
    uint32_t x0, y0, x1, y1;
  } cases[] = {
      {"nothing set", 1280, 720, false, 6, {0, 0, 1280, 720}, false, false, 0, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"nothing set, depth", 1280, 720, true, 6, {0, 0, 1280, 720}, false, false, 0, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"listed size", 1280, 720, false, 6, {0, 0, 1280, 720}, false, true, 0, false, {},
       WritebackPath::kNow, 0, 0, kAll, kAll},
      {"second listed size", 640, 360, false, 7, {0, 0, 640, 360}, false, true, 0, false, {},
       WritebackPath::kNow, 0, 0, kAll, kAll},
      {"size not listed", 1280, 360, false, 6, {0, 0, 1280, 360}, false, true, 0, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"listed, left not 0", 1280, 720, false, 6, {8, 0, 1280, 720}, false, true, 0, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"listed, top not 0", 1280, 720, false, 6, {0, 4, 1280, 720}, false, true, 0, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"listed, depth", 1280, 720, true, 6, {0, 0, 1280, 720}, false, true, 0, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"listed, 8888 only, format 7", 1280, 720, false, 7, {0, 0, 1280, 720}, true, true, 0,
       false, {}, WritebackPath::kNone, 0, 0, kAll, kAll},
      {"listed, 8888 only, format 6", 1280, 720, false, 6, {0, 0, 1280, 720}, true, true, 0,
       false, {}, WritebackPath::kNow, 0, 0, kAll, kAll},
      {"within MAX", 1280, 720, false, 7, {0, 0, 1280, 720}, false, false, 1280 * 720, false, {},
       WritebackPath::kFenced, 0, 0, kAll, kAll},
      {"within MAX, depth", 1280, 720, true, 0, {0, 0, 1280, 720}, true, false, 1280 * 720,
       false, {}, WritebackPath::kFenced, 0, 0, kAll, kAll},
      {"within MAX, left not 0", 1280, 720, false, 6, {8, 8, 100, 100}, false, false,
       1280 * 720, false, {}, WritebackPath::kFenced, 0, 0, kAll, kAll},
      {"past MAX", 1280, 721, false, 6, {0, 0, 1280, 720}, false, false, 1280 * 720, false, {},
       WritebackPath::kNone, 0, 0, kAll, kAll},
      {"within MAX, 8888 only, format 7", 640, 360, false, 7, {0, 0, 640, 360}, true, false,
       1280 * 720, false, {}, WritebackPath::kNone, 0, 0, kAll, kAll},
      {"host now, its rectangle", 1280, 720, false, 6, {0, 0, 1280, 720}, false, true, 0, true,
       {kWritebackNow, 0, 100, 640, 200}, WritebackPath::kNow, 0, 100, 640, 200},
      {"host now, depth", 1280, 720, true, 6, {0, 0, 1280, 720}, false, false, 0, true,
       {kWritebackNow, 0, 0, kAll, kAll}, WritebackPath::kNone, 0, 0, kAll, kAll},
      {"host fenced, depth", 1280, 720, true, 6, {0, 0, 1280, 720}, true, false, 0, true,
       {kWritebackFenced, 0, 0, kAll, kAll}, WritebackPath::kFenced, 0, 0, kAll, kAll},
      {"host none, the switches not asked", 1280, 720, false, 6, {0, 0, 1280, 720}, false, true,
       0, true, {kWritebackNone, 0, 0, kAll, kAll}, WritebackPath::kNone, 0, 0, kAll, kAll},
      {"host none, then MAX", 64, 64, false, 6, {0, 0, 64, 64}, false, false, 4096, true,
       {kWritebackNone, 1, 2, 3, 4}, WritebackPath::kFenced, 1, 2, 3, 4},
      {"host now, 8888 only, format 7", 1280, 720, false, 7, {0, 0, 1280, 720}, true, false, 0,
       true, {kWritebackNow, 0, 0, kAll, kAll}, WritebackPath::kNone, 0, 0, kAll, kAll},
      {"host mode 3", 1280, 720, false, 6, {0, 0, 1280, 720}, false, false, 0, true,
       {3, 0, 0, kAll, kAll}, WritebackPath::kNone, 0, 0, kAll, kAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveInfo info{};
    info.address = 0x00100000;
    info.width = c.width;
    info.rows = c.rows;
    info.guestFormat = c.destFormat;
    info.depth = c.depth ? 1 : 0;
    info.samples = 1;
    info.top = static_cast<uint32_t>(c.rect.top);
    info.bottom = static_cast<uint32_t>(c.rect.bottom);
    WritebackRules rules;
    rules.eightOnly = c.eightOnly;
    // The rules hold a pointer to the list, so both vectors are declared outside the loop and
    // outlive the call.
    rules.sizes = c.sizesListed ? &listed : &none;
    rules.maxPixels = c.maxPixels;
    Answer() = {c.answer, {}, 0};
    const WritebackPlan plan =
        DecideWriteback(info, c.rect, c.destFormat, rules, c.host ? AnsweringHost : nullptr);
    EXPECT_EQ(plan.path, c.path);
    EXPECT_EQ(plan.x0, c.x0);
    EXPECT_EQ(plan.y0, c.y0);
    EXPECT_EQ(plan.x1, c.x1);
    EXPECT_EQ(plan.y1, c.y1);
    // The host is asked exactly once, also in the rows where its answer leads to kNone.
    EXPECT_EQ(Answer().calls, c.host ? 1 : 0);
    if (c.host) {
      EXPECT_EQ(Answer().seen.width, c.width);
      EXPECT_EQ(Answer().seen.depth, info.depth);
    }
  }
}

}  // namespace
}  // namespace quab2gpu
