// The content hashes: known values, every form against a plain reference at the block and
// stripe edges and at every alignment, ContentHash's sampling, and the choice of path (once per
// process, so in child processes).
#include "common/content_hash.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/switches.h"
#include "platform/cpu_features.h"
#include "support/child_process.h"
#include "support/hash_reference.h"

namespace {

using namespace quab2gpu;
namespace reference = movratest::hash_reference;

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

std::vector<uint8_t> Counting(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// The pattern of the table of lengths below: byte i is (167 i + 13) mod 256.
std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 167 + 13);
  return bytes;
}

std::vector<uint8_t> Random(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Every form of the wide path this machine can run, by name.
struct WideForm {
  const char* name;
  uint64_t (*hash)(const uint8_t*, uint64_t);
};
std::vector<WideForm> WideForms() {
  std::vector<WideForm> forms = {{"SSE2", &HashMemoryWideSse2}};
  if (ProcessorHasAvx2()) forms.push_back({"AVX2", &HashMemoryWide});
  return forms;
}

TEST(HashMemory, KnownValues) {
  EXPECT_EQ(HashMemory(nullptr, 0), 0xFDB7F28F6F07D5E8ull);
  EXPECT_EQ(HashMemory(Bytes("abc"), 3), 0x968AF71F4BDCFE55ull);
  const std::vector<uint8_t> counting = Counting(256);
  // Three blocks and a 4-byte tail on the lane path.
  EXPECT_EQ(HashMemory(counting.data(), 100), 0x9046E18A4557955Aull);
  // Four stripes and no tail on the wide path, in every form.
  EXPECT_EQ(HashMemory(counting.data(), 256), 0xF997DA391982F9BFull);
  for (const WideForm& form : WideForms())
    EXPECT_EQ(form.hash(counting.data(), 256), 0xF997DA391982F9BFull) << form.name;
}

// The lengths around the lane path's 32-byte blocks, the wide path's 64-byte stripes and its
// 256-byte start: HashMemory's value (wide from 256 on) and the lane path's.
TEST(HashMemory, ValuesAcrossTheBlockAndStripeEdges) {
  struct Case {
    uint64_t length, memory, lanes;
  };
  const Case cases[] = {
      {0, 0xFDB7F28F6F07D5E8ull, 0xFDB7F28F6F07D5E8ull},
      {1, 0x7A7DC295C63F4E77ull, 0x7A7DC295C63F4E77ull},
      {31, 0xBB313DAA9717B46Cull, 0xBB313DAA9717B46Cull},
      {32, 0xDEAB27D2BE666753ull, 0xDEAB27D2BE666753ull},
      {33, 0x7377B8C1E64FC976ull, 0x7377B8C1E64FC976ull},
      {63, 0x761BF222F374FC62ull, 0x761BF222F374FC62ull},
      {64, 0x1C2C27B4E49EAD0Aull, 0x1C2C27B4E49EAD0Aull},
      {65, 0xDEAFA72569C2FF8Full, 0xDEAFA72569C2FF8Full},
      {255, 0x0941B1C30ED45650ull, 0x0941B1C30ED45650ull},
      {256, 0xA5496528873C0432ull, 0xD3312C784D8C0ECEull},
      {257, 0x50A993DDAD073B02ull, 0x5C970639D1CF7C03ull},
      {319, 0x27C721777523BC81ull, 0xCF9F356552B6FD7Full},
      {320, 0x5D6AF3B72FCF6EE8ull, 0x4724A34CF0515E12ull},
      {1024, 0x86E97D4F0CC1BF36ull, 0xF6F202B0901F84BEull},
      {1087, 0xDA8BDE87EAA5B126ull, 0x7C6F190A232D3716ull},
  };
  const std::vector<uint8_t> pattern = Pattern(1100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(HashMemory(pattern.data(), c.length), c.memory);
    EXPECT_EQ(HashMemoryLanes(pattern.data(), c.length), c.lanes);
    EXPECT_EQ(reference::Memory(pattern.data(), c.length), c.memory);
    EXPECT_EQ(reference::Lanes(pattern.data(), c.length), c.lanes);
    if (c.length < 256) continue;
    for (const WideForm& form : WideForms())
      EXPECT_EQ(form.hash(pattern.data(), c.length), c.memory) << form.name;
  }
}

// Each range sits at the very end of its own allocation, so a form that reads past it is caught
// by the address sanitizer natively.
TEST(HashMemory, EveryFormMatchesTheReferenceAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> source = Random(8192, 22);
  const std::vector<WideForm> forms = WideForms();
  auto check = [&](size_t offset, size_t length) {
    std::vector<uint8_t> buffer(source.begin(), source.begin() + offset + length);
    const uint8_t* data = buffer.data() + offset;
    const uint64_t wide = reference::Wide(data, length);
    for (const WideForm& form : forms)
      ASSERT_EQ(form.hash(data, length), wide) << form.name << " offset " << offset << " length "
                                               << length;
    ASSERT_EQ(HashMemoryLanes(data, length), reference::Lanes(data, length))
        << "offset " << offset << " length " << length;
    ASSERT_EQ(HashMemory(data, length), reference::Memory(data, length))
        << "offset " << offset << " length " << length;
  };
  // The first failure ends the test: one wrong form fails at most lengths.
  for (size_t offset : {0, 1, 3, 7, 8, 15, 16, 31, 32, 33, 63}) {
    for (size_t length = 0; length <= 576 && !HasFatalFailure(); ++length) check(offset, length);
  }
  for (size_t offset = 0; offset < 64; ++offset) {
    for (size_t length : {255, 256, 257, 319, 320, 4095, 4096, 4159, 8128}) {
      if (!HasFatalFailure()) check(offset, length);
    }
  }
}

TEST(ContentHash, KnownValues) {
  // Below 4 bytes only the length counts.
  EXPECT_EQ(ContentHash(Bytes("abc"), 3, 256), 0xED00940AB92C7964ull);
  EXPECT_EQ(ContentHash(nullptr, 0, 256), 0xEDAEE4328B798493ull);
  const std::vector<uint8_t> counting = Counting(256);
  EXPECT_EQ(ContentHash(counting.data(), 256, 256), 0x0DC12177F15F4143ull);
  EXPECT_EQ(ContentHash(counting.data(), 256, 4), 0x2F4A813973317A31ull);

  struct Case {
    uint64_t length, stride4, stride64, stride256;
  };
  const Case cases[] = {
      {3, 0xED00940AB92C7964ull, 0xED00940AB92C7964ull, 0xED00940AB92C7964ull},
      {4, 0xB8216BDA03D85450ull, 0xB8216BDA03D85450ull, 0xB8216BDA03D85450ull},
      {5, 0x7AB010E99B3DA942ull, 0x7AB010E99B3DA942ull, 0x7AB010E99B3DA942ull},
      {63, 0x7E3A3721514420D4ull, 0xAD998E645359ADC0ull, 0xAD998E645359ADC0ull},
      {64, 0xB4A67C5FA0226A29ull, 0x4CB5716AA1B32345ull, 0x4CB5716AA1B32345ull},
      {65, 0x99806735E050DC43ull, 0x7A74BA1FB85A2128ull, 0x7A74BA1FB85A2128ull},
      {1000, 0xB5040C87DE416D1Aull, 0xC29CB62FC8563684ull, 0xB10097CFAF44EC5Dull},
      {1027, 0xD9E67998C994DB9Eull, 0x3B3E776BB10CDD40ull, 0xDE1DA314E8B7EAA2ull},
  };
  const std::vector<uint8_t> pattern = Pattern(1100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ContentHash(pattern.data(), c.length, 4), c.stride4);
    EXPECT_EQ(ContentHash(pattern.data(), c.length, 64), c.stride64);
    EXPECT_EQ(ContentHash(pattern.data(), c.length, 256), c.stride256);
  }
}

