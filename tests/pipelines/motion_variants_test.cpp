/*
 * Checks the shader variants that also put out motion vectors, from the edited text to the
 * pipelines that use them. MotionVariantText edits a translated shader's text at fixed anchors and
 * gives an empty string if it cannot. GetMotionVariant wraps that text in a record, takes known or
 * cached code for it or queues a compile, and EnsurePipeline holds back a motion key until both of
 * its variants are ready. Records and queue counts last for the whole process, so tests use
 * different shader texts, compare counts with earlier ones, or run in a child process.
 */
#include "pipelines/motion_variants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_key.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/shader_cache.h"
#include "pipelines/shader_compilers.h"
#include "support/child_process.h"
#include "support/hlsl_check.h"
#include "support/log_text.h"
#include "support/shader_container_bytes.h"
#include "support/shader_corpus.h"
#include "support/ucode_assembler.h"
#include "translator/shader_translator.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;
using movratest::Text;

// The process: a cache folder of its own (empty, so no variant is found on disk), and no
// compile workers, so a queued variant stays pending until a test finishes it by hand.
class MotionProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("motion_variants_test_" + std::to_string(movratest::CurrentProcessId()));
    // The folder has to exist before a test puts a cached blob into it.
    std::filesystem::create_directories(folder_ / "shadercache");
    GetConfig().cacheDir = folder_;
  }
  void TearDown() override {
    // Taking the error code keeps a folder that cannot be removed from throwing after the tests
    // have run.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};
// Registered while the globals are set up, before the tests start. The test framework takes
// ownership of the object and deletes it.
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new MotionProcess);

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  // Moves on by one character after each match, so overlapping matches would count too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text from `start` up to and including the "}\n" before `end`.
std::string Between(const std::string& text, std::string_view start, std::string_view end) {
  const size_t from = text.find(start);
  if (from == std::string::npos) return {};
  const size_t to = text.find(end, from);
  // The end marker starts with "}\n", and the two characters added take in just that brace and
  // line end.
  return to == std::string::npos ? std::string() : text.substr(from, to + 2 - from);
}

// The overload that also returns the point size. The edit copies its body to compute last frame's
// position.
constexpr std::string_view kFullGuestVS =
    "void GuestVS(uint vindex, out float4 opos, out float4 o[16], out float4 opts)\n{";
// Starts with the closing brace of the full function, so one string marks both the end of that
// function and the start of the next one.
constexpr std::string_view kShortGuestVS =
    "}\nvoid GuestVS(uint vindex, out float4 opos, out float4 o[16])\n";
constexpr std::string_view kSizeLine = "    float2 size = float2(vinfo.zw);\n";

uint64_t CacheKeyOf(const std::string& hlsl, bool isPixel) {
  // The seed differs by stage, so the same text as a vertex and as a pixel shader would have two
  // keys.
  return Fnv1a64Seeded(isPixel ? 1 : 2, hlsl.data(), hlsl.size());
}

// A translated record as GetShader leaves it, ready, outside the shader map; kept for the
// process like the map's own.
CompiledShader* Record(const UcodeProgram& program, uint64_t hash) {
  // The list is never freed, so records stay valid until the process ends. It holds pointers, so a
  // record does not move when the list grows.
  static std::vector<std::unique_ptr<CompiledShader>>* kept =
      new std::vector<std::unique_ptr<CompiledShader>>;
  kept->push_back(std::make_unique<CompiledShader>());
  CompiledShader* record = kept->back().get();
  record->hash = hash;
  record->isPixel = program.type != 0;
  record->translated = TranslateShader(program);
  record->cacheKey = CacheKeyOf(record->translated.hlsl, record->isPixel);
  // Attach takes over the reference the new blob starts with and adds none.
  record->blob.Attach(new BytesBlob("base code"));
  // State 1 means ready and 0 pending. The code is in place before the state says so.
  record->state.store(1);
  return record;
}

// A program of the stage that exports constant `salt` (and, for a vertex shader, fetches a
// vertex first): each salt gives a text of its own, new to the variant map.
UcodeProgram Program(uint8_t type, uint32_t salt) {
  // Tests that need a fresh variant must pick a salt no other test uses, for variants are found
  // again by their text.
  std::vector<ClauseInstruction> instructions;
  if (type == 0)
    instructions.push_back(VertexFetchOp(
        {.destRegister = 1, .sourceRegister = 0, .fetchConstant = 3, .format = 6, .stride = 4}));
  instructions.push_back(movratest::MainExport(type, Const(salt)));
  return movratest::InClauses(instructions).Parse(type);
}

