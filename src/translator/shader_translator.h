// Translation of parsed Xenos microcode into HLSL: the result record, the state the emitters
// share during one translation, and the entries of the control-flow, fetch and ALU emitters and
// of the whole-program analyses. Free of Windows headers; any thread (one translator a call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xenos/ucode_decode.h"
#include "xenos/ucode_program.h"

namespace quab2gpu {

class TextWriter;
class VertexReachWalk;

// One vertex fetch of the dynamic form, laid out as the vfl[k] element the renderer fills:
//   dword 0: fetch constant (bits 0-6) | format << 8 | signed << 14 | normalized << 15 |
//            index rounding << 16
//   dword 1: stride in dwords; dword 2: offset in dwords
//   dword 3: destination swizzle (12 bits) | (exponent adjust & 63) << 16
struct VertexFetchRecord {
  uint32_t dwords[4] = {};
};
static_assert(sizeof(VertexFetchRecord) == 16);

// A node of the vertex-reach expression list: kind in bits 0-7, component in 8-15 (kind 1),
// operand A in 16-31, operand B in 32-47, float constant index in 48-63 (kind 1).
using ReachNode = uint64_t;
enum ReachKind : uint32_t {
  kReachVertexIndex = 0,
  kReachConstant = 1,
  kReachAdd = 2,
  kReachMul = 3,  // 0 when either factor is 0
  kReachMax = 4,
  kReachMin = 5,
  kReachFloor = 6,
  kReachTrunc = 7,
  kReachNegate = 8,
  kReachAbs = 9,
  kReachRound = 10,  // floor(A + 0.5)
};
constexpr size_t kMaxReachNodes = 128;

// How far one vertex fetch reads: its fetch constant, stride and offset in dwords and the
// ReachNode of its index (kNoReachNode when the analysis lost track of it).
struct FetchReach {
  uint32_t fetchConstant = 0;
  uint32_t stride = 0;
  uint32_t offset = 0;
  uint32_t indexNode = 0;
};
static_assert(sizeof(FetchReach) == 16);
constexpr uint32_t kNoReachNode = 0xFFFFFFFF;

constexpr size_t kMaxVertexFetchRecords = 32;
// 32 slots of 3. A fetch may still name 96 (slot 31, selector 3): it is translated and listed in
// vertexFetchConstants, and the draw path skips draws whose vertex shader lists it.
constexpr uint32_t kVertexFetchConstants = 96;

struct TranslatedShader {
  bool ok = false;
  std::string error;
  std::string hlsl;
  uint32_t textureSlotMask = 0;  // bit s: texture fetch constant s is fetched
  bool memoryExport = false;     // a vertex shader exports to registers 32 to 37
  std::vector<uint32_t> vertexFetchConstants;  // distinct, in order of first use
  std::vector<VertexFetchRecord> vertexFetchRecords;
  std::vector<ReachNode> reachNodes;
  std::vector<FetchReach> fetchReaches;
  uint32_t constantCount = 0;   // highest float constant read + 1; 256 after a relative read
  uint64_t constantMask[4] = {};  // bit i: float constant i is read
  uint32_t outputMask = 0;      // bit n: a vertex shader writes interpolator n
};

// The state of one translation, shared by the emitters. `program` and `output` are not owned.
struct ShaderTranslator {
  const UcodeProgram* program = nullptr;
  uint8_t pixel = 0;  // the program's type: 0 vertex, 1 pixel
  std::string body;   // appended by EmitLine
  std::string error;  // empty while the translation goes well
  TranslatedShader* output = nullptr;
  uint8_t collectOnly = 0;   // only vertex fetches are collected, no text is written
  uint8_t notCanonical = 0;  // a vertex fetch took the static form
  uint8_t writesDepth = 0;   // a pixel shader exports oD
  // The latest vertex fetch whose mini flag is clear.
  uint32_t lastFetchStride = 0;
  uint32_t lastFetchSourceRegister = 0;
  uint32_t lastFetchSourceComponent = 0;
  uint32_t lastFetchConstant = 0;
  uint8_t miniIndex = 0;  // mini fetches index through vfi
  uint8_t lastFetchRoundIndex = 0;
  uint32_t indent = 1;  // EmitLine indents 4 blanks a level
  // The writer EmitControlFlow keeps open on `body` while it walks; the emitters append their
  // lines through it, or through a writer of their own when it is null.
  TextWriter* bodyOut = nullptr;
  // The vertex-reach walk TranslateExec feeds with each instruction it decodes, when the
  // straight form lets the emission stand in for the walk's own pass; otherwise null.
  VertexReachWalk* reach = nullptr;
};

// Translation entry. Every refusal of the microcode is ok false with a text in error.
TranslatedShader TranslateShader(const UcodeProgram& program);

// The complete text around a written body: the prelude (and the lean-fetch text), the stage
// wrapper, the body with its registers renamed from r[N] to rN, and for pixel shaders the
// colour exports as four scalars unless `colorExportArray`. TranslateShader's last step.
std::string ShaderText(const ShaderTranslator& translator, bool leanFetch, bool colorExportArray);

// MOVRA_LEAN_FETCH, read once per process: the lean-fetch text follows the prelude and the
// renderer binds its sampler table.
bool LeanFetchEnabled();
// True unless MOVRA_DYNAMIC_VFETCH is set (read once per process).
bool StaticVertexFetch();

// Appends 4 * indent blanks, the text and a newline to the body.
void EmitLine(ShaderTranslator& translator, std::string_view text);

// Control flow: writes the whole body (TranslateShader runs the analyses first). TranslateExec
// writes one exec clause.
void EmitControlFlow(ShaderTranslator& translator);
void TranslateExec(ShaderTranslator& translator, CfInstruction instruction);

// Fetch emission: at most one line per fetch instruction.
void EmitFetch(ShaderTranslator& translator, const FetchInstruction& fetch);
// Assignments storing the four-component `value` into register `destRegister` by the
// destination swizzle; empty or ending in a blank.
std::string EmitFetchDestination(uint32_t destRegister, uint32_t destSwizzle,
                                 const std::string& value);

// ALU emission: at most one line per ALU instruction.
void EmitAlu(ShaderTranslator& translator, const AluInstruction& alu);

// Whole-program analyses that TranslateShader runs before the body is written (vertex shaders
// only): the mini-index flag, and the reach nodes and fetch reaches of the output.
void RunMiniIndexAnalysis(ShaderTranslator& translator);
void RunVertexReachAnalysis(ShaderTranslator& translator);

// The vertex fetch lists of a vertex shader without writing HLSL. On true the record's
// vertexFetchConstants and vertexFetchRecords are replaced; on false it is unchanged.
bool CollectVertexFetches(const UcodeProgram& program, TranslatedShader& shader);

}  // namespace quab2gpu
