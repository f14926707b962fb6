// The resolve: its decisions as tables, then whole resolves on Wine's device, recorded by
// Resolve itself on an immediate recorder over a real list (its calls seen through a tee) and the
// resolved image read back pixel for pixel.
#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_surfaces.h"
#include "edram/resolve.h"
#include "edram/resolved_images.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "support/physical_view.h"
#include "support/scoped_switch.h"
#include "support/tee_command_list.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

// The float's bit pattern, as 1.0f gives 0x3F800000. Copying the bytes avoids reading a float
// through an integer pointer, which the language leaves undefined.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// ---- decisions ---------------------------------------------------------------------------

struct RawCase {
  // v holds three vertices as x, y pairs and raw the bounds as left, top, right, bottom. In the
  // first case the x values 100, 20, 60 and the y values 40, 200, 10 give 20, 10, 100, 200,
  // whatever order the vertices come in.
  const char* what;
  float v[6];
  uint32_t endian;
  bool ok;
  float raw[4];
};

TEST(ResolveDecisions, RawRectangleFromTheThreeVertices) {
  const float nan = std::nanf("");
  const RawCase cases[] = {
      {"bounds per axis", {100, 40, 20, 200, 60, 10}, 0, true, {20, 10, 100, 200}},
      {"byte-swapped words", {0, 0, 1280, 0, 0, 720}, 2, true, {0, 0, 1280, 720}},
      {"held inside 1e9", {-3e12f, 0, 5e20f, 4, 0, 8}, 0, true, {-1e9f, 0, 1e9f, 8}},
      {"a coordinate that is no number", {0, 0, nan, 10, 10, 10}, 0, false, {0, 0, 0, 0}},
  };
  for (const RawCase& c : cases) {
    uint32_t words[6];
    // Endian 2 means the whole 32-bit word is byte-swapped in guest memory, so the words are
    // swapped here and the function has to swap them back before it can compare them as floats.
    for (int i = 0; i < 6; ++i)
      words[i] = c.endian == 2 ? __builtin_bswap32(Bits(c.v[i])) : Bits(c.v[i]);
    // The 7s are a value no case expects. They show that all four outputs are written even when
    // the function returns false, where the table asks for zeros.
    float raw[4] = {7, 7, 7, 7};
    EXPECT_EQ(ResolveRawRect(words, c.endian, raw), c.ok) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(raw[i], c.raw[i]) << c.what << " " << i;
  }
}

