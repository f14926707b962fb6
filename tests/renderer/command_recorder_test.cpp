// The command recorder against logging stand-ins of a command list and a device: record
// framing, the flush at 64 KiB, replay of every op in stream order on the replay thread,
// immediate mode, the drain of DirectList and Bind with their epochs, the list switch, buffer
// recycling, the trace hooks and the barrier-site counts, and the per-op counts.
#include "renderer/command_recorder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "d3d12/resource_desc.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"
#include "support/mock_command_list.h"
#include "support/scoped_switch.h"

// Allocations made through operator new on a thread that counts them (the replay thread and the
// stand-ins' logs do not count).
// The replacements pair malloc with free; inlined into the tests g++ cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool tCountAllocations = false;
// Only grows and is not reset, so a test takes the difference between two loads.
std::atomic<int> gAllocations{0};
}  // namespace

// Replaces the global operator new for the whole test program, so the recorder's own allocations
// pass through here too. A request for zero bytes asks malloc for one, because malloc(0) may
// return null while operator new must return a usable pointer or throw.
void* operator new(size_t bytes) {
  if (tCountAllocations) gAllocations.fetch_add(1);
  if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
// The compiler may call this form when it knows the object's size. It has to end in free like the
// other one, since the memory came from malloc.
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

using namespace quab2gpu;
using movratest::CallLog;
using movratest::MockCommandList;
using movratest::MockDevice;

// Turns a number into a pointer to an object that does not exist. It may be recorded, compared and
// logged but not dereferenced. The number comes back in the expected lines in hex, so 0x1000 reads
// as 1000.
template <typename T>
T* Fake(uintptr_t address) {
  return reinterpret_cast<T*>(address);
}

// Copies the bytes out, since a cast of a byte pointer to uint32_t* would break the aliasing rules
// and could be misaligned.
uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// A recorder that keeps what it records: queued, never replayed (no thread, not immediate).
struct HeldRecorder : CommandRecorder {
  // With immediate off, an appended record stays in openBuffer, where a test can read its bytes,
  // until a flush moves the buffer to the queue.
  HeldRecorder() { immediate = false; }
  // The queued buffers' sizes, oldest first (the queue links them newest first).
  std::vector<size_t> QueuedSizes() const {
    std::vector<size_t> sizes;
    for (const QueuedBuffer* b = NewestQueued(); b != nullptr; b = b->next)
      sizes.insert(sizes.begin(), b->buffer.size);
    return sizes;
  }
  size_t Queued() const { return QueuedSizes().size(); }
  // Index 0 is the oldest buffer; at() throws when the index is past the queue.
  size_t QueuedBytes(size_t index) const { return QueuedSizes().at(index); }
};

// The calls of op 29 land here: the function is a plain pointer, so it reaches its log
// through a global.
CallLog* gCallLog = nullptr;
// Logs the list in hex and the argument in decimal, so a null list reads as "call 0". gCallLog
// must be set before a record with this function is replayed, on whichever thread that happens.
void LoggingCall(ID3D12GraphicsCommandList* list, uint64_t argument) {
  gCallLog->Add("call %llx %llu", movratest::P(list), static_cast<unsigned long long>(argument));
}

// A replay thread outlives every test that starts one, so its recorder, lists and log are
// never freed.
struct Threaded {
  CallLog* log = new CallLog;
  MockCommandList* listA = new MockCommandList(*log, "A");
  MockCommandList* listB = new MockCommandList(*log, "B");
  CommandRecorder* recorder = new CommandRecorder;
  Threaded() {
    // Set before Init brings up the replay thread, which reads this global inside LoggingCall and
    // GatedCall.
    gCallLog = log;
    CommandRecorder::Init(recorder, listA, false);
  }
};

// ---- framing ----

struct FramingCase {
  const char* name;
  uint32_t op;
  size_t argSize;
  size_t payloadSize;
  uint32_t size;  // the record's size word
};

TEST(CommandRecorder, RecordSizesRoundUpToEightAndPayloadFollowsArguments) {
  // A record is an 8-byte header of op and size, the arguments, the payload straight behind them,
  // then filler. The size word leaves out the header and is rounded up to eight: two heaps have 4
  // + 16 = 20 bytes, so 24. The longer constants have 12 + 105 = 117 bytes, so 120, and 128 with
  // the header.
  const FramingCase cases[] = {
      {"two heaps", kOpHeaps, 4, 16, 24},       {"indexed draw", kOpDrawIndexed, 20, 0, 24},
      {"one barrier", kOpBarrier, 4, 32, 40},   {"root signature", kOpRootSignature, 8, 0, 8},
      {"texture copy", kOpCopy, 136, 0, 136},   {"three constants", kOpRoot32, 12, 12, 24},
      {"stencil reference", kOpStencilRef, 4, 0, 8},
      // The longest record written in whole words at once, and the shortest one past it.
      {"117 bytes in 128", kOpRoot32, 12, 105, 120}, {"125 bytes in 136", kOpRoot32, 12, 113, 128},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRecorder recorder;
    std::vector<uint8_t> args(c.argSize), payload(c.payloadSize);
    // Arguments count up from 0x10 and the payload from 0xA0, so a block that is shifted or
    // swapped with the other does not compare equal.
    for (size_t i = 0; i < args.size(); ++i) args[i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
    recorder.Append(c.op, args.data(), args.size(), payload.data(), payload.size());
    // A second record behind the first shows where the first one ends. Replay steps from record to
    // record by the size word, so a wrong size would make it read a header from the middle of a
    // record.
    recorder.Append(kOpDispatch, rec::Dispatch{1, 2, 3});

    const uint8_t* bytes = recorder.openBuffer.data.get();
    // Two headers of 8 bytes, the first record's rounded size and the dispatch's 12 bytes rounded
    // to 16. For two heaps that is 8 + 24 + 8 + 16 = 56.
    ASSERT_EQ(recorder.openBuffer.size, 8u + c.size + 8u + 16u);
    EXPECT_EQ(ReadU32(bytes), c.op);
    EXPECT_EQ(ReadU32(bytes + 4), c.size);
    EXPECT_EQ(0, std::memcmp(bytes + 8, args.data(), args.size()));
    EXPECT_EQ(0, std::memcmp(bytes + 8 + args.size(), payload.data(), payload.size()));
    // The filler runs from the end of the payload to the rounded size: for the stencil reference,
    // bytes 12 to 15. It has to be zero rather than whatever a reused buffer held before.
    for (size_t i = 8 + c.argSize + c.payloadSize; i < 8 + c.size; ++i)
      EXPECT_EQ(bytes[i], 0) << "filler at " << i;
    const uint8_t* next = bytes + 8 + c.size;
    EXPECT_EQ(ReadU32(next), uint32_t{kOpDispatch});
    EXPECT_EQ(ReadU32(next + 4), 16u);  // 12 bytes of arguments
  }
}

TEST(CommandRecorder, TypedOperationsRecordTheirArgumentBlocks) {
  HeldRecorder recorder;
  D3D12_RESOURCE_BARRIER barriers[2] = {};
  recorder.ResourceBarrier(2, barriers);
  D3D12_CPU_DESCRIPTOR_HANDLE targets[5] = {{1}, {2}, {3}, {4}, {5}};
  // Five targets go in with a null depth handle. The record keeps the leading ones in order, so
  // the third still reads 3, and a null depth shows as flag 0 and handle 0.
  recorder.OMSetRenderTargets(5, targets, true, nullptr);
  const uint8_t* bytes = recorder.openBuffer.data.get();
  EXPECT_EQ(ReadU32(bytes), uint32_t{kOpBarrier});
  EXPECT_EQ(ReadU32(bytes + 4), 72u);  // 4 + 2 x 32 rounded up
  EXPECT_EQ(ReadU32(bytes + 8), 2u);
  // The barrier record takes 8 + 72 = 80 bytes, which is where the next header begins.
  const uint8_t* second = bytes + 80;
  EXPECT_EQ(ReadU32(second), uint32_t{kOpTargets});
  rec::Targets recorded;
  std::memcpy(&recorded, second + 8, sizeof(recorded));
  EXPECT_EQ(recorded.count, 3u);  // at most three are kept
  EXPECT_EQ(recorded.singleRange, 1u);
  EXPECT_EQ(recorded.hasDepthStencil, 0u);
  EXPECT_EQ(recorded.targets[2], 3u);
  EXPECT_EQ(recorded.depthStencil, 0u);
}

// Records of 16 bytes (a stencil reference) and 24 bytes (a draw).
struct FlushCase {
  const char* name;
  int small;
  int large;
  size_t openAfter;    // bytes left open after the last append
  size_t queuedBytes;  // 0: nothing queued
};

TEST(CommandRecorder, FlushesWhenTheOpenBufferReaches64KiB) {
  // The size is checked after a record is in, and a record is not split between buffers. 4094 x 16
  // + 24 = 65528 stays open, while 4095 x 16 + 24 = 65544 goes as a whole, so a queued buffer can
  // be longer than 64 KiB by part of its last record.
  const FlushCase cases[] = {
      {"65528 bytes stay open", 4094, 1, 65528, 0},
      {"exactly 65536 bytes go", 4096, 0, 0, 65536},
      {"65520 bytes stay open", 4095, 0, 65520, 0},
      {"crossing the mark sends the whole buffer", 4095, 1, 0, 65544},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRecorder recorder;
    // The small records come first, so in the mixed cases it is the final 24-byte draw that
    // decides whether the mark is reached.
    for (int i = 0; i < c.small; ++i) recorder.Append(kOpStencilRef, rec::Value{uint32_t(i)});
    for (int i = 0; i < c.large; ++i) recorder.Append(kOpDraw, rec::Draw{3, 1, 0, 0});
    EXPECT_EQ(recorder.openBuffer.size, c.openAfter);
    if (c.queuedBytes == 0) {
      EXPECT_EQ(recorder.Queued(), 0u);
    } else {
      ASSERT_EQ(recorder.Queued(), 1u);
      EXPECT_EQ(recorder.QueuedBytes(0), c.queuedBytes);
      // The buffer that takes over after the flush already has at least the reserve, so the
      // appends that follow need not grow it from nothing.
      EXPECT_GE(recorder.openBuffer.capacity, kRecorderBufferReserve);
    }
  }
}

TEST(CommandRecorder, FlushOfAnEmptyBufferQueuesNothing) {
  HeldRecorder recorder;
  recorder.Flush();
  EXPECT_EQ(recorder.Queued(), 0u);
  recorder.Append(kOpStencilRef, rec::Value{1});
  // This flush takes the one record; the next one finds an open buffer of size 0 again and must
  // not queue an empty entry.
  recorder.Flush();
  recorder.Flush();
  EXPECT_EQ(recorder.Queued(), 1u);
}

// ---- replay of every op ----

struct OpCase {
  // One operation and the single log line its replay must produce. The device argument is there
  // for the two view records, which are issued on a device instead of the list; the other cases
  // ignore it.
  const char* name;
  std::function<void(CommandRecorder&, MockDevice*)> record;
  const char* line;
};

// The expected lines begin with "A", so the recorder under test must be bound to a list of that
// name, and gCallLog must point at the same log for the call record. The arguments within a case
// mostly differ from each other, so that a swapped pair shows in the line.
std::vector<OpCase> EveryOp() {
  std::vector<OpCase> cases;
  cases.push_back({"barrier", [](CommandRecorder& r, MockDevice*) {
                     D3D12_RESOURCE_BARRIER b[2] = {};
                     b[0].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
                     b[0].Transition.pResource = Fake<ID3D12Resource>(0x1000);
                     b[0].Transition.Subresource = 0xFFFFFFFF;
                     b[0].Transition.StateBefore = D3D12_RESOURCE_STATE_COMMON;
                     b[0].Transition.StateAfter = D3D12_RESOURCE_STATE_RENDER_TARGET;
                     // A UAV barrier has no states to show, so its part of the line is just the
                     // type, whose enum value is 2.
                     b[1].Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
                     r.ResourceBarrier(2, b);
                   },
                   "A ResourceBarrier 2 [T 1000 ffffffff 0->4] [type 2]"});
  cases.push_back({"copy with box", [](CommandRecorder& r, MockDevice*) {
                     rec::Copy c{};
                     c.dst.pResource = Fake<ID3D12Resource>(0x2000);
                     c.dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
                     c.dst.SubresourceIndex = 3;
                     c.src.pResource = Fake<ID3D12Resource>(0x3000);
                     // In D3D12 a placed footprint and a subresource index share a union, and Type
                     // says which one holds. That is why the source prints as type 1 with offset
                     // 256 and pitch 512, while the destination prints as type 0 with index 3.
                     c.src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
                     c.src.PlacedFootprint.Offset = 256;
                     c.src.PlacedFootprint.Footprint.RowPitch = 512;
                     c.dstX = 1;
                     c.dstY = 2;
                     c.hasBox = 1;
                     c.box = {0, 0, 0, 4, 4, 1};
                     r.Append(kOpCopy, c);
                   },
                   "A CopyTextureRegion dst=2000/0/3 1 2 0 src=3000/1/256/512 box=0 0 0 4 4 1"});
  cases.push_back({"copy without box", [](CommandRecorder& r, MockDevice*) {
                     rec::Copy c{};
                     c.dst.pResource = Fake<ID3D12Resource>(0x2000);
                     c.src.pResource = Fake<ID3D12Resource>(0x3000);
                     // The box is filled in but hasBox stays 0, and the line must say "none":
                     // replay goes by the flag, not by the contents of the box.
                     c.box = {1, 1, 1, 2, 2, 2};
                     r.Append(kOpCopy, c);
                   },
                   "A CopyTextureRegion dst=2000/0/0 0 0 0 src=3000/0/0/0 box=none"});
  cases.push_back({"rootsig",
                   [](CommandRecorder& r, MockDevice*) {
                     r.SetGraphicsRootSignature(Fake<ID3D12RootSignature>(0x4000));
                   },
                   "A SetGraphicsRootSignature 4000"});
  cases.push_back({"table",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpTable, rec::Table{2, 0xABCDEF0123ull});
                   },
                   "A SetGraphicsRootDescriptorTable 2 abcdef0123"});
  cases.push_back({"cbv",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpCbv, rec::Cbv{1, 0x100010000ull});
                   },
                   "A SetGraphicsRootConstantBufferView 1 100010000"});
  cases.push_back({"root32", [](CommandRecorder& r, MockDevice*) {
                     const uint32_t values[3] = {7, 8, 9};
                     // The block holds the root index, the count and the destination offset, and
                     // the values follow as payload. The line shows them in the order of the D3D12
                     // call, with the values before the offset, so 5 comes last. The count of 3
                     // must agree with the 12 bytes of payload.
                     r.Append(kOpRoot32, rec::Root32{0, 3, 5}, values, sizeof(values));
                   },
                   "A SetGraphicsRoot32BitConstants 0 3 7 8 9 5"});
  cases.push_back({"targets", [](CommandRecorder& r, MockDevice*) {
                     D3D12_CPU_DESCRIPTOR_HANDLE t[2] = {{0x10}, {0x20}};
                     D3D12_CPU_DESCRIPTOR_HANDLE depth{0x30};
                     r.OMSetRenderTargets(2, t, false, &depth);
                   },
                   "A OMSetRenderTargets 2 10 20 0 30"});
  cases.push_back({"no targets",
                   [](CommandRecorder& r, MockDevice*) {
                     // A count of zero with null pointers is valid, and replay has to give the
                     // list no target array and no depth handle.
                     r.OMSetRenderTargets(0, nullptr, true, nullptr);
                   },
                   "A OMSetRenderTargets 0 none 1 none"});
  cases.push_back({"pipeline",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpPipeline, rec::Pipeline{Fake<ID3D12PipelineState>(0x5000)});
                   },
                   "A SetPipelineState 5000"});
  cases.push_back({"viewport", [](CommandRecorder& r, MockDevice*) {
                     const D3D12_VIEWPORT v[2] = {{0, 0, 1280, 720, 0, 1}, {1, 2, 3, 4, 0, 0.5f}};
                     r.Append(kOpViewport, rec::Count{2}, v, sizeof(v));
                   },
                   "A RSSetViewports 2 [0 0 1280 720 0 1] [1 2 3 4 0 0.5]"});
  cases.push_back({"scissor", [](CommandRecorder& r, MockDevice*) {
                     const D3D12_RECT s{1, 2, 3, 4};
                     r.Append(kOpScissor, rec::Count{1}, &s, sizeof(s));
                   },
                   "A RSSetScissorRects 1 [1 2 3 4]"});
  cases.push_back({"stencilref",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpStencilRef, rec::Value{128});
                   },
                   "A OMSetStencilRef 128"});
  cases.push_back({"blendfactor",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpBlendFactor, rec::BlendFactor{{0.25f, 0.5f, 0.75f, 1}});
                   },
                   "A OMSetBlendFactor 0.25 0.5 0.75 1"});
  cases.push_back({"topology",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
                   },
                   "A IASetPrimitiveTopology 4"});
  cases.push_back({"heaps", [](CommandRecorder& r, MockDevice*) {
                     // The payload is the two pointers, 16 bytes, not the heaps. The array may go
                     // away once Append has copied it, but real heaps would have to live until the
                     // replay.
                     ID3D12DescriptorHeap* heaps[2] = {Fake<ID3D12DescriptorHeap>(0x6000),
                                                       Fake<ID3D12DescriptorHeap>(0x7000)};
                     r.Append(kOpHeaps, rec::Count{2}, heaps, sizeof(heaps));
                   },
                   "A SetDescriptorHeaps 2 6000 7000"});
  cases.push_back({"draw",
                   [](CommandRecorder& r, MockDevice*) { r.DrawInstanced(3, 1, 4, 5); },
                   "A DrawInstanced 3 1 4 5"});
  cases.push_back({"endquery",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpEndQuery, rec::Query{Fake<ID3D12QueryHeap>(0x8000), 1, 7});
                   },
                   "A EndQuery 8000 1 7"});
  cases.push_back({"resolvequery",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpResolveQuery, rec::ResolveQuery{Fake<ID3D12QueryHeap>(0x8000), 1,
                                                                 2, 3, Fake<ID3D12Resource>(0x9000),
                                                                 64});
                   },
                   "A ResolveQueryData 8000 1 2 3 9000 64"});
  cases.push_back({"clearrtv", [](CommandRecorder& r, MockDevice*) {
                     const D3D12_RECT rect{0, 0, 8, 8};
                     r.Append(kOpClearRtv, rec::ClearRtv{0x11, {0.5f, 0, 1, 1}, 1}, &rect,
                              sizeof(rect));
                   },
                   "A ClearRenderTargetView 11 0.5 0 1 1 1 [0 0 8 8]"});
  cases.push_back({"clearrtv whole",
                   [](CommandRecorder& r, MockDevice*) {
                     // A rectangle count of 0 comes without payload, and replay must then pass a
                     // null array, which clears the whole view. Passing the address behind the
                     // arguments would point at the next record.
                     r.Append(kOpClearRtv, rec::ClearRtv{0x11, {0, 0, 0, 1}, 0});
                   },
                   "A ClearRenderTargetView 11 0 0 0 1 0 null"});
  cases.push_back({"cleardsv", [](CommandRecorder& r, MockDevice*) {
                     const D3D12_RECT rects[2] = {{0, 0, 2, 2}, {4, 4, 6, 6}};
                     // The flags value 3 is depth and stencil together, 0x7F prints as 127, and
                     // the count of 2 covers the two rectangles in the payload.
                     r.Append(kOpClearDsv, rec::ClearDsv{0x12, 3, 1.0f, 0x7F, 2}, rects,
                              sizeof(rects));
                   },
                   "A ClearDepthStencilView 12 3 1 127 2 [0 0 2 2] [4 4 6 6]"});
  cases.push_back({"creatertv",
                   [](CommandRecorder& r, MockDevice* device) {
                     // Goes to the device, hence no list name in the line. Recording it in the
                     // stream keeps the creation ahead of later records that use the handle.
                     r.Append(kOpCreateRtv,
                              rec::CreateRtv{device, Fake<ID3D12Resource>(0xA000), 0x13});
                   },
                   "device CreateRenderTargetView a000 null 13"});
  cases.push_back({"createdsv", [](CommandRecorder& r, MockDevice* device) {
                     rec::CreateDsv c{};
                     c.device = device;
                     c.resource = Fake<ID3D12Resource>(0xB000);
                     c.desc.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
                     c.desc.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
                     c.handle = 0x14;
                     r.Append(kOpCreateDsv, c);
                   },
                   "device CreateDepthStencilView b000 45/3/0 14"});
  cases.push_back({"drawindexed",
                   [](CommandRecorder& r, MockDevice*) {
                     // The base vertex is signed and has to come back as -4.
                     r.Append(kOpDrawIndexed, rec::DrawIndexed{6, 2, 1, -4, 3});
                   },
                   "A DrawIndexedInstanced 6 2 1 -4 3"});
  cases.push_back({"indexbuffer",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpIndexBuffer, rec::IndexBuffer{0x20000, 96, DXGI_FORMAT_R16_UINT});
                   },
                   "A IASetIndexBuffer 20000 96 57"});
  cases.push_back({"copybuffer",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpCopyBuffer, rec::CopyBuffer{Fake<ID3D12Resource>(0xC000), 16,
                                                             Fake<ID3D12Resource>(0xD000), 32, 48});
                   },
                   "A CopyBufferRegion c000 16 d000 32 48"});
  cases.push_back({"csrootsig",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpCsRootSignature,
                              rec::RootSignature{Fake<ID3D12RootSignature>(0xE000)});
                   },
                   "A SetComputeRootSignature e000"});
  cases.push_back({"cstable",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpCsTable, rec::Table{1, 0xDEF});
                   },
                   "A SetComputeRootDescriptorTable 1 def"});
  cases.push_back({"csroot32", [](CommandRecorder& r, MockDevice*) {
                     const uint32_t values[2] = {11, 12};
                     r.Append(kOpCsRoot32, rec::Root32{2, 2, 1}, values, sizeof(values));
                   },
                   "A SetComputeRoot32BitConstants 2 2 11 12 1"});
  cases.push_back({"dispatch",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpDispatch, rec::Dispatch{8, 4, 1});
                   },
                   "A Dispatch 8 4 1"});
  cases.push_back({"beginquery",
                   [](CommandRecorder& r, MockDevice*) {
                     r.Append(kOpBeginQuery, rec::Query{Fake<ID3D12QueryHeap>(0x8000), 0, 9});
                   },
                   "A BeginQuery 8000 0 9"});
  cases.push_back({"call",
                   [](CommandRecorder& r, MockDevice*) {
                     // A null list in the record leaves the current list in place, and the
                     // function is handed null, which gives the 0 in the line.
                     r.Append(kOpCall, rec::Call{nullptr, &LoggingCall, 42});
                   },
                   "call 0 42"});
  return cases;
}

