// The eight compute shaders of the FSR 1 set (src/upscaling/fsr1_shaders/, assembled by the
// build) run on Wine's device under the session's layer with the set's root signature: small
// float images in, the destination read back and compared with the plain C++ below of what each
// pass computes. Passes of adds, multiplies and integer steps compare exactly; the ones with
// divisions, powers or a reciprocal square root within a stated tolerance. Every pass must
// leave the texels outside outSize.xy as they were. Test thread only.
#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "common/config.h"
#include "renderer/renderer.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"
#include "upscaling/fsr1.h"

namespace {

using Microsoft::WRL::ComPtr;
using quab2gpu::Fsr1Pipeline;

// A finite value that a float holds exactly, so it survives upload and readback unchanged and can
// be compared with ==. It lies far outside what the tests expect inside the output area, so a
// texel the shader skipped shows up there as a mismatch.
constexpr float kSentinel = -1234.5f;

// Reinterprets the float's bits and does not convert its value: 0.5f becomes 0x3F000000, where a
// cast to uint32_t would give 0. Root constants are untyped words, so a float that goes into a
// uint slot has to pass through here.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// An RGBA float image, rows top to bottom.
struct Image {
  // `texels` holds width * height * 4 floats with no padding between rows. Run relies on that when
  // it copies a whole readback in one go, and Texture when it copies row by row.
  uint32_t width = 0, height = 0;
  std::vector<float> texels;
  Image() = default;
  Image(uint32_t w, uint32_t h, float fill = 0.0f) : width(w), height(h), texels(w * h * 4, fill) {}
  // No range check: x must be below width and y below height. The index is widened to size_t
  // before the multiplication.
  float* At(uint32_t x, uint32_t y) { return &texels[(size_t{y} * width + x) * 4]; }
  const float* At(uint32_t x, uint32_t y) const { return &texels[(size_t{y} * width + x) * 4]; }
  // Clamped into the image, as the clamp sampler and the passes' clamped neighbours read it.
  const float* Clamped(int x, int y) const {
    // Takes signed coordinates because callers step left of or above the first texel: x = -1 reads
    // column 0, and x = width reads the last column. The image must have at least one texel, or
    // the upper bound would fall below the lower one.
    x = std::clamp(x, 0, static_cast<int>(width) - 1);
    y = std::clamp(y, 0, static_cast<int>(height) - 1);
    return At(x, y);
  }
};

// A deterministic image of varied texels: smooth gradients, a diagonal edge and a little noise,
// with values from `low` to `high`.
Image TestImage(uint32_t w, uint32_t h, float low = 0.0f, float high = 1.0f, uint32_t seed = 1) {
  // The noise state advances once per channel in row order, so the same size and seed give the
  // same image, while another width changes the noise from the second row on.
  Image image(w, h);
  uint32_t state = seed * 2654435761u + 12345u;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      float* t = image.At(x, y);
      for (int c = 0; c < 4; ++c) {
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so the noise is at least
        // 0 and below 1.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f;
        // Bands of 5 in 11 steps, slanted because x counts 3 and y counts 2, and shifted by one
        // per channel so the channels differ. Texel 0, 0 channel 0 gives 0 and is bright; texel 1,
        // 1 gives 5 and is dark.
        const float edge = (x * 3 + y * 2 + c) % 11 < 5 ? 0.8f : 0.1f;
        // The three parts stay between 0.05 (dark edge, no noise, x + c = 0) and just under 0.9,
        // so results lie inside `low` to `high` without a clamp. With `low` equal to `high` the
        // image is flat.
        const float v = 0.5f * edge + 0.3f * noise + 0.2f * (x + c) / (w + 3.0f);
        t[c] = low + (high - low) * v;
      }
    }
  }
  return image;
}

// The 24 root constants: con0..con3, rcasCon, outSize.
struct Constants {
  // Words 0 to 15 are con0 to con3, 16 to 19 rcasCon and 20 to 23 outSize. All start at zero, so a
  // test sets just what its pass reads; Run takes its dispatch size from words 20 and 21, which
  // makes OutSize necessary for every pass.
  uint32_t words[24] = {};
  // `vec` is 0 to 3 for con0 to con3. The floats are copied as bits, whereas RcasCon takes raw
  // words and needs Bits for a float.
  void Con(int vec, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    std::memcpy(&words[vec * 4], v, 16);
  }
  void RcasCon(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    words[16] = x, words[17] = y, words[18] = z, words[19] = w;
  }
  // `z` is the turned flag of the two-channel view; the other passes tested here leave it at 0.
  void OutSize(uint32_t x, uint32_t y, uint32_t z = 0) { words[20] = x, words[21] = y, words[22] = z; }
};

