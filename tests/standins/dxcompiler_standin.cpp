// Test fixture, never shipped: a dxcompiler.dll of our own with the interfaces the plug-in and
// movra-dxc call, answering from markers in the source text:
//   "standin:error"       status E_INVALIDARG, an error text, no object
//   "standin:warning"     status S_OK, the object and a warning text
//   "standin:crash"       a write to address 0 inside Compile
//   "standin:crash-first" that crash on the first such compile of the process only
//   "standin:hang"        Compile never returns
//   "standin:refuse"      Compile itself fails with E_OUTOFMEMORY
//   anything else         status S_OK and the object
//   "standin:garbage"     status S_OK and an object that is no shader container
// The object is a shader container (support/shader_container_bytes.h) around the text
// "STANDIN-DXIL|<process file name>|<arguments, space-separated>|<source bytes>|encoding <code
// page>", so a test sees which process compiled and with which arguments. With
// STANDIN_DXCOMPILER_REFUSE set, DxcCreateInstance fails. StandinLiveObjects tells how many
// compilers and utility objects have not been released.
#include <atomic>
#include <cstdlib>
#include <string>

#include "d3d12/d3d12_extra.h"
#include "support/shader_container_bytes.h"

namespace {

// Holds its own copy of the bytes, so it can outlive the Result that made it. The count starts at
// 1 for the creator, who must release that reference after handing the blob on.
class Blob final : public IDxcBlobUtf8 {
 public:
  // A text blob holds a terminating NUL that GetStringLength leaves out.
  Blob(std::string bytes, bool text) : bytes_(std::move(bytes)), text_(text) {
    if (text_) bytes_.push_back('\0');
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    // IDxcBlob has the same interface id as ID3D10Blob, so this test also answers the IDxcBlob
    // that GetResult asks for. IDxcBlobUtf8 is granted to text blobs only, because GetStringLength
    // relies on their terminator.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D10Blob) ||
        riid == __uuidof(IDxcBlobEncoding) || (text_ && riid == __uuidof(IDxcBlobUtf8))) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member is gone once delete this has run.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }
  HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* codePage) override {
    *known = TRUE;
    *codePage = DXC_CP_UTF8;
    return S_OK;
  }
  LPCSTR STDMETHODCALLTYPE GetStringPointer() override { return bytes_.data(); }
  // Takes off the NUL added by the constructor, whereas GetBufferSize counts it: the text "abc"
  // has string length 3 and buffer size 4.
  SIZE_T STDMETHODCALLTYPE GetStringLength() override { return bytes_.size() - 1; }

 private:
  std::atomic<ULONG> references_{1};
  std::string bytes_;
  bool text_;
};

// Keeps the outcome of one compile as plain strings and builds a new Blob for each output asked
// for. An empty string stands for an output that doesn't exist.
class Result final : public IDxcResult {
 public:
  Result(HRESULT status, std::string object, std::string text)
      : status_(status), object_(std::move(object)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDxcOperationResult) ||
        riid == __uuidof(IDxcResult)) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResult(IDxcBlob** result) override {
    // Goes through GetOutput, so after a failed compile this returns E_INVALIDARG and a null blob,
    // while GetStatus itself still returns S_OK.
    return GetOutput(DXC_OUT_OBJECT, __uuidof(IDxcBlob), reinterpret_cast<void**>(result), nullptr);
  }
  HRESULT STDMETHODCALLTYPE GetErrorBuffer(IDxcBlobEncoding** errors) override {
    return GetOutput(DXC_OUT_ERRORS, __uuidof(IDxcBlobEncoding), reinterpret_cast<void**>(errors),
                     nullptr);
  }
  BOOL STDMETHODCALLTYPE HasOutput(DXC_OUT_KIND kind) override {
    return (kind == DXC_OUT_OBJECT && !object_.empty()) ||
           (kind == DXC_OUT_ERRORS && !text_.empty());
  }
  HRESULT STDMETHODCALLTYPE GetOutput(DXC_OUT_KIND kind, REFIID iid, void** object,
                                      IDxcBlobWide** name) override {
    *object = nullptr;
    if (name) *name = nullptr;
    // Both out pointers are already null here, so a caller that asks for an absent output never
    // reads a stale one.
    if (!HasOutput(kind)) return E_INVALIDARG;
    Blob* blob = kind == DXC_OUT_OBJECT ? new Blob(object_, false) : new Blob(text_, true);
    const HRESULT hr = blob->QueryInterface(iid, object);
    // Drops the creator's reference. After a successful query the count goes 1, 2, 1 and the
    // caller owns the blob; after a refused one it goes from 1 to 0 and the blob is freed.
    blob->Release();
    return hr;
  }
  // Counts the kinds that can be asked for, not those present; HasOutput tells whether one holds
  // anything.
  UINT32 GetNumOutputs() override { return 2; }
  DXC_OUT_KIND GetOutputByIndex(UINT32 index) override {
    return index == 0 ? DXC_OUT_OBJECT : DXC_OUT_ERRORS;
  }
  DXC_OUT_KIND PrimaryOutput() override { return DXC_OUT_OBJECT; }

 private:
  std::atomic<ULONG> references_{1};
  HRESULT status_;
  std::string object_;
  std::string text_;
};

// Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text; ++text) narrow += static_cast<char>(*text < 128 ? *text : '?');
  return narrow;
}

std::string ProcessFileName() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  // Built from the returned length n. With no slash in the path the whole of it is kept, otherwise
  // what follows the last one.
  std::wstring full(path, n);
  const size_t slash = full.find_last_of(L"\\/");
  return Narrow(full.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str());
}

// Shared by all compilers in the process, so a new Compiler doesn't crash again but a restarted
// process does.
std::atomic<bool> g_crashedFirst{false};
std::atomic<int> g_liveCompilers{0};
std::atomic<int> g_liveUtils{0};
// The pointer itself is volatile, so the optimizer must read it at run time and can't treat the
// write through it as a known null write and drop it.
int* volatile g_nowhere = nullptr;

class Compiler final : public IDxcCompiler3 {
 public:
  // Constructor and destructor keep the count that StandinLiveObjects reports, so a reference
  // leaked by a caller shows up as a compiler still alive.
  Compiler() { ++g_liveCompilers; }
  ~Compiler() { --g_liveCompilers; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDxcCompiler3)) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Compile(const DxcBuffer* source, LPCWSTR* arguments, UINT32 count,
                                    IDxcIncludeHandler*, REFIID riid, LPVOID* result) override {
    *result = nullptr;
    // Copied by Size, so the source needs no terminating NUL. The markers are searched for
    // anywhere in it, comments included.
    const std::string text(static_cast<const char*>(source->Ptr), source->Size);
    auto marked = [&](const char* marker) { return text.find(marker) != std::string::npos; };
    if (marked("standin:hang")) Sleep(INFINITE);
    // Must be tested before "standin:crash", which is a prefix of this marker and would match it
    // too. On later compiles exchange returns true, the else branch is still skipped, and the
    // compile goes on normally.
    if (marked("standin:crash-first")) {
      if (!g_crashedFirst.exchange(true)) *g_nowhere = 1;
    } else if (marked("standin:crash")) {
      *g_nowhere = 1;
    }
    // Here the call itself fails and leaves a null result, unlike "standin:error", where the call
    // succeeds and the failure is in the result's status.
    if (marked("standin:refuse")) return E_OUTOFMEMORY;
    std::string object = "STANDIN-DXIL|" + ProcessFileName() + "|";
    // The separator goes before every argument but the first, so "-T" and "ps_6_0" become "-T
    // ps_6_0".
    for (UINT32 i = 0; i < count; ++i) object += (i ? " " : "") + Narrow(arguments[i]);
    object += "|" + std::to_string(source->Size) + "|encoding " + std::to_string(source->Encoding);
    object = marked("standin:garbage") ? "STANDIN-GARBAGE|" + object
                                       : movratest::ShaderContainerAround(object);
    Result* answer;
    // An error wins over a warning when the source holds both markers, and drops the object built
    // above.
    if (marked("standin:error"))
      answer = new Result(E_INVALIDARG, {}, "standin.hlsl:1:1: error: marked to fail");
    else if (marked("standin:warning"))
      answer = new Result(S_OK, object, "standin.hlsl:1:1: warning: marked to warn");
    else
      answer = new Result(S_OK, object, {});
    // An unsupported riid leaves result null, and the Release below then frees the answer.
    const HRESULT hr = answer->QueryInterface(riid, result);
    answer->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Disassemble(const DxcBuffer*, REFIID, LPVOID* result) override {
    *result = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// Has nothing beyond reference counting: it can be created, queried, counted and released.
class Utils final : public IDxcUtils {
 public:
  Utils() { ++g_liveUtils; }
  ~Utils() { --g_liveUtils; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDxcUtils)) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace

// Creates the object with one reference, queries it for riid and drops the creator's reference, so
// on success the caller holds the only one.
extern "C" __declspec(dllexport) HRESULT
    __stdcall DxcCreateInstance(REFCLSID clsid, REFIID riid, LPVOID* object) {
  *object = nullptr;
  // Read on every call and tested for presence only, so even the value "0" refuses.
  if (std::getenv("STANDIN_DXCOMPILER_REFUSE")) return E_FAIL;
  IUnknown* made;
  if (clsid == CLSID_DxcCompiler)
    made = new Compiler;
  else if (clsid == CLSID_DxcUtils)
    made = new Utils;
  else
    return E_NOINTERFACE;
  const HRESULT hr = made->QueryInterface(riid, object);
  // Each class deletes itself inside its own Release, so freeing through IUnknown runs the right
  // destructor and lowers the live count, also when riid was refused.
  made->Release();
  return hr;
}

// The two counters are read one after the other, so the pair is consistent only while no other
// thread creates or releases objects.
extern "C" __declspec(dllexport) void StandinLiveObjects(int* compilers, int* utils) {
  *compilers = g_liveCompilers.load();
  *utils = g_liveUtils.load();
}
