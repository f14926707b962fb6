/*
 * Runs the mapping of guest physical memory into a D3D12 heap against COM objects built by hand,
 * then its page walks and its whole opening on Wine's device. A reserved address range plays the
 * guest's physical view, and Host::alloc hands out one page of it. World holds both the results a
 * case presets and a record of the calls made, and each Object points back to it. The fixture's
 * Map builds a device and a queue, runs MapGuestMemory and returns the log lines, which cases
 * compare with the recorded calls, the two getters and zero_copy.txt. The mapping outlives a test,
 * so ReleaseGuestMemory has to come before each fresh case.
 */
#include "uploads/guest_heap.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;
using movratest::LogMark;
using movratest::Message;
using movratest::ScopedSwitch;
using movratest::Text;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kTestPage = 0xA0010000;  // the page Host::alloc hands out
// A guarded page faults on its first access even though its base protection is read-write, so the
// walk is expected to treat it like PAGE_NOACCESS.
constexpr uint32_t kGuard = PAGE_READWRITE | PAGE_GUARD;

// ---- Guest memory: one reservation of the physical view's size, placed as the view. ----

uint8_t* View() {
  // Reserved once per process and kept, so addresses stay the same from test to test. Reserved
  // pages have no storage: touching one before it is committed faults.
  static uint8_t* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestPhysicalSize, MEM_RESERVE, PAGE_NOACCESS));
  return view;
}

// Counts the requests for a test page. SetUp sets it to 0, so a case can prove that the self-test
// was skipped.
uint32_t gAllocCalls = 0;
uint32_t gAllocResult = kTestPage;

// Serves as Host::alloc and checks that the request is for one page-aligned page of physical
// memory. With gAllocResult at 0 it reports failure and commits nothing. Otherwise it commits the
// page behind the guest address; committing it again in a later case of the same test succeeds and
// keeps its contents.
uint32_t AllocTestPage(bool physical, uint32_t size, uint32_t alignment) {
  ++gAllocCalls;
  EXPECT_TRUE(physical);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(alignment, 4096u);
  if (gAllocResult == 0) return 0;
  VirtualAlloc(View() + (gAllocResult - kGuestPhysicalBase), kPage, MEM_COMMIT, PAGE_READWRITE);
  return gAllocResult;
}

// The base lies kGuestPhysicalBase below the view, so that base plus a guest physical address
// lands inside it: 0xA0010000 becomes View() + 0x10000.
void InstallTestHost(void* fileMapping) {
  InstallHost(Host{.guestBase = View() - kGuestPhysicalBase,
                   .fileMapping = fileMapping,
                   .alloc = AllocTestPage});
}

// Commits `pages` pages at `offset` of the view with `protection`.
void CommitPages(uint32_t offset, uint32_t pages, uint32_t protection) {
  // A failed ASSERT leaves just this helper, not the calling test, which goes on with the pages as
  // they are.
  ASSERT_NE(VirtualAlloc(View() + offset, pages * kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(View() + offset, pages * kPage, protection, &old));
}

// Gives back the pages but keeps the reservation, so View() stays valid. Pages committed again
// later read as zeros, so no test sees another's bytes.
void DecommitView() { VirtualFree(View(), kGuestPhysicalSize, MEM_DECOMMIT); }

// Answers 0 for a page that is not committed, which differs from PAGE_NOACCESS (1) on a committed
// one.
uint32_t ProtectionAt(uint32_t offset) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(View() + offset, &info, sizeof info);
  return info.State == MEM_COMMIT ? info.Protect : 0;
}

// The log's messages from `mark` on that begin with "renderer:".
std::vector<std::string> RendererLinesSince(size_t mark) {
  return movratest::LinesSince(mark, "renderer:");
}

