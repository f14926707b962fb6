/*
 * Swaps the context's shader hashes for their override aliases and back; both originals are saved
 * before either is overwritten, so the restore needs no reverse alias lookup.
 */
#include "pipelines/shader_overrides.h"

#include "command_processor/draw_context.h"
#include "pipelines/compiled_shader.h"

namespace quab2gpu {

void ApplyShaderOverrides(DrawContext& context, SavedShaderHashes& saved) {
  saved.pixel = context.pixelHash;
  saved.vertex = context.vertexHash;
  context.vertexHash = ShaderOverrideAlias(saved.vertex);
  context.pixelHash = ShaderOverrideAlias(saved.pixel);
}

void RestoreShaderHashes(DrawContext& context, const SavedShaderHashes& saved) {
  context.vertexHash = saved.vertex;
  context.pixelHash = saved.pixel;
}

}  // namespace quab2gpu