TEST(CommandRecorder, ImmediateModeIssuesEveryOpOnTheAppendingThread) {
  CallLog log;
  gCallLog = &log;
  MockCommandList list(log, "A");
  MockDevice device(log);
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  for (const OpCase& c : EveryOp()) {
    SCOPED_TRACE(c.name);
    // Cleared for each operation, so the comparison below also fails when a record is issued twice
    // or an earlier one is issued again.
    log.Clear();
    c.record(recorder, &device);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(recorder.openBuffer.size, 0u);
    ASSERT_EQ(log.Threads().size(), 1u);
    EXPECT_EQ(log.Threads()[0], GetCurrentThreadId());
  }
  EXPECT_EQ(recorder.NewestQueued(), nullptr);
}

TEST(CommandRecorder, ReplayThreadIssuesEveryOpInStreamOrder) {
  Threaded t;
  // Left allocated like the members of Threaded, because the view records carry this raw pointer
  // to the replay thread.
  MockDevice* device = new MockDevice(*t.log);
  std::vector<std::string> expected;
  // Several rounds, so the stream spans many 64 KiB buffers and view records cut it.
  for (int round = 0; round < 300; ++round) {
    for (const OpCase& c : EveryOp()) {
      c.record(*t.recorder, device);
      expected.push_back(c.line);
    }
  }
  // Handed over whole: a drain that finds the replay thread caught up issues the rest itself.
  t.recorder->Flush();
  // Returns once everything recorded so far is issued, so the log can be read below without a
  // further wait.
  ID3D12GraphicsCommandList* list = t.recorder->DirectList();
  EXPECT_EQ(list, t.listA);
  std::vector<std::string> lines = t.log->Lines();
  EXPECT_EQ(lines, expected);
  std::vector<DWORD> all = t.log->Threads();
  // Reduces the thread ids to distinct ones: a size of 1 means a single thread issued all lines,
  // and the check after it says that it was not this thread.
  std::set<DWORD> threads(all.begin(), all.end());
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
}

