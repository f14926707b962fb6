// The upscaler plug-in's client as a game process meets it: each case is a child process started
// from a folder that holds a link of this program and, as movra-upscalers.dll, one of the fake
// plug-ins of tests/standins/ (or nothing, or a file that is no program), since the plug-in is
// looked for once per process beside the module.
#include "upscaling/upscaler_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/case_files.h"
#include "support/child_process.h"

// Every allocation of this program is counted, so a child can show that the per-frame wrappers
// allocate nothing once the plug-in is loaded. The replacements pair malloc with free; inlined
// into the tests g++ cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace quab2gpu;

// Runs each argument as one wrapper call and prints "<argument> <result>" for each.
bool RunWrapper(const std::string& call) {
  UpscaleSizes sizes = {1280, 720, 1920, 1080, 2, 0, 1, 0};
  UpscaleInputs inputs = {};
  inputs.reset = 1;
  FrameGenInputs frame = {};
  MovraFrameGenRectangle(3840, 2160, 1920, 1080, &frame);
  if (call == "dlss_init") return CallDlssInit(nullptr);
  if (call == "dlss") return CallDlssEvaluate(nullptr, &sizes, &inputs);
  if (call == "fsr3") return CallFsr3Evaluate(nullptr, nullptr, &sizes, &inputs, 0.25f);
  if (call == "fsr4") return CallFsr4Evaluate(nullptr, nullptr, &sizes, &inputs, 0.75f);
  if (call == "fg_create" || call == "dlssg_create") {
    DXGI_SWAP_CHAIN_DESC1 desc = {};
    IDXGISwapChain1* made = reinterpret_cast<IDXGISwapChain1*>(&desc);
    const bool ok = call == "fg_create"
                        ? CallFgCreateSwapChain(nullptr, nullptr, nullptr, desc, &made)
                        : CallDlssgCreateSwapChain(nullptr, nullptr, nullptr, desc, &made);
    // false must leave null behind; true hands over the plug-in's reference.
    if (!ok && made) std::printf("swap chain left set\n");
    if (ok && made) made->Release();
    return ok;
  }
  if (call == "fg_prepare") return CallFgPrepare(nullptr, &frame);
  if (call == "fg_before") return CallFgBeforePresent(), false;
  if (call == "fg_destroy") return CallFgDestroySwapChain(), false;
  if (call == "dlssg_close") return DlssgClose();
  if (call == "dlssg_unload") return DlssgUnload();
  if (call == "dlssg_new") return DlssgNewFrame();
  if (call == "dlssg_before") return DlssgBeforePresent();
  if (call == "dlssg_after") return DlssgAfterPresent();
  if (call.rfind("dlssg_inputs:", 0) == 0) {
    frame.renderWidth = static_cast<uint32_t>(std::stoul(call.substr(13)));
    return DlssgSetFrameInputs(&frame);
  }
  std::printf("unknown call %s\n", call.c_str());
  return false;
}

MOVRA_CHILD(upscaler_calls) {
  for (int i = 0; i < argc; ++i) std::printf("%s %d\n", argv[i], RunWrapper(argv[i]) ? 1 : 0);
  return 0;
}

// Eight threads make their first wrapper call at once.
MOVRA_CHILD(upscaler_first_calls_at_once) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { i % 2 ? CallDlssInit(nullptr) : DlssgNewFrame(); });
  for (std::thread& thread : threads) thread.join();
  return 0;
}

// The per-frame wrappers, 100 frames of them after the load, under the allocation count.
MOVRA_CHILD(upscaler_frame_allocations) {
  UpscaleSizes sizes = {1280, 720, 1920, 1080, 2, 0, 1, 0};
  UpscaleInputs inputs = {};
  FrameGenInputs frame = {};
  frame.renderWidth = 1;
  CallDlssInit(nullptr);
  const uint64_t before = allocations.load();
  unsigned answered = 0;
  for (int i = 0; i < 100; ++i) {
    answered += DlssgNewFrame();
    answered += CallDlssInit(nullptr);
    answered += CallDlssEvaluate(nullptr, &sizes, &inputs);
    answered += CallFsr3Evaluate(nullptr, nullptr, &sizes, &inputs, 0.5f);
    answered += CallFsr4Evaluate(nullptr, nullptr, &sizes, &inputs, 0.5f);
    answered += CallFgPrepare(nullptr, &frame);
    answered += DlssgSetFrameInputs(&frame);
    CallFgBeforePresent();
    answered += DlssgBeforePresent();
    answered += DlssgAfterPresent();
  }
  std::printf("allocations %llu answered %u\n",
              static_cast<unsigned long long>(allocations.load() - before), answered);
  return 0;
}

