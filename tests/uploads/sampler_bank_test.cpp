// The sampler banks on Wine's device: a real shader-visible sampler heap, the samplers written
// recorded on the way through. Frames are the renderer's frame numbers as the draw path passes
// them; a bank left in frame z may be written again from frame z + 3 on.
#include "uploads/sampler_bank.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/live_mailboxes.h"
#include "common/log.h"
#include "renderer/renderer.h"
#include "renderer/root_signatures.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/view_recording_device.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;
using movratest::MessagesWithPrefix;
using movratest::ViewRecordingDevice;

constexpr uint32_t kLinear = D3D12_FILTER_MIN_MAG_MIP_LINEAR;  // 0x15
constexpr uint32_t kPoint = D3D12_FILTER_MIN_MAG_MIP_POINT;    // 0
constexpr uint32_t kAniso = D3D12_FILTER_ANISOTROPIC;          // 0x55
constexpr uint32_t kWrap = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
constexpr uint32_t kClamp = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;

void Templates(bool trilinearS0, D3D12_SAMPLER_DESC (&out)[kSamplersPerBank]) {
  RootSignatureLayout layout;
  BuildDrawRootSignature(layout, true, trilinearS0);
  StaticSamplersToTemplate(layout.samplers, out);
}

std::vector<std::string> BankLines() {
  return MessagesWithPrefix(RecentLogLines(2000), "renderer: texture filtering");
}

TEST(SamplerTemplates, AreTheEightStaticSamplers) {
  struct Row {
    uint32_t filter, address, anisotropy;
  };
  const Row anisotropic[kSamplersPerBank] = {
      {kAniso, kWrap, 16}, {kLinear, kClamp, 0}, {kPoint, kClamp, 0}, {kPoint, kWrap, 0},
      {kAniso, kWrap, 2},  {kAniso, kWrap, 4},   {kAniso, kWrap, 8},  {kAniso, kWrap, 16}};
  for (bool trilinear : {false, true}) {
    D3D12_SAMPLER_DESC templates[kSamplersPerBank];
    Templates(trilinear, templates);
    for (uint32_t i = 0; i < kSamplersPerBank; ++i) {
      SCOPED_TRACE(testing::Message() << "sampler " << i << " trilinear s0 " << trilinear);
      Row row = anisotropic[i];
      if (i == 0 && trilinear) row = {kLinear, kWrap, 0};
      const D3D12_SAMPLER_DESC& s = templates[i];
      EXPECT_EQ(static_cast<uint32_t>(s.Filter), row.filter);
      EXPECT_EQ(static_cast<uint32_t>(s.AddressU), row.address);
      EXPECT_EQ(static_cast<uint32_t>(s.AddressV), row.address);
      EXPECT_EQ(static_cast<uint32_t>(s.AddressW), row.address);
      EXPECT_EQ(s.MaxAnisotropy, row.anisotropy);
      EXPECT_EQ(s.MipLODBias, 0.0f);
      EXPECT_EQ(static_cast<uint32_t>(s.ComparisonFunc), 0u);
      EXPECT_EQ(s.BorderColor[0] + s.BorderColor[1] + s.BorderColor[2] + s.BorderColor[3], 0.0f);
      EXPECT_EQ(s.MinLOD, 0.0f);
      uint32_t maxLod = 0;
      std::memcpy(&maxLod, &s.MaxLOD, 4);
      EXPECT_EQ(maxLod, 0x7F7FFFFFu);
    }
  }
}

TEST(BankSamplers, FilteringChangesSamplersZeroAndFourToSevenOnly) {
  struct Case {
    int32_t filtering;
    uint32_t filter;  // of samplers 0 and 4-7; 0xFF: each its template's
    uint32_t anisotropy;
  } cases[] = {
      {-1, 0xFF, 0}, {-7, 0xFF, 0},   {0, kLinear, 0},  {1, kLinear, 1},
      {2, kAniso, 2}, {16, kAniso, 16}, {32, kAniso, 16}, {0x7FFFFFFF, kAniso, 16},
  };
  D3D12_SAMPLER_DESC templates[kSamplersPerBank];
  Templates(false, templates);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filtering);
    D3D12_SAMPLER_DESC bank[kSamplersPerBank];
    BankSamplers(templates, c.filtering, bank);
    for (uint32_t i = 0; i < kSamplersPerBank; ++i) {
      SCOPED_TRACE(i);
      D3D12_SAMPLER_DESC expected = templates[i];
      if (c.filter != 0xFF && i != 1 && i != 2 && i != 3) {
        expected.Filter = static_cast<D3D12_FILTER>(c.filter);
        expected.MaxAnisotropy = c.anisotropy;
      }
      EXPECT_EQ(std::memcmp(&bank[i], &expected, sizeof expected), 0)
          << "filter " << bank[i].Filter << " anisotropy " << bank[i].MaxAnisotropy;
    }
  }
}