// Rounding comes with clamping to the scissor, on both edges of an axis. A rectangle from 700 to
// 800 has both edges held at 600, so it ends up empty with left equal to right rather than
// inverted, and still lies within the scissor.
TEST(ResolveDecisions, RectangleRoundedIntoThePassScissor) {
  const GuestRect scissor{16, 8, 600, 400};
  struct Case {
    const char* what;
    float raw[4];
    GuestRect rect;
  } cases[] = {
      {"inside, rounded half away", {20.5f, 10.4f, 100.49f, 200.5f}, {21, 10, 100, 201}},
      {"clamped on every side", {-50, -1, 900, 1e9f}, {16, 8, 600, 400}},
      {"wholly right of the scissor is empty", {700, 10, 800, 20}, {600, 10, 600, 20}},
      {"wholly above is empty", {20, -90, 40, -10}, {20, 8, 40, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampResolveRect(c.raw, scissor), c.rect) << c.what;
}

// The expected numbers are DXGI formats: 41 is R32_FLOAT, 28 is R8G8B8A8_UNORM and 10 is
// R16G16B16A16_FLOAT. Depth decides first. Format 6 stays at 28 even with a bias of 3, while
// format 7 gets 28 only with a bias of 0 and the switch off. The other two formats listed go to
// 10.
TEST(ResolveDecisions, HostFormatOfTheImage) {
  struct Case {
    bool depth;
    uint32_t format;
    int32_t bias;
    bool no1010102;
    uint32_t host;
  } cases[] = {
      {true, 6, 0, false, 41},  {false, 6, 0, false, 28}, {false, 6, 3, false, 28},
      {false, 7, 0, false, 28}, {false, 7, 0, true, 10},  {false, 7, 1, false, 10},
      {false, 7, -2, false, 10}, {false, 26, 0, false, 10}, {false, 2, 0, false, 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveHostFormat(c.depth, c.format, c.bias, c.no1010102), c.host)
        << c.depth << " " << c.format << " bias " << c.bias;
  // The exponent bias is a signed six-bit field starting at bit 16, so 0x3F reads as -1, 0x1F as
  // the largest value, 31, and 0x20 as the smallest, -32.
  EXPECT_EQ(ResolveExponentBias(0x3F << 16), -1);
  EXPECT_EQ(ResolveExponentBias(0x1F << 16), 31);
  EXPECT_EQ(ResolveExponentBias(0x20 << 16), -32);
}

// A destination info word carries the format from bit 7, the number format from bit 13 and the
// exponent bias from bit 16. The 16-bit formats take their range from the number format. The 7e3
// range follows the bias: 31.875 at bias 0 becomes 31.875 x 4 = 127.5 at bias 2.
TEST(ResolveDecisions, DestinationClampRanges) {
  // The signed range needs the number format field to be exactly 1. With bit 15 set as well the
  // field no longer equals 1, and the case below expects the unsigned range 0 to 65535.
  const uint32_t snorm = 1u << 13;  // number format 1: signed
  struct Case {
    const char* what;
    bool depth;
    uint32_t destInfo;
    uint32_t host;
    uint32_t colorFormat;
    ResolveClampSwitches switches;
    ResolveClamp clamp;
  } cases[] = {
      {"depth: none", true, 26u << 7, 41, 0, {}, {0, 0, 1}},
      {"16_16_16_16 unsigned", false, 26u << 7, 10, 0, {}, {1, 0, 65535}},
      {"16_16 signed", false, 25u << 7 | snorm, 10, 0, {}, {1, -32768, 32767}},
      {"16 with bit 15 too is not signed", false, 24u << 7 | snorm | 1u << 15, 10, 0, {},
       {1, 0, 65535}},
      {"16-bit clamp switched off", false, 26u << 7, 10, 0, {.noFixed16Clamp = true}, {0, 0, 1}},
      {"2_10_10_10 as a float image", false, 7u << 7 | 1u << 16, 10, 0, {}, {1, 0, 1}},
      {"2_10_10_10 as RGBA8: none", false, 7u << 7, 28, 0, {}, {0, 0, 1}},
      {"7e3 source, bias 2", false, 32u << 7 | 2u << 16, 10, 3, {}, {1, 0, 127.5f}},
      {"7e3 source (12), bias 0", false, 32u << 7, 10, 12, {}, {1, 0, 31.875f}},
      {"7e3 clamp switched off", false, 32u << 7, 10, 3, {.no7e3Clamp = true}, {0, 0, 1}},
      {"other formats: none", false, 32u << 7, 10, 0, {}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    const ResolveClamp got =
        ResolveDestClamp(c.depth, c.destInfo, c.host, c.colorFormat, c.switches);
    EXPECT_EQ(got.clampDest, c.clamp.clampDest) << c.what;
    // Without a clamp the range has no meaning, so only the flag is compared and the 0 and 1 in
    // those rows are fillers.
    if (c.clamp.clampDest != 0) {
      EXPECT_EQ(got.destMin, c.clamp.destMin) << c.what;
      EXPECT_EQ(got.destMax, c.clamp.destMax) << c.what;
    }
  }
}

// The result is a set of independent bits: 1 for colour format 1 with resolveGamma on, 2 for
// destination format 7 unless noAlpha2 is on, and 4 for destination format 2 with k8Alpha on. The
// row expecting 5 has the first and the last together. A depth source gives 0 whatever the
// switches say.
TEST(ResolveDecisions, ToGammaBits) {
  struct Case {
    bool depth;
    uint32_t colorFormat;
    uint32_t destFormat;
    ResolveGammaSwitches switches;
    uint32_t bits;
  } cases[] = {
      {false, 1, 6, {}, 0},
      {false, 1, 6, {.resolveGamma = true}, 1},
      {false, 0, 6, {.resolveGamma = true}, 0},
      {false, 0, 7, {}, 2},
      {false, 0, 7, {.noAlpha2 = true}, 0},
      {false, 0, 2, {}, 0},
      {false, 1, 2, {.resolveGamma = true, .k8Alpha = true}, 5},
      {true, 1, 7, {.resolveGamma = true, .k8Alpha = true}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveToGamma(c.depth, c.colorFormat, c.destFormat, c.switches), c.bits)
        << c.colorFormat << " -> " << c.destFormat;
}

// Entries are hexadecimal in either case, split by a comma or a space, and must equal the key as
// whole numbers: neither 10000 nor 100 matches 0x1000. The sixteen-digit entry has 0x1000 in its
// low 32 bits, so it would match if the value were cut to 32 bits. Nothing behind a doubled comma
// is found.
TEST(ResolveDecisions, FreezeListMatchesWholeNumbers) {
  struct Case {
    const char* list;
    uint32_t key;
    bool holds;
  } cases[] = {
      {nullptr, 0x1000, false},           {"", 0, false},
      {"1000", 0x1000, true},             {"1a2b000,1000", 0x1000, true},
      {"1A2B000 1000", 0x1A2B000, true},  {"10000", 0x1000, false},
      {"100", 0x1000, false},             {"1000,,2000", 0x2000, false},
      {"x1000", 0x1000, false},           {"1000000000001000", 0x1000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FreezeListHolds(c.list, c.key), c.holds) << (c.list ? c.list : "null");
}

// Without rounding, the scaled size is cut down, except that a product a hair below a whole number
// counts as that number: 1280 x 1.4999999 is about 1919.9999 and gives 1920, while 1280 x 2/3 =
// 853.33 gives 853. Both modes hold the result to at least 1.
TEST(ResolveDecisions, HostSizeByTruncationOrRounding) {
  struct Case {
    const char* what;
    uint32_t width, rows;
    float kx, ky;
    bool round;
    // The width the caller has already rounded, used as it is when round is set: the case expects
    // 854 although 1280 x 2/3 is nearer 853. Only the height is rounded inside, where 721 x 2/3 =
    // 480.67 gives 481.
    uint32_t rounded;
    ResolveHostSize size;
  } cases[] = {
      {"scale 1", 1280, 720, 1.0f, 1.0f, false, 0, {1280, 720}},
      {"1.5, just below a whole number", 1280, 720, 1.4999999f, 1.4999999f, false, 0,
       {1920, 1080}},
      {"two thirds truncated", 1280, 721, 2.0f / 3, 2.0f / 3, false, 0, {853, 480}},
      {"rounded", 1280, 721, 2.0f / 3, 2.0f / 3, true, 854, {854, 481}},
      {"never 0", 1, 1, 0.25f, 0.25f, false, 0, {1, 1}},
      {"rounded never 0", 1, 1, 0.25f, 0.25f, true, 0, {1, 1}},
      {"held at the largest texture", 2048, 2048, 12.0f, 12.0f, false, 0, {16384, 16384}},
  };
  for (const Case& c : cases) {
    const ResolveHostSize got = ResolveHostSizeOf(c.width, c.rows, c.kx, c.ky, c.round, c.rounded);
    EXPECT_EQ(got.width, c.size.width) << c.what;
    EXPECT_EQ(got.height, c.size.height) << c.what;
  }
}

// A baseline is needed when the image has no earlier resolve (-1), when it is stale, or when too
// many frames have passed. The pairs of rows pin the limits: 4 frames since the last resolve is
// still fine and 5 is not, and a baseline 7 frames old is still fine and one of 8 is not.
TEST(ResolveDecisions, BaselineNeededRule) {
  struct Case {
    int64_t last, frame, baseline;
    bool stale, needed;
  } cases[] = {
      {-1, 10, 0, false, true},  {9, 10, 9, false, false},  {6, 10, 6, false, false},
      {5, 10, 5, false, true},   {9, 10, 3, false, false},  {9, 10, 2, false, true},
      {9, 10, 9, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveBaselineNeeded(c.last, c.frame, c.baseline, c.stale), c.needed)
        << c.last << " " << c.frame << " " << c.baseline << " " << c.stale;
}

// The text is a hexadecimal address and, after a comma, how many matching resolves to let pass.
// BF000000,2 skips two and fires at the third. A count that is no number or is negative acts like
// 0, so the first match fires.
TEST(ResolveDecisions, CaptureRequestParseAndCountdown) {
  struct Case {
    const char* text;
    bool set;
    uint32_t address;
    int fires;  // the matching resolve that fires, 1-based; 0 for none within 6
  } cases[] = {
      {nullptr, false, 0, 0},         {"", false, 0, 0},
      {"zz", false, 0, 0},            {"1F000000", true, 0x1F000000, 1},
      {"BF000000,2", true, 0x1F000000, 3},  {"1000,0", true, 0x1000, 1},
      {"1000,x", true, 0x1000, 1},    {"1000,-3", true, 0x1000, 1},
  };
  for (const Case& c : cases) {
    ResolveCaptureRequest request;
    ParseResolveCapture(c.text, request);
    EXPECT_EQ(request.set, c.set) << (c.text ? c.text : "null");
    if (!c.set) continue;
    EXPECT_EQ(request.address, c.address) << c.text;
    // A resolve to another address must neither fire nor use up the count. If it did count,
    // BF000000,2 would fire at the second match below instead of the third.
    EXPECT_FALSE(TakeResolveCapture(request, c.address + 0x1000)) << "another address";
    int fired = 0;
    // The address is offered with its top bits set, so a match has to ignore them, just as the
    // parse turned BF000000 into 1F000000. Going on to six tries shows that the request is spent
    // once it has fired.
    for (int i = 1; i <= 6; ++i)
      if (TakeResolveCapture(request, c.address | 0xA0000000u)) {
        EXPECT_EQ(fired, 0) << c.text << ": fired twice";
        fired = i;
      }
    EXPECT_EQ(fired, c.fires) << c.text;
  }
}

// ---- whole resolves on Wine's device -------------------------------------------------

using movratest::PhysicalView;

constexpr uint32_t kVertexAddress = 0x00010000;  // physical
constexpr uint32_t kUnreadableAddress = movratest::kUnreadablePhysical;
// The non-pixel and pixel shader resource states together (0x40 and 0x80). Read starts its
// transition from this state, so a texture handed to it must be resting there.
constexpr D3D12_RESOURCE_STATES kImageRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);

// The renderer objects a resolve uses over the process's device, as the start-up and an open
// frame leave them: the view heap's slot areas, the RTV and DSV heaps of the EDRAM surfaces, the
// resolve's one-descriptor RTV heap, a root signature standing for the draw's, the blit
// pipelines; and a drawing thread whose recorder is immediate over a tee of a real list.
class ResolveDevice {
 public:
  static ResolveDevice& Get() {
    // Built at the first call and never deleted, so the tests share one device, one list and the
    // resolved images earlier tests made. That is why each test takes a destination address and
    // colour base of its own.
    static ResolveDevice* device = new ResolveDevice;
    return *device;
  }

  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12RootSignature> drawRoot;
  movratest::CallLog log;
  // It is constructed from log, so log has to be declared before it.
  movratest::MockCommandList observer{log, "list"};
  std::unique_ptr<movratest::TeeCommandList> tee;
  CommandRecorder recorder;
  RecordingState state;
  DrawContext context;
  // The guest's register file, zeroed at the start. Words are kept big-endian, so values have to
  // go in through Set.
  std::unique_ptr<uint32_t[]> registers{new uint32_t[kRegisterCount]()};

  void Set(uint32_t index, uint32_t value) { registers[index] = __builtin_bswap32(value); }

  // A fresh list bound to the recorder with the view heap set, the slot's views unused, and the
  // pass's surfaces bound from the registers; then the log starts empty.
  void Begin() {
    // D3D12 allows this reset only once the GPU is done with the allocator's commands, and the
    // list can be reset only when closed. So whatever the last Begin opened must have gone through
    // Read or Finish first.
    EXPECT_HRESULT_SUCCEEDED(allocator->Reset());
    EXPECT_HRESULT_SUCCEEDED(list->Reset(allocator.Get(), nullptr));
    recorder.Bind(tee.get());
    ID3D12DescriptorHeap* heaps[] = {RendererState().viewHeap.Get()};
    recorder.Append(kOpHeaps, rec::Count{1}, heaps, sizeof heaps);
    // The earlier list has finished executing by now, so its view descriptors are free to be
    // handed out again from the start of the slot.
    CurrentFrameSlot().viewCount.store(0);
    // The surfaces come from the registers as they stand, so SetUpResolve has to run before Begin.
    BindPassSurfaces(context, true);
    log.Clear();
  }
  // Clears the colour surface the recording state has bound, so it must follow Begin. The clear
  // goes through the recorder and therefore shows up in the log; a test that wants only the
  // resolve's calls empties the log after it.
  void ClearColour(const float colour[4]) {
    recorder.Append(kOpClearRtv,
                    rec::ClearRtv{state.colourView, {colour[0], colour[1], colour[2], colour[3]},
                                  0});
  }
  void ClearDepth(float depth, uint8_t stencil) {
    recorder.Append(kOpClearDsv,
                    rec::ClearDsv{state.depthView,
                                  D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth,
                                  stencil, 0});
  }
  // The list's calls since Begin (or the last Calls).
  std::vector<std::string> Calls() {
    std::vector<std::string> lines = log.Lines();
    log.Clear();
    return lines;
  }
  // The texture (at rest in 0xC0) read back after everything recorded so far, which closes and
  // executes the list.
  std::vector<uint8_t> Read(ID3D12Resource* texture, DXGI_FORMAT format, uint32_t width,
                            uint32_t height, uint32_t texelBytes) {
    // From here on the real list is used directly instead of the recorder, so the transition and
    // the copy do not appear in the log. The list is closed afterwards, and a test that wants to
    // record more has to call Begin again.
    recorder.DirectList();
    Transition(list.Get(), texture, kImageRest, D3D12_RESOURCE_STATE_COPY_SOURCE);
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    std::vector<uint8_t> rows;
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(device, queue, list.Get(), fence.Get(),
                                                        texture, format, width, height,
                                                        texelBytes, &rows, kImageRest));
    return rows;
  }
  // The list executed and waited for, without a read.
  void Finish() {
    recorder.DirectList();
    EXPECT_HRESULT_SUCCEEDED(list->Close());
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    EXPECT_HRESULT_SUCCEEDED(queue->Signal(fence.Get(), 1));
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fence->SetEventOnCompletion(1, done);
    // The limit of ten seconds makes a GPU that does not finish a failed expectation instead of a
    // test run that hangs.
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    CloseHandle(done);
  }

 private:
  ResolveDevice() {
    device = GetDevice();
    queue = GetCommandQueue();
    RendererObjects& objects = RendererState();
    objects.device = device;
    objects.queue = queue;
    RendererGlobalValues().ready.store(true);
    OpenFrameForTest();
    GetConfig().msaaSamples = 1;
    StoreOutputSize(1280, 720);
    // One shader-visible heap is shared out among the frame slots in equal areas. The slot's
    // viewBase, set further down, is the index where its area begins: with 8192 views to a slot,
    // slot 1 begins at 8192.
    D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                     kFrameSlotCount * kSlotViewDescriptors,
                                     D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    EXPECT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&views, IID_PPV_ARGS(&objects.viewHeap)));
    objects.viewDescriptorSize =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_DESCRIPTOR_HEAP_DESC rtv{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kSurfaceViewDescriptors,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&objects.rtvHeap)));
    D3D12_DESCRIPTOR_HEAP_DESC dsv{D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kSurfaceViewDescriptors,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&dsv, IID_PPV_ARGS(&objects.dsvHeap)));
    // A single descriptor is enough for an RTV heap like this one, because D3D12 reads a render
    // target descriptor while the command is recorded, so the next copy may overwrite it.
    D3D12_DESCRIPTOR_HEAP_DESC blit{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(
        device->CreateDescriptorHeap(&blit, IID_PPV_ARGS(&objects.blitRtvHeap)));
    D3D12_ROOT_SIGNATURE_DESC empty = {};
    // The signature has no parameters at all. It only has to be a valid object that can stand
    // where the draw's root signature is expected.
    empty.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    ComPtr<ID3DBlob> blob, errors;
    EXPECT_HRESULT_SUCCEEDED(
        D3D12SerializeRootSignature(&empty, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors));
    EXPECT_HRESULT_SUCCEEDED(device->CreateRootSignature(
        0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&drawRoot)));
    objects.rootSignature = drawRoot;
    CreateBlitPipelines();
    FrameSlot& slot = CurrentFrameSlot();
    slot.viewBase = CurrentSlotIndex() * kSlotViewDescriptors;
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                            IID_PPV_ARGS(&allocator)));
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                       allocator.Get(), nullptr,
                                                       IID_PPV_ARGS(&list)));
    // A new command list starts out open, while Begin resets a closed one. Without this Close the
    // first Begin would fail.
    EXPECT_HRESULT_SUCCEEDED(list->Close());
    tee = std::make_unique<movratest::TeeCommandList>(list.Get(), &observer);
    CommandRecorder::Init(&recorder, tee.get(), true);
    state.recorder = &recorder;
    context.recordingState = &state;
    context.registerFile = registers.get();
    // The host table and the guest memory helpers are given the same base, so that the vertices a
    // test writes through PhysicalView are the ones a resolve reads at their guest address.
    InstallHost(Host{.guestBase = movratest::PhysicalViewGuestBase()});
    SetGuestBase(movratest::PhysicalViewGuestBase());
  }
};

