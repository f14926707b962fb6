// A known host surface copied through each single-sample blit into a resolved image's texture
// and read back, on Wine's device: the colour surface cleared to a colour, the depth surface to a
// depth and stencil, each made by GetSurface and each target by CreateResolveTarget (both small
// through the forwarding device). Multisampled blits do not exist under Wine; their surfaces are
// covered as decisions in pass_surfaces_test.
#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/config.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_surfaces.h"
#include "edram/resolved_images.h"
#include "edram/surface_test_device.h"
#include "presenter/device.h"
#include "support/d3d12_readback.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::SurfaceTestDevice;
using quab2gpu::BlitConstants;
using quab2gpu::BlitKind;

// Records a clear, a draw and a read-back on one command list per blit and compares the bytes with
// a single texel repeated over the image. ColourSurface or DepthSurface clears a source and writes
// its views into slots 0 and 1; Blit then makes the target, draws with whatever those slots hold
// and returns the texels, so the source has to come first. Each source uses a key of its own,
// because the helpers expect the surface in its writable state and leave it in a readable one.
constexpr uint32_t kSize = 8;  // surfaces and targets are made 8 x 8

class SurfaceBlits : public ::testing::Test {
 protected:
  void SetUp() override {
    SurfaceTestDevice& test = SurfaceTestDevice::Get();
    test.madeWidth = kSize;
    test.madeHeight = kSize;
    // The fixture's own list, fence and heaps are made on the inner device, while surfaces and
    // targets go through the forwarding one, which forces the small size.
    device_ = test.forwarding.Inner();
    // Matches the sample count of 1 that Blit asks BlitPipeline for.
    quab2gpu::GetConfig().msaaSamples = 1;
    quab2gpu::CreateBlitPipelines();
    quab2gpu::StoreOutputSize(1280, 720);
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                             IID_PPV_ARGS(&allocator_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandList(
        0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr, IID_PPV_ARGS(&list_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)));
    // One slot for each of the two views, t0 and t1. The heap must be shader visible, or the
    // command list could not bind it for the draw.
    D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                     D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&views, IID_PPV_ARGS(&views_)));
    D3D12_DESCRIPTOR_HEAP_DESC targets{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                       D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&targets, IID_PPV_ARGS(&targets_)));
  }

  void Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                  D3D12_RESOURCE_STATES after) {
    quab2gpu::Transition(list_.Get(), resource, before, after);
  }

  void View(uint32_t slot, ID3D12Resource* resource, DXGI_FORMAT format, uint32_t plane) {
    D3D12_SHADER_RESOURCE_VIEW_DESC desc{};
    desc.Format = format;
    desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    desc.Texture2D.MipLevels = 1;
    // Selects the plane of a depth-stencil resource: 0 for depth, 1 for stencil. Colour has just
    // plane 0.
    desc.Texture2D.PlaneSlice = plane;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = CpuHeapStart(views_.Get());
    // Descriptor sizes differ between devices, so the slot's offset uses the increment the device
    // reports.
    handle.ptr += slot * device_->GetDescriptorHandleIncrementSize(
                             D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    device_->CreateShaderResourceView(resource, &desc, handle);
  }

  // Blits the views into the image's texture of `format` and returns its texels (texelBytes
  // each), rows top to bottom.
  std::vector<uint8_t> Blit(BlitKind kind, const BlitConstants& constants, uint32_t address,
                            uint32_t format, uint32_t texelBytes) {
    ID3D12Resource* target = nullptr;
    {
      std::lock_guard<std::mutex> hold(quab2gpu::ResolvedImageLock);
      quab2gpu::ResolvedImage& image = quab2gpu::GetResolvedImage(address);
      quab2gpu::CreateResolveTarget(image, kSize, kSize, kSize, kSize, format);
      // The pointer is used after the lock is gone; the image in the map still holds the texture.
      target = image.resource.Get();
    }
    // The state CreateResolveTarget makes its textures in, so the first transition must name
    // exactly this one as its before state.
    const D3D12_RESOURCE_STATES rest = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
                                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
    Transition(target, rest, D3D12_RESOURCE_STATE_RENDER_TARGET);
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = CpuHeapStart(targets_.Get());
    // Without a description the view takes the texture's own format, so the same line serves all
    // three formats.
    device_->CreateRenderTargetView(target, nullptr, rtv);
    ID3D12DescriptorHeap* heaps[] = {views_.Get()};
    // The heap has to be set before the descriptor table that points into it.
    list_->SetDescriptorHeaps(1, heaps);
    list_->SetGraphicsRootSignature(quab2gpu::BlitRootSignature());
    list_->SetPipelineState(quab2gpu::BlitPipeline(kind, 1));
    list_->SetGraphicsRootDescriptorTable(quab2gpu::kBlitTableParameter,
                                          GpuHeapStart(views_.Get()));
    list_->SetGraphicsRoot32BitConstants(quab2gpu::kBlitConstantsParameter,
                                         quab2gpu::kBlitConstantCount, &constants, 0);
    list_->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    D3D12_VIEWPORT viewport{0, 0, float(kSize), float(kSize), 0, 1};
    list_->RSSetViewports(1, &viewport);
    D3D12_RECT scissor{0, 0, LONG(kSize), LONG(kSize)};
    list_->RSSetScissorRects(1, &scissor);
    list_->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    // No vertex buffer is bound, so the three vertices must come from the shader alone. Their one
    // triangle has to cover the whole viewport, since the tests expect the same value in all 64
    // texels.
    list_->DrawInstanced(3, 1, 0, 0);
    Transition(target, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);

    std::vector<uint8_t> texels;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and this method
    // returns the texels.
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
        device_, quab2gpu::GetCommandQueue(), list_.Get(), fence_.Get(), target,
        static_cast<DXGI_FORMAT>(format), kSize, kSize, texelBytes, &texels, rest));
    return texels;
  }

  // The colour surface of a key, cleared to `colour` and made readable.
  void ColourSurface(uint32_t key, const float colour[4]) {
    quab2gpu::EdramSurface& surface = quab2gpu::GetSurface(quab2gpu::kColourSurface, key);
    std::lock_guard<std::mutex> hold(quab2gpu::SurfaceLock());
    list_->ClearRenderTargetView(surface.view, colour, 0, nullptr);
    // Needed after the clear and before the draw: the clear wants the render target state, the
    // blit reads the surface as a shader resource.
    Transition(surface.resource.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    View(0, surface.resource.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, 0);
    View(1, surface.resource.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, 0);  // unread
  }

  // The depth surface of a key, cleared to depth and stencil and made readable: depth plane at
  // t0, stencil plane at t1.
  void DepthSurface(uint32_t key, float depth, uint8_t stencil) {
    quab2gpu::EdramSurface& surface = quab2gpu::GetSurface(quab2gpu::kDepthSurface, key);
    std::lock_guard<std::mutex> hold(quab2gpu::SurfaceLock());
    list_->ClearDepthStencilView(surface.view,
                                 D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth,
                                 stencil, 0, nullptr);
    Transition(surface.resource.Get(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // A depth-stencil texture is read through one format per plane: this one exposes the 32-bit
    // float depth, the next the 8-bit stencil as an integer.
    View(0, surface.resource.Get(), DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, 0);
    View(1, surface.resource.Get(), DXGI_FORMAT_X32_TYPELESS_G8X24_UINT, 1);
  }

  ID3D12Device* device_ = nullptr;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Fence> fence_;
  ComPtr<ID3D12DescriptorHeap> views_;
  ComPtr<ID3D12DescriptorHeap> targets_;
};

// Spreads one texel over 8 x 8, so a 4-byte texel gives 256 bytes, and a blit that misses a corner
// or an edge fails the comparison.
std::vector<uint8_t> Repeated(std::vector<uint8_t> texel) {
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < kSize * kSize; ++i) all.insert(all.end(), texel.begin(), texel.end());
  return all;
}

TEST_F(SurfaceBlits, ColourSurfaceThroughColourBlit8) {
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  ColourSurface(0x900001, colour);
  BlitConstants swap;
  swap.swapRB = 1;
  // With swapRB the blue byte comes first: 0.75 x 255 = 191.25 gives 191, 0.5 gives 127.5 and
  // rounds to 128, 0.25 gives 63.75 and rounds to 64.
  EXPECT_EQ(Blit(BlitKind::kColour8, swap, 0x02000000, 28, 4), Repeated({191, 128, 64, 255}));
}

TEST_F(SurfaceBlits, ColourSurfaceThroughColourBlit16) {
  const float colour[4] = {0.25f, 0.5f, 0.75f, 2.0f};  // above 1 stays in a float image
  ColourSurface(0x900002, colour);
  // Halves of 0.25, 0.5, 0.75, 2.0, low byte first.
  EXPECT_EQ(Blit(BlitKind::kColour16, {}, 0x02100000, 10, 8),
            Repeated({0x00, 0x34, 0x00, 0x38, 0x00, 0x3A, 0x00, 0x40}));
}

// The depth has to arrive bit for bit: 0.375 is exact as a float, 0x3EC00000, so the bytes are 00
// 00 C0 3E. The stencil 0x5A must not show up.
TEST_F(SurfaceBlits, DepthSurfaceThroughDepthBlit) {
  DepthSurface(0x901, 0.375f, 0x5A);
  uint32_t bits;
  const float expected = 0.375f;
  std::memcpy(&bits, &expected, 4);
  EXPECT_EQ(Blit(BlitKind::kDepth, {}, 0x02200000, 41, 4),
            Repeated({uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)}));
}

TEST_F(SurfaceBlits, DepthSurfaceThroughDepthPackBlit) {
  DepthSurface(0x902, 0.5f, 0x5A);
  // Stencil, then round(0.5 x 16777215) = 0x800000 low byte first.
  EXPECT_EQ(Blit(BlitKind::kDepthPack, {}, 0x02300000, 28, 4), Repeated({0x5A, 0x00, 0x00, 0x80}));
  // The first list has already gone to the read-back, so the second half gets a new open list,
  // fence and heaps.
  SetUp();
  DepthSurface(0x903, 1.0f, 0x07);
  BlitConstants floatDepth;
  // For this blit the flag chooses the depth encoding instead of swapping channels: 15 << 20 is
  // 0xF00000, which follows the stencil 0x07 as 00 00 F0.
  floatDepth.swapRB = 1;  // the guest's depth is 20e4: 1.0 is 15 << 20
  EXPECT_EQ(Blit(BlitKind::kDepthPack, floatDepth, 0x02400000, 28, 4),
            Repeated({0x07, 0x00, 0x00, 0xF0}));
}

}  // namespace
