/*
 * Checks the static shader file format in memory first and then on disk. Sample programs are
 * encoded and compared with bytes built by hand, so a mistake shared by writer and reader cannot
 * hide. The reader is then given cut and altered files, and must both return false and leave the
 * output list empty. The last test repeats this through real files, where each step depends on
 * what the step before left at the same path.
 */
#include "formats/static_shader_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/formats_samples.h"
#include "support/temp_files.h"

namespace {

using namespace quab2gpu;
using namespace movratest::formats;

// Kind 5 is there to be normalised: it is written and read back as 1, so the tests compare with
// `type != 0` rather than with the sample's own value.
std::vector<StaticShader> Sample() {
  return {{0, ThreeWordProgram(3, 1)}, {1, ThreeWordProgram(6, 2)}, {5, {0xAABBCCDDu}}};
}

bool Read(const Bytes& file, std::vector<StaticShader>* out) {
  MemorySource source(file);
  return ReadStaticShaderFile(source, out);
}

TEST(StaticShaderFile, BytesRoundTripWithKindsAsZeroOrOne) {
  const Bytes file = EncodeStaticShaderFile(Sample());
  Bytes expected = {'S', 'D', 'N', 'V', 1, 0, 0, 0, 3, 0, 0, 0};
  for (const StaticShader& s : Sample()) {
    // A record is its kind, its word count and then the words, so the third sample becomes 1, 1,
    // 0xAABBCCDD.
    PutLittle32(expected, s.type != 0 ? 1 : 0);
    PutLittle32(expected, static_cast<uint32_t>(s.words.size()));
    Append(expected, WordBytes(s.words));
  }
  EXPECT_EQ(file, expected);
  std::vector<StaticShader> back;
  ASSERT_TRUE(Read(file, &back));
  ASSERT_EQ(back.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(back[k].type, Sample()[k].type != 0 ? 1u : 0u);
    EXPECT_EQ(back[k].words, Sample()[k].words);
  }
  // Programs the reader would refuse are not written.
  EXPECT_EQ(EncodeStaticShaderFile({{0, {}}, {1, std::vector<uint32_t>(32769, 7)}}),
            (Bytes{'S', 'D', 'N', 'V', 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StaticShaderFile, EveryTornFileIsRejectedWhole) {
  const Bytes file = EncodeStaticShaderFile(Sample());
  // Cuts that fall exactly between two records must fail too, because the header still promises
  // three.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    // Filled beforehand, so an empty list afterwards shows that the reader cleared it.
    std::vector<StaticShader> out = Sample();
    EXPECT_FALSE(Read(Bytes(file.begin(), file.begin() + cut), &out)) << cut;
    EXPECT_TRUE(out.empty()) << cut;
  }
}

struct FileCase {
  const char* name;
  Bytes file;
  bool accepted;
  size_t records;
};

TEST(StaticShaderFile, HeaderAndRecordBounds) {
  const Bytes header = {'S', 'D', 'N', 'V', 1, 0, 0, 0};
  // Builds one record whatever `count` says, and `present` words whatever `words` says, so the
  // header can disagree with the contents. With all zeros that is 20 bytes: 12 of header and 8 of
  // an empty record.
  auto file = [&](uint32_t count, uint32_t kind, uint32_t words, uint32_t present) {
    Bytes bytes = header;
    PutLittle32(bytes, count);
    PutLittle32(bytes, kind);
    PutLittle32(bytes, words);
    bytes.resize(bytes.size() + 4 * present, 0x5A);
    return bytes;
  };
  Bytes version2 = file(0, 0, 0, 0);
  version2[4] = 2;
  Bytes magic = file(0, 0, 0, 0);
  magic[0] = 's';
  Bytes twelve = file(0, 0, 0, 0);
  // Drops the 8 record bytes, leaving a header whose count is 0.
  twelve.resize(12);
  Bytes trailing = file(1, 0, 2, 2);
  trailing.insert(trailing.end(), {1, 2, 3});
  // "no records" has only 8 bytes and so lacks the count itself. The 32769 case holds all its
  // words, so the limit refuses it and not a shortage.
  const std::vector<FileCase> cases = {
      {"no records", Bytes(header.begin(), header.end()), false, 0},
      {"twelve bytes, N = 0", twelve, true, 0},
      {"version 2", version2, false, 0},
      {"magic", magic, false, 0},
      {"word count 0", file(1, 0, 0, 0), false, 0},
      {"word count 32768", file(1, 0, 32768, 32768), true, 1},
      {"word count 32769", file(1, 0, 32769, 32769), false, 0},
      {"last record one word short", file(1, 0, 4, 3), false, 0},
      {"count above the records", file(2, 0, 1, 1), false, 0},
      {"trailing bytes ignored", trailing, true, 1},
      {"a count of four billion with one record", file(0xFFFFFFFF, 0, 1, 1), false, 0},
  };
  for (const FileCase& c : cases) {
    std::vector<StaticShader> out;
    EXPECT_EQ(Read(c.file, &out), c.accepted) << c.name;
    // With a count of 2 and one whole record, the good record must not be kept either.
    EXPECT_EQ(out.size(), c.records) << c.name;
  }
  std::vector<StaticShader> out;
  ASSERT_TRUE(Read(file(1, 7, 1, 1), &out));
  EXPECT_EQ(out[0].type, 1u);  // any kind but 0 is a pixel shader
}

TEST(StaticShaderFile, WrittenThroughATemporaryFileOverTheOldOne) {
  const std::filesystem::path folder = movratest::TempFolder("static_shader_file");
  const std::filesystem::path path = folder / "cache" / "deeper" / "vendra_static_shaders.bin";
  std::vector<StaticShader> back = Sample();
  EXPECT_FALSE(LoadStaticShaderFile(path, &back));  // missing
  EXPECT_TRUE(back.empty());

  ASSERT_TRUE(WriteStaticShaderFile(path, Sample()));  // the folders are made on the way
  const Bytes whole = EncodeStaticShaderFile(Sample());
  EXPECT_EQ(movratest::FileBytes(path), std::string(whole.begin(), whole.end()));
  ASSERT_TRUE(LoadStaticShaderFile(path, &back));
  EXPECT_EQ(back.size(), 3u);

  // A second harvest replaces the file; no temporary file stays.
  ASSERT_TRUE(WriteStaticShaderFile(path, {{1, ThreeWordProgram(3, 9)}}));
  // `back` still holds three shaders here, so a size of 1 also shows that loading replaces the
  // list instead of appending.
  ASSERT_TRUE(LoadStaticShaderFile(path, &back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].words, ThreeWordProgram(3, 9));
  std::filesystem::path temporary = path;
  // Appends to the file name itself, giving "vendra_static_shaders.bin.tmp" in the same folder.
  temporary += ".tmp";
  EXPECT_FALSE(std::filesystem::exists(temporary));

  // A torn file on disk is rejected whole.
  std::FILE* out = OpenStdioFile(path, "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(whole.data(), 1, whole.size() - 1, out), whole.size() - 1);
  // Closing writes out the buffered bytes, which the load below needs to find.
  std::fclose(out);
  EXPECT_FALSE(LoadStaticShaderFile(path, &back));
  EXPECT_TRUE(back.empty());

  // A folder standing where the temporary file would go: nothing is replaced.
  std::filesystem::create_directories(temporary);
  EXPECT_FALSE(WriteStaticShaderFile(path, Sample()));
  // The torn file from the step above is still there, one byte short.
  EXPECT_EQ(movratest::FileBytes(path).size(), whole.size() - 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