// A sampler heap of Wine's device behind the recording device, with bank 0 made at start.
class Banks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0,
                                            IID_PPV_ARGS(&real_))));
    device_ = std::make_unique<ViewRecordingDevice>(real_.Get());
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
    desc.NumDescriptors = kSamplerBankCount * kSamplersPerBank;
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ASSERT_TRUE(SUCCEEDED(real_->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap_))));
    increment_ = real_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    Templates(false, templates_);
    banks_.Bind(device_.get(), heap_.Get(), increment_, templates_);
    banks_.Create(0, -1);
    linesBefore_ = BankLines().size();
  }

  uint64_t Handle(uint32_t bank) const {
    return GpuHeapStart(heap_.Get()).ptr + uint64_t{bank} * kSamplersPerBank * increment_;
  }
  // The bank whose descriptors the samplers recorded from `first` on were written to; -1 when
  // they are not exactly one whole bank.
  int32_t BankWritten(size_t first) const {
    const std::vector<ViewRecordingDevice::Sampler>& s = device_->samplers;
    if (s.size() != first + kSamplersPerBank) return -1;
    const SIZE_T start = CpuHeapStart(heap_.Get()).ptr;
    const SIZE_T base = s[first].at;
    for (uint32_t i = 0; i < kSamplersPerBank; ++i)
      if (s[first + i].at != base + i * increment_) return -1;
    const SIZE_T bytes = kSamplersPerBank * increment_;
    if ((base - start) % bytes != 0) return -1;
    return static_cast<int32_t>((base - start) / bytes);
  }
  std::vector<std::string> NewLines() const {
    std::vector<std::string> lines = BankLines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(linesBefore_), lines.end()};
  }

  ComPtr<ID3D12Device> real_;
  std::unique_ptr<ViewRecordingDevice> device_;
  ComPtr<ID3D12DescriptorHeap> heap_;
  uint32_t increment_ = 0;
  D3D12_SAMPLER_DESC templates_[kSamplersPerBank] = {};
  SamplerBanks banks_;
  size_t linesBefore_ = 0;
};

TEST_F(Banks, StartBankHoldsTheTemplates) {
  EXPECT_EQ(BankWritten(0), 0);
  for (uint32_t i = 0; i < kSamplersPerBank; ++i)
    EXPECT_EQ(std::memcmp(&device_->samplers[i].desc, &templates_[i], sizeof templates_[i]), 0);
  // No filtering posted: every draw of every frame binds bank 0, and nothing is written again.
  for (uint64_t frame = 0; frame < 40; frame += 7) EXPECT_EQ(banks_.Select(-1, frame), Handle(0));
  EXPECT_EQ(device_->samplers.size(), kSamplersPerBank);
  EXPECT_TRUE(NewLines().empty());
}

// Posts as the draws of successive frames see them. Each step is one draw: the posted level, the
// frame, the bank it binds and the bank it filled (-1 for none).
TEST_F(Banks, RotationOverAPostSequenceDefersAChangeOntoABankStillInFlight) {
  struct Step {
    const char* what;
    uint64_t frame;
    int32_t requested;
    uint32_t bound;
    int32_t filled;
    uint32_t anisotropy;  // of sampler 0 in the bank filled
  } steps[] = {
      {"16 posted after start", 10, 16, 1, 1, 16},
      {"the same level again", 10, 16, 1, -1, 0},
      {"32 is capped at 16", 11, 32, 2, 2, 16},
      {"4 in the third frame", 12, 4, 3, 3, 4},
      {"0: bank 0 was left in frame 10, still in flight", 12, 0, 3, -1, 0},
      {"the next draw of that frame goes on on bank 3", 12, 0, 3, -1, 0},
      {"frame 13: frame 10 has retired", 13, 0, 0, 0, 0},
      {"-1 again: bank 1 was left in frame 11", 16, -1, 1, 1, 16},
  };
  std::vector<std::string> lines;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = device_->samplers.size();
    EXPECT_EQ(banks_.Select(step.requested, step.frame), Handle(step.bound));
    EXPECT_EQ(banks_.CurrentBank(), step.bound);
    if (step.filled < 0) {
      EXPECT_EQ(device_->samplers.size(), before);
      continue;
    }
    ASSERT_EQ(BankWritten(before), step.filled);
    EXPECT_EQ(banks_.CurrentFiltering(), step.requested);
    D3D12_SAMPLER_DESC expected[kSamplersPerBank];
    BankSamplers(templates_, step.requested, expected);
    for (uint32_t i = 0; i < kSamplersPerBank; ++i)
      EXPECT_EQ(std::memcmp(&device_->samplers[before + i].desc, &expected[i], sizeof expected[i]),
                0);
    EXPECT_EQ(device_->samplers[before].desc.MaxAnisotropy, step.anisotropy);
    lines.push_back(movratest::Text("renderer: texture filtering %d (sampler bank %d)",
                                    step.requested, step.filled));
  }
  EXPECT_EQ(NewLines(), lines);
}