// Fixture that gives each test its own device, direct queue and root signature. Run is the entry
// point for the pass tests: it uploads through Texture, dispatches once and reads the destination
// back. Helpers that return a value use EXPECT and return early, because gtest's ASSERT macros
// need a void function.
class Fsr1Shaders : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use the three objects
  // without checking them.
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(
        D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device_)));
    D3D12_COMMAND_QUEUE_DESC queue{};
    // Has to match the direct command list that Run records, since a queue executes lists of its
    // own type.
    queue.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandQueue(&queue, IID_PPV_ARGS(&queue_)));

    // The product's root signature for the set.
    std::string error;
    // Attach takes over the reference the function returns without adding another, so the ComPtr's
    // release is the matching one.
    signature_.Attach(quab2gpu::CreateFsr1RootSignature(device_.Get(), &error));
    ASSERT_TRUE(signature_) << error;
  }

  // Returns null after recording a failure, so callers have to test the pointer before using it.
  ComPtr<ID3D12Resource> Resource(D3D12_HEAP_TYPE type, const D3D12_RESOURCE_DESC& desc,
                                  D3D12_RESOURCE_STATES state) {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = type;
    ComPtr<ID3D12Resource> resource;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&resource)));
    return resource;
  }

  // An R32G32B32A32_FLOAT texture holding `image`, copied in through an upload buffer recorded
  // into `list`, left in `state`.
  ComPtr<ID3D12Resource> Texture(ID3D12GraphicsCommandList* list, const Image& image,
                                 D3D12_RESOURCE_FLAGS flags, D3D12_RESOURCE_STATES state) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = image.width;
    desc.Height = image.height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    desc.SampleDesc.Count = 1;
    desc.Flags = flags;
    // Created in COPY_DEST so the copy below needs no barrier before it; the transition after the
    // copy then moves it to the state the caller asked for.
    ComPtr<ID3D12Resource> texture =
        Resource(D3D12_HEAP_TYPE_DEFAULT, desc, D3D12_RESOURCE_STATE_COPY_DEST);
    // D3D12 wants the rows of a buffer footprint aligned to 256 bytes, so a row can be longer than
    // its texels: 13 texels of 16 bytes fill 208 bytes of a 256-byte row. The buffer size, the row
    // copies and the footprint must all use this same pitch.
    const uint32_t pitch = movratest::ReadbackRowPitch(image.width, 16);
    D3D12_RESOURCE_DESC bufferDesc{};
    bufferDesc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    bufferDesc.Width = uint64_t{pitch} * image.height;
    bufferDesc.Height = 1;
    bufferDesc.DepthOrArraySize = 1;
    bufferDesc.MipLevels = 1;
    bufferDesc.SampleDesc.Count = 1;
    bufferDesc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ComPtr<ID3D12Resource> upload =
        Resource(D3D12_HEAP_TYPE_UPLOAD, bufferDesc, D3D12_RESOURCE_STATE_GENERIC_READ);
    if (!texture || !upload) return nullptr;
    // The copy below is only recorded here and runs when the list is executed, after this function
    // has returned. The fixture therefore keeps a reference, or the buffer would be released while
    // the list still needs it.
    uploads_.push_back(upload);
    uint8_t* mapped = nullptr;
    EXPECT_HRESULT_SUCCEEDED(upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped)));
    if (!mapped) return nullptr;
    // Row by row, because the image is packed tightly and the buffer is not.
    for (uint32_t y = 0; y < image.height; ++y)
      std::memcpy(mapped + size_t{y} * pitch, image.At(0, y), size_t{image.width} * 16);
    upload->Unmap(0, nullptr);
    D3D12_TEXTURE_COPY_LOCATION to{texture.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    to.SubresourceIndex = 0;
    D3D12_TEXTURE_COPY_LOCATION from{upload.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    from.PlacedFootprint.Footprint = {DXGI_FORMAT_R32G32B32A32_FLOAT, image.width, image.height,
                                      1, pitch};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    quab2gpu::Transition(list, texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, state);
    return texture;
  }

  // One dispatch of `object` from `source` into a destination of `width` x `height` texels that
  // starts as kSentinel; `groupPixels` is the square of pixels a group covers (8 or 16). The
  // destination comes back (all kSentinel when a step failed, with a failure recorded).
  Image Run(Fsr1Pipeline which, const Constants& constants, const Image& source,
            uint32_t width, uint32_t height, uint32_t groupPixels) {
    // Serves three purposes: the initial contents of the destination, the answer on an early
    // return, and the storage for the readback. A failed step thus returns sentinels, which
    // ExpectImage reports as mismatches inside the output area.
    Image result(width, height, kSentinel);
    ComPtr<ID3D12PipelineState> pipeline;
    D3D12_COMPUTE_PIPELINE_STATE_DESC pipelineDesc{};
    pipelineDesc.pRootSignature = signature_.Get();
    // The enum value doubles as the index into the object table, so the two must keep the same
    // order.
    const quab2gpu::Fsr1ShaderObject& object =
        quab2gpu::Fsr1ShaderObjects()[static_cast<size_t>(which)];
    pipelineDesc.CS = {object.bytes, object.size};
    EXPECT_HRESULT_SUCCEEDED(
        device_->CreateComputePipelineState(&pipelineDesc, IID_PPV_ARGS(&pipeline)));
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                             IID_PPV_ARGS(&allocator)));
    if (!pipeline || !allocator) return result;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateCommandList(
        0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list)));
    EXPECT_HRESULT_SUCCEEDED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    if (!list || !fence) return result;

    // Both uploads go into the same list ahead of the dispatch. The destination is uploaded too,
    // so that texels the shader does not write hold a known value and not undefined memory.
    ComPtr<ID3D12Resource> src = Texture(list.Get(), source, D3D12_RESOURCE_FLAG_NONE,
                                         D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    ComPtr<ID3D12Resource> dst =
        Texture(list.Get(), result, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
                D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    if (!src || !dst) return result;

    // Two descriptors: slot 0 is the source's SRV and slot 1 the destination's UAV. The CPU
    // handles that write them and the GPU handles that bind them must step through the heap in the
    // same order.
    D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                        D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ComPtr<ID3D12DescriptorHeap> heap;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(&heap)));
    if (!heap) return result;
    const UINT step =
        device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MipLevels = 1;
    device_->CreateShaderResourceView(src.Get(), &srv, cpu);
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    cpu.ptr += step;
    device_->CreateUnorderedAccessView(dst.Get(), nullptr, &uav, cpu);

    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    // The heap is set before the tables that point into it, and the root signature before the
    // constants and tables, since setting a different root signature drops the arguments bound so
    // far.
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(signature_.Get());
    list->SetPipelineState(pipeline.Get());
    // Root parameter 0 takes the 24 constants, 1 the source table and 2 the destination table, as
    // the product's root signature lays them out.
    list->SetComputeRoot32BitConstants(0, 24, constants.words, 0);
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    heap->GetGPUDescriptorHandleForHeapStart(&gpu);
    list->SetComputeRootDescriptorTable(1, gpu);
    gpu.ptr += step;
    list->SetComputeRootDescriptorTable(2, gpu);
    const uint32_t outW = constants.words[20], outH = constants.words[21];
    // Rounds up, so a partly covered group still runs: 13 pixels in groups of 8 give (13 + 7) / 8
    // = 2 groups, which span 16 pixels. The shader itself must hold back writes past outSize, and
    // the sentinel check covers those extra pixels. The size comes from outSize and not from the
    // destination, which may be larger.
    list->Dispatch((outW + groupPixels - 1) / groupPixels, (outH + groupPixels - 1) / groupPixels,
                   1);
    quab2gpu::Transition(list.Get(), dst.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                         D3D12_RESOURCE_STATE_COPY_SOURCE);
    std::vector<uint8_t> rows;
    // Nothing above closes or submits the list, so the uploads, the dispatch and the copy back all
    // take effect through this call. The locals that own the textures, heap and pipeline stay
    // alive until it has returned.
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(device_.Get(), queue_.Get(), list.Get(),
                                                        fence.Get(), dst.Get(),
                                                        DXGI_FORMAT_R32G32B32A32_FLOAT, width,
                                                        height, 16, &rows));
    // Takes the rows as tightly packed, the layout of `texels`. If no rows came back, nothing is
    // copied and the sentinels remain.
    std::memcpy(result.texels.data(), rows.data(), rows.size());
    return result;
  }

  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12CommandQueue> queue_;
  ComPtr<ID3D12RootSignature> signature_;
  // Upload buffers of all Run calls in a test. They are released together with the fixture, well
  // after the lists that read them have finished.
  std::vector<ComPtr<ID3D12Resource>> uploads_;
};

