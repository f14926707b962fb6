// The test proxy of d3d12.dll. The entry points the plug-in and the tests call are typed
// forwarders; the runtime's private entry points, whose signatures nothing here needs, go
// through register-preserving jump stubs. Every target is looked up on first use, so a process
// that never calls into Direct3D 12 never loads the system's library.
#include <windows.h>

#include <atomic>
#include <string>

namespace {

constexpr int kFeatureLevel11_0 = 0xb000;

HMODULE SystemLibrary() {
  static const HMODULE module = [] {
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return HMODULE{};
    std::wstring path = std::wstring(folder, length) + L"\\d3d12.dll";
    HMODULE loaded = LoadLibraryW(path.c_str());
    // Should the loader hand back this very module, forwarding would recurse forever.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SystemLibrary), &self);
    return loaded == self ? HMODULE{} : loaded;
  }();
  return module;
}

template <typename Function>
Function Target(const char* name) {
  HMODULE module = SystemLibrary();
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

#define MOVRA_PROXY_TARGET(name, type) \
  static const auto target = Target<type>(#name); \
  if (target == nullptr) return E_NOTIMPL

}  // namespace

extern "C" {

HRESULT WINAPI D3D12CreateDevice(void* adapter, int featureLevel, REFIID iid, void** device) {
  using Fn = HRESULT(WINAPI*)(void*, int, REFIID, void**);
  MOVRA_PROXY_TARGET(D3D12CreateDevice, Fn);
  // Tests of the refusal path pass the request through as asked. Wine takes its DLL overrides
  // from the session, not from a child's environment, so the proxy cannot be switched off there.
  static const bool asAsked =
      GetEnvironmentVariableW(L"MOVRATEST_D3D12_AS_ASKED", nullptr, 0) > 0;
  if (featureLevel > kFeatureLevel11_0 && !asAsked) featureLevel = kFeatureLevel11_0;
  return target(adapter, featureLevel, iid, device);
}

HRESULT WINAPI D3D12GetDebugInterface(REFIID iid, void** debug) {
  using Fn = HRESULT(WINAPI*)(REFIID, void**);
  MOVRA_PROXY_TARGET(D3D12GetDebugInterface, Fn);
  return target(iid, debug);
}

HRESULT WINAPI D3D12GetInterface(REFCLSID clsid, REFIID iid, void** object) {
  using Fn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  MOVRA_PROXY_TARGET(D3D12GetInterface, Fn);
  return target(clsid, iid, object);
}

HRESULT WINAPI D3D12EnableExperimentalFeatures(UINT count, const IID* features, void* structs,
                                               UINT* structSizes) {
  using Fn = HRESULT(WINAPI*)(UINT, const IID*, void*, UINT*);
  MOVRA_PROXY_TARGET(D3D12EnableExperimentalFeatures, Fn);
  return target(count, features, structs, structSizes);
}

HRESULT WINAPI D3D12SerializeRootSignature(const void* desc, int version, void** blob,
                                           void** errorBlob) {
  using Fn = HRESULT(WINAPI*)(const void*, int, void**, void**);
  MOVRA_PROXY_TARGET(D3D12SerializeRootSignature, Fn);
  return target(desc, version, blob, errorBlob);
}

HRESULT WINAPI D3D12CreateRootSignatureDeserializer(const void* data, SIZE_T size, REFIID iid,
                                                    void** deserializer) {
  using Fn = HRESULT(WINAPI*)(const void*, SIZE_T, REFIID, void**);
  MOVRA_PROXY_TARGET(D3D12CreateRootSignatureDeserializer, Fn);
  return target(data, size, iid, deserializer);
}

HRESULT WINAPI D3D12SerializeVersionedRootSignature(const void* desc, void** blob,
                                                    void** errorBlob) {
  using Fn = HRESULT(WINAPI*)(const void*, void**, void**);
  MOVRA_PROXY_TARGET(D3D12SerializeVersionedRootSignature, Fn);
  return target(desc, blob, errorBlob);
}

HRESULT WINAPI D3D12CreateVersionedRootSignatureDeserializer(const void* data, SIZE_T size,
                                                             REFIID iid, void** deserializer) {
  using Fn = HRESULT(WINAPI*)(const void*, SIZE_T, REFIID, void**);
  MOVRA_PROXY_TARGET(D3D12CreateVersionedRootSignatureDeserializer, Fn);
  return target(data, size, iid, deserializer);
}

// Stubs of the private entry points. Index i of the table below belongs to the stub of the
// same index; a name the system's library lacks resolves to a stub returning E_NOTIMPL.
void* MovraProxyTargets[9];
void* MovraProxyResolve(int index);

}  // extern "C"

namespace {

const char* const kPrivateNames[9] = {
    "D3D12CoreCreateLayeredDevice", "D3D12CoreGetLayeredDeviceSize",
    "D3D12CoreRegisterLayers",      "D3D12PIXEventsReplaceBlock",
    "D3D12PIXGetThreadInfo",        "D3D12PIXNotifyWakeFromFenceSignal",
    "D3D12PIXReportCounter",        "GetBehaviorValue",
    "SetAppCompatStringPointer",
};

}  // namespace

extern "C" HRESULT WINAPI MovraProxyMissing() { return E_NOTIMPL; }

extern "C" void* MovraProxyResolve(int index) {
  void* target = Target<void*>(kPrivateNames[index]);
  if (target == nullptr) target = reinterpret_cast<void*>(&MovraProxyMissing);
  __atomic_store_n(&MovraProxyTargets[index], target, __ATOMIC_RELEASE);
  return target;
}

// A stub keeps the caller's argument registers (integer and the first four vector ones) and its
// stack untouched, so it forwards any signature: resolve once, then jump to the target.
#define MOVRA_PROXY_STUB(name, index)                                                 \
  asm(".text\n"                                                                       \
      ".globl " #name "\n"                                                            \
      #name ":\n"                                                                     \
      "  movq MovraProxyTargets+8*" #index "(%rip), %rax\n"                           \
      "  testq %rax, %rax\n"                                                          \
      "  jz 1f\n"                                                                     \
      "  jmpq *%rax\n"                                                                \
      "1:\n"                                                                          \
      "  pushq %rcx\n  pushq %rdx\n  pushq %r8\n  pushq %r9\n"                        \
      "  subq $104, %rsp\n"                                                           \
      "  movups %xmm0, 32(%rsp)\n  movups %xmm1, 48(%rsp)\n"                          \
      "  movups %xmm2, 64(%rsp)\n  movups %xmm3, 80(%rsp)\n"                          \
      "  movl $" #index ", %ecx\n"                                                    \
      "  call MovraProxyResolve\n"                                                    \
      "  movups 32(%rsp), %xmm0\n  movups 48(%rsp), %xmm1\n"                          \
      "  movups 64(%rsp), %xmm2\n  movups 80(%rsp), %xmm3\n"                          \
      "  addq $104, %rsp\n"                                                           \
      "  popq %r9\n  popq %r8\n  popq %rdx\n  popq %rcx\n"                            \
      "  jmpq *%rax\n")

MOVRA_PROXY_STUB(D3D12CoreCreateLayeredDevice, 0);
MOVRA_PROXY_STUB(D3D12CoreGetLayeredDeviceSize, 1);
MOVRA_PROXY_STUB(D3D12CoreRegisterLayers, 2);
MOVRA_PROXY_STUB(D3D12PIXEventsReplaceBlock, 3);
MOVRA_PROXY_STUB(D3D12PIXGetThreadInfo, 4);
MOVRA_PROXY_STUB(D3D12PIXNotifyWakeFromFenceSignal, 5);
MOVRA_PROXY_STUB(D3D12PIXReportCounter, 6);
MOVRA_PROXY_STUB(GetBehaviorValue, 7);
MOVRA_PROXY_STUB(SetAppCompatStringPointer, 8);