TEST(CommandRecorder, ReplaySkipsUnknownOpsBySize) {
  CallLog log;
  MockCommandList list(log, "A");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  // Two records built by hand and given straight to Replay, since Append is not needed to make
  // them. Each is 8 bytes of header and 16 of arguments, 48 in all, so the second header sits at
  // 24.
  uint8_t buffer[8 + 16 + 8 + 16] = {};
  uint32_t header[2] = {31, 16};
  std::memcpy(buffer, header, 8);
  // Filler that is not zero, so reading a header from inside the unknown record would not look
  // like an empty one.
  std::memset(buffer + 8, 0xEE, 16);
  header[0] = kOpDraw;
  std::memcpy(buffer + 24, header, 8);
  rec::Draw draw{9, 1, 0, 0};
  std::memcpy(buffer + 32, &draw, sizeof(draw));
  recorder.Replay(buffer, sizeof(buffer));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"A DrawInstanced 9 1 0 0"});
}

// ---- drain, epochs and list switches ----

TEST(CommandRecorder, DirectListReturnsAfterEverythingRecordedBefore) {
  Threaded t;
  // 5000 draws of 24 bytes make 120,000 bytes. The 2731st brings the buffer to 65,544 and sends
  // it, and the other 2269 stay open, so the drain has to deal with a handed-over buffer and an
  // open one, in that order.
  for (uint32_t i = 0; i < 5000; ++i) t.recorder->DrawInstanced(i, 1, 0, 0);
  // Planted so the test can see DirectList forget them. The caller may bind anything on the raw
  // list, so what the recorder remembers no longer holds afterwards.
  t.recorder->lastRootSignature = Fake<ID3D12RootSignature>(0x40);
  t.recorder->lastPipeline = Fake<ID3D12PipelineState>(0x50);
  uint64_t epoch = t.recorder->epoch;
  ID3D12GraphicsCommandList* list = t.recorder->DirectList();
  list->SetMarker(0, nullptr, 0);
  t.recorder->DrawInstanced(7, 7, 7, 7);
  // A second drain after one more draw: the marker set on the raw list must land behind that draw,
  // and the epoch moves once more, which makes the + 2 below.
  t.recorder->DirectList()->SetMarker(1, nullptr, 0);

  std::vector<std::string> lines = t.log->Lines();
  // 5000 draws, then marker, draw and marker.
  ASSERT_EQ(lines.size(), 5003u);
  for (uint32_t i = 0; i < 5000; ++i) {
    char text[64];
    std::snprintf(text, sizeof(text), "A DrawInstanced %u 1 0 0", i);
    ASSERT_EQ(lines[i], text);
  }
  EXPECT_EQ(lines[5000], "A SetMarker 0 0");
  EXPECT_EQ(lines[5001], "A DrawInstanced 7 7 7 7");
  EXPECT_EQ(lines[5002], "A SetMarker 1 0");
  EXPECT_EQ(t.recorder->epoch, epoch + 2);
  EXPECT_EQ(t.recorder->lastRootSignature, nullptr);
  EXPECT_EQ(t.recorder->lastPipeline, nullptr);
}

