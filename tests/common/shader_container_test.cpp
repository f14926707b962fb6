// The container check that every compiled shader passes before it is kept: built containers of
// each shape, each field broken in turn, and every cut of a good container. Natively the
// sanitizers also see that no case reads past its bytes.
#include "common/shader_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/shader_container_bytes.h"

namespace {

using namespace quab2gpu;
using movratest::PutLittleEndian32;

struct Part {
  const char* code;
  std::string bytes;
};

// A container of `parts` laid out one after the other behind the offset table; the size field
// is the total unless `sizeField` is given.
std::string Container(const std::vector<Part>& parts, int64_t sizeField = -1) {
  std::string bytes(32 + 4 * parts.size(), '\0');
  std::memcpy(bytes.data(), "DXBC", 4);
  PutLittleEndian32(bytes, 20, 1);
  PutLittleEndian32(bytes, 28, static_cast<uint32_t>(parts.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    PutLittleEndian32(bytes, 32 + 4 * i, static_cast<uint32_t>(bytes.size()));
    std::string header(8, '\0');
    std::memcpy(header.data(), parts[i].code, 4);
    PutLittleEndian32(header, 4, static_cast<uint32_t>(parts[i].bytes.size()));
    bytes += header + parts[i].bytes;
  }
  PutLittleEndian32(bytes, 24, static_cast<uint32_t>(sizeField < 0 ? bytes.size() : sizeField));
  return bytes;
}

std::string With32(std::string bytes, size_t at, uint32_t value) {
  PutLittleEndian32(bytes, at, value);
  return bytes;
}

const char* Fault(const std::string& bytes) {
  return ShaderContainerFault(bytes.data(), bytes.size());
}

TEST(ShaderContainer, AcceptsWholeContainersOfAnyPartCount) {
  const std::string shaderCode(120, '\x5a');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header only", Container({})},
      {"one part", Container({{"SHEX", shaderCode}})},
      {"parts of every size", Container({{"RDEF", "r"}, {"ISGN", ""}, {"SHEX", shaderCode},
                                         {"STAT", std::string(4, '\0')}})},
      {"an empty part last", Container({{"SHEX", shaderCode}, {"SFI0", ""}})},
      {"the stand-ins' form", movratest::ShaderContainerAround("STANDIN-DXIL|text")},
      {"the stand-ins' form, empty text", movratest::ShaderContainerAround("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(c.bytes), nullptr);
    EXPECT_TRUE(ShaderContainerValid(c.bytes.data(), c.bytes.size()));
  }
}

TEST(ShaderContainer, RefusesEachBrokenField) {
  const std::string good = Container({{"RDEF", "abcd"}, {"SHEX", std::string(64, 'x')}});
  const size_t secondPart = movratest::LittleEndian32(good, 36);
  std::string garbage(400, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  const struct {
    const char* name;
    std::string bytes;
    const char* fault;
  } cases[] = {
      {"empty", "", "shorter than a container header"},
      {"one byte short of a header", Container({}).substr(0, 31),
       "shorter than a container header"},
      {"text from a worker", "STANDIN-DXIL|no container around this text", "no DXBC magic"},
      {"garbage", garbage, "no DXBC magic"},
      {"lower-case magic", "dxbc" + good.substr(4), "no DXBC magic"},
      {"cut at a part", good.substr(0, secondPart), "its size field differs from its length"},
      {"one byte short", good.substr(0, good.size() - 1),
       "its size field differs from its length"},
      {"a byte more", good + '\0', "its size field differs from its length"},
      {"size field zero", With32(good, 24, 0), "its size field differs from its length"},
      {"size field past the bytes", With32(good, 24, 1u << 31),
       "its size field differs from its length"},
      {"part count past the end", With32(good, 28, 200), "its part offsets run past its end"},
      {"part count at the limit", With32(good, 28, 0xffffffffu),
       "its part offsets run past its end"},
      {"header only, one part claimed", With32(Container({}), 28, 1),
       "its part offsets run past its end"},
      {"a part inside the header", With32(good, 32, 8), "a part header lies outside it"},
      {"a part inside the offset table", With32(good, 36, 36), "a part header lies outside it"},
      {"a part offset past the end", With32(good, 36, static_cast<uint32_t>(good.size())),
       "a part header lies outside it"},
      {"a part offset wrapping", With32(good, 36, 0xfffffffcu), "a part header lies outside it"},
      {"a part header cut by the end",
       With32(good, 36, static_cast<uint32_t>(good.size() - 4)), "a part header lies outside it"},
      {"a part one byte too long", With32(good, secondPart + 4, 65), "a part runs past its end"},
      {"a part size wrapping", With32(good, secondPart + 4, 0xffffffffu),
       "a part runs past its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fault = Fault(c.bytes);
    ASSERT_NE(fault, nullptr);
    EXPECT_STREQ(fault, c.fault);
  }
  EXPECT_STREQ(ShaderContainerFault(nullptr, 64), "shorter than a container header");
}

// A file cut short anywhere, even with its size field mended to match, is never taken whole.
TEST(ShaderContainer, RefusesEveryCutOfAGoodContainer) {
  const std::string good =
      Container({{"RDEF", "resources"}, {"ISGN", "in"}, {"SHEX", std::string(40, 's')}});
  ASSERT_EQ(Fault(good), nullptr);
  for (size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    // A copy of exactly the cut's length, so a read past it is the sanitizers' to see.
    const std::vector<char> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_NE(ShaderContainerFault(cut.data(), cut.size()), nullptr);
    if (length >= 32) {
      std::string mended = good.substr(0, length);
      PutLittleEndian32(mended, 24, static_cast<uint32_t>(length));
      const std::vector<char> copy(mended.begin(), mended.end());
      // The last part ends where the container ends, so every cut leaves a part outside.
      EXPECT_NE(ShaderContainerFault(copy.data(), copy.size()), nullptr);
    }
  }
}

}  // namespace
