// Shader microcode intake: every vertex or pixel shader load of the guest ends here. It finds
// the program's real length, names the shader by its hash and makes it the calling thread's
// current shader. Loads repeat before almost every draw, so parsing and hashing sit behind a
// memo by load and a content-keyed store of recent microcode. Free of Windows headers.
#pragma once

#include <cstdint>

#include "command_processor/microcode_store.h"

namespace quab2gpu {

struct DrawContext;

// Thread that executes the shader load (command processor, draw worker or a piece worker;
// several at once are fine), with its context. type 0 vertex, else pixel; `count` dwords in
// guest byte order at guest address `address`. Loads of 0 or more than 65536 dwords are ignored.
// Sets the context's current shader and, the first time a shader hash appears in the process,
// runs its diagnostics (MOVRA_HEXDUMP_SHADERS, MOVRA_TRACE_SHADER_ADDR, MOVRA_DUMP_SHADERS).
void ShaderIntake(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t count,
                  uint32_t address);

// Any thread. The blob held under a content key (MicrocodeContentKey), or null. A blob found in
// the older generation is moved into the newer one first, so the pointer stays valid until two
// more generations have been started (at least 8192 new contents); the intake owns it, and its
// fields may be read only while no other thread loads shaders.
MicrocodeBlob* FindMicrocodeBlob(uint64_t contentKey);

// The thread that owns `context`; touches only the context. Makes the first `length` words and
// `hash` its current vertex (type 0) or pixel (type non-zero) shader; an unchanged shader is
// left alone unless MOVRA_NO_SAME_SHADER_SKIP is on.
void SetCurrentShader(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t length,
                      uint64_t hash);

// The same from a raw load: measures, stores and hashes it, and always rewrites.
void SetCurrentShaderHashed(DrawContext& context, uint32_t type, const uint32_t* words,
                            uint32_t count);

}  // namespace quab2gpu