// One resolve's guest state: the pass (pitch 1280, no MSAA, the window scissor with the window
// offset off), the copy registers and the three vertices of the rectangle, stored big-endian
// behind vertex fetch constant 0 (endian 2).
struct GuestResolve {
  uint32_t colourBase = 0;
  uint32_t depthBase = 0x200;
  GuestRect scissor{0, 0, 1280, 720};
  float rect[4] = {0, 0, 64, 16};  // left, top, right, bottom of the vertices
  // The tests build this from the source select in the low bits (4 for depth, 5 for a source past
  // it), the clear requests in bits 8 and 9, and the copy command from bit 20, where 3 means no
  // copy.
  uint32_t copyControl = 0;        // colour 0, copy and no clears
  uint32_t dest = 0;
  uint32_t destPitch = 64;
  uint32_t destHeight = 16;
  uint32_t destFormat = 6;  // 8_8_8_8
  uint32_t vertexAddress = kVertexAddress;
};

// Writes the registers and the vertices of one resolve. It binds nothing itself: a first call must
// come before Begin, which binds the pass's surfaces, and later calls may change the resolve while
// the list stays open.
void SetUpResolve(ResolveDevice& fixture, const GuestResolve& s) {
  // Starting from zero keeps a register set for an earlier resolve from leaking into this one.
  std::memset(fixture.registers.get(), 0, kRegisterCount * 4);
  fixture.Set(0x2000, 1280);
  fixture.Set(0x2001, s.colourBase);
  fixture.Set(0x2002, s.depthBase);
  // Each scissor corner packs y into the high half and x into the low half, and the top bit of the
  // first word turns the window offset off. A right of 200 and a bottom of 720 give 0x02D000C8 for
  // the second word.
  fixture.Set(0x2081, 0x80000000u | static_cast<uint32_t>(s.scissor.top) << 16 |
                          static_cast<uint32_t>(s.scissor.left));
  fixture.Set(0x2082, static_cast<uint32_t>(s.scissor.bottom) << 16 |
                          static_cast<uint32_t>(s.scissor.right));
  fixture.Set(0x2208, 6);
  fixture.Set(0x2318, s.copyControl);
  fixture.Set(0x2319, s.dest);
  fixture.Set(0x231A, s.destPitch | s.destHeight << 16);
  fixture.Set(0x231B, s.destFormat << 7);
  // The fetch constant has the address in its first word, sharing it with the low two bits, so the
  // address must be a multiple of 4. The second word holds the endian, 2, and above it the size of
  // 6 words: three vertices of two floats.
  fixture.Set(0x4800, s.vertexAddress | 3);
  fixture.Set(0x4801, 2 | 6u << 2);
  // The vertices take 24 bytes and are written only where the view has memory behind it. For the
  // unreadable address the write is left out, as it would crash the test itself.
  if (s.vertexAddress + 24 <= movratest::kPhysicalViewCommitted) {
    // Left-top, right-top and left-bottom. The fourth corner is not stored, since the smallest and
    // largest value on each axis already give the whole rectangle.
    const float v[6] = {s.rect[0], s.rect[1], s.rect[2], s.rect[1], s.rect[0], s.rect[3]};
    uint32_t words[6];
    for (int i = 0; i < 6; ++i) words[i] = __builtin_bswap32(Bits(v[i]));
    std::memcpy(PhysicalView() + s.vertexAddress, words, sizeof words);
  }
}

