/*
 * Checks how the presenter gets its D3D12 device and queue, by starting child processes and
 * reading their exit codes, output and logs. The pair is made once per process, so every
 * combination of settings needs a fresh child. The child bodies return a different non-zero code
 * for each group of failed checks, while the tests clear the device switches, add their own and
 * sort the child's log into adapter lines, drawing lines and the rest. Expectations about adapters
 * are built from the listing itself, so they hold whatever adapters the machine has. The last test
 * needs no child: it compares vtable slots in this process.
 */
#include "presenter/device.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "d3d12/d3d12_extra.h"
#include "support/child_process.h"
#include "support/log_text.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::ChildResult;
using movratest::EnvChanges;
using movratest::Lines;
using movratest::MessagesWithPrefix;
using movratest::RunChild;

// A format string: the test fills in the name of the one field that is set before comparing.
const char kHalfPair[] =
    "presenter: Config::hostDevice and hostQueue are set together or not at all (only %s is set)";
const char kHostPair[] = "presenter: using the host's device and queue";
const char kHostSwitches[] =
    "presenter: MOVRA_D3D12_DEBUG, MOVRA_DRED and MOVRA_ADAPTER do nothing (the host made the "
    "device)";
const char kNoDebugLayer[] =
    "presenter: D3D12 debug layer not available (Graphics Tools not installed?)";
const char kDefaultAdapter[] = "presenter: drawing on the default adapter";

// The child's environment: every device switch removed, then the case's own settings.
EnvChanges Switches(const EnvChanges& extra = {}) {
  EnvChanges env = {{"MOVRA_D3D12_DEBUG", std::nullopt},
                    {"MOVRA_D3D12_GBV", std::nullopt},
                    {"MOVRA_DRED", std::nullopt},
                    {"MOVRA_ADAPTER", std::nullopt}};
  // A switch named in extra is now in the list twice, first as removed and then with its value.
  // The cases rely on the later entry winning, so the removals must stay in front.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// An empty note marks a usable adapter. Otherwise it holds the log's suffix with its leading comma
// and space, such as ", software", and comparisons must include them.
struct AdapterLine {
  unsigned index = 0;
  std::string name;
  std::string note;
};

// The adapter listing of a child's log; a presenter line that looks like one but does not
// parse fails the test.
std::vector<AdapterLine> AdapterLines(const std::vector<std::string>& lines) {
  // The name is matched greedily up to the last vendor group, so a name with brackets of its own,
  // like "A (B)", stays whole. The suffix group is optional and reads as an empty string when
  // absent.
  static const std::regex pattern(
      R"(presenter: adapter (\d+): (.*) \(vendor [0-9A-F]{4}, \d+ MB dedicated\))"
      R"((, software|, no feature level 12\.0)?)");
  std::vector<AdapterLine> adapters;
  for (const std::string& message : MessagesWithPrefix(lines, "presenter: adapter ")) {
    std::smatch match;
    // The whole message has to match, so unexpected text after the suffix also counts as
    // malformed.
    if (!std::regex_match(message, match, pattern)) {
      ADD_FAILURE() << "malformed adapter line: " << message;
      continue;
    }
    adapters.push_back({static_cast<unsigned>(std::stoul(match[1])), match[2], match[3]});
  }
  return adapters;
}

std::vector<std::string> DrawingLines(const std::vector<std::string>& lines) {
  return MessagesWithPrefix(lines, "presenter: drawing on ");
}

// Messages from the device's set-up other than the listing and the drawing line.
std::vector<std::string> OtherPresenterLines(const std::vector<std::string>& lines) {
  // Requests refused by MOVRA_ADAPTER land here too: their prefix differs from the lower-case
  // "adapter " of the listing.
  std::vector<std::string> other;
  for (const std::string& message : MessagesWithPrefix(lines, "presenter: "))
    if (message.rfind("presenter: adapter ", 0) != 0 &&
        message.rfind("presenter: drawing on ", 0) != 0)
      other.push_back(message);
  return other;
}

// Makes the pair from `threads` threads at once, then once more, and proves the queue runs
// work: a fence signalled on it completes.
MOVRA_CHILD(own_pair) {
  int threads = argc > 0 ? std::atoi(argv[0]) : 1;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<ID3D12Device*> seen(static_cast<size_t>(threads));
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i)
    callers.emplace_back([&seen, i] { seen[static_cast<size_t>(i)] = quab2gpu::GetDevice(); });
  // All threads must have finished before their results are read.
  for (std::thread& caller : callers) caller.join();
  for (ID3D12Device* device : seen)
    if (device == nullptr || device != seen[0]) return 2;
  // With the device already made, this call must change nothing: the pointer is compared again
  // below, and the parent test expects a single drawing line.
  quab2gpu::EnsureDevice();
  ID3D12CommandQueue* queue = quab2gpu::GetCommandQueue();
  if (queue == nullptr || quab2gpu::GetDevice() != seen[0]) return 3;
  if (QueueDesc(queue).Type != D3D12_COMMAND_LIST_TYPE_DIRECT) return 4;
  ComPtr<ID3D12Fence> fence;
  if (FAILED(seen[0]->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)))) return 5;
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (FAILED(queue->Signal(fence.Get(), 1)) || FAILED(fence->SetEventOnCompletion(1, done)))
    return 6;
  // The limit turns a queue that never runs its work into exit code 7 instead of a hang.
  if (WaitForSingleObject(done, 10000) != WAIT_OBJECT_0) return 7;
  CloseHandle(done);
  std::fputs("queue ran\n", stdout);
  return 0;
}