TEST(CommandRecorder, BindDrainsThenRecordsIntoTheNewList) {
  Threaded t;
  t.recorder->DrawInstanced(1, 1, 0, 0);
  t.recorder->SetGraphicsRootSignature(Fake<ID3D12RootSignature>(0x40));
  // Read after the root signature is set, because setting a different one moves the epoch by
  // itself and would hide what Bind adds.
  uint64_t epoch = t.recorder->epoch;
  t.recorder->Bind(t.listB);
  EXPECT_EQ(t.log->Lines().size(), 2u);  // all issued before Bind returned
  EXPECT_EQ(t.recorder->epoch, epoch + 1);
  EXPECT_EQ(t.recorder->lastRootSignature, nullptr);
  t.recorder->DrawInstanced(2, 1, 0, 0);
  // Drains the last draw before the log is compared, and shows that the recorder now hands out
  // list B.
  EXPECT_EQ(t.recorder->DirectList(), t.listB);
  EXPECT_EQ(t.log->Lines(), (std::vector<std::string>{"A DrawInstanced 1 1 0 0",
                                                      "A SetGraphicsRootSignature 40",
                                                      "B DrawInstanced 2 1 0 0"}));
}

TEST(CommandRecorder, ListSwitchMovesTheRestOfTheBufferToTheNewList) {
  Threaded t;
  t.recorder->DrawInstanced(1, 1, 0, 0);
  // A list in the call record becomes the current one for the records behind it, while the
  // function itself receives the list being left. So the line names list A, and the draw after it
  // goes to B although both are in one buffer.
  t.recorder->Append(kOpCall, rec::Call{t.listB, &LoggingCall, 7});
  t.recorder->DrawInstanced(2, 1, 0, 0);
  // With no list named, the function gets null and the draws stay on list B.
  t.recorder->Append(kOpCall, rec::Call{nullptr, &LoggingCall, 8});
  t.recorder->DrawInstanced(3, 1, 0, 0);
  t.recorder->Flush();  // replayed by the replay thread, not by the drain
  EXPECT_EQ(t.recorder->DirectList(), t.listB);
  char switched[64];
  // The address of list A is known only at run time, so the expected line is built here.
  std::snprintf(switched, sizeof(switched), "call %llx 7", movratest::P(t.listA));
  EXPECT_EQ(t.log->Lines(),
            (std::vector<std::string>{"A DrawInstanced 1 1 0 0", switched, "B DrawInstanced 2 1 0 0",
                                      "call 0 8", "B DrawInstanced 3 1 0 0"}));
  std::vector<DWORD> threads = t.log->Threads();
  EXPECT_NE(threads[1], GetCurrentThreadId());
  EXPECT_EQ(threads[1], threads[0]);
}

TEST(CommandRecorder, RootSignatureChangesTheEpochOnlyWhenItDiffers) {
  CallLog log;
  MockCommandList list(log, "A");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  auto* first = Fake<ID3D12RootSignature>(0x40);
  auto* second = Fake<ID3D12RootSignature>(0x80);
  recorder.SetGraphicsRootSignature(first);
  // In D3D12 a change of root signature makes the root arguments set before it stale. The epoch
  // moves so that whoever compares epochs knows to set them again; the same signature twice leaves
  // them valid, and the epoch stays at 1.
  EXPECT_EQ(recorder.epoch, 1u);
  recorder.SetGraphicsRootSignature(first);
  EXPECT_EQ(recorder.epoch, 1u);
  recorder.SetGraphicsRootSignature(second);
  EXPECT_EQ(recorder.epoch, 2u);
  EXPECT_EQ(recorder.lastRootSignature, second);
  EXPECT_EQ(log.Lines().size(), 3u);  // recorded also when unchanged
  // Immediate: no wait, new epoch, bindings forgotten.
  EXPECT_EQ(recorder.DirectList(), &list);
  EXPECT_EQ(recorder.epoch, 3u);
  EXPECT_EQ(recorder.lastRootSignature, nullptr);
  MockCommandList other(log, "B");
  // Bind moves the epoch too, from 3 to 4, since nothing bound on the old list carries over to the
  // new one.
  recorder.Bind(&other);
  EXPECT_EQ(recorder.epoch, 4u);
  recorder.DrawInstanced(1, 1, 0, 0);
  EXPECT_EQ(log.Lines().back(), "B DrawInstanced 1 1 0 0");
}