// Compares `got` with `expected` texel by texel: exactly (tolerance 0, bit for bit, so -0 and
// +0 differ only through their value) or within `tolerance` of max(1, |expected|). Texels outside
// `outW` x `outH` must still hold kSentinel.
void ExpectImage(const Image& got, const Image& expected, uint32_t outW, uint32_t outH,
                 float tolerance, const std::string& what) {
  // `expected` must have the size of the whole destination, but its texels outside `outW` x `outH`
  // are not read, so callers may leave anything there.
  ASSERT_EQ(got.width, expected.width);
  ASSERT_EQ(got.height, expected.height);
  int faults = 0;
  float worst = 0.0f;
  for (uint32_t y = 0; y < got.height; ++y) {
    for (uint32_t x = 0; x < got.width; ++x) {
      const bool inside = x < outW && y < outH;
      for (int c = 0; c < 4; ++c) {
        const float g = got.At(x, y)[c];
        const float e = inside ? expected.At(x, y)[c] : kSentinel;
        // Relative for large values and absolute below 1: at a tolerance of 1e-5 an expected 3.0
        // may be off by 3e-5, an expected 0.2 by 1e-5.
        const float error = std::fabs(g - e) / std::max(1.0f, std::fabs(e));
        worst = std::max(worst, error);
        // Outside the output area the comparison is exact whatever the tolerance. A NaN fails both
        // forms, as comparisons with it are false, though `worst` does not show it: std::max keeps
        // its first argument then.
        const bool ok = (inside && tolerance > 0) ? error <= tolerance : g == e;
        // Prints the first 8 mismatches and goes on counting, so a wholly wrong image does not
        // flood the log while the final check still fails.
        if (!ok && ++faults <= 8)
          ADD_FAILURE() << what << ": texel " << x << ", " << y << " channel " << c << " is " << g
                        << ", not " << e << (inside ? "" : " (outside: untouched)");
      }
    }
  }
  if (tolerance > 0) std::printf("%s: worst relative error %g\n", what.c_str(), worst);
  EXPECT_EQ(faults, 0) << what << ": worst relative error " << worst;
}

// ---- The set ---------------------------------------------------------------------------------

// The product's objects make all eight pipelines with the set's root signature; an object the
// device refuses stops the making there, with the earlier pipelines made and none after it.
TEST_F(Fsr1Shaders, SetMakesAllEightPipelinesAndStopsAtARefusedObject) {
  const quab2gpu::Fsr1ShaderObject* stored = quab2gpu::Fsr1ShaderObjects();
  ID3D12PipelineState* made[quab2gpu::kFsr1PipelineCount];
  EXPECT_EQ(quab2gpu::CreateFsr1Pipelines(device_.Get(), signature_.Get(), stored, made),
            quab2gpu::kFsr1PipelineCount);
  for (ID3D12PipelineState* pipeline : made) {
    EXPECT_NE(pipeline, nullptr);
    // The array holds raw pointers that own a reference, so the test releases them itself.
    if (pipeline) pipeline->Release();
  }
  // The first, a middle and the last object, which covers no pipeline made, some made, and all but
  // one.
  for (size_t refused : {size_t{0}, size_t{3}, size_t{7}}) {
    quab2gpu::Fsr1ShaderObject objects[quab2gpu::kFsr1PipelineCount];
    std::copy(stored, stored + quab2gpu::kFsr1PipelineCount, objects);
    // A copy, because the stored bytes belong to the product. `broken` has to live until the call
    // below is done, since the object just points at it.
    std::vector<uint8_t> broken(stored[refused].bytes, stored[refused].bytes + stored[refused].size);
    broken[4] ^= 0x01;  // the container's checksum
    objects[refused] = {broken.data(), broken.size()};
    EXPECT_EQ(quab2gpu::CreateFsr1Pipelines(device_.Get(), signature_.Get(), objects, made),
              refused);
    for (size_t i = 0; i < quab2gpu::kFsr1PipelineCount; ++i) {
      // The entries from the refused one on must be null, so a caller can release the whole array
      // by testing each pointer.
      EXPECT_EQ(made[i] != nullptr, i < refused) << "pipeline " << i << ", refused " << refused;
      if (made[i]) made[i]->Release();
    }
  }
}

