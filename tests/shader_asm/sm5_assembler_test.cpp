// The shader-model 5.0 assembler of cmake/shader_asm/ against Wine: its faults in bad text, its
// objects through Wine's D3DDisassemble, its tokens and checksum beside what Wine's compiler
// writes for the same code, and compute shaders assembled by the build (movra-sm5asm) run on
// Wine's device and read back exactly. Test thread only.
#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "sample_table.h"
#include "sm5_assembler.h"
#include "support/d3d12_readback.h"
#include "thread_id_store.h"
#include "typed_uav_store.h"

namespace {

using Microsoft::WRL::ComPtr;
using quab2gpu::HeapProperties;
using quab2gpu::Texture2DDesc;
using quab2gpu::sm5asm::AssembleResult;
namespace objects = quab2gpu::shader_objects;

// The tests take an empty container in the result as failure; errorLine and error then say where
// and why.
AssembleResult Assemble(const std::string& text) { return quab2gpu::sm5asm::Assemble(text); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so a wrong path shows up later as text that fails to compile or assemble.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Strips spaces, tabs and carriage returns from both ends, so text with CRLF line ends compares
// equal to text with LF: "  ret \r" becomes "ret".
std::string Trimmed(std::string s) {
  const size_t first = s.find_first_not_of(" \t\r");
  // A blank string has to leave here: first would be npos, and substr with a start past the end
  // throws.
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Splits text into trimmed statements and drops blank lines, so two listings compare by content
// and order whatever their indentation. A comment line is not blank and would stay in the result.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = Trimmed(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// ---- Faults in the text ---------------------------------------------------------------------

const char kHead[] =
    "cs_5_0\n"
    "dcl_constantbuffer cb0[2], immediateIndexed\n"
    "dcl_uav_raw u0\n"
    "dcl_input vThreadID.xy\n"
    "dcl_temps 2\n"
    "dcl_thread_group 8, 8, 1\n";  // lines 1-6: the statement under test is line 7

struct BadText {
  const char* what;
  std::string text;
  int line;
  const char* error;
};

// kHead declares r0 and r1, u0, and cb0 with two entries, so r2, u1, cb1 and cb0[2] are each the
// first name or index outside it. A change to kHead therefore shifts both the line numbers and the
// limits these cases rely on. The std::string around kHead is needed because two character arrays
// cannot be added.
const BadText kBadTexts[] = {
    {"no shader model first", "dcl_temps 1\nret\n", 1,
     "the program must begin with cs_5_0 or ps_5_0, not 'dcl_temps'"},
    {"empty text", "// nothing\n\n", 2, "empty program: it must begin with cs_5_0 or ps_5_0"},
    {"unknown instruction", std::string(kHead) + "mvo r0.x, r1.x\nret\n", 7,
     "unknown instruction 'mvo'"},
    {"operand count", std::string(kHead) + "add r0.x, r1.x\nret\n", 7,
     "'add' takes 3 operands, not 2"},
    {"temp past dcl_temps", std::string(kHead) + "mov r2.x, r0.x\nret\n", 7,
     "r2 past dcl_temps 2"},
    {"temp without dcl_temps", "cs_5_0\ndcl_thread_group 1, 1, 1\nmov r0.x, l(1)\nret\n", 3,
     "r0 used without dcl_temps"},
    {"undeclared uav", std::string(kHead) + "store_raw u1.x, r0.x, r0.x\nret\n", 7,
     "'u1' used without a declaration"},
    {"undeclared resource", std::string(kHead) + "ld_raw r0.x, r0.x, t0.x\nret\n", 7,
     "'t0' used without a declaration"},
    {"undeclared sampler", std::string(kHead) + "mov r0.x, s0\nret\n", 7,
     "'s0' used without dcl_sampler"},
    {"undeclared constant buffer", std::string(kHead) + "mov r0.x, cb1[0].x\nret\n", 7,
     "'cb1' used without dcl_constantbuffer"},
    {"undeclared thread input", std::string(kHead) + "mov r0.x, vThreadGroupID.x\nret\n", 7,
     "'vThreadGroupID' used without dcl_input"},
    {"constant index past the size", std::string(kHead) + "mov r0.x, cb0[2].x\nret\n", 7,
     "cb0[2] past its declared size 2"},
    {"mask out of order", std::string(kHead) + "mov r0.yx, r1.xy\nret\n", 7,
     "bad write mask '.yx': components x, y, z, w in order"},
    {"bad swizzle letter", std::string(kHead) + "mov r0.x, r1.q\nret\n", 7,
     "bad swizzle '.q'"},
    {"two immediates", std::string(kHead) + "mov r0.xy, l(1, 2)\nret\n", 7,
     "l(...) holds 1 or 4 values, not 2"},
    {"bad float", std::string(kHead) + "mov r0.x, l(1.2.3)\nret\n", 7,
     "bad float immediate '1.2.3'"},
    {"immediate past 32 bits", std::string(kHead) + "mov r0.x, l(0x100000000)\nret\n", 7,
     "immediate '0x100000000' does not fit in 32 bits"},
    {"saturate on an integer op", std::string(kHead) + "iadd_sat r0.x, r0.x, r0.y\nret\n", 7,
     "'iadd' takes no _sat"},
    {"if without a test", std::string(kHead) + "if r0.x\nendif\nret\n", 7,
     "'if' needs _z or _nz"},
    {"else without if", std::string(kHead) + "else\nret\n", 7, "else without if"},
    {"endif without if", std::string(kHead) + "loop\nendif\nret\n", 8, "endif without if"},
    {"endloop without loop", std::string(kHead) + "if_nz r0.x\nendloop\nret\n", 8,
     "endloop without loop"},
    {"break outside a loop", std::string(kHead) + "if_z r0.x\nbreakc_nz r0.y\nendif\nret\n", 8,
     "'breakc' outside a loop"},
    {"loop never closed", std::string(kHead) + "loop\nbreak\nret\n", 7, "loop without endloop"},
    {"if never closed", std::string(kHead) + "mov r0.x, l(0)\nif_nz r0.x\nret\n", 8,
     "if without endif"},
    {"declaration after an instruction", std::string(kHead) + "mov r0.x, l(0)\ndcl_temps 4\nret\n",
     8, "declaration 'dcl_temps' after the first instruction"},
    {"no thread group", "cs_5_0\ndcl_temps 1\nmov r0.x, l(0)\nret\n", 4,
     "a compute shader needs dcl_thread_group"},
    {"no ret at the end", std::string(kHead) + "mov r0.x, l(0)\n", 7,
     "the program must end with ret"},
    {"ret inside a block only", std::string(kHead) + "loop\nret\nendloop\n", 9,
     "the program must end with ret"},
    {"too many threads", "cs_5_0\ndcl_thread_group 32, 32, 2\nret\n", 2,
     "thread group larger than 1024 x 1024 x 64 or 1024 threads"},
    {"modifier on a destination", std::string(kHead) + "mov -r0.x, r1.x\nret\n", 7,
     "a destination takes no - or |...|"},
    {"written thread id", std::string(kHead) + "mov vThreadID.x, r1.x\nret\n", 7,
     "'vThreadID' cannot be written"},
    {"written constant buffer", std::string(kHead) + "mov cb0[0].x, r1.x\nret\n", 7,
     "a constant buffer cannot be written"},
    {"store into a temp", std::string(kHead) + "store_raw r0.x, r0.x, r0.y\nret\n", 7,
     "'store_raw' writes a UAV (uN)"},
    {"mov into a uav", std::string(kHead) + "mov u0.x, r0.x\nret\n", 7,
     "'mov' cannot write a UAV; use store_raw or store_uav_typed"},
    {"declared twice", "cs_5_0\ndcl_uav_raw u3\ndcl_uav_raw u3\n", 3, "u3 declared twice"},
    {"unknown declaration", "cs_5_0\ndcl_stream m0\n", 2, "unknown declaration 'dcl_stream'"},
    {"text after an absolute value", std::string(kHead) + "mov r0.x, |r1.x|.y\nret\n", 7,
     "text after |...|"},
    {"unknown return type", "cs_5_0\ndcl_resource_texture2d (float,float,half,float) t0\n", 2,
     "unknown return type 'half'"},
    {"relative index of two components", std::string(kHead) + "mov r0.x, cb0[r1.xy].x\nret\n", 7,
     "a relative index names one component, as in r0.x"},
};

// Checks that a fault gives no object, the right line and the whole message word for word, so
// rewording an error in the assembler means changing the table too. The checks are EXPECT, not
// ASSERT, so one bad case does not hide those after it.
TEST(Sm5Assembler, BadTextStopsAtItsLineWithNoObject) {
  for (const BadText& bad : kBadTexts) {
    SCOPED_TRACE(bad.what);
    const AssembleResult result = Assemble(bad.text);
    EXPECT_TRUE(result.container.empty());
    EXPECT_EQ(result.errorLine, bad.line);
    EXPECT_EQ(result.error, bad.error);
  }
}

// ---- Through Wine's disassembler ------------------------------------------------------------

using DisassembleProc = HRESULT(WINAPI*)(const void*, SIZE_T, UINT, const char*, ID3DBlob**);
using CompileProc = HRESULT(WINAPI*)(const void*, SIZE_T, const char*, const void*, void*,
                                     const char*, const char*, UINT, UINT, ID3DBlob**,
                                     ID3DBlob**);

// Loads the library on the first call and keeps the handle for the rest of the process. A failed
// load is kept as well, as null, which is why each test that disassembles or compiles first
// asserts that the handle is there.
HMODULE Compiler() {
  static HMODULE module = LoadLibraryW(L"d3dcompiler_47.dll");
  return module;
}

// Returns the listing, or a short text in brackets when the export is missing or the call fails.
// That text matches no expected listing, so the caller's comparison fails and prints the reason.
std::string Disassemble(const std::vector<uint8_t>& object) {
  // The step through void* lets GetProcAddress's generic function pointer become the real
  // signature without a warning about mismatched function types. DisassembleProc has to match the
  // export's parameters exactly, since the compiler cannot check it.
  auto disassemble =
      reinterpret_cast<DisassembleProc>(
      reinterpret_cast<void*>(GetProcAddress(Compiler(), "D3DDisassemble")));
  if (!disassemble) return "(no D3DDisassemble)";
  ComPtr<ID3DBlob> text;
  const HRESULT hr = disassemble(object.data(), object.size(), 0, nullptr, &text);
  if (FAILED(hr) || !text) return "(D3DDisassemble failed)";
  // The length comes from the blob, so the text need not end in a null.
  return std::string(static_cast<const char*>(text->GetBufferPointer()), text->GetBufferSize());
}

// Each statement of a case, and after " => " how the disassembler prints it when that differs
// (it prints floats in full, one letter for a swizzle of one component, and names a few
// declarations and the conditional break and return its own way).
struct Listing {
  const char* what;
  // One statement a line. The indentation inside the raw strings is there for reading and reaches
  // neither side of the comparison, because Lines() trims it.
  const char* lines;
};

// The arrows record how a short form is filled in. A swizzle of two letters repeats its last one,
// so r0.xy prints as r0.xyyy, and a relative index with no offset prints as r1.w + 0. Immediates
// print by the instruction's type: l(-1) in iadd and l(0xffffffff) in and are the same 32 bits,
// shown as -1 in one and as 4294967295 in the other.
const Listing kListings[] = {
    {"declarations",
     R"(cs_5_0
        dcl_globalFlags refactoringAllowed | enableRawAndStructuredBuffers
        dcl_constantbuffer cb0[4], dynamicIndexed => dcl_constantBuffer cb0[4], dynamicIndexed
        dcl_constantbuffer cb1[1], immediateIndexed => dcl_constantBuffer cb1[1], immediateIndexed
        dcl_sampler s0, mode_default => dcl_sampler s0
        dcl_resource_texture2d (float,float,float,float) t0 => dcl_resource_texture2d(float,float,float,float) t0
        dcl_resource_raw t1
        dcl_uav_typed_texture2d (float,float,float,float) u0 => dcl_uav_typedtexture2d(float,float,float,float) u0
        dcl_uav_typed_texture2d (uint,uint,uint,uint) u2 => dcl_uav_typedtexture2d(uint,uint,uint,uint) u2
        dcl_uav_raw u1
        dcl_input vThreadID.xyz
        dcl_input vThreadGroupID.xy
        dcl_input vThreadIDInGroup.x
        dcl_input vThreadIDInGroupFlattened => dcl_input vThreadIDInGroupFlattened.x
        dcl_temps 3
        dcl_thread_group 16, 4, 2
        ret)"},
    {"float arithmetic and modifiers",
     R"(cs_5_0
        dcl_constantbuffer cb0[4], dynamicIndexed => dcl_constantBuffer cb0[4], dynamicIndexed
        dcl_temps 3
        dcl_thread_group 1, 1, 1
        mov r0.xyzw, cb0[r1.x + 2].xyzw
        mov r0.xyzw, cb0[r1.w].xyzw => mov r0.xyzw, cb0[r1.w + 0].xyzw
        movc r0.xy, r1.xxxx, r2.xyxx, l(1.0, 2.0, 0, 0) => movc r0.xy, r1.x, r2.xyxx, l(1.00000000e+00, 2.00000000e+00, 0.00000000e+00, 0.00000000e+00)
        add_sat r0.x, -r0.x, |r1.y|
        mul r0.x, -|r0.x|, cb0[3].w
        mad r0.xyz, r0.xyzx, r1.xyzx, r2.xyzx
        mad r0.xy, r0.xy, r1.x, l(-0.5) => mad r0.xy, r0.xyyy, r1.x, l(-5.00000000e-01)
        div r0.x, r0.x, r0.y
        min r0.x, r0.x, r0.y
        max_sat r0.x, r0.x, r0.y
        dp2 r0.x, r0.xyxx, r1.xyxx
        dp3 r0.x, r0.xyzx, r1.xyzx
        dp4 r0.x, r0.xyzw, r1.xyzw
        rsq r0.x, r0.x
        sqrt r0.x, r0.x
        rcp r0.x, r0.x
        exp r0.x, r0.x
        log r0.x, r0.x
        frc r0.x, r0.x
        round_ni r0.x, r0.x
        round_ne r0.x, r0.x
        round_pi r0.x, r0.x
        round_z r0.x, r0.x
        eq r0.x, r0.x, r0.y
        ne r0.x, r0.x, r0.y
        lt r0.x, r0.x, r0.y
        ge r0.x, r0.x, r0.y
        ret)"},
    {"integers, conversions and halves",
     R"(cs_5_0
        dcl_temps 2
        dcl_thread_group 1, 1, 1
        ftoi r0.x, r0.x
        ftou r0.x, r0.x
        itof r0.x, r0.x
        utof r0.x, r0.x
        iadd r0.x, r0.x, l(-1)
        imul null, r0.x, r0.x, r0.y
        ishl r0.x, r0.x, l(3)
        ushr r0.x, r0.x, l(0x10) => ushr r0.x, r0.x, l(16)
        and r0.x, r0.x, l(0xffffffff) => and r0.x, r0.x, l(4294967295)
        or r0.x, r0.x, r0.y
        xor r0.x, r0.x, r0.y
        ieq r0.x, r0.x, r0.y
        ine r0.x, r0.x, r0.y
        ilt r0.x, r0.x, r0.y
        ige r0.x, r0.x, r0.y
        ult r0.x, r0.x, r0.y
        uge r0.x, r0.x, r0.y
        f16tof32 r0.xy, r1.xyxx
        f32tof16 r0.xy, r1.xyxx
        ret)"},
    {"more integer and bit operations",
     R"(cs_5_0
        dcl_temps 3
        dcl_thread_group 1, 1, 1
        imad r0.x, r0.x, r0.y, r0.z
        imax r0.x, r0.x, r0.y
        imin r0.x, r0.x, r0.y
        umax r0.x, r0.x, r0.y
        umin r0.x, r0.x, r0.y
        ineg r0.x, r0.x
        not r0.x, r0.x
        ishr r0.x, r0.x, l(31)
        udiv r0.x, r1.x, r0.y, r0.z
        umul null, r0.x, r0.y, r0.z
        countbits r0.x, r0.x
        firstbit_hi r0.x, r0.x
        firstbit_lo r0.x, r0.x
        ubfe r0.x, l(8), l(16), r0.y
        ibfe r0.x, l(8), l(16), r0.y
        bfi r0.x, l(8), l(16), r0.y, r0.z
        bfrev r0.x, r0.x
        sincos r0.x, r1.x, r2.x
        sincos null, r1.x, r2.x
        nop
        ret)"},
    {"pixel-shader declarations and sample",
     R"(ps_5_0
        dcl_sampler s1, mode_comparison => dcl_sampler s1, comparisonMode
        dcl_resource_texture2d (float,float,float,float) t3 => dcl_resource_texture2d(float,float,float,float) t3
        dcl_input_ps_siv linear noperspective v0.xy, position
        dcl_input_ps linear v1.xy
        dcl_input_ps constant v2.x
        dcl_temps 1
        sample r0.xyzw, v1.xyxx, t3.xyzw, s1
        deriv_rtx r0.xy, r0.xyxx => dsx r0.xy, r0.xyxx
        deriv_rty_sat r0.x, v2.x => dsy_sat r0.x, v2.x
        discard_nz r0.w => texkill_nz r0.w
        ret)"},
    {"resources",
     R"(cs_5_0
        dcl_sampler s0, mode_default => dcl_sampler s0
        dcl_resource_texture2d (float,float,float,float) t0 => dcl_resource_texture2d(float,float,float,float) t0
        dcl_resource_raw t1
        dcl_uav_typed_texture2d (float,float,float,float) u0 => dcl_uav_typedtexture2d(float,float,float,float) u0
        dcl_uav_raw u1
        dcl_input vThreadID.xy
        dcl_temps 2
        dcl_thread_group 8, 8, 1
        sample_l r0.xyzw, r1.xyxx, t0.xyzw, s0, l(0.0) => sample_l r0.xyzw, r1.xyxx, t0.xyzw, s0, l(0.00000000e+00)
        gather4 r0.xyzw, r1.xyxx, t0.xyzw, s0
        ld r0.xyzw, r1.xyzw, t0.xyzw
        ld_raw r0.xy, r1.x, t1.xyxx
        ld_raw r0.x, r1.x, u1.x
        store_raw u1.xy, r1.x, r0.xyxx
        store_uav_typed u0.xyzw, vThreadID.xyyy, r0.xyzw
        ld_uav_typed r0.xyzw, vThreadID.xyyy, u0.xyzw
        ret)"},
    {"control flow",
     R"(cs_5_0
        dcl_input vThreadIDInGroupFlattened => dcl_input vThreadIDInGroupFlattened.x
        dcl_temps 2
        dcl_thread_group 64, 1, 1
        if_nz r0.x
          mov r1.x, vThreadIDInGroupFlattened => mov r1.x, vThreadIDInGroupFlattened.x
        else
          if_z r0.y
            retc_nz r0.z => retp_nz r0.z
          endif
        endif
        loop
          breakc_z r0.x => breakp_z r0.x
          breakc_nz r0.y => breakp_nz r0.y
          continuec_nz r0.w
          loop
            break
          endloop
          continue
        endloop
        ret)"},
};

// A round trip: the left side of each line is assembled, the object is disassembled, and the
// listing must equal the right sides in order and in number. A wrong token usually shows as a
// changed statement, and a wrong instruction length as the statements after it going astray.
TEST(Sm5Assembler, DisassemblesToTheWrittenStatements) {
  ASSERT_NE(Compiler(), nullptr);
  for (const Listing& listing : kListings) {
    SCOPED_TRACE(listing.what);
    std::string source;
    std::vector<std::string> expected;
    for (const std::string& line : Lines(listing.lines)) {
      const size_t arrow = line.find(" => ");
      // Without an arrow, find returns npos and substr(0, npos) takes the whole line, so the same
      // text serves as source and as expectation.
      source += line.substr(0, arrow) + "\n";
      // The 4 skips " => " itself, both of its spaces included.
      expected.push_back(arrow == std::string::npos ? line : Trimmed(line.substr(arrow + 4)));
    }
    const AssembleResult result = Assemble(source);
    // ASSERT leaves the whole test, not just this case, so the listings after one that does not
    // assemble are not tried in that run.
    ASSERT_FALSE(result.container.empty()) << result.errorLine << ": " << result.error;
    EXPECT_EQ(Lines(Disassemble(result.container)), expected);
  }
}

// ---- Beside Wine's compiler -----------------------------------------------------------------

std::vector<uint8_t> ProgramPart(const std::vector<uint8_t>& object) {
  // The instruction tokens sit in a part named SHEX in shader-model 5 objects and SHDR in older
  // ones, so either name is accepted. The result is empty when the object holds neither.
  std::vector<uint8_t> part = quab2gpu::sm5asm::FindPart(object.data(), object.size(), "SHEX");
  if (part.empty()) part = quab2gpu::sm5asm::FindPart(object.data(), object.size(), "SHDR");
  return part;
}

// Compiles the entry point "main" with no macros, no include handler and no flags. It returns the
// object's bytes, or an empty vector when the export is missing or the compile fails. The errors
// string changes just when the compiler gives messages, so it stays empty if the export was not
// found.
std::vector<uint8_t> Compile(const std::string& hlsl, const char* target, std::string* errors) {
  auto compile = reinterpret_cast<CompileProc>(
      reinterpret_cast<void*>(GetProcAddress(Compiler(), "D3DCompile")));
  if (!compile) return {};
  ComPtr<ID3DBlob> code, messages;
  const HRESULT hr = compile(hlsl.data(), hlsl.size(), nullptr, nullptr, nullptr, "main", target,
                             0, 0, &code, &messages);
  // Copied before the result is checked, since a failed compile is the case in which the caller
  // wants the messages. They may also be there after a success, as warnings, so text in errors
  // does not by itself mean failure.
  if (messages)
    errors->assign(static_cast<const char*>(messages->GetBufferPointer()),
                   messages->GetBufferSize());
  if (FAILED(hr) || !code) return {};
  const auto* bytes = static_cast<const uint8_t*>(code->GetBufferPointer());
  // A copy, because the blob is released when this function returns.
  return std::vector<uint8_t>(bytes, bytes + code->GetBufferSize());
}

// Each pair under tests/shader_asm/compiled/: a shader Wine's compiler makes, and the text its
// disassembler prints for what it made.
struct CompiledPair {
  // The base name of two files, name.hlsl for the compiler and name.asm for the assembler.
  const char* name;
  // Goes to the compiler alone; the .asm text names its own shader model on its first line, and
  // the two have to agree for the tokens to match.
  const char* target;
};

// Both tests below walk this table. A new entry needs both of its files and adds one more
// container size to the checksum test.
const CompiledPair kCompiledPairs[] = {
    {"cs_empty", "cs_5_0"},
    {"ps_integer", "ps_5_0"},
    {"ps_loop_bits", "ps_5_0"},
    {"ps_sample_branch", "ps_5_0"},
};

// Stricter than the disassembler round trip: the same program must come out bit for bit, so a
// field the listing does not print is compared too. The rest of the container, such as its other
// parts, is left out of the comparison.
TEST(Sm5Assembler, TokensEqualWhatWinesCompilerWrites) {
  ASSERT_NE(Compiler(), nullptr);
  for (const CompiledPair& pair : kCompiledPairs) {
    SCOPED_TRACE(pair.name);
    const std::string dir = std::string(MOVRA_SHADER_ASM_DIR) + "/compiled/" + pair.name;
    std::string errors;
    const std::vector<uint8_t> compiled = Compile(ReadFile(dir + ".hlsl"), pair.target, &errors);
    ASSERT_FALSE(compiled.empty()) << errors;
    const AssembleResult result = Assemble(ReadFile(dir + ".asm"));
    ASSERT_FALSE(result.container.empty()) << result.errorLine << ": " << result.error;
    EXPECT_EQ(ProgramPart(result.container), ProgramPart(compiled));
  }
}

// The checksum over containers Wine's compiler wrote, of several sizes, and over the
// assembler's own.
TEST(ContainerChecksum, EqualsTheOneWinesCompilerWrites) {
  ASSERT_NE(Compiler(), nullptr);
  for (const CompiledPair& pair : kCompiledPairs) {
    SCOPED_TRACE(pair.name);
    std::string errors;
    const std::vector<uint8_t> compiled = Compile(
        ReadFile(std::string(MOVRA_SHADER_ASM_DIR) + "/compiled/" + pair.name + ".hlsl"),
        pair.target, &errors);
    // A container starts with a four-byte tag and the sixteen-byte checksum, so 20 bytes is the
    // least that the read at offset 4 needs. An empty result from a failed compile stops here as
    // well, with the compiler's messages.
    ASSERT_GE(compiled.size(), 20u) << errors;
    uint32_t sum[4], written[4];
    // The whole container goes in with its stored checksum still in place. The sum covers the
    // bytes from offset 20 on, so that field does not have to be cleared first.
    quab2gpu::sm5asm::ContainerChecksum(compiled.data(), compiled.size(), sum);
    std::memcpy(written, compiled.data() + 4, 16);
    // The vectors make this a comparison of values, where == on the arrays would compare
    // addresses, and a failure then prints all four words of each side.
    EXPECT_EQ(std::vector<uint32_t>(sum, sum + 4), std::vector<uint32_t>(written, written + 4))
        << compiled.size() << " bytes";
  }
}

// ---- On Wine's device -----------------------------------------------------------------------

class Sm5Dispatch : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so no test sees another's device or list. A fatal
  // failure here keeps the test body from running, which lets the tests use these objects without
  // checking them.
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(
        D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device_)));
    D3D12_COMMAND_QUEUE_DESC queue{};
    queue.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandQueue(&queue, IID_PPV_ARGS(&queue_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                             IID_PPV_ARGS(&allocator_)));
    // A new command list is already open for recording, so the helpers and tests record into it at
    // once with no Reset. It is submitted once, at the end of a test.
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandList(
        0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr, IID_PPV_ARGS(&list_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)));
  }

  // Returns the failing HRESULT of whichever step failed. The serializer's error text is dropped,
  // so a bad description shows up as a code alone.
  HRESULT RootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc, ID3D12RootSignature** signature) {
    ComPtr<ID3DBlob> blob, error;
    HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error);
    if (FAILED(hr)) return hr;
    return device_->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                        IID_PPV_ARGS(signature));
  }

  // Gives back the HRESULT and does not check it, because the checksum test needs creation to fail
  // for half of its calls.
  HRESULT Pipeline(ID3D12RootSignature* signature, const void* object, size_t size,
                   ID3D12PipelineState** pipeline) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = signature;
    desc.CS = {object, size};
    return device_->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline));
  }

  // Heap type and state have to agree: Direct3D 12 wants GENERIC_READ for an upload heap and
  // COPY_DEST for a readback heap. ASSERT works just in functions returning void, so a failure is
  // recorded with EXPECT and the caller gets null to check.
  ComPtr<ID3D12Resource> Buffer(D3D12_HEAP_TYPE type, uint64_t bytes, D3D12_RESOURCE_FLAGS flags,
                                D3D12_RESOURCE_STATES state) {
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(type);
    const D3D12_RESOURCE_DESC desc = quab2gpu::BufferDesc(bytes, flags);
    ComPtr<ID3D12Resource> buffer;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&buffer)));
    return buffer;
  }

  // A 2D texture of one level filled from `texels` (rows of width x texelBytes, top to bottom)
  // through an upload buffer, left in `state`; the copy is recorded into the test's list.
  ComPtr<ID3D12Resource> FilledTexture(DXGI_FORMAT format, uint32_t width, uint32_t height,
                                       uint32_t texelBytes, D3D12_RESOURCE_FLAGS flags,
                                       const std::vector<uint8_t>& texels,
                                       D3D12_RESOURCE_STATES state) {
    // The texture lives in GPU memory that the CPU does not write directly, and starts in
    // COPY_DEST because the first thing done to it is the copy from the upload buffer.
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, format, 1, flags);
    ComPtr<ID3D12Resource> texture;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
        IID_PPV_ARGS(&texture)));
    // Copies between buffers and textures need rows that start at multiples of 256 bytes. Four
    // texels of 4 bytes make 16 bytes, padded to 256; sixteen texels of 16 bytes make exactly 256
    // and need no padding.
    const uint32_t pitch = movratest::ReadbackRowPitch(width, texelBytes);
    // Kept in the fixture, not in a local, since the copy recorded below reads the buffer when the
    // list runs, long after this function has returned. A second call would release the first
    // buffer while the list still refers to it, so a test fills one texture.
    upload_ = Buffer(D3D12_HEAP_TYPE_UPLOAD, uint64_t{pitch} * height, D3D12_RESOURCE_FLAG_NONE,
                     D3D12_RESOURCE_STATE_GENERIC_READ);
    if (!texture || !upload_) return nullptr;
    uint8_t* mapped = nullptr;
    EXPECT_HRESULT_SUCCEEDED(upload_->Map(0, nullptr, reinterpret_cast<void**>(&mapped)));
    if (!mapped) return nullptr;
    // Source rows are packed and destination rows padded, so each is copied on its own. With a 4 x
    // 4 texture of 4-byte texels, row 2 goes from byte 32 of texels to byte 512 of the buffer.
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(mapped + size_t{y} * pitch, texels.data() + size_t{y} * width * texelBytes,
                  size_t{width} * texelBytes);
    upload_->Unmap(0, nullptr);
    D3D12_TEXTURE_COPY_LOCATION to{texture.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    to.SubresourceIndex = 0;
    // A buffer has no rows of its own, so the footprint gives the copy the format, size and row
    // pitch to read it with. The pitch must be the one the loop above wrote with, or the rows
    // would come out sheared.
    D3D12_TEXTURE_COPY_LOCATION from{upload_.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    from.PlacedFootprint.Footprint = {format, width, height, 1, pitch};
    list_->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    quab2gpu::Transition(list_.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, state);
    return texture;
  }

  // Copies `bytes` of the UAV buffer (left in UNORDERED_ACCESS by the dispatch) out after
  // executing the list.
  std::vector<uint8_t> ReadBuffer(ID3D12Resource* buffer, uint64_t bytes) {
    // Sized and zeroed up front, so a caller can index all of its bytes even when a later step
    // fails.
    std::vector<uint8_t> out(bytes, 0);
    ComPtr<ID3D12Resource> readback = Buffer(D3D12_HEAP_TYPE_READBACK, bytes,
                                             D3D12_RESOURCE_FLAG_NONE,
                                             D3D12_RESOURCE_STATE_COPY_DEST);
    if (!readback) return out;
    // The transition out of UNORDERED_ACCESS also makes the copy wait for the dispatch's writes,
    // so no separate UAV barrier is recorded.
    quab2gpu::Transition(list_.Get(), buffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                         D3D12_RESOURCE_STATE_COPY_SOURCE);
    list_->CopyBufferRegion(readback.Get(), 0, buffer, 0, bytes);
    // Recording ends here, so a test calls this last, once its dispatch is in the list. The list
    // runs and the CPU waits for it before the buffer is mapped; without the wait the copy might
    // not have happened yet.
    EXPECT_HRESULT_SUCCEEDED(list_->Close());
    EXPECT_HRESULT_SUCCEEDED(movratest::ExecuteAndWait(queue_.Get(), list_.Get(), fence_.Get()));
    void* mapped = nullptr;
    const D3D12_RANGE range{0, static_cast<SIZE_T>(bytes)};
    EXPECT_HRESULT_SUCCEEDED(readback->Map(0, &range, &mapped));
    if (mapped) {
      std::memcpy(out.data(), mapped, bytes);
      readback->Unmap(0, nullptr);
    }
    return out;
  }

  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12CommandQueue> queue_;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Fence> fence_;
  // The source of FilledTexture's copy, which has to stay alive until the list has run.
  ComPtr<ID3D12Resource> upload_;
};

