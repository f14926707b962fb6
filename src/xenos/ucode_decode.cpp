/*
 * Turns shader microcode that is already in host order into records and readable text. The fetch
 * decoder unpacks three dwords into a FetchInstruction, and the listing helpers format such
 * records, and those of the inline ALU decoder, into short fixed-size pieces that are joined into
 * lines. ShaderListing walks the control flow in program order and descends into each exec clause,
 * while AluOpcodesKnown takes a similar walk but only answers whether the ALU opcodes are defined.
 * Both rely on a program filled in beforehand by ParseUcodeProgram. Nothing here keeps state
 * between calls; the name tables are constant.
 */
#include "xenos/ucode_decode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quab2gpu {
namespace {

// Indexed by opcode.
const char* const kVectorOpNames[32] = {
    "add", "mul", "max", "min", "seq", "sgt", "sge", "sne", "frc", "trunc",
    "floor", "mad", "cndeq", "cndge", "cndgt", "dp4", "dp3", "dp2add", "cube", "max4",
    "setp_eq_push", "setp_ne_push", "setp_gt_push", "setp_ge_push", "kill_eq", "kill_gt",
    "kill_ge", "kill_ne", "dst", "maxa",
    "?30", "?31",
};

// Indexed by opcode. The leading "?" is more than decoration: AluOpcodesKnown tests that character
// to reject an opcode, so a name given to an entry here also makes the opcode count as known.
const char* const kScalarOpNames[64] = {
    "adds", "adds_prev", "muls", "muls_prev", "muls_prev2", "maxs", "mins", "seqs", "sgts", "sges",
    "snes", "frcs", "truncs", "floors", "exp", "logc", "log", "rcpc", "rcpf", "rcp",
    "rsqc", "rsqf", "rsq", "maxas", "maxasf", "subs", "subs_prev", "setp_eq", "setp_ne", "setp_gt",
    "setp_ge", "setp_inv", "setp_pop", "setp_clr", "setp_rstr", "kills_eq", "kills_gt", "kills_ge",
    "kills_ne", "kills_one",
    "sqrt", "?41", "mulsc0", "mulsc1", "addsc0", "addsc1", "subsc0", "subsc1", "sin", "cos",
    "retain_prev", "?51", "?52", "?53", "?54", "?55", "?56", "?57", "?58", "?59",
    "?60", "?61", "?62", "?63",
};

const char* const kCfKindNames[16] = {
    "nop", "exec", "exece", "cexec", "cexece", "cexec_pred", "cexece_pred", "loop_start",
    "loop_end", "ccall", "ret", "cjmp", "alloc", "cexec_pred_clean", "cexece_pred_clean",
    "vfetch_end",
};

const char* const kAllocKindNames[4] = {"none", "position", "interpolators", "memory"};

// Reads the low `bits` bits as two's complement. Flipping the sign bit and subtracting it again
// maps a 7-bit 0x7F to 0x3F - 0x40 = -1 and leaves 0x3F at 63. Bits above the field must be zero,
// so callers mask first.
int32_t SignExtend(uint32_t value, unsigned bits) {
  uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ sign) - sign);
}

// A line into a bounded buffer, then onto the listing.
__attribute__((format(gnu_printf, 2, 3)))
void AppendLine(std::string& text, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // vsnprintf returns the length the whole line needed, not what it stored, so a result of 256 or
  // more means the line was cut and only the 255 stored characters are appended. A negative result
  // is a formatting error and adds nothing.
  if (length <= 0) return;
  text.append(line, length < static_cast<int>(sizeof(line)) ? static_cast<size_t>(length)
                                                            : sizeof(line) - 1);
}

// Short texts of a line: registers, masks, operands.
struct Piece {
  char text[32];
};

