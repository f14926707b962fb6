// Fetch emission: vertex fetches in their static and dynamic forms, texture fetches, get
// gradients and set LOD, each as one statement line written straight into the body.
#include "translator/fetch_emit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/environment.h"

namespace quab2gpu {
namespace {

// Turns decoded fetch instructions into one line of shader source each. EmitFetch rejects or skips
// what does not belong, opens the body, adds the predicate test and passes the instruction to the
// statement writer for its opcode. Most statements load a local t and let PutFetchDestination
// spread it over the destination register. A full vertex fetch leaves its constant, stride and
// index source in the translator for the mini fetches that follow, so fetches must be emitted in
// program order.
constexpr char kComponents[] = "xyzw";
constexpr uint32_t kOpVertexFetch = 0;
constexpr uint32_t kOpTextureFetch = 1;
constexpr uint32_t kOpGetGradients = 18;
constexpr uint32_t kOpSetLod = 24;

// The static local fixes the answer at the first call, so later changes to the environment have no
// effect. The next three functions work the same way.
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

// "r[N]." and the component letter; the letter comes from the low two bits only.
void PutRegisterComponent(FixedText& out, uint32_t reg, uint32_t component) {
  out.Put("r[");
  out.Decimal(reg);
  out.Put("].");
  // Masking here lets callers pass a swizzle that is only shifted, as GetGradientsStatement does
  // for its second component.
  out.Put(kComponents[component & 3]);
}

std::string_view Bool(bool value) { return value ? "true" : "false"; }

// The factor of an exponent adjustment as "%.9g" writes it; the decoder's range from a table.
void PutExponentFactor(TextWriter& out, int32_t exponent) {
  struct Table {
    char text[64][16];
    uint8_t size[64];
  };
  // Built once, on first use, with exponent e stored at e + 32. Sixteen bytes are enough: the
  // longest entries, such as 2.32830644e-10 for -32, take 14 characters and the terminator.
  static const Table table = [] {
    Table t{};
    for (int e = -32; e < 32; ++e) {
      const int n = std::snprintf(t.text[e + 32], sizeof t.text[0], "%.9g", std::ldexp(1.0, e));
      t.size[e + 32] = static_cast<uint8_t>(n);
    }
    return t;
  }();
  if (exponent >= -32 && exponent < 32) {
    out.Put(std::string_view(table.text[exponent + 32], table.size[exponent + 32]));
    return;
  }
  // Exponents outside the table are formatted on the spot with the same format, so the text does
  // not depend on which path was taken.
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%.9g", std::ldexp(1.0, exponent));
  out.Put(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0));
}

// ---------------------------------------------------------------------------------------------
// Vertex fetch

void AddVertexFetchConstant(TranslatedShader& output, uint32_t constant) {
  // Keeps the constants unique and in order of first use.
  std::vector<uint32_t>& list = output.vertexFetchConstants;
  if (std::find(list.begin(), list.end(), constant) == list.end()) list.push_back(constant);
}

// Packs what the dynamic form needs into four dwords. The first holds the constant in bits 0 to 6,
// the format in 8 to 13, then the signed, normalized and rounding flags in bits 14, 15 and 16.
// Changing a position here means changing the shader code that unpacks it.
VertexFetchRecord MakeRecord(const ShaderTranslator& translator, const FetchInstruction& fetch,
                             uint32_t constant) {
  VertexFetchRecord record;
  record.dwords[0] = (constant & 0x7F) | (fetch.format & 0x3F) << 8 |
                     (fetch.isSigned ? 1u : 0u) << 14 | (fetch.normalized ? 1u : 0u) << 15 |
                     (translator.lastFetchRoundIndex ? 1u : 0u) << 16;
  // Stride and rounding come from the translator and not from the fetch, so a mini fetch records
  // those of the full fetch before it.
  record.dwords[1] = translator.lastFetchStride;
  record.dwords[2] = fetch.offset;
  // The swizzle takes the low 12 bits and the exponent bits 16 to 21 in two's complement, so -1 is
  // stored as 63.
  record.dwords[3] = (fetch.destSwizzle & 0xFFF) |
                     (static_cast<uint32_t>(fetch.expAdjust) & 63) << 16;
  return record;
}

void TraceVertexFetch(const ShaderTranslator& translator, const FetchInstruction& fetch,
                      const FetchSwitches& switches) {
  // Called after the fetch state is updated, so a full fetch shows its own stride and a mini fetch
  // the one it inherits.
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

// Writes the statement into `out`, or nothing where `out` is null (fetch collection); the fetch
// state, the record and the constant list change either way.
void VertexFetchStatement(TextWriter* out, ShaderTranslator& translator,
                          const FetchInstruction& fetch, const FetchSwitches& switches) {
  // Selector 3 of slot 31 names constant 96, which neither the constant buffer nor the register
  // file holds. The fetch is translated and listed like any other: the draw path refuses to draw
  // with a shader that lists it, so its text never runs.
  if (!fetch.mini) {
    // Must come before anything below reads the last-fetch fields. Full and mini fetches then
    // share the same code, and only a full fetch changes the fields.
    translator.lastFetchConstant = fetch.fetchConstant;
    translator.lastFetchStride = fetch.stride;
    translator.lastFetchSourceRegister = fetch.sourceRegister;
    translator.lastFetchSourceComponent = fetch.sourceSwizzle & 3;
    translator.lastFetchRoundIndex = fetch.roundIndex ? 1 : 0;
  }
  if (switches.traceVertexFetch) TraceVertexFetch(translator, fetch, switches);

  // A mini fetch reads from the constant of the last full fetch, unless the switch makes it use
  // its own field.
  const uint32_t constant =
      fetch.mini && !switches.noMiniConstant ? translator.lastFetchConstant : fetch.fetchConstant;
  FixedText lastIndex;
  PutRegisterComponent(lastIndex, translator.lastFetchSourceRegister,
                       translator.lastFetchSourceComponent);
  // With miniIndex, the full fetch copies its index into vfi before writing its destination, and
  // mini fetches read vfi. Otherwise a fetch that overwrites its own index register would change
  // the index seen by the mini fetches after it.
  const std::string_view index = translator.miniIndex ? "vfi" : lastIndex.View();
  const bool setIndex = translator.miniIndex && !fetch.mini;

  TranslatedShader* output = translator.output;
  // The count before the push is also the number of the new record, the n that the emitted text
  // passes to VFetchK and VMerge.
  const size_t records = output != nullptr ? output->vertexFetchRecords.size() : 0;
  if (switches.dynamicVertexFetch && output != nullptr && records < kMaxVertexFetchRecords) {
    // Added even when no text is wanted, so that collecting and translating number the records
    // alike.
    output->vertexFetchRecords.push_back(MakeRecord(translator, fetch, constant));
    // The swizzle, exponent and rounding reach the shader through vfl[n] only.
    if (out != nullptr) {
      const uint32_t n = static_cast<uint32_t>(records);
      out->Put("{ ");
      if (setIndex) PutAll(*out, "vfi = ", lastIndex.View(), "; ");
      out->Put("float4 t = VFetchK(");
      out->Decimal(n);
      PutAll(*out, ", ", index, "); r[");
      out->Decimal(fetch.destRegister);
      out->Put("] = VMerge(");
      out->Decimal(n);
      out->Put(", r[");
      out->Decimal(fetch.destRegister);
      out->Put("], t); }");
    }
  } else {
    // Reached when the dynamic form is off, there is no output or the record list is full.
    // Constant, stride, offset and format then stand in the text as numbers, which is what the
    // flag marks.
    translator.notCanonical = 1;
    if (out != nullptr) {
      out->Put("{ ");
      if (setIndex) PutAll(*out, "vfi = ", lastIndex.View(), "; ");
      out->Put("float4 t = VFetch(");
      out->Decimal(constant);
      PutAll(*out, ", ", translator.lastFetchRoundIndex ? "round" : "floor", "(", index, "), ");
      out->Decimal(translator.lastFetchStride);
      out->Put(", ");
      out->Decimal(fetch.offset);
      out->Put(", ");
      out->Decimal(fetch.format);
      PutAll(*out, ", ", Bool(fetch.isSigned), ", ", Bool(fetch.normalized), ") * ");
      PutExponentFactor(*out, fetch.expAdjust);
      out->Put("; ");
      PutFetchDestination(*out, fetch.destRegister, fetch.destSwizzle, "t");
      out->Put('}');
    }
  }
  // Both forms list their constant, and so does a collecting pass without text.
  if (output != nullptr) AddVertexFetchConstant(*output, constant);
}

// ---------------------------------------------------------------------------------------------
// Texture operations

void TextureFetchStatement(TextWriter& out, ShaderTranslator& translator,
                           const FetchInstruction& fetch, const FetchSwitches& switches) {
  // Five bits keep the slot below 32, which the shift into textureSlotMask at the end relies on.
  const uint32_t slot = fetch.fetchConstant & 31;
  FixedText source;
  source.Put("r[");
  source.Decimal(fetch.sourceRegister);
  source.Put("].");
  const char a = kComponents[fetch.sourceSwizzle & 3];
  const char b = kComponents[(fetch.sourceSwizzle >> 2) & 3];
  const char c = kComponents[(fetch.sourceSwizzle >> 4) & 3];

  const bool pixel = translator.pixel != 0;
  bool registerLod = false;
  bool computed = true;
  // Only a pixel fetch can turn computed off. For a vertex fetch it stays true, and the
  // explicit-level argument further down is set by the stage instead.
  if (pixel && !switches.noRegisterLod) {
    registerLod = fetch.useRegisterLod != 0;
    computed = fetch.useComputedLod != 0;
  } else if (!pixel && fetch.useRegisterLod && !switches.noRegisterLod) {
    registerLod = true;
  }
  // Filter values 0 and 1 replace the sampler's filter; larger ones leave gFilterOverride
  // untouched.
  const bool filterOverride = !switches.noFilterOverride && fetch.filter <= 1;

  out.Put("{ float4 t; ");
  // gLevelWrap and gFilterOverride are set for this one fetch and put back after it, or later
  // fetches in the shader would inherit them.
  if (!computed) out.Put("gLevelWrap = true; ");
  if (filterOverride) {
    out.Put("gFilterOverride = ");
    out.Decimal(fetch.filter);
    out.Put("; ");
  }
  // The shorter call fits only a pixel fetch of dimension 1 with a computed level and no register
  // level, because it has no argument for an explicit level.
  const bool lean = switches.leanFetch && fetch.dimension == 1 && pixel && computed && !registerLod;
  out.Put(lean ? "t = TFetch2D(" : "t = TFetch(");
  out.Decimal(slot);
  // A one-dimensional texture is presented as a two-dimensional one of height 1, read in the
  // middle of its only row.
  PutAll(out, ", float3(", source.View());
  out.Put(a);
  if (fetch.dimension != 0 || switches.no1dTextures) {
    PutAll(out, ", ", source.View());
    out.Put(b);
    PutAll(out, ", ", source.View());
    out.Put(c);
    out.Put(')');
  } else {
    out.Put(", 0.5, 0)");
  }
  PutAll(out, ", ", Bool(fetch.unnormalized), ", ");
  if (!lean) {
    // Every vertex-stage fetch and every explicit-level pixel fetch samples at a given level.
    PutAll(out, Bool(!(pixel && computed)), ", ");
    // The register level is added to the bias within the same argument, so the instruction's bias
    // and the tbias entry apply on top of it.
    if (registerLod) out.Put("regLod + ");
  }
  out.Fixed(fetch.lodBias, 4);
  out.Put(" + tbias[");
  out.Decimal(slot);
  out.Put("].x, float2(");
  out.Fixed(fetch.texelOffsetX, 1);
  out.Put(", ");
  out.Fixed(fetch.texelOffsetY, 1);
  out.Put(")); ");
  if (filterOverride) out.Put("gFilterOverride = -1; ");
  if (!computed) out.Put("gLevelWrap = false; ");
  PutFetchDestination(out, fetch.destRegister, fetch.destSwizzle, "t");
  out.Put('}');

  // Marks the slot as used, so slot 5 sets bit 0x20; repeated fetches from a slot change nothing.
  if (translator.output != nullptr) translator.output->textureSlotMask |= 1u << slot;
}

// The x and y derivatives of the first source component go into t.x and t.y, those of the second
// into t.z and t.w. EmitFetch comes here for pixel shaders only; elsewhere the opcode falls
// through to the zero vector.
void GetGradientsStatement(TextWriter& out, const FetchInstruction& fetch) {
  FixedText p, q;
  PutRegisterComponent(p, fetch.sourceRegister, fetch.sourceSwizzle);
  PutRegisterComponent(q, fetch.sourceRegister, fetch.sourceSwizzle >> 2);
  PutAll(out, "{ float4 t = float4(ddx(", p.View(), "), ddy(", p.View(), "), ddx(", q.View(),
      "), ddy(", q.View(), ")); ");
  PutFetchDestination(out, fetch.destRegister, fetch.destSwizzle, "t");
  out.Put('}');
}

// Writes no destination register. The value stays in regLod for later texture fetches that ask for
// the register level.
void SetLodStatement(TextWriter& out, const FetchInstruction& fetch) {
  FixedText p;
  PutRegisterComponent(p, fetch.sourceRegister, fetch.sourceSwizzle);
  PutAll(out, "regLod = ", p.View(), ";");
}

// The once-per-process readings; MOVRA_TRACE_VFETCH is left to the caller.
FetchSwitches OnceFetchSwitches() {
  FetchSwitches switches;
  switches.dynamicVertexFetch = !StaticVertexFetch();
  switches.noMiniConstant = NoMiniConstant();
  switches.no1dTextures = No1dTextures();
  switches.noRegisterLod = NoRegisterLod();
  switches.leanFetch = LeanFetchEnabled();
  switches.noFilterOverride = NoFilterOverride();
  return switches;
}

}  // namespace

// Reads the whole set at once, for a caller that passes the same switches to many EmitFetch calls.
FetchSwitches ProcessFetchSwitches() {
  FetchSwitches switches = OnceFetchSwitches();
  switches.traceVertexFetch = EnvironmentSet("MOVRA_TRACE_VFETCH");
  return switches;
}

void EmitFetch(ShaderTranslator& translator, const FetchInstruction& fetch) {
  FetchSwitches switches = OnceFetchSwitches();
  // MOVRA_TRACE_VFETCH is read at every vertex fetch; no other fetch looks at it.
  if (fetch.opcode == kOpVertexFetch)
    switches.traceVertexFetch = EnvironmentSet("MOVRA_TRACE_VFETCH");
  EmitFetch(translator, fetch, switches);
}

[[gnu::flatten]] void EmitFetch(ShaderTranslator& translator, const FetchInstruction& fetch,
                                const FetchSwitches& switches) {
  if (fetch.opcode == kOpVertexFetch) {
    if (translator.pixel != 0) {
      // The stage and collection checks come before the body is opened, so a refused or skipped
      // fetch leaves no half-written line.
      translator.error = "vertex fetch in a pixel shader";
      return;
    }
    if (translator.collectOnly) {
      // Passing null still updates the last-fetch state, the records and the constant list, which
      // is the purpose of the collecting pass.
      VertexFetchStatement(nullptr, translator, fetch, switches);
      return;
    }
  } else if (translator.collectOnly) {
    // Collection looks at vertex fetches only.
    return;
  }
  OpenWriter body(translator.bodyOut, translator.body);
  TextWriter& line = body.Out();
  line.Blanks(4 * static_cast<size_t>(translator.indent));
  // The test wraps the emitted statement only. The translator's own fetch state changes whether or
  // not the shader will run the fetch.
  if (fetch.predicated) line.Put(fetch.predicateCondition ? "if (p) { " : "if (!p) { ");
  if (fetch.opcode == kOpVertexFetch) {
    VertexFetchStatement(&line, translator, fetch, switches);
  } else if (fetch.opcode == kOpTextureFetch) {
    TextureFetchStatement(line, translator, fetch, switches);
  } else if (fetch.opcode == kOpGetGradients && translator.pixel != 0) {
    GetGradientsStatement(line, fetch);
  } else if (fetch.opcode == kOpSetLod) {
    SetLodStatement(line, fetch);
  } else {
    // Opcodes without a case write 0 (or 1 where the selector says so) into the components
    // the swizzle names.
    PutFetchDestination(line, fetch.destRegister, fetch.destSwizzle, "float4(0, 0, 0, 0)");
  }
  if (fetch.predicated) line.Put(" }");
  line.Put('\n');
}

void PutFetchDestination(TextWriter& out, uint32_t destRegister, uint32_t destSwizzle,
                         std::string_view value) {
  FixedText dest;
  dest.Put("r[");
  dest.Decimal(destRegister);
  dest.Put("].");
  for (uint32_t component = 0; component < 4; ++component) {
    // Each component has a three-bit selector, x lowest. 0x688 splits into 0, 1, 2, 3 and copies
    // xyzw straight across; 4 writes 0.0, 5 writes 1.0, and 6 and 7 write nothing.
    const uint32_t selector = (destSwizzle >> (3 * component)) & 7;
    if (selector >= 6) continue;  // the component keeps its value
    out.Put(dest.View());
    out.Put(kComponents[component]);
    out.Put(" = ");
    if (selector < 4) {
      // The value is pasted once for each component copied, between separate assignments, so its
      // text must have no side effects and must not read the destination register.
      out.Put(value);
      out.Put('.');
      out.Put(kComponents[selector]);
      out.Put("; ");
    } else {
      out.Put(selector == 4 ? "0.0; " : "1.0; ");
    }
  }
}

std::string EmitFetchDestination(uint32_t destRegister, uint32_t destSwizzle,
                                 const std::string& value) {
  std::string text;
  TextWriter out(text);
  PutFetchDestination(out, destRegister, destSwizzle, value);
  // The writer must be finished before the string is read, so this has to stay ahead of the
  // return.
  out.Finish();
  return text;
}

}  // namespace quab2gpu