// SetupFsr1 waits for the renderer's device, then makes the set once: the root signature and
// all eight pipelines, one ready line, and the same answer at every later call.
TEST_F(Fsr1Shaders, SetupMakesTheSetOnceOnTheRenderersDevice) {
  quab2gpu::RendererObjects& renderer = quab2gpu::RendererState();
  // The renderer state is global to the process, so the test first makes sure that nothing has set
  // a device yet.
  ASSERT_EQ(renderer.device, nullptr);
  // A call without a device must fail without being remembered as final: the later call, with the
  // device set, has to succeed.
  EXPECT_FALSE(quab2gpu::SetupFsr1());
  EXPECT_EQ(quab2gpu::Fsr1RootSignature(), nullptr);
  EXPECT_EQ(quab2gpu::Fsr1OffsetCopyPipeline(), nullptr);

  // Output size and quality are stored before the setup that succeeds, because its log line
  // reports them: half of 1920x1080 appears as 50%.
  quab2gpu::StoreOutputSize(1920, 1080);
  quab2gpu::GetConfig().upscaler = quab2gpu::kUpscalerFsr1;
  quab2gpu::GetConfig().upscalerQuality = 3;  // performance: half the output
  renderer.device = device_.Get();
  EXPECT_TRUE(quab2gpu::SetupFsr1());
  EXPECT_NE(quab2gpu::Fsr1RootSignature(), nullptr);
  for (size_t i = 0; i < quab2gpu::kFsr1PipelineCount; ++i)
    EXPECT_NE(quab2gpu::Fsr1PipelineState(static_cast<Fsr1Pipeline>(i)), nullptr) << i;
  EXPECT_EQ(quab2gpu::Fsr1OffsetCopyPipeline(),
            quab2gpu::Fsr1PipelineState(Fsr1Pipeline::kOffsetCopy));
  EXPECT_TRUE(quab2gpu::SetupFsr1());
  // One line after three calls shows that neither the early failure nor the repeated success
  // logged a ready line.
  EXPECT_EQ(movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(100), "upscale:"),
            std::vector<std::string>{"upscale: FSR 1 ready (scene at 50% of 1920x1080)"});
  // The global pointer holds no reference of its own here, and the fixture releases the device
  // after the test, so it is cleared to keep later code from using a dead device.
  renderer.device = nullptr;
}

// ---- Offset copy ----------------------------------------------------------------------------

TEST_F(Fsr1Shaders, OffsetCopyReadsTheSignedOffsetTexel) {
  struct Case {
    int dx, dy;
    uint32_t outW, outH;
  };
  // No offset, one of mixed signs, one with a smaller output area, and one past the 13-texel
  // width, for which every read misses the source and the output is all zero.
  const Case cases[] = {{0, 0, 13, 11}, {2, -1, 13, 11}, {-3, 4, 10, 7}, {20, 0, 13, 11}};
  const Image source = TestImage(13, 11);
  for (const Case& c : cases) {
    Constants k;
    // The signed offset travels as its two's complement word, so -1 becomes 0xFFFFFFFF.
    k.words[0] = static_cast<uint32_t>(c.dx);
    k.words[1] = static_cast<uint32_t>(c.dy);
    k.OutSize(c.outW, c.outH);
    Image expected(13, 11);
    for (uint32_t y = 0; y < 11; ++y)
      for (uint32_t x = 0; x < 13; ++x) {
        // The offset is added to the destination position: with 2, -1 the pixel 0, 1 reads source
        // texel 2, 0, while pixel 0, 0 would read row -1 and gets zero.
        const int sx = static_cast<int>(x) + c.dx, sy = static_cast<int>(y) + c.dy;
        // A texel outside the source reads as zero.
        if (sx >= 0 && sy >= 0 && sx < 13 && sy < 11)
          std::memcpy(expected.At(x, y), source.At(sx, sy), 16);
      }
    ExpectImage(Run(Fsr1Pipeline::kOffsetCopy, k, source, 13, 11, 8), expected, c.outW, c.outH, 0,
                "offset " + std::to_string(c.dx) + ", " + std::to_string(c.dy));
  }
}

// ---- Gamma curve ----------------------------------------------------------------------------

TEST_F(Fsr1Shaders, GammaCurveInterpolatesTheSeventeenPoints) {
  float points[17];
  // The small step that repeats every 3 points makes the curve uneven, so reading a neighbouring
  // segment by mistake gives a visibly different value.
  for (int i = 0; i < 17; ++i) points[i] = std::pow(i / 16.0f, 1 / 2.2f) + 0.01f * (i % 3);
  Constants k;
  // Sixteen points fill con0 to con3 and the seventeenth goes into rcasCon.x, the next word.
  std::memcpy(k.words, points, 16 * 4);
  k.words[16] = Bits(points[16]);
  k.OutSize(9, 5);
  // Values across the range, on the knots, negative (index 0, extrapolated below), 1 and above
  // (index 15, extrapolated above).
  const float values[] = {0.0f,   0.03f, 0.0625f, 0.1f,  0.33f, 0.5f,  0.71f, 0.9375f, 0.99f,
                          1.0f,   1.25f, 3.0f,    -0.2f, -0.0f, 0.4f,  0.25f, 0.6f,    0.875f,
                          0.124f, 0.8f,  0.95f,   0.05f, 0.45f, 0.55f, 0.7f,  0.15f};
  Image source(10, 6);
  size_t n = 0;
  // The list has 26 entries, not a multiple of 4, so it shifts by two channels on each round: 0.1
  // lands in alpha first (entry 3) and in green the next time (29 % 4 = 1). Alpha is expected to
  // pass through unchanged.
  for (float& t : source.texels) t = values[n++ % (sizeof values / sizeof values[0])];
  Image expected = source;
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = source.At(x, y)[c];
        const float v16 = v * 16.0f;
        // Limits the index alone. Converting a negative float to unsigned is undefined in C++, and
        // an index above 15 would read past points[16].
        const float clamped = std::max(v16, 0.0f);
        const uint32_t i = clamped >= 15.0f ? 15u : static_cast<uint32_t>(clamped);
        // Uses the unclamped value, which is what extrapolates at both ends. 0.33 gives 5.28, so i
        // = 5 and t = 0.28; 3.0 gives 48, so i = 15 and t = 33; -0.2 gives i = 0 and t = -3.2.
        const float t = v16 - static_cast<float>(i);
        expected.At(x, y)[c] = points[i] + t * (points[i + 1] - points[i]);
      }
  ExpectImage(Run(Fsr1Pipeline::kGammaCurve, k, source, 10, 6, 8), expected, 9, 5, 0, "gamma");
}

// ---- Sharpen --------------------------------------------------------------------------------