// The device checks the container's checksum: it takes the assembler's objects at sixteen
// sizes in a row (every length of the checksum's last block, one block or two) and refuses
// each with one checksum bit changed.
TEST_F(Sm5Dispatch, DeviceTakesTheChecksumAtEverySize) {
  // The shaders here are nothing but nop and ret and bind no resources, so an empty root signature
  // is enough.
  const D3D12_ROOT_SIGNATURE_DESC rootDesc{0, nullptr, 0, nullptr,
                                           D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> signature;
  ASSERT_HRESULT_SUCCEEDED(RootSignature(rootDesc, &signature));
  std::string text = "cs_5_0\ndcl_thread_group 1, 1, 1\n";
  // Each nop adds one four-byte token, so sixteen steps move the size through all the multiples of
  // four within a 64-byte block. The text grows after each pass, so the first object has no nop
  // and the last has fifteen.
  for (int nops = 0; nops < 16; ++nops, text += "nop\n") {
    std::vector<uint8_t> object = Assemble(text + "ret\n").container;
    ASSERT_FALSE(object.empty());
    SCOPED_TRACE(testing::Message() << object.size() << " bytes, "
                                    << (object.size() - 20) % 64 << " in the last block");
    ComPtr<ID3D12PipelineState> pipeline;
    EXPECT_HRESULT_SUCCEEDED(Pipeline(signature.Get(), object.data(), object.size(), &pipeline));
    // Offsets 4 to 19 hold the checksum, and each pass flips one bit in a different byte of it:
    // byte 4 with no nops, byte 19 with fifteen. The rest of the object is the one just accepted,
    // so the refusal can come from the checksum alone.
    object[4 + nops % 16] ^= 0x10;
    ComPtr<ID3D12PipelineState> refused;
    EXPECT_HRESULT_FAILED(Pipeline(signature.Get(), object.data(), object.size(), &refused));
  }
}

// Thread ids of four groups into a root raw UAV, through a loop with a conditional break.
TEST_F(Sm5Dispatch, ThreadIdsIntoARawUav) {
  D3D12_ROOT_PARAMETER parameter{};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  const D3D12_ROOT_SIGNATURE_DESC rootDesc{1, &parameter, 0, nullptr,
                                           D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> signature;
  ASSERT_HRESULT_SUCCEEDED(RootSignature(rootDesc, &signature));
  ComPtr<ID3D12PipelineState> pipeline;
  ASSERT_HRESULT_SUCCEEDED(Pipeline(signature.Get(), objects::kThreadIdStore,
                                    sizeof objects::kThreadIdStore, &pipeline));
  // Four groups of 64 threads with one 32-bit word each: 256 words, 1024 bytes.
  const uint32_t threads = 4 * 64;
  ComPtr<ID3D12Resource> words =
      Buffer(D3D12_HEAP_TYPE_DEFAULT, threads * 4, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ASSERT_TRUE(words);
  list_->SetComputeRootSignature(signature.Get());
  list_->SetPipelineState(pipeline.Get());
  // A root UAV is bound by its GPU address, so this test needs no descriptor heap or view.
  list_->SetComputeRootUnorderedAccessView(0, words->GetGPUVirtualAddress());
  list_->Dispatch(4, 1, 1);
  const std::vector<uint8_t> bytes = ReadBuffer(words.Get(), threads * 4);
  for (uint32_t id = 0; id < threads; ++id) {
    const uint32_t n = id % 8;
    // Thread 75 is number 11 of group 1, and n is 3: 1 << 24, 33 << 8 and 3 make 0x01002103. The
    // last field is the sum 0 + 1 + ... + (n - 1), as a loop of n passes adds it up, and is 0 for
    // n = 0 because 0 times the wrapped n - 1 is 0. The largest values, 189 and 21, fit in a byte,
    // so the fields do not overlap.
    const uint32_t expected = (id / 64) << 24 | (id % 64 * 3) << 8 | n * (n - 1) / 2;
    uint32_t word;
    std::memcpy(&word, bytes.data() + 4 * id, 4);
    ASSERT_EQ(word, expected) << "thread " << id;
  }
}

// Root constants and a typed texture UAV in a descriptor table: the texels inside the size
// hold the shader's values exactly, the others keep what was uploaded.
TEST_F(Sm5Dispatch, TypedTextureUavStoreThroughATable) {
  // The area to be written is smaller than the texture in both directions, which leaves 256 - 120
  // = 136 texels that have to keep their old value.
  const uint32_t size = 16, width = 12, height = 10;
  // The values expected inside are all zero or more, so -7 cannot be mistaken for something the
  // shader wrote.
  const float sentinel = -7.0f, scale = 2.0f;
  std::vector<float> before(size * size * 4, sentinel);
  std::vector<uint8_t> bytes(before.size() * 4);
  std::memcpy(bytes.data(), before.data(), bytes.size());
  ComPtr<ID3D12Resource> texture = FilledTexture(
      DXGI_FORMAT_R32G32B32A32_FLOAT, size, size, 16, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
      bytes, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ASSERT_TRUE(texture);

  // The heap has to be shader visible, or it could not be set on the command list for the table to
  // point into.
  D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(&heap)));
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  heap->GetCPUDescriptorHandleForHeapStart(&cpu);
  device_->CreateUnorderedAccessView(texture.Get(), nullptr, &view, cpu);

  // One UAV at register 0, space 0, at the start of the table: the shader's u0. The root parameter
  // keeps a pointer to this range, so it must live until the signature is serialized.
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[2] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, 4};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &range};
  const D3D12_ROOT_SIGNATURE_DESC rootDesc{2, parameters, 0, nullptr,
                                           D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> signature;
  ASSERT_HRESULT_SUCCEEDED(RootSignature(rootDesc, &signature));
  ComPtr<ID3D12PipelineState> pipeline;
  ASSERT_HRESULT_SUCCEEDED(Pipeline(signature.Get(), objects::kTypedUavStore,
                                    sizeof objects::kTypedUavStore, &pipeline));

  uint32_t constants[4] = {0, width, height, 0};
  // Root constants are untyped 32-bit words, so the float's bits are copied in. Plain assignment
  // would convert 2.0f to the integer 2, which a shader reading a float would see as a tiny number
  // near zero.
  std::memcpy(&constants[0], &scale, 4);
  ID3D12DescriptorHeap* heaps[] = {heap.Get()};
  // The heap goes in before the table, whose handle has to point into the heap currently set. The
  // root signature also comes before the constants and the table, because setting a different one
  // drops the arguments bound earlier.
  list_->SetDescriptorHeaps(1, heaps);
  list_->SetComputeRootSignature(signature.Get());
  list_->SetPipelineState(pipeline.Get());
  list_->SetComputeRoot32BitConstants(0, 4, constants, 0);
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  list_->SetComputeRootDescriptorTable(1, gpu);
  list_->Dispatch(2, 2, 1);
  // The list is not closed here: it goes on, still open, to ReadTextureRows together with the
  // queue and fence, and the texture has to be in COPY_SOURCE by then.
  quab2gpu::Transition(list_.Get(), texture.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                       D3D12_RESOURCE_STATE_COPY_SOURCE);
  std::vector<uint8_t> rows;
  ASSERT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
      device_.Get(), queue_.Get(), list_.Get(), fence_.Get(), texture.Get(),
      DXGI_FORMAT_R32G32B32A32_FLOAT, size, size, 16, &rows));
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      float texel[4];
      // The rows come back packed, at size x 16 bytes each, so the texel's place follows from x
      // and y with no pitch in it.
      std::memcpy(texel, rows.data() + (size_t{y} * size + x) * 16, 16);
      const bool inside = x < width && y < height;
      // Texel (5, 3) is inside and holds 0.3125, 0.1875 x 2 = 0.375, 8 and 1; texel (12, 3) is
      // outside and holds -7 four times. Sixteenths and small whole numbers are exact in a float,
      // which is why plain equality can be asked for.
      const float expected[4] = {
          inside ? x / 16.0f : sentinel, inside ? y / 16.0f * scale : sentinel,
          inside ? static_cast<float>(x + y) : sentinel, inside ? 1.0f : sentinel};
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(texel[c], expected[c]) << "texel " << x << ", " << y << " component " << c;
    }
  }
}