TEST_F(Banks, OneChangeAFrameUsesTheBanksInTurn) {
  const uint32_t expected[] = {1, 2, 3, 0, 1};
  for (uint32_t change = 0; change < 5; ++change) {
    const size_t before = device_->samplers.size();
    EXPECT_EQ(banks_.Select(static_cast<int32_t>(2 + change), 100 + change),
              Handle(expected[change]));
    EXPECT_EQ(BankWritten(before), static_cast<int32_t>(expected[change]));
  }
}

TEST_F(Banks, FourChangesWithinThreeFramesWaitForTheOldestFrame) {
  // Three changes in frame 50 fill banks 1 to 3 and leave banks 0, 1 and 2 in frame 50.
  for (int32_t level : {2, 4, 8}) banks_.Select(level, 50);
  ASSERT_EQ(banks_.CurrentBank(), 3u);
  const size_t written = device_->samplers.size();
  // The fourth waits through frames 51 and 52, whatever else is posted meanwhile.
  for (uint64_t frame : {50, 51, 52, 52})
    EXPECT_EQ(banks_.Select(16, frame), Handle(3)) << frame;
  EXPECT_EQ(banks_.Select(0, 52), Handle(3));
  EXPECT_EQ(device_->samplers.size(), written);
  EXPECT_EQ(banks_.CurrentFiltering(), 8);
  // Going back to the current level while waiting is no change at all.
  EXPECT_EQ(banks_.Select(8, 53), Handle(3));
  EXPECT_EQ(device_->samplers.size(), written);
  // Frame 53: the latest post is taken into bank 0.
  EXPECT_EQ(banks_.Select(1, 53), Handle(0));
  EXPECT_EQ(BankWritten(written), 0);
  EXPECT_EQ(device_->samplers[written].desc.MaxAnisotropy, 1u);
}

TEST_F(Banks, ConcurrentDrawsMakeOneChange) {
  constexpr int kThreads = 8;
  std::vector<std::thread> draws;
  std::vector<uint64_t> handles(kThreads * 100);
  for (int t = 0; t < kThreads; ++t)
    draws.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) handles[t * 100 + i] = banks_.Select(6, 20);
    });
  for (std::thread& draw : draws) draw.join();
  EXPECT_EQ(BankWritten(kSamplersPerBank), 1);
  EXPECT_EQ(NewLines(), std::vector<std::string>{"renderer: texture filtering 6 (sampler bank 1)"});
  // A draw sees the old bank or the new one, never a third.
  for (uint64_t handle : handles) EXPECT_TRUE(handle == Handle(0) || handle == Handle(1));
}

// The renderer's own banks: lean fetch makes the heap and bank 0 at start; a posted level moves
// the draws to bank 1.
MOVRA_CHILD(renderer_banks) {
  InitRenderer();
  RendererObjects& objects = RendererState();
  const uint64_t start = GpuHeapStart(objects.samplerHeap.Get()).ptr;
  const uint64_t bank = uint64_t{kSamplersPerBank} * objects.samplerDescriptorSize;
  std::printf("before %llu\n", static_cast<unsigned long long>((SelectSamplerBank() - start) / bank));
  PostTextureFiltering(8);
  std::printf("after %llu\n", static_cast<unsigned long long>((SelectSamplerBank() - start) / bank));
  std::printf("aniso from fetch %d\n", AnisoFromFetch() ? 1 : 0);
  return 0;
}

TEST(RendererSamplerBanks, APostedLevelMovesTheDrawsToTheNextBank) {
  const movratest::ChildResult result = movratest::RunChild(
      "renderer_banks", {}, {{"MOVRA_LEAN_FETCH", "1"}, {"MOVRA_ANISO_FROM_FETCH", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "before 0\nafter 1\naniso from fetch 1\n");
  EXPECT_EQ(MessagesWithPrefix(movratest::Lines(result.err), "renderer: texture filtering"),
            std::vector<std::string>{"renderer: texture filtering 8 (sampler bank 1)"});
}

}  // namespace