TEST(CommandRecorder, ReplayedBuffersAreReusedWithoutNewStorage) {
  Threaded t;
  std::set<const uint8_t*> storage;
  int firstRound = 0;
  int allocations = 0;
  for (int round = 0; round < 20; ++round) {
    // Counting covers just the recorder's work in this round and is switched off again before the
    // set below allocates its own nodes.
    tCountAllocations = true;
    int before = gAllocations.load();
    for (int i = 0; i < 2000; ++i) t.recorder->DrawInstanced(i, 1, 0, 0);  // 48,000 bytes
    // Handed to the replay thread, which a drain that finds it caught up would not do.
    t.recorder->Flush();
    t.recorder->DirectList();
    tCountAllocations = false;
    // From the second round on the open buffer and the one just replayed take turns.
    (round == 0 ? firstRound : allocations) += gAllocations.load() - before;
    // Collects the address of the buffer open after each round. Two distinct addresses over twenty
    // rounds mean the same storage comes back each time.
    storage.insert(t.recorder->openBuffer.data.get());
    EXPECT_GE(t.recorder->openBuffer.capacity, kRecorderBufferReserve);
  }
  EXPECT_EQ(firstRound, 3);  // two buffers and the queue entry of the first
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(storage.size(), 2u);
  EXPECT_EQ(t.log->Lines().size(), 40000u);
}

TEST(CommandRecorder, NoRecordThreadMakesInitImmediate) {
  movratest::ScopedSwitch noThread("MOVRA_NO_RECORD_THREAD", "1");
  CallLog log;
  MockCommandList list(log, "A");
  CommandRecorder recorder;
  // The last argument asks for a replay thread, and the switch overrides it: the recorder comes
  // out immediate and the draw is issued on this thread.
  CommandRecorder::Init(&recorder, &list, false);
  EXPECT_TRUE(recorder.immediate);
  recorder.DrawInstanced(1, 2, 3, 4);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"A DrawInstanced 1 2 3 4"});
  EXPECT_EQ(log.Threads()[0], GetCurrentThreadId());
}

// ---- the hand-off between the appending thread and the replay thread ----

std::string DrawLine(uint32_t vertices) {
  // The longest line, with a ten-digit count, has 32 characters and a terminator. The text must
  // match what the mock list logs for a draw recorded with 1, 0, 0.
  char text[64];
  std::snprintf(text, sizeof(text), "A DrawInstanced %u 1 0 0", vertices);
  return text;
}

// Waits for the replay thread's own announcement: it has replayed everything and sleeps on the
// queue.
void UntilReplayThreadSleeps(const CommandRecorder& recorder) {
  while (!recorder.replayThreadSleeps.load()) std::this_thread::yield();
}

// Spins on the x86 pause instruction, which waits for much shorter spells than a sleep could and
// keeps the thread running.
void Pause(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) __builtin_ia32_pause();
}

// Flushes and drains land at every moment of the replay thread's way from its last buffer into
// its sleep (half of them within the first few dozen pauses after the last drain, where that
// way runs); now and then one stretch spans several buffers. Every record is issued, in order,
// and every DirectList returns with all of them.
TEST(CommandRecorder, FlushesAsTheReplayThreadFallsAsleepAreAllReplayed) {
  Threaded t;
  std::vector<std::string> expected;
  uint32_t next = 0;
  for (uint32_t i = 0; i < 1500; ++i) {
    // Every 400th stretch records 9000 draws, 216,000 bytes, which fills three buffers and part of
    // a fourth. The others record one to five.
    const uint32_t records = i % 400 == 0 ? 9000 : 1 + i % 5;
    for (uint32_t r = 0; r < records; ++r) {
      t.recorder->DrawInstanced(next, 1, 0, 0);
      // The vertex count is a running number that is not reset between stretches, so a lost,
      // repeated or reordered draw shows up in the final comparison.
      expected.push_back(DrawLine(next++));
    }
    // Even stretches wait 0 to 62 pauses; odd ones spread over 0 to 3999, so that some flushes
    // also find the replay thread long asleep.
    Pause(i % 2 == 0 ? i % 64 : (i * 37) % 4000);
    if (i % 3 == 0) {
      t.recorder->DirectList();
      // Checked right after the drain, with nothing else recorded: a DirectList that returned too
      // early would leave the log short here.
      ASSERT_EQ(t.log->Size(), expected.size()) << "at stretch " << i;
    } else {
      t.recorder->Flush();
    }
  }
  t.recorder->DirectList();
  EXPECT_EQ(t.log->Lines(), expected);
}

// With the replay thread asleep on the queue, the flush of one record wakes it.
TEST(CommandRecorder, AFlushWakesTheSleepingReplayThread) {
  Threaded t;
  for (uint32_t i = 0; i < 40; ++i) {
    // Without this wait the flush might reach a thread that is still awake, and the test would
    // pass without any wake-up taking place.
    UntilReplayThreadSleeps(*t.recorder);
    t.recorder->DrawInstanced(i, 1, 0, 0);
    t.recorder->Flush();
    // No drain: only the replay thread's own count says the buffer was issued.
    while (t.recorder->replayed.load() != t.recorder->flushed) std::this_thread::yield();
    // One line per round so far. It can be read without a drain because the loop above has seen
    // the replayed count catch up with the flushed one.
    ASSERT_EQ(t.log->Size(), i + 1u);
    EXPECT_EQ(t.log->Lines().back(), DrawLine(i));
  }
}

// A drain that finds the replay thread caught up and asleep issues what was appended since on
// its own thread, in order after everything the replay thread issued, and hands nothing over:
// the replay thread is not woken.
TEST(CommandRecorder, ADrainWithTheReplayThreadCaughtUpIssuesTheRestItself) {
  Threaded t;
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < 5000; ++i) {  // two buffers and more
    t.recorder->DrawInstanced(i, 1, 0, 0);
    expected.push_back(DrawLine(i));
  }
  // Hands over the last open draws as well. Left open, they could be issued by the drain on this
  // thread, and the thread check at the end would fail for them.
  t.recorder->Flush();
  t.recorder->DirectList();
  // Lines before this index come from the replay thread, those from it on from this one.
  const size_t handedOver = expected.size();
  for (uint32_t round = 0; round < 20; ++round) {
    // The drain takes over the work only when the replay thread has caught up, so each round
    // starts from that state.
    UntilReplayThreadSleeps(*t.recorder);
    const uint64_t flushed = t.recorder->flushed;
    for (uint32_t i = 0; i < 3; ++i) {
      // Numbers from 10000 up do not repeat any of the first 5000, and three per round keeps them
      // apart between rounds.
      t.recorder->DrawInstanced(10000 + round * 3 + i, 1, 0, 0);
      expected.push_back(DrawLine(10000 + round * 3 + i));
    }
    t.recorder->DirectList()->SetMarker(round, nullptr, 0);
    char marker[32];
    std::snprintf(marker, sizeof(marker), "A SetMarker %u 0", round);
    expected.push_back(marker);
    // An unchanged count means that no buffer was handed over; the open buffer is empty because
    // its records were issued in place.
    EXPECT_EQ(t.recorder->flushed, flushed);
    EXPECT_EQ(t.recorder->openBuffer.size, 0u);
    EXPECT_TRUE(t.recorder->replayThreadSleeps.load());
  }
  EXPECT_EQ(t.log->Lines(), expected);
  const std::vector<DWORD> threads = t.log->Threads();
  ASSERT_EQ(threads.size(), expected.size());
  // The log keeps one thread id for each line, so the index into the expected lines also picks the
  // thread that issued it.
  for (size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < handedOver)
      ASSERT_NE(threads[i], GetCurrentThreadId());
    else
      ASSERT_EQ(threads[i], GetCurrentThreadId());
  }
}

// A call record that holds the replay thread until the test opens its gate.
HANDLE gReplayGate = nullptr;
// Counted on entry, before the wait, so that another thread can tell that the replay has reached
// the call and is held there.
std::atomic<int> gGatedCalls{0};
void GatedCall(ID3D12GraphicsCommandList*, uint64_t argument) {
  gGatedCalls.fetch_add(1);
  WaitForSingleObject(gReplayGate, INFINITE);
  // Logged after the gate opens, so the line also shows that the call has run to its end.
  gCallLog->Add("gated %llu", static_cast<unsigned long long>(argument));
}

