// The translator's entry: TranslateShader runs the whole-program analyses and the control-flow
// emitter, then puts the prelude and the stage wrapper around the body (register post-pass,
// colour-export rewrite); CollectVertexFetches runs the exec clauses in fetch-collection mode.
// Control flow and the analyses are each called from here only, never from one another.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/environment.h"
#include "translator/program_analysis.h"
#include "translator/shader_texts.h"
#include "translator/shader_translator.h"
#include "translator/text_writer.h"

namespace quab2gpu {
namespace {

bool ColorExportArray() {
  // Read at the first translation that succeeds.
  static const bool on = EnvironmentSet("MOVRA_COLOR_EXPORT_ARRAY");
  return on;
}

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The characters below 0x80 that continue a name: letters, digits, '.' and '_'.
struct WordTable {
  bool word[128];
};
constexpr WordTable MakeWordTable() {
  WordTable table{};
  for (int c = 0; c < 128; ++c)
    table.word[c] = c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                    (c >= 'A' && c <= 'Z');
  return table;
}
constexpr WordTable kWordTable = MakeWordTable();

bool IsWordCharacter(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return std::isalnum(u) != 0;  // whatever the locale says
  return kWordTable.word[u];
}

// What AppendRewritten renames.
constexpr uint32_t kRenameRegisters = 1;  // "r[N]" with N at most 63 becomes "rN"
constexpr uint32_t kRenameColors = 2;     // "oC[0]" to "oC[3]" become "oC0" to "oC3"

// Appends `text` to `out` in pieces of at most 2 KB: glibc copies larger blocks with a string
// instruction whose bytes an instruction count (callgrind) counts one by one, where pieces of
// this size go through its vector loop at about the same speed.
void AppendText(std::string& out, std::string_view text) {
  constexpr size_t kPiece = 2048;
  while (text.size() > kPiece) {
    out.append(text.data(), kPiece);
    text.remove_prefix(kPiece);
  }
  out.append(text.data(), text.size());
}

// Writes `text` at `out` with the renames of `renames` and returns the characters written, at
// most text.size(): the renames only shorten the text. `out` has room for text.size() + 16
// characters (whole blocks of 16 are stored ahead of the cursor). A register occurrence right
// after a letter, digit, '.' or '_' is part of another name and stays; the registers renamed
// are collected in `used`. Both renames start at a '[' and never overlap, so one pass gives
// what one pass per rename would.
size_t Rewrite(char* const out, std::string_view text, uint32_t renames, uint64_t& used) {
  const char* const data = text.data();
  const size_t size = text.size();
  char* write = out;
  size_t at = 0;  // the first character not yet written
  // Collected here and handed over at the end: the character stores could otherwise alias it.
  uint64_t seen = 0;
  for (;;) {
    // Copy up to the next '[', 32 and then 16 characters at a time while whole blocks remain
    // (the stores stay inside the text's size: the write cursor never passes the read cursor).
    size_t open = size;
#if defined(__SSE2__)
    const __m128i bracket = _mm_set1_epi8('[');
    while (at + 32 <= size) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(write), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(write + 16), high);
      const unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, bracket))) |
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, bracket))) << 16;
      if (mask != 0) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        open = at + k;
        write += k;
        break;
      }
      at += 32;
      write += 32;
    }
    while (open == size && at + 16 <= size) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(write), block);
      const unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, bracket)));
      if (mask != 0) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        open = at + k;
        write += k;
        break;
      }
      at += 16;
      write += 16;
    }
    if (open == size)