TEST_F(Fsr1Shaders, SharpenAddsTheDifferenceToTheNeighbourAverage) {
  struct Case {
    float strength;
    uint32_t outW, outH;
  };
  const Case cases[] = {{0.7f, 12, 9}, {2.0f, 10, 7}, {0.0f, 1, 1}, {-0.5f, 12, 1}};
  // The range goes below 0 and above 1, and the expected result is not clamped, so a pass that
  // limited its output would fail.
  const Image source = TestImage(12, 9, -0.5f, 1.5f, 3);
  for (const Case& c : cases) {
    Constants k;
    k.RcasCon(Bits(c.strength), 0, 0, 0);
    k.OutSize(c.outW, c.outH);
    Image expected = source;
    for (uint32_t y = 0; y < c.outH; ++y)
      for (uint32_t x = 0; x < c.outW; ++x) {
        // Neighbours clamp to the output size, not the source size. In the 10 x 7 case the right
        // neighbour of column 9 is column 9 itself, although the source has a column 10.
        auto at = [&](int px, int py) {
          px = std::clamp(px, 0, static_cast<int>(c.outW) - 1);
          py = std::clamp(py, 0, static_cast<int>(c.outH) - 1);
          return source.At(px, py);
        };
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        for (int ch = 0; ch < 3; ++ch) {
          const float centre = source.At(x, y)[ch];
          // The order of the additions matters: float addition is not associative and this test
          // compares exactly, so the sum has to be built in the shader's order.
          float sum = at(ix - 1, iy)[ch] + at(ix + 1, iy)[ch];
          sum = sum + at(ix, iy - 1)[ch];
          sum = sum + at(ix, iy + 1)[ch];
          const float average = sum * 0.25f;
          // With centre 0.5, average 0.4 and strength 2 the result is 0.7. Strength 0 returns the
          // centre, and a negative strength pulls it towards the average.
          expected.At(x, y)[ch] = centre + (centre - average) * c.strength;
        }
      }
    ExpectImage(Run(Fsr1Pipeline::kSharpen, k, source, 12, 9, 8), expected, c.outW, c.outH, 0,
                "sharpen " + std::to_string(c.strength));
  }
}

// ---- Two-channel view -----------------------------------------------------------------------

TEST_F(Fsr1Shaders, TwoChannelViewScalesMirrorsAndNegates) {
  struct Case {
    const char* what;
    uint32_t mode;        // rcasCon.x: 0 two channels (motion), else one
    float scale;          // rcasCon.y
    uint32_t srcW, srcH;  // rcasCon.zw
    uint32_t outW, outH;
    uint32_t turned;      // outSize.z
  };
  const Case cases[] = {
      {"two channels, enlarged", 0, 4.0f, 7, 5, 16, 12, 0},
      {"two channels, reduced, turned and negated", 0, 0.5f, 16, 12, 5, 4, 1},
      {"one channel, enlarged", 1, 0.0f, 7, 5, 15, 11, 0},
      {"one channel, turned", 1, 0.0f, 7, 5, 15, 11, 1},
      {"one channel, any mode but 0", 7, 0.0f, 7, 5, 15, 11, 0},
      {"two channels, same size, turned", 0, -2.0f, 16, 12, 16, 12, 1},
      // A one-texel source: every pixel reads it.
      {"source size one texel", 0, 1.0f, 1, 1, 6, 3, 0},
  };
  // The texture is always 16 x 12; a case with a smaller srcW x srcH reads its top left part,
  // which checks that the pass goes by the constants and not by the texture's size.
  const Image source = TestImage(16, 12, -1.0f, 1.0f, 5);
  for (const Case& c : cases) {
    Constants k;
    k.RcasCon(c.mode, Bits(c.scale), c.srcW, c.srcH);
    k.OutSize(c.outW, c.outH, c.turned);
    Image expected(16, 12);
    for (uint32_t y = 0; y < c.outH; ++y)
      for (uint32_t x = 0; x < c.outW; ++x) {
        // floor((p + 0.5) * size / out), in exact arithmetic.
        uint32_t sx = static_cast<uint32_t>(std::floor((x + 0.5) * c.srcW / c.outW));
        uint32_t sy = static_cast<uint32_t>(std::floor((y + 0.5) * c.srcH / c.outH));
        sx = std::min(sx, c.srcW - 1), sy = std::min(sy, c.srcH - 1);
        // Mirrors both axes, a half turn: pixel 0, 0 reads the last texel of the source area. The
        // minimum above keeps these unsigned subtractions from wrapping.
        if (c.turned) sx = c.srcW - 1 - sx, sy = c.srcH - 1 - sy;
        float v[2] = {source.At(sx, sy)[0], source.At(sx, sy)[1]};
        float* e = expected.At(x, y);
        auto unit = [](float f) { return std::clamp(f, 0.0f, 1.0f); };
        if (c.mode == 0) {
          // A half turn also reverses the direction of a vector, so motion changes sign along with
          // its position. The one-channel view is mirrored without negation.
          if (c.turned) v[0] = -v[0], v[1] = -v[1];
          // Zero lands on mid grey 0.5. With scale 4, -0.1 gives 0.1, and 0.2 gives 1.3, which is
          // clamped to 1.
          e[0] = unit(v[0] * c.scale + 0.5f), e[1] = unit(v[1] * c.scale + 0.5f);
          e[2] = 0.5f, e[3] = 1.0f;
        } else {
          e[0] = e[1] = e[2] = unit(v[0]), e[3] = 1.0f;
        }
      }
    ExpectImage(Run(Fsr1Pipeline::kTwoChannelView, k, source, 16, 12, 8), expected, c.outW,
                c.outH, 0, c.what);
  }
}

// ---- Display space --------------------------------------------------------------------------

float ToDisplay(float c, float exposure) {
  const float x = std::max(c, 0.0f) * exposure;
  const float t = x / (x + 1.0f);
  return t <= 0.0031308f ? 12.92f * t : 1.055f * std::pow(t, 1.0f / 2.4f) - 0.055f;
}

