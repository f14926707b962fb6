// Shader loads from guest memory and the protected reads under them: reads through the other
// view and through opened no-access pages (with every page's protection as it was afterwards),
// the zero tail, the short-lived caches, the messages and the path from the IM_LOAD packet to
// the router. The guarded copy itself is tested with the platform (tests/platform).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "common/guest_memory.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/shader_load.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/guest_pages.h"
#include "support/pm4_builder.h"

namespace quab2gpu {
namespace {

using Lines = std::vector<std::string>;
using movratest::PageAccess;
using movratest::PageBytes;
using movratest::PageState;

constexpr uint32_t kNoView = 0xFFFFFFFF;
constexpr int64_t kPastCacheLifetimeNs = 251'000'000;

void UseStandinMemory() { SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase()); }

uint32_t PageDown(uint32_t offset) { return offset & ~(PageBytes() - 1); }
uint32_t PageUp(uint32_t offset) { return PageDown(offset + PageBytes() - 1); }

// Distinct non-zero words, so a zero in a result always means "not read".
std::vector<uint32_t> Words(uint32_t seed, uint32_t count) {
  std::vector<uint32_t> words(count);
  for (uint32_t i = 0; i < count; ++i) words[i] = seed + i;
  return words;
}

std::vector<uint32_t> WithZeroTail(std::vector<uint32_t> words, uint32_t real) {
  std::fill(words.begin() + real, words.end(), 0u);
  return words;
}

void Write(uint32_t offset, const std::vector<uint32_t>& words) {
  std::memcpy(GuestPointer(offset), words.data(), words.size() * 4);
}

std::vector<PageState> GuestStates(uint32_t offset, uint32_t bytes) {
  return movratest::PageStates(GuestPointer(offset), bytes);
}

// Commits the pages holding [offset, offset + bytes) where needed and gives them `access`.
void Protect(uint32_t offset, uint32_t bytes, PageAccess access) {
  ASSERT_TRUE(movratest::SetPageAccess(GuestPointer(offset), bytes, access));
}

// Decommits the pages holding [offset, offset + bytes): the guest released them.
void Release(uint32_t offset, uint32_t bytes) {
  ASSERT_TRUE(movratest::ReleasePages(GuestPointer(offset), bytes));
}

// Guest pages a case changes: each page gets back the state and protection it had when this was
// made (committed pages come back zero-filled where they had been released).
class GuestPages {
 public:
  GuestPages(uint32_t offset, uint32_t bytes)
      : begin_(PageDown(offset)), saved_(GuestStates(begin_, PageUp(offset + bytes) - begin_)) {}
  ~GuestPages() {
    for (size_t i = 0; i < saved_.size(); ++i)
      movratest::RestorePage(GuestPointer(begin_ + static_cast<uint32_t>(i) * PageBytes()),
                             saved_[i]);
  }
  GuestPages(const GuestPages&) = delete;
  GuestPages& operator=(const GuestPages&) = delete;