// What a compile worker does for a variant, done by the test.
void FinishCompile(CompiledShader* variant, const char* code) {
  // Takes the shader lock itself, so a caller must not hold it. Just this one record changes;
  // records that share its code catch up when they are next asked for.
  std::lock_guard<std::mutex> lock(ShaderLock());
  variant->blob.Attach(new BytesBlob(code));
  variant->state.store(1);
}

// ---------------------------------------------------------------------------------------------
// The edited texts

TEST(MotionVariantText, EveryTranslationOfTheCorpusGetsAVariantThatCompilesUnlessItWritesDepth) {
  std::vector<movratest::CorpusProgram> corpus = movratest::ControlFlowCorpus();
  for (auto* more : {&movratest::AluCorpus, &movratest::FetchCorpus})
    for (movratest::CorpusProgram& entry : more()) corpus.push_back(std::move(entry));
  // Counted so that the checks at the end can tell whether the corpus still reaches all three
  // branches of the loop.
  uint32_t vertexVariants = 0, pixelVariants = 0, depthWriters = 0;
  for (const movratest::CorpusProgram& entry : corpus) {
    SCOPED_TRACE(entry.name);
    const bool pixel = entry.program.type != 0;
    const TranslatedShader shader = TranslateShader(entry.program);
    ASSERT_TRUE(shader.ok) << shader.error;
    const std::string variant = MotionVariantText(shader.hlsl, pixel);
    // A pixel shader that writes its own depth gets no variant, and an empty text is how the edit
    // says so.
    if (pixel && shader.hlsl.find("float d : SV_Depth;") != std::string::npos) {
      EXPECT_EQ(variant, "");
      ++depthWriters;
      continue;
    }
    ASSERT_NE(variant, "");
    EXPECT_TRUE(movratest::SaveForGlslang("motion_" + entry.name, variant, pixel));
    // The previous frame's constants get a buffer of their own, placed right after the block that
    // ends with the jitter.
    EXPECT_NE(variant.find("    float4 vjitter;\n};\ncbuffer VSPrevious : register(b2)\n{\n"
                           "    float4 vcPrev[256];\n};"),
              std::string::npos);
    // Both stages must declare the two added values alike, since the vertex shader's output struct
    // is the pixel shader's input.
    EXPECT_NE(variant.find("    float2 pcoord : TEXCOORD16; // point sprite coordinate\n"
                           "    float4 mcur : TEXCOORD17;\n    float4 mprev : TEXCOORD18;\n};"),
              std::string::npos);
    if (pixel) {
      ++pixelVariants;
      EXPECT_EQ(Count(variant, "PSMotionOut main(VSOut input)\n{"), 1u);
      EXPECT_EQ(Count(variant, "SV_Target0\n{"), 0u);
      const std::string_view end = "    return motionOut;\n}\n";
      // The text must end with this return. If it is missing, rfind gives npos, which cannot equal
      // the difference.
      EXPECT_EQ(variant.rfind(end), variant.size() - end.size());
      continue;
    }
    ++vertexVariants;
    // GuestVSPrev is GuestVS over last frame's constants; nothing else reads them.
    std::string expected = Between(shader.hlsl, kFullGuestVS, kShortGuestVS);
    ASSERT_NE(expected, "");
    // Counted before the renaming below, as the number of reads that must turn up under the new
    // name.
    const size_t constants = Count(expected, "vc[");
    // The first 12 characters are "void GuestVS"; the argument list after them stays as it is.
    expected.replace(0, 12, "void GuestVSPrev");
    // Renames each constant read and goes on after the 7 characters of "vcPrev[".
    for (size_t at = expected.find("vc["); at != std::string::npos;
         at = expected.find("vc[", at + 7))
      expected.replace(at, 3, "vcPrev[");
    // The rest of the marker without its first two characters is the head of the short overload.
    // The search therefore also fixes the place of the copy, directly before that overload.
    EXPECT_NE(variant.find(expected + std::string(kShortGuestVS).substr(2)), std::string::npos);
    // The reads of the current constants are as many as before: the copy took none away and left
    // none unrenamed.
    EXPECT_EQ(Count(variant, "vc["), Count(shader.hlsl, "vc["));
    EXPECT_EQ(Count(variant, "vcPrev["), constants + 1);  // and the block's declaration
    // The viewport transform moved into ToClip, called for both positions.
    EXPECT_LT(variant.find("float4 ToClip(float4 pos, float2 pointOffset)\n{\n" +
                           std::string(kSizeLine)),
              variant.find("VSOut main(uint id : SV_VertexID)\n{"));
    // Once, not twice: the lines were moved out of the entry, so both positions go through the
    // same transform.
    EXPECT_EQ(Count(variant, kSizeLine), 1u);
    EXPECT_EQ(Count(variant, "r.pos = float4(ndc * w, zc, w);"), 0u);
    EXPECT_EQ(Count(variant, "    return float4(ndc * w, zc, w);\n}\n"), 1u);
    // Both motion positions are taken before the jitter is added. Last frame's starts as a copy of
    // the current one, which means no motion unless a later step replaces it.
    EXPECT_NE(variant.find("    r.pos = ToClip(r.pos, pointOffset);\n    r.mcur = r.pos;\n"
                           "    r.mprev = r.pos;\n    if (!isPoint && !rect)\n    {\n"),
              std::string::npos);
    // The jitter is multiplied by w, so after the divide by w the position has moved by exactly
    // vjitter.xy. The motion positions keep x and y without it, and their z carries the jitter for
    // this frame and the last.
    EXPECT_NE(variant.find("    r.pos.xy += vjitter.xy * r.pos.w;\n    r.mcur.z = vjitter.z;\n"
                           "    r.mprev.z = vjitter.w;\n    return r;\n}"),
              std::string::npos);
  }
  // Without these, a corpus that lost one of the kinds would still pass.
  EXPECT_GT(vertexVariants, 0u);
  EXPECT_GT(pixelVariants, 0u);
  EXPECT_GT(depthWriters, 0u);
}