// A copy of an image's fields at one moment, so that a test can compare them before and after a
// resolve. The resource pointers hold no reference and are good only while the image keeps its
// resources.
struct ImageFacts {
  bool exists = false;
  ID3D12Resource* resource = nullptr;
  ID3D12Resource* packed = nullptr;
  uint32_t width = 0, rows = 0, hostWidth = 0, hostHeight = 0, format = 0;
  int64_t lastResolvedFrame = -1;
  uint64_t serial = 0;
};
// The image is looked up first, and its fields are then copied together under the lock. With no
// image under the key the defaults come back, with exists false.
ImageFacts Facts(uint32_t key) {
  ImageFacts facts;
  const ResolvedImage* image = FindResolvedImage(key);
  if (image == nullptr) return facts;
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  facts.exists = true;
  facts.resource = image->resource.Get();
  facts.packed = image->packedDepth.Get();
  facts.width = image->width;
  facts.rows = image->rows;
  facts.hostWidth = image->hostWidth;
  facts.hostHeight = image->hostHeight;
  facts.format = image->format;
  facts.lastResolvedFrame = image->lastResolvedFrame;
  facts.serial = image->serial;
  return facts;
}

// The prefix must match at the very start of a call. A prefix without arguments, like "list
// DrawInstanced", therefore finds the call whatever its arguments are.
bool Recorded(const std::vector<std::string>& calls, const std::string& prefix) {
  for (const std::string& call : calls)
    if (call.rfind(prefix, 0) == 0) return true;
  return false;
}