// Reads the reference count without changing it: with n references, AddRef makes n + 1 and Release
// returns n. The answer is only steady while no other thread takes or drops references.
ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// argv[0]: "both" lends a real pair made here; "device" or "queue" lends only that half, as a
// pointer that must never be called.
MOVRA_CHILD(host_pair) {
  std::string mode = argc > 0 ? argv[0] : "both";
  quab2gpu::Config& config = quab2gpu::GetConfig();
  // A non-null value is enough to make this half count as set; any call through it would be
  // invalid.
  if (mode == "device") config.hostDevice = reinterpret_cast<ID3D12Device*>(uintptr_t{0x10});
  if (mode == "queue") config.hostQueue = reinterpret_cast<ID3D12CommandQueue*>(uintptr_t{0x10});
  // Reaching the return means the half pair was accepted. The parent expects exit code 1, so this
  // 0 fails its test.
  if (mode != "both") {
    quab2gpu::EnsureDevice();
    return 0;
  }
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  // A zeroed description asks for a direct queue of normal priority.
  D3D12_COMMAND_QUEUE_DESC desc{};
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device))) ||
      FAILED(device->CreateCommandQueue(&desc, IID_PPV_ARGS(&queue))))
    return 2;
  // Counted before the pair is lent, because the starting counts are not fixed: the runtime may
  // hold references of its own.
  ULONG deviceRefs = References(device.Get());
  ULONG queueRefs = References(queue.Get());
  // The pair has to be in the config before the first GetDevice or GetCommandQueue call, which
  // settles the device for the process.
  config.hostDevice = device.Get();
  config.hostQueue = queue.Get();
  if (quab2gpu::GetDevice() != device.Get() || quab2gpu::GetCommandQueue() != queue.Get())
    return 3;
  // The presenter must hold exactly one reference to each object. No rise would leave it depending
  // on the host's lifetime, and a larger one would mean an extra reference.
  if (References(device.Get()) != deviceRefs + 1 || References(queue.Get()) != queueRefs + 1)
    return 4;
  return 0;
}

TEST(Device, MadeOnceOnTheFirstUsableAdapterWithEveryAdapterListed) {
  ChildResult child = RunChild("own_pair", {"4"}, Switches());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out, "queue ran\n");
  std::vector<std::string> lines = Lines(child.err);
  std::vector<AdapterLine> adapters = AdapterLines(lines);
  ASSERT_FALSE(adapters.empty()) << child.err;
  // The listing must count up from 0 without gaps, since the adapter switch test uses these
  // numbers as positions in the vector.
  for (size_t i = 0; i < adapters.size(); ++i) EXPECT_EQ(adapters[i].index, i);
  // The default adapter is expected only if no listed adapter has an empty note; otherwise the
  // first such adapter wins, even when later ones are usable too.
  std::string expected = kDefaultAdapter;
  for (const AdapterLine& adapter : adapters)
    if (adapter.note.empty()) {
      expected = "presenter: drawing on " + adapter.name;
      break;
    }
  // Four racing first callers and a later call: one listing, one device.
  EXPECT_EQ(DrawingLines(lines), std::vector<std::string>{expected}) << child.err;
  EXPECT_TRUE(OtherPresenterLines(lines).empty()) << child.err;
}

