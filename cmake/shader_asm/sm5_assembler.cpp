// The token layouts follow the published shader-model 4/5 tokenized program format: an opcode
// token (type in bits 0-10, controls in 11-23, length in 24-30, extended bit 31), operand tokens
// (component count 0-1, selection mode 2-3, mask or swizzle 4-11, type 12-19, index dimension
// 20-21, index representations from bit 22 in threes, extended bit 31) and their index dwords.
#include "sm5_assembler.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace quab2gpu::sm5asm {
namespace {

// ---- Checksum -------------------------------------------------------------------------------

struct Md5 {
  // The standard MD5 starting state. Block folds 64 bytes at a time into these four words, so one
  // Md5 object belongs to one message and a new message needs a new object.
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  // The shift must stay between 1 and 31, since shifting a 32-bit value by 32 is undefined. The
  // amounts in kShift run from 4 to 23.
  static uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  // Mixes exactly 64 bytes at p into the state. It knows nothing of padding or message length,
  // which ContainerChecksum has to arrange before calling.
  void Block(const uint8_t* p) {
    static const uint32_t kSine[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23},
                                     {6, 10, 15, 21}};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
             uint32_t{p[4 * i + 3]} << 24;
    // Work on copies, because the old state is still needed at the end, where the result is added
    // onto it.
    uint32_t A = a, B = b, C = c, D = d;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      const int round = i / 16;
      if (round == 0) {
        f = (B & C) | (~B & D);
        g = i;
      } else if (round == 1) {
        f = (D & B) | (~D & C);
        // Each round visits the sixteen words in a different order. Here i = 16 gives 81 & 15 = 1
        // and i = 17 gives 86 & 15 = 6.
        g = (5 * i + 1) & 15;
      } else if (round == 2) {
        f = B ^ C ^ D;
        g = (3 * i + 5) & 15;
      } else {
        f = C ^ (B | ~D);
        g = (7 * i) & 15;
      }
      // The sums rely on unsigned wrap-around. For i = 17 the shift comes from kShift[1][1], which
      // is 9. The value has to be computed before the four variables move along, as it reads all
      // of them.
      const uint32_t next = B + Rotl(A + f + kSine[i] + m[g], kShift[round][i & 3]);
      A = D;
      D = C;
      C = B;
      B = next;
    }
    a += A;
    b += B;
    c += C;
    d += D;
  }
};

// Writes the low byte first whatever the host's byte order, and needs no alignment of p.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The inverse of Put32. Widening each byte to uint32_t before the shift keeps a top byte of 0x80
// or more from being shifted into the sign bit of an int.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// ---- Token constants ------------------------------------------------------------------------

enum OperandType : uint32_t {
  kTemp = 0,
  kInput = 1,
  kOutput = 2,
  kImmediate32 = 4,
  kSampler = 6,
  kResource = 7,
  kConstantBuffer = 8,
  kNull = 13,
  kUav = 30,
  kThreadId = 32,
  kThreadGroupId = 33,
  kThreadIdInGroup = 34,
  kThreadIdInGroupFlattened = 36,
};

// Instruction ORs these two into the opcode word. Both lie in the control bits, clear of the
// opcode below and of the length that Emit adds above.
constexpr uint32_t kSaturateBit = 1u << 13;
constexpr uint32_t kTestNonZeroBit = 1u << 18;

// Operand roles in an instruction's pattern.
enum class Role { kDest, kSource };

// One row of the table that drives Instruction. A new instruction with ordinary operands needs
// just a row; one that stores to a UAV also needs its opcode in the checks there.
struct InstructionInfo {
  const char* name;
  uint32_t opcode;
  // The length of the pattern is the operand count that Instruction enforces. A second letter d
  // also permits null as a destination, as in "ddss" for udiv.
  const char* pattern;  // one letter an operand: d destination, s source
  bool saturate;        // takes _sat
  // Such an instruction must carry one of the two suffixes, and a one-letter source suffix is then
  // encoded as a single component instead of a replicated swizzle.
  bool test;            // takes _z / _nz
  int block;            // 0 none, 1 if, 2 else, 3 endif, 4 loop, 5 endloop, 6 in-loop only
};

// Every instruction here was read back through Wine's disassembler; umad (82) is left out as
// the one Wine's version here does not read.
const InstructionInfo kInstructions[] = {
    {"add", 0, "dss", true, false, 0},
    {"and", 1, "dss", false, false, 0},
    {"break", 2, "", false, false, 6},
    {"breakc", 3, "s", false, true, 6},
    {"continue", 7, "", false, false, 6},
    {"continuec", 8, "s", false, true, 6},
    {"deriv_rtx", 11, "ds", true, false, 0},
    {"deriv_rty", 12, "ds", true, false, 0},
    {"discard", 13, "s", false, true, 0},
    {"div", 14, "dss", true, false, 0},
    {"dp2", 15, "dss", true, false, 0},
    {"dp3", 16, "dss", true, false, 0},
    {"dp4", 17, "dss", true, false, 0},
    {"else", 18, "", false, false, 2},
    {"endif", 21, "", false, false, 3},
    {"endloop", 22, "", false, false, 5},
    {"eq", 24, "dss", false, false, 0},
    {"exp", 25, "ds", true, false, 0},
    {"frc", 26, "ds", true, false, 0},
    {"ftoi", 27, "ds", false, false, 0},
    {"ftou", 28, "ds", false, false, 0},
    {"ge", 29, "dss", false, false, 0},
    {"iadd", 30, "dss", false, false, 0},
    {"if", 31, "s", false, true, 1},
    {"ieq", 32, "dss", false, false, 0},
    {"ige", 33, "dss", false, false, 0},
    {"ilt", 34, "dss", false, false, 0},
    {"imad", 35, "dsss", false, false, 0},
    {"imax", 36, "dss", false, false, 0},
    {"imin", 37, "dss", false, false, 0},
    {"imul", 38, "ddss", false, false, 0},
    {"ine", 39, "dss", false, false, 0},
    {"ineg", 40, "ds", false, false, 0},
    {"ishl", 41, "dss", false, false, 0},
    {"ishr", 42, "dss", false, false, 0},
    {"itof", 43, "ds", false, false, 0},
    {"ld", 45, "dss", false, false, 0},
    {"log", 47, "ds", true, false, 0},
    {"loop", 48, "", false, false, 4},
    {"lt", 49, "dss", false, false, 0},
    {"mad", 50, "dsss", true, false, 0},
    {"min", 51, "dss", true, false, 0},
    {"max", 52, "dss", true, false, 0},
    {"mov", 54, "ds", true, false, 0},
    {"movc", 55, "dsss", true, false, 0},
    {"mul", 56, "dss", true, false, 0},
    {"ne", 57, "dss", false, false, 0},
    {"nop", 58, "", false, false, 0},
    {"not", 59, "ds", false, false, 0},
    {"or", 60, "dss", false, false, 0},
    {"ret", 62, "", false, false, 0},
    {"retc", 63, "s", false, true, 0},
    {"round_ne", 64, "ds", true, false, 0},
    {"round_ni", 65, "ds", true, false, 0},
    {"round_pi", 66, "ds", true, false, 0},
    {"round_z", 67, "ds", true, false, 0},
    {"rsq", 68, "ds", true, false, 0},
    {"sample", 69, "dsss", false, false, 0},
    {"sample_l", 72, "dssss", false, false, 0},
    {"sqrt", 75, "ds", true, false, 0},
    {"sincos", 77, "dds", true, false, 0},
    {"udiv", 78, "ddss", false, false, 0},
    {"ult", 79, "dss", false, false, 0},
    {"uge", 80, "dss", false, false, 0},
    {"umul", 81, "ddss", false, false, 0},
    {"umax", 83, "dss", false, false, 0},
    {"umin", 84, "dss", false, false, 0},
    {"ushr", 85, "dss", false, false, 0},
    {"utof", 86, "ds", false, false, 0},
    {"xor", 87, "dss", false, false, 0},
    {"gather4", 109, "dsss", false, false, 0},
    {"rcp", 129, "ds", true, false, 0},
    {"f32tof16", 130, "ds", false, false, 0},
    {"f16tof32", 131, "ds", false, false, 0},
    {"countbits", 134, "ds", false, false, 0},
    {"firstbit_hi", 135, "ds", false, false, 0},
    {"firstbit_lo", 136, "ds", false, false, 0},
    {"ubfe", 138, "dsss", false, false, 0},
    {"ibfe", 139, "dsss", false, false, 0},
    {"bfi", 140, "dssss", false, false, 0},
    {"bfrev", 141, "ds", false, false, 0},
    {"ld_uav_typed", 163, "dss", false, false, 0},
    {"store_uav_typed", 164, "dss", false, false, 0},
    {"ld_raw", 165, "dss", false, false, 0},
    {"store_raw", 166, "dss", false, false, 0},
};

