// The texture uploads of a draw: a fetch's texture made resident on the GPU (2D, 3D or cube),
// with the DXGI format it was given and whether the shader applies the fetch's swizzle. 2D
// textures: uploads/texture_upload_2d.h; cube and volume textures, always decoded to RGBA8 (the
// swizzle applied on the CPU): uploads/cube_volume_textures.h. A null texture leaves its reason
// in the thread's textureFailure, and the draw samples the placeholder of the fetch's dimension.
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"
#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, inside an open frame. The texture of `fetch`, or null with the reason in
// context.textureFailure ("%s (type %u dim %u format %u)"). `dxgiFormat` comes in as the
// caller's default (28) and leaves as the texture's format; `swizzleInShader` is set to 1 when
// the shader must apply the fetch's swizzle. The resource stays valid through the frame.
ID3D12Resource* Upload2DTexture(DrawContext& context, const TextureFetch& fetch,
                                uint32_t& dxgiFormat, uint8_t& swizzleInShader);
ID3D12Resource* Upload3DTexture(DrawContext& context, const TextureFetch& fetch,
                                uint32_t& dxgiFormat, uint8_t& swizzleInShader);
ID3D12Resource* UploadCubeTexture(DrawContext& context, const TextureFetch& fetch,
                                  uint32_t& dxgiFormat, uint8_t& swizzleInShader);

// Tests only: a stand-in for the 2D upload, so that a draw of a test samples a texture the test
// made. Null in the product (nothing calls the setter there). While set, Upload2DTexture first
// asks it; a non-null answer is the draw's texture, in the format and with the swizzle flag the
// hook left in the two out-parameters; a null answer goes on to the upload as if no hook were
// set. Set and cleared by the test thread while no draw runs; read by drawing threads.
using Texture2DUploadTestHook = ID3D12Resource* (*)(DrawContext& context,
                                                    const TextureFetch& fetch,
                                                    uint32_t& dxgiFormat,
                                                    uint8_t& swizzleInShader);
void SetTexture2DUploadTestHook(Texture2DUploadTestHook hook);

// Drawing thread, in the traced frame, once per texture slot the draw uploads: the texture
// capture of the trace into "out/capture" (uploads/texture_capture.h): the fetch, its slot,
// whether it is a cube, whether the upload gave a texture, its descriptor index, the
// swizzle-in-shader flag (set for a texture in a GPU-native format) and the upload's failure
// text.
void CaptureTextures(const TextureFetch& fetch, uint32_t slot, bool cube, bool bound,
                     uint32_t descriptor, uint8_t swizzleInShader, const char* failure);

// Any thread. The failure text of an upload: "<reason> (type T dim D format F)" from the
// fetch's type, dimension and format, cut to fit `size` bytes (always terminated).
void FormatTextureFailure(char* out, uint32_t size, const char* reason, const TextureFetch& fetch);

}  // namespace quab2gpu