// Rows follow each other without padding, so a texel lies at (y x width + x) x 4. Its first byte
// becomes the lowest of the result, which puts red in the low byte and alpha in the high one, as
// in kTexelA and kTexelB.
uint32_t Texel(const std::vector<uint8_t>& rows, uint32_t width, uint32_t x, uint32_t y) {
  uint32_t texel = 0;
  std::memcpy(&texel, rows.data() + (size_t{y} * width + x) * 4, 4);
  return texel;
}

constexpr float kColourA[4] = {0.25f, 0.5f, 0.75f, 1.0f};
// The clear colour in 8 bits per channel, to the nearest: 0.25 x 255 = 63.75 gives 64, 0.5 x 255 =
// 127.5 gives 128 and 0.75 x 255 = 191.25 gives 191.
constexpr uint32_t kTexelA = 64 | 128 << 8 | 191 << 16 | 255u << 24;
constexpr float kColourB[4] = {1.0f, 0.0f, 0.5f, 0.0f};
constexpr uint32_t kTexelB = 255 | 0 << 8 | 128 << 16 | 0u << 24;

class ResolveOnDevice : public ::testing::Test {
 protected:
  // The device comes first because building it sets an output size of its own. The rest undoes
  // what an earlier test may have left: the output size, a requested trace frame and the resolve
  // state, here with no capture request.
  void SetUp() override {
    ResolveDevice::Get();
    StoreOutputSize(1280, 720);
    SetDrawTraceFrame(0);
    ResetResolveStateForTest(nullptr);
  }
  void TearDown() override { StoreOutputSize(1280, 720); }
};

struct OutputCase {
  uint32_t width, height;
};

class ResolveScaled : public ResolveOnDevice, public ::testing::WithParamInterface<OutputCase> {};