// Inverts ToDisplay: 0.735 decodes to about 0.5, and 0.5 / (1 - 0.5) = 1. The floor of 1/1024
// keeps the divisor positive at and above 1, so an input of 1 yields 1024 / exposure. A negative
// input takes the linear branch and stays negative.
float FromDisplay(float c, float exposure) {
  const float x = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  return x / std::max(1.0f - x, 1.0f / 1024.0f) / exposure;
}

// Powers go through the device's log2 and exp2: within 2e-5 of max(1, |value|).
constexpr float kPowerTolerance = 2e-5f;

TEST_F(Fsr1Shaders, DisplaySpaceBothWays) {
  const float values[] = {0.0f,  0.001f, 0.0031f, 0.004f, 0.02f,  0.04045f, 0.05f, 0.1f,
                          0.25f, 0.5f,   0.75f,   0.9f,   0.99f,  1.0f,     2.5f,  10.0f,
                          -0.3f, 0.3333f, 0.6f,   0.04f,  0.999f, 0.0f,     7.0f,  0.125f};
  Image source(6, 5);
  size_t n = 0;
  for (float& t : source.texels) t = values[n++ % (sizeof values / sizeof values[0])];
  struct Case {
    const char* what;
    bool to;
    float exposure;
  };
  const Case cases[] = {{"to display", true, 1.0f},
                        {"to display, exposure 4", true, 4.0f},
                        {"from display", false, 1.0f},
                        {"from display, exposure 0.5", false, 0.5f}};
  for (const Case& c : cases) {
    Constants k;
    k.Con(0, c.exposure, 0, 0, 0);
    k.OutSize(5, 4);
    Image expected = source;
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 6; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const float v = source.At(x, y)[ch];
          expected.At(x, y)[ch] = c.to ? ToDisplay(v, c.exposure) : FromDisplay(v, c.exposure);
        }
    // The source is 6 x 5 but outSize is 5 x 4, so the last column and row check that the pass
    // leaves them alone.
    const Image got = c.to ? Run(Fsr1Pipeline::kToDisplay, k, source, 6, 5, 8)
                           : Run(Fsr1Pipeline::kFromDisplay, k, source, 6, 5, 8);
    ExpectImage(got, expected, 5, 4, kPowerTolerance, c.what);
    // Alpha passes through bit for bit.
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 5; ++x)
        EXPECT_EQ(Bits(got.At(x, y)[3]), Bits(source.At(x, y)[3])) << c.what << " alpha";
  }
}

// ---- RCAS -----------------------------------------------------------------------------------

Image RcasReference(const Image& source, uint32_t outW, uint32_t outH, float sharpness) {
  Image out = source;
  for (uint32_t y = 0; y < outH; ++y)
    for (uint32_t x = 0; x < outW; ++x) {
      auto at = [&](int px, int py) {
        px = std::clamp(px, 0, static_cast<int>(outW) - 1);
        py = std::clamp(py, 0, static_cast<int>(outH) - 1);
        return source.At(px, py);
      };
      const int ix = static_cast<int>(x), iy = static_cast<int>(y);
      // A cross of five texels: b above, d left, e centre, f right, h below. As in the sharpen
      // pass, they clamp to the output size.
      const float *e = at(ix, iy), *b = at(ix, iy - 1), *h = at(ix, iy + 1), *d = at(ix - 1, iy),
                  *f = at(ix + 1, iy);
      // Starts far below any real lobe, so the first channel's limit replaces it. The maximum over
      // the channels then keeps the limit nearest zero, and one lobe serves all three colours.
      float lobe = -1e30f;
      for (int c = 0; c < 3; ++c) {
        const float mn = std::min(std::min(b[c], d[c]), std::min(f[c], h[c]));
        const float mx = std::max(std::max(b[c], d[c]), std::max(f[c], h[c]));
        // How negative the neighbours' weight may get before the result could fall below 0
        // (hitMin) or, on the next line, rise above 1 (hitMax). The small constants keep the
        // divisors from being zero when the neighbours are all black or all white.
        const float hitMin = std::min(mn, e[c]) / std::max(4.0f * mx, 1.0f / 65536);
        const float hitMax = (1.0f - std::max(mx, e[c])) / std::min(4.0f * mn - 4.0f, -1.0f / 65536);
        lobe = std::max(lobe, std::max(-hitMin, hitMax));
      }
      // The lobe is never positive, so values above 1, whose hitMax turns positive, are not
      // sharpened. The lower limit keeps 4 * lobe + 1 at 0.25 or more for a sharpness up to 1, so
      // the division below stays well defined.
      lobe = std::max(std::min(lobe, 0.0f), -0.1875f) * sharpness;
      float* o = out.At(x, y);
      for (int c = 0; c < 3; ++c)
        o[c] = (lobe * (((b[c] + d[c]) + h[c]) + f[c]) + e[c]) / (4.0f * lobe + 1.0f);
      o[3] = e[3];
    }
  return out;
}

// Divisions: within 1e-5.
constexpr float kRcasTolerance = 1e-5f;

TEST_F(Fsr1Shaders, RcasSharpensWithTheLimitedLobe) {
  struct Case {
    const char* what;
    float setting;  // the sharpness setting: s = 2^(-2 (1 - setting))
    uint32_t outW, outH;
    float low, high;
  };
  const Case cases[] = {
      {"setting 0.5, partial groups", 0.5f, 37, 21, 0.0f, 1.0f},
      {"setting 1, one texel short of a group", 1.0f, 31, 17, 0.0f, 1.0f},
      {"setting 0.2, half-float range", 0.2f, 16, 16, 0.0f, 3.0f},
      {"a black and white neighbourhood", 0.8f, 20, 18, 0.0f, 0.0f},
      // Low contrast: the lobe goes past its limit, which then holds it.
      {"low contrast, the lobe at its limit", 1.0f, 24, 20, 0.45f, 0.55f},
  };
  for (const Case& c : cases) {
    Image source = TestImage(40, 24, c.low, c.high, 7);
    if (c.high == 0.0f)  // black with a white block: the guards keep 0 / 0 out
      for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 40; ++x)
          for (int ch = 0; ch < 4; ++ch) source.At(x, y)[ch] = (x / 4 + y / 4) % 2 ? 1.0f : 0.0f;
    // Setting 1 gives s = 1, the full lobe, and setting 0.5 gives 2^-1 = 0.5.
    const float s = std::exp2(-2.0f * (1.0f - c.setting));
    Constants k;
    k.RcasCon(Bits(s), 0, 0, 0);
    k.OutSize(c.outW, c.outH);
    ExpectImage(Run(Fsr1Pipeline::kRcas, k, source, 40, 24, 16),
                RcasReference(source, c.outW, c.outH, s), c.outW, c.outH, kRcasTolerance, c.what);
  }
}