// One index of an operand. When relative is set the immediate is an added offset: cb0[r1.x + 4]
// has immediate 4, relativeRegister 1 and relativeComponent 0.
struct Index {
  uint32_t immediate = 0;
  bool relative = false;
  uint32_t relativeRegister = 0;  // a temp
  uint32_t relativeComponent = 0;
};

// The parsed form of one operand, filled by ParseOperand and turned into words by EncodeOperand.
// It has to start from its defaults, since the parser appends immediates and leaves some fields
// alone.
struct Operand {
  uint32_t type = 0;
  int components = 4;        // 0, 1 or 4
  uint32_t selection = 0;    // 0 mask, 1 swizzle, 2 select one
  // How to read this depends on selection: a mask .xz is 0x5, the swizzle .xyzw is 0xe4, and the
  // single component z is 2.
  uint32_t bits = 0xf;       // mask, swizzle or component
  std::vector<Index> indices;
  uint32_t modifier = 0;     // 0 none, 1 negate, 2 abs, 3 negated abs
  std::vector<uint32_t> immediates;
};

// Appends the operand token, then the modifier token if there is one, then the indices, then the
// immediates. A reader walks the words in this order, so it cannot be changed freely.
void EncodeOperand(const Operand& op, std::vector<uint32_t>* out) {
  const uint32_t componentCode = op.components == 0 ? 0 : op.components == 1 ? 1 : 2;
  // As a destination, r2.xy becomes 2 | 3 << 4 | 0 << 12 | 1 << 20 = 0x00100032, followed by the
  // register number 2.
  uint32_t token = componentCode | op.type << 12 | uint32_t(op.indices.size()) << 20;
  // Selection and bits mean something for four components alone, so they are left out for scalar
  // immediates, samplers and null.
  if (op.components == 4) token |= op.selection << 2 | op.bits << 4;
  // Representation 0 is a plain number, 2 a register, and 3 a number plus a register. For cb0[r1.x
  // + 4] the second index has i = 1 and puts 3 at bit 25.
  for (size_t i = 0; i < op.indices.size(); ++i)
    token |= (op.indices[i].relative ? (op.indices[i].immediate ? 3u : 2u) : 0u) << (22 + 3 * i);
  if (op.modifier) token |= 1u << 31;
  out->push_back(token);
  // The extra token announced by bit 31. Its low bit marks a modifier, so negate gives 0x41, abs
  // 0x81 and negated abs 0xc1.
  if (op.modifier) out->push_back(1u | op.modifier << 6);
  for (const Index& index : op.indices) {
    // This test must agree with the representation chosen above. A zero offset beside a register
    // is dropped, so cb0[r1.x + 0] encodes the same as cb0[r1.x]; a nonzero offset goes before the
    // register.
    if (!index.relative || index.immediate) out->push_back(index.immediate);
    if (index.relative) {
      // The register the index adds: a temp's single component.
      out->push_back(1u | 2u << 2 | index.relativeComponent << 4 | kTemp << 12 | 1u << 20);
      out->push_back(index.relativeRegister);
    }
  }
  for (uint32_t v : op.immediates) out->push_back(v);
}

// ---- Text helpers ---------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The result points into the caller's text and lives no longer than that text does.
  return s;
}

// Splits at top-level commas (not inside parentheses or brackets).
std::vector<std::string_view> SplitOperands(std::string_view s) {
  std::vector<std::string_view> parts;
  // The depth keeps l(1, 2, 3, 4) and cb0[r1.x] whole although the former holds commas.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[') ++depth;
    if (s[i] == ')' || s[i] == ']') --depth;
    if (s[i] == ',' && depth == 0) {
      parts.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so "r0," yields two parts and the empty one can be
  // reported as a missing operand.
  parts.push_back(Trim(s.substr(start)));
  // Blank text means no operands at all, which is what the empty pattern of ret or loop expects.
  if (parts.size() == 1 && parts[0].empty()) parts.clear();
  return parts;
}

std::optional<uint32_t> ParseUnsigned(std::string_view s) {
  s = Trim(s);
  // The longest 32-bit values, such as 0xffffffff, take 10 characters. The cap also means that
  // strtoull cannot overflow on what is passed to it.
  if (s.empty() || s.size() > 12) return std::nullopt;
  const std::string text(s);
  // strtoull would take a sign and turn -1 into a huge number, so everything but hex digits and
  // the x of a prefix is refused first.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != 'x' && c != 'X') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // The character check lets "12ab" through. strtoull stops at the a, and the leftover text makes
  // the parse fail here.
  if (errno || *end || value > 0xffffffffull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// An immediate's 32 bits: hex or decimal integers as such, numbers with a point or exponent
// (or inf / nan) as floats.
std::optional<uint32_t> ParseImmediate(std::string_view s, std::string* why) {
  // On failure the reason goes to *why and the result is empty; on success *why is left untouched.
  s = Trim(s);
  const std::string text(s);
  if (text.empty()) {
    *why = "empty immediate";
    return std::nullopt;
  }
  // Hex has to be recognised before floats, because a value like 0x1e contains the letter e and
  // would otherwise be read as an exponent form.
  const bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
  const bool isFloat = !hex && (text.find_first_of(".eE") != std::string::npos ||
                                text.find("inf") != std::string::npos ||
                                text.find("nan") != std::string::npos);
  char* end = nullptr;
  errno = 0;
  if (isFloat) {
    const float f = std::strtof(text.c_str(), &end);
    // Overflow such as 1e40 is refused, yet a written inf passes, since strtof does not report a
    // range error for it. A value too small for a float is kept as whatever strtof rounds it to.
    if (*end || end == text.c_str() || (errno == ERANGE && std::isinf(f))) {
      *why = "bad float immediate '" + text + "'";
      return std::nullopt;
    }
    uint32_t bits;
    // Copies the bit pattern without converting the value, so 1.0 becomes 0x3f800000.
    std::memcpy(&bits, &f, 4);
    return bits;
  }
  const bool negative = text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  const char* start = digits.c_str();
  // With one minus already removed, requiring a digit here rejects a second sign or a blank, both
  // of which strtoull would accept.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
    *why = "bad immediate '" + text + "'";
    return std::nullopt;
  }
  const unsigned long long value = std::strtoull(start, &end, 0);
  if (*end || errno) {
    *why = "bad immediate '" + text + "'";
    return std::nullopt;
  }
  // The two ranges differ: a negative number may go down to -2147483648, while a positive one may
  // use all 32 bits up to 4294967295.
  if (negative ? value > 0x80000000ull : value > 0xffffffffull) {
    *why = "immediate '" + text + "' does not fit in 32 bits";
    return std::nullopt;
  }
  // Negation modulo 2^32 gives the two's complement form, so -1 becomes 0xffffffff and -2147483648
  // becomes 0x80000000.
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value))
                  : static_cast<uint32_t>(value);
}