TEST(Device, AdapterSwitchTakesOnlyAUsableAdapterOfItsIndex) {
  // A run without switches supplies the adapters and the normal choice that the cases below are
  // measured against.
  ChildResult plain = RunChild("own_pair", {}, Switches());
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  std::vector<AdapterLine> adapters = AdapterLines(Lines(plain.err));
  ASSERT_FALSE(adapters.empty()) << plain.err;
  std::vector<std::string> firstUsable = DrawingLines(Lines(plain.err));

  struct Case {
    const char* value;
    std::optional<unsigned> index;  // the adapter named, or none: the default adapter
  };
  const Case cases[] = {
      {"0", 0u},
      {"", std::nullopt},  // an empty value counts as unset
      {"99", std::nullopt},
      {"-1", std::nullopt},
      {"x", 0u},  // atoi reads 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MOVRA_ADAPTER=") + c.value);
    ChildResult child = RunChild("own_pair", {}, Switches({{"MOVRA_ADAPTER", c.value}}));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::vector<std::string> lines = Lines(child.err);
    EXPECT_EQ(AdapterLines(lines).size(), adapters.size()) << child.err;
    std::vector<std::string> expected{kDefaultAdapter};
    // The empty value has to be handled first: it has no index either, but must give the normal
    // choice rather than the default adapter. For "0" or "x" the expectation depends on whether
    // adapter 0 has an empty note.
    if (c.value[0] == '\0')
      expected = firstUsable;
    else if (c.index && *c.index < adapters.size() && adapters[*c.index].note.empty())
      expected = {"presenter: drawing on " + adapters[*c.index].name};
    EXPECT_EQ(DrawingLines(lines), expected) << child.err;
    // A request that names no usable adapter says so before the default one is taken.
    std::vector<std::string> refused;
    // With "99" on a machine with two adapters, the default adapter is expected together with one
    // refusal line. In the other cases the list stays empty, which requires that no such line is
    // logged.
    if (c.value[0] != '\0' && expected[0] == kDefaultAdapter)
      refused = {std::string("presenter: MOVRA_ADAPTER=") + c.value +
                 " names no usable adapter: the default adapter is used"};
    EXPECT_EQ(MessagesWithPrefix(lines, "presenter: MOVRA_ADAPTER="), refused) << child.err;
  }
}

// When the test proxy passes the request through, this machine's driver refuses 12.0 on every
// adapter: each is listed as unusable and the device's creation ends the process.
TEST(Device, NoAdapterReachingTheFeatureLevelEndsInFatal) {
  ChildResult child = RunChild("own_pair", {}, Switches({{"MOVRATEST_D3D12_AS_ASKED", "1"}}));
  EXPECT_EQ(child.exitCode, 1) << child.err;
  std::vector<std::string> lines = Lines(child.err);
  std::vector<AdapterLine> adapters = AdapterLines(lines);
  ASSERT_FALSE(adapters.empty()) << child.err;
  for (const AdapterLine& adapter : adapters)
    EXPECT_TRUE(adapter.note == ", no feature level 12.0" || adapter.note == ", software")
        << adapter.name << adapter.note;
  EXPECT_TRUE(DrawingLines(lines).empty()) << child.err;
  std::vector<std::string> fatal = MessagesWithPrefix(lines, "FATAL: ");
  ASSERT_EQ(fatal.size(), 1u) << child.err;
  // The error code varies, so only its form of eight upper-case hex digits is checked.
  EXPECT_TRUE(std::regex_match(
      fatal[0], std::regex(R"(FATAL: presenter: D3D12CreateDevice failed \([0-9A-F]{8}\))")))
      << fatal[0];
}

TEST(Device, HostPairIsTakenWholeOrTheProcessEnds) {
  struct Case {
    const char* mode;
    EnvChanges env;
    int exitCode;
    std::vector<std::string> presenterLines;  // every "presenter:" and "FATAL:" message
  };
  const std::string halfDevice = "FATAL: " + movratest::Text(kHalfPair, "hostDevice");
  const std::string halfQueue = "FATAL: " + movratest::Text(kHalfPair, "hostQueue");
  // The switches line appears for a value of "0" as well, so being set is what counts, but not for
  // an empty MOVRA_ADAPTER or for MOVRA_D3D12_GBV. With half a pair the fatal message stands
  // alone, even when MOVRA_DRED is set.
  const Case cases[] = {
      {"both", {}, 0, {kHostPair}},
      {"both", {{"MOVRA_D3D12_DEBUG", "1"}}, 0, {kHostPair, kHostSwitches}},
      {"both", {{"MOVRA_DRED", "0"}}, 0, {kHostPair, kHostSwitches}},
      {"both", {{"MOVRA_ADAPTER", "0"}}, 0, {kHostPair, kHostSwitches}},
      {"both", {{"MOVRA_ADAPTER", ""}}, 0, {kHostPair}},
      {"both", {{"MOVRA_D3D12_GBV", "1"}}, 0, {kHostPair}},
      {"device", {}, 1, {halfDevice}},
      {"queue", {{"MOVRA_DRED", "1"}}, 1, {halfQueue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.env.empty() ? "" : " " + c.env[0].first));
    ChildResult child = RunChild("host_pair", {c.mode}, Switches(c.env));
    EXPECT_EQ(child.exitCode, c.exitCode) << child.err;
    std::vector<std::string> lines = Lines(child.err);
    std::vector<std::string> seen = MessagesWithPrefix(lines, "presenter: ");
    // Fatal messages are added after the presenter's, so the expected lists use that order
    // whatever the order in the log.
    for (const std::string& fatal : MessagesWithPrefix(lines, "FATAL: ")) seen.push_back(fatal);
    EXPECT_EQ(seen, c.presenterLines) << child.err;
  }
}