// A texture in a descriptor table read with sample_l through a static point sampler: every
// texel comes back as its bytes.
TEST_F(Sm5Dispatch, SampleLevelThroughATable) {
  std::vector<uint8_t> texels(16 * 4);
  // Wraps at 256: byte 0 is 11, byte 1 is 48 and byte 7 is 270 - 256 = 14. As 37 is odd, the 64
  // bytes all differ, so a swapped texel or channel cannot go unnoticed.
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 37 + 11);
  // Rows of 16 bytes: the upload pads each to the copy's 256-byte pitch.
  ComPtr<ID3D12Resource> texture =
      FilledTexture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4, D3D12_RESOURCE_FLAG_NONE, texels,
                    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  ASSERT_TRUE(texture);

  D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(&heap)));
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  // Has to be set, because a zeroed field is not the identity mapping and the channels would not
  // come back in their own places.
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = 1;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  heap->GetCPUDescriptorHandleForHeapStart(&cpu);
  device_->CreateShaderResourceView(texture.Get(), &view, cpu);

  // One shader resource view at register 0, space 0: the shader's t0. The buffer's UAV is the
  // second root parameter and stays outside the table.
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[2] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[0].DescriptorTable = {1, &range};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  D3D12_STATIC_SAMPLER_DESC sampler{};
  // Point filtering takes a single texel with no blending, which the exact comparison at the end
  // needs.
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  // The largest float, which leaves the level unlimited from above. The sampler is part of the
  // root signature, so no sampler heap has to be created or set.
  sampler.MaxLOD = 3.402823466e+38f;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  const D3D12_ROOT_SIGNATURE_DESC rootDesc{2, parameters, 1, &sampler,
                                           D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> signature;
  ASSERT_HRESULT_SUCCEEDED(RootSignature(rootDesc, &signature));
  ComPtr<ID3D12PipelineState> pipeline;
  ASSERT_HRESULT_SUCCEEDED(Pipeline(signature.Get(), objects::kSampleTable,
                                    sizeof objects::kSampleTable, &pipeline));
  // As large as the texel data, 64 bytes, which gives each of the 16 texels one 32-bit word.
  ComPtr<ID3D12Resource> words =
      Buffer(D3D12_HEAP_TYPE_DEFAULT, texels.size(), D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ASSERT_TRUE(words);

  ID3D12DescriptorHeap* heaps[] = {heap.Get()};
  list_->SetDescriptorHeaps(1, heaps);
  list_->SetComputeRootSignature(signature.Get());
  list_->SetPipelineState(pipeline.Get());
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  list_->SetComputeRootDescriptorTable(0, gpu);
  list_->SetComputeRootUnorderedAccessView(1, words->GetGPUVirtualAddress());
  list_->Dispatch(1, 1, 1);
  // One comparison covers the order of the texels, the order of their channels and the way from
  // byte to UNORM float and back. ReadBuffer runs the list, so the upload copy, the dispatch and
  // the readback all happen inside this call.
  EXPECT_EQ(ReadBuffer(words.Get(), texels.size()), texels);
}

}  // namespace
