/*
 * Offers each 2D texture request to the installed test hook first, and falls back to the guest
 * upload when no hook is set or the hook returns null. It also words upload failures.
 */
#include "uploads/texture_uploads.h"

#include <atomic>
#include <cstdio>

#include "command_processor/draw_context.h"
#include "uploads/texture_upload_2d.h"

namespace quab2gpu {
namespace {

std::atomic<Texture2DUploadTestHook> upload2DTestHook{nullptr};

}  // namespace

void FormatTextureFailure(char* out, uint32_t size, const char* reason,
                          const TextureFetch& fetch) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s (type %u dim %u format %u)", reason, fetch.fetchType(),
                fetch.dimension(), fetch.format());
}

void SetTexture2DUploadTestHook(Texture2DUploadTestHook hook) {
  upload2DTestHook.store(hook, std::memory_order_release);
}

ID3D12Resource* Upload2DTexture(DrawContext& context, const TextureFetch& fetch,
                                uint32_t& dxgiFormat, uint8_t& swizzleInShader) {
  // One load serves both the test and the call, so a hook cleared in between cannot become a call
  // through null.
  if (Texture2DUploadTestHook hook = upload2DTestHook.load(std::memory_order_acquire)) {
    if (ID3D12Resource* texture = hook(context, fetch, dxgiFormat, swizzleInShader))
      return texture;
  }
  return Upload2DTextureFromGuest(context, fetch, dxgiFormat, swizzleInShader);
}

}  // namespace quab2gpu
