/*
 * Provides one Direct3D 12 device and direct queue for the process, made on first use. Both
 * getters go through EnsureDevice, which under the state's mutex takes the host's pair if the
 * configuration has one and otherwise builds its own. Building runs in a fixed order: debug
 * settings, adapter choice, device, queue. Once set, the two pointers are not replaced, so the
 * getters read them after the lock is released.
 */
#include "presenter/device.h"

#include <windows.h>
#include <wrl/client.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/config.h"
#include "d3d12/check.h"
#include "d3d12/d3d12_extra.h"
#include "common/environment.h"
#include "common/log.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// Never lowered: the renderer is written for 12.0, and a lesser device would only fail later and
// less clearly than an adapter refused here.
constexpr D3D_FEATURE_LEVEL kFeatureLevel = D3D_FEATURE_LEVEL_12_0;

// The lock covers creation only. A non-null device marks the pair as made, and the queue is filled
// in under the same lock.
struct DeviceState {
  std::mutex lock;
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
};

DeviceState& State() {
  static DeviceState state;
  return state;
}

// An empty MOVRA_ADAPTER counts as unset.
bool AdapterSwitchSet() {
  const char* value = std::getenv("MOVRA_ADAPTER");
  return value != nullptr && value[0] != '\0';
}

// MOVRA_ADAPTER's index, or -1 when the switch is unset.
int AdapterRequest() { return AdapterSwitchSet() ? std::atoi(std::getenv("MOVRA_ADAPTER")) : -1; }

// The length of -1 makes both calls count the terminating null: "GPU" gives size 4 and is trimmed
// to 3 at the end. A size of 1 is an empty text and 0 a failed conversion; both return an empty
// string.
std::string Utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// True when a host pair was taken; a half-configured pair is fatal.
bool TakeHostPair(DeviceState& state) {
  Config& config = GetConfig();
  const char* missingHalf = nullptr;
  // Despite its name, missingHalf holds the name of the half that is set, which is what the
  // message prints.
  if (config.hostDevice != nullptr && config.hostQueue == nullptr) missingHalf = "hostDevice";
  if (config.hostDevice == nullptr && config.hostQueue != nullptr) missingHalf = "hostQueue";
  if (missingHalf != nullptr)
    Fatal("presenter: Config::hostDevice and hostQueue are set together or not at all "
          "(only %s is set)",
          missingHalf);
  if (config.hostDevice == nullptr) return false;
  state.device = config.hostDevice;  // ComPtr assignment takes the reference
  state.queue = config.hostQueue;
  LogPrintf("presenter: using the host's device and queue");
  if (EnvironmentSet("MOVRA_D3D12_DEBUG") || EnvironmentSet("MOVRA_DRED") || AdapterSwitchSet())
    LogPrintf("presenter: MOVRA_D3D12_DEBUG, MOVRA_DRED and MOVRA_ADAPTER do nothing (the host "
              "made the device)");
  return true;
}

// Must run before the device is made: the runtime reads these settings at device creation.
void EnableDebugLayer() {
  if (!EnvironmentSet("MOVRA_D3D12_DEBUG")) return;
  ComPtr<ID3D12Debug> debug;
  if (FAILED(D3D12GetDebugInterface(IID_PPV_ARGS(&debug)))) {
    LogPrintf("presenter: D3D12 debug layer not available (Graphics Tools not installed?)");
    return;
  }
  debug->EnableDebugLayer();
  LogPrintf("presenter: D3D12 debug layer on");
  // GPU-based validation is an addition to the debug layer, so MOVRA_D3D12_GBV has no effect
  // unless MOVRA_D3D12_DEBUG is set too.
  if (!EnvironmentSet("MOVRA_D3D12_GBV")) return;
  ComPtr<ID3D12Debug1> debug1;
  if (FAILED(debug.As(&debug1))) return;
  debug1->SetEnableGPUBasedValidation(TRUE);
  debug1->SetEnableSynchronizedCommandQueueValidation(TRUE);
  LogPrintf("presenter: D3D12 GPU-based validation on (MOVRA_D3D12_GBV)");
}

