// A small shader-model 5.0 assembler: readable assembly text in, a whole DXBC container out
// (header, part offsets, the container checksum, empty input and output signatures and the
// SHEX part with the declaration and instruction tokens). The build runs it natively through
// movra-sm5asm (sm5asm_main.cpp) to turn the compute shaders' sources into byte arrays the
// product compiles in; the tests link it into Windows programs to compare its tokens and its
// checksum with Wine's compiler. Plain C++, no Windows headers. Any thread; no shared state.
//
// The text, one statement a line, `//` starts a comment:
//   cs_5_0                                   first statement (ps_5_0 gives pixel-shader tokens
//                                            to compare, but the container's signatures stay
//                                            empty, so it is no usable pixel shader)
//   dcl_globalFlags refactoringAllowed | enableRawAndStructuredBuffers
//   dcl_constantbuffer cb0[6], immediateIndexed       (or dynamicIndexed)
//   dcl_sampler s0, mode_default
//   dcl_resource_texture2d (float,float,float,float) t0
//   dcl_uav_typed_texture2d (float,float,float,float) u0
//   dcl_resource_raw t1
//   dcl_uav_raw u1
//   dcl_input vThreadID.xy                   (vThreadGroupID, vThreadIDInGroup,
//                                             vThreadIDInGroupFlattened)
//   dcl_temps 4
//   dcl_thread_group 8, 8, 1
//   mad_sat r0.xy, -|r1.xyxx|, cb0[2].zwzz, l(0.5, 0.5, 0, 0)
//   if_nz r0.x ... else ... endif;  loop ... breakc_z r1.y ... endloop;  ret
// Sources take a swizzle of 1 to 4 components, the last repeated (.x is .xxxx, .xy is .xyyy),
// except that one component in the condition of if, breakc, continuec, retc and discard is
// encoded as a scalar select (write .xxxx for the swizzle form); destinations take a write
// mask; no suffix means .xyzw. Registers must be declared first (rN below dcl_temps, cbN[i]
// below the declared size), blocks must close, and the program ends with ret. `l(...)` holds
// 1 or 4 immediates: integers (decimal or 0x hex, stored as their 32 bits) or floats (with a
// point or an exponent). Constant-buffer indices are an integer, `rN.c` or `rN.c + integer`. The
// spellings Wine's disassembler prints are read too (dcl_constantBuffer, dcl_sampler without a
// mode, dcl_uav_typedtexture2d(float,...) without blanks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quab2gpu::sm5asm {

struct AssembleResult {
  std::vector<uint8_t> container;  // empty on failure
  int errorLine = 0;               // 1-based line of the first fault, 0 on success
  std::string error;               // what is wrong on that line, empty on success
  std::vector<uint32_t> tokens;    // the SHEX part's dwords (version token first)
};

// Assembles `text`. Stops at the first fault: container empty, errorLine and error set.
AssembleResult Assemble(std::string_view text);

// The 16-byte checksum of a DXBC container of `size` bytes: the container's variant of MD5
// over every byte after the checksum field, as four little-endian words (zeros below 20 bytes).
void ContainerChecksum(const uint8_t* container, size_t size, uint32_t out[4]);

// Wraps the SHEX dwords `tokens` into a container with empty ISGN and OSGN parts and writes
// its checksum.
std::vector<uint8_t> BuildContainer(const std::vector<uint32_t>& tokens);

// The bytes of the part `fourcc` (for example "SHEX") of `container`, or empty when the
// container holds no such part or is malformed.
std::vector<uint8_t> FindPart(const uint8_t* container, size_t size, const char fourcc[4]);

}  // namespace quab2gpu::sm5asm
