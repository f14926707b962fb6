// Fetch emission: vertex fetches in their static and dynamic forms, texture fetches, get
// gradients and set LOD, each as one statement line of the body.
#include "translator/fetch_emit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/environment.h"

namespace quab2gpu {
namespace {

constexpr char kComponents[] = "xyzw";
constexpr uint32_t kOpVertexFetch = 0;
constexpr uint32_t kOpTextureFetch = 1;
constexpr uint32_t kOpGetGradients = 18;
constexpr uint32_t kOpSetLod = 24;

// The call texts are formatted into buffers of this size; every field is bounded, so the
// longest text stays well inside.
constexpr size_t kCallTextSize = 320;

bool NoMiniConstant() {
  static const bool on = EnvironmentSet("MOVRA_NO_MINI_CONST");
  return on;
}
bool No1dTextures() {
  static const bool on = EnvironmentSet("MOVRA_NO_1D_TEXTURES");
  return on;
}
bool NoRegisterLod() {
  static const bool on = EnvironmentSet("MOVRA_NO_REGISTER_LOD");
  return on;
}
bool NoFilterOverride() {
  static const bool on = EnvironmentSet("MOVRA_NO_FETCH_FILTER_OVERRIDE");
  return on;
}

std::string Decimal(uint32_t value) { return std::to_string(value); }

// "r[N]." and the component letter; the letter comes from the low two bits only.
std::string RegisterComponent(uint32_t reg, uint32_t component) {
  return "r[" + Decimal(reg) + "]." + kComponents[component & 3];
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------------------------------------
// Vertex fetch

void AddVertexFetchConstant(TranslatedShader& output, uint32_t constant) {
  std::vector<uint32_t>& list = output.vertexFetchConstants;
  if (std::find(list.begin(), list.end(), constant) == list.end()) list.push_back(constant);
}

VertexFetchRecord MakeRecord(const ShaderTranslator& translator, const FetchInstruction& fetch,
                             uint32_t constant) {
  VertexFetchRecord record;
  record.dwords[0] = (constant & 0x7F) | (fetch.format & 0x3F) << 8 |
                     (fetch.isSigned ? 1u : 0u) << 14 | (fetch.normalized ? 1u : 0u) << 15 |
                     (translator.lastFetchRoundIndex ? 1u : 0u) << 16;
  record.dwords[1] = translator.lastFetchStride;
  record.dwords[2] = fetch.offset;
  record.dwords[3] = (fetch.destSwizzle & 0xFFF) |
                     (static_cast<uint32_t>(fetch.expAdjust) & 63) << 16;
  return record;
}

void TraceVertexFetch(const ShaderTranslator& translator, const FetchInstruction& fetch,
                      const FetchSwitches& switches) {
  char line[256];
  std::snprintf(line, sizeof line,
                "vfetch: fmt %u signed %d norm %d exp %d stride %u offset %u mini %d round %d\n",
                fetch.format, fetch.isSigned ? 1 : 0, fetch.normalized ? 1 : 0,
                static_cast<int>(fetch.expAdjust), translator.lastFetchStride, fetch.offset,
                fetch.mini ? 1 : 0, translator.lastFetchRoundIndex ? 1 : 0);
  if (switches.traceOut != nullptr) {
    *switches.traceOut += line;
  } else {
    std::fputs(line, stderr);
  }
}

// Returns the statement, or empty with `produced` false when no line is written.
std::string VertexFetchStatement(ShaderTranslator& translator, const FetchInstruction& fetch,
                                 const FetchSwitches& switches, bool& produced) {
  produced = false;
  if (translator.pixel != 0) {
    translator.error = "vertex fetch in a pixel shader";
    return {};
  }
  // Selector 3 of slot 31 names constant 96, which neither the constant buffer nor the register
  // file holds. The fetch is translated and listed like any other: the draw path refuses to draw
  // with a shader that lists it, so its text never runs.
  if (!fetch.mini) {
    translator.lastFetchConstant = fetch.fetchConstant;
    translator.lastFetchStride = fetch.stride;
    translator.lastFetchSourceRegister = fetch.sourceRegister;
    translator.lastFetchSourceComponent = fetch.sourceSwizzle & 3;
    translator.lastFetchRoundIndex = fetch.roundIndex ? 1 : 0;
  }
  if (switches.traceVertexFetch) TraceVertexFetch(translator, fetch, switches);

  const uint32_t constant =
      fetch.mini && !switches.noMiniConstant ? translator.lastFetchConstant : fetch.fetchConstant;
  const std::string lastIndex =
      RegisterComponent(translator.lastFetchSourceRegister, translator.lastFetchSourceComponent);
  const std::string index = translator.miniIndex ? "vfi" : lastIndex;
  const std::string prefix =
      translator.miniIndex && !fetch.mini ? "vfi = " + lastIndex + "; " : std::string();

  TranslatedShader* output = translator.output;
  const size_t records = output != nullptr ? output->vertexFetchRecords.size() : 0;
  std::string statement;
  if (switches.dynamicVertexFetch && output != nullptr && records < kMaxVertexFetchRecords) {
    output->vertexFetchRecords.push_back(MakeRecord(translator, fetch, constant));
    // The swizzle, exponent and rounding reach the shader through vfl[n] only.
    const std::string n = Decimal(static_cast<uint32_t>(records));
    const std::string dest = "r[" + Decimal(fetch.destRegister) + "]";
    statement = "{ " + prefix + "float4 t = VFetchK(" + n + ", " + index + "); " + dest +
                " = VMerge(" + n + ", " + dest + ", t); }";
  } else {
    translator.notCanonical = 1;
    char call[kCallTextSize];
    std::snprintf(call, sizeof call, "VFetch(%u, %s(%s), %u, %u, %u, %s, %s) * %.9g", constant,
                  translator.lastFetchRoundIndex ? "round" : "floor", index.c_str(),
                  translator.lastFetchStride, fetch.offset, fetch.format, Bool(fetch.isSigned),
                  Bool(fetch.normalized), std::ldexp(1.0, fetch.expAdjust));
    statement = "{ " + prefix + "float4 t = " + call + "; " +
                EmitFetchDestination(fetch.destRegister, fetch.destSwizzle, "t") + "}";
  }
  if (output != nullptr) AddVertexFetchConstant(*output, constant);
  if (translator.collectOnly) return {};
  produced = true;
  return statement;
}

// ---------------------------------------------------------------------------------------------
// Texture operations

std::string TextureFetchStatement(ShaderTranslator& translator, const FetchInstruction& fetch,
                                  const FetchSwitches& switches) {
  const uint32_t slot = fetch.fetchConstant & 31;
  const std::string source = "r[" + Decimal(fetch.sourceRegister) + "].";
  const char a = kComponents[fetch.sourceSwizzle & 3];
  const char b = kComponents[(fetch.sourceSwizzle >> 2) & 3];
  const char c = kComponents[(fetch.sourceSwizzle >> 4) & 3];
  // A one-dimensional texture is presented as a two-dimensional one of height 1, read in the
  // middle of its only row.
  const std::string coord =
      fetch.dimension != 0 || switches.no1dTextures
          ? "float3(" + source + a + ", " + source + b + ", " + source + c + ")"
          : "float3(" + source + a + ", 0.5, 0)";

  const bool pixel = translator.pixel != 0;
  std::string lodPrefix;
  bool computed = true;
  if (pixel && !switches.noRegisterLod) {
    if (fetch.useRegisterLod) lodPrefix = "regLod + ";
    computed = fetch.useComputedLod != 0;
  } else if (!pixel && fetch.useRegisterLod && !switches.noRegisterLod) {
    lodPrefix = "regLod + ";
  }

  char call[kCallTextSize];
  const double bias = fetch.lodBias;
  const double offsetX = fetch.texelOffsetX, offsetY = fetch.texelOffsetY;
  if (switches.leanFetch && fetch.dimension == 1 && pixel && computed && lodPrefix.empty()) {
    std::snprintf(call, sizeof call, "TFetch2D(%u, %s, %s, %.4f + tbias[%u].x, float2(%.1f, %.1f))",
                  slot, coord.c_str(), Bool(fetch.unnormalized), bias, slot, offsetX, offsetY);
  } else {
    // Every vertex-stage fetch and every explicit-level pixel fetch samples at a given level.
    const bool level = !(pixel && computed);
    std::snprintf(call, sizeof call,
                  "TFetch(%u, %s, %s, %s, %s%.4f + tbias[%u].x, float2(%.1f, %.1f))", slot,
                  coord.c_str(), Bool(fetch.unnormalized), Bool(level), lodPrefix.c_str(), bias,
                  slot, offsetX, offsetY);
  }

  const bool filterOverride = !switches.noFilterOverride && fetch.filter <= 1;
  std::string statement = "{ float4 t; ";
  if (!computed) statement += "gLevelWrap = true; ";
  if (filterOverride) statement += "gFilterOverride = " + Decimal(fetch.filter) + "; ";
  statement += std::string("t = ") + call + "; ";
  if (filterOverride) statement += "gFilterOverride = -1; ";
  if (!computed) statement += "gLevelWrap = false; ";
  statement += EmitFetchDestination(fetch.destRegister, fetch.destSwizzle, "t") + "}";

  if (translator.output != nullptr) translator.output->textureSlotMask |= 1u << slot;
  return statement;
}

std::string GetGradientsStatement(const FetchInstruction& fetch) {
  const std::string p = RegisterComponent(fetch.sourceRegister, fetch.sourceSwizzle);
  const std::string q = RegisterComponent(fetch.sourceRegister, fetch.sourceSwizzle >> 2);
  return "{ float4 t = float4(ddx(" + p + "), ddy(" + p + "), ddx(" + q + "), ddy(" + q +
         ")); " + EmitFetchDestination(fetch.destRegister, fetch.destSwizzle, "t") + "}";
}

std::string SetLodStatement(const FetchInstruction& fetch) {
  return "regLod = " + RegisterComponent(fetch.sourceRegister, fetch.sourceSwizzle) + ";";
}

// Opcodes without a case write 0 (or 1 where the selector says so) into the components the
// swizzle names.
std::string ZeroStatement(const FetchInstruction& fetch) {
  return EmitFetchDestination(fetch.destRegister, fetch.destSwizzle, "float4(0, 0, 0, 0)");
}

}  // namespace

FetchSwitches ProcessFetchSwitches() {
  FetchSwitches switches;
  switches.dynamicVertexFetch = !StaticVertexFetch();
  switches.noMiniConstant = NoMiniConstant();
  switches.traceVertexFetch = EnvironmentSet("MOVRA_TRACE_VFETCH");
  switches.no1dTextures = No1dTextures();
  switches.noRegisterLod = NoRegisterLod();
  switches.leanFetch = LeanFetchEnabled();
  switches.noFilterOverride = NoFilterOverride();
  return switches;
}

void EmitFetch(ShaderTranslator& translator, const FetchInstruction& fetch) {
  EmitFetch(translator, fetch, ProcessFetchSwitches());
}

void EmitFetch(ShaderTranslator& translator, const FetchInstruction& fetch,
               const FetchSwitches& switches) {
  std::string statement;
  if (fetch.opcode == kOpVertexFetch) {
    bool produced = false;
    statement = VertexFetchStatement(translator, fetch, switches, produced);
    if (!produced) return;
  } else if (translator.collectOnly) {
    // Collection looks at vertex fetches only.
    return;
  } else if (fetch.opcode == kOpTextureFetch) {
    statement = TextureFetchStatement(translator, fetch, switches);
  } else if (fetch.opcode == kOpGetGradients && translator.pixel != 0) {
    statement = GetGradientsStatement(fetch);
  } else if (fetch.opcode == kOpSetLod) {
    statement = SetLodStatement(fetch);
  } else {
    statement = ZeroStatement(fetch);
  }
  if (fetch.predicated)
    statement = std::string("if (") + (fetch.predicateCondition ? "p" : "!p") + ") { " +
                statement + " }";
  EmitLine(translator, statement);
}

std::string EmitFetchDestination(uint32_t destRegister, uint32_t destSwizzle,
                                 const std::string& value) {
  const std::string dest = "r[" + Decimal(destRegister) + "].";
  std::string text;
  for (uint32_t component = 0; component < 4; ++component) {
    const uint32_t selector = (destSwizzle >> (3 * component)) & 7;
    if (selector >= 6) continue;  // the component keeps its value
    text += dest + kComponents[component] + " = ";
    if (selector < 4) {
      text += value + "." + kComponents[selector] + "; ";
    } else {
      text += selector == 4 ? "0.0; " : "1.0; ";
    }
  }
  return text;
}

}  // namespace quab2gpu