// The result serves both as a bit position in a write mask and as a two-bit swizzle field. Colour
// and position letters may be mixed, and -1 means neither.
int ComponentOf(char c) {
  switch (c) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
  }
}

// ---- The assembler --------------------------------------------------------------------------

struct Declared {
  // Declaration fills these fields and the operand parser checks against them, so a register has
  // to be declared before it is used. This flag is kept apart from the count because dcl_temps 0
  // is accepted too.
  bool temps = false;
  uint32_t tempCount = 0;
  bool cbDeclared[16] = {};
  uint32_t cbSize[16] = {};
  bool sampler[16] = {};
  bool resource[128] = {};
  bool uav[64] = {};
  bool input[64] = {};
  bool output[8] = {};
  // The position in this array is the position in kInputs in Declaration and in kThread in
  // ParseOperand, so these two tables must keep the same order.
  bool threadInput[4] = {};  // thread id, group id, id in group, flattened
  bool threadGroup = false;
  bool globalFlags = false;
};

class Assembler {
 public:
  // Feeds the text line by line to Statement and stops at the first failure. Nothing resets the
  // members, so one Assembler serves one run.
  AssembleResult Run(std::string_view text) {
    AssembleResult result;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without a line break still counts. A carriage return before the break is
      // removed by Trim.
      if (end == std::string_view::npos) end = text.size();
      std::string_view statement = text.substr(pos, end - pos);
      ++line;
      pos = end + 1;
      const size_t comment = statement.find("//");
      if (comment != std::string_view::npos) statement = statement.substr(0, comment);
      statement = Trim(statement);
      if (!statement.empty()) {
        // Lines are numbered from 1, blank ones included, but line_ moves just for lines with a
        // statement. Block stores it as the place where a block was opened.
        line_ = line;
        if (!Statement(statement)) return Fail(std::move(result));
      }
    }
    // Failures found by Finish are reported at the last line, unless Finish moves line_ back to an
    // unclosed block.
    line_ = line;
    if (!Finish()) return Fail(std::move(result));
    // Word 1 is the length of the whole program in dwords, counting the two header words. Finish
    // has already refused an empty program, so the word exists.
    tokens_[1] = static_cast<uint32_t>(tokens_.size());
    result.tokens = tokens_;
    result.container = BuildContainer(tokens_);
    return result;
  }

 private:
  // Clears the outputs so that a failed run hands back no partial program, just the line and the
  // message.
  AssembleResult Fail(AssembleResult result) {
    result.container.clear();
    result.tokens.clear();
    result.errorLine = line_;
    result.error = error_;
    return result;
  }

  // Keeps the first message, which is the most precise one when a caller adds its own. Returning
  // false lets a parser report and leave with one return statement.
  bool Error(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Sorts a statement into one of three kinds: the version header, a declaration or an
  // instruction. An empty tokens_ means that the header has not been seen yet.
  bool Statement(std::string_view statement) {
    // The name ends at a blank, or at the return types' parenthesis, which the disassembler
    // writes without a blank before it.
    size_t split = 0;
    while (split < statement.size() &&
           !std::isspace(static_cast<unsigned char>(statement[split])) && statement[split] != '(')
      ++split;
    std::string name(statement.substr(0, split));
    if (name == "dcl_constantBuffer") name = "dcl_constantbuffer";
    // "dcl_uav_typed" is 13 characters long, so dcl_uav_typedtexture2d becomes
    // dcl_uav_typed_texture2d and Declaration has one spelling to handle.
    if (name.rfind("dcl_uav_typed", 0) == 0 && name.size() > 13 && name[13] != '_')
      name.insert(13, "_");
    const std::string_view rest = Trim(statement.substr(split));
    if (tokens_.empty()) {
      if (name == "cs_5_0" && rest.empty()) {
        compute_ = true;
        // The first word holds the program type in its upper half and version 5.0 below,
        // 0x00050050 here and 0x00000050 for a pixel shader. The zero is a placeholder for the
        // length, which Run fills in at the end.
        tokens_ = {5u << 16 | 5u << 4 | 0u, 0};
        return true;
      }
      if (name == "ps_5_0" && rest.empty()) {
        tokens_ = {0u << 16 | 5u << 4 | 0u, 0};
        return true;
      }
      return Error("the program must begin with cs_5_0 or ps_5_0, not '" + name + "'");
    }
    if (name.rfind("dcl_", 0) == 0) {
      // Declarations must all come before the first instruction, and any instruction already
      // counted closes that section.
      if (instructions_)
        return Error("declaration '" + name + "' after the first instruction");
      return Declaration(name, rest);
    }
    ++instructions_;
    return Instruction(name, rest);
  }

  // ---- Declarations ----

  bool RegisterNumber(std::string_view text, char prefix, uint32_t limit, uint32_t* number) {
    // Accepts the prefix letter and decimal digits, with limit exclusive: for limit 16, s15 passes
    // and s16 fails. The output is written just on success.
    text = Trim(text);
    if (text.size() < 2 || text[0] != prefix)
      return Error(std::string("expected a register ") + prefix + "N, not '" + std::string(text) +
                   "'");
    // ParseUnsigned alone would also take hex, so r0x1 has to be stopped here.
    for (char c : text.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return Error("bad register '" + std::string(text) + "'");
    const auto n = ParseUnsigned(text.substr(1));
    if (!n) return Error("bad register '" + std::string(text) + "'");
    if (*n >= limit)
      return Error("register '" + std::string(text) + "' past the last one (" +
                   std::to_string(limit - 1) + ")");
    *number = *n;
    return true;
  }

  // Packs four type names into one word, four bits each with the first component lowest. It
  // returns nothing after recording an error, so the caller simply returns false.
  std::optional<uint32_t> ReturnType(std::string_view text) {
    text = Trim(text);
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
      Error("expected the return types, as in (float,float,float,float)");
      return std::nullopt;
    }
    const auto parts = SplitOperands(text.substr(1, text.size() - 2));
    if (parts.size() != 4) {
      Error("the return type names four components");
      return std::nullopt;
    }
    uint32_t token = 0;
    static const char* kNames[] = {"", "unorm", "snorm", "sint", "uint", "float", "mixed"};
    for (size_t i = 0; i < 4; ++i) {
      uint32_t code = 0;
      // The code is the position in kNames. Starting at 1 skips the empty name, so an empty part
      // stays 0 and is refused. Four times float gives 0x5555.
      for (uint32_t k = 1; k < 7; ++k)
        if (parts[i] == kNames[k]) code = k;
      if (!code) {
        Error("unknown return type '" + std::string(parts[i]) + "'");
        return std::nullopt;
      }
      token |= code << (4 * i);
    }
    return token;
  }

  // Returns 0 for an unknown name, which no listed dimension uses, and the caller reports the
  // whole declaration as unknown.
  static uint32_t Dimension(std::string_view name) {
    static const std::pair<const char*, uint32_t> kDims[] = {
        {"buffer", 1},       {"texture1d", 2},      {"texture2d", 3},
        {"texture3d", 5},    {"texturecube", 6},    {"texture1darray", 7},
        {"texture2darray", 8}, {"texturecubearray", 10}};
    for (const auto& [n, d] : kDims)
      if (name == n) return d;
    return 0;
  }

  // Every branch follows the same path: check the text, note the register in declared_ for later
  // operand checks, and emit the words.
  bool Declaration(const std::string& name, std::string_view rest) {
    if (name == "dcl_globalFlags" || name == "dcl_global_flags") {
      if (declared_.globalFlags) return Error("dcl_globalFlags given twice");
      declared_.globalFlags = true;
      uint32_t flags = 0;
      size_t start = 0;
      const std::string text(rest);
      // The <= gives an empty piece after a trailing bar its own turn, so "a |" is refused. It
      // also refuses a declaration with no flag at all.
      while (start <= text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        const std::string_view flag = Trim(std::string_view(text).substr(start, bar - start));
        static const std::pair<const char*, uint32_t> kFlags[] = {
            {"refactoringAllowed", 1u << 11},
            {"enableDoublePrecisionFloatOps", 1u << 12},
            {"forceEarlyDepthStencil", 1u << 13},
            {"enableRawAndStructuredBuffers", 1u << 14},
            {"skipOptimization", 1u << 15},
            {"enableMinimumPrecision", 1u << 16}};
        uint32_t bit = 0;
        for (const auto& [n, b] : kFlags)
          if (flag == n) bit = b;
        if (!bit) return Error("unknown global flag '" + std::string(flag) + "'");
        flags |= bit;
        start = bar + 1;
      }
      // The flag bits 11 to 16 do not meet opcode 106. With refactoringAllowed alone the word is
      // 0x86a before Emit adds the length.
      return Emit({106u | flags});
    }
    if (name == "dcl_temps") {
      const auto n = ParseUnsigned(rest);
      // The count may be 4096, which makes r4095 the highest register and matches the exclusive
      // limit used when temps are parsed.
      if (!n || *n > 4096) return Error("dcl_temps takes a count up to 4096");
      if (declared_.temps) return Error("dcl_temps given twice");
      declared_.temps = true;
      declared_.tempCount = *n;
      return Emit({104u, *n});
    }
    if (name == "dcl_thread_group") {
      if (!compute_) return Error("dcl_thread_group belongs to compute shaders");
      const auto parts = SplitOperands(rest);
      uint32_t size[3];
      if (parts.size() != 3) return Error("dcl_thread_group takes three sizes");
      for (int i = 0; i < 3; ++i) {
        const auto n = ParseUnsigned(parts[i]);
        if (!n || *n == 0) return Error("bad thread group size '" + std::string(parts[i]) + "'");
        size[i] = *n;
      }
      // The sizes must pass one by one and as a product: 64 x 64 x 1 respects the limits for each
      // axis but is refused for its 4096 threads.
      if (size[0] > 1024 || size[1] > 1024 || size[2] > 64 ||
          uint64_t{size[0]} * size[1] * size[2] > 1024)
        return Error("thread group larger than 1024 x 1024 x 64 or 1024 threads");
      if (declared_.threadGroup) return Error("dcl_thread_group given twice");
      declared_.threadGroup = true;
      return Emit({155u, size[0], size[1], size[2]});
    }
    if (name == "dcl_constantbuffer") {
      const auto parts = SplitOperands(rest);
      if (parts.size() != 2) return Error("dcl_constantbuffer takes cbN[size], and an access");
      uint32_t access;
      if (parts[1] == "immediateIndexed") access = 0;
      else if (parts[1] == "dynamicIndexed") access = 1;
      else return Error("unknown constant-buffer access '" + std::string(parts[1]) + "'");
      const std::string_view cb = parts[0];
      const size_t open = cb.find('[');
      // The prefix test comes first, so an empty operand is refused before back() is called. It
      // also guarantees that the bracket is at position 2 or later for the lengths taken below.
      if (cb.substr(0, 2) != "cb" || open == std::string_view::npos || cb.back() != ']')
        return Error("expected cbN[size], not '" + std::string(cb) + "'");
      const auto reg = ParseUnsigned(cb.substr(2, open - 2));
      const auto size = ParseUnsigned(cb.substr(open + 1, cb.size() - open - 2));
      if (!reg || *reg >= 14) return Error("constant buffer register past cb13");
      if (!size || *size == 0 || *size > 4096) return Error("constant buffer size 1 to 4096");
      if (declared_.cbDeclared[*reg]) return Error("cb" + std::to_string(*reg) + " declared twice");
      declared_.cbDeclared[*reg] = true;
      declared_.cbSize[*reg] = *size;
      // cb0[4] with immediateIndexed gives 0x04000059, 0x00208e46, 0, 4. The operand has the full
      // xyzw swizzle and two indices, the second being the declared size instead of an element.
      return Emit({89u | access << 11, 2u | 1u << 2 | 0xe4u << 4 | kConstantBuffer << 12 | 2u << 20,
                   *reg, *size});
    }
    if (name == "dcl_sampler") {
      const auto parts = SplitOperands(rest);
      if (parts.empty() || parts.size() > 2) return Error("dcl_sampler takes sN[, mode]");
      uint32_t mode;
      if (parts.size() == 1 || parts[1] == "mode_default") mode = 0;
      else if (parts[1] == "mode_comparison") mode = 1;
      else return Error("unknown sampler mode '" + std::string(parts[1]) + "'");
      uint32_t reg;
      if (!RegisterNumber(parts[0], 's', 16, &reg)) return false;
      if (declared_.sampler[reg]) return Error("s" + std::to_string(reg) + " declared twice");
      declared_.sampler[reg] = true;
      return Emit({90u | mode << 11, kSampler << 12 | 1u << 20, reg});
    }
    // The typed UAV and typed resource forms share one syntax and differ in register letter,
    // opcode and prefix length, 14 against 13. The raw resource is kept out since it names no
    // return types.
    const bool typedUav = name.rfind("dcl_uav_typed_", 0) == 0;
    if ((name.rfind("dcl_resource_", 0) == 0 && name != "dcl_resource_raw") || typedUav) {
      const uint32_t dim = Dimension(name.substr(typedUav ? 14 : 13));
      if (!dim) return Error("unknown declaration '" + name + "'");
      // The types end at the first closing parenthesis and the register follows, as in
      // "(float,float,float,float) t0".
      const size_t close = rest.find(')');
      if (close == std::string_view::npos) return Error("expected the return types, as in (float,float,float,float)");
      const auto type = ReturnType(rest.substr(0, close + 1));
      if (!type) return false;
      uint32_t reg;
      if (typedUav) {
        if (!RegisterNumber(rest.substr(close + 1), 'u', 64, &reg)) return false;
        if (declared_.uav[reg]) return Error("u" + std::to_string(reg) + " declared twice");
        declared_.uav[reg] = true;
        return Emit({156u | dim << 11, kUav << 12 | 1u << 20, reg, *type});
      }
      if (!RegisterNumber(rest.substr(close + 1), 't', 128, &reg)) return false;
      if (declared_.resource[reg]) return Error("t" + std::to_string(reg) + " declared twice");
      declared_.resource[reg] = true;
      return Emit({88u | dim << 11, kResource << 12 | 1u << 20, reg, *type});
    }
    if (name == "dcl_resource_raw") {
      uint32_t reg;
      if (!RegisterNumber(rest, 't', 128, &reg)) return false;
      if (declared_.resource[reg]) return Error("t" + std::to_string(reg) + " declared twice");
      declared_.resource[reg] = true;
      return Emit({161u, kResource << 12 | 1u << 20, reg});
    }
    if (name == "dcl_uav_raw") {
      uint32_t reg;
      if (!RegisterNumber(rest, 'u', 64, &reg)) return false;
      if (declared_.uav[reg]) return Error("u" + std::to_string(reg) + " declared twice");
      declared_.uav[reg] = true;
      return Emit({157u, kUav << 12 | 1u << 20, reg});
    }
    if (name == "dcl_input") {
      static const std::pair<const char*, uint32_t> kInputs[] = {
          {"vThreadID", kThreadId},
          {"vThreadGroupID", kThreadGroupId},
          {"vThreadIDInGroup", kThreadIdInGroup},
          {"vThreadIDInGroupFlattened", kThreadIdInGroupFlattened}};
      const size_t dot = rest.find('.');
      const std::string_view reg = rest.substr(0, dot);
      for (int i = 0; i < 4; ++i) {
        // The whole name is compared, so vThreadID is not mistaken for the start of
        // vThreadIDInGroup.
        if (reg != kInputs[i].first) continue;
        if (!compute_) return Error("'" + std::string(reg) + "' belongs to compute shaders");
        if (declared_.threadInput[i]) return Error(std::string(reg) + " declared twice");
        declared_.threadInput[i] = true;
        if (kInputs[i].second == kThreadIdInGroupFlattened) {
          if (dot != std::string_view::npos) return Error("vThreadIDInGroupFlattened has one component");
          return Emit({95u, 1u | kThreadIdInGroupFlattened << 12});
        }
        // Without a suffix all three components are declared. A mask that includes w is refused
        // below.
        uint32_t mask = 0x7;
        if (dot != std::string_view::npos && !Mask(rest.substr(dot + 1), &mask)) return false;
        if (mask & 0x8) return Error("thread ids have three components");
        // These inputs have no register number, so the token announces no index and nothing
        // follows it. vThreadID.xyz gives 0x00020072.
        return Emit({95u, 2u | mask << 4 | kInputs[i].second << 12});
      }
      return Error("unknown input '" + std::string(rest) + "'");
    }
    if (name == "dcl_input_ps" || name == "dcl_input_ps_siv") {
      if (compute_) return Error(name + " belongs to pixel shaders");
      // dcl_input_ps <interpolation> vN.mask [, position]
      const auto parts = SplitOperands(rest);
      const bool siv = name == "dcl_input_ps_siv";
      if (parts.size() != (siv ? 2u : 1u)) return Error(name + ": wrong number of operands");
      std::string_view first = parts[0];
      // The mode may be several words, so the last blank is the divider: "linear centroid v1.xy"
      // splits into "linear centroid" and "v1.xy".
      const size_t v = first.rfind(' ');
      if (v == std::string_view::npos) return Error(name + " takes an interpolation mode");
      const std::string_view mode = Trim(first.substr(0, v));
      static const std::pair<const char*, uint32_t> kModes[] = {
          {"constant", 1}, {"linear", 2}, {"linear centroid", 3}, {"linear noperspective", 4},
          {"linear noperspective centroid", 5}};
      uint32_t modeCode = 0;
      for (const auto& [n, c] : kModes)
        if (mode == n) modeCode = c;
      if (!modeCode) return Error("unknown interpolation '" + std::string(mode) + "'");
      const std::string_view operand = Trim(first.substr(v));
      const size_t dot = operand.find('.');
      uint32_t reg, mask = 0xf;
      if (!RegisterNumber(operand.substr(0, dot), 'v', 32, &reg)) return false;
      if (dot != std::string_view::npos && !Mask(operand.substr(dot + 1), &mask)) return false;
      // There is no check for repeats here, so v1.xy and v1.zw may be declared in separate
      // statements, each with its own mode.
      declared_.input[reg] = true;
      std::vector<uint32_t> words = {(siv ? 100u : 98u) | modeCode << 11,
                                     2u | mask << 4 | kInput << 12 | 1u << 20, reg};
      if (siv) {
        if (parts[1] != "position") return Error("only the position system value is known");
        // The system value form ends with one more word naming the value, and 1 stands for
        // position.
        words.push_back(1);
      }
      return Emit(words);
    }
    if (name == "dcl_output") {
      if (compute_) return Error("dcl_output belongs to pixel shaders");
      const size_t dot = rest.find('.');
      uint32_t reg, mask = 0xf;
      if (!RegisterNumber(rest.substr(0, dot), 'o', 8, &reg)) return false;
      if (dot != std::string_view::npos && !Mask(rest.substr(dot + 1), &mask)) return false;
      declared_.output[reg] = true;
      return Emit({101u, 2u | mask << 4 | kOutput << 12 | 1u << 20, reg});
    }
    return Error("unknown declaration '" + name + "'");
  }

  // Appends one statement: the first word gets its length in dwords.
  bool Emit(std::vector<uint32_t> words) {
    // The length field has seven bits, so 127 is the most it can hold and a longer statement would
    // spill into bit 31.
    if (words.size() > 127) return Error("instruction longer than 127 dwords");
    // The length is ORed in, so the first word must arrive with those bits clear. The vector is
    // passed by value, and the caller's copy stays unchanged.
    words[0] |= static_cast<uint32_t>(words.size()) << 24;
    tokens_.insert(tokens_.end(), words.begin(), words.end());
    return true;
  }

  // ---- Operands ----

  bool Mask(std::string_view text, uint32_t* mask) {
    *mask = 0;
    int last = -1;
    if (text.empty() || text.size() > 4) return Error("bad write mask '." + std::string(text) + "'");
    for (char c : text) {
      const int k = ComponentOf(c);
      // Requiring each component to come after the last one rejects both .yx and .xx. A valid .xz
      // gives 0x5.
      if (k < 0 || k <= last)
        return Error("bad write mask '." + std::string(text) + "': components x, y, z, w in order");
      last = k;
      *mask |= 1u << k;
    }
    return true;
  }

  bool Swizzle(std::string_view text, Operand* op) {
    if (text.empty() || text.size() > 4) return Error("bad swizzle '." + std::string(text) + "'");
    uint32_t c[4];
    for (size_t i = 0; i < 4; ++i) {
      // A short swizzle repeats its last letter, so .xy is read as .xyyy and encodes as 0x54, and
      // .y becomes 0x55.
      const int k = ComponentOf(text[i < text.size() ? i : text.size() - 1]);
      if (k < 0) return Error("bad swizzle '." + std::string(text) + "'");
      c[i] = static_cast<uint32_t>(k);
    }
    // In a conditional instruction a single letter selects one component. Elsewhere the same
    // letter is replicated across four.
    if (text.size() == 1 && scalarSelect_) {
      op->selection = 2;
      op->bits = c[0];
    } else {
      op->selection = 1;
      op->bits = c[0] | c[1] << 2 | c[2] << 4 | c[3] << 6;
    }
    return true;
  }

  // Reads what stands between the brackets: a number, a temp component, or a component plus an
  // offset. The caller has already checked that reg is declared, which the size lookup below
  // relies on.
  bool ConstantIndex(std::string_view text, uint32_t reg, Index* index) {
    text = Trim(text);
    const size_t plus = text.find('+');
    std::string_view relative = Trim(text.substr(0, plus));
    if (!relative.empty() && relative[0] == 'r') {
      const size_t dot = relative.find('.');
      // The dot must be followed by exactly one character, which excludes r0 and r0.xy.
      if (dot == std::string_view::npos || dot + 2 != relative.size())
        return Error("a relative index names one component, as in r0.x");
      uint32_t temp;
      if (!RegisterNumber(relative.substr(0, dot), 'r', 4096, &temp)) return false;
      if (!CheckTemp(temp)) return false;
      const int k = ComponentOf(relative[dot + 1]);
      if (k < 0) return Error("bad component in index '" + std::string(text) + "'");
      index->relative = true;
      index->relativeRegister = temp;
      index->relativeComponent = static_cast<uint32_t>(k);
      if (plus != std::string_view::npos) {
        const auto offset = ParseUnsigned(text.substr(plus + 1));
        if (!offset) return Error("bad index offset in '" + std::string(text) + "'");
        index->immediate = *offset;
      }
      return true;
    }
    const auto n = ParseUnsigned(text);
    if (!n || plus != std::string_view::npos) return Error("bad index '" + std::string(text) + "'");
    // A literal index can be held against the declared size. With a register the final index is
    // known just when the shader runs, so that form returned above without this check.
    if (*n >= declared_.cbSize[reg])
      return Error("cb" + std::to_string(reg) + "[" + std::to_string(*n) +
                   "] past its declared size " + std::to_string(declared_.cbSize[reg]));
    index->immediate = *n;
    return true;
  }

  bool CheckTemp(uint32_t reg) {
    // The count is 0 until dcl_temps is seen, so one comparison covers both an undeclared and a
    // too high register, and the flag merely picks the wording.
    if (reg >= declared_.tempCount)
      return Error("r" + std::to_string(reg) +
                   (declared_.temps ? " past dcl_temps " + std::to_string(declared_.tempCount)
                                    : std::string(" used without dcl_temps")));
    return true;
  }

  // Peels the text from outside in: the minus, then the bars, then the kind of operand, then the
  // register with its index and suffix. It checks declarations and direction on the way and leaves
  // the encoding to EncodeOperand.
  bool ParseOperand(std::string_view text, Role role, Operand* op) {
    text = Trim(text);
    if (text.empty()) return Error("missing operand");
    bool negate = false, abs = false;
    if (text[0] == '-') {
      negate = true;
      text = Trim(text.substr(1));
    }
    if (!text.empty() && text[0] == '|') {
      const size_t close = text.find('|', 1);
      if (close == std::string_view::npos) return Error("unclosed |...|");
      if (Trim(text.substr(close + 1)).size()) return Error("text after |...|");
      abs = true;
      text = Trim(text.substr(1, close - 1));
    }
    if ((negate || abs) && role == Role::kDest) return Error("a destination takes no - or |...|");
    // The minus is taken before the bars, so -|r0.x| yields 3, the negated absolute value.
    op->modifier = (negate ? 1u : 0u) | (abs ? 2u : 0u);

    if (text.rfind("l(", 0) == 0) {
      if (role == Role::kDest) return Error("an immediate cannot be a destination");
      if (text.back() != ')') return Error("unclosed l(...)");
      // Dropping 3 characters removes the "l(" and the closing parenthesis. The text is at least
      // that long, because a bare "l(" fails the test above.
      const auto values = SplitOperands(text.substr(2, text.size() - 3));
      if (values.size() != 1 && values.size() != 4)
        return Error("l(...) holds 1 or 4 values, not " + std::to_string(values.size()));
      op->type = kImmediate32;
      // A single value makes a scalar operand, so l(1.0) becomes 0x00004001 and 0x3f800000. Four
      // values give 0x00004002 and four words.
      op->components = values.size() == 1 ? 1 : 4;
      op->selection = 0;
      op->bits = 0;
      for (std::string_view v : values) {
        std::string why;
        const auto bits = ParseImmediate(v, &why);
        if (!bits) return Error(why);
        op->immediates.push_back(*bits);
      }
      return true;
    }
    if (text == "null") {
      if (role != Role::kDest) return Error("null is only a destination");
      op->type = kNull;
      op->components = 0;
      return true;
    }

    // The register, its index and the component suffix.
    std::string_view reg = text, suffix;
    const size_t bracket = text.find('[');
    // The search starts at the closing bracket, so in cb0[r1.x + 4].xy the dot inside the index is
    // passed over. If the bracket is never closed no dot is found, and the constant buffer branch
    // reports the text.
    const size_t dot = text.find('.', bracket == std::string_view::npos ? 0 : text.find(']'));
    if (dot != std::string_view::npos) {
      reg = text.substr(0, dot);
      suffix = text.substr(dot + 1);
    }
    const bool hasSuffix = dot != std::string_view::npos;

    static const std::pair<const char*, uint32_t> kThread[] = {
        {"vThreadID", kThreadId},
        {"vThreadGroupID", kThreadGroupId},
        {"vThreadIDInGroup", kThreadIdInGroup},
        {"vThreadIDInGroupFlattened", kThreadIdInGroupFlattened}};
    for (int i = 0; i < 4; ++i) {
      if (reg != kThread[i].first) continue;
      if (role == Role::kDest) return Error("'" + std::string(reg) + "' cannot be written");
      if (!declared_.threadInput[i]) return Error("'" + std::string(reg) + "' used without dcl_input");
      op->type = kThread[i].second;
      if (op->type == kThreadIdInGroupFlattened) {
        if (hasSuffix) return Error("vThreadIDInGroupFlattened has one component");
        op->components = 1;
        return true;
      }
      return Suffix(suffix, hasSuffix, role, op);
    }
    if (reg.rfind("cb", 0) == 0) {
      if (role == Role::kDest) return Error("a constant buffer cannot be written");
      const size_t open = reg.find('[');
      if (open == std::string_view::npos || reg.back() != ']')
        return Error("expected cbN[index], not '" + std::string(reg) + "'");
      const auto n = ParseUnsigned(reg.substr(2, open - 2));
      if (!n || *n >= 14 || !declared_.cbDeclared[*n])
        return Error("'" + std::string(reg.substr(0, open)) + "' used without dcl_constantbuffer");
      op->type = kConstantBuffer;
      Index index;
      if (!ConstantIndex(reg.substr(open + 1, reg.size() - open - 2), *n, &index)) return false;
      // The buffer number comes first and the element second, as EncodeOperand writes them in this
      // order.
      op->indices = {Index{*n}, index};
      return Suffix(suffix, hasSuffix, role, op);
    }
    if (reg.empty()) return Error("missing operand");
    uint32_t number = 0;
    switch (reg[0]) {
      case 'r':
        // The declared count can be checked just after the number has been parsed, so the order of
        // the two calls matters.
        if (!RegisterNumber(reg, 'r', 4096, &number) || !CheckTemp(number)) return false;
        op->type = kTemp;
        break;
      case 'v':
        if (!RegisterNumber(reg, 'v', 32, &number)) return false;
        if (role == Role::kDest) return Error("an input cannot be written");
        if (!declared_.input[number]) return Error("'" + std::string(reg) + "' used without dcl_input");
        op->type = kInput;
        break;
      case 'o':
        if (!RegisterNumber(reg, 'o', 8, &number)) return false;
        if (role != Role::kDest) return Error("an output cannot be read");
        if (!declared_.output[number]) return Error("'" + std::string(reg) + "' used without dcl_output");
        op->type = kOutput;
        break;
      case 't':
        if (!RegisterNumber(reg, 't', 128, &number)) return false;
        if (role == Role::kDest) return Error("a shader resource cannot be written");
        if (!declared_.resource[number]) return Error("'" + std::string(reg) + "' used without a declaration");
        op->type = kResource;
        break;
      case 'u':
        if (!RegisterNumber(reg, 'u', 64, &number)) return false;
        // A UAV is accepted in both directions here. Instruction decides afterwards whether this
        // opcode may write one.
        if (!declared_.uav[number]) return Error("'" + std::string(reg) + "' used without a declaration");
        op->type = kUav;
        break;
      case 's':
        if (!RegisterNumber(reg, 's', 16, &number)) return false;
        if (role == Role::kDest) return Error("a sampler cannot be written");
        if (!declared_.sampler[number]) return Error("'" + std::string(reg) + "' used without dcl_sampler");
        // A sampler has no components, so it returns here and skips the shared suffix handling,
        // which would give it four.
        if (hasSuffix) return Error("a sampler takes no components");
        op->type = kSampler;
        op->components = 0;
        op->indices = {Index{number}};
        return true;
      default:
        return Error("unknown operand '" + std::string(text) + "'");
    }
    op->indices = {Index{number}};
    return Suffix(suffix, hasSuffix, role, op);
  }

  bool Suffix(std::string_view suffix, bool hasSuffix, Role role, Operand* op) {
    op->components = 4;
    if (role == Role::kDest) {
      // Without a suffix a destination writes all four components, and a source reads them in
      // order: 0 | 1 << 2 | 2 << 4 | 3 << 6 = 0xe4.
      op->selection = 0;
      op->bits = 0xf;
      return !hasSuffix || Mask(suffix, &op->bits);
    }
    op->selection = 1;
    op->bits = 0xe4;
    return !hasSuffix || Swizzle(suffix, op);
  }

  // ---- Instructions ----

  bool Instruction(const std::string& word, std::string_view rest) {
    std::string name = word;
    bool saturate = false;
    int test = -1;  // -1 none, 0 zero, 1 non-zero
    // Removes the tail from name and reports whether it was there. A name consisting of the tail
    // alone is left as it is.
    auto strip = [&name](const char* tail) {
      const size_t n = std::strlen(tail);
      if (name.size() > n && name.compare(name.size() - n, n, tail) == 0) {
        name.resize(name.size() - n);
        return true;
      }
      return false;
    };
    // The full word is looked up before any suffix is cut, because round_z is an instruction in
    // its own right and would otherwise be reduced to an unknown "round".
    const InstructionInfo* info = Find(name);
    if (!info) {
      if (strip("_sat")) saturate = true;
      else if (strip("_nz")) test = 1;
      else if (strip("_z")) test = 0;
      info = Find(name);
    }
    if (!info) return Error("unknown instruction '" + word + "'");
    if (saturate && !info->saturate) return Error("'" + name + "' takes no _sat");
    if (info->test && test < 0) return Error("'" + name + "' needs _z or _nz");
    // Here the suffix was cut from an instruction that has no condition, such as mov_z, so the
    // original word is reported as unknown.
    if (!info->test && test >= 0) return Error("unknown instruction '" + word + "'");

    const std::vector<std::string_view> texts = SplitOperands(rest);
    const std::string pattern = info->pattern;
    if (texts.size() != pattern.size())
      return Error("'" + name + "' takes " + std::to_string(pattern.size()) + " operands, not " +
                   std::to_string(texts.size()));

    // This must come before the check for a final ret further down, which looks at the blocks
    // still open after this instruction.
    if (!Block(*info)) return false;

    // _z leaves the test bit clear and _nz sets it, so breakc_nz starts as 3 | 1 << 18 = 0x40003,
    // and add_sat starts as 0x2000.
    std::vector<uint32_t> words = {info->opcode | (saturate ? kSaturateBit : 0) |
                                   (test == 1 ? kTestNonZeroBit : 0)};
    // Conditions and scalar ones take a single-component select; vector operations replicate.
    scalarSelect_ = info->test;
    for (size_t i = 0; i < texts.size(); ++i) {
      Operand op;
      const Role role = pattern[i] == 'd' ? Role::kDest : Role::kSource;
      if (!ParseOperand(texts[i], role, &op)) return false;
      // The rule runs both ways: opcodes 164 and 166 must write a UAV, and no other instruction
      // may.
      if (role == Role::kDest && op.type == kUav &&
          !(info->opcode == 164 || info->opcode == 166))
        return Error("'" + name + "' cannot write a UAV; use store_raw or store_uav_typed");
      if (role == Role::kDest && op.type != kUav && (info->opcode == 164 || info->opcode == 166))
        return Error("'" + name + "' writes a UAV (uN)");
      // The second letter tells whether there are two results, so "udiv null, r0.x, r1.x, r2.x" is
      // allowed while "mov null, r0" is not.
      if (role == Role::kDest && op.type == kNull && !(pattern.size() > 1 && pattern[1] == 'd'))
        return Error("null only replaces one result of a two-result instruction");
      EncodeOperand(op, &words);
    }
    // This is set anew by every instruction, so it describes the last one. A ret inside an if does
    // not count, and the endif after it leaves the flag false.
    if (name == "ret" && blocks_.empty()) endedWithRet_ = true;
    else endedWithRet_ = false;
    return Emit(words);
  }

  // Returns a pointer into the static table, or null when the name is not there, which Instruction
  // uses to decide whether to try cutting a suffix.
  static const InstructionInfo* Find(const std::string& name) {
    for (const InstructionInfo& info : kInstructions)
      if (name == info.name) return &info;
    return nullptr;
  }

  // Checks the nesting and updates the stack of open blocks. The numbers are those in the block
  // column of the table.
  bool Block(const InstructionInfo& info) {
    switch (info.block) {
      case 1:
      case 4:
        blocks_.push_back({info.block, line_});
        return true;
      case 2:
        if (blocks_.empty() || blocks_.back().first != 1) return Error("else without if");
        // Changing the kind in place keeps the line of the if and makes a second else fail,
        // because the top is no longer 1.
        blocks_.back().first = 2;
        return true;
      case 3:
        if (blocks_.empty() || (blocks_.back().first != 1 && blocks_.back().first != 2))
          return Error("endif without if");
        blocks_.pop_back();
        return true;
      case 5:
        if (blocks_.empty() || blocks_.back().first != 4) return Error("endloop without loop");
        blocks_.pop_back();
        return true;
      case 6:
        // A break may sit inside ifs within the loop, so the whole stack is searched and not just
        // its top.
        for (const auto& block : blocks_)
          if (block.first == 4) return true;
        return Error(std::string("'") + info.name + "' outside a loop");
      default:
        return true;
    }
  }

  bool Finish() {
    if (tokens_.empty()) return Error("empty program: it must begin with cs_5_0 or ps_5_0");
    if (!blocks_.empty()) {
      // Points the error at the statement that opened the innermost unclosed block, which is more
      // useful than the end of the text.
      line_ = blocks_.back().second;
      return Error(blocks_.back().first == 4 ? "loop without endloop" : "if without endif");
    }
    if (compute_ && !declared_.threadGroup) return Error("a compute shader needs dcl_thread_group");
    if (!endedWithRet_) return Error("the program must end with ret");
    return true;
  }

  // Empty until the version line is read. After that, words 0 and 1 are the header and the
  // statements follow in source order.
  std::vector<uint32_t> tokens_;
  Declared declared_;
  std::vector<std::pair<int, int>> blocks_;  // kind (1 if, 2 else, 4 loop), opening line
  std::string error_;
  int line_ = 0;
  int instructions_ = 0;
  bool compute_ = false;
  // Set by Instruction before its operands are parsed and read by Swizzle, so it has to be
  // refreshed for each instruction.
  bool scalarSelect_ = false;
  bool endedWithRet_ = false;
};

}  // namespace