using movratest::PlaceFileAt;
using movratest::TestProgram;

// What lies beside the program as movra-upscalers.dll.
enum class Beside { kNothing, kNoProgram, kFake };

// A folder of its own with a link of this program (and the stand-in runtime it imports) and
// what the case puts beside it. Wine will not delete a link of a running program, so the
// folders are emptied natively around the tests (the UpscalerCases fixture).
std::filesystem::path MakeCase(const std::string& name, Beside beside, const char* fake) {
  const std::filesystem::path folder = movratest::ProgramCase(MOVRA_TEST_CASES_DIR, name);
  const std::filesystem::path plugin = folder / "movra-upscalers.dll";
  if (beside == Beside::kNoProgram) {
    movratest::WriteNoProgram(plugin);
  } else if (beside == Beside::kFake) {
    PlaceFileAt(std::filesystem::path(MOVRA_TEST_FAKES_DIR) / fake / "movra-upscalers.dll", plugin);
  }
  return folder;
}

// The plug-in client's lines and the fake's, without their time stamps.
std::vector<std::string> PluginLines(const std::string& log) {
  std::vector<std::string> lines;
  for (const std::string& line : movratest::Lines(log)) {
    const size_t stamp = line.find("] ");
    if (line.rfind("[", 0) != 0 || stamp == std::string::npos) continue;
    const std::string text = line.substr(stamp + 2);
    for (const char* prefix : {"upscale: ", "fg: ", "dlssg: ", "fake: "})
      if (text.rfind(prefix, 0) == 0) lines.push_back(text);
  }
  return lines;
}

const char* kNotFound = "upscale: movra-upscalers.dll not found (DLSS and FSR 3 off; FSR 1 instead)";
const char* kOtherBuild = "upscale: movra-upscalers.dll is from another build: ignored";
const char* kLoaded = "upscale: movra-upscalers.dll loaded";
const char* kFgNeeds = "fg: frame generation needs a newer movra-upscalers.dll (with FSR 3)";
const char* kDlssgNeeds =
    "dlssg: DLSS frame generation needs a movra-upscalers.dll built with Streamline";

struct ClientCase {
  const char* name;
  Beside beside;
  const char* fake;  // the folder under upscaler-fakes/
  std::vector<std::string> calls;
  std::vector<std::string> results;  // "<call> <0|1>" lines
  std::vector<std::string> log;
  movratest::EnvChanges env = {{"FAKE_UPSCALERS_RESULT", std::nullopt}};
};

// Every wrapper once, twice for the two swap-chain wrappers (they log on every call).
const std::vector<std::string> kEveryCall = {
    "dlss_init",   "dlss",        "fsr3",         "fsr4",         "fg_create",
    "fg_create",   "fg_prepare",  "fg_before",    "fg_destroy",   "dlssg_create",
    "dlssg_create", "dlssg_new",  "dlssg_inputs:3", "dlssg_before", "dlssg_after",
    "dlssg_close", "dlssg_unload"};

std::vector<std::string> AllFalse(const std::vector<std::string>& calls) {
  std::vector<std::string> results;
  for (const std::string& call : calls) results.push_back(call + " 0");
  return results;
}

// With no usable plug-in: the load's one line, then false everywhere and the swap-chain lines
// on every call.
std::vector<std::string> Unusable(const char* loadLine) {
  return {loadLine, kFgNeeds, kFgNeeds, kDlssgNeeds, kDlssgNeeds};
}

