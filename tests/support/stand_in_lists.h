// The renderer's queue, frame fence, main list and pooled command lists as stand-ins, for tests
// that split, record and submit lists without a real device. Every frame slot's pool is filled
// with `perSlot` lists, so no split or piece that stays within them needs the device.
//
// The queue names the lists "main" and "s<slot>p<index>". Test thread only: Install binds the
// stand-ins into the renderer's globals and Uninstall takes them out again; an object that a
// child process installs lives until the process ends, since the frame slots keep references.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "edram/surface_test_device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/submission.h"
#include "support/fake_gpu_sync.h"
#include "support/mock_command_list.h"

namespace movratest {

class StandInLists {
 public:
  explicit StandInLists(uint32_t perSlot) : perSlot_(perSlot) {}
  StandInLists(const StandInLists&) = delete;
  StandInLists& operator=(const StandInLists&) = delete;

  // Binds queue, fence and main list and fills every slot's pool. Call Begin next, after what
  // the fixture itself must settle with the pools in place.
  void Install() {
    using namespace quab2gpu;
    SurfaceTestDevice::Get();  // a split binds the pass surfaces again, on the device
    RendererObjects& objects = RendererState();
    objects.queue = &queue;
    objects.frameFence = &fence;
    queue.Name(&main, "main");
    CommandRecorder::Init(&MainRecorder(), &main, true);
    for (uint32_t s = 0; s < kFrameSlotCount; ++s) {
      FrameSlot& slot = FrameSlotAt(s);
      slot.pooledLists.clear();
      slot.pooledUsed = 0;
      for (uint32_t i = 0; i < perSlot_; ++i) {
        const std::string name = "s" + std::to_string(s) + "p" + std::to_string(i);
        auto list = std::make_unique<MockCommandList>(log, "pooled");
        auto allocator = std::make_unique<FakeAllocator>();
        queue.Name(list.get(), name);
        names_.push_back({list.get(), name});
        slot.pooledLists.push_back({allocator.get(), list.get()});
        lists_.push_back(std::move(list));
        allocators_.push_back(std::move(allocator));
      }
    }
  }

  // Executes whatever an earlier case left in the batch, clears the records and opens a frame
  // on a ready renderer: the fence points and splits under test run inside a frame.
  void Begin() {
    using namespace quab2gpu;
    ExecuteLists(0, nullptr);
    queue.Clear();
    log.Clear();
    RendererGlobalValues().ready.store(true);
    OpenFrameForTest();
  }

  // Takes the stand-ins out of the renderer again.
  void Uninstall() {
    using namespace quab2gpu;
    RendererGlobalValues().ready.store(false);
    for (uint32_t s = 0; s < kFrameSlotCount; ++s) FrameSlotAt(s).pooledLists.clear();
    MainRecorder().Bind(nullptr);
    RendererState().frameFence.Reset();
    RendererState().queue = nullptr;
  }

  // "main", a pooled list's name, or "?" for a list these stand-ins did not make.
  std::string NameOf(const ID3D12GraphicsCommandList* list) const {
    if (list == &main) return "main";
    for (const auto& [named, name] : names_)
      if (named == list) return name;
    return "?";
  }
  // The name of the list the main recorder records on now.
  std::string MainName() const { return NameOf(quab2gpu::MainRecorder().commandList); }
  // "s<slot>" of the slot the current frame records into.
  static std::string Slot() { return "s" + std::to_string(quab2gpu::CurrentSlotIndex()); }

  FakeAllocator& Allocator(uint32_t slot, uint32_t index) {
    return *allocators_[size_t{slot} * perSlot_ + index];
  }

  CallLog log;
  FakeQueue queue;
  FakeFence fence;
  MockCommandList main{log, "main"};

 private:
  uint32_t perSlot_;
  std::vector<std::unique_ptr<MockCommandList>> lists_;
  std::vector<std::unique_ptr<FakeAllocator>> allocators_;
  std::vector<std::pair<const ID3D12GraphicsCommandList*, std::string>> names_;
};

}  // namespace movratest