// The replay thread is held inside the last buffer until the drain has stopped looking and gone
// to sleep: the replay that ends wakes it, and DirectList returns with everything issued.
TEST(CommandRecorder, ADrainThatSleepsIsWokenByTheReplayThatEndsIt) {
  struct Case {
    const char* name;
    uint32_t before;  // draws recorded ahead of the gated call: 0, or several buffers' worth
  };
  // 9000 draws fill three buffers, and the gated call then sits in a fourth, so the drain has full
  // buffers ahead of the one that holds it up.
  const Case cases[] = {{"one buffer", 0}, {"several buffers", 9000}};
  Threaded t;
  // A manual-reset event: once set it stays open, and so it has to be closed again at the start of
  // each case.
  gReplayGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.log->Clear();
    ResetEvent(gReplayGate);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < c.before; ++i) {
      t.recorder->DrawInstanced(i, 1, 0, 0);
      expected.push_back(DrawLine(i));
    }
    t.recorder->Append(kOpCall, rec::Call{nullptr, &GatedCall, 5});
    expected.push_back("gated 5");
    // Recorded behind the gated call, so DirectList must wait for the rest of that buffer and not
    // just for the call.
    t.recorder->DrawInstanced(77, 1, 0, 0);
    expected.push_back(DrawLine(77));
    std::atomic<bool> sawSleep{false};
    // This thread will be blocked in DirectList, so another one has to open the gate. It does so
    // only after it sees drainSleeps; a drain that did not go to sleep would leave the gate shut
    // and the test waiting.
    std::thread opener([&] {
      while (!t.recorder->drainSleeps.load()) std::this_thread::yield();
      sawSleep = true;
      SetEvent(gReplayGate);
    });
    // Handed over, so the gated call runs on the replay thread and the drain waits for it.
    t.recorder->Flush();
    t.recorder->DirectList();
    EXPECT_EQ(t.log->Lines(), expected);
    // The opener uses locals of this loop by reference, so it must end before they go, and before
    // sawSleep is checked.
    opener.join();
    EXPECT_TRUE(sawSleep);
    // The drain has to take its flag down on waking, or the opener of the next case would open the
    // gate before that drain sleeps.
    EXPECT_FALSE(t.recorder->drainSleeps.load());
  }
}

// The process ends with its own code whatever the replay thread is doing: asleep, with buffers
// still queued, or inside a replay that never ends.
MOVRA_CHILD(recorder_exit) {
  auto* log = new CallLog;
  gCallLog = log;
  auto* recorder = new CommandRecorder;  // never freed: its thread runs until the process ends
  CommandRecorder::Init(recorder, new MockCommandList(*log, "A"), false);
  // The first argument is the mode itself, not a program name.
  const std::string mode = argc > 0 ? argv[0] : "";
  if (mode == "asleep") {
    recorder->DrawInstanced(1, 1, 0, 0);
    recorder->Flush();  // the replay thread replays it, then sleeps
    recorder->DirectList();
    UntilReplayThreadSleeps(*recorder);
  } else if (mode == "queued") {
    for (uint32_t i = 0; i < 20000; ++i) recorder->DrawInstanced(i, 1, 0, 0);
    recorder->Flush();
  } else if (mode == "replaying") {
    gReplayGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // never opened
    // The gate is not opened in this mode, so the replay thread stays inside this call until the
    // process ends.
    recorder->Append(kOpCall, rec::Call{nullptr, &GatedCall, 1});
    recorder->Flush();
    while (gGatedCalls.load() == 0) std::this_thread::yield();
  } else {
    // Differs from the 7 below, so an unknown mode fails the parent's check.
    return 3;
  }
  std::printf("%s: %llu flushed\n", mode.c_str(), static_cast<unsigned long long>(recorder->flushed));
  // Returned while the replay thread still exists. The parent looks for exactly this value, which
  // an ordinary successful end would not give.
  return 7;
}

