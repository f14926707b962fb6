// The translator's entry: TranslateShader runs the whole-program analyses and the control-flow
// emitter, then puts the prelude and the stage wrapper around the body (register post-pass,
// colour-export rewrite); CollectVertexFetches runs the exec clauses in fetch-collection mode.
// Control flow and the analyses are each called from here only, never from one another.
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/environment.h"
#include "translator/shader_texts.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

bool ColorExportArray() {
  // Read at the first translation that succeeds.
  static const bool on = EnvironmentSet("MOVRA_COLOR_EXPORT_ARRAY");
  return on;
}

bool IsWordCharacter(char c) {
  return c == '.' || c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Rewrites every "r[N]" with N at most 63 into "rN" and collects the registers named. An
// occurrence right after a letter, digit, '.' or '_' is part of another name and stays.
std::string RewriteRegisters(std::string_view body, uint64_t& used) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    bool candidate = body[i] == 'r' && i + 1 < body.size() && body[i + 1] == '[' &&
                     (i == 0 || !IsWordCharacter(body[i - 1]));
    if (candidate) {
      size_t digits = i + 2;
      size_t end = digits;
      uint64_t value = 0;
      while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end])) != 0) {
        if (value <= 63) value = value * 10 + static_cast<uint64_t>(body[end] - '0');
        ++end;
      }
      if (end > digits && end < body.size() && body[end] == ']' && value <= 63) {
        out += 'r';
        out += std::to_string(value);
        used |= uint64_t{1} << value;
        i = end + 1;
        continue;
      }
    }
    out += body[i];
    ++i;
  }
  return out;
}

std::vector<uint32_t> RegisterList(uint64_t used) {
  std::vector<uint32_t> registers;
  for (uint32_t n = 0; n < 64; ++n)
    if ((used >> n) & 1) registers.push_back(n);
  return registers;
}

void AppendVertexWrapper(std::string& text, const ShaderTranslator& translator,
                         const std::string& body, std::vector<uint32_t> registers) {
  // The wrapper always writes r0.x, so r0 is declared even when the body never names it.
  bool hasR0 = !registers.empty() && registers.front() == 0;
  if (!hasR0) registers.push_back(0);
  text += "static float2 gTessUV = 0;\nstatic bool gTess = false;\n";
  text += "void GuestVS(uint vindex, out float4 opos, out float4 o[16], out float4 opts)\n{\n";
  for (uint32_t n : registers) text += "    float4 r" + std::to_string(n) + " = 0;\n";
  text +=
      "    [unroll] for (int j = 0; j < 16; j++) o[j] = 0;\n"
      "    r0.x = float(vindex); opos = float4(0, 0, 0, 1); opts = 0; float ps = 0, regLod = 0; "
      "bool p = false; int a0 = 0, aL = 0;\n"
      "    if (gTess) { r0.y = gTessUV.x; r0.z = gTessUV.y; }\n";
  if (translator.miniIndex)
    text += "    float vfi = 0; // the index of the last full vertex fetch, for its mini fetches\n";
  text += body;
  text += VertexEpilogue();
}

void AppendPixelWrapper(std::string& text, const ShaderTranslator& translator,
                        const std::string& body, const std::vector<uint32_t>& registers) {
  if (translator.writesDepth) {
    text +=
        "struct PSOut { float4 c : SV_Target0; float d : SV_Depth; };\nPSOut main(VSOut input)\n"
        "{\n    float4 oD = float4(input.pos.z, 0, 0, 0);\n";
  } else {
    text += "float4 main(VSOut input) : SV_Target0\n{\n";
  }
  for (uint32_t n : registers) {
    std::string name = std::to_string(n);
    text += n <= 15 ? "    float4 r" + name + " = input.o[" + name + "];\n"
                    : "    float4 r" + name + " = 0;\n";
  }
  text +=
      "    float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;\n"
      "    float ps = 0, regLod = 0; bool p = false; int a0 = 0, aL = 0;\n";
  // pinfo.y names the interpolator that receives the generated pixel parameter.
  for (uint32_t n : registers) {
    if (n > 15) continue;
    std::string name = std::to_string(n);
    text += "    if (pinfo.y == " + name + "u) r" + name +
            " = float4(((pinfo.z & 65536u) ? floor(input.pos.xy) : input.pos.xy) * pinfo2.yz, "
            "input.pcoord);\n";
  }
  text += body;
  text += PixelAlphaTestTail();
  text += translator.writesDepth
              ? "    PSOut o; o.c = oC[0]; o.d = saturate(oD.x); return o;\n}\n"
              : "    return oC[0];\n}\n";
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The body writes colour exports as elements of oC[4]; four scalars keep the compiler from
// treating the array as indexable storage.
void RewriteColorExports(std::string& text) {
  constexpr std::string_view kArray =
      "float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;";
  size_t at = text.find(kArray);
  if (at == std::string::npos) return;
  text.replace(at, kArray.size(), "float4 oC0 = 0, oC1 = 0, oC2 = 0, oC3 = 0;");
  for (char j = '0'; j <= '3'; ++j)
    ReplaceAll(text, std::string("oC[") + j + "]", std::string("oC") + j);
  constexpr std::string_view kReturn = "    return oC0;\n}\n";
  size_t last = text.rfind(kReturn);
  if (last != std::string::npos)
    text.replace(last, kReturn.size(), "    float4 oC[1] = { oC0 };\n    return oC[0];\n}\n");
}

}  // namespace

std::string ShaderText(const ShaderTranslator& translator, bool leanFetch, bool colorExportArray) {
  std::string text(ShaderPrelude());
  if (leanFetch) text += LeanFetchText();
  uint64_t used = 0;
  std::string body = RewriteRegisters(translator.body, used);
  std::vector<uint32_t> registers = RegisterList(used);
  if (translator.pixel != 0) {
    AppendPixelWrapper(text, translator, body, registers);
    if (!colorExportArray) RewriteColorExports(text);
  } else {
    AppendVertexWrapper(text, translator, body, std::move(registers));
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

void EmitLine(ShaderTranslator& translator, const std::string& text) {
  translator.body.append(4 * static_cast<size_t>(translator.indent), ' ');
  translator.body += text;
  translator.body += '\n';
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
  // Both analyses run before the first line of the body: the fetch emitter reads miniIndex.
  RunMiniIndexAnalysis(translator);
  RunVertexReachAnalysis(translator);
  EmitControlFlow(translator);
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
