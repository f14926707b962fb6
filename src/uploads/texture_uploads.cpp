#include "uploads/texture_uploads.h"

#include <cstdio>

#include "command_processor/draw_context.h"

namespace quab2gpu {
namespace {

ID3D12Resource* NotUploaded(DrawContext& context, const TextureFetch& fetch,
                            uint8_t& swizzleInShader) {
  swizzleInShader = 0;
  FormatTextureFailure(context.textureFailure, kTextureFailureChars, "not uploaded yet", fetch);
  return nullptr;
}

}  // namespace

void FormatTextureFailure(char* out, uint32_t size, const char* reason,
                          const TextureFetch& fetch) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s (type %u dim %u format %u)", reason, fetch.fetchType(),
                fetch.dimension(), fetch.format());
}

ID3D12Resource* Upload2DTexture(DrawContext& context, const TextureFetch& fetch, uint32_t&,
                                uint8_t& swizzleInShader) {
  return NotUploaded(context, fetch, swizzleInShader);
}

ID3D12Resource* Upload3DTexture(DrawContext& context, const TextureFetch& fetch, uint32_t&,
                                uint8_t& swizzleInShader) {
  return NotUploaded(context, fetch, swizzleInShader);
}

ID3D12Resource* UploadCubeTexture(DrawContext& context, const TextureFetch& fetch, uint32_t&,
                                  uint8_t& swizzleInShader) {
  return NotUploaded(context, fetch, swizzleInShader);
}

void CaptureTextures(const TextureFetch&, uint32_t, bool, uint32_t, uint8_t, const char*) {}

}  // namespace quab2gpu