TEST(CommandRecorder, TheProcessEndsWithItsCodeWhateverTheReplayThreadDoes) {
  struct Case {
    const char* mode;
    const char* out;
  };
  // In the queued mode 20000 draws of 24 bytes send a buffer at every 2731st draw, seven in all,
  // and the closing Flush sends the remaining 883 as the eighth. The other two modes flush once.
  const Case cases[] = {{"asleep", "asleep: 1 flushed\n"},
                        {"queued", "queued: 8 flushed\n"},
                        {"replaying", "replaying: 1 flushed\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    movratest::ChildResult result = movratest::RunChild("recorder_exit", {c.mode});
    EXPECT_EQ(result.exitCode, 7) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

// ---- the main recorder ----

TEST(CommandRecorder, DrawingThreadsRecordThroughTheMainStateUnlessTheyHaveTheirOwn) {
  DrawContext ctx;
  EXPECT_EQ(&CurrentRecordingState(ctx), &MainRecordingState());
  EXPECT_EQ(&CurrentRecorder(ctx), &MainRecorder());
  // Zero expects that nothing earlier in the process has drained or bound the main recorder or set
  // a root signature on it. A test that did so would break this line.
  EXPECT_EQ(MainRecorder().epoch, 0u);

  CallLog log;
  MockCommandList list(log, "A");
  CommandRecorder piece;
  CommandRecorder::Init(&piece, &list, true);
  RecordingState own;
  own.recorder = &piece;
  // A state set on the context takes precedence over the main one, so the barrier below reaches
  // this recorder and its list.
  ctx.recordingState = &own;
  CommandRecorder::Barrier(ctx, Fake<ID3D12Resource>(0x1000), D3D12_RESOURCE_STATE_COPY_DEST,
                           D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // Barrier builds one transition of all subresources, hence ffffffff. The states are in hex: 400
  // is the copy destination and 80 the pixel shader resource.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"A ResourceBarrier 1 [T 1000 ffffffff 400->80]"});
}

// ---- hooks and barrier sites ----

struct HookCall {
  const void* site;
  uint32_t count;
  // A copy, because the hook is handed a pointer into the caller's array, which may be gone by the
  // time the test looks.
  D3D12_RESOURCE_BARRIER first;
};
// A hook is a plain function without a context argument, so what it sees is kept in globals, which
// the test clears before use.
std::vector<HookCall> gHookCalls;
// Points at the log of the mock list, so the order of the hook and the issued call can be read
// from one sequence.
CallLog* gHookLog = nullptr;

// Reads the first barrier without looking at the count, so it must not be called with none.
void RecordingBarrierHook(const void* site, uint32_t count, const D3D12_RESOURCE_BARRIER* b) {
  gHookCalls.push_back({site, count, b[0]});
  gHookLog->Add("hook %u", count);
}

struct DrawHookCall {
  ID3D12RootSignature* rootSignature;
  ID3D12PipelineState* pipeline;
  const void* site;
};
std::vector<DrawHookCall> gDrawHookCalls;
void RecordingDrawHook(ID3D12RootSignature* rs, ID3D12PipelineState* pipeline, const void* site) {
  gDrawHookCalls.push_back({rs, pipeline, site});
}

// Both test calls pass through the single call below and must report the same site. Inlined, each
// would get a call of its own and the sites would differ.
__attribute__((noinline)) void BarriersFromOneSite(CommandRecorder& recorder, uint32_t count,
                                                   const D3D12_RESOURCE_BARRIER* barriers) {
  recorder.ResourceBarrier(count, barriers);
  asm volatile("");  // keeps the call from becoming a tail jump
}

TEST(CommandRecorder, HooksSeeEachCallBeforeItIsRecorded) {
  CallLog log;
  gHookLog = &log;
  gHookCalls.clear();
  gDrawHookCalls.clear();
  MockCommandList list(log, "A");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  // The hooks hold for the whole process, not for one recorder, so they are taken out again
  // further down before other tests record.
  InstallBarrierHook(&RecordingBarrierHook);
  InstallDrawHook(&RecordingDrawHook);

  D3D12_RESOURCE_BARRIER barriers[3] = {};
  for (auto& b : barriers) b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  BarriersFromOneSite(recorder, 3, barriers);
  BarriersFromOneSite(recorder, 3, barriers);
  recorder.ResourceBarrier(1, barriers);                             // another
  DrawContext ctx;
  RecordingState own;
  own.recorder = &recorder;
  ctx.recordingState = &own;
  CommandRecorder::Barrier(ctx, Fake<ID3D12Resource>(0x1000), D3D12_RESOURCE_STATE_COMMON,
                           D3D12_RESOURCE_STATE_COPY_SOURCE);
  recorder.SetGraphicsRootSignature(Fake<ID3D12RootSignature>(0x40));
  // Set by hand, since no pipeline is recorded here: the draw hook is given what the recorder
  // remembers, and this value has to come back from it.
  recorder.lastPipeline = Fake<ID3D12PipelineState>(0x50);
  recorder.DrawInstanced(3, 1, 0, 0);
  InstallBarrierHook(nullptr);
  InstallDrawHook(nullptr);
  // Recorded with the hooks removed; the sizes of 4 and 1 checked below show that these two calls
  // reached neither of them.
  recorder.ResourceBarrier(1, barriers);
  recorder.DrawInstanced(3, 1, 0, 0);

  std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "hook 3");
  EXPECT_EQ(lines[1], "A ResourceBarrier 3 [type 2] [type 2] [type 2]");
  // Two calls through the helper, one made directly and one through Barrier.
  ASSERT_EQ(gHookCalls.size(), 4u);
  EXPECT_EQ(gHookCalls[0].site, gHookCalls[1].site);
  EXPECT_NE(gHookCalls[0].site, gHookCalls[2].site);
  EXPECT_NE(gHookCalls[2].site, gHookCalls[3].site);
  EXPECT_EQ(gHookCalls[3].count, 1u);
  EXPECT_EQ(gHookCalls[3].first.Type, D3D12_RESOURCE_BARRIER_TYPE_TRANSITION);
  EXPECT_EQ(gHookCalls[3].first.Flags, D3D12_RESOURCE_BARRIER_FLAG_NONE);
  EXPECT_EQ(gHookCalls[3].first.Transition.Subresource, 0xFFFFFFFFu);
  EXPECT_EQ(gHookCalls[3].first.Transition.StateAfter, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ASSERT_EQ(gDrawHookCalls.size(), 1u);
  EXPECT_EQ(gDrawHookCalls[0].rootSignature, Fake<ID3D12RootSignature>(0x40));
  EXPECT_EQ(gDrawHookCalls[0].pipeline, Fake<ID3D12PipelineState>(0x50));
  // The sites lie in this module, which holds the recorder too.
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_GT(reinterpret_cast<uintptr_t>(gDrawHookCalls[0].site), reinterpret_cast<uintptr_t>(self));
  // The offset is the site's distance from the module's base address, so it stays the same
  // wherever the module is loaded.
  EXPECT_EQ(BarrierSiteOffset(gHookCalls[0].site),
            reinterpret_cast<uintptr_t>(gHookCalls[0].site) - reinterpret_cast<uintptr_t>(self));
}

// Takes raw numbers, so a test can use values as mere keys without regard to what states they
// name. The resource stays null, because the counts go by states and site.
D3D12_RESOURCE_BARRIER Transition(uint32_t before, uint32_t after) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(before);
  b.Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(after);
  return b;
}
D3D12_RESOURCE_BARRIER OfType(D3D12_RESOURCE_BARRIER_TYPE type) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = type;
  return b;
}

TEST(CommandRecorder, BarrierSitesCountEachBarrierUnderItsStatesAndSite) {
  // The counts are shared by the process, so whatever earlier tests left is taken out first.
  TakeBarrierSites(SIZE_MAX);
  // The sites are made up as module base plus an offset. They serve as keys, and the report must
  // give the offsets 0x1234 and 0x5678 back.
  const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const void* siteA = base + 0x1234;
  const void* siteB = base + 0x5678;
  const D3D12_RESOURCE_BARRIER first[] = {Transition(0x4, 0x8), Transition(0x4, 0x8),
                                          OfType(D3D12_RESOURCE_BARRIER_TYPE_ALIASING),
                                          OfType(D3D12_RESOURCE_BARRIER_TYPE_UAV)};
  TraceBarrierSites(siteA, 4, first);
  // A count of 1 reads only the first element. Site A thus sees the same transition twice above
  // and once here, which makes the 3 in the table.
  TraceBarrierSites(siteA, 1, first);
  TraceBarrierSites(siteB, 1, first);

  struct Expected {
    uint32_t after, before;
    uint64_t site, count;
  };
  // Barriers without states are counted too: after is 0 and before is 0xFFFF0000 plus the type, 1
  // for aliasing and 2 for UAV, which keeps them apart from transitions.
  const Expected expected[] = {
      {0x8, 0x4, 0x1234, 3}, {0, 0xFFFF0001u, 0x1234, 1}, {0, 0xFFFF0002u, 0x1234, 1},
      {0x8, 0x4, 0x5678, 1}};
  std::vector<BarrierSiteCount> sites = TakeBarrierSites(12);
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[0].count, 3u);  // largest first
  // Looked up in any order, because the three entries with a count of 1 tie and their order is not
  // fixed.
  for (const Expected& e : expected) {
    bool found = false;
    for (const BarrierSiteCount& s : sites)
      found |= s.after == e.after && s.before == e.before && s.siteOffset == e.site &&
               s.count == e.count;
    EXPECT_TRUE(found) << std::hex << e.before << " -> " << e.after << " at +" << e.site;
  }
  EXPECT_TRUE(TakeBarrierSites(12).empty());  // taking empties the map
}

TEST(CommandRecorder, BarrierSiteReportKeepsTheTwelveLargest) {
  TakeBarrierSites(SIZE_MAX);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  // State key k is counted k times, so the 13 entries all have different counts and a fixed order.
  // The report must run from 13 down to 2 and drop key 1, the smallest.
  for (uint32_t key = 1; key <= 13; ++key) {
    const D3D12_RESOURCE_BARRIER b = Transition(key, 0);
    for (uint32_t i = 0; i < key; ++i) TraceBarrierSites(base + 0x10, 1, &b);
  }
  std::vector<BarrierSiteCount> sites = TakeBarrierSites(12);
  ASSERT_EQ(sites.size(), 12u);
  for (size_t i = 0; i < sites.size(); ++i) {
    EXPECT_EQ(sites[i].count, 13u - i);
    EXPECT_EQ(sites[i].before, 13u - i);
  }
}

TEST(CommandRecorder, BarriersFromSeveralPieceThreadsAreEachCountedOnce) {
  TakeBarrierSites(SIZE_MAX);
  // The counting function has the signature of a hook and is installed directly, so every recorded
  // barrier call reaches it.
  InstallBarrierHook(&TraceBarrierSites);
  constexpr int kThreads = 4;
  constexpr uint32_t kCalls = 2000;
  CallLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log] {
      // List and recorder belong to the thread; the log and the barrier counts are what the
      // threads share.
      MockCommandList list(log, "P");
      CommandRecorder piece;
      CommandRecorder::Init(&piece, &list, true);
      piece.epoch = 1;
      const D3D12_RESOURCE_BARRIER pair[2] = {Transition(0x1, 0x2),
                                              OfType(D3D12_RESOURCE_BARRIER_TYPE_UAV)};
      for (uint32_t i = 0; i < kCalls; ++i) piece.ResourceBarrier(2, pair);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Removed only after all threads have joined, so no call is left uncounted.
  InstallBarrierHook(nullptr);
  uint64_t transitions = 0;
  uint64_t uavs = 0;
  // Summed over all reported sites, so the check does not depend on how many sites the loop's call
  // has. Both totals must be 4 x 2000 = 8000; an update lost between threads would leave one
  // short.
  for (const BarrierSiteCount& s : TakeBarrierSites(12)) {
    if (s.before == 0x1 && s.after == 0x2) transitions += s.count;
    if (s.before == 0xFFFF0002u) uavs += s.count;
  }
  EXPECT_EQ(transitions, uint64_t{kThreads} * kCalls);
  EXPECT_EQ(uavs, uint64_t{kThreads} * kCalls);
}

// ---- on Wine's device ----

// A view made, cleared and copied out through the replay thread reaches the GPU in stream order:
// the readback holds the clear colour.
TEST(CommandRecorder, RecordedClearAndCopyReachWinesDevice) {
  using Microsoft::WRL::ComPtr;
  ComPtr<ID3D12Device> device;
  ASSERT_HRESULT_SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)));
  D3D12_COMMAND_QUEUE_DESC queueDesc{};
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ASSERT_HRESULT_SUCCEEDED(device->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(&queue)));
  ASSERT_HRESULT_SUCCEEDED(
      device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)));
  ASSERT_HRESULT_SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                     allocator.Get(), nullptr, IID_PPV_ARGS(&list)));

  constexpr uint32_t kSize = 4;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM,
                                           1, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  ComPtr<ID3D12Resource> target;
  // Created as a render target, so the clear needs no barrier ahead of it.
  ASSERT_HRESULT_SUCCEEDED(device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
      IID_PPV_ARGS(&target)));
  // D3D12 wants the row pitch of a copy into a buffer to be a multiple of 256, far more than the
  // 16 bytes of a row here. The same pitch serves the buffer size, the footprint and the pixel
  // address.
  uint32_t pitch = movratest::ReadbackRowPitch(kSize);
  ComPtr<ID3D12Resource> readback;
  ASSERT_HRESULT_SUCCEEDED(
      movratest::CreateReadbackBuffer(device.Get(), uint64_t{pitch} * kSize, &readback));
  D3D12_DESCRIPTOR_HEAP_DESC rtvDesc{};
  rtvDesc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  rtvDesc.NumDescriptors = 1;
  ComPtr<ID3D12DescriptorHeap> rtvHeap;
  ASSERT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&rtvDesc, IID_PPV_ARGS(&rtvHeap)));
  uint64_t rtv = CpuHeapStart(rtvHeap.Get()).ptr;

  // Never freed: its replay thread lives on.
  auto* recorder = new CommandRecorder;
  CommandRecorder::Init(recorder, list.Get(), false);
  // The descriptor behind rtv is written only when this record is replayed, so the clear below
  // depends on stream order.
  recorder->Append(kOpCreateRtv, rec::CreateRtv{device.Get(), target.Get(), rtv});
  const D3D12_RECT whole{0, 0, kSize, kSize};
  recorder->Append(kOpClearRtv, rec::ClearRtv{rtv, {0.25f, 0.5f, 1.0f, 1.0f}, 1}, &whole,
                   sizeof(whole));
  // The copy may read the texture only in the copy source state, so this has to stand between the
  // clear and the copy.
  D3D12_RESOURCE_BARRIER toCopy{};
  toCopy.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  toCopy.Transition.pResource = target.Get();
  toCopy.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  toCopy.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
  toCopy.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
  recorder->ResourceBarrier(1, &toCopy);
  // hasBox stays 0, so the whole subresource is copied.
  rec::Copy copy{};
  copy.dst.pResource = readback.Get();
  copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy.dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, kSize, kSize, 1, pitch};
  copy.src.pResource = target.Get();
  copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  recorder->Append(kOpCopy, copy);

  // Drains before Close, since a closed list takes no more commands. Nothing may be recorded after
  // this, because the list and the device go away with the test while the recorder stays.
  ID3D12GraphicsCommandList* direct = recorder->DirectList();
  ASSERT_EQ(direct, list.Get());
  ASSERT_HRESULT_SUCCEEDED(direct->Close());
  ID3D12CommandList* lists[] = {direct};
  queue->ExecuteCommandLists(1, lists);
  ComPtr<ID3D12Fence> fence;
  ASSERT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_HRESULT_SUCCEEDED(queue->Signal(fence.Get(), 1));
  ASSERT_HRESULT_SUCCEEDED(fence->SetEventOnCompletion(1, done));
  // Waits until the GPU has passed the signal behind the copy; before that the mapped memory need
  // not hold the result. The limit of 30 seconds turns a hang into a failure.
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  CloseHandle(done);

  void* mapped = nullptr;
  ASSERT_HRESULT_SUCCEEDED(readback->Map(0, nullptr, &mapped));
  // The last pixel of the last row, at 3 x pitch + 12, so a wrong pitch or a partly cleared target
  // shows up as well.
  const uint8_t* pixel = static_cast<const uint8_t*>(mapped) + pitch * (kSize - 1) + 4 * (kSize - 1);
  // The colour in 8 bits: 0.25 x 255 = 63.75 rounds to 64 and 0.5 x 255 = 127.5 to 128.
  EXPECT_EQ(pixel[0], 64);
  EXPECT_EQ(pixel[1], 128);
  EXPECT_EQ(pixel[2], 255);
  EXPECT_EQ(pixel[3], 255);
  readback->Unmap(0, nullptr);
}