// Mask 5 gives "x_z_". The zeroed piece supplies the terminator after the fourth character.
Piece WriteMaskText(uint32_t mask) {
  Piece piece{};
  for (int i = 0; i < 4; ++i) piece.text[i] = ((mask >> i) & 1) != 0 ? "xyzw"[i] : '_';
  return piece;
}

// Export numbers mean different things in the two shader types, so the tests run from the special
// registers to the ranges. In a vertex shader 62 and 63 must be caught before the last branch,
// which would otherwise print them as eM30 and eM31.
Piece DestinationText(bool pixel, uint32_t reg, bool exported) {
  Piece piece{};
  const size_t size = sizeof(piece.text);
  if (!exported)
    std::snprintf(piece.text, size, "r%u", reg);
  else if (pixel && reg == 61)
    std::snprintf(piece.text, size, "oDepth");
  else if (pixel)
    std::snprintf(piece.text, size, "oC%u", reg);
  else if (reg == 63)
    std::snprintf(piece.text, size, "oPts");
  else if (reg == 62)
    std::snprintf(piece.text, size, "oPos");
  else if (reg < 32)
    std::snprintf(piece.text, size, "o%u", reg);
  else
    std::snprintf(piece.text, size, "eM%u", reg - 32);
  return piece;
}

// The minus stands outside the bars because the absolute value is taken first, as in "-|c5.xyzw|".
Piece SourceText(const AluSource& source) {
  Piece piece{};
  const char* bar = source.absolute ? "|" : "";
  std::snprintf(piece.text, sizeof(piece.text), "%s%s%s%u.%c%c%c%c%s", source.negate ? "-" : "",
                bar, source.constant ? "c" : "r", source.index, "xyzw"[source.swizzle[0] & 3],
                "xyzw"[source.swizzle[1] & 3], "xyzw"[source.swizzle[2] & 3],
                "xyzw"[source.swizzle[3] & 3], bar);
  return piece;
}

// Three bits per result component, x lowest: 0x688 holds selectors 0, 1, 2, 3 and gives "xyzw".
Piece FetchSwizzleText(uint32_t swizzle) {
  Piece piece{};
  for (int i = 0; i < 4; ++i) piece.text[i] = "xyzw01?_"[(swizzle >> (3 * i)) & 7];
  return piece;
}

void ListFetch(std::string& text, const uint32_t* words) {
  FetchInstruction fetch;
  DecodeFetchInstruction(fetch, words);
  Piece swizzle = FetchSwizzleText(fetch.destSwizzle);
  // Every nonzero opcode shares the tfetch text, so the opcode number is printed to tell them
  // apart.
  if (fetch.opcode != 0) {
    AppendLine(text, "      tfetch%s r%u.%s, r%u, tf%u  (op %u)\n",
               fetch.dimension == 1 ? "2D" : "", fetch.destRegister, swizzle.text,
               fetch.sourceRegister, fetch.fetchConstant, fetch.opcode);
  } else {
    AppendLine(text, "      vfetch r%u.%s, r%u, vf%u  fmt %u stride %u offset %u%s%s\n",
               fetch.destRegister, swizzle.text, fetch.sourceRegister, fetch.fetchConstant,
               fetch.format, fetch.stride, fetch.offset, fetch.isSigned ? " signed" : "",
               fetch.mini ? " mini" : "");
  }
}