// Like the debug layer, these settings apply only to devices created afterwards, so this also runs
// before D3D12CreateDevice. Without the interface the function returns and no line is logged.
void EnableBreadcrumbs() {
  if (!EnvironmentSet("MOVRA_DRED")) return;
  ComPtr<ID3D12DeviceRemovedExtendedDataSettings> settings;
  if (FAILED(D3D12GetDebugInterface(IID_PPV_ARGS(&settings)))) return;
  settings->SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
  settings->SetPageFaultEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
  LogPrintf("presenter: device-removed breadcrumbs and page-fault reporting on (MOVRA_DRED)");
}

struct AdapterChoice {
  ComPtr<IDXGIAdapter1> adapter;  // null: the system's default adapter
  std::string name;
};

// Lists every adapter in high-performance order, also after one is chosen, so the log shows
// what the machine offers whatever was picked.
AdapterChoice ChooseAdapter() {
  AdapterChoice choice;
  ComPtr<IDXGIFactory6> factory;
  // Without IDXGIFactory6 there is no list to choose from, and the null adapter leads to the
  // system default.
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)))) return choice;
  const bool anyAdapter = !AdapterSwitchSet();
  const int requested = AdapterRequest();
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapterByGpuPreference(i, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                    IID_PPV_ARGS(&adapter))))
      break;
    DXGI_ADAPTER_DESC1 desc{};
    // The index still advances past an adapter that cannot be described, so the numbers in the log
    // remain the ones MOVRA_ADAPTER selects by.
    if (FAILED(adapter->GetDesc1(&desc))) continue;
    const char* note = "";
    if (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) {
      note = ", software";
    } else {
      // The probe is a real device, made only to learn whether the adapter reaches the feature
      // level, and released at the end of this block.
      ComPtr<ID3D12Device> probe;
      if (FAILED(D3D12CreateDevice(adapter.Get(), kFeatureLevel, IID_PPV_ARGS(&probe))))
        note = ", no feature level 12.0";
    }
    std::string name = Utf8(desc.Description);
    LogPrintf("presenter: adapter %u: %s (vendor %04X, %llu MB dedicated)%s", i, name.c_str(),
              desc.VendorId,
              static_cast<unsigned long long>(desc.DedicatedVideoMemory / (1024 * 1024)), note);
    // An empty note doubles as the mark of a usable adapter, so any new note text also rules its
    // adapter out.
    const bool usable = note[0] == '\0';
    const bool wanted = anyAdapter || static_cast<int>(i) == requested;
    // The first match wins. If adapter 0 lacks level 12.0 and adapter 1 has it, an unset switch
    // picks 1, while MOVRA_ADAPTER=0 picks none and falls back to the default.
    if (usable && wanted && !choice.adapter) {
      choice.adapter = adapter;
      choice.name = std::move(name);
    }
  }
  if (!anyAdapter && !choice.adapter)
    LogPrintf("presenter: MOVRA_ADAPTER=%.80s names no usable adapter: the default adapter is used",
              std::getenv("MOVRA_ADAPTER"));
  return choice;
}

void MakeOwnPair(DeviceState& state) {
  EnableDebugLayer();
  EnableBreadcrumbs();
  AdapterChoice choice = ChooseAdapter();
  // A null adapter is valid here and means the default one. That adapter gets its feature-level
  // check from this call, and a failure is fatal.
  HRESULT hr = D3D12CreateDevice(choice.adapter.Get(), kFeatureLevel, IID_PPV_ARGS(&state.device));
  CheckCreation<Fatal>("presenter", "D3D12CreateDevice", hr);
  if (choice.adapter)
    LogPrintf("presenter: drawing on %s", choice.name.c_str());
  else
    LogPrintf("presenter: drawing on the default adapter");
  D3D12_COMMAND_QUEUE_DESC desc{};  // direct, normal priority, no flags, node 0
  CheckCreation<Fatal>("presenter", "CreateCommandQueue",
                       state.device->CreateCommandQueue(&desc, IID_PPV_ARGS(&state.queue)));
}

}  // namespace

void EnsureDevice() {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.device) return;
  if (TakeHostPair(state)) return;
  MakeOwnPair(state);
}

ID3D12Device* GetDevice() {
  EnsureDevice();
  return State().device.Get();
}

ID3D12CommandQueue* GetCommandQueue() {
  EnsureDevice();
  return State().queue.Get();
}

}  // namespace quab2gpu