 private:
  uint32_t begin_;
  std::vector<PageState> saved_;
};

// The other view of a guest offset in the physical window.
uint32_t UpperView(uint32_t offset) { return (offset & 0x1FFFFFFF) + 0xC0000000; }

// ---- Protected reads ---------------------------------------------------------------------

// How a case lays out its guest words before a protected read.
enum class Layout {
  kReleased,             // released pages, the upper view not committed
  kNoAccess,             // committed no-access pages
  kNoAccessThenReadable, // first page no-access, the rest readable: not all no-access
  kUpperViewReadable,    // no-access pages here, the words readable in the upper view
  kLowerViewReadable,    // the offset in the upper view (no-access), the words in the lower one
};

TEST(ReadProtectedGuest, ReadsThroughAViewOrOpenedPagesAndRestoresEveryPage) {
  UseStandinMemory();
  const uint32_t dwords = PageBytes() / 4 + 64;  // a range across a page boundary
  const uint32_t bytes = dwords * 4;
  struct Case {
    const char* what;
    Layout layout;
    uint32_t offset;  // where the read is asked for
    ProtectedRead result;
    uint32_t view;  // kNoView: the offset itself
  };
  const Case cases[] = {
      {"released pages", Layout::kReleased, 0xA1000100, ProtectedRead::kNotRead, 0},
      {"committed no-access pages", Layout::kNoAccess, 0xA1010100, ProtectedRead::kOpened, 0},
      {"no-access and readable pages", Layout::kNoAccessThenReadable, 0xA1020F00,
       ProtectedRead::kNotRead, 0},
      {"words in the upper view", Layout::kUpperViewReadable, 0xA1030100,
       ProtectedRead::kThroughView, 0xC1030100},
      {"words in the lower view", Layout::kLowerViewReadable, 0xC1040100,
       ProtectedRead::kThroughView, 0xA1040100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t lower = (c.offset & 0x1FFFFFFF) | 0xA0000000;
    GuestPages here(lower, bytes);
    GuestPages upper(UpperView(lower), bytes);
    const std::vector<uint32_t> words = Words(0xAB000000, dwords);
    switch (c.layout) {
      case Layout::kReleased:
        Release(lower, bytes);
        break;
      case Layout::kNoAccess:
        Write(lower, words);
        Protect(lower, bytes, PageAccess::kNoAccess);
        break;
      case Layout::kNoAccessThenReadable:
        Protect(lower, 4, PageAccess::kNoAccess);
        break;
      case Layout::kUpperViewReadable:
        Protect(UpperView(lower), bytes, PageAccess::kReadWrite);
        Write(UpperView(lower), words);
        Protect(lower, bytes, PageAccess::kNoAccess);
        break;
      case Layout::kLowerViewReadable:
        Write(lower, words);
        Protect(UpperView(lower), bytes, PageAccess::kNoAccess);
        break;
    }
    const std::vector<PageState> before = GuestStates(lower, bytes);
    const std::vector<PageState> beforeUpper = GuestStates(UpperView(lower), bytes);

    std::vector<uint32_t> destination(dwords, 0);
    uint32_t view = kNoView;
    EXPECT_EQ(ReadProtectedGuest(destination.data(), c.offset, dwords, view), c.result);
    EXPECT_EQ(view, c.view);
    if (c.result != ProtectedRead::kNotRead) {
      EXPECT_EQ(destination, words);
    }
    EXPECT_EQ(GuestStates(lower, bytes), before);
    EXPECT_EQ(GuestStates(UpperView(lower), bytes), beforeUpper);
  }
}

// ---- IM_LOAD -----------------------------------------------------------------------------

// One call of the shader router.
struct RoutedLoad {
  uint32_t type;
  uint32_t offset;
  std::vector<uint32_t> words;
  bool inPlace;  // the words were handed on where they lie in guest memory
};

std::vector<RoutedLoad>& Routed() {
  static std::vector<RoutedLoad> loads;
  return loads;
}

// The test thread's context, standing in for the command processor's.
DrawContext& Cp() {
  static DrawContext context;
  return context;
}

void RecordLoad(DrawContext&, uint32_t type, const uint32_t* words, uint32_t count,
                uint32_t offset) {
  Routed().push_back({type, offset, std::vector<uint32_t>(words, words + count),
                      words == reinterpret_cast<const uint32_t*>(GuestPointer(offset))});
}

// w1 and w2 of an IM_LOAD of `dwords` words at guest offset `offset`.
void CopyModeLoad(uint32_t offset, uint32_t dwords, uint32_t type = 0) {
  LoadShaderFromMemoryInMode(Cp(), (offset & 0x1FFFFFFF) | type, dwords, true);
}

const RoutedLoad& LastLoad() {
  static const RoutedLoad none{};
  return Routed().empty() ? none : Routed().back();
}

// Every case starts on a clock later than any earlier case's, with both caches emptied, a router
// that records behind the shader-load stage, and slots that do nothing again at its end.
class ShaderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    static int64_t epoch = 0;
    epoch += 1'000'000'000'000;
    movratest::FakeClock::Now() = epoch;
    UseStandinMemory();
    InstallDownstream(CpDownstream{
        .routeShaderLoad = RecordLoad,
        .loadShaderFromMemory = LoadShaderFromMemory,
    });
    Write(kWarmUp, {1});
    CopyModeLoad(kWarmUp, 1);
    Routed().clear();
  }
  void TearDown() override { InstallDownstream(DefaultDownstream()); }

  static void Advance(int64_t ns) { movratest::FakeClock::Advance(ns); }

  static constexpr uint32_t kWarmUp = 0xA11F0000;
  movratest::FakeClock clock_;
};