// Wine has no debug layer and no breadcrumbs: the layer's absence is logged once, the rest
// stays silent, and the device is still made.
TEST(Device, DebugSwitchesFailSoftly) {
  struct Case {
    EnvChanges env;
    std::vector<std::string> lines;
  };
  // An empty MOVRA_D3D12_DEBUG still asks for the layer, unlike an empty MOVRA_ADAPTER, which
  // counts as unset. MOVRA_D3D12_GBV alone does not ask for it and logs nothing.
  const Case cases[] = {
      {{{"MOVRA_D3D12_DEBUG", "1"}}, {kNoDebugLayer}},
      {{{"MOVRA_D3D12_DEBUG", ""}, {"MOVRA_D3D12_GBV", "1"}}, {kNoDebugLayer}},
      {{{"MOVRA_D3D12_GBV", "1"}}, {}},
      {{{"MOVRA_DRED", "1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0].first + (c.env.size() > 1 ? " " + c.env[1].first : ""));
    ChildResult child = RunChild("own_pair", {}, Switches(c.env));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::vector<std::string> lines = Lines(child.err);
    EXPECT_EQ(OtherPresenterLines(lines), c.lines) << child.err;
    EXPECT_EQ(DrawingLines(lines).size(), 1u) << child.err;
  }
}

// g++ stores a pointer to a virtual method as 1 + its byte offset in the vtable.
template <typename Member>
std::optional<size_t> Slot(Member member) {
  // Such a pointer is two words, the function part and an adjustment of the object pointer; only
  // the first is read below. Another layout stops the build here.
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t));
  uintptr_t bits = 0;
  std::memcpy(&bits, &member, sizeof bits);
  if ((bits & 1) == 0) return std::nullopt;  // not virtual
  // With 8-byte pointers, slot 4 is stored as 33, and (33 - 1) / 8 gives 4 again.
  return (bits - 1) / sizeof(void*);
}

TEST(D3d12Extra, DeclarationsSitInTheRuntimesVtableSlots) {
  struct Case {
    const char* method;
    std::optional<size_t> slot;
    size_t expected;
  };
  using Dred = ID3D12DeviceRemovedExtendedDataSettings;
  // Slots 0 to 2 belong to IUnknown's three methods, so an interface derived directly from it has
  // its first own method in slot 3. A declaration missing or out of order would make a call land
  // on a different method of the runtime's object.
  const Case cases[] = {
      {"DRED settings SetAutoBreadcrumbsEnablement", Slot(&Dred::SetAutoBreadcrumbsEnablement), 3},
      {"DRED settings SetPageFaultEnablement", Slot(&Dred::SetPageFaultEnablement), 4},
      {"DRED settings SetWatsonDumpEnablement", Slot(&Dred::SetWatsonDumpEnablement), 5},
      // Not ours, but the debug switches call them: Debug1 derives from IUnknown alone.
      {"Debug1 SetEnableGPUBasedValidation", Slot(&ID3D12Debug1::SetEnableGPUBasedValidation), 4},
      {"Debug1 SetEnableSynchronizedCommandQueueValidation",
       Slot(&ID3D12Debug1::SetEnableSynchronizedCommandQueueValidation), 5},
  };
  for (const Case& c : cases) {
    // Ends the test before the next line reads an empty optional.
    ASSERT_TRUE(c.slot.has_value()) << c.method;
    EXPECT_EQ(*c.slot, c.expected) << c.method;
  }
  // The runtime receives this enumerator as a plain number, so its value matters as much as the
  // slots do.
  EXPECT_EQ(D3D12_DRED_ENABLEMENT_FORCED_ON, 2);
}

}  // namespace