void ListAlu(std::string& text, const uint32_t* words, bool pixel) {
  AluInstruction alu;
  DecodeAluInstruction(alu, words);
  const char* prefix = !alu.predicated ? "" : alu.predicateCondition ? "(p) " : "(!p) ";
  Piece a = SourceText(alu.sources[kAluSourceA]);
  Piece b = SourceText(alu.sources[kAluSourceB]);
  Piece c = SourceText(alu.sources[kAluSourceC]);
  // Vector opcodes above 19 and scalar opcodes from 27 are listed even when they write nothing:
  // most of them set the predicate, kill the pixel or load the address register.
  if (alu.vectorWriteMask != 0 || alu.vectorOpcode > 19) {
    bool threeSources = alu.vectorOpcode >= 11 && alu.vectorOpcode <= 14;
    // The pieces returned by the two calls are temporaries that live until the end of this
    // statement, which is long enough for AppendLine to copy their text.
    AppendLine(text, "      %s%s %s.%s = %s, %s%s%s\n", prefix, VectorOpName(alu.vectorOpcode),
               DestinationText(pixel, alu.vectorDest, alu.exportData).text,
               WriteMaskText(alu.vectorWriteMask).text, a.text, b.text, threeSources ? ", " : "",
               threeSources ? c.text : "");
  }
  if (alu.scalarWriteMask != 0 || alu.scalarOpcode >= 27) {
    // An exporting instruction has one export register for both halves: with vectorDest 62 and a
    // scalar mask of w, the scalar half writes oPos.___w, and scalarDest is not used.
    uint32_t dest = alu.exportData ? alu.vectorDest : alu.scalarDest;
    AppendLine(text, "      %s+ %s %s.%s = %s\n", prefix, ScalarOpName(alu.scalarOpcode),
               DestinationText(pixel, dest, alu.exportData).text,
               WriteMaskText(alu.scalarWriteMask).text, c.text);
  }
}

}  // namespace

void DecodeFetchInstruction(FetchInstruction& out, const uint32_t* words) {
  // The reset matters because each branch below fills only the fields of its own kind; a reused
  // record would otherwise keep values from the previous instruction.
  out = FetchInstruction{};
  const uint32_t d0 = words[0], d1 = words[1], d2 = words[2];
  out.opcode = d0 & 0x1F;
  out.destRegister = (d0 >> 12) & 0x3F;
  out.sourceRegister = (d0 >> 5) & 0x3F;
  out.destSwizzle = d1 & 0xFFF;
  out.predicated = (d1 >> 31) & 1;
  out.predicateCondition = (d2 >> 31) & 1;
  if (out.opcode == 0) {
    // Three selectors per slot make one flat number: slot 5 with selector 1 is 16.
    out.fetchConstant = ((d0 >> 20) & 0x1F) * 3 + ((d0 >> 25) & 3);
    out.format = (d1 >> 16) & 0x3F;
    out.stride = d2 & 0xFF;
    out.offset = (d2 >> 8) & 0x7FFFFF;
    out.isSigned = (d1 >> 12) & 1;
    // The bit is stored inverted: set means the values are not normalized.
    out.normalized = ((d1 >> 13) & 1) == 0;
    out.mini = (d1 >> 30) & 1;
    out.expAdjust = SignExtend((d1 >> 24) & 0x3F, 6);
    out.roundIndex = (d1 >> 15) & 1;
    out.sourceSwizzle = d0 >> 30;
    out.useComputedLod = 1;
    out.filter = 3;
    return;
  }
  out.fetchConstant = (d0 >> 20) & 0x1F;
  // Six bits here, against two for a vertex fetch; they are the top of the dword, so the shift
  // needs no mask.
  out.sourceSwizzle = d0 >> 26;
  out.unnormalized = (d0 >> 25) & 1;
  out.dimension = (d2 >> 14) & 3;
  // Signed sixteenths: field 0x40 is -64 and gives -4.0, 0x3F gives 3.9375.
  out.lodBias = static_cast<float>(SignExtend((d2 >> 2) & 0x7F, 7)) / 16.0f;
  out.useComputedLod = (d1 >> 28) & 1;
  out.useRegisterLod = (d1 >> 29) & 1;
  out.filter = (d1 >> 12) & 3;
  // Signed half texels: field 0x1F is -1 and gives -0.5.
  out.texelOffsetX = static_cast<float>(SignExtend((d2 >> 16) & 0x1F, 5)) * 0.5f;
  out.texelOffsetY = static_cast<float>(SignExtend((d2 >> 21) & 0x1F, 5)) * 0.5f;
}