TEST_F(ShaderLoad, OutsideCopyModeTheGuestWordsGoOnInPlace) {
  constexpr uint32_t kAt = 0xA1200000;
  GuestPages pages(kAt, 1024);
  Write(kAt, Words(0x01000000, 256));
  // Bits outside the address, type and count fields are not part of them.
  LoadShaderFromMemoryInMode(Cp(), 0xE0000000 | (kAt & 0x1FFFFFFF) | 1, 0xABCD0100, false);
  ASSERT_EQ(Routed().size(), 1u);
  EXPECT_EQ(LastLoad().type, 1u);
  EXPECT_EQ(LastLoad().offset, kAt);
  EXPECT_TRUE(LastLoad().inPlace);
  EXPECT_EQ(LastLoad().words, Words(0x01000000, 256));
}

TEST_F(ShaderLoad, ALoadPastTheTopOfMemoryGoesOnAtPhysicalZero) {
  constexpr uint32_t kViewStart = 0xA0000000, kLastTwo = 0xBFFFFFF8;
  const struct {
    const char* what;
    bool copyMode;
    bool afterTopReleased;
    std::vector<uint32_t> words;
  } cases[] = {
      {"in copy mode", true, false, Words(0x0A000000, 6)},
      {"outside copy mode, as a copy", false, false, Words(0x0A000000, 6)},
      {"with the words after the top released", true, true,
       WithZeroTail(Words(0x0A000000, 6), 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuestPages top(kLastTwo, 8), bottom(kViewStart, 16);
    const std::vector<uint32_t> words = Words(0x0A000000, 6);
    Write(kLastTwo, {words[0], words[1]});
    Write(kViewStart, {words[2], words[3], words[4], words[5]});
    if (c.afterTopReleased) Release(kViewStart, 16);
    Routed().clear();
    LoadShaderFromMemoryInMode(Cp(), (kLastTwo & 0x1FFFFFFF) | 1, 6, c.copyMode);
    ASSERT_EQ(Routed().size(), 1u);
    EXPECT_EQ(LastLoad().offset, kLastTwo);
    EXPECT_EQ(LastLoad().type, 1u);
    EXPECT_FALSE(LastLoad().inPlace);
    EXPECT_EQ(LastLoad().words, c.words);
  }
}

TEST_F(ShaderLoad, ReadableWordsAreCopied) {
  constexpr uint32_t kAt = 0xA1210000;
  GuestPages pages(kAt, 1024);
  Write(kAt, Words(0x02000000, 256));
  CopyModeLoad(kAt, 256, 1);
  ASSERT_EQ(Routed().size(), 1u);
  EXPECT_EQ(LastLoad().type, 1u);
  EXPECT_EQ(LastLoad().offset, kAt);
  EXPECT_FALSE(LastLoad().inPlace);
  EXPECT_EQ(LastLoad().words, Words(0x02000000, 256));
}

TEST_F(ShaderLoad, AReleasedTailLoadsAsZerosAndItsCountIsKeptForAWhile) {
  // 100 readable dwords up to a page end, the rest released; nothing in the upper view.
  const uint32_t at = 0xA1221000 - 400;
  GuestPages pages(at, 1024);
  Write(at, Words(0x03000000, 100));
  Release(0xA1221000, 1024);
  CopyModeLoad(at, 256);
  EXPECT_EQ(LastLoad().words, WithZeroTail(Words(0x03000000, 256), 100));
  EXPECT_EQ(LastLoad().offset, at);

  // Readable again, with new words: within the caches' lifetime only the first 100 are taken.
  Protect(0xA1221000, 1024, PageAccess::kReadWrite);
  Write(at, Words(0x04000000, 256));
  Advance(kPastCacheLifetimeNs - 2'000'000);
  CopyModeLoad(at, 256);
  EXPECT_EQ(LastLoad().words, WithZeroTail(Words(0x04000000, 256), 100));

  // Past it the words are probed again.
  Advance(2'000'000);
  CopyModeLoad(at, 256);
  EXPECT_EQ(LastLoad().words, Words(0x04000000, 256));
  EXPECT_EQ(Routed().size(), 3u);
}

TEST_F(ShaderLoad, NoAccessPagesAreOpenedForEachCopyAndClosedAgain) {
  constexpr uint32_t kAt = 0xA1230F00;  // across a page boundary
  const uint32_t bytes = 256 * 4;
  GuestPages pages(kAt, bytes);
  Write(kAt, Words(0x05000000, 256));
  Protect(kAt, bytes, PageAccess::kNoAccess);
  const std::vector<PageState> noAccess = GuestStates(kAt, bytes);
  CopyModeLoad(kAt, 256);
  EXPECT_EQ(LastLoad().words, Words(0x05000000, 256));
  EXPECT_EQ(GuestStates(kAt, bytes), noAccess);

  // The remembered way opens the pages again for new words.
  Protect(kAt, bytes, PageAccess::kReadWrite);
  Write(kAt, Words(0x06000000, 256));
  Protect(kAt, bytes, PageAccess::kNoAccess);
  CopyModeLoad(kAt, 256);
  EXPECT_EQ(LastLoad().words, Words(0x06000000, 256));
  EXPECT_FALSE(LastLoad().inPlace);
  EXPECT_EQ(GuestStates(kAt, bytes), noAccess);

  // Once the pages are readable that way fails: they are found readable and loaded in place.
  Protect(kAt, bytes, PageAccess::kReadWrite);
  Write(kAt, Words(0x07000000, 256));
  CopyModeLoad(kAt, 256);
  EXPECT_EQ(LastLoad().words, Words(0x07000000, 256));
  EXPECT_TRUE(LastLoad().inPlace);
  EXPECT_EQ(Routed().size(), 3u);
}

TEST_F(ShaderLoad, AViewThatHeldTheWordsIsReadDirectlyUntilItFails) {
  constexpr uint32_t kAt = 0xA1240000;
  const uint32_t bytes = 256 * 4;
  GuestPages pages(kAt, bytes);
  GuestPages upper(UpperView(kAt), bytes);
  Protect(UpperView(kAt), bytes, PageAccess::kReadWrite);
  Write(UpperView(kAt), Words(0x08000000, 256));
  Release(kAt, bytes);
  CopyModeLoad(kAt, 256, 1);
  EXPECT_EQ(LastLoad().words, Words(0x08000000, 256));
  EXPECT_EQ(LastLoad().offset, kAt) << "the shader's address is the load's, not the view's";
  EXPECT_EQ(LastLoad().type, 1u);

  // Words readable here again do not matter while the view is remembered.
  Protect(kAt, bytes, PageAccess::kReadWrite);
  Write(kAt, Words(0x09000000, 256));
  Write(UpperView(kAt), Words(0x0A000000, 256));
  CopyModeLoad(kAt, 256, 1);
  EXPECT_EQ(LastLoad().words, Words(0x0A000000, 256));

  // The view gone, the words here are found readable and loaded in place, and the view is
  // forgotten: back again, it is not read.
  Release(UpperView(kAt), bytes);
  CopyModeLoad(kAt, 256, 1);
  EXPECT_EQ(LastLoad().words, Words(0x09000000, 256));
  EXPECT_TRUE(LastLoad().inPlace);
  Protect(UpperView(kAt), bytes, PageAccess::kReadWrite);
  Write(UpperView(kAt), Words(0x0A000000, 256));
  CopyModeLoad(kAt, 256, 1);
  EXPECT_EQ(LastLoad().words, Words(0x09000000, 256));
  EXPECT_EQ(Routed().size(), 4u);
}

TEST_F(ShaderLoad, ARememberedViewIsForgottenAfterTheCachesLifetime) {
  constexpr uint32_t kAt = 0xA1250000;
  const uint32_t bytes = 64 * 4;
  GuestPages pages(kAt, bytes);
  GuestPages upper(UpperView(kAt), bytes);
  Protect(UpperView(kAt), bytes, PageAccess::kReadWrite);
  Write(UpperView(kAt), Words(0x0B000000, 64));
  Protect(kAt, bytes, PageAccess::kNoAccess);
  CopyModeLoad(kAt, 64);
  EXPECT_EQ(LastLoad().words, Words(0x0B000000, 64));

  Protect(kAt, bytes, PageAccess::kReadWrite);
  Write(kAt, Words(0x0C000000, 64));
  Advance(kPastCacheLifetimeNs);
  CopyModeLoad(kAt, 64);
  EXPECT_EQ(LastLoad().words, Words(0x0C000000, 64));
}

TEST_F(ShaderLoad, CachesAreEmptiedOnceOneHoldsMoreThan8192Entries) {
  // One-dword loads of released words at 8192 offsets, then one more elsewhere: the readable
  // counts fill the cache up to its limit and then past it.
  constexpr uint32_t kAt = 0xA1300000;
  constexpr uint32_t kOneMore = 0xA1340000;
  constexpr uint32_t kEntries = 8192;
  GuestPages pages(kAt, kEntries * 4);
  GuestPages oneMore(kOneMore, 4);
  Release(kAt, kEntries * 4);
  Release(kOneMore, 4);
  for (uint32_t i = 0; i < kEntries; ++i) CopyModeLoad(kAt + 4 * i, 1);
  Protect(kAt, kEntries * 4, PageAccess::kReadWrite);
  Write(kAt, Words(0x0D000000, 1));

  CopyModeLoad(kAt, 1);
  EXPECT_EQ(LastLoad().words, std::vector<uint32_t>{0}) << "at the limit the count is kept";
  CopyModeLoad(kOneMore, 1);
  CopyModeLoad(kAt, 1);
  EXPECT_EQ(LastLoad().words, Words(0x0D000000, 1)) << "past it both caches are emptied";
}

TEST_F(ShaderLoad, AnImLoadPacketReachesTheRouterThroughTheShaderLoadStage) {
  constexpr uint32_t kPacket = 0xA1F00000;
  constexpr uint32_t kAt = 0xA1F10000;
  GuestPages pages(kAt, 2 * PageBytes());
  GuestPages packet(kPacket, 16);
  const uint32_t at = kAt + PageBytes() - 32 * 4;  // 32 readable words, then released pages
  Write(at, Words(0x0E000000, 32));
  Release(kAt + PageBytes(), PageBytes());
  movratest::pm4::StoreBig(GuestBase(), kPacket,
                           {movratest::pm4::Type3(0x27, 2), (at & 0x1FFFFFFF) | 1, 96});
  EXPECT_EQ(ExecutePacket(Cp(), kPacket), 3u);
  ASSERT_EQ(Routed().size(), 1u);
  EXPECT_EQ(LastLoad().type, 1u);
  EXPECT_EQ(LastLoad().offset, at);
  EXPECT_EQ(LastLoad().words, WithZeroTail(Words(0x0E000000, 96), 32));
}

TEST(GuestMemoryCopyMode, IsOnUnderWine) { EXPECT_TRUE(GuestMemoryCopyMode()); }

// ---- Messages ----------------------------------------------------------------------------

// A fresh process, so each message's count starts at zero: an opened read, a read through the
// view, then nine loads with a released tail. Prints the IM_LOAD messages and the last load.
MOVRA_CHILD(shader_load_messages) {
  movratest::FakeClock clock;
  UseStandinMemory();
  InstallDownstream(CpDownstream{.routeShaderLoad = RecordLoad});
  constexpr uint32_t kOpened = 0xA1400000, kViewed = 0xA1410000, kTail = 0xA1421000 - 400;
  GuestPages opened(kOpened, 1024), viewed(kViewed, 1024), viewedUpper(UpperView(kViewed), 1024),
      tail(kTail, 1024), tailUpper(UpperView(kTail), 1024);
  Write(kOpened, Words(0x12000000, 256));
  Protect(kOpened, 1024, PageAccess::kNoAccess);
  Write(kTail, Words(0x11000000, 100));
  Release(kViewed, 1024);
  Protect(UpperView(kViewed), 1024, PageAccess::kReadWrite);
  Release(0xA1421000, 1024);
  CopyModeLoad(kOpened, 256);
  CopyModeLoad(kViewed, 256);
  for (int i = 0; i < 9; ++i) CopyModeLoad(kTail, 256);

  for (const std::string& line : RecentLogLines(2000)) {
    const size_t stamp = line.find("] ");
    const std::string message = stamp == std::string::npos ? line : line.substr(stamp + 2);
    if (message.rfind("gpu: IM_LOAD", 0) == 0) std::printf("%s\n", message.c_str());
  }
  const std::vector<uint32_t>& last = LastLoad().words;
  std::printf("loads %zu, last %zu non-zero of %zu\n", Routed().size(),
              static_cast<size_t>(std::count_if(last.begin(), last.end(),
                                                [](uint32_t w) { return w != 0; })),
              last.size());
  return 0;
}

TEST(ShaderLoadMessages, EachIsLoggedForItsFirstEightOccurrences) {
  movratest::ChildResult child = movratest::RunChild("shader_load_messages");
  ASSERT_EQ(child.exitCode, 0) << child.err.substr(0, 400);
  Lines expected = {
      "gpu: IM_LOAD A1400000: released memory read opened read-only at A1400000",
      "gpu: IM_LOAD A1410000: released memory read through the view at C1410000",
  };
  for (int i = 0; i < 8; ++i)
    expected.push_back(
        "gpu: IM_LOAD A1420E70: 100 of 256 dwords readable on the host, the rest loaded as "
        "zeros");
  expected.push_back("loads 11, last 100 non-zero of 256");
  EXPECT_EQ(movratest::Lines(child.out), expected);
}

}  // namespace
}  // namespace quab2gpu