std::vector<ClientCase> Cases() {
  return {
      {"nothing_beside", Beside::kNothing, nullptr, kEveryCall, AllFalse(kEveryCall),
       Unusable(kNotFound)},
      {"no_program", Beside::kNoProgram, nullptr, kEveryCall, AllFalse(kEveryCall),
       Unusable(kNotFound)},
      {"version_2", Beside::kFake, "version2", kEveryCall, AllFalse(kEveryCall),
       Unusable(kOtherBuild)},
      {"no_set_log", Beside::kFake, "no_set_log", kEveryCall, AllFalse(kEveryCall),
       Unusable(kOtherBuild)},
      {"every_export",
       Beside::kFake,
       "full",
       kEveryCall,
       {"dlss_init 1", "dlss 1", "fsr3 1", "fsr4 1", "fg_create 1", "fg_create 1",
        "fg_prepare 1", "fg_before 0", "fg_destroy 0", "dlssg_create 1", "dlssg_create 1",
        "dlssg_new 0", "dlssg_inputs:3 1", "dlssg_before 0", "dlssg_after 0", "dlssg_close 0",
        "dlssg_unload 0"},
       {kLoaded,
        "fake: MovraDlssInit device null",
        "fake: MovraDlssEvaluate list null 1280x720 -> 1920x1080 quality 2 reset 1",
        "fake: MovraFsr3Evaluate 1280x720 -> 1920x1080 sharpness 0.25 reactive null",
        "fake: MovraFsr4Evaluate 1280x720 -> 1920x1080 sharpness 0.75",
        "fake: MovraFgCreateSwapChain desc set", "fake: swap chain released",
        "fake: MovraFgCreateSwapChain desc set", "fake: swap chain released",
        "fake: MovraFgPrepare rectangle 960 540 1920 1080", "fake: MovraFgBeforePresent",
        "fake: MovraFgDestroySwapChain", "fake: MovraDlssgCreateSwapChain desc set",
        "fake: swap chain released", "fake: MovraDlssgCreateSwapChain desc set",
        "fake: swap chain released", "fake: MovraDlssgCall 2 inputs null",
        "fake: MovraDlssgCall 3 inputs set", "fake: MovraDlssgCall 4 inputs null",
        "fake: MovraDlssgCall 5 inputs null", "fake: MovraDlssgCall 0 inputs null",
        "fake: MovraDlssgCall 1 inputs null"}},
      // Only bit 0 of what operation 3 writes counts; a plug-in's false comes through as false,
      // and a "made" swap chain that is not there is no swap chain.
      {"plugin_says_no",
       Beside::kFake,
       "full",
       {"dlssg_inputs:2", "dlssg_inputs:257", "fsr3", "fg_create", "dlssg_create", "fg_prepare"},
       {"dlssg_inputs:2 0", "dlssg_inputs:257 1", "fsr3 0", "fg_create 0", "dlssg_create 0",
        "fg_prepare 0"},
       {kLoaded, "fake: MovraDlssgCall 3 inputs set", "fake: MovraDlssgCall 3 inputs set",
        "fake: MovraFsr3Evaluate 1280x720 -> 1920x1080 sharpness 0.25 reactive null",
        "fake: MovraFgCreateSwapChain desc set", "fake: MovraDlssgCreateSwapChain desc set",
        "fake: MovraFgPrepare rectangle 960 540 1920 1080"},
       {{"FAKE_UPSCALERS_RESULT", "0"}}},
      // FSR 4 requests are served by FSR 3.
      {"no_fsr4",
       Beside::kFake,
       "no_fsr4",
       {"fsr4"},
       {"fsr4 1"},
       {kLoaded, "fake: MovraFsr3Evaluate 1280x720 -> 1920x1080 sharpness 0.75 reactive null"}},
      // Without its fourth entry the FSR frame-generation group is not there at all.
      {"no_fg_before_present",
       Beside::kFake,
       "no_fg_before_present",
       {"fg_create", "fg_prepare", "fg_before", "fg_destroy", "dlssg_inputs:1"},
       {"fg_create 0", "fg_prepare 0", "fg_before 0", "fg_destroy 0", "dlssg_inputs:1 1"},
       {kLoaded, kFgNeeds, "fake: MovraDlssgCall 3 inputs set"}},
      {"no_dlssg_call",
       Beside::kFake,
       "no_dlssg_call",
       {"dlssg_create", "dlssg_new", "dlssg_inputs:1", "fg_prepare"},
       {"dlssg_create 0", "dlssg_new 0", "dlssg_inputs:1 0", "fg_prepare 1"},
       {kLoaded, kDlssgNeeds, "fake: MovraFgPrepare rectangle 960 540 1920 1080"}},
  };
}