AssembleResult Assemble(std::string_view text) { return Assembler().Run(text); }

// Computes the four checksum words over everything from byte 20 on. The tag and the checksum field
// itself lie before that, so their contents do not affect the result. Fewer than 20 bytes give
// zeros.
void ContainerChecksum(const uint8_t* container, size_t size, uint32_t out[4]) {
  if (size < 20) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  const uint8_t* data = container + 20;
  const size_t bytes = size - 20;
  const uint32_t bits = static_cast<uint32_t>(bytes * 8);
  Md5 md5;
  // Rounds down to a multiple of 64: for 200 bytes, 192 go through the loop and 8 are left for the
  // padding below.
  const size_t whole = bytes & ~size_t{63};
  for (size_t i = 0; i < whole; i += 64) md5.Block(data + i);
  const size_t left = bytes - whole;
  uint8_t block[64] = {};
  // Unlike plain MD5, the bit count goes first in the last block and the last word holds
  // bits / 4 | 1.
  if (left >= 56) {
    // Besides the data, a single last block needs 4 bytes for the count, 1 for the 0x80 mark and 4
    // for the final word, so it has room for 55 bytes. From 56 on, the data and mark fill one
    // block and the two lengths get another.
    std::memcpy(block, data + whole, left);
    block[left] = 0x80;
    md5.Block(block);
    // The second block must be zero apart from its first and last word, so the data just hashed
    // has to go.
    std::memset(block, 0, sizeof block);
    Put32(block, bits);
    Put32(block + 60, (bits >> 2) | 1);
    md5.Block(block);
  } else {
    Put32(block, bits);
    // The data moves up by 4 to make room for the count. With 8 bytes left they take positions 4
    // to 11 and the mark lands at 12.
    std::memcpy(block + 4, data + whole, left);
    block[4 + left] = 0x80;
    // For 100 checksummed bytes the count is 800, and this word is 200 | 1 = 201.
    Put32(block + 60, (bits >> 2) | 1);
    md5.Block(block);
  }
  out[0] = md5.a;
  out[1] = md5.b;
  out[2] = md5.c;
  out[3] = md5.d;
}

