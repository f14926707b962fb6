// The start-up's pipeline library against stand-in COM objects: Wine's device has no
// ID3D12Device1, so the path with a library never runs on it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "renderer/renderer.h"
#include "support/child_process.h"
#include "support/counting_resource.h"
#include "support/log_text.h"

namespace {

// Counts the StandInLibrary objects alive: the constructor adds one and the last Release takes it
// away. TearDown expects zero, so a reference leaked by the start-up fails the test that leaked
// it.
std::atomic<int> gLiveLibraries{0};

// Can be opened and reference-counted but holds no pipelines. Loads answer E_INVALIDARG, as D3D12
// does for a name the library lacks, while storing and serialising answer E_NOTIMPL.
class StandInLibrary final : public movratest::StandInChild<ID3D12PipelineLibrary> {
 public:
  StandInLibrary() { ++gLiveLibraries; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(ID3D12PipelineLibrary) || riid == __uuidof(IUnknown)) {
      AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) {
      --gLiveLibraries;
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE StorePipeline(LPCWSTR, ID3D12PipelineState*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LoadGraphicsPipeline(LPCWSTR, const D3D12_GRAPHICS_PIPELINE_STATE_DESC*,
                                                 REFIID, void**) override {
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE LoadComputePipeline(LPCWSTR, const D3D12_COMPUTE_PIPELINE_STATE_DESC*,
                                                REFIID, void**) override {
    return E_INVALIDARG;
  }
  SIZE_T STDMETHODCALLTYPE GetSerializedSize() override { return 0; }
  HRESULT STDMETHODCALLTYPE Serialize(void*, SIZE_T) override { return E_NOTIMPL; }

 private:
  // Starts at one, the reference of whoever created the object, so CreatePipelineLibrary hands it
  // out without an AddRef.
  std::atomic<ULONG> refs_{1};
};

// The vtable slot of a virtual method: g++ keeps 1 + its byte offset in the member pointer.
template <typename Method>
size_t VtableSlot(Method method) {
  static_assert(sizeof(Method) == 2 * sizeof(void*));
  uintptr_t words[2];
  std::memcpy(words, &method, sizeof words);
  // With 8-byte pointers, slot 3 lies at byte offset 24 and is kept as 25, and (25 - 1) / 8 gives
  // 3 again.
  return (words[0] - 1) / sizeof(void*);
}

// A device of which only IUnknown and CreatePipelineLibrary answer; every other slot fails.
// Libraries whose bytes begin with "GOOD" open, other non-empty bytes are rejected, empty ones
// open unless `refuseEmpty`.
struct StandInDevice {
  // Must stay the first member: a COM call takes the table pointer from the first word of the
  // object, and AsDevice passes this struct off as the interface.
  void** vtable;
  bool hasDevice1 = true;
  bool refuseEmpty = false;
  std::vector<size_t> openedLengths;  // every CreatePipelineLibrary call

  // The table's functions are static and take the object as an explicit first parameter, where a
  // method call passes its this pointer.
  static HRESULT STDMETHODCALLTYPE QueryInterface(StandInDevice* self, REFIID riid, void** out) {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D12Device) ||
        (self->hasDevice1 && riid == __uuidof(ID3D12Device1))) {
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fills both the AddRef and the Release slot. The constant 1 means no Release reports the last
  // reference gone.
  static ULONG STDMETHODCALLTYPE Count(StandInDevice*) { return 1; }  // lives on the stack
  static HRESULT STDMETHODCALLTYPE Unused() { return E_NOTIMPL; }
  static HRESULT STDMETHODCALLTYPE CreatePipelineLibrary(StandInDevice* self, const void* bytes,
                                                         SIZE_T length, REFIID riid, void** out) {
    // Recorded before any check, so refused openings show up in the tests' expected lengths too.
    self->openedLengths.push_back(length);
    *out = nullptr;
    if (riid != __uuidof(ID3D12PipelineLibrary)) return E_NOINTERFACE;
    // The length is tested before the bytes are compared, so a three-byte file such as "bad" is
    // rejected without reading a fourth byte.
    const bool good = length == 0 ? !self->refuseEmpty
                                  : length >= 4 && std::memcmp(bytes, "GOOD", 4) == 0;
    if (!good) return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
    *out = static_cast<ID3D12PipelineLibrary*>(new StandInLibrary);
    return S_OK;
  }

  StandInDevice() {
    // One table serves every device; the static initialiser below fills it when the first device
    // is made.
    static void* table[128];
    static const bool filled = [] {
      // Every slot gets the failing function first, and the few that answer are overwritten after
      // it, so this loop has to come first.
      for (void*& slot : table) slot = reinterpret_cast<void*>(&Unused);
      table[0] = reinterpret_cast<void*>(&QueryInterface);
      table[1] = reinterpret_cast<void*>(&Count);
      table[2] = reinterpret_cast<void*>(&Count);
      // The slot is worked out from the method itself, so no hand-counted index has to follow the
      // interface.
      const size_t slot = VtableSlot(&ID3D12Device1::CreatePipelineLibrary);
      if (slot < 128) table[slot] = reinterpret_cast<void*>(&CreatePipelineLibrary);
      return true;
    }();
    (void)filled;
    vtable = table;
  }
  ID3D12Device* AsDevice() { return reinterpret_cast<ID3D12Device*>(this); }
};

// Gives each test a fresh state and a library file named after the process, so test processes
// running side by side in one folder do not share it.
class PipelineLibraryStart : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = "pipelines_" + std::to_string(movratest::CurrentProcessId()) + ".bin";
    std::filesystem::remove(file_);
  }
  void TearDown() override {
    // Both references go before the count is checked, since state_ itself outlives TearDown and
    // would still hold its libraries.
    state_.session.Reset();
    state_.library.Reset();
    std::filesystem::remove(file_);
    EXPECT_EQ(gLiveLibraries.load(), 0);
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // Open reads it.
  void WriteFile(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  // The library lines logged by one opening.
  std::vector<std::string> Open(StandInDevice& device, bool noCompact = false) {
    // The log keeps lines from earlier openings, so their number is taken first and that many are
    // cut from the front afterwards.
    const size_t before = LibraryLines().size();
    quab2gpu::OpenPipelineLibrary(device.AsDevice(), file_, noCompact, state_);
    std::vector<std::string> lines = LibraryLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  }
  static std::vector<std::string> LibraryLines() {
    return movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000),
                                         "renderer: pipeline library");
  }
  std::filesystem::path file_;
  quab2gpu::PipelineLibraryState state_;
};

TEST_F(PipelineLibraryStart, AcceptedFileIsKeptWithASessionLibrary) {
  WriteFile("GOOD library bytes");
  StandInDevice device;
  EXPECT_EQ(Open(device), std::vector<std::string>{"renderer: pipeline library ready (18 bytes loaded)"});
  EXPECT_TRUE(state_.library);
  EXPECT_TRUE(state_.session);
  EXPECT_EQ(state_.loadedBytes.size(), 18u);
  // Two openings: the 18 bytes of the file, then an empty library for the session.
  EXPECT_EQ(device.openedLengths, (std::vector<size_t>{18, 0}));
}

TEST_F(PipelineLibraryStart, RejectedFileGivesAnEmptyLibraryAndNoSession) {
  WriteFile("stale library from another driver");
  StandInDevice device;
  EXPECT_EQ(Open(device), std::vector<std::string>{"renderer: pipeline library ready (0 bytes loaded)"});
  EXPECT_TRUE(state_.library);
  EXPECT_FALSE(state_.session);
  EXPECT_TRUE(state_.loadedBytes.empty());
  // The 33 bytes do not begin with "GOOD", so the first opening fails and an empty library is
  // opened in its place. No third opening follows for a session.
  EXPECT_EQ(device.openedLengths, (std::vector<size_t>{33, 0}));
}

TEST_F(PipelineLibraryStart, NoFileGivesAnEmptyLibraryAndNoSession) {
  StandInDevice device;
  EXPECT_EQ(Open(device), std::vector<std::string>{"renderer: pipeline library ready (0 bytes loaded)"});
  EXPECT_TRUE(state_.library);
  EXPECT_FALSE(state_.session);
}

// Both ways fail: the three bytes are too short to be accepted, and refuseEmpty turns down the
// empty library tried next.
TEST_F(PipelineLibraryStart, NoLibraryAtAllIsUnavailable) {
  WriteFile("bad");
  StandInDevice device;
  device.refuseEmpty = true;
  EXPECT_EQ(Open(device),
            std::vector<std::string>{"renderer: pipeline library unavailable (0 bytes loaded)"});
  EXPECT_FALSE(state_.library);
  EXPECT_FALSE(state_.session);
}

TEST_F(PipelineLibraryStart, NoCompactionMeansNoSessionLibrary) {
  WriteFile("GOOD");
  StandInDevice device;
  // The file is accepted here as well, so the missing session library comes from the noCompact
  // argument alone.
  Open(device, true);
  EXPECT_TRUE(state_.library);
  EXPECT_FALSE(state_.session);
}

TEST_F(PipelineLibraryStart, DeviceWithoutDevice1IsSkippedSilently) {
  WriteFile("GOOD");
  StandInDevice device;
  device.hasDevice1 = false;
  EXPECT_TRUE(Open(device).empty());
  EXPECT_FALSE(state_.library);
  EXPECT_TRUE(state_.loadedBytes.empty());
  // No opening was even tried: the query for ID3D12Device1 failed first.
  EXPECT_TRUE(device.openedLengths.empty());
}

}  // namespace