TEST(UpscalerClient, GroupsAndFallbacksByWhatLiesBeside) {
  for (const ClientCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto folder = MakeCase(c.name, c.beside, c.fake);
    const auto result = movratest::RunChildFrom(
        (folder / TestProgram().filename()).wstring(), "upscaler_calls", c.calls, c.env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(movratest::Lines(result.out), c.results);
    EXPECT_EQ(PluginLines(result.err), c.log) << result.err;
  }
}

// The load runs once however many threads call first; the others wait for it, so no call
// reaches the plug-in before its "loaded" line.
TEST(UpscalerClient, FirstCallsAtOnceLoadOnce) {
  for (const Beside beside : {Beside::kFake, Beside::kNothing}) {
    SCOPED_TRACE(beside == Beside::kFake ? "fake" : "nothing");
    const auto folder = MakeCase(beside == Beside::kFake ? "at_once_fake" : "at_once_nothing", beside, "full");
    const auto result = movratest::RunChildFrom((folder / TestProgram().filename()).wstring(),
                                                "upscaler_first_calls_at_once");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> log = PluginLines(result.err);
    ASSERT_FALSE(log.empty()) << result.err;
    EXPECT_EQ(log[0], beside == Beside::kFake ? kLoaded : kNotFound);
    size_t loads = 0, frames = 0, inits = 0;
    for (const std::string& line : log) {
      loads += line.rfind("upscale: ", 0) == 0;
      frames += line == "fake: MovraDlssgCall 2 inputs null";
      inits += line == "fake: MovraDlssInit device null";
    }
    EXPECT_EQ(loads, 1u) << result.err;
    EXPECT_EQ(frames, beside == Beside::kFake ? 4u : 0u);
    EXPECT_EQ(inits, beside == Beside::kFake ? 4u : 0u);
  }
}

TEST(UpscalerClient, FrameCallsAllocateNothing) {
  const auto folder = MakeCase("frame_allocations", Beside::kFake, "full");
  const auto result =
      movratest::RunChildFrom((folder / TestProgram().filename()).wstring(),
                              "upscaler_frame_allocations", {},
                              {{"FAKE_UPSCALERS_QUIET", "1"}, {"FAKE_UPSCALERS_RESULT", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Six of the ten calls answer true from the fake, a hundred times.
  EXPECT_EQ(movratest::Lines(result.out), std::vector<std::string>{"allocations 0 answered 600"});
}

// The module path is taken whole or not at all.
struct PathReader {
  std::wstring path;
  bool fails = false;
  bool alwaysCut = false;
  std::vector<uint32_t> sizes;  // the buffer sizes asked with
};
uint32_t ReadPath(void* context, wchar_t* buffer, uint32_t size) {
  auto& reader = *static_cast<PathReader*>(context);
  reader.sizes.push_back(size);
  if (reader.fails) return 0;
  const size_t n = std::min<size_t>(reader.path.size(), size);
  std::wmemcpy(buffer, reader.path.data(), n);
  if (reader.alwaysCut || n == size) {
    buffer[size - 1] = L'\0';  // as Windows cuts: the length returned is the buffer's
    return size;
  }
  buffer[n] = L'\0';
  return static_cast<uint32_t>(n);
}

TEST(UpscalerClient, PathBesideModuleGrowsAndRefusesACutPath) {
  const auto Beside = [](const std::wstring& path) {
    return path.substr(0, path.rfind(L'\\') + 1) + L"movra-upscalers.dll";
  };
  const std::wstring deep = L"C:\\" + std::wstring(600, L'a') + L"\\game\\jovgpu-movra.dll";
  const std::wstring at259 = L"C:\\" + std::wstring(239, L'b') + L"\\jovgpu-movra.dll";
  const std::wstring at260 = L"C:\\" + std::wstring(240, L'b') + L"\\jovgpu-movra.dll";
  ASSERT_EQ(at259.size(), 259u);
  ASSERT_EQ(at260.size(), 260u);
  struct Case {
    const char* name;
    std::wstring path;
    bool fails;
    bool alwaysCut;
    std::wstring expected;
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {"short", L"C:\\games\\x\\jovgpu-movra.dll", false, false,
       L"C:\\games\\x\\movra-upscalers.dll", {260}},
      {"259 fits", at259, false, false, Beside(at259), {260}},
      {"260 grows", at260, false, false, Beside(at260),
       {260, 520}},
      {"deep", deep, false, false, Beside(deep),
       {260, 520, 1040}},
      {"always cut", deep, false, true, L"", {260, 520, 1040, 2080, 4160, 8320, 16640, 32768}},
      {"fails", deep, true, false, L"", {260}},
      {"no backslash", L"jovgpu-movra.dll", false, false, L"", {260}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathReader reader{c.path, c.fails, c.alwaysCut, {}};
    EXPECT_TRUE(PathBesideModule(&ReadPath, &reader, L"movra-upscalers.dll") == c.expected);
    EXPECT_EQ(reader.sizes, c.sizes);
  }
}

}  // namespace