// ---- EASU -----------------------------------------------------------------------------------

// The product's constants of an upscale from w0 x h0 to w x h.
Constants EasuConstants(uint32_t w0, uint32_t h0, uint32_t w, uint32_t h) {
  // The sharpness argument fills just rcasCon; EasuReference reads con0 and outSize, so its value
  // does not affect the expected image.
  const quab2gpu::Fsr1Constants product = quab2gpu::Fsr1UpscaleConstants(w0, h0, w, h, 0.5f);
  Constants k;
  // Depends on the product's struct having the word order of Constants: con0 to con3, rcasCon,
  // outSize.
  std::memcpy(k.words, &product, sizeof k.words);
  return k;
}

// The constants as the upscale defines them, and the sharpness in both forms.
TEST(Fsr1Constants, UpscaleConstants) {
  const quab2gpu::Fsr1Constants k = quab2gpu::Fsr1UpscaleConstants(1280, 720, 1920, 1080, 0.5f);
  const float w0 = 1280, h0 = 720;
  // Reads con0 to con3 as one run of 16 floats, which depends on them lying back to back. The
  // comparison is exact, so the expected values are computed in the same form as the product's.
  const std::vector<float> con(&k.con0[0], &k.con0[0] + 16);
  const std::vector<float> expected = {
      w0 / 1920, h0 / 1080, 0.5f * (w0 / 1920) - 0.5f, 0.5f * (h0 / 1080) - 0.5f,
      1 / w0,    1 / h0,    1 / w0,                    -1 / h0,
      -1 / w0,   2 / h0,    1 / w0,                    2 / h0,
      0,         4 / h0,    0,                         0};
  EXPECT_EQ(con, expected);
  EXPECT_EQ(std::vector<uint32_t>(k.outSize, k.outSize + 4),
            (std::vector<uint32_t>{1920, 1080, 0, 0}));
  struct Case {
    float sharpness;
    uint32_t bits, halves;
  };
  // rcasCon.x is s as a float, rcasCon.y the same s as a half float in both 16-bit halves: 0.5 is
  // 0x3800, hence 0x38003800. Setting 0 gives s = 2^-2 = 0.25.
  const Case cases[] = {{0.5f, 0x3F000000u, 0x38003800u},
                        {1.0f, 0x3F800000u, 0x3C003C00u},
                        {0.0f, 0x3E800000u, 0x34003400u},
                        // s = 2^-0.4 = 0.757858...: the half rounds to nearest, 0x3A10.
                        {0.8f, Bits(std::exp2(-2.0f * (1.0f - 0.8f))), 0x3A103A10u}};
  for (const Case& c : cases) {
    const quab2gpu::Fsr1Constants s = quab2gpu::Fsr1UpscaleConstants(8, 8, 16, 16, c.sharpness);
    EXPECT_EQ(s.rcasCon[0], c.bits) << c.sharpness;
    EXPECT_EQ(s.rcasCon[1], c.halves) << c.sharpness;
    EXPECT_EQ(s.rcasCon[2] | s.rcasCon[3], 0u) << c.sharpness;
  }
}

// Half red, full green and half blue, so white has a luma of 2. The grouping follows the shader's
// order of additions.
float Luma(const float* t) { return t[2] * 0.5f + (t[0] * 0.5f + t[1]); }