// A whole image of colour A, then a rectangle of colour B whose vertices reach past the window
// scissor's right edge: the image holds B exactly over the clamped rectangle at host scale.
TEST_P(ResolveScaled, ScissoredRectangleLandsAtHostScale) {
  const OutputCase output = GetParam();
  StoreOutputSize(output.width, output.height);
  ResolveDevice& fixture = ResolveDevice::Get();
  // Each output size gets its own address, so the second run does not meet the image that the
  // first one made at another host scale.
  const uint32_t dest = 0x00400000 + (output.width == 1280 ? 0 : 0x100000);
  GuestResolve whole;
  whole.colourBase = output.width == 1280 ? 0x10 : 0x20;  // a surface made at this output size
  whole.dest = dest;
  whole.rect[0] = 0;
  whole.rect[1] = 0;
  whole.rect[2] = 256;
  whole.rect[3] = 64;
  whole.destPitch = 256;
  whole.destHeight = 64;
  SetUpResolve(fixture, whole);
  fixture.Begin();
  fixture.ClearColour(kColourA);
  Resolve(fixture.context);

  GuestResolve part = whole;
  part.scissor = {0, 0, 200, 720};
  part.rect[0] = 150.4f;  // rounded to 150
  part.rect[1] = 16.0f;
  part.rect[2] = 300.0f;  // clamped to 200
  part.rect[3] = 40.0f;
  // The offset is 16 x 256 x 4 = 0x4000 bytes. The rectangle also starts at row 16, so its top row
  // belongs at the address given here, and the copy lands in rows 16 to 40 of the image already
  // known under dest.
  part.dest = dest + 16 * 256 * 4;  // row 16 of the same image
  part.destHeight = 48;
  SetUpResolve(fixture, part);
  fixture.ClearColour(kColourB);
  // Drops the calls of the first resolve and of the clear, so the scissor and draw checked below
  // can come only from the second resolve.
  fixture.Calls();
  Resolve(fixture.context);
  const std::vector<std::string> calls = fixture.Calls();

  const ImageFacts image = Facts(dest);
  ASSERT_TRUE(image.exists && image.resource != nullptr);
  // At 640x360 the scale is 0.5: the image becomes 128x32 on the host, and the rectangle 150, 16,
  // 200, 40 becomes 75, 8, 100, 20. The bounds stay whole numbers at both sizes, so no edge
  // depends on rounding.
  const float scale = output.width / 1280.0f;
  const uint32_t hostWidth = static_cast<uint32_t>(256 * scale);
  const uint32_t hostHeight = static_cast<uint32_t>(64 * scale);
  EXPECT_EQ(image.width, 256u);
  EXPECT_EQ(image.rows, 64u);
  EXPECT_EQ(image.hostWidth, hostWidth);
  EXPECT_EQ(image.hostHeight, hostHeight);
  EXPECT_EQ(image.format, 28u);
  char scissor[64];
  std::snprintf(scissor, sizeof scissor, "list RSSetScissorRects 1 [%d %d %d %d]",
                int(150 * scale), int(16 * scale), int(200 * scale), int(40 * scale));
  EXPECT_TRUE(Recorded(calls, scissor)) << testing::PrintToString(calls);
  EXPECT_TRUE(Recorded(calls, "list DrawInstanced 3 1 0 0"));

  const std::vector<uint8_t> rows =
      fixture.Read(image.resource, DXGI_FORMAT_R8G8B8A8_UNORM, hostWidth, hostHeight, 4);
  ASSERT_EQ(rows.size(), size_t{hostWidth} * hostHeight * 4);
  int wrong = 0;
  // Both loops stop after four wrong texels, which keeps a failure over the whole image from
  // flooding the output.
  for (uint32_t y = 0; y < hostHeight && wrong < 4; ++y)
    for (uint32_t x = 0; x < hostWidth && wrong < 4; ++x) {
      const bool inside = x >= 150 * scale && x < 200 * scale && y >= 16 * scale && y < 40 * scale;
      const uint32_t expected = inside ? kTexelB : kTexelA;
      if (Texel(rows, hostWidth, x, y) != expected) {
        ++wrong;
        ADD_FAILURE() << "texel " << x << "," << y << ": " << std::hex
                      << Texel(rows, hostWidth, x, y) << ", expected " << expected;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ResolveScaled,
                         ::testing::Values(OutputCase{1280, 720}, OutputCase{640, 360}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                           // Gives test names such as 640x360, so a failure shows its output size.
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST_F(ResolveOnDevice, DepthIsCopiedAndPackedAsGuestDepthWords) {
  ResolveDevice& fixture = ResolveDevice::Get();
  GuestResolve depth;
  depth.colourBase = 0x30;
  depth.depthBase = 0x240;
  depth.copyControl = 4;  // source select: depth
  depth.dest = 0x00600000;
  SetUpResolve(fixture, depth);
  fixture.Begin();
  fixture.ClearDepth(0.5f, 0x5A);
  Resolve(fixture.context);
  const ImageFacts image = Facts(depth.dest);
  ASSERT_TRUE(image.resource != nullptr && image.packed != nullptr);
  EXPECT_EQ(image.format, 41u);
  EXPECT_EQ(image.hostWidth, 64u);
  EXPECT_EQ(image.hostHeight, 16u);

  const std::vector<uint8_t> floats =
      fixture.Read(image.resource, DXGI_FORMAT_R32_FLOAT, 64, 16, 4);
  // The first read closed and executed the list, so a new one has to be opened before the packed
  // image can be read.
  fixture.Begin();
  // The format only serves to fetch the four bytes of each texel unchanged. They are put together
  // as one word below, not read as colours.
  const std::vector<uint8_t> packed =
      fixture.Read(image.packed, DXGI_FORMAT_R8G8B8A8_UNORM, 64, 16, 4);
  ASSERT_EQ(floats.size(), 64u * 16 * 4);
  ASSERT_EQ(packed.size(), 64u * 16 * 4);
  for (uint32_t i = 0; i < 64 * 16; ++i) {
    float d;
    std::memcpy(&d, floats.data() + 4 * i, 4);
    ASSERT_EQ(d, 0.5f) << "texel " << i;
    // Stencil, then round(0.5 x 16777215) = 0x800000 low byte first.
    ASSERT_EQ(Texel(packed, 64, i % 64, i / 64), 0x8000005Au) << "texel " << i;
  }
}

// The slot's 8192nd view is the last copy's; the next copy is dropped and the image keeps what
// it had, its frame moved on.
TEST_F(ResolveOnDevice, AnExhaustedSlotDropsTheCopy) {
  ResolveDevice& fixture = ResolveDevice::Get();
  GuestResolve guest;
  guest.colourBase = 0x40;
  guest.dest = 0x00700000;
  SetUpResolve(fixture, guest);
  fixture.Begin();
  fixture.ClearColour(kColourA);
  // Leaves exactly one descriptor in the slot, so the first resolve takes the last one and the
  // second finds none.
  CurrentFrameSlot().viewCount.store(kSlotViewDescriptors - 1);
  Resolve(fixture.context);
  EXPECT_EQ(CurrentFrameSlot().viewCount.load(), kSlotViewDescriptors);
  const ImageFacts first = Facts(guest.dest);
  ASSERT_TRUE(first.resource != nullptr);
  EXPECT_EQ(first.serial, CurrentResolveSerial());

  fixture.ClearColour(kColourB);
  fixture.Calls();
  // A new frame makes the image's frame number tell the two resolves apart: it must move on even
  // though the copy is dropped.
  AdvanceFrameCounter();
  Resolve(fixture.context);
  const std::vector<std::string> calls = fixture.Calls();
  EXPECT_FALSE(Recorded(calls, "list DrawInstanced")) << testing::PrintToString(calls);
  EXPECT_FALSE(Recorded(calls, "list SetPipelineState"));
  EXPECT_EQ(CurrentFrameSlot().viewCount.load(), kSlotViewDescriptors);
  const ImageFacts second = Facts(guest.dest);
  EXPECT_EQ(second.lastResolvedFrame, static_cast<int64_t>(FrameCounter()));
  // The serial stays with the copy that last filled the image, so a dropped copy must not change
  // it.
  EXPECT_EQ(second.serial, first.serial);
  const std::vector<uint8_t> rows =
      fixture.Read(second.resource, DXGI_FORMAT_R8G8B8A8_UNORM, 64, 16, 4);
  ASSERT_EQ(rows.size(), 64u * 16 * 4);
  EXPECT_EQ(Texel(rows, 64, 0, 0), kTexelA);
  EXPECT_EQ(Texel(rows, 64, 63, 15), kTexelA);
}

TEST_F(ResolveOnDevice, FrozenAddressKeepsItsContentsWhileItsFrameMoves) {
  ResolveDevice& fixture = ResolveDevice::Get();
  GuestResolve guest;
  guest.colourBase = 0x50;
  guest.dest = 0x00800000;
  SetUpResolve(fixture, guest);
  fixture.Begin();
  fixture.ClearColour(kColourA);
  Resolve(fixture.context);
  const ImageFacts first = Facts(guest.dest);
  ASSERT_TRUE(first.resource != nullptr);
  {
    // The entry 800000 is the destination 0x00800000 in hexadecimal. Another address stands before
    // it, so the match also has to get past the first entry.
    movratest::ScopedSwitch freeze("MOVRA_FREEZE_RESOLVES", "123000,800000");
    AdvanceFrameCounter();  // the thread reads the list again at a new frame
    fixture.ClearColour(kColourB);
    fixture.Calls();
    Resolve(fixture.context);
    const std::vector<std::string> calls = fixture.Calls();
    EXPECT_FALSE(Recorded(calls, "list DrawInstanced")) << testing::PrintToString(calls);
    const ImageFacts frozen = Facts(guest.dest);
    EXPECT_EQ(frozen.lastResolvedFrame, static_cast<int64_t>(FrameCounter()));
    // An unchanged serial and the same resource mean that nothing was written or recreated. The
    // texels read below confirm it, as the surface itself holds colour B by then.
    EXPECT_EQ(frozen.serial, first.serial);
    EXPECT_EQ(frozen.resource, first.resource);
    const std::vector<uint8_t> rows =
        fixture.Read(frozen.resource, DXGI_FORMAT_R8G8B8A8_UNORM, 64, 16, 4);
    ASSERT_EQ(rows.size(), 64u * 16 * 4);
    EXPECT_EQ(Texel(rows, 64, 0, 0), kTexelA);
    EXPECT_EQ(Texel(rows, 64, 40, 10), kTexelA);
  }
  AdvanceFrameCounter();  // later resolves of this thread read the list without the variable
}

TEST_F(ResolveOnDevice, CaptureFiresOnceAtTheThirdMatchingResolve) {
  ResolveDevice& fixture = ResolveDevice::Get();
  // The top bits of A0900000 are ignored, so the request is for 00900000. Resolves 0, 2 and 3
  // match it and resolve 1, to 00900100, does not, so after two skipped matches it fires at index
  // 3.
  ResetResolveStateForTest("A0900000,2");
  GuestResolve guest;
  guest.colourBase = 0x60;
  guest.copyControl = 3u << 20;  // no copy: only the capture's count is of interest
  SetUpResolve(fixture, guest);
  fixture.Begin();
  const size_t mark = movratest::LogMark();
  const uint32_t dests[] = {0x00900000, 0x00900100, 0x00900000, 0x00900000, 0x00900000};
  for (size_t i = 0; i < std::size(dests); ++i) {
    guest.dest = dests[i];
    SetUpResolve(fixture, guest);
    Resolve(fixture.context);
    if (i == 3) {
      // The trace is set two frames ahead of the frame in which the resolve is seen.
      EXPECT_EQ(DrawTraceFrame(), FrameCounter() + 2);
      // Cleared so that the last resolve, to the same address again, can show that the request
      // does not fire a second time.
      SetDrawTraceFrame(0);
    } else {
      EXPECT_EQ(DrawTraceFrame(), 0u) << "resolve " << i;
    }
  }
  EXPECT_EQ(movratest::LinesSince(mark, "capture:"),
            (std::vector<std::string>{movratest::Text(
                "capture: resolve to 00900000 seen, tracing frame %llu",
                static_cast<unsigned long long>(FrameCounter() + 2))}));
  fixture.Finish();
}

TEST_F(ResolveOnDevice, NothingIsRecordedForARectangleOutsideTheScissorOrUnreadableVertices) {
  ResolveDevice& fixture = ResolveDevice::Get();
  GuestResolve outside;
  outside.colourBase = 0x70;
  outside.scissor = {0, 0, 320, 240};
  // From 400 to 500 lies wholly to the right of the scissor's edge at 320, so clamping leaves
  // nothing of the rectangle.
  outside.rect[0] = 400;
  outside.rect[2] = 500;
  outside.copyControl = 3u << 8;  // clears asked for too
  outside.dest = 0x00A00000;
  GuestResolve unreadable = outside;
  // The full scissor takes in the rectangle from 400 to 500, so only the unreadable vertices can
  // be what stops this resolve.
  unreadable.scissor = {0, 0, 1280, 720};
  unreadable.vertexAddress = kUnreadableAddress;
  unreadable.dest = 0x00B00000;
  SetUpResolve(fixture, outside);
  fixture.Begin();  // the pass bound already: the resolves bind nothing
  const size_t mark = movratest::LogMark();
  for (const GuestResolve& guest : {outside, unreadable}) {
    SetUpResolve(fixture, guest);
    const uint64_t resolves = ResolveCount();
    Resolve(fixture.context);
    // The resolve is counted even though it stops before recording anything.
    EXPECT_EQ(ResolveCount(), resolves + 1);
    // An empty log rules out the clears too, which both cases ask for: without a usable rectangle
    // they are dropped along with the copy.
    EXPECT_EQ(fixture.Calls(), std::vector<std::string>{}) << std::hex << guest.dest;
    EXPECT_FALSE(Facts(guest.dest).exists) << std::hex << guest.dest;
  }
  // Only the unreadable vertices are worth a log line; the empty rectangle is passed over in
  // silence.
  EXPECT_EQ(movratest::LinesSince(mark, "resolve: the rectangle"),
            std::vector<std::string>{
                "resolve: the rectangle's vertices at 10000000 cannot be read: nothing copied"});
  fixture.Finish();
}

// Copy command 3 and source selects past depth go to the clears: no image, no copy draw.
TEST_F(ResolveOnDevice, CopyCommandThreeAndSourceFivePerformNoCopy) {
  ResolveDevice& fixture = ResolveDevice::Get();
  GuestResolve noCopy;
  noCopy.colourBase = 0x80;
  noCopy.copyControl = 3u << 20 | 3u << 8;
  noCopy.dest = 0x00C00000;
  GuestResolve source5 = noCopy;
  source5.copyControl = 5 | 1u << 8;
  source5.dest = 0x00D00000;
  SetUpResolve(fixture, noCopy);
  fixture.Begin();
  for (const GuestResolve& guest : {noCopy, source5}) {
    SetUpResolve(fixture, guest);
    Resolve(fixture.context);
    const std::vector<std::string> calls = fixture.Calls();
    // Only the draw and the pipeline change that a copy makes are ruled out, not other calls,
    // because the clears both cases ask for may record some of their own.
    EXPECT_FALSE(Recorded(calls, "list DrawInstanced")) << testing::PrintToString(calls);
    EXPECT_FALSE(Recorded(calls, "list SetPipelineState")) << testing::PrintToString(calls);
    EXPECT_FALSE(Facts(guest.dest).exists) << std::hex << guest.dest;
  }
  fixture.Finish();
}

// With MOVRA_K8_RESOLVE_ALPHA, each 8-bit destination that takes the source alpha is named once,
// for the first 64 of them.
TEST_F(ResolveOnDevice, EightBitCopiesTakingTheSourceAlphaAreNamedOnceForTheFirst64) {
  ResolveDevice& fixture = ResolveDevice::Get();
  // The switch outlasts this test unless it is turned off, so it is set back as soon as the
  // resolves are done.
  SetNamedSwitch("MOVRA_K8_RESOLVE_ALPHA", true);
  GuestResolve guest;
  guest.colourBase = 0x90;
  guest.destFormat = 2;  // 8
  SetUpResolve(fixture, guest);
  fixture.Begin();
  const size_t mark = movratest::LogMark();
  // Two destinations more than the limit, so the last two must go unnamed and the 64th line has to
  // be for 0x00E00000 + 63 x 0x1000 = 0x00E3F000. A 64x16 copy at 8 bits takes 0x400 bytes, so the
  // destinations do not overlap.
  for (uint32_t i = 0; i < 66; ++i) {
    guest.dest = 0x00E00000 + 0x1000 * i;
    SetUpResolve(fixture, guest);
    Resolve(fixture.context);
    // If a repeated address counted again, it would take up one of the 64 lines and the last of
    // them would name 0x00E3E000 instead.
    if (i == 0) Resolve(fixture.context);  // the same address again
  }
  SetNamedSwitch("MOVRA_K8_RESOLVE_ALPHA", false);
  fixture.Finish();
  EXPECT_EQ(K8AlphaImageCount(), 64u);
  const std::vector<std::string> lines = movratest::LinesSince(mark, "resolve: k_8");
  ASSERT_EQ(lines.size(), 64u);
  const char* line = "resolve: k_8 copy to %08X (64x16) takes the source alpha "
                     "(MOVRA_K8_RESOLVE_ALPHA)";
  EXPECT_EQ(lines[0], movratest::Text(line, 0x00E00000u));
  EXPECT_EQ(lines[63], movratest::Text(line, 0x00E3F000u));
}

}  // namespace