#endif
    {
      while (at < size && data[at] != '[') *write++ = data[at++];
      open = at;
    }
    if (open >= size) break;
    // data[open] is '[' and everything before it is written.
    at = open + 1;
    if ((renames & kRenameRegisters) != 0 && open >= 1 && data[open - 1] == 'r' &&
        (open == 1 || !IsWordCharacter(data[open - 2]))) {
      // Almost every occurrence is one or two digits without a leading zero, which stay as
      // they are written.
      const unsigned d1 = static_cast<unsigned char>(data[open + 1]) - '0';
      if (d1 < 10 && open + 3 < size) {
        const unsigned d2 = static_cast<unsigned char>(data[open + 2]) - '0';
        if (data[open + 2] == ']') {
          *write++ = data[open + 1];
          seen |= uint64_t{1} << d1;
          at = open + 3;
          continue;
        }
        const unsigned value = d1 * 10 + d2;
        if (d1 != 0 && d2 < 10 && data[open + 3] == ']' && value <= 63) {
          write[0] = data[open + 1];
          write[1] = data[open + 2];
          write += 2;
          seen |= uint64_t{1} << value;
          at = open + 4;
          continue;
        }
      }
      size_t end = open + 1;
      uint64_t value = 0;
      while (end < size && IsDigit(data[end])) {
        if (value <= 63) value = value * 10 + static_cast<uint64_t>(data[end] - '0');
        ++end;
      }
      if (end > open + 1 && end < size && data[end] == ']' && value <= 63) {
        if (value >= 10) *write++ = static_cast<char>('0' + value / 10);
        *write++ = static_cast<char>('0' + value % 10);
        seen |= uint64_t{1} << value;
        at = end + 1;
        continue;
      }
    } else if ((renames & kRenameColors) != 0 && open >= 2 && data[open - 1] == 'C' &&
               data[open - 2] == 'o' && open + 2 < size && data[open + 1] >= '0' &&
               data[open + 1] <= '3' && data[open + 2] == ']') {
      *write++ = data[open + 1];
      at = open + 3;
      continue;
    }
    *write++ = '[';
  }
  used |= seen;
  return static_cast<size_t>(write - out);
}

// Appends `text` with the renames of `renames` through `scratch`, which it may grow.
void AppendRewritten(std::string& out, std::string_view text, uint32_t renames, uint64_t& used,
                     std::unique_ptr<char[]>& scratch, size_t& scratchSize) {
  if (scratchSize < text.size() + 16) {
    scratchSize = text.size() + 16;
    scratch.reset(new char[scratchSize]);
  }
  AppendText(out, std::string_view(scratch.get(), Rewrite(scratch.get(), text, renames, used)));
}

// Everything from the wrapper's start to the body.
void PutVertexHead(TextWriter& out, const ShaderTranslator& translator, uint64_t used) {
  out.Put("static float2 gTessUV = 0;\nstatic bool gTess = false;\n");
  out.Put("void GuestVS(uint vindex, out float4 opos, out float4 o[16], out float4 opts)\n{\n");
  for (uint32_t n = 0; n < 64; ++n)
    if ((used >> n) & 1) PutAll(out, "    float4 r", DecimalText{n}, " = 0;\n");
  // The wrapper always writes r0.x, so r0 is declared even when the body never names it; it
  // follows the body's registers then.
  if ((used & 1) == 0) out.Put("    float4 r0 = 0;\n");
  out.Put(
      "    [unroll] for (int j = 0; j < 16; j++) o[j] = 0;\n"
      "    r0.x = float(vindex); opos = float4(0, 0, 0, 1); opts = 0; float ps = 0, regLod = 0; "
      "bool p = false; int a0 = 0, aL = 0;\n"
      "    if (gTess) { r0.y = gTessUV.x; r0.z = gTessUV.y; }\n");
  if (translator.miniIndex) {
    out.Put(
        "    float vfi = 0; // the index of the last full vertex fetch, for its mini fetches\n");
  }
}

// The colour exports of the body are elements of oC[4] unless `colorScalars`: then four
// scalars, which keep the compiler from treating the array as indexable storage.
void PutPixelHead(TextWriter& out, const ShaderTranslator& translator, uint64_t used,
                  bool colorScalars) {
  if (translator.writesDepth) {
    out.Put(
        "struct PSOut { float4 c : SV_Target0; float d : SV_Depth; };\nPSOut main(VSOut input)\n"
        "{\n    float4 oD = float4(input.pos.z, 0, 0, 0);\n");
  } else {
    out.Put("float4 main(VSOut input) : SV_Target0\n{\n");
  }
  for (uint32_t n = 0; n < 64; ++n) {
    if (((used >> n) & 1) == 0) continue;
    if (n <= 15) {
      PutAll(out, "    float4 r", DecimalText{n}, " = input.o[", DecimalText{n}, "];\n");
    } else {
      PutAll(out, "    float4 r", DecimalText{n}, " = 0;\n");
    }
  }
  out.Put(colorScalars ? "    float4 oC0 = 0, oC1 = 0, oC2 = 0, oC3 = 0;\n"
                       : "    float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;\n");
  out.Put("    float ps = 0, regLod = 0; bool p = false; int a0 = 0, aL = 0;\n");
  // pinfo.y names the interpolator that receives the generated pixel parameter.
  for (uint32_t n = 0; n < 16; ++n) {
    if (((used >> n) & 1) == 0) continue;
    PutAll(out, "    if (pinfo.y == ", DecimalText{n}, "u) r", DecimalText{n},
           " = float4(((pinfo.z & 65536u) ? floor(input.pos.xy) : input.pos.xy) * pinfo2.yz, "
           "input.pcoord);\n");
  }
}

