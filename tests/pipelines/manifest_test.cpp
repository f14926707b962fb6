#include "pipelines/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipelines/pipeline_key.h"
#include "support/child_process.h"

namespace {

using quab2gpu::ManifestLine;
using quab2gpu::ManifestLineKind;
using quab2gpu::PipelineKey;
using quab2gpu::ReadManifestLine;

struct LineCase {
  const char* line;
  ManifestLineKind kind;
  PipelineKey key;            // kPipeline
  uint64_t variantHash = 0;   // kVariant
};

TEST(ManifestLine, KindsAndKeysAsTheStartUpReadsThem) {
  const LineCase cases[] = {
      {"V 1234 abcd", ManifestLineKind::kVariant, {}, 0xabcd},
      // One number: not a variant line, and no pipeline line either.
      {"V 1234", ManifestLineKind::kIgnored, {}},
      {"P 11 22 1 2 3", ManifestLineKind::kIgnored, {}},
      {"P 11 22 1 2 3 4", ManifestLineKind::kPipeline, {0x11, 0x22, 1, 2, 3, 4, 0, 0}},
      {"P 11 22 1 2 3 4 3f800000", ManifestLineKind::kPipeline,
       {0x11, 0x22, 1, 2, 3, 4, 0x3f800000, 0}},
      {"P ffffffffffffffff 8000000000000001 a b c d e 3F87FFFF", ManifestLineKind::kPipeline,
       {~0ull, 0x8000000000000001ull, 0xa, 0xb, 0xc, 0xd, 0xe, 0x3F880000}},
      {"P 1 2 0 0 0 0 0 3F83FFFF", ManifestLineKind::kPipeline, {1, 2, 0, 0, 0, 0, 0, 0x3F800000}},
      {"P 1 2 0 0 0 0 0 7F800000", ManifestLineKind::kPipeline, {1, 2, 0, 0, 0, 0, 0, 0x7F800000}},
      {"P 1 2 0 0 0 0 0 FFC00000", ManifestLineKind::kPipeline, {1, 2, 0, 0, 0, 0, 0, 0xFFC00000}},
      {"", ManifestLineKind::kIgnored, {}},
      {"# P 1 2 3 4 5 6", ManifestLineKind::kIgnored, {}},
      {"X 1 2 3 4 5 6", ManifestLineKind::kIgnored, {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const ManifestLine read = ReadManifestLine(c.line, false);
    EXPECT_EQ(read.kind, c.kind);
    if (c.kind == ManifestLineKind::kPipeline) {
      EXPECT_TRUE(read.key == c.key);
    }
    if (c.kind == ManifestLineKind::kVariant) {
      EXPECT_EQ(read.variantHash, c.variantHash);
    }
  }
}

TEST(ManifestLine, ExactDepthBiasKeepsTheOffsetWord) {
  EXPECT_EQ(ReadManifestLine("P 1 2 0 0 0 0 0 3F87FFFF", true).key.polyOffset, 0x3F87FFFFu);
  // Only the offset is rounded, never its scale.
  EXPECT_EQ(ReadManifestLine("P 1 2 0 0 0 0 3F87FFFF 0", false).key.polyOffsetScale,
            0x3F87FFFFu);
}

TEST(PipelineKey, HashFollowsEveryField) {
  const PipelineKey base{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(quab2gpu::PipelineKeyHash(base), quab2gpu::PipelineKeyHash(PipelineKey{base}));
  for (int field = 0; field < 8; ++field) {
    PipelineKey changed = base;
    uint32_t* words = reinterpret_cast<uint32_t*>(&changed.blendControl);
    if (field == 0) changed.vsHash ^= 1ull << 40;
    else if (field == 1) changed.psHash ^= 1ull << 40;
    else words[field - 2] ^= 0x100;
    EXPECT_NE(quab2gpu::PipelineKeyHash(changed), quab2gpu::PipelineKeyHash(base)) << field;
  }
}

class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::path("manifest_test_" + std::to_string(movratest::CurrentProcessId()) +
                                  ".manifest");
  }
  void TearDown() override { std::filesystem::remove(path_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::filesystem::path path_;
};

TEST_F(ManifestFile, NewKeysAreRebuiltOnceInFileOrder) {
  Write("P 1 2 0 0 0 0\nV 5 77\nP 3 4 0 0 0 0 0 0\nP 1 2 0 0 0 0 0 0\nP 9 9 1\nV 6\n");
  quab2gpu::Manifest manifest;
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(path_, manifest, rebuild, false);
  ASSERT_EQ(rebuild.size(), 2u);  // the repeated key once, the five-number line not at all
  EXPECT_EQ(rebuild[0].vsHash, 1u);
  EXPECT_EQ(rebuild[1].vsHash, 3u);
  EXPECT_EQ(manifest.knownPipelines.size(), 2u);
  EXPECT_EQ(manifest.variantLines.size(), 1u);
  EXPECT_EQ(manifest.variantLines.count(0x77), 1u);
}

TEST_F(ManifestFile, KeysAlreadyKnownAreNotRebuilt) {
  Write("P 1 2 0 0 0 0\n");
  quab2gpu::Manifest manifest;
  manifest.knownPipelines.insert(PipelineKey{1, 2});
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(path_, manifest, rebuild, false);
  EXPECT_TRUE(rebuild.empty());
}

TEST_F(ManifestFile, MissingFileAddsNothing) {
  quab2gpu::Manifest manifest;
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(path_, manifest, rebuild, false);
  EXPECT_TRUE(rebuild.empty());
  EXPECT_TRUE(manifest.knownPipelines.empty());
}

}  // namespace