// ---- switches read once per process, in children ----

MOVRA_CHILD(recorder_op_counts) {
  CallLog log;
  MockCommandList list(log, "A");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  D3D12_RESOURCE_BARRIER barriers[3] = {};
  for (auto& b : barriers) b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  recorder.ResourceBarrier(3, barriers);
  recorder.ResourceBarrier(1, barriers);
  recorder.DrawInstanced(3, 1, 0, 0);
  RecorderOpCounts counts = TakeRecorderOpCounts();
  // Taking the counts resets them, so this second take must find zeros.
  RecorderOpCounts again = TakeRecorderOpCounts();
  std::printf("on=%d barrier=%llu barriers=%llu draw=%llu again=%llu\n", RecorderOpCountsOn(),
              static_cast<unsigned long long>(counts.ops[kOpBarrier]),
              static_cast<unsigned long long>(counts.barriers),
              static_cast<unsigned long long>(counts.ops[kOpDraw]),
              static_cast<unsigned long long>(again.ops[kOpBarrier] + again.barriers));
  return 0;
}

TEST(CommandRecorder, OpCountsAreKeptOnlyWithPerfSetAtLoad) {
  struct Case {
    const char* name;
    // Without a value the child runs with the variable not set.
    std::optional<std::string> perf;
    const char* out;
  };
  const Case cases[] = {
      {"set", std::string("1"), "on=1 barrier=2 barriers=4 draw=1 again=0\n"},
      {"set empty", std::string(""), "on=1 barrier=2 barriers=4 draw=1 again=0\n"},
      {"unset", std::nullopt, "on=0 barrier=0 barriers=0 draw=0 again=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    movratest::ChildResult result =
        movratest::RunChild("recorder_op_counts", {}, {{"MOVRA_PERF", c.perf}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

TEST(CommandRecorder, OpNamesAreTheReportWords) {
  EXPECT_STREQ(RecorderOpName(kOpBarrier), "barrier");
  EXPECT_STREQ(RecorderOpName(kOpBlendFactor), "blendfactor");
  EXPECT_STREQ(RecorderOpName(kOpDrawIndexed), "drawindexed");
  EXPECT_STREQ(RecorderOpName(kOpBeginQuery), "beginquery");
  // The call record has no report word, and neither does a number past the known operations.
  // Callers have to expect null from this function.
  EXPECT_EQ(RecorderOpName(kOpCall), nullptr);
  EXPECT_EQ(RecorderOpName(30), nullptr);
}

MOVRA_CHILD(recorder_view_submit) {
  HeldRecorder recorder;
  recorder.Append(kOpStencilRef, rec::Value{1});
  // An empty view record is enough, because the held recorder does not replay it and only the
  // sizes count.
  recorder.Append(kOpCreateRtv, rec::CreateRtv{});
  std::printf("open=%zu queued=%zu\n", recorder.openBuffer.size, recorder.Queued());
  recorder.Append(kOpCreateDsv, rec::CreateDsv{});
  std::printf("open=%zu queued=%zu\n", recorder.openBuffer.size, recorder.Queued());
  return 0;
}

TEST(CommandRecorder, NoViewSubmitKeepsViewRecordsInTheOpenBuffer) {
  movratest::ChildResult off = movratest::RunChild("recorder_view_submit", {},
                                                   {{"MOVRA_NO_VIEW_SUBMIT", std::string("")}});
  // The stencil record takes 16 bytes and the render target view 8 + 24 = 32, which makes 48; the
  // depth view adds 8 + 48 = 56 and makes 104.
  EXPECT_EQ(off.out, "open=48 queued=0\nopen=104 queued=0\n") << off.err;
  movratest::ChildResult on =
      movratest::RunChild("recorder_view_submit", {}, {{"MOVRA_NO_VIEW_SUBMIT", std::nullopt}});
  // By default a view record sends the open buffer at once: the first takes the stencil record
  // along, and the second goes in a buffer of its own.
  EXPECT_EQ(on.out, "open=0 queued=1\nopen=0 queued=2\n") << on.err;
}

}  // namespace
