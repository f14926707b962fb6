// Debug steps between a shader's translation and its cache key: the HLSL dump, injected lines,
// forced pixel colours and expressions, override texts; and the microcode dump of a shader that
// failed to translate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quab2gpu {

struct CompiledShader;

// Under the shader lock, for a translated record: may change its HLSL text.
void ShaderDebugHooks(CompiledShader& record);
// Under the shader lock, for a record whose translation failed.
void DumpFailedMicrocode(const CompiledShader& record);

// The text steps of the hooks, on an HLSL text the translator made. Any thread.

// Hex as the switches write shader hashes: leading blanks, an optional 0x, then hex digits up to
// the first other character (0 when there is none; more than 64 bits give all ones). `used`,
// when given, receives the number of characters read.
uint64_t ParseShaderHashText(std::string_view text, size_t* used = nullptr);

// The hashes of MOVRA_TINT_PS: at most kTintColours, separated by commas; reading stops at the
// first number not followed by a comma, or at the end of the text after a comma.
constexpr size_t kTintColours = 12;
std::vector<uint64_t> ParseTintList(std::string_view text);
// "1,0,0" and the rest: the colour of the i-th listed shader (i below kTintColours).
const char* TintColour(size_t i);

// Replaces the first "return oC[0];" by "return " + value + ";"; false when there is none.
bool ReplacePixelReturn(std::string& hlsl, std::string_view value);
// Inserts "            " (12 spaces) + code + "\n" at `position`, as the vertex hooks do.
void InsertIndentedLine(std::string& hlsl, size_t position, std::string_view code);

// The vertex shader's entry line: inserting before it ends the function that precedes it.
inline constexpr std::string_view kVertexEntryLine =
    "}\nvoid GuestVS(uint vindex, out float4 opos, out float4 o[16])\n";
// The head of control-flow block `block` in a shader emitted as numbered blocks.
std::string BlockHead(std::string_view block);

// MOVRA_DEBUG_VS's value for a vertex shader of `hash`: "HASH:CODE" inserts CODE at the end of
// the function before the entry, "HASH:@N:CODE" right after the head of block N. True when the
// text changed.
bool ApplyDebugVertexLine(std::string& hlsl, uint64_t hash, std::string_view value);
// MOVRA_TINT_PS's value: a listed pixel shader returns its fixed colour.
bool ApplyTint(std::string& hlsl, uint64_t hash, std::string_view value);
// MOVRA_DEBUG_PS's value "HASH:EXPR": the pixel shader of `hash` returns EXPR.
bool ApplyDebugPixelReturn(std::string& hlsl, uint64_t hash, std::string_view value);
// An override text registered for alias `hash`, in its pixel or vertex form. Returns the log
// line it calls for (without a prefix stamp), empty when it calls for none.
std::string ApplyOverrideText(std::string& hlsl, uint64_t hash, bool isPixel,
                              std::string_view text);

}  // namespace quab2gpu