// A patch vertex has its index in bits 12 to 23 of e: 0x5003 stands for index 5. Other vertices
// use e itself. Both frames must take the same index, or the motion would join two different
// vertices.
TEST(MotionVariantText, LastFramesPositionOfAPatchVertexIsTakenForThePatchsOwnIndex) {
  const TranslatedShader shader = TranslateShader(Program(0, 1));
  const std::string variant = MotionVariantText(shader.hlsl, false);
  // The current position's call, as the entry makes it, and last frame's for the same index.
  EXPECT_NE(variant.find("GuestVS((e >> 12) & 0xFFFu, r.pos, r.o, opts);"), std::string::npos);
  EXPECT_NE(variant.find("        GuestVSPrev(patch ? (e >> 12) & 0xFFFu : e, q, qo, qpts);\n"
                         "        r.mprev = ToClip(q, pointOffset);\n"),
            std::string::npos);
}

TEST(MotionVariantText, MissingOrMisplacedAnchorsGiveNoText) {
  const std::string vertex = TranslateShader(Program(0, 2)).hlsl;
  const std::string pixel = TranslateShader(Program(1, 2)).hlsl;
  // The untouched texts must work first; otherwise an empty result further down would say nothing
  // about the anchor taken out.
  ASSERT_NE(MotionVariantText(vertex, false), "");
  ASSERT_NE(MotionVariantText(pixel, true), "");
  auto without = [](std::string text, std::string_view part) {
    // If the part is not in the text, the text comes back unchanged and its row fails, so an
    // anchor that no longer matches the translator's output is noticed.
    const size_t at = text.find(part);
    if (at != std::string::npos) text.erase(at, part.size());
    return text;
  };
  // Keeps each anchor present but breaks their order, which the edit must refuse as well.
  auto moved = [](std::string text, std::string_view part) {  // to the end of the text
    const size_t at = text.find(part);
    if (at == std::string::npos) return text;
    text.erase(at, part.size());
    return text + std::string(part);
  };
  struct Case {
    const char* name;
    std::string text;
    bool pixel;
  };
  const Case cases[] = {
      {"constant block end", without(vertex, "    float4 vjitter;\n};"), false},
      {"point coordinate", without(pixel, "    float2 pcoord : TEXCOORD16;"), true},
      {"full vertex function", without(vertex, kFullGuestVS), false},
      {"end of the full vertex function", without(vertex, kShortGuestVS), false},
      {"size line", without(vertex, kSizeLine), false},
      {"position block end", without(vertex, "    r.pos = float4(ndc * w, zc, w);\n"), false},
      {"vertex entry", without(vertex, "VSOut main(uint id : SV_VertexID)\n{"), false},
      {"size line after the block end", moved(vertex, kSizeLine), false},
      {"pixel entry", without(pixel, "float4 main(VSOut input) : SV_Target0\n{"), true},
      {"pixel return", without(pixel, "    return oC[0];\n}"), true},
      {"a vertex text as a pixel shader", vertex, true},
      {"a pixel text as a vertex shader", pixel, false},
      {"no text", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MotionVariantText(c.text, c.pixel), "") << c.name;

  // A vertex block that ends at the wide-pass factors gains the jitter with the edit.
  std::string old = vertex;
  // The 22 characters are the jitter line with its line end and the closing "};". Taking out the
  // jitter gives the older form of the block.
  old.replace(old.find("    float4 vjitter;\n};"), 22, "};");
  // Either form must lead to the same text, and so to the same cache key.
  const std::string fromOld = MotionVariantText(old, false);
  EXPECT_EQ(fromOld, MotionVariantText(vertex, false));
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(GetMotionVariant, OneVariantPerBaseIsMadeOnceAndQueuedBehindTheBackgroundWork) {
  CompiledShader* base = Record(Program(0, 10), 0xB0000000000000A0ull);
  // Compared as differences, because earlier tests leave their own compiles in the queue and no
  // worker takes them out.
  const int32_t queued = BackgroundCompilesQueued().load();
  const int32_t urgent = UrgentCompilesQueued().load();
  CompiledShader* variant = GetMotionVariant(base);
  ASSERT_NE(variant, nullptr);
  EXPECT_EQ(variant->state.load(), 0);
  EXPECT_TRUE(variant->isMotionVariant);
  EXPECT_FALSE(base->isMotionVariant);
  // The variant keeps the hash of its base; the cache key, made from the edited text, tells the
  // two apart.
  EXPECT_EQ(variant->hash, base->hash);
  EXPECT_FALSE(variant->isPixel);
  EXPECT_EQ(variant->canonicalBase, nullptr);
  EXPECT_EQ(variant->motionVariant, nullptr);
  EXPECT_EQ(variant->rewriteId, 0u);
  EXPECT_EQ(variant->blob.Get(), nullptr);
  EXPECT_EQ(variant->translated.hlsl, MotionVariantText(base->translated.hlsl, false));
  EXPECT_EQ(variant->cacheKey, CacheKeyOf(variant->translated.hlsl, false));
  // The vertex fetch layout must come along, since the edited shader reads the same vertices as
  // its base.
  EXPECT_EQ(variant->translated.vertexFetchConstants, base->translated.vertexFetchConstants);
  EXPECT_EQ(variant->translated.constantCount, base->translated.constantCount);
  EXPECT_EQ(base->motionVariant, variant);
  EXPECT_EQ(BackgroundCompilesQueued().load(), queued + 1);
  EXPECT_EQ(UrgentCompilesQueued().load(), urgent);

  // Pending: asked again, the same record, not queued again.
  EXPECT_EQ(GetMotionVariant(base), variant);
  EXPECT_EQ(BackgroundCompilesQueued().load(), queued + 1);

  // Shaders that share the base's code but read their vertices with layouts of their own get
  // records of their own around the one variant, with their own fetch layout.
  auto sharing = [base](uint64_t hash, uint32_t constant) {
    CompiledShader* shader = Record(Program(0, 10), hash);
    shader->translated.hlsl.clear();
    shader->translated.vertexFetchConstants = {constant};
    shader->translated.vertexFetchRecords.assign(1, VertexFetchRecord{{constant, 8, 2, 0}});
    shader->canonicalBase = base;
    return shader;
  };
  CompiledShader* first = sharing(0xB0000000000000A1ull, 12);
  CompiledShader* second = sharing(0xB0000000000000A2ull, 17);
  CompiledShader* firstMotion = GetMotionVariant(first);
  CompiledShader* secondMotion = GetMotionVariant(second);
  ASSERT_NE(firstMotion, nullptr);
  ASSERT_NE(secondMotion, nullptr);
  for (CompiledShader* motion : {firstMotion, secondMotion}) {
    // The record points to the one variant for its code and does not cause a second compile.
    EXPECT_EQ(motion->canonicalBase, variant);
    EXPECT_EQ(motion->cacheKey, variant->cacheKey);
    EXPECT_EQ(motion->hash, base->hash);
    EXPECT_TRUE(motion->isMotionVariant);
    EXPECT_EQ(motion->state.load(), 0);
  }
  EXPECT_EQ(firstMotion->translated.vertexFetchConstants, std::vector<uint32_t>{12});
  EXPECT_EQ(secondMotion->translated.vertexFetchRecords.at(0).dwords[0], 17u);
  EXPECT_EQ(GetMotionVariant(first), firstMotion);
  EXPECT_EQ(BackgroundCompilesQueued().load(), queued + 1);

  // The variant's compile finishes: every record of the base is ready with its code.
  FinishCompile(variant, "variant code");
  EXPECT_EQ(GetMotionVariant(base), variant);
  EXPECT_EQ(GetMotionVariant(first), firstMotion);
  EXPECT_EQ(firstMotion->state.load(), 1);
  EXPECT_EQ(firstMotion->blob.Get(), variant->blob.Get());
  EXPECT_EQ(GetMotionVariant(second)->blob.Get(), variant->blob.Get());

  // Another record of the same text (another hash) finds the variant in the map.
  CompiledShader* again = Record(Program(0, 10), 0xB0000000000000A3ull);
  // The lookup goes by the edited text, so a base with another hash gets this variant, which still
  // has the hash of the first base.
  EXPECT_EQ(GetMotionVariant(again), variant);
  EXPECT_EQ(again->motionVariant, variant);
  EXPECT_EQ(GetMotionVariant(nullptr), nullptr);
}

TEST(GetMotionVariant, ATextWhoseCodeIsKnownOrCachedIsReadyAtOnceWithoutACompile) {
  // Known: the compiled-blob map has the code. Cached: the cache folder has it, and the map
  // takes it from there.
  for (const bool inMap : {true, false}) {
    SCOPED_TRACE(inMap ? "known" : "cached");
    // Each pass has its own salt; with the same one, the second pass would find the variant made
    // by the first.
    CompiledShader* pixel = Record(Program(1, inMap ? 20 : 21), inMap ? 0xC0A0ull : 0xC0A1ull);
    const std::string text = MotionVariantText(pixel->translated.hlsl, true);
    const uint64_t key = CacheKeyOf(text, true);
    Microsoft::WRL::ComPtr<ID3DBlob> known;
    known.Attach(new BytesBlob("known code"));
    const std::string container = movratest::ShaderContainerAround("cached code");
    // The blob file must be written and closed before the variant is asked for, because that call
    // is what looks in the folder.
    if (!inMap) {
      std::FILE* file = std::fopen(ShaderBlobPath(key, false).string().c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(container.data(), 1, container.size(), file);
      std::fclose(file);
    }
    const int32_t queued = BackgroundCompilesQueued().load();
    // Held until the end of the pass for the blob map and the records, which is why the call below
    // is the form that expects the lock to be taken.
    std::lock_guard<std::mutex> lock(ShaderLock());
    if (inMap) EnterCompiledBlob(key, known);
    CompiledShader* variant = GetMotionVariantLocked(pixel);
    ASSERT_NE(variant, nullptr);
    EXPECT_EQ(variant->state.load(), 1);
    EXPECT_TRUE(variant->isPixel);
    EXPECT_EQ(variant->cacheKey, key);
    EXPECT_EQ(BackgroundCompilesQueued().load(), queued);
    ASSERT_NE(variant->blob.Get(), nullptr);
    if (inMap) {
      // The same object, not a copy with equal bytes.
      EXPECT_EQ(variant->blob.Get(), known.Get());
    } else {
      // The blob holds the whole file, container included, and not just the code inside it.
      EXPECT_EQ(std::string(static_cast<const char*>(variant->blob->GetBufferPointer()),
                            variant->blob->GetBufferSize()),
                container);
      EXPECT_EQ(FindCompiledBlob(key).Get(), variant->blob.Get());
    }
  }
}

// args: which failure comes first ("depth" or "sizeless"). Asks twice for the variants of a
// depth-writing pixel shader and of a vertex text without the size line, in that order or the
// other, then for a variant that can be made, and prints what came back.
MOVRA_CHILD(motion_failures) {
  // Exit codes 2 and 3 tell a missing argument and a corpus without a depth writer apart from a
  // failed check.
  if (argc < 1) return 2;
  GetConfig().cacheDir = std::filesystem::temp_directory_path();
  // Points into the corpus below, which must stay alive while it is used.
  const movratest::CorpusProgram* depthProgram = nullptr;
  const std::vector<movratest::CorpusProgram> corpus = movratest::AluCorpus();
  for (const movratest::CorpusProgram& entry : corpus)
    if (entry.program.type == 1 &&
        TranslateShader(entry.program).hlsl.find("float d : SV_Depth;") != std::string::npos)
      depthProgram = &entry;
  if (depthProgram == nullptr) return 3;
  CompiledShader* depth = Record(depthProgram->program, 0xD000000000000001ull);
  CompiledShader* sizeless = Record(Program(0, 30), 0xD000000000000002ull);
  std::string& text = sizeless->translated.hlsl;
  // Takes out an anchor the edit needs. The cache key is made again afterwards so that it still
  // belongs to the text.
  text.erase(text.find(kSizeLine), kSizeLine.size());
  sizeless->cacheKey = CacheKeyOf(text, false);
  const bool depthFirst = std::string(argv[0]) == "depth";
  for (CompiledShader* shader : depthFirst ? std::vector{depth, depth, sizeless, sizeless}
                                           : std::vector{sizeless, sizeless, depth, depth})
    std::printf("%s %s\n", shader->isPixel ? "ps" : "vs",
                GetMotionVariant(shader) == nullptr ? "none" : "variant");
  // A failed try leaves no pointer behind on either base.
  std::printf("pointers %d\n", depth->motionVariant == nullptr && sizeless->motionVariant == nullptr);
  std::printf("other %s\n",
              GetMotionVariant(Record(Program(1, 31), 0xD000000000000003ull)) ? "variant" : "none");
  // Log lines are written in the background; leaving earlier could lose the very line the parent
  // looks for.
  WaitLogDrained();
  return 0;
}

// Needs a new process for each row, since the message comes once a process. Four failed requests
// for two shaders must leave one line, with the stage and hash of the shader that failed first.
TEST(GetMotionVariant, FailuresLogOneLinePerProcessNamingTheFirst) {
  struct Case {
    const char* first;
    const char* out;
    const char* line;
  };
  const Case cases[] = {
      {"depth", "ps none\nps none\nvs none\nvs none\npointers 1\nother variant\n",
       "upscale: no motion-vector variant for ps d000000000000001"},
      {"sizeless", "vs none\nvs none\nps none\nps none\npointers 1\nother variant\n",
       "upscale: no motion-vector variant for vs d000000000000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const movratest::ChildResult result = movratest::RunChild("motion_failures", {c.first});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, c.out);
    // Compares the full list of matching lines, so a second message fails the test just as a
    // missing one does.
    EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(result.err), "upscale:"),
              std::vector<std::string>{c.line})
        << result.err;
  }
}

// Prints which queue a new variant went to.
MOVRA_CHILD(motion_queue) {
  GetConfig().cacheDir = std::filesystem::temp_directory_path();
  CompiledShader* variant = GetMotionVariant(Record(Program(1, 40), 0xE000000000000001ull));
  // The counts are absolute, unlike in the tests above: this child has queued nothing else. State
  // -1 would mean that no variant came back.
  std::printf("state %d urgent %d background %d\n", variant ? variant->state.load() : -1,
              UrgentCompilesQueued().load(), BackgroundCompilesQueued().load());
  return 0;
}

TEST(GetMotionVariant, MotionUrgentSendsTheCompileToTheUrgentQueue) {
  struct Case {
    std::optional<std::string> urgent;
    const char* out;
  };
  const Case cases[] = {
      {std::nullopt, "state 0 urgent 0 background 1\n"},
      {"1", "state 0 urgent 1 background 0\n"},
  };
  for (const Case& c : cases) {
    // A child process for each row, so that each starts with the variable as its row gives it and
    // with empty queues.
    const movratest::ChildResult result =
        movratest::RunChild("motion_queue", {}, {{"MOVRA_MOTION_URGENT", c.urgent}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << result.err;
  }
}

// ---------------------------------------------------------------------------------------------
// EnsurePipeline's motion step

std::vector<std::function<void()>>& QueuedBuilds() {
  // Collects the build jobs that EnsurePipeline hands out. They are counted and dropped, never
  // run, so the test needs no graphics device.
  static std::vector<std::function<void()>> jobs;
  return jobs;
}

TEST(EnsurePipeline, AMotionKeyOfBaseShadersAsksForTheirVariantsAndBuildsOnceBothAreReady) {
  // Starts from the real steps and replaces those that would start threads, queue builds or write
  // records. The steps belong to the process, so the test puts the real ones back at the end.
  PipelineMapSteps steps = SystemPipelineMapSteps();
  steps.startPipelineWorkers = [] {};
  steps.beginBlockingJob = [](const std::string&) {};
  steps.queuePipelineJob = [](std::function<void()> job) { QueuedBuilds().push_back(job); };
  steps.recordShader = [](bool, uint64_t, const std::vector<uint32_t>&) {};
  steps.recordPipeline = [](const PipelineKey&) {};
  InstallPipelineMapSteps(steps);
  CompiledShader* vertex = Record(Program(0, 50), 0xF000000000000001ull);
  CompiledShader* pixel = Record(Program(1, 50), 0xF000000000000002ull);
  // The key names the base shaders by hash; the motion flag alone asks for their variants.
  PipelineKey key{vertex->hash, pixel->hash, 0x00010001, 0x76, 0x0F000000,
                  kPipelineFlagMotion, 0, 0};
  // Takes the lock for one call and lets it go, as FinishCompile needs it in between. It refers to
  // the pixel shader and the key, so the changes made to them further down count.
  auto ensure = [&] {
    std::lock_guard<std::mutex> lock(ShaderLock());
    return EnsurePipeline(vertex, pixel, key);
  };

  // Neither variant exists: both are made, and the key waits for them.
  EXPECT_EQ(ensure(), FailedPipelineEntry());
  ASSERT_NE(vertex->motionVariant, nullptr);
  ASSERT_NE(pixel->motionVariant, nullptr);
  EXPECT_FALSE(KnownPipeline(key));
  FinishCompile(vertex->motionVariant, "vertex variant");
  EXPECT_EQ(ensure(), FailedPipelineEntry());  // the pixel variant still compiles
  EXPECT_FALSE(KnownPipeline(key));
  EXPECT_TRUE(QueuedBuilds().empty());

  FinishCompile(pixel->motionVariant, "pixel variant");
  // Both variants are ready now, so this call makes the entry and queues its one build.
  const std::shared_ptr<PipelineEntry> entry = ensure();
  EXPECT_NE(entry, FailedPipelineEntry());
  EXPECT_EQ(QueuedBuilds().size(), 1u);
  EXPECT_TRUE(KnownPipeline(key));
  // The same key from the variants themselves, or from the bases again, is that entry.
  {
    std::lock_guard<std::mutex> lock(ShaderLock());
    // The variants carry the hashes of their bases, so the same key fits whichever of the two the
    // caller has at hand.
    EXPECT_EQ(EnsurePipeline(vertex->motionVariant, pixel->motionVariant, key), entry);
  }
  EXPECT_EQ(ensure(), entry);
  EXPECT_EQ(QueuedBuilds().size(), 1u);

  // A pixel shader that can have no variant leaves the key unbuilt.
  const std::vector<movratest::CorpusProgram> corpus = movratest::AluCorpus();
  for (const movratest::CorpusProgram& entry : corpus) {
    if (entry.program.type != 1 ||
        TranslateShader(entry.program).hlsl.find("float d : SV_Depth;") == std::string::npos)
      continue;
    pixel = Record(entry.program, 0xF000000000000003ull);
    // The key has to follow the new shader. The vertex variant is ready by now, so the missing
    // pixel variant is what stops this pipeline.
    key.psHash = pixel->hash;
    EXPECT_EQ(ensure(), FailedPipelineEntry());
    EXPECT_EQ(pixel->motionVariant, nullptr);
    break;
  }
  // Fails if the loop found no depth writer, in which case the two checks inside it never ran.
  EXPECT_EQ(key.psHash, 0xF000000000000003ull);
  // Drops the entry made here, so that no later test finds this key in the map.
  RetireAllPipelines();
  InstallPipelineMapSteps(SystemPipelineMapSteps());
  QueuedBuilds().clear();
}

}  // namespace
}  // namespace quab2gpu