// Lays out a 32-byte header, a table of part offsets, and then the parts, each with an 8-byte head
// of tag and length. Offsets count from the start of the container.
std::vector<uint8_t> BuildContainer(const std::vector<uint32_t>& tokens) {
  struct Part {
    const char* fourcc;
    std::vector<uint8_t> bytes;
  };
  // An empty signature: no elements, the element table would start right after the header.
  const std::vector<uint8_t> emptySignature = {0, 0, 0, 0, 8, 0, 0, 0};
  std::vector<uint8_t> shex(tokens.size() * 4);
  for (size_t i = 0; i < tokens.size(); ++i) Put32(shex.data() + 4 * i, tokens[i]);
  const Part parts[] = {{"ISGN", emptySignature}, {"OSGN", emptySignature}, {"SHEX", shex}};
  const size_t count = sizeof parts / sizeof parts[0];
  // With three parts the table ends at 44, where the first part begins. The signatures take 16
  // bytes each, so SHEX starts at 76 and the total is 84 bytes plus 4 for each token.
  size_t size = 32 + 4 * count;
  for (const Part& part : parts) size += 8 + part.bytes.size();
  std::vector<uint8_t> out(size);
  std::memcpy(out.data(), "DXBC", 4);
  Put32(&out[20], 1);
  Put32(&out[24], static_cast<uint32_t>(size));
  Put32(&out[28], count);
  size_t at = 32 + 4 * count;
  for (size_t i = 0; i < count; ++i) {
    Put32(&out[32 + 4 * i], static_cast<uint32_t>(at));
    std::memcpy(&out[at], parts[i].fourcc, 4);
    Put32(&out[at + 4], static_cast<uint32_t>(parts[i].bytes.size()));
    std::memcpy(&out[at + 8], parts[i].bytes.data(), parts[i].bytes.size());
    at += 8 + parts[i].bytes.size();
  }
  uint32_t sum[4];
  // The checksum covers the size, the offsets and the parts, so it is computed after all of them
  // are in place. Its own field is not part of the sum and can be filled in last.
  ContainerChecksum(out.data(), out.size(), sum);
  for (int i = 0; i < 4; ++i) Put32(&out[4 + 4 * i], sum[i]);
  return out;
}

// Returns a copy of the first matching part's contents without its head. An empty result can mean
// a malformed container, a missing part or a part with no bytes. The checksum is not verified
// here.
std::vector<uint8_t> FindPart(const uint8_t* container, size_t size, const char fourcc[4]) {
  if (size < 32 || std::memcmp(container, "DXBC", 4) != 0) return {};
  const uint32_t count = Get32(container + 28);
  // Dividing the space after the header avoids the overflow that multiplying a huge count could
  // cause, and ensures that the whole offset table can be read.
  if (count > (size - 32) / 4) return {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = Get32(container + 32 + 4 * i);
    // The size is at least 32 here, so the subtraction cannot wrap. The test leaves room for the
    // part's 8-byte head before its length is read.
    if (at > size - 8) return {};
    const uint32_t bytes = Get32(container + at + 4);
    // Comparing with the space that remains, instead of adding to the offset, avoids wrap-around
    // for a very large length. A bad entry ends the search even if a later part would match.
    if (bytes > size - 8 - at) return {};
    if (std::memcmp(container + at, fourcc, 4) == 0)
      return std::vector<uint8_t>(container + at + 8, container + at + 8 + bytes);
  }
  return {};
}

}  // namespace quab2gpu::sm5asm