// The alpha-test tail and the return, after the body. With `colorScalars` the last
// "    return oC0;\n}\n" of the text after `wrapper` reads colour 0 through a one-element
// array.
void AppendPixelEnd(std::string& out, const ShaderTranslator& translator, bool colorScalars,
                    size_t wrapper, std::unique_ptr<char[]>& scratch, size_t& scratchSize) {
  uint64_t none = 0;
  if (colorScalars) {
    AppendRewritten(out, PixelAlphaTestTail(), kRenameColors, none, scratch, scratchSize);
  } else {
    AppendText(out, PixelAlphaTestTail());
  }
  constexpr std::string_view kReturn = "    return oC0;\n}\n";
  constexpr std::string_view kArrayReturn = "    float4 oC[1] = { oC0 };\n    return oC[0];\n}\n";
  if (!translator.writesDepth) {
    out += colorScalars ? kArrayReturn : "    return oC[0];\n}\n";
    return;
  }
  if (!colorScalars) {
    out += "    PSOut o; o.c = oC[0]; o.d = saturate(oD.x); return o;\n}\n";
    return;
  }
  out += "    PSOut o; o.c = oC0; o.d = saturate(oD.x); return o;\n}\n";
  // The depth form ends otherwise, so a return of colour 0 can only come from the body.
  const std::string_view written = std::string_view(out).substr(wrapper);
  const std::boyer_moore_horspool_searcher searcher(kReturn.begin(), kReturn.end());
  size_t last = std::string_view::npos;
  for (auto from = written.begin();;) {
    const auto found = std::search(from, written.end(), searcher);
    if (found == written.end()) break;
    last = static_cast<size_t>(found - written.begin());
    from = found + 1;
  }
  if (last != std::string_view::npos) out.replace(wrapper + last, kReturn.size(), kArrayReturn);
}

}  // namespace

std::string ShaderText(const ShaderTranslator& translator, bool leanFetch, bool colorExportArray) {
  const std::string_view prelude = ShaderPrelude();
  const std::string_view lean = leanFetch ? LeanFetchText() : std::string_view();
  const bool pixel = translator.pixel != 0;
  const bool colorScalars = pixel && !colorExportArray;
  const std::string_view end = pixel ? PixelAlphaTestTail() : VertexEpilogue();

  // The body is renamed first, into a scratch buffer: the head declares the registers the
  // renaming found and goes in front of it.
  std::unique_ptr<char[]> scratch;
  size_t scratchSize = 0;
  uint64_t used = 0;
  if (!translator.body.empty()) {
    scratchSize = translator.body.size() + 16;
    scratch.reset(new char[scratchSize]);
  }
  const size_t bodySize =
      scratch ? Rewrite(scratch.get(), translator.body,
                        kRenameRegisters | (colorScalars ? kRenameColors : 0), used)
              : 0;
  const std::string_view body(scratch.get(), bodySize);

  // The head holds at most 64 register lines and 16 interpolator lines, some 4 KB; the return
  // lines follow the end.
  constexpr size_t kHeadRoom = 4608;
  std::string text;
  text.reserve(prelude.size() + lean.size() + kHeadRoom + body.size() + end.size() + 128);
  AppendText(text, prelude);
  AppendText(text, lean);
  const size_t wrapper = text.size();
  {
    TextWriter out(text);
    if (pixel) {
      PutPixelHead(out, translator, used, colorScalars);
    } else {
      PutVertexHead(out, translator, used);
    }
  }
  AppendText(text, body);
  if (pixel) {
    AppendPixelEnd(text, translator, colorScalars, wrapper, scratch, scratchSize);
  } else {
    AppendText(text, VertexEpilogue());
  }
  return text;
}