TEST(ContentHash, MatchesTheReferenceAtEveryLengthAndStride) {
  const std::vector<uint8_t> source = Random(3000, 7);
  for (uint64_t stride : {1, 3, 4, 64, 256, 1000}) {
    for (size_t offset : {0, 1, 5}) {
      for (size_t length = 0; length <= 2600; length += length < 300 ? 1 : 97) {
        std::vector<uint8_t> buffer(source.begin(), source.begin() + offset + length);
        const uint8_t* data = buffer.data() + offset;
        ASSERT_EQ(ContentHash(data, length, stride), reference::Content(data, length, stride))
            << "stride " << stride << " offset " << offset << " length " << length;
      }
    }
  }
}

TEST(ContentHash, SeesTheLastBytesAlwaysAndOtherwiseOnlyTheSampledWords) {
  std::vector<uint8_t> bytes = Random(1000, 3);
  const uint64_t before = ContentHash(bytes.data(), 1000, 256);
  bytes[5] ^= 0x40;  // inside the word at 4, which stride 256 skips
  EXPECT_EQ(ContentHash(bytes.data(), 1000, 256), before);
  bytes[5] ^= 0x40;
  bytes[999] ^= 0x01;  // in the last 64 bytes
  EXPECT_NE(ContentHash(bytes.data(), 1000, 256), before);
  bytes[999] ^= 0x01;
  bytes[513] ^= 0x80;  // in the sampled word at 512
  EXPECT_NE(ContentHash(bytes.data(), 1000, 256), before);
}

