/*
 * Feeds one input to one reader of the game's files and tests the result against rules that must
 * hold for arbitrary bytes, not against expected contents. RunFormatsInput picks the check for the
 * reader; the check calls the reader, then returns the first broken rule as a text, or an empty
 * string. Results and scan state live in locals of each run. FormatsFuzzSeeds builds starting
 * inputs in the byte form the checks take.
 */
#include "support/formats_fuzz.h"

#include <cstring>
#include <span>

#include "formats/big_archive.h"
#include "formats/byte_source.h"
#include "formats/disc_image.h"
#include "formats/fxo_shaders.h"
#include "formats/refpack.h"
#include "formats/static_shader_file.h"
#include "support/formats_samples.h"
#include "xenos/shader_hash.h"

namespace movratest {
namespace {

using namespace quab2gpu;
using formats::Bytes;

// Length of the prefix RunDisc writes: 0x10000 zeros and the 20 bytes of the magic make 0x10014.
// The disc seed is cut at the same offset, so its bytes land where the builder had put them.
constexpr uint64_t kDiscInputAt = 0x10014;

std::string RunBigIndex(const uint8_t* data, size_t size) {
  MemorySource source(std::span<const uint8_t>(data, size));
  // The archive's own count, big-endian at bytes 8 to 11. Below 12 bytes it is 0, so even one
  // entry returned from so short an input breaks the promise.
  const uint32_t count = size >= 12 ? LoadBig32(data + 8) : 0;
  // UINT64_MAX stands for an archive of unknown size. Entries may then point past the input, so
  // the bounds test below is left to the pass with the real size.
  for (uint64_t archiveSize : {static_cast<uint64_t>(size), UINT64_MAX}) {
    const std::vector<FxoEntry> entries = ReadBigIndex(source, 0, archiveSize);
    if (entries.size() > count) return "more entries than the count";
    for (const FxoEntry& e : entries) {
      if (e.size < 1 || e.size > kBigMaxEntryBytes) return "entry size out of range";
      if (archiveSize == size && e.offset + e.size > size) return "entry past the archive";
    }
  }
  return "";
}

std::string RunRefPack(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> out;
  const bool complete = ExpandRefPack(input, &out);
  const std::vector<uint8_t> decoded = DecodeRefPack(input);
  if (!complete) {
    // A stream that does not expand must come back from DecodeRefPack as the unchanged input,
    // whatever ExpandRefPack left in out.
    if (decoded != std::vector<uint8_t>(data, data + size)) return "broken stream not raw";
    return "";
  }
  if (out.empty() || out.size() > kRefPackMaxExpanded) return "expanded size out of range";
  // Works the expanded size out again from the header. Bit 0x80 of the first byte makes size
  // fields 4 bytes wide instead of 3, and bit 1 puts another field before the expanded size. For
  // the "wide" seed, which starts with 0x91, width is 4 and field is 2 + 4 = 6, so bytes 6 to 9
  // (0, 0, 0, 3) give 3.
  const size_t width = (data[0] & 0x80) != 0 ? 4 : 3;
  const size_t field = 2 + ((data[0] & 1) != 0 ? width : 0);
  uint32_t expanded = 0;
  for (size_t k = 0; k < width; ++k) expanded = expanded << 8 | data[field + k];
  if (out.size() != expanded) return "output not of the expanded size";
  if (decoded != out) return "decode differs from expand";
  return "";
}

std::string RunFxo(const uint8_t* data, size_t size) {
  HarvestState state;
  const size_t appended = ExtractFxoShaders(std::span<const uint8_t>(data, size), state);
  // The state starts empty, so the three counts must agree; a program listed twice under one key
  // would leave taken smaller than shaders.
  if (appended != state.shaders.size() || state.taken.size() != appended)
    return "appended, listed and taken differ";
  for (const StaticShader& s : state.shaders) {
    if (s.words.empty() || s.words.size() > kFxoMaxMicrocodeBytes / 4) return "program size";
    if (s.type > 1) return "kind";
    if (!state.taken.count(ShaderHash(s.words.data(), static_cast<uint32_t>(s.words.size()),
                                      s.type)))
      return "program not keyed by its hash";
  }
  // A second scan into the same state finds nothing new.
  if (ExtractFxoShaders(std::span<const uint8_t>(data, size), state) != 0)
    return "duplicate taken";
  return "";
}

std::string RunDisc(const uint8_t* data, size_t size) {
  Bytes image(kDiscInputAt, 0);
  std::memcpy(image.data() + 0x10000, "MICROSOFT*XBOX*MEDIA", 20);
  image.insert(image.end(), data, data + size);
  MemorySource source(image);
  std::vector<DiscEntry> entries;
  const bool listed = ListDiscImage(source, &entries);
  // Success has to mean at least one listed entry, and failure an empty list.
  if (listed != !entries.empty()) return "result and list disagree";
  if (entries.size() > kDiscMaxListed) return "too many entries";
  for (const DiscEntry& e : entries) {
    if (e.path.size() > kDiscMaxPathBytes) return "path too long";
    for (char c : e.path)
      if (c >= 'A' && c <= 'Z') return "upper-case path";
  }
  return "";
}

std::string RunSdnv(const uint8_t* data, size_t size) {
  MemorySource source(std::span<const uint8_t>(data, size));
  std::vector<StaticShader> shaders;
  // A refused file must leave the list empty, so a caller never sees part of one.
  if (!ReadStaticShaderFile(source, &shaders)) return shaders.empty() ? "" : "rejected, not empty";
  for (const StaticShader& s : shaders) {
    if (s.words.empty() || s.words.size() > kStaticShaderMaxWords) return "word count";
    if (s.type > 1) return "kind";
  }
  // The round trip compares shaders, not bytes, so an accepted input need not be laid out as the
  // encoder would write it.
  const Bytes again = EncodeStaticShaderFile(shaders);
  MemorySource copy(again);
  std::vector<StaticShader> back;
  if (!ReadStaticShaderFile(copy, &back) || back.size() != shaders.size()) return "round trip";
  for (size_t k = 0; k < back.size(); ++k) {
    if (back[k].type != shaders[k].type || back[k].words != shaders[k].words) return "round trip";
  }
  return "";
}

}  // namespace

const std::vector<std::pair<FormatsReader, const char*>>& FormatsReaders() {
  static const std::vector<std::pair<FormatsReader, const char*>> readers = {
      {FormatsReader::kBigIndex, "big_index"}, {FormatsReader::kRefPack, "refpack"},
      {FormatsReader::kFxo, "fxo"},            {FormatsReader::kDisc, "disc"},
      {FormatsReader::kSdnv, "sdnv"},
  };
  return readers;
}

std::string RunFormatsInput(FormatsReader reader, const uint8_t* data, size_t size) {
  switch (reader) {
    case FormatsReader::kBigIndex: return RunBigIndex(data, size);
    case FormatsReader::kRefPack: return RunRefPack(data, size);
    case FormatsReader::kFxo: return RunFxo(data, size);
    case FormatsReader::kDisc: return RunDisc(data, size);
    case FormatsReader::kSdnv: return RunSdnv(data, size);
  }
  // Reached by a value outside the enum; the text makes the run count as failed.
  return "unknown reader";
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> FormatsFuzzSeeds(FormatsReader reader) {
  using namespace formats;
  std::vector<std::pair<std::string, Bytes>> seeds;
  // The seed numbers 1, 2 and 3 keep the programs distinct, so a scan that drops duplicates has no
  // reason to drop one. The shapes differ in type, padding, header size and tail.
  Bytes containers = ShaderContainer(ThreeWordProgram(6, 1));
  Append(containers, ShaderContainer(ThreeWordProgram(9, 2), {.type = 1, .dataPad = 8}));
  Append(containers, ShaderContainer(ThreeWordProgram(3, 3), {.headerBytes = 64, .dataTail = 4}));
  switch (reader) {
    case FormatsReader::kBigIndex:
      seeds.emplace_back("archive", BigArchive({{"a.fxo", containers},
                                                {"b.txt", Bytes(5, 1)},
                                                {"SHADERS.FXO", RefPackLiterals(containers)}}));
      seeds.emplace_back("empty", BigArchive({}));
      break;
    case FormatsReader::kRefPack: {
      seeds.emplace_back("literals", RefPackLiterals(containers));
      seeds.emplace_back("copies", Bytes{0x10, 0xFB, 0x00, 0x04, 0x0B, 0xE0, 'a', 'b', 'c', 'd',
                                         0x80, 0x00, 3, 0xCE, 0x00, 0x01, 0xFF, 0x01, 0x00, 'x',
                                         0xFC});
      Bytes wide = {0x91, 0xFB, 0, 0, 0, 9, 0, 0, 0, 3, 0xFF, 'a', 'b', 'c'};
      seeds.emplace_back("wide", wide);
      break;
    }
    case FormatsReader::kFxo:
      seeds.emplace_back("containers", containers);
      break;
    case FormatsReader::kDisc: {
      DiscImageBuilder disc;
      // Built before the root because its returned size, 48 bytes here, goes into the root's
      // "Data" entry.
      const uint32_t data = disc.Directory(34, {{"Shaders.BIG", 60, 100}, {"Sub", 35, 0, true}});
      disc.Directory(35, {{"x", 61, 1}});
      // The inner Directory call is an argument, so the root block is written before Root stores
      // its size. "self" points back at sector 33, a loop the reader has to end.
      disc.Root(33, disc.Directory(33, {{"default.xex", 50, 10}, {"Data", 34, data, true},
                                        {"self", 33, 40, true}}));
      // Lies after "x", which takes bytes 0 to 15 and has no links, so no link in the block leads
      // here.
      disc.Entry(35, 20, 0xFFFF, 0, 62, 1, 0, "hidden");
      const Bytes& image = disc.Image();
      seeds.emplace_back("image", Bytes(image.begin() + kDiscInputAt, image.end()));
      break;
    }
    case FormatsReader::kSdnv:
      seeds.emplace_back("file", EncodeStaticShaderFile({{0, ThreeWordProgram(3, 1)},
                                                         {1, ThreeWordProgram(6, 2)}}));
      seeds.emplace_back("empty", EncodeStaticShaderFile({}));
      break;
  }
  return seeds;
}

}  // namespace movratest
