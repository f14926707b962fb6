// A resolved image on Wine's device for the upscale tests: the draw test's renderer objects
// (output 1280 x 720, host scale 1), an image in the resolved-image map whose texture is drawn at
// a reduced size with its left half one colour and its right half another, the frame's list run
// and its textures read back. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "d3d12/d3d12_transition.h"
#include "edram/pass_placement.h"
#include "edram/resolved_images.h"
#include "renderer/draw_test_device.h"
#include "support/d3d12_upload.h"
#include "upscaling/fsr1.h"

namespace movratest {

inline constexpr uint32_t kLeft = 0xFF2040C0u;   // RGBA8 as read back: A B G R from the top byte
inline constexpr uint32_t kRight = 0xFFE0C020u;

// A guest image whose texture was drawn at a reduced scale: its left half one colour, its right
// half another.
struct SmallImage {
  uint32_t address;
  uint32_t width, rows;         // guest size
  uint32_t hostWidth, hostHeight;
  uint32_t format = quab2gpu::kResolveFormatRgba8;
};

inline bool Near(uint32_t texel, uint32_t expected, int tolerance) {
  for (int c = 0; c < 4; ++c) {
    const int got = static_cast<int>((texel >> (8 * c)) & 0xFF);
    const int want = static_cast<int>((expected >> (8 * c)) & 0xFF);
    if (std::abs(got - want) > tolerance) return false;
  }
  return true;
}

inline size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

class UpscaleFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture.failure, "");
    ASSERT_TRUE(quab2gpu::SetupFsr1());
  }
  void TearDown() override {
    if (open_) fixture.FinishFrame();
    quab2gpu::SetRenderScaleFactor(1.0f);
  }

  // The image in the resolved-image map with a texture of its host size filled with the two
  // halves, uploaded on the fixture's list before the frame opens.
  quab2gpu::ResolvedImage& Make(const SmallImage& s) {
    quab2gpu::ResolvedImage* image = nullptr;
    {
      std::lock_guard<std::mutex> hold(quab2gpu::ResolvedImageLock);
      image = &quab2gpu::GetResolvedImage(s.address);
      quab2gpu::CreateResolveTarget(*image, s.width, s.rows, s.hostWidth, s.hostHeight, s.format);
      image->lastResolvedFrame = 7;
      image->swapRedBlue = 1;
    }
    if (s.format != quab2gpu::kResolveFormatRgba8) return *image;
    std::vector<uint32_t> texels(size_t{s.hostWidth} * s.hostHeight);
    for (uint32_t y = 0; y < s.hostHeight; ++y)
      for (uint32_t x = 0; x < s.hostWidth; ++x)
        texels[size_t{y} * s.hostWidth + x] = x < s.hostWidth / 2 ? kLeft : kRight;
    ID3D12Resource* texture = image->resource.Get();
    EXPECT_HRESULT_SUCCEEDED(fixture.allocator->Reset());
    EXPECT_HRESULT_SUCCEEDED(fixture.list->Reset(fixture.allocator.Get(), nullptr));
    const D3D12_RESOURCE_STATES rest = static_cast<D3D12_RESOURCE_STATES>(0xC0);
    quab2gpu::Transition(fixture.list.Get(), texture, rest, D3D12_RESOURCE_STATE_COPY_DEST);
    Microsoft::WRL::ComPtr<ID3D12Resource> upload;
    EXPECT_HRESULT_SUCCEEDED(movratest::RecordTextureUpload(
        fixture.device, fixture.list.Get(), texture, DXGI_FORMAT_R8G8B8A8_UNORM, s.hostWidth,
        s.hostHeight, 4, texels.data(), &upload));
    quab2gpu::Transition(fixture.list.Get(), texture, D3D12_RESOURCE_STATE_COPY_DEST, rest);
    EXPECT_HRESULT_SUCCEEDED(fixture.list->Close());
    Run();
    return *image;
  }

  void Run() {
    Microsoft::WRL::ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(
        fixture.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    EXPECT_HRESULT_SUCCEEDED(
        movratest::ExecuteAndWait(fixture.queue, fixture.list.Get(), fence.Get()));
  }

  void Open() {
    const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    fixture.OpenFrame(clear);
    open_ = true;
  }

  // The texels of `texture` (RGBA8, resting in `state`), the frame's list run; a new frame opens.
  std::vector<uint32_t> ReadBack(ID3D12Resource* texture, D3D12_RESOURCE_STATES state) {
    fixture.recorder.DirectList();
    const D3D12_RESOURCE_DESC desc = ResourceDesc(texture);
    quab2gpu::Transition(fixture.list.Get(), texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    Microsoft::WRL::ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(
        fixture.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    std::vector<uint8_t> bytes;
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
        fixture.device, fixture.queue, fixture.list.Get(), fence.Get(), texture,
        DXGI_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(desc.Width), desc.Height, 4, &bytes,
        state));
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
    Open();
    return texels;
  }

  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  bool open_ = false;
};

}  // namespace movratest