// Computes each output pixel from 12 source texels in three steps: find the direction and strength
// of the luma gradient, shape a filter kernel from them, then take the weighted sum and limit it
// to the four nearest texels. It gets the output size from the constants, so the result has no
// border around it.
Image EasuReference(const Image& source, const Constants& k) {
  float con0[4];
  std::memcpy(con0, k.words, 16);
  const uint32_t w = k.words[20], h = k.words[21];
  Image out(w, h);
  // The 12 taps: b c / e f g h / i j k l / n o.
  static const int kTap[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                  {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
  enum { B, C, E, F, G, H, I, J, K, L, N, O };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Maps the output pixel to a source position, with the whole part choosing the taps and the
      // fraction the weights. At 2x, con0 is 0.5 and -0.25 in x: pixel 0 lands at -0.25, so fx =
      // -1 and the fraction is 0.75. Tap F is then column -1, which clamps to 0.
      float ppx = static_cast<float>(x) * con0[0] + con0[2];
      float ppy = static_cast<float>(y) * con0[1] + con0[3];
      const float fx = std::floor(ppx), fy = std::floor(ppy);
      ppx -= fx, ppy -= fy;
      const float* tap[12];
      float luma[12];
      for (int t = 0; t < 12; ++t) {
        tap[t] = source.Clamped(static_cast<int>(fx) + kTap[t][0], static_cast<int>(fy) + kTap[t][1]);
        luma[t] = Luma(tap[t]);
      }
      float dirX = 0, dirY = 0, len = 0;
      // Adds one centre tap's cross of five lumas to the gradient and to `len`. The four calls
      // below use F, G, J and K as centres, and their bilinear weights add up to 1.
      auto set = [&](float weight, int up, int left, int centre, int right, int down) {
        auto axis = [&](int before, int after, float* dir) {
          // The larger of the two steps around the centre. The tiny constant keeps a flat area
          // from dividing 0 by 0.
          const float m = std::max(std::max(std::fabs(luma[after] - luma[centre]),
                                            std::fabs(luma[centre] - luma[before])),
                                   5.96046448e-8f);
          const float d = luma[after] - luma[before];
          *dir += d * weight;
          // Near 1 for a steady slope or an edge, near 0 for a thin line. Lumas 0.2, 0.4, 0.6 give
          // 0.4 / 0.2, clamped to 1; lumas 0.2, 0.8, 0.2 give a difference of 0 and so 0.
          float l = std::clamp(std::fabs(d) / m, 0.0f, 1.0f);
          l = l * l;
          len += l * weight;
        };
        axis(left, right, &dirX);
        axis(up, down, &dirY);
      };
      set((1 - ppx) * (1 - ppy), B, E, F, G, J);
      set(ppx * (1 - ppy), C, F, G, H, K);
      set((1 - ppx) * ppy, F, I, J, K, N);
      set(ppx * ppy, G, J, K, L, O);
      float dirR = dirX * dirX + dirY * dirY;
      // With almost no gradient there is no direction to normalise, so the x axis is taken and the
      // reciprocal square root of a near-zero number is avoided.
      const bool zero = dirR < 1.0f / 32768;
      dirR = zero ? 1.0f : 1.0f / std::sqrt(dirR);
      if (zero) dirX = 1.0f;
      dirX *= dirR, dirY *= dirR;
      // Both axes add up to 1 each, so `len` reaches 2 at most; halving brings it to 0 to 1 before
      // the square.
      len = len * 0.5f;
      len = len * len;
      // 1 for a direction along an axis and about 1.414 for a diagonal one.
      const float stretch = (dirX * dirX + dirY * dirY) / std::max(std::fabs(dirX), std::fabs(dirY));
      // The direction points across the edge. Distances across it grow by up to `stretch` and
      // distances along it shrink to as little as half, so on a strong edge the kernel reaches
      // further along the edge than across it.
      const float len2x = 1.0f + (stretch - 1.0f) * len, len2y = 1.0f - 0.5f * len;
      const float lob = 0.5f - 0.29f * len;
      // The squared distance at which the window falls to zero, as lob * clip - 1 = 0. Holding d2
      // there keeps distant taps from gaining weight again as the parabola rises: it is 2 for len
      // 0 and about 4.76 for len 1.
      const float clip = 1.0f / lob;
      float sum[3] = {0, 0, 0}, weights = 0;
      for (int t = 0; t < 12; ++t) {
        const float ox = kTap[t][0] - ppx, oy = kTap[t][1] - ppy;
        const float vx = (ox * dirX + oy * dirY) * len2x;
        const float vy = (ox * -dirY + oy * dirX) * len2y;
        const float d2 = std::min(vx * vx + vy * vy, clip);
        float wB = 0.4f * d2 - 1.0f, wA = lob * d2 - 1.0f;
        wB *= wB, wA *= wA;
        // The weight is 1 at distance 0. For lob = 0.5 it reaches 0 at d2 = 1 and is slightly
        // negative beyond: d2 = 1.5 gives (1.5625 * 0.16 - 0.5625) * 0.0625, about -0.02. Those
        // negative weights sharpen and can also overshoot.
        const float weight = (1.5625f * wB - 0.5625f) * wA;
        for (int c = 0; c < 3; ++c) sum[c] += tap[t][c] * weight;
        weights += weight;
      }
      float* o = out.At(x, y);
      for (int c = 0; c < 3; ++c) {
        // F, G, J and K surround the sample position. Limiting the result to their range per
        // channel removes the overshoot from the negative weights.
        const float lo = std::min(std::min(tap[F][c], tap[G][c]), std::min(tap[J][c], tap[K][c]));
        const float hi = std::max(std::max(tap[F][c], tap[G][c]), std::max(tap[J][c], tap[K][c]));
        o[c] = std::min(std::max(sum[c] / weights, lo), hi);
      }
      o[3] = 1.0f;
    }
  return out;
}

// Reciprocal square root and divisions on the device: within 1e-4 (values 0 to 1).
constexpr float kEasuTolerance = 1e-4f;

TEST_F(Fsr1Shaders, EasuUpsamplesAlongEdges) {
  struct Case {
    const char* what;
    uint32_t w0, h0, w, h;
  };
  // In the last case the source has a single row, so all vertical taps clamp to it and the
  // vertical gradient is zero.
  const Case cases[] = {{"2.5x, partial groups", 13, 9, 32, 23},
                        {"1.5x", 20, 14, 30, 21},
                        {"2x, whole groups", 16, 8, 32, 16},
                        {"1.3x, one texel tall", 10, 1, 13, 2}};
  for (const Case& c : cases) {
    const Image source = TestImage(c.w0, c.h0, 0.0f, 1.0f, 11);
    const Constants k = EasuConstants(c.w0, c.h0, c.w, c.h);
    // A destination wider and taller than outSize: the rest stays as it was.
    ExpectImage(Run(Fsr1Pipeline::kEasu, k, source, c.w + 3, c.h + 2, 16),
                [&] {
                  Image e = EasuReference(source, k), padded(c.w + 3, c.h + 2);
                  for (uint32_t y = 0; y < c.h; ++y)
                    std::memcpy(padded.At(0, y), e.At(0, y), size_t{c.w} * 16);
                  return padded;
                }(),
                c.w, c.h, kEasuTolerance, c.what);
  }
}

// A flat source comes out flat bit for bit: the dering clamp pins every pixel to the colour.
TEST_F(Fsr1Shaders, EasuKeepsAFlatImageExactly) {
  Image source(9, 7);
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      float* t = source.At(x, y);
      // 0.7 and 0.05 have no exact binary form, so the weighted sum divided by the weights may
      // round differently. Alpha 0.5 in the source must come out as 1, because the pass writes a
      // constant alpha.
      t[0] = 0.3125f, t[1] = 0.7f, t[2] = 0.05f, t[3] = 0.5f;
    }
  const Constants k = EasuConstants(9, 7, 20, 17);
  Image expected(20, 17);
  for (uint32_t y = 0; y < 17; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      float* t = expected.At(x, y);
      t[0] = 0.3125f, t[1] = 0.7f, t[2] = 0.05f, t[3] = 1.0f;
    }
  ExpectImage(Run(Fsr1Pipeline::kEasu, k, source, 20, 17, 16), expected, 20, 17, 0, "flat");
}

}  // namespace