// A missing file yields an empty string, which matches neither "1" nor "0", so comparing the text
// also proves that the file was written.
std::string ZeroCopyFile() {
  std::ifstream file(GetConfig().cacheDir / "zero_copy.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

const char kMapped[] = "renderer: guest memory mapped for the GPU (zero-copy vertex fetch)";
const char kNotMappable[] = "renderer: guest memory not mappable; vertex data is copied";
const char kCopied[] =
    "renderer: the GPU does not see guest memory through the mapped heap; vertex data is copied "
    "instead";
// 80070057 is E_INVALIDARG. With a null file mapping this line is logged although no
// FromFileMapping call reaches the device, as the first case of the path table shows.
const char kNoFileMapping[] =
    "renderer: OpenExistingHeapFromFileMapping failed 80070057; trying the view address";
const char kThroughDevice3[] = "renderer: guest memory opened through ID3D12Device3, 512 MB";

// ---- Stand-in COM objects: a vtable of traps with the slots a case needs filled in. ----

constexpr size_t kSlots = 160;

// Each slot gets its own instantiation, so the message can name the slot that was called. It
// aborts because the caller expects some unknown method's signature and result, and no return
// value would fit them all.
template <size_t N>
void Trap() {
  std::fprintf(stderr, "stand-in: unexpected call through vtable slot %zu\n", N);
  std::fflush(stderr);
  std::abort();
}

// Expands to Trap<0>, Trap<1> and so on up to kSlots - 1 in order, so the index in the array
// equals the slot number printed.
template <size_t... N>
std::array<void*, kSlots> Traps(std::index_sequence<N...>) {
  return {reinterpret_cast<void*>(&Trap<N>)...};
}

// The vtable slot of a virtual method: g++ keeps 1 + its byte offset in the member pointer.
template <typename Method>
size_t SlotOf(Method method) {
  // The two words of a member pointer in the Itanium C++ ABI. For a virtual method the first is 1
  // plus the byte offset in the vtable: with 8-byte pointers, slot 2 is stored as 17, and (17 - 1)
  // / 8 gives 2 again. The method must be virtual, or the result is meaningless.
  struct {
    uintptr_t pointer;
    ptrdiff_t adjust;
  } raw;
  // Stops the build on a compiler whose member pointers have another size, where the decoding
  // below would not hold.
  static_assert(sizeof(Method) == sizeof(raw));
  std::memcpy(&raw, &method, sizeof raw);
  return (raw.pointer - 1) / sizeof(void*);
}

// Every interface begins with IUnknown's three methods.
ULONG STDMETHODCALLTYPE AddRef(struct Object* self);
ULONG STDMETHODCALLTYPE Release(struct Object* self);

// A vtable laid out by hand. A method nobody filled in stays a trap, so a new call made by the
// mapping code ends the test run with its slot number instead of passing unnoticed.
struct Vtable {
  template <typename QueryInterface>
  explicit Vtable(QueryInterface* queryInterface) {
    // COM fixes this order for the first three slots. The QueryInterface function is a parameter
    // because the device answers for more interfaces than the other objects.
    slots[0] = reinterpret_cast<void*>(queryInterface);
    slots[1] = reinterpret_cast<void*>(&AddRef);
    slots[2] = reinterpret_cast<void*>(&Release);
  }
  // This initializer runs before the constructor's body, so the traps are in place first and the
  // three IUnknown entries then replace theirs.
  std::array<void*, kSlots> slots = Traps(std::make_index_sequence<kSlots>{});
  template <typename Method, typename Function>
  Vtable& Set(Method method, Function* function) {
    // The index is not checked: a method at slot kSlots or beyond would write outside the array,
    // so kSlots has to grow with a larger interface.
    slots[SlotOf(method)] = reinterpret_cast<void*>(function);
    return *this;
  }
};

struct World;

// Picks the vtable in TableOf. The placed buffer and the readback buffer share one table but need
// separate kinds, since Execute moves data just from the former to the latter and Release logs the
// former alone.
enum class Kind { kDevice, kHeap, kBuffer, kReadback, kAllocator, kList, kQueue, kFence };

struct Copy {
  struct Object* destination;
  uint64_t destinationOffset;
  struct Object* source;
  uint64_t sourceOffset;
  uint64_t bytes;
  Kind sourceKind;  // as the GPU met them: the objects may be gone when a case looks
  Kind destinationKind;
};

// The vtable pointer must stay the first member: callers hold an Object as a COM interface pointer
// and read the table's address from its start. World::Make fills the fields by position, so their
// order matters there too.
struct Object {
  void* const* vtable;
  // Starts at 1, the reference that belongs to whoever asked for the object.
  long references = 1;
  World* world;
  Kind kind;
  std::vector<uint8_t> bytes;  // a readback buffer's storage
  uint64_t fenceValue = 0;
  // What CopyRegion recorded on a command list, waiting for Execute.
  std::vector<Copy> copies;
};

// What the stand-in device offers and how its GPU behaves, and what it was asked.
struct World {
  // Turning this on also makes the device answer for ID3D12Device3, as newer devices do. To have
  // neither interface a case must clear both flags.
  bool device13 = true;
  bool device3 = true;
  HRESULT fileMappingResult = S_OK;
  HRESULT address1Result = S_OK;
  HRESULT addressResult = S_OK;
  HRESULT placedResult = S_OK;
  bool allocatorFails = false;
  bool listFails = false;
  bool fenceFails = false;
  // When false, QueueSignal still succeeds but the fence keeps its old value, which is how a copy
  // that never completes looks to the caller.
  bool gpuFinishes = true;
  uint32_t gpuReadXor = 0;  // the GPU sees the first word of a copy changed by this
  bool mapFails = false;

  // The opening and placing calls together with the releases of heaps and placed buffers, in one
  // list, so that a case can check their order against each other.
  std::vector<std::string> calls;
  const void* openedAddress = nullptr;
  SIZE_T openedSize = 0;
  void* openedMapping = nullptr;
  Object* lastHeap = nullptr;
  D3D12_RESOURCE_DESC placedDesc{};
  // Starts at a value no case expects, so a check for offset 0 cannot pass without a placement.
  uint64_t placedOffset = ~0ull;
  D3D12_RESOURCE_STATES placedState{};
  bool placedClearValue = false;
  Object* placedHeap = nullptr;
  uint64_t readbackSize = 0;
  std::vector<Copy> executed;
  int live = 0;
  std::vector<Object*> objects;  // every object made, for the report of those left

  Object* Make(Kind kind);
};

// MakeReadback gets no object from which to reach its world, so it uses this pointer. It is set by
// SetUp and is null outside a GuestHeapStandIn test.
World* gWorld = nullptr;

// A plain increment, not an interlocked one: the objects must be used from one thread at a time.
ULONG STDMETHODCALLTYPE AddRef(Object* self) { return ++self->references; }

// At zero it logs the release of a heap or placed buffer, takes the object off the world's books
// and deletes it. The count returned is a local copy, as the object may be gone by then.
ULONG STDMETHODCALLTYPE Release(Object* self) {
  long left = --self->references;
  if (left == 0) {
    if (self->kind == Kind::kHeap) self->world->calls.push_back("release heap");
    if (self->kind == Kind::kBuffer) self->world->calls.push_back("release buffer");
    World* world = self->world;
    --world->live;
    std::erase(world->objects, self);
    delete self;
  }
  return left;
}

// Answers for IUnknown alone. As COM requires, success adds a reference for the caller and refusal
// nulls the output.
HRESULT STDMETHODCALLTYPE PlainQueryInterface(Object* self, REFIID riid, void** out) {
  if (riid == __uuidof(IUnknown)) {
    AddRef(self);
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// Hands out the same pointer for each interface it offers, which works because the ID3D12Device
// interfaces extend one another in a single line and share one table. A refusal is E_NOINTERFACE,
// the 80004002 seen in the expected log lines.
HRESULT STDMETHODCALLTYPE DeviceQueryInterface(Object* self, REFIID riid, void** out) {
  const World& world = *self->world;
  bool offered = riid == __uuidof(IUnknown) || riid == __uuidof(ID3D12Object) ||
                 riid == __uuidof(ID3D12Device) ||
                 ((riid == __uuidof(ID3D12Device1) || riid == __uuidof(ID3D12Device2) ||
                   riid == __uuidof(ID3D12Device3)) &&
                  (world.device3 || world.device13)) ||
                 (riid == __uuidof(ID3D12Device13) && world.device13);
  if (!offered) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef(self);
  *out = self;
  return S_OK;
}

// The common end of the three ways to open a heap: a preset failure comes back unchanged, and
// success gives the caller a heap with one reference. lastHeap holds no reference; it is there for
// comparing pointers.
HRESULT OpenHeap(Object* self, HRESULT result, void** out) {
  if (FAILED(result)) {
    *out = nullptr;
    return result;
  }
  Object* heap = self->world->Make(Kind::kHeap);
  self->world->lastHeap = heap;
  *out = heap;
  return S_OK;
}

// The attempt is recorded before the preset result is looked at, so refused calls appear in the
// world's list as well.
HRESULT STDMETHODCALLTYPE OpenFromFileMapping(Object* self, HANDLE mapping, REFIID riid,
                                              void** out) {
  EXPECT_TRUE(riid == __uuidof(ID3D12Heap));
  self->world->calls.push_back("FromFileMapping");
  self->world->openedMapping = mapping;
  return OpenHeap(self, self->world->fileMappingResult, out);
}

// This older method takes no size, so openedSize is left alone and cases check it just for
// FromAddress1.
HRESULT STDMETHODCALLTYPE OpenFromAddress(Object* self, const void* address, REFIID riid,
                                          void** out) {
  EXPECT_TRUE(riid == __uuidof(ID3D12Heap));
  self->world->calls.push_back("FromAddress");
  self->world->openedAddress = address;
  return OpenHeap(self, self->world->addressResult, out);
}

HRESULT STDMETHODCALLTYPE OpenFromAddress1(Object* self, const void* address, SIZE_T size,
                                           REFIID riid, void** out) {
  EXPECT_TRUE(riid == __uuidof(ID3D12Heap));
  self->world->calls.push_back("FromAddress1");
  self->world->openedAddress = address;
  self->world->openedSize = size;
  return OpenHeap(self, self->world->address1Result, out);
}

// Records the request, then fails or makes the buffer as preset. The buffer takes no reference on
// the heap, so the order of "release buffer" and "release heap" in the list comes from the mapping
// code's own references.
HRESULT STDMETHODCALLTYPE CreatePlaced(Object* self, ID3D12Heap* heap, UINT64 offset,
                                       const D3D12_RESOURCE_DESC* desc,
                                       D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                       REFIID riid, void** out) {
  World& world = *self->world;
  EXPECT_TRUE(riid == __uuidof(ID3D12Resource));
  world.calls.push_back("Place");
  world.placedHeap = reinterpret_cast<Object*>(heap);
  world.placedOffset = offset;
  // Copied by value, since the caller's description may be gone when the test looks at it.
  world.placedDesc = *desc;
  world.placedState = state;
  world.placedClearValue = clear != nullptr;
  if (FAILED(world.placedResult)) {
    *out = nullptr;
    return world.placedResult;
  }
  *out = world.Make(Kind::kBuffer);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CreateAllocator(Object* self, D3D12_COMMAND_LIST_TYPE, REFIID,
                                          void** out) {
  *out = self->world->allocatorFails ? nullptr : self->world->Make(Kind::kAllocator);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CreateList(Object* self, UINT, D3D12_COMMAND_LIST_TYPE,
                                     ID3D12CommandAllocator* allocator, ID3D12PipelineState*,
                                     REFIID, void** out) {
  EXPECT_NE(allocator, nullptr);
  *out = self->world->listFails ? nullptr : self->world->Make(Kind::kList);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CreateFenceObject(Object* self, UINT64 initial, D3D12_FENCE_FLAGS,
                                            REFIID, void** out) {
  // A fence made by World::Make starts at 0, so another initial value would be lost.
  EXPECT_EQ(initial, 0u);
  *out = self->world->fenceFails ? nullptr : self->world->Make(Kind::kFence);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// GetDesc returns a struct by value. A member function called under the 64-bit Windows convention
// gets the address for it as a hidden argument after the object and returns that address, hence
// this signature.
D3D12_HEAP_DESC* STDMETHODCALLTYPE HeapGetDesc(Object*, D3D12_HEAP_DESC* desc) {
  *desc = {};
  desc->SizeInBytes = kGuestPhysicalSize;
  return desc;
}

HRESULT STDMETHODCALLTYPE MapReadback(Object* self, UINT subresource, const D3D12_RANGE* range,
                                      void** out) {
  EXPECT_EQ(subresource, 0u);
  // The self-test copies 16 bytes and must announce that it reads just those, although the buffer
  // is larger.
  EXPECT_TRUE(range != nullptr && range->Begin == 0 && range->End == 16);
  // On failure the output pointer is left as the caller had it.
  if (self->world->mapFails) return E_FAIL;
  *out = self->bytes.data();
  return S_OK;
}

void STDMETHODCALLTYPE UnmapReadback(Object*, UINT, const D3D12_RANGE*) {}

// Only records the copy; the bytes move in Execute, so the GPU side sees the page as it is at
// submission. The two kinds given here are overwritten then.
void STDMETHODCALLTYPE CopyRegion(Object* self, ID3D12Resource* destination, UINT64 dstOffset,
                                  ID3D12Resource* source, UINT64 srcOffset, UINT64 bytes) {
  self->copies.push_back({reinterpret_cast<Object*>(destination), dstOffset,
                          reinterpret_cast<Object*>(source), srcOffset, bytes, Kind::kDevice,
                          Kind::kDevice});
}

HRESULT STDMETHODCALLTYPE CloseList(Object*) { return S_OK; }

// The stand-in GPU: a copy out of the placed buffer reads the view at its offset.
void STDMETHODCALLTYPE Execute(Object* self, UINT count, ID3D12CommandList* const* lists) {
  World& world = *self->world;
  for (UINT i = 0; i < count; ++i) {
    // Taken by value: the kinds are filled in on the copy that goes to the world's record, and the
    // list keeps its own entry.
    for (Copy copy : reinterpret_cast<Object*>(lists[i])->copies) {
      copy.sourceKind = copy.source->kind;
      copy.destinationKind = copy.destination->kind;
      world.executed.push_back(copy);
      // Copies between other kinds of object are recorded but not carried out, and the test's
      // checks on the kinds then report them.
      if (copy.source->kind != Kind::kBuffer || copy.destination->kind != Kind::kReadback)
        continue;
      uint8_t* to = copy.destination->bytes.data() + copy.destinationOffset;
      // No bounds are checked here. The source page must be committed and the readback buffer must
      // be long enough.
      std::memcpy(to, View() + copy.sourceOffset, copy.bytes);
      uint32_t first;
      std::memcpy(&first, to, 4);
      // Damages the first word alone: with a mask of 0xFF, 12345678 is read as 12345687. A mask of
      // 0 changes nothing.
      first ^= world.gpuReadXor;
      std::memcpy(to, &first, 4);
    }
  }
}

// Execute has already done its work by now, so the fence can be completed at once. If the GPU is
// not to finish, the call still returns S_OK, and since FenceEvent wakes the waiter regardless,
// the caller learns of it just by comparing the completed value.
HRESULT STDMETHODCALLTYPE QueueSignal(Object* self, ID3D12Fence* fence, UINT64 value) {
  if (self->world->gpuFinishes) reinterpret_cast<Object*>(fence)->fenceValue = value;
  return S_OK;
}

UINT64 STDMETHODCALLTYPE FenceCompleted(Object* self) { return self->fenceValue; }

// The stand-in has finished or never will: the event is set at once either way.
HRESULT STDMETHODCALLTYPE FenceEvent(Object*, UINT64, HANDLE event) {
  SetEvent(event);
  return S_OK;
}

// The tables are built on the first call and stay for the whole process, because each object keeps
// a bare pointer into its table's array. One device table covers ID3D12Device up to
// ID3D12Device13; DeviceQueryInterface decides which of them a caller may reach.
const Vtable& TableOf(Kind kind) {
  static const Vtable device =
      Vtable(DeviceQueryInterface)
          .Set(&ID3D12Device::CreatePlacedResource, CreatePlaced)
          .Set(&ID3D12Device::CreateCommandAllocator, CreateAllocator)
          .Set(&ID3D12Device::CreateCommandList, CreateList)
          .Set(&ID3D12Device::CreateFence, CreateFenceObject)
          .Set(&ID3D12Device3::OpenExistingHeapFromAddress, OpenFromAddress)
          .Set(&ID3D12Device3::OpenExistingHeapFromFileMapping, OpenFromFileMapping)
          .Set(&ID3D12Device13::OpenExistingHeapFromAddress1, OpenFromAddress1);
  static const Vtable heap = Vtable(PlainQueryInterface)
                                 .Set(&ID3D12Heap::GetDesc, HeapGetDesc);
  static const Vtable resource = Vtable(PlainQueryInterface)
                                     .Set(&ID3D12Resource::Map, MapReadback)
                                     .Set(&ID3D12Resource::Unmap, UnmapReadback);
  static const Vtable list =
      Vtable(PlainQueryInterface)
          .Set(&ID3D12GraphicsCommandList::CopyBufferRegion, CopyRegion)
          .Set(&ID3D12GraphicsCommandList::Close, CloseList);
  static const Vtable queue = Vtable(PlainQueryInterface)
                                  .Set(&ID3D12CommandQueue::ExecuteCommandLists, Execute)
                                  .Set(&ID3D12CommandQueue::Signal, QueueSignal);
  static const Vtable fence = Vtable(PlainQueryInterface)
                                  .Set(&ID3D12Fence::GetCompletedValue, FenceCompleted)
                                  .Set(&ID3D12Fence::SetEventOnCompletion, FenceEvent);
  // The command allocator has nothing beyond IUnknown, so a call such as Reset on it would end in
  // a trap.
  static const Vtable plain = Vtable(PlainQueryInterface);
  switch (kind) {
    case Kind::kDevice: return device;
    case Kind::kHeap: return heap;
    case Kind::kBuffer:
    case Kind::kReadback: return resource;
    case Kind::kList: return list;
    case Kind::kQueue: return queue;
    case Kind::kFence: return fence;
    case Kind::kAllocator: return plain;
  }
  return plain;
}

// Counts and lists the object in step with Release, which undoes both. Whatever remains at
// TearDown is a reference somebody kept.
Object* World::Make(Kind kind) {
  ++live;
  Object* object = new Object{TableOf(kind).slots.data(), 1, this, kind, {}, 0, {}};
  objects.push_back(object);
  return object;
}

// The readback maker passed to MapGuestMemory. The object's first reference passes to the ComPtr,
// whose previous content is released. Filling with 0xCD makes bytes that no copy wrote show up as
// CDCDCDCD rather than as plausible zeros.
void MakeReadback(ComPtr<ID3D12Resource>& out, uint64_t size) {
  gWorld->readbackSize = size;
  Object* readback = gWorld->Make(Kind::kReadback);
  readback->bytes.assign(size, 0xCD);
  // Not Attach: mingw-w64's adds a reference.
  *out.ReleaseAndGetAddressOf() = reinterpret_cast<ID3D12Resource*>(readback);
}

// One run of MapGuestMemory against a stand-in device and queue, from copy mode, with no
// switch of the path set unless the case sets it.
class GuestHeapStandIn : public testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::filesystem::temp_directory_path() /
             ("movra-guest-heap-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(cache_);
    GetConfig().cacheDir = cache_;
    // A file left by an earlier run with the same process id would defeat the check that a
    // read-only cache folder gets none.
    std::filesystem::remove(cache_ / "zero_copy.txt");
    // The mapping is state of the process, so one left by an earlier test has to go before this
    // test's world starts counting.
    ReleaseGuestMemory();
    gWorld = &world_;
    gAllocCalls = 0;
    gAllocResult = kTestPage;
    // No file mapping by default, which is why most expected logs begin with kNoFileMapping.
    InstallTestHost(nullptr);
  }
  void TearDown() override {
    // Must come before the count below: a mapping still held would show as live objects. It also
    // needs world_ alive, as the releases are logged there.
    ReleaseGuestMemory();
    EXPECT_EQ(world_.live, 0) << "stand-in objects left unreleased";
    for (Object* object : world_.objects)
      ADD_FAILURE() << "left: kind " << static_cast<int>(object->kind) << ", "
                    << object->references << " references";
    gWorld = nullptr;
    DecommitView();
    GetConfig().cacheReadOnly = false;
    // With an error code the removal does not throw, so a folder that cannot be deleted does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(cache_, ignored);
  }

  // Runs MapGuestMemory and returns its "renderer:" lines; the calls start empty.
  std::vector<std::string> Map() {
    // Cleared before the run, not after it, so releases made by a preceding ReleaseGuestMemory are
    // dropped while those made inside MapGuestMemory are kept.
    world_.calls.clear();
    world_.executed.clear();
    Object* device = world_.Make(Kind::kDevice);
    Object* queue = world_.Make(Kind::kQueue);
    size_t mark = LogMark();
    MapGuestMemory(reinterpret_cast<ID3D12Device*>(device),
                   reinterpret_cast<ID3D12CommandQueue*>(queue), MakeReadback);
    // Checked while this function still holds its own reference, so 1 means that each interface
    // obtained through QueryInterface was given back.
    EXPECT_EQ(device->references, 1) << "the device's interfaces are released";
    Release(device);
    Release(queue);
    return RendererLinesSince(mark);
  }

  World world_;
  std::filesystem::path cache_;
  // These four hold for the whole test, null meaning not set. A case that needs a switch makes its
  // own ScopedSwitch in an inner scope.
  ScopedSwitch forceCopy_{"MOVRA_FORCE_COPY", nullptr};
  ScopedSwitch forceDevice3_{"MOVRA_FORCE_DEVICE3", nullptr};
  ScopedSwitch noSelfTest_{"MOVRA_NO_HEAP_SELFTEST", nullptr};
  ScopedSwitch noRetry_{"MOVRA_NO_MAP_RETRY", nullptr};
};

// The order is file mapping, then FromAddress1, both on ID3D12Device13, then FromAddress on
// ID3D12Device3. For "Device13 address refused" the null mapping is logged first, FromAddress1
// returns 8007000E, and FromAddress then opens the heap. The self-test runs in the cases that
// place a buffer and passes silently.
TEST_F(GuestHeapStandIn, OpensTheHeapThroughTheFirstPathThatWorks) {
  struct Case {
    const char* name;
    bool device13, device3;
    void* fileMapping;
    HRESULT fileMappingResult, address1Result, addressResult;
    bool forceDevice3;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"Device13 without a file mapping", true, true, nullptr, S_OK, S_OK, S_OK, false,
       {"FromAddress1", "Place"}, {kNoFileMapping, kMapped}},
      {"Device13 with a file mapping", true, true, reinterpret_cast<void*>(0x1234), S_OK, S_OK,
       S_OK, false, {"FromFileMapping", "Place"}, {kMapped}},
      {"file mapping refused", true, true, reinterpret_cast<void*>(0x1234), E_FAIL, S_OK, S_OK,
       false, {"FromFileMapping", "FromAddress1", "Place"},
       {"renderer: OpenExistingHeapFromFileMapping failed 80004005; trying the view address",
        kMapped}},
      {"Device13 address refused", true, true, nullptr, S_OK, E_OUTOFMEMORY, S_OK, false,
       {"FromAddress1", "FromAddress", "Place"},
       {kNoFileMapping,
        "renderer: mapping guest memory: OpenExistingHeapFromAddress1 failed 8007000E; trying "
        "ID3D12Device3",
        kThroughDevice3, kMapped}},
      {"MOVRA_FORCE_DEVICE3", true, true, nullptr, S_OK, S_OK, S_OK, true,
       {"FromAddress", "Place"}, {kThroughDevice3, kMapped}},
      {"Device3 only", false, true, nullptr, S_OK, S_OK, S_OK, false, {"FromAddress", "Place"},
       {kThroughDevice3, kMapped}},
      {"neither interface", false, false, nullptr, S_OK, S_OK, S_OK, false, {},
       {"renderer: mapping guest memory: ID3D12Device3 failed 80004002", kNotMappable}},
      {"Device3 address refused", false, true, nullptr, S_OK, S_OK, E_INVALIDARG, false,
       {"FromAddress"},
       {"renderer: mapping guest memory: ID3D12Device3 failed 80070057", kNotMappable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts unmapped. Without this the first heap would be released inside the next run
    // and add "release heap" to its calls.
    ReleaseGuestMemory();
    InstallTestHost(c.fileMapping);
    world_.device13 = c.device13;
    world_.device3 = c.device3;
    world_.fileMappingResult = c.fileMappingResult;
    world_.address1Result = c.address1Result;
    world_.addressResult = c.addressResult;
    world_.openedAddress = nullptr;
    world_.openedMapping = nullptr;
    ScopedSwitch force("MOVRA_FORCE_DEVICE3", c.forceDevice3 ? "1" : nullptr);

    EXPECT_EQ(Map(), c.lines);
    EXPECT_EQ(world_.calls, c.calls);
    // Here a placement succeeds whenever it is attempted, so ending in "Place" means zero-copy.
    // The empty check comes first because back() on an empty vector is undefined.
    bool zeroCopy = !c.calls.empty() && c.calls.back() == "Place";
    EXPECT_EQ(GuestBuffer() != nullptr, zeroCopy);
    EXPECT_EQ(GuestHeap() != nullptr, zeroCopy);
    EXPECT_EQ(ZeroCopyFile(), zeroCopy ? "1" : "0");
    // A run that begins with the file mapping may open the heap without any address, so the
    // address is compared just for the others.
    if (!c.calls.empty() && c.calls[0] != "FromFileMapping") {
      EXPECT_EQ(world_.openedAddress, View());
    }
    if (c.fileMapping != nullptr) {
      EXPECT_EQ(world_.openedMapping, c.fileMapping);
    }
    for (const std::string& call : c.calls) {
      if (call == "FromAddress1") {
        EXPECT_EQ(world_.openedSize, kGuestPhysicalSize);
      }
    }
  }
}

// Offset 0 and the full width make a buffer offset equal to the offset in the view, so a guest
// physical address needs just its low 29 bits. Height, depth and mip count of 1, an unknown format
// and row-major layout are what D3D12 demands of a buffer.
TEST_F(GuestHeapStandIn, PlacesOneBufferOverTheWholeHeap) {
  EXPECT_EQ(Map(), (std::vector<std::string>{kNoFileMapping, kMapped}));
  ASSERT_NE(GuestBuffer(), nullptr);
  EXPECT_EQ(world_.placedHeap, world_.lastHeap);
  EXPECT_EQ(reinterpret_cast<Object*>(GuestHeap()), world_.lastHeap);
  EXPECT_EQ(world_.placedOffset, 0u);
  EXPECT_EQ(world_.placedState, D3D12_RESOURCE_STATE_COMMON);
  EXPECT_FALSE(world_.placedClearValue);
  const D3D12_RESOURCE_DESC& desc = world_.placedDesc;
  EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_BUFFER);
  EXPECT_EQ(desc.Alignment, 0u);
  EXPECT_EQ(desc.Width, kGuestPhysicalSize);
  EXPECT_EQ(desc.Height, 1u);
  EXPECT_EQ(desc.DepthOrArraySize, 1);
  EXPECT_EQ(desc.MipLevels, 1);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(desc.SampleDesc.Count, 1u);
  EXPECT_EQ(desc.SampleDesc.Quality, 0u);
  EXPECT_EQ(desc.Layout, D3D12_TEXTURE_LAYOUT_ROW_MAJOR);
  EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
}

TEST_F(GuestHeapStandIn, ReadOnlyCacheFolderGetsNoZeroCopyFile) {
  GetConfig().cacheReadOnly = true;
  EXPECT_EQ(Map(), (std::vector<std::string>{kNoFileMapping, kMapped}));
  EXPECT_NE(GuestBuffer(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(cache_ / "zero_copy.txt"));
}

// After a refused placement the heap stays open with no buffer on it, and that still counts as
// copy mode. The next run lets go of the old heap before opening a new one, which the order
// "release heap", "FromAddress1" proves.
TEST_F(GuestHeapStandIn, FailedPlacementKeepsTheHeapUntilTheRetryOpensAgain) {
  world_.placedResult = E_OUTOFMEMORY;
  EXPECT_EQ(Map(), (std::vector<std::string>{
                       kNoFileMapping, "renderer: placing the guest memory buffer failed 8007000E",
                       kNotMappable}));
  EXPECT_EQ(GuestBuffer(), nullptr);
  EXPECT_NE(GuestHeap(), nullptr);
  EXPECT_EQ(ZeroCopyFile(), "0");
  EXPECT_TRUE(GuestMapRetryDue(30));

  world_.placedResult = S_OK;
  EXPECT_EQ(Map(), (std::vector<std::string>{kNoFileMapping, kMapped}));
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"release heap", "FromAddress1", "Place"}));
  EXPECT_NE(GuestBuffer(), nullptr);
  EXPECT_EQ(ZeroCopyFile(), "1");
  EXPECT_FALSE(GuestMapRetryDue(120));
}

// A self-test that cannot be set up, for want of a page, allocator, list or fence, does not veto
// zero-copy. Those cases set a mask of 0xFF to show that no comparison took place. Wrong bytes, a
// copy that does not finish or a failed Map lead to copy mode, and the unfinished copy does so
// without a line of values.
TEST_F(GuestHeapStandIn, SelfTestDecidesBetweenZeroCopyAndCopyMode) {
  struct Case {
    const char* name;
    uint32_t page;
    bool allocatorFails, listFails, fenceFails, gpuFinishes, mapFails;
    uint32_t gpuReadXor;
    bool zeroCopy;
    bool selfTestLine;
  } cases[] = {
      {"the GPU reads what was written", kTestPage, false, false, false, true, false, 0, true,
       false},
      {"the GPU reads other bytes", kTestPage, false, false, false, true, false, 0xFF, false,
       true},
      {"the copy never finishes", kTestPage, false, false, false, false, false, 0, false, false},
      {"the readback does not map", kTestPage, false, false, false, true, true, 0, false, true},
      {"no test page", 0, false, false, false, true, false, 0xFF, true, false},
      {"no allocator", kTestPage, true, false, false, true, false, 0xFF, true, false},
      {"no command list", kTestPage, false, true, false, true, false, 0xFF, true, false},
      {"no fence", kTestPage, false, false, true, true, false, 0xFF, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseGuestMemory();
    gAllocResult = c.page;
    world_.allocatorFails = c.allocatorFails;
    world_.listFails = c.listFails;
    world_.fenceFails = c.fenceFails;
    world_.gpuFinishes = c.gpuFinishes;
    world_.mapFails = c.mapFails;
    world_.gpuReadXor = c.gpuReadXor;

    std::vector<std::string> lines = Map();
    std::vector<std::string> expected = {kNoFileMapping};
    if (c.selfTestLine) {
      uint32_t written[2];
      // Read back from the page after the run, so the expected line follows whatever words the
      // self-test wrote there.
      std::memcpy(written, View() + (kTestPage - kGuestPhysicalBase), sizeof written);
      // Without a mapped readback the words are reported as 0. Otherwise the mask changes the
      // first word and leaves the second as written.
      uint32_t read0 = c.mapFails ? 0 : written[0] ^ c.gpuReadXor;
      uint32_t read1 = c.mapFails ? 0 : written[1];
      expected.push_back(Text("renderer: guest memory self-test at %08X wrote %08X %08X, the "
                              "GPU read %08X %08X",
                              kTestPage, written[0], written[1], read0, read1));
    }
    if (!c.zeroCopy) expected.push_back(kCopied);
    expected.push_back(c.zeroCopy ? kMapped : kNotMappable);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(GuestBuffer() != nullptr, c.zeroCopy);
    EXPECT_EQ(GuestHeap() != nullptr, c.zeroCopy);
    EXPECT_EQ(ZeroCopyFile(), c.zeroCopy ? "1" : "0");

    // The copy is submitted once the page and the three objects exist, so it is expected even when
    // it does not finish or its result cannot be mapped.
    bool copied = c.page != 0 && !c.allocatorFails && !c.listFails && !c.fenceFails;
    ASSERT_EQ(world_.executed.size(), copied ? 1u : 0u);
    if (copied) {
      const Copy& copy = world_.executed[0];
      // In copy mode the placed buffer has already been deleted, so its pointer has nothing to be
      // compared with; the recorded kind is checked instead.
      if (c.zeroCopy) {
        EXPECT_EQ(copy.source, reinterpret_cast<Object*>(GuestBuffer()));
      }
      EXPECT_EQ(copy.sourceKind, Kind::kBuffer);
      // The low 29 bits of the guest address are the offset in the buffer: 0xA0010000 gives
      // 0x10000.
      EXPECT_EQ(copy.sourceOffset, kTestPage & 0x1FFFFFFFu);
      EXPECT_EQ(copy.destinationKind, Kind::kReadback);
      EXPECT_EQ(copy.destinationOffset, 0u);
      EXPECT_EQ(copy.bytes, 16u);
      EXPECT_EQ(world_.readbackSize, 256u);
    }
  }
}

// Skipping the self-test keeps zero-copy without asking for a page. Forcing copy mode still opens
// the heap and places the buffer, then releases the buffer before the heap it lies in.
TEST_F(GuestHeapStandIn, SwitchesSkipTheSelfTestOrForceCopyMode) {
  {
    ScopedSwitch noSelfTest("MOVRA_NO_HEAP_SELFTEST", "1");
    EXPECT_EQ(Map(), (std::vector<std::string>{kNoFileMapping, kMapped}));
    EXPECT_EQ(gAllocCalls, 0u);
    EXPECT_NE(GuestBuffer(), nullptr);
  }
  ReleaseGuestMemory();
  {
    ScopedSwitch forceCopy("MOVRA_FORCE_COPY", "1");
    EXPECT_EQ(Map(), (std::vector<std::string>{
                         kNoFileMapping, std::string(kCopied) + " (MOVRA_FORCE_COPY)",
                         kNotMappable}));
    EXPECT_EQ(world_.calls, (std::vector<std::string>{"FromAddress1", "Place", "release buffer",
                                                      "release heap"}));
    EXPECT_EQ(gAllocCalls, 0u);
    EXPECT_EQ(GuestBuffer(), nullptr);
    EXPECT_EQ(GuestHeap(), nullptr);
    EXPECT_EQ(ZeroCopyFile(), "0");
  }
}

// Each frame number is matched exactly, so a caller that passes over frame 30 gets its next chance
// at 120. The loop runs before any mapping; once a buffer exists, frame 600 is no longer due.
TEST_F(GuestHeapStandIn, RetriesAtFourFramesWhileInCopyMode) {
  const uint64_t due[] = {30, 120, 600, 2400};
  for (uint64_t frame = 0; frame < 3000; ++frame)
    EXPECT_EQ(GuestMapRetryDue(frame), std::find(std::begin(due), std::end(due), frame) !=
                                           std::end(due))
        << frame;
  {
    ScopedSwitch noRetry("MOVRA_NO_MAP_RETRY", "1");
    EXPECT_FALSE(GuestMapRetryDue(30));
  }
  Map();
  ASSERT_NE(GuestBuffer(), nullptr);
  EXPECT_FALSE(GuestMapRetryDue(600));
}

// ---- The walks over the view, and the whole opening on Wine's own device. ----

class GuestHeapWalk : public testing::Test {
 protected:
  // No world is set up here: these tests work on real page protections and, in the second one, on
  // a real device.
  void SetUp() override {
    cache_ = std::filesystem::temp_directory_path() /
             ("movra-guest-walk-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(cache_);
    GetConfig().cacheDir = cache_;
    ReleaseGuestMemory();
    InstallTestHost(nullptr);
  }
  void TearDown() override {
    DecommitView();
    std::error_code ignored;
    std::filesystem::remove_all(cache_, ignored);
  }
  std::filesystem::path cache_;
};

// Reserved gaps keep the ranges apart, since VirtualQuery joins neighbouring pages of equal state
// and protection into one region. Five ranges are committed but four are recorded, because the
// read-write one needs no change. The last page, 0x1FFFF000 to 0x20000000, proves that the walk
// reaches the end of the view.
TEST_F(GuestHeapWalk, OpensNoAccessRangesAndRestoresThemInOrder) {
  CommitPages(0x10000, 1, PAGE_NOACCESS);
  CommitPages(0x30000, 3, PAGE_NOACCESS);
  CommitPages(0x50000, 1, PAGE_READWRITE);
  CommitPages(0x70000, 2, kGuard);
  CommitPages(0x1FFFF000, 1, PAGE_NOACCESS);  // the view's last page

  std::vector<ChangedProtection> changed;
  OpenNoAccessRanges(View(), changed);
  ASSERT_EQ(changed.size(), 4u);
  const std::pair<uint32_t, size_t> ranges[] = {
      {0x10000, kPage}, {0x30000, 3 * kPage}, {0x70000, 2 * kPage}, {0x1FFFF000, kPage}};
  const uint32_t old[] = {PAGE_NOACCESS, PAGE_NOACCESS, kGuard, PAGE_NOACCESS};
  for (size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changed[i].address, View() + ranges[i].first);
    EXPECT_EQ(changed[i].size, ranges[i].second);
    EXPECT_EQ(changed[i].oldProtection, old[i]);
    EXPECT_EQ(ProtectionAt(ranges[i].first), static_cast<uint32_t>(PAGE_READWRITE));
  }
  // The third page of its range, so the read would fault if just the first page had been opened.
  // Newly committed memory is zero.
  EXPECT_EQ(View()[0x30000 + 2 * kPage], 0);  // readable now

  // Takes a begin and an end pointer, the end being one past the last record.
  RestoreProtections(changed.data(), changed.data() + changed.size());
  for (size_t i = 0; i < changed.size(); ++i)
    EXPECT_EQ(ProtectionAt(ranges[i].first), old[i]) << i;
  EXPECT_EQ(ProtectionAt(0x50000), static_cast<uint32_t>(PAGE_READWRITE));
}

TEST_F(GuestHeapWalk, WineDeviceLeavesNoAccessRangesAndRunsInCopyMode) {
  // On plain Windows this fails the test rather than skipping it.
  ASSERT_TRUE(CopyModeTest()) << "this case runs under Wine";
  // Nine no-access ranges, one of them guarded, apart from each other by reserved space.
  for (uint32_t i = 0; i < 9; ++i)
    CommitPages(0x100000 + 0x20000 * i, 1 + (i == 2), i == 1 ? kGuard : PAGE_NOACCESS);

  ComPtr<ID3D12Device> device;
  ASSERT_TRUE(SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device))));
  D3D12_COMMAND_QUEUE_DESC queueDesc{};
  queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  ComPtr<ID3D12CommandQueue> queue;
  ASSERT_TRUE(SUCCEEDED(device->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(&queue))));
  // The readback lambda captures nothing and reaches the device through this static. It holds no
  // reference and is set on each run, so it is valid as long as the ComPtr above.
  static ID3D12Device* realDevice;
  realDevice = device.Get();
  ReadbackBufferMaker readback = [](ComPtr<ID3D12Resource>& out, uint64_t size) {
    ASSERT_TRUE(SUCCEEDED(movratest::CreateReadbackBuffer(realDevice, size, &out)));
  };

  size_t mark = LogMark();
  MapGuestMemory(device.Get(), queue.Get(), readback);
  std::vector<std::string> expected;
  // Nine ranges are committed but eight are expected in the log, so the report stops at eight. For
  // i = 2 the line names A0140000 with 8 KB, that range being two pages long; for i = 1 the
  // protection is 00000104, read-write plus guard.
  for (uint32_t i = 0; i < 8; ++i)
    expected.push_back(Text("renderer: no-access range in guest physical memory at %08X, %u KB, "
                            "protect %08X (left as it is under Wine)",
                            0xA0100000 + 0x20000 * i, i == 2 ? 8u : 4u,
                            i == 1 ? kGuard : static_cast<uint32_t>(PAGE_NOACCESS)));
  expected.push_back("renderer: mapping guest memory: ID3D12Device3 failed 80004002");
  expected.push_back(kNotMappable);
  EXPECT_EQ(RendererLinesSince(mark), expected);
  // All nine are checked, so the range that the log leaves out is shown to keep its protection
  // too.
  for (uint32_t i = 0; i < 9; ++i)
    EXPECT_EQ(ProtectionAt(0x100000 + 0x20000 * i), i == 1 ? kGuard : PAGE_NOACCESS) << i;
  EXPECT_EQ(GuestBuffer(), nullptr);
  EXPECT_EQ(GuestHeap(), nullptr);
  std::ifstream file(cache_ / "zero_copy.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "0");
}

}  // namespace