TEST(ContentHash, StridesNoWordFitsIntoReadOnlyTheFirstAndZeroCountsAsOne) {
  const std::vector<uint8_t> bytes = Random(1000, 4);
  EXPECT_EQ(ContentHash(bytes.data(), 1000, ~uint64_t{0}), ContentHash(bytes.data(), 1000, 1000));
  EXPECT_EQ(ContentHash(bytes.data(), 1000, uint64_t{1} << 63),
            ContentHash(bytes.data(), 1000, 1000));
  EXPECT_EQ(ContentHash(bytes.data(), 1000, 0), ContentHash(bytes.data(), 1000, 1));
}

TEST(ContentHash, FullContentSwitchReadsEveryWord) {
  const std::vector<uint8_t> bytes = Random(1000, 5);
  ContentHash(bytes.data(), 4, 4);  // reaches the switch
  ASSERT_TRUE(SetSwitch("MOVRA_FULL_CONTENT_HASH", true));
  for (uint64_t length : {4, 7, 8, 63, 64, 1000}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(ContentHash(bytes.data(), length, 256), reference::Content(bytes.data(), length, 4));
    // From 8 bytes on a stride above 4 skips the word at 4, so the value changes: the caches
    // keyed by it miss once.
    if (length >= 8) {
      EXPECT_NE(ContentHash(bytes.data(), length, 256),
                reference::Content(bytes.data(), length, 256));
    }
  }
  SetSwitch("MOVRA_FULL_CONTENT_HASH", false);
  EXPECT_EQ(ContentHash(bytes.data(), 1000, 256), reference::Content(bytes.data(), 1000, 256));
}

// ---- choice of path, once per process ----

bool ScalarLiveListed() {
  for (const auto& [name, on] : ListSwitches())
    if (name == "MOVRA_SCALAR_HASH_LIVE") return true;
  return false;
}

// Prints the process's choice and the values HashMemory gives a 256-byte range before and after
// the live switch is turned on, and whether the switch was registered after a long range and
// after a short one.
MOVRA_CHILD(HashPaths) {
  const std::vector<uint8_t> pattern = Pattern(256);
  printf("avx2 %d\n", HashMemoryTakesAvx2() ? 1 : 0);
  printf("first %016" PRIX64 "\n", HashMemory(pattern.data(), 256));
  printf("listed after long %d\n", ScalarLiveListed() ? 1 : 0);
  HashMemory(pattern.data(), 100);
  printf("listed after short %d\n", ScalarLiveListed() ? 1 : 0);
  SetSwitch("MOVRA_SCALAR_HASH_LIVE", true);
  printf("live %016" PRIX64 "\n", HashMemory(pattern.data(), 256));
  return 0;
}

TEST(HashMemory, TakesAvx2UnlessAskedAndTheLiveSwitchOnlyWithoutIt) {
  const std::string wide = "A5496528873C0432", lanes = "D3312C784D8C0ECE";
  const bool avx2 = ProcessorHasAvx2();
  struct Case {
    const char* name;
    movratest::EnvChanges env;
    bool takesAvx2;
    std::string first, listedAfterLong, live;
  };
  const Case cases[] = {
      {"default", {{"MOVRA_SCALAR_HASH", std::nullopt}, {"MOVRA_SCALAR_HASH_LIVE", std::nullopt}},
       avx2, wide, avx2 ? "0" : "1", avx2 ? wide : lanes},
      {"MOVRA_SCALAR_HASH", {{"MOVRA_SCALAR_HASH", "1"}, {"MOVRA_SCALAR_HASH_LIVE", std::nullopt}},
       false, wide, "1", lanes},
      {"both", {{"MOVRA_SCALAR_HASH", "1"}, {"MOVRA_SCALAR_HASH_LIVE", "1"}}, false, lanes, "1",
       lanes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const movratest::ChildResult child = movratest::RunChild("HashPaths", {}, c.env);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "avx2 " + std::string(c.takesAvx2 ? "1" : "0") + "\nfirst " + c.first +
                             "\nlisted after long " + c.listedAfterLong +
                             "\nlisted after short 1\nlive " + c.live + "\n");
  }
}

}  // namespace
