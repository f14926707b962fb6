// Debug steps between a shader's translation and its cache key: the HLSL dump, injected lines,
// forced pixel colours and expressions, override texts; and the microcode dump of a shader that
// failed to translate.
#pragma once

namespace quab2gpu {

struct CompiledShader;

// Under the shader lock, for a translated record: may change its HLSL text.
void ShaderDebugHooks(CompiledShader& record);
// Under the shader lock, for a record whose translation failed.
void DumpFailedMicrocode(const CompiledShader& record);

}  // namespace quab2gpu