bool LeanFetchEnabled() {
  static const bool on = EnvironmentSet("MOVRA_LEAN_FETCH");
  return on;
}

bool StaticVertexFetch() {
  static const bool dynamic = EnvironmentSet("MOVRA_DYNAMIC_VFETCH");
  return !dynamic;
}

void EmitLine(ShaderTranslator& translator, std::string_view text) {
  OpenWriter body(translator.bodyOut, translator.body);
  TextWriter& line = body.Out();
  line.Blanks(4 * static_cast<size_t>(translator.indent));
  line.Put(text);
  line.Put('\n');
}

TranslatedShader TranslateShader(const UcodeProgram& program) {
  TranslatedShader result;
  if (!program.endFound) {
    result.error = "no end of program";
    return result;
  }

  ShaderTranslator translator;
  translator.program = &program;
  translator.pixel = program.type;
  translator.output = &result;
  translator.indent = 1;
  // Room for the body's lines, a little over 60 characters a dword, so it rarely moves.
  translator.body.reserve(64 * program.words.size() + 1024);
  // The mini-index analysis runs before the first line of the body: the fetch emitter reads
  // miniIndex. The vertex-reach walk takes the exec clauses in program order up to the first
  // exec end and gives up at any loop, call, return or jump; without those the body takes the
  // straight form, which visits the same instructions in the same order, so the emitter feeds
  // the walk what it decodes instead of the walk decoding them again. An emission that stops
  // at an error may stop short of the walk's end: then the walk runs on its own.
  RunMiniIndexAnalysis(translator);
  std::optional<VertexReachWalk> walk;
  if (VertexReachWanted(translator)) {
    const bool flow = std::any_of(program.cf.begin(), program.cf.end(), [](CfInstruction i) {
      return i.kind() >= kCfLoopStart && i.kind() <= kCfCondJump;
    });
    if (flow) {
      RunVertexReachAnalysis(translator);
    } else {
      translator.reach = &walk.emplace();
    }
  }
  EmitControlFlow(translator);
  translator.reach = nullptr;
  if (walk) {
    if (!translator.error.empty()) {
      RunVertexReachAnalysis(translator);
    } else if (!walk->lost) {
      walk->Finish(result);
    }
  }
  if (!translator.error.empty()) {
    result.error = translator.error;
    return result;
  }

  result.hlsl = ShaderText(translator, LeanFetchEnabled(), ColorExportArray());
  result.ok = true;
  return result;
}

bool CollectVertexFetches(const UcodeProgram& program, TranslatedShader& shader) {
  if (!program.endFound || program.type != 0) return false;
  const std::vector<CfInstruction>& cf = program.cf;
  size_t end = cf.size();
  for (size_t i = 0; i < cf.size(); ++i) {
    if (CfIsExecEnd(cf[i])) {
      end = i;
      break;
    }
  }
  for (CfInstruction instruction : cf) {
    uint32_t kind = instruction.kind();
    if (kind == kCfCondCall) return false;
    bool jumps = kind == kCfLoopStart || kind == kCfLoopEnd || kind == kCfCondJump;
    if (jumps && instruction.target() > end) return false;
  }

  TranslatedShader scratch;
  ShaderTranslator translator;
  translator.program = &program;
  translator.pixel = 0;
  translator.output = &scratch;
  translator.collectOnly = 1;
  translator.indent = 1;
  // Each instruction once, in index order: a loop back only repeats fetches already collected.
  for (CfInstruction instruction : cf) {
    if (CfIsExec(instruction)) TranslateExec(translator, instruction);
    if (!translator.error.empty() || translator.notCanonical) return false;
    if (CfIsExecEnd(instruction)) break;
  }
  shader.vertexFetchConstants = std::move(scratch.vertexFetchConstants);
  shader.vertexFetchRecords = std::move(scratch.vertexFetchRecords);
  return true;
}

}  // namespace quab2gpu