const char* VectorOpName(uint32_t opcode) { return kVectorOpNames[opcode & 31]; }
const char* ScalarOpName(uint32_t opcode) { return kScalarOpNames[opcode & 63]; }
const char* CfKindName(uint32_t kind) { return kCfKindNames[kind & 15]; }

bool AluOpcodesKnown(const UcodeProgram& program) {
  if (!program.endFound) return false;
  for (CfInstruction instruction : program.cf) {
    if (!CfIsExec(instruction)) continue;
    for (uint32_t k = 0; k < instruction.execCount(); ++k) {
      size_t first = 3 * (static_cast<size_t>(instruction.execAddress()) + k);
      // Comes before the fetch test, so a fetch past the end also fails the program. Address 10
      // with k = 2 starts at dword 36 and needs at least 39 dwords.
      if (first + 2 >= program.words.size()) return false;
      if (instruction.execIsFetch(k)) continue;
      AluInstruction alu;
      DecodeAluInstruction(alu, &program.words[first]);
      // Both opcodes are checked whatever the write masks say, so an undefined opcode fails the
      // program even if it writes nothing.
      if (VectorOpName(alu.vectorOpcode)[0] == '?' || ScalarOpName(alu.scalarOpcode)[0] == '?')
        return false;
    }
  }
  return true;
}

std::string ShaderListing(const UcodeProgram& program) {
  std::string text;
  const bool pixel = program.type != 0;
  AppendLine(text, "; %s shader, %zu dwords, %s\n", pixel ? "pixel" : "vertex",
             program.words.size(), program.endFound ? "ok" : "NO END FOUND");
  for (size_t b = 0; b < program.cf.size(); ++b) {
    CfInstruction instruction = program.cf[b];
    uint32_t kind = instruction.kind();
    // In this switch `continue` moves on to the next control-flow instruction, while `break`
    // leaves the switch and lists the clause below. Only exec kinds may break, since the other
    // kinds use the same low bits for other things, such as a jump target.
    switch (kind) {
      case kCfNop:
        continue;
      case kCfCondExec:
      case kCfCondExecEnd:
        AppendLine(text, "%2zu  %s b%u==%u  addr %u count %u\n", b, CfKindName(kind),
                   instruction.boolConstant(), instruction.condition(), instruction.execAddress(),
                   instruction.execCount());
        break;
      case kCfLoopStart:
      case kCfLoopEnd:
      case kCfCondCall:
      case kCfReturn:
      case kCfCondJump:
      case kCfVertexFetchEnd:
        // Four and eight hex digits show all 48 bits of the instruction.
        AppendLine(text, "%2zu  %s  (raw %04X%08X)\n", b, CfKindName(kind), instruction.high(),
                   instruction.low());
        continue;
      case kCfAlloc:
        AppendLine(text, "%2zu  alloc %s, %u\n", b, kAllocKindNames[instruction.allocKind()],
                   instruction.allocSize());
        continue;
      // The kinds left are the exec kinds without a boolean constant: 1, 2, 5, 6, 13 and 14.
      default:
        AppendLine(text, "%2zu  %s  addr %u count %u\n", b, CfKindName(kind),
                   instruction.execAddress(), instruction.execCount());
        break;
    }
    for (uint32_t k = 0; k < instruction.execCount(); ++k) {
      size_t first = 3 * (static_cast<size_t>(instruction.execAddress()) + k);
      // Later instructions of the clause lie at higher addresses, so one message stands for the
      // rest of it and the listing goes on with the next control-flow instruction.
      if (first + 3 > program.words.size()) {
        AppendLine(text, "      <out of range>\n");
        break;
      }
      if (instruction.execIsFetch(k))
        ListFetch(text, &program.words[first]);
      else
        ListAlu(text, &program.words[first], pixel);
    }
  }
  return text;
}

}  // namespace quab2gpu
